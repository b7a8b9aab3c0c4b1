// The eager plan identity: the plan, its manifest and the physics must name
// one process; the normalization comes from the plan's IR; the momentum
// slots from the leg bitsets. The exact schema is written from that identity.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/engine/eager_plan/exact_schema.hpp"
#include "core/engine/eager_plan/plan_identity.hpp"
#include "core/json/json.hpp"
#include "core/physics/physics_json.hpp"
#include "tests/core/engine/eager_plan/tiny_plan.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::eager_plan_test {
namespace {

using namespace corvesta::eager_plan;

// runtime_physics("ee_mumu", "e+ e- > mu+ mu-", helicity_count=1) of the
// test-side generator.
const char* const kPhysics =
    R"json({"color_accuracy":"full","color_components":[{"description":"contracted colour of the whole process","id":"color:singlet","index":0,"kind":"contracted-color"}],"coverage":{"color":"contracted","color_kind":"contracted-color","helicities":"complete","structural_zero_helicity_count":0},"extensions":{},"external_particles":[{"index":0,"label":1,"momentum_components":["E","px","py","pz"],"momentum_slot":0,"particle":"e+","pdg":-11,"role":"initial"},{"index":1,"label":2,"momentum_components":["E","px","py","pz"],"momentum_slot":1,"particle":"e-","pdg":11,"role":"initial"},{"index":2,"label":3,"momentum_components":["E","px","py","pz"],"momentum_slot":2,"particle":"mu+","pdg":-13,"role":"final"},{"index":3,"label":4,"momentum_components":["E","px","py","pz"],"momentum_slot":3,"particle":"mu-","pdg":13,"role":"final"}],"helicities":[{"coefficient":1.0,"computed":true,"id":"hmmmm","index":0,"representative_id":"hmmmm","structural_zero":false,"values":[-1,-1,-1,-1]}],"kind":"pyvorantel-resolved-physics","model_parameters":[],"process":"e+ e- > mu+ mu-","process_id":"ee_mumu","reduction":{"groups":[{"id":"g:0","physical_color_ids":["color:singlet"],"physical_helicity_ids":["hmmmm"],"representative_color_id":"color:singlet","representative_helicity_id":"hmmmm"}],"kind":"contracted-color"},"schema_version":1,"selectors":{"color_flow":false,"contracted_color":false,"helicity":true}})json";

// Holds one consistent set of records for the identity check. The constructor builds a good set,
// and tests then break or extend a single part of their own copy. A new rule in the check usually
// means the good set has to be extended here first, or the tests that expect success stop at their
// first assertion.
struct Fixture {
    TinyPlan tiny = tiny_plan();
    eager_v3::EagerV3ExecutionManifest manifest;
    std::vector<eager_v3::RetainedEagerTable> retained;
    physics::ProcessPhysics physics;

    Fixture() {
        // The same key stands in the plan, in the manifest below and as `process_id` in
        // `kPhysics`. Change it in one place only and the check refuses, as the "plan key" case
        // shows.
        tiny.plan.process_key = "ee_mumu";
        // Entry 0 is the one that `normalization_ir_id` in the retained metadata table points to.
        // An average factor of 4 gives the normalization 1/4 = 0.25 that the first test expects.
        tiny.plan.canonical_ir_catalog = {R"({"average_factor": 4})"};
        // One bitset made of the single word below. Bit i stands for external label i + 1, so
        // 0b1010, with bits 1 and 3 set, yields labels 2 and 4, and the same word appears in the
        // schema as momentum mask 10.
        tiny.plan.bitset_ranges = {{0, 1}};
        tiny.plan.bitset_words = {0b1010};
        manifest.key = "ee_mumu";
        manifest.process = "e+ e- > mu+ mu-";
        manifest.color_accuracy = "full";
        // Follows the order of `external_particles` in `kPhysics`. The order counts, not just the
        // set of codes: swapping the first two is refused.
        manifest.external_pdg_order = {-11, 11, -13, 13};
        // Has to agree with the plan's decoded counts, and the three currents also fix the row
        // count of the retained currents table below.
        manifest.dag_summary.current_count = 3;
        manifest.dag_summary.source_count = 0;
        manifest.dag_summary.interaction_count = 1;
        // One value per current. Signed and unsigned columns are kept apart because a column's
        // element type is checked as well as its length.
        const std::vector<std::int32_t> zeros(3, 0);
        const std::vector<std::uint32_t> uzeros(3, 0);
        // The refusal cases reach into this list by position: table 1 is `model_parameters`, table
        // 2 is `currents`, and column 5 of the latter is `helicity_ancestry_bitset_id`. Cutting
        // the list to three entries drops the replay tables. Reordering tables or columns here
        // would make those cases break something other than what they name.
        retained = {{"metadata", 1, {{"normalization_ir_id", 1, std::vector<std::uint32_t>{0}}}},
                    {"model_parameters", 0, {{"pdg", 1, std::vector<std::int32_t>{}}}},
                    {"currents",
                     3,
                     {{"particle_id", 1, zeros},
                      {"source_leg_label", 1, uzeros},
                      {"source_helicity", 1, zeros},
                      {"chirality", 1, zeros},
                      {"spin_state_sequence_id", 1, uzeros},
                      {"helicity_ancestry_bitset_id", 1, uzeros}}},
                    // No topology replay: absent metadata, empty payloads.
                    {"lc_replay_metadata",
                     1,
                     {{"present", 1, std::vector<std::uint8_t>{0}},
                      {"replay_kind", 1, std::vector<std::uint8_t>{0}},
                      {"physical_sector_ids_sequence_id", 1, std::vector<std::uint32_t>{kMissing}},
                      {"materialized_sector_ids_sequence_id", 1, std::vector<std::uint32_t>{kMissing}}}},
                    {"lc_replay_partitions", 0, {}},
                    {"lc_replay_members", 0, {}},
                    {"lc_replay_permutations", 0, {}},
                    {"lc_replay_residual_sectors", 0, {}}};
        physics = physics::read_process_physics_json(kPhysics).value();
    }
    // Runs the check on the fixture's current state, so a test changes the records first and calls
    // this afterwards.
    Result<EagerRuntimeIdentity> check() const {
        return check_eager_plan_identity(tiny.plan, retained, manifest, physics);
    }
};

// The good fixture passes, and the derived values are compared with numbers that can be worked out
// by hand from the records above.
TEST(EagerPlanIdentity, SoundRecordsGiveTheIdentity) {
    const Fixture f;
    const auto id = f.check();
    // Stops the test on a refusal and prints its message, since the lines below read through the
    // result.
    ASSERT_TRUE(id.has_value()) << id.error().message;
    // An exact comparison is sound here because 1/4 has an exact binary representation.
    EXPECT_EQ(id->normalization, 0.25);
    // One flag per external particle in their given order, taken from the roles: two initial, then
    // two final.
    EXPECT_EQ(id->external_is_initial, (std::vector<std::uint8_t>{1, 1, 0, 0}));
    ASSERT_EQ(id->momentum_slots.size(), 1u);
    EXPECT_EQ(id->momentum_slots[0].external_labels, (std::vector<std::uint64_t>{2, 4}));
    // Three currents of four components give 12 value components, and the single momentum slot
    // adds four. There are no model parameters to add.
    EXPECT_EQ(id->parameter_count_if_flattened, 12u + 4u);
    EXPECT_NE(id->resolved_physics, nullptr);
    // The replay metadata table has one row whose `present` flag is 0, so the result is an empty
    // option and not a default-filled record.
    EXPECT_FALSE(id->lc_topology_replay_metadata.has_value());
    EXPECT_FALSE(id->color_topology_replay_metadata.has_value());
    EXPECT_TRUE(id->parameter_components.empty());
    EXPECT_EQ(id->amplitude_output_count, 1u);
    // The count is the largest closure amplitude index plus one.
    Fixture more;
    // Two closures now exist, with amplitude indices 0 and 2. The expected count is 2 + 1 = 3, so
    // the unused index 1 still takes up an output and counting closures would give the wrong
    // answer.
    more.tiny.plan.closures.push_back(more.tiny.plan.closures[0]);
    more.tiny.plan.closures.back().amplitude_root_id = 2;
    const auto three = more.check();
    ASSERT_TRUE(three.has_value()) << three.error().message;
    EXPECT_EQ(three->amplitude_output_count, 3u);
}

// Each case makes one change to the good fixture and names the exact error kind and message, so
// rewording a message in the checked code means editing this table too.
TEST(EagerPlanIdentity, Refusals) {
    // `mutate` receives a fixture that has already passed through its constructor, so a case
    // states only its difference from the good records.
    struct Case {
        const char* name;
        std::function<void(Fixture&)> mutate;
        CorvestaErrorKind kind;
        std::string message;
    };
    // Shared by the key, process text, accuracy and PDG order cases: the check reports a single
    // message for these disagreements and doesn't say which field differed.
    const std::string mismatch = "eager plan-v3 identity does not match its manifest and resolved physics";
    // Text is compared exactly, so a trailing space or upper case is enough to refuse. A misspelt
    // factor is a Serialization error, not an Integrity one, and its position is part of the
    // message: in `{"identical_factr": 2}` the name's closing quote is character 18. The `pdg`
    // column of another type is empty, as in the good fixture, so its refusal rests on the type
    // alone and not on a row count.
    const std::vector<Case> cases = {
        {"plan key", [](Fixture& f) { f.tiny.plan.process_key = "ee_ee"; }, CorvestaErrorKind::Integrity, mismatch},
        {"process text", [](Fixture& f) { f.manifest.process = "e+ e- > mu+ mu- "; }, CorvestaErrorKind::Integrity,
         mismatch},
        {"accuracy in upper case", [](Fixture& f) { f.manifest.color_accuracy = "FULL"; }, CorvestaErrorKind::Integrity,
         mismatch},
        {"PDG order", [](Fixture& f) { f.manifest.external_pdg_order = {11, -11, -13, 13}; },
         CorvestaErrorKind::Integrity, mismatch},
        {"no closures", [](Fixture& f) { f.tiny.plan.closures.clear(); }, CorvestaErrorKind::Integrity,
         "eager plan-v3 decoded counts do not match its DAG summary"},
        {"misspelt factor", [](Fixture& f) { f.tiny.plan.canonical_ir_catalog[0] = R"({"identical_factr": 2})"; },
         CorvestaErrorKind::Serialization,
         "could not parse eager runtime normalization canonical IR 0: unknown field `identical_factr`, expected one of "
         "`color_factor`, `global_coupling_factor`, `average_factor`, `identical_factor`, `qcd_coupling_power`, "
         "`electroweak_coupling_power` at line 1 column 18"},
        {"zero identical factor",
         [](Fixture& f) { f.tiny.plan.canonical_ir_catalog[0] = R"({"identical_factor": 0})"; },
         CorvestaErrorKind::Integrity, "invalid eager runtime normalization IR"},
        {"absent IR", [](Fixture& f) { f.tiny.plan.canonical_ir_catalog.clear(); }, CorvestaErrorKind::Integrity,
         "runtime normalization references absent canonical IR 0"},
        {"replay tables missing", [](Fixture& f) { f.retained.resize(3); }, CorvestaErrorKind::Integrity,
         "retained eager table \"lc_replay_metadata\" is absent"},
        {"PDG column longer than the parameter rows",
         [](Fixture& f) { f.retained[1].columns[0].values = std::vector<std::int32_t>{6}; },
         CorvestaErrorKind::Integrity, "retained model-parameter PDGs have the wrong row count"},
        {"PDG column of another type",
         [](Fixture& f) { f.retained[1].columns[0].values = std::vector<std::uint32_t>{}; },
         CorvestaErrorKind::Integrity, "retained eager column model_parameters.pdg is not i32"},
        {"currents column short",
         [](Fixture& f) { f.retained[2].columns[5].values = std::vector<std::uint32_t>{0, 0}; },
         CorvestaErrorKind::Integrity, "retained current metadata has the wrong row count"},
        {"currents column missing", [](Fixture& f) { f.retained[2].columns.pop_back(); }, CorvestaErrorKind::Integrity,
         "retained eager column currents.helicity_ancestry_bitset_id is absent"},
        {"physics parameter absent from the plan",
         [](Fixture& f) {
             // The physics now lists one parameter while the plan side still has none, so the
             // counts are 1 against 0.
             f.physics.model_parameters.push_back({"aEW", physics::ParameterKind::Normalization, 0.1, 0.0, true});
         },
         CorvestaErrorKind::Integrity, "eager runtime and resolved physics parameter counts disagree"},
    };
    // Builds a new fixture for each call, so one case's change can't leak into the next.
    test_support::expect_refusals(cases, [](const Case& c) {
        Fixture f;
        c.mutate(f);
        return f.check();
    });
}

// The exact schema of the fixture's plan, member by member.
TEST(EagerExactSchema, CheckedSchemaOfTheTinyPlan) {
    const Fixture f;
    // A small marker object for the amplitude stage. The builder is expected to place it in the
    // schema as given, which the `amplitude_stage` comparison confirms.
    json::Object stage;
    stage.insert_or_assign("stage_kind", json::Value("amplitude-roots"));
    const auto schema =
        build_checked_eager_exact_schema(f.tiny.plan, f.retained, f.manifest, f.physics, json::Value(stage));
    ASSERT_TRUE(schema.has_value()) << schema.error().message;
    const json::Object& o = *schema->as_object();
    // Collects the keys in the object's own order. Comparing whole vectors checks order as well as
    // presence, so a new top-level member has to be added at its place in the alphabetical list.
    std::vector<std::string> keys;
    for (const auto& m : o.members()) keys.push_back(m.key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"amplitude_stage", "color_topology_replay", "current_storage",
                                        "external_particles", "kind", "lc_topology_replay", "model", "model_parameters",
                                        "momentum_slots", "parameter_layout", "source_fill", "value_storage"}));
    // Serializes one top-level member, so the comparisons below pin member order and number
    // formatting as well as values.
    const auto text = [&](std::string_view key) { return json::to_json(*o.find(key)); };
    EXPECT_EQ(text("kind"), R"("pyvorantel-eager-exact-schema-v1")");
    EXPECT_EQ(text("amplitude_stage"), R"({"stage_kind":"amplitude-roots"})");
    EXPECT_EQ(text("lc_topology_replay"), "null");
    EXPECT_EQ(text("color_topology_replay"), "null");
    EXPECT_EQ(text("model_parameters"), "[]");
    EXPECT_EQ(text("model"), R"({"particles":[]})");
    // The flattened count is the sum of the other three: 0 model parameters + 4 momentum + 12
    // value components = 16.
    EXPECT_EQ(
        text("parameter_layout"),
        R"({"model_parameter_count":0,"momentum_parameter_count":4,"parameter_count_if_flattened":16,"value_component_count":12})");
    // Component ranges are half-open, so 0 to 4 covers four components. The mask 10 is the bitset
    // word 0b1010 in decimal, and the labels are its set bits plus one.
    EXPECT_EQ(
        text("momentum_slots"),
        R"([{"component_start":0,"component_stop":4,"external_labels":[2,4],"momentum_mask":10,"momentum_slot_id":0,"real_valued":true}])");
    // No source record names a current, whatever the current rows' flags say.
    EXPECT_EQ(text("current_storage"),
              R"({"component_count":12,"current_slots":[)"
              R"({"component_start":0,"component_stop":4,"current_id":0,"dimension":4,"is_source":false},)"
              R"({"component_start":4,"component_stop":8,"current_id":1,"dimension":4,"is_source":false},)"
              R"({"component_start":8,"component_stop":12,"current_id":2,"dimension":4,"is_source":false}]})");
    // The ranges join without gaps, each stop being the next start, and the last stop equals the
    // component count. Slots 0 and 1 carry the variant "source" although `is_source` is false for
    // the same currents above: the two members have different origins and needn't agree.
    EXPECT_EQ(
        text("value_storage"),
        R"({"component_count":12,"value_slots":[)"
        R"({"component_start":0,"component_stop":4,"current_id":0,"dimension":4,"value_slot_id":0,"variant":"source"},)"
        R"({"component_start":4,"component_stop":8,"current_id":1,"dimension":4,"value_slot_id":1,"variant":"source"},)"
        R"({"component_start":8,"component_stop":12,"current_id":2,"dimension":4,"value_slot_id":2,"variant":"unpropagated"}]})");
    EXPECT_EQ(text("source_fill"), R"({"source_count":0,"sources":[]})");
    // The schema keeps a subset of the physics record: the particle name and the momentum
    // component names from `kPhysics` don't appear.
    EXPECT_EQ(json::to_json(o.find("external_particles")->as_array()->at(2)),
              R"({"index":2,"label":3,"momentum_slot":2,"pdg":-13,"role":"final"})");

    // The identity check runs first: a plan of another process gives its error.
    Fixture other;
    other.tiny.plan.process_key = "ee_ee";
    const auto refused =
        build_checked_eager_exact_schema(other.tiny.plan, other.retained, other.manifest, other.physics, json::Value());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "eager plan-v3 identity does not match its manifest and resolved physics");
}

// Values the identity can hold that the fixture does not: non-finite
// binary64s, absent options, signed signs, single and structured spin states.
TEST(EagerExactSchema, WritesNullsSignsAndSpinStates) {
    const Fixture f;
    // Starts from a checked identity and edits the copy. The builder called below takes an
    // identity directly, so it can be given values that the fixture's records would not produce.
    EagerRuntimeIdentity id = f.check().value();
    // JSON has no infinity, so the mass of 25 has to come out as null. The two lists are joined by
    // PDG code: 6 has a mass and a parameter name, while 25 has no name and gets null there as
    // well.
    id.particle_masses = {{6, 172.5}, {25, std::numeric_limits<double>::infinity()}};
    id.particle_mass_parameters = {{6, "MT"}};
    // Fields left unset here are part of the test: `contract_version` and `physical_sector_count`
    // are expected as null, the sector lists as empty arrays. The records are copied on
    // assignment, so the permutation has to be complete before it enters the group, the group
    // before it enters `lc`, and `lc` before it enters the identity.
    generic_plan::LcTopologyReplayManifest lc;
    lc.enabled = true;
    lc.mode = "lc";
    lc.replayed_sector_count = 1;
    generic_plan::LcTopologyReplayGroupManifest group;
    // The middle argument is the algorithm. Left absent, it is written as null and its key stays
    // in the object.
    group.proof = generic_plan::LcTopologyReplayProofManifest{"proven", std::nullopt, "ab"};
    generic_plan::LcTopologyReplaySectorPermutationManifest permutation;
    permutation.sector_id = 1;
    // A negative sign has to survive as -1, which an unsigned conversion would turn into a large
    // positive number.
    permutation.sign = -1;
    permutation.weight = std::numeric_limits<double>::quiet_NaN();
    // Non-finite values are replaced element by element, giving [null,0.5], so the array keeps its
    // length and the second entry its position.
    permutation.factor = std::vector<double>{std::numeric_limits<double>::quiet_NaN(), 0.5};
    // The first number of a pair is the representative label and the second the sector label, so
    // {1, 2} is written as representative 1, sector 2.
    permutation.label_permutation = {{1, 2}, {2, 1}};
    group.sector_permutations = {permutation};
    lc.groups = {group};
    id.lc_topology_replay_metadata = lc;
    // Unlike the leading-colour record, this one sets its contract version and physical sector
    // count, which are expected as plain numbers. Its replayed count is left unset and comes out
    // as 0.
    generic_plan::ColorTopologyReplayManifest colour;
    colour.enabled = true;
    colour.mode = "color";
    colour.contract_version = 3;
    colour.color_accuracy = "full";
    colour.physical_sector_count = 2;
    colour.materialized_sector_ids = {0};
    colour.residual_sector_ids = {1};
    id.color_topology_replay_metadata = colour;
    generic_plan::GenericSourceRecordManifest source;
    // Naming current 1 is what turns its `is_source` to true in the current storage checked
    // further down. In the previous test, without source records, the same slot was false.
    source.current_id = 1;
    // Each state is given as helicity, chirality, spin state, while the JSON puts chirality first.
    // A single spin state is written as a bare number and a structured one as an array, so a
    // reader has to accept both forms.
    source.source_ir.states = {{1, -1, generic_plan::GenericSourceSpinStateManifest(std::int32_t{1})},
                               {-1, 1, generic_plan::GenericSourceSpinStateManifest(std::vector<std::int32_t>{1, -1})}};
    source.source_ir.crossing.phase = {1.0, 0.0};
    // Set on the applied crossing only. The crossing inside `source_ir` keeps its default, and the
    // two are compared separately below to show that neither is written in place of the other.
    source.applied_crossing.momentum_transform = generic_plan::GenericMomentumTransform::NegateFourMomentum;
    id.sources = {source};

    const auto schema = build_eager_exact_schema(id, f.tiny.plan, json::Value());
    ASSERT_TRUE(schema.has_value()) << schema.error().message;
    const json::Object& o = *schema->as_object();
    EXPECT_EQ(
        json::to_json(*o.find("model")),
        R"({"particles":[{"mass":172.5,"mass_parameter":"MT","pdg":6},{"mass":null,"mass_parameter":null,"pdg":25}]})");
    EXPECT_EQ(
        json::to_json(*o.find("lc_topology_replay")),
        R"({"contract_version":null,"enabled":true,"groups":[{"active_sector_ids":[],"materialized_sector_id":0,)"
        R"("proof":{"algorithm":null,"digest":"ab","status":"proven"},"representative_sector_id":0,)"
        R"("sector_permutations":[{"factor":[null,0.5],"label_permutation":[{"representative_label":1,"sector_label":2},)"
        R"({"representative_label":2,"sector_label":1}],"sector_id":1,"sign":-1,"weight":null}]}],)"
        R"("materialized_sector_ids":[],"mode":"lc","physical_sector_count":null,"replayed_sector_count":1,"residual_sector_ids":[]})");
    EXPECT_EQ(
        json::to_json(*o.find("color_topology_replay")),
        R"({"color_accuracy":"full","contract_version":3,"enabled":true,"groups":[],"materialized_sector_ids":[0],)"
        R"("mode":"color","physical_sector_count":2,"replayed_sector_count":0,"residual_sector_ids":[1]})");
    // The only source entry, from the record built above.
    const json::Object& entry = *o.find("source_fill")->as_object()->find("sources")->as_array()->at(0).as_object();
    EXPECT_EQ(json::to_json(*entry.find("source_ir")->as_object()->find("states")),
              R"([{"chirality":-1,"helicity":1,"spin_state":1},{"chirality":1,"helicity":-1,"spin_state":[1,-1]}])");
    // Only the phase was set on this crossing. The factors print their default 0 and the transform
    // "identity", so default values are written out and not omitted.
    EXPECT_EQ(
        json::to_json(*entry.find("source_ir")->as_object()->find("crossing")),
        R"({"chirality_factor":0,"helicity_factor":0,"momentum_transform":"identity","phase":[1.0,0.0],"spin_state_factor":0})");
    EXPECT_EQ(json::to_json(*entry.find("applied_crossing")->as_object()->find("momentum_transform")),
              R"("negate-four-momentum")");
    // Pins the number of members of a source entry without listing them. Adding or removing a
    // member changes this number.
    EXPECT_EQ(entry.size(), 27u);
    EXPECT_EQ(*o.find("current_storage")
                   ->as_object()
                   ->find("current_slots")
                   ->as_array()
                   ->at(1)
                   .as_object()
                   ->find("is_source"),
              json::Value(true));

    // Takes a new checked identity, so the replay and source records added above play no part in
    // the refusal.
    EagerRuntimeIdentity wide = f.check().value();
    // With the four momentum components added, the 64-bit sum would wrap round to 3. The builder
    // has to notice this and refuse, not write a small and plausible count.
    wide.value_component_count = UINT64_MAX;
    const auto overflow = build_eager_exact_schema(std::move(wide), f.tiny.plan, json::Value());
    ASSERT_FALSE(overflow.has_value());
    // The kind is Artifact, unlike the Integrity errors for records that disagree: here the
    // identity is accepted and the layout computed from it doesn't fit.
    EXPECT_EQ(overflow.error().kind, CorvestaErrorKind::Artifact);
    EXPECT_EQ(overflow.error().message, "eager exact parameter layout overflows");
}

}  // namespace
}  // namespace corvesta::eager_plan_test
