// Colour-contraction block discovery and declared blocks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "core/engine/vocabulary/color_contraction_blocks.hpp"
#include "core/evaluator/amplitude/color_contraction.hpp"

namespace corvesta::engine {
namespace {

// Builds colour contractions from small group tables and checks when a repeated block is found,
// declared or absent. A table holds one member list and one key list per group, and views() pairs
// them by index for the builders. Entries then link groups by index: the discovery path looks for
// equal components among them, the declared path takes the block as given. The last test joins the
// two by expanding a declared block and finding it again.
struct Table {
    std::vector<std::vector<std::uint64_t>> members, keys;
    std::vector<ColorContractionGroupView> views() const {
        std::vector<ColorContractionGroupView> out;
        // The loop runs over keys, so members needs at least as many rows.
        for (std::size_t i = 0; i < keys.size(); ++i) out.push_back({members[i], keys[i]});
        return out;
    }
};

// Groups 0 and 1 form one component, groups 2 and 3 the other; the keys 7 and 8 tell which groups
// stand at the same position in each.
TEST(ColorContraction, DiscoversABlockRepeatedOverComponents) {
    const Table t{{{10}, {11}, {12}, {13}}, {{7}, {8}, {7}, {8}}};
    const auto groups = t.views();
    // The last value is the entry's factor carried as raw bits, compared as an integer; here it
    // has to be equal in both entries for the components to match.
    const std::vector<ColorContractionEntry> entries{{0, 1, 0.5, 0.0, 3}, {2, 3, 0.5, 0.0, 3}};
    const auto c = build_color_contraction_from_entries(groups, 4, entries);
    ASSERT_TRUE(c.repeated_block.has_value());
    EXPECT_EQ(c.entries.size(), 2u);
    // The ids are laid out by position first and component second: position 0 is groups 0 and 2
    // (key 7), position 1 is groups 1 and 3 (key 8). single_members below follows the same layout.
    EXPECT_EQ(c.repeated_block->component_group_ids, (std::vector<std::uint64_t>{0, 2, 1, 3}));
    ASSERT_EQ(c.repeated_block->block_entries.size(), 1u);
    // Left and right in a block entry are positions inside the block, not group ids; 0 and 1 stand
    // for 0-1 in the first component and 2-3 in the second.
    EXPECT_EQ(c.repeated_block->block_entries[0].left, 0u);
    EXPECT_EQ(c.repeated_block->block_entries[0].right, 1u);
    EXPECT_EQ(c.repeated_block->component_count, 2u);
    EXPECT_EQ(c.repeated_block->single_members, (std::vector<std::uint64_t>{10, 12, 11, 13}));
    EXPECT_TRUE(c.repeated_block->real_weights);

    struct Plain {
        const char* name;
        Table table;
        std::vector<ColorContractionEntry> entries;
        std::uint64_t n;
    };
    // Each row breaks one condition for a block. In "sizes differ" the entries 0-1 and 1-2 join
    // three groups and leave group 3 alone. In "repeated key list" groups 0 and 1 share key 7, so
    // the key no longer fixes a position within their component.
    const std::vector<Plain> plain = {
        {"weights differ", t, {{0, 1, 0.5, 0.0, 3}, {2, 3, 0.25, 0.0, 3}}, 4},
        {"sizes differ", t, {{0, 1, 0.5, 0.0, 3}, {1, 2, 0.5, 0.0, 3}}, 4},
        {"repeated key list",
         {{{1}, {2}, {3}, {4}}, {{7}, {7}, {7}, {8}}},
         {{0, 1, 1.0, 0.0, 0}, {2, 3, 1.0, 0.0, 0}},
         4},
        {"one group", t, {{0, 0, 1.0, 0.0, 0}}, 1},
        {"no entries", t, {}, 4},
        // Indices beyond the group count are the callers' to refuse; the
        // builder must still never read past its tables for them.
        {"left group out of range", t, {{0, 1, 0.5, 0.0, 3}, {4, 3, 0.5, 0.0, 3}}, 4},
        {"right group out of range", t, {{0, 1, 0.5, 0.0, 3}, {2, ~std::uint64_t{0}, 0.5, 0.0, 3}}, 4},
    };
    for (const auto& p : plain) {
        SCOPED_TRACE(p.name);
        const auto views = p.table.views();
        const auto r = build_color_contraction_from_entries(views, p.n, p.entries);
        EXPECT_FALSE(r.repeated_block.has_value());
        // Without a block the full entry list has to survive, since it is then the sole
        // description of the contraction.
        EXPECT_EQ(r.entries.size(), p.entries.size());
    }
}

// Declared blocks skip discovery: the entries stay in the block and the flat list is left empty.
// An imaginary part of -0.0 still counts as real, whereas NaN does not.
TEST(ColorContraction, DeclaredBlocksAndRealWeights) {
    const Table t{{{1, 2}, {3}}, {{0}, {1}}};
    const auto groups = t.views();
    auto c = build_color_contraction_from_repeated_block(groups, 2, 1, {0, 1}, {{0, 1, 1.0, -0.0, 0}}, std::nullopt,
                                                         std::nullopt);
    ASSERT_TRUE(c.repeated_block.has_value());
    EXPECT_TRUE(c.entries.empty());
    EXPECT_TRUE(c.repeated_block->real_weights);
    EXPECT_FALSE(c.repeated_block->single_members.has_value());  // group 0 has two members
    // The block now covers group 1 alone, so entry 0-0 means position 0, which is group 1. Its one
    // member is 3, and the two members of group 0 no longer prevent a single-member list.
    c = build_color_contraction_from_repeated_block(groups, 2, 1, {1}, {{0, 0, 1.0, NAN, 0}}, std::nullopt,
                                                    std::nullopt);
    EXPECT_FALSE(c.repeated_block->real_weights);
    EXPECT_EQ(c.repeated_block->single_members, (std::vector<std::uint64_t>{3}));
}

// A declared factorised block read by the contraction reader: the block
// record carries the reader's factorisation and kernels unchanged, while the
// same block found again in its expanded entries carries none.
TEST(ColorContraction, DeclaredFactorisedBlockCarriesTheReadersRecords) {
    namespace gp = generic_plan;
    struct Row {
        const char* label;
        std::uint64_t order;
        gp::GenericFactorizedColorContractionBlockManifest factorized;
    };
    const std::vector<Row> rows = {
        {"klein-four", 4, gp::GenericFactorizedColorContractionBlockManifest(gp::KleinFourWalsh{{{0, 1, 2, 3}}})},
        {"elementary-abelian", 8,
         gp::GenericFactorizedColorContractionBlockManifest(gp::ElementaryAbelianWalsh{3, {{0, 1, 2, 3, 4, 5, 6, 7}}})},
    };
    // The weight of entry (i, j) is f[i ^ j], the pattern a Walsh transform diagonalises. Entries
    // (1, 3) and (0, 2) both get f[2] = 0.75. Order 4 uses the first four values, order 8 all
    // eight.
    const std::vector<double> f{2.0, -0.5, 0.75, 0.25, 1.5, -1.0, 0.125, 0.5};
    const std::uint64_t components = 2;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::uint64_t n = components * row.order;
        gp::GenericColorContractionManifest m;
        m.supported = true;
        m.group_count = n;
        gp::GenericRepeatedColorContractionBlockManifest block;
        block.component_count = components;
        for (std::uint64_t g = 0; g < n; ++g) block.component_group_ids.push_back(static_cast<std::int64_t>(100 + g));
        // The upper triangle is enough: an off-diagonal entry has factor 2.0 to count (i, j) and
        // (j, i), a diagonal one 1.0. Order 4 gives 10 entries, order 8 gives 36.
        for (std::uint64_t i = 0; i < row.order; ++i)
            for (std::uint64_t j = i; j < row.order; ++j)
                block.entries.push_back({i, j, {f[i ^ j], 0.0}, std::nullopt, i == j ? 1.0 : 2.0});
        block.factorized_block = row.factorized;
        m.repeated_block = std::move(block);
        std::vector<amplitude::CoherentAmplitudeGroup> coherent;
        // The group ids 100 + g must agree with component_group_ids above; the rest of the test
        // works with the plain index g.
        for (std::uint64_t g = 0; g < n; ++g)
            coherent.push_back(
                {{g}, {static_cast<std::int64_t>(g % components)}, static_cast<std::int64_t>(100 + g), 1.0, 1.0});
        auto read = amplitude::compile_color_contraction(m, coherent);
        ASSERT_TRUE(read) << read.error().message;
        // c is reached through read, so read has to stay alive while c is used.
        const amplitude::CompiledColorContraction& c = **read;
        ASSERT_TRUE(c.factorization && c.factorization_tables);

        // Group g sits at position g / components of component g % components.
        std::vector<std::vector<std::uint64_t>> members, keys;
        for (std::uint64_t g = 0; g < n; ++g) {
            members.push_back({g});
            // Groups at the same position share a key across components, for example groups 4 and
            // 5 both have key 2. The later discovery needs this to line the components up.
            keys.push_back({g / components});
        }
        std::vector<ColorContractionGroupView> views;
        for (std::uint64_t g = 0; g < n; ++g) views.push_back({members[g], keys[g]});
        std::vector<ColorContractionEntry> block_entries;
        // The factor is passed as its bit pattern, so equal factors are matched exactly and not by
        // a rounded comparison.
        for (const auto& t : c.repeated_entries)
            block_entries.push_back(
                {t.left, t.right, t.weight.real(), t.weight.imag(), std::bit_cast<std::uint64_t>(t.factor)});
        // The reader's lane table serves as the list of group ids, already ordered by position and
        // then component.
        const auto declared = build_color_contraction_from_repeated_block(
            views, n, components, *c.lane_table, block_entries, c.factorization, c.factorization_tables);
        ASSERT_TRUE(declared.repeated_block);
        const auto& carried = *declared.repeated_block;
        ASSERT_TRUE(carried.factorization && carried.factorization_tables);
        EXPECT_EQ(carried.factorization->coset_indices, c.factorization->coset_indices);
        EXPECT_EQ(carried.factorization->coset_count, c.factorization->coset_count);
        EXPECT_EQ(carried.factorization->rank, c.factorization->rank);
        EXPECT_EQ(carried.factorization->kind, c.factorization->kind);
        EXPECT_EQ(carried.factorization_tables->cosets, c.factorization_tables->cosets);
        // Equal sizes are required before the loop, which indexes both lists with the same i.
        ASSERT_EQ(carried.factorization_tables->coefficients.size(), c.factorization_tables->coefficients.size());
        for (std::size_t i = 0; i < carried.factorization_tables->coefficients.size(); ++i) {
            const auto& x = carried.factorization_tables->coefficients[i];
            const auto& y = c.factorization_tables->coefficients[i];
            // Comparing bits demands an unchanged value: 0.0 and -0.0 would differ here although
            // == treats them as equal.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(x.value.re), std::bit_cast<std::uint64_t>(y.value.re));
            EXPECT_EQ(x.left_local_group, y.left_local_group);
            EXPECT_EQ(x.right_local_group, y.right_local_group);
        }
        EXPECT_EQ(carried.factorization_tables->order, row.order);
        EXPECT_EQ(carried.factorization_tables->amplitude_scale, c.factorization_tables->amplitude_scale);
        EXPECT_EQ(carried.single_members, *c.lane_table);  // one member per group: the group itself

        // Spells the block out as entries between whole-contraction groups, the input form that
        // discovery takes.
        auto logical = amplitude::logical_contraction_terms(c);
        ASSERT_TRUE(logical);
        std::vector<ColorContractionEntry> expanded;
        for (const auto& t : *logical)
            expanded.push_back(
                {t.left, t.right, t.weight.real(), t.weight.imag(), std::bit_cast<std::uint64_t>(t.factor)});
        const auto discovered = build_color_contraction_from_entries(views, n, expanded);
        ASSERT_TRUE(discovered.repeated_block);
        // The round trip has to give back the declared layout and the same number of block
        // entries, which shows that both paths number positions alike.
        EXPECT_EQ(discovered.repeated_block->component_group_ids, carried.component_group_ids);
        EXPECT_EQ(discovered.repeated_block->block_entries.size(), carried.block_entries.size());
        EXPECT_FALSE(discovered.repeated_block->factorization);
        EXPECT_FALSE(discovered.repeated_block->factorization_tables);
    }
}

}  // namespace
}  // namespace corvesta::engine
