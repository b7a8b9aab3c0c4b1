// The selections the lane prepares (for an evaluation and for a restored
// cache alike) name each selected helicity by its public id, on the leading
// and on the contracted colour path, and each selected leading-colour flow
// by its public flow id; a selector domain bound from another process than
// the seed is refused before any query is decoded.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/on_the_fly_evaluation/lc_preparation.hpp"
#include "core/recurrence/on_the_fly/lc_ordinals.hpp"
#include "tests/core/recurrence/on_the_fly/seed_fixture.hpp"

namespace corvesta::on_the_fly_evaluation {
namespace {

namespace otf = on_the_fly;

otf::LcSelectorDomain bound(const otf::CompactProcessSeed& seed) {
    auto domain = otf::bind_lc_public_color(seed, {});
    EXPECT_TRUE(domain.has_value()) << domain.error().message;
    return *domain;
}

// The contracted path over the six structural colours of four gluons, one
// owner slot each.
Result<OnTheFlySelectionQueries> contracted(const otf::LcSelectorDomain& domain, const otf::CompactProcessSeed& seed,
                                            std::optional<std::vector<std::uint64_t>> helicities) {
    static const RuntimeColorContraction contraction;
    static const std::vector<std::uint32_t> destinations = {0, 1, 2, 3, 4, 5};
    const OnTheFlyContractedContext context{&contraction, destinations, 4};
    return collect_contracted_selection_queries(domain, seed, context, std::move(helicities), 4);
}

TEST(SelectionQueriesTest, SelectedHelicitiesAreNamedByTheirPublicIds) {
    // Four gluons of helicities (-1, +1), the last leg running fastest: the
    // ids written out by hand.
    const otf::CompactProcessSeed seed = otf::test_fixture::make_seed({"GGGG", {}, {}, {}, {}});
    const otf::LcSelectorDomain domain = bound(seed);
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint64_t>> helicities;
        std::vector<std::uint64_t> ordinals;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {"two helicities", std::vector<std::uint64_t>{1, 6}, {1, 6}, {"h:-1,-1,-1,+1", "h:-1,+1,+1,-1"}},
        {"one helicity", std::vector<std::uint64_t>{15}, {15}, {"h:+1,+1,+1,+1"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto lc = collect_selected_lc_queries(domain, seed, k.helicities, std::vector<std::uint64_t>{0});
        ASSERT_TRUE(lc.has_value()) << lc.error().message;
        EXPECT_EQ(lc->selection.helicity_ordinals, k.ordinals);
        EXPECT_EQ(lc->selection.helicity_labels, k.ids);
        const auto full = contracted(domain, seed, k.helicities);
        ASSERT_TRUE(full.has_value()) << full.error().message;
        EXPECT_EQ(full->selection.helicity_ordinals, k.ordinals);
        EXPECT_EQ(full->selection.helicity_labels, k.ids);
        EXPECT_EQ(full->selection.color_labels, std::vector<std::string>{"color:contracted"});
    }
    // The whole axis: every ordinal once, in ordinal order.
    const auto whole = collect_selected_lc_queries(domain, seed, std::nullopt, std::vector<std::uint64_t>{0});
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    ASSERT_EQ(whole->selection.helicity_labels.size(), 16u);
    EXPECT_EQ(whole->selection.helicity_labels.front(), "h:-1,-1,-1,-1");
    EXPECT_EQ(whole->selection.helicity_labels[9], "h:+1,-1,-1,+1");
    EXPECT_EQ(whole->selection.helicity_labels.back(), "h:+1,+1,+1,+1");
}

TEST(SelectionQueriesTest, SelectedColoursAreNamedByTheirPublicFlowIds) {
    // The six traces of four gluons from label 1, in ordinal order; through
    // an alias that exchanges legs 1 and 2 the same positions name the
    // aliased labels.
    const otf::CompactProcessSeed seed = otf::test_fixture::make_seed({"GGGG", {}, {}, {}, {}});
    const otf::LcSelectorDomain domain = bound(seed);
    const auto aliased = otf::map_artifact_alias_permutation(domain, std::vector<std::uint64_t>{1, 0, 2, 3});
    ASSERT_TRUE(aliased.has_value()) << aliased.error().message;
    struct Case {
        const char* name;
        const otf::LcSelectorDomain* domain;
        std::optional<std::vector<std::uint64_t>> colours;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {"two flows", &domain, std::vector<std::uint64_t>{0, 5}, {"flow:1,2,3,4", "flow:1,4,3,2"}},
        {"the whole axis",
         &domain,
         std::nullopt,
         {"flow:1,2,3,4", "flow:1,2,4,3", "flow:1,3,2,4", "flow:1,3,4,2", "flow:1,4,2,3", "flow:1,4,3,2"}},
        {"through the alias", &*aliased, std::vector<std::uint64_t>{0, 3}, {"flow:2,1,3,4", "flow:2,3,4,1"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto lc = collect_selected_lc_queries(*k.domain, seed, std::vector<std::uint64_t>{0}, k.colours);
        ASSERT_TRUE(lc.has_value()) << lc.error().message;
        EXPECT_EQ(lc->selection.color_labels, k.ids);
    }
}

TEST(SelectionQueriesTest, ADomainOfAnotherLegCountIsRefusedBeforeAnyQuery) {
    const otf::CompactProcessSeed four = otf::test_fixture::make_seed({"GGGG", {}, {}, {}, {}});
    const otf::CompactProcessSeed five = otf::test_fixture::make_seed({"GGGGG", {}, {}, {}, {}});
    const otf::LcSelectorDomain domain_of_four = bound(four);
    const otf::LcSelectorDomain domain_of_five = bound(five);
    struct Case {
        const char* name;
        const otf::LcSelectorDomain* domain;
        const otf::CompactProcessSeed* seed;
    };
    const std::vector<Case> cases = {
        {"one leg more in the seed", &domain_of_four, &five},
        {"one leg fewer in the seed", &domain_of_five, &four},
    };
    const std::string message =
        "on-the-fly selector: representative helicity domain differs from the public permutation";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto lc = collect_selected_lc_queries(*k.domain, *k.seed, std::vector<std::uint64_t>{0},
                                                    std::vector<std::uint64_t>{0});
        ASSERT_FALSE(lc.has_value());
        EXPECT_EQ(lc.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(lc.error().message, message);
        const auto full = contracted(*k.domain, *k.seed, std::vector<std::uint64_t>{0});
        ASSERT_FALSE(full.has_value());
        EXPECT_EQ(full.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(full.error().message, message);
    }
}

}  // namespace
}  // namespace corvesta::on_the_fly_evaluation
