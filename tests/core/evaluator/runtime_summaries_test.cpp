// Folds over compiled runtime trees: JIT use, Direct-Arena traffic and
// capacity, and the selector-plan figures of a profile.
#include <gtest/gtest.h>

#include <limits>

#include "core/evaluator/runtime_summaries.hpp"

namespace {

namespace ev = corvesta::evaluator;
using Leaf = ev::LoadedEvaluatorLeafKind;

// Builds a tree whose only content is one engine with a call count of 1 and traffic 1 to 5. The
// uneven traffic values let a test see both a wrong sum and swapped slots. The forbidden and
// boundary counters are left as they are, so a test that needs a fault must set one itself.
ev::CompiledRuntimeTreeView with_engine(std::uint64_t tile, std::uint64_t physical = 0) {
    ev::CompiledRuntimeTreeView r;
    r.engine = ev::DirectArenaEngineFigures{};
    r.engine->effective_tile_capacity = tile;
    r.engine->physical_scalar_values_per_point = physical;
    r.engine->counters.call_count = 1;
    r.engine->counters.traffic = {1, 2, 3, 4, 5};
    return r;
}

// A single JIT leaf or an engine, at whatever depth, is enough for a true result. Each case starts
// from the all-native tree, which must give false.
TEST(RuntimeTreeSummaries, UsesJitApplications) {
    ev::CompiledRuntimeTreeView native;
    native.stage_evaluator_leaves = {{Leaf::NativeCompiled}, {Leaf::NativeCompiled, Leaf::NativeCompiled}};
    native.amplitude_evaluator_leaves = {{Leaf::NativeCompiled}};
    EXPECT_FALSE(ev::runtime_uses_jit_applications(native));

    // Working on a copy keeps `native` free of JIT leaves, so the stage case further down cannot
    // pass because of this child.
    auto in_map = native;
    ev::CompiledRuntimeTreeView jit_child;
    jit_child.amplitude_evaluator_leaves = {{Leaf::JitApplication}};
    in_map.nested_map.emplace("z", jit_child);
    EXPECT_TRUE(ev::runtime_uses_jit_applications(in_map));

    // The JIT leaf goes last in the second stage, behind native leaves, so looking only at the
    // first stage or first leaf would miss it.
    auto stage = native;
    (*stage.stage_evaluator_leaves)[1].push_back(Leaf::JitApplication);
    EXPECT_TRUE(ev::runtime_uses_jit_applications(stage));
    // This tree has no leaf lists at all; the engine alone counts, even with tile capacity 0.
    EXPECT_TRUE(ev::runtime_uses_jit_applications(with_engine(0)));
}

TEST(RuntimeTreeSummaries, TrafficAndCapacity) {
    // A tree without an engine is not an error: both folds return their default summary.
    const ev::CompiledRuntimeTreeView empty;
    auto none = ev::check_direct_arena_traffic_profile(empty);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, ev::DirectArenaTrafficSummary{});
    EXPECT_EQ(ev::compiled_direct_arena_capacity_summary(empty), ev::DirectArenaCapacitySummary{});

    // Tile capacities 0 and 64 give 64; 32 and 64 give 32.
    auto tree = with_engine(0, 10);
    // The root's 0 is skipped in the minimum, while its 10 still wins the maximum over the child's
    // 7.
    tree.nested_list.push_back(with_engine(64, 7));
    auto capacity = ev::compiled_direct_arena_capacity_summary(tree);
    EXPECT_EQ(capacity.engine_count, 2u);
    EXPECT_EQ(capacity.minimum_effective_tile_capacity, 64u);
    EXPECT_EQ(capacity.maximum_physical_scalar_values_per_point, 10u);
    // The third engine hangs on `nested`, so list and pointer children are both folded in.
    tree.nested = std::make_shared<ev::CompiledRuntimeTreeView>(with_engine(32));
    EXPECT_EQ(ev::compiled_direct_arena_capacity_summary(tree).minimum_effective_tile_capacity, 32u);
    auto traffic = ev::check_direct_arena_traffic_profile(tree);
    ASSERT_TRUE(traffic.has_value());
    EXPECT_EQ(traffic->capacity.engine_count, 3u);
    EXPECT_EQ(traffic->call_count, 3u);
    // Three engines with equal counters give three times {1, 2, 3, 4, 5}, slot by slot.
    EXPECT_EQ(traffic->traffic, (std::array<std::uint64_t, 5>{3, 6, 9, 12, 15}));

    // Summed counters saturate.
    auto big = with_engine(1);
    // Adding the child's 1 to this value would wrap to 0 in plain unsigned arithmetic.
    big.engine->counters.traffic[0] = std::numeric_limits<std::uint64_t>::max();
    big.nested_list.push_back(with_engine(1));
    EXPECT_EQ(ev::check_direct_arena_traffic_profile(big)->traffic[0], std::numeric_limits<std::uint64_t>::max());

    const std::string forbidden = "Direct-Arena execution recorded forbidden packet/gather/scatter/remap traffic";
    const std::string boundary = "production compiled Direct-Arena profile observed developer boundary traffic";
    // With both kinds of fault on one node, the forbidden-traffic error is the one returned.
    auto both = with_engine(1);
    both.engine->counters.forbidden[3] = 1;
    both.engine->counters.boundary[0] = 1;
    EXPECT_EQ(ev::check_direct_arena_traffic_profile(both).error(), corvesta::CorvestaError::integrity(forbidden));
    // The parent carries no fault here, so the error has to come up from the map child.
    auto child_boundary = with_engine(1);
    auto child = with_engine(1);
    child.engine->counters.boundary[2] = 5;
    child_boundary.nested_map.emplace("a", child);
    EXPECT_EQ(ev::check_direct_arena_traffic_profile(child_boundary).error(),
              corvesta::CorvestaError::integrity(boundary));
    // The parent's fault is reported before its child's.
    auto parent_first = both;
    parent_first.nested_list.push_back(child);
    EXPECT_EQ(ev::check_direct_arena_traffic_profile(parent_first).error().message, forbidden);
}

TEST(RuntimeTreeSummaries, SelectorPlanProfile) {
    // Old values are planted first: the group sizes must be replaced, not appended to, so three
    // entries become two.
    ev::SelectorPlanProfile profile;
    profile.selector_plan_kind = "previous";
    profile.selector_group_sizes = {9, 9, 9};
    const ev::PointSelectorPlanFigures plan{"grouped", {3, 5}, 8, 4, 0.75};
    // Each time is a pair of seconds and nanoseconds, so {1, 500000000} becomes 1.5 s. The byte
    // figure is a product: 8 points of 96 bytes give 768.
    ev::record_selector_plan_profile(profile, plan, {1, 500000000}, {0, 250}, {2, 0}, 8, 96, 40);
    EXPECT_EQ(profile.selector_planner_time_s, 1.5);
    EXPECT_EQ(profile.selector_gather_time_s, 250e-9);
    EXPECT_EQ(profile.selector_scatter_time_s, 2.0);
    EXPECT_EQ(profile.selector_plan_kind, "grouped");
    EXPECT_EQ(profile.selector_group_sizes, (std::vector<std::uint64_t>{3, 5}));
    EXPECT_EQ(profile.selector_reordered_point_count, 8u);
    EXPECT_EQ(profile.selector_simd_lane_width, 4u);
    EXPECT_EQ(profile.selector_simd_occupancy, 0.75);
    EXPECT_EQ(profile.selector_gather_point_count, 8u);
    EXPECT_EQ(profile.selector_gather_bytes, 768u);
    EXPECT_EQ(profile.selector_scatter_value_count, 40u);
}

}  // namespace
