/*
 * Turns an eager plan view into an ordered list of member descriptors and has them published as
 * one container file. Each descriptor pairs a section header with a stream over rows that stay
 * where they are, so the data is read only when the publisher pulls it. Texts and retained tables
 * are first reshaped into offset ranges, fixed-width records and per-type value lists; these hold
 * views too, so they and the plan must outlive the publishing call. The pushers append in call
 * order, which fixes the order of the members. Errors come back as statuses, and any of them ends
 * the write.
 */
#include "core/eager_runtime/eager_container_writer.hpp"

#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/eager_runtime/eager_plan_v3_records.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/qelbin/eager_streams.hpp"
#include "core/qelbin/qelbin_writer.hpp"

namespace corvesta {

namespace {

using eager_writer_detail::encode_value_record;
using eager_writer_detail::push_records;

// Reinterprets the characters as bytes without copying, so the result is valid only as long as the
// text behind the view.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---------------------------------------------------------------------------

void append_member(EagerMemberList& members, std::string_view path, const EagerRuntimeSectionHeader& header,
                   std::unique_ptr<QelbinByteSource> stream, QelbinMemberKind member_kind) {
    // The path is copied into the descriptor, so a caller may pass a short-lived view. The stream
    // moves into the section reader, which owns it from here on. The header is taken as given: its
    // count must match what the stream will yield.
    members.push_back(EagerMemberDescriptor{
        .path = std::string(path),
        .reader = std::make_unique<EagerSectionReader>(header, std::move(stream)),
        .member_kind = member_kind,
    });
}

// Guards the product that a section header implies. With 8-byte records, 2^61 - 1 of them come to
// 2^64 - 8 bytes and pass, while 2^61 come to 2^64, one more than u64 holds, and fail. Callers run
// this before building the header.
Status check_payload_fits(std::uint64_t count, std::uint32_t record_size) {
    if (!checked_mul<std::uint64_t>(count, record_size))
        return fail_invalid_argument("eager section payload length exceeds u64");
    return {};
}

// A plain-array member of values streamed from their slices, after checking
// that the slices hold exactly the declared number of values.
template <class T>
Status push_checked_segments(EagerMemberList& members, std::string_view path, const EagerValueList<T>& values) {
    // Adds up the segment lengths with a check at each step, because a wrapped sum could happen to
    // equal the declared count and pass the comparison below.
    std::uint64_t encoded = 0;
    for (const auto& segment : values.segments) {
        const auto next = checked_add<std::uint64_t>(encoded, segment.size());
        if (!next) return fail_serialization("segmented primitive count exceeds u64");
        encoded = *next;
    }
    // The header is written from the declared count but the payload from the segments, so the two
    // must agree. Segments of 3 and 2 values with a declared count of 6 fail here, before anything
    // is appended.
    if (encoded != values.declared_count)
        return fail_serialization(
            fmt::format("segmented primitive count mismatch: declared {}, encoded {}", values.declared_count, encoded));
    // One value is one record, so the width follows from the element type: 1 for u8, 4 for u32 and
    // i32, 8 for u64 and double.
    constexpr auto record_size = static_cast<std::uint32_t>(sizeof(T));
    CORVESTA_TRY(check_payload_fits(values.declared_count, record_size));
    append_member(
        members, path,
        EagerRuntimeSectionHeader::make(EagerRuntimeSectionKind::Metadata, record_size, values.declared_count),
        std::make_unique<EagerSegmentedStream<T>>(values.segments), QelbinMemberKind::EagerRuntimeTable);
    return {};
}

// Lays the texts end to end in a virtual byte string and records where each one falls. For "ab",
// "" and "cde" the ranges are (0, 2), (2, 0) and (2, 3) with a total of 5. An empty text keeps its
// own range, so a text's index in the input is also its index in the catalogue. Template deduction
// does not look through conversions, so callers that hold another container wrap it in a span
// explicitly.
template <class Text>
Result<EagerTextCatalog> catalog_of(std::span<const Text> texts) {
    EagerTextCatalog catalog;
    catalog.ranges.reserve(texts.size());
    catalog.texts.reserve(texts.size());
    // Bound by reference on purpose: if Text owns its characters, a copy would die at the end of
    // the iteration and leave the stored span dangling.
    for (const Text& text : texts) {
        const std::string_view view(text);
        // The sum goes into a separate variable because the old total is still needed as this
        // text's start offset; the total moves on only after the range is recorded.
        const auto next = checked_add<std::uint64_t>(catalog.total, view.size());
        if (!next) return fail_serialization("text catalog byte count exceeds u64");
        catalog.ranges.push_back(EagerSequenceRange{.start = catalog.total, .count = view.size()});
        catalog.texts.push_back(text_bytes(view));
        catalog.total = *next;
    }
    return catalog;
}

}  // namespace

// The common end of every fixed-width record pusher. The stream object is copied to the heap, so
// the temporary built by push_records may go away, but the rows it refers to must stay.
Status eager_writer_detail::push_record_stream(EagerMemberList& members, std::string_view path,
                                               EagerRuntimeSectionKind section_kind, std::uint32_t record_size,
                                               QelbinMemberKind member_kind, std::uint64_t count,
                                               const EagerRecordStream& stream) {
    // Checked first, so a failure leaves the member list as it was.
    CORVESTA_TRY(check_payload_fits(count, record_size));
    append_member(members, path, EagerRuntimeSectionHeader::make(section_kind, record_size, count),
                  std::make_unique<EagerRecordStream>(stream), member_kind);
    return {};
}

// The public, non-template way into catalog_of for callers outside this translation unit.
Result<EagerTextCatalog> make_eager_text_catalog(std::span<const std::string_view> texts) { return catalog_of(texts); }

// Works in two passes over the tables: the first counts columns and gathers names, the second
// hands out IDs and builds the records. For a table with two columns followed by one with a single
// column, the name IDs are 0 for the first table, 1 and 2 for its columns, 3 for the second table
// and 4 for its column; the tables' first columns are 0 and 2.
Result<EagerRetainedMembersData> build_eager_retained_members_data(std::span<const RetainedEagerTable> tables) {
    std::size_t column_total = 0;
    for (const RetainedEagerTable& table : tables) {
        const auto next = checked_add<std::size_t>(column_total, table.columns.size());
        if (!next) return fail_serialization("retained column count exceeds usize");
        column_total = *next;
    }

    EagerRetainedMembersData data;
    {
        // Names in consumption order: a table's name, then its column names.
        std::vector<std::string_view> names;
        // One name per table plus one per column, which is exactly how many the loop below adds.
        names.reserve(tables.size() + column_total);
        for (const RetainedEagerTable& table : tables) {
            names.push_back(table.name);
            for (const RetainedEagerColumn& column : table.columns) names.push_back(column.name);
        }
        // The catalogue points at the characters behind the tables' names, not into the `names`
        // vector, so the vector can be dropped at the end of this block.
        data.names = CORVESTA_TRY(catalog_of(std::span<const std::string_view>(names)));
    }
    data.tables.reserve(tables.size());
    data.columns.reserve(column_total);

    // Must advance in the same order as the gathering loop above. No name is looked up: an ID is
    // right only because both loops visit the table first and then its columns in order.
    std::uint64_t name_id = 0;
    // The counter is 64 bits wide so that it can reach the limit without wrapping. The last ID
    // handed out is 4294967294; the next request fails.
    const auto take_name_id = [&]() -> Result<std::uint32_t> {
        // UINT32_MAX is the missing sentinel and never a name ID.
        if (name_id >= kU32Max) return fail_serialization("retained name count exceeds u32");
        return static_cast<std::uint32_t>(name_id++);
    };
    // Running number of values per kind. Its state before a column is added is that column's first
    // value: two double columns of 10 and 4 values start at 0 and 10 and leave a total of 14. Slot
    // 0 stays unused because kinds start at 1.
    std::array<std::uint64_t, 6> value_totals{};  // indexed by value kind 1..5
    for (std::size_t t = 0; t < tables.size(); ++t) {
        const RetainedEagerTable& table = tables[t];
        const std::uint32_t table_id = CORVESTA_TRY(
            narrow_u32_or(t, [] { return CorvestaError::serialization("retained table ID exceeds u32"); }));
        const std::uint32_t table_name_id = CORVESTA_TRY(take_name_id());
        // Read before the inner loop appends this table's columns, so it is the index of the first
        // of them. A table without columns gets the index where the next table's columns begin.
        const std::uint64_t first_column = data.columns.size();
        for (std::size_t c = 0; c < table.columns.size(); ++c) {
            const RetainedEagerColumn& column = table.columns[c];
            const std::uint32_t column_name_id = CORVESTA_TRY(take_name_id());
            // The stored kind is the variant's alternative index plus one, so the order of the
            // alternatives is part of the file format. It must stay u8, u32, u64, i32, double to
            // agree with the declared counts set at the end, and a sixth alternative would need a
            // larger totals array.
            const auto value_kind = static_cast<std::uint8_t>(column.values.index() + 1);
            const std::uint64_t count =
                std::visit([](const auto& v) -> std::uint64_t { return v.size(); }, column.values);
            const std::uint64_t first_value = value_totals[value_kind];
            const auto next = checked_add(first_value, count);
            if (!next) return fail_serialization("retained value count exceeds u64");
            value_totals[value_kind] = *next;
            // Chooses the list by element type and stores a view of the column's values. A column
            // with no values still adds an empty segment, which keeps one segment per column. The
            // last branch is for double; a new element type would reach it and fail to compile,
            // since its span does not convert.
            std::visit(
                [&](const auto& values) {
                    using Element = typename std::decay_t<decltype(values)>::value_type;
                    std::span<const Element> segment(values);
                    if constexpr (std::is_same_v<Element, std::uint8_t>) data.u8_values.segments.push_back(segment);
                    else if constexpr (std::is_same_v<Element, std::uint32_t>)
                        data.u32_values.segments.push_back(segment);
                    else if constexpr (std::is_same_v<Element, std::uint64_t>)
                        data.u64_values.segments.push_back(segment);
                    else if constexpr (std::is_same_v<Element, std::int32_t>)
                        data.i32_values.segments.push_back(segment);
                    else data.f64_values.segments.push_back(segment);
                },
                column.values);
            data.columns.push_back(EagerRetainedColumnRecord{
                .table_id = table_id,
                .column_index = static_cast<std::uint32_t>(c),  // below the name count, so within u32
                .name_id = column_name_id,
                .value_kind = value_kind,
                .values_per_row = column.elements_per_row,
                .first_value = first_value,
                .value_count = count,
            });
        }
        // Pushed after its columns, once they have all succeeded. The inner loop adds exactly one
        // record per column, so first_column and column_count describe one contiguous run of
        // column records.
        data.tables.push_back(EagerRetainedTableRecord{
            .table_id = table_id,
            .name_id = table_name_id,
            .row_count = table.row_count,
            .first_column = first_column,
            .column_count = table.columns.size(),
        });
    }
    // The indices here are the value kinds assigned above. push_checked_segments later compares
    // each of these counts with the segments gathered by type, which ties the kind numbering to
    // the type dispatch.
    data.u8_values.declared_count = value_totals[1];
    data.u32_values.declared_count = value_totals[2];
    data.u64_values.declared_count = value_totals[3];
    data.i32_values.declared_count = value_totals[4];
    data.f64_values.declared_count = value_totals[5];
    return data;
}

// ---------------------------------------------------------------------------
// Pushers

Status push_eager_text_catalog_members(EagerMemberList& members, std::string_view prefix,
                                       const EagerTextCatalog& catalog) {
    // The file names are listed rather than built from the prefix because they follow no single
    // pattern: the strings catalogue uses a subdirectory, the identity texts a hyphenated suffix,
    // and the retained names a singular stem.
    struct Paths {
        std::string_view prefix, ranges, bytes;
    };
    static constexpr std::array<Paths, 5> kPaths{{
        {"metadata/identity", "metadata/identity-ranges.bin", "metadata/identity-bytes.bin"},
        {"catalogs/strings", "catalogs/strings/ranges.bin", "catalogs/strings/bytes.bin"},
        {"catalogs/exact-ir", "catalogs/exact-ir/ranges.bin", "catalogs/exact-ir/bytes.bin"},
        {"catalogs/semantic-limitations", "catalogs/semantic-limitations/ranges.bin",
         "catalogs/semantic-limitations/bytes.bin"},
        {"retained/names", "retained/name-ranges.bin", "retained/name-bytes.bin"},
    }};
    // Stays null when no entry matches. That is reported as an internal error because the prefix
    // is chosen by calling code and not read from input.
    const Paths* paths = nullptr;
    for (const Paths& candidate : kPaths)
        if (candidate.prefix == prefix) paths = &candidate;
    if (paths == nullptr) return fail_internal(fmt::format("unknown eager text catalog prefix: {}", prefix));
    CORVESTA_TRY(
        push_eager_u128_records_member(members, paths->ranges, catalog.ranges, QelbinMemberKind::EagerRuntimeMetadata));
    // The records are single bytes, so the payload length equals the total, which catalog_of has
    // already kept within u64; no product check is needed. The header relies on the total being
    // the sum of the text lengths.
    append_member(
        members, paths->bytes, EagerRuntimeSectionHeader::make(EagerRuntimeSectionKind::Metadata, 1, catalog.total),
        std::make_unique<EagerSegmentedStream<std::uint8_t>>(catalog.texts), QelbinMemberKind::EagerRuntimeMetadata);
    return {};
}

Status push_segmented_primitive_member(EagerMemberList& members, std::string_view path,
                                       const EagerValueList<std::uint64_t>& values) {
    return push_checked_segments(members, path, values);
}

Status push_segmented_primitive_member(EagerMemberList& members, std::string_view path,
                                       const EagerValueList<double>& values) {
    return push_checked_segments(members, path, values);
}

// Appends nine members: two for the names, the table and column records, and one value list per
// kind. A kind that no column uses still gets its member, with zero records, so the member count
// does not depend on the plan.
Status push_eager_retained_members(EagerMemberList& members, const EagerRetainedMembersData& retained) {
    CORVESTA_TRY(push_eager_text_catalog_members(members, "retained/names", retained.names));
    static_assert(record_width<EagerRetainedTableRecord>() == 40 && record_width<EagerRetainedColumnRecord>() == 40);
    // The extra parentheses keep the comma in the template argument list from splitting the
    // macro's argument in two. The literal width 40 is held to the record's description by the
    // assertion above.
    CORVESTA_TRY((push_records<EagerRetainedTableRecord, encode_eager_row<EagerRetainedTableRecord>>(
        members, "retained/tables.bin", EagerRuntimeSectionKind::Metadata, 40, QelbinMemberKind::EagerRuntimeTable,
        retained.tables)));
    CORVESTA_TRY((push_records<EagerRetainedColumnRecord, encode_eager_row<EagerRetainedColumnRecord>>(
        members, "retained/columns.bin", EagerRuntimeSectionKind::Metadata, 40, QelbinMemberKind::EagerRuntimeTable,
        retained.columns)));
    CORVESTA_TRY(push_checked_segments(members, "retained/values-u8.bin", retained.u8_values));
    CORVESTA_TRY(push_checked_segments(members, "retained/values-u32.bin", retained.u32_values));
    CORVESTA_TRY(push_segmented_primitive_member(members, "retained/values-u64.bin", retained.u64_values));
    CORVESTA_TRY(push_checked_segments(members, "retained/values-i32.bin", retained.i32_values));
    return push_segmented_primitive_member(members, "retained/values-f64-bits.bin", retained.f64_values);
}

// Ties the literal width below to the record's field description, so a changed field stops the
// build instead of producing a header with the wrong record size. The single record is passed as a
// one-element span over the caller's object, which must therefore stay alive until the container
// has been written.
static_assert(record_width<EagerMetadataRecord>() == 224);
Status push_eager_metadata_member(EagerMemberList& members, const EagerMetadataRecord& metadata) {
    return push_records<EagerMetadataRecord, encode_eager_row<EagerMetadataRecord>>(
        members, "metadata/core.bin", EagerRuntimeSectionKind::Metadata, 224, QelbinMemberKind::EagerRuntimeMetadata,
        std::span(&metadata, 1));
}

// Each value is copied byte for byte into its own 4-byte record, so -1 becomes four 0xFF bytes.
Status push_eager_i32_sequence_values_member(EagerMemberList& members, std::span<const std::int32_t> values) {
    return push_records<std::int32_t, encode_value_record<std::int32_t>>(members, "catalogs/i32-sequences/values.bin",
                                                                         EagerRuntimeSectionKind::Metadata, 4,
                                                                         QelbinMemberKind::EagerRuntimeTable, values);
}

// Handled like the metadata record: the width is checked at build time, and the caller's object is
// borrowed as a span of one.
static_assert(record_width<EagerInspectionSummaryRecord>() == 160);
Status push_eager_inspection_summary_member(EagerMemberList& members, const EagerInspectionSummaryRecord& summary) {
    return push_records<EagerInspectionSummaryRecord, encode_eager_row<EagerInspectionSummaryRecord>>(
        members, "inspection/summary.bin", EagerRuntimeSectionKind::InspectionSummary, 160,
        QelbinMemberKind::EagerRuntimeMetadata, std::span(&summary, 1));
}

// One 16-byte record holds a range's start and count together. The member kind is a parameter
// because text catalogues store their ranges as metadata while the bitset and sequence ranges are
// stored as tables.
Status push_eager_u128_records_member(EagerMemberList& members, std::string_view path,
                                      std::span<const EagerSequenceRange> ranges, QelbinMemberKind member_kind) {
    return push_records<EagerSequenceRange, encode_eager_row<EagerSequenceRange>>(
        members, path, EagerRuntimeSectionKind::Metadata, 16, member_kind, ranges);
}

Status push_eager_u32_records_member(EagerMemberList& members, std::string_view path,
                                     std::span<const std::uint32_t> values, EagerRuntimeSectionKind section_kind) {
    return push_records<std::uint32_t, encode_value_record<std::uint32_t>>(members, path, section_kind, 4,
                                                                           QelbinMemberKind::EagerRuntimeTable, values);
}

Status push_eager_u64_records_member(EagerMemberList& members, std::string_view path,
                                     std::span<const std::uint64_t> values) {
    return push_records<std::uint64_t, encode_value_record<std::uint64_t>>(
        members, path, EagerRuntimeSectionKind::Metadata, 8, QelbinMemberKind::EagerRuntimeTable, values);
}

// ---------------------------------------------------------------------------

Result<EagerContainerSummary> write_eager_plan_v3_container(const EagerPlanV3View& plan,
                                                            const std::filesystem::path& destination,
                                                            EagerFileDigest file_digest,
                                                            std::function<Status()> while_syncing,
                                                            const EagerBesideDigest* beside) {
    // Comes before any other use of the plan, so an unsupported view is refused without creating a
    // file.
    if (plan.abi != kEagerPlanV3Abi)
        return fail_compatibility(fmt::format("cannot serialize unsupported eager plan ABI {}", plan.abi));

    // Everything the member streams borrow lives in this frame until the
    // container is published.
    const std::array<std::string_view, 7> identity_texts{
        kEagerLoweringInputAbi,     plan.abi,         kEagerRuntimeLayoutAbi, kEagerRuntimeLayoutCapability,
        kEagerRuntimeContainerKind, plan.process_key, plan.model_name,
    };
    // Texts in this catalogue are told apart only by position, for example the process key at
    // index 5 and the model name at 6, so the order of the array above is part of the format.
    const EagerTextCatalog identity = CORVESTA_TRY(catalog_of(std::span<const std::string_view>(identity_texts)));
    const EagerRetainedMembersData retained = CORVESTA_TRY(build_eager_retained_members_data(plan.retained_tables));
    const EagerTextCatalog strings = CORVESTA_TRY(catalog_of(plan.string_catalog));
    const EagerTextCatalog exact_ir = CORVESTA_TRY(catalog_of(plan.canonical_ir_catalog));
    const EagerTextCatalog limitations = CORVESTA_TRY(catalog_of(plan.semantic_limitations));

    using M = EagerMetadataRecord;
    EagerMetadataRecord metadata;
    // Taken from the flattened data because the plan view holds columns only inside their tables;
    // this is why the retained tables are processed before the metadata.
    metadata.words[M::kRetainedColumnCount] = retained.columns.size();
    metadata.words[M::kCurrentComponentCount] = plan.current_component_count;
    metadata.words[M::kValueComponentCount] = plan.value_component_count;
    metadata.words[M::kMomentumComponentCount] = plan.momentum_component_count;
    metadata.words[M::kColorContractionEntryStart] = plan.color_contraction_entry_start;
    metadata.words[M::kColorContractionEntryCount] = plan.color_contraction_entry_count;
    metadata.words[M::kStringCount] = plan.string_catalog.size();
    metadata.words[M::kExactIrCount] = plan.canonical_ir_catalog.size();
    metadata.words[M::kSemanticLimitationCount] = plan.semantic_limitations.size();
    metadata.words[M::kRetainedTableCount] = plan.retained_tables.size();
    const EagerInspectionSummaryRecord inspection{.counts = eager_inspection_counts(plan, plan.retained_tables.size())};
    // Copies the row counts from the inspection record instead of working them out again, so the
    // metadata and inspection members cannot disagree on them.
    for (const EagerMetadataCountedTable& table : kEagerMetadataCountedTables)
        metadata.words[table.word] = inspection.counts[table.field];

    EagerMemberList members;
    members.reserve(kEagerRuntimeContainerMemberCount);
    CORVESTA_TRY(push_eager_metadata_member(members, metadata));
    CORVESTA_TRY(push_eager_text_catalog_members(members, "metadata/identity", identity));
    CORVESTA_TRY(push_eager_text_catalog_members(members, "catalogs/strings", strings));
    CORVESTA_TRY(push_eager_text_catalog_members(members, "catalogs/exact-ir", exact_ir));
    CORVESTA_TRY(push_eager_text_catalog_members(members, "catalogs/semantic-limitations", limitations));
    CORVESTA_TRY(push_eager_retained_members(members, retained));
    // Calls the lambda with each table description. Its plan_member is a compile-time constant
    // that selects the row type, the encoder and the path, so a table added to EagerPlanTables
    // gets its member without a new line here, but the expected member count must then grow as
    // well.
    CORVESTA_TRY(for_each_field<EagerPlanTables>([&]<class Table>(const Table& table) {
        return push_eager_table_member<Table::plan_member>(members, eager_table_rows(table, plan));
    }));
    CORVESTA_TRY(push_eager_u128_records_member(members, "catalogs/bitsets/ranges.bin", plan.bitset_ranges,
                                                QelbinMemberKind::EagerRuntimeTable));
    CORVESTA_TRY(push_eager_u64_records_member(members, "catalogs/bitsets/populations.bin", plan.bitset_populations));
    CORVESTA_TRY(push_eager_u64_records_member(members, "catalogs/bitsets/words.bin", plan.bitset_words));
    CORVESTA_TRY(push_eager_u128_records_member(members, "catalogs/u32-sequences/ranges.bin", plan.u32_sequence_ranges,
                                                QelbinMemberKind::EagerRuntimeTable));
    CORVESTA_TRY(push_eager_u32_records_member(members, "catalogs/u32-sequences/values.bin", plan.u32_sequence_values,
                                               EagerRuntimeSectionKind::Metadata));
    CORVESTA_TRY(push_eager_u128_records_member(members, "catalogs/i32-sequences/ranges.bin", plan.i32_sequence_ranges,
                                                QelbinMemberKind::EagerRuntimeTable));
    CORVESTA_TRY(push_eager_i32_sequence_values_member(members, plan.i32_sequence_values));
    CORVESTA_TRY(push_eager_inspection_summary_member(members, inspection));
    // The pushes add up as 1 metadata, 8 catalogue, 9 retained, 3 bitset, 2 u32 sequence, 2 i32
    // sequence and 1 inspection member, which leaves 19 of the 45 for the plan tables. The check
    // disappears when NDEBUG is defined.
    assert(members.size() == kEagerRuntimeContainerMemberCount);

    std::vector<QelbinMemberSpec> specs;
    specs.reserve(members.size());
    // Moves each reader out as its base type, so the descriptors have null readers afterwards and
    // only the specs can supply the data.
    for (EagerMemberDescriptor& member : members)
        specs.push_back(CORVESTA_TRY(make_qelbin_member_spec(
            member.path, member.member_kind, std::unique_ptr<QelbinByteSource>(std::move(member.reader)))));

    // The published file is hashed through the temporary file's own
    // descriptor before the rename: re-opening the destination afterwards
    // could hash a file that a concurrent publisher put there.
    QelbinPublishOptions options{.hash_published_file = file_digest == EagerFileDigest::Computed,
                                 .hash_label = "published eager QELBIN",
                                 .while_syncing = std::move(while_syncing)};
    // The span covers the one message inside the caller's object and the lambda keeps the pointer,
    // so `beside` must remain valid until publishing returns. One message has to yield one digest;
    // the size test also protects the call to front().
    if (beside != nullptr) {
        options.hash_beside = std::span(&beside->message, 1);
        options.verify_before_publish = [beside](const QelbinWriteSummary& summary) -> Status {
            if (summary.beside_sha256.size() != 1) return fail_internal("eager beside digest is missing");
            return beside->verify(summary.beside_sha256.front());
        };
    }
    // The streams are read during this call, so the catalogues, records and plan above must still
    // be alive here. A failure returns at once, before any summary is built.
    const QelbinWriteSummary written = CORVESTA_TRY(publish_qelbin_container(destination, std::move(specs), options));

    EagerContainerSummary summary;
    summary.member_count = written.entries.size();
    // Sums the payload lengths, each with its 64-byte section header: the metadata member, with
    // one 224-byte record, contributes 288.
    for (const QelbinMemberEntry& entry : written.entries) {
        const auto next = checked_add<std::uint64_t>(summary.unpacked_size_bytes, entry.payload_length);
        if (!next) return fail_serialization("eager QELBIN unpacked byte count exceeds u64");
        summary.unpacked_size_bytes = *next;
    }
    summary.index_sha256 = written.index_sha256;
    summary.sha256 = written.file_sha256.value_or(Sha256Digest{});
    summary.size_bytes = written.file_size;
    return summary;
}

}  // namespace corvesta
