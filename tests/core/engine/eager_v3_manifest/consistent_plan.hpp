// A small eager plan whose tables reference one another consistently (the
// reference checks accept it), the execution manifest that describes its
// container, and a kernel pack holding its one vertex kernel: the base of
// the one-edit tables of the plan decoding tests.
//
// Two source currents on two momenta feed one invocation (vertex kernel 5)
// into a third current, finalized without a propagator and closed directly
// against the first source; one coherent group (7) owns an amplitude and a
// selector entry, and one colour-contraction entry pairs the group with
// itself.
#pragma once

#include <cstdint>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_kernel_pack.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_manifest.hpp"

namespace corvesta::eager_test {

inline constexpr std::uint32_t kVertexKernel = 5;

inline EagerPlanV3 consistent_plan() {
    constexpr std::uint32_t absent = kEagerAbsentId;
    EagerPlanV3 p;
    p.process_key = "ee_mumu";
    p.model_name = "qed";
    p.string_catalog = {"1", "alpha"};
    p.canonical_ir_catalog = {"{}", "{\"source\": null}"};
    p.semantic_limitations = {"exact factors are binary64 projections"};
    p.momenta = {{0, 0, 0, 4}, {1, 1, 4, 4}};
    p.bitset_ranges = {{0, 1}, {1, 1}};
    p.bitset_words = {1, 2};
    p.bitset_populations = {1, 1};
    p.currents = {{0, 0, 4, 0, 1}, {1, 4, 4, 1, 1}, {2, 8, 4, 0, 0}};
    p.values = {{0, 0, 0, 4, EagerValueSlotKind::Source},
                {1, 1, 4, 4, EagerValueSlotKind::Source},
                {2, 2, 8, 4, EagerValueSlotKind::Current}};
    p.sources = {{0, 0, 0, 1, 0, 0, 1, 0, 0}, {1, 1, 1, 2, 1, 0, 1, 0, 1}};
    p.parameters = {{0, 1, 0, 0, absent, -1, 0}};
    p.stages = {{1, 2, 0, 1, 0, 1, 0, 1}};
    p.couplings = {{0, 0, absent, 0}};
    p.invocations = {{0, kVertexKernel, 0, 1, 0, 1, 0, 1, 0, 1, 0}};
    p.attachments = {{0, 2, 0, 0, 0, 0, 0}};
    p.finalizations = {{absent, 2, 2, absent, 0, 0, 0}};
    p.closures = {{0, absent, 2, 0, 0, 7, absent, 0, 0, 0, 0, 0, 1, 0}};
    p.direct_coefficients = {{0, 0, 0}};
    p.selector_domains = {{0, 1}};
    p.selector_memberships = {7};
    p.i32_sequence_ranges = {{0, 2}};
    p.i32_sequence_values = {1, -1};
    p.helicity_selectors = {{0, 0, 0, 0, 1, 0}};
    p.u32_sequence_ranges = {{0, 1}};
    p.u32_sequence_values = {3};
    p.color_selectors = {{0, 0, 0, 0, 1}};
    p.reduction_groups = {{7, 0, 1, 1, 1, 0, 0}};
    p.reduction_entries = {{EagerReductionEntryKind::Root, 7, 0, 0, 0, 0},
                           {EagerReductionEntryKind::SelectorMember, 7, 0, 0, 0, 0},
                           {EagerReductionEntryKind::ColorContraction, 0, 7, 7, 0, absent}};
    p.exact_factors = {{0, 1.0, 0.0, 0, 0, absent, absent}};
    p.current_component_count = 12;
    p.value_component_count = 12;
    p.momentum_component_count = 8;
    p.color_contraction_entry_start = 2;
    p.color_contraction_entry_count = 1;
    RetainedEagerTable metadata{.name = "metadata", .row_count = 1, .columns = {}};
    metadata.columns.push_back({.name = "normalization_ir_id", .values = std::vector<std::uint32_t>{0}});
    p.retained_tables = {std::move(metadata)};
    return p;
}

// The execution manifest's counts and identity as the generator writes
// them, read back from the container's own summary and metadata records.
inline eager_v3::EagerV3ExecutionManifest manifest_of(const QelbinContainer& c, const EagerPlanV3& plan) {
    const auto f = eager_v3::read_eager_inspection_summary(c).value();
    const auto w = eager_v3::read_eager_metadata(c).value();
    eager_v3::EagerV3ExecutionManifest m;
    m.key = plan.process_key;
    auto& i = m.plan.inspection_summary;
    i.model_name = plan.model_name;
    i.current_count = f[0], i.value_count = f[1], i.momentum_count = f[2], i.source_count = f[3];
    i.parameter_count = f[4], i.stage_count = f[5], i.coupling_count = f[6], i.invocation_count = f[7];
    i.attachment_count = f[8], i.finalization_count = f[9], i.closure_count = f[10];
    i.selector_domain_count = f[12], i.reduction_group_count = f[16], i.reduction_entry_count = f[17];
    i.retained_table_count = f[19];
    i.current_component_count = w[1], i.value_component_count = w[2], i.momentum_component_count = w[3];
    m.dag_summary.interaction_count = 1;
    m.runtime_options.point_tile_size = 64;
    m.runtime_options.workspace_mib = 64;
    return m;
}

inline kernel_pack::PreparedKernelInputManifest pack_input(const char* role, std::uint32_t component) {
    return {
        .role = role, .component = component, .symbol = "x", .model_parameter_name = {}, .model_parameter_index = {}};
}

// Vertex kernel 5 (with a block variant of 4), a propagator kernel 6 that
// no row names, and a model-parameter kernel.
inline kernel_pack::PreparedKernelPackManifest consistent_pack() {
    kernel_pack::PreparedKernelPackManifest pack;
    kernel_pack::PreparedKernelManifest vertex;
    vertex.kernel_id = kVertexKernel;
    vertex.contract_kind = "vertex";
    vertex.output_arity = 4;
    vertex.input_contracts = {pack_input("left-current", 0), pack_input("right-current", 1)};
    kernel_pack::PreparedKernelManifest propagator = vertex;
    propagator.kernel_id = 6;
    propagator.contract_kind = "propagator";
    kernel_pack::PreparedKernelManifest derivation;
    derivation.kernel_id = 9;
    derivation.contract_kind = "model-parameter";
    pack.kernels = {vertex, propagator, derivation};
    kernel_pack::PreparedKernelVariantManifest block;
    block.base_kernel_id = kVertexKernel;
    block.block_size = 4;
    pack.kernel_variants = {block};
    return pack;
}

}  // namespace corvesta::eager_test
