// The last pass of the builder: from the constructed currents and the
// closures, the validated recursion program. Live currents (those a nonzero
// closure reaches through nonzero contributions) are renumbered densely in
// builder order; resolved helicities follow the sorted ancestries of the
// nonzero closures; destinations are the distinct (sector, ancestry) pairs,
// each owning the runtime closure terms of its groups in key order, every
// group proved by its closure-proof rows.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/construct/closure_search.hpp"
#include "core/recurrence/program/recurrence_program.hpp"

namespace corvesta::recurrence {

// One target per public LC flow: the replay partitions' targets where they
// name the flow's sector, otherwise the sector replays itself.
[[nodiscard]] Result<std::vector<RecurrenceReplayTarget>> build_replay_targets(
    std::uint32_t strategy, const RecurrenceBuilderTables& process, const construct_detail::ProcessCatalogs& strings);

struct ProgramFinalizationInputs {
    std::uint32_t strategy = 0;
    const RecurrenceBuilderTables* process = nullptr;
    std::vector<LcColorForest> color_states;
    std::span<const RecurrenceCurrent> currents;
    // When set, the table `currents` views: each current's pending
    // contributions are freed once the program has taken them.
    std::vector<RecurrenceCurrent>* releasable_currents = nullptr;
    const construct_detail::ConstructionCatalog* catalog = nullptr;
    ClosureMap closures;  // after the helicity proofs
    // When set, the closures are read here instead (`closures` is ignored):
    // a caller that keeps its closures lends them rather than copying them.
    const ClosureMap* borrowed_closures = nullptr;
    std::set<std::uint32_t> visited;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> owners;
    std::vector<RecurrenceReplayTarget> replay_targets;
    std::uint64_t retained_public_helicity_count = 0;
    std::span<const FoldedReflectionCertificate> certificates;
};

[[nodiscard]] Result<RecurrenceProgram> finalize_recurrence_program(ProgramFinalizationInputs in);

// The target domain of a contracted-colour program (every physical sector
// replayed from a visited one, every replay a bijection of the resolved
// helicities), sealed into one digest with the structural-zero sectors;
// none for the other strategies.
[[nodiscard]] Result<std::optional<ClosureTargetDomainCertificate>> build_closure_target_domains(
    std::uint32_t strategy, const RecurrenceBuilderTables& process, std::uint32_t physical_sector_count,
    const std::set<std::uint32_t>& visited, std::span<const std::pair<std::uint32_t, std::uint32_t>> owners,
    std::span<const RecurrenceReplayTarget> replay_targets, const std::map<Ancestry, std::uint32_t>& resolved,
    const ClosureMap& closures, std::span<const std::vector<Sha256Digest>> candidate_identities);

}  // namespace corvesta::recurrence
