// Per-point selections: the grouping of points and its results against a
// naive reference that evaluates every point alone with its own selection.
#include <gtest/gtest.h>

#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/native_runtime.hpp"
#include "core/engine/vocabulary/point_selectors.hpp"
#include "tests/core/engine/stand_in_lane.hpp"
#include "tests/core/engine/vocabulary/selector_momenta.hpp"

namespace corvesta::engine {
namespace {

using testing::install_stand_in_lane;
using testing::stand_in_physics;
using Ids = std::optional<std::vector<std::string>>;
using PerPoint = std::optional<std::span<const std::uint32_t>>;

using testing::kLegs;
using testing::momenta;

// Every point alone: its own one-point batch and its own selection.
std::vector<double> naive_reference(const physics::ResolvedPhysics& physics, const std::vector<double>& m,
                                    std::uint64_t n, const std::vector<std::uint32_t>& h,
                                    const std::vector<std::uint32_t>& c, const Ids& whole_h, const Ids& whole_c) {
    // A per-point list wins over the whole-call ids on its axis, and with neither the axis stays
    // unselected. A non-empty list must hold at least n entries, since it is read at p without a
    // bounds check.
    std::vector<double> out(n);
    for (std::uint64_t p = 0; p < n; ++p) {
        std::optional<IdSet> hs, cs;
        if (!h.empty()) hs = IdSet{physics.physics.helicities[h[p]].id};
        else if (whole_h) hs = IdSet(whole_h->begin(), whole_h->end());
        if (!c.empty()) cs = IdSet{physics::color_component_id(physics.physics.color_components[c[p]])};
        else if (whole_c) cs = IdSet(whole_c->begin(), whole_c->end());
        // Point p starts at double p * kLegs * 4, four components per leg. A null pointer stands
        // for no selection on that axis.
        out[p] = testing::stand_in_point_value(
            MomentumPointView::plain(std::span<const double>(m).subspan(p * kLegs * 4, kLegs * 4)), physics,
            hs ? &*hs : nullptr, cs ? &*cs : nullptr);
    }
    return out;
}

// An empty h or c means that the axis gets no per-point argument. One of the two has to be filled,
// because the test takes the point count from them; empty groups turn the plan comparison off.
struct GroupingCase {
    const char* name;
    std::vector<std::uint32_t> h;
    std::vector<std::uint32_t> c;
    Ids whole_h;
    Ids whole_c;
    std::size_t lane_calls;
    std::vector<PointSelectorGroup> groups;  // expected plan groups, when grouped
};

TEST(PointSelectors, GroupedResultsMatchTheNaiveReference) {
    using K = SelectionKey;
    const auto C = PointGroupKind::Contiguous;
    const auto I = PointGroupKind::Indexed;
    // Group bounds are half-open. In AABB they count the points as given; once equal keys lie
    // apart, they count places in the grouped order. ABA puts points 0 and 2 first, so key 1 holds
    // [0, 2) and key 3 holds [2, 3), although its point is number 1. That lone point is Indexed
    // too: in these rows all groups of a plan share one kind. Groups come in order of first
    // appearance, as 3, 0, 2, 1 shows, not sorted by key.
    const std::vector<GroupingCase> cases = {
        {"AABB", {0, 0, 2, 2}, {}, {}, {}, 2, {{K{0, {}}, C, 0, 2}, {K{2, {}}, C, 2, 4}}},
        {"ABA", {1, 3, 1}, {}, {}, {}, 2, {{K{1, {}}, I, 0, 2}, {K{3, {}}, I, 2, 3}}},
        {"all distinct",
         {3, 0, 2, 1},
         {},
         {},
         {},
         4,
         {{K{3, {}}, C, 0, 1}, {K{0, {}}, C, 1, 2}, {K{2, {}}, C, 2, 3}, {K{1, {}}, C, 3, 4}}},
        {"all equal", {2, 2, 2, 2, 2}, {}, {}, {}, 1, {}},
        {"both axes ABAB", {0, 1, 0, 1}, {2, 0, 2, 0}, {}, {}, 2, {{K{0, 2}, I, 0, 2}, {K{1, 0}, I, 2, 4}}},
        {"colour per point with whole-call helicities",
         {},
         {1, 1, 0, 1, 2},
         Ids{{"h3", "h1"}},
         {},
         3,
         {{K{{}, 1}, I, 0, 3}, {K{{}, 0}, I, 3, 4}, {K{{}, 2}, I, 4, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NativeRuntime rt;
        NativeRuntimeWriter(rt).external_leg_count() = kLegs;
        NativeRuntimeWriter(rt).resolved_physics() = stand_in_physics(4, 3);
        // The reference reads the legs as given, so a crossing that moved or negated them would
        // break the comparison.
        NativeRuntimeWriter(rt).dispatch().input_crossing.reset();
        auto& lane = install_stand_in_lane(rt);
        const std::uint64_t n = c.h.empty() ? c.c.size() : c.h.size();
        const auto m = momenta(n);
        // The -1.0 filler makes a point that the runtime failed to write show up in the
        // comparison.
        std::vector<double> out(n, -1.0);
        // An empty list has to become a disengaged optional: an engaged empty span would be a
        // per-point argument with no entries.
        const PerPoint h = c.h.empty() ? PerPoint{} : PerPoint{c.h};
        const PerPoint col = c.c.empty() ? PerPoint{} : PerPoint{c.c};
        const auto st = rt.evaluate({.momenta = m,
                                     .point_count = n,
                                     .helicities = c.whole_h,
                                     .color_flows = c.whole_c,
                                     .helicity_by_point = h,
                                     .color_flow_by_point = col},
                                    out);
        ASSERT_TRUE(st.has_value()) << st.error().message;
        // Vector equality is exact here, so grouping may not change even the last bit of a value.
        EXPECT_EQ(out, naive_reference(*rt.resolved_physics(), m, n, c.h, c.c, c.whole_h, c.whole_c));
        EXPECT_EQ(lane.calls.size(), c.lane_calls);
        if (!c.groups.empty()) {
            EXPECT_EQ(rt.scratch().point_selectors.groups, c.groups);
        }
    }
}

// A large per-point request leaves no batch-sized buffers behind, and the
// runtime's next requests, larger or smaller, still match the reference.
TEST(PointSelectors, ALargeRequestKeepsScratchForABoundedNumberOfPoints) {
    NativeRuntime rt;
    NativeRuntimeWriter(rt).external_leg_count() = kLegs;
    NativeRuntimeWriter(rt).resolved_physics() = stand_in_physics(4, 3);
    NativeRuntimeWriter(rt).dispatch().input_crossing.reset();
    install_stand_in_lane(rt);
    for (const std::uint64_t n : {std::uint64_t{3 * kRetainedSelectorPoints + 5}, std::uint64_t{7}}) {
        SCOPED_TRACE(n);
        std::vector<std::uint32_t> h(n), c(n);
        for (std::uint64_t p = 0; p < n; ++p) {
            // Point 15 gets helicity (105 + 5) % 4 = 2 and colour 3 % 3 = 0, the pair that points
            // 2 and 3 already had, so in a longer request equal keys recur apart. In the request
            // of seven points equal keys are adjacent.
            h[p] = static_cast<std::uint32_t>((p * 7 + p / 3) % 4);
            c[p] = static_cast<std::uint32_t>((p / 5) % 3);
        }
        const auto m = momenta(n);
        std::vector<double> out(n, -1.0);
        const auto st = rt.evaluate(
            {.momenta = m, .point_count = n, .helicity_by_point = PerPoint{h}, .color_flow_by_point = PerPoint{c}},
            out);
        ASSERT_TRUE(st.has_value()) << st.error().message;
        EXPECT_EQ(out, naive_reference(*rt.resolved_physics(), m, n, h, c, {}, {}));
        const PointSelectorScratch& kept = rt.scratch().point_selectors;
        // Capacity is checked and not size: clearing a vector keeps its memory, so a size check
        // would pass with the large buffers still held.
        EXPECT_LE(kept.point_order.capacity(), kRetainedSelectorPoints);
        EXPECT_LE(kept.gathered_rows.capacity(), kRetainedSelectorPoints);
        EXPECT_LE(kept.group_output.capacity(), kRetainedSelectorPoints);
        EXPECT_LE(kept.output_accumulator.capacity(), kRetainedSelectorPoints);
    }
}

TEST(PointSelectors, OneConfigurationAxisTakesTheUnselectedPath) {
    NativeRuntime rt;
    NativeRuntimeWriter(rt).external_leg_count() = kLegs;
    // With a single helicity, index 0 already covers the whole axis, so the per-point list narrows
    // nothing and all three points can go to the lane in one call.
    NativeRuntimeWriter(rt).resolved_physics() = stand_in_physics(1, 2);
    auto& lane = install_stand_in_lane(rt);
    const auto m = momenta(3);
    std::vector<double> out(3);
    const std::vector<std::uint32_t> h{0, 0, 0};
    ASSERT_TRUE(rt.evaluate({.momenta = m, .point_count = 3, .helicity_by_point = PerPoint{h}}, out).has_value());
    ASSERT_EQ(lane.calls.size(), 1u);
    EXPECT_FALSE(lane.calls[0].helicities.has_value());
    EXPECT_FALSE(lane.calls[0].colors.has_value());
    EXPECT_EQ(lane.calls[0].point_count, 3u);
}

}  // namespace
}  // namespace corvesta::engine

#include "core/engine/profiled_selectors.hpp"

namespace corvesta::engine {
namespace {

TEST(ProfiledPointSelectors, ReportsThePartitionAndMatchesTheNaiveReference) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> h;
        std::string kind;
        std::vector<std::uint64_t> sizes;
        std::uint64_t reordered, gathered, scattered;
        double occupancy;  // lane width 4
    };
    // ABA is evaluated in the order 0, 2, 1: two points change place, and all three are gathered
    // and scattered back. AABB needs no gather, but its two groups still write four values back.
    // Occupancy divides the points by the lane slots used: groups of 2 and 1 take one block of
    // four each, 3 / 8, while five equal points take two blocks, 5 / 8.
    const std::vector<Case> cases = {
        {"ABA", {1, 3, 1}, "stable-grouped", {2, 1}, 2, 3, 3, 3.0 / 8.0},
        {"AABB", {0, 0, 2, 2}, "contiguous", {2, 2}, 0, 0, 4, 4.0 / 8.0},
        {"all equal", {2, 2, 2, 2, 2}, "homogeneous", {5}, 0, 0, 0, 5.0 / 8.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NativeRuntime rt;
        NativeRuntimeWriter(rt).external_leg_count() = kLegs;
        NativeRuntimeWriter(rt).resolved_physics() = stand_in_physics(4, 3);
        NativeRuntimeWriter(rt).dispatch().selector_simd_lane_width = 4;
        install_stand_in_lane(rt);
        const std::uint64_t n = c.h.size();
        const auto m = momenta(n);
        // The profiled call takes packed points next to the flat request, so both have to describe
        // the same momenta; component k of leg l of point p is flat value (p * kLegs + l) * 4 + k.
        std::vector<std::vector<FourMomentum>> points(n);
        for (std::uint64_t p = 0; p < n; ++p)
            for (std::uint64_t l = 0; l < kLegs; ++l)
                points[p].push_back({m[(p * kLegs + l) * 4], m[(p * kLegs + l) * 4 + 1], m[(p * kLegs + l) * 4 + 2],
                                     m[(p * kLegs + l) * 4 + 3]});
        const EvaluationRequest request{
            .momenta = m, .point_count = n, .helicity_by_point = std::span<const std::uint32_t>(c.h)};
        const ProfiledSelectionInputs in{.request = request, .whole_call = {}, .points = points};
        PointSelectorScratch scratch;
        PhaseClock clock;
        auto outcome = profile_with_point_selectors(rt, scratch, rt.resolved_physics().get(), in, clock);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_EQ(outcome->values, naive_reference(*rt.resolved_physics(), m, n, c.h, {}, {}, {}));
        const ProfileReport& r = outcome->report;
        EXPECT_EQ(r.selector_plan_kind, c.kind);
        EXPECT_EQ(r.selector_group_sizes, c.sizes);
        EXPECT_EQ(r.selector_reordered_point_count, c.reordered);
        EXPECT_EQ(r.selector_gather_point_count, c.gathered);
        // A leg is four doubles, 32 bytes, so ABA gathers 3 * kLegs * 32 bytes.
        EXPECT_EQ(r.selector_gather_bytes, c.gathered * kLegs * 32);
        EXPECT_EQ(r.selector_scatter_value_count, c.scattered);
        EXPECT_DOUBLE_EQ(r.selector_simd_occupancy, c.occupancy);
        EXPECT_EQ(r.final_output_copy_value_count, n);  // group profiles summed
        EXPECT_EQ(r.native_input_pack_bytes, m.size() * 8);
        EXPECT_EQ(r.native_input_crossing_bytes, 0u);
        // One allocation for the outer vector and one for the legs of each point: ABA gives 4.
        EXPECT_EQ(r.native_input_container_allocation_count, n + 1);
        EXPECT_LE(r.selector_planner_time_s + r.selector_gather_time_s + r.selector_scatter_time_s, r.wall_time_s);
    }
}

}  // namespace
}  // namespace corvesta::engine
