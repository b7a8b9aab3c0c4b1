// The physics operations on a runtime tree: installing resolved physics
// (shared, or resolved again for a nested reduction override), remapping
// overrides through a process alias, propagating PDG codes, relabelling the
// LC replay for an alias, and installing a replay contract.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/engine/lc_replay_contract.hpp"
#include "core/engine/physics_install.hpp"
#include "core/engine/native_runtime_writer.hpp"
#include "core/physics/physics_json.hpp"
#include "core/physics/validation.hpp"

namespace corvesta::engine {
namespace {

// Reads a physics document below the source directory, or below the working directory when the
// variable is unset. A file that can't be opened reaches the parser as empty text. A parse failure
// is recorded and an empty ProcessPhysics is returned, so the caller has a value to go on with.
physics::ProcessPhysics fixture(const std::string& name) {
    const char* root = std::getenv("CORVESTA_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/tests/fixtures/physics/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    auto p = physics::parse_runtime_physics(s.str(), name);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
    return p ? *p : physics::ProcessPhysics{};
}

// Resolves anew on every call and returns a shared pointer. The tests below rely on pointer
// identity: equal pointers mean that a node shares a resolution, and different ones that it was
// resolved again.
std::shared_ptr<const physics::ResolvedPhysics> resolved(const physics::ProcessPhysics& p) {
    auto r = physics::resolve_physics(p);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return std::make_shared<const physics::ResolvedPhysics>(std::move(*r));
}

// Makes a runtime with both caches filled by placeholders, so an empty cache after an operation
// proves that the operation dropped it. The leg count matters to the label permutation, whose
// length is checked against it.
std::unique_ptr<NativeRuntime> node(std::uint64_t legs = 4) {
    auto n = std::make_unique<NativeRuntime>();
    NativeRuntimeWriter(*n).external_leg_count() = legs;
    // Caches that every physics operation must empty.
    PhysicsCaches& caches = NativeRuntimeStateWriter(*n).caches();
    caches.lc_topology_replay = std::make_shared<const physics::LcTopologyReplay>();
    caches.lc_replay_selection = LcReplaySelectionCacheEntry{};
    return n;
}

bool caches_empty(const NativeRuntime& n) { return !n.caches().lc_topology_replay && !n.caches().lc_replay_selection; }

// root -> nested (plain), list [plain, override -> nested (plain)], map {3: plain}
struct Tree {
    // The root owns the whole tree, and the raw pointers below are only views into it. They stay
    // valid while the nested slots keep their runtimes, because each runtime lives behind its own
    // unique_ptr and doesn't move when the list grows.
    std::unique_ptr<NativeRuntime> root = node();
    NativeRuntime *nested, *listed, *overridden, *below_override, *mapped;
    Tree() {
        NativeRuntimeWriter(*root).nested().single = node();
        nested = root->nested().single.get();
        NativeRuntimeWriter(*root).nested().list.push_back(node());
        NativeRuntimeWriter(*root).nested().list.push_back(node());
        listed = root->nested().list[0].get();
        overridden = root->nested().list[1].get();
        NativeRuntimeWriter(*overridden).nested().single = node();
        below_override = overridden->nested().single.get();
        NativeRuntimeWriter(*root).nested().map[3] = node();
        mapped = root->nested().map.at(3).get();
    }
    // All six runtimes, for checks that an operation has reached the single, list and map slots
    // and also the level below the override.
    std::vector<NativeRuntime*> all() const { return {root.get(), nested, listed, overridden, below_override, mapped}; }
};

// Checks which nodes share the given resolution and which get their own. Nodes with a reduction
// override are resolved again from the same physics with only the reduction replaced, and their
// own children inherit that second resolution.
TEST(InstallResolvedPhysics, SharesThePhysicsAndResolvesOverridesAgain) {
    const physics::ProcessPhysics p = fixture("gg_gg.json");
    Tree t;
    // The group id is the text "9". Resolution turns it into the numeric key 9, which is looked up
    // further down.
    physics::Reduction override{physics::ReductionKind::LcDiagonal, {{"9", "hmmpp", "f1234", {"hmmpp"}, {"f1234"}}}};
    NativeRuntimeWriter(*t.overridden).reduction_override() = override;
    const auto shared = resolved(p);
    ASSERT_TRUE(install_resolved_physics(*t.root, shared).has_value());
    for (NativeRuntime* n : t.all()) EXPECT_TRUE(caches_empty(*n));
    // These four are outside the overridden subtree, so each must hold the very same object and
    // not just equal physics.
    for (NativeRuntime* n : {t.root.get(), t.nested, t.listed, t.mapped}) EXPECT_EQ(n->resolved_physics(), shared);

    const auto& own = t.overridden->resolved_physics();
    ASSERT_TRUE(own);
    EXPECT_NE(own, shared);
    // A new resolution also gets a new serial, so the two can be told apart without comparing
    // their contents.
    EXPECT_NE(own->resolution_serial, shared->resolution_serial);
    // The expected physics is the fixture with nothing but its reduction exchanged, which shows
    // that the override leaves the other parts alone.
    physics::ProcessPhysics expected = p;
    expected.reduction = override;
    EXPECT_EQ(own->physics, expected);
    EXPECT_EQ(own->resolved_reduction_groups.count(9), 1u);
    EXPECT_EQ(t.below_override->resolved_physics(), own);  // the override's subtree shares its resolution
}

// Fixes the visiting order and the state after a failure: the single child comes first, then the
// list in order, then the map. Nodes visited before the failure keep the new physics, so a failed
// install leaves a partly updated tree.
TEST(InstallResolvedPhysics, StopsAtTheFirstNestedFailure) {
    Tree t;
    // The group id "lc" has no number in it, so resolving this node fails. It is the first list
    // entry, which puts the failure after the single child and before the second list entry and
    // the map.
    NativeRuntimeWriter(*t.listed).reduction_override() =
        physics::Reduction{physics::ReductionKind::LcDiagonal, {{"lc", "hmmpp", "f1234", {"hmmpp"}, {"f1234"}}}};
    const auto shared = resolved(fixture("gg_gg.json"));
    const Status status = install_resolved_physics(*t.root, shared);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message, "reduction group id lc does not contain the evaluator's numeric group id");
    EXPECT_EQ(t.nested->resolved_physics(), shared);  // visited before the failure
    EXPECT_FALSE(t.overridden->resolved_physics());   // never reached
    EXPECT_FALSE(t.mapped->resolved_physics());
}

// An override written in the ids of the representative process is rewritten in those of the alias.
// The representative ids and the physical lists are translated; the group id is kept, as "1" and
// "2" below show.
TEST(ApplyReductionOverrides, RewritesEveryIdThroughTheAliasRemapping) {
    Tree t;
    NativeRuntimeWriter(*t.listed).reduction_override() =
        physics::Reduction{physics::ReductionKind::LcDiagonal, {{"1", "a", "x", {"a", "b"}, {"x", "y"}}}};
    NativeRuntimeWriter(*t.mapped).reduction_override() =
        physics::Reduction{physics::ReductionKind::LcDiagonal, {{"2", "b", "y", {"b"}, {"y"}}}};
    const IdRemapping helicities{{"a", "A"}, {"b", "B"}};
    const IdRemapping colors{{"x", "X"}, {"y", "Y"}};
    ASSERT_TRUE(apply_reduction_overrides(*t.root, helicities, colors).has_value());
    // The caches are emptied on all nodes, including those that have no override to rewrite.
    for (NativeRuntime* n : t.all()) EXPECT_TRUE(caches_empty(*n));
    EXPECT_EQ(t.listed->reduction_override()->groups[0],
              (physics::ReductionGroup{"1", "A", "X", {"A", "B"}, {"X", "Y"}}));
    EXPECT_EQ(t.mapped->reduction_override()->groups[0], (physics::ReductionGroup{"2", "B", "Y", {"B"}, {"Y"}}));

    struct Case {
        const char* label;
        physics::ReductionGroup group;
        IdRemapping helicities, colors;
        std::string message;
    };
    // Each of the first four rows puts the unknown id q in one of the four places where an id can
    // stand. In the last row all ids are missing, and the representative helicity is the one
    // reported, so it is looked up first.
    const Case cases[] = {
        {"representative helicity",
         {"1", "q", "x", {"a"}, {"x"}},
         helicities,
         colors,
         "reduction override representative helicity q is absent from alias remapping"},
        {"representative colour",
         {"1", "a", "q", {"a"}, {"x"}},
         helicities,
         colors,
         "reduction override representative color q is absent from alias remapping"},
        {"physical helicity",
         {"1", "a", "x", {"a", "q"}, {"x"}},
         helicities,
         colors,
         "reduction override physical helicity q is absent from alias remapping"},
        {"physical colour",
         {"1", "a", "x", {"a"}, {"x", "q"}},
         helicities,
         colors,
         "reduction override physical color q is absent from alias remapping"},
        {"empty remapping",
         {"1", "a", "x", {"a"}, {"x"}},
         {},
         {},
         "reduction override representative helicity a is absent from alias remapping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto runtime = node();
        // The override sits on the child and not on the root, so the refusal also has to be passed
        // up through the recursion.
        NativeRuntimeWriter(*runtime).nested().single = node();
        NativeRuntimeWriter(*runtime->nested().single).reduction_override() =
            physics::Reduction{physics::ReductionKind::LcDiagonal, {c.group}};
        const Status status = apply_reduction_overrides(*runtime, c.helicities, c.colors);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(status.error().message, c.message);
    }
    // A runtime without overrides needs no remapping at all.
    auto plain = node();
    EXPECT_TRUE(apply_reduction_overrides(*plain, {}, {}).has_value());
}

TEST(PropagateIdList, ReachesEveryNode) {
    Tree t;
    const std::vector<std::int32_t> pdgs{-2, 2, 21, 21};
    propagate_id_list_to_state_tree(*t.root, pdgs);
    for (NativeRuntime* n : t.all()) EXPECT_EQ(n->external_pdgs(), pdgs);
}

// Relabelling starts from the labels of the contract and writes the public mappings. It reaches
// nested single runtimes, skips runtimes whose replay is not enabled, and drops the caches where
// it has relabelled.
TEST(ReplayLabelPermutation, RelabelsEnabledReplaysForAnAlias) {
    Tree t;
    // One mapping for each replay: an empty one that changes no label, a swap of legs 2 and 3, and
    // a swap of legs 1 and 2. Labels count from 0.
    const std::vector<physics::PublicLabelMapping> contract{{}, {{2, 3}, {3, 2}}, {{1, 2}, {2, 1}}};
    // Only these three have the replay enabled. The listed runtime is left without it, so its
    // caches must survive.
    for (NativeRuntime* n : {t.root.get(), t.nested, t.mapped}) {
        LcTopologyReplayState& replay = NativeRuntimeWriter(*n).lc_topology_replay();
        replay.enabled = true;
        replay.contract_label_permutations = contract;
        replay.public_label_mappings = {{{0, 1}, {1, 0}}};  // stale: never the starting point
    }
    // Swap the two incoming legs: pair (a, b) becomes (perm[a], perm[b]).
    const std::vector<std::uint64_t> permutation{1, 0, 3, 2};
    ASSERT_TRUE(lc_topology_replay_public_label_permutation(*t.root, permutation).has_value());
    // Worked through with the permutation {1, 0, 3, 2}: the pair (2, 3) becomes (3, 2), and (1, 2)
    // becomes (0, 3). The empty mapping stays empty.
    const std::vector<physics::PublicLabelMapping> want{{}, {{3, 2}, {2, 3}}, {{0, 3}, {3, 0}}};
    EXPECT_EQ(t.root->lc_topology_replay().public_label_mappings, want);
    EXPECT_EQ(t.nested->lc_topology_replay().public_label_mappings, want);
    EXPECT_FALSE(t.root->caches().lc_topology_replay);
    EXPECT_FALSE(t.root->caches().lc_replay_selection);
    // The map of nested runtimes is not visited; a runtime without the replay is untouched.
    EXPECT_EQ(t.mapped->lc_topology_replay().public_label_mappings.size(), 1u);
    EXPECT_TRUE(t.mapped->caches().lc_topology_replay);
    EXPECT_TRUE(t.listed->caches().lc_topology_replay);

    // The identity gives the contract's own pairs back and still drops the replay.
    NativeRuntimeStateWriter(*t.root).caches().lc_topology_replay = std::make_shared<const physics::LcTopologyReplay>();
    const std::vector<std::uint64_t> identity{0, 1, 2, 3};
    ASSERT_TRUE(lc_topology_replay_public_label_permutation(*t.root, identity).has_value());
    // The second call gives the contract's pairs and not those of the first call. Starting from
    // the previous result would have kept (3, 2) in first place; starting from the contract means
    // that repeated calls don't build on each other.
    EXPECT_EQ(t.root->lc_topology_replay().public_label_mappings, contract);
    EXPECT_FALSE(t.root->caches().lc_topology_replay);
}

TEST(ReplayLabelPermutation, RefusesWhatIsNotAPermutationOfTheLegs) {
    const std::string message = "process alias has an invalid public-label permutation for LC topology replay";
    // Too short, too long, a repeated 1 with 2 missing, and a 4 that lies outside the legs 0 to 3.
    const std::vector<std::vector<std::uint64_t>> bad{{0, 1, 2}, {0, 1, 2, 3, 4}, {0, 1, 1, 3}, {0, 1, 2, 4}};
    for (const auto& permutation : bad) {
        SCOPED_TRACE(permutation.size());
        auto runtime = node();
        LcTopologyReplayState& replay = NativeRuntimeWriter(*runtime).lc_topology_replay();
        replay.enabled = true;
        replay.contract_label_permutations = {{{0, 1}, {1, 0}}};
        const Status status = lc_topology_replay_public_label_permutation(*runtime, permutation);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().kind, CorvestaErrorKind::Artifact);
        EXPECT_EQ(status.error().message, message);
        // The permutation is checked before anything is written, so after a refusal the mappings
        // are still empty and the cache is still there.
        EXPECT_TRUE(runtime->lc_topology_replay().public_label_mappings.empty());  // nothing changed
        EXPECT_TRUE(runtime->caches().lc_topology_replay);
    }
    // Nested runtimes are checked against their own leg count, first.
    auto parent = node(4);
    // The four entries suit the parent but not the child with three legs. The test enables the
    // replay on neither of them, so the length is checked even where there is nothing to relabel.
    NativeRuntimeWriter(*parent).nested().single = node(3);
    const std::vector<std::uint64_t> four{0, 1, 2, 3};
    EXPECT_EQ(lc_topology_replay_public_label_permutation(*parent, four).error().message, message);
    // A contract label beyond the legs cannot be relabelled.
    auto wide = node(4);
    LcTopologyReplayState& replay = NativeRuntimeWriter(*wide).lc_topology_replay();
    replay.enabled = true;
    // The permutation itself is valid for four legs. The fault is label 7, for which the four
    // entries have no value, hence the different message.
    replay.contract_label_permutations = {{{0, 7}, {7, 0}}};
    EXPECT_EQ(lc_topology_replay_public_label_permutation(*wide, four).error().message,
              "LC topology replay public-label mapping references an out-of-range external leg");
}

// A contract with a residual sector: the group of sector 0 (f1234 with its
// reflection f1432) replays sector 2 (f1324, f1423); sector 1 (f1243, f1342)
// is materialized on its own. Every public slot is reached exactly once.
TEST(LcReplayContract, ResidualSectorsBecomeTheOnlyRepresentativeRoutes) {
    // The fixture is edited before it is resolved, because the resolution has to see the changed
    // flows. Flow f1243 becomes computed and its own representative, and f1342 is made to follow
    // it, so that sector 1 stands apart from the group of sector 0.
    physics::ProcessPhysics p = fixture("gg_gg.json");
    auto& f1243 = std::get<physics::LcColorFlow>(p.color_components[1]);
    f1243.computed = true;
    f1243.representative_id = "f1243";
    std::get<physics::LcColorFlow>(p.color_components[3]).representative_id = "f1243";  // f1342
    const auto r = resolved(p);

    LcTopologyReplayContract contract;
    // The second entry swaps legs 1 and 2, counted from 0. That exchanges the second and third
    // gluon and turns f1234 into f1324, the flow of sector 2.
    contract.label_permutations = {{}, {{1, 2}, {2, 1}}};
    // The outer position matches the permutation list. Under the unchanged labels, sector 0 maps
    // to itself and sector 1 is marked as representative. Under the swap, sector 2 is replayed
    // from sector 0, and its leading weight -2.0 is the factor 2.0 times the sign -1.
    contract.replay_entries = {
        {{2.0, 0.0, 0, 0, 2.0, 1, false}, {1.0, 0.0, 1, 1, 1.0, 1, true}},
        {{-2.0, 0.0, 2, 0, 2.0, -1, false}},
    };
    // Sectors 0 and 1 are evaluated directly. Sector 2 is missing here because it is obtained by
    // replay.
    contract.materialized_sectors = {0, 1};
    NativeRuntime runtime;
    // A placeholder in the cache, so that the next check can show that installing a contract drops
    // the old replay.
    NativeRuntimeStateWriter(runtime).caches().lc_topology_replay = std::make_shared<const physics::LcTopologyReplay>();
    install_lc_topology_replay_contract(runtime, contract, true);
    EXPECT_FALSE(runtime.caches().lc_topology_replay);
    const LcTopologyReplayState& state = runtime.lc_topology_replay();
    EXPECT_TRUE(state.enabled);
    // Right after the install both lists are the same. They part when an alias relabels the public
    // mappings, while the contract's own list stays as the starting point for any later
    // relabelling.
    EXPECT_EQ(state.public_label_mappings, contract.label_permutations);
    EXPECT_EQ(state.contract_label_permutations, contract.label_permutations);
    ASSERT_EQ(state.sector_routes.size(), 2u);
    ASSERT_EQ(state.sector_routes[0].size(), 2u);  // no extra route for the group's own sector
    // Sector 0 is materialized too, but its route keeps the flag false; only the residual sector 1
    // is flagged.
    EXPECT_FALSE(state.sector_routes[0][0].is_representative);
    EXPECT_TRUE(state.sector_routes[0][1].is_representative);
    EXPECT_EQ(state.sector_routes[1][0], (physics::LcReplaySectorRoute{{-2.0, 0.0}, 2, 0, 2.0, -1, false}));

    // The residual sector's route takes its weight from the sector map.
    const physics::LcMaterializedSectorMap sectors{{0, {0, 2.0}}, {1, {1, 2.0}}};
    // Built from the installed state and not from the contract, so the installed routes are what
    // this last part tests.
    auto replay = physics::build_lc_topology_replay(*r, state.public_label_mappings, state.sector_routes, sectors);
    ASSERT_TRUE(replay.has_value()) << replay.error().message;
    for (std::size_t h = 0; h < 16; ++h) {
        // Helicities that vanish by structure are left out of the check.
        if (p.helicities[h].structural_zero) continue;
        for (std::size_t c = 0; c < 6; ++c) {
            SCOPED_TRACE(std::to_string(h) + ", " + std::to_string(c));
            // Targets are stored by helicity first, with six colour flows for each: helicity 3 and
            // flow 2 are at 3 * 6 + 2 = 20.
            const auto& targets = replay->targets[h * 6 + c];
            // Exactly one target means that no public slot is left out and none is counted twice,
            // whether it is reached by a direct sector or by replay.
            ASSERT_EQ(targets.size(), 1u);
            EXPECT_EQ(targets[0].weight, 1.0);
        }
    }
}

}  // namespace
}  // namespace corvesta::engine
