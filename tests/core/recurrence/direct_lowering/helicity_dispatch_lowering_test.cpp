// Cutting a plan's row groups into the helicity dispatch: runs of equal
// masks, interned trimmed masks, per-helicity lists, and the whole dispatch of
// the all-flow-union fixture plan checked against its plan.
#include <gtest/gtest.h>

#include "core/recurrence/direct_lowering/helicity_dispatch_lowering.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"

namespace corvesta::recurrence {
namespace {

using Role = DirectExecutorRole;
using Masks = std::vector<std::vector<std::uint64_t>>;

DirectRowGroup group(std::uint16_t stage, Role role, std::uint32_t executor, std::uint64_t start, std::uint32_t count) {
    return {stage, role, DestinationOperation::Add, executor, start, count};
}

TEST(HelicityDispatchLowering, RunsOfEqualMasksShareInternedDomains) {
    // Contributions A, A, B, A; the closure repeats B; [5] and [5, 0] are two
    // runs with one domain.
    HelicityDispatchSplit split;
    split.contribution_support = {{0b011}, {0b011}, {0b100}, {0b011}, {0b101}, {0b101, 0}};
    split.closure_support = {{0b100}, {0}};
    split.resolved_axis = 3;
    const std::vector<DirectRowGroup> groups = {group(0, Role::Source, 0, 0, 2), group(1, Role::Contribution, 1, 0, 4),
                                                group(2, Role::Contribution, 2, 4, 2), group(3, Role::Closure, 3, 0, 2)};
    const auto cut = cut_helicity_dispatch(groups, split);
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_EQ(cut->support_words, (std::vector<std::uint64_t>{0b011, 0b100, 0b101}));
    EXPECT_EQ(cut->support_domains,
              (std::vector<SupportDomain>{{0, 1}, {1, 1}, {2, 1}, {3, 0}}));  // the empty mask last, no words
    const std::vector<SplitRowGroup> expected = {
        {1, Role::Contribution, 1, 0, 2, 0}, {1, Role::Contribution, 1, 2, 1, 1}, {1, Role::Contribution, 1, 3, 1, 0},
        {2, Role::Contribution, 2, 4, 1, 2}, {2, Role::Contribution, 2, 5, 1, 2}, {3, Role::Closure, 3, 0, 1, 1},
        {3, Role::Closure, 3, 1, 1, 3}};
    EXPECT_EQ(cut->split_row_groups, expected);
    // Helicity 0: A, A, [5], [5,0]; helicity 1: A, A; helicity 2: B, the two [5] runs, the closure B.
    EXPECT_EQ(cut->dispatch_group_ids, (std::vector<std::uint32_t>{0, 2, 3, 4, 0, 2, 1, 3, 4, 5}));
    EXPECT_EQ(cut->dispatches,
              (std::vector<ResolvedHelicityDispatch>{{0, 0, 4}, {1, 4, 2}, {2, 6, 4}}));
    EXPECT_EQ(cut->contribution_row_count, 6u);
    EXPECT_EQ(cut->closure_row_count, 2u);
}

TEST(HelicityDispatchLowering, RefusesMasksAndRangesOutsideTheSplit) {
    struct Case {
        const char* name;
        HelicityDispatchSplit split;
        std::vector<DirectRowGroup> groups;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"bit beyond the axis", {{{0b1000}}, {}, {}, 3}, {group(1, Role::Contribution, 1, 0, 1)},
         "helicity support mask exceeds the resolved axis"},
        {"range beyond the rows", {{{1}}, {}, {}, 1}, {group(1, Role::Contribution, 1, 0, 2)},
         "base helicity row-group range is out of bounds"},
        {"range overflow", {{{1}}, {}, {}, 1}, {group(1, Role::Finalization, 1, ~std::uint64_t{0}, 2)},
         "base helicity row-group range overflows usize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = cut_helicity_dispatch(c.groups, c.split);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(refused.error().message, "recurrence direct lowering: " + c.message);
    }
}

TEST(HelicityDispatchLowering, FixturePlanDispatchPassesBothChecks) {
    const auto plan = DirectRecurrencePlan::from_parts(test::all_flow_union_parts());
    ASSERT_TRUE(plan) << plan.error().message;
    const HelicityDispatchSplit split{{{1}}, {{1}}, {{1}}, 1};
    const auto dispatch = build_helicity_dispatch(*plan, split);
    ASSERT_TRUE(dispatch) << dispatch.error().message;
    EXPECT_EQ(dispatch->runtime_layout_digest(), plan->runtime_layout_digest());
    EXPECT_EQ(dispatch->split_row_groups().size(), 3u);
    const auto ids = dispatch->group_ids_for_helicity(0);
    ASSERT_TRUE(ids);
    EXPECT_EQ(std::vector<std::uint32_t>(ids->begin(), ids->end()), (std::vector<std::uint32_t>{0, 1, 2}));
    const auto decoded = decode_helicity_dispatch(encode_helicity_dispatch_bytes(*dispatch));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, *dispatch);

    struct Case {
        const char* name;
        HelicityDispatchSplit split;
        const DirectRecurrencePlanParts* parts;
        std::string message;
    };
    const auto replay = test::topology_replay_parts();
    const auto union_parts = test::all_flow_union_parts();
    const std::vector<Case> cases = {
        {"axis", {{{1}}, {{1}}, {{1}}, 2}, &union_parts,
         "recurrence direct lowering: helicity dispatch lowering requires one matching all-flow resolved axis"},
        {"replay plan", split, &replay,
         "recurrence direct lowering: helicity dispatch lowering requires one matching all-flow resolved axis"},
        {"rows", {{{1}, {1}}, {{1}}, {{1}}, 1}, &union_parts,
         "recurrence direct lowering: helicity contribution support has 2 rows, expected 1"},
        {"closure never needed", {{{1}}, {{1}}, {{0}}, 1}, &union_parts, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto base = DirectRecurrencePlan::from_parts(*c.parts);
        ASSERT_TRUE(base) << base.error().message;
        const auto result = build_helicity_dispatch(*base, c.split);
        if (c.message.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(result->dispatch_group_ids().size(), 2u);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
    }
}

}  // namespace
}  // namespace corvesta::recurrence
