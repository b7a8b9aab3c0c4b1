/*
 * Writes the runtime identity and the tables of an eager plan as one JSON schema object. The
 * checked entry point derives the identity from the plan, its retained tables and the manifest,
 * then passes it to the builder, which sums the layouts, turns each row or record into an entry
 * and assembles the top-level object. Records with a member table of their own are written through
 * it, and members that need other treatment, such as nested records or numbers that may not be
 * finite, are then written over the first result. The amplitude stage comes from the caller and is
 * moved in as it is.
 */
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

// An empty optional becomes null, so the key stays in the object and a reader can tell an absent
// value from a missing member.
template <class T>
Value optional_json(const std::optional<T>& value) {
    return value ? Value(*value) : Value(nullptr);
}

// Keeps the order and any repeats of the input; an empty vector becomes an empty array, not null.
template <class T>
Value integer_array(const std::vector<T>& values) {
    Array out;
    out.reserve(values.size());
    for (const T v : values) out.emplace_back(v);
    return Value(std::move(out));
}

// The schema's word for a Current slot is "unpropagated", which sets it apart from the Propagated
// form of the same current. The switch has no default, so a compiler that checks enum coverage can
// point out a newly added kind.
std::string_view value_variant_name(EagerValueSlotKind kind) noexcept {
    switch (kind) {
        case EagerValueSlotKind::Source: return "source";
        case EagerValueSlotKind::Current: return "unpropagated";
        case EagerValueSlotKind::Propagated: return "propagated";
    }
    return "source";  // the decoder admits only the three kinds
}

// The component range is half-open: a start of 8 with a count of 4 gives a stop of 12. The row
// does not say whether it is a source, so that is looked up in the set of current ids the sources
// name.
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

// The role is written by its spelling, not its enum value, so the document does not depend on the
// enum's numbering.
Value external_particle_entry(const physics::ExternalParticle& p) {
    Object o;
    o.insert_or_assign("index", Value(p.index));
    o.insert_or_assign("label", Value(p.label));
    o.insert_or_assign("pdg", Value(p.pdg));
    o.insert_or_assign("role", Value(physics::spelling(p.role)));
    o.insert_or_assign("momentum_slot", Value(p.momentum_slot));
    return Value(std::move(o));
}

// An unknown count is written as null, which keeps it distinct from a count of zero.
void serialize_physical_sector_count_field(Object& target, const std::optional<std::uint64_t>& count) {
    target.insert_or_assign("physical_sector_count", optional_json(count));
}

// The version follows the same rule: null when the replay states none, with the key still present.
void serialize_contract_version_field(Object& target, const std::optional<std::uint32_t>& version) {
    target.insert_or_assign("contract_version", optional_json(version));
}

// The representative label goes first and the sector label second. Swapping them would write the
// inverse relabelling: a pair that takes representative label 2 to sector label 3 would read as 3
// to 2.
Value sector_label_record(std::span<const generic_plan::LcTopologyReplayLabelPermutationManifest> pairs) {
    std::vector<runtime_load::EagerSectorLabelEntry> entries;
    entries.reserve(pairs.size());
    for (const auto& p : pairs) entries.push_back({p.representative_label, p.sector_label});
    return runtime_load::write_eager_sector_label_record(entries);
}

// Writes the groups in their given order, each with its sector permutations nested inside. The
// result is stored in `target` under "groups", where a group list without entries becomes an empty
// array.
void serialize_topology_replay_groups(Object& target,
                                      std::span<const generic_plan::LcTopologyReplayGroupManifest> groups) {
    Array out;
    out.reserve(groups.size());
    for (const auto& g : groups) {
        Object o;
        o.insert_or_assign("representative_sector_id", Value(g.representative_sector_id));
        o.insert_or_assign("materialized_sector_id", Value(g.materialized_sector_id));
        o.insert_or_assign("active_sector_ids", integer_array(g.active_sector_ids));
        // Two levels of absence are kept apart: a group without a proof has a null "proof", while
        // a proof that lacks an algorithm or digest is an object with null in that member.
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
            // The sign is widened to a signed 64-bit integer so that -1 is written as a negative
            // number whatever the width of the field.
            q.insert_or_assign("sign", Value(static_cast<std::int64_t>(p.sign)));
            // Each part of the factor is checked for itself, so (1.0, infinity) becomes [1.0,
            // null], whereas a permutation without a factor gets a single null.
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

// Adds the colour accuracy to the members both replays share. An absent replay is null as a whole,
// so it cannot be taken for a present but disabled one, which still carries its "enabled" flag.
Value color_replay_json(const std::optional<generic_plan::ColorTopologyReplayManifest>& r) {
    if (!r) return Value(nullptr);
    Object o = replay_object(*r);
    o.insert_or_assign("color_accuracy", Value(r->color_accuracy));
    return Value(std::move(o));
}

// A record the manifests carry, as the schema writes it: by the record's own
// member table (the keys its reader takes), its members in ascending key
// order as in every object of the schema. A member that is itself a record
// is written again by its own entry below.
template <class R>
Object schema_record(const R& record) {
    // The written value is local, so its members can be released and moved over instead of copied.
    // If the record's writer gave something other than an object, the result is an empty object.
    Value written = json::to_value(record);
    Object o;
    if (Object* members = written.as_object())
        for (json::Member& m : members->release_members()) o.insert_or_assign(std::move(m.key), std::move(m.value));
    return o;
}

// A value slot as the plan's value table writes it.
Value value_slot_entry(const EagerPlanValueRow& row) {
    // A temporary manifest record is filled so that the slot's keys come from the same member
    // table as the slots of the source records. The stop is derived from the row: start 6 and
    // count 4 give stop 10 and dimension 4.
    const generic_plan::GenericValueSlotRefManifest slot{
        .value_slot_id = row.slot,
        .current_id = row.current_id,
        .variant = std::string(value_variant_name(row.kind)),
        .component_start = row.component_start,
        .component_stop = row.component_start + row.component_count,
        .dimension = row.component_count,
    };
    return Value(schema_record(slot));
}

// The default is assigned again after the record is written, so a default that is not finite ends
// up as null.
Value model_parameter_entry(const GenericRuntimeModelParameterManifest& p) {
    Object o = schema_record(p);
    o.insert_or_assign("default", f64_json(p.default_value));
    return Value(std::move(o));
}

// The crossing object of a source IR ("crossing") and of a source record
// ("applied_crossing"), its phase as binary64s the document carries.
Value crossing_entry(const generic_plan::GenericCrossingIrManifest& c) {
    Object o = schema_record(c);
    o.insert_or_assign("phase", Value(Array{f64_json(c.phase[0]), f64_json(c.phase[1])}));
    return Value(std::move(o));
}

// The nested identity, states and crossing are assigned over what the outer record wrote, so each
// of them also passes through schema_record. The states keep their order.
Value source_ir_entry(const generic_plan::GenericSourceIrManifest& ir) {
    Object o = schema_record(ir);
    o.insert_or_assign("identity", Value(schema_record(ir.identity)));
    Array states;
    states.reserve(ir.states.size());
    for (const auto& s : ir.states) states.emplace_back(schema_record(s));
    o.insert_or_assign("states", Value(std::move(states)));
    o.insert_or_assign("crossing", crossing_entry(ir.crossing));
    return Value(std::move(o));
}

// The source record holds a crossing of its own, apart from the one inside its source IR. Both go
// through crossing_entry and so have the same shape, but they are written from separate fields and
// may differ.
Value source_entry(const generic_plan::GenericSourceRecordManifest& s) {
    Object o = schema_record(s);
    o.insert_or_assign("value_slot", Value(schema_record(s.value_slot)));
    o.insert_or_assign("source_ir", source_ir_entry(s.source_ir));
    o.insert_or_assign("applied_crossing", crossing_entry(s.applied_crossing));
    return Value(std::move(o));
}

}  // namespace

// Expects an identity that already belongs to this plan, as it does not compare the two. It fails
// when the current layout or the flattened parameter count overflows, or when the momentum records
// cannot be collected from the plan.
Result<json::Value> build_eager_exact_schema(EagerRuntimeIdentity identity, const EagerPlanV3& plan,
                                             json::Value amplitude_stage) {
    // Collected once ahead of the rows, so that each current can be looked up by id instead of
    // searching the sources again; several sources on one current leave a single entry.
    std::set<std::uint64_t> source_currents;
    for (const auto& s : identity.sources) source_currents.insert(s.current_id);

    std::uint64_t current_components = 0;
    // The total is summed from the row widths, with each addition checked: widths of 4, 4 and 2
    // give a component count of 10. It runs before any entry is built, so an overflow fails early.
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
    // An identity without resolved physics leaves the array empty, so "external_particles" is an
    // array in either case.
    if (identity.resolved_physics)
        for (const auto& p : identity.resolved_physics->physics.external_particles)
            external_particles.push_back(external_particle_entry(p));
    Array particles;
    // A particle with a mass but no named parameter is kept, with null as its "mass_parameter"; a
    // mass that is not finite becomes null too.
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
    // The second addition is tried only if the first one held, so an overflow in either leaves
    // `flattened` empty and gives the same error. With 40 value components, 16 momentum components
    // and 5 model parameters the result is 61.
    const auto partial = checked_add(identity.value_component_count, identity.momentum_component_count);
    const auto flattened = partial ? checked_add(*partial, model_parameter_count) : std::nullopt;
    if (!flattened) return fail_artifact("eager exact parameter layout overflows");

    // The three counts are written beside their sum, so a reader can check the flattened count
    // against its parts.
    Object parameter_layout;
    parameter_layout.insert_or_assign("value_component_count", Value(identity.value_component_count));
    parameter_layout.insert_or_assign("momentum_parameter_count", Value(identity.momentum_component_count));
    parameter_layout.insert_or_assign("model_parameter_count", Value(model_parameter_count));
    parameter_layout.insert_or_assign("parameter_count_if_flattened", Value(*flattened));

    // Here and below the finished arrays are moved into their parents, so they must not be used
    // again afterwards. The current total was summed in this function, while the value total is
    // taken from the identity.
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
    for (const auto& m : momenta) momentum_slots.emplace_back(schema_record(m));

    Object model;
    model.insert_or_assign("particles", Value(std::move(particles)));
    Array model_parameters;
    model_parameters.reserve(identity.model_parameters.size());
    for (const auto& p : identity.model_parameters) model_parameters.push_back(model_parameter_entry(p));

    Object source_fill;
    // The count is written next to the array it describes and comes from the same vector, so the
    // two agree. The cast fixes the integer type, since size_t need not be the same type as
    // uint64_t.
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
    // Both replay keys are written for every plan, with null where the identity has no such
    // replay, so the set of top-level keys does not depend on the plan.
    schema.insert_or_assign("lc_topology_replay", lc_replay_json(identity.lc_topology_replay_metadata));
    schema.insert_or_assign("color_topology_replay", color_replay_json(identity.color_topology_replay_metadata));
    // The stage is already a JSON value and is moved in without being looked at, so its form is up
    // to the caller.
    schema.insert_or_assign("amplitude_stage", std::move(amplitude_stage));
    return Value(std::move(schema));
}

// The identity check comes first and its failure is returned before any JSON is built. The
// retained tables and the manifest serve only that check; what the schema needs from them reaches
// the builder through the identity.
Result<json::Value> build_checked_eager_exact_schema(const EagerPlanV3& plan,
                                                     std::span<const eager_v3::RetainedEagerTable> retained,
                                                     const eager_v3::EagerV3ExecutionManifest& manifest,
                                                     physics::ProcessPhysics physics, json::Value amplitude_stage) {
    EagerRuntimeIdentity identity =
        CORVESTA_TRY(check_eager_plan_identity(plan, retained, manifest, std::move(physics)));
    return build_eager_exact_schema(std::move(identity), plan, std::move(amplitude_stage));
}

}  // namespace corvesta::eager_plan
