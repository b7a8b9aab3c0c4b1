// Model-parameter updates: the transaction over the node tree and the
// normalization formula on the worked numbers of e+ e- -> mu+ mu-.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/model_parameter_update.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::engine {
namespace {

// With this value e^2 = 4 pi / 132.507 is about 0.0948, whose square is the constant below.
constexpr double kAlpha = 1.0 / 132.507;
// e^4 with e^2 = 4 pi alpha: the photon-exchange normalization at average 4.
constexpr double kE4 = 0.008993776377162265;

// An update first looks its names up among such declarations, so a parameter that is bound in a
// node but not declared is still refused.
physics::ModelParameter declared(std::string name, bool is_mutable) {
    physics::ModelParameter p;
    p.name = std::move(name);
    p.mutable_ = is_mutable;
    return p;
}

// A node with slots [alpha_ew, mZ, derived = 2 mZ, imaginary part of gc] and the electroweak
// convention of the design note: power 2, average 4, 8 pi alpha per pair.
void fill_node(NativeRuntime& node, bool slots) {
    const NativeRuntimeWriter writer(node);
    writer.identity().representative_process = "e+ e- > mu+ mu-";
    ModelParameters& model = writer.model();
    Normalization& normalization = writer.normalization();
    // The derived slot starts at the value the evaluator would compute, so the state is consistent
    // before the first update.
    model.values = {kAlpha, 91.1876, 2 * 91.1876, 0.0};
    // Each binding reads {complex, imaginary slot, real slot}. gc takes its real part from slot 0,
    // the slot alpha_ew also uses, so an update of gc changes the electroweak coupling as well.
    model.bindings = {{"normalization.alpha_ew", {false, 0, 0}}, {"mZ", {false, 0, 1}}, {"gc", {true, 3, 0}}};
    // mZ is tied to particle 23, whose mass has to follow slot 1; twice_mZ names slot 2, which
    // only the evaluator may fill.
    model.parameters = {{"mZ", "particle_mass", std::nullopt, 23, 1},
                        {"twice_mZ", "derived_parameter_component", std::nullopt, std::nullopt, 2}};
    model.evaluator = [](std::vector<double>& v) -> Status {
        v[2] = 2 * v[1];
        return {};
    };
    // A second copy of the mass, held by PDG code; an update must change it together with slot 1,
    // and a rollback must restore both.
    model.particle_masses = {{23, 91.1876}};
    // Without this map a node cannot tell which value holds a coupling, and so cannot rebuild its
    // normalization.
    if (slots) model.normalization_slots = std::map<std::string, std::uint64_t>{{"normalization.alpha_ew", 0}};
    normalization.average_factor = 4.0;
    normalization.electroweak_coupling_power = 2;
    // One electroweak pair contributes 8 pi alpha, and power 2 squares it. Divided by the average
    // of 4 this is (4 pi alpha)^2 = e^4, the value of kE4.
    normalization.global_coupling_factor = std::pow(8 * std::numbers::pi * kAlpha, 2);
    normalization.factor = normalization.global_coupling_factor / 4.0;
}

NativeRuntime make_tree() {
    NativeRuntime rt;
    NativeRuntimeWriter(rt).identity().process = "e+ e- > mu+ mu-";
    // Only the root receives the physics here; the declared names and their mutable flags come
    // from it. twice_mZ is declared mutable on purpose, so that its refusal has to come from the
    // parameter record of the node.
    NativeRuntimeWriter(rt).resolved_physics() = [] {
        auto r = std::make_shared<physics::ResolvedPhysics>();
        r->physics.model_parameters = {declared("normalization.alpha_ew", true), declared("mZ", true),
                                       declared("twice_mZ", true), declared("gc", true), declared("fixed", false)};
        return r;
    }();
    fill_node(rt, true);
    // The tree has one child in the list and one in the map under key 7, because an update and its
    // rollback must walk both containers.
    NativeRuntimeWriter(rt).nested().list.push_back(std::make_unique<NativeRuntime>());
    fill_node(*rt.nested().list[0], true);
    NativeRuntimeWriter(rt).nested().map.emplace(7, std::make_unique<NativeRuntime>());
    fill_node(*rt.nested().map.at(7), true);
    return rt;
}

TEST(ModelParameterNormalization, WorkedNumbersOfTheCouplingConvention) {
    NativeRuntime node;
    fill_node(node, true);
    EXPECT_NEAR(recomputed_normalization_factor(node, node.model().values), kE4, 1e-15);
    EXPECT_NEAR(node.normalization().factor, kE4, 1e-15);  // the load's factor agrees
    // Works on a copy: the factor is computed from the values passed in, not from those stored in
    // the node.
    auto values = node.model().values;
    values[0] = 2 * kAlpha;
    // Power 2 means two factors of alpha, so doubling alpha multiplies the result by 4.
    EXPECT_NEAR(recomputed_normalization_factor(node, values), 4 * kE4, 4e-15);

    // QCD: 4 pi alpha_s per power; negative powers give the reciprocal.
    NativeRuntimeWriter(node).model().normalization_slots->emplace("normalization.alpha_s_me_check", 1);
    // The node is switched to a pure QCD normalization; the electroweak power of 0 makes the zero
    // in slot 0 irrelevant.
    Normalization& normalization = NativeRuntimeWriter(node).normalization();
    normalization.qcd_coupling_power = 2;
    normalization.electroweak_coupling_power = 0;
    normalization.color_factor = 3.0;
    // Slot 1 now stands for alpha_s. 4 pi x 0.118 is about 1.4828, its square 2.1988, and times 3
    // / 4 the factor is about 1.649.
    values = {0.0, 0.118, 0.0};
    EXPECT_NEAR(recomputed_normalization_factor(node, values), 3.0 * std::pow(4 * std::numbers::pi * 0.118, 2) / 4.0,
                1e-14);
    // Powers of two are exact in binary, so 1 / 8 can be compared without a tolerance.
    EXPECT_EQ(power_by_squaring(2.0, -3), 0.125);
    EXPECT_EQ(power_by_squaring(3.0, 0), 1.0);
}

TEST(ModelParameterNormalization, UpdatesKeepTheLoadsGlobalCouplingFactor) {
    // Couplings inside the kernels (both powers 0): an update, even an empty
    // one, leaves global * colour / (average * identical) as the load set it.
    for (bool slots : {false, true}) {
        SCOPED_TRACE(slots);
        NativeRuntime rt = make_tree();
        // The map child keeps its electroweak power of 2, so the tree mixes nodes with and without
        // couplings in the normalization.
        for (NativeRuntime* node : {&rt, rt.nested().list[0].get()}) {
            Normalization& normalization = NativeRuntimeWriter(*node).normalization();
            normalization.electroweak_coupling_power = 0;
            // With both powers 0 no slot is needed, so a missing map must not make the update
            // fail.
            if (!slots) NativeRuntimeWriter(*node).model().normalization_slots.reset();
            // Deliberately not (8 pi alpha)^2: a factor rebuilt from the alpha slot would differ
            // from the stored one and fail the comparisons below.
            normalization.global_coupling_factor = 0.25;
            normalization.color_factor = 2.0;  // the factor the load applied
            normalization.identical_factor = 2.0;
            // 0.25 x 2 / (4 x 2) = 0.0625; the colour and identical factors cancel here, but both
            // still have to be applied.
            normalization.factor = 0.25 * 2.0 / (4.0 * 2.0);
        }
        const double before = rt.normalization().factor;
        // An empty update changes no value yet still succeeds, and it must not disturb the factor
        // either.
        ASSERT_TRUE(set_model_parameters(rt, {}).has_value());
        EXPECT_EQ(rt.normalization().factor, before);
        // A changed mass runs the whole update, with the evaluator, but is no coupling and leaves
        // the factor alone.
        ASSERT_TRUE(set_model_parameter(rt, "mZ", 90.0, 0.0).has_value());
        EXPECT_EQ(rt.normalization().factor, before);
        EXPECT_EQ(rt.nested().list[0]->normalization().factor, before);
    }
}

TEST(ModelParameterUpdate, AppliesToEveryNodeAndRecomputesDerivedValues) {
    NativeRuntime rt = make_tree();
    // alpha_ew is a real parameter; its imaginary part -0.0 compares equal to zero and is
    // therefore accepted.
    ASSERT_TRUE(
        set_model_parameters(rt, {{"normalization.alpha_ew", {2 * kAlpha, -0.0}}, {"mZ", {80.0, 0.0}}}).has_value());
    for (const NativeRuntime* node : {&rt, rt.nested().list[0].get(), rt.nested().map.at(7).get()}) {
        // Slot 2 was not named in the update; 160 is the evaluator's 2 x 80, present in every
        // node.
        EXPECT_EQ(node->model().values, (std::vector<double>{2 * kAlpha, 80.0, 160.0, 0.0}));
        EXPECT_EQ(node->model().particle_masses.at(23), 80.0);
        EXPECT_NEAR(node->normalization().factor, 4 * kE4, 4e-15);
    }
    // A complex binding writes both slots.
    ASSERT_TRUE(set_model_parameter(rt, "gc", 0.5, 0.25).has_value());
    // The real part of gc lands in slot 0 and replaces the doubled alpha of the previous update,
    // while mZ keeps its 80.
    EXPECT_EQ(rt.model().values[0], 0.5);
    EXPECT_EQ(rt.model().values[3], 0.25);
    EXPECT_EQ(rt.model().values[2], 160.0);  // the evaluator recomputed the derived slot
}

TEST(ModelParameterUpdate, AFailingUpdateLeavesEveryNodeAsBefore) {
    struct Case {
        const char* name;
        ModelParameterUpdate update;
        std::string message;
        int break_node;  // -1: none; 1: list node lacks the binding; 2: root binding past the slots
    };
    // The messages also fix the order of the checks. The override [1e-7, 2.5e20] has a nonzero
    // imaginary part on a real parameter, yet it is reported as an invalid value because the slot
    // is out of range; the same kind of value with a valid slot reaches the imaginary-part check.
    const std::vector<Case> cases = {
        {"undeclared", {{"mW", {80.0, 0.0}}}, "model parameter mW is not declared by process e+ e- > mu+ mu-", -1},
        {"immutable", {{"fixed", {1.0, 0.0}}}, "model parameter fixed is derived or immutable", -1},
        {"derived component", {{"twice_mZ", {1.0, 0.0}}}, "derived model parameter twice_mZ is immutable", -1},
        {"non-finite", {{"mZ", {NAN, 0.0}}}, "model-parameter override mZ has invalid value [NaN, 0]", -1},
        {"infinite imaginary",
         {{"gc", {0.5, -INFINITY}}},
         "model-parameter override gc has invalid value [0.5, -inf]",
         -1},
        // Values print as plain shortest decimals, never with an exponent.
        {"real slot past the values",
         {{"mZ", {1e-7, 2.5e20}}},
         "model-parameter override mZ has invalid value [0.0000001, 250000000000000000000]",
         2},
        {"imaginary on real",
         {{"mZ", {90.0, 1e-300}}},
         "real model parameter mZ cannot receive a nonzero imaginary component",
         -1},
        {"mass class",
         {{"mZ", {0.0, 0.0}}},
         "model-parameter update changes particle 23 from a massive to a massless mass class; regenerate the process "
         "artifact for that mass class",
         -1},
        // The root applies both values, then the list node lacks mZ: the
        // root's values come back too.
        {"nested node fails",
         {{"mZ", {90.0, 0.0}}, {"normalization.alpha_ew", {0.5, 0.0}}},
         "model-parameter override mZ is not used by process nested",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NativeRuntime rt = make_tree();
        if (c.break_node == 1) {
            NativeRuntimeWriter(*rt.nested().list[0]).model().bindings.erase("mZ");
            // A name of its own lets the message show that the failing node is the child and not
            // the root.
            NativeRuntimeWriter(*rt.nested().list[0]).identity().representative_process = "nested";
        }
        // The node has four values, slots 0 to 3, so 4 is the first slot past the end.
        if (c.break_node == 2) NativeRuntimeWriter(rt).model().bindings.at("mZ").real_slot = 4;
        // Taken after the node was damaged, so the comparison covers the update alone.
        const auto before = snapshot_model_parameter_state(rt);
        auto st = set_model_parameters(rt, c.update);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().kind, CorvestaErrorKind::ModelParameter);
        EXPECT_EQ(st.error().message, c.message);
        const auto after = snapshot_model_parameter_state(rt);
        // Values, masses and factor are compared exactly: a rollback restores the saved numbers
        // and does not recompute them.
        EXPECT_EQ(after.values, before.values);
        EXPECT_EQ(after.particle_masses, before.particle_masses);
        EXPECT_EQ(after.normalization_factor, before.normalization_factor);
        // Children are checked too, since a rollback of the root alone would leave the tree with
        // mixed parameters.
        EXPECT_EQ(after.nested_list[0].values, before.nested_list[0].values);
        EXPECT_EQ(after.nested_map.at(7).values, before.nested_map.at(7).values);
        EXPECT_EQ(after.nested_map.at(7).normalization_factor, before.nested_map.at(7).normalization_factor);
    }
}

TEST(ModelParameterUpdate, RefusesANormalizationParameterTheNodeCannotApply) {
    // A coupling with a non-zero power whose slot the node lacks keeps the
    // factor as it was, so an update of either coupling would change
    // nothing: it is refused (naming the missing slot), not silently kept.
    constexpr std::string_view kAlphaS = "normalization.alpha_s_me_check";
    // parameter is the coupling being updated and missing the one whose slot is absent; they
    // differ when the other coupling blocks the update.
    struct Case {
        const char* name;
        std::int32_t qcd_power;
        bool alpha_ew_slot;
        std::string parameter;
        std::string missing;
    };
    // In the second row alpha_ew has its slot, but the QCD power of 2 also needs alpha_s, so the
    // factor as a whole cannot be rebuilt. In the first row the QCD power is 0 and only the
    // electroweak slot is asked for.
    const std::vector<Case> cases = {
        {"no slots, electroweak power", 0, false, "normalization.alpha_ew", "normalization.alpha_ew"},
        {"alpha_ew with the QCD slot missing", 2, true, "normalization.alpha_ew", std::string(kAlphaS)},
        {"alpha_s without its own slot", 2, true, std::string(kAlphaS), std::string(kAlphaS)},
        {"alpha_s with the electroweak slot missing", 2, false, std::string(kAlphaS), "normalization.alpha_ew"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NativeRuntime rt = make_tree();
        // The physics is copied, extended and installed again. Without the added declaration, an
        // update of alpha_s would be refused as undeclared before the slot check is reached.
        auto physics = std::make_shared<physics::ResolvedPhysics>(*rt.resolved_physics());
        physics->physics.model_parameters.push_back(declared(std::string(kAlphaS), true));
        NativeRuntimeWriter(rt).resolved_physics() = physics;
        // Only this map child will lack a slot; the root and the list child stay complete, so the
        // refusal has to come from a nested node.
        NativeRuntime& node = *rt.nested().map.at(7);
        for (NativeRuntime* n : {&rt, rt.nested().list[0].get(), &node}) {
            ModelParameters& model = NativeRuntimeWriter(*n).model();
            // The fifth value gets slot 4, which the binding and the normalization slot below both
            // refer to.
            model.values.push_back(0.118);
            model.bindings.emplace(std::string(kAlphaS), ModelParameterBinding{false, 0, 4});
            NativeRuntimeWriter(*n).normalization().qcd_coupling_power = c.qcd_power;
            if (c.qcd_power != 0 && n != &node) model.normalization_slots->emplace(std::string(kAlphaS), 4);
        }
        // Rebuilds the slots of the faulty child for the row: none at all in the first, alpha_ew
        // alone in the second and third, alpha_s alone in the fourth.
        auto& slots = NativeRuntimeWriter(node).model().normalization_slots;
        slots.reset();
        if (c.alpha_ew_slot) slots = std::map<std::string, std::uint64_t>{{"normalization.alpha_ew", 0}};
        if (c.qcd_power != 0 && !c.alpha_ew_slot)
            slots = std::map<std::string, std::uint64_t>{{std::string(kAlphaS), 4}};
        if (c.parameter == kAlphaS && c.missing == kAlphaS) slots->erase(std::string(kAlphaS));
        const auto before = snapshot_model_parameter_state(rt);
        auto st = set_model_parameter(rt, c.parameter, 0.25, 0.0);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().kind, CorvestaErrorKind::ModelParameter);
        EXPECT_EQ(st.error().message, "model-parameter override " + c.parameter +
                                          " cannot change the normalization of process e+ e- > mu+ mu-, which has "
                                          "no normalization slot for " +
                                          c.missing);
        // The update would be valid for the root by itself, so its unchanged values show that the
        // child's refusal reaches the whole tree.
        EXPECT_EQ(snapshot_model_parameter_state(rt).values, before.values);
        EXPECT_EQ(snapshot_model_parameter_state(rt).normalization_factor, before.normalization_factor);
        // Other parameters of that node still update.
        EXPECT_TRUE(set_model_parameter(rt, "mZ", 90.0, 0.0).has_value());
    }
}

TEST(ModelParameterJson, ReadsNumbersAndPairsAndRefusesTheRest) {
    const std::string dir = std::getenv("CORVESTA_TEST_TMP") ? std::getenv("CORVESTA_TEST_TMP") : "/tmp";
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = std::filesystem::path(dir) / "model_parameter_update_test.json";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // reader opens the file.
    const auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
    const std::string p = path.string();
    struct Case {
        std::string text;
        std::string message;
    };
    // Strings and null are not converted to numbers, and an array must hold exactly a real and an
    // imaginary part; the component messages tell which of the two is wrong.
    const std::vector<Case> cases = {
        {"[1, 2]", "model-parameter JSON " + p + " must contain an object"},
        {R"({"mZ": "91"})", "model-parameter JSON entry mZ must be a real number or [real, imaginary]"},
        {R"({"mZ": null})", "model-parameter JSON entry mZ must be a real number or [real, imaginary]"},
        {R"({"mZ": [1, 2, 3]})", "model-parameter JSON entry mZ must have exactly two components"},
        {R"({"mZ": ["1", 2]})", "model-parameter JSON entry mZ has a non-numeric real component"},
        {R"({"mZ": [1, "2"]})", "model-parameter JSON entry mZ has a non-numeric imaginary component"},
    };
    test_support::expect_refusals(
        cases,
        [&](const auto& c) {
            // Each row gets a fresh tree, so no row depends on what an earlier one left behind.
            NativeRuntime rt = make_tree();
            write(c.text);
            return read_model_parameter_json(rt, path);
        },
        CorvestaErrorKind::ModelParameter);
    NativeRuntime rt = make_tree();
    // A bare number stands for a zero imaginary part. Both entries are applied in one update: gc
    // fills slots 0 and 3, mZ fills slot 1, and the evaluator then derives 180.
    write(R"({"mZ": 90, "gc": [0.5, -0.25]})");
    ASSERT_TRUE(read_model_parameter_json(rt, path).has_value());
    EXPECT_EQ(rt.model().values[0], 0.5);
    EXPECT_EQ(rt.model().values[1], 90.0);
    EXPECT_EQ(rt.model().values[2], 180.0);
    EXPECT_EQ(rt.model().values[3], -0.25);
    // The same path now names no file, which forces the failure to open.
    std::filesystem::remove(path);
    auto st = read_model_parameter_json(rt, path);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message.starts_with("could not read model-parameter JSON " + p + ": "))
        << st.error().message;
    // A directory opens like a file but cannot be read: a read error with the
    // system's text, not a parse error of an empty document.
    const std::filesystem::path folder = std::filesystem::path(dir) / "model_parameter_update_test.d";
    std::filesystem::create_directories(folder);
    st = read_model_parameter_json(rt, folder);
    // Removed before the assertions, so a failing one does not leave the folder behind.
    std::filesystem::remove(folder);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind, CorvestaErrorKind::ModelParameter);
    EXPECT_EQ(st.error().message,
              "could not read model-parameter JSON " + folder.string() + ": " + std::strerror(EISDIR));
}

}  // namespace
}  // namespace corvesta::engine
