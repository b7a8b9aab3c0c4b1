/*
 * Decodes the members of an eager QELBIN container into typed values and checks them against each
 * other and against the execution manifest. Member reads settle the record kind and width first,
 * so that later code can index records by position. The count check compares what the header
 * members declare with what the tables hold, and the sequence check tests the range catalogs. The
 * retained-table decoder walks its descriptors with running cursors that must finish exactly at
 * the end of each catalog. Its tables own their values; the find and column functions return
 * pointers and spans into them, so the tables must outlive those results.
 */
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"

#include <algorithm>
#include <bit>
#include <concepts>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/eager_runtime/eager_container_writer.hpp"
#include "core/eager_runtime/eager_plan_v3_records.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_load.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_retained_views.hpp"
#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/fixed_record_kinds.hpp"
#include "core/foundations/utf8.hpp"
#include "core/qelbin/eager_section.hpp"

namespace corvesta::eager_v3 {

namespace {

// Catalogues, retained values and fixed metadata records are plain arrays.
constexpr EagerRuntimeSectionKind kPlainArray = EagerRuntimeSectionKind::Metadata;

// `out` is assigned before the count is tested, so it already holds the member's records when the
// count error is returned. On success the returned count is 1.
Result<std::uint64_t> single_record(const QelbinContainer& container, std::string_view path,
                                    EagerRuntimeSectionKind kind, std::uint32_t width, std::string_view name,
                                    EagerMemberRecords& out) {
    out = CORVESTA_TRY(read_eager_member(container, path, kind, width));
    if (out.count != 1) return fail_integrity(fmt::format("{} has {} records, expected {}", name, out.count, 1));
    return out.count;
}

// Two prefixes take their suffix after a dash and the others use a directory: "metadata/identity"
// gives "metadata/identity-ranges.bin", while "catalogs/strings" gives
// "catalogs/strings/ranges.bin".
std::pair<std::string, std::string> catalog_paths(std::string_view prefix) {
    const bool dashed = prefix == "metadata/identity" || prefix == "retained/name";
    const std::string p(prefix);
    return dashed ? std::pair{p + "-ranges.bin", p + "-bytes.bin"} : std::pair{p + "/ranges.bin", p + "/bytes.bin"};
}

// The path must name an expected member, since the lookup result is used without a test. The paths
// passed here are the entries of `kSummaryTables`.
Result<std::uint64_t> record_count(const QelbinContainer& container, std::string_view path) {
    const EagerExpectedMember* m = find_eager_expected_member(path);
    const EagerMemberRecords r = CORVESTA_TRY(read_eager_member(container, path, m->section_kind, m->record_width));
    return r.count;
}

// The tables behind the twenty summary fields, in field order: the plan
// tables, then the retained tables' descriptors.
constexpr auto kSummaryTables = [] {
    std::array<std::string_view, kEagerInspectionCountCount> paths{};
    std::ranges::copy(kEagerPlanTablePaths, paths.begin());
    // Written after the copy, so index 19 belongs to the retained tables. The manifest comparison
    // relies on this when it pairs `retained_table_count` with field 19.
    paths.back() = "retained/tables.bin";
    return paths;
}();
// The accessor below returns a span of fixed extent 20, and field numbers up to 19 are written out
// in the manifest comparison, so a change in the number of fields has to stop the build.
static_assert(kSummaryTables.size() == 20);

}  // namespace

std::span<const std::string_view, 20> eager_inspection_table_paths() noexcept { return kSummaryTables; }

// The caller names the kind and width it is about to read, and the member's own header must agree.
// Later reads cut the payload into records of `width` bytes, so a different record size would
// split it in the wrong places. The record count is not judged here; callers compare it with what
// they expect.
Result<EagerMemberRecords> read_eager_member(const QelbinContainer& container, std::string_view path,
                                             EagerRuntimeSectionKind section_kind, std::uint32_t width) {
    const std::span<const std::uint8_t> payload = CORVESTA_TRY(container.member_payload(path));
    const EagerRuntimeSection section = CORVESTA_TRY(EagerRuntimeSectionHeader::parse(payload));
    if (section.kind != section_kind || section.record_size != width)
        return fail_compatibility(fmt::format("eager QELBIN member {} has shape ({}, {}), expected ({}, {})", path,
                                              std::to_underlying(section.kind), section.record_size,
                                              std::to_underlying(section_kind), width));
    // The header parse guarantees count × width bytes of records.
    return EagerMemberRecords{section.payload, section.record_count, width};
}

// The order of the two counts matters only to the message: what was found comes first, what was
// declared second.
Status check_catalog_count(std::string_view name, std::uint64_t decoded, std::uint64_t declared) {
    if (decoded == declared) return {};
    return fail_integrity(fmt::format("{} count {} does not match declared count {}", name, decoded, declared));
}

namespace {

// A field outside its record, whether its offset or its width is what
// overruns, is one fault of the record.
CorvestaError truncated_fixed_record(std::string_view) {
    return CorvestaError::integrity("truncated eager fixed-width record");
}

// The field of type T at `offset` of a fixed-width record: every field an
// eager reader takes by its offset is read here, through the cursor.
template <std::integral T>
Result<T> read_fixed(std::span<const std::uint8_t> record, std::size_t offset) {
    // In a 12-byte record a u64 at offset 4 is the last that fits; at offset 8 it would need bytes
    // 8 to 15 and is refused as truncated.
    ByteCursor cursor(record, "eager fixed-width record", truncated_fixed_record);
    CORVESTA_TRY(cursor.seek(offset));
    return cursor.read<T>("eager fixed-width record");
}

}  // namespace

Result<std::uint32_t> read_fixed_u32(std::span<const std::uint8_t> record, std::size_t offset) {
    return read_fixed<std::uint32_t>(record, offset);
}

Result<std::uint64_t> read_fixed_u64(std::span<const std::uint8_t> record, std::size_t offset) {
    // Offsets from SIZE_MAX - 7 upwards get their own overflow error, because adding the 8 bytes
    // of the field would wrap. Lower offsets that still lie outside the record are reported as
    // truncation by the read.
    if (!checked_add<std::size_t>(offset, 8)) return fail_integrity("eager fixed-width record offset overflow");
    return read_fixed<std::uint64_t>(record, offset);
}

// Turns the positions of tables and columns into the u32 IDs that their descriptors carry. The
// largest count that fits is 4294967295.
Result<std::uint32_t> narrow_count_to_u32(std::uint64_t count, std::string_view name) {
    return narrow_u32_or(count, [&] { return CorvestaError::artifact(fmt::format("{} exceeds u32", name)); });
}

namespace {

// Range i of a member of range records, read through the record's
// description.
Result<EagerSequenceRange> sequence_range(const EagerMemberRecords& ranges, std::uint64_t i) {
    // Callers keep `i` below `ranges.count`, either as a loop bound or by an explicit test of a
    // requested ID.
    ByteCursor c(ranges.record(i), "eager sequence range");
    EagerSequenceRange r{};
    CORVESTA_TRY(read_eager_row(c, r));
    return r;
}

// Ranges from 0, each starting where the previous ended, ending at
// `value_count`; `range(i)` gives the i-th.
template <class Range>
Status check_contiguous(std::string_view name, std::uint64_t count, Range range, std::uint64_t value_count) {
    // `end` is where the next range has to start. Ranges (0, 3), (3, 0), (3, 2) over 5 values move
    // it through 3, 3 and 5 and pass, so empty ranges are allowed. A third start of 4 would leave
    // a gap and a start of 2 would overlap; both fail. With no ranges at all, only a value count
    // of 0 passes.
    std::uint64_t end = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const EagerSequenceRange r = CORVESTA_TRY(range(i));
        const std::uint64_t start = r.start, length = r.count;
        if (start != end) return fail_integrity(fmt::format("{} ranges are not contiguous", name));
        // Without the checked addition a huge length could wrap `end` round to a small number that
        // happens to equal `value_count`.
        const auto next = checked_add(start, length);
        if (!next) return fail_artifact(fmt::format("{} range exceeds u64", name));
        end = *next;
    }
    // Catches both directions: values that no range reaches, and ranges that run past the values.
    // Since `end` never decreases in the loop, equality here also proves that each range lies
    // inside the catalog.
    if (end != value_count) return fail_integrity(fmt::format("{} ranges do not cover their value catalog", name));
    return {};
}

}  // namespace

// Decodes each range from the raw member as the walk reaches it, so an unreadable range record is
// reported in the same pass.
Status check_contiguous_ranges(std::string_view name, const EagerMemberRecords& ranges, std::uint64_t value_count) {
    return check_contiguous(
        name, ranges.count, [&](std::uint64_t i) { return sequence_range(ranges, i); }, value_count);
}

// For ranges that are already decoded. The lambda wraps each one in a Result so that both
// overloads can share one walk.
Status check_contiguous_ranges(std::string_view name, std::span<const EagerSequenceRange> ranges,
                               std::uint64_t value_count) {
    return check_contiguous(
        name, ranges.size(),
        [&](std::uint64_t i) -> Result<EagerSequenceRange> { return ranges[static_cast<std::size_t>(i)]; },
        value_count);
}

namespace {

// The readers below return these arrays directly from the records, so the public aliases have to
// be the very same types as the record fields.
static_assert(std::is_same_v<EagerMetadataWords, decltype(EagerMetadataRecord::words)>);
static_assert(std::is_same_v<EagerSummaryFields, decltype(EagerInspectionSummaryRecord::counts)>);

// The one record of a single-record member, read through its description.
template <class Record>
Result<Record> read_single_described(const QelbinContainer& container, std::string_view path,
                                     EagerRuntimeSectionKind kind, std::string_view name) {
    // The width comes from the description of Record, so a member written with another record size
    // is refused by the shape test before any field is read.
    static constexpr std::uint32_t kWidth = record_width<Record>();
    EagerMemberRecords m;
    // The returned count is dropped because success already means 1; `m` is the result that
    // matters.
    CORVESTA_TRY(single_record(container, path, kind, kWidth, name, m));
    // Record 0 exists because any other count than 1 was refused just above.
    ByteCursor c(m.record(0), path);
    Record record{};
    CORVESTA_TRY(read_eager_row(c, record));
    return record;
}

}  // namespace

// Other code addresses the words by number. Here word 0 is compared with the total of retained
// columns, words 1 to 3 with the manifest's component counts, words 6 to 8 with the sizes of the
// text catalogs and word 9 with the number of retained tables.
Result<EagerMetadataWords> read_eager_metadata(const QelbinContainer& container) {
    const auto record = CORVESTA_TRY(
        read_single_described<EagerMetadataRecord>(container, "metadata/core.bin", kPlainArray, "eager metadata"));
    return record.words;
}

// The counts follow the order of `kSummaryTables`: count i declares the number of records in the
// member at path i.
Result<EagerSummaryFields> read_eager_inspection_summary(const QelbinContainer& container) {
    const auto record = CORVESTA_TRY(read_single_described<EagerInspectionSummaryRecord>(
        container, "inspection/summary.bin", EagerRuntimeSectionKind::InspectionSummary, "eager inspection summary"));
    return record.counts;
}

// Joins two members: one holds a 16-byte start and length for each entry, the other the text with
// one byte per record, so its record count is a byte length. Bytes "abcd" with ranges (0, 1) and
// (1, 3) give "a" and "bcd". The returned strings are copies and do not depend on the container.
Result<std::vector<std::string>> read_eager_text_catalog(const QelbinContainer& container, std::string_view prefix) {
    const auto [ranges_path, bytes_path] = catalog_paths(prefix);
    const EagerMemberRecords ranges = CORVESTA_TRY(read_eager_member(container, ranges_path, kPlainArray, 16));
    const EagerMemberRecords bytes = CORVESTA_TRY(read_eager_member(container, bytes_path, kPlainArray, 1));
    // Establishes that the ranges tile the bytes exactly. The loop tests the bounds of each entry
    // again before it forms a pointer from its start.
    CORVESTA_TRY(check_contiguous_ranges(prefix, ranges, bytes.count));
    // Bounded by the ranges member: each entry holds 16 bytes of it.
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(ranges.count));
    for (std::uint64_t i = 0; i < ranges.count; ++i) {
        const EagerSequenceRange range = CORVESTA_TRY(sequence_range(ranges, i));
        const std::uint64_t start = range.start, length = range.count;
        const auto end = checked_add(start, length);
        if (!end) return fail_artifact(fmt::format("{} range exceeds usize", prefix));
        if (*end > bytes.count)
            return fail_integrity(fmt::format("{} range {}..{} exceeds length {}", prefix, start, *end, bytes.count));
        // Start and length count bytes, not characters.
        const std::string_view text(reinterpret_cast<const char*>(bytes.records.data() + start),
                                    static_cast<std::size_t>(length));
        // Tested per entry and not over the joined bytes: a multi-byte character split between two
        // entries is refused even if the bytes as a whole are valid.
        if (!is_valid_utf8(text))
            return fail_integrity(
                fmt::format("{} contains invalid UTF-8: invalid utf-8 sequence in entry {}", prefix, i));
        texts.emplace_back(text);
    }
    return texts;
}

// Entries are matched by position, so the right strings in another order fail. The first five are
// fixed constants and the last two come from the manifest, which ties the container to one process
// key and one model name.
Status check_eager_identity_catalog(std::span<const std::string> identity, const EagerV3ExecutionManifest& manifest) {
    if (identity.size() != 7) return fail_integrity("eager identity catalog must contain exactly seven entries");
    const std::string_view expected[7] = {kEagerLoweringInputAbi,
                                          kEagerPlanV3Abi,
                                          kEagerRuntimeLayoutAbi,
                                          kEagerRuntimeLayoutCapability,
                                          kEagerRuntimeContainerKind,
                                          manifest.key,
                                          manifest.plan.inspection_summary.model_name};
    // The literal bound equals the size tested at the top, so neither array is read past its end.
    for (std::size_t i = 0; i < 7; ++i)
        if (identity[i] != expected[i])
            return fail_integrity(fmt::format("eager identity entry {} does not match its manifest contract", i));
    return {};
}

// Closes the comparison in three steps: counted rows against the summary, counted rows against the
// metadata, then summary and metadata against the manifest. By the last step the summary is known
// to equal the real row counts, so a mismatch there means that the manifest disagrees with the
// tables themselves.
Status check_inspection_counts(const EagerV3ExecutionManifest& manifest, const EagerMetadataWords& metadata,
                               const EagerSummaryFields& summary, const EagerSummaryFields& decoded) {
    for (std::size_t i = 0; i < summary.size(); ++i)
        CORVESTA_TRY(check_catalog_count(fmt::format("inspection field {}", i), decoded[i], summary[i]));
    // Two numberings meet here: `field` indexes the twenty summary counts, while `word` indexes
    // the metadata words.
    for (const EagerMetadataCountedTable& table : kEagerMetadataCountedTables)
        CORVESTA_TRY(
            check_catalog_count(fmt::format("metadata {}", table.name), decoded[table.field], metadata[table.word]));
    return check_manifest_inspection_counts(manifest, metadata, summary);
}

// Needs only the declared counts, not the tables. Fields 11, 13, 14, 15 and 18 are not in the
// list, so this function does not compare them with the manifest.
Status check_manifest_inspection_counts(const EagerV3ExecutionManifest& manifest, const EagerMetadataWords& metadata,
                                        const EagerSummaryFields& summary) {
    const EagerV3InspectionSummary& s = manifest.plan.inspection_summary;
    // The second number of each pair is the index into the summary, so it has to follow the order
    // of `kSummaryTables`. A wrong index would compare two unrelated counts.
    const std::pair<std::uint64_t, std::size_t> kManifest[] = {
        {s.current_count, 0},          {s.value_count, 1},
        {s.momentum_count, 2},         {s.source_count, 3},
        {s.parameter_count, 4},        {s.stage_count, 5},
        {s.coupling_count, 6},         {s.invocation_count, 7},
        {s.attachment_count, 8},       {s.finalization_count, 9},
        {s.closure_count, 10},         {s.selector_domain_count, 12},
        {s.reduction_group_count, 16}, {s.reduction_entry_count, 17},
        {s.retained_table_count, 19}};
    for (const auto& [count, field] : kManifest)
        if (count != summary[field])
            return fail_integrity(
                fmt::format("execution-manifest inspection count disagrees with QELBIN field {}", field));
    // Component counts are held against the metadata words because the summary fields count table
    // rows, and one row may stand for several components.
    if (s.current_component_count != metadata[1] || s.value_component_count != metadata[2] ||
        s.momentum_component_count != metadata[3])
        return fail_integrity("execution-manifest component counts disagree with QELBIN metadata");
    return {};
}

// Reads the small fixed records first, then the identity, and only then the larger text catalogs.
Result<EagerCatalogHeader> read_eager_catalog_header(const QelbinContainer& container,
                                                     const EagerV3ExecutionManifest& manifest) {
    EagerCatalogHeader h;
    h.metadata = CORVESTA_TRY(read_eager_metadata(container));
    h.summary = CORVESTA_TRY(read_eager_inspection_summary(container));
    h.identity = CORVESTA_TRY(read_eager_text_catalog(container, "metadata/identity"));
    // Placed before the other catalogs are decoded, so a container that belongs to a different
    // process or model is refused early.
    CORVESTA_TRY(check_eager_identity_catalog(h.identity, manifest));
    h.strings = CORVESTA_TRY(read_eager_text_catalog(container, "catalogs/strings"));
    h.exact_ir = CORVESTA_TRY(read_eager_text_catalog(container, "catalogs/exact-ir"));
    h.semantic_limitations = CORVESTA_TRY(read_eager_text_catalog(container, "catalogs/semantic-limitations"));
    // These three comparisons need both the decoded catalogs and the metadata words 6, 7 and 8,
    // hence their place at the end.
    CORVESTA_TRY(check_catalog_count("string catalog", h.strings.size(), h.metadata[6]));
    CORVESTA_TRY(check_catalog_count("exact IR catalog", h.exact_ir.size(), h.metadata[7]));
    CORVESTA_TRY(check_catalog_count("semantic limitation catalog", h.semantic_limitations.size(), h.metadata[8]));
    return h;
}

// Reads and tests the header catalogs first, then the retained totals, then counts the records of
// the twenty tables. Those tables are opened for their shape and count alone; their rows are not
// decoded here.
Status check_eager_container_counts(const QelbinContainer& container, const EagerV3ExecutionManifest& manifest) {
    const EagerCatalogHeader h = CORVESTA_TRY(read_eager_catalog_header(container, manifest));
    // Retained tables: their number, then the total of their column counts.
    // Only the column counts are taken here; the descriptor reader checks
    // the rest of each record (its padding) when the tables are decoded.
    constexpr std::uint32_t kTableWidth = record_width<EagerRetainedTableRecord>();
    constexpr std::size_t kColumnCountAt = field_offset<&EagerRetainedTableRecord::column_count>();
    // The loop below reads eight bytes at this offset, so a change of the field's type has to stop
    // the build and not misread the record.
    static_assert(std::is_same_v<decltype(EagerRetainedTableRecord::column_count), std::uint64_t>);
    const EagerMemberRecords tables =
        CORVESTA_TRY(read_eager_member(container, "retained/tables.bin", kPlainArray, kTableWidth));
    CORVESTA_TRY(check_catalog_count("retained table catalog", tables.count, h.metadata[9]));
    std::vector<std::uint64_t> column_counts;
    column_counts.reserve(static_cast<std::size_t>(tables.count));  // kTableWidth bytes of the member each
    for (std::uint64_t i = 0; i < tables.count; ++i)
        column_counts.push_back(CORVESTA_TRY(read_fixed<std::uint64_t>(tables.record(i), kColumnCountAt)));
    // Two tables with 3 and 4 columns give 7, which metadata word 0 must declare.
    const std::uint64_t columns = CORVESTA_TRY(sum_retained_column_counts(column_counts));
    CORVESTA_TRY(check_catalog_count("retained column catalog", columns, h.metadata[0]));
    EagerSummaryFields decoded{};
    // The index is shared by the path and the count, which keeps `decoded` in summary field order.
    for (std::size_t i = 0; i < decoded.size(); ++i)
        decoded[i] = CORVESTA_TRY(record_count(container, kSummaryTables[i]));
    return check_inspection_counts(manifest, h.metadata, h.summary, decoded);
}

// Returns a view into `words`, valid only as long as they are. With 10 words, start 8 and length 2
// passes, while length 3 ends at 11 and fails. Start 10 with length 0 is accepted and gives an
// empty view.
Result<std::span<const std::uint64_t>> bitset_words_slice(std::span<const std::uint64_t> words, std::uint64_t start,
                                                          std::uint64_t length) {
    const auto end = checked_add(start, length);
    if (!end) return fail_artifact("bitset words range exceeds usize");
    if (*end > words.size())
        return fail_integrity(fmt::format("bitset words range {}..{} exceeds length {}", start, *end, words.size()));
    return words.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
}

// The order of the tests matters. Contiguity comes first, then the equal lengths of ranges and
// populations, because the loop indexes both with the same j.
Status check_eager_sequence_values(const EagerSequenceValues& v) {
    CORVESTA_TRY(check_contiguous_ranges("bitset", v.bitset_ranges, v.bitset_words.size()));
    if (v.bitset_populations.size() != v.bitset_ranges.size())
        return fail_integrity("bitset range and population catalogs have different lengths");
    for (std::size_t j = 0; j < v.bitset_ranges.size(); ++j) {
        const std::span<const std::uint64_t> words =
            CORVESTA_TRY(bitset_words_slice(v.bitset_words, v.bitset_ranges[j].start, v.bitset_ranges[j].count));
        std::uint64_t bits = 0;  // at most 64 per word held in memory: no overflow
        for (const std::uint64_t w : words) bits += static_cast<std::uint64_t>(std::popcount(w));
        // A bitset made of the words 0b1011 and 0b1 has 3 + 1 set bits, so its declared population
        // has to be 4.
        if (bits != v.bitset_populations[j])
            return fail_integrity(fmt::format("bitset {} population {} does not match its {} set bits", j,
                                              v.bitset_populations[j], bits));
    }
    // For the integer sequences only the number of values is needed; the values themselves are not
    // looked at.
    CORVESTA_TRY(check_contiguous_ranges("u32 sequence", v.u32_ranges, v.u32_value_count));
    return check_contiguous_ranges("i32 sequence", v.i32_ranges, v.i32_value_count);
}

// Loads the bitset catalogs in full, since their bits are counted. The u32 and i32 value members
// are opened only to test their shape and to get their record counts.
Status check_eager_sequence_catalogs(const QelbinContainer& container) {
    const std::vector<EagerSequenceRange> bitset_ranges =
        CORVESTA_TRY(decode_eager_range_records(container, "catalogs/bitsets/ranges.bin"));
    const std::vector<std::uint64_t> populations =
        CORVESTA_TRY(decode_eager_u64_records(container, "catalogs/bitsets/populations.bin"));
    const std::vector<std::uint64_t> words =
        CORVESTA_TRY(decode_eager_u64_records(container, "catalogs/bitsets/words.bin"));
    const std::vector<EagerSequenceRange> u32_ranges =
        CORVESTA_TRY(decode_eager_range_records(container, "catalogs/u32-sequences/ranges.bin"));
    const EagerMemberRecords u32_values =
        CORVESTA_TRY(read_eager_member(container, "catalogs/u32-sequences/values.bin", kPlainArray, 4));
    const std::vector<EagerSequenceRange> i32_ranges =
        CORVESTA_TRY(decode_eager_range_records(container, "catalogs/i32-sequences/ranges.bin"));
    const EagerMemberRecords i32_values =
        CORVESTA_TRY(read_eager_member(container, "catalogs/i32-sequences/values.bin", kPlainArray, 4));
    // The fields are given by position. The u32 and i32 pairs have the same types, so swapping
    // them would still compile and would report errors under the wrong name.
    return check_eager_sequence_values(
        {bitset_ranges, populations, words, u32_ranges, u32_values.count, i32_ranges, i32_values.count});
}

namespace {

// Pairs the records of one primitive member with the name its errors use.
struct RetainedValueMember {
    EagerMemberRecords records;
    std::string_view label;
};

// Copies `count` records from record `start` on into a vector of T. The size of T must equal the
// record width of the member: a u64 read from a 4-byte record would be refused as truncated. The
// caller keeps the two in step by picking both from the same kind.
template <class T>
Result<RetainedColumnValues> read_values(const RetainedValueMember& m, std::uint64_t start, std::uint64_t count) {
    // The range lies inside the member (checked by the caller), so the
    // reservation is bounded by bytes the container holds.
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i)
        out.push_back(CORVESTA_TRY(read_fixed<T>(m.records.record(start + i), 0)));
    if (out.size() != count) return fail_integrity(fmt::format("{} decoded row count changed unexpectedly", m.label));
    return RetainedColumnValues(std::move(out));
}

// Tests the range against the member before it looks at `keep`, so a column whose values are not
// wanted still has its bounds checked.
Result<RetainedColumnValues> decode_retained_column_values(const RetainedValueMember& m, RetainedValueKind kind,
                                                           std::uint64_t start, std::uint64_t count, bool keep) {
    const auto end = checked_add(start, count);
    if (!end) return fail_artifact(fmt::format("{} range exceeds u64", m.label));
    if (*end > m.records.count) return fail_integrity(fmt::format("{} range exceeds its primitive catalog", m.label));
    // Only the count is stored for such a column. Its bytes are never decoded, yet the caller can
    // still check its shape.
    if (!keep) return RetainedColumnValues(RetainedValueCount{count});
    switch (kind) {
        case RetainedValueKind::U8: return read_values<std::uint8_t>(m, start, count);
        case RetainedValueKind::U32: return read_values<std::uint32_t>(m, start, count);
        case RetainedValueKind::U64: return read_values<std::uint64_t>(m, start, count);
        case RetainedValueKind::I32: return read_values<std::int32_t>(m, start, count);
        // The member holds the bit pattern of each double as a u64, and the cast reinterprets it
        // without rounding: 0x3FF0000000000000 becomes 1.0. A plain numeric conversion would give
        // a huge integer value instead.
        case RetainedValueKind::F64Bits: {
            RetainedColumnValues bits = CORVESTA_TRY(read_values<std::uint64_t>(m, start, count));
            std::vector<double> values;
            values.reserve(static_cast<std::size_t>(count));
            // The variant surely holds the u64 vector here, because `read_values` was called with
            // that type just above.
            for (const std::uint64_t b : std::get<std::vector<std::uint64_t>>(bits))
                values.push_back(std::bit_cast<double>(b));
            return RetainedColumnValues(std::move(values));
        }
    }
    // The caller decoded the kind; a value outside the list is refused here too.
    return fail_compatibility(
        fmt::format("unknown retained primitive kind {}", static_cast<unsigned>(std::to_underlying(kind))));
}

// Gives the same answer for a column that was decoded and for one that was only counted, so the
// caller needs no special case.
std::uint64_t value_count_of(const RetainedColumnValues& v) {
    return std::visit(
        [](const auto& x) -> std::uint64_t {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(x)>, RetainedValueCount>) return x.count;
            else return x.size();
        },
        v);
}

// Returns a copy of the name. IDs start at 0, so ID 3 in a catalog of 3 names is refused.
Result<std::string> lookup_retained_name(std::span<const std::string> names, std::uint64_t id, std::string_view label) {
    if (id >= names.size())
        return fail_integrity(fmt::format("{} {} is outside a catalog of length {}", label, id, names.size()));
    return names[static_cast<std::size_t>(id)];
}

// Whether the description of T declares `column`.
template <class T>
bool declares_column(std::string_view column) noexcept {
    bool found = false;
    // The default last argument lets `columns` call this with two or three arguments. It keeps an
    // earlier match, so later columns cannot reset `found`.
    const auto match = [&](std::string_view name, const auto&, std::uint64_t = 1) {
        found = found || name == column;
        return true;
    };
    // A default-built T is enough, since only the column names are compared and the values are
    // ignored.
    const T shape{};
    T::columns(match, shape);
    return found;
}

}  // namespace

// Decides which columns `decode_retained_tables` decodes and which it only counts. The replay
// tables, known by prefix, keep all their columns; four named tables keep the columns that their
// descriptions declare; the rest keep a count. A new reader of a retained column needs that column
// accepted here, or its typed lookup will fail although the container holds the data.
bool is_retained_value_column(std::string_view table, std::string_view column) noexcept {
    if (table.starts_with("lc_replay_") || table.starts_with("color_replay_")) return true;
    if (table == RetainedCurrentsTable::name) return declares_column<RetainedCurrentsTable>(column);
    if (table == RetainedModelParametersTable::name) return declares_column<RetainedModelParametersTable>(column);
    if (table == RetainedMetadata::name) return declares_column<RetainedMetadata>(column);
    if (table == RetainedCoherentGroupsTable::name) return declares_column<RetainedCoherentGroupsTable>(column);
    return false;
}

namespace {

using eager_decode_detail::decode_described_member;
using eager_decode_detail::decode_table_member;

}  // namespace

// Walks tables and their columns in one pass. Names are consumed in the same order: each table's
// name, then the names of its columns. For two tables with 2 and 1 columns, the first table has
// name 0 and columns 1 and 2, the second has name 3 and column 4, and the catalog must hold
// exactly 5 names.
Result<std::vector<RetainedEagerTable>> decode_retained_tables(const QelbinContainer& container) {
    const std::vector<std::string> names = CORVESTA_TRY(read_eager_text_catalog(container, "retained/name"));
    // Every descriptor is read (its padding checked) before any is trusted.
    const std::vector<EagerRetainedTableRecord> tables =
        CORVESTA_TRY(decode_described_member<EagerRetainedTableRecord>(container, "retained/tables.bin"));
    const std::vector<EagerRetainedColumnRecord> columns =
        CORVESTA_TRY(decode_described_member<EagerRetainedColumnRecord>(container, "retained/columns.bin"));
    // The position in this array has to equal the result of `retained_value_member` for the kind,
    // because that index selects both the member and its cursor.
    const RetainedValueMember values[kRetainedValueKindCount] = {
        {CORVESTA_TRY(read_eager_member(container, "retained/values-u8.bin", kPlainArray, 1)), "retained u8"},
        {CORVESTA_TRY(read_eager_member(container, "retained/values-u32.bin", kPlainArray, 4)), "retained u32"},
        {CORVESTA_TRY(read_eager_member(container, "retained/values-u64.bin", kPlainArray, 8)), "retained u64"},
        {CORVESTA_TRY(read_eager_member(container, "retained/values-i32.bin", kPlainArray, 4)), "retained i32"},
        {CORVESTA_TRY(read_eager_member(container, "retained/values-f64-bits.bin", kPlainArray, 8)),
         "retained f64 bits"}};
    // One cursor for each primitive kind, shared by all tables. With 4 rows, a u32 column of width
    // 1 takes values 0 to 3 and the next u32 column starts at 4, even if an f64 column stands
    // between them.
    std::array<std::uint64_t, kRetainedValueKindCount> cursors{};
    std::uint64_t column_cursor = 0, name_index = 0;
    std::vector<RetainedEagerTable> out;
    out.reserve(tables.size());
    for (std::size_t t = 0; t < tables.size(); ++t) {
        const EagerRetainedTableRecord& d = tables[t];
        const std::uint32_t table_id = CORVESTA_TRY(narrow_count_to_u32(t, "retained table ID"));
        const std::uint64_t rows = d.row_count, start = d.first_column, count = d.column_count;
        // Leaves a descriptor no freedom: its ID is its position, its columns start where the
        // previous table's ended, and its name is the next unused one. This rules out shared,
        // skipped and reordered columns.
        if (d.table_id != table_id || start != column_cursor || d.name_id != name_index)
            return fail_integrity("retained table descriptors are not canonical and contiguous");
        const auto columns_end = checked_add(start, count);
        if (!columns_end) return fail_artifact("retained table columns range exceeds usize");
        // Must come before the reserve and the column loop, which trust `count` and index
        // `columns` from `start`.
        if (*columns_end > columns.size())
            return fail_integrity(fmt::format("retained table columns range {}..{} exceeds length {}", start,
                                              *columns_end, columns.size()));
        RetainedEagerTable table;
        table.row_count = rows;
        table.columns.reserve(static_cast<std::size_t>(count));  // bounded by the descriptors just checked
        // Stops before the increment, so the running index cannot grow past what a u32 name ID can
        // hold. The same guard follows each column name.
        if (name_index == kU32Max) return fail_artifact("retained name count exceeds u32");
        table.name = CORVESTA_TRY(lookup_retained_name(names, name_index, "retained table name"));
        ++name_index;
        for (std::uint64_t c = 0; c < count; ++c) {
            const EagerRetainedColumnRecord& k = columns[static_cast<std::size_t>(start + c)];
            const std::uint32_t column_id = CORVESTA_TRY(narrow_count_to_u32(c, "retained column ID"));
            const std::uint32_t width = k.values_per_row;
            const std::uint64_t value_start = k.first_value, value_count = k.value_count;
            // Column IDs restart at 0 in each table. A zero width is refused by itself because it
            // would otherwise satisfy the shape test with no values, whatever the row count.
            if (k.table_id != table_id || k.column_index != column_id || k.name_id != name_index || width == 0)
                return fail_integrity("retained column descriptor is not canonical");
            // Width 3 over 4 rows needs exactly 12 values. A table with no rows is allowed, and
            // its columns then hold no values.
            const auto shape = checked_mul<std::uint64_t>(width, rows);
            if (!shape) return fail_artifact("retained column shape exceeds u64");
            if (*shape != value_count) return fail_integrity("retained column shape does not match its value count");
            RetainedValueKind kind{};
            // The stored kind is validated before it selects a member, as an unknown number must
            // not become an array index.
            if (!retained_value_kind(k.value_kind, kind))
                return fail_compatibility(fmt::format("unknown retained primitive kind {}", k.value_kind));
            const std::size_t member = retained_value_member(kind);
            // A reference, so the assignment further down advances the shared cursor for the
            // columns that follow.
            std::uint64_t& cursor = cursors[member];
            // Together with the advance by `value_count` below, this makes the columns of one kind
            // fill their member without gaps or overlaps.
            if (value_start != cursor) return fail_integrity("retained primitive ranges are not contiguous");
            RetainedEagerColumn column;
            column.name = CORVESTA_TRY(lookup_retained_name(names, name_index, "retained column name"));
            column.width = width;
            column.values = CORVESTA_TRY(decode_retained_column_values(
                values[member], kind, value_start, value_count, is_retained_value_column(table.name, column.name)));
            // Holds for a counted column as well, where the count is compared with the descriptor
            // it came from.
            if (value_count_of(column.values) != value_count)
                return fail_integrity("retained decoded value count changed unexpectedly");
            table.columns.push_back(std::move(column));
            const auto next = checked_add(cursor, value_count);
            if (!next) return fail_artifact("retained primitive cursor exceeds u64");
            cursor = *next;
            if (name_index == kU32Max) return fail_artifact("retained name count exceeds u32");
            ++name_index;
        }
        // A table without columns leaves the cursor where it was, and the next table then has to
        // start at the same column.
        column_cursor = *columns_end;  // start is column_cursor
        out.push_back(std::move(table));
    }
    // The tests in the loop already refuse any overrun, so what remains is data that no descriptor
    // reaches. With no tables at all, the catalogs must all be empty to pass.
    bool complete = column_cursor == columns.size() && name_index == names.size();
    for (std::size_t k = 0; k < 5; ++k) complete = complete && cursors[k] == values[k].records.count;
    if (!complete) return fail_integrity("retained catalogs contain unreachable trailing data");
    return out;
}

// Returns a pointer into `tables`, so it is valid only while that storage stays in place. The name
// has to occur exactly once.
Result<const RetainedEagerTable*> find_retained_table(std::span<const RetainedEagerTable> tables,
                                                      std::string_view name) {
    const auto first = std::ranges::find(tables, name, &RetainedEagerTable::name);
    if (first == tables.end())
        return fail_integrity(fmt::format("retained eager table {} is absent", quoted_text(name)));
    // The search resumes behind the first match. This is where repeated names are caught, since
    // decoding does not compare names with each other.
    if (std::ranges::find(std::next(first), tables.end(), name, &RetainedEagerTable::name) != tables.end())
        return fail_integrity(fmt::format("retained eager table {} is duplicated", quoted_text(name)));
    return &*first;
}

// Besides a unique name this requires one value per row, so a column with several values per row
// cannot be fetched this way. A duplicate name and a wrong width share one message.
Result<const RetainedEagerColumn*> find_retained_column(const RetainedEagerTable& table, std::string_view name) {
    const auto& columns = table.columns;
    const auto first = std::ranges::find(columns, name, &RetainedEagerColumn::name);
    if (first == columns.end())
        return fail_integrity(fmt::format("retained eager column {}.{} is absent", table.name, name));
    if (std::ranges::find(std::next(first), columns.end(), name, &RetainedEagerColumn::name) != columns.end() ||
        first->width != 1)
        return fail_integrity(fmt::format("retained eager column {}.{} has a non-canonical shape", table.name, name));
    return &*first;
}

namespace {

// Gives a view of the table's own vector without converting anything: an i32 column asked for as
// u32 is an error, whatever its values.
template <class T>
Result<std::span<const T>> typed_column(const RetainedEagerTable& table, std::string_view column,
                                        std::string_view type) {
    const RetainedEagerColumn* c = CORVESTA_TRY(find_retained_column(table, column));
    // Also null for a column that holds only a count because its values were not kept on decoding.
    // The error then speaks of the type, though the stored type may be right.
    const auto* values = std::get_if<std::vector<T>>(&c->values);
    if (values == nullptr)
        return fail_integrity(fmt::format("retained eager column {}.{} is not {}", table.name, column, type));
    return std::span<const T>(*values);
}

template <class T>
Result<T> typed_scalar(const RetainedEagerTable& table, std::string_view column, std::string_view type) {
    const std::span<const T> values = CORVESTA_TRY(typed_column<T>(table, column, type));
    // The row count is tested beside the number of values, so index 0 is valid and the table
    // really has a single row.
    if (values.size() != 1 || table.row_count != 1)
        return fail_integrity(fmt::format("retained eager scalar {}.{} has the wrong shape", table.name, column));
    return values[0];
}

}  // namespace

// The typed accessors tie the template type to the name shown in errors, so the two have to be
// changed together.
Result<std::span<const std::int32_t>> retained_i32_column(const RetainedEagerTable& table, std::string_view column) {
    return typed_column<std::int32_t>(table, column, "i32");
}
Result<std::span<const std::uint32_t>> retained_u32_column(const RetainedEagerTable& table, std::string_view column) {
    return typed_column<std::uint32_t>(table, column, "u32");
}
Result<std::span<const std::uint64_t>> retained_u64_column(const RetainedEagerTable& table, std::string_view column) {
    return typed_column<std::uint64_t>(table, column, "u64");
}
// The scalar readers return copies, which stay valid after the table is gone, unlike the spans of
// the column readers.
Result<std::uint32_t> retained_u32_scalar(const RetainedEagerTable& table, std::string_view column) {
    return typed_scalar<std::uint32_t>(table, column, "u32");
}
Result<std::uint64_t> retained_u64_scalar(const RetainedEagerTable& table, std::string_view column) {
    return typed_scalar<std::uint64_t>(table, column, "u64");
}
Result<std::uint8_t> retained_u8_scalar(const RetainedEagerTable& table, std::string_view column) {
    return typed_scalar<std::uint8_t>(table, column, "u8");
}

// Refuses a trailing partial row before any row is decoded. Empty input gives an empty table.
Result<std::vector<EagerCoupling>> decode_eager_coupling_table(std::span<const std::uint8_t> bytes) {
    if (bytes.size() % kEagerCouplingRowSize != 0)
        return fail_artifact(fmt::format("eager {} table has {} bytes, not a multiple of {}", "coupling", bytes.size(),
                                         kEagerCouplingRowSize));
    const std::size_t rows = bytes.size() / kEagerCouplingRowSize;
    std::vector<EagerCoupling> out;
    out.reserve(rows);  // bounded by the bytes given
    // The subspan stays inside `bytes` because `rows` is the exact quotient of the two sizes.
    for (std::size_t i = 0; i < rows; ++i)
        out.push_back(CORVESTA_TRY(
            decode_eager_coupling_record(bytes.subspan(i * kEagerCouplingRowSize, kEagerCouplingRowSize), i)));
    return out;
}

// Checks each coupling just before its row is appended. The output is local, so an error at a
// later coupling leaves the caller with no partial table.
Result<std::vector<std::uint8_t>> encode_eager_coupling_table(std::span<const EagerCoupling> couplings) {
    // A wrapped product would reserve too little and would make the size test at the end
    // meaningless.
    const auto table_bytes = checked_mul<std::size_t>(couplings.size(), kEagerCouplingRowSize);
    if (!table_bytes)
        return fail_invalid_argument(fmt::format("could not reserve {} bytes for eager {} table: {}", "more than usize",
                                                 "coupling", "capacity overflow"));
    const std::size_t expected = *table_bytes;
    std::vector<std::uint8_t> out;
    out.reserve(expected);
    for (std::size_t i = 0; i < couplings.size(); ++i) {
        CORVESTA_TRY(check_eager_coupling_record(couplings[i], i));
        encode_eager_coupling_row(couplings[i], out);
    }
    // Catches a row encoder that appends more or fewer bytes than `kEagerCouplingRowSize`; the
    // decoder splits the table by that size, so its rows would no longer line up.
    if (out.size() != expected)
        return fail_internal(
            fmt::format("eager {} encoder produced {} bytes instead of {}", "coupling", out.size(), expected));
    return out;
}

// ---------------------------------------------------------------------------
// Plan tables

CorvestaError eager_decode_detail::table_reserve_error(std::string_view path, std::uint64_t rows,
                                                       std::string_view what) {
    return CorvestaError::artifact(fmt::format("could not reserve {} ({} rows): {}", path, rows, what));
}

CorvestaError eager_decode_detail::row_count_changed(std::string_view path) {
    return CorvestaError::integrity(fmt::format("{} decoded row count changed unexpectedly", path));
}

CorvestaError eager_decode_detail::row_width_mismatch(std::string_view path, std::size_t size, std::size_t width) {
    return CorvestaError::internal(fmt::format("{} records are {} bytes, not the {} its rows take", path, size, width));
}

// Takes the kind and width from the list of expected members and not from the caller. An unknown
// path is an internal error, because it is the request that is at fault and not the container.
Result<EagerMemberRecords> eager_decode_detail::expected_member_records(const QelbinContainer& container,
                                                                        std::string_view path) {
    const EagerExpectedMember* m = find_eager_expected_member(path);
    if (m == nullptr) return fail_internal(fmt::format("unknown eager member {}", path));
    return read_eager_member(container, path, m->section_kind, m->record_width);
}

Status decode_eager_plan_tables(const QelbinContainer& container, EagerPlanV3& plan) {
    return for_each_field<EagerPlanTables>([&]<class Table>(const Table& table) -> Status {
        // The generic lambda is instantiated for each table type, which supplies its member as a
        // compile-time constant. Rows go straight into `plan` table by table, so after an error
        // the plan may be partly filled and must not be used as a whole.
        eager_table_rows(table, plan) = CORVESTA_TRY(decode_eager_table<Table::plan_member>(container));
        return {};
    });
}

namespace {

// The primitive readers take a path: it must name a member of their width.
Status check_member_width(std::string_view path, std::uint32_t width) {
    // Compares the width alone: a member of signed 4-byte values also passes for the unsigned
    // reader. An unknown path and a wrong width give the same error.
    const EagerExpectedMember* m = find_eager_expected_member(path);
    if (m != nullptr && m->record_width == width) return {};
    return fail_internal(fmt::format("{} is not an eager member of {}-byte records", path, width));
}

}  // namespace

// Sixteen bytes hold the start and count of one range. The ranges are decoded but not compared
// with each other; `check_contiguous_ranges` does that.
Result<std::vector<EagerSequenceRange>> decode_eager_range_records(const QelbinContainer& container,
                                                                   std::string_view path) {
    CORVESTA_TRY(check_member_width(path, 16));
    return decode_described_member<EagerSequenceRange>(container, path);
}

// The value is the whole record, so it is read at offset 0. The same holds for the other primitive
// readers.
Result<std::vector<std::uint32_t>> decode_eager_u32_records(const QelbinContainer& container, std::string_view path) {
    CORVESTA_TRY(check_member_width(path, 4));
    return decode_table_member<std::uint32_t>(
        container, path, [](std::span<const std::uint8_t> r) { return read_fixed<std::uint32_t>(r, 0); });
}

Result<std::vector<std::uint64_t>> decode_eager_u64_records(const QelbinContainer& container, std::string_view path) {
    CORVESTA_TRY(check_member_width(path, 8));
    return decode_table_member<std::uint64_t>(
        container, path, [](std::span<const std::uint8_t> r) { return read_fixed<std::uint64_t>(r, 0); });
}

// Reads records as wide as those of the u32 reader, but as signed values, so the caller has to
// choose the reader that fits the path.
Result<std::vector<std::int32_t>> decode_eager_i32_records(const QelbinContainer& container, std::string_view path) {
    CORVESTA_TRY(check_member_width(path, 4));
    return decode_table_member<std::int32_t>(
        container, path, [](std::span<const std::uint8_t> r) { return read_fixed<std::int32_t>(r, 0); });
}

namespace {

// Decodes only the requested sequences but checks the ranges of the whole catalog first, so a
// broken range fails the call even if nobody asked for it. The result is keyed by sequence ID. An
// empty request gives an empty map once those checks pass.
template <class T>
Result<std::map<std::uint32_t, std::vector<T>>> decode_sequence_catalog(const QelbinContainer& container,
                                                                        std::string_view prefix, std::string_view name,
                                                                        const std::set<std::uint32_t>& requested) {
    const std::string ranges_path = std::string(prefix) + "/ranges.bin",
                      values_path = std::string(prefix) + "/values.bin";
    const EagerMemberRecords ranges = CORVESTA_TRY(read_eager_member(container, ranges_path, kPlainArray, 16));
    const EagerMemberRecords values = CORVESTA_TRY(read_eager_member(container, values_path, kPlainArray, 4));
    if (ranges.count != ranges.records.size() / 16)
        return fail_integrity(fmt::format("{} range row count changed unexpectedly", name));
    CORVESTA_TRY(check_contiguous_ranges(name, ranges, values.count));
    std::map<std::uint32_t, std::vector<T>> out;
    for (const std::uint32_t id : requested) {
        if (id >= ranges.count)
            return fail_integrity(fmt::format("{} {} is outside a catalog of length {}", name, id, ranges.count));
        // The ID is widened before 1 is added; as a u32, 4294967295 + 1 would wrap to 0 and the
        // test would pass.
        if ((static_cast<std::uint64_t>(id) + 1) * 16 > ranges.records.size())
            return fail_integrity(fmt::format("{} {} range row is out of bounds", name, id));
        const EagerSequenceRange range = CORVESTA_TRY(sequence_range(ranges, id));
        const std::uint64_t start = range.start, length = range.count;
        const auto end = checked_add(start, length);
        if (!end) return fail_artifact(fmt::format("{} byte range overflows", name));
        if (*end > values.count) return fail_integrity(fmt::format("{} {} value range is out of bounds", name, id));
        std::vector<T> sequence;
        // A failed reservation throws, and the handler turns it into an error result so that it
        // does not escape as an exception.
        try {
            sequence.reserve(static_cast<std::size_t>(length));  // bounded by the values member just checked
        } catch (const std::exception& e) {
            return fail_artifact(fmt::format("could not reserve {} ({} rows): {}", name, length, e.what()));
        }
        // The sum cannot wrap, as it was computed with a checked addition above. A length of 0
        // skips the loop and stores an empty sequence.
        for (std::uint64_t k = start; k < start + length; ++k)
            sequence.push_back(CORVESTA_TRY(read_fixed<T>(values.record(k), 0)));
        if (sequence.size() != length)
            return fail_integrity(fmt::format("{} {} decoded length changed unexpectedly", name, id));
        // The IDs come from a set, so each key is new and nothing is silently dropped.
        out.emplace(id, std::move(sequence));
    }
    return out;
}

}  // namespace

// The third argument only names the catalog in errors; the second selects the members that are
// read.
Result<std::map<std::uint32_t, std::vector<std::uint32_t>>> decode_u32_sequence_catalog(
    const QelbinContainer& container, const std::set<std::uint32_t>& requested) {
    return decode_sequence_catalog<std::uint32_t>(container, "catalogs/u32-sequences", "color u32 sequence", requested);
}

// The path and the template type have to be chosen together. Both sequence catalogs use 4-byte
// records of the same kind, so the shape test cannot tell one from the other.
Result<std::map<std::uint32_t, std::vector<std::int32_t>>> decode_i32_sequence_catalog(
    const QelbinContainer& container, const std::set<std::uint32_t>& requested) {
    return decode_sequence_catalog<std::int32_t>(container, "catalogs/i32-sequences", "helicity i32 sequence",
                                                 requested);
}

}  // namespace corvesta::eager_v3
