// The executor binding of a query family's row groups: each group's
// (key, parent order) bindings and its representative key must name the
// authenticated executor the group runs, with the same role and parent
// order, or the family is refused before anything is packed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/on_the_fly_evaluation/family_commit.hpp"
#include "tests/support/outcome_text.hpp"

namespace corvesta::on_the_fly_evaluation {

using on_the_fly_lane::SemanticBindings;
namespace {

namespace otf = on_the_fly;

// All keys share one digest, so two of them differ only through the binding number and the role.
// That lets a case make an unknown key simply by choosing an unused number.
otf::QueryFamilyExecutorKey key(std::uint32_t binding, std::uint16_t role) {
    otf::QueryFamilyExecutorKey k;
    k.catalog_digest.fill(1);
    k.role = role;
    k.evaluator_binding = binding;
    return k;
}

// Starts from two groups that agree with the authenticated map, then breaks one relation per case
// and expects the message belonging to that relation. Keys a and b share executor 7 under
// different parent orders, so the order has to be compared for each binding and not once for the
// group.
TEST(QueryFamilyExecutorBinding, EveryGroupNamesItsAuthenticatedExecutor) {
    const otf::QueryFamilyExecutorKey a = key(1, 1), b = key(2, 1), closure = key(3, 3);
    SemanticBindings bindings;
    // Each entry holds the executor number, the parent order and the role that a group's binding
    // is compared with.
    bindings[a] = {7, {1, 0}, DirectExecutorRole::Contribution};
    bindings[b] = {7, {0, 1}, DirectExecutorRole::Contribution};
    bindings[closure] = {9, {0, 1}, DirectExecutorRole::Closure};
    // Builds the groups anew on each call, so an edit made by one case cannot reach the next.
    const auto groups = [&] {
        otf::QueryFamilyRowGroup contribution;
        contribution.role = 1;
        contribution.executor = 7;
        contribution.executor_key = a;
        // The representative key a also appears in this list. The last case below depends on that
        // rule, since it names a representative which is authenticated but not listed.
        contribution.executor_bindings = {{a, {1, 0}}, {b, {0, 1}}};
        otf::QueryFamilyRowGroup last;
        // The raw role numbers have to agree with the enum in the map: 1 goes with Contribution
        // and 3 with Closure.
        last.role = 3;
        last.executor = 9;
        last.executor_key = closure;
        last.executor_bindings = {{closure, {0, 1}}};
        return std::vector<otf::QueryFamilyRowGroup>{contribution, last};
    };
    constexpr std::string_view kAbsent = "on-the-fly operation has no exact authenticated prepared executor";
    constexpr std::string_view kChanged =
        "on-the-fly recurrence: query-family prepared executor binding changed after row materialization";
    constexpr std::string_view kRepresentative =
        "on-the-fly recurrence: query-family representative executor differs from its row group";
    struct Case {
        const char* name;
        // An edit may change the groups, the authenticated map or both, which is how each side of
        // the comparison is made to differ while the other stays as built.
        std::function<void(std::vector<otf::QueryFamilyRowGroup>&, SemanticBindings&)> edit;
        std::string_view error;  // empty: bound
    };
    // A key missing from the map gives the absent message, whether it is a listed binding or the
    // representative. A key that is found but differs in executor, role or parent order gives the
    // changed message, as when the closure group claims executor 7 while its binding says 9.
    const std::vector<Case> cases = {
        {"as built", [](auto&, auto&) {}, ""},
        {"a binding key not authenticated", [&](auto&, auto& m) { m.erase(b); }, kAbsent},
        {"the representative not authenticated", [&](auto& g, auto&) { g[0].executor_key = key(5, 1); }, kAbsent},
        {"another parent order", [](auto& g, auto&) { g[0].executor_bindings[1].second = {1, 0}; }, kChanged},
        {"a binding of another executor", [&](auto&, auto& m) { m[b].executor = 8; }, kChanged},
        {"a binding of another role", [&](auto&, auto& m) { m[b].role = DirectExecutorRole::Finalization; }, kChanged},
        {"the group runs another executor", [](auto& g, auto&) { g[1].executor = 7; }, kChanged},
        {"a representative the bindings do not list",
         [&](auto& g, auto& m) {
             // The new key has to be added to the map first, otherwise the case would end with the
             // absent message. Once authenticated it has the right role and parent order, but it
             // names executor 4 where the group runs 9.
             const otf::QueryFamilyExecutorKey other = key(6, 3);
             m[other] = {4, {0, 1}, DirectExecutorRole::Closure};
             g[1].executor_key = other;
         },
         kRepresentative},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<otf::QueryFamilyRowGroup> g = groups();
        // The map is copied as well as the groups, because some edits erase or alter its entries.
        SemanticBindings m = bindings;
        c.edit(g, m);
        const Status s = resolve_query_family_executors(g, m);
        if (c.error.empty()) {
            EXPECT_TRUE(s.has_value()) << s.error().message;
        } else {
            ASSERT_FALSE(s.has_value());
            // A mismatch counts as an Integrity error: the prepared data contradict each other,
            // and nothing the caller passed is to blame.
            EXPECT_EQ(s.error().kind, CorvestaErrorKind::Integrity);
            EXPECT_EQ(s.error().message, c.error);
        }
    }
}

// The direct program of a family binds one resolved executor per row group:
// any other count is refused before a row is copied.
TEST(QueryFamilyDirectProgram, OneResolvedExecutorPerGroup) {
    // Only the role, executor and row count matter here, so the three rows stay value-initialized
    // and the same group is used twice.
    otf::QueryFamilyRowGroup contribution;
    contribution.role = 1;
    contribution.executor = 7;
    contribution.rows = std::vector<otf::StoredContributionRow>(3);
    const std::vector<otf::QueryFamilyRowGroup> groups = {contribution, contribution};
    constexpr std::string_view kCount =
        "Integrity: on-the-fly recurrence: query-family direct-program binding has the wrong group count";
    const struct {
        const char* name;
        std::size_t executors;
        std::string_view outcome;
    } cases[] = {{"one per group", 2, "ok"}, {"one short", 1, kCount}, {"one over", 3, kCount}, {"none", 0, kCount}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Default executors are enough, as the check concerns their number and not their content.
        // Too many are refused just like too few, so no surplus executor is silently ignored.
        const std::vector<ResolvedGroupExecutor> executors(c.executors);
        const auto bound = bind_family_direct_program(groups, executors);
        EXPECT_EQ(test_support::outcome(bound), c.outcome);
        if (bound) {
            // Both groups contribute their three rows, 2 × 3 = 6, so the total runs over the whole
            // family and not over one group.
            EXPECT_EQ(bound->total_contributions, 6u);
        }
    }
}

}  // namespace
}  // namespace corvesta::on_the_fly_evaluation
