// The manifest-level steps of the generic-DAG validation, the runtime
// schema, both storages and the momentum slots.
#include <cmath>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/engine/generic_plan/source_checks.hpp"
#include "core/engine/validation/generic_dag_validation.hpp"
#include "core/engine/validation/validation_internal.hpp"

namespace corvesta::validation {

namespace {

using namespace generic_plan;
using detail::is_exact_range;

// Both strings are compared verbatim with the manifest's census, and a census carrying any other
// text is refused as incompatible before its counts are looked at.
constexpr std::string_view kCensusAbi = "pyvorantel-fully-resident-materialization-census-v1";
constexpr std::string_view kCensusBasis = "immutable-fully-resident-compiled-dag";

// True when the census map holds exactly the five summary counts under these keys. The DAG summary
// is the reference, so the final and the peak map are each compared with it rather than with one
// another.
bool census_matches(const std::map<std::string, std::uint64_t>& counts,
                    const manifest_records::ExecutionSummary& summary) {
    const std::map<std::string, std::uint64_t> expected = {
        {"amplitude_root_count", summary.amplitude_root_count},
        {"current_count", summary.current_count},
        {"interaction_count", summary.interaction_count},
        {"interaction_evaluation_count", summary.interaction_evaluation_count},
        {"source_count", summary.source_count},
    };
    // Map equality covers the number of keys as well as the pairs, so a missing key, an extra key
    // or one differing count each gives false. A count of zero must still be written out under its
    // key.
    return counts == expected;
}

// Gates kind and schema before anything else is interpreted, then checks that the summary and the
// census agree. The error class carries meaning: compatibility for a format this reader does not
// take, artifact for content it cannot run, integrity for counts that contradict each other.
Status check_manifest_header(const ExecutionManifest& m) {
    const auto& p = m.runtime_schema;
    if (!m.is(manifest_records::kExecutionManifestSchema, manifest_records::kExecutionManifestKind)) {
        return fail_compatibility(fmt::format(
            "unsupported execution manifest kind {} schema {}; regenerate the artifact with pyVoranTel 0.1.0 or newer",
            m.kind, m.schema_version));
    }
    // The nested runtime schema carries its own kind but shares the manifest's schema number, so
    // both levels have to move together when that number changes.
    if (p.schema_version != manifest_records::kExecutionManifestSchema ||
        p.kind != manifest_records::kExecutionPlanKind) {
        return fail_compatibility(fmt::format(
            "unsupported execution-plan kind {} schema {}; regenerate the artifact with pyVoranTel 0.1.0 or newer",
            p.kind, p.schema_version));
    }
    // The process name and key are stored twice, in the manifest and in its runtime schema.
    // Requiring equality stops a plan written for one process from being run under the name of
    // another.
    if (p.process != m.process || p.process_key != m.key)
        return fail_artifact("generic runtime schema process identity does not match manifest");
    if (m.compiled.kind != manifest_records::kStageBlueprintKind)
        return fail_artifact("schema-v3 execution manifests require a generic-dag-stage-blueprint");
    if (!m.compiled.runtime_available || !m.compiled.stage_evaluators)
        return fail_artifact(
            "schema-v3 execution manifest has no serialized stage evaluators; regenerate the artifact");
    if (m.dag_summary.truncated)
        return fail_artifact("generic DAG schema-v3 artifact was truncated during current construction");
    // Fewer evaluations than interactions is accepted and equality is too: 10 interactions with 7
    // evaluations pass, 7 interactions with 10 evaluations fail.
    if (m.dag_summary.interaction_evaluation_count > m.dag_summary.interaction_count)
        return fail_integrity("generic DAG interaction-evaluation count exceeds its interaction count");
    const auto& census = m.materialization_census;
    if (census.abi != kCensusAbi || census.basis != kCensusBasis)
        return fail_compatibility("compiled materialization census ABI or basis is unsupported");
    // The flag alone is not enough. Both maps must equal the summary, which makes them equal to
    // each other, so a true flag beside a differing peak is still refused.
    if (!census.final_equals_peak || !census_matches(census.final_counts, m.dag_summary) ||
        !census_matches(census.peak, m.dag_summary)) {
        return fail_integrity("compiled materialization census disagrees with the persisted DAG");
    }
    return {};
}

// Ties the external particles to their position in the list. Entry i has index i, momentum slot i,
// one-based label i + 1 and the PDG code at place i of the manifest's order; the third particle
// therefore has index 2, slot 2 and label 3. Later steps use the size of this list as the upper
// limit for labels.
Status check_external_particles(const ExecutionManifest& m) {
    const auto& particles = m.runtime_schema.external_particles;
    // The sizes must agree before the loop, which indexes external_pdg_order by the particle's
    // position.
    if (particles.size() != m.external_pdg_order.size())
        return fail_artifact("generic runtime schema external particle count does not match external_pdg_order");
    for (std::size_t i = 0; i < particles.size(); ++i) {
        const auto& particle = particles[i];
        if (particle.index != i || particle.momentum_slot != i || particle.pdg != m.external_pdg_order[i])
            return fail_artifact(fmt::format("generic external particle metadata mismatch at index {}", i));
        if (particle.label != i + 1)
            return fail_artifact(fmt::format("generic external particle labels must be contiguous; got {} at index {}",
                                             particle.label, i));
        if (particle.outgoing_pdg == 0 || (particle.role != "final" && particle.role != "initial"))
            return fail_artifact(fmt::format("generic external particle {} has invalid role or outgoing PDG", i));
    }
    return {};
}

// False when there is no helicity recurrence at all, and also when there is one without a
// materialization. The first test guards the dereference in the second.
bool has_helicity_materialization(const ExecutionManifest& m) {
    return m.runtime_schema.helicity_recurrence && m.runtime_schema.helicity_recurrence->materialization;
}

// Checks which auxiliary executions may sit inside which, then sends each nested manifest through
// the full validation, which comes back here for that manifest's own auxiliaries. The nesting
// rules are tested before each recursive call, so a forbidden shape is reported without validating
// its contents.
Status check_auxiliary_executions(const ExecutionManifest& m) {
    if (m.helicity_sum_execution) {
        const ExecutionManifest& nested = *m.helicity_sum_execution;
        // A helicity-sum execution may hold neither another helicity sum nor helicity selectors.
        // Colour selectors are not excluded here; the recursive call applies the colour rules to
        // them.
        if (nested.helicity_sum_execution || !nested.helicity_selector_executions.empty())
            return fail_integrity("compiled helicity-sum execution contains a recursively nested auxiliary execution");
        CORVESTA_TRY(validate_generic_dag_execution(nested));
    }
    // The set lives outside the loop, so a domain id may appear once across all selectors of this
    // manifest, not merely once within its own selector. Each recursive call starts with an empty
    // set, so a nested manifest may reuse its parent's ids.
    std::set<std::uint64_t> domains;
    for (const auto& selector : m.helicity_selector_executions) {
        for (std::uint64_t id : selector.selector_domain_ids) {
            if (!domains.insert(id).second)
                return fail_integrity(
                    fmt::format("compiled helicity-selector executions contain duplicate selector domain {}", id));
        }
        // The reader never leaves a selector without its manifest.
        if (!selector.execution) return fail_internal("helicity-selector execution is absent");
        const ExecutionManifest& nested = *selector.execution;
        if (nested.helicity_sum_execution || !nested.color_selector_executions.empty())
            return fail_integrity("compiled helicity-selector execution contains an unsupported auxiliary execution");
        // The schedule mode and the materialization must agree in both directions: nested-runtime
        // requires one, the other mode forbids one. Further helicity selectors inside the nested
        // manifest are accepted in nested-runtime mode alone, so a parent-closure execution adds
        // no deeper level of them.
        const bool nested_runtime = selector.schedule_mode == GenericHelicitySelectorScheduleMode::NestedRuntime;
        if (!nested.helicity_selector_executions.empty() && !nested_runtime)
            return fail_integrity("only a nested-runtime helicity-selector execution may contain closure lanes");
        const bool materialized = has_helicity_materialization(nested);
        if (nested_runtime && !materialized)
            return fail_integrity("nested-runtime helicity-selector execution requires helicity materialization");
        if (!nested_runtime && materialized)
            return fail_integrity("parent-closure helicity-selector execution cannot contain helicity materialization");
        CORVESTA_TRY(validate_generic_dag_execution(nested));
    }
    // Sector ids are signed, unlike the selector domain ids above, and one materialized sector may
    // be served by a single colour selector of this manifest.
    std::set<std::int64_t> sectors;
    for (const auto& selector : m.color_selector_executions) {
        if (!sectors.insert(selector.materialized_sector_id).second)
            return fail_integrity(
                fmt::format("compiled color-selector executions contain duplicate materialized sector {}",
                            selector.materialized_sector_id));
        if (!selector.execution) return fail_internal("color-selector execution is absent");
        const ExecutionManifest& nested = *selector.execution;
        // A colour-selector execution is a leaf: with all three auxiliary kinds refused, the
        // recursive call below finds nothing further to descend into.
        if (nested.helicity_sum_execution || !nested.helicity_selector_executions.empty() ||
            !nested.color_selector_executions.empty()) {
            return fail_integrity("compiled color-selector execution cannot contain auxiliary executions");
        }
        CORVESTA_TRY(validate_generic_dag_execution(nested));
    }
    return {};
}

// Judges one parameter against those already seen, through the two sets the caller keeps across
// calls. A false result can leave the index or name already inserted, which does no harm because
// the caller stops at the first invalid parameter.
bool model_parameter_is_valid(const GenericRuntimeModelParameterManifest& parameter, std::uint64_t count,
                              std::set<std::uint64_t>& indices, std::set<std::string>& names) {
    // The finiteness test refuses NaN as well as both infinities, so a default value that passes
    // can enter arithmetic as an ordinary number.
    if (parameter.name.empty() || parameter.parameter_index >= count || !std::isfinite(parameter.default_value))
        return false;
    if (!indices.insert(parameter.parameter_index).second) return false;
    if (!names.insert(parameter.name).second) return false;
    // The runtime name and the complex component come as a pair. With neither, the parameter is
    // accepted as it stands; with just one, it is refused; with both, the name must be non-empty
    // and the component must be exactly "real" or "imag".
    if (!parameter.runtime_name && !parameter.complex_component) return true;
    if (!parameter.runtime_name || !parameter.complex_component) return false;
    return !parameter.runtime_name->empty() &&
           (*parameter.complex_component == "real" || *parameter.complex_component == "imag");
}

// The number of components a propagator kind demands of the slot it acts on; a spin-2 tensor, for
// instance, needs 4 × 4 = 16. The last three kinds place no demand on the dimension here.
bool propagator_dimension_fits(GenericPropagatorKind kind, std::uint64_t dimension) {
    switch (kind) {
        case GenericPropagatorKind::Scalar: return dimension == 1;
        case GenericPropagatorKind::WeylFermion: return dimension == 2;
        case GenericPropagatorKind::DiracFermion:
        case GenericPropagatorKind::Vector: return dimension == 4;
        case GenericPropagatorKind::Spin2: return dimension == 16;
        case GenericPropagatorKind::Identity:
        case GenericPropagatorKind::Custom:
        case GenericPropagatorKind::Unsupported: return true;
    }
    // Reached when the value is none of the listed enumerators, which is then treated as a
    // mismatch.
    return false;
}

// An absent text is acceptable, a present one must say something. This lets the caller tell a
// field that was left out from one written as an empty string.
bool present_but_empty(const std::optional<std::string>& text) { return text && text->empty(); }

// Checks one value slot's propagator in stages: identity, optional texts, dimension, the rules of
// its kind, and last the rules that cut across kinds. The index i serves the messages alone.
Status check_propagator(std::size_t i, const GenericValueSlotManifest& slot) {
    const GenericPropagatorIrManifest& prop = slot.propagator;
    const GenericParticleIdentityIrManifest& id = prop.identity;
    // Self-conjugacy is stated three ways that must agree: the flag, the anti-particle label equal
    // to the slot's particle, and equal canonical ids. A slot with particle 21 and anti label 21
    // needs the flag set and both canonical ids the same; with 11 and −11 the flag must be clear
    // and the ids must differ.
    const bool identity_ok = prop.particle_id == slot.particle_id && prop.chirality == slot.chirality &&
                             id.pdg_label == slot.particle_id && !id.canonical_id.empty() && !id.species_id.empty() &&
                             !id.anti_canonical_id.empty() && !id.display_name.empty() &&
                             !id.anti_display_name.empty() &&
                             id.self_conjugate == (id.anti_pdg_label == slot.particle_id) &&
                             id.self_conjugate == (id.canonical_id == id.anti_canonical_id) && !prop.backend.empty() &&
                             !prop.basis.empty() && !prop.kernel.empty() && !prop.description.empty();
    if (!identity_ok)
        return fail_artifact(fmt::format("generic value slot {} has inconsistent propagator identity", i));
    // The orientation is a fourth statement of the same fact: SelfConjugate goes with the flag,
    // any other orientation with its absence.
    if ((id.orientation == GenericParticleOrientation::SelfConjugate) != id.self_conjugate)
        return fail_artifact(fmt::format("generic value slot {} has inconsistent propagator orientation", i));
    if (present_but_empty(prop.numerator) || present_but_empty(prop.denominator) ||
        present_but_empty(prop.mass_parameter) || present_but_empty(prop.width_parameter) ||
        present_but_empty(prop.custom_source) || present_but_empty(prop.auxiliary_policy)) {
        return fail_artifact(fmt::format("generic value slot {} has empty propagator metadata", i));
    }
    if (!propagator_dimension_fits(prop.kind, slot.dimension))
        return fail_artifact(fmt::format("generic value slot {} propagator dimension does not match its current", i));
    // The Unsupported kind passes without the readiness flag, so an artifact may describe such a
    // propagator; every other kind must declare its tensor network complete.
    if (prop.kind != GenericPropagatorKind::Unsupported && !prop.full_tensor_network_ready)
        return fail_artifact(fmt::format("generic value slot {} has an incomplete propagator contract", i));
    switch (prop.kind) {
        case GenericPropagatorKind::Identity:
            // Identity is the one kind that must not apply a propagator. It therefore has no mass
            // class and no gauge, but must name an auxiliary policy.
            if (prop.applies_propagator || prop.mass_class != GenericPropagatorMassClass::NotApplicable ||
                !prop.auxiliary_policy || prop.gauge) {
                return fail_artifact(fmt::format("generic value slot {} has an invalid identity propagator", i));
            }
            break;
        case GenericPropagatorKind::Scalar:
        case GenericPropagatorKind::WeylFermion:
        case GenericPropagatorKind::DiracFermion:
        case GenericPropagatorKind::Unsupported:
            if (!prop.applies_propagator || prop.gauge)
                return fail_artifact(fmt::format("generic value slot {} has an invalid standard propagator", i));
            break;
        case GenericPropagatorKind::Vector:
            // The gauge is optional, and an empty optional compares unequal to any enumerator, so
            // a vector without a gauge fails here too. The spin-2 and custom cases rely on the
            // same behaviour.
            if (!prop.applies_propagator ||
                !(prop.gauge == GenericPropagatorGauge::Feynman || prop.gauge == GenericPropagatorGauge::Unitary)) {
                return fail_artifact(fmt::format("generic value slot {} has an invalid vector propagator", i));
            }
            break;
        case GenericPropagatorKind::Spin2:
            if (!prop.applies_propagator ||
                !(prop.gauge == GenericPropagatorGauge::DeDonder || prop.gauge == GenericPropagatorGauge::FierzPauli)) {
                return fail_artifact(fmt::format("generic value slot {} has an invalid spin-2 propagator", i));
            }
            break;
        case GenericPropagatorKind::Custom:
            if (!prop.applies_propagator || !prop.custom_source || prop.gauge != GenericPropagatorGauge::ModelSupplied)
                return fail_artifact(fmt::format("generic value slot {} has an invalid custom propagator", i));
            break;
    }
    // Together with the identity case above, this makes NotApplicable the mass class of identity
    // propagators and of no other kind.
    if (prop.kind != GenericPropagatorKind::Identity && prop.mass_class == GenericPropagatorMassClass::NotApplicable)
        return fail_artifact(fmt::format("generic value slot {} has an invalid propagator mass class", i));
    // An absorbed Goldstone is accepted for a vector in unitary gauge and nowhere else; a
    // Feynman-gauge vector with this policy is refused.
    if (prop.goldstone_policy == GenericGoldstonePolicy::Absorbed &&
        !(prop.kind == GenericPropagatorKind::Vector && prop.gauge == GenericPropagatorGauge::Unitary)) {
        return fail_artifact(fmt::format("generic value slot {} has an invalid Goldstone policy", i));
    }
    if (prop.goldstone_policy == GenericGoldstonePolicy::ModelSupplied && prop.kind != GenericPropagatorKind::Custom)
        return fail_artifact(fmt::format("generic value slot {} has an invalid model-supplied Goldstone policy", i));
    return {};
}

}  // namespace

// Checks the flattened parameter list, laid out as source components, then momenta, then model
// parameters. With 8 source components, 4 momentum slots and 3 model parameters, the flattened
// count is 8 + 16 + 3 = 27 and the real-valued inputs are the indices 8 to 26.
Status check_generic_runtime_schema(const ExecutionManifest& m) {
    const auto& p = m.runtime_schema;
    const auto& layout = p.parameter_layout;
    if (!layout.source_components_complex || !layout.momentum_components_real)
        return fail_artifact("generic runtime schema requires complex source components and real momenta");
    const std::uint64_t sources = layout.source_component_parameter_count;
    const std::uint64_t flattened = layout.parameter_count_if_flattened;
    // Subtraction instead of a sum that crafted counts could wrap.
    if (flattened < sources || flattened - sources < layout.momentum_parameter_count ||
        flattened - sources - layout.momentum_parameter_count != layout.model_parameter_count) {
        return fail_artifact("generic runtime schema flattened parameter count is inconsistent");
    }
    // The remainder is tested first because the division truncates: 18 momentum parameters would
    // otherwise pass as 4 slots.
    if (layout.momentum_parameter_count % 4 != 0 || layout.momentum_parameter_count / 4 != p.momentum_slots.size())
        return fail_artifact("generic runtime schema momentum parameter count does not match momentum slots");
    const auto& real = layout.real_valued_inputs;
    // The difference cannot wrap, since the check above has established that flattened is at least
    // sources. The list must then name every index after the source components, in ascending
    // order; the loop stops at the first one out of place.
    bool real_ok = real.size() == flattened - sources;
    for (std::size_t k = 0; real_ok && k < real.size(); ++k) real_ok = real[k] == sources + k;
    if (!real_ok) return fail_artifact("generic runtime schema real-valued input indices are inconsistent");
    // With this equality, and each index unique and below the count, the parameter indices are a
    // permutation of 0 to count − 1: no model parameter is left without an entry. The entries
    // themselves may come in any order.
    if (layout.model_parameter_count != p.model_parameters.size())
        return fail_artifact("generic runtime schema model-parameter count is inconsistent");
    std::set<std::uint64_t> indices;
    std::set<std::string> names;
    for (const auto& parameter : p.model_parameters) {
        if (!model_parameter_is_valid(parameter, layout.model_parameter_count, indices, names))
            return fail_artifact("generic runtime schema contains invalid model-parameter metadata");
    }
    return {};
}

// Requires the current slots to lie end to end from component 0 in id order. Dimensions 4 and 2
// give the ranges [0, 4) and [4, 6) and a component count of 6. The value-storage step compares
// its slots with these, so it has to run after this one.
Status check_generic_current_storage(const ExecutionManifest& m) {
    const auto& storage = m.runtime_schema.current_storage;
    if (storage.number_type != "complex") return fail_artifact("generic current storage must use complex number type");
    if (storage.current_slots.size() != m.dag_summary.current_count)
        return fail_artifact("generic current slot count does not match DAG summary");
    std::uint64_t next_start = 0;
    for (std::size_t i = 0; i < storage.current_slots.size(); ++i) {
        const auto& slot = storage.current_slots[i];
        if (slot.current_id != i) return fail_artifact(fmt::format("generic current slot id mismatch at index {}", i));
        if (slot.component_start != next_start ||
            !is_exact_range(slot.component_start, slot.component_stop, slot.dimension))
            return fail_artifact(fmt::format("generic current slot {} has inconsistent component range", i));
        next_start = slot.component_stop;
        if (slot.particle_id == 0 || slot.external_mask == 0 || slot.momentum_mask == 0)
            return fail_artifact(fmt::format("generic current slot {} has invalid physics identity", i));
        if (slot.chirality < -1 || slot.chirality > 1)
            return fail_artifact(fmt::format("generic current slot {} has invalid quantum-flow metadata", i));
        // Compacted metadata leaves out the descriptive fields, so the rest of the loop body is
        // skipped. A check that must hold for compacted artifacts too belongs above this line.
        if (storage.metadata_compacted) continue;
        if (slot.external_labels.empty() || !is_positive_json_integer(slot.helicity_ancestry) ||
            slot.color_state.is_null())
            return fail_artifact(fmt::format("generic current slot {} is missing current-index metadata", i));
        if (slot.flavour_flow.empty())
            return fail_artifact(fmt::format("generic current slot {} has invalid quantum-flow metadata", i));
        if (slot.spin_state.is_null() || present_but_empty(slot.auxiliary_kind))
            return fail_artifact(fmt::format("generic current slot {} has invalid spin/auxiliary metadata", i));
    }
    // With no slots at all, next_start is still 0 and the declared component count must be 0 as
    // well.
    if (storage.component_count != next_start)
        return fail_artifact("generic current storage component_count is inconsistent");
    return {};
}

// Value slots have their own end-to-end component range and also repeat the range and identity of
// the current they hold. This step lets two value slots name the same current, as a propagated and
// an unpropagated form would.
Status check_generic_value_storage(const ExecutionManifest& m) {
    const auto& p = m.runtime_schema;
    const auto& storage = p.value_storage;
    const auto& currents = p.current_storage.current_slots;
    if (storage.number_type != "complex") return fail_artifact("generic value storage must use complex number type");
    if (p.parameter_layout.value_component_count != storage.component_count)
        return fail_artifact("generic value component count does not match parameter layout");
    if (storage.value_slots.empty() && m.dag_summary.current_count != 0)
        return fail_artifact("generic value storage has no value slots");
    std::uint64_t next_start = 0;
    for (std::size_t i = 0; i < storage.value_slots.size(); ++i) {
        const auto& slot = storage.value_slots[i];
        if (slot.value_slot_id != i || slot.component_start != next_start ||
            !is_exact_range(slot.component_start, slot.component_stop, slot.dimension)) {
            return fail_artifact(fmt::format("generic value slot {} has inconsistent component range", i));
        }
        next_start = slot.component_stop;
        // This bound must come before the lookup on the next line, which indexes the vector with
        // an id taken from the document.
        if (slot.current_id >= currents.size())
            return fail_artifact(
                fmt::format("generic value slot {} references missing current {}", i, slot.current_id));
        const auto& current = currents[slot.current_id];
        if (current.dimension != slot.dimension || current.is_source != slot.is_source)
            return fail_artifact(fmt::format("generic value slot {} does not match its current slot", i));
        // External labels are compared only when the value storage is not compacted; the masks,
        // particle, chirality and current range are compared in either form.
        if (slot.current_component_start != current.component_start ||
            slot.current_component_stop != current.component_stop || slot.particle_id != current.particle_id ||
            slot.external_mask != current.external_mask ||
            (!storage.metadata_compacted && slot.external_labels != current.external_labels) ||
            slot.momentum_mask != current.momentum_mask || slot.chirality != current.chirality) {
            return fail_artifact(fmt::format("generic value slot {} does not preserve its current identity", i));
        }
        // By now the slot's particle, chirality and dimension are known to equal those of its
        // current, so checking the propagator against the slot also checks it against the current.
        CORVESTA_TRY(check_propagator(i, slot));
        // The variant fixes two flags of the slot: source means is_source without a propagator,
        // propagated means a propagator on a non-source, unpropagated means neither. A slot with
        // both flags set fits no variant.
        if (slot.variant == "source") {
            if (!slot.is_source || slot.applies_propagator)
                return fail_artifact(fmt::format("generic source value slot {} is inconsistent", i));
        } else if (slot.variant == "propagated") {
            if (slot.is_source || !slot.applies_propagator)
                return fail_artifact(fmt::format("generic propagated value slot {} is inconsistent", i));
        } else if (slot.variant == "unpropagated") {
            if (slot.is_source || slot.applies_propagator)
                return fail_artifact(fmt::format("generic unpropagated value slot {} is inconsistent", i));
        } else {
            return fail_artifact(fmt::format("generic value slot {} has unsupported variant {}", i, slot.variant));
        }
    }
    if (storage.component_count != next_start)
        return fail_artifact("generic value storage component_count is inconsistent");
    return {};
}

// Momentum slot i holds four real components at [4i, 4i + 4), so slot 2 covers [8, 12). The number
// of slots has already been matched to the momentum parameter count by the runtime-schema step.
Status check_generic_momentum_slots(const ExecutionManifest& m) {
    const auto& p = m.runtime_schema;
    const std::size_t particles = p.external_particles.size();
    for (std::size_t i = 0; i < p.momentum_slots.size(); ++i) {
        const auto& slot = p.momentum_slots[i];
        // 4·i cannot wrap: i counts elements actually read from the document.
        if (slot.momentum_slot_id != i || slot.component_start != 4 * i || slot.component_stop != 4 * i + 4 ||
            !slot.real_valued || slot.momentum_mask == 0 || slot.external_labels.empty()) {
            return fail_artifact(fmt::format("generic momentum slot {} is inconsistent", i));
        }
        for (std::uint64_t label : slot.external_labels) {
            // Labels are one-based: with 4 external particles, 1 to 4 are valid, while 0 and 5 are
            // refused.
            if (label == 0 || label > particles)
                return fail_artifact(fmt::format("generic momentum slot {} has invalid external label {}", i, label));
        }
    }
    return {};
}

// Runs the steps in dependency order and returns the first failure. The header comes first because
// it gates the format, particles precede the momentum labels they bound, and current storage
// precedes value storage. Auxiliary executions come last, so a manifest's own structure is checked
// before any manifest nested in it, and each nested one repeats this whole sequence.
Status validate_generic_dag_execution(const ExecutionManifest& m) {
    CORVESTA_TRY(check_manifest_header(m));
    CORVESTA_TRY(check_external_particles(m));
    CORVESTA_TRY(check_generic_runtime_schema(m));
    CORVESTA_TRY(check_generic_current_storage(m));
    CORVESTA_TRY(check_generic_value_storage(m));
    CORVESTA_TRY(read_generic_sources(m));
    CORVESTA_TRY(check_generic_momentum_slots(m));
    CORVESTA_TRY(read_generic_interactions(m));
    CORVESTA_TRY(read_generic_amplitude_roots(m));
    CORVESTA_TRY(check_fft_diagnostic_payload_path(m));
    CORVESTA_TRY(read_stage_evaluator_artifacts(m));
    CORVESTA_TRY(read_lc_replay_mappings(m));
    return check_auxiliary_executions(m);
}

}  // namespace corvesta::validation
