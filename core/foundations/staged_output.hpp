// A staging buffer in front of a slower output, counting the bytes it
// accepts.
//
// Payload writers hand over a record's fields a few bytes at a time; the
// output behind them (a file descriptor, a caller's sink) is called once per
// buffer instead.  A run larger than the buffer goes straight through after
// what is staged.  The caller supplies the output as `forward`
// (Status(span)) to `write` and `flush`, so each format words its own output
// failures, and the fault of a count beyond u64 through `fault`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/error.hpp"

namespace corvesta {

class StagedOutput {
public:
    StagedOutput(std::span<std::uint8_t> buffer, CursorFault fault) noexcept : buffer_(buffer), fault_(fault) {}

    template <class Forward>
    [[nodiscard]] Status write(std::span<const std::uint8_t> bytes, Forward&& forward) {
        const auto count = checked_add(count_, std::uint64_t{bytes.size()});
        if (!count) return fail(fault_("payload length overflows u64"));
        count_ = *count;
        if (bytes.size() > buffer_.size() - staged_) CORVESTA_TRY(flush(forward));
        if (bytes.size() > buffer_.size()) return forward(bytes);
        if (!bytes.empty()) std::memcpy(buffer_.data() + staged_, bytes.data(), bytes.size());
        staged_ += bytes.size();
        return {};
    }
    // Hands the staged bytes to `forward` (nothing when none are staged).
    template <class Forward>
    [[nodiscard]] Status flush(Forward&& forward) {
        if (staged_ == 0) return {};
        const std::size_t n = staged_;
        staged_ = 0;
        return forward(std::span<const std::uint8_t>(buffer_.data(), n));
    }
    [[nodiscard]] std::uint64_t count() const noexcept { return count_; }

private:
    std::span<std::uint8_t> buffer_;
    CursorFault fault_;
    std::size_t staged_ = 0;
    std::uint64_t count_ = 0;
};

}  // namespace corvesta
