// Eager model parameters: logical bindings and particle masses, the
// agreement with the physics (exact texts), the prepared slots with the
// couplings projected onto them, and the fill of the prepared vector.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <fmt/format.h>
#include <limits>
#include <string>

#include "core/engine/eager_plan/parameters.hpp"
#include "tests/core/engine/eager_plan/tiny_plan.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::eager_plan_test {
namespace {

using namespace corvesta::eager_plan;
using Record = GenericRuntimeModelParameterManifest;

// Leaves pdg, runtime name and complex component unset; the other two builders start from this
// record, and some cases use it to get a record that lacks them.
Record scalar(std::string name, std::uint64_t index, double value = 0.0, std::string kind = "external_parameter") {
    Record r;
    r.name = std::move(name);
    r.kind = std::move(kind);
    r.parameter_index = index;
    r.default_value = value;
    return r;
}

// The record's own name, such as gz_r, differs from the runtime name gz shared by the real and
// imaginary records. The shared name is what joins them into one logical parameter.
Record component(std::string name, std::string runtime, std::string part, std::uint64_t index, double value = 0.0) {
    Record r = scalar(std::move(name), index, value, "coupling_component");
    r.runtime_name = std::move(runtime);
    r.complex_component = std::move(part);
    return r;
}

Record mass(std::string name, std::int32_t pdg, std::uint64_t index, double value) {
    Record r = scalar(std::move(name), index, value, "particle_mass");
    r.pdg = pdg;
    return r;
}

// The runtime parameters ["normalization.alpha_ew", "gee"] and a coupling
// reading "gee" (runtime index 1). No kernel reads a model parameter, so the
// coupling gets the synthetic prepared slot 0, and the laid-out plan's
// coupling must read the value of "gee" from slot 0 of the prepared vector.
TEST(EagerParameters, ParameterDependentCouplingReadsItsPreparedSlot) {
    const std::vector<Record> records{scalar("normalization.alpha_ew", 0, 1.0 / 132.507, "normalization"),
                                      scalar("gee", 1, 0.30795376724436879)};
    TinyPlan t = tiny_plan();
    // This is a runtime index: row 0 is the normalization and row 1 is gee. The load has to
    // translate it to a prepared slot before the plan is laid out.
    t.plan.couplings[0].real_parameter_id = 1;
    // Active kernels are listed by kernel id, not by position in the pack.
    const std::uint32_t active[] = {0};
    kernel_pack::PreparedKernelManifest vertex;  // reads no model parameter
    const auto prepared = load_eager_model_parameters(std::span(&vertex, 1), active, t.plan, records);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    EXPECT_EQ(prepared->prepared_parameter_count, 1u);
    // The binding reads as prepared slot 0 filled from runtime parameter 1, with no imaginary
    // part. The two numbers differ, so mixing up the index spaces would show.
    EXPECT_EQ(prepared->bindings, (std::vector<PreparedParameterBinding>{{0, 1, std::nullopt}}));

    const auto plan =
        lay_out_eager_plan_v3(t.plan, {t.kernels, prepared->projected_couplings, prepared->prepared_parameter_count});
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    std::vector<std::complex<double>> slots;
    const std::vector<double> values{1.0 / 132.507, 0.30795376724436879};
    ASSERT_TRUE(fill_eager_parameter_values(eager_parameter_projections(*prepared), values, slots).has_value());
    const std::uint32_t read = plan->couplings[0].real_parameter_id;
    // The bound is asserted before slots is indexed. The value is copied without arithmetic, so
    // the comparison below can be exact.
    ASSERT_LT(read, slots.size());
    EXPECT_EQ(slots[read], std::complex<double>(values[1], 0.0));

    // Laid out from the plan's own rows (runtime indices) the coupling is
    // refused: index 1 names no prepared slot.
    const auto raw = lay_out_eager_plan_v3(t.plan, {t.kernels, t.plan.couplings, prepared->prepared_parameter_count});
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error().message, "eager coupling 0 real parameter index 1 is outside 0..1");
}

TEST(EagerParameters, KernelSlotsComeFirstAndSyntheticSlotsFollow) {
    kernel_pack::PreparedKernelManifest k;
    k.kernel_id = 0;
    kernel_pack::PreparedKernelInputManifest input;
    input.role = "model-parameter";
    input.model_parameter_name = "MZ";
    // The kernel reads slot 2, so kernel slots take up 0 to 2 although 0 and 1 have no binding,
    // and synthetic slots start at 3.
    input.model_parameter_index = 2;
    k.input_contracts = {input};
    // The runtime order differs from the slot order on purpose: MZ is runtime 1 but prepared slot
    // 2, while gee is runtime 0 but gets slot 3.
    const std::vector<Record> records{scalar("gee", 0, 0.3), mass("MZ", 23, 1, 91.1876),
                                      component("gz_r", "gz", "real", 2), component("gz_i", "gz", "imag", 3)};
    TinyPlan t = tiny_plan();
    // The second coupling reads runtime parameters 2 and 3 as its real and imaginary parts.
    t.plan.couplings.push_back({1, 2, 3, 0});
    t.plan.couplings[0].real_parameter_id = 0;
    const std::uint32_t active[] = {0};
    const auto prepared = load_eager_model_parameters(std::span(&k, 1), active, t.plan, records);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    // Three kernel slots, one for gee and two for the parts of gz give six. Each part has a real
    // slot of its own, which is why the bindings carry no imaginary index.
    EXPECT_EQ(prepared->prepared_parameter_count, 6u);
    EXPECT_EQ(prepared->bindings,
              (std::vector<PreparedParameterBinding>{
                  {2, 1, std::nullopt}, {3, 0, std::nullopt}, {4, 2, std::nullopt}, {5, 3, std::nullopt}}));
    EXPECT_EQ(prepared->projected_couplings[0].real_parameter_id, 3u);
    EXPECT_EQ(prepared->projected_couplings[1].real_parameter_id, 4u);
    EXPECT_EQ(prepared->projected_couplings[1].imaginary_parameter_id, 5u);

    // Index 4 is one past the last of the four runtime parameters, the smallest value that must be
    // refused.
    t.plan.couplings[1].imaginary_parameter_id = 4;
    const auto beyond = load_eager_model_parameters(std::span(&k, 1), active, t.plan, records);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().message, "eager coupling references runtime parameter 4, but only 4 exist");
}

TEST(EagerParameters, FillChecksEveryIndexBeforeWriting) {
    // The projection reads value 2, has no imaginary part and writes slot 0, so 3.5 lands in
    // front. The output starts empty: the fill sizes it to three slots and leaves zero where
    // nothing is projected.
    EagerParameterProjectionTable table{{{2, std::nullopt, 0}}, 3};
    std::vector<std::complex<double>> out;
    ASSERT_TRUE(fill_eager_parameter_values(table, std::vector<double>{1.0, 2.0, 3.5}, out).has_value());
    EXPECT_EQ(out, (std::vector<std::complex<double>>{{3.5, 0}, {0, 0}, {0, 0}}));

    struct Case {
        const char* name;
        EagerParameterProjection projection;
        std::string message;
    };
    // Three values and three slots are supplied, so the index 3 in each row is exactly one past
    // the end.
    const Case cases[] = {
        {"real slot", {3, std::nullopt, 0}, "eager parameter projection has an invalid real slot"},
        {"imaginary slot", {0, 3, 0}, "eager parameter projection has an invalid imaginary slot"},
        // Beyond the prepared vector: refused instead of written past its end.
        {"parameter index", {0, std::nullopt, 3}, "eager parameter projection has an invalid parameter index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = fill_eager_parameter_values({{c.projection}, 3}, std::vector<double>{1.0, 2.0, 3.5}, out);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(EagerParameters, BindingAndMassRefusals) {
    struct Case {
        const char* name;
        std::vector<Record> records;
        std::string message;
    };
    // An imaginary part without its real partner is refused, whereas a real part alone is a
    // complete parameter.
    Record imag_only = component("gz_i", "gz", "imag", 0);
    // The component words are matched with their case, so Real is no component at all.
    Record capital = component("gz_r", "gz", "Real", 0);
    // These texts belong to build_eager_parameter_bindings and do not name the parameter. The load
    // goes through bind_eager_runtime_parameters, whose own texts are tested further down.
    const Case binding_cases[] = {
        {"two scalars", {scalar("a", 0), scalar("a", 1)}, "duplicate eager scalar parameter"},
        {"complex named as a scalar",
         {scalar("gz", 0), component("gz_r", "gz", "real", 1)},
         "conflicting eager logical parameter"},
        {"imag alone", {imag_only}, "complex eager parameter lacks a real slot"},
        {"component spelt Real", {capital}, "complex eager parameter lacks component metadata"},
        {"two real parts",
         {component("a", "gz", "real", 0), component("b", "gz", "real", 1)},
         "duplicate eager complex parameter component"},
    };
    for (const Case& c : binding_cases) {
        SCOPED_TRACE(c.name);
        const auto r = build_eager_parameter_bindings(c.records);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
    const Case mass_cases[] = {
        {"negative default", {mass("MT", 6, 0, -1.0)}, "invalid or duplicate particle-mass parameter"},
        {"same pdg twice",
         {mass("MT", 6, 0, 173.0), mass("MT2", 6, 1, 173.0)},
         "invalid or duplicate particle-mass parameter"},
        {"no pdg", {scalar("MT", 0, 1.0, "particle_mass")}, "particle-mass parameter lacks a retained PDG"},
    };
    for (const Case& c : mass_cases) {
        SCOPED_TRACE(c.name);
        const auto r = collect_particle_masses(c.records);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
    // Negative zero compares equal to zero and must pass, so the check has to compare the value
    // and not look at the sign bit.
    EXPECT_TRUE(collect_particle_masses(std::vector<Record>{mass("MT", 6, 0, -0.0)}).has_value());
}

SourceMassFacts facts(const char* parameter, std::int32_t particle, std::int32_t antiparticle) {
    SourceMassFacts f;
    // A null name stands for a massless source and leaves the field unset; assigning the null
    // pointer as a string would be undefined behaviour.
    if (parameter != nullptr) f.mass_parameter = parameter;
    f.particle = particle;
    f.antiparticle = antiparticle;
    return f;
}

TEST(EagerParameters, SourceMassBindings) {
    // MT is the recorded mass of particle 6 at index 0, MB is a plain scalar at index 1 tied to no
    // particle, and MC is complex with its parts at 2 and 3. The value lists below are read by
    // these indices.
    const std::vector<Record> records{mass("MT", 6, 0, 173.0), scalar("MB", 1, 4.7), component("mc_r", "MC", "real", 2),
                                      component("mc_i", "MC", "imag", 3)};
    const auto bindings = build_eager_parameter_bindings(records);
    ASSERT_TRUE(bindings.has_value());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        SourceMassFacts source;
        std::vector<double> values;
        std::string message;  // empty: accepted
    };
    // Length and content of the value lists both matter. One value leaves MB, index 1, without a
    // slot; three values leave out the imaginary part of MC, which is then not examined, while a
    // NaN there counts as nonzero. For particle 6 a second name is refused even at the same 173.0,
    // and so is MT at 172.5 against its default of 173.0.
    const std::vector<Case> cases = {
        {"massless", facts(nullptr, 1, -1), {}, ""},
        {"top", facts("MT", 6, -6), {173.0, 4.7}, ""},
        {"unbound", facts("MW", 24, -24), {173.0}, "massive eager source references unbound mass parameter MW"},
        {"slot absent", facts("MB", 5, -5), {173.0}, "eager source mass parameter slot is absent"},
        {"negative", facts("MB", 5, -5), {173.0, -4.7}, "eager source mass parameter is invalid"},
        {"nan imaginary",
         facts("MC", 4, -4),
         {173.0, 4.7, 1.3, nan},
         "eager source mass parameter has a nonzero imaginary component"},
        {"imaginary beyond the values is not examined", facts("MC", 4, -4), {173.0, 4.7, 1.3}, ""},
        {"another name for the top mass",
         facts("MB", 6, -6),
         {173.0, 173.0},
         "eager source has conflicting mass bindings"},
        {"another value for the top mass", facts("MT", 6, -6), {172.5}, "eager source has conflicting mass bindings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mass maps are collected anew for each case and handed over as a mutable object, so a
        // case cannot see bindings left by an earlier one.
        auto maps = collect_particle_masses(records);
        ASSERT_TRUE(maps.has_value());
        const auto r = check_eager_source_mass_binding(c.source, *bindings, c.values, *maps);
        if (c.message.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().message;
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, CorvestaErrorKind::Integrity);
            EXPECT_EQ(r.error().message, c.message);
        }
    }
}

TEST(EagerParameters, AgreementWithThePhysics) {
    using physics::ModelParameter;
    using physics::ParameterKind;
    // The two component records form one logical parameter, so they match a single physics entry,
    // both in the count and in the defaults.
    const std::vector<Record> coupling{component("g_r", "g", "real", 0, 1.2), component("g_i", "g", "imag", 1, 0.0)};
    EXPECT_TRUE(check_eager_model_parameters(
                    coupling, std::vector<ModelParameter>{{"g", ParameterKind::Coupling, 1.2, 0.0, false}})
                    .has_value());
    EXPECT_TRUE(check_eager_model_parameters({}, {}).has_value());
    struct Case {
        const char* name;
        std::vector<Record> records;
        std::vector<ModelParameter> physics;
        CorvestaErrorKind kind;
        std::string message;
    };
    // Defaults are compared bit by bit: 0.0 and -0.0 are equal as numbers but differ in the sign
    // bit, so they disagree, and the message prints the bits to make that visible. A component
    // record is looked up by its runtime name g, so physics asking for g_r finds nothing.
    const Case cases[] = {
        {"physics kind name on the runtime side",
         {scalar("MZ", 0, 91.0, "mass")},
         {},
         CorvestaErrorKind::Compatibility,
         "unsupported eager model-parameter kind mass"},
        {"mass and width under one name",
         {mass("X", 23, 0, 1.0), scalar("X", 1, 1.0, "particle_width")},
         {},
         CorvestaErrorKind::Integrity,
         "eager logical parameter has inconsistent kinds"},
        {"counts",
         {},
         {{"a", ParameterKind::External, 0.0, 0.0, false}},
         CorvestaErrorKind::Integrity,
         "eager runtime and resolved physics parameter counts disagree"},
        {"matched by runtime name only",
         {component("g_r", "g", "real", 0, 1.2)},
         {{"g_r", ParameterKind::Coupling, 1.2, 0.0, false}},
         CorvestaErrorKind::Integrity,
         "resolved physics parameter is absent from eager runtime"},
        {"negative zero imaginary",
         {scalar("a", 0, 2.0)},
         {{"a", ParameterKind::External, 2.0, -0.0, false}},
         CorvestaErrorKind::Integrity,
         "eager runtime parameter a disagrees with resolved physics: runtime kind=External "
         "defaults=(0x4000000000000000,0x0000000000000000), physics kind=External "
         "defaults=(0x4000000000000000,0x8000000000000000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = check_eager_model_parameters(c.records, c.physics);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(EagerParameters, RecordFromParameterRow) {
    TinyPlan t = tiny_plan();
    // Rows refer to strings by position in this catalog: 0 is the name, 1 the kind and 2 the
    // runtime name.
    t.plan.string_catalog = {"gee", "coupling_component", "g"};
    const EagerPlanParameterRow row{0, 0, 1, 1, 2, 1, 0};
    // The PDG is passed beside the row, and this sentinel comes back as an unset pdg.
    const auto r = runtime_model_parameter_from_row(row, kNoParameterPdg, t.plan);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->name, "gee");
    EXPECT_EQ(r->runtime_name, std::optional<std::string>("g"));
    EXPECT_EQ(r->complex_component, std::optional<std::string>("imag"));
    EXPECT_EQ(r->pdg, std::nullopt);
    // The default is not stored in the row but looked up in the plan's exact factors; entry 1 is
    // 2.0.
    EXPECT_EQ(r->default_value, 2.0);
    struct Case {
        const char* name;
        std::function<void(EagerPlanParameterRow&, EagerPlanV3&)> mutate;
        std::string message;
    };
    // The catalog holds three strings, so id 3 is the first absent one. The imaginary part of
    // 1e-300 shows that the test for a real default has no tolerance.
    const Case cases[] = {
        {"factor", [](auto& edited, auto&) { edited.default_factor_id = 9; }, "parameter default factor is absent"},
        {"complex default", [](auto&, auto& p) { p.exact_factors[1].imaginary = 1e-300; },
         "eager model-parameter default is not finite and real"},
        {"name", [](auto& edited, auto&) { edited.name_string_id = 7; }, "parameter name string 7 is absent"},
        {"runtime name", [](auto& edited, auto&) { edited.runtime_name_string_id = 3; },
         "optional parameter string 3 is absent"},
        {"component", [](auto& edited, auto&) { edited.complex_component = 2; },
         "invalid eager parameter complex component"},
    };
    test_support::expect_refusals(cases, [&](const Case& c) {
        // Row and plan are both copied, since a case may edit either and the originals serve the
        // cases that follow.
        EagerPlanParameterRow changed = row;
        EagerPlanV3 plan = t.plan;
        c.mutate(changed, plan);
        return runtime_model_parameter_from_row(changed, 5, plan);
    });
}

TEST(EagerParameters, DerivationOutputs) {
    // The second argument is the entry's position in the kernel's output layout and is handed back
    // beside the name.
    EXPECT_EQ(derivation_output_parameter("model-parameter:alpha_s", 2).value(), (DerivationOutput{"alpha_s", 2}));
    // The prefix alone names the empty parameter.
    EXPECT_EQ(derivation_output_parameter("model-parameter:", 0).value(), (DerivationOutput{"", 0}));
    // The entries lack the colon, carry another prefix and differ in case, in that order; the
    // prefix has to match exactly.
    for (const char* entry : {"model-parameter", "current:0", "Model-parameter:x"}) {
        SCOPED_TRACE(entry);
        const auto r = derivation_output_parameter(entry, 0);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, fmt::format("prepared derivation output layout {} is invalid", entry));
    }
}

TEST(EagerParameters, RuntimeParameterMapOfTheLoadNamesTheParameter) {
    struct Case {
        const char* name;
        std::vector<Record> records;
        std::string message;
    };
    // The kind says component but no part is set, which the message reports as none.
    Record absent = scalar("gz_x", 0, 0.0, "coupling_component");
    absent.runtime_name = "gz";
    // A name used as both scalar and complex is refused in either record order, so both orders are
    // listed; a check made only when a scalar arrives would miss one of them.
    const Case cases[] = {
        {"two scalars", {scalar("a", 0), scalar("a", 1)}, "eager runtime parameter a is duplicated"},
        {"component spelt Real",
         {component("gz_r", "gz", "Real", 0)},
         "eager runtime parameter gz has invalid component Real"},
        {"component missing", {absent}, "eager runtime parameter gz has invalid component none"},
        {"two real parts",
         {component("a", "gz", "real", 0), component("b", "gz", "real", 1)},
         "eager runtime parameter gz repeats a complex component"},
        {"imag alone",
         {component("gz_i", "gz", "imag", 0)},
         "eager complex runtime parameter gz lacks a real component"},
        {"scalar then complex",
         {scalar("gz", 0), component("gz_r", "gz", "real", 1)},
         "eager runtime parameter gz has conflicting scalar and complex records"},
        {"complex then scalar",
         {component("gz_r", "gz", "real", 1), scalar("gz", 0)},
         "eager runtime parameter gz has conflicting scalar and complex records"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = bind_eager_runtime_parameters(c.records);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(r.error().message, c.message);
    }
    // The load refuses with the same texts.
    TinyPlan t = tiny_plan();
    const std::uint32_t active[] = {0};
    kernel_pack::PreparedKernelManifest vertex;
    // The same records go through the full load, to show that it passes the text on unchanged.
    const auto loaded = load_eager_model_parameters(std::span(&vertex, 1), active, t.plan, cases[0].records);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, cases[0].message);
    // The imaginary record comes before the real one and is still accepted: a lacking real part
    // can only be judged after all records have been read.
    const auto map = bind_eager_runtime_parameters(
        std::vector<Record>{scalar("aS", 0), component("gz_i", "gz", "imag", 2), component("gz_r", "gz", "real", 1)});
    ASSERT_TRUE(map.has_value()) << map.error().message;
    EXPECT_EQ(*map, (EagerParameterBindings{{"aS", {0, std::nullopt}}, {"gz", {1, 2}}}));
}

kernel_pack::PreparedKernelInputManifest parameter_input(const char* name, std::uint32_t index) {
    kernel_pack::PreparedKernelInputManifest in;
    in.role = "model-parameter";
    in.model_parameter_name = name;
    in.model_parameter_index = index;
    return in;
}

// A pack with a vertex kernel (id 0) reading "gs" and a derivation kernel
// (id 9) computing "gs" from "aS".
std::vector<kernel_pack::PreparedKernelManifest> derivation_pack() {
    kernel_pack::PreparedKernelManifest vertex;
    vertex.kernel_id = 0;
    vertex.contract_kind = "vertex";
    vertex.input_contracts = {parameter_input("gs", 1)};
    kernel_pack::PreparedKernelManifest derive;
    derive.kernel_id = 9;
    derive.contract_kind = "model-parameter";
    derive.input_contracts = {parameter_input("aS", 0)};
    // The position in the layout is the output index, so gs is output 0 of this kernel.
    derive.output_layout = {"model-parameter:gs"};
    return {vertex, derive};
}

TEST(EagerParameters, DerivationKernelBinding) {
    // The kind of gs marks it as derived, and this is what makes the load look for a derivation
    // kernel.
    const std::vector<Record> records{scalar("aS", 0, 0.118), scalar("gs", 1, 1.2, "derived_parameter_component")};
    TinyPlan t = tiny_plan();
    const std::uint32_t active[] = {0};
    const auto pack = derivation_pack();
    const auto prepared = load_eager_model_parameters(pack, active, t.plan, records);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    ASSERT_TRUE(prepared->derivation.has_value());
    // Kernel 9 takes aS, runtime parameter 0, and its output 0 goes to gs, runtime parameter 1.
    EXPECT_EQ(*prepared->derivation, (PreparedDerivationBinding{9, {{0, 0}}, {{0, 1}}}));
    // The derivation kernel is active because the schema derives "gs": its
    // input "aS" gets its prepared slot beside the vertex's "gs".
    EXPECT_EQ(prepared->bindings, (std::vector<PreparedParameterBinding>{{0, 0, std::nullopt}, {1, 1, std::nullopt}}));

    // Nothing derived: no binding, whether or not the pack has a derivation
    // kernel, and that kernel's inputs need not be in the schema.
    for (const std::size_t kernels : {1, 2}) {
        SCOPED_TRACE(kernels);
        const auto plain = load_eager_model_parameters(std::span(pack.data(), kernels), active, t.plan,
                                                       std::vector<Record>{scalar("gs", 0)});
        ASSERT_TRUE(plain.has_value()) << plain.error().message;
        EXPECT_FALSE(plain->derivation.has_value());
    }

    struct Case {
        const char* name;
        std::function<void(std::vector<kernel_pack::PreparedKernelManifest>&, std::vector<Record>&)> mutate;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"two derivation kernels",
         [](auto& k, auto&) {
             // The copy gets an id of its own, so the refusal is about having two derivation
             // kernels and not about a repeated kernel id.
             k.push_back(k[1]);
             k.back().kernel_id = 10;
         },
         "prepared kernel pack contains multiple model-parameter kernels"},
        {"no derivation kernel", [](auto& k, auto&) { k.pop_back(); },
         "eager runtime schema contains derived parameters but its prepared pack has no derivation kernel"},
        {"unnamed input", [](auto& k, auto&) { k[1].input_contracts.push_back({"momentum", 0, "p", {}, {}}); },
         "prepared derivation input lacks its parameter name"},
        {"input outside the schema", [](auto& k, auto&) { k[1].input_contracts.push_back(parameter_input("mZ", 5)); },
         "prepared parameter mZ is absent from the process runtime schema"},
        {"complex input",
         [](auto& k, auto& r) {
             // The input is renamed to gz and the schema gains both parts of it, so the name is
             // found and only its being complex is left to refuse.
             k[1].input_contracts[0].model_parameter_name = "gz";
             r.push_back(component("gz_r", "gz", "real", 2));
             r.push_back(component("gz_i", "gz", "imag", 3));
         },
         "prepared derivation input gz is complex, but runtime schema v3 derivation inputs are scalar"},
        {"output not produced", [](auto& k, auto&) { k[1].output_layout = {"model-parameter:gw"}; },
         "prepared derivation kernel does not output runtime parameter gs"},
        {"bad output entry", [](auto& k, auto&) { k[1].output_layout = {"gs"}; },
         "prepared derivation output layout gs is invalid"},
    };
    test_support::expect_refusals(
        cases,
        [&](const Case& c) {
            // Pack and records are rebuilt for each case because the mutations add and remove
            // entries in place.
            auto k = derivation_pack();
            auto r = records;
            c.mutate(k, r);
            return load_eager_model_parameters(k, active, t.plan, r);
        },
        CorvestaErrorKind::Integrity);
    // An input named but absent from the map is refused by the selection
    // itself (the load's slot step refuses it first).
    auto k = derivation_pack();
    // The selection is called directly with the runtime map, because the load would stop earlier
    // with a different text for the same missing name.
    k[1].input_contracts[0].model_parameter_name = "mZ";
    const auto runtime = bind_eager_runtime_parameters(records).value();
    const auto selected = select_prepared_derivation_kernel(k, records, runtime);
    ASSERT_FALSE(selected.has_value());
    EXPECT_EQ(selected.error().message, "prepared derivation input mZ is absent from the runtime schema");
}

}  // namespace
}  // namespace corvesta::eager_plan_test
