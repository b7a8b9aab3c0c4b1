/*
 * Evaluates an eager plan once per label mapping and combines the amplitudes into values resolved
 * by helicity and color. Both evaluation paths fill the parameter values once, then for each
 * mapping fill the lane's inputs from relabelled momenta, run the scheduler and hand the
 * amplitudes to the reducer; a single gather follows the last mapping. The inputs, amplitudes and
 * outputs live in the lane and are overwritten by each mapping, so the steps of one mapping must
 * finish before the next begins, and two evaluations must not share a lane at the same time.
 */
#include "core/engine/eager_lane/eager_color_replay.hpp"

#include <set>
#include <string>

#include <fmt/format.h>

#include "core/evaluator/amplitude/color_replay_gather.hpp"
#include "core/engine/vocabulary/topology_replay_momenta.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::eager_lane {
namespace {

// Null and an empty set stay distinct: null becomes `nullopt`, an empty set becomes a selection
// that holds no ids.
amplitude::IdSelection selection(const engine::IdSet* ids) {
    if (ids == nullptr) return std::nullopt;
    return std::set<std::string>(ids->begin(), ids->end());
}

// A successful result is never null, which is why the callers dereference it at once.
Result<const physics::ResolvedPhysics*> replay_physics(const EagerReplayContext& context) {
    if (context.physics == nullptr)
        return fail_artifact("eager color topology replay requires resolved physics metadata");
    return context.physics;
}

// Runs before any mapping: the callers go on to dereference `amplitude_gather` with no test of
// their own. The returned pointer refers into `lane`, so it holds only while `lane.color_replay`
// stays in place.
Result<eager_plan::EagerColorReplayReducer*> replay_reducer(EagerLaneState& lane, std::uint64_t points) {
    if (!lane.color_replay) return fail_integrity("eager color topology replay has no amplitude gather runtime");
    CORVESTA_TRY(amplitude::require_replay_amplitude_gather(lane.color_replay->evaluator, points));
    return &*lane.color_replay;
}

// The amplitudes of every point zeroed and the outputs sized before a run,
// so that nothing an earlier call left behind is gathered.
Status size_replay_buffers(EagerLaneState& lane, std::uint64_t points) {
    // One block of amplitudes per point: 4 points with 6 amplitudes each need 24 entries. The
    // product is checked because a wrapped length would give the run a buffer that is too small.
    const auto length = checked_mul<std::uint64_t>(points, lane.amplitude_count_per_point);
    if (!length) return fail_invalid_argument("eager color replay amplitudes overflow");
    lane.amplitudes.assign(*length, Complex());
    lane.outputs.assign(points, 0.0);
    return {};
}

// Expects the lane's inputs and parameter values to be filled already for this mapping. The
// amplitudes pass to the reducer under the index `mapping` before the next call clears them;
// `lane.outputs` is filled by the run but not read here.
Status run_replay_mapping(EagerLaneState& lane, eager_plan::EagerColorReplayReducer& reducer, std::uint64_t points,
                          std::uint64_t mapping) {
    if (!lane.scheduler) return fail_internal("production eager runtime has no Direct-Arena scheduler");
    CORVESTA_TRY(size_replay_buffers(lane, points));
    CORVESTA_TRY(run_eager_direct_amplitudes(*lane.scheduler,
                                             {lane.inputs.values, lane.inputs.momenta, lane.parameter_values, points},
                                             lane.outputs, lane.amplitudes));
    return amplitude::replay_eager_amplitude_outputs(reducer.evaluator, lane.amplitudes, points, mapping);
}

// Called once, after the reducer has received the amplitudes of every mapping. The vectors are
// moved out of the gathered result, not copied.
Result<engine::ResolvedLaneValues> gather(eager_plan::EagerColorReplayReducer& reducer,
                                          const EagerReplayContext& context, const physics::ResolvedPhysics& physics,
                                          std::uint64_t points, const engine::IdSet* helicities,
                                          const engine::IdSet* colors) {
    amplitude::ResolvedComponents resolved = CORVESTA_TRY(amplitude::gather_replayed_amplitudes(
        context.normalization, reducer.evaluator, points, physics, selection(helicities), selection(colors)));
    engine::ResolvedLaneValues out;
    out.values = std::move(resolved.values);
    out.helicity_indices = std::move(resolved.helicities);
    out.color_indices = std::move(resolved.colors);
    out.point_count = resolved.points;
    return out;
}

// The points of one mapping: position `label` of each point takes the leg
// `leg` of the original point.
void relabel_points(std::span<const std::vector<engine::FourMomentum>> points,
                    std::span<const std::pair<std::uint64_t, std::uint64_t>> moves,
                    std::vector<std::vector<engine::FourMomentum>>& out) {
    // Copying first leaves positions without a move unchanged and discards the previous mapping's
    // relabelling. The moves then read from `points`, not `out`, so a swap works: with moves (0,
    // 1) and (1, 0), reading `out` would put leg 1 in both places. `out` must therefore not share
    // storage with `points`, and the caller must have checked the indices.
    out.assign(points.begin(), points.end());
    for (std::size_t p = 0; p < points.size(); ++p)
        for (const auto& [label, leg] : moves) out[p][label] = points[p][leg];
}

}  // namespace

// Ties the reducer to the contract: both must list the same mappings in the same order, and each
// mapping the same moves in the same order. Moves (0, 1), (1, 0) do not match a proof that lists
// (1, 0), (0, 1), although the permutation is the same.
Status check_eager_color_replay_proof(const std::optional<eager_plan::EagerColorReplayReducer>& reducer,
                                      const engine::LcTopologyReplayContract& contract) {
    // Fails when just one side is present: a reducer without permutations, or permutations without
    // a reducer. Once this has passed, a missing reducer means there is no replay to check.
    if (reducer.has_value() != !contract.label_permutations.empty())
        return fail_integrity("eager color replay proof and amplitude gather disagree");
    if (!reducer) return {};
    const auto mismatch = [] {
        return fail_integrity("eager color replay proof mappings do not match amplitude gather mappings");
    };
    if (!reducer->evaluator.amplitude_gather) return mismatch();
    const auto& mappings = reducer->evaluator.amplitude_gather->mappings;
    if (mappings.size() != contract.label_permutations.size()) return mismatch();
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        const physics::PublicLabelMapping& proven = contract.label_permutations[i];
        const auto& moves = mappings[i].moves;
        if (proven.size() != moves.size()) return mismatch();
        for (std::size_t k = 0; k < moves.size(); ++k)
            if (proven[k].representative_label != moves[k].first || proven[k].sector_label != moves[k].second)
                return mismatch();
    }
    return {};
}

// The parameter values do not depend on the mapping, so they are filled once before the loop; the
// inputs are filled again for each mapping.
Result<engine::ResolvedLaneValues> evaluate_eager_color_replay_resolved(EagerLaneState& lane,
                                                                        const EagerReplayContext& context,
                                                                        const engine::MomentumBatch& batch,
                                                                        const engine::IdSet* helicities,
                                                                        const engine::IdSet* colors) {
    const physics::ResolvedPhysics& physics = *CORVESTA_TRY(replay_physics(context));
    const std::uint64_t points = batch.point_count();
    eager_plan::EagerColorReplayReducer& reducer = *CORVESTA_TRY(replay_reducer(lane, points));
    CORVESTA_TRY(eager_plan::fill_eager_parameter_values(lane.parameter_projection, context.model_parameters,
                                                         lane.parameter_values));
    const std::uint64_t legs = context.layout.leg_count;
    const auto& mappings = reducer.evaluator.amplitude_gather->mappings;
    for (std::uint64_t t = 0; t < mappings.size(); ++t) {
        const auto& moves = mappings[t].moves;
        // A mapping without moves leaves the labels as they are, so the caller's batch is used
        // directly.
        if (moves.empty()) {
            CORVESTA_TRY(eager_plan::fill_eager_inputs(context.layout, batch, lane.inputs));
        } else {
            // The relabelled batch carries the crossing the original applied.
            CORVESTA_TRY(engine::replay_lc_topology_momenta(batch, legs, moves, lane.replay_momenta));
            const engine::MomentumBatch permuted =
                CORVESTA_TRY(engine::MomentumBatch::flat(lane.replay_momenta, points, legs, std::nullopt));
            CORVESTA_TRY(eager_plan::fill_eager_inputs(context.layout, permuted, lane.inputs));
        }
        CORVESTA_TRY(run_replay_mapping(lane, reducer, points, t));
    }
    return gather(reducer, context, physics, points, helicities, colors);
}

// Sums the resolved values over helicities and colors, one total per point. The length of `output`
// is compared only after the evaluation, so a wrong length leaves `output` untouched but the
// lane's buffers already overwritten.
Status evaluate_eager_color_replay_totals(EagerLaneState& lane, const EagerReplayContext& context,
                                          const engine::MomentumBatch& batch, const engine::IdSet* helicities,
                                          const engine::IdSet* colors, std::span<double> output) {
    const engine::ResolvedLaneValues resolved =
        CORVESTA_TRY(evaluate_eager_color_replay_resolved(lane, context, batch, helicities, colors));
    if (output.size() != resolved.point_count)
        return fail_invalid_argument("eager color replay output has an invalid point count");
    // Components per point: 2 helicities and 3 colors give f = 6, and point 1 sums values[6] to
    // values[11].
    const std::uint64_t f = resolved.helicity_indices.size() * resolved.color_indices.size();
    // An empty selection sums to zero; returning here also keeps the division by `f` below from
    // dividing by zero.
    if (f == 0) {
        std::fill(output.begin(), output.end(), 0.0);
        return {};
    }
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(resolved.values.size() / f, output.size()); ++i) {
        // Negative zero is the neutral start of a floating-point sum: -0.0 + -0.0 stays -0.0,
        // whereas a start of 0.0 would turn it into 0.0.
        double total = -0.0;
        for (std::uint64_t k = 0; k < f; ++k) total += resolved.values[i * f + k];
        output[i] = total;
    }
    return {};
}

// The profiled counterpart of the batch evaluation, for points given as lists of momenta. It
// follows the same order of steps and adds timings around the fills, the runs and the gather.
Result<std::pair<engine::ResolvedLaneValues, engine::EvaluationProfile>> evaluate_eager_color_topology_replay(
    EagerLaneState& lane, const EagerReplayContext& context, std::span<const std::vector<engine::FourMomentum>> points,
    const engine::IdSet* helicities, const engine::IdSet* colors) {
    if (points.empty()) return fail_invalid_argument("eager color topology replay requires at least one point");
    engine::PhaseClock wall;
    const physics::ResolvedPhysics& physics = *CORVESTA_TRY(replay_physics(context));
    const std::uint64_t count = points.size();
    eager_plan::EagerColorReplayReducer& reducer = *CORVESTA_TRY(replay_reducer(lane, count));
    CORVESTA_TRY(eager_plan::fill_eager_parameter_values(lane.parameter_projection, context.model_parameters,
                                                         lane.parameter_values));
    // Every point must carry the process's legs before any is relabelled.
    for (const auto& point : points)
        if (point.size() != context.layout.leg_count)
            return fail_invalid_argument(fmt::format("LC topology replay point has {} external legs, expected {}",
                                                     point.size(), context.layout.leg_count));
    engine::EvaluationProfile profile;
    double source = 0.0, momentum = 0.0;
    engine::ProfileDuration runs;
    std::vector<std::vector<engine::FourMomentum>> relabelled;
    const auto& mappings = reducer.evaluator.amplitude_gather->mappings;
    for (std::uint64_t t = 0; t < mappings.size(); ++t) {
        const auto& moves = mappings[t].moves;
        std::span<const std::vector<engine::FourMomentum>> mapped = points;
        if (!moves.empty()) {
            // `relabel_points` indexes without checks, so both sides of each move are tested
            // first: with 5 legs, 4 is accepted and 5 is refused.
            for (const auto& [label, leg] : moves)
                if (label >= context.layout.leg_count || leg >= context.layout.leg_count)
                    return fail_invalid_argument(
                        "LC topology replay label permutation references an out-of-range external leg");
            relabel_points(points, moves, relabelled);
            mapped = relabelled;
        }
        const eager_plan::EagerInputFillTimes fill =
            CORVESTA_TRY(eager_plan::fill_eager_inputs_profiled(context.layout, mapped, count, lane.inputs));
        source += fill.source_seconds;
        momentum += fill.momentum_seconds;
        // Started after the inputs are filled, so the evaluator time leaves out the fill, which is
        // reported on its own. Relabelling and index checks show up only in the wall time.
        engine::PhaseClock run;
        CORVESTA_TRY(run_replay_mapping(lane, reducer, count, t));
        CORVESTA_TRY(run.lap(runs));
    }
    engine::PhaseClock gather_clock;
    engine::ResolvedLaneValues resolved = CORVESTA_TRY(gather(reducer, context, physics, count, helicities, colors));
    engine::ProfileDuration gathered;
    CORVESTA_TRY(gather_clock.lap(gathered));
    // The momentum, run and gather times are each stored under two fields, so adding up all the
    // fields of the profile would count them twice.
    profile.source_fill_time_s = source;
    profile.momentum_input_setup_time_s = momentum;
    profile.momentum_setup_time_s = momentum;
    profile.stage_evaluator_call_time_s = runs.seconds();
    profile.stage_evaluator_time_s = runs.seconds();
    profile.reduction_time_s = gathered.seconds();
    profile.eager_reduction_time_s = gathered.seconds();
    // The scheduler runs once per mapping for the whole set of points: 3 mappings over 100 points
    // count as 3 calls.
    profile.evaluator_backend_call_count = mappings.size();
    profile.wall_time_s = wall.wall().seconds();
    return std::pair{std::move(resolved), std::move(profile)};
}

}  // namespace corvesta::eager_lane
