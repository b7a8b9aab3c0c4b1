// The fields of each decoded member row in record order, widened to u64
// (an i32 by its two's complement), for comparing rows field by field in the
// decoder test and printing them from the probe.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "core/eager_runtime/eager_plan_v3.hpp"

namespace corvesta::eager_test {

// Flattens one decoded row into a vector of u64, so that rows of unlike types can be compared and
// printed by the same code. The row type picks the overload, which lets a template call fields()
// without knowing the table. Expected and decoded rows go through the same overload, so a position
// in the vector stands for the same field on both sides, and a field left out of a list is a field
// no comparison sees. Unsigned members widen implicitly inside the braces, while enumerations,
// signed values and doubles are converted explicitly.
inline std::vector<std::uint64_t> fields(const EagerPlanCurrentRow& r) {
    return {r.id, r.component_start, r.component_count, r.momentum_slot, r.is_source};
}
// Padding bytes have no element here, so a fault in them does not show in a comparison; the
// decoder has to refuse it by itself.
inline std::vector<std::uint64_t> fields(const EagerPlanValueRow& r) {
    return {r.slot, r.current_id, r.component_start, r.component_count, static_cast<std::uint64_t>(r.kind)};
}
inline std::vector<std::uint64_t> fields(const EagerPlanMomentumRow& r) {
    return {r.slot_id, r.bitset_id, r.component_start, r.component_count};
}
inline std::vector<std::uint64_t> fields(const EagerPlanSourceRow& r) {
    return {r.source_id,    r.current_id,     r.value_slot,         r.external_label,      r.input_momentum_slot,
            r.source_ir_id, r.crossing_ir_id, r.crossing_factor_id, r.declared_state_index};
}
// The signed component passes through i64 first, which extends the sign: -1 becomes
// 0xFFFFFFFFFFFFFFFF. Without the casts, a signed value in these braces would be a narrowing
// conversion.
inline std::vector<std::uint64_t> fields(const EagerPlanParameterRow& r) {
    return {r.id,
            r.name_string_id,
            r.kind_string_id,
            r.default_factor_id,
            r.runtime_name_string_id,
            static_cast<std::uint64_t>(static_cast<std::int64_t>(r.complex_component)),
            r.derived};
}
inline std::vector<std::uint64_t> fields(const EagerPlanStageRow& r) {
    return {r.stage_index,      r.stage_subset_size, r.invocation_start,   r.invocation_count,
            r.attachment_start, r.attachment_count,  r.finalization_start, r.finalization_count};
}
inline std::vector<std::uint64_t> fields(const EagerPlanCouplingRow& r) {
    return {r.id, r.real_parameter_id, r.imaginary_parameter_id, r.constant_factor_id};
}
inline std::vector<std::uint64_t> fields(const EagerPlanInvocationRow& r) {
    return {r.group_id,
            r.kernel_id,
            r.first_input_slot,
            r.second_input_slot,
            r.first_momentum_slot,
            r.second_momentum_slot,
            r.coupling_id,
            r.output_factor_source,
            r.attachment_start,
            r.attachment_count,
            r.selector_domain_id};
}
inline std::vector<std::uint64_t> fields(const EagerPlanAttachmentRow& r) {
    return {r.interaction_id,
            r.result_current_id,
            r.color_factor_id,
            r.evaluation_factor_id,
            r.kernel_normalization_factor_id,
            r.representative_evaluation_factor_id,
            r.selector_domain_id};
}
inline std::vector<std::uint64_t> fields(const EagerPlanFinalizationRow& r) {
    return {r.propagator_kernel_id, r.current_id,        r.current_value_slot,  r.propagated_value_slot,
            r.momentum_slot,        r.current_domain_id, r.propagated_domain_id};
}
// The elements follow the order of the row's aggregate initializer, which the hand-written closure
// record in the decoder test relies on to be readable beside its bytes.
inline std::vector<std::uint64_t> fields(const EagerPlanClosureRow& r) {
    return {r.root_id,
            r.kernel_id,
            r.first_value_slot,
            r.second_value_slot,
            r.amplitude_root_id,
            r.coherent_group_id,
            r.coupling_id,
            r.coupling_factor_id,
            r.output_factor_source,
            r.color_factor_id,
            r.kernel_normalization_factor_id,
            r.coefficient_start,
            r.coefficient_count,
            r.selector_domain_id};
}
inline std::vector<std::uint64_t> fields(const EagerPlanDirectCoefficientRow& r) {
    return {r.contraction_ir_id, r.component_index, r.factor_id};
}

inline std::vector<std::uint64_t> fields(const EagerPlanExactFactorRow& r) {  // binary64 by its bits
    // Bits are stricter than comparing doubles: -0.0 stays apart from 0.0, and a NaN equals itself
    // when its bits agree.
    return {r.id,
            std::bit_cast<std::uint64_t>(r.real),
            std::bit_cast<std::uint64_t>(r.imaginary),
            r.canonical_string_id,
            r.exact_source,
            r.exact_ir_id,
            r.source_ir_id};
}
// All four operands are listed whatever the kind, so a stray value in an operand shows up as well.
inline std::vector<std::uint64_t> fields(const EagerPlanReductionEntryRow& r) {
    return {static_cast<std::uint64_t>(r.kind), r.group_id, r.operand_0, r.operand_1, r.operand_2, r.operand_3};
}
inline std::vector<std::uint64_t> fields(const EagerPlanReductionGroupRow& r) {
    return {r.group_id,           r.root_entry_start,          r.root_entry_count,           r.member_entry_start,
            r.member_entry_count, r.helicity_weight_factor_id, r.all_sector_weight_factor_id};
}
inline std::vector<std::uint64_t> fields(const EagerPlanColorSelectorRow& r) {
    return {r.id, r.word_sequence_id, r.representative_word_sequence_id, r.coefficient_factor_id, r.computed};
}
inline std::vector<std::uint64_t> fields(const EagerPlanSelectorDomainRow& r) {
    return {r.member_start, r.member_count};
}
inline std::vector<std::uint64_t> fields(const EagerPlanHelicitySelectorRow& r) {
    return {r.id,       r.values_sequence_id, r.representative_sequence_id, r.coefficient_factor_id,
            r.computed, r.structural_zero};
}
// This overload and the scalar ones below let the ranges and values of the catalogues use the same
// row comparison as the tables.
inline std::vector<std::uint64_t> fields(const EagerSequenceRange& r) { return {r.start, r.count}; }
// The braces choose the initializer-list constructor, so the value 7 gives one element holding 7,
// not seven zeros.
inline std::vector<std::uint64_t> fields(std::uint32_t v) { return {v}; }
inline std::vector<std::uint64_t> fields(std::uint64_t v) { return {v}; }
// The sign is extended as for the parameter row: -3 becomes 0xFFFFFFFFFFFFFFFD.
inline std::vector<std::uint64_t> fields(std::int32_t v) {
    return {static_cast<std::uint64_t>(static_cast<std::int64_t>(v))};
}

}  // namespace corvesta::eager_test
