// The retained room of the query-family arena under a refusing allocator:
// the commit after a family's first successful execution must not fail
// allocating, so its room is taken before the pending workspace is
// installed, and a refusal there is an error value that changes nothing.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "core/recurrence/on_the_fly/family/query_family_workspace.hpp"
#include "tests/support/countdown_allocation.hpp"

namespace corvesta::on_the_fly {
namespace {

QueryFamilyWorkspace small_workspace() {
    QueryFamilyWorkspaceShape shape;
    shape.external_slots = 2;
    shape.momentum_forms = {{{0, 1}}, {{0, 1}, {1, -1}}};
    shape.components = 4;
    shape.exact_factors = {ExactComplexRational::one()};
    shape.current_count = 5;
    shape.destination_count = 2;
    shape.parameter_count = 2;
    auto ws =
        allocate_query_family_workspace(std::make_shared<const QueryFamilyWorkspaceShape>(std::move(shape)), 4, false);
    EXPECT_TRUE(ws) << ws.error().message;
    return std::move(*ws);
}

// The allocations `step` makes, counted without refusing any.
template <class F>
long long allocations_of(F&& step) {
    g_seen = 0;
    g_countdown = std::numeric_limits<long long>::max();
    step();
    g_countdown = -1;
    return g_seen;
}

TEST(QueryFamilyArenaAllocation, TheCommitMovesIntoRoomTakenBefore) {
    // Without the room the commit allocates it: the step the reservation
    // takes out of the commit.
    {
        QueryFamilyArena arena;
        arena.set_pending(small_workspace());
        EXPECT_GT(allocations_of([&] { ASSERT_TRUE(arena.commit_pending_query_family_candidate()); }), 0);
    }
    QueryFamilyArena arena;
    g_countdown = 0;
    const Status refused = arena.reserve_retained_room("query-family retained-family");
    g_countdown = -1;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().message,
              "on-the-fly recurrence: query-family retained-family allocation failed: std::bad_alloc");
    EXPECT_TRUE(arena.retained().empty());
    EXPECT_FALSE(arena.has_pending());
    EXPECT_EQ(arena.generation(), 0u);

    ASSERT_TRUE(arena.reserve_retained_room("query-family retained-family"));
    arena.set_pending(small_workspace());
    EXPECT_EQ(allocations_of([&] { ASSERT_TRUE(arena.commit_pending_query_family_candidate()); }), 0);
    EXPECT_EQ(arena.retained().size(), 1u);
    EXPECT_EQ(arena.generation(), 1u);
    // The room stays: later commits neither reserve nor allocate again.
    EXPECT_EQ(allocations_of([&] { ASSERT_TRUE(arena.reserve_retained_room("query-family retained-family")); }), 0);
    arena.set_pending(small_workspace());
    EXPECT_EQ(allocations_of([&] { ASSERT_TRUE(arena.commit_pending_query_family_candidate()); }), 0);
}

}  // namespace
}  // namespace corvesta::on_the_fly
