// Reading the eager runtime container's members and the counts stored in
// more than one place: the metadata record, the inspection summary, the
// text and retained catalogues, the tables' own record counts and the
// execution manifest. Every read is bounded by the member that holds it;
// nothing is reserved from a declared count before the bytes behind it have
// been seen.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <variant>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/eager_v3_manifest/eager_v3_manifest.hpp"
#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/eager_runtime/eager_plan_v3_records.hpp"
#include "core/eager_runtime/eager_plan_v3_tables.hpp"
#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/coupling_rows.hpp"
#include "core/foundations/error.hpp"
#include "core/qelbin/eager_section.hpp"
#include "core/qelbin/qelbin_reader.hpp"

namespace corvesta::eager_v3 {

struct EagerMemberRecords {
    std::span<const std::uint8_t> records;  // exactly count × width bytes, borrowed from the container
    std::uint64_t count = 0;
    std::uint32_t width = 0;
    [[nodiscard]] std::span<const std::uint8_t> record(std::uint64_t i) const noexcept {
        return records.subspan(static_cast<std::size_t>(i) * width, width);
    }
};

// The member's records after its section header, accepted only with the
// expected section kind and record width.
[[nodiscard]] Result<EagerMemberRecords> read_eager_member(const QelbinContainer& container, std::string_view path,
                                                           EagerRuntimeSectionKind section_kind, std::uint32_t width);

// Integrity "{name} count {decoded} does not match declared count {declared}".
[[nodiscard]] Status check_catalog_count(std::string_view name, std::uint64_t decoded, std::uint64_t declared);
[[nodiscard]] Result<std::uint32_t> read_fixed_u32(std::span<const std::uint8_t> record, std::size_t offset);
[[nodiscard]] Result<std::uint64_t> read_fixed_u64(std::span<const std::uint8_t> record, std::size_t offset);
// Artifact "{name} exceeds u32".
[[nodiscard]] Result<std::uint32_t> narrow_count_to_u32(std::uint64_t count, std::string_view name);
// 16-byte (start, length) records contiguous from 0 and covering `value_count`.
[[nodiscard]] Status check_contiguous_ranges(std::string_view name, const EagerMemberRecords& ranges,
                                             std::uint64_t value_count);
[[nodiscard]] Status check_contiguous_ranges(std::string_view name, std::span<const EagerSequenceRange> ranges,
                                             std::uint64_t value_count);

// The 21 counts of "metadata/core.bin" (metadata words 0 to 20).
using EagerMetadataWords = std::array<std::uint64_t, 21>;
// The twenty counts of "inspection/summary.bin".
using EagerSummaryFields = std::array<std::uint64_t, 20>;

// The member whose record count each inspection field declares, in field order.
[[nodiscard]] std::span<const std::string_view, 20> eager_inspection_table_paths() noexcept;

[[nodiscard]] Result<EagerMetadataWords> read_eager_metadata(const QelbinContainer& container);
[[nodiscard]] Result<EagerSummaryFields> read_eager_inspection_summary(const QelbinContainer& container);
// The texts of one of the five text catalogues, by prefix ("catalogs/strings", "metadata/identity", ...).
[[nodiscard]] Result<std::vector<std::string>> read_eager_text_catalog(const QelbinContainer& container,
                                                                       std::string_view prefix);
// The seven identity entries against the fixed texts and the manifest.
[[nodiscard]] Status check_eager_identity_catalog(std::span<const std::string> identity,
                                                  const EagerV3ExecutionManifest& manifest);

// The three passes over the inspection counts: decoded table counts against
// the summary, against the metadata, then the manifest's summary against
// the container's.
// The third pass alone: the manifest's inspection counts against the
// container's summary, its component counts against the metadata.
[[nodiscard]] Status check_manifest_inspection_counts(const EagerV3ExecutionManifest& manifest,
                                                      const EagerMetadataWords& metadata,
                                                      const EagerSummaryFields& summary);
[[nodiscard]] Status check_inspection_counts(const EagerV3ExecutionManifest& manifest,
                                             const EagerMetadataWords& metadata, const EagerSummaryFields& summary,
                                             const EagerSummaryFields& decoded);

// The records read before any table: the metadata words, the summary
// fields, the identity catalogue (checked against the manifest) and the
// three text catalogues (their sizes checked against the metadata).
struct EagerCatalogHeader {
    EagerMetadataWords metadata{};
    EagerSummaryFields summary{};
    std::vector<std::string> identity;
    std::vector<std::string> strings;
    std::vector<std::string> exact_ir;
    std::vector<std::string> semantic_limitations;
};
[[nodiscard]] Result<EagerCatalogHeader> read_eager_catalog_header(const QelbinContainer& container,
                                                                   const EagerV3ExecutionManifest& manifest);

// Metadata, summary, identity, text and retained catalogue counts, every
// table's row count and the inspection counts, in the decoder's order.
[[nodiscard]] Status check_eager_container_counts(const QelbinContainer& container,
                                                  const EagerV3ExecutionManifest& manifest);

// The bitset, u32-sequence and i32-sequence catalogues: contiguous ranges
// that cover their values, one population per bitset equal to its set bits.
[[nodiscard]] Status check_eager_sequence_catalogs(const QelbinContainer& container);

// The words of one bitset: Artifact "bitset words range exceeds usize" when
// start + length overflows, Integrity "bitset words range {}..{} exceeds
// length {}" past the words.
[[nodiscard]] Result<std::span<const std::uint64_t>> bitset_words_slice(std::span<const std::uint64_t> words,
                                                                        std::uint64_t start, std::uint64_t length);

// The same checks over decoded catalogues.
struct EagerSequenceValues {
    std::span<const EagerSequenceRange> bitset_ranges;
    std::span<const std::uint64_t> bitset_populations;
    std::span<const std::uint64_t> bitset_words;
    std::span<const EagerSequenceRange> u32_ranges;
    std::uint64_t u32_value_count = 0;
    std::span<const EagerSequenceRange> i32_ranges;
    std::uint64_t i32_value_count = 0;
};
[[nodiscard]] Status check_eager_sequence_values(const EagerSequenceValues& values);

// ---------------------------------------------------------------------------
// Retained tables

// A column whose values are not kept: its value count alone.
struct RetainedValueCount {
    std::uint64_t count = 0;
    friend bool operator==(const RetainedValueCount&, const RetainedValueCount&) = default;
};
using RetainedColumnValues =
    std::variant<std::vector<std::uint8_t>, std::vector<std::uint32_t>, std::vector<std::uint64_t>,
                 std::vector<std::int32_t>, std::vector<double>, RetainedValueCount>;

struct RetainedEagerColumn {
    std::string name;
    std::uint32_t width = 0;
    RetainedColumnValues values;
};

struct RetainedEagerTable {
    std::string name;
    std::uint64_t row_count = 0;
    std::vector<RetainedEagerColumn> columns;
};

// Whether a column keeps its values (replay tables whole, and the few
// columns of "currents", "model_parameters", "metadata" and "coherent_groups"
// the runtime reads).
[[nodiscard]] bool is_retained_value_column(std::string_view table, std::string_view column) noexcept;

// Descriptors, names and value ranges tiling their members exactly.
[[nodiscard]] Result<std::vector<RetainedEagerTable>> decode_retained_tables(const QelbinContainer& container);

// Typed access to retained data: every mismatch of name, type or shape is an
// Integrity error naming the table and column. Slices borrow the table.
[[nodiscard]] Result<const RetainedEagerTable*> find_retained_table(std::span<const RetainedEagerTable> tables,
                                                                    std::string_view name);
[[nodiscard]] Result<const RetainedEagerColumn*> find_retained_column(const RetainedEagerTable& table,
                                                                      std::string_view name);
[[nodiscard]] Result<std::span<const std::int32_t>> retained_i32_column(const RetainedEagerTable& table,
                                                                        std::string_view column);
[[nodiscard]] Result<std::span<const std::uint32_t>> retained_u32_column(const RetainedEagerTable& table,
                                                                         std::string_view column);
[[nodiscard]] Result<std::span<const std::uint64_t>> retained_u64_column(const RetainedEagerTable& table,
                                                                         std::string_view column);
[[nodiscard]] Result<std::uint32_t> retained_u32_scalar(const RetainedEagerTable& table, std::string_view column);
[[nodiscard]] Result<std::uint64_t> retained_u64_scalar(const RetainedEagerTable& table, std::string_view column);
[[nodiscard]] Result<std::uint8_t> retained_u8_scalar(const RetainedEagerTable& table, std::string_view column);

// ---------------------------------------------------------------------------
// The eager coupling table: consecutive 24-byte coupling rows.

[[nodiscard]] Result<std::vector<EagerCoupling>> decode_eager_coupling_table(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_eager_coupling_table(std::span<const EagerCoupling> couplings);

// ---------------------------------------------------------------------------
// The plan tables (core/eager_runtime/eager_plan_v3_tables.hpp) and the
// primitive catalogue members: the rows in record order, each record's
// padding and kind bytes checked; references between tables are checked
// once every member has been read.

// Primitive value members of section kind 1: u32, u64 and i32 records.
[[nodiscard]] Result<std::vector<std::uint32_t>> decode_eager_u32_records(const QelbinContainer& container,
                                                                          std::string_view path);

namespace eager_decode_detail {

[[nodiscard]] CorvestaError table_reserve_error(std::string_view path, std::uint64_t rows, std::string_view what);
[[nodiscard]] CorvestaError row_count_changed(std::string_view path);
[[nodiscard]] CorvestaError row_width_mismatch(std::string_view path, std::size_t size, std::size_t width);
// The records of a member the container may hold, in the shape it must have.
[[nodiscard]] Result<EagerMemberRecords> expected_member_records(const QelbinContainer& container,
                                                                 std::string_view path);

// The common reader: member shape, one reservation at the record count
// (bounded by the member's bytes), then each record converted in order.
template <class Row, class Convert>
Result<std::vector<Row>> decode_table_member(const QelbinContainer& container, std::string_view path, Convert convert) {
    const EagerMemberRecords records = CORVESTA_TRY(expected_member_records(container, path));
    std::vector<Row> rows;
    try {
        rows.reserve(static_cast<std::size_t>(records.count));
    } catch (const std::exception& e) {
        return fail(table_reserve_error(path, records.count, e.what()));
    }
    for (std::uint64_t i = 0; i < records.count; ++i) rows.push_back(CORVESTA_TRY(convert(records.record(i))));
    if (rows.size() != records.count) return fail(row_count_changed(path));
    return rows;
}

// A member of described rows (eager_plan_v3_records.hpp): each record read
// through the description the writer stored it by, which must take the whole
// record.
template <class Row>
Result<std::vector<Row>> decode_described_member(const QelbinContainer& container, std::string_view path) {
    static constexpr std::size_t kWidth = record_width<Row>();
    return decode_table_member<Row>(container, path, [path](std::span<const std::uint8_t> r) -> Result<Row> {
        if (r.size() != kWidth) return fail(row_width_mismatch(path, r.size(), kWidth));
        ByteCursor c(r, path);
        Row row{};
        CORVESTA_TRY(read_eager_row(c, row));
        return row;
    });
}

}  // namespace eager_decode_detail

// The rows of the plan table `PlanMember`; the selector memberships, a
// table of coherent-group ids, as u32 records.
template <auto PlanMember>
[[nodiscard]] Result<std::vector<EagerTableRow<PlanMember>>> decode_eager_table(const QelbinContainer& container) {
    using Row = EagerTableRow<PlanMember>;
    constexpr std::string_view path = eager_plan_table<PlanMember>().path;
    if constexpr (std::integral<Row>) {
        static_assert(std::same_as<Row, std::uint32_t>, "a table of ids holds u32 records");
        return decode_eager_u32_records(container, path);
    } else {
        return eager_decode_detail::decode_described_member<Row>(container, path);
    }
}

// Every plan table into `plan`, in the list's order; the first fault is
// returned.
[[nodiscard]] Status decode_eager_plan_tables(const QelbinContainer& container, EagerPlanV3& plan);

// The 16-byte (start, length) records of a ranges member.
[[nodiscard]] Result<std::vector<EagerSequenceRange>> decode_eager_range_records(const QelbinContainer& container,
                                                                                 std::string_view path);
// The u64 and i32 primitive value members.
[[nodiscard]] Result<std::vector<std::uint64_t>> decode_eager_u64_records(const QelbinContainer& container,
                                                                          std::string_view path);
[[nodiscard]] Result<std::vector<std::int32_t>> decode_eager_i32_records(const QelbinContainer& container,
                                                                         std::string_view path);

// The colour-word (u32) and helicity (i32) sequences of exactly the requested
// ids, after the whole range catalogue has been checked; for loaders that
// need only the sequences their selectors name.
[[nodiscard]] Result<std::map<std::uint32_t, std::vector<std::uint32_t>>> decode_u32_sequence_catalog(
    const QelbinContainer& container, const std::set<std::uint32_t>& requested);
[[nodiscard]] Result<std::map<std::uint32_t, std::vector<std::int32_t>>> decode_i32_sequence_catalog(
    const QelbinContainer& container, const std::set<std::uint32_t>& requested);

}  // namespace corvesta::eager_v3
