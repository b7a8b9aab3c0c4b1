// The fixed structures of the qelbin container (qelbin_format.hpp draws
// them) and of an eager runtime section header (eager_section.hpp), each
// described once: the writer stores a structure by its description, the
// reader reads and checks it by the same one.  A fixed field is checked as
// soon as it is read, so the first field in stored order that is wrong is
// the one a refusal names.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/fixed_record_kinds.hpp"
#include "core/qelbin/eager_section.hpp"
#include "core/qelbin/qelbin_format.hpp"

namespace corvesta {

namespace qelbin_records {

// Compatibility "{text}: {found}": a version, size, alignment or flags word
// this reader does not know.
[[nodiscard]] inline CorvestaError unknown_value(std::string_view text, std::uint64_t found) {
    return CorvestaError::compatibility(fmt::format("{}: {}", text, found));
}
// Integrity `text`: bytes that a writer of the format never leaves.
[[nodiscard]] inline CorvestaError damaged(std::string_view text, std::uint64_t) {
    return CorvestaError::integrity(std::string(text));
}

// magic | u16 version | u16 size | u32 flags: the opening of the header,
// the index header and the footer alike, named by the structure's `name`.
struct Preamble {
    static constexpr std::size_t width = 16;
    std::array<std::uint8_t, 8> magic;
    std::string_view name;
    std::uint16_t size;

    template <class W, class R>
    Status write(W& w, const R&) const {
        CORVESTA_TRY(w.put_bytes(magic));
        CORVESTA_TRY(w.put(kQelbinFormatVersion));
        CORVESTA_TRY(w.put(size));
        return w.put(std::uint32_t{0});
    }
    template <class R>
    Status read(ByteCursor& c, R&) const {
        const auto stored = CORVESTA_TRY(c.read_bytes(magic.size()));
        if (!std::equal(stored.begin(), stored.end(), magic.begin()))
            return fail_integrity(fmt::format("invalid qelbin {} magic", name));
        const auto version = CORVESTA_TRY(c.read<std::uint16_t>(name));
        if (version != kQelbinFormatVersion)
            return fail_compatibility(fmt::format("unsupported qelbin {} version: {}", name, version));
        const auto stored_size = CORVESTA_TRY(c.read<std::uint16_t>(name));
        if (stored_size != size)
            return fail_compatibility(fmt::format("unsupported qelbin {} size: {}", name, stored_size));
        const auto flags = CORVESTA_TRY(c.read<std::uint32_t>(name));
        if (flags != 0) return fail_compatibility(fmt::format("unknown qelbin {} flags: {}", name, flags));
        return {};
    }
};

[[nodiscard]] inline Result<QelbinMemberKind::Value> member_kind(std::uint16_t raw) {
    return CORVESTA_TRY(QelbinMemberKind::from_u16(raw)).value();
}

// A digest field, stored as its 32 bytes: read whole where the bytes are
// there. Byte by byte (a Result for each) it was a tenth of a container's
// check under the sanitizers, which read every member's entry. A short
// field takes the byte-by-byte road, whose fault names the byte it stops at.
template <auto Member>
struct DigestBytes : LeWords<Member> {
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        Sha256Digest& digest = r.*Member;
        if (c.remaining() < digest.size()) return LeWords<Member>::read(c, r);
        const std::span<const std::uint8_t> bytes = CORVESTA_TRY(c.read_bytes(digest.size(), this->label));
        std::copy(bytes.begin(), bytes.end(), digest.begin());
        return {};
    }
};

}  // namespace qelbin_records

struct QelbinHeaderRecord {
    std::uint64_t index_offset = 0;
    std::uint64_t member_count = 0;
};
struct QelbinIndexHeaderRecord {
    std::uint64_t member_count = 0;
};
// An index entry; the path and its zero fill follow it.
struct QelbinEntryRecord {
    std::uint32_t path_length = 0;
    QelbinMemberKind::Value kind = QelbinMemberKind::TarnexApplication;
    std::uint64_t payload_offset = 0;
    std::uint64_t payload_length = 0;
    Sha256Digest payload_sha256{};
};
struct QelbinFooterRecord {
    std::uint64_t index_offset = 0;
    std::uint64_t member_count = 0;
    Sha256Digest index_sha256{};
};

template <>
struct FixedRecord<QelbinHeaderRecord> {
    static constexpr std::tuple fields{
        qelbin_records::Preamble{kQelbinHeaderMagic, "header", kQelbinHeaderSize},
        Constant<std::uint32_t>{kQelbinPayloadAlignment, "qelbin payload alignment",
                                "unsupported qelbin payload alignment", qelbin_records::unknown_value},
        ZeroFill<4>{"qelbin header reserved u32", "qelbin header reserved fields must be zero",
                    qelbin_records::damaged},
        Le<&QelbinHeaderRecord::index_offset>{"qelbin index offset"},
        Le<&QelbinHeaderRecord::member_count>{"qelbin member count"},
        ZeroFill<24>{"qelbin header reserved tail", "qelbin header reserved fields must be zero",
                     qelbin_records::damaged}};
};

template <>
struct FixedRecord<QelbinIndexHeaderRecord> {
    static constexpr std::tuple fields{
        qelbin_records::Preamble{kQelbinIndexMagic, "index", kQelbinIndexHeaderSize},
        Le<&QelbinIndexHeaderRecord::member_count>{"qelbin index member count"},
        ZeroFill<8>{"qelbin index reserved", "qelbin index reserved field must be zero", qelbin_records::damaged}};
};

template <>
struct FixedRecord<QelbinEntryRecord> {
    static constexpr std::tuple fields{
        Le<&QelbinEntryRecord::path_length>{"qelbin member path length"},
        Coded<&QelbinEntryRecord::kind, qelbin_records::member_kind>{"qelbin member kind"},
        Constant<std::uint16_t>{0, "qelbin member flags", "unknown qelbin member flags", qelbin_records::unknown_value},
        Le<&QelbinEntryRecord::payload_offset>{"qelbin member payload offset"},
        Le<&QelbinEntryRecord::payload_length>{"qelbin member payload length"},
        qelbin_records::DigestBytes<&QelbinEntryRecord::payload_sha256>{"qelbin member payload SHA-256"}};
};

template <>
struct FixedRecord<QelbinFooterRecord> {
    static constexpr std::tuple fields{
        qelbin_records::Preamble{kQelbinFooterMagic, "footer", kQelbinFooterSize},
        Le<&QelbinFooterRecord::index_offset>{"qelbin footer index offset"},
        Le<&QelbinFooterRecord::member_count>{"qelbin footer member count"},
        qelbin_records::DigestBytes<&QelbinFooterRecord::index_sha256>{"qelbin index SHA-256"}};
};

// An eager runtime section header as stored: the payload offset, which a
// writer always sets to the header's size, is checked only after the whole
// header is read, behind its reserved bytes.
struct EagerSectionHeaderRecord {
    EagerRuntimeSectionKind kind = EagerRuntimeSectionKind::Metadata;
    std::uint32_t record_size = 0;
    std::uint64_t record_count = 0;
    std::uint64_t payload_offset = kEagerRuntimeSectionHeaderSize;
    std::uint64_t payload_length = 0;
};

namespace qelbin_records {
[[nodiscard]] inline Result<EagerRuntimeSectionKind> section_kind(std::uint16_t code) {
    if (code == 0 || code > kEagerRuntimeSectionKindMax)
        return fail_compatibility(fmt::format("unknown eager runtime section kind: {}", code));
    return static_cast<EagerRuntimeSectionKind>(code);
}
[[nodiscard]] inline Status check_record_size(std::uint32_t size) {
    if (size == 0) return fail_integrity("eager section record size must be positive");
    return {};
}
}  // namespace qelbin_records

template <>
struct FixedRecord<EagerSectionHeaderRecord> {
    static constexpr std::tuple fields{
        Magic<8>{kEagerRuntimeSectionMagic, "eager section magic", "invalid eager runtime section magic",
                 qelbin_records::damaged},
        Constant<std::uint16_t>{kEagerRuntimeSectionSchema, "eager section schema",
                                "unsupported eager runtime section schema", qelbin_records::unknown_value},
        Constant<std::uint16_t>{kEagerRuntimeSectionHeaderSize, "eager section header size",
                                "unsupported eager runtime section header size", qelbin_records::unknown_value},
        Coded<&EagerSectionHeaderRecord::kind, qelbin_records::section_kind>{"eager section kind"},
        Constant<std::uint16_t>{0, "eager section flags", "unknown eager runtime section flags",
                                qelbin_records::unknown_value},
        Checked<&EagerSectionHeaderRecord::record_size, qelbin_records::check_record_size>{"eager section record size"},
        ZeroFill<4>{"eager section reserved u32", "eager section reserved fields must be zero",
                    qelbin_records::damaged},
        Le<&EagerSectionHeaderRecord::record_count>{"eager section record count"},
        Le<&EagerSectionHeaderRecord::payload_offset>{"eager section payload offset"},
        Le<&EagerSectionHeaderRecord::payload_length>{"eager section payload length"},
        ZeroFill<16>{"eager section reserved tail", "eager section reserved fields must be zero",
                     qelbin_records::damaged}};
};

static_assert(record_width<QelbinHeaderRecord>() == kQelbinHeaderSize);
static_assert(record_width<QelbinIndexHeaderRecord>() == kQelbinIndexHeaderSize);
static_assert(record_width<QelbinEntryRecord>() == kQelbinIndexEntrySize);
static_assert(record_width<QelbinFooterRecord>() == kQelbinFooterSize);
static_assert(record_width<EagerSectionHeaderRecord>() == kEagerRuntimeSectionHeaderSize);

}  // namespace corvesta
