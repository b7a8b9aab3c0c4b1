// The query-local projection on small hand-made graphs: colour classes of
// currents that differ only in their colour state, the folding when every
// class member receives complete parent products, the answers that it does
// not apply, and the refusal of two projected groups that would give one
// class two different factors for one contribution key (one amplitude term
// would be lost).
#include <gtest/gtest.h>

#include <functional>

#include "core/recurrence/on_the_fly/projection.hpp"

namespace corvesta::on_the_fly {
namespace {

RecurrenceKey key(std::vector<std::uint32_t> support, std::uint32_t color, bool source = false) {
    RecurrenceKey k;
    k.non_source = source ? 0 : 1;
    k.current_state = 1;
    k.color_state = color;
    k.support = support;
    for (const std::uint32_t s : support) k.helicity.ancestry.push_back({s, 0});
    if (source) k.binding = {1, 0};
    return k;
}

ExactComplexRational value(std::int64_t n) { return {{n, 1}, {0, 1}}; }

// Sources a (slot 0) and b (slot 1); parents P1, P2 over slot 2 and Q1, Q2
// over slot 3 (two colour states each); destinations X, Y over slots 2 and 3.
struct Graph {
    enum : std::uint32_t { A, P1, P2, Q1, Q2, X, Y };
    std::vector<QueryLocalCurrent> currents;
    std::vector<QueryLocalClosure> closures;
    std::set<std::uint32_t> live;

    Graph() {
        currents.resize(7);
        currents[A].key = key({0}, 0, true);
        currents[P1].key = key({2}, 1);
        currents[P2].key = key({2}, 2);
        currents[Q1].key = key({3}, 3);
        currents[Q2].key = key({3}, 4);
        currents[X].key = key({2, 3}, 5);
        currents[Y].key = key({2, 3}, 6);
        for (std::uint32_t d : {X, Y}) {
            QueryLocalClosure c;
            c.identity = {0, std::nullopt, A, d, 0, 0};
            c.factor = value(1);
            c.lineages = {PairingLineage{}};
            closures.push_back(c);
        }
        for (std::uint32_t i = 0; i < 7; ++i) live.insert(i);
    }
    // X and Y together receive each (P, Q) pair once, at one factor: the
    // colour-ordered split that folds into one class contribution.
    void split_product(std::int64_t f) {
        contribute(X, P1, Q1, f);
        contribute(X, P2, Q2, f);
        contribute(Y, P1, Q2, f);
        contribute(Y, P2, Q1, f);
    }
    void contribute(std::uint32_t d, std::uint32_t l, std::uint32_t r, std::int64_t f, std::uint32_t witness = 0) {
        currents[d].contributions[{{l, r}, 7, witness}] = value(f);
    }
};

TEST(QueryLocalProjection, FoldsCompleteProductsAndRefusesConflictingFactors) {
    using G = Graph;
    struct Case {
        const char* name;
        std::function<void(Graph&)> edit;
        enum { Applies, DoesNotApply, Refused } answer;
    };
    const std::vector<Case> cases = {
        {"the members share one complete product", [](Graph& g) { g.split_product(3); }, Case::Applies},
        {"a zero factor is ignored",
         [](Graph& g) {
             g.split_product(3);
             g.contribute(G::X, G::P1, G::Q1, 0, 9);
         },
         Case::Applies},
        {"one member misses a group",
         [](Graph& g) {
             for (std::uint32_t l : {G::P1, G::P2})
                 for (std::uint32_t r : {G::Q1, G::Q2}) g.contribute(G::X, l, r, 3);
         },
         Case::DoesNotApply},
        {"a pair of the product repeats",
         [](Graph& g) {
             g.split_product(3);
             g.contribute(G::Y, G::P1, G::Q1, 3);
         },
         Case::DoesNotApply},
        {"a pair of the product is missing",
         [](Graph& g) {
             g.contribute(G::X, G::P1, G::Q1, 3);
             g.contribute(G::Y, G::P2, G::Q2, 3);
             g.contribute(G::X, G::P2, G::Q1, 3);
         },
         Case::DoesNotApply},
        {"two groups give the class two factors for one key",
         [](Graph& g) {
             g.contribute(G::X, G::P1, G::Q1, 1);
             g.contribute(G::X, G::P2, G::Q2, 1);
             g.contribute(G::Y, G::P1, G::Q2, 1);
             g.contribute(G::Y, G::P2, G::Q1, 1);
             g.contribute(G::X, G::P1, G::Q2, 2);
             g.contribute(G::X, G::P2, G::Q1, 2);
             g.contribute(G::Y, G::P1, G::Q1, 2);
             g.contribute(G::Y, G::P2, G::Q2, 2);
         },
         Case::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Graph g;
        c.edit(g);
        const auto projected = project_query_local_recurrence(g.currents, g.closures, g.live);
        if (c.answer == Case::Refused) {
            ASSERT_FALSE(projected.has_value());
            EXPECT_EQ(projected.error().kind, CorvestaErrorKind::Integrity);
            EXPECT_EQ(projected.error().message,
                      "on-the-fly recurrence: projected contribution key has conflicting exact factors");
            continue;
        }
        ASSERT_TRUE(projected.has_value()) << projected.error().message;
        ASSERT_EQ(projected->has_value(), c.answer == Case::Applies);
        if (c.answer != Case::Applies) continue;
        // Classes: the source alone, {P1, P2}, {Q1, Q2}, {X, Y}; one closure on (A, {X, Y}).
        const ProjectedQueryLocalGraph& out = **projected;
        ASSERT_EQ(out.currents.size(), 4u);
        EXPECT_EQ(out.currents[3].key.color_state, 5u);  // the class's first member
        ASSERT_EQ(out.currents[3].contributions.size(), 1u);
        const auto& [contribution, factor] = *out.currents[3].contributions.begin();
        EXPECT_EQ(contribution.parents, (std::vector<std::uint32_t>{1, 2}));
        EXPECT_EQ(factor, value(3));
        ASSERT_EQ(out.closures.size(), 1u);
        EXPECT_EQ(out.closures[0].identity.left_input, 0u);
        EXPECT_EQ(out.closures[0].identity.right_input, 3u);
    }
}

TEST(QueryLocalProjection, SourcesNeverShareAClassAndDeadParentsAreRefused) {
    Graph g;
    // Two sources that differ only in colour stay apart: with nothing else
    // to fold, the projection does not apply.
    std::vector<QueryLocalCurrent> sources(2);
    sources[0].key = key({0}, 0, true);
    sources[1].key = key({0}, 1, true);
    const auto alone = project_query_local_recurrence(sources, {}, {0, 1});
    ASSERT_TRUE(alone.has_value());
    EXPECT_FALSE(alone->has_value());
    // A live contribution whose parent is not live.
    g.split_product(3);
    g.live.erase(Graph::Q2);
    const auto dead = project_query_local_recurrence(g.currents, g.closures, g.live);
    ASSERT_FALSE(dead.has_value());
    EXPECT_EQ(dead.error().message, "on-the-fly recurrence: projected contribution has a dead parent");
    const auto absent = project_query_local_recurrence(g.currents, g.closures, {0, 99});
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().message, "on-the-fly recurrence: live query-local current is absent");
}

}  // namespace
}  // namespace corvesta::on_the_fly
