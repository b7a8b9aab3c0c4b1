// The leading-colour (LC) topology replay of a runtime.
//
// An LC runtime computes the amplitudes of a few materialized colour sectors
// only. Every other physical sector is the image of a materialized one under
// a relabelling of the external legs, a public-label mapping: the
// materialized stage is evaluated once per mapping (with the legs' momenta
// moved along it), and each (materialized helicity, materialized colour)
// value of that evaluation is spread over the public (helicity, colour)
// slots that the mapping reaches. The replay is that table, built once per
// runtime from the resolved physics, the runtime's replay contract (mappings
// and, parallel to them, sector routes) and its materialized sector map;
// `LcTopologyReplay::select` plans one evaluation for a choice of public
// helicities and colour components.
//
// Slots are numbered helicity-major: helicity position * colour count +
// colour position, positions being those of the physics lists. Colour-flow
// words hold one-based leg labels, mappings zero-based leg positions.
#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/physics/resolved_physics.hpp"

namespace corvesta::physics {

// One moved leg of a public-label mapping: the materialized evaluation's leg
// `representative_label` plays the public leg `sector_label` (both zero-based).
struct PublicLabelPair {
    std::uint64_t representative_label = 0;
    std::uint64_t sector_label = 0;
    friend bool operator==(const PublicLabelPair&, const PublicLabelPair&) = default;
};
// Only moved legs are listed; the identity mapping is the empty list.
using PublicLabelMapping = std::vector<PublicLabelPair>;

// One physical sector reached from a materialized sector through one mapping.
// The routes of a mapping are exactly the entries of the replay contract for
// its label permutation: every group's sector permutations and, under the
// identity mapping, one representative route per residual sector (a sector
// that is materialized without a replay group). A group's own
// representative sector reaches itself through its contract entry; no second,
// representative route is added for it, which would count it twice.
struct LcReplaySectorRoute {
    std::complex<double> factor;  // real part sign * weight, imaginary part 0
    std::int64_t sector_id = 0;
    std::int64_t materialized_sector_id = 0;
    double weight = 0.0;  // finite, positive
    std::int8_t sign = 1;
    // True for the route by which a residual materialized sector reaches
    // itself (factor 1, weight 1, sign +1); its weight comes from the
    // materialized sector map instead of the route.
    bool is_representative = false;
    friend bool operator==(const LcReplaySectorRoute&, const LcReplaySectorRoute&) = default;
};

// The computed colour component that a materialized sector stands for and
// the sector's colour-only weight.
struct LcMaterializedSector {
    std::uint64_t color_index = 0;
    double weight = 0.0;
    friend bool operator==(const LcMaterializedSector&, const LcMaterializedSector&) = default;
};
using LcMaterializedSectorMap = std::map<std::int64_t, LcMaterializedSector>;

struct LcReplayTarget {
    std::uint64_t mapping_index = 0;  // the mapping whose evaluation supplies the value
    std::uint64_t source_slot = 0;    // materialized helicity * colour count + materialized colour
    double weight = 0.0;
    friend bool operator==(const LcReplayTarget&, const LcReplayTarget&) = default;
};

// ---------------------------------------------------------------------------
// Selection

struct LcReplaySelectionFilter {
    std::optional<std::vector<std::uint64_t>> selected_helicities;  // absent: all, in index order
    std::optional<std::vector<std::uint64_t>> selected_colors;      // absent: all, in index order
};

struct LcReplaySelectionEntry {
    std::uint64_t local_slot = 0;  // helicity rank * group colours + colour rank
    std::uint64_t output_position = 0;
    double weight = 0.0;
    friend bool operator==(const LcReplaySelectionEntry&, const LcReplaySelectionEntry&) = default;
};

// Present when a whole group can be answered by the direct totals of one
// materialized sector's runtime (filled when a resolved selection is completed).
struct LcReplayDirectTotalPlan {
    std::uint64_t mapping_index = 0;
    std::int64_t materialized_sector_id = 0;
    double weight = 0.0;
    friend bool operator==(const LcReplayDirectTotalPlan&, const LcReplayDirectTotalPlan&) = default;
};

// Mappings that compute exactly the same materialized helicities and colours,
// so that one prepared selection of components serves all of them.
struct LcReplaySelectionGroup {
    std::optional<std::set<std::int64_t>> materialized_sector_ids;
    std::optional<LcReplayDirectTotalPlan> direct_total_plan;
    std::vector<std::uint64_t> mapping_indices;  // ascending
    // One list per mapping, ordered by public slot and, within a slot, by the
    // replay's target order.
    std::vector<std::vector<LcReplaySelectionEntry>> entries;
    std::set<std::string> helicity_ids;  // ordered by text, not by rank
    std::set<std::string> color_ids;
    std::uint64_t local_slot_count = 0;
    friend bool operator==(const LcReplaySelectionGroup&, const LcReplaySelectionGroup&) = default;
};

// Per point the evaluation has |helicity_indices| * |color_indices| values,
// helicity-major.
struct LcTopologyReplaySelection {
    std::vector<LcReplaySelectionGroup> groups;
    std::vector<std::uint64_t> helicity_indices;
    std::vector<std::uint64_t> color_indices;
    friend bool operator==(const LcTopologyReplaySelection&, const LcTopologyReplaySelection&) = default;
};

// ---------------------------------------------------------------------------
// The replay

struct LcTopologyReplay {
    std::vector<std::vector<LcReplayTarget>> targets;  // one list per public slot
    std::uint64_t color_count = 0;

    // Plans one evaluation; the replay must have been built from `resolved`.
    // Integrity "LC topology replay target index is outside its route index"
    // for a selected slot beyond `targets`.
    [[nodiscard]] Result<LcTopologyReplaySelection> select(const ResolvedPhysics& resolved,
                                                           const LcReplaySelectionFilter& filter) const;

    friend bool operator==(const LcTopologyReplay&, const LcTopologyReplay&) = default;
};

// Builds the replay; `routes` is parallel to `mappings`. The target lists
// together hold no more entries than there are public slots (an Artifact
// error otherwise, as when a route is repeated).
[[nodiscard]] Result<LcTopologyReplay> build_lc_topology_replay(
    const ResolvedPhysics& resolved, std::span<const PublicLabelMapping> mappings,
    std::span<const std::vector<LcReplaySectorRoute>> routes, const LcMaterializedSectorMap& sectors);

// One coherent group of a runtime's amplitudes as the replay sees it: the
// LC colour sectors it contributes to (none: a group without sectors), its
// id (the evaluator id of its physics reduction group) and its weights.
struct LcReplayCoherentGroup {
    std::vector<std::int64_t> color_sector_ids;
    std::int64_t coherent_group_id = 0;
    double helicity_weight = 0.0;
    double all_sector_weight = 0.0;
};

// The materialized sector map of a runtime whose materialized sectors are
// `materialized_sector_ids`: every sector of the groups bound to the one
// computed colour component of its groups and their colour-only weight
// all_sector_weight / helicity_weight. Artifact errors for a group without
// its physics reduction group, without exactly one computed colour, without
// positive weights, for a sector bound two ways, and for a materialized
// sector no group names.
[[nodiscard]] Result<LcMaterializedSectorMap> lc_topology_replay_coherent_groups(
    const std::set<std::int64_t>& materialized_sector_ids, const ResolvedPhysics& resolved,
    std::span<const LcReplayCoherentGroup> groups);

// Checks one mapping: labels below leg_count, one-to-one, and a permutation
// of its own support. The empty mapping passes.
[[nodiscard]] Status lc_topology_replay_public_label_map(const PublicLabelMapping& mapping, std::uint64_t leg_count);

// The word with every letter l whose leg l - 1 the mapping moves replaced by
// the moved-to label + 1.
[[nodiscard]] std::vector<std::uint64_t> relabel_lc_flow_word(std::span<const std::uint64_t> word,
                                                              const PublicLabelMapping& mapping);

// The public flows one replayed sector stands for: the word itself for a unit
// sector; the word and its trace reflection (first letter kept, the rest
// reversed) for a folded sector of weight two, or the word alone when it
// reads the same reflected. Weights are compared within 1e-12.
[[nodiscard]] Result<std::vector<std::vector<std::uint64_t>>> expand_lc_sector_weight(
    double weight, std::span<const std::uint64_t> word);

inline constexpr double kLcSectorWeightTolerance = 1e-12;

// ---------------------------------------------------------------------------
// Replay selections of compiled amplitude stages

// The materialized sectors to evaluate for the selected colour components:
// each computed colour stands for the largest sector id that maps to it.
// Integrity errors for an unknown colour id and for one without a sector.
[[nodiscard]] Result<std::set<std::int64_t>> lc_topology_replay_flow_selection(const ResolvedPhysics& resolved,
                                                                               const LcMaterializedSectorMap& sectors,
                                                                               const std::set<std::string>& color_ids);

}  // namespace corvesta::physics
