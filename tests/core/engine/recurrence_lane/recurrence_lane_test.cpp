// The lane's pure pieces: the prepared parameter workspace (defaults, then
// the projected runtime values, every entry checked before anything is
// written) and the public helicity of a replayed amplitude destination.
#include "core/engine/recurrence_lane/recurrence_lane.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvesta::recurrence_lane {
namespace {

using Pair = std::array<double, 2>;
constexpr const char* kSize = "prepared parameter workspace has the wrong size";
constexpr const char* kLayout = "runtime parameter projection is outside its prepared layout";

TEST(PreparedParameterWorkspace, ProjectsDefaultsAndRuntimeValues) {
    struct Case {
        const char* name;
        std::vector<Pair> defaults;
        std::vector<PreparedParameterProjection> projection;
        std::vector<double> values;
        std::optional<std::vector<Pair>> expected;  // none: the layout error
    };
    const Case cases[] = {
        {"empty", {}, {}, {}, std::vector<Pair>{}},
        {"projection into no slots", {}, {{0, 0, 0}}, {1.0}, std::nullopt},
        {"imaginary part keeps the real default", {{1.5, -2.0}}, {{0, 0, 1}}, {7.0}, std::vector<Pair>{{1.5, 7.0}}},
        {"later entry wins", {{0.0, 0.0}}, {{0, 0, 0}, {1, 0, 0}}, {3.0, 4.0}, std::vector<Pair>{{4.0, 0.0}}},
        {"part 2", {{0.0, 0.0}}, {{0, 0, 2}}, {1.0}, std::nullopt},
        {"target at the slot count", {{0.0, 0.0}}, {{0, 1, 0}}, {1.0}, std::nullopt},
        {"source past the values", {{0.0, 0.0}}, {{1, 0, 0}}, {1.0}, std::nullopt},
        {"values copied as they are",
         {{0.0, 0.0}, {2.0, 3.0}},
         {{0, 0, 0}},
         {std::numeric_limits<double>::infinity()},
         std::vector<Pair>{{std::numeric_limits<double>::infinity(), 0.0}, {2.0, 3.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> real(c.defaults.size(), -9.0), imaginary(c.defaults.size(), -9.0);
        const Status s = project_prepared_parameters(c.defaults, c.projection, c.values, real, imaginary);
        if (!c.expected) {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().kind, CorvestaErrorKind::Integrity);
            EXPECT_EQ(s.error().message, kLayout);
            // Nothing is written before every entry has been checked.
            for (std::size_t i = 0; i < real.size(); ++i) EXPECT_EQ(real[i], -9.0);
            continue;
        }
        ASSERT_TRUE(s.has_value()) << s.error().message;
        for (std::size_t i = 0; i < real.size(); ++i) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(real[i]), std::bit_cast<std::uint64_t>((*c.expected)[i][0]));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(imaginary[i]), std::bit_cast<std::uint64_t>((*c.expected)[i][1]));
        }
        const auto workspace = allocate_prepared_parameter_workspace(c.defaults, c.projection, c.values);
        ASSERT_TRUE(workspace.has_value());
        ASSERT_EQ(workspace->size(), c.expected->size());
        for (std::size_t i = 0; i < workspace->size(); ++i)
            EXPECT_EQ((*workspace)[i], std::complex<double>((*c.expected)[i][0], (*c.expected)[i][1]));
    }
}

TEST(PreparedParameterWorkspace, PlanesOfAnotherLengthAreRefused) {
    const std::vector<Pair> defaults{{1.0, 0.0}, {2.0, 0.0}};
    std::vector<double> two(2), one(1);
    for (const auto& [real, imaginary] : {std::pair{&one, &two}, std::pair{&two, &one}}) {
        const Status s = project_prepared_parameters(defaults, {}, {}, *real, *imaginary);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(s.error().message, kSize);
    }
}

TEST(ReplayDestinationHelicity, MapsThroughTheReplayAndThePublicTable) {
    const std::vector<std::uint32_t> map{1, 0, 5};
    const std::vector<std::uint64_t> table{7, 3};
    struct Case {
        const char* name;
        std::uint32_t resolved;
        std::optional<std::uint64_t> expected;
        const char* message;
    };
    const Case cases[] = {
        {"first", 0, 3, ""},
        {"second", 1, 7, ""},
        {"no resolved helicity", std::numeric_limits<std::uint32_t>::max(), std::nullopt,
         "topology-replay amplitude destination lacks a resolved helicity"},
        {"beyond the map", 3, std::nullopt, "recurrence amplitude destination helicity is not replay-mapped"},
        {"beyond the public table", 2, std::nullopt, "recurrence replay helicity has no public physics mapping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = map_replay_destination_helicity(map, table, c.resolved);
        if (c.expected) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, CorvestaErrorKind::Integrity);
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    // u32::MAX is refused even by a map long enough to hold it.
    std::vector<std::uint32_t> long_map;
    EXPECT_FALSE(map_replay_destination_helicity(long_map, table, std::numeric_limits<std::uint32_t>::max()).has_value());
}

}  // namespace
}  // namespace corvesta::recurrence_lane
