/*
 * Gathers what the recurrence lane needs from an artifact, a manifest and the process physics. The
 * container is opened first because the plan it yields is what the parameters, sources, colour
 * flows and helicities are checked against. The common runtime is built from a source record that
 * is filled step by step and then moved in, and the derived-parameter evaluator joins it
 * afterwards. Binding the executors is a separate later call that works on the finished
 * preparation.
 */
#include "core/engine/recurrence_load/recurrence_assembly.hpp"

#include "core/engine/recurrence_load/helicity_dispatch_load.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/engine/recurrence_load/executor_pool.hpp"
#include "core/engine/recurrence_load/helicity_selector_companion.hpp"
#include "core/engine/recurrence_load/public_axes.hpp"
#include "core/engine/recurrence_load/recurrence_payloads.hpp"
#include "core/evaluator/payload_paths.hpp"

namespace corvesta {

namespace {

// One parameter of this kind is enough to make the assembly load the prepared kernel pack.
constexpr std::string_view kDerivedParameterKind = "derived_parameter_component";

}  // namespace

Result<RecurrenceNormalizationValue> compute_recurrence_normalization(
    const RecurrenceNormalization& normalization, const std::optional<RecurrenceColorContractionReference>& color) {
    RecurrenceNormalizationValue out;
    // A contraction that already includes the colour factor gets 1 here, so the factor is not
    // applied twice. With coupling 2, colour factor 8, average 4 and identical 2 the result is
    // 2*8/(4*2) = 2; with the factor included it is 2*1/(4*2) = 0.25.
    out.color_factor = color && color->includes_color_factor ? 1.0 : normalization.color_factor;
    out.normalization = normalization.global_coupling_factor * out.color_factor /
                        (normalization.average_factor * normalization.identical_factor);
    // A zero average or identical factor shows up here as an infinity or a NaN, so the divisors
    // need no test of their own.
    if (!std::isfinite(out.normalization)) return fail_integrity("recurrence runtime normalization is not finite");
    return out;
}

Result<RecurrenceCommonRuntime> build_recurrence_common_runtime(const DirectRecurrencePlan& plan,
                                                                RecurrenceCommonRuntimeSource source) {
    const DirectRecurrencePlanParts& p = plan.parts();
    // Both lists are read per external source, so each must have exactly as many entries as the
    // plan has sources.
    if (source.external_pdg_order.size() != p.external_sources || source.initial_state.size() != p.external_sources)
        return fail_integrity("recurrence common runtime external domain disagrees with its plan");
    // Without this test the maximum below would stay 0 and an empty plan would report one stage.
    if (p.row_groups.empty()) return fail_integrity("recurrence direct plan has no row groups");
    RecurrenceCommonRuntime c;
    // The name index is filled before the source is moved into the result, since the move can
    // leave the parameter list empty.
    for (const RuntimeParameterRecord& r : source.parameters) c.parameter_indices[r.name] = r.parameter_index;
    std::uint16_t last_stage = 0;
    for (const DirectRowGroup& g : p.row_groups) last_stage = std::max(last_stage, g.stage);
    // The count is one past the highest stage, not the number of stages in use: groups in stages 0
    // and 2 give 3. Stage 65535 gives 65536, which no longer fits the 16-bit stage type.
    c.stage_count = std::uint64_t{last_stage} + 1;
    // Only the base part is assigned, so the stage count and name index set above survive. The
    // derived-parameter evaluator stays empty until the assembly stores one.
    static_cast<RecurrenceCommonRuntimeSource&>(c) = std::move(source);
    return c;
}

Result<RecurrenceRuntimeInputs> prepare_recurrence_runtime_inputs(
    const ProcessBoundRecurrenceSchedule& opened, const RecurrenceExecutionManifest& manifest,
    std::span<const physics::ExternalParticle> particles) {
    const DirectRecurrencePlanParts& p = opened.plan.parts();
    const RecurrenceRuntimeMetadata& metadata = manifest.runtime_metadata;
    RecurrenceCommonRuntimeSource source;
    source.parameters = clone_recurrence_runtime_parameters(metadata.runtime_parameters);
    // Slots are worked out before masses and source templates are handled, because both look
    // parameters up by name through them.
    source.parameter_slots = CORVESTA_TRY(validate_recurrence_runtime_parameters(source.parameters));
    // Values are appended in record order, so the list stays parallel to the parameters.
    for (const RuntimeParameterRecord& r : source.parameters) source.parameter_values.push_back(r.default_value);
    PreparedParameterDefaults prepared = CORVESTA_TRY(check_prepared_parameter_defaults(
        p.parameter_values, metadata.prepared_parameter_defaults, metadata.parameter_projection));

    std::vector<RecurrenceParticleMass> masses = metadata.particle_masses;
    // The stable sort keeps the manifest's order among entries with the same code, and the map
    // assignment overwrites, so the last one listed wins: masses 4.7 and then 4.2 for one code
    // leave 4.2.
    std::ranges::stable_sort(masses, {}, &RecurrenceParticleMass::outgoing_pdg);
    for (const RecurrenceParticleMass& m : masses) source.masses[m.outgoing_pdg] = m.mass;
    for (const RecurrenceSourceTemplate& t : metadata.source_templates) {
        if (!t.source_ir.mass_parameter) continue;
        const std::string& name = *t.source_ir.mass_parameter;
        // The particle and antiparticle codes get the same entry; where the two codes are equal
        // the second pass just writes it again.
        for (const std::int32_t code : {t.source_ir.identity.pdg_label, t.source_ir.identity.anti_pdg_label}) {
            source.mass_parameters[code] = name;
            // The parameter name is recorded even if no usable slot exists, and the mass listed in
            // the metadata then stands. A usable slot overrides the listed mass with the
            // parameter's default, which is the value held at this point.
            const auto slots = source.parameter_slots.find(name);
            if (slots != source.parameter_slots.end() && slots->second.real < source.parameter_values.size())
                source.masses[code] = source.parameter_values[slots->second.real];
        }
    }
    // This reads the source's parameter slots, so it has to come before the source is moved into
    // the common runtime.
    SourceDomainTable domains = CORVESTA_TRY(check_recurrence_source_ir(opened.plan, manifest, source.parameter_slots));

    const RecurrenceNormalization& n = metadata.normalization;
    // Plans whose couplings are not in the stage evaluators are refused as incompatible before any
    // normalization is computed.
    if (!n.couplings_in_stage_evaluators)
        return fail_compatibility("recurrence execution requires local vertex couplings in prepared kernel calls");
    const RecurrenceNormalizationValue value =
        CORVESTA_TRY(compute_recurrence_normalization(n, metadata.color_contraction));
    // The number of physics particles is not tested here; the common runtime builder catches a
    // wrong one through the length of the initial-state list.
    if (manifest.external_pdg_order.size() != p.external_sources || metadata.external_legs.size() != p.external_sources)
        return fail_integrity("recurrence direct plan external-source count disagrees with process metadata");

    source.process = manifest.process;
    source.key = manifest.key;
    source.color_accuracy = manifest.color_accuracy;
    source.external_pdg_order = manifest.external_pdg_order;
    // The flags follow the order of the physics particles: two incoming followed by three outgoing
    // give true, true, false, false, false.
    for (const physics::ExternalParticle& e : particles)
        source.initial_state.push_back(e.role == physics::ParticleRole::Initial);
    source.normalization = value.normalization;
    source.color_factor = value.color_factor;
    source.global_coupling_factor = n.global_coupling_factor;
    source.average_factor = n.average_factor;
    source.identical_factor = n.identical_factor;
    // An absent coupling power is recorded as 0, so later readers cannot tell it from an explicit
    // 0.
    source.qcd_coupling_power = n.qcd_coupling_power.value_or(0);
    source.electroweak_coupling_power = n.electroweak_coupling_power.value_or(0);
    RecurrenceRuntimeInputs inputs;
    // The source is given up here, so every field must be filled before this call.
    inputs.common = CORVESTA_TRY(build_recurrence_common_runtime(opened.plan, std::move(source)));
    inputs.source_domains = std::move(domains);
    inputs.prepared_defaults = std::move(prepared.defaults);
    inputs.prepared_bindings = std::move(prepared.bindings);
    return inputs;
}

RecurrenceRuntimeContainerRequest recurrence_container_request(const RecurrenceExecutionManifest& manifest,
                                                               const RecurrencePlanSummary& plan,
                                                               RecurrencePlanRole role) {
    const RecurrenceInspectionSummary& inspection = plan.inspection_summary;
    // A dispatch marks a companion as a selector plan and a primary plan as a union dispatch, the
    // latter only with the all-flow-union layout. A primary plan with a dispatch but another
    // layout sets neither flag, which the container record check then refuses.
    const bool dispatches = plan.helicity_dispatch.has_value();
    const bool primary = role == RecurrencePlanRole::Primary;
    // The request holds pointers into the plan summary instead of copies, so the summary must
    // outlive it.
    return RecurrenceRuntimeContainerRequest{
        .process_id = manifest.key,
        .compiled_model_digest = manifest.compiled_model_digest,
        .recurrence_template_catalog_digest = manifest.recurrence_template_catalog_digest,
        .prepared_kernel_pack_digest = manifest.prepared_kernel_pack_digest,
        .direct_template_catalog_digest = manifest.direct_template_catalog_digest,
        .runtime_container = &plan.runtime_schedule,
        .process_binding = &plan.process_binding,
        .plan_member = &inspection.runtime_container_member,
        .color_projection_certificate =
            inspection.color_projection_certificate ? &*inspection.color_projection_certificate : nullptr,
        .helicity_dispatch = dispatches ? &*plan.helicity_dispatch : nullptr,
        .helicity_selector_plan = dispatches && !primary,
        .union_dispatch = dispatches && primary && inspection.lc_flow_layout == RecurrenceLcFlowLayout::AllFlowUnion};
}

Result<std::optional<RuntimeColorContraction>> load_optional_recurrence_color_contraction(
    const artifact::LoadedArtifact& artifact, const std::filesystem::path& process_root,
    const RecurrenceExecutionManifest& manifest) {
    const auto& reference = manifest.runtime_metadata.color_contraction;
    // An absent contraction is a success holding an empty optional, which callers can tell apart
    // from a failed load.
    if (!reference) return std::optional<RuntimeColorContraction>();
    return std::optional<RuntimeColorContraction>(
        CORVESTA_TRY(load_recurrence_color_contraction_payload(artifact, process_root, manifest.key, *reference)));
}

Result<RecurrenceLanePreparation> assemble_artifact_recurrence_runtime(const artifact::LoadedArtifact& artifact,
                                                                       const std::filesystem::path& process_root,
                                                                       const RecurrenceExecutionManifest& manifest,
                                                                       const physics::ProcessPhysics& physics) {
    ProcessBoundRecurrenceSchedule opened = CORVESTA_TRY(open_recurrence_runtime_container(
        artifact, process_root, recurrence_container_request(manifest, manifest.plan, RecurrencePlanRole::Primary)));
    RecurrenceRuntimeInputs inputs =
        CORVESTA_TRY(prepare_recurrence_runtime_inputs(opened, manifest, physics.external_particles));

    const std::string root = CORVESTA_TRY(evaluator::check_declared_relative_path(
        manifest.kernel_pack.payload_root, "recurrence prepared kernel payload root"));
    // Joining an absolute path would discard the artifact root, so the declared path passes the
    // relative-path check before it is joined.
    const std::filesystem::path joined_root = artifact.root / root;
    artifact::EvaluatorPayloadRoot payload_root =
        CORVESTA_TRY(artifact::resolve_evaluator_payload_root(artifact, joined_root));
    // A companion is loaded beside the primary plan, after its container.
    std::shared_ptr<const HelicitySelectorCompanionRuntime> companion;
    // The companion takes the primary plan's parameter slots, so it can be loaded only once the
    // runtime inputs exist.
    if (manifest.helicity_selector_companion) {
        CORVESTA_TRY(check_helicity_selector_companion_physics(physics));
        companion = std::make_shared<const HelicitySelectorCompanionRuntime>(
            CORVESTA_TRY(load_recurrence_helicity_selector_companion(artifact, process_root, manifest, physics,
                                                                     inputs.common.parameter_slots)));
    }

    const bool derives = std::ranges::any_of(
        inputs.common.parameters, [](const RuntimeParameterRecord& r) { return r.kind == kDerivedParameterKind; });
    std::optional<DerivedParameterEvaluator> evaluator;
    if (derives) {
        const PreparedKernelPack pack = CORVESTA_TRY(load_recurrence_prepared_kernel_pack(
            artifact, manifest.kernel_pack.manifest_path, manifest.kernel_pack.payload_root));
        // The kernel is bound to the payload root resolved above, so a pack that reports another
        // root would pair its kernel descriptions with payloads from a different directory.
        if (pack.payload_root != joined_root)
            return fail_integrity("recurrence parameter fallback resolved a different prepared payload root");
        evaluator = CORVESTA_TRY(
            bind_prepared_model_parameter_kernel(pack.manifest.kernels, inputs.common.parameters, payload_root));
    }
    // The evaluator is stored first and then used from there, so the one handed to the lane is the
    // one that ran on these values. It is an empty optional when no parameter is derived.
    inputs.common.derived_parameters = std::move(evaluator);
    CORVESTA_TRY(evaluate_derived_model_parameters(inputs.common.derived_parameters, inputs.common.parameter_values));

    std::vector<std::uint32_t> flows = CORVESTA_TRY(
        bind_public_color_flows(opened.plan, manifest.runtime_metadata.public_color_flows, physics.color_components));
    std::vector<std::uint64_t> helicities = CORVESTA_TRY(map_resolved_helicities_to_physics(opened.plan, physics));
    std::optional<RuntimeColorContraction> color =
        CORVESTA_TRY(load_optional_recurrence_color_contraction(artifact, process_root, manifest));
    // The dispatch is loaded while the opened plan is still in place; the return below moves that
    // plan away.
    std::optional<DirectHelicityDispatch> dispatch;
    if (manifest.plan.helicity_dispatch)
        dispatch =
            CORVESTA_TRY(load_recurrence_helicity_dispatch(artifact, opened.plan, manifest.plan.helicity_dispatch));
    // The preparation takes ownership of every piece, and its executor pool stays empty until the
    // executors are bound.
    return RecurrenceLanePreparation{.inputs = std::move(inputs),
                                     .plan = std::move(opened.plan),
                                     .executors = std::move(opened.executors),
                                     .payload_root = std::move(payload_root),
                                     .public_flow_bindings = std::move(flows),
                                     .helicity_mapping = std::move(helicities),
                                     .color_contraction = std::move(color),
                                     .executor_pool = std::nullopt,
                                     .helicity_dispatch = std::move(dispatch),
                                     .companion = std::move(companion)};
}

Status bind_recurrence_lane_executors(const artifact::LoadedArtifact& artifact,
                                      RecurrenceLanePreparation& preparation) {
    // Executors and plan are read from the preparation, so this must run after the assembly and
    // before either is moved out. When binding fails the pool is left as it was.
    preparation.executor_pool =
        CORVESTA_TRY(bind_process_direct_arena_packs(preparation.executors, artifact, preparation.plan));
    return {};
}

}  // namespace corvesta
