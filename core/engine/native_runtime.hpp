// The loaded runtime of one process, as far as the physics operations on the
// runtime tree need it: a runtime may hold nested runtimes (one optional
// nested runtime, a list and an ordered map of them, visited in that order),
// each a NativeRuntime again, and every node carries its own external PDG
// order, resolved physics, optional reduction override and the caches that
// depend on the physics.
//
// A runtime belongs to the thread that created it and is borrowed
// exclusively for each call, so nothing here is locked. Results that are
// costly to build (the LC topology replay and the latest replay selection)
// are shared by reference count and emptied whenever the physics they were
// built from changes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/physics/lc_topology_replay.hpp"
#include "core/physics/records.hpp"
#include "core/physics/resolved_physics.hpp"

namespace corvesta::engine {

// The lane of a runtime, fixed at load.
enum class ExecutionLane : std::uint8_t { Compiled = 0, Eager = 1, Recurrence = 2, OnTheFly = 3 };
inline constexpr std::string_view kExecutionModeNames[] = {"compiled", "eager", "recurrence", "on-the-fly"};

// The LC topology replay contract of a compiled runtime as kept after load.
struct LcTopologyReplayState {
    bool enabled = false;
    // The contract's own label permutations, one per distinct permutation;
    // relabelling for a process alias always starts again from these.
    std::vector<physics::PublicLabelMapping> contract_label_permutations;
    // The mappings in use: the contract's, or their relabelling for an alias.
    std::vector<physics::PublicLabelMapping> public_label_mappings;
    // Parallel to the mappings: the sector routes replayed under each.
    std::vector<std::vector<physics::LcReplaySectorRoute>> sector_routes;
    std::set<std::int64_t> materialized_sector_ids;
};

// The one-entry cache of the latest resolved replay selection, keyed by the
// helicity and colour index lists it was made for.
struct LcReplaySelectionCacheEntry {
    std::optional<std::vector<std::uint64_t>> helicity_indices;
    std::optional<std::vector<std::uint64_t>> color_indices;
    std::shared_ptr<const physics::LcTopologyReplaySelection> selection;
};

struct NativeRuntime {
    ExecutionLane lane = ExecutionLane::Compiled;
    std::uint64_t external_leg_count = 0;
    std::vector<std::int32_t> external_pdgs;

    // Nested runtimes. The map's keys belong to the lane that fills it (the
    // compiled lane keys the runtimes of its materialized sectors by sector id).
    std::unique_ptr<NativeRuntime> nested_runtime;
    std::vector<std::unique_ptr<NativeRuntime>> nested_runtime_list;
    std::map<std::int64_t, std::unique_ptr<NativeRuntime>> nested_runtime_map;

    // A nested runtime's own reduction, replacing the parent's when its
    // physics is resolved.
    std::optional<physics::Reduction> reduction_override;
    // Absent on artifacts without resolved physics metadata.
    std::shared_ptr<const physics::ResolvedPhysics> resolved_physics;

    bool warnings_muted = false;
    std::vector<std::string> pending_warnings;
    std::set<std::string> issued_warning_codes;  // filled once per code, never emptied

    LcTopologyReplayState lc_topology_replay;
    std::shared_ptr<const physics::LcTopologyReplay> lc_topology_replay_cache;
    std::optional<LcReplaySelectionCacheEntry> lc_replay_selection_cache;
    // A record the lane's loader derives from the resolved physics; its
    // content belongs to the lanes, this layer only empties it.
    std::shared_ptr<const void> physics_derived_cache;

    // Empties everything that was built from the resolved physics or from
    // the replay mappings.
    void clear_physics_caches() noexcept {
        lc_topology_replay_cache.reset();
        lc_replay_selection_cache.reset();
        physics_derived_cache.reset();
    }
};

// Calls `visit(node)` for every nested runtime of `runtime` in tree order
// (the optional nested runtime, then the list, then the map in key order),
// not for `runtime` itself and not recursively.
template <class Visit>
void for_each_nested_runtime(NativeRuntime& runtime, Visit&& visit) {
    if (runtime.nested_runtime) visit(*runtime.nested_runtime);
    for (auto& nested : runtime.nested_runtime_list)
        if (nested) visit(*nested);
    for (auto& [key, nested] : runtime.nested_runtime_map)
        if (nested) visit(*nested);
}

}  // namespace corvesta::engine
