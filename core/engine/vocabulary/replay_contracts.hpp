// The topology replay contracts of an artifact (a compiled evaluator set or
// the records an eager plan rebuilds from its retained tables), read and
// validated once at load: the LC topology replay (versions 1 and 2) and the
// colour topology replay of NLC/full artifacts, which is bound to the
// artifact's colour accuracy and then read as an LC contract of version 2.
// Both lanes' loaders and the compiled manifest validation read them here.
//
// Every content fault is InvalidArgument (the colour binding's own faults
// are Artifact); an unsupported contract version is Compatibility.
//
// The contract lists, per distinct label permutation (the identity, holding
// the residual sectors, first when present), the entries replayed under it:
// every sector permutation of every replay group, and one identity entry for
// each residual sector (a sector evaluated directly without a group). These
// entries become the runtime's sector routes one for one
// (lc_replay_contract.hpp installs them). In particular a group's
// representative sector already reaches itself through its own entry, so
// installing adds no further representative route for it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/generic_plan/topology_replay_config.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/lc_topology_replay.hpp"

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

// InvalidArgument "{label} contain duplicates or negative ids".
[[nodiscard]] Result<std::set<std::int64_t>> collect_sector_id_set(std::span<const std::int64_t> ids,
                                                                   std::string_view label);

[[nodiscard]] Status check_lc_replay_proof_metadata(
    const std::optional<generic_plan::LcTopologyReplayProofManifest>& proof);

// The empty contract for an absent or disabled replay.
[[nodiscard]] Result<LcTopologyReplayContract> read_lc_topology_replay_contract(
    const generic_plan::LcTopologyReplayManifest* manifest);

[[nodiscard]] Result<LcTopologyReplayContract> check_color_topology_replay_binding(
    const generic_plan::ColorTopologyReplayManifest* replay, std::string_view artifact_color_accuracy);

// A replay relabels momenta by leg position, and both lanes' input fills
// give every position its own sign and wave function (incoming legs enter
// negated and crossed): a mapping that carries a momentum between an
// incoming and an outgoing leg would need a crossing no replay mapping
// describes, and would give a wrong value. Such mappings, and labels beyond
// the process's legs, are refused at load (Artifact), `lane` naming the lane
// ("eager", "compiled") and `replay` the replay ("LC", "color"):
// "{lane} {replay} topology replay mapping {} moves external leg {} between
// incoming and outgoing legs (onto leg {})", "{lane} {replay} topology
// replay mapping {} references external leg {} of a {}-leg process"
// (mapping index from 0, one-based leg labels; `incoming` holds one nonzero
// flag per incoming leg).
[[nodiscard]] Status check_replay_leg_roles(const LcTopologyReplayContract& contract,
                                            std::span<const std::uint8_t> incoming, std::string_view lane,
                                            std::string_view replay);

}  // namespace corvesta::engine
