#include "core/engine/eager_plan/exact_schema.hpp"

#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/eager_v3_manifest/eager_manifest_checks.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_retained_metadata.hpp"
#include "core/engine/generic_plan/particle_identity_ir.hpp"
#include "core/engine/generic_plan/source_ir.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::eager_plan {
namespace {

using json::Array;
using json::Object;
using json::Value;

// A binary64 the document carries: null unless finite.
Value f64_json(double value) { return std::isfinite(value) ? Value(value) : Value(nullptr); }

template <class T>
Value optional_json(const std::optional<T>& value) {
    return value ? Value(*value) : Value(nullptr);
}

template <class T>
Value integer_array(const std::vector<T>& values) {
    Array out;
    out.reserve(values.size());
    for (const T v : values) out.emplace_back(v);
    return Value(std::move(out));
}

std::string_view value_variant_name(EagerValueSlotKind kind) noexcept {
    switch (kind) {
        case EagerValueSlotKind::Source: return "source";
        case EagerValueSlotKind::Current: return "unpropagated";
        case EagerValueSlotKind::Propagated: return "propagated";
    }
    return "source";  // the decoder admits only the three kinds
}

Value current_slot_entry(const EagerPlanCurrentRow& row, const std::set<std::uint64_t>& source_currents) {
    Object o;
    o.insert_or_assign("current_id", Value(row.id));
    o.insert_or_assign("component_start", Value(row.component_start));
    // The decoder proved start + count fits the layout total.
    o.insert_or_assign("component_stop", Value(row.component_start + row.component_count));
    o.insert_or_assign("dimension", Value(row.component_count));
    o.insert_or_assign("is_source", Value(source_currents.contains(row.id)));
    return Value(std::move(o));
}

// A value slot as the plan's value table and a source's record both write it.
Value value_slot_object(std::uint64_t slot, std::uint64_t current_id, std::string_view variant,
                        std::uint64_t component_start, std::uint64_t component_stop, std::uint64_t dimension) {
    Object o;
    o.insert_or_assign("value_slot_id", Value(slot));
    o.insert_or_assign("current_id", Value(current_id));
    o.insert_or_assign("variant", Value(variant));
    o.insert_or_assign("component_start", Value(component_start));
    o.insert_or_assign("component_stop", Value(component_stop));
    o.insert_or_assign("dimension", Value(dimension));
    return Value(std::move(o));
}

Value value_slot_entry(const EagerPlanValueRow& row) {
    return value_slot_object(row.slot, row.current_id, value_variant_name(row.kind), row.component_start,
                             row.component_start + row.component_count, row.component_count);
}

// A source's value slot as the source record stores it (its stop is not
// recomputed).
Value value_slot_ref(const generic_plan::GenericValueSlotRefManifest& slot) {
    return value_slot_object(slot.value_slot_id, slot.current_id, slot.variant, slot.component_start,
                             slot.component_stop, slot.dimension);
}

Value momentum_slot_entry(const generic_plan::GenericMomentumSlotManifest& slot) {
    Object o;
    o.insert_or_assign("momentum_slot_id", Value(slot.momentum_slot_id));
    o.insert_or_assign("momentum_mask", Value(slot.momentum_mask));
    o.insert_or_assign("external_labels", integer_array(slot.external_labels));
    o.insert_or_assign("component_start", Value(slot.component_start));
    o.insert_or_assign("component_stop", Value(slot.component_stop));
    o.insert_or_assign("real_valued", Value(slot.real_valued));
    return Value(std::move(o));
}

Value external_particle_entry(const physics::ExternalParticle& p) {
    Object o;
    o.insert_or_assign("index", Value(p.index));
    o.insert_or_assign("label", Value(p.label));
    o.insert_or_assign("pdg", Value(p.pdg));
    o.insert_or_assign("role", Value(physics::spelling(p.role)));
    o.insert_or_assign("momentum_slot", Value(p.momentum_slot));
    return Value(std::move(o));
}

Value model_parameter_entry(const GenericRuntimeModelParameterManifest& p) {
    Object o;
    o.insert_or_assign("name", Value(p.name));
    o.insert_or_assign("kind", Value(p.kind));
    o.insert_or_assign("parameter_index", Value(p.parameter_index));
    o.insert_or_assign("default", f64_json(p.default_value));
    o.insert_or_assign("pdg", optional_json(p.pdg));
    o.insert_or_assign("runtime_name", optional_json(p.runtime_name));
    o.insert_or_assign("complex_component", optional_json(p.complex_component));
    return Value(std::move(o));
}

// The crossing object of a source IR ("crossing") and of a source record
// ("applied_crossing").
void serialize_eager_crossing_ir(Object& target, std::string key, const generic_plan::GenericCrossingIrManifest& c) {
    Object o;
    o.insert_or_assign("momentum_transform", Value(generic_plan::json_name(c.momentum_transform)));
    o.insert_or_assign("helicity_factor", Value(c.helicity_factor));
    o.insert_or_assign("chirality_factor", Value(c.chirality_factor));
    o.insert_or_assign("spin_state_factor", Value(c.spin_state_factor));
    o.insert_or_assign("phase", Value(Array{f64_json(c.phase[0]), f64_json(c.phase[1])}));
    target.insert_or_assign(std::move(key), Value(std::move(o)));
}

Value identity_entry(const generic_plan::GenericParticleIdentityIrManifest& id) {
    Object o;
    o.insert_or_assign("canonical_id", Value(id.canonical_id));
    o.insert_or_assign("species_id", Value(id.species_id));
    o.insert_or_assign("anti_canonical_id", Value(id.anti_canonical_id));
    o.insert_or_assign("display_name", Value(id.display_name));
    o.insert_or_assign("anti_display_name", Value(id.anti_display_name));
    o.insert_or_assign("pdg_label", Value(id.pdg_label));
    o.insert_or_assign("anti_pdg_label", Value(id.anti_pdg_label));
    o.insert_or_assign("orientation", Value(generic_plan::json_name(id.orientation)));
    o.insert_or_assign("self_conjugate", Value(id.self_conjugate));
    return Value(std::move(o));
}

Value state_entry(const generic_plan::GenericSourceStateIrManifest& s) {
    Object o;
    o.insert_or_assign("helicity", Value(s.helicity));
    o.insert_or_assign("chirality", Value(s.chirality));
    o.insert_or_assign("spin_state", s.spin_state.is_integer() ? Value(s.spin_state.integer())
                                                               : integer_array(s.spin_state.structured()));
    return Value(std::move(o));
}

Value source_ir_entry(const generic_plan::GenericSourceIrManifest& ir) {
    Object o;
    o.insert_or_assign("identity", identity_entry(ir.identity));
    o.insert_or_assign("statistics", Value(generic_plan::json_name(ir.statistics)));
    o.insert_or_assign("wavefunction_family", Value(generic_plan::json_name(ir.wavefunction_family)));
    o.insert_or_assign("component_dimension", Value(ir.component_dimension));
    Array states;
    states.reserve(ir.states.size());
    for (const auto& s : ir.states) states.push_back(state_entry(s));
    o.insert_or_assign("states", Value(std::move(states)));
    serialize_eager_crossing_ir(o, "crossing", ir.crossing);
    o.insert_or_assign("basis", Value(ir.basis));
    o.insert_or_assign("mass_parameter", optional_json(ir.mass_parameter));
    o.insert_or_assign("width_parameter", optional_json(ir.width_parameter));
    return Value(std::move(o));
}

Value source_entry(const generic_plan::GenericSourceRecordManifest& s) {
    Object o;
    o.insert_or_assign("value_slot", value_slot_ref(s.value_slot));
    o.insert_or_assign("source_id", Value(s.source_id));
    o.insert_or_assign("current_id", Value(s.current_id));
    o.insert_or_assign("current_component_start", Value(s.current_component_start));
    o.insert_or_assign("current_component_stop", Value(s.current_component_stop));
    o.insert_or_assign("source_parameter_start", Value(s.source_parameter_start));
    o.insert_or_assign("source_parameter_stop", Value(s.source_parameter_stop));
    o.insert_or_assign("leg_label", Value(s.leg_label));
    o.insert_or_assign("input_momentum_slot", Value(s.input_momentum_slot));
    o.insert_or_assign("dimension", Value(s.dimension));
    o.insert_or_assign("side", Value(s.side));
    o.insert_or_assign("crossing", Value(s.crossing));
    o.insert_or_assign("physical_pdg", Value(s.physical_pdg));
    o.insert_or_assign("outgoing_pdg", Value(s.outgoing_pdg));
    o.insert_or_assign("particle_id", Value(s.particle_id));
    o.insert_or_assign("anti_particle_id", Value(s.anti_particle_id));
    o.insert_or_assign("source_kind", Value(s.source_kind));
    o.insert_or_assign("wavefunction_kind", Value(s.wavefunction_kind));
    o.insert_or_assign("source_basis", Value(s.source_basis));
    o.insert_or_assign("source_orientation", Value(generic_plan::json_name(s.source_orientation)));
    o.insert_or_assign("source_ir", source_ir_entry(s.source_ir));
    serialize_eager_crossing_ir(o, "applied_crossing", s.applied_crossing);
    o.insert_or_assign("source_helicity", Value(s.source_helicity));
    o.insert_or_assign("chirality", Value(s.chirality));
    o.insert_or_assign("spin_state", s.spin_state);
    o.insert_or_assign("helicity_ancestry", s.helicity_ancestry);
    o.insert_or_assign("color_state", s.color_state);
    return Value(std::move(o));
}

void serialize_physical_sector_count_field(Object& target, const std::optional<std::uint64_t>& count) {
    target.insert_or_assign("physical_sector_count", optional_json(count));
}

void serialize_contract_version_field(Object& target, const std::optional<std::uint32_t>& version) {
    target.insert_or_assign("contract_version", optional_json(version));
}

Value sector_label_record(std::span<const generic_plan::LcTopologyReplayLabelPermutationManifest> pairs) {
    std::vector<runtime_load::EagerSectorLabelEntry> entries;
    entries.reserve(pairs.size());
    for (const auto& p : pairs) entries.push_back({p.representative_label, p.sector_label});
    return runtime_load::write_eager_sector_label_record(entries);
}

void serialize_topology_replay_groups(Object& target,
                                      std::span<const generic_plan::LcTopologyReplayGroupManifest> groups) {
    Array out;
    out.reserve(groups.size());
    for (const auto& g : groups) {
        Object o;
        o.insert_or_assign("representative_sector_id", Value(g.representative_sector_id));
        o.insert_or_assign("materialized_sector_id", Value(g.materialized_sector_id));
        o.insert_or_assign("active_sector_ids", integer_array(g.active_sector_ids));
        if (g.proof) {
            Object proof;
            proof.insert_or_assign("status", Value(g.proof->status));
            proof.insert_or_assign("algorithm", optional_json(g.proof->algorithm));
            proof.insert_or_assign("digest", optional_json(g.proof->digest));
            o.insert_or_assign("proof", Value(std::move(proof)));
        } else {
            o.insert_or_assign("proof", Value(nullptr));
        }
        Array permutations;
        permutations.reserve(g.sector_permutations.size());
        for (const auto& p : g.sector_permutations) {
            Object q;
            q.insert_or_assign("sector_id", Value(p.sector_id));
            q.insert_or_assign("weight", f64_json(p.weight));
            q.insert_or_assign("sign", Value(static_cast<std::int64_t>(p.sign)));
            if (p.factor) {
                Array factor;
                for (const double v : *p.factor) factor.push_back(f64_json(v));
                q.insert_or_assign("factor", Value(std::move(factor)));
            } else {
                q.insert_or_assign("factor", Value(nullptr));
            }
            q.insert_or_assign("label_permutation", sector_label_record(p.label_permutation));
            permutations.emplace_back(std::move(q));
        }
        o.insert_or_assign("sector_permutations", Value(std::move(permutations)));
        out.emplace_back(std::move(o));
    }
    target.insert_or_assign("groups", Value(std::move(out)));
}

// The members the LC and the colour replay share.
template <class Replay>
Object replay_object(const Replay& r) {
    Object o;
    o.insert_or_assign("enabled", Value(r.enabled));
    o.insert_or_assign("mode", Value(r.mode));
    serialize_contract_version_field(o, r.contract_version);
    serialize_physical_sector_count_field(o, r.physical_sector_count);
    o.insert_or_assign("replayed_sector_count", Value(r.replayed_sector_count));
    o.insert_or_assign("materialized_sector_ids", integer_array(r.materialized_sector_ids));
    o.insert_or_assign("residual_sector_ids", integer_array(r.residual_sector_ids));
    serialize_topology_replay_groups(o, r.groups);
    return o;
}

Value lc_replay_json(const std::optional<generic_plan::LcTopologyReplayManifest>& r) {
    return r ? Value(replay_object(*r)) : Value(nullptr);
}

Value color_replay_json(const std::optional<generic_plan::ColorTopologyReplayManifest>& r) {
    if (!r) return Value(nullptr);
    Object o = replay_object(*r);
    o.insert_or_assign("color_accuracy", Value(r->color_accuracy));
    return Value(std::move(o));
}

}  // namespace

Result<json::Value> build_eager_exact_schema(EagerRuntimeIdentity identity, const EagerPlanV3& plan,
                                             json::Value amplitude_stage) {
    std::set<std::uint64_t> source_currents;
    for (const auto& s : identity.sources) source_currents.insert(s.current_id);

    std::uint64_t current_components = 0;
    for (const auto& row : plan.currents) {
        const auto sum = checked_add<std::uint64_t>(current_components, row.component_count);
        if (!sum) return fail_artifact("eager exact current layout overflows");
        current_components = *sum;
    }
    Array current_slots;
    current_slots.reserve(plan.currents.size());
    for (const auto& row : plan.currents) current_slots.push_back(current_slot_entry(row, source_currents));
    Array value_slots;
    value_slots.reserve(plan.values.size());
    for (const auto& row : plan.values) value_slots.push_back(value_slot_entry(row));

    Array external_particles;
    if (identity.resolved_physics)
        for (const auto& p : identity.resolved_physics->physics.external_particles)
            external_particles.push_back(external_particle_entry(p));
    Array particles;
    for (const auto& [pdg, mass] : identity.particle_masses) {
        Object o;
        o.insert_or_assign("pdg", Value(pdg));
        o.insert_or_assign("mass", f64_json(mass));
        const auto parameter = identity.particle_mass_parameters.find(pdg);
        o.insert_or_assign("mass_parameter", parameter == identity.particle_mass_parameters.end()
                                                 ? Value(nullptr)
                                                 : Value(parameter->second));
        particles.emplace_back(std::move(o));
    }

    const std::uint64_t model_parameter_count = identity.model_parameters.size();
    const auto partial = checked_add(identity.value_component_count, identity.momentum_component_count);
    const auto flattened = partial ? checked_add(*partial, model_parameter_count) : std::nullopt;
    if (!flattened) return fail_artifact("eager exact parameter layout overflows");

    Object parameter_layout;
    parameter_layout.insert_or_assign("value_component_count", Value(identity.value_component_count));
    parameter_layout.insert_or_assign("momentum_parameter_count", Value(identity.momentum_component_count));
    parameter_layout.insert_or_assign("model_parameter_count", Value(model_parameter_count));
    parameter_layout.insert_or_assign("parameter_count_if_flattened", Value(*flattened));

    Object current_storage;
    current_storage.insert_or_assign("component_count", Value(current_components));
    current_storage.insert_or_assign("current_slots", Value(std::move(current_slots)));
    Object value_storage;
    value_storage.insert_or_assign("component_count", Value(identity.value_component_count));
    value_storage.insert_or_assign("value_slots", Value(std::move(value_slots)));

    // The identity keeps the slots in the input fill's form; the schema
    // also carries each slot's mask, so the records are taken again from
    // the plan (the identity check has proven they build).
    const auto momenta = CORVESTA_TRY(eager_v3::collect_eager_momentum_records(plan, identity.external_count));
    Array momentum_slots;
    momentum_slots.reserve(momenta.size());
    for (const auto& m : momenta) momentum_slots.push_back(momentum_slot_entry(m));

    Object model;
    model.insert_or_assign("particles", Value(std::move(particles)));
    Array model_parameters;
    model_parameters.reserve(identity.model_parameters.size());
    for (const auto& p : identity.model_parameters) model_parameters.push_back(model_parameter_entry(p));

    Object source_fill;
    source_fill.insert_or_assign("source_count", Value(static_cast<std::uint64_t>(identity.sources.size())));
    Array sources;
    sources.reserve(identity.sources.size());
    for (const auto& s : identity.sources) sources.push_back(source_entry(s));
    source_fill.insert_or_assign("sources", Value(std::move(sources)));

    Object schema;
    schema.insert_or_assign("kind", Value(kEagerExactSchemaKind));
    schema.insert_or_assign("parameter_layout", Value(std::move(parameter_layout)));
    schema.insert_or_assign("current_storage", Value(std::move(current_storage)));
    schema.insert_or_assign("value_storage", Value(std::move(value_storage)));
    schema.insert_or_assign("momentum_slots", Value(std::move(momentum_slots)));
    schema.insert_or_assign("external_particles", Value(std::move(external_particles)));
    schema.insert_or_assign("model", Value(std::move(model)));
    schema.insert_or_assign("model_parameters", Value(std::move(model_parameters)));
    schema.insert_or_assign("source_fill", Value(std::move(source_fill)));
    schema.insert_or_assign("lc_topology_replay", lc_replay_json(identity.lc_topology_replay_metadata));
    schema.insert_or_assign("color_topology_replay", color_replay_json(identity.color_topology_replay_metadata));
    schema.insert_or_assign("amplitude_stage", std::move(amplitude_stage));
    return Value(std::move(schema));
}

Result<json::Value> build_checked_eager_exact_schema(const EagerPlanV3& plan,
                                                     std::span<const eager_v3::RetainedEagerTable> retained,
                                                     const eager_v3::EagerV3ExecutionManifest& manifest,
                                                     physics::ProcessPhysics physics, json::Value amplitude_stage) {
    EagerRuntimeIdentity identity =
        CORVESTA_TRY(check_eager_plan_identity(plan, retained, manifest, std::move(physics)));
    return build_eager_exact_schema(std::move(identity), plan, std::move(amplitude_stage));
}

}  // namespace corvesta::eager_plan
