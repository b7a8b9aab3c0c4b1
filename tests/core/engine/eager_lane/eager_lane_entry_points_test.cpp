// The selection and resolution steps of the eager entry points: per-point
// selector rows from member weights, the member weights from the physics,
// the resolved reduction of a batch's amplitudes in both colour modes, and
// the id resolution, against hand-computed values.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/engine/eager_lane/eager_color_replay.hpp"
#include "core/engine/eager_lane/eager_lc_replay.hpp"
#include "core/engine/eager_lane/eager_lane_entry_points.hpp"
#include "core/engine/vocabulary/replay_contracts.hpp"
#include "tests/core/physics/physics_fixtures.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::eager_lane {
namespace {

using physics::ReductionMember;
using Complex = std::complex<double>;

// Drives the eager steps with small hand-made inputs and compares results, error kinds and refusal
// texts exactly. Coherent groups come from one helper and go either into the selector rows with
// member weights written out by hand, or, with physics resolved from a JSON fixture, into the
// member-weight, reduction and active-group steps. The remaining tests need no physics: they pass
// id maps, phase records and replay mappings straight to the checks. The tests share no state, but
// within a test an output buffer is often reused, so each call has to replace what the one before
// it left there.
eager_plan::EagerCoherentGroup group(std::uint64_t id, std::vector<std::uint64_t> amplitudes, double weight = 1.0) {
    eager_plan::EagerCoherentGroup g;
    g.id = id;
    g.amplitude_members = std::move(amplitudes);
    g.helicity_weight = weight;
    return g;
}

// Owns the buffers that the row builder fills through references. They outlive a call, so a second
// build on the same object also shows that rows of the first do not leak into the second.
struct Rows {
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> ids;
    std::vector<double> weights;
    std::vector<std::pair<std::uint32_t, double>> scratch;
    // The selections are taken by value so that callers can write brace lists; the vectors then
    // live until the builder has returned.
    Status build(std::span<const eager_plan::EagerCoherentGroup> groups,
                 std::span<const std::vector<ReductionMember>> members, std::vector<std::uint64_t> h,
                 std::vector<std::uint64_t> c, std::uint64_t points) {
        return build_eager_selector_rows(groups, members, h, c, points, {offsets, ids, weights, scratch});
    }
};

TEST(EagerSelectorRows, EveryPointGetsTheGroupsWhoseSelectedWeightsDoNotCancel) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Groups 9, 4, 7 (list order is not id order) and a group whose weights cancel.
    const std::vector groups = {group(9, {0}), group(4, {1}), group(7, {2}), group(5, {3})};
    // One member list per group, in the order of the groups, each member being helicity, colour
    // and weight. With all three helicities selected the sums are 0.25 + 0.75 = 1 for group 9, 1
    // for group 4, NaN for group 7 and 0.5 - 0.5 = 0 for group 5, which therefore drops out.
    const std::vector<std::vector<ReductionMember>> members = {
        {{0, 0, 0.25}, {1, 0, 0.75}}, {{1, 0, 1.0}}, {{2, 0, nan}}, {{0, 0, 0.5}, {1, 0, -0.5}}};
    Rows rows;
    ASSERT_TRUE(rows.build(groups, members, {0, 1, 2}, {0}, 3));
    // Point p owns the entries from offsets[p] up to offsets[p + 1], so three points with three
    // groups each end at 9. Within a point the ids ascend, whatever the order of the group list.
    EXPECT_EQ(rows.offsets, (std::vector<std::uint64_t>{0, 3, 6, 9}));
    EXPECT_EQ(rows.ids, (std::vector<std::uint32_t>{4, 7, 9, 4, 7, 9, 4, 7, 9}));
    // The weights are compared one by one because NaN is unequal to itself, so comparing whole
    // vectors would fail even on the right result.
    EXPECT_EQ(rows.weights[0], 1.0);
    EXPECT_TRUE(std::isnan(rows.weights[1]));  // a NaN sum keeps its group
    EXPECT_EQ(rows.weights[2], 1.0);

    // Only helicity 1: group 9 keeps 0.75 and group 5 no longer cancels; a
    // colour outside the selection admits nothing.
    ASSERT_TRUE(rows.build(groups, members, {1}, {0}, 1));
    // Group 7 has its single member at helicity 2 and so leaves the rows. Group 5 stays with -0.5:
    // a negative sum counts as a contribution, and just a zero sum removes a group.
    EXPECT_EQ(rows.ids, (std::vector<std::uint32_t>{4, 5, 9}));
    EXPECT_EQ(rows.weights, (std::vector<double>{1.0, -0.5, 0.75}));
    ASSERT_TRUE(rows.build(groups, members, {0, 1, 2}, {}, 2));
    // An empty selection still yields points + 1 offsets, here three zeros for two points, so a
    // reader can index any point without a special case.
    EXPECT_EQ(rows.offsets, (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_TRUE(rows.ids.empty());
}

TEST(EagerSelectorRows, GroupsOutsideTheAbiOrDuplicatedAreRefused) {
    // The build below selects helicity 0 alone. Both groups have weight there in the first table;
    // in the second table the second group sits at helicity 1 and sums to zero.
    const std::vector<std::vector<ReductionMember>> one = {{{0, 0, 1.0}}, {{0, 0, 1.0}}};
    const std::vector<std::vector<ReductionMember>> second_cancels = {{{0, 0, 1.0}}, {{1, 0, 1.0}}};
    struct Case {
        const char* name;
        std::vector<eager_plan::EagerCoherentGroup> groups;
        const std::vector<std::vector<ReductionMember>>* members;
        std::string message;  // empty: accepted
    };
    // 4294967296 is 2^32, one more than a 32-bit row id can hold. The same id is accepted when its
    // group has zero selected weight, since no row has to carry it: the width matters just for
    // groups that are admitted.
    const std::vector<Case> cases = {
        {"wide id selected",
         {group(1, {0}), group(4294967296, {1})},
         &one,
         "eager coherent group 4294967296 does not fit the selector-domain ABI"},
        {"wide id with zero weight", {group(1, {0}), group(4294967296, {1})}, &second_cancels, ""},
        {"duplicate ids",
         {group(3, {0}), group(3, {1})},
         &one,
         "eager physical selector maps duplicate coherent groups"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rows rows;
        const Status s = rows.build(c.groups, *c.members, {0}, {0}, 2);
        if (c.message.empty()) {
            EXPECT_TRUE(s.has_value());
        } else {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().kind, CorvestaErrorKind::Integrity);
            EXPECT_EQ(s.error().message, c.message);
        }
    }
    // One group against two member lists: the lists are matched to groups by position, so unequal
    // counts are refused rather than cut to the shorter one.
    Rows rows;
    const std::vector single = {group(1, {0})};
    const Status s = rows.build(single, one, {0}, {0}, 1);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "eager selector memberships do not match coherent groups");
}

// Reports a failed resolution with EXPECT, since the fatal ASSERT macros need a function returning
// void. It then returns an empty physics object instead of dereferencing the error, so the calling
// test goes on and fails on its own checks.
physics::ResolvedPhysics resolved(const char* name) {
    auto r = physics::resolve_physics(physics::testing::fixture_physics(name));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? std::move(*r) : physics::ResolvedPhysics{};
}

TEST(EagerMemberWeights, ContractedGroupsSpreadOverTheirHelicitiesAtColourZero) {
    const auto ee = resolved("ee_mumu.json");
    // The ids name reduction groups of the physics, while the result follows list positions. Id 0
    // stands second here, so its members are found at index 1.
    const std::vector groups = {group(1, {0}), group(0, {1})};
    const auto members = collect_eager_group_member_weights(groups, true, ee);
    // The streamed text is evaluated just when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(members.has_value()) << members.error().message;
    ASSERT_EQ(members->size(), 2u);
    // Looks helicities up by id, so the expected members do not hard-code the positions the
    // fixture gives them. Two helicities share each group, hence 1 / 2 = 0.5 per member.
    const auto index = [&](const char* id) { return ee.helicity_index_by_id.at(id); };
    EXPECT_EQ((*members)[1], (std::vector<ReductionMember>{{index("hmpmp"), 0, 0.5}, {index("hpmpm"), 0, 0.5}}));
    EXPECT_EQ((*members)[0], (std::vector<ReductionMember>{{index("hmppm"), 0, 0.5}, {index("hpmmp"), 0, 0.5}}));

    // Leading colour: one member per (helicity, colour) pair, summing to 1.
    const auto gg = resolved("gg_gg.json");
    const auto lc = collect_eager_group_member_weights(std::vector{group(0, {0})}, false, gg);
    ASSERT_TRUE(lc.has_value()) << lc.error().message;
    double sum = 0;
    for (const auto& m : (*lc)[0]) sum += m.weight;
    EXPECT_EQ((*lc)[0].size(), 12u);
    // The twelve weights are added in floating point, so the sum is compared within a few units in
    // the last place and not bit for bit.
    EXPECT_DOUBLE_EQ(sum, 1.0);

    const auto missing = collect_eager_group_member_weights(std::vector{group(0, {0}), group(7, {1})}, true, ee);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "resolved eager metadata is missing coherent group 7");
}

TEST(EagerResolvedReduction, ContractedTermsFollowTheFormulaForEachSelectedHelicity) {
    const auto ee = resolved("ee_mumu.json");
    // Two coherent groups of reduction group 0 (helicities hmpmp and hpmpm):
    // the swapped terms differ through the complex weight, so each must take
    // L from its left group and R from its right group.
    eager_plan::EagerCoherentGroups coherent;
    // The first group adds amplitudes 0 and 1 coherently, the second holds amplitude 2. Both carry
    // id 0, so terms between them stay within one physical helicity set. A term lists left group,
    // right group, complex weight and a real factor.
    coherent.groups = {group(0, {0, 1}), group(0, {2})};
    const Complex w(0.5, 0.25);
    coherent.terms = {{0, 1, w, 2.0}, {1, 0, w, 2.0}, {1, 1, Complex(1.0, 0.0), 1.0}};
    constexpr std::uint64_t kPoints = 2;
    // With two points, amplitude 2 at point 1 is entry 2 * 2 + 1 = 5, which is (1, -3).
    const std::vector<Complex> amplitudes = {{1, 2},  {0.5, -1}, {3, 0.5},
                                             {-2, 1}, {0.25, 4}, {1, -3}};  // a x points + p
    const std::uint64_t live = ee.helicity_index_by_id.at("hmpmp"), other = ee.helicity_index_by_id.at("hpmmp");
    // The selection is passed in ascending order, and the output columns follow it. Which of the
    // two helicities comes first depends on the fixture, so the column of the contributing one is
    // worked out next.
    const std::vector<std::uint64_t> selected = {std::min(live, other), std::max(live, other)};
    const std::uint64_t live_position = live < other ? 0 : 1;
    const double scale = 0.125;
    std::vector<Complex> scratch;
    const auto values = reduce_eager_resolved_output(amplitudes, kPoints, coherent, scale, ee, selected,
                                                     std::vector<std::uint64_t>{0}, scratch);
    ASSERT_TRUE(values.has_value()) << values.error().message;
    // One value per point and selected helicity, for the single contracted colour.
    ASSERT_EQ(values->size(), kPoints * 2);
    for (std::uint64_t p = 0; p < kPoints; ++p) {
        SCOPED_TRACE(p);
        const Complex a = amplitudes[0 * kPoints + p] + amplitudes[1 * kPoints + p], b = amplitudes[2 * kPoints + p];
        // The leading 0.5 is the share of one of the group's two helicities. At point 0, a = (4,
        // 2.5) and b = (0.25, 4): the swapped terms have real parts 9.34375 and 1.65625 and |b|^2
        // is 16.0625, so the value is 0.5 * (0.25 * 9.34375 + 0.25 * 1.65625 + 0.125 * 16.0625) =
        // 2.37890625.
        const double expected = 0.5 * (2.0 * scale * (a * std::conj(b) * w).real() +
                                       2.0 * scale * (b * std::conj(a) * w).real() + scale * std::norm(b));
        // The tolerance scales with the value, leaving room for the rounding of a different order
        // of operations.
        EXPECT_NEAR((*values)[p * 2 + live_position], expected, 1e-15 * std::abs(expected));
        EXPECT_EQ((*values)[p * 2 + (1 - live_position)], 0.0);  // another group's helicity
    }

    // The contracted colour deselected: nothing to fill.
    const auto none = reduce_eager_resolved_output(amplitudes, kPoints, coherent, scale, ee, selected, {}, scratch);
    // Deselecting the colour is a valid request: it succeeds with an empty result and is not
    // reported as an error.
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST(EagerResolvedReduction, InconsistentInputsAreRefused) {
    const auto ee = resolved("ee_mumu.json");
    // Four zero amplitudes serve all the cases. Their values never matter here; the length does,
    // since it must equal amplitudes times points.
    const std::vector<Complex> amplitudes(4);
    const std::vector<std::uint64_t> all_helicities = [&] {
        std::vector<std::uint64_t> v(ee.helicity_count());
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
        return v;
    }();
    struct Case {
        const char* name;
        eager_plan::EagerCoherentGroups coherent;
        std::uint64_t points;
        std::string message;
    };
    eager_plan::EagerCoherentGroups mixed;
    // Two amplitudes at two points fill the buffer exactly, so the length is right and the fault
    // left is the term joining group 0 to group 1, whose helicities differ.
    mixed.groups = {group(0, {0}), group(1, {1})};
    mixed.terms = {{0, 1, Complex(1, 0), 1.0}};
    eager_plan::EagerCoherentGroups short_buffer;
    // Naming amplitude 2 implies at least three amplitudes, and 3 * 2 points = 6 entries against
    // the 4 supplied.
    short_buffer.groups = {group(0, {0, 2})};
    short_buffer.terms = {{0, 0, Complex(1, 0), 1.0}};
    eager_plan::EagerCoherentGroups unknown;
    // Run with four points, so that one amplitude fills the buffer and the unknown id 5 is what
    // gets refused.
    unknown.groups = {group(5, {0})};
    unknown.terms = {{0, 0, Complex(1, 0), 1.0}};
    const std::vector<Case> cases = {
        {"distinct helicities", mixed, 2, "resolved eager color contraction mixes distinct physical helicities"},
        {"amplitude length", short_buffer, 2, "eager amplitude buffer has length 4, expected 6"},
        {"unknown group", unknown, 4, "resolved eager metadata is missing coherent group 5"},
    };
    test_support::expect_refusals(
        cases,
        [&](const auto& c) {
            std::vector<Complex> scratch;
            return reduce_eager_resolved_output(amplitudes, c.points, c.coherent, 1.0, ee, all_helicities,
                                                std::vector<std::uint64_t>{0}, scratch);
        },
        CorvestaErrorKind::Integrity);
}

TEST(EagerSelectedIds, NoSetSelectsEveryIndexAndAnUnknownIdIsASelectorError) {
    // The alphabetical order of the ids differs from the order of their indices, so a result left
    // in id order would show up below.
    const std::map<std::string, std::uint64_t> ids = {{"b", 0}, {"a", 2}, {"c", 1}};
    // The stale 9 must be gone after the first call, because the output is replaced and not
    // appended to.
    std::vector<std::uint64_t> out = {9};
    ASSERT_TRUE(resolve_selected_ids(nullptr, ids, "helicity", out));
    EXPECT_EQ(out, (std::vector<std::uint64_t>{0, 1, 2}));
    const engine::IdSet some = {"a", "b"};
    ASSERT_TRUE(resolve_selected_ids(&some, ids, "helicity", out));
    // Here "a" maps to 2 and "b" to 0, and the result comes out ascending by index as 0, 2.
    EXPECT_EQ(out, (std::vector<std::uint64_t>{0, 2}));
    const engine::IdSet wrong = {"a", "zz"};
    // The kind passed in becomes part of the message, which names the first id without an index;
    // "a" is known, so "zz" is reported.
    const Status s = resolve_selected_ids(&wrong, ids, "color component", out);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, CorvestaErrorKind::Selector);
    EXPECT_EQ(s.error().message, "unknown resolved color component id zz");
}

TEST(EagerActiveSelectorGroups, SelectionsPickTheGroupsTheyTouchAscendingAndOnce) {
    const auto ee = resolved("ee_mumu.json");
    // Id 1 occurs twice, which the selector rows would refuse as a duplicate; here it is merged
    // into one entry.
    const std::vector groups = {group(1, {0}), group(0, {1}), group(1, {0})};
    std::vector<std::uint32_t> out{99};
    // Null for both sets means no restriction, so all the groups are active. The 99 already in the
    // buffer has to disappear.
    ASSERT_TRUE(select_eager_active_selector_groups(groups, ee, nullptr, nullptr, out).has_value());
    EXPECT_EQ(out, (std::vector<std::uint32_t>{0, 1}));

    // Group 1 holds hmppm and hpmmp (see the member weights above).
    const engine::IdSet one{"hmppm"};
    ASSERT_TRUE(select_eager_active_selector_groups(groups, ee, &one, nullptr, out).has_value());
    EXPECT_EQ(out, (std::vector<std::uint32_t>{1}));

    // A colour the groups do not list leaves every group out, whatever the
    // helicities.
    const engine::IdSet other_colour{"no-such-colour"};
    // Helicity and colour must both match: hmppm alone picks group 1, but the unmatched colour
    // empties the result. Unlike the id resolution above, an unknown colour id is no error in this
    // step.
    ASSERT_TRUE(select_eager_active_selector_groups(groups, ee, &one, &other_colour, out).has_value());
    EXPECT_TRUE(out.empty());

    std::vector<std::uint32_t> none;
    ASSERT_TRUE(select_eager_active_selector_groups({}, ee, &one, nullptr, none).has_value());
    EXPECT_TRUE(none.empty());

    // With nothing restricted, a group the physics does not know is still refused instead of being
    // passed through.
    const auto missing = select_eager_active_selector_groups(std::vector{group(7, {0})}, ee, nullptr, nullptr, out);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "resolved eager metadata is missing coherent group 7");
}

// Gives the eight phases the same duration and sets the total separately, so the sum is 8 * each
// and a test can choose by how much it misses the total.
EagerArenaPhaseRecord phases(std::uint64_t each, std::uint64_t total) {
    EagerArenaPhaseRecord r;
    for (engine::ProfileDuration* d : {&r.initialize, &r.gather, &r.kernel_call, &r.invocation_scatter, &r.finalization,
                                       &r.closure, &r.reduction, &r.copy_out})
        d->nanoseconds = each;
    r.total.nanoseconds = total;
    return r;
}

TEST(EagerProfilePhases, ThePhasesMayExceedTheTotalByOneNanosecondAtMost) {
    EXPECT_TRUE(check_eager_profile_phases(phases(0, 0)).has_value());
    // Eight phases of 1 ns against a total of 7 exceed it by one and pass; against 6, in the next
    // check, they exceed it by two and fail.
    EXPECT_TRUE(check_eager_profile_phases(phases(1, 7)).has_value());
    const auto two = check_eager_profile_phases(phases(1, 6));
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().kind, CorvestaErrorKind::Internal);

    // The phases add up to 600,000,000 + 500,000,000 + 1,500 = 1,100,001,500 ns, printed as
    // 1.100001500s. The uneven closure time makes all nine decimals and the microsecond format of
    // the message count.
    EagerArenaPhaseRecord r;
    r.kernel_call.nanoseconds = 600'000'000;
    r.reduction.nanoseconds = 500'000'000;
    r.total.nanoseconds = 1'000'000'000;
    r.closure.nanoseconds = 1'500;
    r.callable_calls = 12;  // counters never decide
    const auto over = check_eager_profile_phases(r);
    ASSERT_FALSE(over.has_value());
    // The whole text is compared, so the order of the fields and the printed names are fixed too:
    // callable_calls appears as backend_call_count.
    EXPECT_EQ(over.error().message,
              "eager runtime profile phases account for 1.100001500s, exceeding the aggregate 1.000000000s: "
              "EagerExecutionProfile { initialize: 0ns, gather: 0ns, kernel_call: 600ms, invocation_scatter: 0ns, "
              "finalization: 0ns, closure: 1.5µs, reduction: 500ms, copy_out: 0ns, total: 1s, "
              "backend_call_count: 12, internal_scratch_bytes: 0, internal_broadcast_bytes: 0 }");
}

// The colour replay a plan runs must be the one its replay contract proves:
// present together, the same mappings pair for pair.
TEST(EagerColorReplayProof, TheReducerMappingsMustBeTheContractsLabelPermutations) {
    using Moves = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // Builds a reducer whose gather holds the given index pairs, leaving the second part of each
    // mapping empty. The optional gather is filled first, because its mappings may not be reached
    // through an empty optional.
    const auto reducer = [](std::vector<Moves> mappings) {
        eager_plan::EagerColorReplayReducer r;
        r.evaluator.amplitude_gather.emplace();
        for (auto& moves : mappings) r.evaluator.amplitude_gather->mappings.push_back({std::move(moves), {}});
        return std::optional(std::move(r));
    };
    const auto contract = [](std::vector<physics::PublicLabelMapping> permutations) {
        engine::LcTopologyReplayContract c;
        c.label_permutations = std::move(permutations);
        return c;
    };
    const Moves swap = {{2, 3}, {3, 2}};
    const physics::PublicLabelMapping proven = {{2, 3}, {3, 2}};
    constexpr const char* kDisagree = "eager color replay proof and amplitude gather disagree";
    constexpr const char* kMismatch = "eager color replay proof mappings do not match amplitude gather mappings";
    struct Case {
        const char* label;
        std::optional<eager_plan::EagerColorReplayReducer> reducer;
        engine::LcTopologyReplayContract contract;
        const char* message;  // null: accepted
    };
    // An empty pair list is the identity and still counts as a mapping. A replay or a contract
    // standing alone gives the disagreement message; once both are there, a difference in the
    // number of mappings, the number of pairs or a single index gives the mismatch message.
    const Case cases[] = {
        {"the proven mappings", reducer({{}, swap}), contract({{}, proven}), nullptr},
        {"neither", std::nullopt, contract({}), nullptr},
        {"a replay without its contract", reducer({{}, swap}), contract({}), kDisagree},
        {"a contract without its replay", std::nullopt, contract({{}, proven}), kDisagree},
        {"a pair whose second member differs", reducer({{}, {{2, 3}, {3, 1}}}), contract({{}, proven}), kMismatch},
        {"a mapping fewer", reducer({swap}), contract({{}, proven}), kMismatch},
        {"a pair fewer", reducer({{}, {{2, 3}}}), contract({{}, proven}), kMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Status checked = check_eager_color_replay_proof(c.reducer, c.contract);
        if (c.message == nullptr) {
            EXPECT_TRUE(checked) << checked.error().message;
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(checked.error().message, c.message);
    }
}

// The fill signs and crosses each momentum by its leg position, so a replay
// may exchange legs only within the incoming or within the outgoing ones.
TEST(EagerReplayLegRoles, AMappingMayNotCarryAMomentumAcrossTheBeamSide) {
    // One flag per leg: labels 0 and 1 come in, 2 and 3 go out.
    const std::vector<std::uint8_t> incoming = {1, 1, 0, 0};  // 2 -> 2
    const auto contract = [](std::vector<physics::PublicLabelMapping> permutations) {
        engine::LcTopologyReplayContract c;
        c.label_permutations = std::move(permutations);
        return c;
    };
    struct Case {
        const char* label;
        engine::LcTopologyReplayContract contract;
        const char* message;  // null: accepted
    };
    // A pair reads as target label, then source label, while messages count legs from 1: {0, 2}
    // moves leg 3 onto leg 1. In the cycle, {2, 3} stays among the outgoing legs, and of the
    // crossing pairs {1, 2} and {3, 1} the first is reported. Mappings are numbered from 0 with
    // the identity included, hence mapping 1 where the identity comes first.
    const Case cases[] = {
        {"no mapping", contract({}), nullptr},
        {"the identity and an outgoing exchange", contract({{}, {{2, 3}, {3, 2}}}), nullptr},
        {"an incoming exchange", contract({{{0, 1}, {1, 0}}}), nullptr},
        {"an incoming and an outgoing leg exchanged", contract({{}, {{0, 2}, {2, 0}}}),
         "eager LC topology replay mapping 1 moves external leg 3 between incoming and outgoing legs (onto leg 1)"},
        {"a cycle through both sides", contract({{{1, 2}, {2, 3}, {3, 1}}}),
         "eager LC topology replay mapping 0 moves external leg 3 between incoming and outgoing legs (onto leg 2)"},
        {"a label beyond the legs", contract({{{3, 4}, {4, 3}}}),
         "eager LC topology replay mapping 0 references external leg 5 of a 4-leg process"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The last two arguments supply the words "eager" and "LC" that open the refusal message.
        const Status checked = engine::check_replay_leg_roles(c.contract, incoming, "eager", "LC");
        if (c.message == nullptr) {
            EXPECT_TRUE(checked) << checked.error().message;
            continue;
        }
        ASSERT_FALSE(checked);
        // A bad leg role is reported as an Artifact error, whereas a replay that differs from its
        // contract is an Integrity error.
        EXPECT_EQ(checked.error().kind, CorvestaErrorKind::Artifact);
        EXPECT_EQ(checked.error().message, c.message);
    }
}

// Up to 2048 point-target pairs per representative run, at least one target.
TEST(EagerLcReplayChunk, TargetsPerRunFollowTheBatchSize) {
    // The count is 2048 / points rounded down and raised to at least 1: 100 points give 20 and
    // 3000 points give 0, raised to 1. An empty batch must also give 1, without dividing by zero.
    for (const auto& [points, targets] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {1, 2048}, {100, 20}, {2048, 1}, {2049, 1}, {3000, 1}, {0, 1}}) {
        SCOPED_TRACE(points);
        EXPECT_EQ(eager_lc_replay_chunk(points), targets);
    }
}

}  // namespace
}  // namespace corvesta::eager_lane
