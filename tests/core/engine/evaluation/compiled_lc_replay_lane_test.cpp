// The compiled lane of an LC topology replay artifact written by the
// test-side generator (g g > g g computing three orderings, replaying three
// through the exchange of the outgoing gluons), loaded from its files and
// driven through the lane's entry points: what the facade does not reach
// (a selection that resolves to nothing) and the replay's caches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/evaluation/compiled_lane.hpp"
#include "core/engine/physics_install.hpp"
#include "core/engine/runtime_load/compiled_execution_checks.hpp"
#include "core/physics/physics_json.hpp"
#include "core/physics/resolved_physics.hpp"
#include "tests/core/engine/evaluation/compiled_test_support.hpp"

namespace corvesta::evaluation {
namespace {

namespace fs = std::filesystem;

// The artifact of each variant, written by the generator once a run (most
// of a test's time is the generator's): every test opens and loads it from
// its files afresh and none writes to them. Its root; empty when the
// generator wrote none.
const std::string& written_artifact(bool sector_runtimes) {
    static std::optional<std::string> roots[2];
    std::optional<std::string>& root = roots[sector_runtimes ? 1 : 0];
    if (!root) {
        const char* tmp = std::getenv("CORVESTA_TEST_TMP");
        const fs::path directory = fs::path(tmp != nullptr ? tmp : "/tmp") /
                                   (sector_runtimes ? "compiled_lc_replay_sectors" : "compiled_lc_replay_lane");
        fs::remove_all(directory);
        root = generator("artifact " + directory.string() + " gg_gg_lc_replay" +
                         (sector_runtimes ? " sector_runtimes" : ""));
        while (!root->empty() && (root->back() == '\n' || root->back() == '\r')) root->pop_back();
    }
    return *root;
}

class CompiledLcReplayLane : public ::testing::Test {
protected:
    void SetUp() override { load(false); }

    // With `sector_runtimes`, one colour-selector execution per computed
    // sector, computing it alone, its totals scaled by 3.
    void load(bool sector_runtimes) {
        const std::string& root = written_artifact(sector_runtimes);
        if (root.empty()) GTEST_SKIP() << "the generator wrote no artifact (no C compiler?)";
        auto opened = artifact::open_process_artifact(root, std::nullopt);
        ASSERT_TRUE(opened) << opened.error().message;
        artifact_ = std::make_unique<artifact::OpenedProcessArtifact>(std::move(*opened));
        static const std::string physics_text = generator("physics gg_gg_lc_replay");
        auto record = physics::read_process_physics_json(physics_text);
        ASSERT_TRUE(record) << record.error().to_string();
        const auto& outer = artifact_->artifact.manifest;
        auto lane =
            load_compiled_lane(artifact_->artifact, outer.processes.front(), outer.runtime.evaluator_manifest_path,
                               *record, [&](const manifest_records::ExecutionManifest& m, const fs::path& dir) {
                                   return runtime_load::check_compiled_execution_manifest(
                                       artifact_->artifact, outer.processes.front(), m, dir);
                               });
        ASSERT_TRUE(lane) << lane.error().message;
        lane_ = std::make_unique<LoadedCompiledLane>(std::move(*lane));
        auto resolved = physics::resolve_physics(std::move(*record));
        ASSERT_TRUE(resolved) << resolved.error().message;
        ASSERT_TRUE(engine::install_resolved_physics(
            lane_->root, std::make_shared<const physics::ResolvedPhysics>(std::move(*resolved))));
        events_.clear();
        for (double c : {-0.7, 0.1, 0.55}) events_.push_back(event(500.0, c, 0.3));
        momenta_ = flat(events_);
    }

    engine::MomentumBatch batch() const {
        return *engine::MomentumBatch::flat(momenta_, events_.size(), 4, std::nullopt);
    }

    std::unique_ptr<artifact::OpenedProcessArtifact> artifact_;
    std::unique_ptr<LoadedCompiledLane> lane_;
    std::vector<Momenta> events_;
    std::vector<double> momenta_;
};

TEST_F(CompiledLcReplayLane, TheContractIsInstalledAtLoad) {
    const engine::LcTopologyReplayState& replay = lane_->root.lc_topology_replay();
    EXPECT_TRUE(replay.enabled);
    ASSERT_EQ(replay.public_label_mappings.size(), 2u);  // the identity and the exchange of legs 3 and 4
    EXPECT_TRUE(replay.public_label_mappings[0].empty());
    EXPECT_EQ(replay.public_label_mappings[1], (physics::PublicLabelMapping{{2, 3}, {3, 2}}));
    EXPECT_EQ(replay.materialized_sector_ids, (std::set<std::int64_t>{0, 1, 2}));
}

// A selection that resolves to nothing (no colour component) succeeds: zero
// totals on the routed road, no value on the resolved one.
TEST_F(CompiledLcReplayLane, ASelectionOfNothingGivesZeroTotalsAndNoValues) {
    const engine::IdSet none;
    std::vector<double> out(events_.size(), 7.0);
    const Status ran = lane_->entry_points->evaluate(lane_->root, batch(), {nullptr, &none}, out);
    ASSERT_TRUE(ran) << ran.error().message;
    for (double v : out) {
        EXPECT_EQ(v, 0.0);
        EXPECT_FALSE(std::signbit(v));
    }
    auto resolved = lane_->entry_points->evaluate_resolved(lane_->root, batch(), {nullptr, &none});
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_TRUE(resolved->values.empty());
    EXPECT_TRUE(resolved->color_indices.empty());
    EXPECT_EQ(resolved->helicity_indices.size(), 16u);
    EXPECT_EQ(resolved->point_count, events_.size());
}

// What a parent's replay asks of the arenas below it: the widest source
// group and every public helicity and colour as targets; a replay that
// routes nothing is refused, as no source group vouches for its values.
TEST_F(CompiledLcReplayLane, TheReplayFootprintOfItsSourceGroups) {
    const auto shared = lane_->root.resolved_physics();
    ASSERT_NE(shared, nullptr);
    const physics::ResolvedPhysics& resolved = *shared;
    const std::uint64_t slots = resolved.helicity_count() * resolved.color_count();
    std::vector<double> values(events_.size());
    ASSERT_TRUE(lane_->entry_points->evaluate(lane_->root, batch(), {nullptr, nullptr}, values));
    ASSERT_NE(lane_->root.caches().lc_topology_replay, nullptr);
    const physics::LcTopologyReplay& built = *lane_->root.caches().lc_topology_replay;
    physics::LcTopologyReplay empty = built;
    for (auto& targets : empty.targets) targets.clear();
    physics::LcTopologyReplay single = empty;
    single.targets[0].push_back({0, 0, 1.0});
    struct Case {
        const char* name;
        const physics::LcTopologyReplay* replay;
        std::optional<std::uint64_t> extent;  // none: refused
    };
    const Case cases[] = {
        {"the artifact's replay", &built, std::nullopt},
        {"one routed target", &single, 1},
        {"nothing routed", &empty, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = check_lc_replay_source_groups(*c.replay, resolved);
        if (c.replay == &empty) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, CorvestaErrorKind::Artifact);
            EXPECT_EQ(got.error().message, "enabled LC topology replay has no authenticated source group");
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(got->second, slots);
        if (c.extent) {
            EXPECT_EQ(got->first, *c.extent);
        }
        EXPECT_GE(got->first, 1u);
        EXPECT_LE(got->first, slots);
    }
}

// The replay is built once and shared; the selection is kept while the same
// one is asked for, and a physics install empties both.
TEST_F(CompiledLcReplayLane, TheReplayAndTheLatestSelectionAreCached) {
    std::vector<double> first(events_.size()), again(events_.size());
    ASSERT_TRUE(lane_->entry_points->evaluate(lane_->root, batch(), {nullptr, nullptr}, first));
    const auto replay = lane_->root.caches().lc_topology_replay;
    ASSERT_NE(replay, nullptr);
    ASSERT_TRUE(lane_->root.caches().lc_replay_selection);
    const auto selection = lane_->root.caches().lc_replay_selection->selection;
    ASSERT_TRUE(lane_->entry_points->evaluate(lane_->root, batch(), {nullptr, nullptr}, again));
    EXPECT_EQ(lane_->root.caches().lc_topology_replay, replay);
    EXPECT_EQ(lane_->root.caches().lc_replay_selection->selection, selection);
    EXPECT_EQ(first, again);
    // Every group's materialized sectors are the ones that compute its colours.
    for (const auto& group : selection->groups) {
        ASSERT_TRUE(group.materialized_sector_ids);
        EXPECT_EQ(group.materialized_sector_ids->size(), group.color_ids.size());
    }
    const engine::IdSet one{"f1_2_3_4"};
    ASSERT_TRUE(lane_->entry_points->evaluate(lane_->root, batch(), {nullptr, &one}, again));
    EXPECT_NE(lane_->root.caches().lc_replay_selection->selection, selection);
    ASSERT_TRUE(engine::install_resolved_physics(lane_->root, lane_->root.resolved_physics()));
    EXPECT_EQ(lane_->root.caches().lc_topology_replay, nullptr);
    EXPECT_FALSE(lane_->root.caches().lc_replay_selection);
    ASSERT_TRUE(lane_->entry_points->evaluate(lane_->root, batch(), {nullptr, nullptr}, again));
    EXPECT_EQ(first, again);
}

// One id on one axis, the other whole, is answered from the cached entry of
// that one index; another id, an unknown one or the other axis narrowed
// too is not (an unknown id is the selector's error, the entry stays).
TEST_F(CompiledLcReplayLane, OneIdOnOneAxisReusesTheCachedSelectionOfThatId) {
    std::vector<double> out(events_.size());
    const auto cached = [&] { return lane_->root.caches().lc_replay_selection->selection; };
    const struct {
        engine::IdSet id, other, unknown;
        bool helicity;
    } axes[] = {{{"f1_2_3_4"}, {"f1_2_4_3"}, {"f9"}, false}, {{"hmmpp"}, {"hmpmp"}, {"hzzzz"}, true}};
    for (const auto& a : axes) {
        SCOPED_TRACE(a.helicity ? "helicity" : "colour");
        const auto run = [&](const engine::IdSet& ids) {
            return a.helicity ? lane_->entry_points->evaluate(lane_->root, batch(), {&ids, nullptr}, out)
                              : lane_->entry_points->evaluate(lane_->root, batch(), {nullptr, &ids}, out);
        };
        ASSERT_TRUE(run(a.id));
        const auto selection = cached();
        const std::vector<double> first = out;
        ASSERT_TRUE(run(a.id));
        EXPECT_EQ(cached(), selection);
        EXPECT_EQ(out, first);
        const Status unknown = run(a.unknown);
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().kind, CorvestaErrorKind::Selector);
        EXPECT_EQ(cached(), selection);
        ASSERT_TRUE(run(a.other));
        EXPECT_NE(cached(), selection);
        ASSERT_TRUE(run(a.id));
        EXPECT_EQ(out, first);
    }
    // Both axes narrowed to the cached ids is another key.
    const engine::IdSet h{"hmmpp"}, c{"f1_2_3_4"};
    ASSERT_TRUE(lane_->entry_points->evaluate(lane_->root, batch(), {&h, nullptr}, out));
    const auto helicity_only = cached();
    ASSERT_TRUE(lane_->entry_points->evaluate(lane_->root, batch(), {&h, &c}, out));
    EXPECT_NE(cached(), helicity_only);
    EXPECT_EQ(cached()->helicity_indices.size(), 1u);
    EXPECT_EQ(cached()->color_indices.size(), 1u);
}

// A flow that one mapping of one sector answers, on a sector runtime that
// reduces exactly that sector's helicity-colour grid: the selection plans
// its direct totals (the mapping, the sector, weight 1) and the lane returns
// that runtime's plain totals (scaled by 3), at the mapping's momenta for a
// replayed flow; a helicity selection plans none.
TEST_F(CompiledLcReplayLane, ASectorRuntimeOfItsOwnGridAnswersWithItsDirectTotals) {
    std::vector<double> plain(events_.size());
    std::vector<const char*> flows = {"f1_2_3_4", "f1_2_4_3"};  // computed, and replayed from it by the exchange
    std::vector<std::vector<double>> expected;
    for (const char* flow : flows) {
        const engine::IdSet one{flow};
        ASSERT_TRUE(lane_->entry_points->evaluate(lane_->root, batch(), {nullptr, &one}, plain));
        expected.push_back(plain);
    }
    load(true);
    for (std::size_t k = 0; k < flows.size(); ++k) {
        SCOPED_TRACE(flows[k]);
        const engine::IdSet one{flows[k]};
        std::vector<double> out(events_.size());
        ASSERT_TRUE(lane_->entry_points->evaluate(lane_->root, batch(), {nullptr, &one}, out));
        const auto& selection = lane_->root.caches().lc_replay_selection->selection;
        ASSERT_EQ(selection->groups.size(), 1u);
        const auto& plan = selection->groups.front().direct_total_plan;
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->mapping_index, k);  // the identity, then the exchange
        EXPECT_EQ(plan->materialized_sector_id, 0);
        EXPECT_EQ(plan->weight, 1.0);
        for (std::size_t p = 0; p < out.size(); ++p) EXPECT_NEAR(out[p], 3.0 * expected[k][p], 1e-12 * out[p]) << p;
    }
    const engine::IdSet helicity{"hmmmm"}, one{"f1_2_3_4"};
    std::vector<double> out(events_.size());
    ASSERT_TRUE(lane_->entry_points->evaluate(lane_->root, batch(), {&helicity, &one}, out));
    for (const auto& group : lane_->root.caches().lc_replay_selection->selection->groups)
        EXPECT_FALSE(group.direct_total_plan);
}

}  // namespace
}  // namespace corvesta::evaluation
