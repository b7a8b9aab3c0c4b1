// Colour postings of a group of sectors: fragments and arcs of its words,
// the sparse or dense form of a posting, acceptance of a target by a common
// sector with its cache and counters, and the retry of a reversed segment.
#include "core/recurrence/construct/color_postings.hpp"

#include <gtest/gtest.h>

namespace corvesta::recurrence {
namespace {

using Slots = std::vector<std::uint32_t>;
ColorWord open(Slots s) { return {std::move(s), 0}; }
ColorWord trace(Slots s) { return {std::move(s), 2}; }

TEST(ColorPostings, OpenWordsPostTheirContiguousPiecesAndTracesTheirArcs) {
    const std::vector<std::vector<ColorWord>> one{{open({1, 2, 3})}};
    auto index = MaterializedLcSectorIndex::build(one, true);
    ASSERT_TRUE(index);
    std::set<Slots> fragments;
    for (const auto& [w, p] : index->fragments()) {
        fragments.insert(w);
        EXPECT_EQ(p.sparse, Slots{0});
    }
    EXPECT_EQ(fragments, (std::set<Slots>{{1}, {2}, {3}, {1, 2}, {2, 3}, {1, 2, 3}}));
    const std::vector<ColorWord> good{open({2, 3})}, bad{open({1, 3})};
    EXPECT_TRUE(index->accepts(good));
    EXPECT_FALSE(index->accepts(bad));

    const std::vector<std::vector<ColorWord>> cyclic{{trace({1, 2, 3})}};
    auto t = MaterializedLcSectorIndex::build(cyclic, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->traces().size(), 1u);
    EXPECT_TRUE(t->traces().contains(Slots{1, 2, 3}));
    EXPECT_EQ(t->fragments().size(), 9u);  // three slots, three rotations of arcs of each length
    EXPECT_TRUE(t->fragments().contains(Slots{3, 1}));
    EXPECT_TRUE(t->fragments().contains(Slots{2, 3, 1}));
    const std::vector<ColorWord> rotated{trace({2, 3, 1})}, stored{trace({1, 2, 3})};
    EXPECT_FALSE(t->accepts(rotated));
    EXPECT_TRUE(t->accepts(stored));
    EXPECT_EQ(MaterializedLcSectorIndex::build({}, true).error().message,
              "recurrence construction has no materialized LC sector");
}

TEST(ColorPostings, PostingsTurnDenseWhenTheBitsetIsSmallerAndTargetsNeedACommonSector) {
    // 64 sectors: word [7] in sectors 0 and 5 (8 sparse bytes: a tie, sparse),
    // [8] in 5, 9 and 63 (dense), [9] in 0 only, [10] in 9 only.
    std::vector<std::vector<ColorWord>> sectors(64);
    for (std::uint32_t s : {0u, 5u}) sectors[s].push_back(open({7}));
    for (std::uint32_t s : {5u, 9u, 63u}) sectors[s].push_back(open({8}));
    sectors[0].push_back(open({9}));
    sectors[9].push_back(open({10}));
    auto index = MaterializedLcSectorIndex::build(sectors, true);
    ASSERT_TRUE(index);
    EXPECT_FALSE(index->fragments().at({7}).is_dense);
    EXPECT_TRUE(index->fragments().at({8}).is_dense);
    const std::vector<ColorWord> common{open({7}), open({8})}, apart{open({9}), open({10})},
        absent{open({7}), open({11})};
    EXPECT_TRUE(index->accepts(common));
    EXPECT_TRUE(index->accepts(common));  // from the cache
    EXPECT_FALSE(index->accepts(apart));
    EXPECT_FALSE(index->accepts(apart));  // rejections are not cached
    EXPECT_FALSE(index->accepts(absent));
    EXPECT_TRUE(index->accepts({}));
    const auto s = index->summarize();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cache_hits, 1u);
    EXPECT_EQ(s->cache_misses, 5u);
    EXPECT_EQ(s->accepted_targets, 3u);
    EXPECT_EQ(s->rejected_targets, 3u);
    EXPECT_EQ(s->fragment_lookups, 2u + 2 + 2 + 2);  // common once, apart twice, absent stops at its second word
    EXPECT_EQ(s->bucket_count, 4u);
    EXPECT_EQ(s->incidence_count, 2u + 3 + 1 + 1);
    EXPECT_EQ(s->dense_bucket_count, 1u);
    EXPECT_EQ(s->dense_bytes, 8u);
    EXPECT_EQ(s->sparse_bucket_count, 3u);
    EXPECT_EQ(s->sparse_bytes, 4u * 4);
    // All-dense targets intersect word by word.
    std::vector<std::vector<ColorWord>> dense(64);
    for (std::uint32_t s2 : {1u, 2u, 40u}) dense[s2].push_back(open({1}));
    for (std::uint32_t s2 : {3u, 4u, 40u}) dense[s2].push_back(open({2}));
    for (std::uint32_t s2 : {5u, 6u, 7u}) dense[s2].push_back(open({3}));
    auto d = MaterializedLcSectorIndex::build(dense, false);
    ASSERT_TRUE(d);
    const std::vector<ColorWord> meet{open({1}), open({2})}, miss{open({1}), open({3})};
    EXPECT_TRUE(d->accepts(meet));
    EXPECT_FALSE(d->accepts(miss));
    EXPECT_EQ(d->summarize()->cache_misses, 0u);  // counters only move with telemetry
}

TEST(ColorPostings, ASingleSegmentIsRetriedReversed) {
    const std::vector<std::vector<ColorWord>> one{{open({1, 2, 3})}};
    auto index = MaterializedLcSectorIndex::build(one, true);
    ASSERT_TRUE(index);
    const auto segment = [](std::vector<LcColorPort> ports, std::uint32_t components) {
        std::vector<LcColorComponent> c;
        c.push_back(*LcColorComponent::create(LcComponentKind::AdjointSegment, {3, 2}));
        if (components == 2) c.push_back(*LcColorComponent::create(LcComponentKind::AdjointSegment, {1}));
        return LcColorForest::create(8, std::move(ports), std::move(c));
    };
    auto reversible = segment({{0, kLcStrandStart}, {0, kLcStrandEnd}}, 1);
    ASSERT_TRUE(reversible) << reversible.error().message;
    EXPECT_TRUE(*index->accepts_color_state(*reversible));
    auto two = segment({{0, kLcStrandStart}, {1, kLcStrandEnd}}, 2);
    ASSERT_TRUE(two) << two.error().message;
    EXPECT_FALSE(*index->accepts_color_state(*two));
}

}  // namespace
}  // namespace corvesta::recurrence
