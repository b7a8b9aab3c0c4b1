// The process-selection services of loading. The alias remapping of the
// physics and the id sets of resolved selections belong to the engine
// (runtime assembly and selectors), which the loader depends on; their
// names are offered here for the loader's callers.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/native_runtime_remap.hpp"
#include "core/engine/vocabulary/point_selectors.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::runtime_load {

using engine::AliasIdMap;
using engine::remap_alias_id;
using engine::remap_process_selection;

// The id sets of resolved selections, shared with the engine's selectors.
using engine::collect_distinct_selection_ids;

}  // namespace corvesta::runtime_load
