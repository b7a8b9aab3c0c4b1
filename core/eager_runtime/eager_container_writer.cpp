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

#include "core/foundations/checked.hpp"
#include "core/qelbin/eager_streams.hpp"
#include "core/qelbin/qelbin_writer.hpp"

namespace corvesta {

namespace {

std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Little-endian stores at fixed offsets of one record.
class RecordOut {
public:
    explicit RecordOut(std::span<std::uint8_t> out) : out_(out) {}
    template <class T>
    void put(std::size_t offset, T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        assert(offset + sizeof(T) <= out_.size());
        std::memcpy(out_.data() + offset, &value, sizeof(T));  // little-endian host
    }

private:
    std::span<std::uint8_t> out_;
};

// ---------------------------------------------------------------------------
// Record encoders, one per record layout.  Offsets not written stay zero.

void encode_current(const EagerPlanCurrentRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.id);
    out.put(4, r.component_start);  // unaligned u64
    out.put(12, r.component_count);
    out.put(16, r.momentum_slot);
    out.put(20, r.is_source);
}

void encode_value(const EagerPlanValueRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.slot);
    out.put(4, r.current_id);
    out.put(8, r.component_start);
    out.put(16, r.component_count);
    out.put(20, static_cast<std::uint8_t>(r.kind));
}

void encode_momentum(const EagerPlanMomentumRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.slot_id);
    out.put(4, r.bitset_id);
    out.put(8, r.component_start);
    out.put(16, r.component_count);
}

void encode_source(const EagerPlanSourceRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.source_id);
    out.put(4, r.current_id);
    out.put(8, r.value_slot);
    out.put(12, r.external_label);
    out.put(16, r.input_momentum_slot);
    out.put(20, r.source_ir_id);
    out.put(24, r.crossing_ir_id);
    out.put(28, r.crossing_factor_id);
    out.put(32, r.declared_state_index);
}

void encode_parameter(const EagerPlanParameterRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.id);
    out.put(4, r.name_string_id);
    out.put(8, r.kind_string_id);
    out.put(12, r.default_factor_id);
    out.put(16, r.runtime_name_string_id);
    out.put(20, r.complex_component);
    out.put(24, r.derived);
}

void encode_stage(const EagerPlanStageRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.stage_index);
    out.put(4, r.stage_subset_size);
    out.put(8, r.invocation_start);
    out.put(16, r.invocation_count);
    out.put(24, r.attachment_start);
    out.put(32, r.attachment_count);
    out.put(40, r.finalization_start);
    out.put(48, r.finalization_count);
}

void encode_coupling(const EagerPlanCouplingRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.id);
    out.put(4, r.real_parameter_id);
    out.put(8, r.imaginary_parameter_id);
    out.put(12, r.constant_factor_id);
}

void encode_invocation(const EagerPlanInvocationRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.group_id);
    out.put(4, r.kernel_id);
    out.put(8, r.first_input_slot);
    out.put(12, r.second_input_slot);
    out.put(16, r.first_momentum_slot);
    out.put(20, r.second_momentum_slot);
    out.put(24, r.coupling_id);
    out.put(28, r.output_factor_source);
    out.put(32, r.attachment_start);
    out.put(40, r.attachment_count);
    out.put(48, r.selector_domain_id);
}

void encode_attachment(const EagerPlanAttachmentRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.interaction_id);
    out.put(4, r.result_current_id);
    out.put(8, r.color_factor_id);
    out.put(12, r.evaluation_factor_id);
    out.put(16, r.kernel_normalization_factor_id);
    out.put(20, r.representative_evaluation_factor_id);
    out.put(24, r.selector_domain_id);
}

void encode_finalization(const EagerPlanFinalizationRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.propagator_kernel_id);
    out.put(4, r.current_id);
    out.put(8, r.current_value_slot);
    out.put(12, r.propagated_value_slot);
    out.put(16, r.momentum_slot);
    out.put(20, r.current_domain_id);
    out.put(24, r.propagated_domain_id);
}

void encode_closure(const EagerPlanClosureRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.root_id);
    out.put(4, r.kernel_id);
    out.put(8, r.first_value_slot);
    out.put(12, r.second_value_slot);
    out.put(16, r.amplitude_root_id);
    out.put(20, r.coherent_group_id);
    out.put(24, r.coupling_id);
    out.put(28, r.coupling_factor_id);
    out.put(32, r.output_factor_source);
    out.put(36, r.color_factor_id);
    out.put(40, r.kernel_normalization_factor_id);
    out.put(44, r.coefficient_start);  // unaligned u64
    out.put(52, r.coefficient_count);  // unaligned u64
    out.put(60, r.selector_domain_id);
}

void encode_direct_coefficient(const EagerPlanDirectCoefficientRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.contraction_ir_id);
    out.put(4, r.component_index);
    out.put(8, r.factor_id);
}

void encode_selector_domain(const EagerPlanSelectorDomainRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.member_start);
    out.put(8, r.member_count);
}

void encode_range(const EagerSequenceRange& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.start);
    out.put(8, r.count);
}

void encode_helicity_selector(const EagerPlanHelicitySelectorRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.id);
    out.put(4, r.values_sequence_id);
    out.put(8, r.representative_sequence_id);
    out.put(12, r.coefficient_factor_id);
    out.put(16, r.computed);
    out.put(17, r.structural_zero);
}

void encode_color_selector(const EagerPlanColorSelectorRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.id);
    out.put(4, r.word_sequence_id);
    out.put(8, r.representative_word_sequence_id);
    out.put(12, r.coefficient_factor_id);
    out.put(16, r.computed);
}

void encode_reduction_group(const EagerPlanReductionGroupRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.group_id);
    out.put(8, r.root_entry_start);
    out.put(16, r.root_entry_count);
    out.put(24, r.member_entry_start);
    out.put(32, r.member_entry_count);
    out.put(40, r.helicity_weight_factor_id);
    out.put(44, r.all_sector_weight_factor_id);
}

void encode_reduction_entry(const EagerPlanReductionEntryRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, static_cast<std::uint8_t>(r.kind));
    out.put(4, r.group_id);
    out.put(8, r.operand_0);
    out.put(12, r.operand_1);
    out.put(16, r.operand_2);
    out.put(20, r.operand_3);
}

void encode_exact_factor(const EagerPlanExactFactorRow& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.id);
    out.put(8, std::bit_cast<std::uint64_t>(r.real));  // exact bit pattern
    out.put(16, std::bit_cast<std::uint64_t>(r.imaginary));
    out.put(24, r.canonical_string_id);
    out.put(28, r.exact_source);
    out.put(32, r.exact_ir_id);
    out.put(36, r.source_ir_id);
}

void encode_u32_record(const std::uint32_t& value, std::span<std::uint8_t> bytes) {
    assert(bytes.size() == 4);
    RecordOut(bytes).put(0, value);
}

void encode_i32_record(const std::int32_t& value, std::span<std::uint8_t> bytes) {
    assert(bytes.size() == 4);
    RecordOut(bytes).put(0, value);  // its four bytes, two's complement
}

void encode_u64_record(const std::uint64_t& value, std::span<std::uint8_t> bytes) {
    assert(bytes.size() == 8);
    RecordOut(bytes).put(0, value);
}

void encode_retained_table(const EagerRetainedTableRecord& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.table_id);
    out.put(4, r.name_id);
    out.put(8, r.row_count);
    out.put(16, r.first_column);
    out.put(24, r.column_count);
}

void encode_retained_column(const EagerRetainedColumnRecord& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, r.table_id);
    out.put(4, r.column_index);
    out.put(8, r.name_id);
    out.put(12, r.value_kind);
    out.put(16, r.values_per_row);
    out.put(24, r.first_value);
    out.put(32, r.value_count);
}

void encode_metadata(const EagerMetadataRecord& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    out.put(0, std::uint32_t{1});  // serialization schema
    out.put(4, std::uint16_t{1});  // serialization revision
    // Identity item k is identity catalogue entry k.
    for (std::uint32_t k = 0; k < 7; ++k) out.put(8 + 4 * k, k);
    out.put(36, std::uint32_t{7});
    const std::array<std::uint64_t, 21> words{
        r.retained_column_count,
        r.current_component_count,
        r.value_component_count,
        r.momentum_component_count,
        r.color_contraction_entry_start,
        r.color_contraction_entry_count,
        r.string_count,
        r.exact_ir_count,
        r.semantic_limitation_count,
        r.retained_table_count,
        r.current_count,
        r.value_count,
        r.momentum_count,
        r.source_count,
        r.stage_count,
        r.invocation_count,
        r.closure_count,
        r.direct_coefficient_count,
        r.helicity_selector_count,
        r.color_selector_count,
        r.exact_factor_count,
    };
    for (std::size_t k = 0; k < words.size(); ++k) out.put(40 + 8 * k, words[k]);
}

void encode_inspection_summary(const EagerInspectionSummaryRecord& r, std::span<std::uint8_t> bytes) {
    RecordOut out(bytes);
    for (std::size_t k = 0; k < r.counts.size(); ++k) out.put(8 * k, r.counts[k]);
}

// ---------------------------------------------------------------------------

void append_member(EagerMemberList& members, std::string_view path, const EagerRuntimeSectionHeader& header,
                   std::unique_ptr<QelbinByteSource> stream, QelbinMemberKind member_kind) {
    members.push_back(EagerMemberDescriptor{
        .path = std::string(path),
        .reader = std::make_unique<EagerSectionReader>(header, std::move(stream)),
        .member_kind = member_kind,
    });
}

Status check_payload_fits(std::uint64_t count, std::uint32_t record_size) {
    if (count > kU64Max / record_size) return fail_invalid_argument("eager section payload length exceeds u64");
    return {};
}

template <class Record, EagerRecordEncoder<Record> Encode>
Status push_records(EagerMemberList& members, std::string_view path, EagerRuntimeSectionKind section_kind,
                    std::uint32_t record_size, QelbinMemberKind member_kind, std::span<const Record> rows) {
    CORVESTA_TRY(check_payload_fits(rows.size(), record_size));
    append_member(members, path, EagerRuntimeSectionHeader::make(section_kind, record_size, rows.size()),
                  std::make_unique<EagerRecordStream>(EagerRecordStream::over<Record, Encode>(rows, record_size)),
                  member_kind);
    return {};
}

// A plain-array member of values streamed from their slices, after checking
// that the slices hold exactly the declared number of values.
template <class T>
Status push_checked_segments(EagerMemberList& members, std::string_view path, const EagerValueList<T>& values) {
    std::uint64_t encoded = 0;
    for (const auto& segment : values.segments) {
        if (segment.size() > kU64Max - encoded) return fail_serialization("segmented primitive count exceeds u64");
        encoded += segment.size();
    }
    if (encoded != values.declared_count)
        return fail_serialization(
            fmt::format("segmented primitive count mismatch: declared {}, encoded {}", values.declared_count, encoded));
    constexpr auto record_size = static_cast<std::uint32_t>(sizeof(T));
    CORVESTA_TRY(check_payload_fits(values.declared_count, record_size));
    append_member(
        members, path,
        EagerRuntimeSectionHeader::make(EagerRuntimeSectionKind::Metadata, record_size, values.declared_count),
        std::make_unique<EagerSegmentedStream<T>>(values.segments), QelbinMemberKind::EagerRuntimeTable);
    return {};
}

template <class Text>
Result<EagerTextCatalog> catalog_of(std::span<const Text> texts) {
    EagerTextCatalog catalog;
    catalog.ranges.reserve(texts.size());
    catalog.texts.reserve(texts.size());
    for (const Text& text : texts) {
        const std::string_view view(text);
        if (view.size() > kU64Max - catalog.total) return fail_serialization("text catalog byte count exceeds u64");
        catalog.ranges.push_back(EagerSequenceRange{.start = catalog.total, .count = view.size()});
        catalog.texts.push_back(text_bytes(view));
        catalog.total += view.size();
    }
    return catalog;
}

}  // namespace

Result<EagerTextCatalog> make_eager_text_catalog(std::span<const std::string_view> texts) { return catalog_of(texts); }

Result<EagerRetainedMembersData> build_eager_retained_members_data(std::span<const RetainedEagerTable> tables) {
    std::size_t column_total = 0;
    for (const RetainedEagerTable& table : tables) {
        if (table.columns.size() > SIZE_MAX - column_total)
            return fail_serialization("retained column count exceeds usize");
        column_total += table.columns.size();
    }

    EagerRetainedMembersData data;
    {
        // Names in consumption order: a table's name, then its column names.
        std::vector<std::string_view> names;
        names.reserve(tables.size() + column_total);
        for (const RetainedEagerTable& table : tables) {
            names.push_back(table.name);
            for (const RetainedEagerColumn& column : table.columns) names.push_back(column.name);
        }
        data.names = CORVESTA_TRY(catalog_of(std::span<const std::string_view>(names)));
    }
    data.tables.reserve(tables.size());
    data.columns.reserve(column_total);

    std::uint64_t name_id = 0;
    const auto take_name_id = [&]() -> Result<std::uint32_t> {
        // UINT32_MAX is the missing sentinel and never a name ID.
        if (name_id >= kU32Max) return fail_serialization("retained name count exceeds u32");
        return static_cast<std::uint32_t>(name_id++);
    };
    std::array<std::uint64_t, 6> value_totals{};  // indexed by value kind 1..5
    for (std::size_t t = 0; t < tables.size(); ++t) {
        const RetainedEagerTable& table = tables[t];
        if (t > kU32Max) return fail_serialization("retained table ID exceeds u32");
        const auto table_id = static_cast<std::uint32_t>(t);
        const std::uint32_t table_name_id = CORVESTA_TRY(take_name_id());
        const std::uint64_t first_column = data.columns.size();
        for (std::size_t c = 0; c < table.columns.size(); ++c) {
            const RetainedEagerColumn& column = table.columns[c];
            const std::uint32_t column_name_id = CORVESTA_TRY(take_name_id());
            const auto value_kind = static_cast<std::uint8_t>(column.values.index() + 1);
            const std::uint64_t count =
                std::visit([](const auto& v) -> std::uint64_t { return v.size(); }, column.values);
            const std::uint64_t first_value = value_totals[value_kind];
            if (count > kU64Max - first_value) return fail_serialization("retained value count exceeds u64");
            value_totals[value_kind] = first_value + count;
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
        data.tables.push_back(EagerRetainedTableRecord{
            .table_id = table_id,
            .name_id = table_name_id,
            .row_count = table.row_count,
            .first_column = first_column,
            .column_count = table.columns.size(),
        });
    }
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
    const Paths* paths = nullptr;
    for (const Paths& candidate : kPaths)
        if (candidate.prefix == prefix) paths = &candidate;
    if (paths == nullptr) return fail_internal(fmt::format("unknown eager text catalog prefix: {}", prefix));
    CORVESTA_TRY(
        push_eager_u128_records_member(members, paths->ranges, catalog.ranges, QelbinMemberKind::EagerRuntimeMetadata));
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

Status push_eager_retained_members(EagerMemberList& members, const EagerRetainedMembersData& retained) {
    CORVESTA_TRY(push_eager_text_catalog_members(members, "retained/names", retained.names));
    CORVESTA_TRY((push_records<EagerRetainedTableRecord, encode_retained_table>(
        members, "retained/tables.bin", EagerRuntimeSectionKind::Metadata, 40, QelbinMemberKind::EagerRuntimeTable,
        retained.tables)));
    CORVESTA_TRY((push_records<EagerRetainedColumnRecord, encode_retained_column>(
        members, "retained/columns.bin", EagerRuntimeSectionKind::Metadata, 40, QelbinMemberKind::EagerRuntimeTable,
        retained.columns)));
    CORVESTA_TRY(push_checked_segments(members, "retained/values-u8.bin", retained.u8_values));
    CORVESTA_TRY(push_checked_segments(members, "retained/values-u32.bin", retained.u32_values));
    CORVESTA_TRY(push_segmented_primitive_member(members, "retained/values-u64.bin", retained.u64_values));
    CORVESTA_TRY(push_checked_segments(members, "retained/values-i32.bin", retained.i32_values));
    return push_segmented_primitive_member(members, "retained/values-f64-bits.bin", retained.f64_values);
}

Status push_eager_metadata_member(EagerMemberList& members, const EagerMetadataRecord& metadata) {
    return push_records<EagerMetadataRecord, encode_metadata>(
        members, "metadata/core.bin", EagerRuntimeSectionKind::Metadata, 224, QelbinMemberKind::EagerRuntimeMetadata,
        std::span(&metadata, 1));
}

#define CORVESTA_EAGER_TABLE_PUSHER(function, Row, encoder, path, section_kind, record_size)                 \
    Status function(EagerMemberList& members, std::span<const Row> rows) {                                   \
        return push_records<Row, encoder>(members, path, EagerRuntimeSectionKind::section_kind, record_size, \
                                          QelbinMemberKind::EagerRuntimeTable, rows);                        \
    }

CORVESTA_EAGER_TABLE_PUSHER(push_eager_currents_member, EagerPlanCurrentRow, encode_current, "tables/currents.bin",
                            CurrentLayout, 24)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_values_member, EagerPlanValueRow, encode_value, "tables/values.bin", ValueLayout,
                            24)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_momenta_member, EagerPlanMomentumRow, encode_momentum, "tables/momenta.bin",
                            MomentumLayout, 24)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_sources_member, EagerPlanSourceRow, encode_source, "tables/sources.bin",
                            SourceFill, 40)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_parameters_member, EagerPlanParameterRow, encode_parameter,
                            "tables/parameters.bin", ParameterLayout, 32)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_stages_member, EagerPlanStageRow, encode_stage, "tables/stages.bin", Stages, 56)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_couplings_member, EagerPlanCouplingRow, encode_coupling, "tables/couplings.bin",
                            Couplings, 16)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_invocations_member, EagerPlanInvocationRow, encode_invocation,
                            "tables/invocations.bin", Invocations, 56)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_attachments_member, EagerPlanAttachmentRow, encode_attachment,
                            "tables/attachments.bin", Attachments, 28)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_finalizations_member, EagerPlanFinalizationRow, encode_finalization,
                            "tables/finalizations.bin", Finalizations, 28)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_closures_member, EagerPlanClosureRow, encode_closure, "tables/closures.bin",
                            Closures, 64)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_direct_coefficients_member, EagerPlanDirectCoefficientRow,
                            encode_direct_coefficient, "tables/direct-coefficients.bin", Closures, 16)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_selector_domains_member, EagerPlanSelectorDomainRow, encode_selector_domain,
                            "selectors/domains.bin", SelectorDomains, 16)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_selector_helicities_member, EagerPlanHelicitySelectorRow,
                            encode_helicity_selector, "selectors/helicities.bin", SelectorDomains, 24)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_selector_colors_member, EagerPlanColorSelectorRow, encode_color_selector,
                            "selectors/colors.bin", SelectorDomains, 24)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_reduction_groups_member, EagerPlanReductionGroupRow, encode_reduction_group,
                            "reductions/groups.bin", ReductionGroups, 48)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_reduction_entries_member, EagerPlanReductionEntryRow, encode_reduction_entry,
                            "reductions/entries.bin", ReductionEntries, 24)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_exact_factors_member, EagerPlanExactFactorRow, encode_exact_factor,
                            "catalogs/exact-factors.bin", ExactFactors, 40)
CORVESTA_EAGER_TABLE_PUSHER(push_eager_i32_sequence_values_member, std::int32_t, encode_i32_record,
                            "catalogs/i32-sequences/values.bin", Metadata, 4)

#undef CORVESTA_EAGER_TABLE_PUSHER

Status push_eager_inspection_summary_member(EagerMemberList& members, const EagerInspectionSummaryRecord& summary) {
    return push_records<EagerInspectionSummaryRecord, encode_inspection_summary>(
        members, "inspection/summary.bin", EagerRuntimeSectionKind::InspectionSummary, 160,
        QelbinMemberKind::EagerRuntimeMetadata, std::span(&summary, 1));
}

Status push_eager_u128_records_member(EagerMemberList& members, std::string_view path,
                                      std::span<const EagerSequenceRange> ranges, QelbinMemberKind member_kind) {
    return push_records<EagerSequenceRange, encode_range>(members, path, EagerRuntimeSectionKind::Metadata, 16,
                                                          member_kind, ranges);
}

Status push_eager_u32_records_member(EagerMemberList& members, std::string_view path,
                                     std::span<const std::uint32_t> values, EagerRuntimeSectionKind section_kind) {
    return push_records<std::uint32_t, encode_u32_record>(members, path, section_kind, 4,
                                                          QelbinMemberKind::EagerRuntimeTable, values);
}

Status push_eager_u64_records_member(EagerMemberList& members, std::string_view path,
                                     std::span<const std::uint64_t> values) {
    return push_records<std::uint64_t, encode_u64_record>(members, path, EagerRuntimeSectionKind::Metadata, 8,
                                                          QelbinMemberKind::EagerRuntimeTable, values);
}

// ---------------------------------------------------------------------------

Result<EagerContainerSummary> write_eager_plan_v3_container(const EagerPlanV3View& plan,
                                                            const std::filesystem::path& destination) {
    if (plan.abi != kEagerPlanV3Abi)
        return fail_compatibility(fmt::format("cannot serialize unsupported eager plan ABI {}", plan.abi));

    // Everything the member streams borrow lives in this frame until the
    // container is published.
    const std::array<std::string_view, 7> identity_texts{
        kEagerLoweringInputAbi,     plan.abi,         kEagerRuntimeLayoutAbi, kEagerRuntimeLayoutCapability,
        kEagerRuntimeContainerKind, plan.process_key, plan.model_name,
    };
    const EagerTextCatalog identity = CORVESTA_TRY(catalog_of(std::span<const std::string_view>(identity_texts)));
    const EagerRetainedMembersData retained = CORVESTA_TRY(build_eager_retained_members_data(plan.retained_tables));
    const EagerTextCatalog strings = CORVESTA_TRY(catalog_of(plan.string_catalog));
    const EagerTextCatalog exact_ir = CORVESTA_TRY(catalog_of(plan.canonical_ir_catalog));
    const EagerTextCatalog limitations = CORVESTA_TRY(catalog_of(plan.semantic_limitations));

    const EagerMetadataRecord metadata{
        .retained_column_count = retained.columns.size(),
        .current_component_count = plan.current_component_count,
        .value_component_count = plan.value_component_count,
        .momentum_component_count = plan.momentum_component_count,
        .color_contraction_entry_start = plan.color_contraction_entry_start,
        .color_contraction_entry_count = plan.color_contraction_entry_count,
        .string_count = plan.string_catalog.size(),
        .exact_ir_count = plan.canonical_ir_catalog.size(),
        .semantic_limitation_count = plan.semantic_limitations.size(),
        .retained_table_count = plan.retained_tables.size(),
        .current_count = plan.currents.size(),
        .value_count = plan.values.size(),
        .momentum_count = plan.momenta.size(),
        .source_count = plan.sources.size(),
        .stage_count = plan.stages.size(),
        .invocation_count = plan.invocations.size(),
        .closure_count = plan.closures.size(),
        .direct_coefficient_count = plan.direct_coefficients.size(),
        .helicity_selector_count = plan.helicity_selectors.size(),
        .color_selector_count = plan.color_selectors.size(),
        .exact_factor_count = plan.exact_factors.size(),
    };
    const EagerInspectionSummaryRecord inspection{.counts = {
                                                      plan.currents.size(),
                                                      plan.values.size(),
                                                      plan.momenta.size(),
                                                      plan.sources.size(),
                                                      plan.parameters.size(),
                                                      plan.stages.size(),
                                                      plan.couplings.size(),
                                                      plan.invocations.size(),
                                                      plan.attachments.size(),
                                                      plan.finalizations.size(),
                                                      plan.closures.size(),
                                                      plan.direct_coefficients.size(),
                                                      plan.selector_domains.size(),
                                                      plan.selector_memberships.size(),
                                                      plan.helicity_selectors.size(),
                                                      plan.color_selectors.size(),
                                                      plan.reduction_groups.size(),
                                                      plan.reduction_entries.size(),
                                                      plan.exact_factors.size(),
                                                      plan.retained_tables.size(),
                                                  }};

    EagerMemberList members;
    members.reserve(kEagerRuntimeContainerMemberCount);
    CORVESTA_TRY(push_eager_metadata_member(members, metadata));
    CORVESTA_TRY(push_eager_text_catalog_members(members, "metadata/identity", identity));
    CORVESTA_TRY(push_eager_text_catalog_members(members, "catalogs/strings", strings));
    CORVESTA_TRY(push_eager_text_catalog_members(members, "catalogs/exact-ir", exact_ir));
    CORVESTA_TRY(push_eager_text_catalog_members(members, "catalogs/semantic-limitations", limitations));
    CORVESTA_TRY(push_eager_retained_members(members, retained));
    CORVESTA_TRY(push_eager_currents_member(members, plan.currents));
    CORVESTA_TRY(push_eager_values_member(members, plan.values));
    CORVESTA_TRY(push_eager_momenta_member(members, plan.momenta));
    CORVESTA_TRY(push_eager_sources_member(members, plan.sources));
    CORVESTA_TRY(push_eager_parameters_member(members, plan.parameters));
    CORVESTA_TRY(push_eager_stages_member(members, plan.stages));
    CORVESTA_TRY(push_eager_couplings_member(members, plan.couplings));
    CORVESTA_TRY(push_eager_invocations_member(members, plan.invocations));
    CORVESTA_TRY(push_eager_attachments_member(members, plan.attachments));
    CORVESTA_TRY(push_eager_finalizations_member(members, plan.finalizations));
    CORVESTA_TRY(push_eager_closures_member(members, plan.closures));
    CORVESTA_TRY(push_eager_direct_coefficients_member(members, plan.direct_coefficients));
    CORVESTA_TRY(push_eager_selector_domains_member(members, plan.selector_domains));
    CORVESTA_TRY(push_eager_u32_records_member(members, "selectors/memberships.bin", plan.selector_memberships,
                                               EagerRuntimeSectionKind::SelectorMemberships));
    CORVESTA_TRY(push_eager_selector_helicities_member(members, plan.helicity_selectors));
    CORVESTA_TRY(push_eager_selector_colors_member(members, plan.color_selectors));
    CORVESTA_TRY(push_eager_reduction_groups_member(members, plan.reduction_groups));
    CORVESTA_TRY(push_eager_reduction_entries_member(members, plan.reduction_entries));
    CORVESTA_TRY(push_eager_exact_factors_member(members, plan.exact_factors));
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
    assert(members.size() == kEagerRuntimeContainerMemberCount);

    std::vector<QelbinMemberSpec> specs;
    specs.reserve(members.size());
    for (EagerMemberDescriptor& member : members)
        specs.push_back(CORVESTA_TRY(make_qelbin_member_spec(
            member.path, member.member_kind, std::unique_ptr<QelbinByteSource>(std::move(member.reader)))));

    // The published file is hashed through the temporary file's own
    // descriptor before the rename: re-opening the destination afterwards
    // could hash a file that a concurrent publisher put there.
    const QelbinWriteSummary written = CORVESTA_TRY(publish_qelbin_container(
        destination, std::move(specs),
        QelbinPublishOptions{.hash_published_file = true, .hash_label = "published eager QELBIN"}));

    EagerContainerSummary summary;
    summary.member_count = written.entries.size();
    for (const QelbinMemberEntry& entry : written.entries) {
        if (entry.payload_length > kU64Max - summary.unpacked_size_bytes)
            return fail_serialization("eager QELBIN unpacked byte count exceeds u64");
        summary.unpacked_size_bytes += entry.payload_length;
    }
    summary.index_sha256 = written.index_sha256;
    summary.sha256 = written.file_sha256.value_or(Sha256Digest{});
    summary.size_bytes = written.file_size;
    return summary;
}

}  // namespace corvesta
