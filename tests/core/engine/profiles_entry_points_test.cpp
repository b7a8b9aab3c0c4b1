// The profile roads through a stand-in lane: the packed input with its
// crossing, the reduction of resolved values, the profiled dispatch per lane
// (a compiled Direct-Arena profiled from counter snapshots), the whole-call
// profile's fields and check order, and the four profile entry points.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/profiles_entry_points.hpp"
#include "tests/core/engine/stand_in_lane.hpp"

namespace corvesta::engine {
namespace {

using testing::install_stand_in_lane;
using testing::stand_in_physics;
using Ids = std::optional<std::vector<std::string>>;

// The shape texts expected below rest on this: a point is 3 * 4 = 12 values, so two points hold
// 24.
constexpr std::uint64_t kProfileLegs = 3;

std::vector<double> profile_momenta(std::uint64_t points) {
    std::vector<double> v(points * kProfileLegs * 4);
    // Each value lies 0.25 or 0.75 above a whole number: exact in binary and not zero, so a
    // flipped sign is visible. The pattern has period 36, the joint period of 9 and 4, so values
    // repeat after three points and point 3 equals point 0.
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = 0.75 + static_cast<double>((i * 5) % 9) - 0.5 * static_cast<double>(i % 4);
    return v;
}

NativeRuntime make_profile_runtime(ExecutionLane lane = ExecutionLane::Compiled) {
    NativeRuntime rt;
    NativeRuntimeWriter(rt).lane() = lane;
    NativeRuntimeWriter(rt).external_leg_count() = kProfileLegs;
    NativeRuntimeWriter(rt).resolved_physics() = stand_in_physics(4, 3);
    return rt;
}

// Point p, leg l of the flat momenta.
FourMomentum leg_of(const std::vector<double>& m, std::uint64_t p, std::uint64_t l) {
    // Point 1, leg 2 starts at value (3 + 2) * 4 = 20. The caller keeps p and l in range; nothing
    // is checked here.
    const double* at = m.data() + (p * kProfileLegs + l) * 4;
    return {at[0], at[1], at[2], at[3]};
}

// The stand-in's value of each point under one whole-call selection.
std::vector<double> reference(const NativeRuntime& rt, const std::vector<double>& m, std::uint64_t n, const IdSet* h,
                              const IdSet* c) {
    // Points are valued as given, without crossing, so a runtime whose crossing map moves legs
    // cannot be compared with this. A null set leaves that axis unselected.
    std::vector<double> out;
    for (std::uint64_t p = 0; p < n; ++p)
        out.push_back(testing::stand_in_point_value(
            MomentumPointView::plain(std::span<const double>(m).subspan(p * kProfileLegs * 4, kProfileLegs * 4)),
            *rt.resolved_physics(), h, c));
    return out;
}

// Wants the exact text, not a part of it. The ASSERT leaves this helper before error() is read on
// a success, but the calling test goes on after the recorded failure.
void expect_error(const auto& result, CorvestaErrorKind kind, const std::string& message) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, kind);
    EXPECT_EQ(result.error().message, message);
}

TEST(ProfileInput, PacksThenCrossesAndChecksTheShapeFirst) {
    NativeRuntime rt = make_profile_runtime();
    const auto m = profile_momenta(2);
    PhaseClock clock;
    auto plain = validate_input_crossing_map(rt, m, 2, clock);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->points[1][2], leg_of(m, 1, 2));
    // Without a map the crossing step is left out of the timing, so its time is exactly zero and
    // not just small.
    EXPECT_EQ(plain->crossing_time.nanoseconds, 0u);

    // Leg 0 reads leg 2 negated, leg 2 reads leg 0.
    NativeRuntimeWriter(rt).dispatch().input_crossing =
        physics::InputCrossingMap{{0, 2, -1.0}, {1, 1, 1.0}, {2, 0, 1.0}};
    // The map swaps legs 0 and 2, its entries being target, source and sign. Crossing in place
    // would break it: leg 0 would become the negated leg 2 first, and leg 2 would then read that
    // instead of the original leg 0.
    auto crossed = validate_input_crossing_map(rt, m, 2, clock);
    ASSERT_TRUE(crossed.has_value());
    for (std::uint64_t p = 0; p < 2; ++p) {
        const FourMomentum l2 = leg_of(m, p, 2);
        EXPECT_EQ(crossed->points[p][0], (FourMomentum{-l2[0], -l2[1], -l2[2], -l2[3]}));
        EXPECT_EQ(crossed->points[p][1], leg_of(m, p, 1));
        EXPECT_EQ(crossed->points[p][2], leg_of(m, p, 0));
    }
}

TEST(ProfileInput, RefusesABadShapeOrCrossingMap) {
    using Map = physics::InputCrossingMap;
    struct Case {
        const char* name;
        std::uint64_t points;
        std::optional<Map> map;
        const char* message;
    };
    // The rows that declare two points fit the 24 values, so there the map decides. Zero points
    // would also miss the length, but the count is reported first. With 2^62 points the value
    // count is 12 * 2^62 = 3 * 2^64, which wraps to 0 in 64 bits, so an unchecked product would
    // give a wrong expectation. Targets 0, 1, 1 would leave leg 2 without a source, which is why a
    // repeated target is refused.
    const Case cases[] = {
        {"no points, before the length", 0, std::nullopt, "point_count must be positive"},
        {"shape overflows", std::uint64_t{1} << 62, std::nullopt, "momentum shape overflow"},
        {"wrong length", 3, std::nullopt, "momenta contain 24 values, expected 36 for shape (3, 3, 4)"},
        {"too few entries", 2, Map{{0, 1, 1.0}, {1, 0, 1.0}}, "input crossing map has 2 entries, expected 3"},
        {"target past the legs", 2, Map{{0, 0, 1.0}, {1, 1, 1.0}, {3, 2, 1.0}},
         "input crossing map references an out-of-range external leg"},
        {"source past the legs", 2, Map{{0, 0, 1.0}, {1, 3, 1.0}, {2, 2, 1.0}},
         "input crossing map references an out-of-range external leg"},
        {"target twice", 2, Map{{0, 0, 1.0}, {1, 1, 1.0}, {1, 2, 1.0}},
         "input crossing map contains a duplicate target index"},
    };
    const auto m = profile_momenta(2);
    PhaseClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeRuntime rt = make_profile_runtime();
        NativeRuntimeWriter(rt).dispatch().input_crossing = c.map;
        expect_error(validate_input_crossing_map(rt, m, c.points, clock), CorvestaErrorKind::InvalidArgument,
                     c.message);
    }
}

TEST(ProfileInput, ResolvedValuesReduceToPointTotalsOfTheirShape) {
    ResolvedLaneValues r;
    r.helicity_indices = {0, 1};
    r.color_indices = {0, 1, 2};
    r.point_count = 2;
    // Values run point by point: 0.0 to 2.5 in steps of 0.5 belong to point 0 and add up to 7.5,
    // 3.0 to 5.5 belong to point 1 and add up to 25.5. The 2 x 3 split inside a point does not
    // affect the totals.
    for (int i = 0; i < 12; ++i) r.values.push_back(0.5 * i);
    auto totals = reduce_resolved_into_point_totals(r);
    ASSERT_TRUE(totals.has_value());
    EXPECT_EQ(*totals, (std::vector<double>{7.5, 25.5}));
    // One value short of 2 * 2 * 3, which counts as broken lane data (Integrity) and not as a
    // caller's invalid argument.
    r.values.pop_back();
    expect_error(reduce_resolved_into_point_totals(r), CorvestaErrorKind::Integrity,
                 "resolved evaluation holds 11 values, expected 12 for 2 points of 2 x 3");
    // A sum started at +0.0 would lose the sign, since +0.0 + -0.0 is +0.0. The total has to stay
    // -0.0, and the test reads the sign bit because the two zeros compare equal.
    r.values = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
    r.point_count = 1;
    ASSERT_TRUE(reduce_resolved_into_point_totals(r).has_value());
    EXPECT_TRUE(std::signbit(reduce_resolved_into_point_totals(r)->front()));
}

TEST(ProfiledDispatch, EachLaneItsRoad) {
    const auto m = profile_momenta(4);
    std::vector<std::vector<FourMomentum>> points(4);
    for (std::uint64_t p = 0; p < 4; ++p)
        for (std::uint64_t l = 0; l < kProfileLegs; ++l) points[p].push_back(leg_of(m, p, l));
    const IdSet h{"h1"};

    // Compiled without Direct-Arena: the lane's own profiled twin.
    NativeRuntime compiled = make_profile_runtime();
    testing::StandInLane& lane = install_stand_in_lane(compiled);
    auto own = dispatch_profiled_lane_evaluation(compiled, points, {&h, nullptr});
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->first, reference(compiled, m, 4, &h, nullptr));
    EXPECT_EQ(own->second.final_output_copy_value_count, 4u);  // the stand-in's own profile

    // Compiled on a Direct-Arena: timed here, counters by difference.
    lane.arena = DirectArenaSnapshot{};
    lane.arena->engine_count = 3;
    lane.arena->minimum_effective_tile_capacity = 32;
    lane.arena->maximum_hot_scalar_values_per_point = 9;
    lane.arena->boundary_input_bytes = 1000;
    auto arena = dispatch_profiled_lane_evaluation(compiled, points, {&h, nullptr});
    ASSERT_TRUE(arena.has_value());
    EXPECT_EQ(arena->first, reference(compiled, m, 4, &h, nullptr));
    const EvaluationProfile& p = arena->second;
    EXPECT_EQ(p.orchestration_time_s, p.wall_time_s);
    EXPECT_EQ(p.source_component_count, 12u);
    EXPECT_EQ(p.momentum_component_count, 4u * kProfileLegs * 4);
    EXPECT_EQ(p.model_parameter_component_count, 2u);
    EXPECT_EQ(p.state_clear_component_count, 20u);
    EXPECT_EQ(p.evaluator_backend_call_count, 2u);
    EXPECT_EQ(p.compiled_direct_arena_call_count, 2u);
    EXPECT_EQ(p.compiled_direct_arena_engine_count, 3u);
    EXPECT_EQ(p.compiled_direct_arena_minimum_effective_tile_capacity, 32u);
    EXPECT_EQ(p.compiled_direct_arena_maximum_hot_scalar_values_per_point, 9u);
    // The run adds 100 to the 1000 set above. Unlike the call counts, this field is not a
    // difference, which would give 100.
    EXPECT_EQ(p.compiled_direct_arena_boundary_input_bytes, 1100u);  // as the second snapshot holds it
    EXPECT_EQ(p.total_materialized_value_count, 4u);
    // The lane's own profile counted four copies for the same points; the Direct-Arena road counts
    // none.
    EXPECT_EQ(p.final_output_copy_value_count, 0u);
    // A point with a leg too few fails before the lane is called.
    auto short_points = points;
    short_points[2].pop_back();
    // Earlier runs have already filled the call list, so the test compares with its present length
    // instead of with zero.
    const std::size_t calls = lane.calls.size();
    expect_error(dispatch_profiled_lane_evaluation(compiled, short_points, {}), CorvestaErrorKind::InvalidArgument,
                 "momentum point contains 2 external legs, expected 3");
    EXPECT_EQ(lane.calls.size(), calls);

    // Eager and recurrence: resolved values reduced here and counted.
    for (const ExecutionLane kind : {ExecutionLane::Eager, ExecutionLane::Recurrence}) {
        SCOPED_TRACE(kExecutionModeNames[static_cast<int>(kind)]);
        NativeRuntime rt = make_profile_runtime(kind);
        testing::StandInLane& resolved_lane = install_stand_in_lane(rt);
        auto out = dispatch_profiled_lane_evaluation(rt, points, {&h, nullptr});
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_EQ(resolved_lane.resolved_profiled_calls, 1u);
        ASSERT_EQ(out->first.size(), 4u);
        const auto want = reference(rt, m, 4, &h, nullptr);
        // Totals here are sums over resolved components, and their rounding may differ from the
        // reference's, so the bound is relative: one part in 10^12 of the value.
        for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(out->first[i], want[i], 1e-12 * std::abs(want[i]));
        EXPECT_EQ(out->second.total_materialized_value_count, 4u);
        // 12 equals 4 points times the one selected helicity times three colours. The reduction
        // must not replace it with its own four totals.
        EXPECT_EQ(out->second.resolved_materialized_component_count, 12u);  // the lane's own count kept
    }
}

TEST(ProfileLaneEvaluation, ChecksInOrderAndFillsTheNativeInputFields) {
    // Shape before selection availability, availability before duplicates.
    struct Case {
        const char* name;
        // The first number is how many points the momenta are made for, the second how many the
        // request declares; a difference makes the shape wrong.
        std::uint64_t values, points;
        Ids h, c;
        bool helicity_supported;
        CorvestaErrorKind kind;
        std::string message;
    };
    // The first two rows each break two rules, so the text shows which check comes first: a wrong
    // shape beats an unsupported selection, and that beats duplicate ids. The third row is the
    // second with the selection supported. The last gives an engaged but empty list, which is an
    // error and does not mean that the axis is unselected.
    const std::vector<Case> cases = {
        {"shape first",
         2,
         3,
         Ids{{"h0"}},
         {},
         false,
         CorvestaErrorKind::InvalidArgument,
         "momenta contain 24 values, expected 36 for shape (3, 3, 4)"},
        {"availability",
         2,
         2,
         Ids{{"h0", "h0"}},
         {},
         false,
         CorvestaErrorKind::Selector,
         "this artifact does not support physical helicity selection"},
        {"duplicates",
         2,
         2,
         Ids{{"h0", "h0"}},
         {},
         true,
         CorvestaErrorKind::Selector,
         "resolved helicity selection contains duplicate ids"},
        {"empty colour list",
         2,
         2,
         {},
         Ids{std::vector<std::string>{}},
         true,
         CorvestaErrorKind::Selector,
         "resolved color component selection must not be empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeRuntime rt = make_profile_runtime();
        auto physics = stand_in_physics(4, 3);
        physics->physics.selectors.helicity = c.helicity_supported;
        NativeRuntimeWriter(rt).resolved_physics() = physics;
        testing::StandInLane& lane = install_stand_in_lane(rt);
        const auto m = profile_momenta(c.values);
        expect_error(
            profile_lane_evaluation(rt, {.momenta = m, .point_count = c.points, .helicities = c.h, .color_flows = c.c}),
            c.kind, c.message);
        EXPECT_TRUE(lane.calls.empty());
    }

    for (const bool crossing : {false, true}) {
        SCOPED_TRACE(crossing ? "with crossing" : "without crossing");
        NativeRuntime rt = make_profile_runtime();
        if (crossing)
            NativeRuntimeWriter(rt).dispatch().input_crossing =
                physics::InputCrossingMap{{0, 0, 1.0}, {1, 2, 1.0}, {2, 1, 1.0}};
        testing::StandInLane& lane = install_stand_in_lane(rt);
        const auto m = profile_momenta(10);
        auto out = profile_lane_evaluation(rt, {.momenta = m, .point_count = 10});
        ASSERT_TRUE(out.has_value()) << out.error().message;
        ASSERT_EQ(lane.calls.size(), 1u);
        EXPECT_FALSE(lane.calls[0].helicities);  // the lane's unselected road
        const ProfileReport& r = out->report;
        EXPECT_EQ(r.native_input_component_count, m.size());
        EXPECT_EQ(r.native_input_pack_bytes, m.size() * 8);
        // Crossing writes all 120 doubles again, so it counts the same 960 bytes as packing.
        EXPECT_EQ(r.native_input_crossing_bytes, crossing ? m.size() * 8 : 0u);
        // Ten points take 11 containers, the outer vector and one per point. With crossing the
        // count is twice that plus one, 23.
        EXPECT_EQ(r.native_input_container_allocation_count, crossing ? 23u : 11u);
        EXPECT_EQ(r.native_output_allocation_count, 1u);
        EXPECT_EQ(r.selector_plan_kind, "none");
        EXPECT_LE(r.native_input_pack_time_s + r.native_input_crossing_time_s, r.wall_time_s);
        // The reference knows no crossing, so the values are compared in this pass alone.
        if (!crossing) {
            EXPECT_EQ(out->values, reference(rt, m, 10, nullptr, nullptr));
        }
    }
}

TEST(ProfileLaneEvaluation, SelectionsQueueWarningsAndDirectArenaRunsWithoutThem) {
    NativeRuntime rt = make_profile_runtime();
    auto physics = stand_in_physics(4, 3);
    // With this coverage value the selection below succeeds and also leaves a warning on the
    // runtime.
    physics->physics.coverage.helicities = "selected";
    NativeRuntimeWriter(rt).resolved_physics() = physics;
    testing::StandInLane& lane = install_stand_in_lane(rt);
    const auto m = profile_momenta(2);
    ASSERT_TRUE(
        profile_lane_evaluation(rt, {.momenta = m, .point_count = 2, .helicities = Ids{{"h2", "h0"}}}).has_value());
    ASSERT_EQ(lane.calls.size(), 1u);
    // The request names h2 before h0; the lane gets a set, so the order of the ids carries no
    // meaning.
    EXPECT_EQ(lane.calls[0].helicities, (IdSet{"h0", "h2"}));
    EXPECT_FALSE(rt.pending_warnings().empty());

    // On a Direct-Arena without selection: no availability check, no
    // warning, the plain evaluation profiled from the counters.
    NativeRuntime arena = make_profile_runtime();
    auto unsupported = stand_in_physics(4, 3);
    // The same flag refuses a request that selects helicities; without a selection it must not
    // stop the run.
    unsupported->physics.selectors.helicity = false;
    NativeRuntimeWriter(arena).resolved_physics() = unsupported;
    testing::StandInLane& arena_lane = install_stand_in_lane(arena);
    arena_lane.arena = DirectArenaSnapshot{};
    auto out = profile_lane_evaluation(arena, {.momenta = m, .point_count = 2});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_TRUE(arena.pending_warnings().empty());
    EXPECT_EQ(out->report.evaluator_backend_call_count, 2u);
    EXPECT_EQ(out->values, reference(arena, m, 2, nullptr, nullptr));
}

TEST(NativeRuntimeProfile, PerPointArgumentsCheckedInOrder) {
    // Index 1 is valid among three colours but not on the single helicity built below, so one list
    // serves both the good colour rows and the out-of-range row.
    const std::vector<std::uint32_t> idx{0, 1};
    const std::span<const std::uint32_t> per_point(idx);
    struct Case {
        const char* name;
        Ids h, c;
        bool h_by_point, c_by_point;
        bool helicity_supported, resolved;
        // Points of momenta to make. The request declares 2, so 1 gives a wrong shape.
        std::uint64_t values;
        CorvestaErrorKind kind;
        std::string message;  // empty: the per-point check's own text
    };
    // From row to row the first broken rule is removed and the next one shows. The first row has
    // both conflicts and a wrong shape, and the helicity conflict wins; then come the colour
    // conflict, availability, duplicates and the shape. Missing physics and the index range are
    // reached once there are 2 points of momenta. The duplicates row has its per-point list on
    // colour, so the whole-call helicity list next to it is no conflict.
    const std::vector<Case> cases = {
        {"helicity conflict before colour conflict and shape", Ids{{"h0"}}, Ids{{"c0"}}, true, true, true, true, 1,
         CorvestaErrorKind::Selector, "helicities and helicity_by_point are mutually exclusive"},
        {"colour conflict",
         {},
         Ids{{"c0"}},
         true,
         true,
         true,
         true,
         1,
         CorvestaErrorKind::Selector,
         "color_flows and color_flow_by_point are mutually exclusive"},
        {"availability before shape",
         {},
         {},
         true,
         false,
         false,
         true,
         1,
         CorvestaErrorKind::Selector,
         "this artifact does not support physical helicity selection"},
        {"duplicates before shape",
         Ids{{"h0", "h0"}},
         {},
         false,
         true,
         true,
         true,
         1,
         CorvestaErrorKind::Selector,
         "resolved helicity selection contains duplicate ids"},
        {"shape",
         {},
         {},
         false,
         true,
         true,
         true,
         1,
         CorvestaErrorKind::InvalidArgument,
         "momenta contain 12 values, expected 24 for shape (2, 3, 4)"},
        {"missing physics",
         {},
         {},
         false,
         true,
         true,
         false,
         2,
         CorvestaErrorKind::Artifact,
         "schema-v3 artifact is missing resolved physics metadata; regenerate it with pyVoranTel 0.1.0 or newer"},
        {"per-point index out of range", {}, {}, true, false, true, true, 2, CorvestaErrorKind::Selector, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeRuntime rt = make_profile_runtime();
        auto physics = stand_in_physics(1, 3);
        physics->physics.selectors.helicity = c.helicity_supported;
        NativeRuntimeWriter(rt).resolved_physics() = physics;
        if (!c.resolved) {
            // The availability check reads the process physics; the profile
            // then finds no resolved physics.
            NativeRuntimeWriter(rt).process_physics_cell().value =
                std::make_shared<const physics::ProcessPhysics>(physics->physics);
            NativeRuntimeWriter(rt).resolved_physics().reset();
        }
        testing::StandInLane& lane = install_stand_in_lane(rt);
        auto out = rt.profile({.momenta = profile_momenta(c.values),
                               .point_count = 2,
                               .helicities = c.h,
                               .color_flows = c.c,
                               .helicity_by_point = c.h_by_point ? std::optional(per_point) : std::nullopt,
                               .color_flow_by_point = c.c_by_point ? std::optional(per_point) : std::nullopt});
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind, c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(out.error().message, c.message);
        }
        // In the out-of-range row the index of point 0 is valid, yet nothing may be evaluated for
        // it.
        EXPECT_TRUE(lane.calls.empty());
    }
}

TEST(NativeRuntimeProfile, PerPointProfileMatchesTheWholeCallOneAndKeepsTheScratch) {
    NativeRuntime rt = make_profile_runtime();
    NativeRuntimeWriter(rt).dispatch().selector_simd_lane_width = 4;
    install_stand_in_lane(rt);
    const auto m = profile_momenta(5);
    // Five times index 2 means the same selection as the whole-call id h2, so both roads must give
    // equal values.
    const std::vector<std::uint32_t> same(5, 2);
    NativeRuntimeStateWriter(rt).scratch().point_selectors.point_order = {7, 7};  // a marker the call must hand back
    auto per_point =
        rt.profile({.momenta = m, .point_count = 5, .helicity_by_point = std::span<const std::uint32_t>(same)});
    ASSERT_TRUE(per_point.has_value()) << per_point.error().message;
    auto whole = rt.profile({.momenta = m, .point_count = 5, .helicities = Ids{{"h2"}}});
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    EXPECT_EQ(per_point->values, whole->values);
    EXPECT_EQ(per_point->report.selector_plan_kind, "homogeneous");
    EXPECT_EQ(per_point->report.selector_group_sizes, (std::vector<std::uint64_t>{5}));
    EXPECT_EQ(whole->report.selector_plan_kind, "none");
    // The plan ran in the taken scratch, which came back (point_order is
    // cleared by planning, not replaced by a fresh scratch's).
    EXPECT_TRUE(rt.scratch().point_selectors.point_order.empty());
    // An empty vector alone would prove nothing, since a fresh scratch is empty too; room for two
    // entries points to the marked vector.
    EXPECT_GE(rt.scratch().point_selectors.point_order.capacity(), 2u);
}

TEST(NativeRuntimeProfile, RepeatedMergesBenchmarkTimesAndRepetitionsArePositive) {
    NativeRuntime rt = make_profile_runtime();
    install_stand_in_lane(rt);
    const auto m = profile_momenta(4);
    expect_error(rt.profile_repeated({.momenta = m, .point_count = 4}, 0), CorvestaErrorKind::InvalidArgument,
                 "profile repetitions must be positive");
    expect_error(rt.benchmark_f64_wall_time({.momenta = m, .point_count = 4}, 0), CorvestaErrorKind::InvalidArgument,
                 "benchmark repetitions must be positive");
    expect_error(rt.profile_arena_repeated({.momenta = m, .point_count = 4}, 0), CorvestaErrorKind::InvalidArgument,
                 "arena profile repetitions must be positive");

    const std::vector<std::uint32_t> groups{0, 0, 1, 1};  // two groups of two: tile capacity 32 each
    auto once =
        rt.profile({.momenta = m, .point_count = 4, .helicity_by_point = std::span<const std::uint32_t>(groups)});
    auto three = rt.profile_repeated(
        {.momenta = m, .point_count = 4, .helicity_by_point = std::span<const std::uint32_t>(groups)}, 3);
    ASSERT_TRUE(once.has_value() && three.has_value());
    // Merging does not add everything. With three runs the copy count triples and the component
    // count is 3 * 48 = 144, but the values are those of one run, the minimum tile capacity stays
    // 32 instead of 96, and the group sizes stay {2, 2}, since they describe a partition that is
    // the same in all runs.
    EXPECT_EQ(three->values, once->values);
    EXPECT_EQ(three->report.final_output_copy_value_count, 3 * once->report.final_output_copy_value_count);
    EXPECT_EQ(three->report.native_input_component_count, 3 * m.size());
    EXPECT_EQ(three->report.compiled_direct_arena_minimum_effective_tile_capacity, 32u);
    EXPECT_EQ(three->report.selector_plan_kind, "contiguous");
    EXPECT_EQ(three->report.selector_group_sizes, (std::vector<std::uint64_t>{2, 2}));

    auto seconds = rt.benchmark_f64_wall_time({.momenta = m, .point_count = 4}, 2);
    ASSERT_TRUE(seconds.has_value());
    // A short run may fall below the clock's resolution, so zero is allowed.
    EXPECT_GE(*seconds, 0.0);
    expect_error(rt.benchmark_f64_wall_time({.momenta = m, .point_count = 5}, 1), CorvestaErrorKind::InvalidArgument,
                 "momenta contain 48 values, expected 60 for shape (5, 3, 4)");
    install_stand_in_lane(rt).fail_with = CorvestaError::evaluation("stand-in failure");
    expect_error(rt.benchmark_f64_wall_time({.momenta = m, .point_count = 4}, 1), CorvestaErrorKind::Evaluation,
                 "stand-in failure");
}

TEST(NativeRuntimeProfile, ArenaRepeatedByLane) {
    const auto m = profile_momenta(4);
    {
        NativeRuntime rt = make_profile_runtime(ExecutionLane::Recurrence);
        testing::StandInLane& lane = install_stand_in_lane(rt);
        // The lane kind is checked before anything runs, so the lane records no call, not even a
        // warm-up.
        expect_error(rt.profile_arena_repeated({.momenta = m, .point_count = 4}, 2), CorvestaErrorKind::Compatibility,
                     "warmed Arena profiling is available only for eager and compiled execution");
        EXPECT_TRUE(lane.calls.empty());
    }
    {
        NativeRuntime rt = make_profile_runtime(ExecutionLane::Compiled);
        install_stand_in_lane(rt);
        expect_error(rt.profile_arena_repeated({.momenta = m, .point_count = 4}, 2), CorvestaErrorKind::Compatibility,
                     "warmed Arena profiling requires a compiled Direct-Arena artifact");
    }
    {
        NativeRuntime rt = make_profile_runtime(ExecutionLane::Eager);
        install_stand_in_lane(rt);
        // Both products are checked before the runs start. Half of the 64-bit maximum times 4
        // points is already too large. A fortieth of it times 4 is a tenth and fits, but times 12
        // values per point it is 1.2 times the maximum, so the second check is reached.
        expect_error(
            rt.profile_arena_repeated({.momenta = m, .point_count = 4}, std::numeric_limits<std::uint64_t>::max() / 2),
            CorvestaErrorKind::InvalidArgument, "arena profile point count overflowed");
        expect_error(
            rt.profile_arena_repeated({.momenta = m, .point_count = 4}, std::numeric_limits<std::uint64_t>::max() / 40),
            CorvestaErrorKind::InvalidArgument, "arena profile native input component count overflowed");
        auto out = rt.profile_arena_repeated({.momenta = m, .point_count = 4}, 3);
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_EQ(out->report.total_materialized_value_count, 12u);
        EXPECT_EQ(out->report.native_input_component_count, 3 * m.size());
        EXPECT_EQ(out->report.orchestration_time_s, out->report.wall_time_s);
        EXPECT_EQ(out->report.compiled_direct_arena_call_count, 0u);
        EXPECT_EQ(out->report.native_input_pack_bytes, 0u);
        EXPECT_EQ(out->values, reference(rt, m, 4, nullptr, nullptr));
    }
    NativeRuntime rt = make_profile_runtime(ExecutionLane::Compiled);
    testing::StandInLane& lane = install_stand_in_lane(rt);
    lane.arena = DirectArenaSnapshot{};
    lane.arena->engine_count = 2;
    lane.arena->boundary_input_bytes = 5000;
    auto out = rt.profile_arena_repeated({.momenta = m, .point_count = 4}, 3);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(lane.calls.size(), 4u);  // the warm-up and three timed runs
    // The engine count does not grow with the runs, so a difference would give zero; it is added
    // once per timed run instead, 2 * 3 = 6.
    EXPECT_EQ(out->report.compiled_direct_arena_engine_count, 6u);
    EXPECT_EQ(out->report.evaluator_backend_call_count, 6u);  // the timed runs only
    EXPECT_EQ(out->report.source_component_count, 3u * 12);
    // The warm-up brings the 5000 to 5100 and the timed runs bring it to 5400, so a difference
    // taken after the warm-up is 300. The single profiled dispatch reports the reading itself.
    EXPECT_EQ(out->report.compiled_direct_arena_boundary_input_bytes, 300u);  // by difference here
    // Twice this count still fits into 64 bits, three times does not, so the sum over the runs has
    // to be checked.
    lane.arena->engine_count = std::numeric_limits<std::uint64_t>::max() / 2;
    expect_error(rt.profile_arena_repeated({.momenta = m, .point_count = 4}, 3), CorvestaErrorKind::InvalidArgument,
                 "compiled Direct-Arena engine count overflowed");
}

}  // namespace
}  // namespace corvesta::engine
