// The physics of a process alias: the representative's physics with the
// external particles in the alias's public order, helicity and LC-flow ids
// rewritten from their relabelled values, and every reduction group's ids
// carried along. The runtime assembly remaps an alias with it, so it lives
// beside the runtime rather than in the loader (which depends on the engine).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact/process_selection.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"

namespace corvesta::engine {

using AliasIdMap = std::map<std::string, std::string, std::less<>>;

// The alias id of `id`; Integrity "{label} {id} is absent from alias
// remapping" when the map has none.
[[nodiscard]] Result<std::string> remap_alias_id(const AliasIdMap& map, std::string_view id, std::string_view label);

// The selection's physics (validated on the way in and out). Particle i of
// the representative moves to position selection.external_permutation[i].
[[nodiscard]] Result<physics::ProcessPhysics> remap_process_selection(physics::ProcessPhysics representative,
                                                                      const artifact::ProcessSelection& selection);

}  // namespace corvesta::engine
