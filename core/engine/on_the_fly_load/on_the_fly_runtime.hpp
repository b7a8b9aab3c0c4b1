// The runtime of an on-the-fly process: the loaded lane put together with
// the selection into a NativeRuntime whose process physics comes from the
// lane's public selectors. Nothing of a query is built here; evaluation
// reaches the lane through its entry points.
#pragma once

#include <filesystem>
#include <optional>

#include "core/artifact/loaded_artifact.hpp"
#include "core/artifact/process_selection.hpp"
#include "core/engine/native_runtime.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_load.hpp"
#include "core/engine/on_the_fly_manifest/on_the_fly_manifest.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::on_the_fly_lane {

// The lane's state as a runtime of lane on-the-fly reaches it, or null for
// any other runtime.
[[nodiscard]] const OnTheFlyLoadedLane* on_the_fly_lane_of(const engine::NativeRuntime& runtime) noexcept;

[[nodiscard]] Result<engine::NativeRuntime> assemble_on_the_fly_runtime(
    const artifact::LoadedArtifact& artifact, artifact::ProcessSelection selection,
    const runtime_load::OnTheFlyExecutionManifest& manifest, OnTheFlyLoadedLane loaded,
    const std::optional<std::filesystem::path>& model_parameter_file);

}  // namespace corvesta::on_the_fly_lane
