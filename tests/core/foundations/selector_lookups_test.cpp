// The lookups other lanes make element by element: each known key gives its
// value, each absent key its own kind and text, and the fixed-width rows
// stop at the last whole row.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/foundations/selector_lookups.hpp"

namespace corvesta {
namespace {

// The ASSERT stops the helper before error() is called on a result that holds a value. It returns
// from this helper only, so the calling test carries on with its next check.
void expect_refused(const auto& result, CorvestaErrorKind kind, std::string_view message) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, kind);
    EXPECT_EQ(result.error().message, message);
}

TEST(SelectorLookups, NamedIdsResolveByExactBytes) {
    // std::less<> lets this map be searched with a string view directly, while the plain map below
    // compares std::string keys; the lookup must work with both.
    const std::map<std::string, std::uint64_t, std::less<>> transparent{{"h:+1,-1", 3}, {"h:-1,+1", 7}};
    const std::map<std::string, std::size_t> plain{{"c0", 0}, {"c1", 1}};
    EXPECT_EQ(resolve_named_id(transparent, "h:-1,+1", "helicity").value(), 7u);
    EXPECT_EQ(resolve_named_id(plain, "c1", "color component").value(), 1u);
    expect_refused(resolve_named_id(transparent, "h:+1,+1", "helicity"), CorvestaErrorKind::Selector,
                   "unknown resolved helicity id h:+1,+1");
    // No trimming or case folding: a near miss is unknown.
    expect_refused(resolve_named_id(plain, "C1", "color component"), CorvestaErrorKind::Selector,
                   "unknown resolved color component id C1");
    // The refused key appears in the message exactly as given, trailing space included.
    expect_refused(resolve_named_id(plain, "c1 ", "color component"), CorvestaErrorKind::Selector,
                   "unknown resolved color component id c1 ");
}

// The lookup takes two steps, from colour name to colour number and from that number to sector,
// and each step has its own refusal.
TEST(SelectorLookups, ReplayedColoursReachTheirSectors) {
    const std::map<std::string, std::uint64_t> colors{{"flow:1,2,3", 4}, {"flow:1,3,2", 5}};
    // Colour 5 is left out on purpose: "flow:1,3,2" passes the first map and fails in this one,
    // while "flow:2,1,3" already fails in the first.
    const std::map<std::uint64_t, std::uint64_t> sectors{{4, 0}};
    // Sector 0 is a real result, so a found zero must not be taken for a missing sector.
    EXPECT_EQ(replay_selected_color_sector(colors, sectors, "flow:1,2,3").value(), 0u);
    EXPECT_EQ(replay_flow_color_sector(colors, sectors, "flow:1,2,3").value(), 0u);
    // The two functions word an unknown colour alike but a missing sector differently, so each row
    // carries both texts.
    const struct {
        std::string_view id, selected, flow;
    } refusals[] = {
        {"flow:2,1,3", "LC topology replay selected unknown materialized color flow:2,1,3",
         "LC topology replay selected unknown materialized color flow:2,1,3"},
        {"flow:1,3,2", "LC topology replay has no materialized sector for color flow:1,3,2",
         "LC topology replay color flow:1,3,2 has no materialized sector"},
    };
    for (const auto& r : refusals) {
        expect_refused(replay_selected_color_sector(colors, sectors, r.id), CorvestaErrorKind::Integrity, r.selected);
        expect_refused(replay_flow_color_sector(colors, sectors, r.id), CorvestaErrorKind::Integrity, r.flow);
    }
    // The replay numbers its sectors with signed ids: a negative one comes
    // back as itself, not wrapped through an unsigned value.
    const std::map<std::uint64_t, std::int64_t> signed_sectors{{4, -3}, {5, 2}};
    EXPECT_EQ(replay_flow_color_sector(colors, signed_sectors, "flow:1,2,3").value(), -3);
    EXPECT_EQ(replay_selected_color_sector(colors, signed_sectors, "flow:1,3,2").value(), 2);
}

TEST(SelectorLookups, ScheduleRecordsByIdentifier) {
    // A type local to the test: the lookup knows nothing of the record and reads it through the
    // callable passed in.
    struct Metadata {
        std::uint64_t slot;
    };
    const std::map<std::uint64_t, Metadata> metadata{{2, {11}}};
    const auto slot = [](const Metadata& m) { return m.slot; };
    EXPECT_EQ(schedule_source_metadata(metadata, 0, 2, slot).value(), 11u);
    // The schedule number 0 and the source number 1 both appear in the message, in that order.
    expect_refused(schedule_source_metadata(metadata, 0, 1, slot), CorvestaErrorKind::Artifact,
                   "helicity selector schedule 0 references source current 1 without source metadata");

    const std::map<std::uint64_t, std::string> schedules{{0, "zero"}};
    const auto found = compiled_color_schedule(schedules, 0);
    // Must stay an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(found.has_value());
    // The result holds a pointer into the map, so it is valid only as long as that map entry
    // exists.
    EXPECT_EQ(*found, &schedules.at(0));  // by reference, not a copy
    expect_refused(compiled_color_schedule(schedules, 8), CorvestaErrorKind::Integrity,
                   "compiled Direct-Arena colour schedule 8 is missing");
}

TEST(SelectorLookups, FixedWidthRowsEndAtTheLastWholeRow) {
    // Six little-endian i32: 1, -1, 2^31 - 1, -2^31, 0x01020304, 0.
    const std::vector<std::uint8_t> bytes{1, 0, 0, 0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F,
                                          0, 0, 0, 0x80, 4,    3,    2,    1,    0,    0,    0,    0};
    // A row takes 4 * width bytes. From 20 bytes at width 3 one row of 12 is read and 8 bytes stay
    // unread. Width 7 needs 28 bytes, more than the 24 there are. Width 0 must yield no row, or
    // the loop below would never end. The smallest i32 is written as a subtraction because
    // 2147483648 does not fit an int.
    const struct {
        std::size_t size, width;
        std::vector<std::vector<std::int32_t>> rows;
        std::size_t left;
    } cases[] = {
        {24, 3, {{1, -1, 2147483647}, {-2147483647 - 1, 0x01020304, 0}}, 0},
        {20, 3, {{1, -1, 2147483647}}, 8},
        {3, 1, {}, 3},
        {24, 0, {}, 24},
        {24, 7, {}, 24},
    };
    for (const auto& c : cases) {
        ByteCursor section(std::span<const std::uint8_t>(bytes.data(), c.size), "fixed-width rows");
        std::vector<std::vector<std::int32_t>> rows;
        while (auto row = next_fixed_width_row(section, c.width)) rows.push_back(std::move(*row));
        EXPECT_EQ(rows, c.rows) << c.size << " bytes, width " << c.width;
        // A refused row must consume nothing: the cursor stays at the end of the last whole row.
        EXPECT_EQ(section.remaining(), c.left) << c.size << " bytes, width " << c.width;
    }
    // Every cut of the section and every width: whole rows only, each row
    // the bytes it covers, never a read past the cut.
    for (std::size_t size = 0; size <= bytes.size(); ++size)
        for (std::size_t width = 1; width <= 7; ++width) {
            ByteCursor section(std::span<const std::uint8_t>(bytes.data(), size), "fixed-width rows");
            std::size_t count = 0;
            while (auto row = next_fixed_width_row(section, width)) {
                // Checked before the row is indexed, so a short row ends the test instead of being
                // read past its end.
                ASSERT_EQ(row->size(), width);
                for (std::size_t k = 0; k < width; ++k) {
                    std::int32_t expected = 0;
                    // The rows read so far locate the value: at width 3, the first value of the
                    // second row starts at byte 4 * (1 * 3 + 0) = 12, which holds -2^31. memcpy
                    // needs no alignment but uses the host's byte order, so the comparison assumes
                    // a little-endian host.
                    std::memcpy(&expected, bytes.data() + 4 * (count * width + k), 4);
                    EXPECT_EQ((*row)[k], expected);
                }
                ++count;
            }
            // Integer division drops the partial row: 20 bytes at width 2 give 20 / 8 = 2 rows,
            // with 4 bytes remaining.
            EXPECT_EQ(count, size / (4 * width)) << size << " bytes, width " << width;
            EXPECT_EQ(section.remaining(), size - 4 * width * count) << size << " bytes, width " << width;
        }
}

}  // namespace
}  // namespace corvesta
