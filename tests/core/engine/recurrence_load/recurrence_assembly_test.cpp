// The assembly of a recurrence runtime's lane inputs in the small artifact of
// recurrence_world.hpp: a manifest and a physics record written here for the
// fixture plan (two gluon-like vector sources, the first leg final and the
// second initial, one LC flow, one resolved helicity), then one change per
// case and the step that must notice it.
#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <random>
#include <utility>

#include "core/engine/recurrence_load/recurrence_assembly.hpp"
#include "core/engine/recurrence_load/recurrence_payloads.hpp"
#include "tests/core/engine/recurrence_load/recurrence_world.hpp"
#include "tests/core/recurrence/color/color_fixtures.hpp"

namespace corvesta::test_container {
namespace {

// Checks how a manifest, a physics record and the payloads of an artifact are combined into lane
// inputs, and how a disagreement among them is reported. AssemblyWorld starts from records that
// agree with the fixture plan; a table row changes one of them, then assemble() copies the request
// fields and runs the assembler. ColourWorld adds a contracted-colour payload with a summary
// derived from its own bytes, which can be loaded directly or through the assembly. Changes must
// be made before assemble() or load(), since these read the world as it stands when called.
RecurrenceSourceTemplate vector_template() {
    RecurrenceSourceTemplate t;
    t.source_template_id = 0;
    t.dimension = 4;
    t.helicity = 1;
    t.spin_state = 1;
    t.source_ir.identity.pdg_label = 21;
    t.source_ir.identity.anti_pdg_label = 21;
    t.source_ir.statistics = GenericSourceStatistics::Boson;
    t.source_ir.wavefunction_family = GenericWavefunctionFamily::Vector;
    t.source_ir.component_dimension = 4;
    // On an initial leg the crossing turns helicity 1 and spin state 1 into -1; a final leg keeps
    // the template values. The fixture has one leg of each sort, so a single template gives both
    // signs.
    t.crossing = {GenericMomentumTransform::NegateFourMomentum, -1, 1, -1, {1.0, 0.0}};
    return t;
}

// Takes its arguments in a different order from the record: kind comes last here, so plain
// couplings can leave it out, but second in the record. A complex parameter is two such entries
// that share a runtime_name, one marked "real" and one "imag".
RecurrenceRuntimeParameter parameter(std::string name, std::uint32_t index, double value,
                                     std::optional<std::string> runtime_name = std::nullopt,
                                     std::optional<std::string> component = std::nullopt,
                                     std::string kind = "coupling") {
    return {std::move(name), std::move(kind), index, value, std::move(runtime_name), std::move(component)};
}

// Holds the two records that cases edit in place. As constructed they pass assembly, so a refusal
// in a test comes from the change made by that test.
struct AssemblyWorld : World {
    RecurrenceExecutionManifest manifest;
    physics::ProcessPhysics physics;

    AssemblyWorld() {
        manifest.key = ids.process_id;
        manifest.process = "g g > g g";
        manifest.color_accuracy = "lc";
        // One code per external source of the plan. The count is checked against the plan, and a
        // third code is refused.
        manifest.external_pdg_order = {21, 21};
        manifest.compiled_model_digest = ids.compiled_model_digest;
        manifest.recurrence_template_catalog_digest = ids.recurrence_template_catalog_digest;
        manifest.prepared_kernel_pack_digest = ids.prepared_kernel_pack_digest;
        manifest.direct_template_catalog_digest = ids.direct_template_catalog_digest;
        manifest.kernel_pack = {"model/eager-kernel-pack.json", "model/eager-kernels"};
        // The payload root is created on disk, while the pack manifest named beside it is neither
        // written nor declared. Assembly succeeds without it as long as no derived parameter is
        // listed.
        fs::create_directories(root / "model/eager-kernels");
        RecurrenceRuntimeMetadata& m = manifest.runtime_metadata;
        m.public_color_flows = {{"f0", 0, 0}};
        // The plain parameter g takes index 0, and the complex w takes index 1 for its real part
        // and 2 for its imaginary part. Several cases below address these entries by position.
        m.runtime_parameters = {parameter("g", 0, 1.25), parameter("w_re", 1, 0.5, "w", "real"),
                                parameter("w_im", 2, -0.25, "w", "imag")};
        // Each entry is a real and imaginary pair, and their number must equal the three prepared
        // parameters of the plan. The third pair has no runtime parameter behind it and is there
        // to complete the count.
        m.prepared_parameter_defaults = {{1.25, 0.0}, {0.5, -0.25}, {0.0, 0.0}};
        // Links runtime parameters to prepared slots, with the component as the last number: g
        // feeds the real part of slot 0, and entries 1 and 2 feed the real and imaginary parts of
        // slot 1.
        m.parameter_projection = {{0, "g", 0, 0, 0}, {1, "w", 1, 1, 0}, {2, "w", 1, 1, 1}};
        m.source_templates = {vector_template()};
        m.external_legs = {{0, 1, 21, 21, false}, {1, 2, 21, 21, true}};
        m.particle_masses = {{21, 0.0}};
        // The factors combine as 3 * 9 / (4 * 2) = 3.375. The values 4 and 2 are divisors, which
        // is why a zero average factor is refused as not finite.
        m.normalization = {"lc", 9.0, 4.0, 2.0, 3.0, 2, std::nullopt, true, "local"};

        physics.process_id = ids.process_id;
        physics.external_particles.resize(2);
        physics.external_particles[0].pdg = 21;
        physics.external_particles[0].role = physics::ParticleRole::Final;
        physics.external_particles[1].pdg = 21;
        physics.external_particles[1].role = physics::ParticleRole::Initial;
        // The resolved helicity of the plan is (1, -1): the final leg keeps 1 and the initial leg
        // is flipped. It must match exactly one physics row, here row 1. If both rows held (1, -1)
        // there would be two matches, and with (1, 1) and (-1, -1) none; both are refused.
        physics.helicities.resize(2);
        physics.helicities[0].values = {1, 1};
        physics.helicities[1].values = {1, -1};
        physics.color_components = {physics::LcColorFlow{"f0", 0, {1, 2}, true, "f0", 1.0}};
    }

    Result<ProcessBoundRecurrenceSchedule> reopen() { return open(); }

    // Copies the descriptors currently held by the world into the manifest. It runs on each
    // assemble(), so a change to the world is picked up, while a direct edit of these five plan
    // fields in the manifest would be overwritten.
    void sync_request() {
        manifest.plan.runtime_schedule = container;
        manifest.plan.process_binding = ids.binding;
        manifest.plan.inspection_summary.runtime_container_member = member;
        manifest.plan.inspection_summary.color_projection_certificate = certificate;
        manifest.plan.helicity_dispatch = dispatch;
    }

    // The artifact is loaded here and not in the constructor, so files and declarations that a
    // test adds beforehand are part of it.
    Result<RecurrenceLanePreparation> assemble() {
        sync_request();
        return assemble_artifact_recurrence_runtime(loaded(), root / "processes/p", manifest, physics);
    }
};

TEST(RecurrenceAssembly, BuildsTheLaneInputsOfTheFixtureProcess) {
    AssemblyWorld w;
    const auto prepared = w.assemble();
    // The streamed error text is evaluated only when the assertion fails, so error() is not called
    // on a successful result.
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    const RecurrenceCommonRuntime& c = prepared->inputs.common;
    EXPECT_EQ(c.stage_count, 2u);
    // Exact comparison works because 27 / 8 has an exact binary representation.
    EXPECT_EQ(c.normalization, 3.0 * 9.0 / (4.0 * 2.0));
    EXPECT_EQ(c.qcd_coupling_power, 2u);
    EXPECT_EQ(c.parameter_values, (std::vector<double>{1.25, 0.5, -0.25}));
    // The slots are indices into parameter_values: w reads 0.5 at index 1 and -0.25 at index 2.
    EXPECT_EQ(c.parameter_slots.at("w"), (RuntimeParameterSlots{1, 2}));
    EXPECT_EQ(c.initial_state, (std::vector<bool>{false, true}));
    EXPECT_EQ(prepared->public_flow_bindings, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(prepared->helicity_mapping, (std::vector<std::uint64_t>{1}));
    // Both sources share one dispatch domain in this plan, each under its own key.
    ASSERT_EQ(prepared->inputs.source_domains.size(), 1u);
    EXPECT_EQ(prepared->inputs.source_domains[0].size(), 2u);
    EXPECT_EQ(prepared->inputs.prepared_bindings.size(), 3u);
    // The manifest refers to no color contraction and lists no parameter of the derived kind, so
    // both optional results stay empty.
    EXPECT_FALSE(prepared->color_contraction.has_value());
    EXPECT_FALSE(c.derived_parameters.has_value());
}

// One row of the disagreement table. The mutation receives a freshly built world before assembly;
// the expected kind and message describe the first refusal that the assembler returns.
struct AssemblyCase {
    const char* name;
    std::function<void(AssemblyWorld&)> mutate;
    // Ignored for accepted rows, which carry K::Internal as filler.
    K kind;
    const char* message;  // nullptr: accepted; a Security message is matched as a part, a
                          // Serialization one as a prefix
};

// Returns a reference into the manifest of the world, so an assignment through it changes what
// assemble() reads. Both sources use this one template, so an edit affects both legs.
RecurrenceSourceTemplate& source_template(AssemblyWorld& w) { return w.manifest.runtime_metadata.source_templates[0]; }
RecurrenceRuntimeMetadata& metadata(AssemblyWorld& w) { return w.manifest.runtime_metadata; }

// Rows change as little as possible, so that the checks ahead of the intended one still pass.
// Where an early check would hide a later one, the row also repairs what the early check looks at.
TEST(RecurrenceAssembly, EveryDisagreementIsNamedByTheStepThatSeesIt) {
    // NaN compares unequal to 0.0, so a NaN mass counts as massive and needs a mass slot. Negative
    // zero compares equal to 0.0 and is accepted as massless.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Two rows sit on integer limits. Component 255 is the largest value that fits in u8 and is
    // accepted, while 256 is refused. Flipping the lowest 32-bit helicity, -2147483648, would give
    // 2147483648, one more than the type can hold, so the crossing has to detect it.
    const std::vector<AssemblyCase> table = {
        // runtime parameters
        {"repeated plain name",
         [](AssemblyWorld& w) { metadata(w).runtime_parameters.push_back(parameter("g", 3, 0)); }, K::Integrity,
         "recurrence runtime parameter names are not unique"},
        {"component spelled Real",
         [](AssemblyWorld& w) { metadata(w).runtime_parameters[1].complex_component = "Real"; }, K::Integrity,
         "recurrence complex parameter lacks component metadata"},
        {"component absent", [](AssemblyWorld& w) { metadata(w).runtime_parameters[1].complex_component.reset(); },
         K::Integrity, "recurrence complex parameter lacks component metadata"},
        {"component twice", [](AssemblyWorld& w) { metadata(w).runtime_parameters[2].complex_component = "real"; },
         K::Integrity, "recurrence complex parameter repeats a component"},
        {"imaginary component alone",
         [](AssemblyWorld& w) { metadata(w).runtime_parameters.erase(metadata(w).runtime_parameters.begin() + 1); },
         K::Integrity, "recurrence complex parameter lacks a real component"},
        {"complex name of a plain one",
         [](AssemblyWorld& w) {
             // Both halves are renamed so that they still form a complete real and imaginary pair.
             // What remains is the clash with the plain parameter g.
             metadata(w).runtime_parameters[1].runtime_name = "g";
             metadata(w).runtime_parameters[2].runtime_name = "g";
         },
         K::Integrity, "recurrence runtime parameter names conflict"},
        {"non-finite default", [nan](AssemblyWorld& w) { metadata(w).prepared_parameter_defaults[2][1] = nan; },
         K::Integrity, "recurrence prepared parameter defaults are not finite"},
        {"one default short", [](AssemblyWorld& w) { metadata(w).prepared_parameter_defaults.pop_back(); },
         K::Integrity, "recurrence prepared defaults do not match the direct plan"},
        {"component 255", [](AssemblyWorld& w) { metadata(w).parameter_projection[2].component = 255; }, K::Internal,
         nullptr},
        {"component 256", [](AssemblyWorld& w) { metadata(w).parameter_projection[2].component = 256; }, K::Artifact,
         "recurrence parameter component exceeds u8"},
        // SourceIR
        {"template of another particle", [](AssemblyWorld& w) { source_template(w).source_ir.identity.pdg_label = 22; },
         K::Integrity, "recurrence SourceIR particle disagrees with its external leg"},
        {"template renumbered", [](AssemblyWorld& w) { source_template(w).source_template_id = 5; }, K::Integrity,
         "recurrence direct plan references an absent SourceIR template"},
        {"leg renumbered", [](AssemblyWorld& w) { metadata(w).external_legs[0].source_slot = 7; }, K::Integrity,
         "recurrence direct source references an absent external leg"},
        {"initial leg not flipped", [](AssemblyWorld& w) { source_template(w).crossing.spin_state_factor = 1; },
         K::Integrity, "recurrence direct source spin class disagrees with crossed SourceIR metadata"},
        {"crossed helicity overflows",
         [](AssemblyWorld& w) { source_template(w).helicity = std::numeric_limits<std::int32_t>::min(); }, K::Integrity,
         "recurrence source helicity overflows"},
        {"ghost family",
         [](AssemblyWorld& w) { source_template(w).source_ir.wavefunction_family = GenericWavefunctionFamily::Ghost; },
         K::Compatibility, "Direct-Arena recurrence does not yet support ghost or auxiliary external sources"},
        {"scalar of four components",
         [](AssemblyWorld& w) { source_template(w).source_ir.wavefunction_family = GenericWavefunctionFamily::Scalar; },
         K::Integrity, "recurrence SourceIR statistics, family, and component dimension are incompatible"},
        {"massive without a slot", [](AssemblyWorld& w) { metadata(w).particle_masses[0].mass = 0.5; },
         K::Compatibility, "massive recurrence SourceIR has no prepared mass-parameter slot"},
        {"NaN mass without a slot", [nan](AssemblyWorld& w) { metadata(w).particle_masses[0].mass = nan; },
         K::Compatibility, "massive recurrence SourceIR has no prepared mass-parameter slot"},
        {"negative zero mass", [](AssemblyWorld& w) { metadata(w).particle_masses[0].mass = -0.0; }, K::Internal,
         nullptr},
        {"mass parameter unknown", [](AssemblyWorld& w) { source_template(w).source_ir.mass_parameter = "mg"; },
         K::Integrity, "recurrence source mass parameter mg has no runtime projection"},
        {"mass parameter without a real projection",
         [](AssemblyWorld& w) {
             // The mass parameter exists, but its only projection now feeds an imaginary part, and
             // a mass needs a real one.
             source_template(w).source_ir.mass_parameter = "g";
             metadata(w).parameter_projection[0].component = 1;
         },
         K::Integrity, "recurrence source mass parameter has no real prepared projection"},
        {"mass projection of another name",
         [](AssemblyWorld& w) {
             // The error differs from the one for a missing projection: the entry is still found
             // as the real projection of g, and its runtime name is compared afterwards.
             source_template(w).source_ir.mass_parameter = "g";
             metadata(w).parameter_projection[0].runtime_name = "h";
         },
         K::Integrity, "recurrence source mass projection is not its real component"},
        {"mass projection without a prepared slot",
         [](AssemblyWorld& w) {
             // The projection is otherwise intact, and having no prepared slot is reported as a
             // compatibility error, unlike the malformed projections around it.
             source_template(w).source_ir.mass_parameter = "g";
             metadata(w).parameter_projection[0].prepared_parameter_id.reset();
         },
         K::Compatibility, "recurrence source mass parameter g has no prepared parameter slot"},
        {"mass projection beyond the plan",
         [](AssemblyWorld& w) {
             // The plan has three prepared parameters, so valid slots are 0 to 2 and 3 is the
             // first one past the end.
             source_template(w).source_ir.mass_parameter = "g";
             metadata(w).parameter_projection[0].prepared_parameter_id = 3;
         },
         K::Integrity, "recurrence source mass prepared slot exceeds the direct plan"},
        // normalization and external domain
        {"couplings outside the kernels",
         [](AssemblyWorld& w) { metadata(w).normalization.couplings_in_stage_evaluators = false; }, K::Compatibility,
         "recurrence execution requires local vertex couplings in prepared kernel calls"},
        {"zero average factor", [](AssemblyWorld& w) { metadata(w).normalization.average_factor = 0.0; }, K::Integrity,
         "recurrence runtime normalization is not finite"},
        {"NaN global coupling", [nan](AssemblyWorld& w) { metadata(w).normalization.global_coupling_factor = nan; },
         K::Integrity, "recurrence runtime normalization is not finite"},
        {"three PDG codes", [](AssemblyWorld& w) { w.manifest.external_pdg_order.push_back(21); }, K::Integrity,
         "recurrence direct plan external-source count disagrees with process metadata"},
        {"three physics particles", [](AssemblyWorld& w) { w.physics.external_particles.emplace_back(); }, K::Integrity,
         "recurrence common runtime external domain disagrees with its plan"},
        // payload root, companion, derived parameters
        {"payload root escapes", [](AssemblyWorld& w) { w.manifest.kernel_pack.payload_root = "../x"; }, K::Security,
         "recurrence prepared kernel payload root"},
        {"helicity-selector companion", [](AssemblyWorld& w) { w.manifest.helicity_selector_companion.emplace(); },
         K::Integrity,
         "recurrence helicity-selector companion requires complete helicity and contracted-color coverage"},
        {"derived parameter reads the pack",
         [](AssemblyWorld& w) {
             // A parameter of the derived kind makes the assembly open the kernel-pack manifest.
             // Nothing has declared that file, so the inventory lookup refuses it.
             metadata(w).runtime_parameters.push_back(
                 parameter("d", 3, 0.0, std::nullopt, std::nullopt, "derived_parameter_component"));
         },
         K::Security, "is not a declared payload"},
        {"pack manifest of the wrong role",
         [](AssemblyWorld& w) {
             // The derived parameter is needed to have the pack manifest looked at; without it the
             // wrong role would go unnoticed.
             metadata(w).runtime_parameters.push_back(
                 parameter("d", 3, 0.0, std::nullopt, std::nullopt, "derived_parameter_component"));
             // The content plays no part in this row, because the role is checked before the file
             // is parsed.
             const std::vector<std::uint8_t> pack = {'{', '}'};
             write_bytes(w.root / "model/eager-kernel-pack.json", pack);
             w.declare("model/eager-kernel-pack.json", pack, std::nullopt);
         },
         K::Security, "recurrence kernel-pack manifest is not an evaluator-manifest payload"},
        {"pack manifest path escapes",
         [](AssemblyWorld& w) {
             // Without a derived parameter the bad manifest path would not be reached. The payload
             // root is different: its own row above is refused with no such parameter.
             metadata(w).runtime_parameters.push_back(
                 parameter("d", 3, 0.0, std::nullopt, std::nullopt, "derived_parameter_component"));
             w.manifest.kernel_pack.manifest_path = "../pack.json";
         },
         K::Security, "recurrence prepared kernel-pack manifest path"},
        {"pack manifest that is not a pack",
         [](AssemblyWorld& w) {
             metadata(w).runtime_parameters.push_back(
                 parameter("d", 3, 0.0, std::nullopt, std::nullopt, "derived_parameter_component"));
             // An empty JSON object is well-formed, so the failure comes from the first required
             // field that is missing and not from the JSON syntax.
             const std::vector<std::uint8_t> pack = {'{', '}'};
             write_bytes(w.root / "model/eager-kernel-pack.json", pack);
             // The role is set on the inventory entry that declare() hands back. With path,
             // declaration and role all in order, the parser is reached.
             w.declare("model/eager-kernel-pack.json", pack, std::nullopt).role =
                 artifact::PayloadRole::EvaluatorManifest;
         },
         K::Serialization, "could not parse recurrence prepared kernel pack: missing field"},
        // public axes
        {"flow of another id", [](AssemblyWorld& w) { metadata(w).public_color_flows[0].public_id = "f1"; },
         K::Integrity, "recurrence public color-flow binding order disagrees with physics.json"},
        {"contracted physics component",
         [](AssemblyWorld& w) { w.physics.color_components = {physics::ContractedColor{"f0", 0, "all"}}; },
         K::Integrity, "recurrence public color-flow binding references a non-LC component"},
        {"flow beyond the sectors", [](AssemblyWorld& w) { metadata(w).public_color_flows[0].target_sector_id = 1; },
         K::Integrity, "recurrence public color-flow target is absent or repeated in the direct plan"},
        {"replay target served twice",
         [](AssemblyWorld& w) {
             // The second flow gets a matching physics component, so order and coverage agree and
             // only the shared sector 0 is left to refuse. A topology-replay plan wants each
             // target once, whereas an all-flow-union plan lets flows share one.
             metadata(w).public_color_flows.push_back({"f1", 0, 0});
             w.physics.color_components.push_back(physics::LcColorFlow{"f1", 1, {2, 1}, true, "f1", 1.0});
         },
         K::Integrity, "recurrence public color-flow target is absent or repeated in the direct plan"},
        {"no public flow", [](AssemblyWorld& w) { metadata(w).public_color_flows.clear(); }, K::Integrity,
         "recurrence public color-flow bindings do not cover the physics axis"},
        {"helicity listed twice", [](AssemblyWorld& w) { w.physics.helicities[0].values = {1, -1}; }, K::Integrity,
         "recurrence resolved helicity 0 maps to 2 physics helicities"},
        {"helicity absent", [](AssemblyWorld& w) { w.physics.helicities[1].values = {-1, -1}; }, K::Integrity,
         "recurrence resolved helicity 0 maps to 0 physics helicities"},
    };
    for (const AssemblyCase& c : table) {
        SCOPED_TRACE(c.name);
        // A new world for each row keeps one mutation from leaking into the next.
        AssemblyWorld w;
        c.mutate(w);
        const auto prepared = w.assemble();
        if (c.message == nullptr) {
            EXPECT_TRUE(prepared.has_value()) << prepared.error().message;
            continue;
        }
        // A fatal assertion is needed because the lines below read error(), which requires a
        // failed result. It also ends the whole test, so later rows do not run; the scoped trace
        // names the row that stopped it.
        ASSERT_FALSE(prepared.has_value());
        EXPECT_EQ(prepared.error().kind, c.kind) << prepared.error().message;
        // A Serialization message goes on with details from the parser, so just its start is
        // fixed. The expected Security text can sit further in, such as "is not a declared
        // payload", and is searched for anywhere.
        if (c.kind == K::Serialization)
            EXPECT_TRUE(prepared.error().message.starts_with(c.message)) << prepared.error().message;
        else if (c.kind == K::Security)
            EXPECT_NE(prepared.error().message.find(c.message), std::string::npos) << prepared.error().message;
        else EXPECT_EQ(prepared.error().message, c.message);
    }
}

TEST(RecurrenceAssembly, MassMapsTakeTheLastListedMassAndARuntimeMassParameterOverAll) {
    AssemblyWorld w;
    // Particle 22 is listed twice, with 1.0 and then 2.0, and the later entry wins. The result is
    // a map ordered by PDG code, so -11 comes first.
    metadata(w).particle_masses = {{22, 1.0}, {21, 0.0}, {22, 2.0}, {-11, 3.0}};
    auto prepared = w.assemble();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    EXPECT_EQ(prepared->inputs.common.masses, (std::map<std::int32_t, double>{{-11, 3.0}, {21, 0.0}, {22, 2.0}}));
    EXPECT_TRUE(prepared->inputs.common.mass_parameters.empty());

    // The same world is assembled again with one more setting. The mass of particle 21 now comes
    // from the runtime value of g, 1.25, in place of the listed 0.0.
    source_template(w).source_ir.mass_parameter = "g";
    prepared = w.assemble();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    EXPECT_EQ(prepared->inputs.common.masses.at(21), 1.25);
    EXPECT_EQ(prepared->inputs.common.mass_parameters, (std::map<std::int32_t, std::string>{{21, "g"}}));
    const SourceSemantics& s = prepared->inputs.source_domains[0][0].semantics;
    // Slot 0 is a real slot, taken from the projection of g, and must stay distinct from an absent
    // one; hence the comparison with an optional.
    EXPECT_EQ(s.mass_slot, std::optional<std::uint32_t>(0));
}

TEST(RecurrenceAssembly, AColourContractionThatIncludesItsFactorReplacesTheColourFactor) {
    // With these factors the plain result is 3 * 9 / (4 * 2). Once the contraction carries the
    // colour factor, 9 is replaced by 1 and the result is 3 / 8, so the factor is not applied
    // twice.
    RecurrenceNormalization n{"nlc", 9.0, 4.0, 2.0, 3.0, std::nullopt, std::nullopt, true, "local"};
    EXPECT_EQ(compute_recurrence_normalization(n, std::nullopt)->color_factor, 9.0);
    // A default reference does not claim to include the colour factor, so its presence alone
    // leaves the factor at 9.
    RecurrenceColorContractionReference reference;
    EXPECT_EQ(compute_recurrence_normalization(n, reference)->color_factor, 9.0);
    reference.includes_color_factor = true;
    const auto value = compute_recurrence_normalization(n, reference);
    EXPECT_EQ(value->color_factor, 1.0);
    EXPECT_EQ(value->normalization, 3.0 / 8.0);
}

// A contracted-colour payload of the test-side generator in the
// process directory, declared for the process, and its bounded summary.
struct ColourWorld : AssemblyWorld {
    std::vector<std::uint8_t> bytes;
    // Starts out in agreement with the bytes; cases edit it to create a disagreement.
    RecurrenceColorContractionReference reference;
    // The process that load() declares the payload for. An empty value declares it without an
    // owner, which the loader refuses just like a different process.
    std::optional<std::string> owner;

    // Picks a fixture with or without a factorization and fills the summary from the decoded
    // payload, so the two agree by construction and no counts need to be written out here.
    explicit ColourWorld(bool factorized) {
        bytes = test::color_fixture(factorized ? "sample" : "textbook",
                                    factorized ? "small Klein-four" : "qqbar gg expanded")
                    .bytes();
        const RuntimeColorContraction decoded = *decode_color_contraction_payload(bytes);
        // Relative to the process directory, whereas the inventory entry made in load() uses the
        // path from the artifact root.
        reference.path = "recurrence-color.bin";
        reference.size_bytes = bytes.size();
        reference.sha256 = sha256_hex(bytes);
        // The loader accepts a semantic digest equal to the digest of the bytes; a different one
        // has an error of its own, apart from the size and sha256 mismatch.
        reference.semantic_digest = reference.sha256;
        reference.color_accuracy = decoded.color_accuracy == PayloadColorAccuracy::Nlc ? "nlc" : "full";
        // Turns the storage enumerator into its manifest name. The subtraction relies on
        // enumerators that start at 1 and follow the order of this array.
        reference.storage =
            std::array{"expanded", "repeated", "convolution-kernels"}[std::to_underlying(decoded.storage) - 1];
        reference.includes_color_factor = decoded.includes_color_factor;
        reference.group_count = decoded.group_count;
        reference.sector_count = decoded.sector_count;
        // A sector counts as active when it is its own owner. Owners {0, 0, 2}, for example, give
        // two active sectors, 0 and 2, while sector 1 defers to sector 0.
        for (std::size_t s = 0; s < decoded.sector_owner_ids.size(); ++s)
            reference.active_sector_count += decoded.sector_owner_ids[s] == s ? 1 : 0;
        reference.component_count = decoded.component_count;
        reference.destination_count = decoded.destination_count;
        reference.entry_count = decoded.entry_count;
        reference.logical_entry_count = decoded.logical_entry_count;
        // Filled only when the payload has a factorization, because the loader also compares
        // presence: having one on just one side is a disagreement.
        if (decoded.factorization)
            reference.factorization = RecurrenceColorFactorizationReference{
                "klein-four-walsh", decoded.factorization->rank, decoded.factorization->coset_count};
        owner = ids.process_id;
    }

    // Writes and declares the payload in its usual place whatever process_root says, then calls
    // the loader without the rest of the assembly. The root is a parameter so that a test can pass
    // one outside the artifact.
    Result<RuntimeColorContraction> load(const fs::path& process_root) {
        write_bytes(root / "processes/p/recurrence-color.bin", bytes);
        declare("processes/p/recurrence-color.bin", bytes, owner);
        return load_recurrence_color_contraction_payload(loaded(), process_root, ids.process_id, reference);
    }
};

// Follows the checks from the outside in: the declared path, then owner, size and digests, then
// the decoded counts and names against the summary, and the factorization. The message tells which
// group refused.
TEST(RecurrenceColourPayload, ThePayloadMustMatchItsInventoryEntryDigestsAndBoundedSummary) {
    struct Case {
        const char* name;
        // Chooses the fixture: removing or altering a factorization needs a payload that has one.
        bool factorized;
        std::function<void(ColourWorld&)> mutate;
        K kind;
        const char* message;  // nullptr: accepted
    };
    const char* disagrees = "recurrence color-contraction payload disagrees with execution.json";
    const char* summary = "recurrence color-contraction payload disagrees with its bounded summary";
    const char* factorization = "recurrence color-contraction factorization disagrees with its bounded summary";
    const std::vector<Case> table = {
        {"expanded", false, [](ColourWorld&) {}, K::Internal, nullptr},
        {"Klein-four factorized", true, [](ColourWorld&) {}, K::Internal, nullptr},
        {"undeclared path", false, [](ColourWorld& w) { w.reference.path = "other.bin"; }, K::Security,
         "is not a declared payload"},
        {"no owner", false, [](ColourWorld& w) { w.owner.reset(); }, K::Integrity, disagrees},
        {"another owner", false, [](ColourWorld& w) { w.owner = "q"; }, K::Integrity, disagrees},
        {"declared size", false, [](ColourWorld& w) { ++w.reference.size_bytes; }, K::Integrity, disagrees},
        {"declared digest", false, [](ColourWorld& w) { w.reference.sha256 = std::string(64, 'a'); }, K::Integrity,
         disagrees},
        {"semantic digest", false, [](ColourWorld& w) { w.reference.semantic_digest = std::string(64, 'a'); },
         K::Integrity, "recurrence color-contraction payload digest is inconsistent"},
        {"accuracy in capitals", false,
         [](ColourWorld& w) {
             // Names are compared with case. The accuracy text is plain ASCII, so passing its
             // characters straight to toupper stays within the range that function accepts.
             for (char& c : w.reference.color_accuracy) c = static_cast<char>(std::toupper(c));
         },
         K::Integrity, summary},
        {"storage", false, [](ColourWorld& w) { w.reference.storage = "repeated"; }, K::Integrity, summary},
        {"active sectors", false, [](ColourWorld& w) { ++w.reference.active_sector_count; }, K::Integrity, summary},
        {"logical entries", false, [](ColourWorld& w) { ++w.reference.logical_entry_count; }, K::Integrity, summary},
        {"colour factor flag", false, [](ColourWorld& w) { w.reference.includes_color_factor ^= true; }, K::Integrity,
         summary},
        {"factorization declared only", false,
         [](ColourWorld& w) {
             // The expanded payload holds no factorization, so declaring one is already a mismatch
             // whatever its rank and coset count.
             w.reference.factorization = RecurrenceColorFactorizationReference{"klein-four-walsh", 2, 2};
         },
         K::Integrity, factorization},
        {"factorization held only", true, [](ColourWorld& w) { w.reference.factorization.reset(); }, K::Integrity,
         factorization},
        {"factorization kind", true,
         [](ColourWorld& w) { w.reference.factorization->kind = "elementary-abelian-walsh"; }, K::Integrity,
         factorization},
        {"factorization cosets", true, [](ColourWorld& w) { ++w.reference.factorization->coset_count; }, K::Integrity,
         factorization},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        // The constructor derives a matching summary before the mutation runs, so each row departs
        // from a payload that would load.
        ColourWorld w(c.factorized);
        c.mutate(w);
        const auto loaded = w.load(w.root / "processes/p");
        if (c.message == nullptr) {
            EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
            continue;
        }
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().kind, c.kind) << loaded.error().message;
        if (c.kind == K::Security)
            EXPECT_NE(loaded.error().message.find(c.message), std::string::npos) << loaded.error().message;
        else EXPECT_EQ(loaded.error().message, c.message);
    }
    // The payload is written and declared correctly here; the process root alone lies beside the
    // artifact directory, which must be refused even though the file exists in its proper place.
    ColourWorld outside(false);
    const auto escaped = outside.load(outside.root.parent_path() / "elsewhere");
    ASSERT_FALSE(escaped.has_value());
    EXPECT_EQ(escaped.error().message, "recurrence process root escapes the artifact");
}

TEST(RecurrenceColourPayload, TheAssemblyLoadsTheReferencedPayload) {
    // Writes and declares the payload by hand because load() would call the loader itself. Here
    // the assembly has to find it through the reference in the runtime metadata.
    ColourWorld w(false);
    metadata(w).color_contraction = w.reference;
    write_bytes(w.root / "processes/p/recurrence-color.bin", w.bytes);
    w.declare("processes/p/recurrence-color.bin", w.bytes, w.ids.process_id);
    const auto prepared = w.assemble();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    // This must stop the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(prepared->color_contraction.has_value());
    EXPECT_EQ(prepared->color_contraction->entry_count, w.reference.entry_count);
}

}  // namespace
}  // namespace corvesta::test_container
