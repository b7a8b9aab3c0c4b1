// The LC topology replay of an eager plan: the plan computes only its
// materialized colour sectors; every public (helicity, colour flow) slot is
// reached through a replay mapping, a relabelling of the external legs
// under which a materialized sector stands for a physical one. Each route
// group of a selection evaluates its representative helicities and flows
// (the resolved eager evaluation) at the momenta of several of its targets
// at once, and adds the weighted values into the requested slots.
//
// The replay itself is the engine's (core/engine/lc_replay_contract): this
// lane gives it its coherent groups and its resolved evaluation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/engine/eager_plan/reduction_loading.hpp"
#include "core/engine/lc_replay_contract.hpp"
#include "core/engine/vocabulary/momentum.hpp"
#include "core/engine/native_runtime.hpp"
#include "core/engine/vocabulary/point_selectors.hpp"
#include "core/engine/vocabulary/profiles.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/lc_topology_replay.hpp"

namespace corvesta::eager_lane {

// The resolved eager evaluation of the representative sectors on a batch,
// with its helicity and colour selections.
using EagerRepresentativeEvaluation = std::function<Result<engine::ResolvedLaneValues>(
    const engine::MomentumBatch&, const engine::IdSet*, const engine::IdSet*)>;

using EagerLcReplayScratch = engine::LcReplayScratch;

// Targets evaluated together per representative run: up to 2048 point-target
// pairs per run, at least one target.
[[nodiscard]] std::uint64_t eager_lc_replay_chunk(std::uint64_t points) noexcept;

// Fills `values` with points × H × C resolved values (point-major) and
// returns the selection they follow (its helicity and colour indices).
[[nodiscard]] Result<std::shared_ptr<const physics::LcTopologyReplaySelection>> evaluate_eager_lc_replay_resolved(
    engine::NativeRuntime& runtime, std::span<const eager_plan::EagerCoherentGroup> groups,
    const engine::MomentumBatch& batch, const engine::IdSet* helicities, const engine::IdSet* colors,
    const EagerRepresentativeEvaluation& representative, EagerLcReplayScratch& scratch, std::vector<double>& values);

// One total per point: each point's values summed in index order from
// -0.0; 0.0 everywhere when the selection has no value. InvalidArgument
// "eager topology-replay output has length {}, expected {}" first.
[[nodiscard]] Status evaluate_eager_lc_replay_totals(engine::NativeRuntime& runtime,
                                                     std::span<const eager_plan::EagerCoherentGroup> groups,
                                                     const engine::MomentumBatch& batch,
                                                     const engine::IdSet* helicities, const engine::IdSet* colors,
                                                     const EagerRepresentativeEvaluation& representative,
                                                     EagerLcReplayScratch& scratch, std::vector<double>& values,
                                                     std::span<double> output);

}  // namespace corvesta::eager_lane
