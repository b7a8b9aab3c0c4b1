// The execution state an on-the-fly manifest prepares, and the LC colour
// settings copied from its selector policy.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/engine/on_the_fly_manifest/on_the_fly_execution.hpp"

namespace corvesta::on_the_fly_manifest {
namespace {

OnTheFlyExecutionManifest manifest() {
    OnTheFlyExecutionManifest m;
    m.process = "e+ e- > mu+ mu-";
    m.key = "ee_mumu";
    m.color_accuracy = "lc";
    m.external_pdg_order = {-11, 11, -13, 13};
    return m;
}

OnTheFlyRuntimeMetadata metadata() {
    OnTheFlyRuntimeMetadata m;
    // The complex coupling g is held as two real rows, 1 and 2. The projection sends them to
    // prepared parameter 1 as components 0 and 1, whose default (0.5, -0.25) repeats their values,
    // while aS has no prepared parameter.
    m.runtime_parameters = {{"aS", "external", 0, 0.118, {}, {}},
                            {"g.real", "coupling", 1, 0.5, "g", "real"},
                            {"g.imag", "coupling", 2, -0.25, "g", "imag"}};
    m.parameter_projection = {{0, "aS", 0, {}, 0}, {1, "g", 1, 1u, 0}, {2, "g", 1, 1u, 1}};
    m.prepared_parameter_defaults = {{0.0, 0.0}, {0.5, -0.25}};
    for (std::uint32_t i = 0; i < 4; ++i) m.external_legs.push_back({i, i + 1, 0, 0, i < 2});
    m.particle_masses = {{13, 0.105}, {-13, 0.105}, {11, 0.0}};
    m.normalization = {"lc", 3.0, 4.0, 2.0, 8.0, 2, 0, true, "local-vertex"};
    return m;
}

TEST(OnTheFlyExecutionTest, PreparesTheStateFromTheManifest) {
    const Result<OnTheFlyExecutionState> s = prepare_on_the_fly_execution(manifest(), metadata());
    ASSERT_TRUE(s.has_value()) << s.error().message;
    // The map sorts by name but holds row positions, hence g.imag with 2 ahead of g.real with 1.
    EXPECT_EQ(s->parameter_index_by_name,
              (std::map<std::string, std::uint32_t>{{"aS", 0}, {"g.imag", 2}, {"g.real", 1}}));
    // The row without a prepared parameter is skipped.
    EXPECT_EQ(s->prepared_parameter_bindings, (std::vector<OnTheFlyPreparedParameterBinding>{{1, 1, 0}, {2, 1, 1}}));
    EXPECT_EQ(s->applied_color_factor, 3.0);
    // 24 over 8 gives 3.0, equal to the colour factor above only through the choice of inputs.
    // These values are exact in binary, so plain equality holds.
    EXPECT_EQ(s->normalization_factor, (8.0 * 3.0) / (2.0 * 4.0));
    EXPECT_EQ(s->particle_mass_by_pdg, (std::map<std::int32_t, double>{{-13, 0.105}, {11, 0.0}, {13, 0.105}}));
    EXPECT_EQ(s->leg_is_initial, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(s->key, "ee_mumu");
    EXPECT_EQ(s->qcd_coupling_power, std::optional<std::uint64_t>(2));
}

TEST(OnTheFlyExecutionTest, ColourFactorComponentAndCouplingRules) {
    struct Case {
        const char* name;
        std::function<void(OnTheFlyRuntimeMetadata&)> change;
        // Read for refused rows only; accepted ones are compared by their colour factor.
        CorvestaErrorKind kind;
        std::string message;  // empty: accepted
        double applied_color_factor = 0.0;
    };
    using K = CorvestaErrorKind;
    const std::vector<Case> cases = {
        {"companion includes the colour factor",
         [](auto& m) {
             // A companion that already contains the colour factor brings the applied factor down
             // from 3.0 to 1.0, so the factor is not counted twice.
             m.color_contraction = RecurrenceColorContractionReference{};
             m.color_contraction->includes_color_factor = true;
         },
         K::Internal, "", 1.0},
        {"companion without the colour factor",
         [](auto& m) { m.color_contraction = RecurrenceColorContractionReference{}; }, K::Internal, "", 3.0},
        // The runtime-parameter check the state is built on admits only the
        // components 0 and 1, so the u8 bound behind it is never reached.
        {"component 255", [](auto& m) { m.parameter_projection[2] = {2, "g", 1, 1u, 255}; }, K::Artifact,
         "recurrence runtime parameter component must be zero or one"},
        {"global couplings", [](auto& m) { m.normalization.couplings_in_stage_evaluators = false; }, K::Compatibility,
         "on-the-fly execution requires local vertex couplings in prepared kernel calls"},
        {"product overflows",
         [](auto& m) {
             // The largest double times 2 is infinite, and dividing by 2 * 4 afterwards leaves it
             // so. Dividing first would have given a finite number, so this row depends on the
             // product being formed first.
             m.normalization.global_coupling_factor = std::numeric_limits<double>::max();
             m.normalization.color_factor = 2.0;
         },
         K::Integrity, "on-the-fly runtime normalization is not finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnTheFlyRuntimeMetadata m = metadata();
        c.change(m);
        const Result<OnTheFlyExecutionState> s = prepare_on_the_fly_execution(manifest(), m);
        if (c.message.empty()) {
            ASSERT_TRUE(s.has_value()) << s.error().message;
            EXPECT_EQ(s->applied_color_factor, c.applied_color_factor);
            continue;
        }
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind, c.kind);
        EXPECT_EQ(s.error().message, c.message);
    }
}

TEST(OnTheFlyExecutionTest, CopiesTheFourColourSettings) {
    OnTheFlySelectorPolicy policy;
    policy.color_coverage = "complete";
    policy.trace_reflections_folded = true;
    // The second setting stays false for "complete" coverage here and for "contracted" below; the
    // last one follows trace_reflections_folded.
    EXPECT_EQ(copy_lc_color_binding_settings(policy), (LcColorBindingSettings{std::nullopt, false, false, true}));
    // An empty reference word still counts as present: it is copied as an empty vector, not turned
    // into nullopt.
    policy.reference_color_word = std::vector<std::uint32_t>{};
    policy.color_basis = "adjoint";
    policy.color_coverage = "contracted";  // never copied: the LC axis is always bound completely
    EXPECT_EQ(copy_lc_color_binding_settings(policy),
              (LcColorBindingSettings{std::vector<std::uint32_t>{}, false, true, true}));
    // The second setting is given as true by hand, since the copy leaves it false in both cases
    // above; with it, binding is refused for want of complete coverage.
    const Result<on_the_fly::LcSelectorDomain> refused =
        bind_lc_public_color_with(on_the_fly::CompactProcessSeed{}, {std::nullopt, true, false, false});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "on-the-fly LC requires complete public color coverage");
}

}  // namespace
}  // namespace corvesta::on_the_fly_manifest
