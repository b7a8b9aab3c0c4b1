// The load-time physics operations on a runtime tree, in the order the
// runtime assembly applies them:
//
//   lc_topology_replay_public_label_permutation(root, selection permutation)
//   apply_reduction_overrides(root, helicity remap, colour remap)
//   propagate_id_list_to_state_tree(root, selected external PDG codes)
//   check_input_crossing_map(...)                    (core/physics)
//   resolve_physics(copy of the physics)             (core/physics)
//   install_resolved_physics(root, shared result)
//
// Each visits a node and then its nested runtimes in tree order; the first
// error ends the walk (nodes already visited keep what they were given).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "core/engine/native_runtime.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::engine {

using IdRemapping = std::map<std::string, std::string>;

// Stores the shared resolved physics in the node (emptying its physics
// caches) and gives every nested runtime the same object, or, for one with a
// reduction override, a new resolution of the same physics with the
// override's reduction.
[[nodiscard]] Status install_resolved_physics(NativeRuntime& runtime,
                                              std::shared_ptr<const physics::ResolvedPhysics> resolved);

// Rewrites every id of every reduction override in the tree through the
// remappings (old id -> id at the same position after the alias remap).
// Integrity "reduction override {representative|physical} {helicity|color}
// {id} is absent from alias remapping" for an id a remapping lacks.
[[nodiscard]] Status apply_reduction_overrides(NativeRuntime& runtime, const IdRemapping& helicities,
                                               const IdRemapping& colors);

// Gives every node of the tree its own copy of the PDG codes.
void propagate_id_list_to_state_tree(NativeRuntime& runtime, std::span<const std::int32_t> pdgs);

// Relabels the replay mappings of every runtime with the replay enabled for a
// process alias: each contract pair (a, b) becomes (permutation[a],
// permutation[b]); the cached replay and selection are emptied. Visits the
// nested runtime and the list, not the map. Artifact "process alias has an
// invalid public-label permutation for LC topology replay" when the
// permutation is not one of the runtime's legs.
[[nodiscard]] Status lc_topology_replay_public_label_permutation(NativeRuntime& runtime,
                                                                 std::span<const std::uint64_t> permutation);

}  // namespace corvesta::engine
