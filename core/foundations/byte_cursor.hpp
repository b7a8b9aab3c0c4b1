// A bounds-checked reader over an untrusted byte span.
//
// Every binary reader goes through this cursor: no pointer arithmetic on file
// data happens anywhere else.  Each read checks `n <= remaining()` (a form
// that cannot overflow) before touching memory, and a short read fails with
// the Integrity error "truncated {what} at byte {offset}: need {n}, have {m}"
// without moving the cursor.
//
// The cursor borrows both the bytes and the name it puts into its messages:
// making one allocates nothing and cannot fail.  The name must outlive the
// cursor (a literal, or a text the caller holds); a temporary string would
// dangle and does not compile.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/foundations/error.hpp"

namespace corvesta {

class ByteCursor {
public:
    ByteCursor(std::span<const std::uint8_t> bytes, std::string_view what) noexcept
        : bytes_(bytes), what_(what) {}
    template <class Text>
        requires std::same_as<Text, std::string>
    ByteCursor(std::span<const std::uint8_t> bytes, Text&& what) = delete;  // a temporary name would dangle

    [[nodiscard]] std::size_t position() const noexcept { return pos_; }
    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
    [[nodiscard]] bool at_end() const noexcept { return pos_ == bytes_.size(); }
    [[nodiscard]] std::string_view what() const noexcept { return what_; }

    [[nodiscard]] Result<std::span<const std::uint8_t>> read_bytes(std::size_t n) {
        CORVESTA_TRY(require(n));
        auto out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    [[nodiscard]] Status skip(std::size_t n) {
        CORVESTA_TRY(require(n));
        pos_ += n;
        return {};
    }
    // Moves to an absolute offset within the span (offset == size() is allowed).
    [[nodiscard]] Status seek(std::size_t offset) {
        if (offset > bytes_.size())
            return fail(CorvestaError::integrity(fmt::format("{} offset {} is beyond its {} bytes", what_, offset, bytes_.size())));
        pos_ = offset;
        return {};
    }

    [[nodiscard]] Result<std::uint8_t> read_u8() { return read_le<std::uint8_t>(); }
    [[nodiscard]] Result<std::uint16_t> read_u16_le() { return read_le<std::uint16_t>(); }
    [[nodiscard]] Result<std::uint32_t> read_u32_le() { return read_le<std::uint32_t>(); }
    [[nodiscard]] Result<std::uint64_t> read_u64_le() { return read_le<std::uint64_t>(); }
    [[nodiscard]] Result<std::int32_t> read_i32_le() { return read_le<std::int32_t>(); }
    [[nodiscard]] Result<std::int64_t> read_i64_le() { return read_le<std::int64_t>(); }
    [[nodiscard]] Result<double> read_f64_le() {
        const std::uint64_t bits = CORVESTA_TRY(read_u64_le());
        return std::bit_cast<double>(bits);
    }

    // Fails unless n more bytes are available; does not move the cursor.
    [[nodiscard]] Status require(std::size_t n) const {
        if (n > remaining())
            return fail(CorvestaError::integrity(
                fmt::format("truncated {} at byte {}: need {}, have {}", what_, pos_, n, remaining())));
        return {};
    }

private:
    template <class T>
    [[nodiscard]] Result<T> read_le() {
        CORVESTA_TRY(require(sizeof(T)));
        T value;
        std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
        static_assert(std::endian::native == std::endian::little, "the engine runs on little-endian hosts");
        pos_ += sizeof(T);
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    std::string_view what_;
    std::size_t pos_ = 0;
};

}  // namespace corvesta
