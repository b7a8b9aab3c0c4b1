// Read-only JSON descriptions of an on-the-fly runtime for benchmarks and
// production introspection: what a measurement names, the public ordinals
// of given ids, and a census of what the lane retains. Each is absent for a
// runtime of another lane. Keys are written in ascending byte order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/engine/native_runtime.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::on_the_fly_load {

inline constexpr std::string_view kRuntimeStateCensusKind = "corvesta-on-the-fly-runtime-state-census-v1";

// The selected colour flows, in request order: a plain decimal ("2", not
// "02" or "+2") is a one-based flow ordinal named by its public LC id
// (Selector "color-flow ordinal {} is out of range; choose 1..{} or a stable
// color component ID"), any other id must resolve and is kept as given.
// Selector "on-the-fly contracted color does not expose benchmark color
// selectors" for colour ids on a contracted lane.
[[nodiscard]] Result<std::optional<std::string>> on_the_fly_benchmark_context_json(
    const engine::NativeRuntime& runtime, const std::optional<std::vector<std::string>>& color_flow_ids);
// The ordinals, each id resolved alone, helicities before colours; the first
// id the selectors do not know is the error. Colour ids on a contracted lane
// are refused before any id is read: Selector "on-the-fly contracted color
// does not expose color selector ordinals".
[[nodiscard]] Result<std::optional<std::string>> on_the_fly_selector_ordinals_json(
    const engine::NativeRuntime& runtime, const std::optional<std::vector<std::string>>& helicity_ids,
    const std::optional<std::vector<std::string>>& color_flow_ids);
// What the lane retains. A recurrence lane with a persisted helicity
// companion is described too, as the one family it keeps (its union census
// null when the family cannot be counted); other recurrence lanes have
// none. Integrity "on-the-fly semantic executor binding count exceeds u32".
[[nodiscard]] Result<std::optional<std::string>> on_the_fly_runtime_state_census_json(
    const engine::NativeRuntime& runtime);

}  // namespace corvesta::on_the_fly_load
