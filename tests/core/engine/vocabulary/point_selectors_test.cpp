// Per-point selection plans: the grouping of points, the gather of a
// group's momenta and the scatter of its values, the cache of whole-call
// selection sets, and the shape checks of the momentum batch they read.
#include <gtest/gtest.h>

#include "core/engine/vocabulary/point_selectors.hpp"
#include "tests/core/engine/vocabulary/selector_momenta.hpp"

namespace corvesta::engine {
namespace {

using Ids = std::optional<std::vector<std::string>>;
using PerPoint = std::optional<std::span<const std::uint32_t>>;

using testing::kLegs;
using testing::momenta;

// Groups appear in order of the first point that uses them, not by index value: index 1 comes
// first with points 0, 2, 5, then index 0 with 1, 4, then index 2 with 3. point_order joins these
// lists, and each group refers to its part of it.
TEST(PointSelectors, IndexedGroupsListTheirPointsInOrder) {
    PointSelectorScratch scratch;
    const std::vector<std::uint32_t> h{1, 0, 1, 2, 0, 1};
    // The groups and the point order live in the scratch, which the next plan reuses, so they have
    // to be read before planning again.
    auto plan = plan_point_selections(scratch, h.size(), PerPoint{h}, {}, 3, 1);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->kind, PointSelectionPlanKind::Grouped);
    ASSERT_EQ(scratch.groups.size(), 3u);
    EXPECT_EQ(scratch.point_order, (std::vector<std::uint64_t>{0, 2, 5, 1, 4, 3}));
    const auto g0 = group_point_indices(scratch.point_order, scratch.groups[0]);
    EXPECT_EQ(std::vector<std::uint64_t>(g0.begin(), g0.end()), (std::vector<std::uint64_t>{0, 2, 5}));

    // Scatter puts group values back by point; a contiguous group copies in place.
    std::vector<double> dest(6, 0.0);
    // One value per point of the group, in group order: 20 belongs to point 2, not to position 1
    // of the output. Points of other groups keep what they had.
    const std::vector<double> vals{10, 20, 50};
    scatter_group_output(dest, vals, scratch.groups[0], scratch.point_order);
    EXPECT_EQ(dest, (std::vector<double>{10, 0, 20, 0, 0, 50}));

    // No points: grouped, no groups; no arrays: absent.
    plan = plan_point_selections(scratch, 0, PerPoint{std::span<const std::uint32_t>{}}, {}, 3, 1);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->kind, PointSelectionPlanKind::Grouped);
    EXPECT_TRUE(scratch.groups.empty());
    plan = plan_point_selections(scratch, 4, {}, {}, 3, 1);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->kind, PointSelectionPlanKind::Absent);
}

TEST(PointSelectors, GatherReadsThroughTheCrossingAndChecksRows) {
    const std::vector<double> m = momenta(2);
    const std::vector<physics::InputCrossingEntry> map{{0, 2, -1.0}, {1, 0, 1.0}, {2, 1, 2.0}};
    auto batch = MomentumBatch::flat(m, 2, kLegs, std::span<const physics::InputCrossingEntry>(map));
    ASSERT_TRUE(batch.has_value());
    std::vector<std::vector<FourMomentum>> rows;
    // Result rows are numbered within the group, so point 1 becomes row 0.
    const std::vector<std::uint64_t> idx{1};
    auto got = gather_group_momenta(rows, *batch, idx);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    // Point 1 starts at value 12 and its leg 2 at 12 + 8 = 20. Leg 0 maps to leg 2 with factor -1,
    // so it reads the negated values 20 to 23.
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ((*got)[0][0][k], -m[12 + 8 + k]);
        EXPECT_EQ((*got)[0][1][k], m[12 + k]);
        EXPECT_EQ((*got)[0][2][k], 2.0 * m[12 + 4 + k]);
    }
    // Two points allow rows 0 and 1; row 2 is the first one outside.
    const std::vector<std::uint64_t> bad{2};
    got = gather_group_momenta(rows, *batch, bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), CorvestaError::integrity("point-selector gather references an out-of-range input row"));
    EXPECT_EQ(rows.size(), 1u);  // never shrunk
}

TEST(SelectionSetCache, ServesRepeatsAndDropsTheOldest) {
    SelectionSetCache cache;
    auto a = resolve_cached_selection_set(cache, Ids{{"a", "b"}}, "helicity");
    // The cache key is the id list as given, so the other order takes a second entry even though
    // both resolve to equal sets.
    auto b = resolve_cached_selection_set(cache, Ids{{"b", "a"}}, "helicity");
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(**a, **b);
    EXPECT_EQ(cache.entries.size(), 2u);
    auto again = resolve_cached_selection_set(cache, Ids{{"a", "b"}}, "helicity");
    ASSERT_TRUE(again.has_value());
    // Compares the handles and not the sets: a repeat has to return the stored object.
    EXPECT_EQ(*again, *a);
    EXPECT_EQ(cache.entries.size(), 2u);
    // Two entries plus 63 new ones make 65, one over the limit of 64, so one is dropped.
    for (int i = 0; i < 63; ++i)
        ASSERT_TRUE(resolve_cached_selection_set(cache, Ids{{"x" + std::to_string(i)}}, "helicity").has_value());
    EXPECT_EQ(cache.entries.size(), 64u);
    // The list "a", "b" was dropped although it was looked up again after "b", "a" was added: a
    // hit does not renew an entry, and age counts from insertion.
    EXPECT_EQ(cache.entries.front().ids, (std::vector<std::string>{"b", "a"}));
    auto none = resolve_cached_selection_set(cache, {}, "helicity");
    ASSERT_TRUE(none.has_value());
    // No selection is a success holding null, so a caller must test the pointer as well as the
    // result.
    EXPECT_EQ(*none, nullptr);
}

TEST(MomentumBatch, ConstructorsCheckShapeInOrder) {
    const std::vector<double> m(24);
    struct Case {
        std::uint64_t points, legs;
        std::size_t values;
        std::size_t crossing;
        CorvestaError error;
    };
    // The first row also has the wrong number of values, yet the point count is reported. In the
    // second, 2 * 2^62 * 4 = 2^65 does not fit 64 bits and would wrap to 0, so overflow is caught
    // before lengths are compared. The last row has the right 24 values and fails on two lookup
    // entries for three legs.
    const std::vector<Case> cases = {
        {0, 3, 24, 3, CorvestaError::invalid_argument("point_count must be positive")},
        {2, std::uint64_t{1} << 62, 24, 3, CorvestaError::invalid_argument("momentum shape overflow")},
        {3, 3, 24, 3, CorvestaError::invalid_argument("momenta contain 24 values, expected 36 for shape (3, 3, 4)")},
        {2, 3, 24, 2, CorvestaError::integrity("prevalidated input crossing lookup has an inconsistent length")},
    };
    const std::vector<physics::InputCrossingEntry> map{{0, 0, 1.0}, {1, 1, 1.0}, {2, 2, 1.0}};
    for (const auto& c : cases) {
        auto b = MomentumBatch::flat(std::span(m).first(c.values), c.points, c.legs,
                                     std::span<const physics::InputCrossingEntry>(map).first(c.crossing));
        ASSERT_FALSE(b.has_value());
        EXPECT_EQ(b.error(), c.error);
    }
    // The second point has one leg, so each row is measured against the leg count and not just the
    // first.
    const std::vector<std::vector<FourMomentum>> pts{{{1, 0, 0, 1}, {1, 0, 0, -1}}, {{1, 0, 0, 1}}};
    auto r = MomentumBatch::from_points(pts, 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "momentum point contains 1 external legs, expected 2");
    r = MomentumBatch::from_points({}, 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "point_count must be positive");
}

}  // namespace
}  // namespace corvesta::engine
