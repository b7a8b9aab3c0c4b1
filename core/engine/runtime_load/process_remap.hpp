// The loader's side of a process selection: the id sets of resolved
// selections. The alias remapping of the physics belongs to the runtime
// assembly in the engine (which the loader depends on); its names are
// offered here too for the loader's callers.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/native_runtime_remap.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::runtime_load {

using engine::AliasIdMap;
using engine::remap_alias_id;
using engine::remap_process_selection;

// None without a list; Selector "resolved {kind} selection must not be
// empty" or "resolved {kind} selection contains duplicate ids"; else the
// ids in byte order.
[[nodiscard]] Result<std::optional<std::set<std::string>>> collect_distinct_selection_ids(
    const std::optional<std::vector<std::string>>& ids, std::string_view kind);

}  // namespace corvesta::runtime_load
