// The accumulation step every lane's LC topology replay shares: the
// representative's values of K mappings carried into the targets through
// each mapping's routes, and its shape and route checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/lc_replay_contract.hpp"

namespace corvesta::engine {
namespace {

using Routes = std::vector<std::vector<physics::LcReplaySelectionEntry>>;

// Two points, two mappings, a = 2 source and b = 3 target components:
// value (mapping g, point p, source s) = 100 g + 10 p + s + 1.
ResolvedLaneValues representative() {
    // The shape the step under test accepts for K = 2 mappings of 2 points each: 2 helicities
    // times 1 colour give 2 components, and 4 points times 2 components give 8 values. The refusal
    // rows each start from this set and spoil one part of it.
    ResolvedLaneValues r;
    r.helicity_indices = {0, 1};
    r.color_indices = {0};
    // Counts points over all mappings, 2 x 2, not the points of a single mapping.
    r.point_count = 4;
    // The mapping runs slowest and the source component fastest, so (g, p, s) sits at index 4 g +
    // 2 p + s; g = 1, p = 0, s = 0 is index 4 with value 101.
    for (int g = 0; g < 2; ++g)
        for (int p = 0; p < 2; ++p)
            for (int s = 0; s < 2; ++s) r.values.push_back(100.0 * g + 10.0 * p + s + 1);
    return r;
}

TEST(LcReplayResults, EveryMappingsRoutesAddIntoTheirTargets) {
    // Mapping 0 carries source 1 onto target 2 and source 0 onto target 0;
    // mapping 1 carries source 0, halved, onto target 2 as well.
    const Routes routes{{{1, 2, 1.0}, {0, 0, 1.0}}, {{0, 2, 0.5}}};
    // Starts at zero because results are added to what the target holds; point p, target t is at 3
    // p + t.
    std::vector<double> target(2 * 3, 0.0);
    ASSERT_TRUE(check_lc_replay_results(target, 2, representative(), routes, 2, 3));
    // Point 0, target 2 gets 2 from mapping 0 and half of 101 from mapping 1, 52.5 in all; point 1
    // gets 12 + 55.5 = 67.5. Target 1 has no route and stays 0.
    EXPECT_EQ(target, (std::vector<double>{1.0, 0.0, 2.0 + 0.5 * 101.0, 11.0, 0.0, 12.0 + 0.5 * 111.0}));
}

TEST(LcReplayResults, Refusals) {
    const Routes routes{{{0, 0, 1.0}}, {{1, 1, 1.0}}};
    ResolvedLaneValues short_points = representative();
    short_points.point_count = 3;
    ResolvedLaneValues short_values = representative();
    short_values.values.pop_back();
    // Two colours make 4 components where the call announces 2 sources.
    ResolvedLaneValues other_components = representative();
    other_components.color_indices = {0, 1};
    const struct Row {
        const char* name;
        ResolvedLaneValues values;
        Routes routes;
        // The target length is given separately, so that a row can disagree with points x targets
        // (5 against 6) and the overflow rows never allocate a huge buffer.
        std::uint64_t points, sources, targets, target_length;
        CorvestaErrorKind kind;
        std::string message;
    } rows[] = {
        {"a point short", short_points, routes, 2, 2, 3, 6, CorvestaErrorKind::InvalidArgument,
         "materialized LC topology replay result has an inconsistent resolved shape"},
        {"a value short", short_values, routes, 2, 2, 3, 6, CorvestaErrorKind::InvalidArgument,
         "materialized LC topology replay result has an inconsistent resolved shape"},
        {"other components", other_components, routes, 2, 2, 3, 6, CorvestaErrorKind::InvalidArgument,
         "materialized LC topology replay result has an inconsistent resolved shape"},
        {"target of another shape", representative(), routes, 2, 2, 3, 5, CorvestaErrorKind::InvalidArgument,
         "LC topology replay target has an inconsistent resolved shape"},
        {"points overflow", representative(), routes, UINT64_MAX, 2, 3, 6, CorvestaErrorKind::InvalidArgument,
         "LC topology replay point count overflowed"},
        {"shape overflows", representative(), routes, 2, UINT64_MAX, 3, 6, CorvestaErrorKind::InvalidArgument,
         "LC topology replay resolved shape overflowed"},
        {"route onto the target count",
         representative(),
         {{{0, 3, 1.0}}, {}},
         2,
         2,
         3,
         6,
         CorvestaErrorKind::Integrity,
         "LC topology replay selected route is out of bounds"},
        {"route from the source count",
         representative(),
         {{}, {{2, 0, 1.0}}},
         2,
         2,
         3,
         6,
         CorvestaErrorKind::Integrity,
         "LC topology replay selected route is out of bounds"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<double> target(row.target_length, 0.0);
        const Status s = check_lc_replay_results(target, row.points, row.values, row.routes, row.sources, row.targets);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, row.kind);
        EXPECT_EQ(s.error().message, row.message);
    }
    // What was added before an out-of-bounds route stays.
    std::vector<double> target(6, 0.0);
    // Target 5 would still fall inside the six-element buffer, but the limit is the 3 targets of
    // one point; without that check the value would land in another point's row.
    const Routes late{{{0, 1, 1.0}}, {{0, 5, 1.0}}};
    ASSERT_FALSE(check_lc_replay_results(target, 2, representative(), late, 2, 3));
    EXPECT_EQ(target, (std::vector<double>{0.0, 1.0, 0.0, 0.0, 11.0, 0.0}));
}

TEST(LcReplayResults, MappingsPerRunFillUpTo2048Points) {
    // The chunk is 2048 divided by the points, rounded down and at least 1: 1000 points give 2,
    // 3000 give 1, and zero points also give 1 instead of a division by zero.
    for (const auto& [points, chunk] :
         {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {1, 2048}, {1000, 2}, {2048, 1}, {3000, 1}})
        EXPECT_EQ(lc_replay_chunk(points), chunk) << points;
}

}  // namespace
}  // namespace corvesta::engine
