// The in-memory eager plan (schema "pyvorantel-eager-plan-v3"): the tables
// that the eager lowering produces, the eager runtime container stores one per
// member and the eager lane executes.
//
// Every row type declares its fields in container order with the widths the
// container records use, so a record encoder writes field k at the k-th
// position of its record layout.  u32 identifiers use kAbsentU32 (all bits
// set) as the "absent" sentinel where a field is optional.  The container writer neither
// checks nor changes row contents: inconsistent tables are refused when the
// container is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/foundations/integer_limits.hpp"
#include "core/recurrence/template/output_factor_source.hpp"

namespace corvesta {

inline constexpr std::string_view kEagerPlanV3Abi = "pyvorantel-eager-plan-v3";
inline constexpr std::uint32_t kEagerAbsentId = kAbsentU32;

enum class EagerValueSlotKind : std::uint8_t {
    Source = 1,
    Current = 2,  // unpropagated
    Propagated = 3,
};

enum class EagerReductionEntryKind : std::uint8_t {
    Root = 1,            // amplitude reduction
    SelectorMember = 2,  // selector reduction
    ColorContraction = 3,
};

struct EagerPlanCurrentRow {
    std::uint32_t id = 0;
    std::uint64_t component_start = 0;
    std::uint32_t component_count = 0;
    std::uint32_t momentum_slot = 0;
    std::uint32_t is_source = 0;  // bit 0 marks a source current
};

struct EagerPlanValueRow {
    std::uint32_t slot = 0;
    std::uint32_t current_id = 0;
    std::uint64_t component_start = 0;
    std::uint32_t component_count = 0;
    EagerValueSlotKind kind = EagerValueSlotKind::Source;
};

struct EagerPlanMomentumRow {
    std::uint32_t slot_id = 0;
    std::uint32_t bitset_id = 0;
    std::uint64_t component_start = 0;
    std::uint32_t component_count = 0;
};

struct EagerPlanSourceRow {
    std::uint32_t source_id = 0;
    std::uint32_t current_id = 0;
    std::uint32_t value_slot = 0;
    std::uint32_t external_label = 0;
    std::uint32_t input_momentum_slot = 0;
    std::uint32_t source_ir_id = 0;
    std::uint32_t crossing_ir_id = 0;
    std::uint32_t crossing_factor_id = 0;
    std::uint32_t declared_state_index = 0;
};

// The part of a complex model parameter a parameter row holds, as stored.
enum class ParameterComplexComponent : std::int32_t { None = -1, Real = 0, Imaginary = 1 };

// The stored code as a component; nothing for a code outside the three
// (each reader words its own refusal).
[[nodiscard]] constexpr std::optional<ParameterComplexComponent> parameter_complex_component(
    std::int32_t code) noexcept {
    if (code < -1 || code > 1) return std::nullopt;
    return static_cast<ParameterComplexComponent>(code);
}

struct EagerPlanParameterRow {
    std::uint32_t id = 0;
    std::uint32_t name_string_id = 0;
    std::uint32_t kind_string_id = 0;
    std::uint32_t default_factor_id = 0;
    std::uint32_t runtime_name_string_id = kEagerAbsentId;
    std::int32_t complex_component = -1;  // -1 none, 0 real part, 1 imaginary part
    std::uint32_t derived = 0;            // 0 or 1
};

struct EagerPlanStageRow {
    std::uint32_t stage_index = 0;  // position + 1
    std::uint32_t stage_subset_size = 0;
    std::uint64_t invocation_start = 0;
    std::uint64_t invocation_count = 0;
    std::uint64_t attachment_start = 0;
    std::uint64_t attachment_count = 0;
    std::uint64_t finalization_start = 0;
    std::uint64_t finalization_count = 0;
};

struct EagerPlanCouplingRow {
    std::uint32_t id = 0;
    std::uint32_t real_parameter_id = kEagerAbsentId;
    std::uint32_t imaginary_parameter_id = kEagerAbsentId;
    std::uint32_t constant_factor_id = 0;
};

struct EagerPlanInvocationRow {
    std::uint32_t group_id = 0;
    std::uint32_t kernel_id = 0;
    std::uint32_t first_input_slot = 0;
    std::uint32_t second_input_slot = 0;
    std::uint32_t first_momentum_slot = 0;
    std::uint32_t second_momentum_slot = 0;
    std::uint32_t coupling_id = kEagerAbsentId;
    std::uint8_t output_factor_source = 0;  // 0, 1 or 2
    std::uint64_t attachment_start = 0;
    std::uint64_t attachment_count = 0;
    std::uint32_t selector_domain_id = 0;
};

struct EagerPlanAttachmentRow {
    std::uint32_t interaction_id = 0;
    std::uint32_t result_current_id = 0;
    std::uint32_t color_factor_id = 0;
    std::uint32_t evaluation_factor_id = 0;
    std::uint32_t kernel_normalization_factor_id = 0;
    std::uint32_t representative_evaluation_factor_id = 0;
    std::uint32_t selector_domain_id = 0;
};

struct EagerPlanFinalizationRow {
    std::uint32_t propagator_kernel_id = kEagerAbsentId;
    std::uint32_t current_id = 0;
    std::uint32_t current_value_slot = kEagerAbsentId;
    std::uint32_t propagated_value_slot = kEagerAbsentId;
    std::uint32_t momentum_slot = 0;
    std::uint32_t current_domain_id = 0;
    std::uint32_t propagated_domain_id = 0;
};

struct EagerPlanClosureRow {
    std::uint32_t root_id = 0;
    std::uint32_t kernel_id = kEagerAbsentId;
    std::uint32_t first_value_slot = 0;
    std::uint32_t second_value_slot = 0;
    std::uint32_t amplitude_root_id = 0;
    std::uint32_t coherent_group_id = 0;
    std::uint32_t coupling_id = kEagerAbsentId;
    std::uint32_t coupling_factor_id = 0;
    std::uint8_t output_factor_source = 0;  // 0, 1 or 2
    std::uint32_t color_factor_id = 0;
    std::uint32_t kernel_normalization_factor_id = 0;
    std::uint64_t coefficient_start = 0;
    std::uint64_t coefficient_count = 0;
    std::uint32_t selector_domain_id = 0;
};

struct EagerPlanDirectCoefficientRow {
    std::uint32_t contraction_ir_id = 0;
    std::uint32_t component_index = 0;
    std::uint32_t factor_id = 0;
};

// A domain's range in the membership table (u32 coherent-group ids).
struct EagerPlanSelectorDomainRow {
    std::uint64_t member_start = 0;
    std::uint64_t member_count = 0;
};

struct EagerPlanHelicitySelectorRow {
    std::uint32_t id = 0;
    std::uint32_t values_sequence_id = 0;
    std::uint32_t representative_sequence_id = 0;
    std::uint32_t coefficient_factor_id = 0;
    std::uint8_t computed = 0;
    std::uint8_t structural_zero = 0;
};

struct EagerPlanColorSelectorRow {
    std::uint32_t id = 0;
    std::uint32_t word_sequence_id = 0;
    std::uint32_t representative_word_sequence_id = 0;
    std::uint32_t coefficient_factor_id = 0;
    std::uint8_t computed = 0;
};

struct EagerPlanReductionGroupRow {
    std::uint32_t group_id = 0;
    std::uint64_t root_entry_start = 0;
    std::uint64_t root_entry_count = 0;
    std::uint64_t member_entry_start = 0;
    std::uint64_t member_entry_count = 0;
    std::uint32_t helicity_weight_factor_id = 0;
    std::uint32_t all_sector_weight_factor_id = 0;
};

struct EagerPlanReductionEntryRow {
    EagerReductionEntryKind kind = EagerReductionEntryKind::Root;
    std::uint32_t group_id = 0;
    std::uint32_t operand_0 = 0;
    std::uint32_t operand_1 = 0;
    std::uint32_t operand_2 = 0;
    std::uint32_t operand_3 = 0;
};

struct EagerPlanExactFactorRow {
    std::uint32_t id = 0;
    double real = 0.0;
    double imaginary = 0.0;
    std::uint32_t canonical_string_id = 0;
    std::uint8_t exact_source = 0;  // 0 or 1
    std::uint32_t exact_ir_id = kEagerAbsentId;
    std::uint32_t source_ir_id = kEagerAbsentId;
};

// A (start, count) range into a value catalogue: bitset words, u32 or i32
// sequence values.
struct EagerSequenceRange {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
};

// The values of one retained column, row after row.
using RetainedColumnValues = std::variant<std::vector<std::uint8_t>, std::vector<std::uint32_t>,
                                          std::vector<std::uint64_t>, std::vector<std::int32_t>, std::vector<double>>;

struct RetainedEagerColumn {
    std::string name;
    RetainedColumnValues values;
    std::uint32_t elements_per_row = 1;
};

// A named table of typed columns kept from the lowering for checks and
// descriptions at load time.
struct RetainedEagerTable {
    std::string name;
    std::uint64_t row_count = 0;
    std::vector<RetainedEagerColumn> columns;
};

// What a plan carries unchanged from the lowering's input: the process and
// model it is for, its catalogues and the retained tables.
struct EagerPlanHead {
    std::string process_key;
    std::string model_name;
    std::vector<std::string> string_catalog;
    std::vector<std::string> canonical_ir_catalog;
    std::vector<std::string> semantic_limitations;
    std::vector<RetainedEagerTable> retained_tables;
};

struct EagerPlanV3 : EagerPlanHead {
    std::vector<EagerPlanCurrentRow> currents;
    std::vector<EagerPlanValueRow> values;
    std::vector<EagerPlanMomentumRow> momenta;
    std::vector<EagerPlanSourceRow> sources;
    std::vector<EagerPlanParameterRow> parameters;
    std::vector<EagerPlanStageRow> stages;
    std::vector<EagerPlanCouplingRow> couplings;
    std::vector<EagerPlanInvocationRow> invocations;
    std::vector<EagerPlanAttachmentRow> attachments;
    std::vector<EagerPlanFinalizationRow> finalizations;
    std::vector<EagerPlanClosureRow> closures;
    std::vector<EagerPlanDirectCoefficientRow> direct_coefficients;
    std::vector<EagerPlanSelectorDomainRow> selector_domains;
    std::vector<std::uint32_t> selector_memberships;  // coherent-group ids
    std::vector<EagerPlanHelicitySelectorRow> helicity_selectors;
    std::vector<EagerPlanColorSelectorRow> color_selectors;
    std::vector<EagerPlanReductionGroupRow> reduction_groups;
    std::vector<EagerPlanReductionEntryRow> reduction_entries;
    std::vector<EagerPlanExactFactorRow> exact_factors;
    std::vector<EagerSequenceRange> bitset_ranges;
    std::vector<std::uint64_t> bitset_populations;
    std::vector<std::uint64_t> bitset_words;
    std::vector<EagerSequenceRange> u32_sequence_ranges;
    std::vector<std::uint32_t> u32_sequence_values;
    std::vector<EagerSequenceRange> i32_sequence_ranges;
    std::vector<std::int32_t> i32_sequence_values;

    std::uint64_t current_component_count = 0;
    std::uint64_t value_component_count = 0;
    std::uint64_t momentum_component_count = 0;
    // Reduction entries are the entries built from reduction members
    // followed by the colour-contraction entries; the first count is where
    // the colour-contraction range starts.
    std::uint64_t color_contraction_entry_start = 0;
    std::uint64_t color_contraction_entry_count = 0;
};

// The borrowed, read-only view of a plan that the container writer
// serialises.  It copies nothing; the plan must outlive it unchanged.
struct EagerPlanV3View {
    std::string_view abi = kEagerPlanV3Abi;
    std::string_view process_key;
    std::string_view model_name;
    std::span<const std::string> string_catalog;
    std::span<const std::string> canonical_ir_catalog;
    std::span<const std::string> semantic_limitations;
    std::span<const RetainedEagerTable> retained_tables;

    std::span<const EagerPlanCurrentRow> currents;
    std::span<const EagerPlanValueRow> values;
    std::span<const EagerPlanMomentumRow> momenta;
    std::span<const EagerPlanSourceRow> sources;
    std::span<const EagerPlanParameterRow> parameters;
    std::span<const EagerPlanStageRow> stages;
    std::span<const EagerPlanCouplingRow> couplings;
    std::span<const EagerPlanInvocationRow> invocations;
    std::span<const EagerPlanAttachmentRow> attachments;
    std::span<const EagerPlanFinalizationRow> finalizations;
    std::span<const EagerPlanClosureRow> closures;
    std::span<const EagerPlanDirectCoefficientRow> direct_coefficients;
    std::span<const EagerPlanSelectorDomainRow> selector_domains;
    std::span<const std::uint32_t> selector_memberships;
    std::span<const EagerPlanHelicitySelectorRow> helicity_selectors;
    std::span<const EagerPlanColorSelectorRow> color_selectors;
    std::span<const EagerPlanReductionGroupRow> reduction_groups;
    std::span<const EagerPlanReductionEntryRow> reduction_entries;
    std::span<const EagerPlanExactFactorRow> exact_factors;
    std::span<const EagerSequenceRange> bitset_ranges;
    std::span<const std::uint64_t> bitset_populations;
    std::span<const std::uint64_t> bitset_words;
    std::span<const EagerSequenceRange> u32_sequence_ranges;
    std::span<const std::uint32_t> u32_sequence_values;
    std::span<const EagerSequenceRange> i32_sequence_ranges;
    std::span<const std::int32_t> i32_sequence_values;

    std::uint64_t current_component_count = 0;
    std::uint64_t value_component_count = 0;
    std::uint64_t momentum_component_count = 0;
    std::uint64_t color_contraction_entry_start = 0;
    std::uint64_t color_contraction_entry_count = 0;
};

[[nodiscard]] EagerPlanV3View eager_plan_v3_view(const EagerPlanV3& plan) noexcept;

}  // namespace corvesta
