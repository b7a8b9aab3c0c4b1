// The bounded memo of restricted replay programs: a key chosen by callers
// cannot make it grow past its capacity, and what it forgets first is what
// was used least recently.
#include "core/engine/recurrence_lane/replay_destination_cache.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvesta::recurrence_lane {
namespace {

using Map = LeastRecentlyUsedMap<int, std::string>;

std::vector<int> keys_of(const Map& map, std::initializer_list<int> candidates) {
    std::vector<int> out;
    for (const int k : candidates)
        if (map.contains(k)) out.push_back(k);
    return out;
}

TEST(ReplayDestinationCache, EvictsTheLeastRecentlyUsedKey) {
    struct Case {
        const char* name;
        std::vector<int> finds;  // between inserting 1, 2, 3 and inserting 4
        std::vector<int> kept;   // of 1..4 after inserting 4
    };
    const Case cases[] = {
        {"insertion order", {}, {2, 3, 4}},
        {"a hit refreshes the oldest", {1}, {1, 3, 4}},
        {"the latest hit wins", {1, 2}, {1, 2, 4}},
        {"a miss refreshes nothing", {7}, {2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Map map(3);
        for (const int k : {1, 2, 3}) map.insert(k, std::to_string(k));
        for (const int k : c.finds) (void)map.find(k);
        map.insert(4, "4");
        EXPECT_EQ(map.size(), 3u);
        EXPECT_EQ(keys_of(map, {1, 2, 3, 4}), c.kept);
    }
}

TEST(ReplayDestinationCache, ReplacingAKeyKeepsTheSizeAndRefreshesIt) {
    Map map(2);
    map.insert(1, "a");
    map.insert(2, "b");
    map.insert(1, "c");  // 1 is now the most recent
    map.insert(3, "d");
    ASSERT_NE(map.find(1), nullptr);
    EXPECT_EQ(*map.find(1), "c");
    EXPECT_FALSE(map.contains(2));
    EXPECT_EQ(map.size(), 2u);
}

TEST(ReplayDestinationCache, ManyDistinctKeysStayWithinTheCapacity) {
    ReplayDestinationCache cache(8);
    for (std::uint64_t k = 0; k < 1000; ++k) {
        cache.selections.insert({{"h" + std::to_string(k)}, k % 7}, nullptr);
        cache.programs.insert({static_cast<std::uint32_t>(k), {static_cast<std::uint32_t>(k)}}, nullptr);
    }
    EXPECT_EQ(cache.selections.size(), 8u);
    EXPECT_EQ(cache.programs.size(), 8u);
    EXPECT_TRUE(cache.programs.contains({999, {999}}));
    EXPECT_FALSE(cache.programs.contains({991, {991}}));
    // A capacity of zero still admits the latest key.
    Map one(0);
    one.insert(1, "x");
    one.insert(2, "y");
    EXPECT_EQ(one.size(), 1u);
    EXPECT_TRUE(one.contains(2));
}

}  // namespace
}  // namespace corvesta::recurrence_lane
