/*
 * Turns a build context, an execution manifest and a physics document into the bytes of one
 * bootstrap image. The build parses and cross-checks the three inputs, matches the two source
 * documents against the payload inventory in the context, and vets the staging directory before
 * loading the staged artifact. It then runs the recurrence assembly over that artifact, and the
 * small converters reshape the assembled tables and the manifest into the ready recipe. The
 * context's records move into the image body last, because the earlier steps still read them. A
 * failing step returns its error and no image is produced.
 */
#include "core/engine/recurrence_bootstrap/image_builder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/artifact/bootstrap_staging.hpp"
#include "core/artifact/manifest.hpp"
#include "core/engine/recurrence_bootstrap/image_records.hpp"
#include "core/engine/recurrence_bootstrap/physics_section.hpp"
#include "core/engine/recurrence_load/helicity_selector_companion.hpp"
#include "core/engine/recurrence_load/recurrence_assembly.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest.hpp"
#include "core/foundations/digest.hpp"
#include "core/json/record.hpp"
#include "core/physics/validation.hpp"

namespace corvesta::recurrence_bootstrap {

namespace fs = std::filesystem;

// The parsed build context. It owns its records, so the build can lend them to the checks and the
// staging call first and move them into the image body afterwards.
struct BootstrapBuildContext {
    std::uint16_t schema_version = 0;
    std::string staged_root;
    artifact::Producer producer;
    artifact::ArtifactRuntime runtime;
    artifact::ArtifactProcess process;
    std::vector<artifact::Payload> payloads;
    artifact::EvaluatorPayloadContainerExtension evaluator_payload_container;
};

// A function-local static, so the table is built once, on the first call, and later calls share
// it. The seven members are all declared required.
const json::Record<BootstrapBuildContext>& json_record(json::Tag<BootstrapBuildContext>) {
    static const json::Record<BootstrapBuildContext> r(
        "RecurrenceBootstrapBuildContextV1",
        {
            json::required("schema_version", &BootstrapBuildContext::schema_version),
            json::required("staged_root", &BootstrapBuildContext::staged_root),
            json::required("producer", &BootstrapBuildContext::producer),
            json::required("runtime", &BootstrapBuildContext::runtime),
            json::required("process", &BootstrapBuildContext::process),
            json::required("payloads", &BootstrapBuildContext::payloads),
            json::required("evaluator_payload_container", &BootstrapBuildContext::evaluator_payload_container),
        });
    return r;
}

namespace {

// Refusals about the path's form, its owner or its permissions go through here and carry the
// security kind. A root that cannot be resolved, or that is not a directory, is reported as an
// artifact error instead.
CorvestaError staging_root_error(const fs::path& root, std::string_view why) {
    return CorvestaError::security(fmt::format("recurrence bootstrap staging root {} {}", root.string(), why));
}

// Flattens one domain entry, whose key is a variant, into a record with a kind tag beside both
// possible key values. Only the member matching key_kind is filled; the other keeps its default,
// so a reader must look at key_kind first.
RecurrenceReadySourceV1 ready_source(const ReadySourceDomainEntry& entry) {
    RecurrenceReadySourceV1 s;
    // get_if yields null when the key holds another alternative, which sends control to the union
    // branch.
    if (const auto* fixed = std::get_if<std::int32_t>(&entry.key.key)) {
        s.key_kind = ReadySourceKeyKind::Fixed;
        s.fixed_spin_state = *fixed;
    } else {
        // The order here is fixed as source row first, runtime variant second; for row 3 and
        // variant 1 the stored values are {3, 1}.
        const auto& u = std::get<RecurrenceReadySourceKeyV1::Union>(entry.key.key);
        s.key_kind = ReadySourceKeyKind::Union;
        s.union_values = {u.source_row, u.runtime_variant};
    }
    const SourceSemantics& m = entry.semantics;
    s.spin_state = m.spin_state;
    // This cast and the next carry the numeric value across unchanged and check nothing.
    // Renumbering either side's enumerators would silently change the meaning of the recipe.
    s.family = static_cast<ReadySourceFamily>(m.spin_class);
    s.orientation = static_cast<ReadySourceOrientation>(m.identity);
    s.helicity = m.helicity;
    s.chirality = m.chirality;
    s.mass_parameter_slot = m.mass_slot;
    return s;
}

// Serves both the main plan and the helicity-selector companion's plan, so the two bindings in a
// recipe have the same shape. Two of its members come from the nested inspection summary rather
// than from the plan itself.
RecurrenceReadyPlanV1 ready_plan(const RecurrencePlanSummary& plan) {
    RecurrenceReadyPlanV1 p;
    p.runtime_schedule = plan.runtime_schedule;
    p.process_binding = plan.process_binding;
    p.runtime_container_member = plan.inspection_summary.runtime_container_member;
    p.color_projection_certificate = plan.inspection_summary.color_projection_certificate;
    p.helicity_dispatch = plan.helicity_dispatch;
    return p;
}

// Keeps the order of the domains and of the entries within each one, so an index into the source
// table means the same in the result. An empty domain stays as an empty list and does not shift
// those after it.
ReadySourceDomains ready_domains(const SourceDomainTable& table) {
    ReadySourceDomains domains;
    for (const auto& domain : table) {
        // The reference is used only within this iteration, since the next emplace_back may
        // reallocate the outer list.
        auto& out = domains.emplace_back();
        for (const ReadySourceDomainEntry& e : domain) out.push_back(ready_source(e));
    }
    return domains;
}

}  // namespace

// Copies identity, digests and parameters from the manifest, and takes the derived tables from the
// assembly result. The schema version is not assigned here, so the record's default stands;
// check_process_ready_recipe later compares it with the supported one.
RecurrenceProcessReadyRecipeV1 process_ready_recipe(const RecurrenceExecutionManifest& manifest,
                                                    const physics::ProcessPhysics& physics,
                                                    const RecurrenceLanePreparation& prepared) {
    RecurrenceProcessReadyRecipeV1 r;
    r.required_runtime_capabilities = manifest.required_runtime_capabilities;
    r.process = manifest.process;
    r.key = manifest.key;
    r.color_accuracy = manifest.color_accuracy;
    r.external_pdg_order = manifest.external_pdg_order;
    r.compiled_model_digest = manifest.compiled_model_digest;
    r.recurrence_template_catalog_digest = manifest.recurrence_template_catalog_digest;
    r.prepared_kernel_pack_digest = manifest.prepared_kernel_pack_digest;
    r.direct_template_catalog_digest = manifest.direct_template_catalog_digest;
    r.kernel_pack = manifest.kernel_pack;
    r.plan = ready_plan(manifest.plan);

    const RecurrenceRuntimeMetadata& md = manifest.runtime_metadata;
    RecurrenceReadyMetadataV1& m = r.metadata;
    m.runtime_parameters = md.runtime_parameters;
    m.prepared_parameter_defaults = md.prepared_parameter_defaults;
    m.parameter_projection = md.parameter_projection;
    // The domains come from the assembly's inputs, not from the manifest's metadata, which
    // supplies the members just above.
    m.source_domains = ready_domains(prepared.inputs.source_domains);
    // Gives one flag per external particle, in the physics order. Two initial particles followed
    // by two others give true, true, false, false.
    for (const physics::ExternalParticle& p : physics.external_particles)
        m.external_is_initial.push_back(p.role == physics::ParticleRole::Initial);
    // The two mass maps the runtime inputs derived (a repeated PDG code
    // keeps its last manifest entry, a source's mass parameter overrides
    // it), in ascending PDG order.
    const RecurrenceCommonRuntime& common = prepared.inputs.common;
    m.particle_mass_values.assign(common.masses.begin(), common.masses.end());
    m.particle_masses.assign(common.mass_parameters.begin(), common.mass_parameters.end());
    m.normalization = md.normalization;
    m.public_color_flow_sectors = prepared.public_flow_bindings;
    // Contracted components are skipped, so this list can be shorter than the physics' component
    // list and its positions are not component indices. With components A, contracted B and C, it
    // holds the ids of A and C.
    for (const physics::ColorComponent& c : physics.color_components)
        if (!physics::is_contracted(c)) m.public_color_flow_ids.push_back(physics::color_component_id(c));
    m.helicity_map = prepared.helicity_mapping;
    m.color_contraction = md.color_contraction;
    // The helicity-selector companion as the assembly loaded it: its plan
    // binding, the source domains derived over its plan and the physics row
    // of each of its resolved helicities.
    if (manifest.helicity_selector_companion && prepared.companion) {
        // Reached only when the manifest declares a companion and the assembly loaded one;
        // otherwise the recipe's companion stays unset. The digest and plan come from the
        // manifest, the two tables from the loaded companion.
        RecurrenceReadyCompanionV1& c = r.companion.emplace();
        c.process_digest = manifest.helicity_selector_companion->process_digest;
        c.plan = ready_plan(manifest.helicity_selector_companion->plan);
        c.source_domains = ready_domains(prepared.companion->source_domains);
        c.helicity_map = prepared.companion->helicity_mapping;
    }
    return r;
}

// The checks run from the path's text to the file system. The returned status describes the
// directory at the time of the call.
Status check_bootstrap_staging_root(const fs::path& root) {
    // The embedded NUL has to be caught here because the system calls below take a C string and
    // would see only the part before it.
    if (root.native().find('\0') != std::string::npos || !root.is_absolute())
        return fail(staging_root_error(root, "must be an absolute path"));
    // Given a null buffer, realpath allocates the result with malloc, hence the free deleter. It
    // fails when a component of the path does not exist.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(root.c_str(), nullptr), &std::free);
    if (!resolved)
        return fail_artifact(fmt::format("could not resolve recurrence bootstrap staging root {}: {}", root.string(),
                                         std::strerror(errno)));
    // The comparison is on the exact text: "/tmp/stage/" resolves to "/tmp/stage" and is refused,
    // as is "/tmp/x/../stage".
    if (root.native() != resolved.get())
        return fail(staging_root_error(root, fmt::format("is not canonical: it resolves to {}", resolved.get())));
    // lstat does not follow a symbolic link in the last component, so a link there fails the
    // directory test even when its target is a directory.
    struct stat status{};
    if (::lstat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return fail_artifact(fmt::format("recurrence bootstrap staging root {} is not a directory", root.string()));
    if (status.st_uid != ::geteuid()) return fail(staging_root_error(root, "is not owned by the calling user"));
    // Tests the group and other write bits, octal 022. Mode 0755 passes, while 0775 leaves 020 set
    // and is refused.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail(staging_root_error(root, "is writable by other users"));
    return {};
}

// The returned pointer refers to an element of the caller's payload storage, so it must not be
// used after that storage is moved or changed.
Result<const artifact::Payload*> check_staged_source_declaration(std::span<const artifact::Payload> payloads,
                                                                 std::string_view path, artifact::PayloadRole role,
                                                                 std::string_view process_id,
                                                                 std::span<const std::uint8_t> source) {
    const auto found =
        std::find_if(payloads.begin(), payloads.end(), [&](const artifact::Payload& p) { return p.path == path; });
    if (found == payloads.end())
        return fail_integrity(
            fmt::format("recurrence bootstrap source {} is absent from the staged payload inventory", path));
    const std::string digest = sha256_hex(source);
    // A single error covers each mismatch, so the message does not tell which attribute differed.
    // An executable payload is refused even if its bytes match.
    if (found->role != role || found->media_type != "application/json" || found->process_id != process_id ||
        found->executable || found->size_bytes != source.size() || found->sha256 != digest)
        return fail_integrity(
            fmt::format("recurrence bootstrap source {} disagrees with its staged payload declaration", path));
    return &*found;
}

Result<std::vector<std::uint8_t>> build_recurrence_bootstrap_image(std::span<const std::uint8_t> context_json,
                                                                   std::span<const std::uint8_t> execution_json,
                                                                   std::span<const std::uint8_t> physics_json) {
    // The reader's error is rewrapped so that the message names the build context as the document
    // at fault.
    Result<BootstrapBuildContext> parsed = json::read_record<BootstrapBuildContext>(context_json);
    if (!parsed)
        return fail_serialization(
            fmt::format("could not parse recurrence bootstrap build context: {}", parsed.error().message));
    BootstrapBuildContext context = std::move(*parsed);
    // The version is compared before the remaining members are used, so a context of another
    // schema stops here.
    if (context.schema_version != kBootstrapBuildContextSchema)
        return fail_compatibility(fmt::format("unsupported recurrence bootstrap build-context schema {}; expected {}",
                                              context.schema_version, kBootstrapBuildContextSchema));
    // A reference into the context, not a copy. It must not be read once context.process has been
    // moved into the body below.
    const artifact::ArtifactProcess& process = context.process;
    // For a process with id "p1" this is the process root followed by "/p1/execution.json". The
    // same string is used to parse the manifest, to look up its payload and as the recorded source
    // path.
    const std::string execution_path =
        fmt::format("{}/{}/execution.json", artifact::kRecurrenceProcessRoot, process.id);
    const RecurrenceExecutionManifest manifest =
        CORVESTA_TRY(parse_recurrence_execution_manifest(execution_json, execution_path, process));
    const physics::ProcessPhysics physics =
        CORVESTA_TRY(physics::parse_runtime_physics(physics_json, process.physics_path));
    CORVESTA_TRY(check_physics_matches_process(physics, process));
    // The digest is copied into its own string because the payload it comes from is moved away
    // before the body needs it.
    const std::string execution_sha256 =
        CORVESTA_TRY(check_staged_source_declaration(context.payloads, execution_path,
                                                     artifact::PayloadRole::EvaluatorManifest, process.id,
                                                     execution_json))
            ->sha256;
    const std::string physics_sha256 =
        CORVESTA_TRY(check_staged_source_declaration(context.payloads, process.physics_path,
                                                     artifact::PayloadRole::RuntimePhysics, process.id, physics_json))
            ->sha256;
    const fs::path staged_root(context.staged_root);
    // The directory is vetted before the staging call is given its path.
    CORVESTA_TRY(check_bootstrap_staging_root(staged_root));
    const artifact::LoadedArtifact staged = CORVESTA_TRY(
        artifact::stage_recurrence_bootstrap_artifact(staged_root, context.producer, context.runtime, context.process,
                                                      context.payloads, context.evaluator_payload_container));
    const fs::path process_root = staged.root / artifact::kRecurrenceProcessRoot / process.id;

    RecurrenceBootstrapImageBody body;
    // The recipe depends on this result, so a process whose assembly fails gets no image.
    const RecurrenceLanePreparation prepared =
        CORVESTA_TRY(assemble_artifact_recurrence_runtime(staged, process_root, manifest, physics));
    body.recipe = process_ready_recipe(manifest, physics, prepared);
    body.physics = CORVESTA_TRY(encode_bootstrap_physics_section(physics));
    // From here the context is emptied member by member. The staging call above has already used
    // these records, and no later line reads them through the context.
    body.producer = std::move(context.producer);
    body.runtime = std::move(context.runtime);
    body.process = std::move(context.process);
    body.payloads = std::move(context.payloads);
    body.evaluator_payload_container = std::move(context.evaluator_payload_container);
    body.execution_source_path = execution_path;
    body.execution_source_sha256 = execution_sha256;
    // Read from body.process because the context's process, and with it the local reference, has
    // been moved from by now.
    body.physics_source_path = body.process.physics_path;
    body.physics_source_sha256 = physics_sha256;
    return encode_recurrence_bootstrap_image(body);
}

}  // namespace corvesta::recurrence_bootstrap
