/*
 * Opens a process artifact and turns it into a NativeRuntime or the first error met.
 * load_process_artifact_runtime tries the recurrence bootstrap first, then the compiled lane, and
 * then lets the kind of the parsed evaluator manifest choose between the on-the-fly, eager and
 * recurrence loaders. Apart from the on-the-fly lane, which has its own assembly, the roads meet
 * in assemble_runtime, which hands a LoadedProcess to the engine. CORVESTA_TRY ends the load at
 * the first failing step, so the order of the steps decides which error a caller sees. Large parts
 * are moved from step to step, so a value has to be read before its holder is given away.
 */
#include "core/engine/runtime_load/process_load.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "core/engine/eager_lane/eager_lane_entry_points.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_load.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_runtime.hpp"
#include "core/engine/evaluation/compiled_lane.hpp"
#include "core/engine/vocabulary/capability_lists.hpp"
#include "core/engine/runtime_load/compiled_execution_checks.hpp"
#include "core/engine/recurrence_bootstrap/bootstrap_artifact.hpp"
#include "core/engine/recurrence_bootstrap/image_builder.hpp"
#include "core/engine/recurrence_bootstrap/image_records.hpp"
#include "core/engine/recurrence_bootstrap/process_ready_checks.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest.hpp"
#include "core/artifact/bootstrap_staging.hpp"
#include "core/artifact/payload_files.hpp"
#include "core/engine/recurrence_lane/recurrence_lane_entry_points.hpp"
#include "core/engine/runtime_load/fft_diagnostic_payload.hpp"
#include "core/engine/recurrence_load/helicity_selector_companion.hpp"
#include "core/engine/recurrence_load/recurrence_assembly.hpp"
#include "core/engine/native_runtime_assembly.hpp"
#include "core/evaluator/runtime_capabilities.hpp"
#include "core/physics/validation.hpp"

namespace corvesta::runtime_load {

// The comparison itself is left to physics_names_process; this wrapper turns a false answer into
// an integrity error that names both the payload path and the process id.
Status check_physics_matches_process(const physics::ProcessPhysics& physics, const artifact::ArtifactProcess& process) {
    if (recurrence_bootstrap::physics_names_process(physics, process)) return {};
    return fail_integrity(
        fmt::format("runtime physics payload {} does not match process {}", process.physics_path, process.id));
}

Result<physics::ProcessPhysics> read_process_physics(const artifact::LoadedArtifact& artifact,
                                                     const artifact::ArtifactProcess& process) {
    const std::vector<std::uint8_t> bytes =
        CORVESTA_TRY(artifact::read_declared_payload(artifact, process.physics_path));
    physics::ProcessPhysics physics = CORVESTA_TRY(physics::parse_runtime_physics(bytes, process.physics_path));
    // Parsing comes first, so malformed bytes fail with the parser's error, and only well-formed
    // physics that belongs to another process reaches the mismatch error.
    CORVESTA_TRY(check_physics_matches_process(physics, process));
    return physics;
}

// Tests only whether the extension key is present. Its content is not looked at, so even an empty
// group list under that key refuses the artifact.
Status reject_compact_reduction_groups(const physics::PhysicsExtensions& extensions) {
    if (extensions.contains(std::string(kNativeReductionGroupsExtension)))
        return fail_compatibility(
            "compact QELBIN-backed reduction groups require eager plan-v3 execution; regenerate this compiled "
            "artifact");
    return {};
}

// Only GenericDag has a precondition so far. The eager and recurrence roads make the same call and
// get success, which leaves one place to add a guard for a lane.
Status check_lane_preconditions(RuntimeManifestKind kind, const physics::ProcessPhysics& physics) {
    if (kind == RuntimeManifestKind::GenericDag) return reject_compact_reduction_groups(physics.extensions);
    return {};
}

// Stops short of the physics and the lane loader. load_process_artifact_runtime repeats these
// steps itself because it has to ask names_compiled_manifest between opening the artifact and
// parsing the manifest; a direct generic-DAG manifest cannot get past the second step here.
Result<OpenedRuntimeArtifact> open_runtime_artifact(const std::filesystem::path& path,
                                                    const std::optional<std::string>& request) {
    // Lets the opening refuse a process for its required capabilities, which happens before the
    // evaluator manifest is read below.
    const artifact::ProcessCapabilityCheck capabilities = [](const artifact::ArtifactProcess& process) {
        return evaluator::check_required_runtime_capabilities(process.required_runtime_capabilities);
    };
    artifact::OpenedProcessArtifact opened = CORVESTA_TRY(artifact::open_process_artifact(path, request, capabilities));
    RuntimeExecutionManifest execution =
        CORVESTA_TRY(load_runtime_evaluator_manifest(opened.artifact, opened.selection));
    // The manifest load borrows the artifact and the selection, so they are moved out only after
    // it has returned.
    return OpenedRuntimeArtifact{std::move(opened.artifact), std::move(opened.selection), std::move(execution)};
}

// Decides from the header alone and parses no execution manifest. An execution set yields false
// whatever its entries are, and so goes on to load_runtime_evaluator_manifest.
Result<bool> names_compiled_manifest(const artifact::LoadedArtifact& artifact) {
    const std::string& path = artifact.manifest.runtime.evaluator_manifest_path;
    const artifact::Payload* payload = CORVESTA_TRY(artifact::find_declared_payload(artifact, path));
    // A wrong role is answered with false and not with an error, because
    // load_runtime_evaluator_manifest runs next on that answer and reports the role as a security
    // error.
    if (payload->role != artifact::PayloadRole::EvaluatorManifest) return false;
    const std::vector<std::uint8_t> bytes = CORVESTA_TRY(artifact::read_declared_payload(artifact, path));
    // Errors do pass through here: an unparsable header or an unsupported schema version ends the
    // load before a lane is chosen.
    const EvaluatorManifestHeader header = CORVESTA_TRY(read_checked_evaluator_manifest_header(bytes, path));
    return header.kind == kGenericDagExecutionKind;
}

namespace {

// A loaded lane and the process it evaluates: what the runtime is assembled
// from, whichever lane loaded it.
struct LoadedProcess {
    std::string artifact_id;
    artifact::ProcessSelection selection;
    physics::ProcessPhysics physics;
    // The manifest's own key on the eager and recurrence roads, and the key of the loaded lane on
    // the compiled road.
    std::string representative_key;
    engine::NativeRuntime root;
    engine::ExecutionLane lane;
    // Owned here until assemble_runtime passes the ownership on to the engine.
    std::unique_ptr<engine::LaneEntryPoints> entry_points;
};

// Takes the record by value so that its members can be moved one by one into the engine's call.
// Callers give up their parts when they fill in the record and must not use them afterwards.
Result<engine::NativeRuntime> assemble_runtime(LoadedProcess loaded,
                                               const std::optional<std::filesystem::path>& model_parameter_file) {
    return engine::assemble_native_runtime(std::move(loaded.artifact_id), std::move(loaded.selection),
                                           std::move(loaded.physics), std::move(loaded.representative_key),
                                           std::move(loaded.root), loaded.lane, std::move(loaded.entry_points),
                                           model_parameter_file);
}

// Runs only after names_compiled_manifest has said yes. load_runtime_evaluator_manifest has no
// part in this road, so the process count and the agreement of the capability lists are checked
// here instead.
Result<engine::NativeRuntime> load_compiled_process(artifact::OpenedProcessArtifact opened,
                                                    const std::optional<std::filesystem::path>& model_parameter_file) {
    // Borrowed from `opened`, which lives until the function returns. Only opened.selection is
    // moved out below, so this reference and `outer` stay valid throughout.
    const artifact::ArtifactManifest& outer_manifest = opened.artifact.manifest;
    // A direct manifest describes a single process, and front() below needs a non-empty list, so
    // zero processes and two processes both stop here.
    if (outer_manifest.processes.size() != 1)
        return fail_integrity("a direct execution manifest cannot represent multiple outer processes");
    const artifact::ArtifactProcess& outer = outer_manifest.processes.front();
    // Compares the two outer declarations with each other. The execution manifest is not parsed
    // yet; its own check is the first callback given to the lane loader.
    CORVESTA_TRY(check_exact_capability_set(outer_manifest.runtime.required_runtime_capabilities,
                                            outer.required_runtime_capabilities, "outer runtime and outer process"));
    physics::ProcessPhysics physics = CORVESTA_TRY(read_process_physics(opened.artifact, opened.selection.process));
    // The kind is given literally because this road has only compared the header's string and
    // holds no RuntimeExecutionManifest that could be asked for it.
    CORVESTA_TRY(check_lane_preconditions(RuntimeManifestKind::GenericDag, physics));
    // Two checks are handed over as callbacks because their arguments come from the loader: the
    // parsed manifest with its directory, and the diagnostic path with the payload context. Both
    // capture locals by reference, so they may run only during this call, before physics is moved
    // away below.
    evaluation::LoadedCompiledLane lane = CORVESTA_TRY(evaluation::load_compiled_lane(
        opened.artifact, outer, outer_manifest.runtime.evaluator_manifest_path, physics,
        [&artifact = opened.artifact, &outer](const manifest_records::ExecutionManifest& m,
                                              const std::filesystem::path& directory) {
            return check_compiled_execution_manifest(artifact, outer, m, directory);
        },
        [&physics](std::optional<std::string_view> path, const evaluator::EvaluatorPayloadContext& root) {
            return check_fft_diagnostic_payload(path, root, physics);
        }));
    // The initialisers run in the order written. artifact_id is copied, since outer_manifest is a
    // const reference, while the other owned parts are moved.
    return assemble_runtime({.artifact_id = outer_manifest.artifact_id,
                             .selection = std::move(opened.selection),
                             .physics = std::move(physics),
                             .representative_key = std::move(lane.key),
                             .root = std::move(lane.root),
                             .lane = engine::ExecutionLane::Compiled,
                             .entry_points = std::move(lane.entry_points)},
                            model_parameter_file);
}

}  // namespace

Result<RecurrenceLanePreparation> load_recurrence_runtime(const artifact::LoadedArtifact& artifact,
                                                          const std::filesystem::path& evaluator_directory,
                                                          const RecurrenceExecutionManifest& manifest,
                                                          const physics::ProcessPhysics& physics) {
    RecurrenceLanePreparation prepared =
        CORVESTA_TRY(assemble_artifact_recurrence_runtime(artifact, evaluator_directory, manifest, physics));
    // Works on the assembled preparation, so it must come second.
    // bootstrap_reads_payload_container later inspects the executor bindings and relies on this
    // step having run.
    CORVESTA_TRY(bind_recurrence_lane_executors(artifact, prepared));
    return prepared;
}

namespace {

// A source the image was built from, read from disk and held to the digest
// the image records: an execution manifest or physics edited after the image
// was built must not ride on the old image.
Result<std::vector<std::uint8_t>> read_bootstrap_source(const artifact::LoadedArtifact& artifact,
                                                        std::string_view path) {
    // The inventory is asked first, so a path that the image names but the artifact does not
    // declare fails here, and no file is opened for it.
    const auto entry = artifact.payloads->find(path);
    if (entry == artifact.payloads->end())
        return fail_integrity(fmt::format("recurrence bootstrap source {} is absent from the payload inventory", path));
    Result<std::vector<std::uint8_t>> bytes = artifact::read_payload_file(*artifact.directory, entry->second);
    // Only an integrity failure is reworded, to tell the user that the image is stale and has to
    // be rebuilt. A failure of another kind goes back with its own message.
    if (!bytes && bytes.error().kind == CorvestaErrorKind::Integrity)
        return fail_integrity(fmt::format(
            "recurrence bootstrap source {} no longer matches the SHA-256 its image records; rebuild the image", path));
    return bytes;
}

// The runtime reads through the image's evaluator payload container when it
// has a companion, a derived parameter, or an executor bound to a JIT or a
// native prepared kernel; then the container is opened, which holds the
// whole file to its declared digest.
bool bootstrap_reads_payload_container(const recurrence_bootstrap::RecurrenceBootstrapImage& image,
                                       const RecurrenceExecutionManifest& manifest,
                                       const RecurrenceLanePreparation& prepared) {
    // Either side is enough: the companion recorded in the image or the one this load assembled.
    // The comparison of the two recipes has not run yet at this point.
    if (image.recipe.companion || prepared.companion) return true;
    const auto& parameters = manifest.runtime_metadata.runtime_parameters;
    if (std::ranges::any_of(parameters, [](const auto& p) { return p.kind == "derived_parameter_component"; }))
        return true;
    // One such executor among many is enough. An executor that holds another kind of binding does
    // not by itself call for the container.
    return std::ranges::any_of(prepared.executors.executors, [](const RecurrenceProcessExecutor& e) {
        return std::holds_alternative<RecurrenceJitBinding>(e.binding) ||
               std::holds_alternative<RecurrenceNativeBinding>(e.binding);
    });
}

// The bootstrap road: the image decoded and checked, both of its sources
// held to its digests, the recipe's own metadata checked, the recurrence
// runtime assembled over the artifact, each stored table checked against the
// plan it opened (a helicity-selector companion's against the companion's
// plan), and the image's recipe required to be the one this assembly
// derives.
Result<engine::NativeRuntime> load_bootstrap_runtime(recurrence_bootstrap::BootstrapArtifact boot,
                                                     const std::optional<std::string>& request,
                                                     const std::optional<std::filesystem::path>& model_parameter_file) {
    // Everything below, the capability checks included, works from the decoded image, so no other
    // step can come before this one.
    recurrence_bootstrap::RecurrenceBootstrapImage image =
        CORVESTA_TRY(recurrence_bootstrap::decode_recurrence_bootstrap_image(boot.image));
    CORVESTA_TRY(check_exact_capability_set(image.process.required_runtime_capabilities,
                                            image.recipe.required_runtime_capabilities,
                                            "outer process and recurrence process-ready recipe"));
    // The process and recipe lists were just found to agree, so testing the process's list against
    // this build answers for the recipe as well.
    CORVESTA_TRY(evaluator::check_required_runtime_capabilities(image.process.required_runtime_capabilities));
    // The runtime section is the image's too: it must require what the
    // recipe runs on, as the ordinary road holds it to the execution manifest.
    CORVESTA_TRY(check_exact_capability_set(boot.artifact.manifest.runtime.required_runtime_capabilities,
                                            image.recipe.required_runtime_capabilities,
                                            "outer runtime and recurrence process-ready recipe"));
    // These bytes are parsed below. The physics source that follows is read for its check alone:
    // its bytes are dropped, and the physics itself is taken from the image.
    const std::vector<std::uint8_t> execution =
        CORVESTA_TRY(read_bootstrap_source(boot.artifact, image.execution_source_path));
    (void)CORVESTA_TRY(read_bootstrap_source(boot.artifact, image.physics_source_path));
    // The manifest comes from the file on disk but is parsed against the process stored in the
    // image, which ties the two together.
    const RecurrenceExecutionManifest manifest =
        CORVESTA_TRY(parse_recurrence_execution_manifest(execution, image.execution_source_path, image.process));
    // Only the physics member leaves the image. image.recipe and image.process stay intact and are
    // still read by the checks and the process selection below.
    physics::ProcessPhysics physics = std::move(image.physics);
    CORVESTA_TRY(check_lane_preconditions(RuntimeManifestKind::Recurrence, physics));
    // Needs nothing but the recipe and the physics, so it can refuse the image before the runtime
    // is assembled.
    CORVESTA_TRY(recurrence_bootstrap::check_process_ready_recipe_metadata(image.recipe, physics));
    // No evaluator manifest path is resolved on this road, so the directory is built from the
    // process id: a process with id p1 gets the directory p1 below kRecurrenceProcessRoot.
    const std::filesystem::path process_root = boot.artifact.root / artifact::kRecurrenceProcessRoot / image.process.id;
    RecurrenceLanePreparation prepared =
        CORVESTA_TRY(load_recurrence_runtime(boot.artifact, process_root, manifest, physics));
    // Decided after the assembly, because the answer depends on the bound executors. The container
    // is opened for its check only, and this reference to it is dropped at the end of the block.
    if (bootstrap_reads_payload_container(image, manifest, prepared)) {
        const std::shared_ptr<const QelbinContainer> container = CORVESTA_TRY(
            boot.records.evaluator_payload_container.check_index(*boot.artifact.directory, *boot.artifact.payloads));
        // No error and yet no reader contradicts the need established just above, which is why
        // this is reported as an internal error and not as an integrity error.
        if (!container) return fail_internal("declared evaluator payload container resolved to no reader");
    }
    // Each stored table against the plan just opened, with the refusal that
    // names it; equality with what this load derived is the last guard, for
    // whatever the image stores that no table check covers.
    const recurrence_bootstrap::RecurrenceReadyMetadataV1& stored = image.recipe.metadata;
    // This check and those that follow read prepared.plan, so they have to run before prepared is
    // moved into the lane loader.
    CORVESTA_TRY(recurrence_bootstrap::check_process_ready_source_domains(stored.source_domains, prepared.plan));
    CORVESTA_TRY(recurrence_bootstrap::check_process_ready_flow_mapping(
        prepared.plan, stored.public_color_flow_sectors, stored.public_color_flow_ids, physics.color_components));
    CORVESTA_TRY(recurrence_bootstrap::check_process_ready_helicity_mapping(prepared.plan, stored.helicity_map,
                                                                            physics.helicities));
    // The companion tables can be compared only when both sides have one. If just one side does,
    // the block is skipped and the recipe comparison below is the check that remains.
    if (image.recipe.companion && prepared.companion) {
        const recurrence_bootstrap::RecurrenceReadyCompanionV1& companion = *image.recipe.companion;
        const std::string& primary = image.recipe.plan.process_binding.process_digest;
        // The digest is stored twice in the companion, in its own field and in its plan's process
        // binding. Both must equal the primary plan's digest; one that differs is enough to refuse
        // the image.
        if (companion.process_digest != primary || companion.plan.process_binding.process_digest != primary)
            return fail_integrity("recurrence helicity-selector companion is bound to a different primary process");
        CORVESTA_TRY(recurrence_bootstrap::check_process_ready_source_domains(companion.source_domains,
                                                                              prepared.companion->plan));
        CORVESTA_TRY(recurrence_bootstrap::check_process_ready_helicity_mapping(
            prepared.companion->plan, companion.helicity_map, physics.helicities));
    }
    // Derives the recipe again from the manifest, the physics and the preparation, and compares it
    // with the stored one as a whole. It must stand before load_recurrence_lane, which consumes
    // prepared.
    if (recurrence_bootstrap::process_ready_recipe(manifest, physics, prepared) != image.recipe)
        return fail_integrity(
            fmt::format("recurrence bootstrap recipe of process {} disagrees with the artifact it was built from",
                        image.process.id));
    // The request was already passed on when the bootstrap was opened, but this is the step that
    // yields the selection record the runtime needs.
    artifact::ProcessSelection selection =
        CORVESTA_TRY(artifact::select_process(boot.artifact.manifest.processes, image.process.id, request));
    // physics is still whole here, so its colour accuracy can be read; the next statement moves it
    // away.
    recurrence_lane::LoadedRecurrenceLane lane =
        CORVESTA_TRY(recurrence_lane::load_recurrence_lane(std::move(prepared), physics.color_accuracy));
    return assemble_runtime({.artifact_id = boot.artifact.manifest.artifact_id,
                             .selection = std::move(selection),
                             .physics = std::move(physics),
                             .representative_key = manifest.key,
                             .root = std::move(lane.root),
                             .lane = engine::ExecutionLane::Recurrence,
                             .entry_points = std::move(lane.entry_points)},
                            model_parameter_file);
}

}  // namespace

Result<engine::NativeRuntime> load_process_artifact_runtime(
    const std::filesystem::path& path, const std::optional<std::string>& request,
    const std::optional<std::filesystem::path>& model_parameter_file) {
    // An empty optional means that there is no bootstrap to load and leads to the ordinary road
    // below. An error from the opening ends the load and does not fall back to that road.
    std::optional<recurrence_bootstrap::BootstrapArtifact> boot =
        CORVESTA_TRY(recurrence_bootstrap::open_recurrence_bootstrap_artifact(path, request));
    if (boot) return load_bootstrap_runtime(std::move(*boot), request, model_parameter_file);
    const artifact::ProcessCapabilityCheck capabilities = [](const artifact::ArtifactProcess& process) {
        return evaluator::check_required_runtime_capabilities(process.required_runtime_capabilities);
    };
    artifact::OpenedProcessArtifact process =
        CORVESTA_TRY(artifact::open_process_artifact(path, request, capabilities));
    // Must come before load_runtime_evaluator_manifest, whose parser has no reader for a
    // generic-DAG manifest and would end in lane_not_built_error. On a false answer the opened
    // process is untouched and is used further below.
    if (CORVESTA_TRY(names_compiled_manifest(process.artifact)))
        return load_compiled_process(std::move(process), model_parameter_file);
    RuntimeExecutionManifest execution =
        CORVESTA_TRY(load_runtime_evaluator_manifest(process.artifact, process.selection));
    OpenedRuntimeArtifact opened{std::move(process.artifact), std::move(process.selection), std::move(execution)};
    // Taken once, before a lane branch moves its manifest out. After that move the variant still
    // holds the same alternative, but with a null pointer, so process_contract must no longer be
    // called on it.
    const RuntimeManifestKind kind = opened.execution.kind();
    // Borrowed from opened.artifact, which no branch moves, and needed only for the error at the
    // end.
    const std::string& manifest_path = opened.artifact.manifest.runtime.evaluator_manifest_path;
    if (kind == RuntimeManifestKind::OnTheFly) {
        // The manifest is released once the lane's runtime is assembled.
        auto manifest = std::move(
            std::get<std::unique_ptr<on_the_fly_manifest::OnTheFlyExecutionManifest>>(opened.execution.manifest));
        // This lane returns before read_process_physics, so the physics checks below do not apply
        // to it. The loader borrows the selection first, and the assembly then takes it over.
        on_the_fly_load::OnTheFlyLoadedLane lane = CORVESTA_TRY(on_the_fly_load::load_on_the_fly_lane(
            opened.artifact, opened.selection, *manifest, opened.execution.evaluator_directory));
        return on_the_fly_load::assemble_on_the_fly_runtime(opened.artifact, std::move(opened.selection), *manifest,
                                                            std::move(lane), model_parameter_file);
    }

    // Shared by the lanes that remain, so each of their loaders receives physics that has been
    // matched to the selected process.
    physics::ProcessPhysics physics = CORVESTA_TRY(read_process_physics(opened.artifact, opened.selection.process));
    CORVESTA_TRY(check_lane_preconditions(kind, physics));
    if (kind == RuntimeManifestKind::Eager) {
        // The key and the lane are declared outside the block because they have to outlive the
        // manifest, which is destroyed at its closing brace.
        std::string key;
        eager_lane::LoadedEagerLane lane;
        {
            // The manifest is released once its lane is loaded, also on failure.
            auto manifest =
                std::move(std::get<std::unique_ptr<eager_v3::EagerV3ExecutionManifest>>(opened.execution.manifest));
            key = manifest->key;
            lane = CORVESTA_TRY(eager_lane::load_eager_plan_v3(opened.artifact, opened.execution.evaluator_directory,
                                                               *manifest, physics));
        }
        return assemble_runtime({.artifact_id = opened.artifact.manifest.artifact_id,
                                 .selection = std::move(opened.selection),
                                 .physics = std::move(physics),
                                 .representative_key = std::move(key),
                                 .root = std::move(lane.root),
                                 .lane = engine::ExecutionLane::Eager,
                                 .entry_points = std::move(lane.entry_points)},
                                model_parameter_file);
    }
    if (kind == RuntimeManifestKind::Recurrence) {
        // Everything of the process is checked and loaded up to the inputs
        // of the lane's preparation; the manifest is released with them.
        auto manifest = std::move(std::get<std::unique_ptr<RecurrenceExecutionManifest>>(opened.execution.manifest));
        RecurrenceLanePreparation prepared = CORVESTA_TRY(
            load_recurrence_runtime(opened.artifact, opened.execution.evaluator_directory, *manifest, physics));
        // The key is copied before the reset frees the manifest. From then on prepared has to
        // stand on its own, because the lane is loaded from it when the manifest is already gone.
        std::string key = manifest->key;
        manifest.reset();
        recurrence_lane::LoadedRecurrenceLane lane =
            CORVESTA_TRY(recurrence_lane::load_recurrence_lane(std::move(prepared), physics.color_accuracy));
        return assemble_runtime({.artifact_id = opened.artifact.manifest.artifact_id,
                                 .selection = std::move(opened.selection),
                                 .physics = std::move(physics),
                                 .representative_key = std::move(key),
                                 .root = std::move(lane.root),
                                 .lane = engine::ExecutionLane::Recurrence,
                                 .entry_points = std::move(lane.entry_points)},
                                model_parameter_file);
    }
    // A compiled artifact was loaded above, before its evaluator manifest
    // was read: no lane of this build is left for the kind.
    return fail(lane_not_built_error(manifest_path, kind));
}

}  // namespace corvesta::runtime_load
