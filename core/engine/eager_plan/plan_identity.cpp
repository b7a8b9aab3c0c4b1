/*
 * Proves that a decoded plan, its execution manifest and the process physics describe one process,
 * then gathers what later steps need into one identity record. Plain comparisons of names, orders
 * and counts run first, and the retained tables are read after them. The parameter records feed
 * the component bindings, the value list and the mass maps, and the source reader needs all three,
 * so that order is fixed. The physics is moved away near the end, once its particles have been
 * read. A failing step returns at once, so the caller gets a complete record or an error.
 */
#include "core/engine/eager_plan/plan_identity.hpp"

#include <algorithm>

#include "core/engine/eager_plan/retained_records.hpp"
#include "core/foundations/checked.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_replay.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_retained_metadata.hpp"

namespace corvesta::eager_plan {

// The slots keep the order of the collected momentum records; the copy only changes their type.
Result<std::vector<engine::GenericMomentumSlot>> build_eager_momentum_slots(const EagerPlanV3& plan,
                                                                            std::uint64_t external_count) {
    const auto records = CORVESTA_TRY(eager_v3::collect_eager_momentum_records(plan, external_count));
    std::vector<engine::GenericMomentumSlot> slots;
    slots.reserve(records.size());
    for (const auto& r : records)
        slots.push_back({r.external_labels, r.momentum_slot_id, r.component_start, r.component_stop});
    return slots;
}

Result<EagerRuntimeIdentity> check_eager_plan_identity(const EagerPlanV3& plan,
                                                       std::span<const eager_v3::RetainedEagerTable> retained,
                                                       const eager_v3::EagerV3ExecutionManifest& manifest,
                                                       physics::ProcessPhysics physics) {
    CORVESTA_TRY(physics.validate());
    // The sizes are compared first because this form of std::equal reads as many physics particles
    // as the manifest has PDG codes. The match is by position: the same particles in another order
    // are refused.
    const bool same_pdgs =
        physics.external_particles.size() == manifest.external_pdg_order.size() &&
        std::equal(manifest.external_pdg_order.begin(), manifest.external_pdg_order.end(),
                   physics.external_particles.begin(),
                   [](std::int32_t pdg, const physics::ExternalParticle& p) { return p.pdg == pdg; });
    if (plan.process_key != manifest.key || physics.process_id != manifest.key || physics.process != manifest.process ||
        manifest.color_accuracy != physics::spelling(physics.color_accuracy) || !same_pdgs)
        return fail_integrity("eager plan-v3 identity does not match its manifest and resolved physics");
    // An empty closure list is refused here because the amplitude count below is derived from the
    // largest closure root.
    if (plan.currents.size() != manifest.dag_summary.current_count ||
        plan.sources.size() != manifest.dag_summary.source_count || plan.closures.empty())
        return fail_integrity("eager plan-v3 decoded counts do not match its DAG summary");

    const EagerNormalizationIr ir = CORVESTA_TRY(read_eager_normalization_ir(plan, retained));
    EagerRuntimeIdentity id;
    id.lc_topology_replay_metadata =
        CORVESTA_TRY(eager_v3::read_retained_lc_topology_replay(plan, retained, eager_v3::TopologyReplayKind::Lc));
    // An absent replay is passed on as a null pointer. The pointer refers to the optional already
    // stored in the record, so the metadata has to be read first.
    id.lc_topology_replay = CORVESTA_TRY(engine::read_lc_topology_replay_contract(
        id.lc_topology_replay_metadata ? &*id.lc_topology_replay_metadata : nullptr));
    id.color_topology_replay_metadata =
        CORVESTA_TRY(eager_v3::read_retained_color_topology_replay(plan, retained, manifest.color_accuracy));
    id.color_topology_replay = CORVESTA_TRY(engine::check_color_topology_replay_binding(
        id.color_topology_replay_metadata ? &*id.color_topology_replay_metadata : nullptr, manifest.color_accuracy));
    id.model_parameters = CORVESTA_TRY(read_retained_model_parameters(plan, retained));
    CORVESTA_TRY(check_eager_model_parameters(id.model_parameters, physics.model_parameters));
    // Values are appended in record order, so a runtime parameter index also indexes
    // model_parameter_values.
    for (const auto& p : id.model_parameters) {
        id.model_parameter_values.push_back(p.default_value);
        id.model_parameter_names.insert(p.name);
    }
    // The set drops repeats, so two records sharing a name leave it smaller than the record list.
    if (id.model_parameter_names.size() < id.model_parameters.size())
        return fail_integrity("eager model-parameter names are not unique");
    id.parameter_components = CORVESTA_TRY(build_eager_parameter_components(id.model_parameters));
    // Not const: the source reader below works with these maps, and they are moved into the record
    // only after it has run.
    ParticleMassMaps masses = CORVESTA_TRY(collect_particle_masses(id.model_parameters));
    id.momentum_slots = CORVESTA_TRY(build_eager_momentum_slots(plan, physics.external_particles.size()));

    id.sources =
        CORVESTA_TRY(read_retained_source_metadata(plan, retained, physics.external_particles, physics.color_accuracy,
                                                   id.parameter_components, id.model_parameter_values, masses));

    // The flattened count is value components plus momentum components plus parameters: 100, 16
    // and 5 would give 121. Both additions are checked, and an overflow in either ends in the same
    // error.
    const std::uint64_t values = CORVESTA_TRY(eager_v3::eager_value_component_total(plan.values));
    const std::uint64_t momenta = CORVESTA_TRY(eager_v3::eager_momentum_component_total(plan.momenta));
    const auto flattened = checked_add(values, momenta).and_then([&](std::uint64_t sum) {
        return checked_add<std::uint64_t>(sum, id.model_parameters.size());
    });
    if (!flattened) return fail_artifact("eager common parameter count overflows");
    const bool lc = physics.color_accuracy == physics::ColorAccuracy::Lc;
    id.normalization = CORVESTA_TRY(eager_runtime_normalization(ir, lc));

    // Has to run before the physics is moved into resolve_physics below.
    for (const auto& p : physics.external_particles)
        id.external_is_initial.push_back(p.role == physics::ParticleRole::Initial ? 1 : 0);
    // From here on the physics argument is moved from; the remaining fields come from the
    // manifest, the plan, the IR and locals.
    id.resolved_physics =
        std::make_shared<const physics::ResolvedPhysics>(CORVESTA_TRY(physics::resolve_physics(std::move(physics))));
    id.process = manifest.process;
    id.process_key = manifest.key;
    id.color_accuracy = manifest.color_accuracy;
    id.external_pdg_order = manifest.external_pdg_order;
    id.external_count = manifest.external_pdg_order.size();
    id.parameter_count_if_flattened = *flattened;
    id.value_component_count = values;
    id.momentum_component_count = momenta;
    id.current_count = plan.currents.size();
    id.source_count = plan.sources.size();
    id.stage_count = plan.stages.size();
    id.interaction_count = manifest.dag_summary.interaction_count;
    // Roots 0, 3 and 1 leave 3 here, for an amplitude count of 4. Closures are known to be
    // non-empty, so a value is set before the count is taken.
    std::optional<std::uint32_t> largest;
    for (const EagerPlanClosureRow& c : plan.closures) largest = std::max(largest.value_or(0), c.amplitude_root_id);
    id.amplitude_output_count = CORVESTA_TRY(count_eager_amplitudes_checked(largest));
    id.particle_masses = std::move(masses.masses);
    id.particle_mass_parameters = std::move(masses.parameter_names);
    id.color_factor = lc ? ir.color_factor : 1.0;
    id.average_factor = ir.average_factor;
    id.identical_factor = ir.identical_factor;
    id.qcd_coupling_power = ir.qcd_coupling_power;
    id.electroweak_coupling_power = ir.electroweak_coupling_power;
    return id;
}

}  // namespace corvesta::eager_plan
