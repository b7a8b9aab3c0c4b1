// The all-flow helicity support of small hand-made programs, against a naive
// enumeration of every resolved helicity.
#include <gtest/gtest.h>

#include <functional>

#include "core/recurrence/construct/recurrence_construction.hpp"
#include "core/recurrence/helicity_support/all_flow_helicity_support.hpp"

namespace corvesta::recurrence {
namespace {

// Marks a transition without an input-exchange factor. Zero cannot serve for this, because
// transition 3 in the catalogue refers to factor id 0.
constexpr std::uint32_t kNoExchange = 0xFFFFFFFFu;

RecurrenceTable table(std::string name, std::uint64_t rows, std::vector<RecurrenceColumn> columns) {
    return RecurrenceTable(std::move(name), rows, std::move(columns));
}
RecurrenceColumn u32(std::string name, std::vector<std::uint32_t> v) {
    return RecurrenceColumn::make(std::move(name), std::move(v));
}

// Transitions: 0 and 1 take states (0, 0) under flows 0 and 1, canonical
// order [0, 1]; transition 2 is transition 0 with order [1, 0]; transition 3
// has an input-exchange factor.  Flow 0 accepts spins (+1, -1), flow 1
// (+1, +1).  u32 sequences: 0 = [0, 0], 1 = [0, 1], 2 = [1, 0].
RecurrenceTemplateCatalog catalog() {
    RecurrenceTemplateCatalog c;
    // Transitions 0 and 2 share flow 0 and transitions 1 and 3 share flow 1, so a test can change
    // the input order or the exchange factor while the accepted spins stay the same.
    c.input.add_table(
        table("transitions", 4,
              {u32("id", {0, 1, 2, 3}), u32("input_state_sequence_id", {0, 0, 0, 0}),
               u32("quantum_flow_template_id", {0, 1, 0, 1}), u32("canonical_input_order_sequence_id", {1, 1, 2, 1}),
               u32("input_exchange_factor_id", {kNoExchange, kNoExchange, kNoExchange, 0})}));
    // The state sequence id points into the u32 sequences, the spin sequence id into the separate
    // i32 ones: flow 0 reads i32 sequence 0, which is [1, -1].
    c.input.add_table(
        table("quantum_flows", 2,
              {u32("id", {0, 1}), u32("input_state_sequence_id", {0, 0}), u32("input_spin_sequence_id", {0, 1})}));
    // A sequence is a start and a count into the value table below: sequence 2 starts at 4 with
    // two values, so it reads the last pair, [1, 0].
    c.input.add_table(table("u32_sequence_ranges", 3,
                            {u32("id", {0, 1, 2}), RecurrenceColumn::make<std::uint64_t>("start", {0, 2, 4}),
                             RecurrenceColumn::make<std::uint64_t>("count", {2, 2, 2})}));
    c.input.add_table(table("u32_sequence_values", 6, {u32("value", {0, 0, 0, 1, 1, 0})}));
    c.input.add_table(table("i32_sequence_ranges", 2,
                            {u32("id", {0, 1}), RecurrenceColumn::make<std::uint64_t>("start", {0, 2}),
                             RecurrenceColumn::make<std::uint64_t>("count", {2, 2})}));
    c.input.add_table(table("i32_sequence_values", 4, {RecurrenceColumn::make<std::int32_t>("value", {1, -1, 1, 1})}));
    return c;
}

// A source of slot `slot` whose choices are (state k, spin spins[k]).
ProgramCurrent source(std::uint32_t id, std::uint32_t slot, std::vector<std::int32_t> spins) {
    ProgramCurrent c;
    c.id = id;
    c.key.support = {slot};
    // The current itself has no fixed spin; its variants carry the concrete ones. A variant whose
    // own spin class is still dynamic is refused, as the dynamic choice case shows.
    c.key.helicity.value = kDynamicSourceSpin;
    std::vector<RuntimeSourceVariant> variants;
    for (std::uint32_t k = 0; k < spins.size(); ++k) {
        RuntimeSourceVariant v;
        v.crossing_factor = ExactComplexRational::one();
        v.process_source_state = k;
        v.runtime_helicity_variant_id = 10 * slot + k;
        v.spin_class = spins[k];
        variants.push_back(v);
    }
    c.key.binding = *build_runtime_source_variants(slot, std::move(variants));
    return c;
}

// Makes a current that is computed from contributions [first, first + count) of the program's
// table. The range must lie inside that table, and the parents are named by the contributions, not
// here.
ProgramCurrent derived(std::uint32_t id, std::uint64_t first, std::uint64_t count, std::int32_t spin) {
    ProgramCurrent c;
    c.id = id;
    c.key.non_source = 1;
    c.key.helicity.value = spin;
    c.contribution_offset = first;
    c.contribution_count = count;
    return c;
}

ProgramContribution contribution(std::uint32_t id, std::uint32_t a, std::uint32_t b, std::uint32_t transition) {
    ProgramContribution k;
    k.id = id;
    k.parents = {a, b};
    k.transition = transition;
    // Repeats the quantum flow that the catalogue assigns to the transition: 1 for transitions 1
    // and 3, 0 for 0 and 2. The projection compares the two and refuses a contribution where they
    // differ.
    k.field1 = transition == 1 || transition == 3 ? 1 : 0;
    return k;
}

// Three sources with spins (-1, +1) each (N = 8); current 3 = V0(s0, s1),
// current 4 = V1(s1, s2) that nothing closes; closure term 0 reads (3, s2).
RecurrenceProgram program() {
    RecurrenceProgram p;
    p.strategy = 1;
    // Must equal the product of the slots' choice counts, here 2 * 2 * 2; a test that changes the
    // number of choices sets it again.
    p.retained_public_helicity_count = 8;
    p.currents = {source(0, 0, {-1, 1}), source(1, 1, {-1, 1}), source(2, 2, {-1, 1}), derived(3, 0, 1, 0),
                  derived(4, 1, 1, 0)};
    p.contributions = {contribution(0, 0, 1, 0), contribution(1, 1, 2, 1)};
    p.finalizations = {{ExactComplexRational::one(), 0, 3, std::nullopt},
                       {ExactComplexRational::one(), 1, 4, std::nullopt}};
    // The quantum flow keeps its default: setting flow 0 here would be refused for lack of a proof
    // group.
    RuntimeClosureTerm t;
    t.factor = ExactComplexRational::one();
    t.parents = {3, 2};
    p.closure_terms = {t};
    p.destinations = {AmplitudeDestination{}};
    return p;
}

// Builds the expected bitset by asking the predicate about each helicity in turn. Helicity h is
// bit h % 64 of word h / 64, and n is rounded up to whole words: 65 needs two, with h = 64 at bit
// 0 of the second. Bits past n stay zero, so whole bitsets can be compared.
HelicitySupport mask(std::uint32_t n, const std::function<bool(std::uint32_t)>& member) {
    HelicitySupport s((n + 63) / 64, 0);
    for (std::uint32_t h = 0; h < n; ++h)
        if (member(h)) s[h / 64] |= std::uint64_t{1} << (h % 64);
    return s;
}

// Resolved helicity h of three two-choice slots: slot s has spin +1 when
// its digit (slot 0 most significant) is 1.
std::int32_t spin_of(std::uint32_t h, std::uint32_t slot) { return (h >> (2 - slot)) & 1 ? 1 : -1; }

std::string refusal(const Result<AllFlowHelicitySupport>& r) { return r ? std::string("accepted") : r.error().message; }

TEST(AllFlowHelicitySupport, MatchesTheNaiveEnumeration) {
    const auto got = project_all_flow_helicity_support(program(), catalog());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->resolved_helicity_count, 8u);
    const auto all = mask(8, [](auto) { return true; });
    // Flow 0 wants +1 on slot 0 and -1 on slot 1 while slot 2 is free, so the digits are 1, 0, x
    // and the members are h = 4 and 5.
    const auto v0 = mask(8, [](auto h) { return spin_of(h, 0) == 1 && spin_of(h, 1) == -1; });
    // Flow 1 wants +1 on slots 1 and 2 with slot 0 free, which leaves h = 3 and 7.
    const auto v1 = mask(8, [](auto h) { return spin_of(h, 1) == 1 && spin_of(h, 2) == 1; });
    const auto none = mask(8, [](auto) { return false; });
    // Forward support follows from a current's inputs alone, whether or not a closure needs the
    // result, so the sources cover all eight helicities.
    EXPECT_EQ(got->current_forward_support, (std::vector<HelicitySupport>{all, all, all, v0, v1}));
    // Current 4 is computed for some helicities but needed by none.
    EXPECT_EQ(got->current_support, (std::vector<HelicitySupport>{v0, v0, v0, v0, none}));
    // Contribution 1 matches its spins at h = 3 and 7, but its result, current 4, is not needed,
    // so its support is empty and so is that of its finalization.
    EXPECT_EQ(got->contribution_support, (std::vector<HelicitySupport>{v0, none}));
    EXPECT_EQ(got->finalization_support, (std::vector<HelicitySupport>{v0, none}));
    EXPECT_EQ(got->closure_support, (std::vector<HelicitySupport>{v0}));
}

TEST(AllFlowHelicitySupport, InputOrderAndExchangeDecideTheAssignments) {
    // Under order [1, 0] the stored parents (s1, s0) are the transition's
    // inputs (s0, s1): flow 0's spins (+1, -1) apply to (s0, s1).
    auto p = program();
    p.contributions[0] = contribution(0, 1, 0, 2);
    const auto swapped = project_all_flow_helicity_support(p, catalog());
    ASSERT_TRUE(swapped) << swapped.error().message;
    EXPECT_EQ(swapped->contribution_support[0],
              mask(8, [](auto h) { return spin_of(h, 0) == 1 && spin_of(h, 1) == -1; }));
    // Parents whose states are not the transition's inputs in either order.
    p.currents[1].key.current_state = 1;
    EXPECT_EQ(
        refusal(project_all_flow_helicity_support(p, catalog())),
        "recurrence all-flow helicity support: contribution 0 parents cannot reconstruct transition 2 input order");
    // With an exchange factor both orders count (ascending parents only).
    p = program();
    p.currents[0] = source(0, 0, {-1, 1, 1});
    p.retained_public_helicity_count = 12;
    // Transition 3 keeps flow 1 and adds the exchange factor. The two wanted spins are equal, so
    // both orders give the same members, h = 3, 7 and 11.
    p.contributions[1] = contribution(1, 1, 2, 3);
    const auto exchanged = project_all_flow_helicity_support(p, catalog());
    ASSERT_TRUE(exchanged) << exchanged.error().message;
    // h = d0 * 4 + d1 * 2 + d2; flow 1 wants both spins +1.
    EXPECT_EQ(exchanged->current_forward_support[4], mask(12, [](auto h) { return (h & 2) && (h & 1); }));
    // The states match here too; only the descending parent ids 2, 1 cause the refusal.
    p.contributions[1] = contribution(1, 2, 1, 3);
    EXPECT_EQ(
        refusal(project_all_flow_helicity_support(p, catalog())),
        "recurrence all-flow helicity support: contribution 1 parents cannot reconstruct transition 3 input order");
}

TEST(AllFlowHelicitySupport, TheAxisFollowsTheSlotsChoices) {
    // 65 choices on slot 0 and one each on the others: two words, the
    // second holding bit 0 only; equal spins share one bitset.
    auto p = program();
    std::vector<std::int32_t> spins(65, 1);
    spins[0] = -1;
    p.currents[0] = source(0, 0, spins);
    p.currents[1] = source(1, 1, {-1});
    p.currents[2] = source(2, 2, {1});
    // Slots 1 and 2 have one choice each, so the product is 65 and h is simply slot 0's choice.
    p.retained_public_helicity_count = 65;
    const auto got = project_all_flow_helicity_support(p, catalog());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->current_forward_support[0], (HelicitySupport{~std::uint64_t{0}, 1}));
    // Slot 1 offers the -1 that flow 0 wants, so only slot 0 decides: its choice 0 has spin -1 and
    // drops out, and the 64 others remain.
    EXPECT_EQ(got->contribution_support[0], mask(65, [](auto h) { return h != 0; }));
}

TEST(AllFlowHelicitySupport, RefusalsInTheirOrder) {
    struct Case {
        const char* name;
        std::function<void(RecurrenceProgram&)> edit;
        std::string message;
    };
    // An edit can upset more than one check: with no choices on slot 1 the product is 0 instead of
    // 8, yet the message about choices is expected, so the projection must look at the choices
    // before the total.
    const std::vector<Case> cases = {
        {"strategy", [](auto& p) { p.strategy = 0; }, "projection requires an all-flow-union program"},
        {"replay", [](auto& p) { p.replay_targets.emplace_back(); },
         "physical all-flow support must not use topology replay or fixed-helicity destinations"},
        {"fixed destination", [](auto& p) { p.destinations[0].resolved_helicity = 0; },
         "physical all-flow support must not use topology replay or fixed-helicity destinations"},
        {"no sources", [](auto& p) { p.currents.clear(); }, "all-flow program has no source currents"},
        {"two slots", [](auto& p) { p.currents[0].key.support = {0, 1}; },
         "source current 0 does not own exactly one source slot"},
        {"sparse slot", [](auto& p) { p.currents[2].key.support = {3}; },
         "source current 2 uses non-dense source slot 3"},
        {"shared slot", [](auto& p) { p.currents[1].key.support = {0}; },
         "source slot 0 has more than one all-flow dispatch current"},
        {"fixed binding", [](auto& p) { p.currents[1].key.binding = RecurrenceSourceBinding(1, 0); },
         "source current 1 has no runtime dispatch binding"},
        {"no choices", [](auto& p) { p.currents[1].key.binding.variants.clear(); },
         "source current 1 has no runtime source choices"},
        {"dynamic choice", [](auto& p) { p.currents[1].key.binding.variants[0].spin_class = kDynamicSourceSpin; },
         "source slot 1 has a non-concrete crossed-spin choice"},
        {"repeated state", [](auto& p) { p.currents[1].key.binding.variants[1].process_source_state = 0; },
         "source slot 1 repeats a source-state choice"},
        {"declared count", [](auto& p) { p.retained_public_helicity_count = 9; },
         "runtime source choices span 8 helicities, expected 9"},
        {"unary", [](auto& p) { p.contributions[0].parents = {0}; }, "contribution 0 is not binary"},
        {"transition", [](auto& p) { p.contributions[0].transition = 7; }, "transition 7 is absent"},
        {"witness", [](auto& p) { p.contributions[0].field1 = 1; },
         "contribution 0 quantum-flow witness disagrees with transition 0"},
        {"closure flow", [](auto& p) { p.closure_terms[0].quantum_flow = 5; }, "quantum flow 5 is absent"},
        {"closure proof", [](auto& p) { p.closure_terms[0].quantum_flow = 0; }, "closure term 0 has no proof group"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = program();
        c.edit(p);
        const auto got = project_all_flow_helicity_support(p, catalog());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(got.error().message, "recurrence all-flow helicity support: " + c.message);
    }
    // A derived current's range is checked with the unprefixed range error.
    auto p = program();
    // Current 3 starts at contribution 0, so a count of 5 runs past the two contributions the
    // program has.
    p.currents[3].contribution_count = 5;
    EXPECT_EQ(refusal(project_all_flow_helicity_support(p, catalog())),
              "current helicity-support contribution range 0..5 exceeds table length 2");
}

}  // namespace
}  // namespace corvesta::recurrence
