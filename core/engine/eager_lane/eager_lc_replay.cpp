#include "core/engine/eager_lane/eager_lc_replay.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/engine/topology_replay_momenta.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::eager_lane {
namespace {

Result<std::shared_ptr<const physics::LcTopologyReplay>> cached_replay(
    engine::NativeRuntime& runtime, const physics::ResolvedPhysics& physics,
    std::span<const eager_plan::EagerCoherentGroup> groups) {
    if (runtime.lc_topology_replay_cache) return runtime.lc_topology_replay_cache;
    std::vector<physics::LcReplayCoherentGroup> replay_groups;
    replay_groups.reserve(groups.size());
    for (const eager_plan::EagerCoherentGroup& g : groups) {
        physics::LcReplayCoherentGroup r;
        // Ids beyond the signed range name no physics group and no sector.
        if (g.id > static_cast<std::uint64_t>(INT64_MAX))
            return fail(CorvestaError::artifact(fmt::format("LC topology replay is missing physics reduction group {}", g.id)));
        for (const std::uint64_t s : g.color_sector_identity) {
            if (s > static_cast<std::uint64_t>(INT64_MAX))
                return fail(CorvestaError::artifact(
                    fmt::format("LC topology replay materialized sector {} is absent from the amplitude groups", s)));
            r.color_sector_ids.push_back(static_cast<std::int64_t>(s));
        }
        r.coherent_group_id = static_cast<std::int64_t>(g.id);
        r.helicity_weight = g.helicity_weight;
        r.all_sector_weight = g.all_sector_weight;
        replay_groups.push_back(std::move(r));
    }
    const engine::LcTopologyReplayState& state = runtime.lc_topology_replay;
    const physics::LcMaterializedSectorMap sectors = CORVESTA_TRY(
        physics::lc_topology_replay_coherent_groups(state.materialized_sector_ids, physics, replay_groups));
    auto replay = std::make_shared<const physics::LcTopologyReplay>(CORVESTA_TRY(
        physics::build_lc_topology_replay(physics, state.public_label_mappings, state.sector_routes, sectors)));
    runtime.lc_topology_replay_cache = replay;
    return replay;
}

// The positions of the ids in the physics list, ascending; none for no set.
Result<std::optional<std::vector<std::uint64_t>>> selection_key(const engine::IdSet* ids,
                                                                 const std::map<std::string, std::uint64_t>& index,
                                                                 std::string_view label) {
    if (ids == nullptr) return std::optional<std::vector<std::uint64_t>>{};
    std::vector<std::uint64_t> out;
    out.reserve(ids->size());
    for (const std::string& id : *ids) {
        const auto found = index.find(id);
        if (found == index.end())
            return fail(CorvestaError::selector(fmt::format("unknown resolved {} id {}", label, id)));
        out.push_back(found->second);
    }
    std::ranges::sort(out);
    return std::optional(std::move(out));
}

Result<std::shared_ptr<const physics::LcTopologyReplaySelection>> cached_selection(
    engine::NativeRuntime& runtime, const physics::ResolvedPhysics& physics, const physics::LcTopologyReplay& replay,
    const engine::IdSet* helicities, const engine::IdSet* colors) {
    auto h = CORVESTA_TRY(selection_key(helicities, physics.helicity_index_by_id, "helicity"));
    auto c = CORVESTA_TRY(selection_key(colors, physics.color_index_by_id, "color component"));
    auto& cache = runtime.lc_replay_selection_cache;
    if (cache && cache->helicity_indices == h && cache->color_indices == c && cache->selection) return cache->selection;
    auto selection = std::make_shared<const physics::LcTopologyReplaySelection>(
        CORVESTA_TRY(replay.select(physics, physics::LcReplaySelectionFilter{h, c})));
    cache = engine::LcReplaySelectionCacheEntry{std::move(h), std::move(c), selection};
    return selection;
}

// The batch of `count` targets from `first` on: each target's points
// relabelled by its mapping, target after target.
Result<engine::MomentumBatch> permuted_targets(const engine::NativeRuntime& runtime, const engine::MomentumBatch& batch,
                                               std::span<const std::uint64_t> targets, EagerLcReplayScratch& scratch) {
    const std::uint64_t points = batch.point_count(), legs = runtime.external_leg_count;
    const auto& mappings = runtime.lc_topology_replay.public_label_mappings;
    const auto row = checked_mul<std::uint64_t>(legs, 4);
    const auto block = row ? checked_mul<std::uint64_t>(points, *row) : std::nullopt;
    const auto total = block ? checked_mul<std::uint64_t>(*block, targets.size()) : std::nullopt;
    if (!total) return fail(CorvestaError::invalid_argument("LC replay source shape overflows"));
    scratch.permuted.resize(*total);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (targets[i] >= mappings.size())
            return fail(CorvestaError::integrity("LC topology replay selected route is out of bounds"));
        pairs.clear();
        for (const physics::PublicLabelPair& pair : mappings[targets[i]])
            pairs.emplace_back(pair.representative_label, pair.sector_label);
        CORVESTA_TRY(engine::replay_lc_topology_momenta(batch, legs, pairs, scratch.mapping));
        std::ranges::copy(scratch.mapping, scratch.permuted.begin() + static_cast<std::ptrdiff_t>(i * *block));
    }
    return engine::MomentumBatch::flat(scratch.permuted, points * targets.size(), legs, std::nullopt);
}

}  // namespace

std::uint64_t eager_lc_replay_chunk(std::uint64_t points) noexcept {
    if (points == 0 || points > 2048) return 1;
    return std::max<std::uint64_t>(1, 2048 / points);
}

Result<std::shared_ptr<const physics::LcTopologyReplaySelection>> evaluate_eager_lc_replay_resolved(
    engine::NativeRuntime& runtime, std::span<const eager_plan::EagerCoherentGroup> groups,
    const engine::MomentumBatch& batch, const engine::IdSet* helicities, const engine::IdSet* colors,
    const EagerRepresentativeEvaluation& representative, EagerLcReplayScratch& scratch, std::vector<double>& values) {
    const std::shared_ptr<const physics::ResolvedPhysics> physics = runtime.resolved_physics;
    if (!physics) return fail(CorvestaError::artifact("eager LC topology replay requires resolved physics metadata"));
    const std::shared_ptr<const physics::LcTopologyReplay> replay = CORVESTA_TRY(cached_replay(runtime, *physics, groups));
    const std::shared_ptr<const physics::LcTopologyReplaySelection> selection =
        CORVESTA_TRY(cached_selection(runtime, *physics, *replay, helicities, colors));

    const std::uint64_t points = batch.point_count();
    const auto slots = checked_mul<std::uint64_t>(selection->helicity_indices.size(), selection->color_indices.size());
    const auto length = slots ? checked_mul<std::uint64_t>(points, *slots) : std::nullopt;
    if (!length) return fail(CorvestaError::invalid_argument("resolved eager shape overflows"));
    values.assign(*length, 0.0);
    if (*slots == 0) return selection;
    const std::uint64_t hc = *slots;
    const std::uint64_t chunk = eager_lc_replay_chunk(points);
    const auto& mappings = runtime.lc_topology_replay.public_label_mappings;

    for (const physics::LcReplaySelectionGroup& group : selection->groups) {
        if (group.entries.size() != group.mapping_indices.size())
            return fail(CorvestaError::integrity("LC topology replay selection has inconsistent mappings and entries"));
        const std::uint64_t v = group.local_slot_count;
        const std::span<const std::uint64_t> targets = group.mapping_indices;
        for (std::uint64_t first = 0; first < targets.size(); first += chunk) {
            const std::uint64_t m = std::min<std::uint64_t>(chunk, targets.size() - first);
            const std::span<const std::uint64_t> part = targets.subspan(first, m);
            if (part[0] >= mappings.size())
                return fail(CorvestaError::integrity("LC topology replay selected route is out of bounds"));
            // A single identity target runs on the caller's batch itself.
            std::optional<engine::MomentumBatch> permuted;
            if (m > 1 || !mappings[part[0]].empty()) permuted = CORVESTA_TRY(permuted_targets(runtime, batch, part, scratch));
            const engine::ResolvedLaneValues rep =
                CORVESTA_TRY(representative(permuted ? *permuted : batch, &group.helicity_ids, &group.color_ids));
            const auto rows = checked_mul<std::uint64_t>(points, m);
            const auto source = rows ? checked_mul<std::uint64_t>(*rows, v) : std::nullopt;
            if (!source) return fail(CorvestaError::invalid_argument("LC replay source shape overflows"));
            if (rep.values.size() != *source)
                return fail(CorvestaError::integrity(fmt::format(
                    "LC topology replay materialized values have length {}, expected {}", rep.values.size(), *source)));
            if (values.size() != *length)
                return fail(CorvestaError::integrity(
                    fmt::format("LC topology replay target has length {}, expected {}", values.size(), *length)));
            for (std::uint64_t i = 0; i < m; ++i) {
                const auto& entries = group.entries[first + i];
                for (std::uint64_t p = 0; p < points; ++p)
                    for (const physics::LcReplaySelectionEntry& e : entries) {
                        if (e.local_slot >= v || e.output_position >= hc)
                            return fail(CorvestaError::integrity("LC topology replay selected route is out of bounds"));
                        double& out = values[p * hc + e.output_position];
                        out = e.weight * rep.values[(p + i * points) * v + e.local_slot] + out;
                    }
            }
        }
    }
    return selection;
}

Status evaluate_eager_lc_replay_totals(engine::NativeRuntime& runtime,
                                       std::span<const eager_plan::EagerCoherentGroup> groups,
                                       const engine::MomentumBatch& batch, const engine::IdSet* helicities,
                                       const engine::IdSet* colors, const EagerRepresentativeEvaluation& representative,
                                       EagerLcReplayScratch& scratch, std::vector<double>& values,
                                       std::span<double> output) {
    if (output.size() != batch.point_count())
        return fail(CorvestaError::invalid_argument(fmt::format(
            "eager topology-replay output has length {}, expected {}", output.size(), batch.point_count())));
    const auto selection = CORVESTA_TRY(evaluate_eager_lc_replay_resolved(runtime, groups, batch, helicities, colors,
                                                                          representative, scratch, values));
    const std::uint64_t f = selection->helicity_indices.size() * selection->color_indices.size();
    if (f == 0) {
        std::ranges::fill(output, 0.0);
        return {};
    }
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(values.size() / f, output.size()); ++i) {
        double total = -0.0;
        for (std::uint64_t k = 0; k < f; ++k) total += values[i * f + k];
        output[i] = total;
    }
    return {};
}

}  // namespace corvesta::eager_lane
