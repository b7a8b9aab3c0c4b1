// The colour topology replay of an eager plan: the plan's amplitudes are
// those of one representative colour ordering, evaluated once per replay
// mapping at the batch momenta relabelled by that mapping; each run's
// coherent-group sums are routed, with exact factors, onto the physical
// amplitude groups, which are then squared through the replay's colour
// contraction and resolved per physical helicity on the one contracted
// colour component.
//
// The replay's mappings are proven by the plan's colour topology replay
// contract: the load refuses a reducer whose mappings differ from the
// contract's label permutations, or a reducer without a contract (and the
// converse), so no artifact can replay a relabelling it did not declare.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/eager_plan/color_replay_reducer.hpp"
#include "core/engine/eager_plan/source_inputs.hpp"
#include "core/engine/eager_lane/eager_lane_state.hpp"
#include "core/engine/lc_replay_contract.hpp"
#include "core/engine/vocabulary/momentum.hpp"
#include "core/engine/native_runtime.hpp"
#include "core/engine/vocabulary/point_selectors.hpp"
#include "core/engine/vocabulary/profiles.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::eager_lane {

// Integrity "eager color replay proof and amplitude gather disagree" when
// exactly one of the reducer and the contract's label permutations is
// present; "eager color replay proof mappings do not match amplitude gather
// mappings" when their mappings differ in count, length or any pair.
[[nodiscard]] Status check_eager_color_replay_proof(const std::optional<eager_plan::EagerColorReplayReducer>& reducer,
                                                    const engine::LcTopologyReplayContract& contract);

// What a replay run reads besides the lane: the input layout (with the
// runtime's current masses), the runtime's parameter values and
// normalization, and its resolved physics (may be null: refused).
struct EagerReplayContext {
    eager_plan::EagerInputLayout layout;
    std::span<const double> model_parameters;
    double normalization = 1.0;
    const physics::ResolvedPhysics* physics = nullptr;
};

// The resolved values of the replay: point-major, per point the selected
// helicities × the selected colour components (the one contracted component).
[[nodiscard]] Result<engine::ResolvedLaneValues> evaluate_eager_color_replay_resolved(
    EagerLaneState& lane, const EagerReplayContext& context, const engine::MomentumBatch& batch,
    const engine::IdSet* helicities, const engine::IdSet* colors);

// One total per point: each point's resolved values summed in index order
// from -0.0 (0.0 when the selection resolves to no value). InvalidArgument
// "eager color replay output has an invalid point count" for an output
// slice of another length.
[[nodiscard]] Status evaluate_eager_color_replay_totals(EagerLaneState& lane, const EagerReplayContext& context,
                                                        const engine::MomentumBatch& batch,
                                                        const engine::IdSet* helicities, const engine::IdSet* colors,
                                                        std::span<double> output);

// The profiled twin over a list of points: the same values as the resolved
// road, with the source and momentum fills, the Direct-Arena runs and the
// gather timed (summed over the mappings) and one backend call per mapping.
[[nodiscard]] Result<std::pair<engine::ResolvedLaneValues, engine::EvaluationProfile>>
evaluate_eager_color_topology_replay(EagerLaneState& lane, const EagerReplayContext& context,
                                     std::span<const std::vector<engine::FourMomentum>> points,
                                     const engine::IdSet* helicities, const engine::IdSet* colors);

}  // namespace corvesta::eager_lane
