// The routed LC topology replay on the compiled Direct-Arena: a
// representative sector runs tile by tile and each tile's amplitude planes
// are reduced straight into the replay's target components, without
// resolved values in between:
//
//   1. per point the amplitudes of every coherent group are summed, squared
//      and weighted (all-sector weight × normalisation);
//   2. each group's weighted square is spread over the selected source
//      components (helicity position × selected colours + colour position)
//      through the group's resolved terms;
//   3. the source components are carried onto target components through the
//      weighted routes and added into the caller's point-major output.
//
// Every product and sum is rounded on its own, in the order of the resolved
// reduction and of the general replay's route accumulation, so the routed
// totals are those of the general replay bit for bit.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/engine/evaluation/compiled_direct_arena.hpp"
#include "core/engine/vocabulary/momentum.hpp"
#include "core/engine/vocabulary/point_selectors.hpp"
#include "core/evaluator/amplitude/amplitude_evaluator.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/lc_topology_replay.hpp"
#include "core/physics/resolved_physics.hpp"

namespace corvesta::evaluation {

// A route carries source component `local_slot` onto target component
// `output_position` with its weight; routes are applied in list order.
using ReplayRoute = physics::LcReplaySelectionEntry;

// Where a resolved index stands in a selection: with at most one selected
// index the list itself decides (one comparison), otherwise a dense table
// over the domain.
struct SelectionLookupEntry {
    bool present = false;
    std::uint64_t position = 0;
};

class SelectionLookup {
public:
    [[nodiscard]] std::optional<std::uint64_t> position(std::uint64_t index) const noexcept;

private:
    friend Result<SelectionLookup> build_selection_lookup(std::span<const std::uint64_t>, std::uint64_t,
                                                          std::vector<SelectionLookupEntry>&);
    std::span<const std::uint64_t> direct_;
    const std::vector<SelectionLookupEntry>* table_ = nullptr;
};

// The lookup of `selected` over `domain` indices, reusing `table`; a
// repeated index keeps its last position. Internal "selection lookup index
// {} lies outside its domain of {}" for an index beyond the domain in a
// list of two or more (a broken invariant of a resolved selection).
[[nodiscard]] Result<SelectionLookup> build_selection_lookup(std::span<const std::uint64_t> selected,
                                                             std::uint64_t domain,
                                                             std::vector<SelectionLookupEntry>& table);

// One selected (helicity, colour) share of a coherent group.
struct CoherentTerm {
    std::uint64_t helicity_position = 0;
    std::uint64_t color_position = 0;
    double coefficient = 0.0;
};

// Reusable buffers of the routed reduction; they keep their capacity.
struct RoutedReductionScratch {
    std::vector<std::uint64_t> helicities, colors;  // resolved indices of the selection
    std::vector<SelectionLookupEntry> helicity_table, color_table;
    std::vector<CoherentTerm> terms;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // per coherent group, into `terms`
    std::vector<double> sum_re, sum_im, weight;                    // per active point
    std::vector<double> source;  // source-major: source s, point p at s × active + p
};

// Adds the routed replay of `batch` into `output` (target t of point p at p
// × target_count + t; `point_count` points): the arena runs every tile with
// the schedule of `sectors` (the whole program without them, or when the
// stages carry no sector schedules), each tile reduced and scattered as
// above. The batch holds momenta already relabelled by the caller. Checked
// in the order of the routed execution: resolved physics (the shared Artifact
// "schema-v3 artifact is missing resolved physics metadata; …"); a batch
// of no point succeeds; per tile the plane count ("direct amplitude plane
// count is {}, expected {}"), the output shape ("routed target shape
// overflows", "routed target components have an inconsistent shape"), no
// colour contraction ("LC topology replay does not support contracted color
// reduction"), coherent groups ("resolved evaluation requires coherent
// amplitude-group metadata"), the selection's size (InvalidArgument
// "resolved shape overflows usize", Integrity "topology replay source has
// {} components, expected {}"), the routes (Integrity "LC topology replay
// selected route is out of bounds"), each group's resolved metadata
// (InvalidArgument "resolved metadata is missing coherent group {}");
// contributions of earlier tiles stay after a later failure.
[[nodiscard]] Status evaluate_direct_arena_routed(CompiledDirectArena& arena, const physics::ResolvedPhysics* physics,
                                                  double normalization, const engine::MomentumBatch& batch,
                                                  const engine::IdSet* helicities, const engine::IdSet* colors,
                                                  const std::optional<std::set<std::int64_t>>& sectors,
                                                  std::span<const ReplayRoute> routes, std::uint64_t source_count,
                                                  std::uint64_t target_count, std::uint64_t point_count,
                                                  std::span<double> output, RoutedReductionScratch& scratch);

}  // namespace corvesta::evaluation
