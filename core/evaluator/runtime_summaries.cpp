/*
 * Walks a compiled runtime tree recursively to answer questions about it as a whole. Each walk
 * looks at the node's own engine or leaves first, then reaches the children through
 * for_each_nested and merges their results into its own. Capacity figures merge by minimum and
 * maximum, traffic counters by saturating addition, so a huge total sticks at the limit instead of
 * wrapping. The selector profile copy at the end is separate and touches no tree.
 */
#include "core/evaluator/runtime_summaries.hpp"

#include <algorithm>
#include <limits>

#include "core/foundations/checked.hpp"

namespace corvesta::evaluator {

namespace {

// Visits direct children only; callers recurse themselves. The callback cannot stop the visit, so
// a caller that is done early has to keep a flag and return at once on the remaining children.
template <class F>
void for_each_nested(const CompiledRuntimeTreeView& runtime, F&& f) {
    if (runtime.nested) f(*runtime.nested);
    for (const CompiledRuntimeTreeView& child : runtime.nested_list) f(child);
    for (const auto& [key, child] : runtime.nested_map) f(child);
}

bool any_jit(const std::vector<LoadedEvaluatorLeafKind>& leaves) {
    return std::find(leaves.begin(), leaves.end(), LoadedEvaluatorLeafKind::JitApplication) != leaves.end();
}

// Without an engine the result stays all zero, which is neutral in fold_capacity: it adds no
// engine, its minimum counts as absent and its maxima raise nothing.
DirectArenaCapacitySummary own_capacity(const CompiledRuntimeTreeView& runtime) {
    DirectArenaCapacitySummary s;
    if (!runtime.engine) return s;
    const DirectArenaEngineFigures& e = *runtime.engine;
    s.engine_count = 1;
    s.minimum_effective_tile_capacity = e.effective_tile_capacity;
    s.maximum_physical_scalar_values_per_point = e.physical_scalar_values_per_point;
    s.maximum_hot_scalar_values_per_point = e.hot_scalar_values_per_point;
    s.maximum_source_scalar_values_per_point = e.source_scalar_values_per_point;
    s.maximum_reduction_scalar_values_per_point = e.reduction_scalar_values_per_point;
    return s;
}

// Merges one summary into another. Tile capacities 64 and 16 give 16, while 0 and 64 give 64, so a
// subtree without engines does not drag the minimum down to zero.
void fold_capacity(DirectArenaCapacitySummary& into, const DirectArenaCapacitySummary& other) {
    into.engine_count = saturating_add<std::uint64_t>(into.engine_count, other.engine_count);
    // A capacity of 0 counts as absent on either side.
    if (into.minimum_effective_tile_capacity == 0)
        into.minimum_effective_tile_capacity = other.minimum_effective_tile_capacity;
    else if (other.minimum_effective_tile_capacity != 0)
        into.minimum_effective_tile_capacity =
            std::min(into.minimum_effective_tile_capacity, other.minimum_effective_tile_capacity);
    into.maximum_physical_scalar_values_per_point =
        std::max(into.maximum_physical_scalar_values_per_point, other.maximum_physical_scalar_values_per_point);
    into.maximum_hot_scalar_values_per_point =
        std::max(into.maximum_hot_scalar_values_per_point, other.maximum_hot_scalar_values_per_point);
    into.maximum_source_scalar_values_per_point =
        std::max(into.maximum_source_scalar_values_per_point, other.maximum_source_scalar_values_per_point);
    into.maximum_reduction_scalar_values_per_point =
        std::max(into.maximum_reduction_scalar_values_per_point, other.maximum_reduction_scalar_values_per_point);
}

// Converts both parts to double before adding: 2 seconds and 500000000 nanoseconds give 2.5.
double seconds(ProfileDuration d) { return static_cast<double>(d.seconds) + static_cast<double>(d.nanoseconds) / 1e9; }

}  // namespace

bool runtime_uses_jit_applications(const CompiledRuntimeTreeView& runtime) {
    // An engine settles the answer by itself; the leaf lists and children are then not looked at.
    if (runtime.engine) return true;
    if (runtime.stage_evaluator_leaves)
        for (const auto& leaves : *runtime.stage_evaluator_leaves)
            if (any_jit(leaves)) return true;
    if (runtime.amplitude_evaluator_leaves && any_jit(*runtime.amplitude_evaluator_leaves)) return true;
    bool found = false;
    for_each_nested(runtime, [&](const CompiledRuntimeTreeView& child) {
        // Once one child has answered true, the flag spares the recursion into its later siblings.
        if (!found) found = runtime_uses_jit_applications(child);
    });
    return found;
}

// Checks a node's own counters before visiting its children, then sums the subtree. A failure
// anywhere discards the partial summary, so a caller gets either complete totals or an error.
Result<DirectArenaTrafficSummary> check_direct_arena_traffic_profile(const CompiledRuntimeTreeView& runtime) {
    DirectArenaTrafficSummary summary;
    if (runtime.engine) {
        const DirectArenaTrafficCounters& c = runtime.engine->counters;
        const auto nonzero = [](const auto& counters) {
            return std::any_of(counters.begin(), counters.end(), [](std::uint64_t v) { return v != 0; });
        };
        if (nonzero(c.forbidden))
            return fail_integrity("Direct-Arena execution recorded forbidden packet/gather/scatter/remap traffic");
        if (nonzero(c.boundary))
            return fail_integrity("production compiled Direct-Arena profile observed developer boundary traffic");
        summary.capacity = own_capacity(runtime);
        // Plain assignment is enough here because the summary is still empty; the children's
        // figures are added on top further down.
        summary.traffic = c.traffic;
        summary.call_count = c.call_count;
        // The check above lets only zero boundary counters through, so this array and the sums
        // built from it stay zero in a returned summary.
        summary.boundary = c.boundary;
    }
    std::optional<CorvestaError> error;
    for_each_nested(runtime, [&](const CompiledRuntimeTreeView& child) {
        // Keeps the first child's error: later siblings are still offered by the visit but are
        // neither checked nor folded in.
        if (error) return;
        auto nested = check_direct_arena_traffic_profile(child);
        if (!nested) {
            error = std::move(nested).error();
            return;
        }
        fold_capacity(summary.capacity, nested->capacity);
        for (std::size_t i = 0; i < summary.traffic.size(); ++i)
            summary.traffic[i] = saturating_add<std::uint64_t>(summary.traffic[i], nested->traffic[i]);
        summary.call_count = saturating_add<std::uint64_t>(summary.call_count, nested->call_count);
        for (std::size_t i = 0; i < summary.boundary.size(); ++i)
            summary.boundary[i] = saturating_add<std::uint64_t>(summary.boundary[i], nested->boundary[i]);
    });
    if (error) return fail(std::move(*error));
    return summary;
}

// Gives the same figures as the capacity part of a successful traffic check, but reads no counters
// and therefore cannot fail.
DirectArenaCapacitySummary compiled_direct_arena_capacity_summary(const CompiledRuntimeTreeView& runtime) {
    DirectArenaCapacitySummary summary = own_capacity(runtime);
    for_each_nested(runtime, [&](const CompiledRuntimeTreeView& child) {
        fold_capacity(summary, compiled_direct_arena_capacity_summary(child));
    });
    return summary;
}

// Overwrites each profile field instead of adding to it, so a profile used for a second run holds
// that run's figures alone. The gather byte count is derived: 1000 points at 64 bytes each are
// recorded as 64000.
void record_selector_plan_profile(SelectorPlanProfile& profile, const PointSelectorPlanFigures& plan,
                                  ProfileDuration planner, ProfileDuration gather, ProfileDuration scatter,
                                  std::uint64_t gathered_points, std::uint64_t bytes_per_gathered_point,
                                  std::uint64_t scattered_values) {
    profile.selector_planner_time_s = seconds(planner);
    profile.selector_gather_time_s = seconds(gather);
    profile.selector_scatter_time_s = seconds(scatter);
    profile.selector_plan_kind = plan.plan_kind;
    profile.selector_group_sizes = plan.group_sizes;
    profile.selector_reordered_point_count = plan.reordered_point_count;
    profile.selector_simd_lane_width = plan.simd_lane_width;
    profile.selector_simd_occupancy = plan.simd_occupancy;
    profile.selector_gather_point_count = gathered_points;
    // Wrapping multiplication would report a small byte count for a huge
    // gather; the figure saturates instead.
    profile.selector_gather_bytes = checked_mul(gathered_points, bytes_per_gathered_point).value_or(kU64Max);
    profile.selector_scatter_value_count = scattered_values;
}

}  // namespace corvesta::evaluator
