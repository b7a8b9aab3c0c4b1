// Giving back the pages of spent table elements: exactly the whole pages
// inside the spent prefix become zeros, from where the last call stopped;
// every element after the prefix and every byte of a page it shares keeps
// its value.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <span>

#include "core/recurrence/direct_lowering/spent_pages.hpp"

namespace corvesta::recurrence {
namespace {

TEST(SpentPages, OnlyWholePagesOfTheSpentPrefixBecomeZeros) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t per_page = page / sizeof(std::uint64_t);
    constexpr std::size_t kPages = 8;
    void* mapped = ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    // The table starts 3 values into the first page, as a table behind an
    // allocator's header does.
    const std::span<std::uint64_t> table(static_cast<std::uint64_t*>(mapped) + 3, kPages * per_page - 3);
    for (std::size_t k = 0; k < table.size(); ++k) table[k] = k + 1;
    const auto page_of = [&](std::size_t k) { return (k + 3) / per_page; };
    // Spent prefixes in calls, with the last page given back so far (page 0
    // holds bytes before the table and never goes).
    struct Step {
        const char* label;
        std::size_t spent;
        std::size_t last_page;  // pages 1 .. last_page are zeros
    };
    const Step steps[] = {
        {"inside the first page", per_page - 4, 0},
        {"one value short of the end of page 2", 3 * per_page - 4, 1},
        {"the same prefix again", 3 * per_page - 4, 1},
        {"to the end of page 2", 3 * per_page - 3, 2},
        {"into page 6", 6 * per_page, 5},
    };
    const auto base = reinterpret_cast<std::uintptr_t>(mapped);
    std::uintptr_t given = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.label);
        given = discard_spent_elements(std::span<const std::uint64_t>(table.data(), s.spent), given);
        EXPECT_EQ(given, s.last_page == 0 ? 0 : base + (s.last_page + 1) * page);
        for (std::size_t k = 0; k < table.size(); ++k) {
            const bool zero = page_of(k) >= 1 && page_of(k) <= s.last_page;
            if (table[k] != (zero ? 0 : k + 1)) {
                ADD_FAILURE() << "value " << k << " on page " << page_of(k) << " is " << table[k];
                break;
            }
        }
    }
    ASSERT_EQ(::munmap(mapped, kPages * page), 0);
}

}  // namespace
}  // namespace corvesta::recurrence
