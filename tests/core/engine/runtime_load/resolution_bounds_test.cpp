// Tables whose sizes multiply counts of the records handed in: the member
// weights of a reduction group given to an existing resolution (two short id
// lists that repeat their ids describe more members than any process has),
// and the replay's target lists (a route repeated under one mapping places
// its targets again). Each is refused before it is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/physics/lc_topology_replay.hpp"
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

// LC physics of g g > g g with one colour flow and `helicities` sign vectors,
// all in one reduction group, so every helicity is replayed.
ProcessPhysics one_flow_physics(std::size_t helicities) {
    ProcessPhysics p = testing::fixture_physics("gg_gg.json");
    const LcColorFlow flow = std::get<LcColorFlow>(p.color_components.front());
    LcColorFlow only = flow;
    only.index = 0;
    only.computed = true;
    only.representative_id = only.id;
    only.coefficient = 1.0;
    p.color_components = {only};
    const Helicity model = p.helicities.front();
    p.helicities.clear();
    std::vector<std::string> ids;
    for (std::size_t k = 0; k < helicities; ++k) {
        Helicity h = model;
        h.id = "h" + std::to_string(k);
        h.index = k;
        h.values.clear();
        for (std::size_t i = 0; i < p.external_particles.size(); ++i) h.values.push_back((k >> i) & 1 ? 1 : -1);
        h.computed = true;
        h.structural_zero = false;
        h.representative_id = h.id;
        h.coefficient = 1.0;
        p.helicities.push_back(h);
        ids.push_back(h.id);
    }
    p.coverage.structural_zero_helicity_count = 0;
    p.reduction.groups = {ReductionGroup{"lc:0", ids.front(), only.id, ids, {only.id}}};
    return p;
}

TEST(ResolutionBoundsTest, ReplayTargetsBeyondOnePerReplayedSlotAreRefused) {
    const ResolvedPhysics r = resolve_physics(one_flow_physics(16)).value();
    const LcMaterializedSectorMap sectors{{0, {0, 1.0}}};
    const LcReplaySectorRoute route{{1.0, 0.0}, 0, 0, 1.0, 1, false};
    const std::vector<PublicLabelMapping> identity(1);

    // One route: one target per (helicity, colour) slot.
    const std::vector<std::vector<LcReplaySectorRoute>> once{{route}};
    const auto built = build_lc_topology_replay(r, identity, once, sectors);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    std::size_t targets = 0;
    for (const auto& slot : built->targets) targets += slot.size();
    EXPECT_EQ(targets, 16u);

    // The same route again would place every target twice.
    const std::vector<std::vector<LcReplaySectorRoute>> twice{{route, route}};
    const auto refused = build_lc_topology_replay(r, identity, twice, sectors);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Artifact);
    EXPECT_EQ(refused.error().message,
              "LC topology replay target lists would hold 32 entries, more than the 16 slots of 16 helicities x 1 "
              "color components");
}

}  // namespace
}  // namespace corvesta::physics
