/*
 * Carries load-time physics data down a tree of runtimes, changing each node it reaches and
 * clearing the caches that depend on what it changed. Most steps write the node first and then
 * recurse through its nested runtimes; the replay relabelling descends first and changes the node
 * afterwards. Reduction overrides must have their ids remapped before physics is installed,
 * because installation copies the override's groups into the physics it resolves.
 */
#include "core/engine/physics_install.hpp"

#include "core/engine/native_runtime_writer.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

namespace corvesta::engine {
namespace {

// The visitor cannot stop the walk, so the captured status makes the remaining visits return at
// once after the first failure. Because the call goes back through install_resolved_physics, a
// nested runtime's own children start from the object it received: below a node with an override
// they inherit that node's resolution, not the root's.
Status install_into_nested(NativeRuntime& runtime, const std::shared_ptr<const physics::ResolvedPhysics>& resolved) {
    Status status;
    for_each_nested_runtime(runtime, [&](NativeRuntime& nested) {
        if (!status) return;
        if (!nested.reduction_override()) {
            status = install_resolved_physics(nested, resolved);
            return;
        }
        // The resolved object is const and shared with other nodes, so the override goes into a
        // copy. Only the reduction's kind and groups are replaced before the copy is resolved
        // again.
        physics::ProcessPhysics copy = resolved->physics;
        copy.reduction.kind = nested.reduction_override()->kind;
        copy.reduction.groups = nested.reduction_override()->groups;
        auto own = physics::resolve_physics(std::move(copy));
        if (!own) {
            status = fail(std::move(own).error());
            return;
        }
        status = install_resolved_physics(nested, std::make_shared<const physics::ResolvedPhysics>(std::move(*own)));
    });
    return status;
}

// An id that the alias leaves unchanged still needs an entry mapping it to itself, since a missing
// key is an error and not a fallback.
Result<std::string> remapped(const IdRemapping& map, const std::string& id, std::string_view what) {
    const auto it = map.find(id);
    if (it == map.end())
        return fail_integrity(fmt::format("reduction override {} {} is absent from alias remapping", what, id));
    return it->second;
}

}  // namespace

Status install_resolved_physics(NativeRuntime& runtime, std::shared_ptr<const physics::ResolvedPhysics> resolved) {
    NativeRuntimeStateWriter(runtime).caches().clear();
    NativeRuntimeWriter(runtime).resolved_physics() = resolved;
    // A null pointer clears this node only; nested runtimes keep what they have. The early return
    // also protects the walk below, which dereferences the pointer for overrides.
    if (!resolved) return {};
    return install_into_nested(runtime, resolved);
}

// Ids are rewritten in place, so an error part way leaves earlier ids already remapped. A second
// call would look up the new ids as if they were old ones, so the remapping belongs to a single
// pass.
Status apply_reduction_overrides(NativeRuntime& runtime, const IdRemapping& helicities, const IdRemapping& colors) {
    NativeRuntimeStateWriter(runtime).caches().clear();
    if (std::optional<physics::Reduction>& reduction = NativeRuntimeWriter(runtime).reduction_override()) {
        for (physics::ReductionGroup& g : reduction->groups) {
            g.representative_helicity_id =
                CORVESTA_TRY(remapped(helicities, g.representative_helicity_id, "representative helicity"));
            g.representative_color_id =
                CORVESTA_TRY(remapped(colors, g.representative_color_id, "representative color"));
            for (std::string& id : g.physical_helicity_ids)
                id = CORVESTA_TRY(remapped(helicities, id, "physical helicity"));
            for (std::string& id : g.physical_color_ids) id = CORVESTA_TRY(remapped(colors, id, "physical color"));
        }
    }
    Status status;
    for_each_nested_runtime(runtime, [&](NativeRuntime& nested) {
        if (status) status = apply_reduction_overrides(nested, helicities, colors);
    });
    return status;
}

void propagate_id_list_to_state_tree(NativeRuntime& runtime, std::span<const std::int32_t> pdgs) {
    NativeRuntimeWriter(runtime).external_pdgs().assign(pdgs.begin(), pdgs.end());
    for_each_nested_runtime(runtime, [&](NativeRuntime& nested) { propagate_id_list_to_state_tree(nested, pdgs); });
}

Status lc_topology_replay_public_label_permutation(NativeRuntime& runtime, std::span<const std::uint64_t> permutation) {
    // Distinct unsigned values of count n with maximum n - 1 can only be 0 to n - 1. For three
    // legs {2, 0, 1} passes, {0, 0, 2} fails on the set's size and {0, 1, 3} on its maximum.
    const std::set<std::uint64_t> values(permutation.begin(), permutation.end());
    const bool is_permutation = permutation.size() == runtime.external_leg_count() &&
                                values.size() == permutation.size() &&
                                (values.empty() || *values.rbegin() == permutation.size() - 1);
    if (!is_permutation)
        return fail_artifact("process alias has an invalid public-label permutation for LC topology replay");
    if (runtime.nested().single)
        CORVESTA_TRY(lc_topology_replay_public_label_permutation(*runtime.nested().single, permutation));
    for (auto& nested : runtime.nested().list)
        if (nested) CORVESTA_TRY(lc_topology_replay_public_label_permutation(*nested, permutation));

    LcTopologyReplayState& replay = NativeRuntimeWriter(runtime).lc_topology_replay();
    if (!replay.enabled) return {};
    // Built aside from the contract labels, so an error leaves the current mappings intact, and a
    // repeated call replaces the earlier relabelling instead of composing with it.
    std::vector<physics::PublicLabelMapping> relabelled;
    relabelled.reserve(replay.contract_label_permutations.size());
    for (const physics::PublicLabelMapping& contract : replay.contract_label_permutations) {
        physics::PublicLabelMapping mapping;
        mapping.reserve(contract.size());
        for (const physics::PublicLabelPair& pair : contract) {
            // Contract labels were only checked to be one-based; a label
            // beyond the legs cannot be relabelled.
            if (pair.representative_label >= permutation.size() || pair.sector_label >= permutation.size())
                return fail_artifact("LC topology replay public-label mapping references an out-of-range external leg");
            mapping.push_back({permutation[pair.representative_label], permutation[pair.sector_label]});
        }
        relabelled.push_back(std::move(mapping));
    }
    replay.public_label_mappings = std::move(relabelled);
    PhysicsCaches& caches = NativeRuntimeStateWriter(runtime).caches();
    caches.lc_topology_replay.reset();
    caches.lc_replay_selection.reset();
    return {};
}

}  // namespace corvesta::engine
