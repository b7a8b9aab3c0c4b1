// The public selectors under a refusing allocator: binding the colour axis
// (its slot entries, label sets and maps, and the alias mapping's label
// maps) and unranking a colour flow grow their lists from the seed, and a
// refusal of any allocation must come back as a Selector error value naming
// what could not be allocated, never as an exception.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/recurrence/on_the_fly/lc_ordinals.hpp"
#include "tests/core/recurrence/on_the_fly/seed_fixture.hpp"
#include "tests/support/countdown_allocation.hpp"

namespace corvesta::on_the_fly {
namespace {

struct Refusals {
    std::set<std::string> messages;
    long long thrown = 0;  // refusals that escaped as std::bad_alloc
};

// Runs `attempt` once counting its allocations, then once per allocation
// with that one refused; every refusal must end the attempt with an error.
template <class Attempt>
Refusals refusals(Attempt attempt) {
    Refusals out;
    const auto counted = refuse_each_allocation(attempt, [&](long long k, const auto& caught) {
        SCOPED_TRACE(k);
        if (!caught) {
            ++out.thrown;
            return;
        }
        const auto& outcome = *caught;
        EXPECT_FALSE(outcome.has_value());
        if (outcome.has_value()) return;
        EXPECT_EQ(outcome.error().kind, CorvestaErrorKind::Selector) << outcome.error().message;
        EXPECT_TRUE(outcome.error().message.ends_with(" allocation failed: std::bad_alloc")) << outcome.error().message;
        out.messages.insert(outcome.error().message);
    });
    EXPECT_TRUE(counted.reference.has_value());
    EXPECT_GT(counted.allocations, 0);
    return out;
}

constexpr std::string_view kDomainRefused = "on-the-fly selector: helicity-domain allocation failed: std::bad_alloc";

TEST(SelectorAllocationTest, RefusedAllocationsOfTheColourAxisBindingAreSelectorErrors) {
    struct Case {
        const char* name;
        test_fixture::SeedSpec seed;
        SelectorBindingRequest request;
    };
    const std::vector<Case> cases = {
        {"open lines with pairing classes", {"FAFAGG", {}, {}, {}, {}}, {}},
        {"a single trace with its reference word", {"GGGG", {}, {}, {}, {}}, {std::vector<std::uint32_t>{1, 3, 2, 4}}},
        {"a colourless process of three helicities", {"LSL", {}, {}, {{1, -1}, {0}, {-1, 0, 1}}, {}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CompactProcessSeed seed = test_fixture::make_seed(c.seed);
        const Refusals bound = refusals([&] { return bind_lc_public_color(seed, c.request); });
        EXPECT_EQ(bound.thrown, 0);
        EXPECT_TRUE(bound.messages.contains(std::string(kDomainRefused)));
    }
}

TEST(SelectorAllocationTest, RefusedAllocationsOfTheAliasMappingAreSelectorErrors) {
    const CompactProcessSeed seed = test_fixture::make_seed({"GGGG", {}, {}, {}, {}});
    const LcSelectorDomain domain = *bind_lc_public_color(seed, {});
    const std::vector<std::uint64_t> alias = {1, 0, 3, 2};
    const Refusals mapped = refusals([&] {
        // The domain the load hands over is copied with the allocator open.
        const long long countdown = std::exchange(g_countdown, -1);
        LcSelectorDomain copy = domain;
        g_countdown = countdown;
        return map_artifact_alias_permutation(std::move(copy), alias);
    });
    EXPECT_EQ(mapped.thrown, 0);
    EXPECT_EQ(mapped.messages, std::set<std::string>{std::string(kDomainRefused)});
}

TEST(SelectorAllocationTest, ARefusedColourWordIsASelectorError) {
    const CompactProcessSeed seed = test_fixture::make_seed({"FAFAGG", {}, {}, {}, {}});
    const LcSelectorDomain domain = *bind_lc_public_color(seed, {});
    // Unranking sizes its word and its permutation and composition lists from
    // the seed, and checks the word with scratch sets: every refusal is an
    // error naming the list, none unwinds.
    const Refusals unranked = refusals([&] { return unrank_lc_color_ordinal(domain, 6); });
    EXPECT_EQ(unranked.thrown, 0);
    EXPECT_EQ(unranked.messages, (std::set<std::string>{
                                     "on-the-fly selector: LC color word allocation failed: std::bad_alloc",
                                     "on-the-fly selector: permutation allocation failed: std::bad_alloc",
                                     "on-the-fly selector: weak-composition allocation failed: std::bad_alloc",
                                 }));
    const std::vector<std::uint32_t> word = unrank_lc_color_ordinal(domain, 6)->word;
    const Refusals ranked = refusals([&] { return rank_lc_color_flow(domain, word); });
    EXPECT_EQ(ranked.thrown, 0);
}

}  // namespace
}  // namespace corvesta::on_the_fly
