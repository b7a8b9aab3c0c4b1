// The preparation of a contracted-colour recurrence lane's colour work: the
// checks that make the tiles' reducers safe, and the map from the payload's
// amplitude destinations to public helicities.
//
// The tiles (color_contraction_tiles.hpp) index scratch planes, workspaces
// and the local-group destination table by the local groups that the
// contraction's cosets, terms and residual entries name, and the
// symmetric-group kernel sizes its buffers from the plan's group order,
// channel count and local-group count.  A contraction decoded from a payload
// already satisfies all of it; one that reaches the lane another way (a
// bootstrap image, a hand-built record) is refused here, once, before the
// first point, instead of reading out of bounds in a tile.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/color/color_contraction.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta {

inline constexpr std::uint64_t kNoPublicHelicity = UINT64_MAX;

// Refuses (Integrity) a contraction whose reducer the tiles cannot run safely.
[[nodiscard]] Status check_contracted_color_reducer(const RuntimeColorContraction& contraction);

// The payload's destination count D sizes the lane's per-destination
// tables, but the decoder cannot bound it by bytes (a symmetric-group payload
// may name fewer destinations than it declares).  A valid lane never has more
// than its plan can route: the plan's amplitude destinations, or one per
// (replay target, resolved helicity).  Both are bounded by the plan's bytes.
[[nodiscard]] std::uint64_t contracted_destination_limit(const DirectRecurrencePlanParts& plan) noexcept;

// The point tile of a contracted lane: the runtime's tile width, except for
// a symmetric-group reducer, whose workspace holds every channel's transform
// per point: there the lanes whose colour memory fits the per-tile budget
// (at least one, at most the width).  Reads only overflow-checked products.
[[nodiscard]] Result<std::uint64_t> contracted_point_tile_capacity(const RuntimeColorContraction& contraction,
                                                                   std::uint64_t tile_width);

// One public helicity index per contracted amplitude destination (D entries),
// from the groups' resolved-helicity IDs through `resolved_helicity_map`;
// kNoPublicHelicity where no group maps (only with a symmetric-group plan).
// A D above `destination_limit` is refused before anything is sized.
[[nodiscard]] Result<std::vector<std::uint64_t>> build_contracted_helicity_map(
    const RuntimeColorContraction& contraction, std::span<const std::uint64_t> resolved_helicity_map,
    std::uint64_t destination_limit);

// ---- Contracted replay routes ------------------------------------------------

// What the routes read of one public flow's replay selector (the selector
// itself belongs to the lane and is passed through untouched).
struct ContractedSelectorView {
    std::uint32_t public_flow = 0;
    std::uint32_t representative = 0;         // a physical sector of the plan
    std::span<const std::uint32_t> helicity_map;  // resolved helicity -> replay-local helicity
};

// (source amplitude destination ID, dense staging slot) per resolved helicity.
using ContractedReplayPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

template <class Selector>
struct ContractedReplaySource {
    Selector selector;
    ContractedReplayPairs pairs;
};

// Steps that need no selector: the plan's strategy, the non-replayed case
// (true: no replay targets, the routes are empty) and the replay domain.
[[nodiscard]] Result<bool> check_contracted_replay_domain(const DirectRecurrencePlanParts& plan,
                                                          const RuntimeColorContraction& contraction);

// The pairs of one replay target, marking the dense slots it covers.
[[nodiscard]] Result<ContractedReplayPairs> contracted_replay_pairs(const DirectRecurrencePlanParts& plan,
                                                                    const RuntimeColorContraction& contraction,
                                                                    const ContractedSelectorView& selector,
                                                                    std::vector<bool>& covered);

[[nodiscard]] Status check_contracted_replay_coverage(const std::vector<bool>& covered);

// The contracted replay sources of a contracted-colour plan, one per replay
// target in table order.  `build_selector(public_flow)` returns the lane's
// Result<Selector> (its errors pass through unchanged); `view(selector)` its
// ContractedSelectorView.
template <class BuildSelector, class ViewSelector>
[[nodiscard]] auto build_contracted_replay_routes(const DirectRecurrencePlanParts& plan,
                                                  const RuntimeColorContraction& contraction,
                                                  BuildSelector&& build_selector, ViewSelector&& view)
    -> Result<
        std::vector<ContractedReplaySource<typename std::invoke_result_t<BuildSelector&, std::uint32_t>::value_type>>> {
    using Selector = typename std::invoke_result_t<BuildSelector&, std::uint32_t>::value_type;
    std::vector<ContractedReplaySource<Selector>> out;
    if (CORVESTA_TRY(check_contracted_replay_domain(plan, contraction))) return out;
    std::vector<bool> covered(contraction.destination_count, false);  // bounded by the domain check
    for (const ReplayTarget& target : plan.replay_targets) {
        Selector selector = CORVESTA_TRY(build_selector(target.public_flow));
        ContractedReplayPairs pairs = CORVESTA_TRY(contracted_replay_pairs(plan, contraction, view(selector), covered));
        out.push_back(ContractedReplaySource<Selector>{std::move(selector), std::move(pairs)});
    }
    CORVESTA_TRY(check_contracted_replay_coverage(covered));
    return out;
}

// ---- Persisted helicity families --------------------------------------------

// Which auxiliary destination of a persisted companion plan stands for each
// local colour group of the primary payload, and the local group of each
// primary destination (kDirectAbsent for none).
struct PersistedPrimaryColorView {
    std::vector<std::uint32_t> auxiliary_destinations;   // one per local colour group
    std::vector<std::uint32_t> local_group_of_destination;  // one per primary destination
};

// Binds the companion's view (`view` must be empty) from the companion plan's
// amplitude destinations and the lane's contraction; D above
// `destination_limit` is refused before the per-destination table is sized.
[[nodiscard]] Status bind_persisted_primary_color_view(std::optional<PersistedPrimaryColorView>& view,
                                                       std::span<const AmplitudeDestination> companion_destinations,
                                                       const RuntimeColorContraction& contraction,
                                                       std::uint64_t destination_limit);

}  // namespace corvesta
