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
//
// A format whose faults are worded by its own module (a prefix and a kind of
// its own, "recurrence direct-plan codec: ...") passes the function that
// makes its error from a text: every fault of the cursor then goes through
// it, and the labelled reads (`read<T>(label)`) name the field that was
// short instead of the whole span.  The record checks that every fixed-width
// format shares are here too, worded once: a reserved field that is not zero,
// a table count beyond the u32 ID domain or beyond the bytes left, bytes
// after the last record.
//
// The compact formats (the recurrence bootstrap image, the on-the-fly cache)
// store integers as varints: a byte below 251 is its own value; the markers
// 251, 252, 253 and 254 are followed by a little-endian u16, u32, u64 and
// u128; 255 is never a marker.  A reader accepts a longer form than the
// shortest but refuses a marker wider than the field.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/error.hpp"

namespace corvesta {

// Makes a format's error from the text of one of its faults.
using CursorFault = CorvestaError (*)(std::string_view text);
// Makes a format's error for a short read of `label` (`need` bytes at byte
// `at`, `have` left), for a format that words truncation its own way; by
// default it is "truncated {label} at byte {at}: need {need}, have {have}"
// through the CursorFault.
using CursorTruncation = CorvestaError (*)(std::string_view label, std::size_t at, std::size_t need, std::size_t have);

[[nodiscard]] inline CorvestaError integrity_cursor_fault(std::string_view text) {
    return CorvestaError::integrity(std::string(text));
}

// The limit a declared count passed, the first in its bound's order.
enum class CountExcess : std::uint8_t {
    none,
    id_domain,     // beyond the u32 ID domain
    byte_product,  // count times the smallest element passes u64
    bytes_left,    // more elements than the bytes left can hold
    cap,           // beyond a fixed largest count
};

// The words of a refused table count: the readers of the fixed-width
// formats and the writers that refuse what those readers would.
[[nodiscard]] inline std::string table_count_text(CountExcess excess, std::string_view label) {
    if (excess == CountExcess::id_domain) return fmt::format("{} count exceeds the u32 ID domain", label);
    return fmt::format("{} count cannot fit in the remaining payload", label);
}

class ByteCursor {
public:
    ByteCursor(std::span<const std::uint8_t> bytes, std::string_view what, CursorFault fault = integrity_cursor_fault,
               CursorTruncation truncation = nullptr) noexcept
        : bytes_(bytes), what_(what), fault_(fault), truncation_(truncation) {}
    template <class Text>
        requires std::same_as<Text, std::string>
    ByteCursor(std::span<const std::uint8_t> bytes, Text&& what, CursorFault = nullptr,
               CursorTruncation = nullptr) = delete;  // a temporary name would dangle

    [[nodiscard]] std::size_t position() const noexcept { return pos_; }
    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
    [[nodiscard]] bool at_end() const noexcept { return pos_ == bytes_.size(); }
    [[nodiscard]] std::string_view what() const noexcept { return what_; }

    [[nodiscard]] Result<std::span<const std::uint8_t>> read_bytes(std::size_t n) { return read_bytes(n, what_); }
    [[nodiscard]] Status skip(std::size_t n) {
        CORVESTA_TRY(require(n));
        pos_ += n;
        return {};
    }
    // Moves to an absolute offset within the span (offset == size() is allowed).
    [[nodiscard]] Status seek(std::size_t offset) {
        if (offset > bytes_.size())
            return fail_with("{} offset {} is beyond its {} bytes", what_, offset, bytes_.size());
        pos_ = offset;
        return {};
    }

    [[nodiscard]] Result<std::uint8_t> read_u8() { return read_le<std::uint8_t>(); }
    [[nodiscard]] Result<std::uint16_t> read_u16_le() { return read_le<std::uint16_t>(); }
    [[nodiscard]] Result<std::uint32_t> read_u32_le() { return read_le<std::uint32_t>(); }
    [[nodiscard]] Result<std::uint64_t> read_u64_le() { return read_le<std::uint64_t>(); }
    [[nodiscard]] Result<std::int32_t> read_i32_le() { return read_le<std::int32_t>(); }
    [[nodiscard]] Result<double> read_f64_le() {
        const std::uint64_t bits = CORVESTA_TRY(read_u64_le());
        return std::bit_cast<double>(bits);
    }

    // Takes the next varint when the span holds it whole in at most 64 bits
    // and its marker fits a field of `width_bits`, and leaves the position
    // otherwise: the road of nearly every integer of a compact record, which
    // builds no result and makes no call.  What it leaves (a marker wider
    // than the field, the u128 marker, 255, a short span) `read_varint`
    // reads or refuses from the same position.
    [[nodiscard, gnu::always_inline]] bool take_varint(unsigned width_bits, std::uint64_t& out) noexcept {
        if (pos_ >= bytes_.size()) return false;
        const std::uint8_t marker = bytes_[pos_];
        if (marker < kVarintFirstMarker) [[likely]] {
            out = marker;
            ++pos_;
            return true;
        }
        const std::size_t size = marker == 251 ? 2 : marker == 252 ? 4 : marker == 253 ? 8 : 0;
        if (size == 0 || 8 * size > width_bits || remaining() - 1 < size) return false;
        const std::uint8_t* body = bytes_.data() + pos_ + 1;
        out = size == 2   ? load_le<std::uint16_t>(body)
              : size == 4 ? load_le<std::uint32_t>(body)
                          : load_le<std::uint64_t>(body);
        pos_ += 1 + size;
        return true;
    }
    // The varint of a field of T (u16, u32, u64 or u128).  A marker wider
    // than the field, or 255, is refused "invalid integer: expected u{bits},
    // found marker byte {marker}"; a marker with too few bytes after it is a
    // short read of the marker and its value together.  Neither moves the
    // cursor.
    template <std::unsigned_integral T>
        requires(sizeof(T) >= 2)
    [[nodiscard, gnu::always_inline]] Result<T> read_varint() {
        constexpr unsigned bits = 8 * sizeof(T);
        if (std::uint64_t value = 0; take_varint(bits, value)) [[likely]]
            return static_cast<T>(value);
        Result<unsigned __int128> wide = read_any_varint(bits);
        if (!wide) return std::unexpected(std::move(wide).error());
        return static_cast<T>(*wide);
    }

    // Fails unless n more bytes are available; does not move the cursor.
    [[nodiscard]] Status require(std::size_t n) const { return require(n, what_); }
    [[nodiscard]] Status require(std::size_t n, std::string_view label) const {
        if (n <= remaining()) [[likely]]
            return {};
        return short_read(n, label);
    }

    // Labelled reads: a short read names `label`.
    [[nodiscard]] Result<std::span<const std::uint8_t>> read_bytes(std::size_t n, std::string_view label) {
        CORVESTA_TRY(require(n, label));
        auto out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    template <std::integral T>
    [[nodiscard]] Result<T> read(std::string_view label) {
        return read_le<T>(label);
    }
    // A reserved field: read, and it must hold zero.
    template <std::unsigned_integral T>
    [[nodiscard]] Status read_zero(std::string_view label) {
        const T value = CORVESTA_TRY(read_le<T>(label));
        if (value != 0) return fail_with("{} must be zero, found {}", label, std::uint64_t{value});
        return {};
    }
    // A table's declared count, checked before anything is reserved for it:
    // within the u32 ID domain and, for records of a fixed size, within the
    // bytes left (`record_size` 0: records of varying size, not bounded here).
    [[nodiscard]] Result<std::size_t> table_count(std::uint64_t count, std::size_t record_size,
                                                  std::string_view label) const {
        if (const CountExcess excess = table_count_excess(count, remaining(), record_size); excess != CountExcess::none)
            [[unlikely]]
            return fail(table_count_error(excess, label));
        return static_cast<std::size_t>(count);
    }
    // The limit of those two that a table count passes, the ID domain first
    // (a count within it times any record size stays within u64).
    [[nodiscard]] static constexpr CountExcess table_count_excess(std::uint64_t count, std::size_t remaining,
                                                                  std::size_t record_size) noexcept {
        if (!fits_u32(count)) return CountExcess::id_domain;
        if (record_size > 0 && count > remaining / record_size) return CountExcess::bytes_left;
        return CountExcess::none;
    }
    // A refused table count in the format's error.
    [[nodiscard]] CorvestaError table_count_error(CountExcess excess, std::string_view label) const {
        return fault_(table_count_text(excess, label));
    }
    // Nothing may follow the last record.
    [[nodiscard]] Status finish() const {
        if (!at_end()) return fail_with("payload contains {} trailing bytes", remaining());
        return {};
    }

    // The format's error for a fault the caller found in what it read.
    [[nodiscard]] CorvestaError error(std::string_view text) const { return fault_(text); }
    template <class... Args>
    [[nodiscard]] std::unexpected<CorvestaError> fail_with(fmt::format_string<Args...> format, Args&&... args) const {
        return fail(fault_(fmt::format(format, std::forward<Args>(args)...)));
    }

private:
    // The fault of a short read, kept out of line: the check before it is
    // on the path of every read, and stays small enough to be inlined there.
    [[nodiscard, gnu::cold, gnu::noinline]] std::unexpected<CorvestaError> short_read(std::size_t n,
                                                                                      std::string_view label) const {
        if (truncation_ != nullptr) return fail(truncation_(label, pos_, n, remaining()));
        return fail_with("truncated {} at byte {}: need {}, have {}", label, pos_, n, remaining());
    }

    static constexpr std::uint8_t kVarintFirstMarker = 251;

    template <class T>
    [[nodiscard]] static T load_le(const std::uint8_t* at) noexcept {
        T value;
        std::memcpy(&value, at, sizeof(T));
        return value;
    }

    // The whole rule, for what `take_varint` leaves: the u128 form and the
    // faults. Only `read_varint` calls it, after `take_varint` refused, and
    // that takes every one-byte varint in the span: past `require` the marker
    // is 251 or above.
    [[nodiscard, gnu::noinline]] Result<unsigned __int128> read_any_varint(unsigned width_bits) {
        CORVESTA_TRY(require(1));
        const std::uint8_t marker = bytes_[pos_];
        const std::size_t size = marker == 251 ? 2 : marker == 252 ? 4 : marker == 253 ? 8 : 16;
        if (marker == 255 || 8 * size > width_bits)
            return fail_with("invalid integer: expected u{}, found marker byte {}", width_bits, marker);
        CORVESTA_TRY(require(1 + size));
        std::uint64_t low = 0, high = 0;
        std::memcpy(&low, bytes_.data() + pos_ + 1, size < 8 ? size : 8);
        if (size == 16) std::memcpy(&high, bytes_.data() + pos_ + 9, 8);
        pos_ += 1 + size;
        return (static_cast<unsigned __int128>(high) << 64) | low;
    }

    template <class T>
    [[nodiscard]] Result<T> read_le() {
        return read_le<T>(what_);
    }
    template <class T>
    [[nodiscard]] Result<T> read_le(std::string_view label) {
        CORVESTA_TRY(require(sizeof(T), label));
        T value;
        std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
        static_assert(std::endian::native == std::endian::little, "the engine runs on little-endian hosts");
        pos_ += sizeof(T);
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    std::string_view what_;
    CursorFault fault_;
    CursorTruncation truncation_;
    std::size_t pos_ = 0;
};

}  // namespace corvesta
