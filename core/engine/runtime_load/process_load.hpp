// The road of `Runtime(artifact)` when the artifact holds no recurrence
// bootstrap for the requested process: the artifact opened and checked, the
// process selected, its runtime evaluator manifest read (its kind fixes the
// lane), the process physics read and bound to the process, then the lane.
//
// A load yields a complete runtime or one error; nothing of a failed load
// survives. The eager and recurrence lanes are loaded and assembled into a
// runtime; the lanes whose loaders are not part of this build end their roads, once
// their checks have passed, in the UnsupportedRuntimeCapability error of
// lane_not_built_error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/native_runtime.hpp"
#include "core/engine/recurrence_load/recurrence_assembly.hpp"
#include "core/engine/runtime_load/runtime_manifest.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"

namespace corvesta::runtime_load {

// Integrity "runtime physics payload {} does not match process {}" unless
// the physics names the process's id, expression, colour accuracy and
// external PDG codes (count and order).
[[nodiscard]] Status check_physics_matches_process(const physics::ProcessPhysics& physics,
                                                   const artifact::ArtifactProcess& process);

// The representative process's physics_path read through the inventory,
// parsed and bound to the process.
[[nodiscard]] Result<physics::ProcessPhysics> read_process_physics(const artifact::LoadedArtifact& artifact,
                                                                   const artifact::ArtifactProcess& process);

inline constexpr std::string_view kNativeReductionGroupsExtension = "native_reduction_groups";

// The compiled lane's guard: Compatibility when the physics carries compact
// QELBIN-backed reduction groups, which only the eager lane reads.
[[nodiscard]] Status reject_compact_reduction_groups(const physics::PhysicsExtensions& extensions);

// What the lane switch checks before a lane's loader may run: the compiled
// lane refuses compact reduction groups before any evaluator payload is
// touched.
[[nodiscard]] Status check_lane_preconditions(RuntimeManifestKind kind, const physics::ProcessPhysics& physics);

// Whether the artifact's runtime evaluator manifest is a direct generic-DAG
// manifest, which the compiled lane reads with its own reader.
[[nodiscard]] Result<bool> names_compiled_manifest(const artifact::LoadedArtifact& artifact);

// The artifact stretch and the lane's manifest (the road up to the lane).
struct OpenedRuntimeArtifact {
    artifact::LoadedArtifact artifact;
    artifact::ProcessSelection selection;
    RuntimeExecutionManifest execution;
};
[[nodiscard]] Result<OpenedRuntimeArtifact> open_runtime_artifact(const std::filesystem::path& path,
                                                                  const std::optional<std::string>& request);

// The recurrence lane's stretch of the road: the process directory holding
// "execution.json" is the process root of the assembly.
[[nodiscard]] Result<RecurrenceLanePreparation> load_recurrence_runtime(
    const artifact::LoadedArtifact& artifact, const std::filesystem::path& evaluator_directory,
    const RecurrenceExecutionManifest& manifest, const physics::ProcessPhysics& physics);

// The whole road. `model_parameter_file` goes to the runtime assembly.
[[nodiscard]] Result<engine::NativeRuntime> load_process_artifact_runtime(
    const std::filesystem::path& path, const std::optional<std::string>& request,
    const std::optional<std::filesystem::path>& model_parameter_file = std::nullopt);

}  // namespace corvesta::runtime_load
