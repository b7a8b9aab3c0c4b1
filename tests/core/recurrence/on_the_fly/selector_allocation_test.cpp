// The public selectors under a refusing allocator: binding the colour axis
// sizes its helicity domain and unranking a colour flow sizes its word from
// the seed, and a refusal of either must come back as a Selector error
// value naming what could not be allocated.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <string>

#include "core/recurrence/on_the_fly/lc_ordinals.hpp"
#include "tests/core/recurrence/on_the_fly/seed_fixture.hpp"
#include "tests/support/countdown_allocation.hpp"

namespace corvesta::on_the_fly {
namespace {

// Runs `attempt` once counting its allocations, then once per allocation
// with that one refused; returns the messages of the refusals.
template <class Attempt>
std::set<std::string> refusals(Attempt attempt) {
    g_seen = 0;
    g_countdown = std::numeric_limits<long long>::max();
    const bool reference = attempt().has_value();
    g_countdown = -1;
    const long long total = g_seen;
    EXPECT_TRUE(reference);
    EXPECT_GT(total, 0);
    std::set<std::string> messages;
    for (long long k = 0; k < total; ++k) {
        g_countdown = k;
        // Smaller bookkeeping allocations (label sets, state lists) are not
        // sized by a count and may still throw; only the sized lists are
        // held to an error value here.
        std::optional<decltype(attempt())> caught;
        try {
            caught.emplace(attempt());
        } catch (const std::bad_alloc&) {
        }
        g_countdown = -1;
        if (!caught) continue;
        const auto& outcome = *caught;
        if (outcome.has_value()) continue;
        EXPECT_EQ(outcome.error().kind, CorvestaErrorKind::Selector) << outcome.error().message;
        messages.insert(outcome.error().message);
    }
    return messages;
}

TEST(SelectorAllocationTest, RefusedAllocationsAreSelectorErrors) {
    const CompactProcessSeed seed = test_fixture::make_seed({"FAFAGG", {}, {}, {}, {}});
    const auto bound = refusals([&] { return bind_lc_public_color(seed, {}); });
    EXPECT_TRUE(bound.contains("on-the-fly selector: helicity-domain allocation failed: std::bad_alloc"));

    const LcSelectorDomain domain = *bind_lc_public_color(seed, {});
    const auto unranked = refusals([&] { return unrank_lc_color_ordinal(domain, 6); });
    EXPECT_TRUE(unranked.contains("on-the-fly selector: LC color word allocation failed: std::bad_alloc"));
}

}  // namespace
}  // namespace corvesta::on_the_fly
