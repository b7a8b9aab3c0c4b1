// Giving back the pages of a big table's spent elements while the table
// itself is still allocated: a lowering that turns one table into another
// row by row would otherwise hold both whole at its peak.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>

namespace corvesta::recurrence {

// Gives back to the system the pages of the spent elements `spent` (a
// prefix of their table) from `given`, the end of what an earlier call gave
// back (0 at first), to the end of `spent`, and returns the new end. Only
// whole pages inside `spent` go, so that the allocator's own words beside
// the table and the elements after `spent` stay; the contents of the pages
// that go become zeros. The table must then be freed without its spent
// elements being read, which trivially destructible elements guarantee. A
// refused advice leaves the pages resident: the cost of not calling this.
template <class T>
std::uintptr_t discard_spent_elements(std::span<const T> spent, std::uintptr_t given) {
    static_assert(std::is_trivially_destructible_v<T>);
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    if (spent.empty() || page == 0 || (page & (page - 1)) != 0) return given;
    const auto begin = reinterpret_cast<std::uintptr_t>(spent.data());
    const std::uintptr_t end = begin + spent.size_bytes();
    const std::uintptr_t from = std::max(given, (begin + page - 1) & ~(page - 1));
    const std::uintptr_t to = end & ~(page - 1);
    if (to <= from) return given;
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    return to;
}

}  // namespace corvesta::recurrence
