// The topology replay contracts of an artifact (a compiled evaluator set or
// the records an eager plan rebuilds from its retained tables), read and
// validated once at load: the LC topology replay (versions 1 and 2) and the
// colour topology replay of NLC/full artifacts, which is bound to the
// artifact's colour accuracy and then read as an LC contract of version 2.
// Both lanes' loaders and the compiled manifest validation read them here.
//
// Every content fault is InvalidArgument (the colour binding's own faults
// are Artifact); an unsupported contract version is Compatibility.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string_view>

#include "core/engine/generic_plan/topology_replay_config.hpp"
#include "core/engine/lc_replay_contract.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::engine {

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
