// The LC topology replay contract as the runtime loading reads it from an
// artifact, and its installation into a compiled runtime's replay state.
//
// The contract lists, per distinct label permutation (the identity, holding
// the residual sectors, first when present), the entries replayed under it:
// every sector permutation of every replay group, and one identity entry for
// each residual sector (a sector evaluated directly without a group). These
// entries become the runtime's sector routes one for one. In particular a
// group's representative sector already reaches itself through its own
// entry, so installing adds no further representative route for it.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "core/engine/native_runtime.hpp"

namespace corvesta::engine {

struct LcTopologyReplayEntry {
    double factor_re = 0.0;
    double factor_im = 0.0;
    std::int64_t sector_id = 0;
    std::int64_t materialized_sector_id = 0;
    double weight = 0.0;
    std::int8_t sign = 1;
    bool residual = false;  // added for a residual sector
    friend bool operator==(const LcTopologyReplayEntry&, const LcTopologyReplayEntry&) = default;
};

struct LcTopologyReplayContract {
    // Zero-based (representative, sector) pairs of moved labels, sorted.
    std::vector<physics::PublicLabelMapping> label_permutations;
    // Parallel to label_permutations, each sorted by sector id.
    std::vector<std::vector<LcTopologyReplayEntry>> replay_entries;
    // Every group's materialized sector and every residual sector.
    std::set<std::int64_t> materialized_sectors;
    friend bool operator==(const LcTopologyReplayContract&, const LcTopologyReplayContract&) = default;
};

// The route of one contract entry: a residual entry is the representative
// route of its sector, every other entry replays its group's sector.
[[nodiscard]] physics::LcReplaySectorRoute lc_replay_sector_route(const LcTopologyReplayEntry& entry) noexcept;

// Makes the contract the runtime's replay state (enabled when `enabled`),
// mappings equal to the contract's permutations, and empties the caches
// built from an earlier state.
void install_lc_topology_replay_contract(NativeRuntime& runtime, const LcTopologyReplayContract& contract, bool enabled);

}  // namespace corvesta::engine
