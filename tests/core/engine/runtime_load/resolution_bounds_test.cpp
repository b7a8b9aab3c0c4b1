// The member weights of a reduction group handed to an existing resolution:
// two short id lists that repeat their ids can describe more members than
// any process has, and must be refused before a member is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/physics/resolved_physics.hpp"
#include "tests/core/physics/physics_fixtures.hpp"

namespace corvesta::physics {
namespace {

TEST(ResolutionBoundsTest, MemberWeightsOfAGroupPastTheBoundAreRefusedUnwritten) {
    const ResolvedPhysics r = resolve_physics(testing::fixture_physics("gg_gg.json")).value();
    // 6000 x 6000 = 36,000,000 members (864 MB), past the 33,554,432 allowed;
    // the lists themselves take well under a megabyte.
    const ReductionGroup wide{"x:1", "hmmpp", "f1234", std::vector<std::string>(6000, "hmmpp"),
                              std::vector<std::string>(6000, "f1234")};
    std::vector<ReductionMember> members{{0, 0, 1.0}};
    const Status refused = reduction_group_member_weights(r, wide, members);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Artifact);
    EXPECT_EQ(refused.error().message,
              "resolved reduction group x:1 would hold 36000000 (helicity, color) members, more than the 33554432 "
              "allowed");
    EXPECT_TRUE(members.empty());
    EXPECT_EQ(members.capacity(), 0u);

    // Repeated ids within the bound still give their (equal) weights.
    const ReductionGroup repeated{"x:2", "hmmpp", "f1234", {"hmmpp", "hmmpp"}, {"f1234"}};
    ASSERT_TRUE(reduction_group_member_weights(r, repeated, members).has_value());
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].weight, 0.5);
    EXPECT_EQ(members[1].weight, 0.5);
}

}  // namespace
}  // namespace corvesta::physics
