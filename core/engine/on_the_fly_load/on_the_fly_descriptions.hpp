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

namespace corvesta::on_the_fly_lane {

inline constexpr std::string_view kRuntimeStateCensusKind = "corvesta-on-the-fly-runtime-state-census-v1";

[[nodiscard]] Result<std::optional<std::string>> on_the_fly_benchmark_context_json(
    const engine::NativeRuntime& runtime, const std::optional<std::vector<std::string>>& color_flow_ids);
// The ordinals, or the selector's error for an id it does not know.
[[nodiscard]] Result<std::optional<std::string>> on_the_fly_selector_ordinals_json(
    const engine::NativeRuntime& runtime, const std::optional<std::vector<std::string>>& helicity_ids,
    const std::optional<std::vector<std::string>>& color_flow_ids);
[[nodiscard]] Result<std::optional<std::string>> on_the_fly_runtime_state_census_json(
    const engine::NativeRuntime& runtime);

}  // namespace corvesta::on_the_fly_lane
