/*
 * Turns an evaluation request into values plus a checked phase report. A whole-call request has
 * its momenta packed and crossed, runs through the profiled road of its lane, and gets its wall
 * time last, just before the phase check. A request with per-point selectors is packed the same
 * way and handed, with its clock, to the grouped evaluation. The repeated form merges the reports
 * of several profiles, while the benchmark and warmed-arena forms time plain evaluations that
 * write into one reused output buffer.
 */
#include "core/engine/profiles_entry_points.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/engine/profiled_selectors.hpp"
#include "core/evaluator/runtime_checks.hpp"
#include "core/foundations/checked.hpp"
#include "core/physics/resolved_physics.hpp"

namespace corvesta::engine {
namespace {

// A lane without entry points becomes an error here, so callers dereference the result without a
// null check. The pointer is borrowed: the runtime's dispatch keeps ownership.
Result<LaneEntryPoints*> lane_of(NativeRuntime& runtime) {
    if (!runtime.dispatch().entry_points) return fail(lane_unavailable_error(runtime.lane()));
    return runtime.dispatch().entry_points.get();
}

// An absent set becomes null, while a present but empty set still gives a pointer. The pointer
// refers into the optional, which must therefore outlive the LaneSelection built from it.
const IdSet* pointer_to(const std::optional<IdSet>& set) noexcept { return set ? &*set : nullptr; }

// The reduction step of the eager and recurrence lanes: the resolved values
// become per-point totals, and the profile is charged for it.
Result<ProfiledLaneOutcome> reduce_profiled(std::pair<ResolvedLaneValues, EvaluationProfile> resolved) {
    // This clock is local and starts after the lane has returned, so it measures the reduction
    // alone. The result is added to what the lane already recorded, not written over it.
    PhaseClock clock;
    std::vector<double> totals = CORVESTA_TRY(reduce_resolved_into_point_totals(resolved.first));
    ProfileDuration elapsed;
    CORVESTA_TRY(clock.lap(elapsed));
    EvaluationProfile& profile = resolved.second;
    profile.total_materialization_time_s += elapsed.seconds();
    profile.total_materialized_value_count += totals.size();
    return ProfiledLaneOutcome{std::move(totals), std::move(profile)};
}

// The compiled lane on a Direct-Arena: its plain evaluation timed as a
// whole, the counters from the two snapshots around it.
Result<ProfiledLaneOutcome> profile_direct_arena(NativeRuntime& runtime, LaneEntryPoints& lane,
                                                 const DirectArenaSnapshot& before,
                                                 std::span<const std::vector<FourMomentum>> points,
                                                 const LaneSelection& selection) {
    // Started before the batch is built, so converting the points to a MomentumBatch is part of
    // the elapsed time, and so of the orchestration share.
    PhaseClock clock;
    const MomentumBatch batch = CORVESTA_TRY(MomentumBatch::from_points(points, runtime.external_leg_count()));
    std::vector<double> output(points.size(), 0.0);
    CORVESTA_TRY(lane.evaluate(runtime, batch, selection, output));
    // Read before the second snapshot, so that fetching the counters is not charged to the
    // evaluation.
    const ProfileDuration elapsed = clock.wall();
    const std::optional<DirectArenaSnapshot> after = CORVESTA_TRY(lane.direct_arena_snapshot(runtime));
    // The caller takes this road only after a first snapshot existed, so a missing second one is
    // an internal error and not a reason to fall back to the other compiled road.
    if (!after) return fail_internal("compiled Direct-Arena telemetry disappeared during a profiled call");
    // Whatever the counters do not attribute to reduction becomes orchestration: 10 ms elapsed
    // with 3 ms of reduction leaves 7 ms. The clamp at 0 matters because the two times come from
    // different measurements, and a negative phase would fail the phase check.
    EvaluationProfile profile = profile_from_direct_arena_snapshots(before, *after);
    // The lane's reduction is its own phase within the elapsed time.
    profile.orchestration_time_s = std::max(0.0, elapsed.seconds() - profile.reduction_time_s);
    // Covers the lane's work only; on the whole-call road finish_report replaces it with the time
    // of the entire call.
    profile.wall_time_s = elapsed.seconds();
    profile.state_component_count = 0;
    profile.compiled_direct_arena_engine_count = after->engine_count;
    profile.compiled_direct_arena_boundary_input_bytes = after->boundary_input_bytes;
    profile.compiled_direct_arena_boundary_current_output_bytes = after->boundary_current_output_bytes;
    profile.compiled_direct_arena_boundary_amplitude_output_bytes = after->boundary_amplitude_output_bytes;
    profile.total_materialized_value_count = points.size();
    return ProfiledLaneOutcome{std::move(output), std::move(profile)};
}

// Traffic check, report, native-input fields, wall time, phase check.
Result<ProfileOutcome> finish_report(NativeRuntime& runtime, ProfiledLaneOutcome lane_outcome,
                                     std::uint64_t flat_component_count, std::uint64_t point_count,
                                     const PackedMomenta& packed, PhaseClock& clock) {
    // Has to come first, because the next statement moves both halves of lane_outcome into the
    // result.
    CORVESTA_TRY(check_recurrence_traffic(lane_outcome.second));
    ProfileOutcome out{std::move(lane_outcome.first), ProfileReport::from_profile(std::move(lane_outcome.second))};
    set_native_input_fields(out.report, runtime.dispatch().input_crossing.has_value(), flat_component_count,
                            point_count, packed.pack_time, packed.crossing_time);
    // The call's clock is read after the last lap, so the packing and crossing phases lie inside
    // this wall time. The phase check needs the final value and therefore follows.
    out.report.wall_time_s = clock.wall().seconds();
    CORVESTA_TRY(profile_phases_for_lane(runtime.lane(), out.report));
    return out;
}

}  // namespace

Result<PackedMomenta> validate_input_crossing_map(const NativeRuntime& runtime, std::span<const double> momenta,
                                                  std::uint64_t point_count, PhaseClock& clock) {
    const std::uint64_t legs = runtime.external_leg_count();
    // The packing loop below reads through a raw pointer with no bounds test of its own; this
    // check is what guarantees that point_count * legs * 4 values are there.
    CORVESTA_TRY(evaluator::check_flat_momenta_length(momenta.size(), point_count, legs));
    // Drops the time spent so far, including the length check, from the phases. It still counts
    // towards the wall time, which runs from the clock's start.
    clock.skip();
    PackedMomenta packed;
    packed.points.resize(point_count);
    for (std::uint64_t p = 0; p < point_count; ++p) {
        std::vector<FourMomentum>& row = packed.points[p];
        row.resize(legs);
        // The flat layout runs by point, then leg, then component: with 5 legs, point 2 starts at
        // index 40 and its leg 3 at index 52.
        const double* at = momenta.data() + p * legs * 4;
        for (std::uint64_t l = 0; l < legs; ++l, at += 4) row[l] = {at[0], at[1], at[2], at[3]};
    }
    // Closes the packing phase before the map is looked at, so the map checks below are charged to
    // crossing. Without a map, crossing_time stays 0.
    CORVESTA_TRY(clock.lap(packed.pack_time));
    if (runtime.dispatch().input_crossing) {
        // The map was checked at assembly; it is checked again against the
        // legs because a profile reads it for every leg of every point.
        // Each entry writes leg `position` from leg `target`.
        const physics::InputCrossingMap& map = *runtime.dispatch().input_crossing;
        // An exact size, positions in range and no repeated position together make the map write
        // each leg once. Only positions must be distinct; two entries may read the same `target`.
        if (map.size() != legs)
            return fail_invalid_argument(
                fmt::format("input crossing map has {} entries, expected {}", map.size(), legs));
        std::vector<bool> written(legs, false);
        for (const physics::InputCrossingEntry& e : map) {
            if (e.position >= legs || e.target >= legs)
                return fail_invalid_argument("input crossing map references an out-of-range external leg");
            // The "target index" of this message is the leg being written, which the entry calls
            // `position`, not its `target`.
            if (written[e.position])
                return fail_invalid_argument("input crossing map contains a duplicate target index");
            written[e.position] = true;
        }
        if (std::ranges::find(written, false) != written.end())
            return fail_invalid_argument("input crossing map does not cover every target index");
        // One buffer serves all points. After each swap it holds the uncrossed momenta of the
        // point just done, so a leg that the map failed to write would carry another point's
        // momentum into the next row.
        std::vector<FourMomentum> crossed(legs);
        for (std::vector<FourMomentum>& row : packed.points) {
            // Sources are read from the untouched row and results go to the buffer, so entries
            // that exchange two legs work in any order. An entry with position 0, target 2 and
            // factor -1 stores the negated leg 2 as leg 0.
            for (const physics::InputCrossingEntry& e : map)
                for (int k = 0; k < 4; ++k) crossed[e.position][k] = e.factor * row[e.target][k];
            row.swap(crossed);
        }
        CORVESTA_TRY(clock.lap(packed.crossing_time));
    }
    return packed;
}

Result<std::vector<double>> reduce_resolved_into_point_totals(const ResolvedLaneValues& resolved) {
    const std::uint64_t h = resolved.helicity_indices.size();
    const std::uint64_t c = resolved.color_indices.size();
    const std::optional<std::uint64_t> block = checked_mul<std::uint64_t>(h, c);
    // Both products are checked for overflow, since a wrapped one could match the number of values
    // by accident.
    const std::optional<std::uint64_t> expected =
        block ? checked_mul<std::uint64_t>(*block, resolved.point_count) : std::nullopt;
    // Two helicities, three colours and four points need exactly 24 values. An empty axis is
    // refused even when there are no values, whereas zero points with a non-empty block pass and
    // give an empty list.
    if (!block || *block == 0 || !expected || *expected != resolved.values.size())
        return fail_integrity(fmt::format(
            "resolved evaluation holds {} values, expected {} for {} points of {} x {}", resolved.values.size(),
            expected ? fmt::format("{}", *expected) : std::string("more than 2^64"), resolved.point_count, h, c));
    std::vector<double> totals(resolved.point_count, -0.0);
    for (std::uint64_t p = 0; p < resolved.point_count; ++p) {
        // Starting from -0.0 keeps the sign of a block that holds only negative zeros; a start of
        // 0.0 would turn that total into +0.0.
        double sum = -0.0;
        // With a block of 6, point 1 sums values 6 to 11. Changing the order of the additions can
        // change the last bits of a total.
        for (std::uint64_t i = p * *block; i < (p + 1) * *block; ++i) sum += resolved.values[i];
        totals[p] = sum;
    }
    return totals;
}

Result<ProfiledLaneOutcome> dispatch_profiled_lane_evaluation(NativeRuntime& runtime,
                                                              std::span<const std::vector<FourMomentum>> points,
                                                              const LaneSelection& selection) {
    LaneEntryPoints& lane = *CORVESTA_TRY(lane_of(runtime));
    switch (runtime.lane()) {
        case ExecutionLane::Compiled: {
            // The snapshot serves twice: its presence chooses the Direct-Arena road, and its
            // counters are the baseline for the difference taken after the run.
            const std::optional<DirectArenaSnapshot> before = CORVESTA_TRY(lane.direct_arena_snapshot(runtime));
            if (!before) return lane.evaluate_profiled(runtime, points, selection);
            return profile_direct_arena(runtime, lane, *before, points, selection);
        }
        case ExecutionLane::Eager:
        case ExecutionLane::Recurrence:
            return reduce_profiled(CORVESTA_TRY(lane.evaluate_resolved_profiled(runtime, points, selection)));
        case ExecutionLane::OnTheFly: {
            // The batch itself is discarded. The call is there for its error, which is returned
            // before the lane starts any work.
            CORVESTA_TRY(MomentumBatch::from_points(points, runtime.external_leg_count()));
            ProfiledLaneOutcome outcome = CORVESTA_TRY(lane.evaluate_profiled(runtime, points, selection));
            // Adds one total per point here, as this lane bypasses reduce_profiled, which does it
            // for the eager and recurrence lanes.
            outcome.second.total_materialized_value_count += points.size();
            return outcome;
        }
    }
    // Each case above returns, so this is reached only by a lane value outside the enumeration.
    return fail(lane_unavailable_error(runtime.lane()));
}

Result<ProfileOutcome> profile_lane_evaluation(NativeRuntime& runtime, const EvaluationRequest& request) {
    const std::optional<std::vector<std::string>>& helicities = request.helicities;
    const std::optional<std::vector<std::string>>& color_flows = request.color_flows;
    // The one clock of the call: packing and crossing are its laps, and finish_report reads the
    // wall time from it, so the selection checks and the lane's run are included.
    PhaseClock clock;
    const PackedMomenta packed =
        CORVESTA_TRY(validate_input_crossing_map(runtime, request.momenta, request.point_count, clock));
    // Presence decides, not content: a list that is given but empty still counts as a selection.
    const bool selected = helicities || color_flows;
    bool direct_arena = false;
    if (runtime.lane() == ExecutionLane::Compiled) {
        LaneEntryPoints& lane = *CORVESTA_TRY(lane_of(runtime));
        // A Direct-Arena goes through the dispatch even with no selection, because its timing and
        // counter differences are made there. Both pointers are then null.
        direct_arena = CORVESTA_TRY(lane.direct_arena_snapshot(runtime)).has_value();
    }
    ProfiledLaneOutcome outcome;
    if (selected || direct_arena) {
        if (selected) {
            CORVESTA_TRY(check_selection_availability(runtime, helicities.has_value(), color_flows.has_value()));
            CORVESTA_TRY(resolved_evaluation_coverage_warnings(runtime, helicities, color_flows));
        }
        // These optionals own the sets that the selection points to, so they have to stay in scope
        // until the dispatch has returned.
        const std::optional<IdSet> h = CORVESTA_TRY(collect_distinct_selection_ids(helicities, "helicity"));
        const std::optional<IdSet> c = CORVESTA_TRY(collect_distinct_selection_ids(color_flows, "color component"));
        outcome =
            CORVESTA_TRY(dispatch_profiled_lane_evaluation(runtime, packed.points, {pointer_to(h), pointer_to(c)}));
    } else {
        // Each lane's own unselected profile road.
        LaneEntryPoints& lane = *CORVESTA_TRY(lane_of(runtime));
        outcome = CORVESTA_TRY(lane.evaluate_profiled(runtime, packed.points, LaneSelection{}));
    }
    return finish_report(runtime, std::move(outcome), request.momenta.size(), request.point_count, packed, clock);
}

void set_native_input_fields(ProfileReport& r, bool has_crossing, std::uint64_t flat_component_count,
                             std::uint64_t point_count, ProfileDuration pack_time, ProfileDuration crossing_time) {
    r.native_input_pack_time_s = pack_time.seconds();
    r.native_input_crossing_time_s = crossing_time.seconds();
    r.native_input_component_count = flat_component_count;
    // Bytes follow from the component count at 8 per binary64: 10 points of 5 legs are 200
    // components and 1600 bytes.
    r.native_input_pack_bytes = flat_component_count * 8;
    r.native_input_crossing_bytes = has_crossing ? flat_component_count * 8 : 0;
    // Derived from the shape, not measured: 3 points count as 4 containers, or as 9 with a
    // crossing map.
    r.native_input_container_allocation_count = point_count + 1 + (has_crossing ? point_count + 2 : 0);
    r.native_output_allocation_count = 1;
}

Status profile_phases_for_lane(ExecutionLane lane, const ProfileReport& report) {
    switch (lane) {
        case ExecutionLane::Compiled: return check_profile_phases(ProfileLaneTable::Compiled, report);
        case ExecutionLane::Eager: return check_profile_phases(ProfileLaneTable::Eager, report);
        case ExecutionLane::Recurrence:
        case ExecutionLane::OnTheFly: return check_profile_phases(ProfileLaneTable::Recurrence, report);
    }
    // A lane value outside the enumeration is checked against the recurrence table instead of
    // going unchecked.
    return check_profile_phases(ProfileLaneTable::Recurrence, report);
}

Result<ProfileOutcome> NativeRuntime::profile(const EvaluationRequest& request) {
    if (!request.helicity_by_point && !request.color_flow_by_point) return profile_lane_evaluation(*this, request);
    // Runs before the clock exists, so an unsuitable selection costs no packing and the check is
    // not part of the wall time.
    CORVESTA_TRY(check_request_selection(*this, request));
    PhaseClock clock;
    const std::optional<IdSet> h = CORVESTA_TRY(collect_distinct_selection_ids(request.helicities, "helicity"));
    const std::optional<IdSet> c = CORVESTA_TRY(collect_distinct_selection_ids(request.color_flows, "color component"));
    const PackedMomenta packed =
        CORVESTA_TRY(validate_input_crossing_map(*this, request.momenta, request.point_count, clock));
    // Holds views only: a reference to the request, pointers into `h` and `c`, and a span over the
    // packed points. All of them outlive the call below.
    ProfiledSelectionInputs in{.request = request,
                               .whole_call = {pointer_to(h), pointer_to(c)},
                               .points = packed.points,
                               .pack_time = packed.pack_time,
                               .crossing_time = packed.crossing_time};
    // The on-the-fly lane has no resolved physics to name a group by: its
    // groups are selected by the public ordinals of its own axes.
    std::shared_ptr<const physics::ResolvedPhysics> physics;
    if (lane_ == ExecutionLane::OnTheFly) {
        in.on_the_fly_ordinals = CORVESTA_TRY(resolve_compact_selector_ordinals(*this, pointer_to(h), pointer_to(c)));
        in.on_the_fly_counts = CORVESTA_TRY(compact_selector_counts(*this));
    } else {
        // This return, like the other early ones, comes before the scratch is taken out, so it
        // cannot leave the runtime without it.
        if (!resolved_physics_) return fail(missing_resolved_physics_error());
        physics = resolved_physics_;
    }
    // The scratch is out of the runtime for the call and comes back on
    // every way out.
    PointSelectorScratch taken = std::exchange(scratch_.point_selectors, PointSelectorScratch{});
    // The result is kept wrapped on purpose: CORVESTA_TRY here would return on failure before the
    // scratch is moved back.
    auto outcome = profile_with_point_selectors(*this, taken, physics.get(), in, clock);
    scratch_.point_selectors = std::move(taken);
    return outcome;
}

Result<ProfileOutcome> NativeRuntime::profile_repeated(const EvaluationRequest& request, std::uint64_t repetitions) {
    if (repetitions == 0) return fail_invalid_argument("profile repetitions must be positive");
    PhaseClock clock;
    // The first run seeds the merged report, so the loop starts at 1 and three repetitions merge
    // twice. An error in any run drops the whole result.
    ProfileOutcome merged = CORVESTA_TRY(profile(request));
    for (std::uint64_t run = 1; run < repetitions; ++run) {
        ProfileOutcome next = CORVESTA_TRY(profile(request));
        merged.report.merge(next.report);
        // Reports accumulate, but values do not: the caller gets those of the last run.
        merged.values = std::move(next.values);
    }
    // Replaces the merged wall time with one interval around all runs and the merging between
    // them, and the phase check is then repeated against it.
    merged.report.wall_time_s = clock.wall().seconds();
    CORVESTA_TRY(profile_phases_for_lane(lane_, merged.report));
    return merged;
}

Result<double> NativeRuntime::benchmark_f64_wall_time(const EvaluationRequest& request, std::uint64_t repetitions) {
    if (repetitions == 0) return fail_invalid_argument("benchmark repetitions must be positive");
    // The shape check and the output allocation happen before the clock starts, so only the
    // evaluations and their loop are timed.
    CORVESTA_TRY(
        evaluator::check_flat_momenta_length(request.momenta.size(), request.point_count, external_leg_count_));
    std::vector<double> output(request.point_count, 0.0);
    PhaseClock clock;
    for (std::uint64_t run = 0; run < repetitions; ++run) CORVESTA_TRY(evaluate(request, output));
    // The total over all repetitions, not a mean: 100 runs of 2 ms return about 0.2 s.
    return clock.wall().seconds();
}

Result<ProfileOutcome> NativeRuntime::profile_arena_repeated(const EvaluationRequest& request,
                                                             std::uint64_t repetitions) {
    const std::span<const double> momenta = request.momenta;
    const std::uint64_t point_count = request.point_count;
    if (repetitions == 0) return fail_invalid_argument("arena profile repetitions must be positive");
    CORVESTA_TRY(evaluator::check_flat_momenta_length(momenta.size(), point_count, external_leg_count_));
    // Stays null on every lane but the compiled one; the code below tests it to decide whether
    // counters are read.
    LaneEntryPoints* counters = nullptr;
    if (lane_ == ExecutionLane::Compiled) {
        counters = CORVESTA_TRY(lane_of(*this));
        // Only the presence of a snapshot matters here. The baseline is taken later, after the
        // warm-up run.
        if (!CORVESTA_TRY(counters->direct_arena_snapshot(*this)))
            return fail_compatibility("warmed Arena profiling requires a compiled Direct-Arena artifact");
    } else if (lane_ == ExecutionLane::Recurrence) {
        return fail_compatibility("warmed Arena profiling is available only for eager and compiled execution");
    }
    // Both totals are worked out before anything is evaluated, so an overflowing request fails
    // early. 1000 repetitions of 50 points with 5 legs give 50,000 values and 1,000,000
    // components.
    const std::optional<std::uint64_t> values = checked_mul<std::uint64_t>(repetitions, point_count);
    if (!values) return fail_invalid_argument("arena profile point count overflowed");
    const std::optional<std::uint64_t> components = checked_mul<std::uint64_t>(repetitions, momenta.size());
    if (!components) return fail_invalid_argument("arena profile native input component count overflowed");

    // The warmed runs are whole-call evaluations: a request that carries
    // per-point selectors runs without them (only then is it copied).
    std::optional<EvaluationRequest> whole_call;
    if (request.helicity_by_point || request.color_flow_by_point) {
        whole_call = request;
        whole_call->helicity_by_point.reset();
        whole_call->color_flow_by_point.reset();
    }
    const EvaluationRequest& runs = whole_call ? *whole_call : request;
    std::vector<double> output(point_count, 0.0);
    // The warm-up run. It comes before both the baseline snapshot and the clock, so neither the
    // counters nor the elapsed time include it.
    CORVESTA_TRY(evaluate(runs, output));
    std::optional<DirectArenaSnapshot> warm;
    std::optional<std::uint64_t> engines;
    if (counters) {
        warm = CORVESTA_TRY(counters->direct_arena_snapshot(*this));
        if (!warm) return fail_internal("compiled Direct-Arena telemetry disappeared during a profiled call");
        // An overflow leaves this empty, and it is reported after the runs, when the count is
        // needed.
        engines = checked_mul<std::uint64_t>(warm->engine_count, repetitions);
    }
    PhaseClock clock;
    for (std::uint64_t run = 0; run < repetitions; ++run) CORVESTA_TRY(evaluate(runs, output));
    // Read before the closing snapshot, to keep the counter query out of the measured time.
    const double elapsed = clock.wall().seconds();

    EvaluationProfile profile;
    if (counters) {
        const std::optional<DirectArenaSnapshot> after = CORVESTA_TRY(counters->direct_arena_snapshot(*this));
        if (!after) return fail_internal("compiled Direct-Arena telemetry disappeared during a profiled call");
        profile = profile_from_direct_arena_snapshots(*warm, *after);
        // Measured from the warm snapshot, so the bytes cover the timed repetitions and leave out
        // the warm-up.
        profile.compiled_direct_arena_boundary_input_bytes =
            counter_difference(warm->boundary_input_bytes, after->boundary_input_bytes);
        profile.compiled_direct_arena_boundary_current_output_bytes =
            counter_difference(warm->boundary_current_output_bytes, after->boundary_current_output_bytes);
        profile.compiled_direct_arena_boundary_amplitude_output_bytes =
            counter_difference(warm->boundary_amplitude_output_bytes, after->boundary_amplitude_output_bytes);
        if (!engines) return fail_invalid_argument("compiled Direct-Arena engine count overflowed");
        profile.compiled_direct_arena_engine_count = *engines;
    }
    profile.orchestration_time_s = std::max(0.0, elapsed - profile.reduction_time_s);
    profile.wall_time_s = elapsed;
    // Counts the values of all timed repetitions, although `output` holds only those of the last
    // one.
    profile.total_materialized_value_count = *values;
    CORVESTA_TRY(check_recurrence_traffic(profile));
    ProfileOutcome out{std::move(output), ProfileReport::from_profile(std::move(profile))};
    // Set directly and not through set_native_input_fields, because this road has no packing or
    // crossing laps of its own to report.
    out.report.native_input_component_count = *components;
    CORVESTA_TRY(profile_phases_for_lane(lane_, out.report));
    return out;
}

}  // namespace corvesta::engine
