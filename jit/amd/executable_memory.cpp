/*
 * Copies finished machine code into an anonymous mapping of its own, writable while it is filled
 * and then switched to readable and executable. The object owns that mapping: a move hands it over
 * and the destructor unmaps it. Huge pages are only tried, with ordinary pages as the fallback.
 */
#include "jit/amd/executable_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace corvesta::jit::amd {

namespace {
constexpr std::size_t kHugePage = 2u << 20;
}

std::uint64_t free_huge_pages() noexcept {
    std::FILE* f = std::fopen("/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages", "r");
    // A count that can't be read is zero, which sends create to ordinary pages.
    if (f == nullptr) return 0;
    unsigned long long n = 0;
    if (std::fscanf(f, "%llu", &n) != 1) n = 0;
    std::fclose(f);
    return n;
}

ExecutableMemory& ExecutableMemory::operator=(ExecutableMemory&& o) noexcept {
    if (this != &o) {
        // Must come before the exchange, which overwrites the pointer needed for unmapping.
        release();
        base_ = std::exchange(o.base_, nullptr);
        size_ = std::exchange(o.size_, 0);
        huge_ = std::exchange(o.huge_, false);
    }
    return *this;
}

ExecutableMemory::~ExecutableMemory() { release(); }

void ExecutableMemory::release() noexcept {
    if (base_ != nullptr) munmap(base_, size_);
    base_ = nullptr;
    size_ = 0;
}

Result<ExecutableMemory> ExecutableMemory::create(std::span<const std::uint8_t> code, bool huge_pages) {
    const long page_size = sysconf(_SC_PAGESIZE);
    const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
    // mmap rejects a zero length, so empty code still maps one page.
    const std::size_t length = code.empty() ? 1 : code.size();
    ExecutableMemory m;
    if (huge_pages) {
        // Rounds up to whole huge pages: 2097153 bytes become 4194304, needing two free pages.
        const std::size_t size = (length + kHugePage - 1) / kHugePage * kHugePage;
        if (free_huge_pages() >= size / kHugePage) {
            void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
            if (p != MAP_FAILED) m.base_ = p, m.size_ = size, m.huge_ = true;
        }
    }
    // Also reached when the huge mapping fails despite the count, which can change before mmap.
    if (m.base_ == nullptr) {
        const std::size_t size = (length + page - 1) / page * page;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return fail(CorvestaError::internal("out of memory for JIT code"));
        m.base_ = p, m.size_ = size;
    }
    if (!code.empty()) std::memcpy(m.base_, code.data(), code.size());
    // If this fails, m's destructor unmaps the pages.
    if (mprotect(m.base_, m.size_, PROT_READ | PROT_EXEC) != 0)
        return fail(CorvestaError::internal(
            fmt::format("unable to make memory readable+executable: {}", std::strerror(errno))));
    return m;
}

}  // namespace corvesta::jit::amd
