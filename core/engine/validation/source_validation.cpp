// The sources of the plan: each fills one source current with the wave
// function of one external particle, and its flattened members, typed
// source IR, value slot, parameter range and external particle must agree.
#include <fmt/format.h>

#include "core/engine/generic_plan/source_checks.hpp"
#include "core/engine/validation/generic_dag_validation.hpp"
#include "core/engine/validation/validation_internal.hpp"

namespace corvesta::validation {

namespace {

using namespace generic_plan;

// Spin2 sources may carry helicities from -2 to 2, and every other wavefunction family only -1 to
// 1, so a source_helicity of 2 passes for Spin2 and fails elsewhere. The caller must already have
// resolved `current` from the source's current_id, because the outgoing code is compared with that
// slot.
bool physics_metadata_is_valid(const GenericSourceRecordManifest& s, const GenericCurrentSlotManifest& current) {
    const std::int32_t helicity_bound = s.source_ir.wavefunction_family == GenericWavefunctionFamily::Spin2 ? 2 : 1;
    return s.physical_pdg != 0 && s.outgoing_pdg == current.particle_id && s.chirality >= -1 && s.chirality <= 1 &&
           s.source_helicity >= -helicity_bound && s.source_helicity <= helicity_bound && !s.spin_state.is_null() &&
           is_positive_json_integer(s.helicity_ancestry) && !s.color_state.is_null();
}

}  // namespace

Status read_generic_sources(const ExecutionManifest& m) {
    const auto& p = m.runtime_schema;
    const auto& fill = p.source_fill;
    const auto& currents = p.current_storage.current_slots;
    if (fill.source_count != m.dag_summary.source_count || fill.source_count != fill.sources.size())
        return fail_artifact("generic source count does not match DAG summary");
    // End of the parameter range of the previous source. Each source must start exactly here, so
    // the ranges follow one another in source order without gaps or overlaps: dimensions 4 and 2
    // give starts 0 and 4 and a final stop of 6.
    std::uint64_t parameter_stop = 0;
    // Declared outside the loop because build_generic_source_records receives the same object for
    // every source.
    GenericCanonicalSourceIrs canonical;
    for (std::size_t i = 0; i < fill.sources.size(); ++i) {
        const auto& s = fill.sources[i];
        if (s.source_id != i) return fail_artifact(fmt::format("generic source id mismatch at index {}", i));
        if (s.current_id >= currents.size())
            return fail_artifact(fmt::format("generic source {} references missing current {}", i, s.current_id));
        const auto& current = currents[s.current_id];
        if (!current.is_source || current.dimension != s.dimension || current.particle_id != s.particle_id)
            return fail_artifact(fmt::format("generic source {} does not match its current slot", i));
        if (s.current_component_start != current.component_start ||
            s.current_component_stop != current.component_stop || s.source_parameter_start != parameter_stop ||
            !detail::is_exact_range(s.source_parameter_start, s.source_parameter_stop, s.dimension)) {
            return fail_artifact(fmt::format("generic source {} has inconsistent component offsets", i));
        }
        parameter_stop = s.source_parameter_stop;
        // The reference must name the "source" variant, which is also the variant that
        // interactions and amplitude roots demand when they read a source current.
        CORVESTA_TRY(check_value_slot_reference(s.value_slot, s.current_id, std::string_view("source"),
                                                p.value_storage.value_slots));
        if (s.source_kind != "external-wavefunction")
            return fail_artifact(fmt::format("unsupported generic source kind {}", s.source_kind));
        if (s.side != "final" && s.side != "initial")
            return fail_artifact(fmt::format("generic source {} has invalid side {}", i, s.side));
        CORVESTA_TRY(read_generic_source_kind(i, s));
        CORVESTA_TRY(build_generic_source_records(canonical, i, s));
        if (!physics_metadata_is_valid(s, current))
            return fail_artifact(fmt::format("generic source {} has invalid physics metadata", i));
        // The momentum slot of a source is used directly as an index into the external particles,
        // so this bound has to hold before the lookup below.
        if (s.input_momentum_slot >= p.external_particles.size())
            return fail_artifact(
                fmt::format("generic source {} references missing momentum slot {}", i, s.input_momentum_slot));
        const auto& particle = p.external_particles[s.input_momentum_slot];
        // physics_metadata_is_valid has already tied the source's outgoing_pdg to the current's
        // particle_id, so this comparison makes all three outgoing codes agree.
        if (particle.label != s.leg_label || particle.role != s.side || particle.pdg != s.physical_pdg ||
            particle.outgoing_pdg != current.particle_id) {
            return fail_artifact(fmt::format("generic source {} does not match its external particle", i));
        }
    }
    // The ranges start at 0 and are contiguous, so the last stop is the total number of source
    // parameters. A plan without sources leaves it at 0, and the layout must then declare 0.
    if (parameter_stop != p.parameter_layout.source_component_parameter_count)
        return fail_artifact("generic source parameter count does not match source records");
    return {};
}

}  // namespace corvesta::validation
