/*
 * Installs an LC topology replay contract into a runtime, then plans and evaluates selections
 * against it. Installation fills the replay state and empties the caches; evaluation builds the
 * replay on first use, plans a selection of helicities and colours, and runs representative
 * evaluations on batches relabelled by the mappings. The returned values are then carried through
 * weighted routes into the output. The replay and the latest selection sit in the runtime's
 * caches, so whatever changes the replay state has to clear them as installation does. Scratch
 * buffers and the value vector belong to the caller.
 */
#include "core/engine/lc_replay_contract.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/vocabulary/topology_replay_momenta.hpp"
#include "core/evaluator/loaded_evaluator.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/selector_lookups.hpp"

namespace corvesta::engine {

// The state is assembled in a local first and moved into the runtime in one step. The caches are
// cleared last, because a replay or selection kept from the previous state would refer to mapping
// positions and routes that no longer apply.
void install_lc_topology_replay_contract(NativeRuntime& runtime, const LcTopologyReplayContract& contract,
                                         bool enabled) {
    LcTopologyReplayState state;
    state.enabled = enabled;
    state.contract_label_permutations = contract.label_permutations;
    // The evaluation below reads its mappings from this member; it starts as a copy of the
    // contract's permutations.
    state.public_label_mappings = contract.label_permutations;
    state.sector_routes.reserve(contract.replay_entries.size());
    // Route lists keep the order of the contract's entries. An entry list that is empty still adds
    // an empty route list, so later positions do not shift.
    for (const auto& entries : contract.replay_entries) {
        std::vector<physics::LcReplaySectorRoute> routes;
        routes.reserve(entries.size());
        for (const LcTopologyReplayEntry& e : entries) routes.push_back(lc_replay_sector_route(e));
        state.sector_routes.push_back(std::move(routes));
    }
    state.materialized_sector_ids = contract.materialized_sectors;
    NativeRuntimeWriter(runtime).lc_topology_replay() = std::move(state);
    NativeRuntimeStateWriter(runtime).caches().clear();
}

}  // namespace corvesta::engine

namespace corvesta::engine {
namespace {

// The positions of the ids in the physics list, ascending; none for no set.
Result<std::optional<std::vector<std::uint64_t>>> selection_key(const IdSet* ids,
                                                                const std::map<std::string, std::uint64_t>& index,
                                                                std::string_view label) {
    // Null and empty are different keys: null gives no value, meaning the whole axis, while an
    // empty set gives an empty list, meaning nothing selected.
    if (ids == nullptr) return std::optional<std::vector<std::uint64_t>>{};
    std::vector<std::uint64_t> out;
    out.reserve(ids->size());
    for (const std::string& id : *ids) out.push_back(CORVESTA_TRY(resolve_named_id(index, id, label)));
    // Sorting makes the key independent of the order in which the ids are visited: ids found at
    // positions 3 and 1 give the key 1, 3, which can be compared directly with the cached one.
    std::ranges::sort(out);
    return std::optional(std::move(out));
}

// The batch of the mappings `mapping_indices`: each one's points relabelled
// by its label permutation, mapping after mapping.
Result<MomentumBatch> permuted_mappings(const NativeRuntime& runtime, const MomentumBatch& batch,
                                        std::span<const std::uint64_t> mapping_indices, LcReplayScratch& scratch) {
    const std::uint64_t points = batch.point_count(), legs = runtime.external_leg_count();
    const auto& mappings = runtime.lc_topology_replay().public_label_mappings;
    // The size is multiplied up in checked steps. For 10 points, 5 legs and 3 mappings, a row is
    // 20 numbers, a block 200 and the total 600; an overflow in one step leaves the later ones
    // empty and ends in the error below.
    const auto row = checked_mul<std::uint64_t>(legs, 4);
    const auto block = row ? checked_mul<std::uint64_t>(points, *row) : std::nullopt;
    const auto total = block ? checked_mul<std::uint64_t>(*block, mapping_indices.size()) : std::nullopt;
    if (!total) return fail_invalid_argument("LC topology replay batch overflows");
    scratch.permuted.resize(*total);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    for (std::size_t i = 0; i < mapping_indices.size(); ++i) {
        if (mapping_indices[i] >= mappings.size())
            return fail_integrity("LC topology replay references an unknown mapping");
        // The list is reused between mappings, so it must be emptied here; otherwise the pairs of
        // the previous mapping would be applied again.
        pairs.clear();
        for (const physics::PublicLabelPair& pair : mappings[mapping_indices[i]])
            pairs.emplace_back(pair.representative_label, pair.sector_label);
        CORVESTA_TRY(replay_lc_topology_momenta(batch, legs, pairs, scratch.mapping));
        // Checked before the copy because the destination slot is exactly one block long; a longer
        // result would run into the next mapping's slot or past the end of the buffer.
        if (scratch.mapping.size() != *block)
            return fail_internal("LC topology replay relabelled batch has the wrong length");
        // Mapping i starts at i times the block, so with blocks of 200 the third mapping starts at
        // 400. The result check later relies on this mapping-after-mapping order.
        std::ranges::copy(scratch.mapping, scratch.permuted.begin() + static_cast<std::ptrdiff_t>(i * *block));
    }
    return MomentumBatch::flat(scratch.permuted, points * mapping_indices.size(), legs, std::nullopt);
}

// The plan of a group that one sector's plain runtime answers whole, or none.
std::optional<physics::LcReplayDirectTotalPlan> direct_total_plan(const NativeRuntime& runtime,
                                                                  const physics::LcReplaySelectionGroup& group,
                                                                  std::uint64_t slots, const LcSectorLeafProbe& probe) {
    // An empty probe rules the plan out at once. The group's sector ids must already be filled in,
    // so the caller sets them before asking for a plan. Here and below, an unmet condition means
    // no plan, not an error.
    if (!probe || group.mapping_indices.size() != 1 || group.entries.size() != 1 || !group.materialized_sector_ids ||
        group.materialized_sector_ids->size() != 1)
        return std::nullopt;
    const std::int64_t sector = *group.materialized_sector_ids->begin();
    // Every source slot must reach the targets with the same total weight.
    const std::uint64_t l = group.local_slot_count;
    // With no source slots there is no common weight, and reading the first sum below would be
    // invalid.
    if (l == 0) return std::nullopt;
    std::vector<double> sums;
    if (!evaluator::assign_zeroed(sums, l, "direct-total slot weights")) return std::nullopt;
    // Weights are summed per source slot over the routes of the one mapping. Slot 0 with weights 1
    // and 1 and slot 1 with weight 2 give sums 2 and 2, so the common weight is 2.
    for (const physics::LcReplaySelectionEntry& e : group.entries.front()) {
        if (e.local_slot >= l || e.output_position >= slots || !std::isfinite(e.weight)) return std::nullopt;
        sums[e.local_slot] += e.weight;
    }
    const double w = sums.front();
    // The comparison is exact, without tolerance. The first sum is tested for finiteness again
    // because finite weights can still add up to infinity.
    if (!std::isfinite(w) || !std::ranges::all_of(sums, [w](double s) { return s == w; })) return std::nullopt;
    const auto nested = runtime.nested().map.find(sector);
    if (nested == runtime.nested().map.end() || !nested->second) return std::nullopt;
    if (group.helicity_ids.empty() || group.color_ids.empty()) return std::nullopt;
    const std::optional<LcSectorLeaf> leaf = probe(sector);
    const auto& own = nested->second->resolved_physics();
    if (!leaf || !own || own->physics.reduction.kind != physics::ReductionKind::LcDiagonal) return std::nullopt;
    const auto grid = checked_mul<std::uint64_t>(group.helicity_ids.size(), group.color_ids.size());
    if (!grid) return std::nullopt;
    const auto& reduction = own->physics.reduction.groups;
    const std::uint64_t c = reduction.size();
    // The reduction groups, the leaf's coherent groups and its amplitude outputs must agree in
    // number, and there must be at least one.
    if (c == 0 || leaf->coherent_group_ids.size() != c || leaf->amplitude_output_count != c) return std::nullopt;
    // Compared as sets, so the order in which the leaf lists its ids does not matter.
    const std::set<std::int64_t> ids(leaf->coherent_group_ids.begin(), leaf->coherent_group_ids.end());
    std::set<std::int64_t> keys;
    for (const auto& [id, g] : own->reduction_groups_by_evaluator_id) keys.insert(id);
    if (ids != keys) return std::nullopt;
    // The sector's reduction groups cover the group's grid exactly once.
    std::set<std::pair<std::string, std::string>> met;
    // A group must have helicities and colours and list its own representatives among them.
    for (const physics::ReductionGroup& g : reduction) {
        if (g.physical_helicity_ids.empty() || g.physical_color_ids.empty() ||
            std::ranges::find(g.physical_helicity_ids, g.representative_helicity_id) == g.physical_helicity_ids.end() ||
            std::ranges::find(g.physical_color_ids, g.representative_color_id) == g.physical_color_ids.end())
            return std::nullopt;
        // A pair outside the grid, or one already met, ends the attempt. What remains in the set
        // is therefore distinct and inside the grid, which lets the size comparison below prove
        // full coverage: a 2 by 3 grid needs 6 pairs, and 5 would leave one uncovered.
        for (const std::string& h : g.physical_helicity_ids)
            for (const std::string& k : g.physical_color_ids)
                if (!group.helicity_ids.contains(h) || !group.color_ids.contains(k) || !met.emplace(h, k).second)
                    return std::nullopt;
    }
    if (met.size() != *grid) return std::nullopt;
    return physics::LcReplayDirectTotalPlan{group.mapping_indices.front(), sector, w};
}

}  // namespace

// The cache is tested for presence alone: physics and groups are not compared with those of the
// first call. A caller that changes them has to have the caches cleared first.
Result<std::shared_ptr<const physics::LcTopologyReplay>> cached_lc_topology_replay(
    NativeRuntime& runtime, const physics::ResolvedPhysics& physics,
    std::span<const physics::LcReplayCoherentGroup> groups) {
    PhysicsCaches& caches = NativeRuntimeStateWriter(runtime).caches();
    if (caches.lc_topology_replay) return caches.lc_topology_replay;
    const LcTopologyReplayState& state = runtime.lc_topology_replay();
    const physics::LcMaterializedSectorMap sectors =
        CORVESTA_TRY(physics::lc_topology_replay_coherent_groups(state.materialized_sector_ids, physics, groups));
    auto replay = std::make_shared<const physics::LcTopologyReplay>(CORVESTA_TRY(
        physics::build_lc_topology_replay(physics, state.public_label_mappings, state.sector_routes, sectors)));
    // Stored after both fallible steps have succeeded, so a failed build leaves the cache empty
    // and the next call tries again.
    caches.lc_topology_replay = replay;
    return replay;
}

// One selection is cached at a time, keyed by the two index lists; groups and leaf take no part in
// the key. On a miss, the replay's selection is completed with sector ids and direct-total plans
// before it is shared as const.
Result<std::shared_ptr<const physics::LcTopologyReplaySelection>> lc_topology_replay_resolved_selection(
    NativeRuntime& runtime, const physics::ResolvedPhysics& physics, const physics::LcTopologyReplay& replay,
    std::span<const physics::LcReplayCoherentGroup> groups, const IdSet* helicities, const IdSet* colors,
    const LcSectorLeafProbe& leaf) {
    auto& cache = NativeRuntimeStateWriter(runtime).caches().lc_replay_selection;
    // One id on one axis against a cached entry of that one index and the
    // other axis whole: the cached answer, without building the key (an id
    // not found, or any other difference, takes the general road below).
    if (cache && cache->selection) {
        // Compares the position of the single requested id with the single cached position. A
        // cached axis without a value stands for the whole axis and does not match here.
        const auto single = [](const IdSet* ids, const std::optional<std::vector<std::uint64_t>>& cached,
                               const std::map<std::string, std::uint64_t>& index_by_id) {
            if (ids == nullptr || ids->size() != 1 || !cached || cached->size() != 1) return false;
            const auto found = index_by_id.find(*ids->begin());
            return found != index_by_id.end() && found->second == cached->front();
        };
        if (helicities == nullptr && !cache->helicity_indices &&
            single(colors, cache->color_indices, physics.color_index_by_id))
            return cache->selection;
        if (colors == nullptr && !cache->color_indices &&
            single(helicities, cache->helicity_indices, physics.helicity_index_by_id))
            return cache->selection;
    }
    auto h = CORVESTA_TRY(selection_key(helicities, physics.helicity_index_by_id, "helicity"));
    auto c = CORVESTA_TRY(selection_key(colors, physics.color_index_by_id, "color component"));
    // Equality covers the absent case too: two whole axes match, while a whole axis and an
    // explicit list of its ids do not.
    if (cache && cache->helicity_indices == h && cache->color_indices == c && cache->selection) return cache->selection;
    physics::LcTopologyReplaySelection selection =
        CORVESTA_TRY(replay.select(physics, physics::LcReplaySelectionFilter{h, c}));
    const physics::LcMaterializedSectorMap sectors = CORVESTA_TRY(physics::lc_topology_replay_coherent_groups(
        runtime.lc_topology_replay().materialized_sector_ids, physics, groups));
    // This counts the slots of the whole selection, not of one group, because the output positions
    // in the routes are checked against it.
    const auto slots = checked_mul<std::uint64_t>(selection.helicity_indices.size(), selection.color_indices.size());
    if (!slots) return fail_invalid_argument("resolved shape overflows usize");
    for (physics::LcReplaySelectionGroup& group : selection.groups) {
        group.direct_total_plan.reset();
        // Must come before the plan, which reads these sector ids.
        group.materialized_sector_ids =
            CORVESTA_TRY(physics::lc_topology_replay_flow_selection(physics, sectors, group.color_ids));
        // A helicity selection is answered from resolved values only.
        if (helicities == nullptr) group.direct_total_plan = direct_total_plan(runtime, group, *slots, leaf);
    }
    auto shared = std::make_shared<const physics::LcTopologyReplaySelection>(std::move(selection));
    // The keys are moved only here, after their last use in the filter, and the new entry replaces
    // the earlier one. A failure above leaves the earlier entry in place.
    cache = LcReplaySelectionCacheEntry{std::move(h), std::move(c), shared};
    return shared;
}

// Besides checking shapes, this accumulates the results. Targets are added to, not overwritten, so
// the caller supplies the starting values, and several routes may feed one slot.
Status check_lc_replay_results(std::span<double> target, std::uint64_t points, const ResolvedLaneValues& representative,
                               std::span<const std::vector<physics::LcReplaySelectionEntry>> routes,
                               std::uint64_t source_count, std::uint64_t target_count) {
    const auto rows = checked_mul<std::uint64_t>(points, routes.size());
    if (!rows) return fail_invalid_argument("LC topology replay point count overflowed");
    const auto length = checked_mul<std::uint64_t>(*rows, source_count);
    if (!length) return fail_invalid_argument("LC topology replay resolved shape overflowed");
    const auto components =
        checked_mul<std::uint64_t>(representative.helicity_indices.size(), representative.color_indices.size());
    // Checking the sizes up front means the loop has just the two slots of an entry left to test.
    // An overflowed component count has no value and so compares unequal to the source count.
    if (representative.point_count != *rows || representative.values.size() != *length || components != source_count)
        return fail_invalid_argument("materialized LC topology replay result has an inconsistent resolved shape");
    const auto targets = checked_mul<std::uint64_t>(points, target_count);
    if (!targets || target.size() != *targets)
        return fail_invalid_argument("LC topology replay target has an inconsistent resolved shape");
    for (std::uint64_t g = 0; g < routes.size(); ++g)
        for (std::uint64_t p = 0; p < points; ++p)
            for (const physics::LcReplaySelectionEntry& e : routes[g]) {
                if (e.local_slot >= source_count || e.output_position >= target_count)
                    return fail_integrity("LC topology replay selected route is out of bounds");
                double& out = target[e.output_position + target_count * p];
                // With 2 points, 3 sources and 2 mappings, slot 2 of mapping 1 at point 1 is read
                // at 2 + 3 * (2 * 1 + 1) = 11, the last of the 12 values.
                const double term = e.weight * representative.values[e.local_slot + source_count * (points * g + p)];
                out = out + term;
            }
    return {};
}

std::uint64_t lc_replay_chunk(std::uint64_t points) noexcept {
    // Zero is caught here before it can be a divisor. For 100 points the result is 20 mappings, or
    // 2000 pairs; for 1500 it is 1, and above 2048 points a single mapping exceeds the limit by
    // itself.
    if (points == 0 || points > 2048) return 1;
    return std::max<std::uint64_t>(1, 2048 / points);
}

Result<std::shared_ptr<const physics::LcTopologyReplaySelection>> evaluate_lc_topology_replay_values(
    NativeRuntime& runtime, const physics::ResolvedPhysics& physics,
    std::span<const physics::LcReplayCoherentGroup> groups, const MomentumBatch& batch, const IdSet* helicities,
    const IdSet* colors, const LcRepresentativeEvaluation& representative, LcReplayScratch& scratch,
    std::vector<double>& values) {
    // Both shared pointers are held until the end, so the replay and selection stay alive even if
    // the representative call causes the cache entries to be replaced.
    const std::shared_ptr<const physics::LcTopologyReplay> replay =
        CORVESTA_TRY(cached_lc_topology_replay(runtime, physics, groups));
    const std::shared_ptr<const physics::LcTopologyReplaySelection> selection =
        CORVESTA_TRY(lc_topology_replay_resolved_selection(runtime, physics, *replay, groups, helicities, colors));
    const std::uint64_t points = batch.point_count();
    const auto slots = checked_mul<std::uint64_t>(selection->helicity_indices.size(), selection->color_indices.size());
    const auto length = slots ? checked_mul<std::uint64_t>(points, *slots) : std::nullopt;
    if (!length) return fail_invalid_argument("resolved shape overflows usize");
    // Zeroed because the routes add into the values; this also discards what the caller's vector
    // held before.
    values.assign(*length, 0.0);
    // A selection of nothing has no value to compute.
    if (*slots == 0) return selection;
    const std::uint64_t chunk = lc_replay_chunk(points);
    const auto& mappings = runtime.lc_topology_replay().public_label_mappings;
    for (const physics::LcReplaySelectionGroup& group : selection->groups) {
        const std::span<const std::uint64_t> indices = group.mapping_indices;
        // Mappings are taken in consecutive ranges: 45 of them with a chunk of 20 run as 0 to 20,
        // 20 to 40 and 40 to 45.
        for (std::uint64_t first = 0; first < indices.size(); first += chunk) {
            const std::uint64_t end = std::min<std::uint64_t>(first + chunk, indices.size());
            const std::span<const std::uint64_t> part = indices.subspan(first, end - first);
            // Done before the identity test below, which indexes the mappings directly.
            for (const std::uint64_t index : part)
                if (index >= mappings.size()) return fail_integrity("LC topology replay references an unknown mapping");
            // Routes run parallel to the group's mapping indices, so they must reach the end of
            // this range for the subspan taken below to be valid.
            if (group.entries.size() < end)
                return fail_integrity("LC topology replay source has inconsistent mappings and routes");
            // A single identity mapping runs on the caller's batch itself.
            std::optional<MomentumBatch> permuted;
            // An empty mapping stands for no relabelling. In a chunk of several, the identity is
            // copied along with the others, since the representative needs one batch holding the
            // points of the whole chunk.
            if (part.size() > 1 || !mappings[part[0]].empty())
                permuted = CORVESTA_TRY(permuted_mappings(runtime, batch, part, scratch));
            const ResolvedLaneValues rep = CORVESTA_TRY(representative(permuted ? *permuted : batch, group));
            // The routes are cut with the same bounds as the mappings, so route list g belongs to
            // block g of the representative's points.
            CORVESTA_TRY(check_lc_replay_results(values, points, rep,
                                                 std::span(group.entries).subspan(first, end - first),
                                                 group.local_slot_count, *slots));
        }
    }
    return selection;
}

}  // namespace corvesta::engine
