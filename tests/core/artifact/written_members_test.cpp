// Finding the schedule and colour-projection members among written entries.
#include <gtest/gtest.h>

#include <vector>

#include "core/artifact/written_members.hpp"

namespace corvesta::artifact {
namespace {

// Sets only the path; the other members keep the defaults of QelbinMemberEntry.
QelbinMemberEntry entry(std::string path) {
    QelbinMemberEntry e;
    e.logical_path = std::move(path);
    return e;
}

// Entry 1 differs from the wanted schedule path only by a trailing x, so a search that matched by
// prefix would stop there instead of at entry 2.
TEST(WrittenMembers, FindsEachFixedPathOnceAndAdvances) {
    const std::vector<QelbinMemberEntry> entries = {
        entry("proof/recurrence-color-projection-v1.bin"), entry("schedule/recurrence-direct-schedule-v2.binx"),
        entry("schedule/recurrence-direct-schedule-v2.bin"), entry("tail.bin")};
    std::span<const QelbinMemberEntry> cursor(entries);
    const QelbinMemberEntry* schedule = find_direct_schedule_path(cursor);
    ASSERT_EQ(schedule, &entries[2]);
    // The search moves the cursor just past its match: entries 0 to 2 are consumed, leaving
    // tail.bin.
    EXPECT_EQ(cursor.size(), 1u);
    // The projection stood before the schedule, so it is no longer ahead.
    EXPECT_EQ(find_color_projection_path(cursor), nullptr);
    // A miss uses up the cursor, so a later search on it finds nothing.
    EXPECT_TRUE(cursor.empty());

    std::span<const QelbinMemberEntry> again(entries);
    EXPECT_EQ(find_color_projection_path(again), &entries[0]);
    EXPECT_EQ(again.size(), 3u);

    // An empty span must give null for both searches.
    std::span<const QelbinMemberEntry> none;
    EXPECT_EQ(find_direct_schedule_path(none), nullptr);
    EXPECT_EQ(find_color_projection_path(none), nullptr);
}

}  // namespace
}  // namespace corvesta::artifact
