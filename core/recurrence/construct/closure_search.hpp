// Amplitude closures: every physical LC sector of a lane is closed by
// joining an anchor source current (the sector's closure slot) with a
// complement current (every other slot) through a prepared closure, one of
// its bindings and one of its colour witnesses, whose closed colour
// components must be the sector's. Each join is one term with an exact
// factor; terms with one key sum into one group. The helicity proofs then
// drop the groups that cannot contribute or that the global flip serves.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/construct/construction_catalog.hpp"
#include "core/recurrence/construct/recurrence_construction.hpp"

namespace corvesta::recurrence {

using Ancestry = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct ClosedComponent {
    std::uint8_t kind = 0;
    std::vector<std::uint32_t> word;
    friend auto operator<=>(const ClosedComponent&, const ClosedComponent&) = default;
};

struct PreparedPhysicalLcSector {
    std::uint32_t id = 0;
    std::uint8_t kind = 0;  // 0 singlet, 1 open strings, 2 trace with a v4 anchor
    std::vector<ClosedComponent> expected;  // in sector order
    std::vector<std::uint32_t> anchor_word, complement_word;
    std::uint64_t open_string_count = 0;
    std::uint32_t construction_word_sequence = 0;
    std::uint32_t closure_anchor_slot = 0;
    std::uint32_t closure_anchor_algorithm = 0;  // process string id
    bool contracted_owner = false;
};

struct PreparedSectors {
    std::map<std::uint32_t, PreparedPhysicalLcSector> sectors;
    std::map<std::vector<std::uint32_t>, std::uint32_t> v4_words;  // trace word rotated to its anchor -> sector
};

[[nodiscard]] Result<PreparedSectors> prepare_physical_lc_sectors(std::uint32_t strategy,
                                                                  const RecurrenceBuilderTables& process);

struct ClosureGroupKey {
    std::uint32_t sector = 0;
    Ancestry ancestry;
    std::uint32_t closure_template = 0;
    std::optional<std::uint32_t> quantum_flow;
    std::vector<std::uint32_t> parents;  // evaluation order
    friend auto operator<=>(const ClosureGroupKey&, const ClosureGroupKey&) = default;
};

struct ClosureTerm {
    ExactComplexRational factor;
    Sha256Digest closure_semantic_digest{}, witness_digest{};
    std::vector<std::uint32_t> realized_pairing_rules;
    std::pair<std::uint32_t, std::uint32_t> builder_parents{};
    std::pair<std::uint32_t, std::uint32_t> construction_permutation{0, 1};
    std::pair<std::uint32_t, std::uint32_t> witness_permutation{0, 1};
    std::pair<std::uint32_t, std::uint32_t> evaluator_permutation{0, 1};
    std::uint32_t term_id = 0;
    std::optional<std::uint32_t> reflection_certificate;
    // The traversal a closure of a three-line sector realises, with its
    // proof digest; on the heap, since only three-line sectors have one and
    // held in place it was half of every term of a big build.
    BoxedOptional<std::pair<ThreeLineTraversalFields, Sha256Digest>> three_line;
};

struct ClosureGroup {
    ExactComplexRational sum = ExactComplexRational::zero();
    std::vector<ClosureTerm> terms;
};

using ClosureMap = std::map<ClosureGroupKey, ClosureGroup>;

struct LaneClosureResult {
    ClosureMap closures;
    std::set<std::uint32_t> visited;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> owners;  // (sector, owner), ascending
};

struct RecurrenceClosures {
    ClosureMap groups;
    std::set<std::uint32_t> visited;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> owners;
    bool has_helicity_support = false, has_helicity_equivalence = false;
};

// Which currents a closure may take: all of them with one lane, else the
// sources and the lane's own currents.
struct ClosureCurrentSelection {
    bool limited = false;
    std::uint64_t limit = 0, start = 0, end = 0;
};

struct ClosureSearchInputs {
    std::uint32_t strategy = 0;
    const RecurrenceBuilderTables* process = nullptr;
    const construct_detail::ProcessCatalogs* strings = nullptr;
    const construct_detail::ConstructionCatalog* catalog = nullptr;
    const PreparedSectors* sectors = nullptr;
    std::span<const RecurrenceCurrent> currents;
    std::span<const LcColorForest> colors;
    std::span<const FoldedReflectionCertificate> certificates;
    std::span<const FermionOrderingState> ordering_states;
    const FermionOrderingSourceFlags* ordering_flags = nullptr;
    ClosureCurrentSelection selection;
    RecurrenceConstructionTelemetry* telemetry = nullptr;  // null: telemetry off
};

// The closures of one lane (its sector set) after its stages.
// The closure operations that the sector closures and the on-the-fly query
// closures share.
// The factor a closure binding's coupling contributes, or why it is refused
// ("{zero_label} selects a zero binding-coupling component" for a zero part).
[[nodiscard]] Result<ExactComplexRational> check_closure_binding_coupling(const construct_detail::ClosureBinding& b,
                                                                          std::string_view zero_label = "closure");
// Whether an eligible quantum flow applies to the inputs (first, second).
[[nodiscard]] bool closure_binding_applies(const construct_detail::ClosureBinding& b, const RecurrenceKey& first,
                                           const RecurrenceKey& second);
// The closure's inputs (input 0, input 1) for an anchor and a complement
// current of states `sa` and `sc`; a closure of two equal states takes the anchor first.
[[nodiscard]] Result<std::pair<std::uint32_t, std::uint32_t>> orient_closure_inputs(
    const construct_detail::PreparedClosure& p, std::uint32_t anchor, std::uint32_t sa, std::uint32_t complement,
    std::uint32_t sc);

[[nodiscard]] Result<LaneClosureResult> construct_amplitude_closures(
    const ClosureSearchInputs& in, const std::set<std::uint32_t>& lane_sectors,
    std::span<const StageConstructionDiagnostics> stage_diagnostics);

// ---- the join operations, exposed for their tests ----

[[nodiscard]] Result<std::pair<std::uint32_t, std::uint32_t>> derive_parent_permutation(
    std::string_view label, std::pair<std::uint32_t, std::uint32_t> source,
    std::pair<std::uint32_t, std::uint32_t> target);

[[nodiscard]] Result<Ancestry> merge_closure_ancestry(const RecurrenceHelicityIdentity& first,
                                                      const RecurrenceHelicityIdentity& second,
                                                      std::uint32_t source_slots);

[[nodiscard]] Result<bool> closed_components_match_sector(std::uint32_t strategy,
                                                          std::span<const ClosedComponent> components,
                                                          const PreparedPhysicalLcSector& sector);

// The traversal certificate of a closure of a three-line sector (three open
// strings): which of the two cyclic orientations its line blocks follow. None
// for any other sector.
[[nodiscard]] Result<std::optional<std::pair<ThreeLineTraversalFields, Sha256Digest>>> construct_three_line_closures(
    std::span<const ClosedComponent> closure_blocks, const PreparedPhysicalLcSector& sector,
    const RecurrenceBuilderTables& process, std::optional<std::uint32_t> pairing_rule);

// The owner of every sector: itself, or under the contracted-colour strategy
// the first open-string sector with the same multiset of components.
[[nodiscard]] Result<std::map<std::uint32_t, std::uint32_t>> classify_contracted_closure_sectors(
    std::uint32_t strategy, const std::map<std::uint32_t, PreparedPhysicalLcSector>& sectors,
    const std::set<std::uint32_t>& sector_set);

// Every closure lies in the domain and the owners are representatives over it.
[[nodiscard]] Result<LaneClosureResult> check_closure_result_sector_domain(
    ClosureMap closures, const std::set<std::uint32_t>& domain, std::map<std::uint32_t, std::uint32_t> owners);

// The public helicity of each source state an ancestry names.
[[nodiscard]] Result<std::vector<std::int32_t>> resolve_ancestry_public_helicities(
    const RecurrenceBuilderTables& process, const Ancestry& ancestry);

// The helicity-support proof keeps groups with at least two negative and two
// positive helicities (initial legs counted negated); the global-flip proof
// keeps one member of each pair of reversed helicities.
[[nodiscard]] Result<ClosureMap> replay_global_helicity_flip_topology(
    std::uint32_t strategy, const RecurrenceBuilderTables& process,
    std::span<const std::vector<std::uint32_t>> replay_permutations, ClosureMap closures, bool has_helicity_support,
    bool has_helicity_equivalence);

}  // namespace corvesta::recurrence
