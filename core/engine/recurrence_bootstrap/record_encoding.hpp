// The compact record encoding of recurrence bootstrap images.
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

namespace corvesta::recurrence_bootstrap {

using BootstrapDecodeFault = std::string;

template <class T>
using BootstrapDecodeResult = std::expected<T, BootstrapDecodeFault>;

// Reads through the shared bounds-checked cursor; its faults come back as the
// format's bare descriptions.
class BootstrapRecordReader {
public:
    explicit BootstrapRecordReader(std::span<const std::uint8_t> input) noexcept : input_(input) {}

    [[nodiscard]] std::size_t position() const noexcept { return pos_; }
    [[nodiscard]] std::size_t remaining() const noexcept { return input_.size() - pos_; }

    // Takes the next varint when the input holds it whole in at most 64 bits
    // and its marker fits `width_bits`, and leaves the position otherwise:
    // the inline road of nearly every integer field, which builds no result
    // and makes no call. What it leaves (a marker wider than the field, the
    // u128 marker, 0xFF, a short input) is read through the full road from
    // the same position, which words the fault or reads the wide value.
    [[nodiscard]] bool take_varint(unsigned width_bits, std::uint64_t& out) noexcept {
        if (pos_ >= input_.size()) return false;
        const std::uint8_t marker = input_[pos_];
        if (marker < 251) {
            out = marker;
            ++pos_;
            return true;
        }
        const std::size_t size = marker == 251 ? 2 : marker == 252 ? 4 : marker == 253 ? 8 : 0;
        if (size == 0 || 8 * size > width_bits || input_.size() - pos_ - 1 < size) return false;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{input_[pos_ + 1 + i]} << (8 * i);
        out = value;
        pos_ += 1 + size;
        return true;
    }

    [[nodiscard]] BootstrapDecodeResult<std::uint16_t> u16();
    [[nodiscard]] BootstrapDecodeResult<std::uint32_t> u32();
    [[nodiscard]] BootstrapDecodeResult<std::uint64_t> u64();
    [[nodiscard]] BootstrapDecodeResult<std::int32_t> i32();
    // The full 128-bit varint (marker 254 and its 16 bytes), for formats
    // that build on this encoding with wider fields.
    [[nodiscard]] BootstrapDecodeResult<unsigned __int128> u128();
    [[nodiscard]] BootstrapDecodeResult<bool> boolean();
    [[nodiscard]] BootstrapDecodeResult<std::string> string();
    // A byte string: its length (bounded by the remaining input), then the bytes.
    [[nodiscard]] BootstrapDecodeResult<std::vector<std::uint8_t>> bytes();
    // Eight little-endian bytes of an IEEE-754 binary64, bit for bit.
    [[nodiscard]] BootstrapDecodeResult<double> binary64();
    // The option tag: false absent, true present.
    [[nodiscard]] BootstrapDecodeResult<bool> option_tag(std::string_view type_name);
    // A variant index below `count`.
    [[nodiscard]] BootstrapDecodeResult<std::uint32_t> variant(std::string_view type_name, std::uint32_t count);
    // An element count that the remaining input can hold.
    [[nodiscard]] BootstrapDecodeResult<std::size_t> count();
    // The next n raw bytes.
    [[nodiscard]] BootstrapDecodeResult<std::span<const std::uint8_t>> take(std::size_t n);

private:
    [[nodiscard]] BootstrapDecodeResult<std::uint64_t> varint(unsigned width_bits);
    // The one marker rule for every width up to 128 bits.
    [[nodiscard]] BootstrapDecodeResult<unsigned __int128> wide_varint(unsigned width_bits);
    // A length or count read from the input, refused when the bytes left
    // cannot hold it (every element takes at least a byte).
    [[nodiscard]] BootstrapDecodeResult<std::size_t> within_input();
    // Takes the next byte when there is one and it is below `bound`;
    // otherwise leaves the position where it is.
    [[nodiscard]] bool take_byte_below(std::uint8_t bound, std::uint8_t& out) noexcept;
    // The shared cursor over the bytes from the position on, for the reads
    // that take its road; the caller moves the position past what it read.
    [[nodiscard]] ByteCursor rest() const noexcept;
    [[nodiscard]] static CorvestaError described_fault(std::string_view text);
    [[nodiscard]] static CorvestaError truncated_input(std::string_view label, std::size_t at, std::size_t need,
                                                       std::size_t have);

    std::span<const std::uint8_t> input_;
    std::size_t pos_ = 0;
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

class BootstrapRecordWriter {
public:
    explicit BootstrapRecordWriter(std::vector<std::uint8_t>& output) noexcept : output_(output) {}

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

}  // namespace corvesta::recurrence_bootstrap
