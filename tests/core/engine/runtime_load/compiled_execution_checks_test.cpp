// The capability set a compiled manifest's content implies, the portable
// rule over its evaluators, the confinement of its evaluator files and the
// binding of its auxiliary executions, on outlines built here.
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "core/engine/runtime_load/compiled_execution_checks.hpp"
#include "core/engine/runtime_load/evaluator_paths.hpp"

namespace corvesta::runtime_load {
namespace {

constexpr std::string_view kTarnex = "tarnex.application.complex-f64.v1";

// The level and the file name are the two things the tests vary: the level decides the portable
// rule, the path the file confinement. Stage and amplitude evaluators get different paths so that
// each needs its own payload.
evaluator::EvaluatorManifest tarnex_manifest(std::uint8_t level = 2, std::string path = "stage.tnx") {
    evaluator::TarnexApplication t;
    t.runtime_capability = std::string(kTarnex);
    t.optimization_level = level;
    t.application_path = std::move(path);
    return t;
}

// The smallest outline that passes the capability and portable checks: one stage and one amplitude
// evaluator, with the same single capability declared by the outline, by the stage set and by both
// evaluators. Tests start from it and break one thing at a time.
struct Fixture {
    evaluator::GenericStageEvaluatorArtifactsManifest stages;
    CompiledExecutionOutline outline;

    Fixture() {
        stages.required_runtime_capabilities = {std::string(kTarnex)};
        evaluator::GenericSerializedStageEvaluatorManifest stage;
        stage.evaluator = tarnex_manifest();
        stages.stages = {stage};
        stages.amplitude_stage.evaluator = tarnex_manifest(2, "amplitude.tnx");
        outline.key = "gg_gg";
        outline.process = "g g > g g";
        outline.color_accuracy = "lc";
        outline.external_pdg_order = {21, 21, 21, 21};
        outline.required_runtime_capabilities = {std::string(kTarnex)};
        outline.runtime_available = true;
        // The outline points at the fixture's own stage set and does not copy it. A later edit of
        // stages is therefore seen through the outline, copies of the outline share that set, and
        // the fixture must outlive them.
        outline.stage_evaluators = &stages;
    }
};

// Repeats the four identity members of the primary and sets the reduction override, which an
// auxiliary execution must have. It has no evaluators and declares no capabilities, so it passes
// the capability check by itself and adds nothing from its own content.
CompiledExecutionOutline nested_like(const CompiledExecutionOutline& primary) {
    CompiledExecutionOutline n;
    n.key = primary.key;
    n.process = primary.process;
    n.color_accuracy = primary.color_accuracy;
    n.external_pdg_order = primary.external_pdg_order;
    n.has_physics_reduction = true;
    return n;
}

// Success becomes the empty string, so one comparison checks both the verdict and the exact text.
// The error kind is lost on the way; tests that need it look at the status itself.
std::string check_message(const Status& s) { return s ? std::string() : s.error().message; }

TEST(CompiledCapabilitiesTest, DerivedFromContent) {
    Fixture f;
    EXPECT_EQ(check_message(check_execution_capabilities(f.outline)), "");

    // Colour-selector executions imply two identifiers the manifest must declare.
    CompiledExecutionOutline with_selectors = f.outline;
    // The number is the materialized sector of the execution. Its mere presence changes what the
    // outer content implies, while the declared list is still the one from the fixture.
    with_selectors.color_selector_executions.emplace_back(3, nested_like(f.outline));
    EXPECT_EQ(
        check_message(check_execution_capabilities(with_selectors)),
        "execution manifest capabilities [\"tarnex.application.complex-f64.v1\"] do not match evaluator "
        "capabilities {\"corvesta.compiled.color-topology-lanes.v1\", \"corvesta.compiled.runtime-selectors.v1\", "
        "\"tarnex.application.complex-f64.v1\"}");
    // The declared list is in a different order from the set printed in the message above and
    // still passes, so the contents are compared and not the sequence.
    with_selectors.required_runtime_capabilities = {std::string(kTarnex), std::string(kRuntimeSelectorsCapability),
                                                    std::string(kColorTopologyLanesCapability)};
    EXPECT_EQ(check_message(check_execution_capabilities(with_selectors)), "");

    // A nested mismatch is reported before the outer comparison.
    with_selectors.color_selector_executions[0].second.required_runtime_capabilities = {"x"};
    // The outer list is left correct, so the nested execution is the one that fails. It has no
    // evaluators, hence the empty set of implied capabilities.
    EXPECT_EQ(check_message(check_execution_capabilities(with_selectors)),
              "execution manifest capabilities [\"x\"] do not match evaluator capabilities {}");
}

TEST(CompiledCapabilitiesTest, MaterializedHelicityRecurrenceMayOmitItsCapability) {
    Fixture f;
    // A recurrence that is also materialized is accepted both without its capability and with it.
    f.outline.has_helicity_recurrence = true;
    f.outline.has_helicity_materialization = true;
    EXPECT_EQ(check_message(check_execution_capabilities(f.outline)), "");  // the deliberate leniency
    f.outline.required_runtime_capabilities.emplace_back(kHelicityPrimaryRecurrenceCapability);
    EXPECT_EQ(check_message(check_execution_capabilities(f.outline)), "");
    // The leniency covers that one identifier. Another capability which the content does not imply
    // is still refused.
    f.outline.required_runtime_capabilities.emplace_back(kWalshCapability);
    EXPECT_FALSE(check_execution_capabilities(f.outline).has_value());
}

TEST(CompiledCapabilitiesTest, StageSetDeclarations) {
    Fixture f;
    // Once the stage set declares the plane arena, each stage needs the arena metadata, the
    // amplitude stage included. Giving it to the ordinary stage alone leaves the set incomplete.
    f.stages.required_runtime_capabilities.emplace_back(kPlaneArenaCapability);
    f.stages.stages[0].compiled_plane_arena.emplace();  // the amplitude stage still has none
    EXPECT_EQ(check_message(check_execution_capabilities(f.outline)),
              "compiled-plane-arena-v1 capability has incomplete stage metadata");
    // Each case takes a new fixture, since the check returns its first failure and an earlier edit
    // would hide the next one.
    Fixture g;
    g.stages.required_runtime_capabilities.emplace_back(kRuntimeSelectorsCapability);
    EXPECT_EQ(check_message(check_execution_capabilities(g.outline)),
              "compiled runtime-selector capability has no selector metadata");
    Fixture h;
    // The outline's own declaration stays correct, so the message speaks of the stage evaluator
    // set, which is compared with its evaluators separately.
    h.stages.required_runtime_capabilities.clear();
    EXPECT_EQ(check_message(check_execution_capabilities(h.outline)),
              "stage evaluator set capabilities [] do not match evaluator capabilities "
              "{\"tarnex.application.complex-f64.v1\"}");
}

TEST(CompiledCapabilitiesTest, HelicitySumAndColourContractionAdditions) {
    Fixture f;
    auto sum = std::make_shared<CompiledExecutionOutline>(nested_like(f.outline));
    sum->required_runtime_capabilities = {};
    f.outline.helicity_sum_execution = sum;
    f.outline.repeated_block_factorization = "elementary-abelian-walsh";
    f.outline.has_color_contraction_payload = true;
    // The helicity sum, the factorization and the contraction payload set above each change the
    // implied set. The comparison is exact, so this list has to name the three additions beside
    // the evaluator capability, with nothing missing and nothing to spare.
    f.outline.required_runtime_capabilities = {std::string(kTarnex), std::string(kHelicityDualLaneCapability),
                                               std::string(kWalshC2kCapability),
                                               "corvesta.color-contraction.symmetric-group-fft.v1"};
    EXPECT_EQ(check_message(check_execution_capabilities(f.outline)), "");
}

TEST(CompiledPortableRuleTest, CountsCanonicalLeavesOfTheWholeTree) {
    Fixture f;
    // The two leaves are the evaluator of the single stage and that of the amplitude stage.
    EXPECT_EQ(check_portable_evaluator_manifest(f.outline).value(), 2u);
    CompiledExecutionOutline empty;
    // An outline that says its runtime is available must hold at least one evaluator, so a count
    // of zero is an error here. With the flag off, the same empty outline is accepted and the
    // count is simply 0.
    empty.runtime_available = true;
    EXPECT_EQ(check_portable_evaluator_manifest(empty).error().message, kPortableEvaluatorMessage);
    empty.runtime_available = false;
    EXPECT_EQ(check_portable_evaluator_manifest(empty).value(), 0u);
    evaluator::CompiledPlaneArenaStageManifest arena;
    // The leaves of an arena are examined in their own right: a single leaf at level 3 is refused
    // although the descriptor of its stage says 2. The fixture's pointer makes the edit of the
    // amplitude stage visible in the outline.
    arena.leaves.resize(1);
    arena.leaves[0].optimization_level = 3;  // under an O2 stage descriptor
    f.stages.amplitude_stage.compiled_plane_arena = arena;
    EXPECT_EQ(check_portable_evaluator_manifest(f.outline).error().kind, CorvestaErrorKind::Compatibility);
}

TEST(CompiledEvaluatorRootTest, EveryFileIsDeclaredStateUnderTheRoot) {
    Fixture f;
    auto payloads = std::make_shared<artifact::PayloadMap>();
    // Payload paths are relative to the artifact root. With the root /art and the evaluator
    // directory /art/model, the evaluator file stage.tnx has to match the payload model/stage.tnx.
    for (const char* path : {"model/stage.tnx", "model/amplitude.tnx"}) {
        artifact::Payload p;
        p.path = path;
        p.role = artifact::PayloadRole::EvaluatorState;
        payloads->emplace(path, p);
    }
    artifact::LoadedArtifact loaded;
    loaded.root = "/art";
    loaded.payloads = payloads;
    EXPECT_EQ(check_message(check_evaluator_root_inside_artifact(loaded, "/art/model", f.outline)), "");
    EXPECT_EQ(check_message(check_evaluator_root_inside_artifact(loaded, "/elsewhere/model", f.outline)),
              "evaluator root escapes the verified artifact root");
    // The directory /art does lie inside the artifact, so the first rule is met. The evaluator
    // files now resolve to stage.tnx and amplitude.tnx, which are not in the payload map, and the
    // check fails on the missing declaration.
    const Status missing = check_evaluator_root_inside_artifact(loaded, "/art", f.outline);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, CorvestaErrorKind::Security);
    EXPECT_NE(missing.error().message.find("is not a declared loose or packed evaluator payload"), std::string::npos);
}

TEST(AuxiliaryExecutionTest, BindingToThePrimary) {
    Fixture f;
    CompiledExecutionOutline& m = f.outline;
    // A primary without a helicity-sum execution has nothing to bind and passes.
    EXPECT_EQ(check_message(check_helicity_sum_execution(m)), "");
    auto sum = std::make_shared<CompiledExecutionOutline>(nested_like(m));
    sum->color_selector_executions.emplace_back(1, nested_like(m));  // not examined here
    m.helicity_sum_execution = sum;
    EXPECT_EQ(check_message(check_helicity_sum_execution(m)), "");
    // From here on each case replaces the execution with a new one that departs from the valid
    // form in a single respect, so each message can be traced to one rule.
    auto other = std::make_shared<CompiledExecutionOutline>(nested_like(m));
    other->color_accuracy = "nlc";
    m.helicity_sum_execution = other;
    EXPECT_EQ(check_message(check_helicity_sum_execution(m)),
              "compiled helicity-sum execution does not match its primary process contract");
    auto unreduced = std::make_shared<CompiledExecutionOutline>(nested_like(m));
    unreduced->has_physics_reduction = false;
    m.helicity_sum_execution = unreduced;
    EXPECT_EQ(check_message(check_helicity_sum_execution(m)),
              "compiled helicity-sum execution has no reduction override");
    auto materialized = std::make_shared<CompiledExecutionOutline>(nested_like(m));
    materialized->has_helicity_recurrence = materialized->has_helicity_materialization = true;
    m.helicity_sum_execution = materialized;
    EXPECT_EQ(check_message(check_helicity_sum_execution(m)),
              "compiled helicity-sum execution cannot contain helicity materialization");
    auto nested = std::make_shared<CompiledExecutionOutline>(nested_like(m));
    // An auxiliary execution may not bring helicity-selector executions of its own, even when the
    // nested one is well formed.
    nested->helicity_selector_executions.push_back(nested_like(m));
    m.helicity_sum_execution = nested;
    EXPECT_EQ(check_message(check_helicity_sum_execution(m)),
              "compiled helicity-sum execution cannot contain another auxiliary execution");

    CompiledExecutionOutline broken = nested_like(m);
    broken.has_physics_reduction = false;
    // Both entries claim sector 4 and the second also lacks its reduction. The duplicate is what
    // gets reported, so an entry's sector is compared with the earlier ones before its contents
    // are examined.
    m.color_selector_executions = {{4, nested_like(m)}, {4, broken}};
    EXPECT_EQ(check_message(check_color_selector_executions(m)),
              "compiled color-selector executions contain duplicate materialized sector 4");
    // With two different sectors the same broken entry is reached, and its missing reduction is
    // reported.
    m.color_selector_executions = {{4, nested_like(m)}, {5, broken}};
    EXPECT_EQ(check_message(check_color_selector_executions(m)),
              "compiled color-selector execution has no reduction override");
    CompiledExecutionOutline deep = nested_like(m);
    deep.color_selector_executions.emplace_back(9, nested_like(m));
    m.color_selector_executions = {{4, deep}};
    EXPECT_EQ(check_message(check_color_selector_executions(m)),
              "compiled color-selector execution cannot contain auxiliary executions");
    CompiledExecutionOutline foreign = nested_like(m);
    // Three legs against the four of the primary; the other identity members still agree.
    foreign.external_pdg_order = {21, 21, 21};
    m.color_selector_executions = {{4, foreign}};
    EXPECT_EQ(check_message(check_color_selector_executions(m)),
              "compiled color-selector execution does not match its primary process contract");
}

// The helicity-selector executions against their primary, on records built
// here: the rules that need two executions or two numberings of the same
// domains, which the generated artifacts do not have.
manifest_records::ExecutionManifest with_domains(std::vector<helicity_lane::HelicitySelectorDomainManifest> domains,
                                                 std::vector<std::uint64_t> scheduled) {
    // Builds a manifest record with a helicity recurrence, a materialization and a reduction
    // override, so that it can serve as the primary or as the nested execution. The domains
    // argument says which selector domains exist, and scheduled says for which of them a
    // materialized schedule is present.
    manifest_records::ExecutionManifest m;
    m.process = "e+ e- > mu+ mu-";
    m.key = "ee_mumu";
    m.color_accuracy = "full";
    m.external_pdg_order = {-11, 11, -13, 13};
    m.physics_reduction.emplace();
    auto& r = m.runtime_schema.helicity_recurrence.emplace();
    r.selector_domains = std::move(domains);
    auto& materialization = r.materialization.emplace();
    // A schedule entry carries just its domain number here, with its lists left empty; what counts
    // in this test is which domains have an entry.
    for (std::uint64_t d : scheduled) materialization.selector_schedules.push_back({d, {}, {}, false});
    return m;
}

TEST(HelicitySelectorExecutionTest, TwoExecutionsAndARenumberedNestedRuntime) {
    using Mode = generic_plan::GenericHelicitySelectorScheduleMode;
    // Domain 0 is a partial one; 1 and 2 are complete.
    const auto primary = [] {
        // A domain is written as its number, whether it is complete, and its selector pairs.
        // Domains 1 and 2 differ only in the sign of the last pair, and both are scheduled.
        return with_domains({{0, false, {{1, -1}}}, {1, true, {{1, -1}, {2, -1}}}, {2, true, {{1, -1}, {2, 1}}}},
                            {1, 2});
    };
    // The same complete domains, numbered the other way round.
    const auto renumbered = [](std::vector<std::uint64_t> scheduled) {
        // Domains 1 and 2 have traded their contents, so primary 1 corresponds to nested 2 and
        // primary 2 to nested 1. A lookup by number alone would pick the wrong domain.
        return with_domains({{0, false, {{1, -1}}}, {1, true, {{1, -1}, {2, 1}}}, {2, true, {{1, -1}, {2, -1}}}},
                            std::move(scheduled));
    };
    // Adds one execution to m that serves the given domains, numbered as in the primary. The
    // nested manifest is moved to the heap and owned by the entry.
    const auto serve = [](manifest_records::ExecutionManifest& m, std::vector<std::uint64_t> domains, Mode mode,
                          manifest_records::ExecutionManifest nested) {
        m.helicity_selector_executions.push_back(
            {std::move(domains), mode, std::make_unique<manifest_records::ExecutionManifest>(std::move(nested))});
    };
    // No executions: nothing is asked of the primary, not even a recurrence.
    manifest_records::ExecutionManifest bare = primary();
    bare.runtime_schema.helicity_recurrence.reset();
    EXPECT_EQ(check_message(load_compiled_helicity_selectors(bare)), "");

    // Primary domain 2 is nested domain 1; only its schedule matters.
    manifest_records::ExecutionManifest m = primary();
    serve(m, {2}, Mode::NestedRuntime, renumbered({1}));
    EXPECT_EQ(check_message(load_compiled_helicity_selectors(m)), "");
    m.helicity_selector_executions.clear();
    // Nested domain 2 has a schedule now, but its contents are those of primary domain 1. Primary
    // domain 2 needs nested domain 1, which has none. The message gives the primary's number, 2,
    // and the position of the execution, 0.
    serve(m, {2}, Mode::NestedRuntime, renumbered({2}));
    Status s = load_compiled_helicity_selectors(m);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(s.error().message,
              "nested-runtime helicity-selector execution 0 has no materialized schedule for selector domain 2");

    // A second execution claiming a domain of the first fails, on the domain.
    m = primary();
    // Both nested runtimes have schedules for both domains, so each execution would be valid
    // alone. What remains to fail is domain 2, served by the first execution and claimed again by
    // the second.
    serve(m, {1, 2}, Mode::NestedRuntime, renumbered({1, 2}));
    serve(m, {2}, Mode::NestedRuntime, renumbered({1, 2}));
    s = load_compiled_helicity_selectors(m);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(s.error().message, "compiled helicity-selector executions contain duplicate selector domain 2");
}

// The checks a compiled load runs on a manifest record, in load order: the
// declared capabilities against the outer runtime's and process's, the
// portable rule on the portable target only, the confinement of every
// evaluator file, then the capability set its content implies.
TEST(CompiledManifestChecksTest, RunInLoadOrderOnTheManifestRecord) {
    // Both builders return a new object at each call, because the cases below edit what they get.
    // This manifest has a single evaluator, the amplitude stage, and so needs just one payload.
    const auto manifest = [] {
        manifest_records::ExecutionManifest m;
        m.key = "gg_gg";
        m.required_runtime_capabilities = {std::string(kTarnex)};
        m.compiled.runtime_available = true;
        evaluator::GenericStageEvaluatorArtifactsManifest stages;
        stages.required_runtime_capabilities = {std::string(kTarnex)};
        stages.amplitude_stage.evaluator = tarnex_manifest(2, "amplitude.tnx");
        m.compiled.stage_evaluators = stages;
        return m;
    };
    const auto artifact = [] {
        artifact::LoadedArtifact a;
        a.root = "/art";
        auto payloads = std::make_shared<artifact::PayloadMap>();
        artifact::Payload p;
        p.path = "model/amplitude.tnx";
        p.role = artifact::PayloadRole::EvaluatorState;
        payloads->emplace(p.path, p);
        a.payloads = payloads;
        artifact::ArtifactProcess outer;
        outer.id = "gg_gg";
        outer.required_runtime_capabilities = {std::string(kTarnex)};
        a.manifest.processes = {outer};
        // The outer runtime, the outer process and the manifest each carry their own capability
        // list, and the three have to agree before the later checks are reached.
        a.manifest.runtime.required_runtime_capabilities = {std::string(kTarnex)};
        // A target that is not portable, so the portable rule stays out of play until a case
        // changes the triple.
        a.manifest.producer.target.triple = "x86_64-unknown-linux-gnu";
        return a;
    };
    // An edit may change the artifact, the manifest and the evaluator directory. An empty kind
    // means that the load check must accept the result; otherwise kind and message say how it must
    // refuse.
    struct Case {
        const char* name;
        std::function<void(artifact::LoadedArtifact&, manifest_records::ExecutionManifest&, std::string&)> edit;
        std::optional<CorvestaErrorKind> kind;
        std::string message;  // its beginning
    };
    const std::vector<Case> cases = {
        {"accepted", [](auto&, auto&, auto&) {}, std::nullopt, ""},
        {"outer runtime",
         [](auto& a, auto&, auto&) { a.manifest.runtime.required_runtime_capabilities.push_back("extra"); },
         CorvestaErrorKind::Integrity, "outer runtime and direct execution manifest runtime capabilities"},
        {"outer process", [](auto& a, auto&, auto&) { a.manifest.processes[0].required_runtime_capabilities.clear(); },
         CorvestaErrorKind::Integrity, "outer process and direct execution manifest runtime capabilities"},
        {"portable O3",
         [](auto& a, auto& m, auto&) {
             // Needs both changes: the portable target switches the rule on, and level 3 breaks
             // it. The next case keeps level 3 on the ordinary target and is accepted.
             a.manifest.producer.target.triple = "portable-64le";
             m.compiled.stage_evaluators->amplitude_stage.evaluator = tarnex_manifest(3, "amplitude.tnx");
         },
         CorvestaErrorKind::Compatibility, std::string(kPortableEvaluatorMessage)},
        {"O3 off the portable target",
         [](auto&, auto& m, auto&) {
             m.compiled.stage_evaluators->amplitude_stage.evaluator = tarnex_manifest(3, "amplitude.tnx");
         },
         std::nullopt, ""},
        {"evaluator root outside", [](auto&, auto&, auto& d) { d = "/elsewhere/model"; }, CorvestaErrorKind::Security,
         "evaluator root escapes the verified artifact root"},
        {"undeclared evaluator file",
         [](auto&, auto& m, auto&) {
             m.compiled.stage_evaluators->amplitude_stage.evaluator = tarnex_manifest(2, "other.tnx");
         },
         CorvestaErrorKind::Security, "evaluator reference"},
        {"escaping evaluator file",
         [](auto&, auto& m, auto&) {
             // The path leaves the evaluator directory and comes back to the declared
             // model/amplitude.tnx. It is refused all the same, so the form of the path is judged
             // and not just the file it ends at.
             m.compiled.stage_evaluators->amplitude_stage.evaluator = tarnex_manifest(2, "../model/amplitude.tnx");
         },
         CorvestaErrorKind::Security, "evaluator-state path"},
        {"content capabilities",
         [](auto& a, auto& m, auto&) {
             // The capability goes into all three lists at once, so that they still agree with
             // each other and the earlier comparisons pass. The last check is left to find that
             // the content implies no such capability.
             for (auto* list : {&m.required_runtime_capabilities, &a.manifest.runtime.required_runtime_capabilities,
                                &a.manifest.processes[0].required_runtime_capabilities})
                 list->push_back(std::string(kHelicityDualLaneCapability));
         },
         CorvestaErrorKind::Integrity, "execution manifest capabilities"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        artifact::LoadedArtifact a = artifact();
        manifest_records::ExecutionManifest m = manifest();
        std::string directory = "/art/model";
        c.edit(a, m, directory);
        // The outer process is taken from the artifact after the edit, so a case that changes the
        // process list is seen by the check.
        const Status s = check_compiled_execution_manifest(a, a.manifest.processes.front(), m, directory);
        if (!c.kind) {
            EXPECT_EQ(check_message(s), "");
            // An accepted case ends here, before the lines below read an error that does not
            // exist.
            continue;
        }
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind, *c.kind);
        // A position of 0 means that the message begins with the expected text; the rest of it may
        // hold details the case does not spell out.
        EXPECT_EQ(s.error().message.rfind(c.message, 0), 0u) << s.error().message;
    }
}

}  // namespace
}  // namespace corvesta::runtime_load
