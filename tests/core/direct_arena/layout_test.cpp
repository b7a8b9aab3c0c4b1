/*
 * Tests how value lifetimes are packed into one run of physical components, and how many points a
 * tile may hold. Hand-worked cases pin the bases, the counts and the refusals, and a separate test
 * drives the free-range bookkeeping directly. Two randomized tests feed shuffled lifetimes to the
 * same assignment: one checks the result by brute force for collisions, the other compares its
 * bases with those of a slow reference placement written here. Lifetimes are written as first
 * position, last position, value ID and width.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/direct_arena/layout.hpp"

namespace corvesta::direct_arena {
namespace {

void expect_error(const CorvestaError& e, const std::string& message) {
    EXPECT_EQ(e.kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(e.message, message);
}

// Keeps the order in which the layout stores its intervals. The tests below index that list by
// value ID, so entry i is the base of value i.
std::vector<std::uint32_t> bases(const DirectArenaLayout& layout) {
    std::vector<std::uint32_t> out;
    for (const auto& i : layout.intervals) out.push_back(i.base);
    return out;
}

TEST(ArenaIntervals, ValueStillReadAtPlacementKeepsItsComponents) {
    // Value 0 is last read at position 1, just where value 1 is placed, so value 1 has to start at
    // base 2. At position 2 value 0 is over and value 2 takes base 0 again. The mark ends at 2 + 3
    // = 5 for 7 requested components, which leaves 2 reused.
    const std::vector<DirectArenaValueLifetime> values{{0, 1, 0, 2}, {1, 4, 1, 3}, {2, 3, 2, 2}};
    auto layout = assign_direct_arena_intervals(values);
    ASSERT_TRUE(layout) << layout.error().message;
    EXPECT_EQ(bases(*layout), (std::vector<std::uint32_t>{0, 2, 0}));
    EXPECT_EQ(layout->physical_component_count, 5u);
    EXPECT_EQ(layout->semantic_component_count, 7u);
    EXPECT_EQ(layout->component_reuse_count, 2u);

    // Ends at 4 and starts at 4: live together, never shared.
    auto touching = assign_direct_arena_intervals(std::vector<DirectArenaValueLifetime>{{0, 4, 0, 1}, {4, 5, 1, 1}});
    ASSERT_TRUE(touching);
    EXPECT_EQ(bases(*touching), (std::vector<std::uint32_t>{0, 1}));
}

TEST(ArenaIntervals, BestFitChoosesSmallestThenLowestBase) {
    // Freed (base 0, length 4) and (base 10, length 2): width 2 takes base 10.
    const std::vector<DirectArenaValueLifetime> smallest{
        {0, 0, 0, 4}, {0, 9, 1, 6}, {0, 0, 2, 2}, {0, 9, 3, 1}, {5, 5, 4, 2}};
    // The first four values start together and stack up at bases 0, 4, 10 and 12. Values 1 and 3
    // live on to position 9; value 1 keeps the two freed ranges apart, so they cannot merge.
    auto a = assign_direct_arena_intervals(smallest);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->intervals[2].base, 10u);
    EXPECT_EQ(a->intervals[4].base, 10u);

    // Freed length 3 at bases 7 and 2: width 3 takes base 2.
    const std::vector<DirectArenaValueLifetime> lowest{{0, 9, 0, 2}, {0, 0, 1, 3}, {0, 9, 2, 2},
                                                       {0, 0, 3, 3}, {0, 9, 4, 1}, {3, 3, 5, 3}};
    auto b = assign_direct_arena_intervals(lowest);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->intervals[1].base, 2u);
    EXPECT_EQ(b->intervals[3].base, 7u);
    EXPECT_EQ(b->intervals[5].base, 2u);
}

TEST(ArenaFreeRanges, SplitAndMerge) {
    DirectArenaFreeRanges free;
    ASSERT_TRUE(free.release(4, 5));
    ASSERT_TRUE(free.take(4, 5));
    ASSERT_TRUE(free.release(6, 3));  // the remainder after a width-2 take
    EXPECT_EQ(free.by_base(), (std::map<std::uint32_t, std::uint32_t>{{6, 3}}));

    DirectArenaFreeRanges merge;
    ASSERT_TRUE(merge.release(2, 3));
    ASSERT_TRUE(merge.release(8, 1));
    // This range touches 2..5 on its left and 8..9 on its right, so both neighbours have to join
    // it in one entry of length 3 + 3 + 1 = 7.
    ASSERT_TRUE(merge.release(5, 3));
    EXPECT_EQ(merge.by_base(), (std::map<std::uint32_t, std::uint32_t>{{2, 7}}));
    ASSERT_NE(merge.best_fit(7), nullptr);
    EXPECT_EQ(merge.best_fit(8), nullptr);

    expect_error(merge.release(4, 1).error(), "released direct-arena ranges overlap");
    expect_error(merge.release(0, 0).error(), "cannot release an empty direct-arena range");
    // A take has to name a stored range in full, and base 2 is free with length 7, not 6. Using
    // part of a range therefore means taking all of it and releasing the remainder.
    expect_error(merge.take(2, 6).error(), "direct-arena free-range indexes disagree");
    DirectArenaFreeRanges top;
    expect_error(top.release(4294967295u, 2).error(), "direct-arena free range overflows u32");
}

TEST(ArenaIntervals, RefusesBrokenInput) {
    // IDs 0 and 2 leave a gap, and the next case repeats ID 0. Either way a list with one interval
    // per ID could not be filled.
    expect_error(
        assign_direct_arena_intervals(std::vector<DirectArenaValueLifetime>{{0, 1, 0, 1}, {0, 1, 2, 1}}).error(),
        "direct-arena semantic value IDs must be dense and unique");
    expect_error(
        assign_direct_arena_intervals(std::vector<DirectArenaValueLifetime>{{0, 1, 0, 1}, {0, 1, 0, 1}}).error(),
        "direct-arena semantic value IDs must be dense and unique");
    expect_error(assign_direct_arena_intervals(std::vector<DirectArenaValueLifetime>{{5, 4, 0, 1}}).error(),
                 "direct-arena value 0 has invalid width or liveness");
    expect_error(assign_direct_arena_intervals(std::vector<DirectArenaValueLifetime>{{0, 1, 0, 0}}).error(),
                 "direct-arena value 0 has invalid width or liveness");
    // The first value alone brings the mark to 4294967295. The second is live at the same time, so
    // it cannot reuse anything and would push the mark one past u32.
    expect_error(
        assign_direct_arena_intervals(std::vector<DirectArenaValueLifetime>{{0, 1, 0, 4294967295u}, {0, 1, 1, 1}})
            .error(),
        "direct-arena physical component count exceeds u32");
    auto empty = assign_direct_arena_intervals({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->intervals.empty());
    EXPECT_EQ(empty->physical_component_count, 0u);
    EXPECT_EQ(empty->semantic_component_count, 0u);
}

// Brute force: no two values live at a common position share a component,
// every value lies below the high-water mark, and the counts add up.
TEST(ArenaIntervals, RandomLifetimesNeverShareLiveComponents) {
    std::mt19937_64 rng(20261217);
    std::size_t total = 0;
    for (int trial = 0; total < 10000; ++trial) {
        const std::size_t n = 1 + rng() % 60;
        total += n;
        std::vector<DirectArenaValueLifetime> values;
        for (std::uint32_t id = 0; id < n; ++id) {
            const std::uint64_t first = rng() % 40;
            values.push_back({first, first + rng() % 12, id, static_cast<std::uint32_t>(1 + rng() % 5)});
        }
        // After this the input order says nothing about the IDs, so an assignment that took
        // position i for value i would fail the checks below.
        std::shuffle(values.begin(), values.end(), rng);
        auto layout = assign_direct_arena_intervals(values);
        ASSERT_TRUE(layout) << layout.error().message;
        std::uint64_t semantic = 0;
        for (const auto& v : values) {
            const auto& iv = layout->intervals[v.value_id];
            ASSERT_EQ(iv.value_id, v.value_id);
            ASSERT_EQ(iv.width, v.width);
            // Widened to 64 bits before the sum, so a wrongly large base cannot wrap around and
            // pass.
            ASSERT_LE(std::uint64_t{iv.base} + iv.width, layout->physical_component_count);
            semantic += v.width;
        }
        ASSERT_EQ(layout->semantic_component_count, semantic);
        ASSERT_EQ(layout->component_reuse_count, semantic - layout->physical_component_count);
        for (const auto& a : layout->intervals)
            for (const auto& b : layout->intervals) {
                if (a.value_id >= b.value_id) continue;
                // Lifetimes include both ends, hence <=, while component ranges exclude their end,
                // hence <. Lifetimes 0..4 and 4..5 meet, components 0..2 and 2..5 do not.
                const bool live_together = a.first <= b.last && b.first <= a.last;
                const bool share = a.base < b.base + b.width && b.base < a.base + a.width;
                ASSERT_FALSE(live_together && share)
                    << "trial " << trial << " values " << a.value_id << ", " << b.value_id;
            }
    }
}

// A naive best fit over a component bitmap: values are released once their
// last read lies before the placement, and a value takes the shortest maximal
// run of free components below the high-water mark that holds it (lowest
// base among equal lengths), else grows the mark.  Bases must agree exactly.
std::vector<std::uint32_t> naive_best_fit_bases(const std::vector<DirectArenaValueLifetime>& values) {
    std::vector<std::size_t> order(values.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The ID settles ties between equal first positions. Without it the bases would depend on the
    // shuffled input order.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::pair{values[a].first, values[a].value_id} < std::pair{values[b].first, values[b].value_id};
    });
    std::vector<std::uint32_t> base(values.size(), 0);
    std::vector<bool> placed(values.size(), false), released(values.size(), false);
    std::vector<bool> used;  // one flag per component below the mark
    for (const std::size_t i : order) {
        const auto& v = values[i];
        // Expired values are freed before the search starts, so neighbours released together
        // already count as one run when it is measured.
        for (std::size_t j = 0; j < values.size(); ++j)
            if (placed[j] && !released[j] && values[j].last < v.first) {
                released[j] = true;
                for (std::uint32_t c = 0; c < values[j].width; ++c) used[base[j] + c] = false;
            }
        std::optional<std::pair<std::size_t, std::size_t>> best;  // (length, base)
        for (std::size_t c = 0; c < used.size();) {
            if (used[c]) {
                ++c;
                continue;
            }
            std::size_t end = c;
            while (end < used.size() && !used[end]) ++end;
            // The scan goes upwards and only a strictly shorter run replaces the best, so equal
            // lengths keep the lowest base.
            if (end - c >= v.width && (!best || end - c < best->first)) best = std::pair{end - c, c};
            c = end;
        }
        // A free run at the very end that is too short is not extended. With a mark of 5,
        // components 3 and 4 free and a width of 3, the value gets base 5 and the mark becomes 8.
        const std::size_t b = best ? best->second : used.size();
        if (!best) used.resize(used.size() + v.width, false);
        for (std::uint32_t c = 0; c < v.width; ++c) used[b + c] = true;
        base[i] = static_cast<std::uint32_t>(b);
        placed[i] = true;
    }
    std::vector<std::uint32_t> by_id(values.size(), 0);
    for (std::size_t i = 0; i < values.size(); ++i) by_id[values[i].value_id] = base[i];
    return by_id;
}

TEST(ArenaIntervals, RandomLifetimesMatchANaiveBestFit) {
    std::mt19937_64 rng(7103);
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t n = 1 + rng() % 50;
        std::vector<DirectArenaValueLifetime> values;
        for (std::uint32_t id = 0; id < n; ++id) {
            const std::uint64_t first = rng() % 30;
            values.push_back({first, first + rng() % 10, id, static_cast<std::uint32_t>(1 + rng() % 6)});
        }
        std::shuffle(values.begin(), values.end(), rng);
        auto layout = assign_direct_arena_intervals(values);
        ASSERT_TRUE(layout) << layout.error().message;
        ASSERT_EQ(bases(*layout), naive_best_fit_bases(values)) << "trial " << trial;
    }
}

TEST(TileSizing, Examples) {
    struct Case {
        std::uint32_t requested;
        std::uint64_t workspace, cache, physical, cache_scalars;
        std::uint32_t tile;
    };
    // In the second case 2000 scalars of 8 bytes make 16000 bytes per point, so 4194304 bytes hold
    // 262 points, and the expected 256 is the multiple of 8 below that. In the third, 524 points
    // would fit but only 32 are requested. In the last, 8 bytes cannot hold one point's 80, and
    // the tile is still 1.
    for (const Case c :
         {Case{1000, 1048576, kNoByteBudget, 100, 100, 1000}, Case{1000, kNoByteBudget, 4194304, 2000, 2000, 256},
          Case{32, kNoByteBudget, 4194304, 1000, 1000, 32}, Case{13, 0, kNoByteBudget, 10, 10, 8},
          Case{5, kNoByteBudget, kNoByteBudget, 10, 10, 5}, Case{64, kNoByteBudget, 8, 10, 10, 1}}) {
        SCOPED_TRACE(c.requested);
        auto tile = derive_direct_arena_tile_points(c.requested, c.workspace, c.cache, c.physical, c.cache_scalars);
        ASSERT_TRUE(tile) << tile.error().message;
        EXPECT_EQ(*tile, c.tile);
    }
    for (const auto& bad :
         {derive_direct_arena_tile_points(0, 1, 1, 1, 1), derive_direct_arena_tile_points(1, 1, 1, 0, 1),
          derive_direct_arena_tile_points(1, 1, 1, 1, 0)})
        expect_error(bad.error(), "Direct-Arena tiling requires positive points and physical/cache per-point shapes");
}

}  // namespace
}  // namespace corvesta::direct_arena
