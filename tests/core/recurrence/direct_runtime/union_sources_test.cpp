// The union helicity selector and the resolved source-selection range it
// names, on the all-flow-union fixture plan (two sources, one resolved
// helicity selecting variant v for slot v).
#include <gtest/gtest.h>

#include "core/recurrence/direct_runtime/union_sources.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"

namespace corvesta::recurrence::direct_runtime {
namespace {

TEST(UnionSources, TheSelectorOfAPresentHelicityIsItsPlansRange) {
    const auto plan = DirectRecurrencePlan::from_parts(test::all_flow_union_parts());
    ASSERT_TRUE(plan) << plan.error().message;
    const auto selector = make_union_helicity_selector(*plan, 0);
    ASSERT_TRUE(selector) << selector.error().message;
    EXPECT_EQ(selector->source_selection_start, 0u);
    EXPECT_EQ(selector->source_selection_count, 2u);
    EXPECT_EQ(selector->runtime_layout_digest, plan->runtime_layout_digest());

    struct Case {
        const char* name;
        std::function<void(UnionHelicitySelector&)> edit;
        CorvestaErrorKind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"other plan", [](auto& s) { s.runtime_layout_digest[0] ^= 1; }, CorvestaErrorKind::Integrity,
         "direct recurrence union helicity selector belongs to a different plan"},
        {"absent helicity", [](auto& s) { s.resolved_helicity = 1; }, CorvestaErrorKind::Integrity,
         "direct recurrence union helicity selector references an absent helicity"},
        {"start", [](auto& s) { s.source_selection_start = 1; }, CorvestaErrorKind::Integrity,
         "direct recurrence union helicity selector ranges do not match the plan"},
        {"count", [](auto& s) { s.source_selection_count = 1; }, CorvestaErrorKind::Integrity,
         "direct recurrence union helicity selector ranges do not match the plan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnionHelicitySelector edited = *selector;
        c.edit(edited);
        const auto refused = check_union_helicity_selector(*plan, edited);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(refused.error().message, c.message);
    }

    const auto replay = DirectRecurrencePlan::from_parts(test::topology_replay_parts());
    ASSERT_TRUE(replay);
    const auto refused = make_union_helicity_selector(*replay, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().message,
              "direct recurrence execution runtime: union helicity selector requires an all-flow-union recurrence plan");
}

TEST(UnionSources, SelectionRangesOutsideThePlanAreRefused) {
    const auto plan = DirectRecurrencePlan::from_parts(test::all_flow_union_parts());
    ASSERT_TRUE(plan);
    struct Case {
        const char* name;
        std::uint64_t start;
        std::uint32_t count;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"one source", 0, 1, "direct recurrence union helicity does not select every external source"},
        {"overflow", ~std::uint64_t{0}, 2, "direct recurrence union source-selection range overflows usize"},
        {"past the end", 1, 2, "direct recurrence union source-selection range is out of bounds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = resolve_union_source_selection(*plan, c.start, c.count);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(refused.error().message, c.message);
    }
    EXPECT_EQ(cold_bound_union_source_error("x").message, "cold-bound recurrence union source: x");
}

}  // namespace
}  // namespace corvesta::recurrence::direct_runtime
