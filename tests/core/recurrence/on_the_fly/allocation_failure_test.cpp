// Query-local construction under a refusing allocator: construction grows
// exponentially with the number of legs and nothing but u32 ids bounds it,
// so every growth must come back as an error value. The allocator of this
// binary refuses exactly the k-th allocation of one construction, for
// every k of a whole g g -> g g query.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <new>
#include <regex>
#include <utility>
#include <vector>

#include "core/recurrence/on_the_fly/trace.hpp"
#include "tests/core/recurrence/on_the_fly/query_fixture.hpp"
#include "tests/support/countdown_allocation.hpp"

namespace corvesta::on_the_fly {
namespace {

class QueryAllocationTest : public corvesta::testing::EmbeddedGenerator {};

TEST_F(QueryAllocationTest, EveryRefusedAllocationIsAnErrorValue) {
    auto gg = test_fixture::load_process("procs.gluons(4)", "qcd");
    ASSERT_TRUE(gg);
    for (const bool fold : {false, true}) {
        SCOPED_TRACE(fold ? "folded" : "unfolded");
        const DecodedLcQuery query = gg->query(12, 0);
        // The allocations of one construction, counted without refusing any.
        // The query is copied before the allocator is armed: the count is the construction's own.
        const auto attempt = [&] {
            const long long countdown = std::exchange(g_countdown, -1);
            DecodedLcQuery copy = query;
            g_countdown = countdown;
            return construct_query_local_recurrence(gg->inputs(fold), std::move(copy));
        };
        const std::regex refusal("on-the-fly recurrence: .+ allocation failed: std::bad_alloc");
        std::set<std::string> messages;
        std::vector<std::pair<long long, Sha256Digest>> recovered;  // digests of runs that succeeded anyway
        const auto counted = refuse_each_allocation(attempt, [&](long long k, const auto& outcome) {
            ASSERT_TRUE(outcome.has_value()) << k << ": the refusal escaped as an exception";
            if (outcome->has_value()) {
                // A refusal inside a structure that recovers (none today) would leave the result intact.
                ASSERT_TRUE((*outcome)->recurrence.has_value());
                recovered.emplace_back(k, (*outcome)->recurrence->trace.structural_trace_digest);
                return;
            }
            EXPECT_EQ(outcome->error().kind, CorvestaErrorKind::InvalidArgument)
                << k << ": " << outcome->error().message;
            EXPECT_TRUE(std::regex_match(outcome->error().message, refusal)) << k << ": " << outcome->error().message;
            messages.insert(outcome->error().message);
        });
        const auto& reference = counted.reference;
        ASSERT_TRUE(reference.has_value() && reference->recurrence);
        ASSERT_GT(counted.allocations, 100);
        for (const auto& [k, digest] : recovered)
            EXPECT_EQ(digest, reference->recurrence->trace.structural_trace_digest) << k;
        // The named reservations of the working lists are among them.
        EXPECT_TRUE(messages.contains("on-the-fly recurrence: query-local current allocation failed: std::bad_alloc"));
        EXPECT_TRUE(messages.contains("on-the-fly recurrence: pairing-lineage set allocation failed: std::bad_alloc"));
        EXPECT_GT(messages.size(), 3u);
    }
}

TEST(PairingOwnerAllocation, EveryListHasItsNamedReservation) {
    // Two open lines of one class, crossed: slots 0 and 2 fundamental, 1 and
    // 3 antifundamental, the closure pairing 0 with 3 and 2 with 1.
    CompactProcessSeed seed;
    const Sha256Digest contract{1};
    PairingClass klass;
    for (std::uint32_t slot = 0; slot < 4; ++slot) {
        SourceAnchor a;
        a.source_slot = slot;
        a.is_fermion = true;
        a.color_role = slot % 2 == 0 ? SourceColorRole::Fundamental : SourceColorRole::Antifundamental;
        a.pairing_contract_digest = contract;
        seed.source_anchors.push_back(a);
        (slot % 2 == 0 ? klass.fundamental_endpoints : klass.antifundamental_endpoints).push_back({slot, contract});
    }
    klass.class_digest = Sha256Digest{7};
    seed.pairing_classes.push_back(klass);
    std::vector<QueryLocalClosure> closures(1);
    closures[0].lineages.push_back({{{0, 3}, {2, 1}}, std::nullopt});

    std::set<std::string> messages;
    const auto counted = refuse_each_allocation(
        [&] { return discover_pairing_owners(seed, 4, closures); },
        [&](long long k, const auto& outcome) {
            ASSERT_TRUE(outcome.has_value()) << k << ": the refusal escaped as an exception";
            ASSERT_FALSE(*outcome) << k;
            EXPECT_EQ(outcome->error().kind, CorvestaErrorKind::InvalidArgument) << outcome->error().message;
            messages.insert(outcome->error().message);
        });
    const auto& reference = counted.reference;
    ASSERT_TRUE(reference) << reference.error().message;
    ASSERT_EQ(reference->size(), 1u);
    EXPECT_EQ(reference->front().sign, -1);  // the crossed pairing is odd
    for (const char* what : {"pairing identity", "pairing source-lineage", "pairing-lineage", "selected pairing",
                             "pairing reference", "pairing Lehmer"})
        EXPECT_TRUE(messages.contains(fmt::format("on-the-fly recurrence: {} allocation failed: std::bad_alloc", what)))
            << what;
}

}  // namespace
}  // namespace corvesta::on_the_fly
