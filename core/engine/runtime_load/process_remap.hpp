// The physics of a process alias: the representative's physics with the
// external particles in the alias's public order, helicity and LC-flow ids
// rewritten from their relabelled values, and every reduction group's ids
// carried along; and the id sets of resolved selections.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact/process_selection.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"

namespace corvesta::runtime_load {

using AliasIdMap = std::map<std::string, std::string, std::less<>>;

// The alias id of `id`; Integrity "{label} {id} is absent from alias
// remapping" when the map has none.
[[nodiscard]] Result<std::string> remap_alias_id(const AliasIdMap& map, std::string_view id, std::string_view label);

// The selection's physics (validated on the way in and out). Particle i of
// the representative moves to position selection.external_permutation[i].
[[nodiscard]] Result<physics::ProcessPhysics> remap_process_selection(physics::ProcessPhysics representative,
                                                                      const artifact::ProcessSelection& selection);

// None without a list; Selector "resolved {kind} selection must not be
// empty" or "resolved {kind} selection contains duplicate ids"; else the
// ids in byte order.
[[nodiscard]] Result<std::optional<std::set<std::string>>> collect_distinct_selection_ids(
    const std::optional<std::vector<std::string>>& ids, std::string_view kind);

}  // namespace corvesta::runtime_load
