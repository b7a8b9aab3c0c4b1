/*
 * Encodes and decodes the variable-length parts of compact records and words the decoding faults.
 * Strings and byte strings are read by bounding their length with count(), taking that many bytes
 * through the cursor, then copying them out, so the result owns its storage. A fault returns as a
 * plain description, and bytes consumed before it are not given back. The writer appends to the
 * caller's vector, and its varint thresholds must stay equal to those of varint_size, or measured
 * and written lengths diverge.
 */
#include "core/foundations/compact_encoding.hpp"

#include <bit>
#include <exception>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/little_endian.hpp"
#include "core/foundations/utf8.hpp"

namespace corvesta {

namespace {

std::string truncated_input_text(std::uint64_t missing) {
    return fmt::format("truncated input: {} more bytes needed", missing);
}

}  // namespace

CorvestaError CompactRecordReader::described_fault(std::string_view text) { return CorvestaError::serialization(text); }

// A short read's fault counts only the bytes missing.
CorvestaError CompactRecordReader::truncated_input(std::string_view, std::size_t, std::size_t need, std::size_t have) {
    // Unsigned subtraction: it relies on need being no smaller than have.
    return described_fault(truncated_input_text(need - have));
}

std::unexpected<CompactDecodeFault> CompactRecordReader::invalid_boolean(std::uint8_t byte) {
    return std::unexpected(fmt::format("invalid boolean byte {}", byte));
}

std::unexpected<CompactDecodeFault> CompactRecordReader::unexpected_variant(std::string_view type_name,
                                                                            std::uint32_t count, std::uint32_t found) {
    // Needs a count of at least 1, since count - 1 would wrap at 0; an option tag passes 2 and
    // reports "0 to 1".
    return std::unexpected(
        fmt::format("unexpected variant of {}: allowed 0 to {}, found {}", type_name, count - 1, found));
}

// A length or count read from the input, refused when the bytes left cannot
// hold it (every element takes at least a byte).
CompactDecodeResult<std::size_t> CompactRecordReader::count() {
    auto n = u64();
    if (!n) return std::unexpected(std::move(n).error());
    // The bytes left are measured after the varint itself: a count of 10 with 3 left reports 7
    // more needed.
    if (*n > remaining()) return std::unexpected(truncated_input_text(*n - remaining()));
    return static_cast<std::size_t>(*n);
}

CompactDecodeResult<std::string> CompactRecordReader::string() {
    auto length = count();
    if (!length) return std::unexpected(std::move(length).error());
    auto bytes = take(*length);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    std::string text;
    try {
        text.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("could not allocate {} string bytes: {}", bytes->size(), e.what()));
    }
    // Checked on the copy, once the bytes have already been consumed.
    if (!is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8 in a string"));
    return text;
}

CompactDecodeResult<std::vector<std::uint8_t>> CompactRecordReader::bytes() {
    auto length = count();
    if (!length) return std::unexpected(std::move(length).error());
    auto raw = take(*length);
    if (!raw) return std::unexpected(std::move(raw).error());
    try {
        return std::vector<std::uint8_t>(raw->begin(), raw->end());
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("could not allocate {} bytes: {}", raw->size(), e.what()));
    }
}

// Picks the shortest form: 250 is the single byte FA, 251 becomes FB FB 00, and 65536 becomes FC
// 00 00 01 00.
void CompactRecordWriter::varint(std::uint64_t value) {
    const auto fixed = [&](std::uint8_t marker, const auto& bytes) {
        output_.push_back(marker);
        output_.insert(output_.end(), bytes.begin(), bytes.end());
    };
    if (value < 251) {
        output_.push_back(static_cast<std::uint8_t>(value));
    } else if (value < 65536) {
        fixed(251, le_bytes(static_cast<std::uint16_t>(value)));
    } else if (value <= kU32Max) {
        fixed(252, le_bytes(static_cast<std::uint32_t>(value)));
    } else {
        fixed(253, le_bytes(value));
    }
}

void CompactRecordWriter::binary64(double value) {
    const auto bytes = le_bytes(std::bit_cast<std::uint64_t>(value));
    output_.insert(output_.end(), bytes.begin(), bytes.end());
}

// The span must not view output_ itself, because appending the length may reallocate it.
void CompactRecordWriter::bytes(std::span<const std::uint8_t> bytes) {
    varint(bytes.size());
    output_.insert(output_.end(), bytes.begin(), bytes.end());
}

// Nothing checks the text here, yet the reader's string() refuses invalid UTF-8, so callers must
// supply valid text.
void CompactRecordWriter::string(std::string_view text) {
    varint(text.size());
    output_.insert(output_.end(), text.begin(), text.end());
}

}  // namespace corvesta
