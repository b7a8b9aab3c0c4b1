/*
 * Feeds hand-written lists of groups to check_query_family_schedule and compares the verdict with
 * the expected message. The table covers the order of roles and stages, then empty and repeated
 * groups. Sources come first at stage 0, contribution and finalization stages may not fall, and
 * after a closure no computing group may follow.
 */
#include "core/recurrence/on_the_fly/family/query_family_schedule.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvesta::on_the_fly {
namespace {

constexpr std::uint16_t S = 0, C = 1, F = 2, X = 3;

// The defaults give one row, executor 0 and an untouched source frame key, so a case spells out
// just what it varies.
QueryFamilyScheduleGroup g(std::uint16_t role, std::uint32_t stage, std::uint32_t executor = 0,
                           std::uint64_t rows = 1) {
    QueryFamilyScheduleGroup group;
    group.role = role;
    group.stage = stage;
    group.executor = executor;
    group.row_count = rows;
    return group;
}

TEST(QueryFamilySchedule, TopologicalOrderOfStages) {
    const std::string duplicate = "query-family schedule has an empty or duplicate row group";
    const std::string sources = "query-family sources are not the first stage-zero groups";
    const std::string contribution = "query-family contribution stages are not topological";
    const std::string follows = "query-family contribution follows finalization in one stage";
    const std::string finalization = "query-family finalization stages are not topological";
    struct Case {
        const char* name;
        std::vector<QueryFamilyScheduleGroup> groups;
        std::string error;  // empty: accepted
    };
    // In the full order the closures run at stage 5 and then 2, which is accepted: closure stages
    // need no order among themselves. The contribution that follows a finalization uses executor
    // 1, so it is not caught as a duplicate first.
    const std::vector<Case> cases = {
        {"empty", {}, ""},
        {"full order", {g(S, 0), g(S, 0, 1), g(C, 1), g(C, 1, 1), g(C, 3), g(F, 3), g(X, 5), g(X, 2)}, ""},
        {"contribution first", {g(C, 0)}, ""},
        {"source after contribution", {g(C, 0), g(S, 0)}, sources},
        {"source off stage zero", {g(S, 1)}, sources},
        {"contribution after finalization", {g(C, 3), g(F, 3), g(C, 3, 1)}, follows},
        {"higher stage clears finalization", {g(F, 2), g(C, 3)}, ""},
        {"finalization below", {g(C, 2), g(F, 1)}, finalization},
        {"contribution below", {g(C, 2), g(C, 1)}, contribution},
        {"contribution after closure", {g(X, 0), g(C, 9)}, contribution},
        {"finalization after closure", {g(X, 0), g(F, 9)}, finalization},
        {"executor differs", {g(C, 1, 0), g(C, 1, 1)}, ""},
        {"same identity", {g(C, 1, 0, 1), g(C, 1, 0, 7)}, duplicate},
        {"no rows", {g(C, 1, 0, 0)}, duplicate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_query_family_schedule(c.groups);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error().message;
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().kind, CorvestaErrorKind::Integrity);
            EXPECT_EQ(checked.error().message, "on-the-fly recurrence: " + c.error);
        }
    }
    // Groups of different source frames are different groups.
    QueryFamilyScheduleGroup other = g(C, 1);
    // Role, stage and executor equal those of the first group, so without this one differing
    // element the pair would be refused as a duplicate.
    other.source_frame_key[0] = 1;
    EXPECT_TRUE(check_query_family_schedule(std::vector<QueryFamilyScheduleGroup>{g(C, 1), other}));
}

}  // namespace
}  // namespace corvesta::on_the_fly
