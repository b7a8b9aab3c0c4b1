/*
 * Checks the sum of saved contribution counts over diagnostic relations, with and without the
 * filter that keeps the factors 0 and 1 and skips 2, 1/2 and i. One table of cases drives it, and
 * a successful sum is turned into decimal text so that sums and error messages are compared in the
 * same way.
 */
#include "core/recurrence/exact/relation_counts.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace corvesta {
namespace {

ExactComplexRational value(__int128 rn, __int128 rd, __int128 in, __int128 id) { return {{rn, rd}, {in, id}}; }

TEST(RelationContributionCounts, FilterAndFailures) {
    // Relations index this list by their second member: without the filter, indices 0, 1 and 0
    // give 5 + 7 + 5 = 17. After the maximum at index 2, adding the 5 at index 0 overflows.
    const std::vector<std::uint64_t> saved{5, 7, std::numeric_limits<std::uint64_t>::max()};
    const auto zero = ExactComplexRational::zero();
    const auto one = ExactComplexRational::one();
    const auto two = value(2, 1, 0, 1);
    const auto half = value(1, 2, 0, 1);
    const auto i = value(0, 1, 1, 1);
    struct Case {
        const char* label;
        std::vector<DiagnosticRelation> relations;
        bool filter;
        const char* expected;
    };
    const Case cases[] = {
        {"no relations", {}, true, "0"},
        {"every relation without the filter", {{two, 0}, {half, 1}, {zero, 0}}, false, "17"},
        {"filter skips 2, 1/2 and i, counts 0 and 1", {{two, 2}, {half, 2}, {i, 2}, {zero, 0}, {one, 1}}, true, "12"},
        {"absent current",
         {{one, 0}, {one, 3}},
         false,
         "recurrence direct lowering: diagnostic relation current is absent"},
        {"skipped relation is not checked", {{two, 9}}, true, "0"},
        {"overflow",
         {{one, 2}, {one, 0}},
         false,
         "recurrence direct lowering: diagnostic saved contribution count overflows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = sum_relation_contribution_counts(c.relations, c.filter, saved);
        EXPECT_EQ(r ? std::to_string(*r) : r.error().message, c.expected);
        if (!r) {
            EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
        }
    }
}

}  // namespace
}  // namespace corvesta
