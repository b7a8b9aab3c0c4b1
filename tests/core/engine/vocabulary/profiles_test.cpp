// Profile timing: phases as disjoint laps of one clock, the phase check of a
// report and the selector occupancy; the profile records' rules.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "core/engine/vocabulary/profiles.hpp"

namespace corvesta::engine {
namespace {

// Measures phases as laps of one clock and checks how reports validate and merge the results. Each
// lap adds the time since the last mark to a phase and moves the mark, so no interval is counted
// twice and the sum stays within the wall time. The phase tables then compare such sums with the
// wall time, and profiles and reports combine field by field under different rules. A settable
// clock makes the timing cases exact.
TEST(PhaseClock, PhasesNeverExceedTheWallTime) {
    // However the scheduler interleaves, laps of one clock partition the call.
    PhaseClock clock;
    ProfileDuration a, b, c;
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(clock.lap(a).has_value());
        if (round % 17 == 0) std::this_thread::yield();
        ASSERT_TRUE(clock.lap(b).has_value());
        // Moves the mark without crediting any phase, so the sum may fall short of the wall time
        // but cannot pass it.
        clock.skip();
        ASSERT_TRUE(clock.lap(c).has_value());
    }
    // Read after the last lap, so the wall time covers all of them.
    const ProfileDuration wall = clock.wall();
    EXPECT_LE(a.nanoseconds + b.nanoseconds + c.nanoseconds, wall.nanoseconds);
    const std::vector<NamedPhase> phases{{"a", a.seconds()}, {"b", b.seconds()}, {"c", c.seconds()}};
    EXPECT_TRUE(check_phase_table(wall.seconds(), phases).has_value());
}

// The clock takes a plain function, which cannot carry state, so the settable time is a global.
// Set it before building a clock, because the start is read at construction.
std::chrono::steady_clock::time_point g_now;
std::chrono::steady_clock::time_point fake_now() { return g_now; }

TEST(PhaseClock, BackwardReadingsCountAsZeroAndSumsAreExact) {
    using namespace std::chrono_literals;
    g_now = std::chrono::steady_clock::time_point(5s);
    PhaseClock clock(&fake_now);
    ProfileDuration phase;
    g_now += 1500ms;
    ASSERT_TRUE(clock.lap(phase).has_value());
    // The time goes from 6.5 s back to 5.5 s. The lap adds zero instead of wrapping an unsigned
    // difference, and the wall time stays at 1.5 s.
    g_now -= 1s;  // a reading before the mark
    ASSERT_TRUE(clock.lap(phase).has_value());
    EXPECT_EQ(phase.nanoseconds, 1'500'000'000u);
    EXPECT_EQ(phase.seconds(), 1.5);
    EXPECT_EQ(clock.wall().nanoseconds, 1'500'000'000u);
    // The counter is at its 64-bit maximum, so adding 1 must report an error and not wrap to 0.
    ProfileDuration big{~std::uint64_t{0}};
    auto st = big.add({1});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), CorvestaError::internal("overflow when adding durations"));
}

TEST(PhaseTable, ChecksInOrderWithExactMessages) {
    struct Case {
        double wall;
        std::vector<NamedPhase> phases;
        std::string message;
    };
    // An excess of 1e-9 s over the wall time is tolerated, 2e-9 s is not. The wall time is checked
    // before the phases and the phases in list order, so NaN is reported ahead of the later -1.0.
    // In "NaNs" and "infs" the final s is the unit.
    const std::vector<Case> cases = {
        {0.0, {{"state clearing", 1e-9}}, ""},
        {0.0, {{"state clearing", -0.0}}, ""},
        {0.0,
         {{"state clearing", 2e-9}},
         "native profile exclusive top-level phases account for 0.000000002s, exceeding wall time 0.000000000s"},
        {-1.0, {{"state clearing", NAN}}, "native profile has invalid wall time -1.000000000s"},
        {1.0,
         {{"input", 0.25}, {"state clearing", NAN}, {"output", -1.0}},
         "native profile has invalid state clearing time NaNs"},
        {1.0, {{"input", INFINITY}}, "native profile has invalid input time infs"},
    };
    for (const auto& c : cases) {
        auto st = check_phase_table(c.wall, c.phases);
        if (c.message.empty()) {
            EXPECT_TRUE(st.has_value()) << st.error().message;
        } else {
            ASSERT_FALSE(st.has_value());
            EXPECT_EQ(st.error(), CorvestaError::internal(c.message));
        }
    }
}

TEST(SelectorOccupancy, PadsEachGroupToTheLaneWidth) {
    const std::vector<std::uint64_t> sizes{5, 3};
    // At width 4 the groups of 5 and 3 occupy 8 and 4 lanes, so 8 points use 12 lanes.
    EXPECT_DOUBLE_EQ(selector_simd_occupancy(sizes, 8, 4), 8.0 / 12.0);
    EXPECT_DOUBLE_EQ(selector_simd_occupancy(sizes, 8, 0), 1.0);  // width 0 counts as 1
    // No groups would mean 0 / 0; the result is defined as full occupancy.
    EXPECT_DOUBLE_EQ(selector_simd_occupancy({}, 0, 8), 1.0);
}

}  // namespace
}  // namespace corvesta::engine

namespace corvesta::engine {
namespace {

// The wall time keeps the receiver's value, reduction time adds up, and the per-stage list adds by
// index and grows to the longer one: 1.0 + 0.5, then 2.0 and 3.0.
TEST(EvaluationProfile, AccumulatesByEachFieldsRule) {
    EvaluationProfile a, b;
    a.wall_time_s = 5.0;
    b.wall_time_s = 7.0;
    a.stage_input_pack_by_stage_time_s = {1.0};
    b.stage_input_pack_by_stage_time_s = {0.5, 2.0, 3.0};
    a.reduction_time_s = 0.25;
    b.reduction_time_s = 0.5;
    b.state_component_count = 3;
    b.compiled_direct_arena_minimum_effective_tile_capacity = 64;
    b.compiled_direct_arena_maximum_hot_scalar_values_per_point = 9;
    a.accumulate(b);
    EXPECT_EQ(a.wall_time_s, 5.0);
    EXPECT_EQ(a.stage_input_pack_by_stage_time_s, (std::vector<double>{1.5, 2.0, 3.0}));
    EXPECT_EQ(a.reduction_time_s, 0.75);
    EXPECT_EQ(a.state_component_count, 3u);
    // For the minimum, zero means not recorded, so it never wins on either side; between two
    // recorded values the smaller stays, as 64 and 32 show below.
    EXPECT_EQ(a.compiled_direct_arena_minimum_effective_tile_capacity, 64u);  // 0 and 64
    EvaluationProfile zero;
    a.accumulate(zero);
    EXPECT_EQ(a.compiled_direct_arena_minimum_effective_tile_capacity, 64u);  // 64 and 0
    EvaluationProfile c;
    c.compiled_direct_arena_minimum_effective_tile_capacity = 32;
    a.accumulate(c);
    EXPECT_EQ(a.compiled_direct_arena_minimum_effective_tile_capacity, 32u);
    EXPECT_EQ(a.compiled_direct_arena_maximum_hot_scalar_values_per_point, 9u);

    b.packet_traffic[2] = 1;
    auto st = check_recurrence_traffic(b);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), CorvestaError::integrity(
                              "recurrence Direct-Arena execution recorded packet/gather/scatter/remap traffic"));
    // The packet counter is still set, so this also shows that legacy traffic is reported first.
    b.legacy_boundary_traffic[0] = 1;
    EXPECT_EQ(check_recurrence_traffic(b).error().message,
              "recurrence Direct-Arena execution recorded legacy pack/scatter boundary traffic");
}

TEST(ProfileReport, StartValuesMergeAndPhaseTablesByLane) {
    // A fresh report starts at width 1 and occupancy 1.0, not zero, and passes the phase check of
    // each lane.
    ProfileReport fresh = ProfileReport::from_profile(EvaluationProfile{});
    EXPECT_EQ(fresh.selector_plan_kind, "none");
    EXPECT_EQ(fresh.selector_simd_lane_width, 1u);
    EXPECT_EQ(fresh.selector_simd_occupancy, 1.0);
    for (auto table : {ProfileLaneTable::Compiled, ProfileLaneTable::Eager, ProfileLaneTable::Recurrence})
        EXPECT_TRUE(check_profile_phases(table, fresh).has_value());

    ProfileReport homogeneous = fresh;
    homogeneous.selector_plan_kind = "homogeneous";
    homogeneous.selector_group_sizes = {4};
    homogeneous.selector_simd_lane_width = 4;
    homogeneous.wall_time_s = 2.0;
    ProfileReport none = fresh;
    none.wall_time_s = 1.0;
    // A report of kind "none" takes over the other's selector fields. Wall times add here, 1.0 +
    // 2.0, unlike in accumulate.
    none.merge(homogeneous);
    EXPECT_EQ(none.selector_plan_kind, "homogeneous");
    EXPECT_EQ(none.selector_group_sizes, (std::vector<std::uint64_t>{4}));
    EXPECT_EQ(none.selector_simd_lane_width, 4u);
    EXPECT_EQ(none.wall_time_s, 3.0);
    ProfileReport grouped = fresh;
    grouped.selector_plan_kind = "stable-grouped";
    // Once a kind is set, a later merge does not replace it.
    none.merge(grouped);
    EXPECT_EQ(none.selector_plan_kind, "homogeneous");

    // The reduction phase counts on the compiled lane but not on the eager lane.
    ProfileReport r = fresh;
    // Compiled counts 0.75 + 0.5 = 1.25 s against 1 s of wall time; eager leaves the reduction out
    // and sees 0.5 s.
    r.wall_time_s = 1.0;
    r.reduction_time_s = 0.75;
    r.total_materialization_time_s = 0.5;
    EXPECT_TRUE(check_profile_phases(ProfileLaneTable::Eager, r).has_value());
    auto st = check_profile_phases(ProfileLaneTable::Compiled, r);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message,
              "native profile exclusive top-level phases account for 1.250000000s, exceeding wall time 1.000000000s");
    // Recurrence sub-phases must fit inside the inclusive schedule.
    ProfileReport rec = fresh;
    // The parts, 0.25 + 0.375 = 0.625 s, fit the wall time but not the 0.5 s schedule that
    // contains them.
    rec.wall_time_s = 1.0;
    rec.recurrence_schedule_time_s = 0.5;
    rec.recurrence_source_kernel_time_s = 0.25;
    rec.recurrence_closure_time_s = 0.375;
    st = check_profile_phases(ProfileLaneTable::Recurrence, rec);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message,
              "native recurrence schedule sub-attribution accounts for 0.625000000s, exceeding inclusive recurrence "
              "schedule time 0.500000000s");
    // An invalid value has to be caught before the sum, because a comparison with NaN is false and
    // would hide the excess.
    rec.recurrence_closure_time_s = NAN;
    EXPECT_EQ(check_profile_phases(ProfileLaneTable::Recurrence, rec).error().message,
              "native recurrence profile has invalid amplitude closure time NaNs");
}

}  // namespace
}  // namespace corvesta::engine
