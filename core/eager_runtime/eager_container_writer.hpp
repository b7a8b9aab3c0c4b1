// Writing an eager plan as the eager runtime container "eager-runtime.qelbin":
// one qelbin file of 45 members, each a 64-byte eager section header followed
// by a packed array of fixed-size little-endian records.
//
// The writer builds the member list (one section reader per member, each
// encoding its table on demand), derives the catalogues and flattened retained
// tables that the plan does not hold in file form, and publishes the file
// atomically.  No member payload is assembled in memory: everything it
// allocates is proportional to the number of texts, tables and columns.
//
//     const EagerContainerSummary summary =
//         CORVESTA_TRY(write_eager_plan_v3_container(eager_plan_v3_view(plan), destination));
#pragma once

#include <array>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/eager_runtime/eager_plan_v3_records.hpp"
#include "core/eager_runtime/eager_plan_v3_tables.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/qelbin/eager_section.hpp"
#include "core/qelbin/eager_streams.hpp"
#include "core/qelbin/qelbin_format.hpp"
#include "core/qelbin/qelbin_writer.hpp"

namespace corvesta {

inline constexpr std::size_t kEagerRuntimeContainerMemberCount = 45;
inline constexpr std::string_view kEagerLoweringInputAbi = "pyvorantel-eager-lowering-input-v1";
inline constexpr std::string_view kEagerRuntimeLayoutAbi = "pyvorantel-eager-runtime-layout-v1";
inline constexpr std::string_view kEagerRuntimeLayoutCapability = "corvesta.eager-runtime-layout.complex-f64.v1";
inline constexpr std::string_view kEagerRuntimeContainerKind = "pyvorantel-eager-runtime-container";

using EagerMemberList = std::vector<EagerMemberDescriptor>;

// A list of texts before it becomes a ranges member and a bytes member.
struct EagerTextCatalog {
    std::vector<EagerSequenceRange> ranges;  // (byte offset, length) per text
    std::vector<std::span<const std::uint8_t>> texts;
    std::uint64_t total = 0;  // bytes of the concatenation
};

// Builds a catalogue over borrowed texts; "text catalog byte count exceeds
// u64" (Serialization) if the concatenation would be longer than u64.
[[nodiscard]] Result<EagerTextCatalog> make_eager_text_catalog(std::span<const std::string_view> texts);

template <class T>
struct EagerValueList {
    std::vector<std::span<const T>> segments;  // one per column, in column order
    std::uint64_t declared_count = 0;
};

// What the writer derives from the retained tables.
struct EagerRetainedMembersData {
    EagerTextCatalog names;  // per table: its name, then its column names
    std::vector<EagerRetainedTableRecord> tables;
    std::vector<EagerRetainedColumnRecord> columns;
    EagerValueList<std::uint8_t> u8_values;
    EagerValueList<std::uint32_t> u32_values;
    EagerValueList<std::uint64_t> u64_values;
    EagerValueList<std::int32_t> i32_values;
    EagerValueList<double> f64_values;
};

// Flattens the retained tables into name catalogue, table and column records
// and per-kind value lists (failures Serialization).
[[nodiscard]] Result<EagerRetainedMembersData> build_eager_retained_members_data(
    std::span<const RetainedEagerTable> tables);

struct EagerContainerSummary {
    Sha256Digest index_sha256{};
    Sha256Digest sha256{};  // of the whole published file
    std::uint64_t member_count = 0;
    std::uint64_t unpacked_size_bytes = 0;  // payload lengths, section headers included
    std::uint64_t size_bytes = 0;
};

// Whether the summary carries the digest of the whole published file.  It
// costs a second SHA-256 pass over every byte after the members' own; a
// caller that reports only the index digest skips it (the summary's `sha256`
// stays all zero).
enum class EagerFileDigest : std::uint8_t { Computed, Skipped };

// A message of the caller's hashed beside the members (QelbinBesideMessage)
// and a check of its digest that must pass before the container is
// published: the lowering's input, whose digest then shares the vector
// lanes with the members' instead of taking its own time before them.
struct EagerBesideDigest {
    QelbinBesideMessage message;
    std::function<Status(const Sha256Digest&)> verify;
};

// Writes and atomically publishes the container; the destination's directory
// must exist.  The view (and the plan behind it) must stay unchanged until the
// call returns.  `while_syncing`, when given, runs while the written file is
// synced to the disk, before it is published (QelbinPublishOptions); its
// failure is returned and nothing is published.  So is a failure of
// `beside`'s check, which runs after it.
[[nodiscard]] Result<EagerContainerSummary> write_eager_plan_v3_container(
    const EagerPlanV3View& plan, const std::filesystem::path& destination,
    EagerFileDigest file_digest = EagerFileDigest::Computed, std::function<Status()> while_syncing = {},
    const EagerBesideDigest* beside = nullptr);

// ---------------------------------------------------------------------------
// Member pushers.  Each appends one descriptor whose section reader encodes
// the borrowed records on demand; the records must outlive the list.

[[nodiscard]] Status push_eager_text_catalog_members(EagerMemberList& members, std::string_view prefix,
                                                     const EagerTextCatalog& catalog);
[[nodiscard]] Status push_segmented_primitive_member(EagerMemberList& members, std::string_view path,
                                                     const EagerValueList<std::uint64_t>& values);
[[nodiscard]] Status push_segmented_primitive_member(EagerMemberList& members, std::string_view path,
                                                     const EagerValueList<double>& values);
[[nodiscard]] Status push_eager_retained_members(EagerMemberList& members, const EagerRetainedMembersData& retained);

[[nodiscard]] Status push_eager_metadata_member(EagerMemberList& members, const EagerMetadataRecord& metadata);
namespace eager_writer_detail {

// A member of plain values: each value is its own record, little-endian at
// its width (an i32 as its two's complement).
template <std::integral T>
void encode_value_record(const T& value, std::span<std::uint8_t> bytes) {
    assert(bytes.size() == sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));  // little-endian host
}

// Appends the member whose section reader streams `stream`'s `count`
// records; InvalidArgument "eager section payload length exceeds u64" when
// they cannot be one payload.
[[nodiscard]] Status push_record_stream(EagerMemberList& members, std::string_view path,
                                        EagerRuntimeSectionKind section_kind, std::uint32_t record_size,
                                        QelbinMemberKind member_kind, std::uint64_t count,
                                        const EagerRecordStream& stream);

template <class Record, EagerRecordEncoder<Record> Encode>
Status push_records(EagerMemberList& members, std::string_view path, EagerRuntimeSectionKind section_kind,
                    std::uint32_t record_size, QelbinMemberKind member_kind, std::span<const Record> rows) {
    return push_record_stream(members, path, section_kind, record_size, member_kind, rows.size(),
                              EagerRecordStream::over<Record, Encode>(rows, record_size));
}

}  // namespace eager_writer_detail

// The member of one plan table (core/eager_runtime/eager_plan_v3_tables.hpp):
// its rows stored through their description, a table of ids as plain u32
// records.
template <auto PlanMember>
[[nodiscard]] Status push_eager_table_member(EagerMemberList& members,
                                             std::span<const EagerTableRow<PlanMember>> rows) {
    using Row = EagerTableRow<PlanMember>;
    constexpr const auto& table = eager_plan_table<PlanMember>();
    if constexpr (std::integral<Row>) {
        return eager_writer_detail::push_records<Row, eager_writer_detail::encode_value_record<Row>>(
            members, table.path, table.section_kind, sizeof(Row), QelbinMemberKind::EagerRuntimeTable, rows);
    } else {
        return eager_writer_detail::push_records<Row, encode_eager_row<Row>>(
            members, table.path, table.section_kind, record_width<Row>(), QelbinMemberKind::EagerRuntimeTable, rows);
    }
}
[[nodiscard]] Status push_eager_i32_sequence_values_member(EagerMemberList& members,
                                                           std::span<const std::int32_t> values);
[[nodiscard]] Status push_eager_inspection_summary_member(EagerMemberList& members,
                                                          const EagerInspectionSummaryRecord& summary);
// Generic pushers that take the path from the caller.
[[nodiscard]] Status push_eager_u128_records_member(EagerMemberList& members, std::string_view path,
                                                    std::span<const EagerSequenceRange> ranges,
                                                    QelbinMemberKind member_kind);
[[nodiscard]] Status push_eager_u32_records_member(EagerMemberList& members, std::string_view path,
                                                   std::span<const std::uint32_t> values,
                                                   EagerRuntimeSectionKind section_kind);
[[nodiscard]] Status push_eager_u64_records_member(EagerMemberList& members, std::string_view path,
                                                   std::span<const std::uint64_t> values);

}  // namespace corvesta
