/*
 * Reads table and record types, whose names and columns are declared as string literals, through a
 * fake storage that hands back fixed constants. The type of the output argument picks which lookup
 * overload runs: a span for a table column, a plain reference for a record field. The storage logs
 * its requests, so the tests can check both the values returned and what was asked.
 */
#include "core/foundations/column_views.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvesta {
namespace {

using LineIds = OneColumnTable<"rule_lineages", std::uint32_t, "line_id">;
using SharedPool = OneColumnView<std::int32_t, "value">;
using FlowValues = NamedTable<SharedPool, "flavour_flow_values">;
using Metadata = OneColumnRecord<"metadata", std::uint32_t, "normalization_ir_id">;

constexpr std::array<std::uint32_t, 3> kU32s{7, 8, 9};
constexpr std::array<std::int32_t, 2> kI32s{-4, 5};

// A storage of two columns: what a lookup was asked for, in order, and the
// fault of a column it does not hold.
struct Storage {
    std::vector<std::string> asked;
    Status operator()(std::string_view column, std::span<const std::uint32_t>& values, std::uint64_t per_row) {
        // Logged before the column is checked, so a refused lookup still leaves its entry; the
        // fault test relies on that.
        asked.push_back(std::string(column) + "/" + std::to_string(per_row));
        if (column != "line_id") return fail_integrity(std::string("no column ") + std::string(column));
        values = kU32s;
        return {};
    }
    Status operator()(std::string_view column, std::span<const std::int32_t>& values, std::uint64_t per_row) {
        asked.push_back(std::string(column) + "/" + std::to_string(per_row));
        values = kI32s;
        return {};
    }
    Status operator()(std::string_view column, std::uint32_t& value, std::uint64_t per_row) {
        asked.push_back(std::string(column) + "/" + std::to_string(per_row));
        value = 42;
        return {};
    }
};

// The declared names go to the lookup byte for byte (no terminator of the
// literal), the values land in `value` and a view keeps its row count.
TEST(ColumnViews, OneColumnTablesNameTheirTableAndColumn) {
    static_assert(table_column_count<LineIds>() == 1 && table_column_count<Metadata>() == 1);
    EXPECT_EQ(LineIds::name, "rule_lineages");
    EXPECT_EQ(FlowValues::name, "flavour_flow_values");
    EXPECT_EQ(Metadata::name, "metadata");

    Storage s;
    // The row count passed in matches the three constants behind this overload, and the second
    // read likewise passes 2 for its two.
    const auto lines = read_table_view<LineIds>(3, s);
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(lines->rows, 3u);
    EXPECT_EQ(std::vector(lines->value.begin(), lines->value.end()),
              std::vector<std::uint32_t>(kU32s.begin(), kU32s.end()));
    const auto flows = read_table_view<FlowValues>(2, s);
    ASSERT_TRUE(flows.has_value());
    // Comparing addresses, not values, shows that the view points into the storage's own array
    // without copying it.
    EXPECT_EQ(flows->value.data(), kI32s.data());
    const auto metadata = read_table_view<Metadata>(1, s);
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->value, 42u);
    // One storage serves all three reads, so the log also fixes their order.
    EXPECT_EQ(s.asked, (std::vector<std::string>{"line_id/1", "value/1", "normalization_ir_id/1"}));
    const LineIds shape{};
    EXPECT_EQ(table_column_name(shape, shape.value).name, "line_id");
}

// The table name is the same as before but the column differs, so the refusal rests on the column
// alone; its message must come through unchanged, after a single request.
TEST(ColumnViews, OneColumnTableReportsTheLookupsFault) {
    using Other = OneColumnTable<"rule_lineages", std::uint32_t, "lineage">;
    Storage s;
    const auto read = read_table_view<Other>(3, s);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "no column lineage");
    EXPECT_EQ(s.asked, std::vector<std::string>{"lineage/1"});
}

}  // namespace
}  // namespace corvesta
