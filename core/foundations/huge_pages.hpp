// Transparent huge pages for large tables a builder fills once.
//
// The eager lowering writes tables of tens of megabytes into fresh memory:
// each 4 KiB page costs a fault on first touch (a few microseconds under a
// hypervisor, some hundred thousand of them per large process), and the
// passes that follow read the tables out of order, a TLB miss per row. On a
// system that grants huge pages only on request (transparent huge pages in
// "madvise" mode) the request is made here, for the whole 2 MiB pages inside
// a table's reserved room; the contents and the addresses do not change.
#pragma once

#include <cstddef>
#include <vector>

namespace corvesta {

// Asks for huge pages over [data, data + bytes); a no-op below a few huge
// pages or where the system refuses (the advice is only a hint).
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

// The same over a vector's whole capacity (call it after reserving the
// room the vector will fill, before filling it).
template <class T>
void advise_huge_pages(const std::vector<T>& rows) noexcept {
    advise_huge_pages(rows.data(), rows.capacity() * sizeof(T));
}

}  // namespace corvesta
