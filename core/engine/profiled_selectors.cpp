/*
 * Repeats the per-point selector evaluation with profiling: it plans the groups, evaluates each
 * with a profile, puts the values back in input order and merges everything into one report.
 * Planning, gathering and scattering are timed apart from the evaluations by the clock's skip and
 * lap calls, whose order therefore matters. The plan is summarised while the scratch still holds
 * its groups. Lanes without a profiled evaluation answer with a capability error.
 */
#include "core/engine/profiled_selectors.hpp"

#include <fmt/format.h>

#include "core/engine/profiles_entry_points.hpp"

namespace corvesta::engine {

namespace {

// The name is looked up by the lane's numeric value, so the name table must keep the order of the
// enumerators.
CorvestaError no_profiled_evaluation(ExecutionLane lane) {
    return {CorvestaErrorKind::UnsupportedRuntimeCapability,
            fmt::format("the {} lane has no profiled evaluation in this build",
                        kExecutionModeNames[static_cast<int>(lane)])};
}

}  // namespace

// Fails without reading the points or the selection, naming the runtime's lane in the error.
Result<std::pair<std::vector<double>, EvaluationProfile>> LaneEntryPoints::evaluate_profiled(
    NativeRuntime& runtime, std::span<const std::vector<FourMomentum>>, const LaneSelection&) {
    return fail(no_profiled_evaluation(runtime.lane()));
}

Result<std::pair<ResolvedLaneValues, EvaluationProfile>> LaneEntryPoints::evaluate_resolved_profiled(
    NativeRuntime& runtime, std::span<const std::vector<FourMomentum>>, const LaneSelection&) {
    return fail(no_profiled_evaluation(runtime.lane()));
}

// The scratch must still hold the groups of this very plan, since only the plan's kind is stored
// in the plan itself for grouped batches. Keys A B A give group sizes 2 and 1 and the point order
// 0, 2, 1; positions 1 and 2 hold a different point, so two points count as reordered.
SelectorPlanSummary summarize_point_selection_plan(const PointSelectionPlan& plan, const PointSelectorScratch& scratch,
                                                   std::uint64_t point_count, std::uint64_t lane_width) {
    SelectorPlanSummary s;
    // A reported width of zero becomes one before the occupancy is computed from it.
    s.lane_width = std::max<std::uint64_t>(lane_width, 1);
    switch (plan.kind) {
        case PointSelectionPlanKind::Absent: s.kind = "none"; break;
        case PointSelectionPlanKind::Uniform:
            s.kind = "homogeneous";
            s.group_sizes = {point_count};
            break;
        case PointSelectionPlanKind::Grouped: {
            bool indexed = false;
            for (const auto& g : scratch.groups) {
                s.group_sizes.push_back(g.end - g.start);
                indexed = indexed || g.kind == PointGroupKind::Indexed;
            }
            s.kind = indexed ? "stable-grouped" : "contiguous";
            // Contiguous plans leave the point order empty and move nothing, so their reordered
            // count is not touched.
            if (indexed)
                for (std::size_t i = 0; i < scratch.point_order.size(); ++i)
                    if (scratch.point_order[i] != i) ++s.reordered_point_count;
            break;
        }
    }
    s.occupancy = selector_simd_occupancy(s.group_sizes, point_count, s.lane_width);
    return s;
}

Result<ProfileOutcome> profile_with_point_selectors(NativeRuntime& runtime, PointSelectorScratch& scratch,
                                                    const physics::ResolvedPhysics* physics,
                                                    const ProfiledSelectionInputs& in, PhaseClock& clock) {
    const std::uint64_t n = in.points.size();
    const std::optional<CompactSelectorOrdinals>& compact = in.on_the_fly_ordinals;
    // Physics may be null only when ordinals are given: every later use of the pointer lies on the
    // path without them.
    if (!compact && physics == nullptr) return fail(missing_resolved_physics_error());
    clock.skip();
    const EvaluationRequest& request = in.request;
    const std::uint64_t helicity_count = compact ? in.on_the_fly_counts.helicities : physics->helicity_count();
    const std::uint64_t color_count = compact ? in.on_the_fly_counts.colors : physics->color_count();
    const PointSelectionPlan plan = CORVESTA_TRY(plan_point_selections(
        scratch, n, request.helicity_by_point, request.color_flow_by_point, helicity_count, color_count));
    const SelectorPlanSummary summary =
        summarize_point_selection_plan(plan, scratch, n, runtime.dispatch().selector_simd_lane_width);
    ProfileDuration planner, gather, scatter;
    // The lap closes after the summary, so building the summary counts as planner time.
    CORVESTA_TRY(clock.lap(planner));

    CORVESTA_TRY(resolved_evaluation_coverage_warnings(runtime, request.helicities, request.color_flows));
    // The singleton sets of one group's selection.
    IdSet helicity_single, color_single;
    // The returned selection points at the two sets declared outside the lambda, and the next call
    // may overwrite them, so it must be used up before another group's selection is made. Axes
    // without an index keep the whole-call setting.
    const auto selection = [&](const SelectionKey& key) {
        LaneSelection group = in.whole_call;
        if (key.helicity) {
            helicity_single = {physics->physics.helicities[*key.helicity].id};
            group.helicities = &helicity_single;
        }
        if (key.color) {
            color_single = {physics::color_component_id(physics->physics.color_components[*key.color])};
            group.colors = &color_single;
        }
        return group;
    };
    // A group's values and profile: on the on-the-fly lane a key's index is
    // the axis's one-element ordinal list, else the whole-call ordinals.
    const auto evaluate_group = [&](std::span<const std::vector<FourMomentum>> rows,
                                    const SelectionKey& key) -> Result<ProfiledLaneOutcome> {
        if (!compact) return dispatch_profiled_lane_evaluation(runtime, rows, selection(key));
        // Each group works on its own copy, so one group's index cannot carry over into the next
        // group's ordinals.
        CompactSelectorOrdinals ordinals = *compact;
        if (key.helicity) ordinals.helicities = std::vector<std::uint64_t>{*key.helicity};
        if (key.color) ordinals.colors = std::vector<std::uint64_t>{*key.color};
        return profile_on_the_fly_compact_total(runtime, rows, ordinals);
    };

    ProfileOutcome out;
    EvaluationProfile total;
    std::uint64_t gathered = 0;
    if (plan.kind == PointSelectionPlanKind::Uniform) {
        clock.skip();
        auto [values, profile] = CORVESTA_TRY(evaluate_group(in.points, plan.uniform_key));
        out.values = std::move(values);
        total = std::move(profile);
    } else {
        out.values.assign(n, 0.0);
        for (const PointSelectorGroup& group : scratch.groups) {
            std::span<const std::vector<FourMomentum>> rows;
            clock.skip();
            if (group.kind == PointGroupKind::Indexed) {
                // Only indexed groups copy rows and add to the gather time and count; a contiguous
                // group is a view of the input points.
                rows = gather_point_rows(scratch.gathered_rows, in.points,
                                         group_point_indices(scratch.point_order, group));
                CORVESTA_TRY(clock.lap(gather));
                gathered += group.end - group.start;
            } else {
                rows = in.points.subspan(group.start, group.end - group.start);
            }
            auto [values, profile] = CORVESTA_TRY(evaluate_group(rows, group.key));
            // Must precede the scatter, which reports no error: a wrong count would otherwise
            // leave zeros in the results.
            if (values.size() != group.end - group.start)
                return fail_integrity("per-point selector partition returned the wrong number of values");
            // Keeps the evaluation just finished out of the scatter time.
            clock.skip();
            scatter_group_output(out.values, values, group, scratch.point_order);
            CORVESTA_TRY(clock.lap(scatter));
            total.accumulate(profile);
        }
    }
    // Checks the merged profile before it is moved into the report; the total is not used after
    // that.
    CORVESTA_TRY(check_recurrence_traffic(total));
    out.report = ProfileReport::from_profile(std::move(total));
    ProfileReport& r = out.report;
    r.selector_planner_time_s = planner.seconds();
    r.selector_gather_time_s = gather.seconds();
    r.selector_scatter_time_s = scatter.seconds();
    r.selector_plan_kind = summary.kind;
    r.selector_group_sizes = summary.group_sizes;
    r.selector_reordered_point_count = summary.reordered_point_count;
    r.selector_simd_lane_width = summary.lane_width;
    r.selector_simd_occupancy = summary.occupancy;
    r.selector_gather_point_count = gathered;
    // Three gathered points with four legs give 3 * 4 * 32 = 384 bytes.
    r.selector_gather_bytes = gathered * runtime.external_leg_count() * 32;
    // Contiguous groups pass through the scatter as well, so all n values count for either grouped
    // form; a uniform batch moves its values directly and counts none.
    r.selector_scatter_value_count = plan.kind == PointSelectionPlanKind::Grouped ? n : 0;
    set_native_input_fields(r, runtime.dispatch().input_crossing.has_value(), request.momenta.size(), n, in.pack_time,
                            in.crossing_time);
    r.wall_time_s = clock.wall().seconds();
    // Comes last because it works on the report, which by now holds the selector times and the
    // wall time.
    CORVESTA_TRY(profile_phases_for_lane(runtime.lane(), r));
    return out;
}

}  // namespace corvesta::engine
