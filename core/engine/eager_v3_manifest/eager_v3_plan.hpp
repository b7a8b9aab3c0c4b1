// The decoded eager plan: every member of an opened and verified eager
// runtime container read into the plan tables, every count that the
// container stores twice compared, the catalogues' ranges and populations
// checked, every reference between the tables checked, and the few values
// the executable plan derives from the tables (amplitude count, component
// widths, parameter count, workspace size) computed once.
//
// The tables live in the same `EagerPlanV3` record that the lowering fills
// and the container writer serialises, so that whatever reads a plan reads a
// decoded one the same way. Its `retained_tables` stay empty here: the
// decoded retained tables keep the values of a few columns only and are
// kept beside it.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_kernel_pack.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_manifest.hpp"
#include "core/foundations/error.hpp"
#include "core/qelbin/qelbin_reader.hpp"

namespace corvesta::eager_v3 {

struct DecodedEagerPlanV3 {
    // Tables, catalogues, process key and model name, the three component
    // totals and the colour-contraction entry range of the metadata record.
    EagerPlanV3 plan;
    std::vector<RetainedEagerTable> retained_tables;
    // The specs of the pack's kernels that an invocation, finalization or
    // closure names, in pack order.
    std::vector<PreparedKernelSpec> kernel_specs;
    std::vector<std::uint32_t> value_component_counts;     // one per value slot
    std::vector<std::uint32_t> momentum_component_counts;  // one per momentum
    std::vector<std::uint32_t> current_component_counts;   // one per current
    std::uint32_t parameter_count = 0;
    std::uint32_t amplitude_count = 0;  // largest closure amplitude index + 1
    std::uint64_t point_tile_size = 0;
    std::uint64_t workspace_bytes = 0;
};

// The whole decode of a container that `check_eager_runtime_container` has
// verified against `manifest`; `pack` is the artifact's validated prepared
// kernel pack. The first failure is returned and nothing partial is kept.
[[nodiscard]] Result<DecodedEagerPlanV3> decode_eager_plan_v3_container(const QelbinContainer& container,
                                                                        const EagerV3ExecutionManifest& manifest,
                                                                        const PreparedKernelPackManifest& pack);

// Every reference between the tables of `plan` and into its catalogues, the
// dense numbering of the identified tables, the contiguous ranges that cut
// child tables, the component layouts against the plan's component totals,
// the colour-contraction range and the kernels' roles. Invocation
// evaluation groups lie below `evaluation_group_bound` (the manifest DAG's
// interaction count). Reads only; the first failure is returned.
[[nodiscard]] Status check_eager_plan_references(const EagerPlanV3& plan, std::uint64_t evaluation_group_bound,
                                                 std::span<const PreparedKernelSpec> kernel_specs);

// What a loader of the reduction members alone holds: the selectors, groups
// and entries, the colour-contraction range of the metadata record, the
// number of exact factors and the ids of the sequences it projected.
struct EagerReductionReferences {
    std::uint64_t color_contraction_entry_start = 0;
    std::uint64_t color_contraction_entry_count = 0;
    std::uint64_t exact_factor_count = 0;
    std::span<const EagerPlanHelicitySelectorRow> helicity_selectors;
    std::span<const EagerPlanColorSelectorRow> color_selectors;
    std::span<const EagerPlanReductionGroupRow> reduction_groups;
    std::span<const EagerPlanReductionEntryRow> reduction_entries;
    const std::set<std::uint32_t>& i32_sequence_ids;
    const std::set<std::uint32_t>& u32_sequence_ids;
};
// The reduction half of the reference checks, with the selector entries'
// helicity and colour selectors checked as well; sequence ids must be ones
// projected (Integrity "{} {} is absent from the referenced catalog
// projection").
[[nodiscard]] Status check_eager_reduction_references(const EagerReductionReferences& references);

// Every kernel id the invocations, finalizations and closures name (the
// absent id skipped), ascending.
[[nodiscard]] std::set<std::uint32_t> collect_referenced_kernel_ids(
    std::span<const EagerPlanInvocationRow> invocations, std::span<const EagerPlanFinalizationRow> finalizations,
    std::span<const EagerPlanClosureRow> closures);

}  // namespace corvesta::eager_v3
