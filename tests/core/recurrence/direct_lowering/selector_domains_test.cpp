// Selector domains and momentum forms of a direct lowering, on small
// hand-made programs: which sectors reach which currents through closures and
// contributions, the canonical word lists, and the sorted momentum-form table.
#include <functional>

#include <gtest/gtest.h>

#include "core/recurrence/direct_lowering/selector_domains.hpp"

namespace corvesta::recurrence {
namespace {

// Checks how sector masks become interned selector domains and how momentum forms become a sorted
// table. The helper words_of cuts one domain's words out of the shared word pool, so tests can
// compare masks and not just ids. The helper program builds a seven-current graph whose closures
// give sectors 0 and 1 different needs, and compute_selector_domains carries those needs back from
// the closures through the contributions to the sources. The refusal test edits fresh copies of
// that graph. The momentum test builds its own currents, because it needs no closures.
std::vector<std::uint64_t> words_of(const SelectorDomainTables& t, std::uint32_t id) {
    const SelectorDomain& d = t.domains[id];
    return {t.words.begin() + static_cast<std::ptrdiff_t>(d.word_start),
            t.words.begin() + static_cast<std::ptrdiff_t>(d.word_start + d.word_count)};
}

TEST(SelectorDomainInterner, CanonicalWordLists) {
    SelectorDomainInterner in;
    const std::uint64_t ones = ~std::uint64_t{0};
    EXPECT_EQ(in.intern(std::vector<std::uint64_t>{ones}).value(), 0u);
    // Every one of 64 sectors in a one-word mask is domain 0; the first 64 of
    // 65 sectors is a two-word domain.
    EXPECT_EQ(in.intern(std::vector<std::uint64_t>{ones}).value(), 0u);
    // The trailing zero word is kept here: dropping it would leave a single full word, which is
    // domain 0, and the two meanings would merge.
    EXPECT_EQ(in.intern(std::vector<std::uint64_t>{ones, 0}).value(), 1u);
    // One word belongs to domain 0 and two to domain 1; the repeated masks added nothing to the
    // pool.
    EXPECT_EQ(in.words().size(), 3u);
    // No sector: the empty domain, interned once.
    EXPECT_EQ(in.intern(std::vector<std::uint64_t>{0, 0}).value(), 2u);
    EXPECT_EQ(in.intern(std::vector<std::uint64_t>{0}).value(), 2u);
    // The empty domain has an id of its own but takes no words from the pool.
    EXPECT_EQ(in.domains()[2].word_count, 0u);
    // Trailing zero words are dropped.
    EXPECT_EQ(in.intern(std::vector<std::uint64_t>{5, 0, 0}).value(), 3u);
    EXPECT_EQ(in.intern(std::vector<std::uint64_t>{5}).value(), 3u);
}

// Sources 0, 1, 2; current 3 = (0, 1) and 4 = (3, 2); the closure of sector 0
// joins 4 and 2, that of sector 1 joins 5 = (1, 2) and 0; current 6 = (0, 2) is
// needed by no closure.
RecurrenceProgram program(std::uint32_t sectors) {
    RecurrenceProgram p;
    p.physical_sector_count = sectors;
    p.strategy = kTopologyReplay;
    for (std::uint32_t i = 0; i < 7; ++i) {
        ProgramCurrent c;
        c.id = i;
        p.currents.push_back(c);
    }
    auto contribution = [&](std::uint32_t result, std::vector<std::uint32_t> parents) {
        ProgramContribution k;
        k.parents.assign(parents.begin(), parents.end());
        k.result = result;
        // The id is the list size before the append, so it equals the position the contribution is
        // about to take.
        k.id = static_cast<std::uint32_t>(p.contributions.size());
        // The offset must be read before the append below, or it would point one past this
        // current's contribution.
        p.currents[result].contribution_offset = p.contributions.size();
        p.currents[result].contribution_count = 1;
        p.contributions.push_back(k);
    };
    contribution(3, {0, 1});
    contribution(4, {3, 2});
    contribution(5, {1, 2});
    contribution(6, {0, 2});
    for (std::uint32_t s = 0; s < 2; ++s) {
        AmplitudeDestination d;
        d.id = s;
        d.physical_sector = s;
        // Destination s owns exactly the closure at position s, so the order of closure_terms
        // below must match the destinations.
        d.closure_offset = s;
        d.closure_count = 1;
        p.destinations.push_back(d);
    }
    RuntimeClosureTerm a;
    a.parents = {4, 2};
    a.destination = 0;
    RuntimeClosureTerm b;
    b.id = 1;
    b.parents = {5, 0};
    b.destination = 1;
    p.closure_terms = {a, b};
    RecurrenceReplayTarget t;
    t.materialized_sector = 0;
    p.replay_targets = {t};
    return p;
}

TEST(SelectorDomains, SectorsReachTheCurrentsTheirClosuresNeed) {
    // Bit s of a mask stands for sector s. Sector 0 starts at currents 4 and 2, and 4 pulls in 3,
    // which pulls in 0 and 1. Sector 1 starts at 5 and 0, and 5 pulls in 1 and 2. The three
    // sources therefore carry both bits, 1 + 2 = 3.
    auto t = compute_selector_domains(program(2));
    ASSERT_TRUE(t.has_value()) << t.error().message;
    const auto sectors_of = [&](std::uint32_t current) { return words_of(*t, t->per_current[current]); };
    EXPECT_EQ(sectors_of(0), (std::vector<std::uint64_t>{3}));  // via 3 -> 4 (sector 0) and closure 1
    EXPECT_EQ(sectors_of(1), (std::vector<std::uint64_t>{3}));  // via 3 and via 5
    EXPECT_EQ(sectors_of(2), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(sectors_of(3), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(sectors_of(4), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(sectors_of(5), (std::vector<std::uint64_t>{2}));
    // Current 6 has parents but no consumer, so it gets the empty domain and not domain 0.
    EXPECT_TRUE(sectors_of(6).empty());
    // Domain 0, then the one-sector domains in sector order.
    EXPECT_EQ(t->per_sector[0], 1u);
    EXPECT_EQ(t->per_sector[1], 2u);
    // Destinations and closures take the id of their sector's domain, so sector 0 gives 1 and
    // sector 1 gives 2.
    EXPECT_EQ(t->per_destination, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(t->per_closure, (std::vector<std::uint32_t>{1, 2}));
}

TEST(SelectorDomains, RefusalsAndTheSingleDomainLayouts) {
    RecurrenceProgram unioned = program(2);
    unioned.strategy = kAllFlowUnion;
    auto t = compute_selector_domains(unioned);
    ASSERT_TRUE(t.has_value());
    // An all-flow union does not tell sectors apart, so the seven currents share domain 0 although
    // the closures are the same as before.
    EXPECT_EQ(t->domains.size(), 1u);
    EXPECT_EQ(t->per_current, std::vector<std::uint32_t>(7, 0));

    struct Case {
        const char* name;
        std::function<void(RecurrenceProgram&)> edit;
        const char* message;
    };
    // The indices lie outside a graph with 2 sectors, 2 destinations and 7 currents. Sector 2 is
    // the first invalid one, which tests the bound exactly.
    const Case cases[] = {
        {"no sectors", [](RecurrenceProgram& p) { p.physical_sector_count = 0; },
         "topology-replay selector domains require physical sectors"},
        {"destination sector", [](RecurrenceProgram& p) { p.destinations[1].physical_sector = 2; },
         "closure selector sector is out of bounds"},
        {"closure parent", [](RecurrenceProgram& p) { p.closure_terms[0].parents = {9}; },
         "closure selector parent current is absent"},
        {"closure destination", [](RecurrenceProgram& p) { p.closure_terms[0].destination = 5; },
         "closure selector destination is absent"},
        {"replay sector", [](RecurrenceProgram& p) { p.replay_targets[0].materialized_sector = 2; },
         "referenced selector sector is out of bounds"},
        {"contribution parent", [](RecurrenceProgram& p) { p.contributions[0].parents = {11}; },
         "selector contribution parent current is absent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecurrenceProgram p = program(2);
        c.edit(p);
        auto r = compute_selector_domains(p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, std::string("recurrence direct lowering: ") + c.message);
    }
}

TEST(MomentumForms, SortedDistinctAndBoundedBySourceDomain) {
    RecurrenceProgram p;
    // Entries 1 and 3 are equal, so four currents give three forms. In sorted order {0} comes
    // first as a prefix, then {0, 1}, then {0, 2}, by source slot.
    const std::vector<std::vector<MomentumTerm>> forms = {
        {{0, 1}, {2, -1}}, {{0, 1}, {1, 1}}, {{0, 1}}, {{0, 1}, {1, 1}}};
    for (std::uint32_t i = 0; i < forms.size(); ++i) {
        ProgramCurrent c;
        c.id = i;
        c.key.momentum = forms[i];
        p.currents.push_back(c);
    }
    auto t = build_momentum_form_table(p, 3);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    ASSERT_EQ(t->forms.size(), 3u);
    EXPECT_EQ(lookup_momentum_form(*t, forms[2]).value(), 0u);
    EXPECT_EQ(lookup_momentum_form(*t, forms[1]).value(), 1u);
    EXPECT_EQ(lookup_momentum_form(*t, forms[3]).value(), 1u);
    EXPECT_EQ(lookup_momentum_form(*t, forms[0]).value(), 2u);
    // The forms before it hold 1 and 2 terms, so its terms start at 3 and its second term lies at
    // index 4.
    EXPECT_EQ(t->forms[2].term_start, 3u);
    EXPECT_EQ(t->terms[4], (corvesta::MomentumTerm{2, -1}));
    // A single term of a stored form is not itself a form: slot 1 occurs only together with slot
    // 0.
    EXPECT_EQ(lookup_momentum_form(*t, {{1, 1}}).error().message,
              "recurrence direct lowering: semantic momentum form was not interned");
    // A domain of size 2 allows slots 0 and 1, so the form that uses slot 2 makes the whole table
    // fail.
    EXPECT_EQ(build_momentum_form_table(p, 2).error().message,
              "recurrence direct lowering: momentum form references source slot 2 outside the source domain");
}

}  // namespace
}  // namespace corvesta::recurrence
