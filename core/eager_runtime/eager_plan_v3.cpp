/*
 * Builds the view that the container writer reads from a plan that owns its data. The tables and
 * catalogues are handed over as borrowed ranges, so the plan must outlive the view and keep its
 * contents unchanged while the view is in use.
 */
#include "core/eager_runtime/eager_plan_v3.hpp"

namespace corvesta {

// Binding to a const reference also accepts a temporary plan, whose view must not be used after
// the full expression that created it.
EagerPlanV3View eager_plan_v3_view(const EagerPlanV3& plan) noexcept {
    // Designated initializers must follow the declaration order of the view's fields. A field left
    // out here takes its default value, so a new table has to be added by hand.
    return EagerPlanV3View{
        .abi = kEagerPlanV3Abi,
        .process_key = plan.process_key,
        .model_name = plan.model_name,
        .string_catalog = plan.string_catalog,
        .canonical_ir_catalog = plan.canonical_ir_catalog,
        .semantic_limitations = plan.semantic_limitations,
        .retained_tables = plan.retained_tables,
        .currents = plan.currents,
        .values = plan.values,
        .momenta = plan.momenta,
        .sources = plan.sources,
        .parameters = plan.parameters,
        .stages = plan.stages,
        .couplings = plan.couplings,
        .invocations = plan.invocations,
        .attachments = plan.attachments,
        .finalizations = plan.finalizations,
        .closures = plan.closures,
        .direct_coefficients = plan.direct_coefficients,
        .selector_domains = plan.selector_domains,
        .selector_memberships = plan.selector_memberships,
        .helicity_selectors = plan.helicity_selectors,
        .color_selectors = plan.color_selectors,
        .reduction_groups = plan.reduction_groups,
        .reduction_entries = plan.reduction_entries,
        .exact_factors = plan.exact_factors,
        .bitset_ranges = plan.bitset_ranges,
        .bitset_populations = plan.bitset_populations,
        .bitset_words = plan.bitset_words,
        .u32_sequence_ranges = plan.u32_sequence_ranges,
        .u32_sequence_values = plan.u32_sequence_values,
        .i32_sequence_ranges = plan.i32_sequence_ranges,
        .i32_sequence_values = plan.i32_sequence_values,
        .current_component_count = plan.current_component_count,
        .value_component_count = plan.value_component_count,
        .momentum_component_count = plan.momentum_component_count,
        .color_contraction_entry_start = plan.color_contraction_entry_start,
        .color_contraction_entry_count = plan.color_contraction_entry_count,
    };
}

}  // namespace corvesta
