#include "core/qelbin/eager_section.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta {

std::string_view eager_runtime_section_kind_name(std::uint16_t kind) noexcept {
    static constexpr std::array<std::string_view, kEagerRuntimeSectionKindMax> kNames{
        "Metadata",         "CurrentLayout", "ValueLayout",       "MomentumLayout",      "SourceFill",
        "ParameterLayout",  "Stages",        "Couplings",         "Invocations",         "Attachments",
        "Finalizations",    "Closures",      "SelectorDomains",   "SelectorMemberships", "ReductionGroups",
        "ReductionEntries", "ExactFactors",  "InspectionSummary",
    };
    if (kind == 0 || kind > kEagerRuntimeSectionKindMax) return "unknown";
    return kNames[kind - 1];
}

EagerRuntimeSectionHeader EagerRuntimeSectionHeader::make(std::uint16_t kind, std::uint32_t record_size,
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
    const auto put = [&](std::size_t offset, auto value) { std::memcpy(image.data() + offset, &value, sizeof value); };
    std::copy(kEagerRuntimeSectionMagic.begin(), kEagerRuntimeSectionMagic.end(), image.begin());
    put(8, kEagerRuntimeSectionSchema);
    put(10, static_cast<std::uint16_t>(kEagerRuntimeSectionHeaderSize));
    put(12, kind);
    put(14, std::uint16_t{0});
    put(16, record_size);
    put(20, std::uint32_t{0});
    put(24, record_count);
    put(32, kEagerRuntimeSectionHeaderSize);
    put(40, payload_length);
    return image;  // bytes 48..63 stay zero
}

Result<EagerRuntimeSection> EagerRuntimeSectionHeader::parse(std::span<const std::uint8_t> member) {
    if (member.size() < kEagerRuntimeSectionHeaderSize) return fail_integrity("truncated eager runtime section header");

    ByteCursor cursor(member, "eager runtime section header");
    const auto magic = CORVESTA_TRY(cursor.read_bytes(8));
    if (!std::equal(magic.begin(), magic.end(), kEagerRuntimeSectionMagic.begin()))
        return fail_integrity("invalid eager runtime section magic");
    const std::uint16_t schema = CORVESTA_TRY(cursor.read_u16_le());
    const std::uint16_t header_size = CORVESTA_TRY(cursor.read_u16_le());
    const std::uint16_t kind = CORVESTA_TRY(cursor.read_u16_le());
    const std::uint16_t flags = CORVESTA_TRY(cursor.read_u16_le());
    const std::uint32_t record_size = CORVESTA_TRY(cursor.read_u32_le());
    const std::uint32_t reserved0 = CORVESTA_TRY(cursor.read_u32_le());
    const std::uint64_t record_count = CORVESTA_TRY(cursor.read_u64_le());
    const std::uint64_t payload_offset = CORVESTA_TRY(cursor.read_u64_le());
    const std::uint64_t payload_length = CORVESTA_TRY(cursor.read_u64_le());
    const auto reserved1 = CORVESTA_TRY(cursor.read_bytes(16));

    if (schema != kEagerRuntimeSectionSchema)
        return fail_compatibility(fmt::format("unsupported eager runtime section schema: {}", schema));
    if (header_size != kEagerRuntimeSectionHeaderSize)
        return fail_compatibility(fmt::format("unsupported eager runtime section header size: {}", header_size));
    if (kind == 0 || kind > kEagerRuntimeSectionKindMax)
        return fail_compatibility(fmt::format("unknown eager runtime section kind: {}", kind));
    if (flags != 0) return fail_compatibility(fmt::format("unknown eager runtime section flags: {}", flags));
    if (record_size == 0) return fail_integrity("eager section record size must be positive");
    if (reserved0 != 0 || std::any_of(reserved1.begin(), reserved1.end(), [](std::uint8_t b) { return b != 0; }))
        return fail_integrity("eager section reserved fields must be zero");
    if (payload_offset != kEagerRuntimeSectionHeaderSize)
        return fail_integrity("eager section payload offset is not canonical");
    const auto shaped_length = checked_mul<std::uint64_t>(record_size, record_count);
    if (!shaped_length) return fail_integrity("eager section payload length exceeds u64");
    if (payload_length != *shaped_length)
        return fail_integrity("eager section payload length disagrees with record shape");
    if (!checked_add<std::uint64_t>(payload_length, kEagerRuntimeSectionHeaderSize))
        return fail_integrity("eager section size exceeds u64");
    const std::uint64_t available = member.size() - kEagerRuntimeSectionHeaderSize;
    if (available < payload_length) return fail_integrity("truncated eager runtime section payload");
    if (available > payload_length) return fail_integrity("eager runtime section has trailing bytes");
    return EagerRuntimeSection{
        .kind = kind,
        .record_size = record_size,
        .record_count = record_count,
        .payload_length = payload_length,
        .payload = CORVESTA_TRY(cursor.read_bytes(static_cast<std::size_t>(payload_length))),
    };
}

EagerSectionReader::EagerSectionReader(const EagerRuntimeSectionHeader& header, std::unique_ptr<QelbinByteSource> inner)
    : header_(header), image_(header.encode()), remaining_payload_(header.payload_length), inner_(std::move(inner)) {}

ByteSourceRead EagerSectionReader::read(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) return std::size_t{0};
    std::size_t delivered = 0;
    if (header_position_ < kEagerRuntimeSectionHeaderSize) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size(), kEagerRuntimeSectionHeaderSize - header_position_));
        std::memcpy(buffer.data(), image_.data() + header_position_, n);
        header_position_ += n;
        delivered = n;
        if (delivered == buffer.size()) return delivered;
    }
    if (remaining_payload_ == 0) return delivered;
    // Never ask the inner source for a byte beyond the declared payload.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - delivered, remaining_payload_));
    if (!inner_)
        return std::unexpected(ByteSourceError{ByteSourceErrorKind::UnexpectedEof,
                                               "eager section payload ended before its declared length"});
    const ByteSourceRead got = inner_->read(buffer.subspan(delivered, want));
    if (!got) {
        // Header bytes already copied in this step must not be lost to a retry.
        if (delivered > 0 && got.error().kind == ByteSourceErrorKind::Interrupted) return delivered;
        return got;
    }
    if (*got == 0)
        return std::unexpected(ByteSourceError{ByteSourceErrorKind::UnexpectedEof,
                                               "eager section payload ended before its declared length"});
    const std::size_t n = std::min(*got, want);
    remaining_payload_ -= n;
    return delivered + n;
}

}  // namespace corvesta
