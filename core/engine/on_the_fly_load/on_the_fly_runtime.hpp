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
#include "core/engine/on_the_fly_lane/on_the_fly_selectors.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_load.hpp"
#include "core/engine/on_the_fly_manifest/on_the_fly_execution_manifest.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"

namespace corvesta::on_the_fly_load {

// The lane as a runtime of lane on-the-fly holds it, or null for any other
// runtime. The runtime owns the lane: its evaluation changes the lane state
// (query families, parameter state, the symmetric-group workspace) through
// the mutable form; the seed, the public selectors and the bindings stay as
// the load made them.
[[nodiscard]] const OnTheFlyLoadedLane* on_the_fly_lane_of(const engine::NativeRuntime& runtime) noexcept;
[[nodiscard]] OnTheFlyLoadedLane* on_the_fly_lane_of(engine::NativeRuntime& runtime) noexcept;

// The lane's colour context as the runtime evaluates it: the contracted-
// colour binding present exactly for a contracted colour accuracy, and the
// symmetric-group workspace installed exactly for a binding with a Fourier
// plan, for that binding's tile lanes. The load builds them together, so a
// difference is Internal: "on-the-fly contracted-color binding disagrees
// with the color accuracy", "on-the-fly symmetric-group color workspace
// disagrees with its contracted-color binding".
[[nodiscard]] Status check_on_the_fly_color_state(const OnTheFlyLoadedLane& lane, physics::ColorAccuracy accuracy);

// The physics the public selectors publish for the selection: synthesised,
// proved to belong to the selected artifact process (Integrity "runtime
// physics payload {} does not match process {}"), and only then, when the
// selection remaps, remapped onto the selection's own leg order.
[[nodiscard]] Result<physics::ProcessPhysics> resolve_on_the_fly_process_physics(
    const on_the_fly_lane::OnTheFlySelectorPhysicsSource& source, const artifact::ProcessSelection& selection,
    bool remap);

[[nodiscard]] Result<engine::NativeRuntime> assemble_on_the_fly_runtime(
    const artifact::LoadedArtifact& artifact, artifact::ProcessSelection selection,
    const on_the_fly_manifest::OnTheFlyExecutionManifest& manifest, OnTheFlyLoadedLane loaded,
    const std::optional<std::filesystem::path>& model_parameter_file);

}  // namespace corvesta::on_the_fly_load
