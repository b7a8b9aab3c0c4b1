// The momentum views: the legs of one point for a topology-replay evaluation
// in each view form, sub-batches, per-point lists and the on-the-fly lane's
// two momentum workspaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "core/engine/vocabulary/momentum.hpp"

namespace corvesta::engine {
namespace {

// Feeds small batches of external legs through the momentum views, the sub-batches and the two
// workspace fillers, and compares exact values. This point holds three legs of four numbers each,
// leg after leg. A view or batch wraps such data, optionally with a crossing lookup that redirects
// and scales legs, and the consumers read legs through it. The workspaces are kept between calls,
// so the later tests also pin what a shorter batch leaves behind.
const std::vector<double> kPoint{10, 1, 2, 3, 20, -1, -2, -3, 30, 0.5, 0.25, 0.125};

TEST(TopologyReplayLegMomentum, YieldsTheLegsOfEachForm) {
    auto plain = topology_replay_leg_momenta(MomentumPointView::plain(kPoint), 3);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, (std::vector<FourMomentum>{{10, 1, 2, 3}, {20, -1, -2, -3}, {30, 0.5, 0.25, 0.125}}));

    // Leg k reads its target leg times the factor; -1 negates all four components.
    const std::vector<physics::InputCrossingEntry> map{{0, 2, 1.0}, {1, 0, -1.0}, {2, 1, 2.0}};
    auto crossed = topology_replay_leg_momenta(MomentumPointView::crossed(kPoint, map), 3);
    ASSERT_TRUE(crossed.has_value());
    EXPECT_EQ(*crossed, (std::vector<FourMomentum>{{30, 0.5, 0.25, 0.125}, {-10, -1, -2, -3}, {40, -2, -4, -6}}));

    const std::vector<FourMomentum> legs{{1, 0, 0, 1}, {1, 0, 0, -1}};
    auto owned = topology_replay_leg_momenta(MomentumPointView::owned(legs), 2);
    ASSERT_TRUE(owned.has_value());
    EXPECT_EQ(*owned, legs);
}

// Four legs are asked of a view that holds two. The first two calls succeed, the third records the
// error and returns nothing, and the fourth still returns nothing.
TEST(TopologyReplayLegMomentum, RecordsAMissingLegAndStops) {
    const std::string message = "validated momentum view is missing an external leg during topology replay";
    const std::vector<FourMomentum> legs{{1, 0, 0, 1}, {1, 0, 0, -1}};
    // The slot starts filled to show that successful calls leave it alone and that the missing leg
    // then replaces the old message. The iterator writes through to this variable, so it must
    // outlive the iterator.
    std::optional<CorvestaError> slot = CorvestaError::internal("an earlier message");
    const MomentumPointView view = MomentumPointView::owned(legs);
    TopologyReplayLegMomentum it(view, 4, slot);
    EXPECT_TRUE(it.next().has_value());
    EXPECT_TRUE(it.next().has_value());
    EXPECT_EQ(slot->message, "an earlier message");
    EXPECT_FALSE(it.next().has_value());
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(slot->message, message);
    EXPECT_FALSE(it.next().has_value());

    // A partial leg is no leg; a crossing target beyond the data is missing too.
    const std::vector<double> partial(kPoint.begin(), kPoint.begin() + 10);
    // Ten values are two whole legs and two components of a third.
    EXPECT_EQ(topology_replay_leg_momenta(MomentumPointView::plain(partial), 3).error().message, message);
    // Target 5 would start at value 20, but the point has 12 values. One leg is requested, so this
    // lookup entry alone causes the error.
    const std::vector<physics::InputCrossingEntry> map{{0, 5, 1.0}};
    EXPECT_EQ(topology_replay_leg_momenta(MomentumPointView::crossed(kPoint, map), 1).error().message, message);
}

// A batch of `points` points of `legs` legs whose values all differ, so a
// copy from the wrong place shows.
std::vector<double> distinct_momenta(std::size_t points, std::size_t legs, double offset) {
    // Value i is offset + i / 2, which is exact in binary, so the tests can compare with ==. Four
    // points of three legs from offset 1 give 48 values, 1.0 to 24.5.
    std::vector<double> values(points * legs * 4);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = offset + static_cast<double>(i) * 0.5;
    return values;
}

TEST(MomentumBatchSubview, RefusesEmptyReversedAndOutOfRangeRanges) {
    const std::vector<double> values = distinct_momenta(4, 3, 1.0);
    const MomentumBatch batch = *MomentumBatch::flat(values, 4, 3, std::nullopt);
    // Ranges are half-open over four points: two empty ones, one reversed, and two whose end lies
    // past the last point. An empty range is an error, not an empty batch.
    const std::pair<std::uint64_t, std::uint64_t> refused[] = {{0, 0}, {3, 3}, {2, 1}, {0, 5}, {4, 5}};
    for (const auto& [start, end] : refused) {
        SCOPED_TRACE(testing::Message() << "[" << start << ", " << end << ")");
        const auto sub = batch.subview(start, end);
        ASSERT_FALSE(sub.has_value());
        EXPECT_EQ(sub.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(sub.error().message, "momentum batch subview has an invalid point range");
    }
    // The end may equal the point count, so the full range is accepted.
    EXPECT_EQ(batch.subview(0, 4)->point_count(), 4u);
}

TEST(MomentumBatchSubview, KeepsTheCrossingLookupOfItsParent) {
    const std::vector<double> values = distinct_momenta(5, 3, 1.0);
    const std::vector<physics::InputCrossingEntry> map{{0, 2, 1.0}, {1, 0, -1.0}, {2, 1, 1.0}};
    // flat() returns a result that is dereferenced without a check, which holds because 5 * 3 * 4
    // values and three lookup entries fit the shape.
    const MomentumBatch batch = *MomentumBatch::flat(values, 5, 3, map);
    const MomentumBatch sub = *batch.subview(1, 4);
    ASSERT_EQ(sub.point_count(), 3u);
    // Point p of the sub-batch is point p + 1 of the parent. The lookup works on legs within a
    // point, so it has to carry over unshifted.
    for (std::uint64_t p = 0; p < 3; ++p)
        for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(sub.point(p).leg(j), batch.point(p + 1).leg(j));
}

TEST(CollectPointMomenta, AppliesTheCrossingToEveryPoint) {
    const std::vector<double> values = distinct_momenta(2, 2, 3.0);
    const std::vector<physics::InputCrossingEntry> map{{0, 1, -1.0}, {1, 0, 1.0}};
    const PointMomenta points = collect_point_momenta(*MomentumBatch::flat(values, 2, 2, map));
    ASSERT_EQ(points.size(), 2u);
    for (std::size_t p = 0; p < 2; ++p) {
        // A leg starts at (point * legs + leg) * 4, so leg 1 of point 1 starts at value 12. Leg 0
        // of the result is leg 1 negated; in point 0 that is -5, -5.5, -6, -6.5.
        const double* leg0 = values.data() + (p * 2 + 0) * 4;
        const double* leg1 = values.data() + (p * 2 + 1) * 4;
        EXPECT_EQ(points[p][0], (FourMomentum{-leg1[0], -leg1[1], -leg1[2], -leg1[3]}));
        EXPECT_EQ(points[p][1], (FourMomentum{leg0[0], leg0[1], leg0[2], leg0[3]}));
    }
    const std::vector<std::vector<FourMomentum>> rows{{{1, 2, 3, 4}}, {{5, 6, 7, 8}}};
    EXPECT_EQ(collect_point_momenta(*MomentumBatch::from_points(rows, 1)), rows);
}

// The workspace grows to 120 values for ten points and keeps that size for three, which write just
// the first 36. A reader must therefore take the point count from the batch, not from the
// workspace size.
TEST(BuildOnTheFlyPointMajorMomenta, HoldsTheLastBatchAndOnlyGrows) {
    constexpr std::size_t kLegs = 3;
    const std::vector<physics::InputCrossingEntry> map{{0, 1, 1.0}, {1, 0, -1.0}, {2, 2, 1.0}};
    std::vector<double> workspace;
    const std::vector<double> ten = distinct_momenta(10, kLegs, 1.0);
    ASSERT_TRUE(build_on_the_fly_point_major_momenta(workspace, *MomentumBatch::flat(ten, 10, kLegs, map)).has_value());
    ASSERT_EQ(workspace.size(), 10 * kLegs * 4);
    // The offset of 1000 keeps these values apart from the first batch, which ends at 60.5, so
    // stale values cannot pass for new ones.
    const std::vector<double> three = distinct_momenta(3, kLegs, 1000.0);
    ASSERT_TRUE(
        build_on_the_fly_point_major_momenta(workspace, *MomentumBatch::flat(three, 3, kLegs, map)).has_value());
    ASSERT_EQ(workspace.size(), 10 * kLegs * 4);
    // Leg j of point p is the crossing's target leg of the same point times its factor.
    for (std::size_t p = 0; p < 3; ++p)
        for (std::size_t j = 0; j < kLegs; ++j)
            for (std::size_t c = 0; c < 4; ++c)
                EXPECT_EQ(workspace[(p * kLegs + j) * 4 + c],
                          map[j].factor * three[(p * kLegs + map[j].target) * 4 + c])
                    << p << " " << j << " " << c;
    // The tail still holds the ten-point batch.
    for (std::size_t i = 3 * kLegs * 4; i < workspace.size(); ++i) {
        // Splits the flat index back into point, leg and component: i = 100 gives point 8, leg 1,
        // component 0.
        const std::size_t p = i / (kLegs * 4), j = i / 4 % kLegs, c = i % 4;
        EXPECT_EQ(workspace[i], map[j].factor * ten[(p * kLegs + map[j].target) * 4 + c]);
    }
    // Without a lookup the legs are copied as they are; the rows form too.
    std::vector<double> plain;
    ASSERT_TRUE(
        build_on_the_fly_point_major_momenta(plain, *MomentumBatch::flat(three, 3, kLegs, std::nullopt)).has_value());
    EXPECT_EQ(plain, three);
    const std::vector<std::vector<FourMomentum>> rows{{{1, 2, 3, 4}, {5, 6, 7, 8}}};
    std::vector<double> owned;
    ASSERT_TRUE(build_on_the_fly_point_major_momenta(owned, *MomentumBatch::from_points(rows, 2)).has_value());
    EXPECT_EQ(owned, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// The component-major layout, written out from its definition.
std::vector<double> component_major(std::span<const std::uint32_t> slots, std::span<const double> momenta,
                                    std::size_t points) {
    // Each component of each leg becomes a run of `points` values. With slots {2, 0, 1} and five
    // points, i = 1, c = 2, p = 3 goes to index (1 * 4 + 2) * 5 + 3 = 33 and comes from (3 * 3 +
    // 0) * 4 + 2 = 38.
    const std::size_t legs = slots.size();
    std::vector<double> out(legs * 4 * points);
    for (std::size_t p = 0; p < points; ++p)
        for (std::size_t i = 0; i < legs; ++i)
            for (std::size_t c = 0; c < 4; ++c) out[(i * 4 + c) * points + p] = momenta[(p * legs + slots[i]) * 4 + c];
    return out;
}

// The input is point-major but the workspace comes out component-major, with output leg i taken
// from input leg slots[i].
TEST(FillOnTheFlyPointMajorMomenta, ReordersLegsThroughTheSlots) {
    const std::vector<double> momenta = distinct_momenta(5, 3, 1.0);
    // The last case uses leg 1 twice and leg 2 not at all: slots need not form a permutation.
    const std::vector<std::vector<std::uint32_t>> cases{{0, 1, 2}, {2, 0, 1}, {1, 1, 0}};
    for (const auto& slots : cases) {
        SCOPED_TRACE(testing::Message() << slots[0] << slots[1] << slots[2]);
        std::vector<double> workspace;
        const auto written = fill_on_the_fly_point_major_momenta(slots, momenta, 5, workspace);
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(*written, momenta.size());
        EXPECT_EQ(workspace, component_major(slots, momenta, 5));
    }
}

TEST(FillOnTheFlyPointMajorMomenta, EmptyShapesAndAShorterSecondBatch) {
    std::vector<double> workspace;
    // No legs or no points is a valid request that writes nothing and leaves the workspace empty.
    EXPECT_EQ(fill_on_the_fly_point_major_momenta({}, {}, 7, workspace).value(), 0u);
    const std::vector<std::uint32_t> slots{1, 0};
    EXPECT_EQ(fill_on_the_fly_point_major_momenta(slots, {}, 0, workspace).value(), 0u);
    EXPECT_TRUE(workspace.empty());

    const std::vector<double> four = distinct_momenta(4, 2, 1.0);
    ASSERT_TRUE(fill_on_the_fly_point_major_momenta(slots, four, 4, workspace).has_value());
    const std::vector<double> before = workspace;
    const std::vector<double> two = distinct_momenta(2, 2, 500.0);
    ASSERT_TRUE(fill_on_the_fly_point_major_momenta(slots, two, 2, workspace).has_value());
    ASSERT_EQ(workspace.size(), before.size());
    const std::vector<double> expected = component_major(slots, two, 2);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), workspace.begin()));
    // Two points of two legs fill 16 values; the other 16 stay from the four-point batch. They are
    // its leg 1, laid out in runs of four, so they make no sense under the new point count.
    EXPECT_TRUE(std::equal(before.begin() + 16, before.end(), workspace.begin() + 16));
}

TEST(FillOnTheFlyPointMajorMomenta, RefusesAWrongLengthAndASlotOutOfBounds) {
    const std::vector<double> momenta = distinct_momenta(3, 2, 1.0);
    std::vector<double> workspace;
    const std::vector<std::uint32_t> slots{1, 0};
    const auto short_input = fill_on_the_fly_point_major_momenta(slots, std::span(momenta).first(23), 3, workspace);
    EXPECT_EQ(short_input.error().kind, CorvestaErrorKind::InvalidArgument);
    // The expected count is 3 points * 2 legs * 4 components = 24.
    EXPECT_EQ(short_input.error().message, "on-the-fly point-major momenta contain 23 scalars, expected 24");

    // The leg before the bad slot is written; the one after it is not.
    const std::vector<std::uint32_t> bad{0, 2};
    // Slots are checked as the legs are written, so an error can leave the workspace partly filled
    // and its contents must not be used.
    const auto refused = fill_on_the_fly_point_major_momenta(bad, momenta, 3, workspace);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(refused.error().message, "on-the-fly public momentum slot is out of bounds");
    // The second slot is a filler; just the first 12 values, one leg of four components at three
    // points, are compared.
    const std::vector<double> expected = component_major(std::vector<std::uint32_t>{0, 0}, momenta, 3);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 12, workspace.begin()));
    EXPECT_TRUE(std::all_of(workspace.begin() + 12, workspace.end(), [](double v) { return v == 0.0; }));
}

}  // namespace
}  // namespace corvesta::engine
