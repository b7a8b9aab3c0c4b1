/*
 * Checks how rows filed under (stage, executor) keys become an ordered list of executable groups.
 * Helpers build one row at a time, a test files them in the maps of a FamilyRowsByKey, and the
 * whole table is moved into group_query_family_rows. The tests then read the order of the groups,
 * the order of rows inside a group and the executor bindings. Rows carry their own copy of the
 * key, so a test that files a row must keep the two equal unless the mismatch is the point.
 */
#include "core/recurrence/on_the_fly/family/query_family_rows.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvesta::on_the_fly {
namespace {

// The middle member stays value-initialised, so groups from this helper differ by stage and
// executor alone.
FamilyGroupKey key(std::uint32_t stage, std::uint32_t executor = 0) { return {stage, {}, executor}; }

FamilyRowKeys keys(std::uint32_t stage, std::uint32_t executor = 0) {
    FamilyRowKeys k;
    k.stage = stage;
    k.executor = executor;
    return k;
}

// The destination goes into both the stored row and destination_current, which keeps the two views
// of one current in step. The executor stays 0, so two rows of one stage can differ in binding
// through the permutation alone.
BuildContributionRow contribution(std::uint32_t stage, std::uint32_t word, std::uint32_t p0, std::uint32_t p1,
                                  std::uint32_t destination, recurrence::ParentPermutation permutation = {0, 1}) {
    BuildContributionRow r;
    r.keys = keys(stage);
    r.row.contribution_word = word;
    r.row.first_parent_base = p0;
    r.row.second_parent_base = p1;
    r.row.destination_base = destination;
    r.destination_current = destination;
    r.permutation = permutation;
    return r;
}

TEST(QueryFamilyRows, GroupsComeInExecutionOrder) {
    FamilyRowsByKey rows;
    BuildSourceRow source;
    source.keys = keys(0, 4);
    rows.sources[key(0, 4)] = {source};
    rows.contributions[key(2)] = {contribution(2, 0, 0, 1, 5)};
    BuildFinalizationRow finalization;
    finalization.keys = keys(1);
    rows.finalizations[key(1)] = {finalization};
    BuildClosureRow late, early;
    late.keys = keys(3);
    early.keys = keys(0);
    rows.closures[key(3)] = {late};
    rows.closures[key(0)] = {early};
    auto groups = group_query_family_rows(std::move(rows));
    ASSERT_TRUE(groups) << groups.error().message;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> order;
    // Role numbers are 0 source, 1 contribution, 2 finalization and 3 closure, so a plain sort by
    // role would put the stage 2 contribution before the stage 1 finalization.
    for (const QueryFamilyRowGroup& g : *groups) order.emplace_back(g.role, g.stage);
    // Finalizations of stage 1 before contributions of stage 2; closures last by stage.
    EXPECT_EQ(order, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{0, 0}, {2, 1}, {1, 2}, {3, 0}, {3, 3}}));
    // Executor 4 was given to the source group alone, so finding it here shows that the key's
    // executor travels with its group.
    EXPECT_EQ((*groups)[0].executor, 4u);
    // The schedule check must accept what the grouping produces, so the two have to agree on one
    // order.
    EXPECT_TRUE(check_query_family_schedule(schedule_view(*groups)));
}

TEST(QueryFamilyRows, RowsTakeTheirRolesOrder) {
    // Two rows sharing word, parents and forms (different destinations) come
    // before a row of the same word whose tuple is unique, though its first
    // parent base is smaller.
    FamilyRowsByKey rows;
    // The input is the exact reverse of the expected result: destinations 30, 11, 10 go in and 10,
    // 11, 30 come out. Input order therefore cannot satisfy the checks by luck.
    rows.contributions[key(1)] = {contribution(1, 7, 0, 2, 30), contribution(1, 7, 5, 6, 11, {1, 0}),
                                  contribution(1, 7, 5, 6, 10)};
    BuildClosureRow c2, c0, c1;
    c2.keys = c0.keys = c1.keys = keys(2);
    c2.row.amplitude_destination = 2;
    c0.row.amplitude_destination = 0;
    c1.row.amplitude_destination = 1;
    rows.closures[key(2)] = {c2, c0, c1};
    auto groups = group_query_family_rows(std::move(rows));
    ASSERT_TRUE(groups) << groups.error().message;
    // With no sources in the table the contributions of stage 1 form group 0 and the closures of
    // stage 2 form group 1.
    const auto& contributions = std::get<std::vector<StoredContributionRow>>((*groups)[0].rows);
    ASSERT_EQ(contributions.size(), 3u);
    EXPECT_EQ(contributions[0].destination_base, 10u);
    EXPECT_EQ(contributions[1].destination_base, 11u);
    EXPECT_EQ(contributions[2].destination_base, 30u);
    // One executor key under two permutations: two bindings.
    ASSERT_EQ((*groups)[0].executor_bindings.size(), 2u);
    EXPECT_EQ((*groups)[0].executor_bindings[0].second, (recurrence::ParentPermutation{0, 1}));
    EXPECT_EQ((*groups)[0].executor_bindings[1].second, (recurrence::ParentPermutation{1, 0}));
    const auto& closures = std::get<std::vector<StoredClosureRow>>((*groups)[1].rows);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(closures[i].amplitude_destination, i);
}

TEST(QueryFamilyRows, EmptyAndInconsistentGroupsAreRefused) {
    struct Case {
        const char* name;
        void (*fill)(FamilyRowsByKey&);
        std::string message;
    };
    const Case cases[] = {
        {"empty closure", [](FamilyRowsByKey& r) { r.closures[key(0)] = {}; }, "query-family closure group is empty"},
        {"empty source", [](FamilyRowsByKey& r) { r.sources[key(0)] = {}; }, "query-family source group is empty"},
        {"row of another stage",
         [](FamilyRowsByKey& r) {
             // The first row agrees with its key and the second does not, so a check of the first
             // row alone would miss this.
             r.contributions[key(1)] = {contribution(1, 0, 0, 1, 2), contribution(2, 0, 0, 1, 3)};
         },
         "query-family contribution group key is inconsistent"},
        {"source off stage zero",
         [](FamilyRowsByKey& r) {
             // Row and map key agree on stage 1 here, so the refusal comes from the rule that
             // sources live in stage 0, not from a mismatch.
             BuildSourceRow s;
             s.keys = keys(1);
             r.sources[key(1)] = {s};
         },
         "query-family source group key is inconsistent"},
        {"finalization of another executor",
         [](FamilyRowsByKey& r) {
             BuildFinalizationRow f;
             f.keys = keys(1, 2);
             r.finalizations[key(1, 3)] = {f};
         },
         "query-family finalization group key is inconsistent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FamilyRowsByKey rows;
        c.fill(rows);
        auto groups = group_query_family_rows(std::move(rows));
        ASSERT_FALSE(groups);
        EXPECT_EQ(groups.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(groups.error().message, "on-the-fly recurrence: " + c.message);
    }
}

}  // namespace
}  // namespace corvesta::on_the_fly
