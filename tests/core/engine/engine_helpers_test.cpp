// Colour-contraction block discovery, identity crossings and the direct
// lowering's tile options.
#include <gtest/gtest.h>

#include <cmath>

#include "core/engine/engine_helpers.hpp"

namespace corvesta::engine {
namespace {

// Checks how contraction entries between colour groups collapse into one block repeated over
// components, and when they stay a plain entry list. The table below holds member and key rows,
// and its views pair row i of both; the loop runs over the keys, so there must be at least as many
// member rows. The same block is reached by discovery from entries and by direct declaration. The
// last test covers the crossing predicate and the order in which tile options are rejected.
struct Table {
    std::vector<std::vector<std::uint64_t>> members, keys;
    std::vector<ColorContractionGroupView> views() const {
        std::vector<ColorContractionGroupView> out;
        for (std::size_t i = 0; i < keys.size(); ++i) out.push_back({members[i], keys[i]});
        return out;
    }
};

TEST(ColorContraction, DiscoversABlockRepeatedOverComponents) {
    // Groups 0 and 2 share key 7, groups 1 and 3 share key 8, so entries (0,1) and (2,3) are the
    // same block twice.
    const Table t{{{10}, {11}, {12}, {13}}, {{7}, {8}, {7}, {8}}};
    const auto groups = t.views();
    const std::vector<ColorContractionEntry> entries{{0, 1, 0.5, 0.0, 3}, {2, 3, 0.5, 0.0, 3}};
    const auto c = build_color_contraction_from_entries(groups, 4, entries);
    ASSERT_TRUE(c.repeated_block.has_value());
    // Discovery keeps the full entry list beside the block; a declared block leaves it empty.
    EXPECT_EQ(c.entries.size(), 2u);
    // Ids run by block position first, then by component: position 0 holds groups 0 and 2,
    // position 1 holds 1 and 3. The single members follow the same order.
    EXPECT_EQ(c.repeated_block->component_group_ids, (std::vector<std::uint64_t>{0, 2, 1, 3}));
    ASSERT_EQ(c.repeated_block->block_entries.size(), 1u);
    EXPECT_EQ(c.repeated_block->block_entries[0].left, 0u);
    EXPECT_EQ(c.repeated_block->block_entries[0].right, 1u);
    EXPECT_EQ(c.repeated_block->component_count, 2u);
    EXPECT_EQ(c.repeated_block->single_members, (std::vector<std::uint64_t>{10, 12, 11, 13}));
    EXPECT_TRUE(c.repeated_block->real_weights);

    struct Plain { const char* name; Table table; std::vector<ColorContractionEntry> entries; std::uint64_t n; };
    // Each row breaks one condition. In "sizes differ" the entries chain groups 0, 1 and 2
    // together and leave 3 alone; in "repeated key list" groups 0 and 1 both carry key 7, so keys
    // cannot tell the block positions apart.
    const std::vector<Plain> plain = {
        {"weights differ", t, {{0, 1, 0.5, 0.0, 3}, {2, 3, 0.25, 0.0, 3}}, 4},
        {"sizes differ", t, {{0, 1, 0.5, 0.0, 3}, {1, 2, 0.5, 0.0, 3}}, 4},
        {"repeated key list", {{{1}, {2}, {3}, {4}}, {{7}, {7}, {7}, {8}}}, {{0, 1, 1.0, 0.0, 0}, {2, 3, 1.0, 0.0, 0}}, 4},
        {"one group", t, {{0, 0, 1.0, 0.0, 0}}, 1},
        {"no entries", t, {}, 4},
    };
    for (const auto& p : plain) {
        SCOPED_TRACE(p.name);
        const auto views = p.table.views();
        const auto r = build_color_contraction_from_entries(views, p.n, p.entries);
        EXPECT_FALSE(r.repeated_block.has_value());
        EXPECT_EQ(r.entries.size(), p.entries.size());
    }
}

TEST(ColorContraction, DeclaredBlocksAndRealWeights) {
    const Table t{{{1, 2}, {3}}, {{0}, {1}}};
    const auto groups = t.views();
    // Negative zero compares equal to zero, so this weight still counts as real.
    auto c = build_color_contraction_from_repeated_block(groups, 2, 1, {0, 1}, {{0, 1, 1.0, -0.0, 0}});
    ASSERT_TRUE(c.repeated_block.has_value());
    EXPECT_TRUE(c.entries.empty());
    EXPECT_TRUE(c.repeated_block->real_weights);
    EXPECT_FALSE(c.repeated_block->single_members.has_value());  // group 0 has two members
    // Only group 1 is named, whose lone member is 3; a NaN imaginary part is not zero, so the
    // weights are not real.
    c = build_color_contraction_from_repeated_block(groups, 2, 1, {1}, {{0, 0, 1.0, NAN, 0}});
    EXPECT_FALSE(c.repeated_block->real_weights);
    EXPECT_EQ(c.repeated_block->single_members, (std::vector<std::uint64_t>{3}));
}

TEST(EngineHelpers, IdentityCrossingAndTileOptions) {
    generic_plan::GenericCrossingIrManifest x;
    x.helicity_factor = x.chirality_factor = x.spin_state_factor = 1;
    x.phase = {1.0, -0.0};
    EXPECT_TRUE(is_identity_crossing(x));
    x.helicity_factor = -1;
    EXPECT_FALSE(is_identity_crossing(x));
    // Restored so that the momentum transform alone causes the next rejection.
    x.helicity_factor = 1;
    x.momentum_transform = generic_plan::GenericMomentumTransform::NegateFourMomentum;
    EXPECT_FALSE(is_identity_crossing(x));

    // With both values zero the point tile message wins, which pins the order of the checks.
    auto r = check_direct_lowering_tile_options(0, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CorvestaError::invalid_argument("point tile size must be positive"));
    r = check_direct_lowering_tile_options(64, 0);
    EXPECT_EQ(r.error(), CorvestaError::invalid_argument("workspace MiB must be positive"));
    r = check_direct_lowering_tile_options(64, 16);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (std::pair<std::uint32_t, std::uint32_t>{64, 16}));
}

}  // namespace
}  // namespace corvesta::engine
