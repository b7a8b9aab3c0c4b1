// Assembling a runtime from what a lane's loader hands over: the alias
// texts and the input crossing for plain, alias and permutation selections,
// the remapped physics installed into the whole tree, the errors of each
// step with their context and kind, the lane width per lane, backend and
// processor features, the helicity-route hook and the model-parameter file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>

#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/native_runtime_assembly.hpp"
#include "tests/core/engine/stand_in_lane.hpp"
#include "tests/core/physics/physics_fixtures.hpp"

namespace corvesta::engine {
namespace {

using physics::ProcessPhysics;
using physics::testing::fixture_physics;

// The selection of `p` under `permutation`: the PDG codes follow the legs.
artifact::ProcessSelection selection_of(const ProcessPhysics& p, std::vector<std::uint64_t> permutation, bool alias,
                                        bool concrete = false) {
    // With alias set the selection carries its own id and expression; without it they are those of
    // the process. The permutation is stored in both cases.
    artifact::ProcessSelection s;
    s.process.id = p.process_id;
    s.selected_id = alias ? "alias-id" : p.process_id;
    s.expression = alias ? "alias expression" : p.process;
    // Sized before the loop, which writes by target position and not in order.
    s.external_pdgs.assign(p.external_particles.size(), 0);
    // The code of leg i goes to position permutation[i]: {1, 0, 2, 3} turns -11, 11, -13, 13 into
    // 11, -11, -13, 13. Both bounds are checked, so a permutation that does not fit the physics
    // can still be built for a refusal test.
    for (std::size_t i = 0; i < permutation.size() && i < p.external_particles.size(); ++i)
        if (permutation[i] < s.external_pdgs.size()) s.external_pdgs[permutation[i]] = p.external_particles[i].pdg;
    // Moved only now, because the loop above still reads the permutation.
    s.external_permutation = std::move(permutation);
    // Copies fields of the selection, so it has to follow their assignment.
    if (alias) s.alias = artifact::ProcessAlias{s.selected_id, s.expression, s.external_pdgs, s.external_permutation};
    // A concrete selection without an alias is how a permutation match is expressed.
    s.concrete = concrete;
    return s;
}

// The smallest tree for an assembly: a root and, unless switched off, one child with the same
// number of legs, which lets a test see whether a step reaches nested nodes.
NativeRuntime root_node(std::uint64_t legs, bool nested = true) {
    NativeRuntime root;
    NativeRuntimeWriter(root).external_leg_count() = legs;
    NativeRuntimeWriter(root).identity().representative_process = "representative";
    if (nested) {
        NativeRuntimeWriter(root).nested().list.push_back(std::make_unique<NativeRuntime>());
        NativeRuntimeWriter(*(root.nested().list[0])).external_leg_count() = legs;
    }
    return root;
}

// A lane that records the helicity-route call and reports a backend.
class HookLane final : public testing::StandInLane {
public:
    // Reported through metadata(); an empty value means that the lane names no backend.
    std::optional<std::string> backend;
    std::optional<CorvestaError> route_error;
    int route_calls = 0;
    // Stays empty both when the hook is not called and when it is called without a permutation;
    // route_calls tells the two apart.
    std::optional<std::vector<std::uint64_t>> route_permutation;

    LaneMetadata metadata() const override {
        LaneMetadata m;
        m.prepared_backend = backend;
        return m;
    }
    Status build_materialized_helicity_routes(NativeRuntime& root,
                                              std::optional<std::span<const std::uint64_t>> permutation) override {
        // Counted before the configured error is returned, so a failing call is counted too.
        ++route_calls;
        EXPECT_TRUE(root.resolved_physics()) << "routes are built after the physics is installed";
        // The span only views the caller's data, so the entries are copied for inspection after
        // the call.
        if (permutation) route_permutation.emplace(permutation->begin(), permutation->end());
        if (route_error) return std::unexpected(*route_error);
        return {};
    }
};

// Fixes the artifact id and the representative key that the expectations below look for. The root
// is taken by value and moved on, so each call needs a tree of its own.
Result<NativeRuntime> assemble(const ProcessPhysics& p, artifact::ProcessSelection s, NativeRuntime root,
                               ExecutionLane lane = ExecutionLane::Eager, std::unique_ptr<LaneEntryPoints> state = {},
                               std::optional<std::filesystem::path> file = {}, ProcessorFeatures features = {}) {
    return assemble_native_runtime("artifact-id", std::move(s), p, "representative-key", std::move(root), lane,
                                   std::move(state), std::move(file), features);
}

TEST(AssembleNativeRuntime, AliasTextsAndInputCrossingBySelection) {
    const ProcessPhysics ee = fixture_physics("ee_mumu.json");  // e+ e- (initial), mu+ mu- (final)
    struct Case {
        const char* name;
        std::vector<std::uint64_t> permutation;
        bool alias, concrete;
        // The expected outcome: whether each alias text is set and whether an input crossing
        // exists.
        bool permutation_alias, final_state_alias, crossing;
    };
    // Taken together, an alias or a concrete match sets the permutation alias, the final-state
    // text also needs the initial legs to stay in place, and a crossing appears only when a leg
    // moves. The identity alias therefore has both texts but no crossing.
    const std::vector<Case> cases = {
        {"plain selection, even with a moving permutation", {0, 1, 2, 3}, false, false, false, false, false},
        {"alias with the identity", {0, 1, 2, 3}, true, false, true, true, false},
        {"alias swapping the final legs", {0, 1, 3, 2}, true, false, true, true, true},
        {"alias swapping the initial legs", {1, 0, 2, 3}, true, false, true, false, true},
        {"permutation match swapping the initial legs", {1, 0, 2, 3}, false, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto runtime = assemble(ee, selection_of(ee, c.permutation, c.alias, c.concrete), root_node(4));
        ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
        EXPECT_EQ(runtime->identity().permutation_alias_of.has_value(), c.permutation_alias);
        if (c.permutation_alias) {
            EXPECT_EQ(*runtime->identity().permutation_alias_of, "representative-key");
        }
        EXPECT_EQ(runtime->identity().final_state_permutation_alias_of.has_value(), c.final_state_alias);
        // An assertion and not an expectation, because the lines below dereference the optional.
        ASSERT_EQ(runtime->dispatch().input_crossing.has_value(), c.crossing);
        if (c.crossing) {
            // One entry per leg, including those that stay: {1, 0, 2, 3} gives (0, 1), (1, 0), (2,
            // 2), (3, 3), each with factor 1, since a relabelling does not flip any momentum.
            ASSERT_EQ(runtime->dispatch().input_crossing->size(), 4u);
            for (std::uint64_t i = 0; i < 4; ++i)
                EXPECT_EQ((*runtime->dispatch().input_crossing)[i],
                          (physics::InputCrossingEntry{i, c.permutation[i], 1.0}));
        }
        // Kept even when it is the identity and no crossing was made.
        EXPECT_EQ(runtime->identity().external_permutation, c.permutation);
        EXPECT_EQ(runtime->identity().artifact_id, "artifact-id");
        EXPECT_EQ(runtime->identity().representative_process_id, "ee_mumu");
        // The key follows the selection, whereas the representative id above remains that of the
        // physics.
        EXPECT_EQ(runtime->identity().process_key, c.alias ? "alias-id" : "ee_mumu");
        EXPECT_EQ(runtime->lane(), ExecutionLane::Eager);
    }
}

TEST(AssembleNativeRuntime, NoLeadingInitialLegMakesEveryAliasAFinalStateOne) {
    ProcessPhysics decay = fixture_physics("ee_mumu.json");
    for (auto& particle : decay.external_particles) particle.role = physics::ParticleRole::Final;
    decay.external_particles[1].role = physics::ParticleRole::Initial;  // not leading: counting stops at leg 0
    // Swaps legs 0 and 2, both final here, and leaves the initial leg 1 in place, so the remapping
    // accepts it.
    auto runtime = assemble(decay, selection_of(decay, {2, 1, 0, 3}, true), root_node(4));
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
    EXPECT_TRUE(runtime->identity().permutation_alias_of.has_value());
    // With zero leading initial legs there is none that could have moved, so the condition for a
    // final-state alias holds for every permutation.
    EXPECT_TRUE(runtime->identity().final_state_permutation_alias_of.has_value());
}

TEST(AssembleNativeRuntime, InstallsTheRemappedPhysicsIntoTheWholeTree) {
    const ProcessPhysics ee = fixture_physics("ee_mumu.json");
    const std::vector<std::uint64_t> swap_initial{1, 0, 2, 3};
    auto runtime = assemble(ee, selection_of(ee, swap_initial, true), root_node(4));
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
    const auto physics = runtime->process_physics();
    ASSERT_TRUE(physics.has_value());
    // The alias expression replaces the process text of the physics that was handed in.
    EXPECT_EQ((*physics)->process, "alias expression");
    EXPECT_EQ((*physics)->external_particles[0].pdg, 11);  // e- now first
    // The remapping writes new helicity ids with this prefix; without it the first id stays as in
    // the fixture, as the plain selection below shows.
    EXPECT_TRUE((*physics)->helicities[0].id.starts_with("h:"));
    ASSERT_TRUE(runtime->resolved_physics());
    EXPECT_EQ(runtime->resolved_physics()->physics.helicities[0].id, (*physics)->helicities[0].id);
    // Compares the pointers: the child shares the root's object and does not hold a copy that
    // could drift apart.
    EXPECT_EQ(runtime->nested().list[0]->resolved_physics(), runtime->resolved_physics());
    // The first two codes are exchanged and the muons keep their places; both nodes must agree on
    // this order.
    const std::vector<std::int32_t> pdgs{11, -11, -13, 13};
    EXPECT_EQ(runtime->external_pdgs(), pdgs);
    EXPECT_EQ(runtime->nested().list[0]->external_pdgs(), pdgs);

    // A plain selection keeps the physics as handed in and no PDG order is pushed.
    auto plain = assemble(ee, selection_of(ee, {0, 1, 2, 3}, false), root_node(4));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ((*plain->process_physics())->helicities[0].id, "hmmmm");
    EXPECT_TRUE(plain->external_pdgs().empty());
}

TEST(AssembleNativeRuntime, EachStepsErrorWithItsContextAndKind) {
    const ProcessPhysics ee = fixture_physics("ee_mumu.json");
    const ProcessPhysics five = fixture_physics("gg_ggg.json");
    // The remapping's own error, inside its context.
    auto across = assemble(ee, selection_of(ee, {2, 1, 0, 3}, true), root_node(4));
    // The permutation swaps initial leg 0 with final leg 2, which would turn an incoming particle
    // into an outgoing one.
    ASSERT_FALSE(across.has_value());
    EXPECT_EQ(across.error().kind, CorvestaErrorKind::Compatibility);
    EXPECT_EQ(across.error().message,
              "could not remap process physics metadata: process selection alias expression moves a particle across "
              "the incoming/outgoing boundary");

    // A permutation that is not one of the node's legs (five legs of physics,
    // four of the node) is refused by the relabelling, before the crossing
    // check would count its entries.
    auto relabel = assemble(five, selection_of(five, {0, 1, 2, 4, 3}, true), root_node(4));
    ASSERT_FALSE(relabel.has_value());
    EXPECT_EQ(relabel.error().kind, CorvestaErrorKind::Artifact);
    EXPECT_EQ(relabel.error().message,
              "could not remap process execution metadata: process alias has an invalid public-label permutation for "
              "LC topology replay");

    // The on-the-fly lane is never assembled.
    auto on_the_fly = assemble(ee, selection_of(ee, {0, 1, 2, 3}, false), root_node(4), ExecutionLane::OnTheFly);
    // Refused although the selection and the tree are the same kind that the eager lane accepts,
    // so the lane alone decides.
    ASSERT_FALSE(on_the_fly.has_value());
    EXPECT_EQ(on_the_fly.error().kind, CorvestaErrorKind::Internal);

    // A reduction override whose ids the alias does not know.
    NativeRuntime overriding = root_node(4);
    // The override is placed in the child while the root has none, so the error shows that the
    // remapping visits nested nodes.
    NativeRuntimeWriter(*(overriding.nested().list[0])).reduction_override() = physics::Reduction{};
    NativeRuntimeWriter(*(overriding.nested().list[0]))
        .reduction_override()
        ->groups.push_back({"g", "unknown-helicity", "color:singlet", {}, {}});
    auto reduction = assemble(ee, selection_of(ee, {1, 0, 2, 3}, true), std::move(overriding));
    // The assembly fails as a whole: an override that kept an id unknown to the remapped physics
    // would refer to a helicity that does not exist there.
    ASSERT_FALSE(reduction.has_value());
    EXPECT_EQ(reduction.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(reduction.error().message,
              "reduction override representative helicity unknown-helicity is absent from alias remapping");
}

TEST(AssembleNativeRuntime, LaneWidthByLaneBackendAndFeatures) {
    const ProcessPhysics ee = fixture_physics("ee_mumu.json");
    // The first flag is AVX-512F and the second AVX2. The widths expected below count doubles: 8
    // in 512 bits, 4 in 256 and 2 when neither is present.
    const ProcessorFeatures avx512{true, true}, avx2{false, true}, plain{false, false};
    struct Case {
        const char* name;
        ExecutionLane lane;
        std::optional<std::string> backend;
        bool jit_node;
        ProcessorFeatures features;
        std::uint64_t width;
    };
    // The eager and recurrence lanes go by the backend name, compared exactly, so "JIT" does not
    // count as "jit". The compiled lane ignores the name and looks for JIT kernels in the tree:
    // its last row names "jit" and still gets width 1.
    const std::vector<Case> cases = {
        {"eager jit, AVX2 only", ExecutionLane::Eager, "jit", false, avx2, 4},
        {"eager jit, AVX-512F", ExecutionLane::Eager, "jit", false, avx512, 8},
        {"eager jit, neither", ExecutionLane::Eager, "jit", false, plain, 2},
        {"eager native backend", ExecutionLane::Eager, "cpp", false, avx512, 1},
        {"eager, no backend named", ExecutionLane::Eager, std::nullopt, false, avx512, 1},
        {"recurrence jit", ExecutionLane::Recurrence, "jit", false, avx2, 4},
        {"recurrence JIT spelt otherwise", ExecutionLane::Recurrence, "JIT", false, avx2, 1},
        {"compiled with a JIT kernel in a nested node", ExecutionLane::Compiled, std::nullopt, true, avx2, 4},
        {"compiled without JIT kernels", ExecutionLane::Compiled, "jit", false, avx2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeRuntime root = root_node(4);
        // Set on the child only, so the compiled lane has to search the nested nodes to find it.
        NativeRuntimeWriter(*root.nested().list[0]).dispatch().carries_jit_kernel = c.jit_node;
        auto lane = std::make_unique<HookLane>();
        lane->backend = c.backend;
        auto runtime = assemble(ee, selection_of(ee, {0, 1, 2, 3}, false), std::move(root), c.lane, std::move(lane),
                                std::nullopt, c.features);
        ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
        EXPECT_EQ(runtime->dispatch().selector_simd_lane_width, c.width);
        // The lane object handed in must end up in the runtime, as later calls go through it.
        EXPECT_TRUE(runtime->dispatch().entry_points);
    }
}

TEST(AssembleNativeRuntime, HelicityRoutesOnTheCompiledLaneOnly) {
    const ProcessPhysics ee = fixture_physics("ee_mumu.json");
    {
        auto lane = std::make_unique<HookLane>();
        // Taken before the pointer is moved; the move hands over ownership but leaves the object
        // where it is, so the reference stays valid while its owner lives.
        HookLane& hook = *lane;
        auto runtime =
            assemble(ee, selection_of(ee, {0, 1, 3, 2}, true), root_node(4), ExecutionLane::Compiled, std::move(lane));
        ASSERT_TRUE(runtime.has_value());
        EXPECT_EQ(hook.route_calls, 1);
        // The hook gets the alias permutation as selected, not its inverse or a crossing table.
        EXPECT_EQ(hook.route_permutation, (std::vector<std::uint64_t>{0, 1, 3, 2}));
    }
    {
        auto lane = std::make_unique<HookLane>();
        HookLane& hook = *lane;
        // The runtime owns the lane: it must outlive the inspection.
        auto runtime =
            assemble(ee, selection_of(ee, {0, 1, 2, 3}, false), root_node(4), ExecutionLane::Compiled, std::move(lane));
        ASSERT_TRUE(runtime.has_value());
        // The routes are built without an alias as well; only the permutation argument is left
        // out.
        EXPECT_EQ(hook.route_calls, 1);
        EXPECT_FALSE(hook.route_permutation) << "no permutation without an alias";
    }
    {
        auto lane = std::make_unique<HookLane>();
        HookLane& hook = *lane;
        auto runtime =
            assemble(ee, selection_of(ee, {0, 1, 2, 3}, false), root_node(4), ExecutionLane::Eager, std::move(lane));
        ASSERT_TRUE(runtime.has_value());
        // The eager lane got the same selection and tree as the block above, so the difference
        // comes from the lane.
        EXPECT_EQ(hook.route_calls, 0);
    }
    auto lane = std::make_unique<HookLane>();
    // Carries a kind and text of its own, which must come back without an added context, unlike
    // the remapping errors.
    lane->route_error = CorvestaError::artifact("helicity schedule references unknown selector domain 7");
    auto failed =
        assemble(ee, selection_of(ee, {0, 1, 2, 3}, false), root_node(4), ExecutionLane::Compiled, std::move(lane));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, CorvestaErrorKind::Artifact);
    EXPECT_EQ(failed.error().message, "helicity schedule references unknown selector domain 7");
}

TEST(AssembleNativeRuntime, AppliesTheModelParameterFileLast) {
    const ProcessPhysics ee = fixture_physics("ee_mumu.json");
    const std::string dir = std::getenv("CORVESTA_TEST_TMP") ? std::getenv("CORVESTA_TEST_TMP") : "/tmp";
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = std::filesystem::path(dir) / "native_runtime_assembly_test.json";
    // Builds a new tree for each call, because the assembly consumes the one it is given.
    const auto root = [] {
        // No child here: a nested node without a binding for aEWM1 would make the update fail.
        NativeRuntime r = root_node(4, false);
        ModelParameters& model = NativeRuntimeWriter(r).model();
        model.values = {132.507};
        // A real parameter in slot 0, written as in the model-parameter tests: {complex, imaginary
        // slot, real slot}.
        model.bindings["aEWM1"] = {false, 0, 0};
        model.parameters = {{"aEWM1", "external_parameter", std::nullopt, std::nullopt, 0}};
        return r;
    };
    std::ofstream(path, std::ios::binary) << R"({"aEWM1": 130.0})";
    auto runtime = assemble(ee, selection_of(ee, {0, 1, 2, 3}, false), root(), ExecutionLane::Eager, {}, path);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
    // The file's 130 has replaced the 132.507 that the tree came with, so it takes precedence over
    // the loaded value.
    EXPECT_EQ(runtime->model().values[0], 130.0);

    // Opening the stream again truncates the file, so nothing of the first document remains.
    std::ofstream(path, std::ios::binary) << "[1, 2]";
    auto refused = assemble(ee, selection_of(ee, {0, 1, 2, 3}, false), root(), ExecutionLane::Eager, {}, path);
    ASSERT_FALSE(refused.has_value());
    // A file that cannot be applied fails the whole assembly; no runtime with the loaded values is
    // returned in its place.
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::ModelParameter);
    EXPECT_EQ(refused.error().message, "model-parameter JSON " + path.string() + " must contain an object");
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace corvesta::engine
