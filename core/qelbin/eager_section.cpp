/*
 * Frames a table of equally sized records as a section, a fixed-size header followed by the
 * payload, and takes such a section apart again. A header is built from a record shape and encoded
 * to bytes; EagerSectionReader streams those bytes and then the payload drawn from an inner
 * source, while parse() works on a complete member in memory. Both sides hold to the header's
 * payload length: parsing demands exactly that many bytes, and the reader delivers no more and
 * reports an early end as an error.
 */
#include "core/qelbin/eager_section.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/checked.hpp"
#include "core/qelbin/qelbin_records_internal.hpp"

namespace corvesta {

std::string_view eager_runtime_section_kind_name(EagerRuntimeSectionKind kind) noexcept {
    // Ordered by kind code, which starts at 1: code 1 reads entry 0, "Metadata". A name put in the
    // wrong position would shift the names after it.
    static constexpr std::array<std::string_view, kEagerRuntimeSectionKindMax> kNames{
        "Metadata",         "CurrentLayout", "ValueLayout",       "MomentumLayout",      "SourceFill",
        "ParameterLayout",  "Stages",        "Couplings",         "Invocations",         "Attachments",
        "Finalizations",    "Closures",      "SelectorDomains",   "SelectorMemberships", "ReductionGroups",
        "ReductionEntries", "ExactFactors",  "InspectionSummary",
    };
    const std::uint16_t code = std::to_underlying(kind);
    // Zero has to be excluded as well as codes that are too large, since code - 1 would otherwise
    // index outside the table.
    if (code == 0 || code > kEagerRuntimeSectionKindMax) return "unknown";
    return kNames[code - 1];
}

// Expects a shape whose product fits in 64 bits; ten records of 24 bytes give a payload length of
// 240.
EagerRuntimeSectionHeader EagerRuntimeSectionHeader::make(EagerRuntimeSectionKind kind, std::uint32_t record_size,
                                                          std::uint64_t record_count) noexcept {
    return EagerRuntimeSectionHeader{
        .kind = kind,
        .record_size = record_size,
        .record_count = record_count,
        .payload_length = static_cast<std::uint64_t>(record_size) * record_count,
    };
}

std::array<std::uint8_t, kEagerRuntimeSectionHeaderSize> EagerRuntimeSectionHeader::encode() const noexcept {
    std::array<std::uint8_t, kEagerRuntimeSectionHeaderSize> image{};
    auto out = fill_writer(image);
    // The description's width is the image's (static_assert beside it), and
    // it holds no list: writing it cannot fail.
    (void)write_record(
        out,
        EagerSectionHeaderRecord{
            .kind = kind, .record_size = record_size, .record_count = record_count, .payload_length = payload_length});
    return image;
}

Result<EagerRuntimeSection> EagerRuntimeSectionHeader::parse(std::span<const std::uint8_t> member) {
    if (member.size() < kEagerRuntimeSectionHeaderSize) return fail_integrity("truncated eager runtime section header");

    ByteCursor cursor(member, "eager runtime section header");
    EagerSectionHeaderRecord header;
    CORVESTA_TRY(read_record(cursor, header));
    const auto [kind, record_size, record_count, payload_offset, payload_length] = header;
    if (payload_offset != kEagerRuntimeSectionHeaderSize)
        return fail_integrity("eager section payload offset is not canonical");
    // The product is checked because a wrapped one could match by accident: record size 2 with a
    // count of 2^63 would wrap to 0 and agree with a declared length of 0.
    const auto shaped_length = checked_mul<std::uint64_t>(record_size, record_count);
    if (!shaped_length) return fail_integrity("eager section payload length exceeds u64");
    if (payload_length != *shaped_length)
        return fail_integrity("eager section payload length disagrees with record shape");
    if (!checked_add<std::uint64_t>(payload_length, kEagerRuntimeSectionHeaderSize))
        return fail_integrity("eager section size exceeds u64");
    // Cannot wrap below zero, because members shorter than the header were refused at the top.
    const std::uint64_t available = member.size() - kEagerRuntimeSectionHeaderSize;
    if (available < payload_length) return fail_integrity("truncated eager runtime section payload");
    if (available > payload_length) return fail_integrity("eager runtime section has trailing bytes");
    // By now the payload length equals the bytes available in memory, so narrowing it to size_t
    // loses nothing.
    return EagerRuntimeSection{
        .kind = kind,
        .record_size = record_size,
        .record_count = record_count,
        .payload_length = payload_length,
        .payload = CORVESTA_TRY(cursor.read_bytes(static_cast<std::size_t>(payload_length))),
    };
}

// The header is encoded once, up front, so that read() can hand it out in pieces of whatever size
// the caller's buffers have.
EagerSectionReader::EagerSectionReader(const EagerRuntimeSectionHeader& header, std::unique_ptr<QelbinByteSource> inner)
    : header_(header), image_(header.encode()), remaining_payload_(header.payload_length), inner_(std::move(inner)) {}

// If the total does not fit in 64 bits, no length is promised.
std::optional<std::uint64_t> EagerSectionReader::declared_length() const {
    const auto total = checked_add<std::uint64_t>(kEagerRuntimeSectionHeaderSize, header_.payload_length);
    if (!total) return std::nullopt;
    return *total;
}

ByteSourceRead EagerSectionReader::read(std::span<std::uint8_t> buffer) {
    // Must return early: with no room, the inner source would be asked for nothing, and its 0
    // would be taken for a premature end.
    if (buffer.empty()) return std::size_t{0};
    std::size_t delivered = 0;
    // The header may span several calls. A 10-byte buffer receives bytes 0 to 9, and the next call
    // resumes at byte 10.
    if (header_position_ < kEagerRuntimeSectionHeaderSize) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size(), kEagerRuntimeSectionHeaderSize - header_position_));
        std::memcpy(buffer.data(), image_.data() + header_position_, n);
        header_position_ += n;
        delivered = n;
        if (delivered == buffer.size()) return delivered;
    }
    // With the payload used up this returns 0, the end of the stream, or the header bytes just
    // copied if the payload is empty.
    if (remaining_payload_ == 0) return delivered;
    // Never ask the inner source for a byte beyond the declared payload.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - delivered, remaining_payload_));
    // A missing inner source is acceptable for an empty payload, which has already returned above.
    if (!inner_)
        return std::unexpected(ByteSourceError{ByteSourceErrorKind::UnexpectedEof,
                                               "eager section payload ended before its declared length"});
    const ByteSourceRead got = inner_->read(buffer.subspan(delivered, want));
    if (!got) {
        // Header bytes already copied in this step must not be lost to a retry.
        if (delivered > 0 && got.error().kind == ByteSourceErrorKind::Interrupted) return delivered;
        return got;
    }
    // Returning this 0 as it is would look like a regular end, although payload bytes are still
    // owed.
    if (*got == 0)
        return std::unexpected(ByteSourceError{ByteSourceErrorKind::UnexpectedEof,
                                               "eager section payload ended before its declared length"});
    // Clamped to what was asked for, so a source reporting a larger count cannot make
    // remaining_payload_ wrap around.
    const std::size_t n = std::min(*got, want);
    remaining_payload_ -= n;
    return delivered + n;
}

}  // namespace corvesta
