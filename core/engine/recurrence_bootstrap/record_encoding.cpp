/*
 * Reads and writes the varint-based record encoding, turning a span of bytes into typed values and
 * back. The reader keeps a single position into its input: most integer and tag reads first try to
 * take one byte directly, and whatever that leaves goes through a temporary cursor whose progress
 * is added back to the position. Lengths and counts are checked against the bytes left before a
 * caller sees them. Every reader fault reaches the caller as plain text in the result. The writer
 * appends to a vector that it does not own, and picks the shortest integer form.
 */
#include "core/engine/recurrence_bootstrap/record_encoding.hpp"

#include <bit>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/utf8.hpp"

namespace corvesta::recurrence_bootstrap {

namespace {

// The smallest marker byte (0xFB, a u16 follows); every byte below it is a value.
constexpr std::uint8_t kFirstMarker = 251;

// Shared by the cursor's short reads and by the length check in within_input, so both word a
// shortage alike.
std::string truncated_input_text(std::uint64_t missing) {
    return fmt::format("truncated input: {} more bytes needed", missing);
}

// The cursor's faults carry the format's bare description.
template <class T>
BootstrapDecodeResult<T> described(Result<T> read) {
    // Only the message is moved out; whatever else the error object holds is dropped here.
    if (!read) return std::unexpected(std::move(read.error().message));
    return *std::move(read);
}

// Brings the u16, u32 and u64 reads to one type, so that wide_varint can return any of them from
// the same lambda.
template <class T>
BootstrapDecodeResult<unsigned __int128> widened(Result<T> read) {
    if (!read) return std::unexpected(std::move(read.error().message));
    return static_cast<unsigned __int128>(*read);
}

}  // namespace

CorvestaError BootstrapRecordReader::described_fault(std::string_view text) {
    return CorvestaError::serialization(text);
}

// The label and offset are ignored on purpose, since the format's text names only the shortage: 8
// bytes needed with 3 at hand gives "truncated input: 5 more bytes needed".
CorvestaError BootstrapRecordReader::truncated_input(std::string_view, std::size_t, std::size_t need,
                                                     std::size_t have) {
    return described_fault(truncated_input_text(need - have));
}

// Nearly every integer field, boolean and option tag is one byte: the full
// road (a Result for the byte, then one for each width it is widened
// through) was most of a cache file's decoding time, above all under the
// sanitizers. A byte that needs that road (a marker, a refusal, the end of
// the input) is read through it from the same position.
bool BootstrapRecordReader::take_byte_below(std::uint8_t bound, std::uint8_t& out) noexcept {
    // The bound is exclusive, and the end test must come first because it guards the index.
    if (pos_ >= input_.size() || input_[pos_] >= bound) return false;
    out = input_[pos_++];
    return true;
}

// A short read's fault counts only the bytes missing, so a cursor over the
// rest of the input words every fault as one over the whole input would.
ByteCursor BootstrapRecordReader::rest() const noexcept {
    // The cursor counts from zero at pos_, so callers add its position to pos_ rather than assign
    // it. subspan requires pos_ to be no larger than the input.
    return ByteCursor(input_.subspan(pos_), "bootstrap record", described_fault, truncated_input);
}

BootstrapDecodeResult<std::span<const std::uint8_t>> BootstrapRecordReader::take(std::size_t n) {
    ByteCursor cursor = rest();
    auto bytes = described(cursor.read_bytes(n));
    pos_ += cursor.position();
    return bytes;
}

BootstrapDecodeResult<unsigned __int128> BootstrapRecordReader::wide_varint(unsigned width_bits) {
    if (std::uint8_t small = 0; take_byte_below(kFirstMarker, small)) return small;
    ByteCursor cursor = rest();
    // The lambda gives every outcome one exit, so the position is advanced below for refusals as
    // well as for values. A refused marker has therefore been consumed, unlike in take_varint,
    // which leaves the position alone.
    BootstrapDecodeResult<unsigned __int128> value = [&]() -> BootstrapDecodeResult<unsigned __int128> {
        auto first = described(cursor.read_u8());
        if (!first) return std::unexpected(std::move(first).error());
        const std::uint8_t marker = *first;
        if (marker <= 250) return marker;
        const unsigned marker_bits = marker == 251 ? 16 : marker == 252 ? 32 : marker == 253 ? 64 : 128;
        // Markers 254 and 255 both map to 128 bits above, so 255 needs its own test or a u128 read
        // would accept it. A u32 field that meets marker 253 has 64 > 32 and is refused.
        if (marker == 255 || marker_bits > width_bits)
            return std::unexpected(
                fmt::format("invalid integer: expected u{}, found marker byte {}", width_bits, marker));
        if (marker_bits == 16) return widened(cursor.read_u16_le());
        if (marker_bits == 32) return widened(cursor.read_u32_le());
        if (marker_bits == 64) return widened(cursor.read_u64_le());
        // The sixteen bytes are one field: a short one reports all it lacks.
        if (auto room = cursor.require(16); !room) return std::unexpected(std::move(room).error().message);
        // The results are dereferenced unchecked because require(16) has just covered both reads.
        // The low half comes first.
        const std::uint64_t low = *cursor.read_u64_le();
        const std::uint64_t high = *cursor.read_u64_le();
        return (static_cast<unsigned __int128>(high) << 64) | low;
    }();
    pos_ += cursor.position();
    return value;
}

BootstrapDecodeResult<std::uint64_t> BootstrapRecordReader::varint(unsigned width_bits) {
    // A value below the first marker is its own byte at every width.
    if (std::uint8_t small = 0; take_byte_below(kFirstMarker, small)) return small;
    // Fields here are at most 64 bits wide, so a u128 marker is refused.
    auto v = wide_varint(width_bits);
    if (!v) return std::unexpected(std::move(v).error());
    // The width passed in is at most 64, and wide_varint refuses wider markers, so the cast loses
    // nothing.
    return static_cast<std::uint64_t>(*v);
}

BootstrapDecodeResult<unsigned __int128> BootstrapRecordReader::u128() { return wide_varint(128); }

BootstrapDecodeResult<std::size_t> BootstrapRecordReader::within_input() {
    auto n = u64();
    if (!n) return std::unexpected(std::move(n).error());
    // The length itself is already consumed, so remaining() counts only what follows it: a length
    // of 10 with 4 bytes left reports 6 more needed.
    if (*n > remaining()) return std::unexpected(truncated_input_text(*n - remaining()));
    return static_cast<std::size_t>(*n);
}

BootstrapDecodeResult<std::uint16_t> BootstrapRecordReader::u16() {
    if (std::uint8_t small = 0; take_byte_below(kFirstMarker, small)) return small;
    auto v = varint(16);
    if (!v) return std::unexpected(std::move(v).error());
    return static_cast<std::uint16_t>(*v);
}

BootstrapDecodeResult<std::uint32_t> BootstrapRecordReader::u32() {
    if (std::uint8_t small = 0; take_byte_below(kFirstMarker, small)) return small;
    auto v = varint(32);
    if (!v) return std::unexpected(std::move(v).error());
    return static_cast<std::uint32_t>(*v);
}

BootstrapDecodeResult<std::uint64_t> BootstrapRecordReader::u64() { return varint(64); }

BootstrapDecodeResult<std::int32_t> BootstrapRecordReader::i32() {
    auto v = u32();
    if (!v) return std::unexpected(std::move(v).error());
    const std::uint32_t z = *v;
    // The low bit selects the sign: z = 4 gives 2 ^ 0 = 2, while z = 3 gives 1 ^ 0xFFFFFFFF, which
    // is -2.
    return static_cast<std::int32_t>((z >> 1) ^ (0u - (z & 1u)));
}

BootstrapDecodeResult<bool> BootstrapRecordReader::boolean() {
    if (std::uint8_t b = 0; take_byte_below(2, b)) return b == 1;
    ByteCursor cursor = rest();
    auto b = described(cursor.read_u8());
    pos_ += cursor.position();
    if (!b) return std::unexpected(std::move(b).error());
    if (*b > 1) return std::unexpected(fmt::format("invalid boolean byte {}", *b));
    return *b == 1;
}

BootstrapDecodeResult<std::string> BootstrapRecordReader::string() {
    auto length = within_input();
    if (!length) return std::unexpected(std::move(length).error());
    auto bytes = take(*length);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    std::string text;
    // Allocation failure becomes an ordinary decode fault instead of an exception leaving the
    // reader.
    try {
        text.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("could not allocate {} string bytes: {}", bytes->size(), e.what()));
    }
    // By now the bytes are consumed, so invalid text leaves the position after the string.
    if (!is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8 in a string"));
    return text;
}

BootstrapDecodeResult<std::vector<std::uint8_t>> BootstrapRecordReader::bytes() {
    auto length = within_input();
    if (!length) return std::unexpected(std::move(length).error());
    auto raw = take(*length);
    if (!raw) return std::unexpected(std::move(raw).error());
    try {
        return std::vector<std::uint8_t>(raw->begin(), raw->end());
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("could not allocate {} bytes: {}", raw->size(), e.what()));
    }
}

BootstrapDecodeResult<double> BootstrapRecordReader::binary64() {
    ByteCursor cursor = rest();
    auto value = described(cursor.read_f64_le());
    pos_ += cursor.position();
    return value;
}

BootstrapDecodeResult<bool> BootstrapRecordReader::option_tag(std::string_view type_name) {
    if (std::uint8_t tag = 0; take_byte_below(2, tag)) return tag == 1;
    ByteCursor cursor = rest();
    auto tag = described(cursor.read_u8());
    pos_ += cursor.position();
    if (!tag) return std::unexpected(std::move(tag).error());
    if (*tag > 1)
        return std::unexpected(fmt::format("unexpected variant of {}: allowed 0 to 1, found {}", type_name, *tag));
    return *tag == 1;
}

BootstrapDecodeResult<std::uint32_t> BootstrapRecordReader::variant(std::string_view type_name, std::uint32_t count) {
    auto index = u32();
    if (!index) return std::unexpected(std::move(index).error());
    // The count is exclusive: with 3 variants, index 2 passes and index 3 is refused.
    if (*index >= count)
        return std::unexpected(
            fmt::format("unexpected variant of {}: allowed 0 to {}, found {}", type_name, count - 1, *index));
    return *index;
}

// Passing this check does not promise that the elements are whole: 3 elements with 3 bytes left
// pass, and a longer element then meets its own truncation fault.
BootstrapDecodeResult<std::size_t> BootstrapRecordReader::count() { return within_input(); }

void BootstrapRecordWriter::varint(std::uint64_t value) {
    // Writes the marker, then the value's low bytes first: 300 becomes 251, 44, 1.
    const auto fixed = [&](std::uint8_t marker, std::size_t bytes) {
        output_.push_back(marker);
        for (std::size_t i = 0; i < bytes; ++i) output_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    // These thresholds must stay equal to those in varint_size, or sizes computed ahead would
    // differ from the bytes written. 65535 takes 3 bytes, 65536 takes 5.
    if (value < 251) {
        output_.push_back(static_cast<std::uint8_t>(value));
    } else if (value < 65536) {
        fixed(251, 2);
    } else if (value <= kU32Max) {
        fixed(252, 4);
    } else {
        fixed(253, 8);
    }
}

void BootstrapRecordWriter::binary64(double value) {
    // Copying the bit pattern keeps negative zero and NaN payloads intact. There is no marker, so
    // a double always takes 8 bytes.
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < 8; ++i) output_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// The span must not point into the output vector, whose storage may move as it grows. An empty
// span writes just a zero length.
void BootstrapRecordWriter::bytes(std::span<const std::uint8_t> bytes) {
    varint(bytes.size());
    output_.insert(output_.end(), bytes.begin(), bytes.end());
}

// The length counts bytes, not characters. The text is not checked here, yet the reader refuses
// invalid UTF-8, so callers must pass valid text.
void BootstrapRecordWriter::string(std::string_view text) {
    varint(text.size());
    output_.insert(output_.end(), text.begin(), text.end());
}

}  // namespace corvesta::recurrence_bootstrap
