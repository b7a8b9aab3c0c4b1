// The canonical catalogues' lookups and flatteners.
#include "core/recurrence/template/canonical_catalogs.hpp"

#include <gtest/gtest.h>

namespace corvesta::recurrence {
namespace {

TEST(CanonicalCatalogs, LookupsFollowTheCanonicalOrders) {
    // The empty string is an ordinary name here with its own ID, distinct from an absent name.
    const NameCatalog names = {{"", 0}, {"mass", 1}};
    // An absent name yields the missing ID without needing any catalogue entry, so even an empty
    // catalogue succeeds.
    EXPECT_EQ(canonical_name_id(std::nullopt, {}, "source mass parameter").value(), kMissingCatalogId);
    EXPECT_EQ(canonical_name_id("mass", names, "source mass parameter").value(), 1u);
    EXPECT_EQ(canonical_name_id("", names, "source mass parameter").value(), 0u);
    // The empty name is still looked up, and fails when the catalogue lacks it; it is not treated
    // as absent.
    const auto unknown = canonical_name_id("", NameCatalog{}, "current width parameter");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(unknown.error().message, "unknown current width parameter");

    // The ID is the rank: the empty sequence first, a prefix before its
    // extensions, signed order for i32 and unsigned order for u32.
    U32SequenceCatalog u;
    // Inserted out of order with provisional IDs, which the loop below overwrites with each key's
    // rank in the map's own order.
    for (const auto& s : {std::vector<std::uint32_t>{4294967295u}, {1, 0}, {}, {1}, {0}})
        u.emplace(s, static_cast<std::uint32_t>(u.size()));
    std::uint32_t rank = 0;
    for (auto& [key, id] : u) id = rank++;
    EXPECT_EQ(canonical_u32_sequence_id({}, u, "x").value(), 0u);
    EXPECT_EQ(canonical_u32_sequence_id({0}, u, "x").value(), 1u);
    EXPECT_EQ(canonical_u32_sequence_id({1}, u, "x").value(), 2u);
    EXPECT_EQ(canonical_u32_sequence_id({1, 0}, u, "x").value(), 3u);
    // Read as signed, this value would be -1 and rank before 0; unsigned order puts it last.
    EXPECT_EQ(canonical_u32_sequence_id({4294967295u}, u, "x").value(), 4u);
    EXPECT_EQ(canonical_u32_sequence_id({2}, u, "transition input-state sequence").error().message,
              "transition input-state sequence is absent from its canonical catalog");
    // Both IDs start at 0 and are then set by rank. Signed order puts -1 before 0, where an
    // unsigned comparison would put it after.
    I32SequenceCatalog i = {{{0}, 0}, {{-1}, 0}};
    rank = 0;
    for (auto& [key, id] : i) id = rank++;
    EXPECT_EQ(canonical_i32_sequence_id({-1}, i, "x").value(), 0u);
    EXPECT_EQ(canonical_i32_sequence_id({0}, i, "x").value(), 1u);
    EXPECT_EQ(canonical_i32_sequence_id({1}, i, "quantum-flow spin sequence").error().message,
              "quantum-flow spin sequence is absent from its canonical catalog");
}

TEST(CanonicalCatalogs, FlattenersCoverThePoolInOrder) {
    const std::vector<std::vector<std::uint32_t>> entries = {{7, 8}, {}, {9, 10, 11}};
    const auto flat = intern_u32_sequences(entries);
    ASSERT_TRUE(flat);
    // A range holds start, length and entry index. The empty entry keeps its own range of length 0
    // at the current end of the pool, so the next one also starts at 2 and indices stay aligned
    // with the input.
    EXPECT_EQ(flat->ranges, (std::vector<CatalogRange>{{0, 2, 0}, {2, 0, 1}, {2, 3, 2}}));
    EXPECT_EQ(flat->pool, (std::vector<std::uint32_t>{7, 8, 9, 10, 11}));
    EXPECT_TRUE(intern_u32_sequences({}).value().ranges.empty());
    const std::vector<std::vector<std::int32_t>> flavours = {{-11}, {11, -11}};
    // The repeated -11 is stored twice: entries are appended as they are, without sharing pool
    // values.
    EXPECT_EQ(intern_i32_sequences(flavours, "flavour-flow").value().pool, (std::vector<std::int32_t>{-11, 11, -11}));
    const std::vector<std::vector<CouplingOrder>> orders = {{{"QCD", 2}, {"QED", 0}}};
    EXPECT_EQ(intern_coupling_orders(orders).value().ranges, (std::vector<CatalogRange>{{0, 2, 0}}));
    const std::vector<std::vector<QuantumNumberFlow>> flows = {{}, {{"charge", "sum"}}};
    const auto q = intern_quantum_number_flows(flows).value();
    // An empty first entry takes no pool space, so both ranges start at 0.
    EXPECT_EQ(q.ranges, (std::vector<CatalogRange>{{0, 0, 0}, {0, 1, 1}}));
    EXPECT_EQ(q.pool, (std::vector<QuantumNumberFlow>{{"charge", "sum"}}));
}

}  // namespace
}  // namespace corvesta::recurrence
