// The LC topology replay contract (replay_contracts.hpp) installed into a
// compiled runtime's replay state, and the evaluation of an installed
// replay. Installing turns the contract's entries into the runtime's sector
// routes one for one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/engine/vocabulary/momentum.hpp"
#include "core/engine/native_runtime.hpp"
#include "core/engine/vocabulary/replay_contracts.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/lc_topology_replay.hpp"

namespace corvesta::engine {

// Makes the contract the runtime's replay state (enabled when `enabled`),
// mappings equal to the contract's permutations, and empties the caches
// built from an earlier state.
void install_lc_topology_replay_contract(NativeRuntime& runtime, const LcTopologyReplayContract& contract,
                                         bool enabled);

// ---------------------------------------------------------------------------
// Evaluating an installed replay, whatever lane computes the representative
// sectors. `groups` are the lane's coherent amplitude groups as the replay
// sees them; the replay and the latest selection live in the runtime's
// caches, which a physics install or a process alias empties.

// The runtime's replay, built on first use from its installed contract, the
// materialized sector map of `groups` and `physics`, then shared from the
// cache. Nothing is cached when a step fails.
[[nodiscard]] Result<std::shared_ptr<const physics::LcTopologyReplay>> cached_lc_topology_replay(
    NativeRuntime& runtime, const physics::ResolvedPhysics& physics,
    std::span<const physics::LcReplayCoherentGroup> groups);

// What a selection needs to know of a materialized sector's own runtime to
// answer a whole group from that runtime's plain totals: the ids of its
// coherent amplitude groups and its amplitude output count. A lane gives it
// only for a plain leaf (no nested runtime, no replay or helicity
// materialization of its own, no colour contraction).
struct LcSectorLeaf {
    std::vector<std::int64_t> coherent_group_ids;
    std::uint64_t amplitude_output_count = 0;
};
using LcSectorLeafProbe = std::function<std::optional<LcSectorLeaf>(std::int64_t sector)>;

// The selection planned for the id sets (none: the whole axis), reused while
// the same selection is asked for again. Every group's
// `materialized_sector_ids` holds the sectors that compute its colours (the
// largest sector of each colour). Without a helicity set, a group of one
// mapping and one sector whose runtime (`runtime.nested().map`, a plain
// leaf by `leaf`, with "lc-diagonal" physics) reduces exactly the group's
// helicity-colour grid, one reduction group per coherent group and
// amplitude, and whose routes give every source the same finite weight w,
// gets the direct-total plan (its mapping, its sector, w). Selector "unknown
// resolved {} id {}" for an id the physics does not know.
[[nodiscard]] Result<std::shared_ptr<const physics::LcTopologyReplaySelection>> lc_topology_replay_resolved_selection(
    NativeRuntime& runtime, const physics::ResolvedPhysics& physics, const physics::LcTopologyReplay& replay,
    std::span<const physics::LcReplayCoherentGroup> groups, const IdSet* helicities, const IdSet* colors,
    const LcSectorLeafProbe& leaf = {});

// Adds K mappings' replayed values into `target` (P × b values, point-major):
// for mapping g, point p and each of its routes (source slot s, target slot
// t, weight w), target[t + b·p] += w × representative[s + a·(P·g + p)], the
// product rounded first. `representative` holds the K × P points of the
// mappings' batches, mapping after mapping, a values each. InvalidArgument
// "LC topology replay point count overflowed", "LC topology replay resolved
// shape overflowed", "materialized LC topology replay result has an
// inconsistent resolved shape", "LC topology replay target has an
// inconsistent resolved shape"; Integrity "LC topology replay selected route
// is out of bounds" (additions made before it stay).
[[nodiscard]] Status check_lc_replay_results(std::span<double> target, std::uint64_t points,
                                             const ResolvedLaneValues& representative,
                                             std::span<const std::vector<physics::LcReplaySelectionEntry>> routes,
                                             std::uint64_t source_count, std::uint64_t target_count);

// Mappings evaluated together per representative run: up to 2048
// point-mapping pairs per run, at least one mapping.
[[nodiscard]] std::uint64_t lc_replay_chunk(std::uint64_t points) noexcept;

// The resolved evaluation of a selection group's representative helicities
// and colours (`group.helicity_ids`, `group.color_ids`, computed by
// `group.materialized_sector_ids`) on a batch.
using LcRepresentativeEvaluation =
    std::function<Result<ResolvedLaneValues>(const MomentumBatch&, const physics::LcReplaySelectionGroup&)>;

struct LcReplayScratch {
    std::vector<double> permuted;  // points × mappings × legs × 4, mapping-major
    std::vector<double> mapping;   // one mapping's relabelled batch
};

// Fills `values` with P × H × C resolved values (point-major) and returns
// the selection they follow: each group's representative evaluated once per
// chunk of its mappings (a chunk that is the identity alone on the caller's
// batch, otherwise on the chunk's relabelled batches one after the other),
// its values carried through the mappings' routes. Integrity "LC topology
// replay references an unknown mapping", "LC topology replay source has
// inconsistent mappings and routes"; the momentum relabelling's errors, the
// representative's and those of `check_lc_replay_results` pass through.
[[nodiscard]] Result<std::shared_ptr<const physics::LcTopologyReplaySelection>> evaluate_lc_topology_replay_values(
    NativeRuntime& runtime, const physics::ResolvedPhysics& physics,
    std::span<const physics::LcReplayCoherentGroup> groups, const MomentumBatch& batch, const IdSet* helicities,
    const IdSet* colors, const LcRepresentativeEvaluation& representative, LcReplayScratch& scratch,
    std::vector<double>& values);

}  // namespace corvesta::engine
