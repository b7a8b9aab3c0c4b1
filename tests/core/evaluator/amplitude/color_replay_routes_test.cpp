// The colour topology replay route builder: a golden replay of four physical
// groups reached from two materialised groups through two mappings is
// accepted with its routes sorted by target and its label moves zero-based;
// every single-field fault of the record is refused with its own message.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/evaluator/amplitude/color_replay_routes.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::amplitude {
namespace {

namespace gp = generic_plan;
using Pairs = std::vector<gp::LcTopologyReplayLabelPermutationManifest>;

// Group id 7 sits at position 0 and id 9 at position 1. The manifest's routes name the ids while
// the built routes hold the positions, so ids that differ from positions show whether the
// translation took place.
std::vector<CoherentAmplitudeGroup> materialized() { return {{{0, 1}, {}, 7, 1.0, 1.0}, {{2}, {}, 9, 1.0, 1.0}}; }

// Both mappings list their routes in descending target order, so the builder has to sort them. The
// second also maps label 3 to itself, which must not produce a move. The fault table edits this
// record by index: mapping 0 starts with the route from 9 to 1, mapping 1 with the route from 7 to
// 3.
gp::GenericColorTopologyReplayAmplitudeManifest golden_replay() {
    gp::GenericColorTopologyReplayAmplitudeManifest r;
    r.contract_version = 1;
    r.physical_group_count = 4;
    for (std::int64_t j = 0; j < 4; ++j)
        r.physical_groups.push_back({j, {1, -1, 1, -1}, j % 2, {1, 2}, j < 2 ? 2.0 : 1.0});
    r.mappings.push_back({{}, {{9, 1, {0.5, 0.0}}, {7, 0, {1.0, 0.0}}}});
    r.mappings.push_back({{{1, 2}, {2, 1}, {3, 3}}, {{7, 3, {-1.0, 0.0}}, {9, 2, {0.0, 1.0}}}});
    return r;
}

// The declared group count has to agree with the four physical groups, not with the two
// materialised ones.
gp::GenericColorContractionManifest golden_contraction() {
    gp::GenericColorContractionManifest c;
    c.supported = true;
    c.group_count = 4;
    for (std::int64_t j = 0; j < 4; ++j) c.entries.push_back({j, j, {1.0, 0.0}, std::nullopt, 1.0});
    c.entries.push_back({0, 1, {0.25, 0.0}, std::nullopt, 2.0});
    return c;
}

TEST(ColorReplayRoutes, GoldenReplayIsAcceptedWithSortedRoutes) {
    auto built = validate_color_topology_replay_amplitude_routes(golden_replay(), golden_contraction(), materialized());
    ASSERT_TRUE(built) << built.error().message;
    // The result is an optional inside an expected. The outer layer reports a faulty record and
    // the inner one whether there is a replay at all, hence the double dereference below.
    ASSERT_TRUE(built->has_value());
    const auto& m = **built;
    EXPECT_EQ(m.physical_group_count, 4u);
    ASSERT_EQ(m.mappings.size(), 2u);
    EXPECT_TRUE(m.mappings[0].moves.empty());
    // A built route holds the factor, the source position and the target. The manifest's route
    // from 9 to 1 with factor 0.5 becomes {0.5, 1, 1} and moves behind the route to target 0.
    EXPECT_EQ(m.mappings[0].routes, (std::vector<ColorTopologyReplayRoute>{{{1.0, 0.0}, 0, 0}, {{0.5, 0.0}, 1, 1}}));
    // One-based labels 1 to 2 and 2 to 1 become 0 to 1 and 1 to 0, and the fixed point 3 to 3 is
    // dropped.
    EXPECT_EQ(m.mappings[1].moves, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 0}}));
    EXPECT_EQ(m.mappings[1].routes, (std::vector<ColorTopologyReplayRoute>{{{0.0, 1.0}, 1, 2}, {{-1.0, 0.0}, 0, 3}}));
    EXPECT_EQ(m.physical_groups[3], (CoherentAmplitudeGroup{{3}, {1}, 3, 1.0, 1.0}));
    EXPECT_EQ(m.helicities[2], (std::vector<std::int32_t>{1, -1, 1, -1}));
    EXPECT_EQ(m.contraction.group_count, 4u);
    // The weights here are all one, although groups 0 and 1 declare a helicity weight of 2. That
    // weight therefore does not scale the total through this vector.
    EXPECT_EQ(m.unit_weights, std::vector<double>(4, 1.0));
    // No group counts as gathered after validation. The flags start at zero, and the scratch has
    // one entry for each physical group.
    EXPECT_EQ(m.materialized, std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(m.gathered.size(), 4u);

    // A missing replay record is not an error: validation succeeds and the inner optional is
    // empty.
    auto none = validate_color_topology_replay_amplitude_routes(std::nullopt, golden_contraction(), materialized());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST(ColorReplayRoutes, LabelPermutations) {
    struct Case {
        const char* name;
        Pairs pairs;
        // A null message marks an accepted case, and only then is the moves field compared.
        const char* error;  // nullptr: accepted
        std::vector<std::pair<std::uint64_t, std::uint64_t>> moves;
    };
    // The cycle is listed starting from source 3 and comes back ordered by source as 0 to 1, 1 to
    // 2, 2 to 0. In the case that is not a permutation, each label occurs once on its side, but
    // the sources {1, 2} and the targets {2, 3} are different sets. A repeated source or target
    // gets the one-to-one message even though its two sets differ as well.
    const std::vector<Case> cases = {
        {"swap and fixed point", {{1, 2}, {2, 1}, {3, 3}}, nullptr, {{0, 1}, {1, 0}}},
        {"empty is identity", {}, nullptr, {}},
        {"cycle sorted by source", {{3, 1}, {1, 2}, {2, 3}}, nullptr, {{0, 1}, {1, 2}, {2, 0}}},
        {"not a permutation", {{1, 2}, {2, 3}}, "color topology replay label permutation is not a permutation", {}},
        {"repeated source", {{1, 2}, {1, 3}}, "color topology replay label permutation is not one-to-one", {}},
        {"repeated target", {{1, 3}, {2, 3}}, "color topology replay label permutation is not one-to-one", {}},
        {"zero label", {{0, 1}}, "color topology replay label permutations use one-based labels", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto moves = check_color_topology_replay_label_permutation(c.pairs);
        if (!c.error) {
            ASSERT_TRUE(moves) << moves.error().message;
            // The comparison includes the order, so the moves must come back sorted by source.
            EXPECT_EQ(*moves, c.moves);
        } else {
            ASSERT_FALSE(moves);
            EXPECT_EQ(moves.error().kind, CorvestaErrorKind::Artifact);
            EXPECT_EQ(moves.error().message, c.error);
        }
    }
}

// Each edit changes one place in an otherwise accepted record, so the message can be traced to
// that change. The contraction is optional here so that a case can remove it altogether.
TEST(ColorReplayRoutes, RecordFaultsAreRefused) {
    using Replay = gp::GenericColorTopologyReplayAmplitudeManifest;
    using Contraction = std::optional<gp::GenericColorContractionManifest>;
    struct Case {
        const char* name;
        std::function<void(Replay&, Contraction&)> edit;
        CorvestaErrorKind kind;
        const char* message;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const auto A = CorvestaErrorKind::Artifact;
    // Five declared groups disagree with the four listed. A wrong contraction count keeps the
    // contraction check's own InvalidArgument kind, while the other cases report Artifact. A zero
    // factor is finite, so it passes the finiteness check and is refused as a broken bijection.
    // Source 7 on the first route repeats the source of the second route in that mapping. Target 0
    // in mapping 1 is already taken by mapping 0. Removing the last route of mapping 1 leaves
    // group 2 without a source.
    const std::vector<Case> cases = {
        {"version", [](Replay& r, Contraction&) { r.contract_version = 2; }, A,
         "color topology replay amplitude gather has an invalid header"},
        {"group count", [](Replay& r, Contraction&) { r.physical_group_count = 5; }, A,
         "color topology replay amplitude gather has an invalid header"},
        {"no mappings", [](Replay& r, Contraction&) { r.mappings.clear(); }, A,
         "color topology replay amplitude gather has an invalid header"},
        {"group id not its position", [](Replay& r, Contraction&) { r.physical_groups[2].group_id = 3; }, A,
         "color topology replay physical coherent-group metadata is invalid"},
        {"negative sector", [](Replay& r, Contraction&) { r.physical_groups[0].color_sector_id = -1; }, A,
         "color topology replay physical coherent-group metadata is invalid"},
        {"empty colour word", [](Replay& r, Contraction&) { r.physical_groups[1].color_word.clear(); }, A,
         "color topology replay physical coherent-group metadata is invalid"},
        {"no helicities", [](Replay& r, Contraction&) { r.physical_groups[1].helicities.clear(); }, A,
         "color topology replay physical coherent-group metadata is invalid"},
        {"zero weight", [](Replay& r, Contraction&) { r.physical_groups[3].helicity_weight = 0.0; }, A,
         "color topology replay physical coherent-group metadata is invalid"},
        {"negative weight", [](Replay& r, Contraction&) { r.physical_groups[3].helicity_weight = -1.0; }, A,
         "color topology replay physical coherent-group metadata is invalid"},
        {"infinite weight", [inf](Replay& r, Contraction&) { r.physical_groups[3].helicity_weight = inf; }, A,
         "color topology replay physical coherent-group metadata is invalid"},
        {"no contraction", [](Replay&, Contraction& c) { c.reset(); }, A,
         "color topology replay requires a complete NLC/full color contraction"},
        {"contraction errors pass through", [](Replay&, Contraction& c) { c->group_count = 3; },
         CorvestaErrorKind::InvalidArgument, "colour contraction declares 3 groups but runtime has 4 coherent groups"},
        {"bad label", [](Replay& r, Contraction&) { r.mappings[1].label_permutation[0].sector_label = 0; }, A,
         "color topology replay label permutations use one-based labels"},
        {"mapping without routes", [](Replay& r, Contraction&) { r.mappings[1].group_routes.clear(); }, A,
         "color topology replay mapping contains no amplitude routes"},
        {"unknown source", [](Replay& r, Contraction&) { r.mappings[0].group_routes[0].source_group_id = 8; }, A,
         "color topology replay route names an unknown materialized group"},
        {"negative target", [](Replay& r, Contraction&) { r.mappings[0].group_routes[0].target_group_id = -1; }, A,
         "color topology replay route names an unknown physical group"},
        {"target past the groups", [](Replay& r, Contraction&) { r.mappings[0].group_routes[0].target_group_id = 4; },
         A, "color topology replay route names an unknown physical group"},
        {"one-component factor", [](Replay& r, Contraction&) { r.mappings[0].group_routes[0].factor = {1.0}; }, A,
         "color topology replay amplitude factor must be finite complex data"},
        {"NaN factor", [](Replay& r, Contraction&) { r.mappings[0].group_routes[0].factor[1] = std::nan(""); }, A,
         "color topology replay amplitude factor must be finite complex data"},
        {"zero factor", [](Replay& r, Contraction&) { r.mappings[0].group_routes[0].factor = {0.0, 0.0}; }, A,
         "color topology replay amplitude routes are not a bijection"},
        {"source used twice in a mapping",
         [](Replay& r, Contraction&) { r.mappings[0].group_routes[0].source_group_id = 7; }, A,
         "color topology replay amplitude routes are not a bijection"},
        {"target covered by an earlier mapping",
         [](Replay& r, Contraction&) { r.mappings[1].group_routes[0].target_group_id = 0; }, A,
         "color topology replay amplitude routes are not a bijection"},
        {"uncovered group", [](Replay& r, Contraction&) { r.mappings[1].group_routes.pop_back(); }, A,
         "color topology replay amplitude routes do not cover every physical group"},
    };
    test_support::expect_refusals(cases, [](const auto& c) {
        // The golden records are rebuilt for each case, so no edit carries over to the next.
        Replay r = golden_replay();
        Contraction k = golden_contraction();
        c.edit(r, k);
        return validate_color_topology_replay_amplitude_routes(r, k, materialized());
    });
    // Materialised groups repeating an id cannot be told apart by a route.
    auto twice = materialized();
    // Both groups now answer to id 7. The replay and the contraction stay golden, so the repeated
    // id is the fault that gets reported, although the routes from source 9 no longer have a group
    // either.
    twice[1].id = 7;
    auto built = validate_color_topology_replay_amplitude_routes(golden_replay(), golden_contraction(), twice);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, "color topology replay materialized coherent-group ids are not unique");
}

}  // namespace
}  // namespace corvesta::amplitude
