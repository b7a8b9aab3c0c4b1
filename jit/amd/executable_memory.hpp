// Executable memory for JIT code: pages are mapped writable, the code is
// copied in, then the pages become read-and-execute. No page is ever
// writable and executable at once. Huge pages are used only when asked for
// and the host has free ones reserved; otherwise (or when their mapping
// fails) ordinary pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/foundations/error.hpp"

namespace corvesta::jit::amd {

class ExecutableMemory {
public:
    ExecutableMemory() = default;
    ExecutableMemory(const ExecutableMemory&) = delete;
    ExecutableMemory& operator=(const ExecutableMemory&) = delete;
    ExecutableMemory(ExecutableMemory&& o) noexcept { *this = std::move(o); }
    ExecutableMemory& operator=(ExecutableMemory&& o) noexcept;
    ~ExecutableMemory();

    // Maps, fills and seals a block holding `code` at its start.
    [[nodiscard]] static Result<ExecutableMemory> create(std::span<const std::uint8_t> code, bool huge_pages = false);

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

}  // namespace corvesta::jit::amd
