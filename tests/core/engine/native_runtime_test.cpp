// The checks of NativeRuntime::evaluate and evaluate_resolved, in their
// fixed order, through a stand-in lane.
#include <gtest/gtest.h>

#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/native_runtime.hpp"
#include "core/physics/coverage_warnings.hpp"
#include "core/engine/runtime_description.hpp"
#include "tests/core/engine/stand_in_lane.hpp"

namespace corvesta::engine {
namespace {

using testing::install_stand_in_lane;
using testing::stand_in_physics;
using Ids = std::optional<std::vector<std::string>>;
using PerPoint = std::optional<std::span<const std::uint32_t>>;

// With four components per leg, one point takes 2 * 4 = 8 values, which is where the 8 and 16 in
// the shape messages below come from.
constexpr std::uint64_t kNativeLegs = 2;

// Fills the batch with a cycle of 13 values from 1.0 to 4.0. Since 13 is not a multiple of the 8
// values in a point, neighbouring points get different momenta, so a mix-up between points changes
// the results. Zero points give an empty vector.
std::vector<double> native_momenta(std::uint64_t points) {
    std::vector<double> v(points * kNativeLegs * 4);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 + 0.25 * static_cast<double>(i % 13);
    return v;
}

// Builds a compiled-lane runtime without entry points; a test that expects an evaluation to
// succeed must also call install_stand_in_lane. The physics stays shared with the caller, and
// nullptr gives a runtime with no resolved physics.
NativeRuntime make_runtime(std::shared_ptr<physics::ResolvedPhysics> physics) {
    NativeRuntime rt;
    NativeRuntimeWriter(rt).lane() = ExecutionLane::Compiled;
    NativeRuntimeWriter(rt).external_leg_count() = kNativeLegs;
    NativeRuntimeWriter(rt).resolved_physics() = std::move(physics);
    return rt;
}

// One refused call. The sizes are independent of each other so that a row can make them disagree,
// and a row may break several rules at once to show which is checked first.
struct EvaluateCase {
    const char* name;
    std::uint64_t values;        // momenta supplied, in points' worth
    std::uint64_t point_count;
    // Length of the output buffer, which has to equal point_count to be accepted.
    std::uint64_t output;
    Ids helicities;
    Ids colors;
    // Because an empty vector stands for an absent array, this table cannot express a per-point
    // array that is given but has no entries.
    std::vector<std::uint32_t> h_by_point;  // empty = not given
    std::vector<std::uint32_t> c_by_point;
    // Copied into the physics selector flag before the runtime is built.
    bool helicity_supported;
    CorvestaErrorKind kind;
    std::string message;
};

// Walks the checks in order: point count, momenta shape, output length, exclusivity for helicity
// and then colour, availability, per-point arrays, and id lists. The message tells which check
// fired, so moving a check in evaluate shows up as a different text.
TEST(NativeRuntimeEvaluate, ChecksRunInTheirFixedOrder) {
    // Several rows carry a second, later fault on purpose. "output before selections" also gives
    // both helicity forms on an artifact without helicity support, yet must report the length.
    // "helicity array first" has two arrays of wrong length and must name the helicity one. In
    // "first out-of-range point" both 4 and 9 are too large, and the lower index, 1, is reported.
    const std::vector<EvaluateCase> cases = {
        {"zero points",
         0,
         0,
         0,
         Ids{{"h0"}},
         {},
         {0},
         {},
         true,
         CorvestaErrorKind::InvalidArgument,
         "point_count must be positive"},
        {"momenta before output",
         1,
         2,
         0,
         {},
         {},
         {},
         {},
         true,
         CorvestaErrorKind::InvalidArgument,
         "momenta contain 8 values, expected 16 for shape (2, 2, 4)"},
        {"output before selections",
         2,
         2,
         3,
         Ids{{"h0"}},
         {},
         {0, 0},
         {},
         false,
         CorvestaErrorKind::InvalidArgument,
         "evaluation output has length 3, expected 2"},
        {"helicity exclusivity",
         2,
         2,
         2,
         Ids{{"h0"}},
         Ids{{"c0"}},
         {0, 0},
         {0, 0},
         false,
         CorvestaErrorKind::Selector,
         "helicities and helicity_by_point are mutually exclusive"},
        {"colour exclusivity",
         2,
         2,
         2,
         {},
         Ids{{"c0"}},
         {},
         {0, 0},
         false,
         CorvestaErrorKind::Selector,
         "color_flows and color_flow_by_point are mutually exclusive"},
        {"availability",
         2,
         2,
         2,
         {},
         {},
         {0, 0},
         {},
         false,
         CorvestaErrorKind::Selector,
         "this artifact does not support physical helicity selection"},
        {"helicity array first",
         2,
         2,
         2,
         {},
         {},
         {0},
         {0},
         true,
         CorvestaErrorKind::Selector,
         "helicity_by_point contains 1 entries, expected one selector for each of 2 points"},
        {"first out-of-range point",
         3,
         3,
         3,
         {},
         {},
         {0, 4, 9},
         {},
         true,
         CorvestaErrorKind::Selector,
         "helicity_by_point[1]=4 is out of range; the artifact exposes 4 selectors on this axis"},
        {"colour array length",
         2,
         2,
         2,
         {},
         {},
         {},
         {0, 0, 0},
         true,
         CorvestaErrorKind::Selector,
         "color_flow_by_point contains 3 entries, expected one selector for each of 2 points"},
        {"colour value equal to count",
         2,
         2,
         2,
         {},
         {},
         {},
         {0, 3},
         true,
         CorvestaErrorKind::Selector,
         "color_flow_by_point[1]=3 is out of range; the artifact exposes 3 selectors on this axis"},
        {"empty colour list",
         2,
         2,
         2,
         {},
         Ids{std::vector<std::string>{}},
         {},
         {},
         true,
         CorvestaErrorKind::Selector,
         "resolved color component selection must not be empty"},
        {"duplicate helicity ids",
         2,
         2,
         2,
         Ids{{"h1", "h1"}},
         {},
         {},
         {},
         true,
         CorvestaErrorKind::Selector,
         "resolved helicity selection contains duplicate ids"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Four helicities and three colours make the valid selectors 0 to 3 and 0 to 2. The counts
        // differ so that a check against the wrong axis would be noticed, and the messages quote
        // them.
        auto physics = stand_in_physics(4, 3);
        physics->physics.selectors.helicity = c.helicity_supported;
        NativeRuntime rt = make_runtime(physics);
        auto& lane = install_stand_in_lane(rt);
        const auto m = native_momenta(c.values);
        std::vector<double> out(c.output);
        // The span only views the row's vector, so the row has to outlive the call. An empty
        // vector becomes an absent option here, not an empty span.
        const PerPoint h = c.h_by_point.empty() ? PerPoint{} : PerPoint{c.h_by_point};
        const PerPoint col = c.c_by_point.empty() ? PerPoint{} : PerPoint{c.c_by_point};
        const auto status = rt.evaluate({.momenta = m,
                                         .point_count = c.point_count,
                                         .helicities = c.helicities,
                                         .color_flows = c.colors,
                                         .helicity_by_point = h,
                                         .color_flow_by_point = col},
                                        out);
        // Stops the test here if the call succeeded, because error() may only be read when there
        // is no value.
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().kind, c.kind);
        EXPECT_EQ(status.error().message, c.message);
        // A refusal has to happen before any work is handed over, so the lane must have recorded
        // no call.
        EXPECT_TRUE(lane.calls.empty());
    }
}

// Calls the availability check directly. Its two flags say whether a helicity and a colour
// selection were made, so no momenta or ids are needed.
TEST(NativeRuntimeEvaluate, SelectionAvailabilityByLaneAndColourAccuracy) {
    // NLC artifact: a colour selection is refused even with the flag set.
    {
        auto physics = stand_in_physics(2, 1);
        NativeRuntime rt = make_runtime(physics);
        // The accuracy is set on the runtime, while the physics still permits colour selection.
        // The refusal therefore comes from the accuracy alone.
        NativeRuntimeWriter(rt).color_accuracy() = physics::ColorAccuracy::Nlc;
        auto st = check_selection_availability(rt, false, true);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(
            st.error().message,
            "LC color-flow selection is unavailable for NLC/full artifacts; their resolved color axis is contracted");
        // The physics object is shared, so this change is seen by any runtime built from it. The
        // second runtime keeps its default accuracy, and the refusal now comes from the flag, with
        // a different message.
        physics->physics.selectors.color_flow = false;
        NativeRuntimeWriter(rt).color_accuracy() = physics::ColorAccuracy::Lc;
        NativeRuntime rt2 = make_runtime(physics);
        st = check_selection_availability(rt2, false, true);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().message, "this artifact does not support physical color-flow selection");
    }
    // On-the-fly: helicity always, colour only at LC; physics is never consulted.
    {
        NativeRuntime rt;
        NativeRuntimeWriter(rt).lane() = ExecutionLane::OnTheFly;
        NativeRuntimeWriter(rt).color_accuracy() = physics::ColorAccuracy::Full;
        // Passes even at full colour accuracy and with no physics set, since accuracy limits only
        // the colour selection on this lane.
        EXPECT_TRUE(check_selection_availability(rt, true, false).has_value());
        auto st = check_selection_availability(rt, false, true);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().message, "on-the-fly color selection is available only for LC artifacts");
    }
    // A failed process-physics computation is kept and handed out again, even
    // without a selection.
    {
        NativeRuntime rt;
        int computed = 0;
        // The source counts its runs, which lets the test tell a stored error from one that was
        // computed again.
        NativeRuntimeWriter(rt).process_physics_cell().source = [&]() -> Result<physics::ProcessPhysics> {
            ++computed;
            return std::unexpected(CorvestaError::integrity("deferred physics failed"));
        };
        // The first pass runs the source and the second must get the same error from the cell, so
        // the counter ends at 1.
        for (int i = 0; i < 2; ++i) {
            auto st = check_selection_availability(rt, false, false);
            ASSERT_FALSE(st.has_value());
            EXPECT_EQ(st.error(), CorvestaError::integrity("deferred physics failed"));
        }
        EXPECT_EQ(computed, 1);
    }
}

TEST(NativeRuntimeEvaluate, MissingPhysicsAndMissingLaneAreRefused) {
    NativeRuntime rt = make_runtime(nullptr);
    // An empty but successful process physics lets the availability check pass, so that the error
    // comes from the absent resolved physics and not from this source.
    NativeRuntimeWriter(rt).process_physics_cell().source = [] {
        return Result<physics::ProcessPhysics>(physics::ProcessPhysics{});
    };
    const auto m = native_momenta(1);
    std::vector<double> out(1);
    auto st = rt.evaluate({.momenta = m, .point_count = 1}, out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), missing_resolved_physics_error());
    EXPECT_EQ(st.error().kind, CorvestaErrorKind::Artifact);

    // No lane entry points: nothing pretends to evaluate.
    NativeRuntime bare = make_runtime(stand_in_physics(1, 1));
    // Physics is present here, so the only thing lacking is the lane's entry points. The message
    // names the lane that was asked for.
    NativeRuntimeWriter(bare).lane() = ExecutionLane::Eager;
    st = bare.evaluate({.momenta = m, .point_count = 1}, out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind, CorvestaErrorKind::UnsupportedRuntimeCapability);
    EXPECT_EQ(st.error().message, "the eager lane is not available in this build");
}

// The selection cache and the input crossing must both be in place after the lane returns an
// error, so that the next call on the same runtime still works and still crosses its momenta.
TEST(NativeRuntimeEvaluate, ScratchAndCrossingComeBackAfterAFailure) {
    NativeRuntime rt = make_runtime(stand_in_physics(2, 2));
    // The first entry gives leg 0 the momentum of leg 1 times -1, and the second gives leg 1 the
    // momentum of leg 0 unchanged. The different signs make a swapped or skipped crossing visible.
    NativeRuntimeWriter(rt).dispatch().input_crossing = physics::InputCrossingMap{{0, 1, -1.0}, {1, 0, 1.0}};
    auto& lane = install_stand_in_lane(rt);
    const auto m = native_momenta(2);
    std::vector<double> out(2);
    ASSERT_TRUE(rt.evaluate({.momenta = m, .point_count = 2, .helicities = Ids{{"h1"}}}, out).has_value());
    ASSERT_EQ(rt.scratch().point_selectors.helicity_selection_cache.entries.size(), 1u);

    lane.fail_with = CorvestaError::evaluation("lane failed");
    auto st = rt.evaluate({.momenta = m, .point_count = 2, .helicities = Ids{{"h0"}}}, out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "lane failed");
    // Both the presence and the size are checked, since a crossing that came back empty would
    // silently leave later momenta uncrossed.
    ASSERT_TRUE(rt.dispatch().input_crossing.has_value());
    EXPECT_EQ(rt.dispatch().input_crossing->size(), 2u);
    // The entry for h0 was added before the lane failed and joins the one for h1. A failure
    // neither discards earlier entries nor undoes the new one.
    EXPECT_EQ(rt.scratch().point_selectors.helicity_selection_cache.entries.size(), 2u);

    // The crossing is applied: leg 0 reads leg 1 negated.
    lane.fail_with.reset();
    ASSERT_TRUE(rt.evaluate({.momenta = m, .point_count = 2}, out).has_value());
    std::vector<double> crossed(m.size());
    // Applies the crossing by hand. For point 1 and component 2, crossed[10] is -m[14] and
    // crossed[14] is m[10].
    for (std::size_t p = 0; p < 2; ++p)
        for (int k = 0; k < 4; ++k) {
            crossed[p * 8 + k] = -m[p * 8 + 4 + k];
            crossed[p * 8 + 4 + k] = m[p * 8 + k];
        }
    const auto physics = rt.resolved_physics();
    for (std::size_t p = 0; p < 2; ++p)
        EXPECT_EQ(out[p], testing::stand_in_point_value(
                              MomentumPointView::plain(std::span<const double>(crossed).subspan(p * 8, 8)), *physics,
                              nullptr, nullptr));
}

// Three groups fix the order for evaluate_resolved: helicity ids before colour ids, coverage
// warnings before the momenta shape, and the coverage step before the check for resolved physics.
TEST(NativeRuntimeEvaluateResolved, ChecksRunInTheirFixedOrder) {
    {
        // Unknown helicity id is reported before the duplicate colour id.
        NativeRuntime rt = make_runtime(stand_in_physics(2, 2));
        install_stand_in_lane(rt);
        const auto m = native_momenta(1);
        auto r = rt.evaluate_resolved(
            {.momenta = m, .point_count = 1, .helicities = Ids{{"h9"}}, .color_flows = Ids{{"c0", "c0"}}});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "unknown resolved helicity id h9");
        // An option holding an empty list is a selection of nothing and is refused. It differs
        // from an absent option, which selects the whole axis.
        r = rt.evaluate_resolved({.momenta = m, .point_count = 1, .helicities = Ids{std::vector<std::string>{}}});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "resolved helicity selection must not be empty");
        // With the helicity selection gone, the duplicate colour id that was hidden in the first
        // call is now reported.
        r = rt.evaluate_resolved({.momenta = m, .point_count = 1, .color_flows = Ids{{"c0", "c0"}}});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "resolved color component selection contains duplicate ids");
    }
    {
        // Coverage warnings come before the momenta shape; they stay queued.
        auto physics = stand_in_physics(2, 2);
        // This coverage value makes the warning step queue a text, which serves as proof that the
        // step ran.
        physics->physics.coverage.helicities = "selected";
        NativeRuntime rt = make_runtime(physics);
        install_stand_in_lane(rt);
        const auto m = native_momenta(1);
        // Momenta for one point are passed with a point count of 2, so the shape check fails after
        // the warning has been queued.
        auto r = rt.evaluate_resolved({.momenta = m, .point_count = 2});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "momenta contain 8 values, expected 16 for shape (2, 2, 4)");
        EXPECT_EQ(
            rt.pending_warnings(),
            std::vector<std::string>{"resolved evaluation contains only the helicities represented by this artifact"});
    }
    {
        // Without resolved physics: the coverage error, or the metadata error when muted.
        NativeRuntime rt = make_runtime(nullptr);
        // The source succeeds with empty physics, so neither error below can come from a failed
        // computation.
        NativeRuntimeWriter(rt).process_physics_cell().source = [] {
            return Result<physics::ProcessPhysics>(physics::ProcessPhysics{});
        };
        const auto m = native_momenta(1);
        auto r = rt.evaluate_resolved({.momenta = m, .point_count = 1});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), CorvestaError::artifact("resolved evaluation requires regenerated physics metadata"));
        // Muting skips the coverage step together with its need for metadata. The same call then
        // gets as far as the general check for resolved physics and fails with that error instead.
        rt.mute_warnings(true);
        r = rt.evaluate_resolved({.momenta = m, .point_count = 1});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), missing_resolved_physics_error());
    }
}

TEST(NativeRuntimeEvaluateResolved, MapsTheLaneAxesToIds) {
    NativeRuntime rt = make_runtime(stand_in_physics(3, 2));
    install_stand_in_lane(rt);
    const auto m = native_momenta(2);
    // The ids are requested in reverse order to show that the result follows the order of the
    // artifact's axis, not that of the request.
    auto r = rt.evaluate_resolved({.momenta = m, .point_count = 2, .helicities = Ids{{"h2", "h0"}}});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->helicity_ids, (std::vector<std::string>{"h0", "h2"}));
    EXPECT_EQ(r->color_ids, (std::vector<std::string>{"c0", "c1"}));
    EXPECT_EQ(r->point_count, 2u);
    // Two points times two selected helicities times two colours, the colour axis being complete
    // because no colour was selected.
    ASSERT_EQ(r->values.size(), 2u * 2u * 2u);
    // Summing one point's resolved values gives the total evaluation of the same selection.
    std::vector<double> total(2);
    ASSERT_TRUE(rt.evaluate({.momenta = m, .point_count = 2, .helicities = Ids{{"h2", "h0"}}}, total).has_value());
    // Each point owns a block of 2 * 2 = 4 values, so point 1 starts at index 4. The tolerance is
    // relative, as the two ways of summing may round differently.
    for (int p = 0; p < 2; ++p) {
        double sum = 0.0;
        for (int i = 0; i < 4; ++i) sum += r->values[p * 4 + i];
        EXPECT_NEAR(sum, total[p], 1e-12 * std::abs(total[p]));
    }
}

TEST(CoverageWarnings, QueuedOncePerRuntimeAndNeverWhenMuted) {
    auto physics = stand_in_physics(3, 2);
    physics->physics.coverage.helicities = "selected";
    physics->physics.coverage.color = "selected";
    // Marks h1 and c1 as not computed themselves, which is the condition for the warning about a
    // symmetry representative.
    physics->physics.helicities[1].computed = false;
    std::get<physics::LcColorFlow>(physics->physics.color_components[1]).computed = false;
    NativeRuntime rt = make_runtime(physics);
    rt.mute_warnings(true);
    // A muted call queues nothing and also does not use up the once-only warnings: they still
    // appear after unmuting.
    ASSERT_TRUE(resolved_evaluation_coverage_warnings(rt, Ids{{"h1"}}, {}).has_value());
    EXPECT_TRUE(rt.pending_warnings().empty());
    rt.mute_warnings(false);
    // The unknown id hx does not make the call fail. This call and the next both meet the partial
    // coverage and both select h1, yet each text may be queued only once.
    ASSERT_TRUE(resolved_evaluation_coverage_warnings(rt, Ids{{"hx", "h1"}}, {}).has_value());
    ASSERT_TRUE(resolved_evaluation_coverage_warnings(rt, Ids{{"h1"}}, Ids{{"c1"}}).has_value());
    EXPECT_EQ(
        rt.pending_warnings(),
        (std::vector<std::string>{"resolved evaluation contains only the helicities represented by this artifact",
                                  "resolved evaluation contains only the color components represented by this artifact",
                                  "the selected resolved component reuses an exact symmetry representative"}));

    // Unknown ids and computed components do not count; NLC never gets the colour warning.
    auto nlc = stand_in_physics(2, 0);
    nlc->physics.color_accuracy = physics::ColorAccuracy::Nlc;
    nlc->physics.coverage.color = "contracted";
    nlc->physics.color_components.push_back(physics::ContractedColor{"contracted", 0, ""});
    nlc->color_index_by_id["contracted"] = 0;
    NativeRuntime rt2 = make_runtime(nlc);
    ASSERT_TRUE(resolved_evaluation_coverage_warnings(rt2, Ids{{"nope"}}, Ids{{"contracted"}}).has_value());
    EXPECT_TRUE(rt2.pending_warnings().empty());
    // The on-the-fly lane queues none, even without physics.
    NativeRuntime otf;
    NativeRuntimeWriter(otf).lane() = ExecutionLane::OnTheFly;
    EXPECT_TRUE(resolved_evaluation_coverage_warnings(otf, {}, {}).has_value());
}

// same_key_set turns a selection that names exactly the ids of the axis into no selection, and
// returns any other selection unchanged.
TEST(CoverageWarnings, ASelectionOfTheWholeAxisCountsAsNone) {
    using Set = std::optional<std::set<std::string>>;
    const std::map<std::string, std::uint64_t> axis{{"h0", 0}, {"h1", 1}};
    struct Row {
        const char* name;
        Set selection;
        std::map<std::string, std::uint64_t> map;
        Set expected;
    };
    // The row with h0 and h9 shows that comparing sizes is not enough: two ids against two ids,
    // but not the same ones. An empty selection counts as none only when the axis is empty too;
    // against a full axis it stays an empty set.
    const std::vector<Row> rows = {
        {"absent", std::nullopt, axis, std::nullopt},
        {"every id", Set{{"h0", "h1"}}, axis, std::nullopt},
        {"fewer ids", Set{{"h1"}}, axis, Set{{"h1"}}},
        {"same size, another id", Set{{"h0", "h9"}}, axis, Set{{"h0", "h9"}}},
        {"empty against an empty axis", Set{std::set<std::string>{}}, {}, std::nullopt},
        {"empty against a full axis", Set{std::set<std::string>{}}, axis, Set{std::set<std::string>{}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(physics::same_key_set(row.selection, row.map), row.expected);
    }
}

}  // namespace
}  // namespace corvesta::engine

namespace corvesta::engine {
namespace {

// physics_json reads the same cell as the availability check, so a failed computation is likewise
// kept and not repeated.
TEST(RuntimeDescription, PhysicsJsonReturnsTheStoredErrorOnEveryCall) {
    NativeRuntime rt;
    int computed = 0;
    NativeRuntimeWriter(rt).process_physics_cell().source = [&]() -> Result<physics::ProcessPhysics> {
        ++computed;
        return std::unexpected(CorvestaError::artifact("physics payload is missing"));
    };
    for (int i = 0; i < 2; ++i) {
        auto text = physics_json(rt);
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error(), CorvestaError::artifact("physics payload is missing"));
    }
    EXPECT_EQ(computed, 1);
    // The metadata and the exact state need no physics.
    EXPECT_TRUE(metadata_json(rt).has_value());
    // Compares the exact text, so key order, spacing and the form 1.0 all matter. A default
    // runtime gives empty lists and strings and a factor of one.
    EXPECT_EQ(*exact_runtime_state_json(rt),
              R"({"external_permutation":[],"model_parameter_values":[],"normalization_factor":1.0,)"
              R"("representative_process_id":"","representative_process_key":""})");
}

}  // namespace
}  // namespace corvesta::engine

namespace corvesta::engine {
namespace {

// The block length is the number of helicity ids times the number of colour ids, and the number of
// points follows from the values. The point_count field is left unset here.
TEST(ResolvedPointTotals, SumsEachPointsBlockLeftToRight) {
    ResolvedEvaluation r;
    r.helicity_ids = {"h0", "h1"};
    r.color_ids = {"c0", "c1", "c2"};
    for (int i = 0; i < 12; ++i) r.values.push_back(i);
    // Blocks hold 2 * 3 = 6 values: 0 to 5 add up to 15, and 6 to 11 to 51.
    EXPECT_EQ(resolved_point_totals(r), (std::vector<double>{15.0, 51.0}));
    // Left to right, no pairwise summation: 1e16 + 1 + 1 - 1e16 stays 0.
    r.helicity_ids = {"h0"};
    r.color_ids = {"a", "b", "c", "d"};
    // Doubles near 1e16 are 2 apart, so each single 1 is rounded away when added in turn. Adding
    // the two ones first would give 2, which is how a reordered sum would show up.
    r.values = {1e16, 1.0, 1.0, -1e16};
    EXPECT_EQ(resolved_point_totals(r), (std::vector<double>{0.0}));
    r.values = {-0.0, -0.0, -0.0, -0.0};
    const auto zero = resolved_point_totals(r);
    ASSERT_EQ(zero.size(), 1u);
    // An equality test cannot tell -0.0 from 0.0, so the sign bit is read. A sum started from +0.0
    // would lose the sign, because 0.0 + -0.0 is +0.0.
    EXPECT_TRUE(std::signbit(zero[0]));
    r.color_ids = {"a", "b", "c"};
    r.values = {1, 2, 3, 4, 5, 6, 7};
    // Seven values in blocks of three leave one over, and that shorter last block gets a total of
    // its own: 6, 15 and 7.
    EXPECT_EQ(resolved_point_totals(r), (std::vector<double>{6.0, 15.0, 7.0}));
    r.values.clear();
    EXPECT_TRUE(resolved_point_totals(r).empty());
}

}  // namespace
}  // namespace corvesta::engine

namespace corvesta::engine {
namespace {

// Of the three lanes tried, only the recurrence lane gets fresh scratch from clear. Queued
// warnings and model values survive on each of them.
TEST(NativeRuntimeClear, FreshScratchOnlyOnLanesThatRetainState) {
    for (const auto lane : {ExecutionLane::Compiled, ExecutionLane::Eager, ExecutionLane::Recurrence}) {
        NativeRuntime rt;
        NativeRuntimeWriter(rt).lane() = lane;
        rt.queue_warning("kept-code", "kept");
        NativeRuntimeWriter(rt).model().values = {2.0};
        // Puts one entry into the cache, so that an empty cache after clear proves that the
        // scratch was replaced.
        ASSERT_TRUE(resolve_cached_selection_set(
                        NativeRuntimeStateWriter(rt).scratch().point_selectors.helicity_selection_cache,
                        std::vector<std::string>{"h0"}, "helicity")
                        .has_value());
        ASSERT_TRUE(rt.clear().has_value());
        EXPECT_EQ(rt.scratch().point_selectors.helicity_selection_cache.entries.empty(),
                  lane == ExecutionLane::Recurrence);
        EXPECT_EQ(rt.pending_warnings(), std::vector<std::string>{"kept"});
        EXPECT_EQ(rt.model().values, std::vector<double>{2.0});
    }
    // A lane that cannot drop its state leaves the scratch as it was.
    NativeRuntime rt;
    NativeRuntimeWriter(rt).lane() = ExecutionLane::Recurrence;
    // A lane that refuses to drop its state. The two evaluate methods only complete the interface;
    // this test does not call them.
    class Busy final : public LaneEntryPoints {
    public:
        Status evaluate(NativeRuntime&, const MomentumBatch&, const LaneSelection&, std::span<double>) override {
            return {};
        }
        Result<ResolvedLaneValues> evaluate_resolved(NativeRuntime&, const MomentumBatch&,
                                                     const LaneSelection&) override {
            return ResolvedLaneValues{};
        }
        Status clear_retained_state() override {
            return std::unexpected(
                CorvestaError::internal("cannot invalidate recurrence TarnEx row tables during an active call"));
        }
    };
    NativeRuntimeWriter(rt).dispatch().entry_points = std::make_unique<Busy>();
    ASSERT_TRUE(
        resolve_cached_selection_set(NativeRuntimeStateWriter(rt).scratch().point_selectors.helicity_selection_cache,
                                     std::vector<std::string>{"h0"}, "helicity")
            .has_value());
    // The lane has to be asked before the scratch is replaced. In the opposite order this failed
    // call would already have lost the cached entry that is checked below.
    auto st = rt.clear();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "cannot invalidate recurrence TarnEx row tables during an active call");
    EXPECT_EQ(rt.scratch().point_selectors.helicity_selection_cache.entries.size(), 1u);
}

}  // namespace
}  // namespace corvesta::engine

// The selector lane width under injected processor features.
namespace corvesta::engine {
namespace {

// Passing the features in makes each width testable on any machine. Lane, flag and mode string
// then decide whether the selector width follows the processor or stays at 1.
TEST(LaneWidth, FollowsInjectedProcessorFeatures) {
    struct Case {
        ProcessorFeatures features;
        std::uint64_t width;
    };
    // The first feature gives 8 whatever the second says, the second alone gives 4, and neither
    // gives 2.
    for (const auto& c :
         std::vector<Case>{{{true, true}, 8}, {{true, false}, 8}, {{false, true}, 4}, {{false, false}, 2}}) {
        EXPECT_EQ(simd_lane_width(c.features), c.width);
        // Eager and recurrence follow the processor with "jit" even though the flag is false,
        // while the eager lane with "native" stays at 1.
        EXPECT_EQ(selector_simd_lane_width_for(ExecutionLane::Eager, false, "jit", c.features), c.width);
        EXPECT_EQ(selector_simd_lane_width_for(ExecutionLane::Recurrence, false, "jit", c.features), c.width);
        EXPECT_EQ(selector_simd_lane_width_for(ExecutionLane::Eager, false, "native", c.features), 1u);
        // On the compiled lane the flag decides: set, it gives the full width even with an empty
        // mode, and unset, it gives 1 even with "jit".
        EXPECT_EQ(selector_simd_lane_width_for(ExecutionLane::Compiled, true, "", c.features), c.width);
        EXPECT_EQ(selector_simd_lane_width_for(ExecutionLane::Compiled, false, "jit", c.features), 1u);
        // The on-the-fly lane stays at 1 although both the flag and the mode would widen another
        // lane.
        EXPECT_EQ(selector_simd_lane_width_for(ExecutionLane::OnTheFly, true, "jit", c.features), 1u);
    }
    // The host detection agrees with the physics layer's lane count.
    EXPECT_EQ(simd_lane_width(host_processor_features()), physics::host_simd_f64_lanes());
}

}  // namespace
}  // namespace corvesta::engine
