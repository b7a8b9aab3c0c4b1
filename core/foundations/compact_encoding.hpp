// The compact record encoding of recurrence bootstrap images and of the
// on-the-fly cache's files.
//
// Values follow one another with no names or padding:
//   varint    0..250 one byte; 0xFB u16; 0xFC u32; 0xFD u64; 0xFE u128; 0xFF never
//   zig-zag   n -> 2n (n >= 0), -2n - 1 (n < 0), then the unsigned varint
//   boolean   one byte 0 or 1;  option  0 (absent) or 1 then the value
//   string    varint byte length, then UTF-8;  count  varint, then the elements
//   variant   the index as a u32 varint, then the variant's members
// A reader accepts a longer form than the shortest but refuses a marker wider
// than the field.  A length or count larger than the bytes left is refused
// before anything is reserved for it (every element takes at least a byte).
// Faults are descriptions that the caller places after "could not decode {}: ".
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta {

using CompactDecodeFault = std::string;

template <class T>
using CompactDecodeResult = std::expected<T, CompactDecodeFault>;

// Reads through the shared bounds-checked cursor; its faults come back as the
// format's bare descriptions.  The reads of fixed-width fields are here and
// always inlined: they are nearly every field of an image or a cache file,
// their common road is a compare and a load, and a call for each (from the
// record visitors, where the compiler would otherwise keep them) cost more
// than the read.
class CompactRecordReader {
public:
    explicit CompactRecordReader(std::span<const std::uint8_t> input) noexcept
        : cursor_(input, "bootstrap record", described_fault, truncated_input) {}

    [[nodiscard]] std::size_t position() const noexcept { return cursor_.position(); }
    [[nodiscard]] std::size_t remaining() const noexcept { return cursor_.remaining(); }

    // Takes the next varint of at most `width_bits` when it is whole in at
    // most 64 bits, and leaves the position otherwise (ByteCursor::take_varint).
    [[nodiscard, gnu::always_inline]] bool take_varint(unsigned width_bits, std::uint64_t& out) noexcept {
        return cursor_.take_varint(width_bits, out);
    }

    [[nodiscard, gnu::always_inline]] CompactDecodeResult<std::uint16_t> u16() {
        return described(cursor_.read_varint<std::uint16_t>());
    }
    [[nodiscard, gnu::always_inline]] CompactDecodeResult<std::uint32_t> u32() {
        return described(cursor_.read_varint<std::uint32_t>());
    }
    [[nodiscard, gnu::always_inline]] CompactDecodeResult<std::uint64_t> u64() {
        return described(cursor_.read_varint<std::uint64_t>());
    }
    [[nodiscard, gnu::always_inline]] CompactDecodeResult<std::int32_t> i32() {
        const auto z = u32();
        if (!z) [[unlikely]]
            return std::unexpected(z.error());
        return static_cast<std::int32_t>((*z >> 1) ^ (0u - (*z & 1u)));
    }
    // The full 128-bit varint (marker 254 and its 16 bytes), for formats
    // that build on this encoding with wider fields.
    [[nodiscard, gnu::always_inline]] CompactDecodeResult<unsigned __int128> u128() {
        return described(cursor_.read_varint<unsigned __int128>());
    }
    [[nodiscard, gnu::always_inline]] CompactDecodeResult<bool> boolean() {
        const auto b = cursor_.read_u8();
        if (!b) [[unlikely]]
            return std::unexpected(b.error().message);
        if (*b > 1) [[unlikely]]
            return invalid_boolean(*b);
        return *b == 1;
    }
    [[nodiscard]] CompactDecodeResult<std::string> string();
    // A byte string: its length (bounded by the remaining input), then the bytes.
    [[nodiscard]] CompactDecodeResult<std::vector<std::uint8_t>> bytes();
    // Eight little-endian bytes of an IEEE-754 binary64, bit for bit.
    [[nodiscard, gnu::always_inline]] CompactDecodeResult<double> binary64() {
        return described(cursor_.read_f64_le());
    }
    // The option tag: false absent, true present.
    [[nodiscard, gnu::always_inline]] CompactDecodeResult<bool> option_tag(std::string_view type_name) {
        const auto tag = cursor_.read_u8();
        if (!tag) [[unlikely]]
            return std::unexpected(tag.error().message);
        if (*tag > 1) [[unlikely]]
            return unexpected_variant(type_name, 2, *tag);
        return *tag == 1;
    }
    // A variant index below `count`.
    [[nodiscard, gnu::always_inline]] CompactDecodeResult<std::uint32_t> variant(std::string_view type_name,
                                                                                 std::uint32_t count) {
        auto index = u32();
        if (index && *index >= count) [[unlikely]]
            return unexpected_variant(type_name, count, *index);
        return index;
    }
    // An element count that the remaining input can hold.
    [[nodiscard]] CompactDecodeResult<std::size_t> count();
    // The next n raw bytes.
    [[nodiscard, gnu::always_inline]] CompactDecodeResult<std::span<const std::uint8_t>> take(std::size_t n) {
        return described(cursor_.read_bytes(n));
    }

private:
    // The cursor's faults carry the format's bare description.
    template <class T>
    [[nodiscard, gnu::always_inline]] static CompactDecodeResult<T> described(Result<T>&& read) {
        if (!read) [[unlikely]]
            return std::unexpected(std::move(read).error().message);
        return *std::move(read);
    }
    [[nodiscard, gnu::cold]] static std::unexpected<CompactDecodeFault> invalid_boolean(std::uint8_t byte);
    [[nodiscard, gnu::cold]] static std::unexpected<CompactDecodeFault> unexpected_variant(std::string_view type_name,
                                                                                           std::uint32_t count,
                                                                                           std::uint32_t found);
    [[nodiscard]] static CorvestaError described_fault(std::string_view text);
    [[nodiscard]] static CorvestaError truncated_input(std::string_view label, std::size_t at, std::size_t need,
                                                       std::size_t have);

    ByteCursor cursor_;
};

// The same encoding as written.  Writers append the shortest form; the size
// functions give the exact number of bytes a writer appends, so a record can
// be written into a buffer reserved once at its final length.
[[nodiscard]] constexpr std::size_t varint_size(std::uint64_t value) noexcept {
    return value < 251 ? 1 : value < 65536 ? 3 : value <= kU32Max ? 5 : 9;
}
[[nodiscard]] constexpr std::uint64_t zig_zag(std::int64_t value) noexcept {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}
[[nodiscard]] constexpr std::size_t string_size(std::string_view text) noexcept {
    return varint_size(text.size()) + text.size();
}

class CompactRecordWriter {
public:
    explicit CompactRecordWriter(std::vector<std::uint8_t>& output) noexcept : output_(output) {}

    void varint(std::uint64_t value);
    // Signed values through zig-zag; the varint of the unsigned type of the
    // same width is the same bytes for every width.
    void signed_varint(std::int64_t value) { varint(zig_zag(value)); }
    void boolean(bool value) { output_.push_back(value ? 1 : 0); }
    void binary64(double value);
    void bytes(std::span<const std::uint8_t> bytes);
    void string(std::string_view text);
    void option_tag(bool present) { output_.push_back(present ? 1 : 0); }

private:
    std::vector<std::uint8_t>& output_;
};

}  // namespace corvesta
