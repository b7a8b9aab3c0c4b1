// The eager plan identity: the plan, its manifest and the physics must name
// one process; the normalization comes from the plan's IR; the momentum
// slots from the leg bitsets.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/eager_runtime/plan/plan_identity.hpp"
#include "core/physics/physics_json.hpp"
#include "tests/core/eager_runtime/plan/tiny_plan.hpp"

namespace corvesta::eager_plan_test {
namespace {

using namespace corvesta::eager_plan;

// runtime_physics("ee_mumu", "e+ e- > mu+ mu-", helicity_count=1) of the
// test-side generator.
const char* const kPhysics = R"json({"color_accuracy":"full","color_components":[{"description":"contracted colour of the whole process","id":"color:singlet","index":0,"kind":"contracted-color"}],"coverage":{"color":"contracted","color_kind":"contracted-color","helicities":"complete","structural_zero_helicity_count":0},"extensions":{},"external_particles":[{"index":0,"label":1,"momentum_components":["E","px","py","pz"],"momentum_slot":0,"particle":"e+","pdg":-11,"role":"initial"},{"index":1,"label":2,"momentum_components":["E","px","py","pz"],"momentum_slot":1,"particle":"e-","pdg":11,"role":"initial"},{"index":2,"label":3,"momentum_components":["E","px","py","pz"],"momentum_slot":2,"particle":"mu+","pdg":-13,"role":"final"},{"index":3,"label":4,"momentum_components":["E","px","py","pz"],"momentum_slot":3,"particle":"mu-","pdg":13,"role":"final"}],"helicities":[{"coefficient":1.0,"computed":true,"id":"hmmmm","index":0,"representative_id":"hmmmm","structural_zero":false,"values":[-1,-1,-1,-1]}],"kind":"pyvorantel-resolved-physics","model_parameters":[],"process":"e+ e- > mu+ mu-","process_id":"ee_mumu","reduction":{"groups":[{"id":"g:0","physical_color_ids":["color:singlet"],"physical_helicity_ids":["hmmmm"],"representative_color_id":"color:singlet","representative_helicity_id":"hmmmm"}],"kind":"contracted-color"},"schema_version":1,"selectors":{"color_flow":false,"contracted_color":false,"helicity":true}})json";

// A plan, its retained tables, a manifest and a physics record that agree with one another. Tests
// change one part of a fresh fixture and run check again, so a refusal can be traced to that
// change.
struct Fixture {
    TinyPlan tiny = tiny_plan();
    eager_v3::EagerV3ExecutionManifest manifest;
    std::vector<eager_v3::RetainedEagerTable> retained;
    physics::ProcessPhysics physics;

    Fixture() {
        // The same key stands in three places: here, in manifest.key and as process_id in
        // kPhysics. Changing one alone gives the identity mismatch error.
        tiny.plan.process_key = "ee_mumu";
        // Only the average factor is given, and the expected normalization is its inverse, 1 / 4 =
        // 0.25.
        tiny.plan.canonical_ir_catalog = {R"({"average_factor": 4})"};
        // One bitset of one word, starting at word 0. In 0b1010 bits 1 and 3 are set, and the
        // identity reports them as the one-based external labels 2 and 4.
        tiny.plan.bitset_ranges = {{0, 1}};
        tiny.plan.bitset_words = {0b1010};
        manifest.key = "ee_mumu";
        manifest.process = "e+ e- > mu+ mu-";
        manifest.color_accuracy = "full";
        // Must follow the order of external_particles in kPhysics. The same four codes in another
        // order are refused.
        manifest.external_pdg_order = {-11, 11, -13, 13};
        // These counts describe the tiny plan and have to change with it. The three currents also
        // fix the row count of the currents table below.
        manifest.dag_summary.current_count = 3;
        manifest.dag_summary.source_count = 0;
        manifest.dag_summary.interaction_count = 1;
        // One entry for each of the three currents, in a signed and an unsigned version, because a
        // column whose element type differs from the expected one is refused.
        const std::vector<std::int32_t> zeros(3, 0);
        const std::vector<std::uint32_t> uzeros(3, 0);
        // The order of tables and columns matters to the refusal cases, which reach them by index:
        // retained[1] is model_parameters, retained[2] is currents, and its columns[5] is
        // helicity_ancestry_bitset_id. Cutting the list to three tables drops just the replay
        // tables.
        retained = {{"metadata", 1, {{"normalization_ir_id", 1, std::vector<std::uint32_t>{0}}}},
                    {"model_parameters", 0, {{"pdg", 1, std::vector<std::int32_t>{}}}},
                    {"currents", 3,
                     {{"particle_id", 1, zeros}, {"source_leg_label", 1, uzeros}, {"source_helicity", 1, zeros},
                      {"chirality", 1, zeros}, {"spin_state_sequence_id", 1, uzeros},
                      {"helicity_ancestry_bitset_id", 1, uzeros}}},
                    // No topology replay: absent metadata, empty payloads.
                    {"lc_replay_metadata", 1,
                     {{"present", 1, std::vector<std::uint8_t>{0}}, {"replay_kind", 1, std::vector<std::uint8_t>{0}},
                      {"physical_sector_ids_sequence_id", 1, std::vector<std::uint32_t>{kMissing}},
                      {"materialized_sector_ids_sequence_id", 1, std::vector<std::uint32_t>{kMissing}}}},
                    {"lc_replay_partitions", 0, {}},
                    {"lc_replay_members", 0, {}},
                    {"lc_replay_permutations", 0, {}},
                    {"lc_replay_residual_sectors", 0, {}}};
        physics = physics::read_process_physics_json(kPhysics).value();
    }
    // Reads the members as they are at the time of the call, so changes made after construction
    // take effect.
    Result<EagerRuntimeIdentity> check() const { return check_eager_plan_identity(tiny.plan, retained, manifest, physics); }
};

TEST(EagerPlanIdentity, SoundRecordsGiveTheIdentity) {
    const Fixture f;
    const auto id = f.check();
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_EQ(id->normalization, 0.25);
    // One flag for each external particle in physics order: the two beams have the role initial,
    // the two muons final.
    EXPECT_EQ(id->external_is_initial, (std::vector<std::uint8_t>{1, 1, 0, 0}));
    ASSERT_EQ(id->momentum_slots.size(), 1u);
    EXPECT_EQ(id->momentum_slots[0].external_labels, (std::vector<std::uint64_t>{2, 4}));
    EXPECT_EQ(id->parameter_count_if_flattened, 12u + 4u);
    EXPECT_NE(id->resolved_physics, nullptr);
    // The replay metadata row has present set to 0, so the table exists but yields no replay.
    // Leaving the table out altogether is an error, as a case below shows.
    EXPECT_FALSE(id->lc_topology_replay_metadata.has_value());
    EXPECT_FALSE(id->color_topology_replay_metadata.has_value());
    EXPECT_TRUE(id->parameter_components.empty());
    EXPECT_EQ(id->amplitude_output_count, 1u);
    // The count is the largest closure amplitude index plus one.
    Fixture more;
    // The copied closure is moved to amplitude 2 while amplitude 1 has none. The result is 2 + 1 =
    // 3, so gaps are counted, and the check still passes with the manifest's DAG summary
    // unchanged.
    more.tiny.plan.closures.push_back(more.tiny.plan.closures[0]);
    more.tiny.plan.closures.back().amplitude_root_id = 2;
    const auto three = more.check();
    ASSERT_TRUE(three.has_value()) << three.error().message;
    EXPECT_EQ(three->amplitude_output_count, 3u);
}

TEST(EagerPlanIdentity, Refusals) {
    // One refusal: the name shown in failures, the single change to a sound fixture, and the error
    // kind and full message expected.
    struct Case {
        const char* name;
        std::function<void(Fixture&)> mutate;
        CorvestaErrorKind kind;
        std::string message;
    };
    // Shared by the cases where key, process text, accuracy or PDG order disagree. The message
    // does not say which one, so the case name has to.
    const std::string mismatch = "eager plan-v3 identity does not match its manifest and resolved physics";
    // Text is compared exactly: a trailing space in the process or "FULL" for "full" is enough to
    // refuse. In the misspelt factor, the brace and opening quote take columns 1 and 2 and the 15
    // letters of the name columns 3 to 17, so the reported column 18 is the closing quote. The row
    // count cases put one PDG against no parameter rows, and two values against three currents.
    const std::vector<Case> cases = {
        {"plan key", [](Fixture& f) { f.tiny.plan.process_key = "ee_ee"; }, CorvestaErrorKind::Integrity, mismatch},
        {"process text", [](Fixture& f) { f.manifest.process = "e+ e- > mu+ mu- "; }, CorvestaErrorKind::Integrity, mismatch},
        {"accuracy in upper case", [](Fixture& f) { f.manifest.color_accuracy = "FULL"; }, CorvestaErrorKind::Integrity,
         mismatch},
        {"PDG order", [](Fixture& f) { f.manifest.external_pdg_order = {11, -11, -13, 13}; }, CorvestaErrorKind::Integrity,
         mismatch},
        {"no closures", [](Fixture& f) { f.tiny.plan.closures.clear(); }, CorvestaErrorKind::Integrity,
         "eager plan-v3 decoded counts do not match its DAG summary"},
        {"misspelt factor",
         [](Fixture& f) { f.tiny.plan.canonical_ir_catalog[0] = R"({"identical_factr": 2})"; },
         CorvestaErrorKind::Serialization,
         "could not parse eager runtime normalization canonical IR 0: unknown field `identical_factr`, expected one of "
         "`color_factor`, `global_coupling_factor`, `average_factor`, `identical_factor`, `qcd_coupling_power`, "
         "`electroweak_coupling_power` at line 1 column 18"},
        {"zero identical factor", [](Fixture& f) { f.tiny.plan.canonical_ir_catalog[0] = R"({"identical_factor": 0})"; },
         CorvestaErrorKind::Integrity, "invalid eager runtime normalization IR"},
        {"absent IR", [](Fixture& f) { f.tiny.plan.canonical_ir_catalog.clear(); }, CorvestaErrorKind::Integrity,
         "runtime normalization references absent canonical IR 0"},
        {"replay tables missing", [](Fixture& f) { f.retained.resize(3); }, CorvestaErrorKind::Integrity,
         "retained eager table \"lc_replay_metadata\" is absent"},
        {"PDG column longer than the parameter rows",
         [](Fixture& f) { f.retained[1].columns[0].values = std::vector<std::int32_t>{6}; }, CorvestaErrorKind::Integrity,
         "retained model-parameter PDGs have the wrong row count"},
        {"PDG column of another type",
         [](Fixture& f) { f.retained[1].columns[0].values = std::vector<std::uint32_t>{}; }, CorvestaErrorKind::Integrity,
         "retained eager column model_parameters.pdg is not i32"},
        {"currents column short",
         [](Fixture& f) { f.retained[2].columns[5].values = std::vector<std::uint32_t>{0, 0}; },
         CorvestaErrorKind::Integrity, "retained current metadata has the wrong row count"},
        {"currents column missing", [](Fixture& f) { f.retained[2].columns.pop_back(); }, CorvestaErrorKind::Integrity,
         "retained eager column currents.helicity_ancestry_bitset_id is absent"},
        {"physics parameter absent from the plan",
         [](Fixture& f) { f.physics.model_parameters.push_back({"aEW", physics::ParameterKind::Normalization, 0.1, 0.0, true}); },
         CorvestaErrorKind::Integrity, "eager runtime and resolved physics parameter counts disagree"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps one mutation from leaking into the next.
        Fixture f;
        c.mutate(f);
        const auto r = f.check();
        // Has to stop here on an unexpected success, because the lines below read the error. It
        // ends the whole test, so later cases do not run, whereas a wrong kind or message lets the
        // loop go on.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
}

}  // namespace
}  // namespace corvesta::eager_plan_test
