/*
 * Assembles the eager lane's state and runs the unselected evaluation of a momentum batch on it.
 * The evaluation first tries to fill each tile's inputs directly and, if that road declines or
 * fails, starts again with inputs for the whole batch. Both roads work in the lane's own input,
 * parameter and output buffers, so one state can serve only one evaluation at a time.
 */
#include "core/engine/eager_lane/eager_lane_state.hpp"

#include <fmt/format.h>

namespace corvesta::eager_lane {

EagerLaneState make_eager_lane_state(std::unique_ptr<eager_plan::EagerExecutablePlan> plan,
                                     std::optional<EagerDirectArenaScheduler> scheduler,
                                     eager_plan::EagerParameterProjectionTable parameter_projection) {
    EagerLaneState lane;
    // Both plan facts are read before the move below empties the pointer; a null plan gives zero
    // amplitudes and no selector domains.
    lane.amplitude_count_per_point = plan ? plan->amplitude_count : 0;
    lane.selector_domains = plan && !plan->selector_domains.members.empty();
    // The move hands over ownership but leaves the plan at its address, so the scheduler's
    // pointers into it stay valid.
    lane.plan = std::move(plan);
    lane.scheduler = std::move(scheduler);
    lane.parameter_projection = std::move(parameter_projection);
    return lane;
}

Result<bool> prepare_eager_lane_tile_fill(const eager_plan::EagerInputLayout& layout,
                                          const engine::MomentumBatch& batch, eager_plan::EagerInputBuffers& buffers,
                                          eager_plan::EagerTileFill& fill) {
    // A batch whose leg count differs from the layout's also goes to the general fill below.
    if (!batch.is_flat() && !batch.crossing() && batch.leg_count() == layout.leg_count)
        return eager_plan::prepare_eager_tile_fill_points(layout, batch.points(), batch.point_count(), buffers, fill);
    return eager_plan::prepare_eager_tile_fill(layout, batch, buffers, fill);
}

Status evaluate_eager_plain(EagerLaneState& lane, const eager_plan::EagerInputLayout& layout,
                            const engine::MomentumBatch& batch, std::span<const double> model_parameters,
                            double normalization, std::span<double> output) {
    const std::uint64_t points = batch.point_count();
    if (output.size() != points)
        return fail_invalid_argument(
            fmt::format("eager evaluation output has length {}, expected {}", output.size(), points));
    // The entry points route both replays before this road, which would
    // return the representative sectors' partial sum.
    if (lane.color_topology_replay || lane.lc_topology_replay)
        return fail_internal("eager topology replay reached a direct evaluation road");
    // Each tile's inputs filled straight into its planes where the batch
    // allows; any failure on that road sends the batch down the batch-wide
    // fill, which reports the error the call gives.
    const bool direct = [&] {
        const auto prepared = prepare_eager_lane_tile_fill(layout, batch, lane.inputs, lane.tile_fill);
        // A missing scheduler only declines here; the batch-wide road turns it into an error.
        if (!prepared || !*prepared || !lane.scheduler) return false;
        if (!eager_plan::fill_eager_parameter_values(lane.parameter_projection, model_parameters,
                                                     lane.parameter_values))
            return false;
        // Only added elements get the zero: growing from 3 points to 5 leaves the first three
        // totals of the last call in place until the run overwrites them.
        lane.outputs.resize(points, 0.0);
        return run_eager_direct_totals_filled(*lane.scheduler, lane.tile_fill, lane.parameter_values, points,
                                              lane.outputs);
    }();
    if (direct) {
        // Normalization enters at this copy, so the lane's buffer keeps raw totals: 3.0 with a
        // factor of 0.5 is written out as 1.5.
        for (std::size_t i = 0; i < std::min(lane.outputs.size(), output.size()); ++i)
            output[i] = lane.outputs[i] * normalization;
        return {};
    }
    // Inputs and parameters are both filled again, since the direct road may have stopped before
    // or during either.
    CORVESTA_TRY(eager_plan::fill_eager_inputs(layout, batch, lane.inputs));
    CORVESTA_TRY(
        eager_plan::fill_eager_parameter_values(lane.parameter_projection, model_parameters, lane.parameter_values));
    lane.outputs.resize(points, 0.0);
    // Tested after the fills, so an input or parameter error is reported ahead of a missing
    // scheduler.
    if (!lane.scheduler) return fail_internal("production eager runtime has no Direct-Arena scheduler");
    CORVESTA_TRY(run_eager_direct_totals(
        *lane.scheduler, {lane.inputs.values, lane.inputs.momenta, lane.parameter_values, points}, lane.outputs));
    for (std::size_t i = 0; i < std::min(lane.outputs.size(), output.size()); ++i)
        output[i] = lane.outputs[i] * normalization;
    return {};
}

}  // namespace corvesta::eager_lane
