// Reading the eager runtime container's members and the counts stored in
// more than one place: the metadata record, the inspection summary, the
// text and retained catalogues, the tables' own record counts and the
// execution manifest. Every read is bounded by the member that holds it;
// nothing is reserved from a declared count before the bytes behind it have
// been seen.
#pragma once

#include <array>
#include <map>
#include <set>
#include <variant>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/eager_v3_manifest/eager_v3_manifest.hpp"
#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/foundations/coupling_rows.hpp"
#include "core/foundations/error.hpp"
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
                                                           std::uint16_t section_kind, std::uint32_t width);

// Integrity "{name} count {decoded} does not match declared count {declared}".
[[nodiscard]] Status check_catalog_count(std::string_view name, std::uint64_t decoded, std::uint64_t declared);
// Integrity "truncated {name}" / "{name} must be zero".
[[nodiscard]] Status check_reserved_zero_bytes(std::span<const std::uint8_t> record, std::size_t begin, std::size_t end,
                                               std::string_view name);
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
// The "tables/" members, one reader each: the rows in record order, each
// record's padding and kind bytes checked; references between tables are
// checked once every member has been read.

[[nodiscard]] Result<std::vector<EagerPlanAttachmentRow>> decode_eager_attachments(const QelbinContainer& container);
[[nodiscard]] Result<std::vector<EagerPlanClosureRow>> decode_eager_closures(const QelbinContainer& container);
[[nodiscard]] Result<std::vector<EagerPlanCouplingRow>> decode_eager_couplings(const QelbinContainer& container);
[[nodiscard]] Result<std::vector<EagerPlanCurrentRow>> decode_eager_currents(const QelbinContainer& container);
[[nodiscard]] Result<std::vector<EagerPlanDirectCoefficientRow>> decode_eager_direct_coefficients(
    const QelbinContainer& container);
[[nodiscard]] Result<std::vector<EagerPlanFinalizationRow>> decode_eager_finalizations(
    const QelbinContainer& container);
[[nodiscard]] Result<std::vector<EagerPlanInvocationRow>> decode_eager_invocations(const QelbinContainer& container);
[[nodiscard]] Result<std::vector<EagerPlanMomentumRow>> decode_eager_momenta(const QelbinContainer& container);
[[nodiscard]] Result<std::vector<EagerPlanParameterRow>> decode_eager_parameters(const QelbinContainer& container);
[[nodiscard]] Result<std::vector<EagerPlanSourceRow>> decode_eager_sources(const QelbinContainer& container);
[[nodiscard]] Result<std::vector<EagerPlanStageRow>> decode_eager_stages(const QelbinContainer& container);
[[nodiscard]] Result<std::vector<EagerPlanValueRow>> decode_eager_values(const QelbinContainer& container);

// The selector, reduction and exact-factor members and the primitive
// catalogue members, one reader each, by the same procedure.

[[nodiscard]] Result<std::vector<EagerPlanExactFactorRow>> decode_eager_exact_factors(const QelbinContainer& container);
[[nodiscard]] Result<std::vector<EagerPlanReductionEntryRow>> decode_eager_reduction_entries(
    const QelbinContainer& container);
[[nodiscard]] Result<std::vector<EagerPlanReductionGroupRow>> decode_eager_reduction_groups(
    const QelbinContainer& container);
[[nodiscard]] Result<std::vector<EagerPlanColorSelectorRow>> decode_eager_color_selectors(
    const QelbinContainer& container);
[[nodiscard]] Result<std::vector<EagerPlanSelectorDomainRow>> decode_eager_selector_domains(
    const QelbinContainer& container);
[[nodiscard]] Result<std::vector<EagerPlanHelicitySelectorRow>> decode_eager_helicity_selectors(
    const QelbinContainer& container);
// One coherent group id per record of "selectors/memberships.bin".
[[nodiscard]] Result<std::vector<std::uint32_t>> decode_eager_selector_memberships(const QelbinContainer& container);
// The 16-byte (start, length) records of a ranges member.
[[nodiscard]] Result<std::vector<EagerSequenceRange>> decode_eager_range_records(const QelbinContainer& container,
                                                                                 std::string_view path);
// Primitive value members of section kind 1: u32, u64 and i32 records.
[[nodiscard]] Result<std::vector<std::uint32_t>> decode_eager_u32_records(const QelbinContainer& container,
                                                                          std::string_view path);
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
