// Cutting a plan's row groups into the helicity dispatch: runs of equal
// masks, interned trimmed masks, per-helicity lists, and the whole dispatch of
// the all-flow-union fixture plan checked against its plan.
#include <functional>

#include <gtest/gtest.h>

#include "core/recurrence/direct_lowering/helicity_dispatch_lowering.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"

namespace corvesta::recurrence {
namespace {

using Role = DirectExecutorRole;
using Masks = std::vector<std::vector<std::uint64_t>>;

// Every group adds to its destination. The range start and count index the rows of the group's own
// role, so a contribution group and a closure group may both start at 0.
DirectRowGroup group(std::uint16_t stage, Role role, std::uint32_t executor, std::uint64_t start, std::uint32_t count) {
    return {stage, role, DestinationOperation::Add, executor, start, count};
}

TEST(HelicityDispatchLowering, RunsOfEqualMasksShareInternedDomains) {
    // Contributions A, A, B, A; the closure repeats B; [5] and [5, 0] are two
    // runs with one domain.
    HelicityDispatchSplit split;
    // Bit h of a mask means that resolved helicity h needs the row: 0b011 is helicities 0 and 1,
    // 0b100 is helicity 2. Rows are grouped by comparing these masks as they stand, trailing zero
    // words included.
    split.contribution_support = {{0b011}, {0b011}, {0b100}, {0b011}, {0b101}, {0b101, 0}};
    split.closure_support = {{0b100}, {0}};
    split.resolved_axis = 3;
    // The source group has no support masks and yields no split group, so the numbering of split
    // groups starts with the first contribution run.
    const std::vector<DirectRowGroup> groups = {group(0, Role::Source, 0, 0, 2), group(1, Role::Contribution, 1, 0, 4),
                                                group(2, Role::Contribution, 2, 4, 2),
                                                group(3, Role::Closure, 3, 0, 2)};
    const auto cut = cut_helicity_dispatch(groups, split);
    ASSERT_TRUE(cut) << cut.error().message;
    // Words are pooled in order of first use. The closure's 0b100 finds the domain already made
    // for contribution row 2 and adds nothing, and [5, 0] is trimmed to [5] before the lookup.
    EXPECT_EQ(cut->support_words, (std::vector<std::uint64_t>{0b011, 0b100, 0b101}));
    EXPECT_EQ(cut->support_domains,
              (std::vector<SupportDomain>{{0, 1}, {1, 1}, {2, 1}, {3, 0}}));  // the empty mask last, no words
    // The fields are stage, role, executor, first row, row count and domain. Group 1 covers rows 0
    // to 3 with masks A, A, B, A and becomes three runs: rows 0-1 in domain 0, row 2 in domain 1,
    // row 3 in domain 0 again. Runs are not joined across the gap, which keeps the row order.
    const std::vector<SplitRowGroup> expected = {
        {1, Role::Contribution, 1, 0, 2, 0}, {1, Role::Contribution, 1, 2, 1, 1}, {1, Role::Contribution, 1, 3, 1, 0},
        {2, Role::Contribution, 2, 4, 1, 2}, {2, Role::Contribution, 2, 5, 1, 2}, {3, Role::Closure, 3, 0, 1, 1},
        {3, Role::Closure, 3, 1, 1, 3}};
    EXPECT_EQ(cut->split_row_groups, expected);
    // Helicity 0: A, A, [5], [5,0]; helicity 1: A, A; helicity 2: B, the two [5] runs, the closure B.
    EXPECT_EQ(cut->dispatch_group_ids, (std::vector<std::uint32_t>{0, 2, 3, 4, 0, 2, 1, 3, 4, 5}));
    // Each entry is a helicity with the start and length of its slice of dispatch_group_ids.
    // Helicity 1 starts at 4 after the four ids of helicity 0, and helicity 2 at 4 + 2 = 6. Split
    // group 6, the closure row with an empty mask, is in no slice.
    EXPECT_EQ(cut->dispatches, (std::vector<ResolvedHelicityDispatch>{{0, 0, 4}, {1, 4, 2}, {2, 6, 4}}));
    // The row counts include rows that no helicity needs: the closure count is 2 although the
    // second closure row has an empty mask.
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
    // A split lists the contribution, finalization and closure masks and then the axis. With an
    // axis of 3 the valid bits are 0 to 2, so 0b1000 is one too high. In the last case the start
    // 2^64 - 1 plus 2 would wrap to 1, and it is reported as an overflow, not as a bounds error.
    const std::vector<Case> cases = {
        {"bit beyond the axis",
         {{{0b1000}}, {}, {}, 3},
         {group(1, Role::Contribution, 1, 0, 1)},
         "helicity support mask exceeds the resolved axis"},
        {"range beyond the rows",
         {{{1}}, {}, {}, 1},
         {group(1, Role::Contribution, 1, 0, 2)},
         "base helicity row-group range is out of bounds"},
        {"range overflow",
         {{{1}}, {}, {}, 1},
         {group(1, Role::Finalization, 1, ~std::uint64_t{0}, 2)},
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
    // One row per role, each needed by the single helicity 0, which gives the three split groups
    // and the id list 0, 1, 2 below.
    const HelicityDispatchSplit split{{{1}}, {{1}}, {{1}}, 1};
    const auto dispatch = build_helicity_dispatch(*plan, split);
    ASSERT_TRUE(dispatch) << dispatch.error().message;
    // The dispatch carries the layout digest of the plan it was cut from, which ties it to that
    // plan.
    EXPECT_EQ(dispatch->runtime_layout_digest(), plan->runtime_layout_digest());
    EXPECT_EQ(dispatch->split_row_groups().size(), 3u);
    const auto ids = dispatch->group_ids_for_helicity(0);
    ASSERT_TRUE(ids);
    EXPECT_EQ(std::vector<std::uint32_t>(ids->begin(), ids->end()), (std::vector<std::uint32_t>{0, 1, 2}));
    // Encoding and decoding must give back an equal dispatch, so a field added to the dispatch has
    // to be added to both directions.
    const auto decoded = decode_helicity_dispatch(encode_helicity_dispatch_bytes(*dispatch));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, *dispatch);

    struct Case {
        const char* name;
        HelicityDispatchSplit split;
        const DirectRecurrencePlanParts* parts;
        // An empty message marks a case that must succeed.
        std::string message;
    };
    // The cases keep pointers to these two objects, so they must be named locals that outlive the
    // table.
    const auto replay = test::topology_replay_parts();
    const auto union_parts = test::all_flow_union_parts();
    // The axis must equal the plan's helicity count, here 1, and the plan must be an all-flow
    // union; both failures share one message. The number of masks must equal the plan's rows per
    // role. A row whose mask is zero is allowed.
    const std::vector<Case> cases = {
        {"axis",
         {{{1}}, {{1}}, {{1}}, 2},
         &union_parts,
         "recurrence direct lowering: helicity dispatch lowering requires one matching all-flow resolved axis"},
        {"replay plan", split, &replay,
         "recurrence direct lowering: helicity dispatch lowering requires one matching all-flow resolved axis"},
        {"rows",
         {{{1}, {1}}, {{1}}, {{1}}, 1},
         &union_parts,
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
            // Only the contribution and the finalization are dispatched. The closure's mask is
            // zero, so the id count drops from 3 to 2.
            EXPECT_EQ(result->dispatch_group_ids().size(), 2u);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
    }
}

// A program of three currents (the third finalized as finalization 0) over
// 70 resolved helicities (two-word masks), and its support.
struct SupportWorld {
    RecurrenceProgram program;
    AllFlowHelicitySupport support;
    std::vector<LoweredContributionRow> contributions;
    std::vector<LoweredFinalizationRow> finalizations;
    std::vector<LoweredClosureRow> closures;

    // 70 helicities need two 64-bit words, and the second word uses only its low 6 bits, so the
    // full mask is ~0 followed by 0x3F. The masks are chosen to differ, so that a row reading the
    // wrong table or index gives a wrong result.
    SupportWorld() {
        program.strategy = kAllFlowUnion;
        program.retained_public_helicity_count = 70;
        program.currents.resize(3);
        program.currents[2].finalization = 0;
        support.resolved_helicity_count = 70;
        support.current_forward_support = {{~0ull, 0x3F}, {0b1111, 0}, {0b0110, 1}};
        support.current_support = {{0b0011, 0}, {0b0101, 0}, {0b0110, 1}};
        support.contribution_support = {{0b0110, 1}, {0b1000, 0}};
        support.finalization_support = {{0b0110, 1}};
        support.closure_support = {{0, 0}, {0b0010, 0x20}};
        LoweredContributionRow plain;
        // An ordinary row takes the mask of its semantic contribution, not of its position: this
        // first row refers to contribution 1 and so gets 0b1000.
        plain.contribution = 1;
        plain.result_current = 2;
        LoweredContributionRow reuse;
        // A certified-reuse row has no contribution mask of its own. It is lowered from the
        // support of its result current and the forward support of the representative current in
        // parents[0].
        reuse.row.flags = kContributionInitializes | kContributionCertifiedReuse;
        reuse.result_current = 1;  // needed for {0, 2}, copying current 0 that can be nonzero everywhere but 64+
        reuse.parents[0] = 0;
        contributions = {plain, reuse};
        LoweredFinalizationRow final;
        final.current = 2;
        finalizations = {final};
        LoweredClosureRow second, first;
        second.closure = 1;
        first.closure = 0;
        // The closure rows are stored in reverse order, so a lookup by row position instead of by
        // closure id would swap their masks.
        closures = {second, first};
    }
    Result<HelicityDispatchSplit> lower() const {
        return lower_row_helicity_support(contributions, finalizations, closures, program, support);
    }
};

TEST(RowHelicitySupport, EachRowTakesItsSemanticSupport) {
    const SupportWorld world;
    const auto split = world.lower();
    ASSERT_TRUE(split) << split.error().message;
    EXPECT_EQ(split->resolved_axis, 70u);
    // The reuse row's result current needs 0b0101, and the forward mask of current 0 covers all of
    // those bits, so nothing is removed.
    EXPECT_EQ(split->contribution_support, (Masks{{0b1000, 0}, {0b0101, 0}}));
    EXPECT_EQ(split->finalization_support, (Masks{{0b0110, 1}}));
    // The first row is closure 1, with bits 1 and 64 + 5 = 69. The second is closure 0, whose
    // empty mask stays at two words: trimming happens only when the dispatch is cut.
    EXPECT_EQ(split->closure_support, (Masks{{0b0010, 0x20}, {0, 0}}));
}

TEST(RowHelicitySupport, RefusesRowsWhoseSupportIsAbsentOrMisshapen) {
    struct Case {
        const char* name;
        std::function<void(SupportWorld&)> edit;
        std::string message;
    };
    // Each edit breaks one thing in a working world. Indices are moved to the first value past the
    // end: contribution 2 of two, current 3 of three, finalization 1 of one. An absent
    // representative has its own message, separate from one that is out of range.
    const std::vector<Case> cases = {
        {"axis", [](auto& w) { w.program.retained_public_helicity_count = 64; },
         "semantic helicity support does not match the all-flow program axis"},
        {"strategy", [](auto& w) { w.program.strategy = kTopologyReplay; },
         "semantic helicity support does not match the all-flow program axis"},
        {"contribution absent", [](auto& w) { w.contributions[0].contribution = 2; },
         "semantic contribution support is absent"},
        {"contribution width", [](auto& w) { w.support.contribution_support[1] = {8}; },
         "contribution support mask has 1 words, expected 2"},
        {"reuse result", [](auto& w) { w.contributions[1].result_current = 3; },
         "certified-reuse result current support is absent"},
        {"reuse without representative", [](auto& w) { w.contributions[1].parents[0] = kDirectAbsent; },
         "certified-reuse contribution has no representative current"},
        {"reuse representative", [](auto& w) { w.contributions[1].parents[0] = 3; },
         "certified-reuse representative current support is absent"},
        {"reuse width", [](auto& w) { w.support.current_forward_support[0].push_back(0); },
         "certified-reuse current support mask has the wrong width"},
        {"finalization current", [](auto& w) { w.finalizations[0].current = 3; }, "finalization current is absent"},
        {"not finalized", [](auto& w) { w.finalizations[0].current = 1; },
         "finalization current has no semantic finalization"},
        {"finalization absent", [](auto& w) { w.program.currents[2].finalization = 1; },
         "semantic finalization support is absent"},
        {"closure absent", [](auto& w) { w.closures[0].closure = 2; }, "semantic closure support is absent"},
        {"closure width", [](auto& w) { w.support.closure_support[0] = {}; },
         "closure support mask has 0 words, expected 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case keeps one edit from reaching the next.
        SupportWorld world;
        c.edit(world);
        const auto refused = world.lower();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(refused.error().message, "recurrence direct lowering: " + c.message);
    }
}

}  // namespace
}  // namespace corvesta::recurrence
