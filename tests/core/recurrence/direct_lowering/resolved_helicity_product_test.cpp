// The resolved helicities of an all-flow-union plan as the product of its
// slots' runtime source choices.
#include <gtest/gtest.h>

#include "core/recurrence/direct_lowering/resolved_helicity_product.hpp"

namespace corvesta::recurrence {
namespace {

// Checks the builder that expands a list of source choices per slot into flat tables of resolved
// helicities, and the inputs it refuses. The first test compares whole tables with hand-written
// ones, then checks that each header row points at its own run in them. The helper refusal turns a
// result into text, so an unexpected success fails with a readable word.
std::string refusal(const Result<ResolvedHelicityTables>& r) { return r ? std::string("accepted") : r.error().message; }

TEST(ResolvedHelicityProduct, TheLastSlotVariesFastest) {
    // Slot a: states 0, 2 (variants 10, 11); slot b: states 1, 3 (20, 21).
    const std::vector<std::vector<SourceChoice>> slots = {{{0, -1, 10}, {2, 1, 11}}, {{1, 1, 20}, {3, -1, 21}}};
    // The second argument is the expected number of helicities, here 2 * 2 = 4.
    const auto got = build_resolved_helicity_product(slots, 4);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->resolved_helicities.size(), 4u);
    // Each helicity takes two entries, one per slot: helicity 1 fills entries 2 and 3 with state 0
    // of slot 0 and state 3 of slot 1.
    const std::vector<corvesta::SourceStateAssignment> states = {{0, 0}, {1, 1}, {0, 0}, {1, 3},
                                                                 {0, 2}, {1, 1}, {0, 2}, {1, 3}};
    const std::vector<corvesta::ResolvedSourceSelection> selections = {{0, 10}, {1, 20}, {0, 10}, {1, 21},
                                                                       {0, 11}, {1, 20}, {0, 11}, {1, 21}};
    EXPECT_EQ(got->source_state_assignments, states);
    EXPECT_EQ(got->resolved_source_selections, selections);
    EXPECT_EQ(got->public_helicities, (std::vector<std::int32_t>{-1, 1, -1, -1, 1, 1, 1, -1}));
    for (std::uint32_t h = 0; h < 4; ++h) {
        const corvesta::ResolvedHelicity& r = got->resolved_helicities[h];
        EXPECT_EQ(r.id, h);
        EXPECT_EQ(r.source_state_start, 2u * h);
        EXPECT_EQ(r.source_selection_start, 2u * h);
        EXPECT_EQ(r.public_value_start, 2u * h);
        EXPECT_EQ(r.source_state_count, 2u);
        EXPECT_EQ(r.source_selection_count, 2u);
        EXPECT_EQ(r.public_value_count, 2u);
        EXPECT_EQ(r.selector_domain, 0u);
    }
    // One slot with one choice is still a product. State 5 need not match its position 0 in the
    // slot.
    const std::vector<std::vector<SourceChoice>> one = {{{5, 1, 0}}};
    const auto single = build_resolved_helicity_product(one, 1);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->resolved_source_selections, (std::vector<corvesta::ResolvedSourceSelection>{{0, 0}}));
}

TEST(ResolvedHelicityProduct, Refusals) {
    const std::vector<std::vector<SourceChoice>> slots = {{{0, -1, 0}, {1, 1, 1}}, {{0, 1, 2}, {1, -1, 3}}};
    EXPECT_EQ(refusal(build_resolved_helicity_product(slots, 3)),
              "recurrence direct lowering: all-flow-union runtime source choices span 4 helicities, expected 3");
    // An empty slot is refused before any product is formed.
    const std::vector<std::vector<SourceChoice>> hole = {{{0, -1, 0}}, {}};
    // The expected count 0 equals the product 1 * 0, so a count check alone would accept this
    // input.
    EXPECT_EQ(refusal(build_resolved_helicity_product(hole, 0)),
              "recurrence direct lowering: all-flow-union runtime source choices do not cover every external source");
    // A product over no slots is 1, which again equals the expected count, so coverage has to be
    // checked separately.
    EXPECT_EQ(refusal(build_resolved_helicity_product({}, 1)),
              "recurrence direct lowering: all-flow-union runtime source choices do not cover every external source");
}

}  // namespace
}  // namespace corvesta::recurrence
