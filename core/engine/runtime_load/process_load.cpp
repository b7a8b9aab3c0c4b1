#include "core/engine/runtime_load/process_load.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/engine/eager_lane/eager_lane_entry_points.hpp"
#include "core/engine/evaluation/compiled_lane.hpp"
#include "core/engine/runtime_load/capability_lists.hpp"
#include "core/engine/runtime_load/compiled_execution_checks.hpp"
#include "core/engine/recurrence_lane/recurrence_lane_entry_points.hpp"
#include "core/engine/recurrence_load/recurrence_assembly.hpp"
#include "core/engine/native_runtime_assembly.hpp"
#include "core/evaluator/runtime_capabilities.hpp"
#include "core/physics/validation.hpp"

namespace corvesta::runtime_load {

Status check_selected_process_capabilities(const std::optional<std::string>& request,
                                           const artifact::ArtifactManifest& manifest) {
    const artifact::ProcessSelection selection = CORVESTA_TRY(manifest.select_process(request));
    return evaluator::check_required_runtime_capabilities(selection.process.required_runtime_capabilities);
}

Status check_physics_matches_process(const physics::ProcessPhysics& physics, const artifact::ArtifactProcess& process) {
    const bool same_particles =
        physics.external_particles.size() == process.external_pdgs.size() &&
        std::ranges::equal(physics.external_particles, process.external_pdgs,
                           [](const physics::ExternalParticle& p, std::int32_t pdg) { return p.pdg == pdg; });
    const std::size_t accuracy = static_cast<std::size_t>(physics.color_accuracy);
    const bool same_accuracy = accuracy < physics::kColorAccuracySpellings.size() &&
                               physics::kColorAccuracySpellings[accuracy] == process.color_accuracy;
    if (physics.process_id == process.id && physics.process == process.expression && same_accuracy && same_particles)
        return {};
    return fail(CorvestaError::integrity(fmt::format("runtime physics payload {} does not match process {}",
                                                     process.physics_path, process.id)));
}

Result<physics::ProcessPhysics> read_process_physics(const artifact::LoadedArtifact& artifact,
                                                     const artifact::ArtifactProcess& process) {
    const std::vector<std::uint8_t> bytes = CORVESTA_TRY(artifact::read_declared_payload(artifact, process.physics_path));
    physics::ProcessPhysics physics = CORVESTA_TRY(physics::parse_runtime_physics(bytes, process.physics_path));
    CORVESTA_TRY(check_physics_matches_process(physics, process));
    return physics;
}

Status reject_compact_reduction_groups(const physics::PhysicsExtensions& extensions) {
    if (extensions.contains(std::string(kNativeReductionGroupsExtension)))
        return fail(CorvestaError::compatibility(
            "compact QELBIN-backed reduction groups require eager plan-v3 execution; regenerate this compiled "
            "artifact"));
    return {};
}

Status check_lane_preconditions(RuntimeManifestKind kind, const physics::ProcessPhysics& physics) {
    if (kind == RuntimeManifestKind::GenericDag) return reject_compact_reduction_groups(physics.extensions);
    return {};
}

Result<OpenedRuntimeArtifact> open_runtime_artifact(const std::filesystem::path& path,
                                                    const std::optional<std::string>& request) {
    const artifact::ProcessCapabilityCheck capabilities = [](const artifact::ArtifactProcess& process) {
        return evaluator::check_required_runtime_capabilities(process.required_runtime_capabilities);
    };
    artifact::OpenedProcessArtifact opened = CORVESTA_TRY(artifact::open_process_artifact(path, request, capabilities));
    RuntimeExecutionManifest execution =
        CORVESTA_TRY(load_runtime_evaluator_manifest(opened.artifact, opened.selection));
    return OpenedRuntimeArtifact{std::move(opened.artifact), std::move(opened.selection), std::move(execution)};
}

Result<bool> names_compiled_manifest(const artifact::LoadedArtifact& artifact) {
    const std::string& path = artifact.manifest.runtime.evaluator_manifest_path;
    const artifact::Payload* payload = CORVESTA_TRY(artifact::find_declared_payload(artifact, path));
    if (payload->role != artifact::PayloadRole::EvaluatorManifest) return false;
    const std::vector<std::uint8_t> bytes = CORVESTA_TRY(artifact::read_declared_payload(artifact, path));
    const EvaluatorManifestHeader header = CORVESTA_TRY(read_checked_evaluator_manifest_header(bytes, path));
    return header.kind == kGenericDagExecutionKind;
}

namespace {

Result<engine::NativeRuntime> load_compiled_process(artifact::OpenedProcessArtifact opened,
                                                    const std::optional<std::filesystem::path>& model_parameter_file) {
    const artifact::ArtifactManifest& outer_manifest = opened.artifact.manifest;
    if (outer_manifest.processes.size() != 1)
        return fail(CorvestaError::integrity("a direct execution manifest cannot represent multiple outer processes"));
    const artifact::ArtifactProcess& outer = outer_manifest.processes.front();
    CORVESTA_TRY(check_exact_capability_set(outer_manifest.runtime.required_runtime_capabilities,
                                            outer.required_runtime_capabilities, "outer runtime and outer process"));
    physics::ProcessPhysics physics = CORVESTA_TRY(read_process_physics(opened.artifact, opened.selection.process));
    CORVESTA_TRY(check_lane_preconditions(RuntimeManifestKind::GenericDag, physics));
    evaluation::LoadedCompiledLane lane = CORVESTA_TRY(evaluation::load_compiled_lane(
        opened.artifact, outer, outer_manifest.runtime.evaluator_manifest_path, physics,
        [&artifact = opened.artifact, &outer](const manifest_records::ExecutionManifest& m,
                                              const std::filesystem::path& directory) {
            return check_compiled_execution_manifest(artifact, outer, m, directory);
        }));
    return engine::assemble_native_runtime(outer_manifest.artifact_id, std::move(opened.selection), std::move(physics),
                                           std::move(lane.key), std::move(lane.root), engine::ExecutionLane::Compiled,
                                           std::move(lane.entry_points), model_parameter_file);
}

}  // namespace

Result<RecurrenceLanePreparation> load_recurrence_runtime(const artifact::LoadedArtifact& artifact,
                                                          const std::filesystem::path& evaluator_directory,
                                                          const RecurrenceExecutionManifest& manifest,
                                                          const physics::ProcessPhysics& physics) {
    RecurrenceLanePreparation prepared =
        CORVESTA_TRY(assemble_artifact_recurrence_runtime(artifact, evaluator_directory, manifest, physics));
    CORVESTA_TRY(bind_recurrence_lane_executors(artifact, prepared));
    return prepared;
}

Result<engine::NativeRuntime> load_process_artifact_runtime(const std::filesystem::path& path,
                                                            const std::optional<std::string>& request,
                                                            const std::optional<std::filesystem::path>& model_parameter_file) {
    const artifact::ProcessCapabilityCheck capabilities = [](const artifact::ArtifactProcess& process) {
        return evaluator::check_required_runtime_capabilities(process.required_runtime_capabilities);
    };
    artifact::OpenedProcessArtifact process = CORVESTA_TRY(artifact::open_process_artifact(path, request, capabilities));
    if (CORVESTA_TRY(names_compiled_manifest(process.artifact)))
        return load_compiled_process(std::move(process), model_parameter_file);
    RuntimeExecutionManifest execution = CORVESTA_TRY(load_runtime_evaluator_manifest(process.artifact, process.selection));
    OpenedRuntimeArtifact opened{std::move(process.artifact), std::move(process.selection), std::move(execution)};
    const RuntimeManifestKind kind = opened.execution.kind();
    const std::string& manifest_path = opened.artifact.manifest.runtime.evaluator_manifest_path;
    if (kind == RuntimeManifestKind::OnTheFly) return fail(lane_not_built_error(manifest_path, kind));

    physics::ProcessPhysics physics = CORVESTA_TRY(read_process_physics(opened.artifact, opened.selection.process));
    CORVESTA_TRY(check_lane_preconditions(kind, physics));
    if (kind == RuntimeManifestKind::Eager) {
        std::string key;
        eager_lane::LoadedEagerLane lane;
        {
            // The manifest is released once its lane is loaded, also on failure.
            auto manifest = std::move(
                std::get<std::unique_ptr<eager_v3::EagerV3ExecutionManifest>>(opened.execution.manifest));
            key = manifest->key;
            lane = CORVESTA_TRY(
                eager_lane::load_eager_plan_v3(opened.artifact, opened.execution.evaluator_directory, *manifest, physics));
        }
        return engine::assemble_native_runtime(opened.artifact.manifest.artifact_id, std::move(opened.selection),
                                               std::move(physics), std::move(key), std::move(lane.root),
                                               engine::ExecutionLane::Eager, std::move(lane.entry_points),
                                               model_parameter_file);
    }
    if (kind == RuntimeManifestKind::Recurrence) {
        // Everything of the process is checked and loaded up to the inputs
        // of the lane's preparation; the manifest is released with them.
        auto manifest =
            std::move(std::get<std::unique_ptr<RecurrenceExecutionManifest>>(opened.execution.manifest));
        RecurrenceLanePreparation prepared =
            CORVESTA_TRY(load_recurrence_runtime(opened.artifact, opened.execution.evaluator_directory, *manifest, physics));
        std::string key = manifest->key;
        manifest.reset();
        recurrence_lane::LoadedRecurrenceLane lane =
            CORVESTA_TRY(recurrence_lane::load_recurrence_lane(std::move(prepared), physics.color_accuracy));
        return engine::assemble_native_runtime(opened.artifact.manifest.artifact_id, std::move(opened.selection),
                                               std::move(physics), std::move(key), std::move(lane.root),
                                               engine::ExecutionLane::Recurrence, std::move(lane.entry_points),
                                               model_parameter_file);
    }
    // The compiled lane joins here.
    return fail(lane_not_built_error(manifest_path, kind));
}

}  // namespace corvesta::runtime_load
