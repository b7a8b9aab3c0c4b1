// The closure search's join operations and checks, on small hand-made
// inputs: the evaluator permutation, the merged ancestry, the sector match
// of closed colour components, the contracted owner classes, the sector
// domain check of a lane's result, the three-line traversal certificates and
// the helicity proofs over closure groups.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/recurrence/construct/closure_search.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::recurrence {
namespace {

using Pair = std::pair<std::uint32_t, std::uint32_t>;

// The results are index pairs into the source pair, not parent IDs: target (3, 7) over source (7,
// 3) gives (1, 0), and an unchanged order gives (0, 1). A swap of two is its own inverse, so these
// cases do not tell which of the two directions the permutation is meant in.
TEST(ClosureJoin, DeriveParentPermutation) {
    struct Case {
        Pair source, target;
        std::optional<Pair> want;
        // Compared only when want is empty, which is why the accepted cases can leave it null.
        const char* message;
    };
    // The refusals separate three faults. Target (7, 7) uses known IDs but repeats one, target (7,
    // 9) names an ID the source lacks, and source (4, 4) is refused even though the target equals
    // it, because either index would fit either place.
    const Case cases[] = {
        {{7, 3}, {3, 7}, Pair{1, 0}, nullptr},
        {{7, 3}, {7, 3}, Pair{0, 1}, nullptr},
        {{7, 3}, {7, 7}, std::nullopt, "closure evaluator order is not a permutation"},
        {{7, 3}, {7, 9}, std::nullopt, "closure evaluator order references a foreign parent ID"},
        {{4, 4}, {4, 4}, std::nullopt, "closure evaluator order cannot derive a permutation from duplicate parent IDs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.target));
        // The first argument is the label that opens the error text, so a change here must be
        // carried into the three expected messages above.
        auto got = derive_parent_permutation("closure evaluator order", c.source, c.target);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.message);
        }
    }
}

// Merging joins the (slot, state) lists of two parents into one list in slot order and checks that
// together they cover the given number of sources exactly once.
TEST(ClosureJoin, MergeClosureAncestry) {
    const auto id = [](std::uint32_t strategy, Ancestry a) {
        return RecurrenceHelicityIdentity{strategy, 0, std::move(a)};
    };
    // Slots 0 and 2 come from the left parent and slot 1 from the right, so the merged list
    // interleaves them. Plain concatenation would leave slot 1 behind slot 2 and fail the
    // comparison.
    auto merged = merge_closure_ancestry(id(0, {{0, 5}, {2, 6}}), id(0, {{1, 7}}), 3);
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, (Ancestry{{0, 5}, {1, 7}, {2, 6}}));
    struct Refusal {
        RecurrenceHelicityIdentity a, b;
        const char* message;
    };
    // The first case has three entries for three sources, so a count alone would pass it: slot 1
    // occurs twice and slot 2 is missing. The second covers slots 0 and 1 of three. The third
    // covers all three slots once and is refused purely for mixing strategies 0 and 2.
    const Refusal refusals[] = {
        {id(0, {{0, 1}, {1, 2}}), id(0, {{1, 3}}), "topology-replay closure ancestry is incomplete or overlapping"},
        {id(2, {{0, 1}}), id(2, {{1, 3}}), "contracted-color closure ancestry does not cover every external source"},
        {id(0, {{0, 1}}), id(2, {{1, 3}, {2, 0}}), "closure parents use incompatible recurrence helicity strategies"},
    };
    for (const Refusal& r : refusals) {
        auto got = merge_closure_ancestry(r.a, r.b, 3);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, r.message);
    }
    // All-flow union carries no ancestry at all.
    auto union_flow = merge_closure_ancestry(id(1, {}), id(1, {}), 3);
    ASSERT_TRUE(union_flow);
    EXPECT_TRUE(union_flow->empty());
}

TEST(ClosureJoin, ClosedComponentsMatchTheirSector) {
    // The components share no slot, so reversing the list changes its order and nothing else. That
    // isolates the order rule, which differs between kinds 1 and 2.
    const ClosedComponent x{0, {1, 2}}, y{0, {3, 4}};
    PreparedPhysicalLcSector open;
    open.kind = 1;
    open.expected = {x, y};
    // Copied before contracted_owner is set on the open sector below, so the trace keeps the
    // default flag throughout.
    PreparedPhysicalLcSector trace = open;
    trace.kind = 2;
    const std::vector<ClosedComponent> swapped{y, x};
    // Open strings match in any order, unless a contracted class is owned elsewhere.
    EXPECT_TRUE(*closed_components_match_sector(0, swapped, open));
    EXPECT_TRUE(*closed_components_match_sector(1, swapped, open));
    // Strategy 2 adds the ownership condition: the same components that strategies 0 and 1 accept
    // are refused while the sector is not flagged as the owner of its class.
    EXPECT_FALSE(*closed_components_match_sector(2, swapped, open));
    open.contracted_owner = true;
    EXPECT_TRUE(*closed_components_match_sector(2, swapped, open));
    // A trace's components match only in sector order.
    EXPECT_FALSE(*closed_components_match_sector(0, swapped, trace));
    EXPECT_TRUE(*closed_components_match_sector(0, trace.expected, trace));
    // Kind 3 gives an error rather than a plain false, so a caller can tell an unknown sector kind
    // from a mismatch.
    trace.kind = 3;
    auto bad = closed_components_match_sector(0, swapped, trace);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "unsupported recurrence LC sector kind 3");
}

TEST(ClosureJoin, ContractedOwnersAndTheSectorDomain) {
    const ClosedComponent x{0, {1, 2}}, y{0, {3, 4}};
    std::map<std::uint32_t, PreparedPhysicalLcSector> sectors;
    // Sectors 4 and 9 hold the same two components in opposite order and so form one contracted
    // class, with 4 flagged as its owner. Sector 11 is of kind 2 and stands alone. The map key
    // repeats the ID stored in the row.
    sectors[4] = {4, 1, {x, y}, {}, {}, 2, 0, 0, 0, true};
    sectors[9] = {9, 1, {y, x}, {}, {}, 2, 0, 0, 0, false};
    sectors[11] = {11, 2, {x}, {}, {}, 0, 0, 0, 0, false};
    auto owners = classify_contracted_closure_sectors(2, sectors, {4, 9, 11});
    ASSERT_TRUE(owners) << owners.error().message;
    // Sector 9 maps to 4, the flagged member of its class. Sector 11 maps to itself although its
    // flag is false, so the flag is not demanded of a kind 2 sector.
    EXPECT_EQ(*owners, (std::map<std::uint32_t, std::uint32_t>{{4, 4}, {9, 4}, {11, 11}}));
    // Under topology replay every sector owns itself and no flag is read.
    EXPECT_EQ(*classify_contracted_closure_sectors(0, sectors, {4, 9}),
              (std::map<std::uint32_t, std::uint32_t>{{4, 4}, {9, 9}}));
    // Now neither member of the class {4, 9} carries the flag, so the class has no owner and
    // classification must fail instead of picking one.
    sectors[4].contracted_owner = false;
    auto inconsistent = classify_contracted_closure_sectors(2, sectors, {4, 9});
    ASSERT_FALSE(inconsistent);
    EXPECT_EQ(inconsistent.error().message, "contracted closure-sector owner classification is inconsistent");

    // The domain lists the sectors a lane answers for, the owners map sends them to their
    // representatives, and closure_sector is where the single closure of the case is placed.
    struct Case {
        std::set<std::uint32_t> domain;
        std::map<std::uint32_t, std::uint32_t> owners;
        std::uint32_t closure_sector;
        const char* message;
    };
    const char* owner_domain = "closure result has an invalid physical-sector owner domain";
    // Among the refused owner maps, the first lets the later sector 5 own 3, the second names
    // owner 4 outside the domain, the third chains 5 to 3 while 3 itself belongs to 2, and the
    // fourth leaves 5 without an owner. In the last case the map is sound and the closure's own
    // sector 7 is the stray.
    const Case cases[] = {
        {{3, 5}, {{3, 3}, {5, 3}}, 3, nullptr},
        {{3, 5}, {{3, 3}, {5, 5}}, 5, nullptr},
        {{3, 5}, {{3, 5}, {5, 5}}, 3, owner_domain},
        {{3, 5}, {{3, 3}, {5, 4}}, 3, owner_domain},
        {{2, 3, 5}, {{2, 2}, {3, 2}, {5, 3}}, 2, owner_domain},
        {{3, 5}, {{3, 3}}, 3, owner_domain},
        {{3, 5}, {{3, 3}, {5, 5}}, 7, "closure result lies outside its exhaustive physical-sector domain"},
    };
    for (const Case& c : cases) {
        ClosureMap closures;
        // One group with default contents is enough, since the cases vary nothing of the closure
        // but its sector.
        closures[ClosureGroupKey{c.closure_sector, {}, 0, std::nullopt, {0, 1}}] = {};
        // The closure map is moved into the check, so it has to be built anew for each case.
        auto got = check_closure_result_sector_domain(std::move(closures), c.domain, c.owners);
        if (!c.message) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->owners.size(), c.domain.size());
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.message);
        }
    }
}

// Sector blocks [1, 7, 2], [3, 4], [5, 6] with the word [3, 4, 5, 6, 1, 7, 2]
// and closure anchor 2: the reference order [1, 2, 0] ends at the sink block 0.
TEST(ClosureJoin, ThreeLineClosuresProveTheirTraversal) {
    // Value initialisation leaves the remaining tables empty; the certificate is built from the
    // one word sequence set here.
    RecurrenceBuilderTables process{};
    process.u32_sequence_values = {3, 4, 5, 6, 1, 7, 2};
    process.u32_sequence_ranges = {{0, 7}};
    PreparedPhysicalLcSector sector;
    sector.id = 6;
    sector.kind = 1;
    sector.open_string_count = 3;
    // Slot 2 lies in the block [1, 7, 2], which makes that block the sink.
    sector.closure_anchor_slot = 2;
    sector.construction_word_sequence = 0;
    const ClosedComponent a{0, {1, 7, 2}}, b{0, {3, 4}}, c{0, {5, 6}};
    // Block numbers in the certificate are positions in this list: 0 is [1, 7, 2], 1 is [3, 4] and
    // 2 is [5, 6]. Reordering the list would change every expected block order below.
    sector.expected = {a, b, c};
    {
        const std::vector<ClosedComponent> same{b, c, a};  // the sector's cyclic order
        auto got = construct_three_line_closures(same, sector, process, 5);
        ASSERT_TRUE(got) << got.error().message;
        ASSERT_TRUE(got->has_value());
        const ThreeLineTraversalFields& f = (*got)->first;
        EXPECT_EQ(f.kind, ThreeLineTraversalKind::Direct);
        EXPECT_EQ(f.sink_block, 0u);
        // The word reads [3, 4], [5, 6], [1, 7, 2], which are blocks 1, 2 and 0 of the expected
        // list.
        EXPECT_EQ(f.reference_block_order, (std::vector<std::uint32_t>{1, 2, 0}));
        EXPECT_EQ(f.reference_source_order, (std::vector<std::uint32_t>{3, 4, 5, 6, 1, 7, 2}));
        EXPECT_EQ(f.pairing_rule, 5u);
        // The record's own checks accept it, digest included.
        EXPECT_TRUE(ThreeLineTraversalCertificate::create(0, f, (*got)->second));
    }
    {
        const std::vector<ClosedComponent> partner{c, b, a};  // first two exchanged after rotation
        auto got = construct_three_line_closures(partner, sector, process, 5);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ((*got)->first.kind, ThreeLineTraversalKind::Partner);
        // The sink block stays last in the exchanged order as well, so the witness still ends at
        // the anchor slot 2.
        EXPECT_EQ((*got)->first.witness_source_order.back(), 2u);
    }
    struct Refusal {
        const char* name;
        std::vector<ClosedComponent> blocks;
        std::optional<std::uint32_t> rule;
        // Edits a private copy of the sector, so no case inherits the damage of an earlier one.
        std::function<void(PreparedPhysicalLcSector&)> change;
        const char* message;
    };
    // The anchor case uses slot 9, which lies in none of the blocks. In the last case the expected
    // blocks become [1, 7, 2], [3, 4] and [3], which cannot be joined into the seven-slot word.
    // The closure's block [5, 6] is then foreign too, yet the word error is the one reported, so
    // the word is checked first.
    const Refusal refusals[] = {
        {"no rule",
         {b, c, a},
         std::nullopt,
         [](PreparedPhysicalLcSector&) {},
         "three-line traversal lacks a physical fermion pairing rule"},
        {"two blocks",
         {b, c},
         5,
         [](PreparedPhysicalLcSector&) {},
         "three-line closure does not contain exactly three complete line blocks"},
        {"foreign",
         {b, c, ClosedComponent{0, {9}}},
         5,
         [](PreparedPhysicalLcSector&) {},
         "three-line closure contains a foreign line block"},
        {"two sinks",
         {b, c, a},
         5,
         [](PreparedPhysicalLcSector& s) { s.closure_anchor_slot = 9; },
         "three-line closure anchor does not identify exactly one line block"},
        {"ambiguous",
         {b, c, a},
         5,
         [](PreparedPhysicalLcSector& s) { s.expected[2] = ClosedComponent{0, {3}}; },
         "three-line sector word is not an unambiguous concatenation of its line blocks"},
    };
    test_support::expect_refusals(refusals, [&](const Refusal& r) {
        PreparedPhysicalLcSector changed = sector;
        r.change(changed);
        return construct_three_line_closures(r.blocks, changed, process, r.rule);
    });
    // Another number of open strings, or a trace, has no certificate even without a rule.
    sector.open_string_count = 2;
    // Neither the empty block list nor the absent rule is reported here: the string count is
    // looked at first, and a sector without three open strings yields an empty success.
    EXPECT_FALSE(construct_three_line_closures({}, sector, process, std::nullopt)->has_value());
    // The count is still 2, so the kind is checked before the count can end the call with an empty
    // success.
    sector.kind = 3;
    EXPECT_EQ(construct_three_line_closures({}, sector, process, std::nullopt).error().message,
              "unsupported recurrence LC sector kind 3");
}

// Four final-state legs with helicity states -1 (index 0) and +1 (index 1).
RecurrenceBuilderTables four_legs() {
    // Only external legs and source states are filled, which is what the helicity proofs need to
    // turn a state index into a public helicity.
    RecurrenceBuilderTables t{};
    for (std::uint32_t slot = 0; slot < 4; ++slot) {
        BuilderExternalLegRow leg{};
        leg.source_slot = slot;
        // States are appended leg by leg, two each, so the leg in slot 3 starts at row 6. The
        // start must keep step with the order of the pushes below.
        leg.source_state_start = 2 * slot;
        leg.source_state_count = 2;
        t.external_legs.push_back(leg);
        for (std::uint32_t k = 0; k < 2; ++k) {
            BuilderSourceStateRow s{};
            s.source_slot = slot;
            s.state_index = k;
            s.public_helicity = k == 0 ? -1 : 1;
            t.source_states.push_back(s);
        }
    }
    return t;
}

// Turns helicities into an ancestry by state index: [-1, 1, 1, -1] becomes (0, 0), (1, 1), (2, 1),
// (3, 0). The indices must agree with the states of four_legs.
ClosureGroupKey group_of(std::vector<std::int32_t> helicities) {
    ClosureGroupKey key;
    for (std::uint32_t s = 0; s < helicities.size(); ++s) key.ancestry.emplace_back(s, helicities[s] < 0 ? 0u : 1u);
    // The parents are the same for every group, so two groups collide in a map exactly when their
    // helicities are equal.
    key.parents = {0, 1};
    return key;
}

// The prepared closure sectors: a trace sector's word rotated to its anchor,
// and every refusal of the preparation with its whole text.
TEST(ClosureJoin, PreparedSectorsAndTheirRefusalsByText) {
    // Five legs; u32 sequences: 0 = (3, 1, 4, 0), 1 = (3, 1, 0), 2 = (4, 1, 4).
    RecurrenceBuilderTables base{};
    for (std::uint32_t slot = 0; slot < 5; ++slot) {
        BuilderExternalLegRow leg{};
        leg.source_slot = slot;
        base.external_legs.push_back(leg);
    }
    base.u32_sequence_values = {3, 1, 4, 0, 3, 1, 0, 4, 1, 4};
    base.u32_sequence_ranges = {{0, 4}, {4, 3}, {7, 3}};
    // The trace sequence ID keeps its zero default, so a kind 2 row reads sequence 0 unless a case
    // changes it. The closure anchor is slot 4.
    const auto sector = [](std::uint32_t id, std::uint8_t kind) {
        BuilderPhysicalLcSectorRow row{};
        row.sector_id = id;
        row.kind = kind;
        row.closure_source_slot = 4;
        return row;
    };
    {
        RecurrenceBuilderTables process = base;
        process.physical_lc_sectors = {sector(6, 2)};
        const PreparedSectors prepared = prepare_physical_lc_sectors(kTopologyReplay, process).value();
        ASSERT_EQ(prepared.v4_words.size(), 1u);
        // The word (3, 1, 4, 0) is read cyclically from its anchor: 4, 0, then round to 3, 1.
        EXPECT_EQ(prepared.v4_words.begin()->first, (std::vector<std::uint32_t>{4, 0, 3, 1}));
        // Slot 2 appears here although the trace word does not contain it: the complement is taken
        // over the five legs without the anchor, not over the word.
        EXPECT_EQ(prepared.sectors.at(6).complement_word, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    }
    // Starts from a fresh copy of the base tables, so each case holds one defect of its own.
    const auto edit = [&](std::function<void(RecurrenceBuilderTables&)> change) {
        RecurrenceBuilderTables process = base;
        change(process);
        return process;
    };
    const struct {
        const char* name;
        RecurrenceBuilderTables process;
        const char* message;
    } cases[] = {
        {"kind above trace", edit([&](auto& p) { p.physical_lc_sectors = {sector(0, 7)}; }),
         "unsupported recurrence LC sector kind 7"},
        {"one sector ID twice", edit([&](auto& p) { p.physical_lc_sectors = {sector(3, 0), sector(3, 0)}; }),
         "prepared closure sector catalog contains a duplicate sector"},
        {"one trace word twice, rotated", edit([&](auto& p) {
             // 3 1 4 0 and 0 3 1 4: one cyclic word, 4 0 3 1 from the anchor.
             p.u32_sequence_values.insert(p.u32_sequence_values.end(), {0, 3, 1, 4});
             // The base table holds ten values, so the appended word starts at offset 10, and its
             // range becomes sequence 3.
             p.u32_sequence_ranges.push_back({10, 4});
             auto again = sector(7, 2);
             again.trace_sequence_id = 3;
             p.physical_lc_sectors = {sector(6, 2), again};
         }),
         "prepared v4 closure sectors contain an ambiguous cyclic trace word"},
        {"absent trace", edit([&](auto& p) {
             auto row = sector(0, 2);
             row.trace_sequence_id = 9;
             p.physical_lc_sectors = {row};
         }),
         "physical LC trace sequence 9 is absent"},
        {"trace without its anchor", edit([&](auto& p) {
             auto row = sector(0, 2);
             // Sequence 1 is (3, 1, 0), which has no slot 4 to rotate to.
             row.trace_sequence_id = 1;
             p.physical_lc_sectors = {row};
         }),
         "v4 cyclic trace word omits its closure anchor"},
        {"trace with its anchor twice", edit([&](auto& p) {
             auto row = sector(0, 2);
             // Sequence 2 is (4, 1, 4), where two rotations start at the anchor and neither can be
             // preferred.
             row.trace_sequence_id = 2;
             p.physical_lc_sectors = {row};
         }),
         "v4 cyclic trace word repeats its closure anchor"},
        {"open strings past the table", edit([&](auto& p) {
             auto row = sector(0, 1);
             row.open_string_count = 1;
             p.physical_lc_sectors = {row};
         }),
         "physical LC open strings range 0..1 exceeds table length 0"},
        {"open-string range overflowing u64", edit([&](auto& p) {
             auto row = sector(0, 1);
             // The largest start plus one would wrap to zero and look like a valid range, so the
             // addition itself has to be checked before the table length.
             row.open_string_start = UINT64_MAX;
             row.open_string_count = 1;
             p.physical_lc_sectors = {row};
         }),
         "physical LC open strings range start 18446744073709551615 plus count 1 exceeds u64"},
        {"absent open-string adjoints", edit([&](auto& p) {
             auto row = sector(0, 1);
             row.open_string_count = 1;
             p.physical_lc_sectors = {row};
             BuilderLcOpenStringRow open{};
             // The string row exists this time, so the range check passes and the lookup of its
             // adjoint sequence is reached.
             open.antifundamental_source_slot = 1;
             open.adjoint_sequence_id = 9;
             p.lc_open_strings = {open};
         }),
         "physical LC open-string adjoints sequence 9 is absent"},
    };
    test_support::expect_refusals(
        cases, [](const auto& c) { return prepare_physical_lc_sectors(kContractedColorUnion, c.process); },
        CorvestaErrorKind::InvalidArgument);
}

TEST(ClosureJoin, HelicityProofsOverClosureGroups) {
    const RecurrenceBuilderTables process = four_legs();
    // This replay keeps slots 0 and 1 and exchanges 2 and 3, so slot 0 is the first slot that no
    // replay moves.
    const std::vector<std::vector<std::uint32_t>> fixed_slot_zero{{0, 1, 3, 2}};
    {
        ClosureMap closures;
        closures[group_of({-1, -1, 1, 1})] = {};
        closures[group_of({-1, 1, 1, 1})] = {};
        closures[ClosureGroupKey{}] = {};  // no ancestry: untouched
        auto kept = replay_global_helicity_flip_topology(0, process, fixed_slot_zero, closures, true, false);
        ASSERT_TRUE(kept) << kept.error().message;
        // Three groups went in. The one with two negative helicities and the one without ancestry
        // remain, so the group with a single negative helicity is what the first flag removes.
        EXPECT_EQ(kept->size(), 2u);
        EXPECT_TRUE(kept->contains(group_of({-1, -1, 1, 1})));
    }
    {
        ClosureMap closures;
        // The two groups are negations of each other in every slot, which makes them one orbit of
        // the global flip.
        closures[group_of({-1, 1, 1, -1})] = {};
        closures[group_of({1, -1, -1, 1})] = {};
        auto kept = replay_global_helicity_flip_topology(0, process, fixed_slot_zero, closures, false, true);
        ASSERT_TRUE(kept) << kept.error().message;
        ASSERT_EQ(kept->size(), 1u);
        // The member with helicity -1 in the fixed slot 0 represents the pair.
        EXPECT_EQ(kept->begin()->first, group_of({-1, 1, 1, -1}));
        // The all-flow union keeps both; a missing partner is named.
        EXPECT_EQ(replay_global_helicity_flip_topology(1, process, {}, closures, false, true)->size(), 2u);
        closures.erase(group_of({1, -1, -1, 1}));
        auto alone = replay_global_helicity_flip_topology(0, process, fixed_slot_zero, closures, false, true);
        ASSERT_FALSE(alone);
        EXPECT_EQ(alone.error().message,
                  "global-helicity-flip proof has no partner for sector 0 helicity [-1, 1, 1, -1]");
    }
    {
        // Replays that move slots 0 and 1 but fix slot 2 anchor the flip there.
        ClosureMap closures;
        closures[group_of({-1, 1, 1, -1})] = {};
        closures[group_of({1, -1, -1, 1})] = {};
        // Slots 0 and 1 trade places and slot 2 is the first to stay. The representative is
        // therefore the group with -1 in slot 2, the opposite choice from the case above for the
        // same two groups.
        const std::vector<std::vector<std::uint32_t>> moving{{1, 0, 2, 3}};
        auto kept = replay_global_helicity_flip_topology(0, process, moving, closures, false, true);
        ASSERT_TRUE(kept) << kept.error().message;
        ASSERT_EQ(kept->size(), 1u);
        EXPECT_EQ(kept->begin()->first, group_of({1, -1, -1, 1}));
    }
}

}  // namespace
}  // namespace corvesta::recurrence
