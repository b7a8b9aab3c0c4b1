// The executor catalogue's build checks, its lookups, the per-thread error
// slot of the kernels, and cold compilation of a small plan through it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/foundations/digest.hpp"
#include "core/recurrence/direct_runtime/intrinsic_executors.hpp"
#include "core/recurrence/direct_runtime/plan_runtime.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"
#include "tests/core/recurrence/direct_runtime/gluon_executor_specs.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::recurrence::direct_runtime {
namespace {

using Role = DirectExecutorRole;
using Kind = CorvestaErrorKind;

// Builds a new plan on each call, because compile_direct_backend takes its plan by move and one
// test may compile several times.
DirectRecurrencePlan fixture_plan() { return *DirectRecurrencePlan::from_parts(test::topology_replay_parts()); }
// Has to be the digest the fixture plan itself carries: the mismatch check in BuildChecksInOrder
// expects the plan's side of the message to print exactly this value.
const Sha256Digest kTemplates = test::named_digest("direct-template catalog");

// The fixture's four executors: source 0, contribution 1, finalization 2, closure 3.
std::vector<IntrinsicExecutorSpec> fixture_specs() { return test::gluon_executor_specs({1, 0, 0.0, 0.5}); }

// The inputs of one catalogue build. The three vectors run in parallel and are indexed by executor
// id, so an edit that adds or drops an entry in one of them breaks their agreement in length.
struct Lists {
    // Kept beside the lists because compile_direct_backend takes the set as a separate argument
    // after the lists have been moved into the catalogue.
    std::shared_ptr<IntrinsicExecutorSet> set;
    std::vector<DirectExecutorHandle> handles;
    std::vector<std::optional<ContributionMetadata>> metadata;
    // Engaged for the contribution executor 1. Tests reset that entry when they want to get past
    // the checks that compare a fused capability with its metadata.
    std::vector<std::optional<ContributionIntrinsicCapability>> capabilities;
};
// Binds the specs and copies the set's lists into vectors of their own, so a test can edit
// handles, metadata or capabilities without touching the bound set.
Lists fixture_lists(const std::vector<IntrinsicExecutorSpec>& specs = fixture_specs()) {
    auto set = *IntrinsicExecutorSet::bind(specs);
    return {set, set->handles(), set->metadata(), set->capabilities()};
}

// Takes the lists by value and moves them into the catalogue; a caller that needs its set
// afterwards must copy the pointer first. The catalogue is always built against an unmodified
// fixture plan, so tests with an altered plan call build_direct_executor_catalog themselves.
Result<DirectExecutorCatalog> build(Lists l, const Sha256Digest& digest = kTemplates) {
    return build_direct_executor_catalog(fixture_plan(), digest, std::move(l.handles), std::move(l.metadata),
                                         std::move(l.capabilities));
}

// Each case makes one edit to valid lists and names the refusal it must meet. Some edits break a
// later rule as well, and then the expected message shows which check answers first: clearing the
// handles also leaves four metadata entries for no executors, yet the refusal is the one for an
// empty catalogue.
TEST(DirectExecutorCatalog, BuildChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(Lists&)> edit;
        Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty", [](Lists& l) { l.handles.clear(); }, Kind::InvalidArgument,
         "direct recurrence executor catalog must not be empty"},
        {"metadata", [](Lists& l) { l.metadata.pop_back(); }, Kind::Integrity,
         "direct contribution metadata does not cover the executor catalog"},
        {"capabilities", [](Lists& l) { l.capabilities.push_back({}); }, Kind::Integrity,
         "direct contribution fanout capabilities do not cover the executor catalog"},
        {"capability-unloaded", [](Lists& l) { l.capabilities[2] = l.capabilities[1]; }, Kind::Integrity,
         "direct fused fanout capability 2 is not a loaded contribution executor"},
        {"capability-no-metadata", [](Lists& l) { l.metadata[1].reset(); }, Kind::Integrity,
         "direct fused fanout capability 1 has no contribution metadata"},
        // Shared-factor mode conflicts with a fused form even when the widths agree.
        {"shared-factor", [](Lists& l) { l.metadata[1]->flags = kContributionSharedFactor; }, Kind::Integrity,
         "direct fused fanout capability 1 is incompatible with its contribution metadata"},
        {"width", [](Lists& l) { l.metadata[1]->destination_component_count = 6; }, Kind::Integrity,
         "direct fused fanout capability 1 is incompatible with its contribution metadata"},
        {"count",
         [](Lists& l) {
             // All three lists grow together to five entries. If one stayed at four, a coverage
             // check would answer, as in the metadata and capabilities cases, and the comparison
             // with the plan's four executors would not be reached.
             l.handles.push_back({});
             l.metadata.push_back({});
             l.capabilities.push_back({});
         },
         Kind::Integrity, "direct recurrence executor catalog has 5 entries, expected 4"},
        {"unloaded-group", [](Lists& l) { l.handles[2] = {}; }, Kind::Evaluation,
         "direct recurrence executor 2 is not loaded"},
        {"role", [](Lists& l) { l.handles[2].role = Role::Closure; }, Kind::Integrity,
         "direct recurrence executor 2 has role Closure, expected Finalization"},
        {"contribution-metadata",
         [](Lists& l) {
             // The capability has to go along with the metadata. Left in place it would meet the
             // earlier refusal, capability 1 has no contribution metadata, as the
             // capability-no-metadata case shows.
             l.metadata[1].reset();
             l.capabilities[1].reset();
         },
         Kind::Integrity, "direct contribution executor 1 has no authenticated execution metadata"},
    };
    test_support::expect_refusals(cases, [](const auto& c) {
        // New lists for each case, so that edits do not add up from one case to the next.
        Lists l = fixture_lists();
        c.edit(l);
        return build(std::move(l));
    });
    // The lists are untouched here and just the digest differs, so the refusal can come from
    // nothing else. The message gives the loaded digest first and the plan's second.
    const auto other = build(fixture_lists(), test::named_digest("other"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, fmt::format("loaded direct-template catalog digest {} does not match plan {}",
                                                 to_hex(test::named_digest("other")), to_hex(kTemplates)));
    // The control for the table: the same lists without an edit are accepted, so each refusal
    // above is due to its edit.
    ASSERT_TRUE(build(fixture_lists()));
}

// A lookup takes an executor id and the role the caller expects, and it refuses when either does
// not fit.
TEST(DirectExecutorCatalog, LookupRefusesAbsentAndMismatchedExecutors) {
    const auto catalog = *build(fixture_lists());
    // Ids run from 0 to 3 in the fixture, so 4 is the first one past the end. It is refused with
    // the same kind and wording as an empty slot that a row group uses.
    const auto absent = catalog.lookup_executor(4, Role::Source);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind, Kind::Evaluation);
    EXPECT_EQ(absent.error().message, "direct recurrence executor 4 is not loaded");
    const auto role = catalog.lookup_executor(1, Role::Closure);
    ASSERT_FALSE(role);
    EXPECT_EQ(role.error().message, "direct recurrence executor 1 has role Contribution, expected Closure");
    const auto found = catalog.lookup_executor(3, Role::Closure);
    ASSERT_TRUE(found);
    // Comparing the function pointer proves that the lookup hands back the very kernel bound for
    // executor 3, not merely some entry with the Closure role.
    EXPECT_EQ(found->entry, &direct_arena::intrinsics::closure_reduce_kernel);
}

// Walks the error slot through its states in order: empty, filled, left alone by a success, then
// emptied by a failure. The steps share the slot of the test's thread, so they cannot be reordered
// freely.
TEST(DirectExecutorCatalog, StatusReportsTheFirstRecordedError) {
    // An earlier test on this thread may have left an error behind, which would replace the plain
    // status text expected next.
    clear_direct_executor_error();
    // The arguments are role, executor id and status. With an empty slot the status number is all
    // there is to report, and the error kind is Evaluation.
    const auto bare = check_direct_executor_status(Role::Closure, 5, 3);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().kind, Kind::Evaluation);
    EXPECT_EQ(bare.error().message, "direct recurrence Closure executor 5 returned status 3");
    // Negative statuses count as failures too: a status of 0 is the success value used further
    // down.
    EXPECT_EQ(check_direct_executor_status(Role::Source, 0, -1).error().message,
              "direct recurrence Source executor 0 returned status -1");

    // Two records without a check between them: the first is kept, since it is the one closest to
    // the cause, and the second is dropped.
    record_direct_executor_error(CorvestaError::integrity("first"));
    record_direct_executor_error(CorvestaError::evaluation("second"));
    // A kernel that recorded and then succeeded leaves the slot for a later failure.
    EXPECT_TRUE(check_direct_executor_status(Role::Contribution, 1, 0));
    // Joining here makes sure the other thread's record has been made before the next check reads
    // this thread's slot.
    std::thread([] { record_direct_executor_error(CorvestaError::internal("other thread")); }).join();
    // With a recorded error the status 7 no longer appears. The result takes the recorded kind,
    // Integrity rather than Evaluation, and puts the role and executor id in front of the recorded
    // text.
    const auto recorded = check_direct_executor_status(Role::Contribution, 1, 7);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().kind, Kind::Integrity);
    EXPECT_EQ(recorded.error().message, "direct recurrence Contribution executor 1 failed: first");
    // The status check emptied the slot.
    EXPECT_EQ(check_direct_executor_status(Role::Contribution, 1, 7).error().message,
              "direct recurrence Contribution executor 1 returned status 7");
}

// Binding checks the specs before there is any catalogue. Each case spoils one field of spec 0, 1
// or 2, whose roles are source, contribution and finalization.
TEST(DirectExecutorCatalog, IntrinsicBindingRefusesUnknownOrUnfitKernels) {
    struct Case {
        const char* name;
        std::function<void(std::vector<IntrinsicExecutorSpec>&)> edit;
        std::string message;
    };
    // The edits sit close to valid values where they can. The second source's spin state is set to
    // that of a state already bound, and the source template 1u << 16 is 65536, one more than 16
    // bits can hold.
    const std::vector<Case> cases = {
        {"source-id", [](auto& s) { s[0].intrinsic_id = "corvesta.sources.gluon"; },
         "unsupported process Direct-Arena intrinsic corvesta.sources.gluon for Source"},
        {"source-twice", [](auto& s) { s[0].sources[1].spin_state = -1; },
         "intrinsic executor 0: a source state is bound twice"},
        {"source-template", [](auto& s) { s[0].sources[1].source_template = 1u << 16; },
         "intrinsic executor 0: source template out of range"},
        {"contribution-id", [](auto& s) { s[1].intrinsic_id = "corvesta.recurrence-intrinsic.vector.v1"; },
         "unsupported Direct-Arena recurrence contribution intrinsic \"corvesta.recurrence-intrinsic.vector.v1\""},
        {"scale", [](auto& s) { s[1].scale.real = INFINITY; },
         "Direct-Arena recurrence intrinsic scale must be finite"},
        {"sentinel", [](auto& s) { s[1].scale.parameter_index = UINT32_MAX; },
         "Direct-Arena recurrence intrinsic parameter index uses the reserved sentinel"},
        {"finalization", [](auto& s) { s[2].intrinsic_id = "corvesta.closure-reduce.v1:"; },
         "unsupported process Direct-Arena intrinsic corvesta.closure-reduce.v1: for Finalization"},
    };
    test_support::expect_refusals(cases, [](const auto& c) {
        // Edited in place, so each case starts from its own copy of the specs.
        auto specs = fixture_specs();
        c.edit(specs);
        return IntrinsicExecutorSet::bind(specs);
    });
}

TEST(DirectPlanCompilation, RefusesForeignCataloguesAndBuildsTheReplaySelector) {
    const auto set = fixture_lists().set;
    // A catalogue and a plan made by two separate fixture_plan calls still belong together, as the
    // successful compile below shows: the match goes by what the plan holds, not by which object
    // it is. Compilation consumes both, hence a new pair for each attempt.
    auto plan_and_catalog = [&] { return std::pair{fixture_plan(), *build(fixture_lists())}; };
    {
        auto [plan, catalog] = plan_and_catalog();
        // The third argument is the Lorentz component count; the other compiles in these tests
        // pass 4.
        const auto zero = compile_direct_backend(std::move(plan), std::move(catalog), 0, set);
        ASSERT_FALSE(zero);
        EXPECT_EQ(zero.error().message,
                  "direct recurrence execution runtime: Lorentz component count must be positive");
    }
    {
        auto parts = test::topology_replay_parts();
        // The altered plan still passes its own validation. Just its layout differs from the plan
        // the catalogue was built for, and that is enough for compilation to refuse the pair.
        parts.point_tile_size = 32;  // another runtime layout
        auto other = *DirectRecurrencePlan::from_parts(std::move(parts));
        auto [plan, catalog] = plan_and_catalog();
        const auto got = compile_direct_backend(std::move(other), std::move(catalog), 4, set);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "direct fanout executor catalog belongs to a different plan");
    }
    auto [plan, catalog] = plan_and_catalog();
    auto runtime = compile_direct_backend(std::move(plan), std::move(catalog), 4, set);
    ASSERT_TRUE(runtime) << runtime.error().message;
    ASSERT_EQ(runtime->replay_selectors().size(), 1u);
    const auto& s = runtime->replay_selectors()[0];
    // Replay runs the representative with its two legs swapped, and the signs apply per leg: the
    // second one enters with its momentum reversed.
    EXPECT_EQ(s.source_permutation, (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(s.momentum_signs, (std::vector<std::int32_t>{1, -1}));
    // All four row groups take part: source, contribution, finalization and closure, in the order
    // of their executor ids.
    EXPECT_EQ(s.groups, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(s.clear, (AmplitudeClearRanges{{0, 1}}));
    EXPECT_EQ(s.destinations, (std::vector<std::uint32_t>{0}));
    // Destination selections: nothing for no destinations, the whole chain
    // for the fixture's one destination, refusals for others.
    const auto none = runtime->select_replay_destinations(0, {});
    // An empty request succeeds and yields a program without row groups or ranges to clear; it is
    // neither an error nor a shorthand for all destinations.
    ASSERT_TRUE(none);
    EXPECT_TRUE((*none)->row_groups.empty() && (*none)->stage_clear.empty() && (*none)->destination_clear.empty());
    const std::vector<std::uint32_t> zero{0};
    const auto all = runtime->select_replay_destinations(0, zero);
    ASSERT_TRUE(all) << all.error().message;
    // Destination 0 depends on the whole chain, so working back from it keeps each of the four row
    // groups.
    EXPECT_EQ((*all)->row_groups.size(), 4u);
    EXPECT_EQ((*all)->destination_clear, (AmplitudeClearRanges{{0, 1}}));
    const std::vector<std::uint32_t> outside{1};
    EXPECT_EQ(
        runtime->select_replay_destinations(0, outside).error().message,
        "direct recurrence execution runtime: replay amplitude destination is outside the selected representative");
    // A selection made for another representative is not run for this one.
    DirectReplayDestinationSelection foreign = **all;
    foreign.representative = s.representative + 1;
    // Two legs of four components for a single point give the 8 values.
    const std::vector<double> point(8, 1.0);
    const auto refused = runtime->evaluate_replay(0, point, 1, nullptr, &foreign);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().message,
              "direct recurrence execution runtime: replay destination program has a different representative");
    // A replay plan has no identity evaluation.
    const std::vector<double> momenta(8, 1.0);
    const auto identity = runtime->evaluate(momenta, 1);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().message,
              "direct recurrence execution runtime: identity momentum fill requires a complete-color recurrence plan");
}

// The refusals of a replay destination selection, with their whole text:
// the fixture's one replay target reaches destination 0 only.
TEST(DirectPlanCompilation, ReplayDestinationSelectionRefusalsByText) {
    auto runtime = compile_direct_backend(fixture_plan(), *build(fixture_lists()), 4, fixture_lists().set);
    ASSERT_TRUE(runtime) << runtime.error().message;
    const std::string prefix = "direct recurrence execution runtime: ";
    // The order check comes before the range check: {1, 0} also names destination 1, which is
    // outside, yet it is refused for its order. {0, 1} is sorted and gets as far as the range
    // check.
    const struct {
        std::vector<std::uint32_t> ids;
        std::string message;
    } cases[] = {
        {{0, 0}, prefix + "replay amplitude destination IDs must be sorted and unique"},
        {{1, 0}, prefix + "replay amplitude destination IDs must be sorted and unique"},
        {{0, 1}, prefix + "replay amplitude destination is outside the selected representative"},
        {{7}, prefix + "replay amplitude destination is outside the selected representative"},
    };
    test_support::expect_refusals(
        cases, [&](const auto& c) { return runtime->select_replay_destinations(0, c.ids); },
        CorvestaErrorKind::InvalidArgument);
    // Plan validation proves liveness intervals and the sharing of arena
    // components, not that a row's parents are live at its stage: source
    // current 0, dead after stage 0, read by the stage-1 contribution.
    auto parts = test::topology_replay_parts();
    // Current 0 is now declared dead after stage 0 while the contribution row at stage 1 still
    // reads it.
    parts.currents[0].last_use = 0;
    auto plan = DirectRecurrencePlan::from_parts(std::move(parts));
    ASSERT_TRUE(plan) << plan.error().message;
    auto lists = fixture_lists();
    // The shared build helper would use the unmodified fixture plan, and compilation refuses a
    // catalogue that belongs to another plan.
    auto catalog = build_direct_executor_catalog(*plan, kTemplates, std::move(lists.handles), std::move(lists.metadata),
                                                 std::move(lists.capabilities));
    ASSERT_TRUE(catalog) << catalog.error().message;
    auto dead = compile_direct_backend(std::move(*plan), std::move(*catalog), 4, lists.set);
    // Compilation accepts the plan as well. The liveness of a parent is looked at when a
    // destination selection is made, so the refusal is expected there and not here.
    ASSERT_TRUE(dead) << dead.error().message;
    const std::vector<std::uint32_t> zero{0};
    const auto refused = dead->select_replay_destinations(0, zero);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              CorvestaError::invalid_argument(prefix + "replay parent current is not live at its use stage"));
}

TEST(DirectPlanCompilation, ContributionWidthsAgreeWithCurrentsAndKernel) {
    // The fixture's contribution writes current 2 (4 components) through the
    // built-in three-vector vertex.  Without a fused capability the catalogue
    // takes any declared width, so compilation compares it with the
    // destination current first and then with the width the kernel writes.
    struct Case {
        const char* name;
        std::uint32_t declared;
        direct_arena::intrinsics::DirectExecutorEntry entry;
        std::string message;
    };
    // In the first case 6 is what the wedge kernel writes but not what current 2 holds, so the
    // current's 4 is reported. In the other two the declared 4 agrees with the current, and the
    // kernel's own width, 6 or 2, is what refuses it.
    for (const Case& c : {
             Case{"current", 6, &direct_arena::intrinsics::vector_wedge_vector_kernel,
                  "direct contribution executor 1 declares 6 destination components, expected 4"},
             Case{"kernel", 4, &direct_arena::intrinsics::vector_wedge_vector_kernel,
                  "direct contribution executor 1 declares 4 destination components, expected 6"},
             Case{"weyl", 4, &direct_arena::intrinsics::weyl_vector_to_weyl_a_kernel,
                  "direct contribution executor 1 declares 4 destination components, expected 2"},
         }) {
        SCOPED_TRACE(c.name);
        auto lists = fixture_lists();
        // The entry is replaced after binding, so metadata and kernel can disagree in ways that
        // the specs do not produce.
        lists.handles[1].entry = c.entry;
        lists.metadata[1]->destination_component_count = c.declared;
        // With the capability left in place the catalogue would itself refuse a width of 6, as the
        // width case of BuildChecksInOrder shows, and compilation would not be reached.
        lists.capabilities[1].reset();
        // Copied before the move below, which leaves lists.set null.
        const auto set = lists.set;
        auto catalog = build(std::move(lists));
        ASSERT_TRUE(catalog) << catalog.error().message;
        const auto got = compile_direct_backend(fixture_plan(), std::move(*catalog), 4, set);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), CorvestaError::integrity(c.message));
    }
}

TEST(DirectPlanCompilation, CertifiedReuseGroupsRunWithoutExecutor) {
    // The fixture's contribution becomes a proven relation: current 2 is
    // current 0 times exact factor 1 (−3/2 + i/3), copied instead of computed.
    auto parts = test::topology_replay_parts();
    // One parent at component base 0, no second parent, destination base 8 and exact factor 1.
    parts.contributions = {{0, kDirectAbsent, 4, kDirectAbsent, 8, 1, 0, 3}};
    // Without an executor id the group has no kernel to call, which is what makes the empty
    // catalogue slot below acceptable.
    parts.row_groups[1].executor = kDirectAbsent;
    auto plan = DirectRecurrencePlan::from_parts(std::move(parts));
    ASSERT_TRUE(plan) << plan.error().message;
    auto lists = fixture_lists();
    // Slot 1 is emptied, not erased. Ids are positions in these lists, so erasing it would shift
    // the finalization from 2 to 1 and the closure from 3 to 2. An empty slot is refused when a
    // row group uses it, and here none does.
    lists.handles[1] = {};
    lists.metadata[1].reset();
    lists.capabilities[1].reset();
    auto catalog = build_direct_executor_catalog(*plan, kTemplates, std::move(lists.handles), std::move(lists.metadata),
                                                 std::move(lists.capabilities));
    ASSERT_TRUE(catalog) << catalog.error().message;
    auto runtime = compile_direct_backend(std::move(*plan), std::move(*catalog), 4, lists.set);
    ASSERT_TRUE(runtime) << runtime.error().message;
    ASSERT_TRUE(runtime->bind_parameters(std::vector<std::complex<double>>(3, {1.0, 0.0})));
    // Two legs of one point, point-major.
    const std::vector<double> momenta{3.0, 1.0, 2.0, 2.0, 4.0, 0.0, 0.0, 4.0};
    ASSERT_TRUE(runtime->evaluate_replay(0, momenta, 1));
    auto& tiles = runtime->tiles();
    const auto& ws = tiles.workspace();
    const double* re = ws.current_real().as_ptr();
    const double* im = ws.current_imaginary().as_ptr();
    // Distance between two neighbouring components in the arrays, so re[k * pitch] is component k
    // for the first point of the tile.
    const std::uint64_t pitch = ws.pitch();
    // Current 2 (base 8) is the copy of current 0 (base 0) times the factor,
    // finalized by the Feynman propagator −i/p² of its momentum form: legs 1
    // and 0 replayed with signs (1, −1) on coefficients (1, −1) give
    // p = (7, 1, 2, 6), p² = 8.
    const std::complex<double> scale = std::complex<double>{-1.5, 1.0 / 3.0} * std::complex<double>{0.0, -1.0 / 8.0};
    for (std::uint64_t k = 0; k < 4; ++k) {
        const std::complex<double> source{re[k * pitch], im[k * pitch]};
        const std::complex<double> copy{re[(8 + k) * pitch], im[(8 + k) * pitch]};
        EXPECT_NEAR(std::abs(copy - source * scale), 0.0, 1e-15) << k;
    }
    // If the source current were zero, the comparison above would hold for any factor. Component 1
    // has to be clearly non-zero for the loop to prove something.
    EXPECT_GT(std::abs(std::complex<double>{re[pitch], im[pitch]}), 0.1);
}

// Replay targets whose representative sector holds no work: the fixture's
// rows, currents and destination narrowed to sector 0, and a second selector
// domain holding sector 1 alone for the targets that name it.
TEST(DirectPlanCompilation, RepresentativesWithoutWorkAreRefused) {
    struct Case {
        const char* name;
        bool keep_sector_zero;  // a first target on sector 0 keeps the cache fit busy
        std::string message;
    };
    for (const Case& c : {
             Case{
                 "every representative idle", false,
                 "direct recurrence execution runtime: topology-replay selector domains expose no cache-resident work"},
             Case{"one representative idle", true, "direct recurrence representative sector 1 has no executable rows"},
         }) {
        SCOPED_TRACE(c.name);
        auto parts = test::topology_replay_parts();
        parts.physical_lc_sectors = 2;
        // Each word is a bit mask over sectors: 1 has bit 0 set for sector 0, and 2 has bit 1 set
        // for sector 1. The two domains each take one word, the first at offset 0 and the second
        // at offset 1.
        parts.selector_words = {1, 2};
        parts.selector_domains = {{0, 1}, {1, 1}};
        // Starts as a copy of the valid target, so fields not set below keep usable values.
        ReplayTarget idle = parts.replay_targets[0];
        idle.public_flow = idle.representative = 1;
        idle.selector_domain = 1;
        if (c.keep_sector_zero) {
            // Its own ranges of the permutation and helicity tables.
            idle.permutation_start = parts.source_permutations.size();
            idle.helicity_map_start = parts.replay_helicity_map.size();
            parts.source_permutations.insert(parts.source_permutations.end(), {1, 0});
            // The signs have no offset of their own here. They are appended in step with the
            // permutation, two entries each, so that the same positions serve both tables.
            parts.replay_momentum_signs.insert(parts.replay_momentum_signs.end(), {1, -1});
            parts.replay_helicity_map.push_back(0);
            parts.replay_targets.push_back(idle);
        } else {
            // Replaces the fixture's one target, so no target is left that names sector 0 and its
            // rows.
            parts.replay_targets[0] = idle;
        }
        // Has to follow the last edit, so that the proof is sealed over the parts that from_parts
        // is about to validate.
        test::seal_closure_proof(parts);
        auto plan = DirectRecurrencePlan::from_parts(std::move(parts));
        ASSERT_TRUE(plan) << plan.error().message;
        auto lists = fixture_lists();
        auto catalog = build_direct_executor_catalog(*plan, kTemplates, std::move(lists.handles),
                                                     std::move(lists.metadata), std::move(lists.capabilities));
        ASSERT_TRUE(catalog) << catalog.error().message;
        const auto got = compile_direct_backend(std::move(*plan), std::move(*catalog), 4, lists.set);
        // Plan and catalogue were both accepted, so it is compilation that finds the idle
        // representative.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.message);
    }
}

// Crafted plans: every row field, range and replay entry of the fixture is
// overwritten with hostile values.  Whatever the plan validation lets
// through, cold compilation either refuses or produces a runtime whose tiles
// stay inside the arena (the sanitizer pass runs this test).
TEST(DirectPlanCompilation, CraftedPlansNeverReachOutsideTheArena) {
    // A fixed seed gives the same sequence on each run, so a failing trial can be repeated.
    std::mt19937 rng(37);
    // Small ids and component bases of the fixture, values just past them, and values near the top
    // of the 32-bit range, where adding a width wraps: UINT32_MAX − 3 plus four components is 0.
    const std::uint32_t values[] = {0, 1, 2, 3, 4, 7, 8, 11, 12, 255, UINT32_MAX - 3, UINT32_MAX - 1, UINT32_MAX};
    const auto hostile = [&]() -> std::uint32_t {
        // About a quarter of the draws are arbitrary 32-bit numbers, the rest come from the table.
        return rng() % 4 == 0 ? static_cast<std::uint32_t>(rng()) : values[rng() % std::size(values)];
    };
    int validated = 0, compiled = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        auto p = test::topology_replay_parts();
        // Pointers straight into the vectors of p. They are rebuilt for each trial, and no vector
        // of p may change size between collecting them and the edits below.
        std::vector<std::uint32_t*> fields;
        for (auto& r : p.sources)
            for (auto* f : {&r.destination, &r.momentum_form, &r.template_id, &r.exact_factor, &r.slot})
                fields.push_back(f);
        for (auto& r : p.contributions)
            for (auto* f :
                 {&r.parent0, &r.parent1, &r.momentum0, &r.momentum1, &r.destination, &r.exact_factor, &r.flags})
                fields.push_back(f);
        for (auto& r : p.finalizations)
            for (auto* f : {&r.component_base, &r.momentum_form, &r.exact_factor}) fields.push_back(f);
        for (auto& r : p.closures)
            for (auto* f : {&r.parent0, &r.parent1, &r.destination, &r.exact_factor, &r.component_factor_start})
                fields.push_back(f);
        for (auto& r : p.row_groups) fields.push_back(&r.row_count);
        for (auto& t : p.momentum_terms) fields.push_back(&t.source);
        for (auto& e : p.source_permutations) fields.push_back(&e);
        for (auto& c : p.currents)
            for (auto* f : {&c.component_base, &c.momentum_form}) fields.push_back(f);
        // One to three edits leave most of the plan valid, which lets some trials through
        // validation. The same field may be drawn twice, and the later value then stands.
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) *fields[rng() % fields.size()] = hostile();
        // A 16-bit field cannot go into the list of 32-bit pointers, so it gets its own edit in
        // about one trial out of eight. The cast keeps the low 16 bits: UINT32_MAX becomes 65535.
        if (rng() % 8 == 0) p.closures[0].component_count = static_cast<std::uint16_t>(hostile());
        if (rng() % 8 == 0) p.row_groups[rng() % p.row_groups.size()].row_start = hostile();
        auto plan = DirectRecurrencePlan::from_parts(std::move(p));
        // A refusal is a valid outcome at this step and the next two, so the trial simply ends.
        if (!plan) continue;
        ++validated;
        auto lists = fixture_lists();
        auto catalog = build_direct_executor_catalog(*plan, kTemplates, std::move(lists.handles),
                                                     std::move(lists.metadata), std::move(lists.capabilities));
        if (!catalog) continue;
        auto runtime = compile_direct_backend(std::move(*plan), std::move(*catalog), 4, lists.set);
        if (!runtime) continue;
        ++compiled;
        (void)runtime->bind_parameters(std::vector<std::complex<double>>(3, {1.0, 0.5}));
        // Two points of two legs with four components each, 16 values in all.
        const std::vector<double> momenta{3.0, 1.0, 2.0, 2.0, 4.0, 0.0, 0.0, 4.0,
                                          5.0, 3.0, 0.0, 4.0, 2.0, 0.0, 2.0, 0.0};
        // Results are ignored on purpose: an error is as acceptable as a value. What counts is
        // which memory the tiles touch while they run.
        for (std::uint32_t t = 0; t < runtime->replay_selectors().size(); ++t) {
            (void)runtime->evaluate_replay(t, momenta, 2);
            const std::vector<std::uint32_t> first{0};
            // Runs the target a second time through a destination selection, so the narrowed
            // program is exercised as well as the full one. The selection stays alive until the
            // evaluation returns.
            if (auto sel = runtime->select_replay_destinations(t, first))
                (void)runtime->evaluate_replay(t, momenta, 2, nullptr, sel->get());
        }
    }
    // Without these two counts the test would also pass if each trial were refused early and no
    // tile ever ran.
    EXPECT_GT(validated, 0);
    EXPECT_GT(compiled, 0);
}

}  // namespace
}  // namespace corvesta::recurrence::direct_runtime
