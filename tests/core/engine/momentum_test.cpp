// The legs of one point for a topology-replay evaluation, in each view form.
#include <gtest/gtest.h>

#include "core/engine/momentum.hpp"

namespace corvesta::engine {
namespace {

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

TEST(TopologyReplayLegMomentum, RecordsAMissingLegAndStops) {
    const std::string message = "validated momentum view is missing an external leg during topology replay";
    const std::vector<FourMomentum> legs{{1, 0, 0, 1}, {1, 0, 0, -1}};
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
    EXPECT_EQ(topology_replay_leg_momenta(MomentumPointView::plain(partial), 3).error().message, message);
    const std::vector<physics::InputCrossingEntry> map{{0, 5, 1.0}};
    EXPECT_EQ(topology_replay_leg_momenta(MomentumPointView::crossed(kPoint, map), 1).error().message, message);
}

}  // namespace
}  // namespace corvesta::engine
