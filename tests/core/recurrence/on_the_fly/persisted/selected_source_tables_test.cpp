/*
 * These tests check the binding of selected source tables to a dispatcher, which turns
 * cross-referenced records into flat sources and embeddings with double coefficients. A selection
 * picks a variant, the variant leads to a row, a template and a range of embeddings, and the
 * embeddings point to source components and exact factors. A shared fixture holds a small
 * consistent set; one test compares the bound result in full, one breaks a single relation per
 * case and expects its message, and one tries the edges. The tables are views of the fixture's
 * vectors, so the fixture must outlive them.
 */
#include "core/recurrence/on_the_fly/persisted/selected_source_tables.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvesta::on_the_fly {
namespace {

// Takes the real part as the first pair and the imaginary part as the second, so (0, 1, 1, 1) is
// i. The ratios must normalise, since the results are dereferenced without a check.
ExactComplexRational exact_factor(Int128 rn, Int128 rd, Int128 in = 0, Int128 id = 1) {
    return {*ExactRational::new_normalized(rn, rd), *ExactRational::new_normalized(in, id)};
}

// Two slots: a vector source (kind 3, four components) with a massless
// template, and a Weyl source (kind 1, two components) with a mass
// parameter; the second slot's variant is the first in the table.
struct Fixture {
    // Each entry is a slot and the variant chosen for it. Slot 0 takes variant 1 and slot 1 takes
    // variant 0, so code that confuses slot with variant position binds the wrong records.
    std::vector<SelectedSourceSelection> selections = {{0, 1}, {1, 0}};
    // Slot 0 writes four components from position 0 and slot 1 writes two from position 4, so
    // together they fill the arena of 6 exactly.
    std::vector<SelectedSourceRow> rows = {{0, 0, 0, 0, 0}, {1, 4, 1, 0, 0}};
    std::vector<SelectedDispatchVariant> variants = {
        {4, 1, 0, 7, 70, 1, 2, 2},  // slot 1: embeddings 4..5
        {0, 0, 0, 3, 30, 0, 4, 4},  // slot 0: embeddings 0..3
    };
    // An entry is a component ordinal, a source component and a factor index. Ordinals restart at
    // 0 for each variant's range, so the fifth entry is again component 0. A source component of
    // -1 means that nothing feeds that destination.
    std::vector<SelectedSourceEmbedding> embeddings = {{0, 0, 0}, {1, 1, 2}, {2, -1, 0},
                                                       {3, 3, 0}, {0, 1, 2}, {1, 0, 0}};
    // Factor 0 is 1, factor 1 is i and factor 2 is 1/2 - i/4. Both rows use factor 0 as their
    // structural factor, which has to be one; factor 1 serves as the crossing of slot 1.
    std::vector<ExactComplexRational> factors = {exact_factor(1, 1), exact_factor(0, 1, 1, 1),
                                                 exact_factor(1, 2, -1, 4)};
    SourceIrDispatcher dispatcher;

    Fixture() {
        SourceIrDispatchDomain domain;
        // Variants name templates by the numbers 3 and 7, not by position in this list, which has
        // only three entries. The middle template is chosen by no variant, so a lookup that merely
        // takes the next entry would fail.
        domain.templates = {
            {0, 3, 30, std::nullopt, 3, 11, 1, 2},
            {1, 5, 50, std::nullopt, 1, 0, 0, 0},
            {1, 7, 70, 2u, 1, 12, 3, 4},
        };
        dispatcher.domains.push_back(domain);
    }
    // Returns views of the vectors plus the arena size, the momentum form count and the mass
    // parameter count. Changing an element afterwards is seen through the views, but replacing or
    // growing a vector is not, so such edits must come before this call.
    SelectedSourceTables tables() const { return {selections, rows, variants, embeddings, factors, 6, 2, 3}; }
};

TEST(SelectedSourceTables, BindsRecordsAndCoefficients) {
    const Fixture f;
    auto bound = check_selected_source_tables(&f.dispatcher, f.tables());
    ASSERT_TRUE(bound) << bound.error().message;
    ASSERT_EQ(bound->sources.size(), 2u);
    const BoundUnionSource first{false, 0, 30, 11, 1, 2, 3, 0, 0, 0, 4};
    const BoundUnionSource second{true, 2, 70, 12, 3, 4, 1, 4, 1, 4, 2};
    // Sources come out in slot order, not in variant order: the first is built from variant 1 with
    // embeddings 0 to 3, the second from variant 0 with embeddings 4 and 5.
    EXPECT_EQ(bound->sources[0], first);
    EXPECT_EQ(bound->sources[1], second);
    ASSERT_EQ(bound->embeddings.size(), 6u);
    // Slot 0: crossing 1; factors 1, (1/2 - i/4), none, 1.
    EXPECT_EQ(bound->embeddings[0], (BoundSourceEmbedding{1.0, 0.0, 0}));
    // The coefficient is the crossing factor times the embedding's own factor, here 1 * (1/2 -
    // i/4). These values are exact in binary, so plain equality is enough.
    EXPECT_EQ(bound->embeddings[1], (BoundSourceEmbedding{0.5, -0.25, 1}));
    EXPECT_EQ(bound->embeddings[2], (BoundSourceEmbedding{0.0, 0.0, -1}));
    EXPECT_EQ(bound->embeddings[3], (BoundSourceEmbedding{1.0, 0.0, 3}));
    // Slot 1: crossing i; i * (1/2 - i/4) = 1/4 + i/2, and i * 1.
    EXPECT_EQ(bound->embeddings[4], (BoundSourceEmbedding{0.25, 0.5, 1}));
    EXPECT_EQ(bound->embeddings[5], (BoundSourceEmbedding{0.0, 1.0, 0}));
    EXPECT_EQ(bound->current_arena_size, 6u);
    EXPECT_EQ(bound->momentum_form_count, 2u);
    EXPECT_EQ(bound->mass_parameter_count, 3u);
}

TEST(SelectedSourceTables, EveryRelationIsCheckedInOrder) {
    const std::string prefix = "cold-bound recurrence union source: ";
    struct Case {
        const char* message;
        std::function<void(Fixture&, SelectedSourceTables&)> edit;
    };
    // Each edit is made so that the checks before the expected one still pass. The domain case,
    // for instance, changes the variant and its row together, since a mismatch between them is
    // reported earlier. The range cases sit close to the limit: embeddings from 5 with count 2 end
    // at 7 of 6, the destination 4 + 2 = 6 exceeds an arena of 5, and mass parameter 2 needs a
    // count of at least 3.
    const std::vector<Case> cases = {
        {"selected source tables or execution shape are empty or inconsistent",
         [](Fixture&, SelectedSourceTables& t) { t.current_arena_size = 0; }},
        {"selected source tables or execution shape are empty or inconsistent",
         [](Fixture&, SelectedSourceTables& t) { t.momentum_form_count = 0; }},
        {"selected source tables or execution shape are empty or inconsistent",
         [](Fixture&, SelectedSourceTables& t) { t.embeddings = {}; }},
        {"selected source tables or execution shape are empty or inconsistent",
         [](Fixture&, SelectedSourceTables& t) { t.exact_factors = {}; }},
        {"selected source tables or execution shape are empty or inconsistent",
         [](Fixture&, SelectedSourceTables& t) { t.selections = t.selections.first(1); }},
        {"source selections are not in canonical source-slot order",
         [](Fixture& f, SelectedSourceTables&) { f.selections[1].source_slot = 2; }},
        {"dispatch variant is out of bounds", [](Fixture& f, SelectedSourceTables&) { f.selections[0].variant = 2; }},
        {"source row is out of bounds", [](Fixture& f, SelectedSourceTables&) { f.variants[1].source_row = 2; }},
        {"source row, dispatch domain, or momentum form is inconsistent",
         [](Fixture& f, SelectedSourceTables&) { f.rows[0].source_slot = 1; }},
        {"source row, dispatch domain, or momentum form is inconsistent",
         [](Fixture& f, SelectedSourceTables&) { f.rows[0].dispatch_domain = 1; }},
        {"source row, dispatch domain, or momentum form is inconsistent",
         [](Fixture& f, SelectedSourceTables&) { f.rows[1].momentum_form = 2; }},
        {"source row factor is out of bounds",
         [](Fixture& f, SelectedSourceTables&) { f.rows[0].structural_factor = 3; }},
        {"union source row has a non-unit structural factor",
         [](Fixture& f, SelectedSourceTables&) { f.factors[0] = exact_factor(2, 1); }},
        {"union source row has a non-unit structural factor",
         [](Fixture& f, SelectedSourceTables&) { f.rows[1].structural_factor = 1; }},
        {"crossing factor is out of bounds",
         [](Fixture& f, SelectedSourceTables&) { f.variants[0].crossing_factor = 3; }},
        {"dispatch domain is out of bounds",
         [](Fixture& f, SelectedSourceTables&) { f.variants[1].dispatch_domain = f.rows[0].dispatch_domain = 1; }},
        {"runtime source template is absent from its domain",
         [](Fixture& f, SelectedSourceTables&) { f.variants[1].source_template = 4; }},
        {"runtime source template disagrees with its variant descriptor",
         [](Fixture& f, SelectedSourceTables&) { f.variants[1].template_id = 31; }},
        // A kind-3 template (four components) whose variant claims two.
        {"runtime source template disagrees with its variant descriptor",
         [](Fixture& f, SelectedSourceTables&) { f.variants[1].component_count = 2; }},
        {"runtime source template disagrees with its variant descriptor",
         [](Fixture& f, SelectedSourceTables&) { f.dispatcher.domains[0].templates[0].wave_function_kind = 9; }},
        {"runtime source mass parameter is out of bounds",
         [](Fixture&, SelectedSourceTables& t) { t.mass_parameter_count = 2; }},
        {"embedding range overflows usize",
         [](Fixture& f, SelectedSourceTables&) { f.variants[1].embedding_start = UINT64_MAX - 1; }},
        {"embedding range is out of bounds",
         [](Fixture& f, SelectedSourceTables&) { f.variants[0].embedding_start = 5; }},
        {"embedding range is empty", [](Fixture& f, SelectedSourceTables&) { f.variants[1].embedding_count = 0; }},
        {"destination range overflows u32",
         [](Fixture& f, SelectedSourceTables&) { f.rows[0].destination_start = UINT32_MAX - 1; }},
        {"destination range is outside the current arena",
         [](Fixture&, SelectedSourceTables& t) { t.current_arena_size = 5; }},
        {"embedding components are not in canonical order",
         [](Fixture& f, SelectedSourceTables&) { f.embeddings[2].component_ordinal = 3; }},
        {"embedding factor is out of bounds", [](Fixture& f, SelectedSourceTables&) { f.embeddings[3].factor = 3; }},
        {"embedding source component is out of bounds",
         [](Fixture& f, SelectedSourceTables&) { f.embeddings[4].source_component = 2; }},
        {"embedding source component is out of bounds",
         [](Fixture& f, SelectedSourceTables&) { f.embeddings[0].source_component = -2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Fixture f;
        // The views are taken before the edit, so a case can change either the fixture's elements
        // or the bounds and spans in the tables. The fixture is rebuilt in each round, so no edit
        // carries over.
        SelectedSourceTables t = f.tables();
        c.edit(f, t);
        auto bound = check_selected_source_tables(&f.dispatcher, t);
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error().kind, CorvestaErrorKind::Integrity);
        // Comparing the whole text tells apart checks that share the same error kind, and so shows
        // which one fired.
        EXPECT_EQ(bound.error().message, prefix + c.message);
    }
}

TEST(SelectedSourceTables, EdgesOfTheChecks) {
    {
        SCOPED_TRACE("no dispatcher");
        const Fixture f;
        // A null dispatcher is an ordinary error with a message of its own, without the prefix
        // used for faults in the tables.
        auto bound = check_selected_source_tables(nullptr, f.tables());
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(bound.error().message, "all-flow-union recurrence backend has no SourceIR dispatcher");
    }
    {
        // Slots 0, 2, 1 fail at the second selection.
        SCOPED_TRACE("slot order");
        Fixture f;
        f.selections = {{0, 1}, {2, 0}, {1, 0}};
        // The extra row goes with the third selection. Tables whose selections and rows differ in
        // number are refused earlier as inconsistent, which would hide the slot order error.
        f.rows.push_back({2, 0, 0, 0, 0});
        auto bound = check_selected_source_tables(&f.dispatcher, f.tables());
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error().message,
                  "cold-bound recurrence union source: source selections are not in canonical source-slot order");
    }
    {
        // An absent source component gives zero whatever its factor is.
        SCOPED_TRACE("absent component");
        Fixture f;
        // Factor 1 is i, yet the coefficient stays 0 because the source component is -1. The
        // factor index of such an entry has no effect on the result.
        f.embeddings[2].factor = 1;
        auto bound = check_selected_source_tables(&f.dispatcher, f.tables());
        ASSERT_TRUE(bound);
        EXPECT_EQ(bound->embeddings[2], (BoundSourceEmbedding{0.0, 0.0, -1}));
    }
    {
        SCOPED_TRACE("destination ends at the arena");
        Fixture f;
        // The end is exclusive, so 2 + 4 = 6 is allowed in an arena of 6; a start of 3 would pass
        // the limit by one.
        f.rows[0].destination_start = 2;  // [2, 6) of 6
        EXPECT_TRUE(check_selected_source_tables(&f.dispatcher, f.tables()));
    }
}

}  // namespace
}  // namespace corvesta::on_the_fly
