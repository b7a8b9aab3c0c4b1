/*
 * Builds what the lane needs to run from the manifest and its metadata, and carries the colour
 * settings from the selector policy to the seed binding. The preparation returns either a complete
 * state or the first error, so callers do not see a partly filled one. The colour settings take a
 * separate path: they are copied out of the policy first and applied to a seed by a later call.
 */
#include "core/engine/on_the_fly_manifest/on_the_fly_execution.hpp"

#include <cmath>
#include <limits>

#include "core/engine/recurrence_manifest/recurrence_manifest_checks.hpp"

namespace corvesta::on_the_fly_manifest {

Result<OnTheFlyExecutionState> prepare_on_the_fly_execution(const OnTheFlyExecutionManifest& manifest,
                                                            const OnTheFlyRuntimeMetadata& m) {
    OnTheFlyExecutionState state;
    CORVESTA_TRY(check_recurrence_runtime_parameters(m.runtime_parameters, m.prepared_parameter_defaults,
                                                     m.parameter_projection, m.prepared_parameter_defaults.size()));
    state.runtime_parameters = m.runtime_parameters;
    // emplace keeps the first entry, so a repeated name would not replace the earlier index.
    for (const RecurrenceRuntimeParameter& p : state.runtime_parameters)
        state.parameter_index_by_name.emplace(p.name, p.parameter_index);
    state.prepared_parameter_defaults = m.prepared_parameter_defaults;
    for (const RecurrenceParameterProjection& row : m.parameter_projection) {
        // A row without a prepared parameter id yields no binding, so there can be fewer bindings
        // than projection rows.
        if (!row.prepared_parameter_id) continue;
        // Checked before the cast, since 256 would otherwise narrow to 0 and pass for the real
        // part.
        if (row.component > std::numeric_limits<std::uint8_t>::max())
            return fail_artifact("on-the-fly parameter component exceeds u8");
        state.prepared_parameter_bindings.push_back(
            {row.runtime_slot, *row.prepared_parameter_id, static_cast<std::uint8_t>(row.component)});
    }
    const RecurrenceNormalization& n = m.normalization;
    // The lane's kernels take their vertex couplings locally; a pack that
    // expects global couplings cannot be evaluated by it.
    if (!n.couplings_in_stage_evaluators)
        return fail_compatibility("on-the-fly execution requires local vertex couplings in prepared kernel calls");
    // A contraction that already includes the colour factor gets 1.0 here, so that the factor is
    // not applied twice.
    state.applied_color_factor =
        m.color_contraction && m.color_contraction->includes_color_factor ? 1.0 : n.color_factor;
    // With coupling 2, colour 3, identical 2 and average 4 this is 6 / 8 = 0.75; with the colour
    // factor already in the contraction it is 2 / 8 = 0.25.
    state.normalization_factor =
        (n.global_coupling_factor * state.applied_color_factor) / (n.identical_factor * n.average_factor);
    // Also catches a zero divisor, which gives infinity or NaN in floating point rather than an
    // error.
    if (!std::isfinite(state.normalization_factor))
        return fail_integrity("on-the-fly runtime normalization is not finite");
    state.average_factor = n.average_factor;
    state.identical_factor = n.identical_factor;
    state.qcd_coupling_power = n.qcd_coupling_power;
    state.electroweak_coupling_power = n.electroweak_coupling_power;
    for (const RecurrenceParticleMass& mass : m.particle_masses)
        state.particle_mass_by_pdg.emplace(mass.outgoing_pdg, mass.mass);
    state.process = manifest.process;
    state.key = manifest.key;
    state.color_accuracy = manifest.color_accuracy;
    state.external_pdg_order = manifest.external_pdg_order;
    // Entry i belongs to external leg i of the metadata, so the order must be kept.
    for (const RecurrenceExternalLeg& leg : m.external_legs) state.leg_is_initial.push_back(leg.is_initial);
    return state;
}

LcColorBindingSettings copy_lc_color_binding_settings(const OnTheFlySelectorPolicy& policy) {
    // Initialized by position, so the order must follow the struct's members; the literal false is
    // contracted_coverage. Any basis other than "adjoint" gives false.
    return {policy.reference_color_word, false, policy.color_basis == "adjoint", policy.trace_reflections_folded};
}

Result<on_the_fly::LcSelectorDomain> bind_lc_public_color_with(const on_the_fly::CompactProcessSeed& seed,
                                                               const LcColorBindingSettings& settings) {
    if (settings.contracted_coverage)
        return fail_invalid_argument("on-the-fly LC requires complete public color coverage");
    return on_the_fly::bind_lc_public_color(
        seed, {settings.reference_color_word, settings.adjoint_basis, settings.trace_reflections_folded});
}

}  // namespace corvesta::on_the_fly_manifest
