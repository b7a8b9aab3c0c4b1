// Read throughput of the generic plan records on a large generated plan: the
// member records of a schema-3 plan (current and value storage with a
// propagator per value slot, sources, momentum slots, stages of interactions,
// amplitude roots), read by the records' own readers over the text, beside
// the generic parse of the same text. Prints MB/s (10^6 bytes per second).
//
//   generic_plan_bench [MEGABYTES]   (default 50 MB)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/engine/generic_plan/generic_plan.hpp"

namespace gp = corvesta::generic_plan;
namespace json = corvesta::json;

namespace bench {

// The plan members this subsystem reads, as the plan holds them.
struct PlanMembers {
    std::vector<gp::GenericExternalParticleManifest> external_particles;
    gp::GenericParameterLayoutManifest parameter_layout;
    gp::GenericCurrentStorageManifest current_storage;
    gp::GenericValueStorageManifest value_storage;
    gp::GenericSourceFillManifest source_fill;
    std::vector<gp::GenericMomentumSlotManifest> momentum_slots;
    std::vector<gp::GenericStageManifest> stages;
    gp::GenericAmplitudeStageManifest amplitude_stage;
};

// The Tag argument only carries the type, so each record type can have its own overload. The table
// is a function-local static, built on the first call and shared by later ones.
const json::Record<PlanMembers>& json_record(json::Tag<PlanMembers>) {
    static const json::Record<PlanMembers> r("PlanMembers",
                                             {
                                                 json::required("external_particles", &PlanMembers::external_particles),
                                                 json::required("parameter_layout", &PlanMembers::parameter_layout),
                                                 json::required("current_storage", &PlanMembers::current_storage),
                                                 json::required("value_storage", &PlanMembers::value_storage),
                                                 json::required("source_fill", &PlanMembers::source_fill),
                                                 json::required("momentum_slots", &PlanMembers::momentum_slots),
                                                 json::required("stages", &PlanMembers::stages),
                                                 json::required("amplitude_stage", &PlanMembers::amplitude_stage),
                                             });
    return r;
}

// The species takes the absolute value while the canonical ids keep the sign: 11 and -11 both give
// species-11, but p11 has p-11 as its anti id and the reverse. For 0 both ids are p0.
gp::GenericParticleIdentityIrManifest identity(std::int32_t pdg) {
    gp::GenericParticleIdentityIrManifest id;
    id.canonical_id = "p" + std::to_string(pdg);
    id.species_id = "species-" + std::to_string(pdg < 0 ? -pdg : pdg);
    id.anti_canonical_id = "p" + std::to_string(-pdg);
    id.display_name = id.canonical_id;
    id.anti_display_name = id.anti_canonical_id;
    id.pdg_label = pdg;
    id.anti_pdg_label = -pdg;
    return id;
}

// Bit 0 of r picks vector or Dirac and bit 1 picks massive or massless, and each dependent member
// tests the same bit, so the record agrees with itself. With r = 3 it is a massive vector in
// Feynman gauge with mass parameter MT and numerator num-3. With r = 0 it is a massless fermion
// whose gauge and mass parameter stay at their defaults.
gp::GenericPropagatorIrManifest propagator(std::int32_t pdg, std::uint64_t r) {
    gp::GenericPropagatorIrManifest p;
    p.identity = identity(pdg);
    p.particle_id = pdg;
    p.kind = (r & 1) ? gp::GenericPropagatorKind::Vector : gp::GenericPropagatorKind::DiracFermion;
    p.backend = "builtin";
    p.basis = (r & 1) ? "lorentz" : "dirac";
    p.applies_propagator = true;
    p.kernel = (r & 1) ? "vector_propagator" : "dirac_propagator";
    p.full_tensor_network_ready = true;
    p.mass_class = (r & 2) ? gp::GenericPropagatorMassClass::Massive : gp::GenericPropagatorMassClass::Massless;
    if (r & 1) p.gauge = gp::GenericPropagatorGauge::Feynman;
    p.numerator = "num-" + std::to_string(r % 97);
    p.denominator = "p^2-m^2";
    if (r & 2) p.mass_parameter = "MT";
    p.description = "propagator of current";
    return p;
}

// Each current owns four consecutive components and the stop is exclusive: current 5 gives start
// 20, stop 24, dimension 4. The component ranges set by hand in make_document follow the same rule
// and must change together with this one.
gp::GenericSlotRefManifest slot_ref(std::uint64_t current) { return {current, current * 4, current * 4 + 4, 4}; }
gp::GenericValueSlotRefManifest value_ref(std::uint64_t slot, std::uint64_t current, const char* variant) {
    return {slot, current, variant, slot * 4, slot * 4 + 4, 4};
}

// The plan is grown in memory and turned into text only at checkpoints, and the first text of at
// least target_bytes is returned. The result can therefore overshoot the target, and even a target
// of 0 yields 256 units.
std::string make_document(std::size_t target_bytes) {
    PlanMembers plan;
    // Legs 0 and 1 are initial and carry -11 in the fourth member, legs 2 and 3 are final and
    // carry 11. Labels count from 1, indices from 0.
    for (std::uint64_t leg = 0; leg < 4; ++leg)
        plan.external_particles.push_back({leg + 1, leg, 11, leg < 2 ? -11 : 11, leg < 2 ? "initial" : "final", leg});
    // The values are given by position, so they depend on the member order of the manifest. The
    // empty list at the end is filled by the loop below with the indices 16 to 31.
    plan.parameter_layout = {16, 16, 0, 32, 0, true, true, {}};
    for (std::uint64_t k = 16; k < 32; ++k) plan.parameter_layout.real_valued_inputs.push_back(k);
    plan.current_storage.number_type = "complex";
    plan.value_storage.number_type = "complex";
    plan.amplitude_stage.stage_kind = "amplitude-roots";
    // The one stage is kept outside the plan while its interactions accumulate, and is copied in
    // at each checkpoint. The slots, sources and roots go into the plan directly.
    gp::GenericStageManifest stage;
    stage.stage_index = 1;
    stage.stage_kind = "current-combine";
    stage.subset_size = 2;

    // The lowering and the contraction are the same in each unit, so they are built once and
    // copied into the records.
    gp::GenericLoweringManifest lowering{3,        "tensor-network", {"gamma", "metric"}, "ffv",
                                         true,     "f f v vertex",   "ffv_current",       {"left", "right"},
                                         "result", "multiply"};
    gp::GenericContractionIrManifest contraction{
        "dirac-dot", "dirac", "dirac", {{1, 0}, {1, 0}, {-1, 0}, {-1, 0}}, gp::GenericChiralityRelation::Opposite,
        std::nullopt};
    // The state must start nonzero, since shifts and exclusive ors turn zero into zero again. With
    // a constant start the same target gives the same plan on each run.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // Grow the plan by units of one current with its value slot, one
    // interaction producing it and one amplitude root, with a source record
    // every eighth unit: a first 256 units give the size of a unit, then the
    // plan grows to the number of units that reaches the target.
    std::string doc;
    // This is the unit count at which the next checkpoint falls, and it is raised there if the
    // text is still too short.
    std::uint64_t units = 256;
    for (std::uint64_t id = 0;; ++id) {
        const std::uint64_t r = next();
        // The result lies between -12 and 12, with 0 included.
        const std::int32_t pdg = static_cast<std::int32_t>(r % 25) - 12;
        gp::GenericCurrentSlotManifest cs;
        cs.current_id = id;
        cs.component_start = id * 4;
        cs.component_stop = id * 4 + 4;
        cs.dimension = 4;
        cs.particle_id = pdg;
        // Adding 1 after the remainder keeps the mask between 1 and 15: never empty, and within
        // four bits, one for each external leg of the plan.
        cs.external_mask = (r >> 8) % 15 + 1;
        cs.external_labels = {1, 2};
        // The ancestry, the spin state and the colour state are free-form JSON values. Here they
        // are a string, an integer from -1 to 1 and a one-element array, so the readers meet
        // several shapes in one record.
        cs.helicity_ancestry = json::Value(std::string("0x") + std::to_string(r % 4096));
        cs.spin_state = json::Value(static_cast<std::int64_t>(r % 3) - 1);
        cs.flavour_flow = {pdg};
        cs.color_state = json::Value(json::Array{json::Value(static_cast<std::uint64_t>(r % 8))});
        cs.momentum_mask = cs.external_mask;
        plan.current_storage.current_slots.push_back(std::move(cs));

        // There is one value slot per current, under the same id and over the same four
        // components. The particle and the mask come from the same r as above, so both records of
        // a unit agree.
        gp::GenericValueSlotManifest vs;
        vs.value_slot_id = id;
        vs.current_id = id;
        vs.variant = "propagated";
        vs.component_start = id * 4;
        vs.component_stop = id * 4 + 4;
        vs.dimension = 4;
        vs.current_component_start = id * 4;
        vs.current_component_stop = id * 4 + 4;
        vs.applies_propagator = true;
        vs.particle_id = pdg;
        vs.external_mask = (r >> 8) % 15 + 1;
        vs.external_labels = {1, 2};
        vs.momentum_mask = vs.external_mask;
        vs.propagator = propagator(pdg, r);
        plan.value_storage.value_slots.push_back(std::move(vs));

        gp::GenericInteractionManifest in;
        in.interaction_id = id;
        in.vertex_kind = 3;
        in.vertex_particles = {pdg, -pdg, 22};
        // Halving and thirding the id never points past the current just added, so each reference
        // names a current the plan already holds. Unit 7 combines currents 3 and 2 into 7, and
        // unit 0 refers to itself.
        in.left_current_id = id / 2;
        in.right_current_id = id / 3;
        in.result_current_id = id;
        in.left_slot = slot_ref(id / 2);
        in.right_slot = slot_ref(id / 3);
        in.result_slot = slot_ref(id);
        in.left_value_slot = value_ref(id / 2, id / 2, "source");
        in.right_value_slot = value_ref(id / 3, id / 3, "source");
        in.result_value_slots = {value_ref(id, id, "propagated")};
        in.result_requires_propagated_value = true;
        in.momentum_slots = {0, 1, 4};
        // The imaginary part is one of seven multiples of the constant, from about -0.308 to
        // -2.156, so the readers get numbers with long fractions.
        in.coupling = {0.0, -0.30795376724436879 * static_cast<double>(r % 7 + 1)};
        in.color_weight = {1.0, 0.0};
        in.accumulation = "sum-into-result-current";
        in.lowering = lowering;
        in.full_tensor_network_ready = true;
        stage.interactions.push_back(std::move(in));

        gp::GenericAmplitudeRootManifest root;
        root.output_index = id;
        root.root_id = id;
        root.kind = "direct-contraction";
        root.left_current_id = id;
        root.right_current_id = id / 2;
        root.left_slot = slot_ref(id);
        root.right_slot = slot_ref(id / 2);
        root.left_value_slot = value_ref(id, id, "unpropagated");
        root.right_value_slot = value_ref(id / 2, id / 2, "source");
        root.coupling = {1.0, 0.0};
        root.color_weight = {1.0 / 3.0, 0.0};
        root.color_sector_id = static_cast<std::int64_t>(r % 6);
        root.contraction = "dirac-dot";
        root.contraction_ir = contraction;
        // Integer division puts four successive roots into one group: roots 4 to 7 share group 1.
        root.coherent_group_id = json::Value(static_cast<std::uint64_t>(id / 4));
        root.helicity_weight = 0.25;
        plan.amplitude_stage.roots.push_back(std::move(root));

        // Units 0, 8, 16 and so on add a source, numbered 0, 1, 2, so the first 256 units bring 32
        // of them.
        if (id % 8 == 0) {
            gp::GenericSourceRecordManifest s;
            s.source_id = id / 8;
            s.current_id = id;
            s.current_component_stop = 4;
            s.value_slot = value_ref(id, id, "source");
            s.source_parameter_stop = 4;
            s.leg_label = 1;
            s.side = "initial";
            s.crossing = "negate-incoming-momentum";
            s.physical_pdg = 11;
            s.outgoing_pdg = -11;
            s.particle_id = -11;
            s.anti_particle_id = 11;
            s.source_kind = "external-wavefunction";
            s.wavefunction_kind = "fermion";
            s.source_orientation = gp::GenericParticleOrientation::Antiparticle;
            s.source_basis = "dirac";
            s.source_ir.identity = identity(-11);
            s.source_ir.statistics = gp::GenericSourceStatistics::Fermion;
            s.source_ir.wavefunction_family = gp::GenericWavefunctionFamily::Fermion;
            s.source_ir.component_dimension = 4;
            s.source_ir.states = {{1, 0, gp::GenericSourceSpinStateManifest(1)},
                                  {-1, 0, gp::GenericSourceSpinStateManifest(-1)}};
            s.source_ir.crossing = {gp::GenericMomentumTransform::NegateFourMomentum, -1, 1, -1, {1.0, 0.0}};
            s.source_ir.basis = "dirac";
            s.source_ir.mass_parameter = "ME";
            // This copies the crossing set just above, so it has to stay after that assignment.
            s.applied_crossing = s.source_ir.crossing;
            s.source_helicity = -1;
            s.spin_state = json::Value(1);
            s.dimension = 4;
            s.helicity_ancestry = json::Value("0x1");
            s.color_state = json::Value(json::Array{});
            plan.source_fill.sources.push_back(std::move(s));
        }
        if (id + 1 == units) {
            // The stage is copied, not moved, because it goes on growing if this checkpoint falls
            // short. Assigning the whole list replaces the copy of the previous checkpoint, so the
            // plan holds exactly one stage.
            plan.stages = {stage};
            doc.clear();
            json::write_json(json::to_value(plan), doc);
            if (doc.size() >= target_bytes) break;
            // The new count is the target over the mean bytes per unit, plus one. If 256 units
            // took 1,536,000 bytes, a unit is 6000 bytes and a target of 50,000,000 gives 8334
            // units. Later units can be longer, since their ids have more digits, so the text may
            // still fall short and the estimate is repeated. Taking at least units + 1 keeps the
            // next checkpoint ahead of the current id, without which the loop would never meet it.
            units = std::max(units + 1, target_bytes / (doc.size() / units) + 1);
        }
    }
    return doc;
}

}  // namespace bench

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) : 50;
    const std::string doc = bench::make_document(megabytes * 1000000);
    const double mb = static_cast<double>(doc.size()) / 1e6;
    std::printf("plan document: %.1f MB\n", mb);

    // Each timed body adds a size taken from its result, and the exit status depends on the sum,
    // so the parsing cannot be dropped as unused work.
    std::size_t sink = 0;
    // The parsed tree is local to the body, so freeing it counts in the time, as freeing the
    // records does below. A failed parse aborts, since stopping early would pass for a high rate.
    const double t_value = bench::best_seconds(
        [&] {
            auto v = json::parse_value_detailed(doc);
            if (!v) std::abort();
            sink += v->as_object()->size();
        },
        3);
    std::printf("parse_value (generic, sorted)       %8.1f MB/s\n", mb / t_value);

    const double t_records = bench::best_seconds(
        [&] {
            auto r = json::read_json<bench::PlanMembers>(doc);
            if (!r) {
                std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
                std::abort();
            }
            // Taking the front stage relies on make_document, which stores exactly one, with at
            // least 256 interactions.
            sink += r->stages.front().interactions.size();
        },
        3);
    std::printf("plan records (text road)            %8.1f MB/s\n", mb / t_records);
    return sink == 0 ? 1 : 0;
}
