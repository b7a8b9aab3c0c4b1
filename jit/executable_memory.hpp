// Executable memory for JIT code, shared by the x86-64, aarch64 and riscv64
// back ends: pages are mapped writable, the code is copied in, the
// instruction cache is made to see it (processors whose instruction fetch
// is not coherent with stores, aarch64 and riscv64, would otherwise run
// stale bytes), then the pages become read-and-execute. No page is ever
// writable and executable at once. A released block of ordinary pages is
// made writable again (a call into it faults, as into an unmapped one),
// and a few such blocks are kept for the next code of their size. The block
// starts on a page boundary, which the aarch64 code's page-relative table
// references rely on. Huge pages are used only when asked for
// and the host has a huge page size with enough free pages reserved; when
// they are asked for but cannot be had, a warning saying how to reserve
// them is printed and ordinary pages are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/foundations/error.hpp"

namespace corvesta::jit {

class ExecutableMemory {
public:
    ExecutableMemory() = default;
    ExecutableMemory(const ExecutableMemory&) = delete;
    ExecutableMemory& operator=(const ExecutableMemory&) = delete;
    ExecutableMemory(ExecutableMemory&& o) noexcept { *this = std::move(o); }
    ExecutableMemory& operator=(ExecutableMemory&& o) noexcept;
    ~ExecutableMemory();

    // What the host offers in huge pages: their size in bytes (-1 or 0:
    // none) and how many are free.
    struct HugePages {
        std::int64_t size = -1;
        std::uint64_t free = 0;
        [[nodiscard]] static HugePages host() noexcept;
    };

    // Maps, fills and seals a block holding `code` at its start; with
    // `huge_pages`, on huge pages when `host` has enough of them free. The
    // form without `host` asks the host only when huge pages are wanted:
    // every kernel maps its code, and reading the free count from sysfs
    // for each (an open, a read and a close) was a sixth of the time of the
    // tests that compile kernels by the thousand.
    [[nodiscard]] static Result<ExecutableMemory> create(std::span<const std::uint8_t> code, bool huge_pages = false);
    [[nodiscard]] static Result<ExecutableMemory> create(std::span<const std::uint8_t> code, bool huge_pages,
                                                         const HugePages& host);

    [[nodiscard]] const std::uint8_t* data() const noexcept { return static_cast<const std::uint8_t*>(base_); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool on_huge_pages() const noexcept { return huge_; }

private:
    void release() noexcept;

    void* base_ = nullptr;
    std::size_t size_ = 0;
    bool huge_ = false;
};

// Free reserved 2 MiB pages on this host (0 when the kernel reports none).
[[nodiscard]] std::uint64_t free_huge_pages() noexcept;

// The huge page size a /proc/meminfo text gives: the first line starting
// with "Hugepagesize:", its first field as a decimal number (an optional
// sign; no field gives 0), times 1024 when the unit is "kB"; -1 without such
// a line or with a field that is not a number or overflows.
[[nodiscard]] std::int64_t huge_page_size_from_meminfo(std::string_view text) noexcept;
// This host's huge page size, read from /proc/meminfo once per process.
[[nodiscard]] std::int64_t huge_page_size() noexcept;
// The lines printed when huge pages were asked for but cannot be had:
// `size` bytes rounded to the huge page size `page`.
[[nodiscard]] std::string huge_page_warning(std::uint64_t size, std::int64_t page);

}  // namespace corvesta::jit
