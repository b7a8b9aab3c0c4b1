// Profiled evaluation with per-point selections: the points are split into
// the groups of their selection, each group goes through its lane's profiled
// road, the values come back in point order, the group profiles are summed
// and the report describes the partition and the time spent planning,
// gathering and scattering. Planning, gathering, scattering and the lane
// calls are disjoint laps of one clock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/native_runtime.hpp"
#include "core/engine/vocabulary/profiles.hpp"

namespace corvesta::engine {

// The plan summary of a report: kind, group sizes, reordered points and
// SIMD occupancy at the given lane width (at least 1).
struct SelectorPlanSummary {
    std::string kind;  // "none", "homogeneous", "contiguous", "stable-grouped"
    std::vector<std::uint64_t> group_sizes;
    std::uint64_t reordered_point_count = 0;
    std::uint64_t lane_width = 1;
    double occupancy = 1.0;
};
[[nodiscard]] SelectorPlanSummary summarize_point_selection_plan(const PointSelectionPlan& plan,
                                                                 const PointSelectorScratch& scratch,
                                                                 std::uint64_t point_count, std::uint64_t lane_width);

// The call as the caller made it and what the facade made of it: the
// request's whole-call id lists as distinct sets and its momenta packed,
// crossing applied.
struct ProfiledSelectionInputs {
    const EvaluationRequest& request;
    LaneSelection whole_call;
    std::span<const std::vector<FourMomentum>> points;
    ProfileDuration pack_time = {};
    ProfileDuration crossing_time = {};
    // The on-the-fly lane's whole-call selections as compact ordinals and
    // the sizes of its index spaces; absent on every other lane.
    std::optional<CompactSelectorOrdinals> on_the_fly_ordinals = std::nullopt;
    CompactSelectorCounts on_the_fly_counts = {};
};

// On every lane.  The on-the-fly lane (its ordinals given) passes no physics:
// its groups are selected by compact ordinals; every other lane passes its
// resolved physics, whose ids select the groups.
[[nodiscard]] Result<ProfileOutcome> profile_with_point_selectors(NativeRuntime& runtime, PointSelectorScratch& scratch,
                                                                  const physics::ResolvedPhysics* physics,
                                                                  const ProfiledSelectionInputs& inputs,
                                                                  PhaseClock& clock);

}  // namespace corvesta::engine
