// The profile roads of a runtime: the packed input every profile starts
// from, the profiled twin of the lane dispatch, the whole-call profile and
// the phase check by lane. NativeRuntime::profile and its repeated, benchmark
// and warmed-arena forms (declared with the runtime) are built from these.
//
// Every road that makes a report ends in the same order: the traffic check
// of the profile, the report made from it, the road's own fields and the
// wall time, then the phase check of the finished report; only a report
// that passes is returned. The facade's phases (input packing and crossing,
// per-point planning, gather and scatter) are disjoint laps of the call's
// one PhaseClock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/native_runtime.hpp"
#include "core/engine/vocabulary/profiles.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::engine {

// The caller's flat momenta as one list of legs per point, the runtime's
// input crossing applied, with the time of each step.
struct PackedMomenta {
    std::vector<std::vector<FourMomentum>> points;
    ProfileDuration pack_time;
    ProfileDuration crossing_time;
};

// Checks the shape (InvalidArgument "point_count must be positive",
// "momentum shape overflow", "momenta contain {} values, expected {} for
// shape ({}, {}, 4)") and the runtime's crossing map (its "input crossing
// map ..." errors), packs the points and applies the crossing; packing and
// crossing are laps of `clock`.
[[nodiscard]] Result<PackedMomenta> validate_input_crossing_map(const NativeRuntime& runtime,
                                                                std::span<const double> momenta,
                                                                std::uint64_t point_count, PhaseClock& clock);

// One total per point of a lane's resolved values (each point's block of
// helicities x colours summed left to right); Integrity "resolved
// evaluation holds {} values, expected {} for {} points of {} x {}" when the
// values do not have that shape.
[[nodiscard]] Result<std::vector<double>> reduce_resolved_into_point_totals(const ResolvedLaneValues& resolved);

// The profiled evaluation of a list of points on the runtime's lane (a null
// set of the selection: the whole axis). The compiled lane with a Direct-Arena is timed
// here around its plain evaluation and profiled from two counter
// snapshots; the eager and recurrence lanes' resolved values are reduced
// to totals here (added to total_materialization_time_s and
// total_materialized_value_count).
[[nodiscard]] Result<ProfiledLaneOutcome> dispatch_profiled_lane_evaluation(
    NativeRuntime& runtime, std::span<const std::vector<FourMomentum>> points, const LaneSelection& selection);

// The profile of one batch with the request's whole-call selections only
// (its per-point selectors are not read).
[[nodiscard]] Result<ProfileOutcome> profile_lane_evaluation(NativeRuntime& runtime, const EvaluationRequest& request);

// The report's native-input fields: the two durations, the component
// count of the flat momenta and its bytes (crossing bytes only with an
// input crossing map), the packed containers (point count + 1, plus point
// count + 2 with a crossing map) and the one output allocation.
void set_native_input_fields(ProfileReport& report, bool has_crossing, std::uint64_t flat_component_count,
                             std::uint64_t point_count, ProfileDuration pack_time, ProfileDuration crossing_time);

// The phase check of a finished report for the runtime's lane (the
// recurrence table also serves the on-the-fly lane).
[[nodiscard]] Status profile_phases_for_lane(ExecutionLane lane, const ProfileReport& report);

}  // namespace corvesta::engine
