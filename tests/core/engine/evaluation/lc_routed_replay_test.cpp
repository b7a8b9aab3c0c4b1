// The routed reduction of the LC topology replay on the compiled
// Direct-Arena of e+ e- > mu+ mu- (sixteen helicities, one contracted
// colour): with one route per source it gives the resolved reduction's
// values bit for bit, whatever the tile size; routes add in order; and the
// refusals of its checks, each before anything of the failing tile is added.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/engine/evaluation/compiled_direct_arena.hpp"
#include "core/engine/evaluation/lc_routed_replay.hpp"
#include "core/evaluator/amplitude/resolved_amplitudes.hpp"
#include "core/physics/physics_json.hpp"
#include "core/physics/resolved_physics.hpp"
#include "tests/core/engine/evaluation/compiled_test_support.hpp"

namespace corvesta::evaluation {
namespace {

// Built on the first call and kept for the rest of the run, so the arenas loaded by the tests
// share one build. The empty result of a missing C compiler is kept as well, and SetUp takes it as
// the sign to skip.
const std::vector<std::uint8_t>& kernels() {
    static const std::vector<std::uint8_t> bytes =
        compile_generated_kernels("ee_mumu_routed", "ee_mumu kernels plane_arena");
    return bytes;
}

// Serves the library from the bytes in memory, for one path alone. Another path is an artifact
// error, so a manifest that names a different library fails the load instead of quietly running
// these kernels.
evaluator::NativeLibraryLoader libraries() {
    return [](std::string_view path) -> Result<std::shared_ptr<evaluator::NativeEvaluatorLibrary>> {
        if (path != "kernels/ee_mumu.so") return std::unexpected(CorvestaError::artifact("unexpected library path"));
        return evaluator::load_native_library_snapshot(kernels(), "ee_mumu.so");
    };
}

evaluator::ApplicationPayloadLoader states() {
    return [](std::string_view path) -> Result<evaluator::ApplicationPayload> {
        // The text is made from the path itself, without its first six and last four characters:
        // of a path of 15 characters, those at 6 to 10 remain. The path needs at least ten
        // characters, or the unsigned count wraps around.
        std::string text = "evaluator state of " + std::string(path.substr(6, path.size() - 10)) + "\n";
        return evaluator::ApplicationPayload{std::vector<std::uint8_t>(text.begin(), text.end()), std::string(path)};
    };
}

class RoutedReplay : public ::testing::Test {
protected:
    // The skip comes first, as no arena can be loaded without the kernels. The parsed record is
    // moved into the resolver and is not used again.
    void SetUp() override {
        if (kernels().empty()) GTEST_SKIP() << "no C compiler";
        auto record = physics::read_process_physics_json(generator("physics"));
        ASSERT_TRUE(record) << record.error().to_string();
        auto resolved = physics::resolve_physics(std::move(*record));
        ASSERT_TRUE(resolved) << resolved.error().message;
        physics_ = std::move(*resolved);
        // Five points are no multiple of 2 and fewer than 8, so the tile sizes 1, 2 and 8 of the
        // tests give full tiles, a short last one, and one wider than the whole batch.
        for (double c : {-0.8, -0.1, 0.35, 0.9, 0.6}) events_.push_back(event(91.2, c, 0.4));
        momenta_ = flat(events_);
    }

    // Each call loads an arena of its own, so its counters start independent of other tests and
    // table rows. A manifest that does not parse is passed on as an artifact error.
    Result<CompiledDirectArena> arena(std::uint32_t tile) {
        auto m = manifest_records::read_execution_manifest_document(generator("ee_mumu plane_arena"));
        if (!m) return std::unexpected(CorvestaError::artifact(m.error().to_string()));
        return load_compiled_direct_arena(*m, libraries(), states(), tile);
    }

    // Dereferenced without a check: SetUp has filled momenta_ with 5 events of 4 legs and 4
    // components, 80 numbers.
    engine::MomentumBatch batch() const {
        return *engine::MomentumBatch::flat(momenta_, events_.size(), 4, std::nullopt);
    }

    physics::ResolvedPhysics physics_;
    std::vector<Momenta> events_;
    std::vector<double> momenta_;
};

// Source s onto target s, weight 1: the resolved values themselves.
std::vector<ReplayRoute> identity_routes(std::uint64_t n) {
    std::vector<ReplayRoute> routes;
    for (std::uint64_t s = 0; s < n; ++s) routes.push_back({s, s, 1.0});
    return routes;
}

TEST_F(RoutedReplay, OneRoutePerSourceGivesTheResolvedValuesBitForBit) {
    const std::uint64_t n = events_.size(), sources = 16;
    // Filled by the first tile size and compared with the later ones, so the resolved values are
    // also held equal across tile sizes.
    std::vector<double> expected;
    for (const std::uint32_t tile : {1u, 2u, 8u}) {
        SCOPED_TRACE(tile);
        auto a = arena(tile);
        ASSERT_TRUE(a) << a.error().message;
        // The resolved reduction below receives the reducer but no momenta, so the arena has to be
        // run on the batch before it.
        ASSERT_TRUE(run_direct_arena(*a, batch()));
        auto resolved = amplitude::evaluate_resolved_amplitudes(a->inputs.normalization_factor, a->reducer, n, physics_,
                                                                std::nullopt, std::nullopt);
        ASSERT_TRUE(resolved) << resolved.error().message;
        if (expected.empty()) expected = resolved->values;
        EXPECT_EQ(resolved->values, expected);
        // One row of 16 targets per point. The routed reduction adds to what is there, so the
        // buffer must start at zero for the sums to equal the resolved values.
        std::vector<double> out(n * sources, 0.0);
        RoutedReductionScratch scratch;
        const auto routes = identity_routes(sources);
        const Status ran =
            evaluate_direct_arena_routed(*a, &physics_, a->inputs.normalization_factor, batch(), nullptr, nullptr,
                                         std::nullopt, routes, sources, sources, n, out, scratch);
        ASSERT_TRUE(ran) << ran.error().message;
        EXPECT_EQ(out, expected);
    }
}

TEST_F(RoutedReplay, SelectedSourcesAndRoutesThatShareATargetAddInOrder) {
    auto a = arena(2);
    ASSERT_TRUE(a) << a.error().message;
    const std::uint64_t n = events_.size();
    ASSERT_TRUE(run_direct_arena(*a, batch()));
    // Routes number the sources by their place in the selection, not by helicity index: these two
    // are sources 0 and 1, not 3 and 9.
    const std::set<std::string> helicities{physics_.physics.helicities[3].id, physics_.physics.helicities[9].id};
    auto resolved = amplitude::evaluate_resolved_amplitudes(a->inputs.normalization_factor, a->reducer, n, physics_,
                                                            helicities, std::nullopt);
    ASSERT_TRUE(resolved) << resolved.error().message;
    // Both selected helicities into target 1, the second one also, halved,
    // into target 0; target 2 receives nothing.
    const std::vector<ReplayRoute> routes{{0, 1, 1.0}, {1, 1, 1.0}, {1, 0, 0.5}};
    std::vector<double> out(n * 3, 0.0);
    RoutedReductionScratch scratch;
    const Status ran = evaluate_direct_arena_routed(*a, &physics_, a->inputs.normalization_factor, batch(), &helicities,
                                                    nullptr, std::nullopt, routes, 2, 3, n, out, scratch);
    ASSERT_TRUE(ran) << ran.error().message;
    for (std::uint64_t p = 0; p < n; ++p) {
        const double h3 = resolved->values[2 * p], h9 = resolved->values[2 * p + 1];
        // Written out in route order from the zero start, because floating-point sums depend on
        // their order and the comparison is exact. With h3 = 2 and h9 = 4, target 1 holds 6,
        // target 0 holds 2 and target 2 stays 0.
        EXPECT_EQ(out[3 * p + 1], (0.0 + 1.0 * h3) + 1.0 * h9) << p;
        EXPECT_EQ(out[3 * p], 0.5 * h9) << p;
        EXPECT_EQ(out[3 * p + 2], 0.0) << p;
    }
    // Target 1 of the first point: without this check, amplitudes that were all zero would satisfy
    // every equality above.
    EXPECT_GT(out[1], 0.0);
}

TEST_F(RoutedReplay, Refusals) {
    const std::uint64_t n = events_.size();
    const auto routes = identity_routes(16);
    const std::set<std::string> unknown{"h?"};
    // Each row departs from a valid call in one respect. The row with 15 sources has no routes, so
    // that no route can be refused in place of the count.
    const struct Row {
        const char* name;
        bool physics;
        std::vector<ReplayRoute> routes;
        std::uint64_t sources, targets, points;
        const std::set<std::string>* helicities;
        CorvestaErrorKind kind;
        std::string message;
    } rows[] = {
        {"no physics", false, routes, 16, 16, n, nullptr, CorvestaErrorKind::Artifact,
         "schema-v3 artifact is missing resolved physics metadata; regenerate it with pyVoranTel 0.1.0 or newer"},
        {"output of another shape", true, routes, 16, 16, n + 1, nullptr, CorvestaErrorKind::InvalidArgument,
         "routed target components have an inconsistent shape"},
        {"source count of another selection",
         true,
         {},
         15,
         16,
         n,
         nullptr,
         CorvestaErrorKind::Integrity,
         "topology replay source has 15 components, expected 16"},
        {"route from beyond the sources",
         true,
         {{16, 0, 1.0}},
         16,
         16,
         n,
         nullptr,
         CorvestaErrorKind::Integrity,
         "LC topology replay selected route is out of bounds"},
        {"route onto beyond the targets",
         true,
         {{0, 16, 1.0}},
         16,
         16,
         n,
         nullptr,
         CorvestaErrorKind::Integrity,
         "LC topology replay selected route is out of bounds"},
        {"unknown helicity", true, routes, 16, 16, n, &unknown, CorvestaErrorKind::Selector,
         "unknown resolved helicity id \"h?\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto a = arena(1);
        ASSERT_TRUE(a) << a.error().message;
        // Sized by the real n, whatever the row claims: the row of n + 1 points declares 96 values
        // over a buffer of 80. The 7.0 is a marker that any added value would show up against.
        std::vector<double> out(n * row.targets, 7.0);
        RoutedReductionScratch scratch;
        const Status ran =
            evaluate_direct_arena_routed(*a, row.physics ? &physics_ : nullptr, 1.0, batch(), row.helicities, nullptr,
                                         std::nullopt, row.routes, row.sources, row.targets, row.points, out, scratch);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().kind, row.kind);
        EXPECT_EQ(ran.error().message, row.message);
        EXPECT_EQ(out, std::vector<double>(n * row.targets, 7.0));
    }
    // An empty route list adds nothing, and a batch of no point runs nothing.
    auto a = arena(1);
    ASSERT_TRUE(a) << a.error().message;
    std::vector<double> out(n * 16, 7.0);
    RoutedReductionScratch scratch;
    ASSERT_TRUE(evaluate_direct_arena_routed(*a, &physics_, 1.0, batch(), nullptr, nullptr, std::nullopt, {}, 16, 16, n,
                                             out, scratch));
    EXPECT_EQ(out, std::vector<double>(n * 16, 7.0));
    // Read after the run with no routes, so that only the empty batch could still change it.
    const std::uint64_t tiles = a->counters.tiles;
    const std::vector<double> none;
    auto empty = engine::MomentumBatch::flat(none, 0, 4, std::nullopt);
    // A batch of no point may itself be refused, in which case there is nothing to run.
    if (empty) {
        std::vector<double> nothing;
        ASSERT_TRUE(evaluate_direct_arena_routed(*a, &physics_, 1.0, *empty, nullptr, nullptr, std::nullopt, routes, 16,
                                                 16, 0, nothing, scratch));
        EXPECT_EQ(a->counters.tiles, tiles);
    }
}

TEST(SelectionLookup, DirectForOneIndexTableForMore) {
    // Storage handed to every build in turn. The check that one index leaves it empty comes before
    // the build of several, which is the one that needs a table.
    std::vector<SelectionLookupEntry> table;
    const std::vector<std::uint64_t> none, one{4}, several{5, 2, 7, 2};
    auto empty = build_selection_lookup(none, 8, table);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->position(0), std::nullopt);
    auto single = build_selection_lookup(one, 8, table);
    ASSERT_TRUE(single);
    EXPECT_TRUE(table.empty());  // no table for one index
    EXPECT_EQ(single->position(4), std::optional<std::uint64_t>(0));
    EXPECT_EQ(single->position(3), std::nullopt);
    // An index far beyond the domain of 8 has no position either, also without a table to bound
    // it.
    EXPECT_EQ(single->position(400), std::nullopt);
    auto many = build_selection_lookup(several, 8, table);
    ASSERT_TRUE(many);
    // Positions count within the list {5, 2, 7, 2}: 5 stands at 0, 7 at 2, and 2 at both 1 and 3.
    EXPECT_EQ(many->position(5), std::optional<std::uint64_t>(0));
    EXPECT_EQ(many->position(2), std::optional<std::uint64_t>(3));  // a repeat keeps its last position
    EXPECT_EQ(many->position(7), std::optional<std::uint64_t>(2));
    EXPECT_EQ(many->position(6), std::nullopt);
    EXPECT_EQ(many->position(8), std::nullopt);
    // The domain of 8 covers 0 to 7, so 8 is the first index outside. One such entry refuses the
    // whole list, though 1 is valid, and the message names the offender.
    const std::vector<std::uint64_t> outside{1, 8};
    auto refused = build_selection_lookup(outside, 8, table);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Internal);
    EXPECT_EQ(refused.error().message, "selection lookup index 8 lies outside its domain of 8");
}

}  // namespace
}  // namespace corvesta::evaluation
