// Structural feasibility and demand: the small grammars whose outcome is
// plain by hand, the refusals, and random grammars against a naive
// reference that enumerates every split of every subset by bit masks.
#include "core/recurrence/construct/structural_demand.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "tests/support/refusal_table.hpp"

namespace corvesta::recurrence {
namespace {

// Checks a two-step calculation over sets of source slots. build_structural_feasibility goes
// forward: from the seed states on single slots it joins disjoint slot sets through transition
// rows and records which (state, spin) pairs each set can hold. derive_structural_demand goes
// backward: for a chosen sector it takes all slots but the anchor, keeps the states there that
// close with the anchor, and follows the splits down to single slots. The second step takes the
// first one's result for the same slot count. The last test runs both and compares the outcome
// with a slow bit-mask version.
constexpr std::int32_t U = kUnconstrainedSpin;
using Key = TransientSupportKey;
using States = std::set<StructuralState>;

// Slot s gets states[s], so the order of the list sets the slot numbers. The last field is false
// for a seed that counts as a source; the refusal test below sets it to true and the builder then
// finds no source at all.
std::vector<StructuralSeedCurrent> one_source_per_slot(std::vector<StructuralState> states) {
    std::vector<StructuralSeedCurrent> out;
    for (std::uint32_t s = 0; s < states.size(); ++s) out.push_back({{s}, states[s].state, states[s].spin, false});
    return out;
}

Key key(std::uint32_t n, std::vector<std::uint32_t> slots) { return Key::of(n, slots); }

TEST(StructuralFeasibility, FormsEverySplitBelowTheTopSizeAndCountsItsProbes) {
    // n = 2: the seeds only.
    const std::vector<StructuralTransitionRow> row{{7, 1, 8, 1, 9, 0}};
    // With two slots the only set larger than a seed is the full one, and the forward pass stops
    // below the full size. The row would match 7 and 8, yet it is not tried and no probe is
    // counted.
    auto two = build_structural_feasibility(2, row, one_source_per_slot({{7, 1}, {8, 1}}));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->states.size(), 2u);
    EXPECT_TRUE(two->decompositions.empty());
    EXPECT_EQ(two->forward_probe_count, 0u);
    // n = 3, states (a,1), (b,1), (c,1) and the one row a b -> (x, 0).
    auto three = build_structural_feasibility(3, row, one_source_per_slot({{7, 1}, {8, 1}, {10, 1}}));
    ASSERT_TRUE(three);
    // States 7 and 8 on slots 0 and 1 match the row and give (9, 0). State 10 stands in no row, so
    // {0, 2} has no entry in the map at all, not an entry with an empty set.
    EXPECT_EQ(three->states.at(key(3, {0, 1})), (States{{9, 0}}));
    EXPECT_FALSE(three->states.contains(key(3, {0, 2})));
    // A split is recorded whether or not a row matches: {1, 2} holds no state but keeps its one
    // split. Three pairs with one state on each side give 1 + 1 + 1 = 3 probes.
    EXPECT_EQ(three->decompositions.size(), 3u);
    EXPECT_EQ(three->decompositions.at(key(3, {1, 2})).size(), 1u);
    EXPECT_EQ(three->forward_probe_count, 3u);
    // The row read the other way round matches through the exchange.
    auto swapped = build_structural_feasibility(3, row, one_source_per_slot({{8, 1}, {7, 1}, {10, 1}}));
    ASSERT_TRUE(swapped);
    // A pair of slots is stored as one split, so the matching has to try both orders of the
    // parents. Here slot 0 holds 8 and slot 1 holds 7, while the row lists 7 first.
    EXPECT_EQ(swapped->states.at(key(3, {0, 1})), (States{{9, 0}}));
    // Spins: an unconstrained source matches any row spin; a source of spin
    // 1 matches neither -1 nor an unconstrained row spin.
    const std::vector<StructuralTransitionRow> minus{{7, -1, 8, U, 9, 0}};
    auto free = build_structural_feasibility(3, minus, one_source_per_slot({{7, U}, {8, U}, {10, 1}}));
    ASSERT_TRUE(free);
    EXPECT_TRUE(free->states.contains(key(3, {0, 1})));
    auto fixed = build_structural_feasibility(3, minus, one_source_per_slot({{7, 1}, {8, 1}, {10, 1}}));
    ASSERT_TRUE(fixed);
    EXPECT_FALSE(fixed->states.contains(key(3, {0, 1})));
    // Two states on one support: one entry, probes per state.
    std::vector<StructuralSeedCurrent> doubled = one_source_per_slot({{7, 1}, {8, 1}, {10, 1}});
    // Slot 0 now holds 7 and 11. The pairs {0, 1} and {0, 2} take two probes each and {1, 2} takes
    // one, which makes the 5 expected below.
    doubled.push_back({{0}, 11, 1, false});
    auto both = build_structural_feasibility(3, row, doubled);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->states.at(key(3, {0})).size(), 2u);
    EXPECT_EQ(both->forward_probe_count, 5u);
}

TEST(StructuralFeasibility, RefusesNoSourcesAndAnAbsentSlot) {
    const std::vector<StructuralTransitionRow> rows;
    EXPECT_EQ(build_structural_feasibility(3, rows, {}).error().message,
              "recurrence structural-demand construction has no source states");
    // This seed sits on a valid slot, but its last field is true, so it does not count as a source
    // and the list is refused like an empty one.
    const std::vector<StructuralSeedCurrent> composite{{{0}, 1, 0, true}};
    EXPECT_EQ(build_structural_feasibility(3, rows, composite).error().message,
              "recurrence structural-demand construction has no source states");
    // Slots run from 0 to n - 1, so 3 is the first absent slot for n = 3.
    const std::vector<StructuralSeedCurrent> beyond{{{3}, 1, 0, false}};
    EXPECT_EQ(build_structural_feasibility(3, rows, beyond).error().message,
              "transient support references an absent source slot");
}

// The outcome of a call without its value, so calls of any result type
// share one table.
template <class T>
Status outcome(const Result<T>& r) {
    // A default Status stands for success. An error is handed on unchanged, so the table can check
    // its kind and its whole text.
    if (r) return {};
    return fail(r.error());
}

// Every refusal of the transient supports, with its whole text: building a
// support from slots, comparing and uniting two, and refilling a bucket.
TEST(TransientSupport, RefusalsNameTheirCauseExactly) {
    const std::vector<StructuralTransitionRow> rows;
    // The two keys share no slot, so the union of them can be refused only for the differing
    // domains, 10 and 11.
    const Key ten = key(10, {0}), eleven = key(11, {1});
    // Same domain as ten but written with two words. Ten slots fit into one 64-bit word, so the
    // two keys differ in length although their domains agree.
    const Key wide_ten{10, {0, 0}};
    // A current's number is its position in this list: currents 0 and 1 have a key, current 2 has
    // none.
    TransientCurrentSupportIndex index{3, {key(3, {0}), key(3, {1})}};
    // The bucket for size k stands at position k - 1. Currents 0 and 1 cover one slot each and
    // fill the first bucket; the bucket for size 2 exists but is empty.
    const std::vector<std::vector<std::uint32_t>> buckets{{0, 1}, {}};
    const std::vector<std::vector<std::uint32_t>> beyond{{0, 2}};
    const struct {
        const char* name;
        std::function<Status()> call;
        const char* message;
    } cases[] = {
        {"slot at the domain",
         [&]() -> Status {
             const std::vector<StructuralSeedCurrent> seeds{{{3}, 1, 0, false}};
             return outcome(build_structural_feasibility(3, rows, seeds));
         },
         "transient support references an absent source slot"},
        {"slot given twice",
         [&]() -> Status {
             const std::vector<StructuralSeedCurrent> seeds{{{1, 1}, 1, 0, false}};
             return outcome(build_structural_feasibility(3, rows, seeds));
         },
         "transient support contains a duplicate source slot"},
        {"disjointness across domains, both empty",
         [&]() -> Status { return outcome(transient_supports_disjoint(key(10, {}), key(11, {}))); },
         "transient support keys use inconsistent source domains"},
        {"disjointness across representations",
         [&]() -> Status { return outcome(transient_supports_disjoint(ten, wide_ten)); },
         "transient support representations disagree for one source domain"},
        {"union across domains", [&]() -> Status { return outcome(union_transient_supports(ten, eleven)); },
         "transient support keys use inconsistent source domains"},
        {"union of overlapping parents",
         [&]() -> Status { return outcome(union_transient_supports(key(4, {0, 1}), key(4, {1, 2}))); },
         "recurrence parents have overlapping source support"},
        {"bucket of size zero",
         [&]() -> Status {
             // The index is built from sound buckets first, so the refusal under test can come
             // only from the rebuild.
             auto transient = index_transient_support_buckets(buckets, index).value();
             return rebuild_transient_support_bucket(transient, buckets, index, 0);
         },
         "transient support bucket size is zero"},
        {"bucket one beyond the last",
         [&]() -> Status {
             auto transient = index_transient_support_buckets(buckets, index).value();
             // Sizes 1 and 2 have buckets, the second an empty one, so 3 is the first size without
             // any.
             return rebuild_transient_support_bucket(transient, buckets, index, 3);
         },
         "transient support bucket is absent"},
        {"rebuilt bucket names a current without support",
         [&]() -> Status {
             auto transient = index_transient_support_buckets(buckets, index).value();
             // Size 1 selects the first list of beyond, whose current 2 has no key in index.
             return rebuild_transient_support_bucket(transient, beyond, index, 1);
         },
         "transient current support key is absent"},
        {"indexed bucket names a current without support",
         [&]() -> Status { return outcome(index_transient_support_buckets(beyond, index)); },
         "transient current support key is absent"},
    };
    test_support::expect_refusals(cases, [](const auto& c) { return c.call(); }, CorvestaErrorKind::InvalidArgument);
    // The sound cases next to them: disjoint parents unite into their union.
    EXPECT_EQ(union_transient_supports(key(4, {0}), key(4, {2})).value(), key(4, {0, 2}));
}

TEST(StructuralDemand, RootsAtTheClosuresAndRefusesWhatCannotClose) {
    // Three scalars (state 1) of spin 0; a row 1 1 -> 1 and a closure 1 1.
    const std::vector<StructuralTransitionRow> rows{{1, 0, 1, 0, 1, 0}};
    const auto f = *build_structural_feasibility(3, rows, one_source_per_slot({{1, 0}, {1, 0}, {1, 0}}));
    const std::vector<std::uint32_t> anchors{0, 2};
    // The group holds sector numbers, not slots: sector 0 stands for anchors[0], which is slot 0,
    // and sector 1 stands for slot 2.
    const std::vector<std::uint32_t> group{0};
    // The second list names the quantum flows the closure may use. Left empty, it puts no
    // condition on the spins.
    const std::vector<StructuralClosureRow> closure{{{1, 1}, {}}};
    auto d = derive_structural_demand(3, anchors, closure, {}, rows, f, group);
    ASSERT_TRUE(d) << d.error().message;
    // With slot 0 as anchor the root is {1, 2}. Its state (1, 0) comes from the row with (1, 0) on
    // both single slots, so {1} is demanded as a parent.
    EXPECT_TRUE(structural_demand_contains(*d, key(3, {1, 2}), 1, 0));
    EXPECT_TRUE(structural_demand_contains(*d, key(3, {1}), 1, 0));
    EXPECT_FALSE(structural_demand_contains(*d, key(3, {0, 1}), 1, 0));  // holds the anchor
    EXPECT_FALSE(structural_demand_contains(*d, key(3, {0}), 1, 0));     // the anchor itself
    // The lookup compares spins exactly: U is no wildcard here, unlike on a source that is matched
    // with a row.
    EXPECT_FALSE(structural_demand_contains(*d, key(3, {1, 2}), 1, U));
    // Refusals, each in the order the derivation meets it.
    const auto f5 =
        *build_structural_feasibility(5, rows, one_source_per_slot({{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}));
    EXPECT_EQ(derive_structural_demand(6, anchors, closure, {}, rows, f5, group).error().message,
              "structural-demand source domain disagrees with forward feasibility");
    const std::vector<std::uint32_t> absent{5};
    EXPECT_EQ(derive_structural_demand(3, anchors, closure, {}, rows, f, absent).error().message,
              "structural-demand LC sector is absent");
    const std::vector<StructuralClosureRow> other{{{2, 2}, {}}};
    const std::vector<std::uint32_t> second{1};
    // No slot set holds state 2, so nothing can close. The message names the sector, 1, and not
    // its anchor slot, 2.
    EXPECT_EQ(derive_structural_demand(3, anchors, other, {}, rows, f, second).error().message,
              "recurrence structural-demand grammar found no closure root for LC sector 1");
    // The second row alone would give a root, but the three-state row before it already refuses
    // the whole call.
    const std::vector<StructuralClosureRow> ternary{{{1, 1, 1}, {}}, {{1, 1}, {}}};
    EXPECT_EQ(derive_structural_demand(3, anchors, ternary, {}, rows, f, group).error().message,
              "direct recurrence requires binary prepared closures");
    // The closure asks for flow 3 while the flow table passed below is empty.
    const std::vector<StructuralClosureRow> flowless{{{1, 1}, {3}}};
    EXPECT_EQ(derive_structural_demand(3, anchors, flowless, {}, rows, f, group).error().message,
              "structural-demand closure quantum flow is absent");
    // n = 2: only the complements of the anchors.
    const auto f2 = *build_structural_feasibility(2, rows, one_source_per_slot({{1, 0}, {1, 0}}));
    auto d2 = derive_structural_demand(2, anchors, closure, {}, rows, f2, group);
    ASSERT_TRUE(d2);
    // The complement of slot 0 is the single slot 1, which has no split below it, so the root is
    // the whole demand.
    EXPECT_EQ(d2->size(), 1u);
    EXPECT_TRUE(structural_demand_contains(*d2, key(2, {1}), 1, 0));
}

TEST(StructuralDemand, ClosureFlowsMatchSpinsByPosition) {
    // Two slots, complement state (5, 1) on slot 1, anchor (6, -1) on slot 0.
    const std::vector<StructuralTransitionRow> rows;
    std::vector<StructuralSeedCurrent> seeds{{{0}, 6, -1, false}, {{1}, 5, 1, false}};
    const auto f = *build_structural_feasibility(2, rows, seeds);
    const std::vector<std::uint32_t> anchors{0}, group{0};
    const std::vector<StructuralQuantumFlow> flows{{{5, 6}, {1, -1}}, {{6, 5}, {1, -1}}, {{6, 5}, {-1, 1}}};
    // Tells only whether a root was found, so each expectation below depends on the order of the
    // closure states and on the flows it names.
    const auto rooted = [&](std::vector<std::uint32_t> states, std::vector<std::uint32_t> use) {
        const std::vector<StructuralClosureRow> closure{{std::move(states), std::move(use)}};
        return derive_structural_demand(2, anchors, closure, flows, rows, f, group).has_value();
    };
    EXPECT_TRUE(rooted({5, 6}, {0}));   // complement first, spins (1, -1)
    EXPECT_FALSE(rooted({6, 5}, {1}));  // anchor first: it needs anchor spin 1
    // Flow 1 fails as before, but flow 2 wants -1 for state 6 and 1 for state 5, which the seeds
    // have. One matching flow is enough.
    EXPECT_TRUE(rooted({6, 5}, {1, 2}));
    const std::vector<StructuralQuantumFlow> unary{{{5}, {1}}};
    const std::vector<StructuralClosureRow> closure{{{5, 6}, {0}}};
    EXPECT_EQ(derive_structural_demand(2, anchors, closure, unary, rows, f, group).error().message,
              "direct recurrence requires binary quantum-flow contracts");
}

// The naive reference: the states reachable on every subset (bit mask) from
// every split into two non-empty subsets, then top-down from the roots
// through every split.
std::map<std::uint32_t, States> naive_demand(std::uint32_t n, const std::vector<StructuralTransitionRow>& rows,
                                             const std::vector<StructuralState>& sources, std::uint32_t anchor,
                                             const std::vector<std::uint32_t>& closure_states) {
    std::vector<States> reach(1u << n);
    for (std::uint32_t s = 0; s < n; ++s) reach[1u << s].insert(sources[s]);
    const std::uint32_t full = (1u << n) - 1;
    std::vector<std::uint32_t> masks;
    for (std::uint32_t m = 1; m <= full; ++m) masks.push_back(m);
    // Every proper subset of a mask has fewer bits. In this order the states of both halves are
    // final before a mask is built from them, and the reverse order serves the top-down pass.
    std::stable_sort(masks.begin(), masks.end(),
                     [](std::uint32_t a, std::uint32_t b) { return std::popcount(a) < std::popcount(b); });
    for (std::uint32_t m : masks) {
        // Single slots hold their seeds already, and the full set is left out as in the forward
        // pass under test.
        if (std::popcount(m) < 2 || std::popcount(m) == static_cast<int>(n)) continue;
        // Walks the non-empty proper subsets of m in falling order: for 0b101 these are 0b100 and
        // 0b001. Each split comes up twice, once from either half, so both parent orders are
        // tried.
        for (std::uint32_t l = (m - 1) & m; l; l = (l - 1) & m)
            for (const auto& ls : reach[l])
                for (const auto& rs : reach[m ^ l])
                    for (const auto& row : rows)
                        if (structural_row_matches(row, ls, rs)) reach[m].insert({row.result_state, row.result_spin});
    }
    std::map<std::uint32_t, States> demand;
    const std::uint32_t complement = full ^ (1u << anchor);
    // A root may fill either position of the closure, so both orders are compared. Spins are left
    // out because the test passes closures without flows.
    for (const auto& cs : reach[complement])
        for (const auto& as : reach[1u << anchor])
            if ((cs.state == closure_states[0] && as.state == closure_states[1]) ||
                (as.state == closure_states[0] && cs.state == closure_states[1]))
                demand[complement].insert(cs);
    // Larger sets go first: demand on a mask comes only from its supersets, so it is complete when
    // the mask's turn comes.
    for (auto it = masks.rbegin(); it != masks.rend(); ++it) {
        const std::uint32_t m = *it;
        if (!demand.contains(m) || std::popcount(m) < 2) continue;
        // The inserts below go to proper subsets of m, so the set being looped over does not
        // change, and a std::map keeps references to its other entries valid while it grows.
        for (std::uint32_t l = (m - 1) & m; l; l = (l - 1) & m)
            for (const auto& target : demand.at(m))
                for (const auto& ls : reach[l])
                    for (const auto& rs : reach[m ^ l])
                        for (const auto& row : rows)
                            if (row.result_state == target.state && row.result_spin == target.spin &&
                                structural_row_matches(row, ls, rs)) {
                                demand[l].insert(ls);
                                demand[m ^ l].insert(rs);
                            }
    }
    return demand;
}

TEST(StructuralDemand, EqualsANaiveEnumerationOfEverySplitOnRandomGrammars) {
    // The seed is fixed and the standard defines the engine's sequence, so a failing round number
    // can be reproduced.
    std::mt19937 engine(11);
    const auto rng = [&] { return static_cast<std::uint32_t>(engine()); };
    for (int round = 0; round < 200; ++round) {
        // Three to five slots, states 0 to 2 and spins 0 or 1: small enough for the naive walk,
        // and dense enough for rows to match often.
        const std::uint32_t n = 3 + rng() % 3;
        const auto pick = [&] { return StructuralState{rng() % 3, static_cast<std::int32_t>(rng() % 2)}; };
        std::vector<StructuralTransitionRow> rows;
        for (int r = 0, count = 1 + static_cast<int>(rng() % 5); r < count; ++r) {
            const auto a = pick(), b = pick(), c = pick();
            rows.push_back({a.state, a.spin, b.state, b.spin, c.state, c.spin});
        }
        // std::unique drops only neighbouring duplicates, so the rows are sorted first.
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        std::vector<StructuralState> sources;
        for (std::uint32_t s = 0; s < n; ++s) sources.push_back(pick());
        const std::uint32_t anchor = rng() % n;
        const std::vector<std::uint32_t> closure_states{rng() % 3, rng() % 3};
        const auto want = naive_demand(n, rows, sources, anchor, closure_states);
        const auto f = build_structural_feasibility(n, rows, one_source_per_slot(sources));
        ASSERT_TRUE(f);
        const std::vector<std::uint32_t> anchors{anchor}, group{0};
        const std::vector<StructuralClosureRow> closure{{closure_states, {}}};
        const auto got = derive_structural_demand(n, anchors, closure, {}, rows, *f, group);
        // With no root the reference stays empty, and the derivation must then refuse instead of
        // returning an empty demand.
        if (want.empty()) {
            EXPECT_FALSE(got) << round;
            continue;
        }
        ASSERT_TRUE(got) << round << ": " << got.error().message;
        std::map<std::uint32_t, States> by_mask;
        for (const auto& [support, states] : *got) {
            std::uint32_t m = 0;
            // Turns the key's 64-bit words into the reference's mask, bit s for slot s. The shift
            // binds tighter than the &, so the bit is isolated after shifting.
            for (std::uint32_t s = 0; s < n; ++s)
                if (support.words[s / 64] >> (s % 64) & 1) m |= 1u << s;
            by_mask[m] = states;
        }
        EXPECT_EQ(by_mask, want) << round;
    }
}

}  // namespace
}  // namespace corvesta::recurrence
