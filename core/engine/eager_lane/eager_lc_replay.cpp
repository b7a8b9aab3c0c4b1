/*
 * Evaluates a batch through the LC topology replay by translating the plan's coherent groups into
 * the replay's records and passing them to the shared replay evaluation. That evaluation calls
 * back into the lane for each representative run it needs. The resolved route leaves its values in
 * a buffer the caller owns, and the totals route builds on it by summing each point's block of
 * values. Both need a runtime that already has resolved physics.
 */
#include "core/engine/eager_lane/eager_lc_replay.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/engine/vocabulary/topology_replay_momenta.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::eager_lane {
namespace {

// The plan's coherent groups as the replay sees them.
Result<std::vector<physics::LcReplayCoherentGroup>> replay_groups(
    std::span<const eager_plan::EagerCoherentGroup> groups) {
    // Records keep the order of the plan's groups, and the first id out of range abandons the
    // whole conversion.
    std::vector<physics::LcReplayCoherentGroup> out;
    out.reserve(groups.size());
    for (const eager_plan::EagerCoherentGroup& g : groups) {
        physics::LcReplayCoherentGroup r;
        // Ids beyond the signed range name no physics group and no sector.
        if (g.id > static_cast<std::uint64_t>(INT64_MAX))
            return fail_artifact(fmt::format("LC topology replay is missing physics reduction group {}", g.id));
        for (const std::uint64_t s : g.color_sector_identity) {
            // The test must precede the cast: 9223372036854775808, one above INT64_MAX, would turn
            // negative and name another sector.
            if (s > static_cast<std::uint64_t>(INT64_MAX))
                return fail_artifact(
                    fmt::format("LC topology replay materialized sector {} is absent from the amplitude groups", s));
            r.color_sector_ids.push_back(static_cast<std::int64_t>(s));
        }
        r.coherent_group_id = static_cast<std::int64_t>(g.id);
        r.helicity_weight = g.helicity_weight;
        r.all_sector_weight = g.all_sector_weight;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

// Forwards to the shared rule, so the lane holds no chunk size of its own that could drift from
// it.
std::uint64_t eager_lc_replay_chunk(std::uint64_t points) noexcept { return engine::lc_replay_chunk(points); }

Result<std::shared_ptr<const physics::LcTopologyReplaySelection>> evaluate_eager_lc_replay_resolved(
    engine::NativeRuntime& runtime, std::span<const eager_plan::EagerCoherentGroup> groups,
    const engine::MomentumBatch& batch, const engine::IdSet* helicities, const engine::IdSet* colors,
    const EagerRepresentativeEvaluation& representative, EagerLcReplayScratch& scratch, std::vector<double>& values) {
    // Holding the shared pointer here keeps the physics alive while the replay uses it by
    // reference.
    const std::shared_ptr<const physics::ResolvedPhysics> physics = runtime.resolved_physics();
    if (!physics) return fail_artifact("eager LC topology replay requires resolved physics metadata");
    const std::vector<physics::LcReplayCoherentGroup> replay = CORVESTA_TRY(replay_groups(groups));
    return engine::evaluate_lc_topology_replay_values(
        runtime, *physics, replay, batch, helicities, colors,
        [&representative](const engine::MomentumBatch& b, const physics::LcReplaySelectionGroup& group) {
            // The representative gets the replay group's own id sets, not the caller's. Both
            // pointers are non-null, so even an empty set arrives as a set and not as an absent
            // selection.
            return representative(b, &group.helicity_ids, &group.color_ids);
        },
        scratch, values);
}

Status evaluate_eager_lc_replay_totals(engine::NativeRuntime& runtime,
                                       std::span<const eager_plan::EagerCoherentGroup> groups,
                                       const engine::MomentumBatch& batch, const engine::IdSet* helicities,
                                       const engine::IdSet* colors, const EagerRepresentativeEvaluation& representative,
                                       EagerLcReplayScratch& scratch, std::vector<double>& values,
                                       std::span<double> output) {
    if (output.size() != batch.point_count())
        return fail_invalid_argument(
            fmt::format("eager topology-replay output has length {}, expected {}", output.size(), batch.point_count()));
    // Output stays untouched if this fails; on success the values buffer still holds the resolved
    // numbers after the sums are taken.
    const auto selection = CORVESTA_TRY(
        evaluate_eager_lc_replay_resolved(runtime, groups, batch, helicities, colors, representative, scratch, values));
    // Each point owns f consecutive values: 2 helicities and 3 colours give f = 6, so point 1
    // reads values 6 to 11.
    const std::uint64_t f = selection->helicity_indices.size() * selection->color_indices.size();
    // An empty selection sums to zero at every point, and leaving here also keeps f = 0 out of the
    // division below.
    if (f == 0) {
        std::ranges::fill(output, 0.0);
        return {};
    }
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(values.size() / f, output.size()); ++i) {
        // Negative zero is the exact neutral start for a sum: a block holding only -0.0 stays
        // -0.0, where a start at +0.0 would change its sign.
        double total = -0.0;
        for (std::uint64_t k = 0; k < f; ++k) total += values[i * f + k];
        output[i] = total;
    }
    return {};
}

}  // namespace corvesta::eager_lane
