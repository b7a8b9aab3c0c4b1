// The builder's self-contained parts against naive references: parent pairs
// against a double loop over all current pairs, the fermion-ordering sign
// against an inversion count, the telemetry counters' overflow, and the
// binding of a matched transition (output factor, input order, flavour),
// lane compaction against a liveness walk over a small lane, and the
// reflection fold of a stage with its certificates.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <tuple>

#include "core/recurrence/construct/construction_telemetry.hpp"
#include "core/recurrence/construct/fermion_ordering.hpp"
#include "core/recurrence/construct/lane_compaction.hpp"
#include "core/recurrence/construct/parent_pairs.hpp"
#include "core/recurrence/construct/recurrence_construction.hpp"
#include "core/recurrence/construct/runtime_sources.hpp"
#include "core/recurrence/construct/stage_operations.hpp"
#include "core/recurrence/construct/transition_binding.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::recurrence {
namespace {

// A stage's inputs: currents with random supports over n slots, bucketed by size.
struct StageFixture {
    std::uint32_t n = 0;
    std::vector<std::vector<std::uint32_t>> supports;  // per current id
    std::vector<std::vector<std::uint32_t>> buckets;   // per size, ascending ids
    TransientCurrentSupportIndex index;

    // The first n IDs are the one-slot sources, followed by random supports of one to n - 1 slots.
    // The generator is used directly with a remainder, so a seed gives the same currents on every
    // standard library; the standard's distributions would not promise that.
    StageFixture(std::uint32_t slots, std::size_t currents, unsigned seed) : n(slots) {
        std::mt19937 rng(seed);
        buckets.assign(n, {});
        index.domain = n;
        for (std::uint32_t s = 0; s < n; ++s) add({s});  // the sources
        for (std::size_t i = 0; i < currents; ++i) {
            std::vector<std::uint32_t> support;
            for (std::uint32_t s = 0; s < n; ++s)
                if (rng() % 3 == 0) support.push_back(s);
            // An empty support would index the buckets at minus one, and a support of all n slots
            // belongs to no stage the test builds. Skipped draws mean there can be fewer random
            // supports than asked for.
            if (support.empty() || support.size() >= n) continue;
            add(support);
            // A second ID with the same support makes the pair search meet shared supports, which
            // a one-to-one mapping from support to current would lose.
            if (rng() % 4 == 0) add(support);  // two currents of one support
        }
    }
    // Keeps three tables in step: the ID is the position in supports and in index.keys, and it is
    // filed under the support's size minus one. IDs grow with each call, so every bucket stays
    // ascending. The support is moved last because the key and the size are read from it first.
    void add(std::vector<std::uint32_t> support) {
        const auto id = static_cast<std::uint32_t>(supports.size());
        buckets[support.size() - 1].push_back(id);
        index.keys.push_back(TransientSupportKey::of(n, support));
        supports.push_back(std::move(support));
    }
    // A deliberately plain search through both lists, independent of the support keys that the
    // code under test uses.
    bool disjoint(std::uint32_t a, std::uint32_t b) const {
        for (std::uint32_t s : supports[a])
            if (std::find(supports[b].begin(), supports[b].end(), s) != supports[b].end()) return false;
        return true;
    }
};

TEST(ParentPairs, EqualADoubleLoopOverAllPairsInOrderWithTheirCandidateNumbers) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        // Odd seeds take six slots and even seeds nine, so both odd and even stage sizes are met
        // in domains of two widths.
        StageFixture f(seed % 2 ? 6u : 9u, 40, seed);
        // Built once per fixture and reused for every stage, as it depends on the buckets and not
        // on k.
        auto transient = index_transient_support_buckets(f.buckets, f.index);
        ASSERT_TRUE(transient);
        for (std::uint64_t k = 2; k < f.n; ++k) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " stage " << k);
            // The reference: splits s <= k/2, left current a of size s in id
            // order, then every right current r of size k - s in id order
            // (r > a when both sizes agree); the candidate number counts every
            // size-compatible pair, disjoint or not, in that same order.
            std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> want;
            // Counted from one, because the increment below comes before the number is stored.
            std::uint64_t number = 0;
            for (std::uint64_t s = 1; s <= k / 2; ++s)
                for (std::uint32_t a : f.buckets[s - 1])
                    for (std::uint32_t r : f.buckets[k - s - 1]) {
                        // When both sizes agree the two loops run over the same bucket, so without
                        // this line a current would pair with itself and each pair would be
                        // counted in both orders. With unequal sizes the buckets are disjoint and
                        // nothing is skipped.
                        if (r == a || (s == k - s && r < a)) continue;
                        // Raised before the disjointness test, so rejected pairs leave gaps in the
                        // numbers. If the first two candidates overlap, the first pair returned
                        // carries number 3.
                        ++number;
                        // The left current has the smaller support but not necessarily the smaller
                        // ID, so the IDs are put in order separately.
                        if (f.disjoint(a, r)) want.emplace_back(std::min(a, r), std::max(a, r), number);
                    }
            auto total = stage_candidate_total(f.buckets, k);
            ASSERT_TRUE(total);
            // The total is computed from the buckets without visiting pairs, yet it must equal the
            // last candidate number, overlapping pairs included.
            EXPECT_EQ(*total, number);

            ParentPairCounters counters;
            auto plans = build_stage_parent_pair_plans(*transient, f.buckets, f.index, k, counters);
            ASSERT_TRUE(plans) << plans.error().message;
            StageParentPairs pairs(*plans);
            std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> got;
            // The outer result reports an error and the inner optional marks the end, so both have
            // to be tested before the pair is read.
            while (true) {
                auto next = pairs.next();
                ASSERT_TRUE(next);
                if (!*next) break;
                got.emplace_back((*next)->lo, (*next)->hi, (*next)->candidate);
            }
            // Compares order as well as content: later code may rely on the pairs arriving with
            // rising candidate numbers.
            EXPECT_EQ(got, want);
            std::uint64_t probes = 0;
            // One probe is due for each left current of each split, whatever it finds. Stage 4,
            // for example, probes once per current of size 1 and once per current of size 2.
            for (std::uint64_t s = 1; s <= k / 2; ++s) probes += f.buckets[s - 1].size();
            EXPECT_EQ(counters.support_bucket_probe_count, probes);
        }
    }
}

TEST(ParentPairs, ThreeSourcesGiveThreePairsAtStageTwo) {
    // No random currents are drawn, which leaves the sources 0, 1 and 2 and a result that can be
    // checked by hand.
    StageFixture f(3, 0, 0);
    auto transient = index_transient_support_buckets(f.buckets, f.index);
    ASSERT_TRUE(transient);
    EXPECT_EQ(*stage_candidate_total(f.buckets, 2), 3u);
    ParentPairCounters counters;
    auto plans = build_stage_parent_pair_plans(*transient, f.buckets, f.index, 2, counters);
    ASSERT_TRUE(plans);
    StageParentPairs pairs(*plans);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    while (auto next = *pairs.next()) got.emplace_back(next->lo, next->hi);
    // All three candidates are disjoint, so here the pairs found and the candidate total agree.
    EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}, {0, 2}, {1, 2}}));
    // The three sources have three different supports, so no lookup can be answered from an
    // earlier one.
    EXPECT_EQ(counters.support_bucket_cache_hit_count, 0u);
}

ExactComplexRational minus_one() { return *ExactComplexRational::checked_neg(ExactComplexRational::one()); }

TEST(FermionOrderingSign, IsTheParityOfTheFlaggedSlotsInversionsTimesTheDiracOrientation) {
    // Templates: 0 boson, 1 singlet fermion (particle), 2 singlet antifermion, 3 quark.
    const std::vector<FermionOrderingState> states = {{1, 2, 0}, {1, 0, 1}, {1, 1, 1}, {3, 0, 1}};
    // A fixed seed keeps the three hundred trials reproducible.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        const std::uint32_t n = 2 + rng() % 8;
        FermionOrderingSourceFlags flags;
        for (std::uint32_t s = 0; s < n; ++s) flags.flags.push_back(rng() % 2);
        // The summary flag is kept by the caller, so it must be set from the same list; the sign
        // is one whenever it is false.
        flags.any = std::find(flags.flags.begin(), flags.flags.end(), 1) != flags.flags.end();
        std::vector<std::uint32_t> left, right;
        // Every slot goes to one side in ascending order. Either side may stay empty, which is a
        // valid input with no exchange between the sides.
        for (std::uint32_t s = 0; s < n; ++s) (rng() % 2 ? left : right).push_back(s);
        // Inversions among the flagged slots of left-then-right.
        std::vector<std::uint32_t> word;
        for (std::uint32_t s : left)
            if (flags.flags[s]) word.push_back(s);
        for (std::uint32_t s : right)
            if (flags.flags[s]) word.push_back(s);
        // Both halves of the word ascend, so inversions arise just between left and right. With
        // all slots flagged, left {1, 3} and right {0, 2} give the word 1, 3, 0, 2 with the
        // inversions (1, 0), (3, 0) and (3, 2): three, hence minus one.
        std::size_t inversions = 0;
        for (std::size_t i = 0; i < word.size(); ++i)
            for (std::size_t j = i + 1; j < word.size(); ++j) inversions += word[i] > word[j];
        const ExactComplexRational parity = inversions % 2 ? minus_one() : ExactComplexRational::one();
        // With a boson on one side there is no second fermion line to orient, so the plain parity
        // remains.
        auto boson = external_fermion_ordering_sign(states, 0, 1, left, right, flags);
        ASSERT_TRUE(boson);
        EXPECT_EQ(*boson, flags.any ? parity : ExactComplexRational::one());
        // Two singlet lines: (particle, antiparticle) flips, the reverse does not.
        auto flipped = external_fermion_ordering_sign(states, 1, 2, left, right, flags);
        auto kept = external_fermion_ordering_sign(states, 2, 1, left, right, flags);
        ASSERT_TRUE(flipped && kept);
        // With nothing flagged the sign is one for any states, so the extra minus of the
        // orientation can be expected only here.
        if (flags.any) {
            EXPECT_EQ(*kept, parity);
            EXPECT_EQ(*flipped, inversions % 2 ? ExactComplexRational::one() : minus_one());
        }
    }
}

TEST(FermionOrderingSign, RefusesWhatItCannotOrder) {
    // The three numbers are the colour representation, the Dirac orientation and the statistics.
    // Orientation 2 in row 4 marks a self-conjugate fermion, and statistics 3 in row 5 is a value
    // the code does not know.
    const std::vector<FermionOrderingState> states = {{1, 0, 1}, {1, 0, 1}, {3, 0, 1}, {8, 0, 1}, {1, 2, 1}, {1, 0, 3}};
    FermionOrderingSourceFlags flags{{1, 0, 1}, true};
    const std::vector<std::uint32_t> l = {2}, r = {0, 1};
    struct Case {
        std::uint32_t left, right;
        std::vector<std::uint32_t> left_support;
        const char* message;
    };
    // The cases also fix the order of the checks. States 0 and 1 share one orientation, yet with
    // the absent slot 7 the slot is what gets reported; with the valid slot 2 the orientation
    // error comes through.
    const Case cases[] = {
        {9, 0, {2}, "fermion-ordering left current state is absent"},
        {0, 9, {2}, "fermion-ordering right current state is absent"},
        {0, 1, {7}, "fermion-ordering source slot is absent"},
        {5, 0, {2}, "unsupported particle statistics 3"},
        {2, 0, {2}, "external-fermion ordering encountered mixed color-sign ownership"},
        {3, 0, {2}, "external-fermion ordering does not support fermion color representation 8"},
        {0, 1, {2}, "external-fermion ordering requires opposite Dirac orientations"},
        {4, 0, {2}, "external-fermion ordering does not support self-conjugate fermion currents"},
    };
    for (const Case& c : cases) {
        auto sign = external_fermion_ordering_sign(states, c.left, c.right, c.left_support, r, flags);
        ASSERT_FALSE(sign) << c.message;
        EXPECT_EQ(sign.error().message, c.message);
        EXPECT_EQ(sign.error().kind, CorvestaErrorKind::InvalidArgument);
    }
    // Left [2], right [0, 1], slots 0 and 2 flagged: one exchange; unflag slot 0: none.
    const std::vector<FermionOrderingState> bosons = {{1, 2, 0}};
    // The flagged slots read 2, 0 across the two sides, which is one inversion. Slot 1 stands
    // between them but is not flagged and does not count.
    EXPECT_EQ(*external_fermion_ordering_sign(bosons, 0, 0, l, r, flags), minus_one());
    FermionOrderingSourceFlags one{{0, 0, 1}, true};
    EXPECT_EQ(*external_fermion_ordering_sign(bosons, 0, 0, l, r, one), ExactComplexRational::one());
    // Nothing flagged: one, whatever the states and slots.
    EXPECT_EQ(*external_fermion_ordering_sign({}, 5, 6, std::vector<std::uint32_t>{99}, r, {}),
              ExactComplexRational::one());
}

TEST(ConstructionTelemetry, ACounterThatWouldOverflowIsAnErrorAndKeepsItsValue) {
    // One below the limit, so the first addition reaches the maximum exactly and must still
    // succeed; the second is the one that would wrap.
    std::uint64_t counter = std::numeric_limits<std::uint64_t>::max() - 1;
    ASSERT_TRUE(add_telemetry_count(counter, 1, "telemetry structural-demand support count"));
    auto overflow = add_telemetry_count(counter, 1, "telemetry structural-demand support count");
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(overflow.error().message, "telemetry structural-demand support count exceeds usize");
    // The refused addition leaves the counter at the maximum instead of a wrapped zero.
    EXPECT_EQ(counter, std::numeric_limits<std::uint64_t>::max());

    // Each stage counter overflows under its own label.
    using Field = std::uint64_t StageConstructionDiagnostics::*;
    // Ties a word of the telemetry to the stage field that feeds it and to the label used in its
    // error. Swapping two fields in the recording code would give another label or no error at
    // all.
    struct Row {
        std::size_t word;
        Field field;
        const char* label;
    };
    // Some fields and words go by different names: parent_pair_count feeds the visited count,
    // candidate_parent_pair_count the theoretical one, and color_target_prune_count the reject
    // count.
    const Row rows[] = {
        {kSupportBucketCount, &StageConstructionDiagnostics::support_bucket_count, "telemetry support-bucket count"},
        {kSupportBucketProbeCount, &StageConstructionDiagnostics::support_bucket_probe_count,
         "telemetry support-bucket probe count"},
        {kSupportBucketCacheHitCount, &StageConstructionDiagnostics::support_bucket_cache_hit_count,
         "telemetry support-bucket cache-hit count"},
        {kCandidateParentPairTheoreticalCount, &StageConstructionDiagnostics::candidate_parent_pair_count,
         "telemetry theoretical parent-pair count"},
        {kCandidateParentPairVisitedCount, &StageConstructionDiagnostics::parent_pair_count,
         "telemetry visited parent-pair count"},
        {kStructuralRejectCount, &StageConstructionDiagnostics::structural_reject_count,
         "telemetry structural-reject count"},
        {kTransitionIndexHitCount, &StageConstructionDiagnostics::transition_index_hit_count,
         "telemetry transition-index hit count"},
        {kTransitionCandidateCount, &StageConstructionDiagnostics::transition_candidate_count,
         "telemetry transition-candidate count"},
        {kQuantumMatchCount, &StageConstructionDiagnostics::quantum_match_count, "telemetry quantum-match count"},
        {kCouplingMatchCount, &StageConstructionDiagnostics::coupling_match_count, "telemetry coupling-match count"},
        {kTransitionAcceptCount, &StageConstructionDiagnostics::transition_accept_count,
         "telemetry transition-accept count"},
        {kColorShapeMatchCount, &StageConstructionDiagnostics::color_shape_match_count,
         "telemetry color-shape-match count"},
        {kColorResultCount, &StageConstructionDiagnostics::color_result_count, "telemetry color-result count"},
        {kColorTargetRejectCount, &StageConstructionDiagnostics::color_target_prune_count,
         "telemetry color-target-reject count"},
        {kAcceptedParentKeyCloneCount, &StageConstructionDiagnostics::accepted_parent_key_clone_count,
         "telemetry accepted-parent-key clone count"},
        {kCurrentKeyLookupCount, &StageConstructionDiagnostics::current_key_lookup_count,
         "telemetry current-key lookup count"},
        {kCurrentKeyHitCount, &StageConstructionDiagnostics::current_key_hit_count, "telemetry current-key hit count"},
        {kCurrentInsertCount, &StageConstructionDiagnostics::current_insert_count, "telemetry current-insert count"},
        {kCurrentKeyCloneCount, &StageConstructionDiagnostics::current_key_clone_count,
         "telemetry current-key clone count"},
        {kContributionAttemptCount, &StageConstructionDiagnostics::contribution_attempt_count,
         "telemetry contribution-attempt count"},
        {kContributionInsertCount, &StageConstructionDiagnostics::contribution_insert_count,
         "telemetry contribution-insert count"},
        {kContributionMergeCount, &StageConstructionDiagnostics::contribution_merge_count,
         "telemetry contribution-merge count"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        RecurrenceConstructionTelemetry telemetry;
        // The chosen word is full and the others are zero, so adding one can overflow in this one
        // place.
        telemetry.words[row.word] = std::numeric_limits<std::uint64_t>::max();
        StageConstructionDiagnostics stage;
        stage.*row.field = 1;
        // Keep the three derived differences at zero.
        stage.support_bucket_probe_count =
            std::max(stage.support_bucket_probe_count, stage.support_bucket_cache_hit_count);
        // For the hit-count row this raises the visited pairs to one as well, so hits do not
        // exceed pairs and the miss count derived from the two is zero.
        stage.parent_pair_count = std::max(stage.parent_pair_count, stage.transition_index_hit_count);
        stage.color_result_count = std::max(stage.color_result_count, stage.color_target_prune_count);
        auto recorded = record_stage_telemetry(telemetry, stage);
        ASSERT_FALSE(recorded);
        EXPECT_EQ(recorded.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(recorded.error().message, std::string(row.label) + " exceeds usize");
    }
    // The derived counters overflow under theirs.
    const std::pair<std::size_t, const char*> derived[] = {
        {kSupportBucketCacheMissCount, "telemetry support-bucket cache-miss count"},
        {kTransitionIndexMissCount, "telemetry transition-index miss count"},
        {kColorTargetAcceptCount, "telemetry color-target-accept count"}};
    for (const auto& [word, label] : derived) {
        SCOPED_TRACE(label);
        RecurrenceConstructionTelemetry telemetry;
        // The derived words have no stage field of their own, so they are filled here and
        // overflowed through a difference.
        telemetry.words[word] = std::numeric_limits<std::uint64_t>::max();
        StageConstructionDiagnostics stage;
        // With no hits and no prunes, one probe is one miss, one visited pair is one index miss
        // and one colour result is one accepted target.
        stage.support_bucket_probe_count = 1;
        stage.parent_pair_count = 1;
        stage.color_result_count = 1;
        auto recorded = record_stage_telemetry(telemetry, stage);
        ASSERT_FALSE(recorded);
        EXPECT_EQ(recorded.error().message, std::string(label) + " exceeds usize");
    }
    // More hits than probes (or prunes than results) is inconsistent, found
    // after every direct counter was added; equal counts add nothing.
    const struct {
        Field high;
        const char* message;
    } inconsistent[] = {
        {&StageConstructionDiagnostics::support_bucket_cache_hit_count,
         "support-bucket cache-hit count exceeds probes"},
        {&StageConstructionDiagnostics::transition_index_hit_count, "transition-index hit count exceeds parent pairs"},
        {&StageConstructionDiagnostics::color_target_prune_count, "color-target prune count exceeds color results"}};
    for (const auto& row : inconsistent) {
        SCOPED_TRACE(row.message);
        RecurrenceConstructionTelemetry telemetry;
        StageConstructionDiagnostics stage;
        // Equal values give differences of zero, so raising one field to 4 below leaves exactly
        // one pair inconsistent.
        stage.support_bucket_probe_count = stage.support_bucket_cache_hit_count = 3;
        stage.parent_pair_count = stage.transition_index_hit_count = 3;
        stage.color_result_count = stage.color_target_prune_count = 3;
        // A marker: finding 7 in the telemetry after the failure shows that the direct counters
        // were added before the differences were checked. A failed call therefore leaves the
        // telemetry partly updated.
        stage.contribution_merge_count = 7;
        stage.*row.high = 4;
        auto recorded = record_stage_telemetry(telemetry, stage);
        ASSERT_FALSE(recorded);
        EXPECT_EQ(recorded.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(recorded.error().message, row.message);
        EXPECT_EQ(telemetry.words[kContributionMergeCount], 7u);
        EXPECT_EQ(telemetry.words[kSupportBucketCacheMissCount], 0u);
    }

    // Timings saturate instead.
    std::uint64_t nanoseconds = std::numeric_limits<std::uint64_t>::max() - 1;
    // A start one second back adds at least a billion nanoseconds to a counter that has room for
    // one.
    add_elapsed_nanoseconds(nanoseconds, ConstructionClock::now() - std::chrono::seconds(1));
    EXPECT_EQ(nanoseconds, std::numeric_limits<std::uint64_t>::max());
    std::uint64_t untouched = 5;
    // No start time means timing was off, and the counter is left as it is rather than reset.
    add_elapsed_nanoseconds(untouched, std::nullopt);
    EXPECT_EQ(untouched, 5u);
}

TEST(DynamicColorIdentity, DigestsTheStateFieldByFieldAndSeesPortOrderAndKinds) {
    // Shape 1, no components, no ports: the 50-byte tag, 00, 01 00 00 00,
    // FF FF FF FF and sixteen zero bytes (two empty counts).
    std::string message = "pyvorantel-recurrence-dynamic-lc-color-identity-v1";
    // Guards the test's own constant: a slip in the tag would otherwise show up only as an unequal
    // digest.
    ASSERT_EQ(message.size(), 50u);
    // The length 9 is needed because the literal begins with a zero byte; built without it, the
    // string would be empty. The last sixteen bytes are two 64-bit counts.
    message += std::string("\0\x01\0\0\0\xff\xff\xff\xff", 9) + std::string(16, '\0');
    // 50 bytes of tag, 9 of fixed fields and 16 of counts.
    ASSERT_EQ(message.size(), 75u);
    auto empty = LcColorForest::create(1, {}, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*dynamic_lc_color_identity_digest(*empty), sha256(message));

    const auto segment = [](LcComponentKind kind, std::vector<LcColorPort> ports) {
        std::vector<LcColorComponent> components{*LcColorComponent::create(kind, {3, 5})};
        return *LcColorForest::create(7, std::move(ports), std::move(components));
    };
    // States a and b have the same component and the same two ports in opposite order, while a and
    // c have the same ports on components of different kinds. Each comparison below therefore
    // changes one property.
    const auto a = segment(LcComponentKind::AdjointSegment, {{0, kLcStrandEnd}, {0, kLcStrandStart}});
    const auto b = segment(LcComponentKind::AdjointSegment, {{0, kLcStrandStart}, {0, kLcStrandEnd}});
    const auto c = segment(LcComponentKind::OpenString, {{0, kLcStrandEnd}, {0, kLcStrandStart}});
    EXPECT_NE(*dynamic_lc_color_identity_digest(a), *dynamic_lc_color_identity_digest(b));
    EXPECT_NE(*dynamic_lc_color_identity_digest(a), *dynamic_lc_color_identity_digest(c));
}

TEST(TransitionBinding, OutputFactorInputOrderAndFlavourAncestry) {
    TransitionBinding b;
    b.binding_coupling = {{0, 1}, {2, 1}};  // 2i
    const ExactComplexRational two{{2, 1}, {0, 1}};
    // Source 2 selects the imaginary part, returned as a real factor: 2i gives 2, not 2i.
    b.output_factor_source = 2;
    EXPECT_EQ(*check_transition_coupling_witness(b), two);
    // Source 0 ignores the coupling and gives one, so it also works where a component is zero.
    b.output_factor_source = 0;
    EXPECT_EQ(*check_transition_coupling_witness(b), ExactComplexRational::one());
    // Source 1 selects the real part, which is zero here. That is refused, as the factor would
    // silently cancel the transition.
    b.output_factor_source = 1;
    EXPECT_EQ(check_transition_coupling_witness(b).error().message,
              "transition selects a zero binding-coupling component");
    b.output_factor_source = 3;
    EXPECT_EQ(check_transition_coupling_witness(b).error().message, "unsupported output-factor source 3");
    b.output_factor_source = 0;
    // Reset to source 0, which was accepted above, so the failed witness is the sole reason for
    // the refusal.
    b.binding_matches_quantum_flow_coupling = false;
    EXPECT_EQ(check_transition_coupling_witness(b).error().message,
              "transition binding coupling does not match its quantum-flow coupling witness");

    const ExactComplexRational x{{7, 3}, {0, 1}};
    // Flattens the result into a tuple so that both positions and the factor are compared
    // together.
    const auto ordered = [](const TransitionBinding& t, std::uint32_t p, std::uint32_t q) {
        const OrderedTransitionInputs o = order_transition_inputs(t, p, q);
        return std::tuple(o.first, o.second, o.exchange_factor);
    };
    TransitionBinding swap;
    swap.canonical_input_order = {1, 0};
    // With no exchange factor set, the canonical order is simply applied and may leave the larger
    // ID first.
    EXPECT_EQ(ordered(swap, 5, 9), std::tuple(9u, 5u, ExactComplexRational::one()));
    swap.input_exchange_factor = x;
    // With a factor set, the inputs must end up ascending. The canonical order turns (5, 9) into
    // (9, 5), which is exchanged back to (5, 9), and that exchange costs the factor 7/3.
    EXPECT_EQ(ordered(swap, 5, 9), std::tuple(5u, 9u, x));
    TransitionBinding keep;
    keep.input_exchange_factor = x;
    // The same rule without a canonical swap: (9, 5) is exchanged and pays the factor, while (5,
    // 9) already ascends and keeps one.
    EXPECT_EQ(ordered(keep, 9, 5), std::tuple(5u, 9u, x));
    EXPECT_EQ(ordered(keep, 5, 9), std::tuple(5u, 9u, ExactComplexRational::one()));

    using Op = QuantumFlowFlavourOperation;
    using V = std::vector<std::uint32_t>;
    TransitionBinding f;
    f.result_flavour = 7;
    f.constant_ancestry = {4, 7};
    // These lists must outlive the cases below, which hold references to them and not copies.
    const V l47{4, 7}, l4{4}, r4{4};
    struct Case {
        Op op;
        bool union_strategy;
        const V &left, &right;
        V want;
    };
    // Appending does not repeat a result that is already listed: [4, 7] stays as it is while [4]
    // becomes [4, 7]. Concatenation keeps repeats, so [4] and [4] give [4, 4, 7]. Under the union
    // strategy the ancestry is dropped and the result flavour 7 alone remains, whatever the
    // operation.
    for (const Case& c :
         {Case{Op::ConstantResult, false, l4, r4, {4, 7}}, Case{Op::AppendLeftResult, false, l47, r4, {4, 7}},
          Case{Op::AppendLeftResult, false, l4, r4, {4, 7}}, Case{Op::AppendRightResult, false, l47, r4, {4, 7}},
          Case{Op::ConcatLeftRightResult, false, l4, r4, {4, 4, 7}}, Case{Op::ConcatLeftRightResult, true, l4, r4, {7}},
          Case{Op::ConstantResult, true, l4, r4, {7}}}) {
        // Both strategies read the same binding, so the operation is set anew for each case.
        f.flavour_operation = c.op;
        EXPECT_EQ(transition_result_flavour_flow(f, c.union_strategy, c.left, c.right), c.want)
            << static_cast<int>(c.op) << c.union_strategy;
    }
    EXPECT_EQ(*decode_quantum_flow_flavour_operation("concat-left-right-result"), Op::ConcatLeftRightResult);
    // The names are matched exactly; a capital letter is enough to be refused.
    EXPECT_EQ(decode_quantum_flow_flavour_operation("Append-left-result").error().message,
              "unsupported quantum-flow flavour operation Append-left-result");
}

// A mask holds one bit per parent: 1 reverses the left, 2 the right, and 3 both. Mask 0, the pair
// as it stands, is present in every result.
TEST(ParentReversalMasks, ListEveryWayOfReversingTheProvenAdjointParentsOfTwoSlotsOrMore) {
    const auto segment = [](std::vector<std::uint32_t> word, LcComponentKind kind = LcComponentKind::AdjointSegment) {
        std::vector<LcColorComponent> components{*LcColorComponent::create(kind, std::move(word))};
        return *LcColorForest::create(8, {{0, kLcStrandEnd}, {0, kLcStrandStart}}, std::move(components));
    };
    const LcColorForest one = segment({3}), two = segment({3, 5}), open = segment({3, 5}, LcComponentKind::OpenString);
    using M = std::vector<std::uint8_t>;
    // A word of one slot is its own reversal, so listing it would produce the same pair again.
    EXPECT_EQ(parent_reversal_masks(one, one, true, true), (M{0}));
    // Two proven words of two slots give all four combinations in ascending order of the mask.
    EXPECT_EQ(parent_reversal_masks(two, two, true, true), (M{0, 1, 2, 3}));
    EXPECT_EQ(parent_reversal_masks(two, one, true, true), (M{0, 1}));
    EXPECT_EQ(parent_reversal_masks(one, two, true, true), (M{0, 2}));
    // The left parent could be reversed by its length but has no proof, so its bit is left out.
    EXPECT_EQ(parent_reversal_masks(two, two, false, true), (M{0, 2}));
    // Two separate reasons leave mask 0 alone: the left parent is proven but is an open string,
    // and the right is an adjoint segment without a proof.
    EXPECT_EQ(parent_reversal_masks(open, two, true, false), (M{0}));
}

// Ports and shape are the same for every word, so two of these states differ just by their slots
// or their component kind.
LcColorForest adjoint_segment(std::vector<std::uint32_t> word, LcComponentKind kind = LcComponentKind::AdjointSegment) {
    std::vector<LcColorComponent> components{*LcColorComponent::create(kind, std::move(word))};
    return *LcColorForest::create(8, {{0, kLcStrandEnd}, {0, kLcStrandStart}}, std::move(components));
}

// The subject is the real colour digest of the state, which ties the proof to that state. Lineage
// and digest are simple marks made from the tag, so a test can recognise which proof a value came
// from: tag 10 gives digest 11.
CurrentReflectionProof reflection_proof(const LcColorForest& state, ExactComplexRational phase, std::uint8_t tag) {
    CurrentReflectionProof p;
    p.phase = phase;
    p.lineage = {Sha256Digest{tag}};
    p.subject = *dynamic_lc_color_identity_digest(state);
    // The cast is required: tag + 1 is computed as an int, which the braces would refuse to
    // narrow.
    p.digest = Sha256Digest{static_cast<std::uint8_t>(tag + 1)};
    return p;
}

TEST(FoldedReflectionCertificate, MapsTheCanonicalWordOntoTheReflectedOneAndRefusesBrokenOrbits) {
    const ExactComplexRational minus = *ExactComplexRational::checked_neg(ExactComplexRational::one());
    const ExactComplexRational two{ExactRational{static_cast<Int128>(2), 1}, ExactRational::zero()};
    const ExactComplexRational half{ExactRational{1, 2}, ExactRational::zero()};
    const ExactComplexRational i{ExactRational::zero(), ExactRational::one()};
    // The permutation covers all sources, not just the slots of the words, and is compared when no
    // error is expected.
    struct Case {
        const char* name;
        std::vector<std::uint32_t> canonical, reflected;
        ExactComplexRational canonical_phase, reflected_phase;
        std::uint32_t sources, reflected_current;
        std::vector<std::uint32_t> permutation;  // empty: refused with `error`
        const char* error;
    };
    // Slots are paired by position in the two words. [1, 2, 3] onto [3, 2, 1] sends 1 to 3, 2 to 2
    // and 3 to 1, and slot 0, in neither word, stays: [0, 3, 2, 1]. For [1, 2] onto [2, 3], slot 2
    // goes to 3 while the unused slot 3 also stays at 3, so two slots share an image. The phases
    // must multiply to one: 2 and 1/2 do, but i times i is -1.
    const Case cases[] = {
        {"three slots of four", {1, 2, 3}, {3, 2, 1}, minus, minus, 4, 7, {0, 3, 2, 1}, nullptr},
        {"phases 2 and 1/2", {0, 1}, {1, 0}, two, half, 2, 7, {1, 0}, nullptr},
        {"phases i and i", {0, 1}, {1, 0}, i, i, 2, 7, {}, "folded reflection certificate phases are not reciprocal"},
        {"one member twice",
         {0, 1},
         {1, 0},
         minus,
         minus,
         2,
         5,
         {},
         "folded reflection certificate requires two distinct orbit members"},
        {"two words of other slots",
         {1, 2},
         {2, 3},
         minus,
         minus,
         4,
         7,
         {},
         "reflection source mapping is not a complete permutation"},
        {"a slot beyond the sources",
         {1, 3},
         {3, 1},
         minus,
         minus,
         3,
         7,
         {},
         "reflection word references an absent source slot"},
        {"words of two lengths",
         {1, 2},
         {2, 1, 0},
         minus,
         minus,
         3,
         7,
         {},
         "reflection color words have inconsistent source counts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LcColorForest canonical = adjoint_segment(c.canonical), reflected = adjoint_segment(c.reflected);
        // Certificate 3 for canonical current 5. The proof tags 10 and 20 lie far enough apart
        // that exchanging the two proofs would show in the digests.
        const auto cert = make_folded_reflection_certificate(
            3, 5, c.reflected_current, reflection_proof(canonical, c.canonical_phase, 10),
            reflection_proof(reflected, c.reflected_phase, 20), canonical, reflected, c.sources);
        if (c.error) {
            ASSERT_FALSE(cert.has_value());
            EXPECT_EQ(cert.error().kind, CorvestaErrorKind::InvalidArgument);
            EXPECT_EQ(cert.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(cert.has_value()) << cert.error().message;
        EXPECT_EQ(cert->source_permutation, c.permutation);
        EXPECT_EQ(cert->id, 3u);
        EXPECT_EQ(cert->canonical_current, 5u);
        EXPECT_EQ(cert->reflected_current, 7u);
        // The certificate refers to the proofs by their own digests, 10 + 1 and 20 + 1, not by
        // their lineage.
        EXPECT_EQ(cert->canonical_proof, Sha256Digest{11});
        EXPECT_EQ(cert->reflected_proof, Sha256Digest{21});
        // Recomputing over the finished certificate gives the stored value, so the digest field is
        // not part of what is hashed.
        EXPECT_EQ(cert->digest, *pending_reflection_certificate_digest(*cert));
    }
    // The words mirror each other and the phases multiply to one, so the component kind is the one
    // thing wrong with the canonical side.
    const LcColorForest open = adjoint_segment({0, 1}, LcComponentKind::OpenString), word = adjoint_segment({1, 0});
    const auto refused = make_folded_reflection_certificate(0, 0, 1, reflection_proof(open, minus, 1),
                                                            reflection_proof(word, minus, 2), open, word, 2);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "canonical reflection color has no adjoint word");
}

// A stage of five currents after two sources: (1 4 2) after its mirror
// (2 4 1), (1 3) after (3 1), and the pair (2 3) / (3 2) whose phases do not
// multiply to one. The fold keeps the forward member of each proven pair,
// certificates name the positions at folding time, the survivors move down
// in order and the unproven pair keeps both currents without proofs.
TEST(ReflectionFold, KeepsTheForwardMemberOfEachProvenPairAndRenumbersTheStageDensely) {
    // The fold leaves ownership of certificates, error texts and bookkeeping to its caller through
    // these functions. This version records the calls so that their order and arguments can be
    // compared.
    struct Hooks {
        std::vector<std::uint32_t> dropped, kept;
        std::uint32_t certificates = 0;
        // Puts the fault's number and label into the text, which lets a test check which fault was
        // raised by comparing one string.
        static CorvestaError fault(ReflectionFoldFault f, std::string_view label) {
            return CorvestaError::integrity(fmt::format("fault {} {}", static_cast<int>(f), label));
        }
        static CorvestaError allocation_failure(std::string_view what) { return CorvestaError::invalid_argument(what); }
        // Numbers certificates from zero in the order they are requested, so the counter is also
        // the number made.
        Result<std::uint32_t> certificate_id(std::size_t) { return certificates++; }
        // Besides the certificate ID, the two positions are stored in source_factor, canonical as
        // the real part and reflected as the imaginary part, purely so that the test can read them
        // back from the surviving current.
        static Status attach(RecurrenceCurrent& c, FoldedReflectionCertificate&& cert) {
            c.reflection_certificate = cert.id;
            c.source_factor = ExactComplexRational{ExactRational{static_cast<Int128>(cert.canonical_current), 1},
                                                   ExactRational{static_cast<Int128>(cert.reflected_current), 1}};
            return {};
        }
        // Returns false when the key is already present, which tells the fold that two currents
        // share one key.
        static Result<bool> index(std::map<RecurrenceKey, std::uint32_t>& m, const RecurrenceKey& k, std::uint32_t id) {
            return m.emplace(k, id).second;
        }
        static Status begin_reconciliation() { return {}; }
        // Records the state tag rather than a position, because positions change once the fold
        // closes the gaps.
        Status drop(const RecurrenceCurrent& c) {
            dropped.push_back(c.key.current_state);
            return {};
        }
        // Records the position after renumbering, the counterpart of the tags noted in drop.
        Status keep(std::uint32_t id, const RecurrenceCurrent&) {
            kept.push_back(id);
            return {};
        }
    };
    const ExactComplexRational minus = *ExactComplexRational::checked_neg(ExactComplexRational::one());
    const ExactComplexRational i{ExactRational::zero(), ExactRational::one()};
    DynamicLcColorStateInterner interner;
    std::vector<RecurrenceCurrent> currents;
    std::map<RecurrenceKey, std::uint32_t> index;
    // The current state tells the currents apart in the test; members of a pair share it.
    const auto add = [&](std::vector<std::uint32_t> word, std::uint32_t tag,
                         std::optional<ExactComplexRational> phase) {
        RecurrenceCurrent c;
        const LcColorForest state = adjoint_segment(word);
        c.key.current_state = tag;
        // One-slot words stand for the sources and longer ones for results of the stage.
        c.key.non_source = word.size() > 1 ? 1 : 0;
        c.key.color_state = *interner.intern(state);
        c.key.support = word;
        // Sorting makes the support of a word and of its mirror identical; the direction is kept
        // in the colour state alone, so the two keys of a pair differ just there.
        std::sort(c.key.support.begin(), c.key.support.end());
        // The tag is the current's position, which gives every proof a digest of its own.
        if (phase) c.reflection_proof = reflection_proof(state, *phase, static_cast<std::uint8_t>(currents.size()));
        // Both parents are sources. A parent inside the stage would be refused, as the end of the
        // test shows.
        if (c.key.non_source) {
            EXPECT_TRUE(c.contributions.emplace(RecurrenceContributionKey{{0, 1}, 0, 0}, ExactComplexRational::one()));
        }
        // Must come before the push, which moves the key out of c and raises the size that serves
        // as the ID.
        index.emplace(c.key, static_cast<std::uint32_t>(currents.size()));
        currents.push_back(std::move(c));
    };
    add({0}, 100, std::nullopt);
    add({1}, 101, std::nullopt);
    add({2, 4, 1}, 1, minus);  // 2: reflected
    add({3, 1}, 2, minus);     // 3: reflected
    add({1, 4, 2}, 1, minus);  // 4: canonical
    add({2, 3}, 3, i);         // 5
    add({3, 2}, 3, i);         // 6: i * i = -1, not folded
    add({1, 3}, 2, minus);     // 7: canonical
    Hooks hooks;
    // The stage begins at position 2, behind the two sources, and the words use the five slots 0
    // to 4.
    ASSERT_TRUE(fold_stage_reflections(currents, 2, interner, index, 5, hooks).has_value());

    std::vector<std::uint32_t> states;
    for (const RecurrenceCurrent& c : currents) states.push_back(c.key.current_state);
    // Positions 2 and 3 are dropped, so 4, 5, 6 and 7 move to 2, 3, 4 and 5 without changing their
    // relative order. Tag 3 still occurs twice because the pair (2 3) / (3 2) was not folded.
    EXPECT_EQ(states, (std::vector<std::uint32_t>{100, 101, 1, 3, 3, 2}));
    EXPECT_EQ(hooks.dropped, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(hooks.kept, (std::vector<std::uint32_t>{2, 3, 4, 5}));
    EXPECT_EQ(hooks.certificates, 2u);
    // The index has to be rebuilt along with the move; an entry left at its old position would
    // point later lookups at the wrong current.
    for (std::uint32_t id = 0; id < currents.size(); ++id) EXPECT_EQ(index.at(currents[id].key), id);
    EXPECT_EQ(index.size(), currents.size());
    // Canonical members keep their proofs and name the positions of folding time.
    EXPECT_EQ(currents[2].reflection_certificate, std::optional<std::uint32_t>(0));
    EXPECT_TRUE(currents[2].reflection_proof.has_value());
    // The certificate says 4 and 2, the positions before the move, although the current now sits
    // at 2. Whoever reads these numbers must not use them as indices into the folded table.
    EXPECT_EQ(*currents[2].source_factor, (ExactComplexRational{ExactRational{static_cast<Int128>(4), 1},
                                                                ExactRational{static_cast<Int128>(2), 1}}));
    EXPECT_EQ(currents[5].reflection_certificate, std::optional<std::uint32_t>(1));
    EXPECT_EQ(*currents[5].source_factor, (ExactComplexRational{ExactRational{static_cast<Int128>(7), 1},
                                                                ExactRational{static_cast<Int128>(3), 1}}));
    // Positions 3 and 4 hold the pair with phase i. Their proofs are removed too, so nothing later
    // can take them for members of a folded pair.
    EXPECT_FALSE(currents[3].reflection_proof || currents[4].reflection_proof);
    EXPECT_FALSE(currents[3].reflection_certificate || currents[4].reflection_certificate);

    // A kept current that depends on its own stage is refused.
    std::vector<RecurrenceCurrent> again = std::move(currents);
    // Parent 3 lies at or beyond the stage's first position 2. Folding renumbers the stage, so
    // such a reference could end up naming another current.
    ASSERT_TRUE(again[5].contributions.emplace(RecurrenceContributionKey{{0, 3}, 1, 0}, ExactComplexRational::one()));
    Hooks second;
    const auto refused = fold_stage_reflections(again, 2, interner, index, 5, second);
    ASSERT_FALSE(refused.has_value());
    // The text ends in a space because this fault is raised with an empty label.
    EXPECT_EQ(refused.error().message, fmt::format("fault {} ", static_cast<int>(ReflectionFoldFault::DependsOnStage)));
}

// A lane over two sources (0, 1) and the lane's currents 3, 4, 5 (current 2
// belongs to another lane): 3 = 0 x 1, 4 = 3 x 1 plus a cancelled 0 x 1,
// 5 = 0 x 1; a closure names (0, 4).
struct LaneFixture {
    // A current cannot be made from an integer, so the braces select the size constructor and give
    // six default currents, not a list of one.
    std::vector<RecurrenceCurrent> currents{6};
    ClosureMap closures;
    // Counts all contributions held, cancelled ones and those of the other lane included. The
    // fixture starts with five: one each in 2, 3 and 5 and two in 4.
    std::uint64_t resident = 0;
    LaneFixture() {
        add(2, {0, 1}, ExactComplexRational::one());
        add(3, {0, 1}, ExactComplexRational::one());
        add(4, {3, 1}, ExactComplexRational::one());
        // A factor of zero keeps its entry in the table, so it still counts as resident until
        // compaction removes it.
        add(4, {0, 1}, ExactComplexRational::zero());
        add(5, {0, 1}, ExactComplexRational::one());
        close({0, 4}, ExactComplexRational::one());
    }
    void add(std::uint32_t id, std::vector<std::uint32_t> parents, ExactComplexRational factor) {
        // The number of entries so far serves as the transition ID, so adding the same parents
        // twice still gives two different keys.
        const std::uint32_t transition = static_cast<std::uint32_t>(currents[id].contributions.size());
        EXPECT_TRUE(
            currents[id].contributions.emplace(RecurrenceContributionKey{ParentIds(parents), transition, 0}, factor));
        ++resident;
    }
    void close(std::vector<std::uint32_t> parents, ExactComplexRational sum) {
        ClosureGroup g;
        g.sum = sum;
        // The running size enters the key for the same reason: closures added later cannot collide
        // with earlier ones.
        closures.emplace(
            ClosureGroupKey{0, {}, static_cast<std::uint32_t>(closures.size()), std::nullopt, std::move(parents)}, g);
    }
    std::vector<std::size_t> counts() const {
        std::vector<std::size_t> out;
        for (const RecurrenceCurrent& c : currents) out.push_back(c.contributions.size());
        return out;
    }
};

TEST(ExactFactorPool, OneRowPerValueInOrderOfFirstEntryAndCheckedSums) {
    // Builds re/d + im·i. The denominator belongs to the real part alone, so q(1, 1, 1) is 1 + i.
    const auto q = [](std::int64_t re, std::int64_t d = 1, std::int64_t im = 0) {
        return ExactComplexRational{*ExactRational::new_normalized(re, d), *ExactRational::new_normalized(im, 1)};
    };
    ExactFactorPool pool;
    // Repeated values share a row; distinct ones (a sign, the imaginary
    // part, the denominator) take the next.
    const ExactComplexRational values[] = {q(1), q(1, 2), q(1), q(-1, 2), q(1, 2), q(1, 1, 1), q(0), q(1, 1, 1)};
    // The row each value must get: 1 opens row 0, 1/2 row 1, -1/2 row 2, 1 + i row 3 and zero row
    // 4, and the three repeats return to 0, 1 and 3.
    const std::uint32_t rows[] = {0, 1, 0, 2, 1, 3, 4, 3};
    for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(pool.intern(values[i]).value(), rows[i]) << i;
    ASSERT_EQ(pool.size(), 5u);
    // The reference is held on purpose while the pool grows by almost two thousand rows, which
    // would expose storage that moves its elements.
    const ExactComplexRational& first = pool[1];
    // The imaginary part n differs in every step, so each call enters a new row and none is
    // answered by an existing one.
    for (std::int64_t n = 2; n < 2000; ++n) ASSERT_TRUE(pool.intern(q(1, n + 1, n)).has_value());
    EXPECT_EQ(&first, &pool[1]);  // rows stay put as the pool grows
    EXPECT_EQ(first, q(1, 2));
    // Sums are the checked sums of the rows' values, entered as rows.
    const std::pair<std::uint32_t, std::uint32_t> pairs[] = {{1, 1}, {1, 2}, {0, 3}, {3, 0}, {2, 1}, {1, 1}};
    // The list has a doubled row, both orders of a pair and an exact repeat. A sum may already be
    // a row: 1/2 + 1/2 is 1, which is row 0.
    for (const auto& [a, b] : pairs) {
        ExactComplexRational want = pool[a];
        ASSERT_TRUE(ExactComplexRational::checked_add_assign(want, pool[b]));
        const std::size_t before = pool.size();
        const std::uint32_t row = pool.sum(a, b).value();
        EXPECT_EQ(pool[row], want);
        // Entering the sum's value directly must find the same row, so sums and entered values
        // cannot drift into separate rows for one number.
        EXPECT_EQ(pool.intern(want).value(), row);
        // The reference pair and the two calls together may add one row at most, and none when the
        // value was known.
        EXPECT_LE(pool.size(), before + 1);
    }
    EXPECT_EQ(pool.sum(1, 2).value(), 4u);  // 1/2 - 1/2 is the zero row
    // A sum past the i128 domain fails as the checked sum does and enters nothing.
    const ExactComplexRational big{ExactRational{kInt128Max, 1}, ExactRational::zero()};
    const std::uint32_t big_row = pool.intern(big).value();
    // The expected error is produced by the arithmetic itself, so the test does not depend on its
    // wording.
    ExactComplexRational reference = big;
    const Status overflow = ExactComplexRational::checked_add_assign(reference, big);
    ASSERT_FALSE(overflow);
    const std::size_t before = pool.size();
    const auto refused = pool.sum(big_row, big_row);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, overflow.error().message);
    // A failed sum must not leave a half-made row behind, since row numbers handed out later would
    // shift.
    EXPECT_EQ(pool.size(), before);
}

TEST(PendingContributions, TablesOfOnePoolReadTheirOwnFactorsAndCopiesTakeTheirOwnPool) {
    const auto q = [](std::int64_t n, std::int64_t d = 1) {
        return ExactComplexRational{*ExactRational::new_normalized(n, d), ExactRational::zero()};
    };
    // Key a is used in both tables with different values, which shows that a shared pool does not
    // mix up the tables.
    const RecurrenceContributionKey a{{0, 1}, 0, 0}, b{{0, 2}, 0, 0};
    auto pool = std::make_shared<ExactFactorPool>();
    PendingContributions left(pool), right(pool);
    ASSERT_TRUE(left.add(a, q(1, 3)));
    ASSERT_TRUE(right.add(a, q(2)));
    ASSERT_TRUE(right.add(b, q(1, 3)));
    // The entry for a exists already, so 1/3 is added to it. The sum 2/3 is entered as a row of
    // its own; changing row 0 in place would alter the 1/3 that the other table holds.
    ASSERT_TRUE(left.add(a, q(1, 3)));  // 2/3: a new row of the shared pool
    ASSERT_TRUE(left.seal());
    ASSERT_TRUE(right.seal());
    EXPECT_EQ(left.factor_pool(), pool.get());
    // The rows are 1/3, 2 and 2/3. The two tables share the row of 1/3 at the time they add it.
    EXPECT_EQ(pool->size(), 3u);
    const auto holds = [](const PendingContributions& table,
                          std::vector<std::pair<RecurrenceContributionKey, ExactComplexRational>> want) {
        // The form of equal with both ends compares the lengths too, so an extra entry fails.
        return std::equal(table.begin(), table.end(), want.begin(), want.end());
    };
    EXPECT_TRUE(holds(left, {{a, q(2, 3)}}));
    EXPECT_TRUE(holds(right, {{a, q(2)}, {b, q(1, 3)}}));
    EXPECT_EQ(right.entries()[1].factor, 0u);  // 1/3, entered first
    EXPECT_EQ(left.entries()[0].factor, 2u);   // 2/3, entered last
    // Copying gives the copy a pool of its own, so changing it can neither alter nor enlarge the
    // pool shared by the originals.
    PendingContributions copy = right;
    ASSERT_NE(copy.factor_pool(), pool.get());
    // The shared pool still has three rows afterwards, which shows that 5 went into the copy's
    // pool.
    ASSERT_TRUE(copy.set_factor(copy.begin(), q(5)));
    EXPECT_EQ(pool->size(), 3u);
    EXPECT_TRUE(holds(copy, {{a, q(5)}, {b, q(1, 3)}}));
    EXPECT_TRUE(holds(right, {{a, q(2)}, {b, q(1, 3)}}));
}

TEST(PendingEntryArena, ChunksGoBackOnceNoTableHoldsEntriesInThem) {
    // The chunk holds 16 entries, so requests of up to two are served from it and three already
    // count as large.
    PendingEntryArena arena(16);
    PendingContributionEntry* a = arena.allocate(2);
    PendingContributionEntry* b = arena.allocate(2);
    EXPECT_EQ(b, a + 2);  // handed out in order from one chunk
    PendingContributionEntry* c = arena.allocate(2);
    EXPECT_EQ(c, b + 2);
    // A request of more than an eighth of a chunk is a heap block of its own.
    PendingContributionEntry* big = arena.allocate(3);
    // The large block does not appear in the chunk count, nor does it use up space of the open
    // chunk: the next pieces follow c directly.
    EXPECT_EQ(arena.chunk_count(), 1u);
    arena.deallocate(big, 3);
    PendingContributionEntry* rest[5];
    // a, b and c took six entries and these five pieces take the other ten, so the chunk is
    // exactly full.
    for (PendingContributionEntry*& r : rest) r = arena.allocate(2);  // 16 entries: the chunk is full
    EXPECT_EQ(rest[4], a + 14);
    PendingContributionEntry* next = arena.allocate(2);
    EXPECT_EQ(arena.chunk_count(), 2u);
    arena.deallocate(a, 2);
    arena.deallocate(b, 2);
    EXPECT_EQ(arena.chunk_count(), 2u);  // the first chunk still holds entries
    // The remaining pieces go back in any order; what matters is that no entry of the first chunk
    // is left in use.
    arena.deallocate(c, 2);
    for (PendingContributionEntry* r : rest) arena.deallocate(r, 2);
    EXPECT_EQ(arena.chunk_count(), 1u);  // emptied: given back
    // The open chunk, emptied, starts over.
    arena.deallocate(next, 2);
    // The open chunk is kept when it empties, which saves giving it back and asking for it again.
    // The next request gets its first address once more.
    EXPECT_EQ(arena.chunk_count(), 1u);
    EXPECT_EQ(arena.allocate(2), next);
}

TEST(PendingEntryArena, ChunksDoubleFromASmallFirstOneToTheLargest) {
    constexpr std::size_t first = PendingEntryArena::kFirstChunkEntries;
    // An eighth of the first chunk is the largest piece still taken from a chunk there. It also
    // divides every chunk size evenly, so each chunk fills without a remainder.
    constexpr std::size_t piece = first / 8;
    PendingEntryArena arena(4 * first);
    std::vector<PendingContributionEntry*> held;
    // Each chunk is filled by pieces handed out in order; the next piece opens
    // the next chunk: first, 2 first, then the largest, 4 first, from then on.
    for (const std::size_t chunk : {first, 2 * first, 4 * first, 4 * first}) {
        // The chunk before is full at this point, so this piece opens a new one and its address is
        // the base for the checks that follow.
        PendingContributionEntry* start = arena.allocate(piece);
        held.push_back(start);
        for (std::size_t k = 1; k < chunk / piece; ++k) {
            held.push_back(arena.allocate(piece));
            // The pieces must lie next to each other up to the end of the expected size. A chunk
            // smaller than expected would move a piece to another address.
            EXPECT_EQ(held.back(), start + k * piece);
        }
    }
    EXPECT_EQ(arena.chunk_count(), 4u);
    for (PendingContributionEntry* entries : held) arena.deallocate(entries, piece);
    EXPECT_EQ(arena.chunk_count(), 1u);  // all but the open one given back
}

TEST(PendingContributions, TablesInAnEntryArenaHoldWhatHeapTablesHold) {
    const auto q = [](std::int64_t n, std::int64_t d = 1) {
        return ExactComplexRational{*ExactRational::new_normalized(n, d), ExactRational::zero()};
    };
    auto arena_pool = std::make_shared<ExactFactorPool>();
    // Set before any table is made on the pool, so that all entries of these tables come from the
    // arena. The heap pool goes through the same steps without it.
    arena_pool->use_entry_arena(40);
    auto heap_pool = std::make_shared<ExactFactorPool>();
    std::vector<PendingContributions> in_arena, on_heap;
    // Tables of 1 to 4 entries, staged out of key order with repeats, then
    // changed after sealing as the folds change them.
    for (std::uint32_t t = 0; t < 40; ++t) {
        in_arena.emplace_back(arena_pool);
        on_heap.emplace_back(heap_pool);
        for (std::uint32_t k = 0; k < 1 + t % 4; ++k)
            for (PendingContributions* table : {&in_arena.back(), &on_heap.back()}) {
                // The keys come out of order: for table 0 the first parents are 0, 2, 4 and 1. The
                // second parent k keeps the keys of one table distinct.
                const RecurrenceContributionKey key{{(7 * k + t) % 5, k}, t % 3, 0};
                ASSERT_TRUE(table->add(key, q(1 + k, 1 + t % 7)));
                // The repeat of the same key adds 1/3 to the entry instead of making a second one,
                // so the table sizes stay at one to four.
                ASSERT_TRUE(table->add(key, q(1, 3)));
            }
        for (PendingContributions* table : {&in_arena.back(), &on_heap.back()}) ASSERT_TRUE(table->seal());
    }
    EXPECT_EQ(arena_pool->entry_arena()->chunk_count(), 3u);  // 100 entries, 40 a chunk
    for (std::uint32_t t = 0; t < 40; t += 3)
        for (PendingContributions* table : {&in_arena[t], &on_heap[t]}) {
            // The insertion makes a sealed table grow and the erase shrinks it again, which has to
            // hand pieces back to the arena correctly. Every third table is treated this way, so
            // changed and unchanged tables lie side by side.
            ASSERT_TRUE(table->emplace(RecurrenceContributionKey{{9, 9}, 1, 1}, q(5)));
            table->erase(table->begin());
        }
    const auto same = [](const PendingContributions& x, const PendingContributions& y) {
        // Compares the values and not the factor rows, since the two pools number their rows
        // separately.
        return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; });
    };
    for (std::size_t t = 0; t < in_arena.size(); ++t) {
        EXPECT_TRUE(same(in_arena[t], on_heap[t])) << t;
        const PendingContributions copy = in_arena[t];  // a copy lives on the heap with its own pool
        EXPECT_EQ(copy.factor_pool()->entry_arena(), nullptr);
        EXPECT_TRUE(same(copy, on_heap[t])) << t;
    }
    // Freed table by table, in the order they were made, the chunks go back.
    for (PendingContributions& table : in_arena) table.clear();
    // At most the open chunk may remain. A higher count would mean that some table did not return
    // its entries.
    EXPECT_LE(arena_pool->entry_arena()->chunk_count(), 1u);
}

TEST(PendingContributions, StagedAddsMergeAndSealIntoKeyOrder) {
    const auto q = [](std::int64_t n, std::int64_t d = 1) {
        return ExactComplexRational{ExactRational{n, d}, ExactRational::zero()};
    };
    // Keys are ordered by parents first, then by the two numbers after them. That gives a, b, d,
    // c, which differs from both the order of declaration and the order of adding.
    const RecurrenceContributionKey a{{0, 1}, 2, 0}, b{{0, 1}, 2, 1}, c{{1, 0}, 0, 0}, d{{0, 2}, 0, 0};
    PendingContributions table;
    // Staged in an order that is not the keys'; a repeated key adds.
    EXPECT_TRUE(table.add(c, q(1)).value());
    EXPECT_TRUE(table.add(b, q(1, 2)).value());
    // Adds to the staged entry: 1 - 1/3 leaves 2/3 for c after the seal.
    EXPECT_FALSE(table.add(c, q(-1, 3)).value());
    EXPECT_TRUE(table.add(a, q(3)).value());
    EXPECT_TRUE(table.staged());
    EXPECT_TRUE(table.empty());  // nothing is read before the seal
    ASSERT_TRUE(table.seal());
    EXPECT_FALSE(table.staged());
    std::vector<std::pair<RecurrenceContributionKey, ExactComplexRational>> want = {
        {a, q(3)}, {b, q(1, 2)}, {c, q(2, 3)}};
    EXPECT_TRUE(std::equal(table.begin(), table.end(), want.begin(), want.end()));
    // A second round adds to what is sealed and inserts in key order.
    EXPECT_FALSE(table.add(a, q(-3)).value());
    EXPECT_TRUE(table.add(d, q(5)).value());
    ASSERT_TRUE(table.seal());
    want = {{a, q(0)}, {b, q(1, 2)}, {d, q(5)}, {c, q(2, 3)}};
    EXPECT_TRUE(std::equal(table.begin(), table.end(), want.begin(), want.end()));
    EXPECT_EQ(table.find(d)->second, q(5));
    // An absent key gives the end of the table, so a lookup must be tested before it is read,
    // unlike the one for d, which is known to be present.
    EXPECT_EQ(table.find(RecurrenceContributionKey{{9}, 0, 0}), table.end());
    // Removal visits each entry once in key order.
    std::vector<RecurrenceContributionKey> visited;
    // Two entries go for different reasons, a because its sum is zero and c by its key. The
    // predicate sees all four, so a predicate with side effects can rely on one call per entry.
    EXPECT_EQ(erase_if(table,
                       [&](const auto& entry) {
                           visited.push_back(entry.first);
                           return entry.second.is_zero() || entry.first == c;
                       }),
              2u);
    EXPECT_EQ(visited, (std::vector<RecurrenceContributionKey>{a, b, d, c}));
    want = {{b, q(1, 2)}, {d, q(5)}};
    EXPECT_TRUE(std::equal(table.begin(), table.end(), want.begin(), want.end()));
    // A copy is deep: staged entries of the copy are its own.
    ASSERT_TRUE(table.add(a, q(1)).has_value());
    // Taken while an addition is still staged. Sealing the original must then leave the copy
    // staged.
    PendingContributions copy = table;
    ASSERT_TRUE(table.seal());
    EXPECT_TRUE(copy.staged());
    // The size counts sealed entries, so a is not included until the copy is sealed on its own and
    // the size becomes 3.
    EXPECT_EQ(copy.size(), 2u);
    ASSERT_TRUE(copy.seal());
    EXPECT_EQ(copy.size(), 3u);
}

TEST(LaneCompaction, KeepsWhatTheLanesClosuresReachAndRefusesOtherLanes) {
    struct Row {
        const char* name;
        std::function<void(LaneFixture&)> change;
        // The lane is written as source count, first current and one past the last, so {2, 3, 6}
        // covers the currents 3, 4 and 5.
        LaneRange lane;
        std::vector<std::size_t> counts;  // contributions per current after compaction
        const char* message;
    };
    const ExactComplexRational zero = ExactComplexRational::zero();
    // In the first case the closure makes 4 live and 4's nonzero contribution makes 3 live.
    // Current 2 keeps its contribution in every accepted case because it lies outside the lane. It
    // is also why a closure or contribution naming 2 is refused: it is neither a source nor a
    // current of this lane.
    const Row rows[] = {
        // 5 is unreached and 4's cancelled contribution goes; 3 stays through 4.
        {"reachable", [](LaneFixture&) {}, {2, 3, 6}, {0, 0, 1, 1, 1, 0}, nullptr},
        {"no closures", [](LaneFixture& f) { f.closures.clear(); }, {2, 3, 6}, {0, 0, 1, 0, 0, 0}, nullptr},
        // A zero closure makes nothing live; a cancelled contribution makes no parent live.
        {"zero closure",
         [&](LaneFixture& f) { f.closures.begin()->second.sum = zero; },
         {2, 3, 6},
         {0, 0, 1, 0, 0, 0},
         nullptr},
        {"cancelled route",
         [&](LaneFixture& f) {
             auto& table = f.currents[4].contributions;
             // Tables are in key order, so the last entry of 4 is the contribution from parents
             // (3, 1), not the zero one added after it. With that cancelled too, 4 loses both
             // entries and nothing leads to 3 any more.
             EXPECT_TRUE(table.set_factor(std::prev(table.end()), zero));
         },
         {2, 3, 6},
         {0, 0, 1, 0, 0, 0},
         nullptr},
        {"closure in another lane",
         [](LaneFixture& f) { f.close({0, 2}, ExactComplexRational::one()); },
         {2, 3, 6},
         {},
         "recurrence lane closure references another construction lane"},
        {"contribution in another lane",
         [](LaneFixture& f) { f.add(4, {2, 1}, ExactComplexRational::one()); },
         {2, 3, 6},
         {},
         "recurrence lane contribution references another construction lane"},
        {"begin below the sources",
         [](LaneFixture&) {},
         {2, 1, 6},
         {},
         "recurrence lane contribution compaction has an invalid domain"},
        {"end beyond the currents",
         [](LaneFixture&) {},
         {2, 3, 7},
         {},
         "recurrence lane contribution compaction has an invalid domain"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Compaction changes the tables in place, so each row needs a fixture of its own.
        LaneFixture f;
        row.change(f);
        std::uint64_t resident = f.resident;
        // Taken after the row's change, so that it shows what compaction alone removed.
        const auto before = f.counts();
        const Status done = compact_recurrence_lane(f.currents, row.lane, f.closures, resident);
        if (row.message) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message, row.message);
            // The tables are not compared after a refusal, so nothing is promised here about their
            // state.
            continue;
        }
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(f.counts(), row.counts);
        std::uint64_t left = 0;
        for (std::size_t c : f.counts()) left += c;
        // In the first row the count falls from five to three: the zero entry of 4 and the single
        // entry of 5 are taken off.
        EXPECT_EQ(resident, left);  // every removal booked, the other lane's current untouched
        EXPECT_EQ(f.counts()[2], before[2]);
    }
}

// A variant of state `state` under runtime-helicity variant `id`.
RuntimeSourceVariant variant(std::uint32_t state, std::uint32_t id, std::uint32_t templ, std::int32_t spin) {
    // Sets the public helicity and the spin class to one value and leaves the crossing factor at
    // one, so a row is told apart by its state, variant ID, template and spin.
    RuntimeSourceVariant v;
    v.crossing_factor = ExactComplexRational::one();
    v.process_source_state = state;
    v.public_helicity = spin;
    v.runtime_helicity_variant_id = id;
    v.source_template_id = templ;
    v.source_state_template_id = 0;
    v.effective_state_template_id = 0;
    v.spin_class = spin;
    return v;
}

TEST(RuntimeSourceDispatch, BindsSortedDistinctTemplatesAndRefusesBrokenDomains) {
    const auto binding =
        build_runtime_source_variants(4, {variant(0, 9, 5, 1), variant(1, 3, 2, -1), variant(3, 4, 5, 1)});
    ASSERT_TRUE(binding) << binding.error().message;
    EXPECT_EQ(binding->kind, 2u);
    EXPECT_EQ(binding->dispatch_domain, 4u);
    // The variants name the templates 5, 2 and 5, which become the sorted list [2, 5] without the
    // repeat.
    EXPECT_EQ(binding->source_template_ids, (std::vector<std::uint32_t>{2, 5}));
    EXPECT_EQ(binding->variants.size(), 3u);
    const std::vector<RuntimeSourceChoice> choices = runtime_source_choices(*binding);
    // One choice of state and helicity per variant, in state order. State 2 has no variant, and
    // such a gap is allowed.
    EXPECT_EQ(choices, (std::vector<RuntimeSourceChoice>{{0, 1}, {1, -1}, {3, 1}}));
    // A binding to a fixed template has no runtime variants, so there is nothing to choose.
    EXPECT_TRUE(runtime_source_choices(RecurrenceSourceBinding{1, 7}).empty());

    struct Row {
        const char* name;
        std::uint32_t domain;
        std::vector<RuntimeSourceVariant> variants;
        const char* message;
    };
    // States and variant IDs are checked differently. States must arrive ascending, so 1 before 0
    // is refused. The IDs 9, 3, 4 were accepted above, so they are sorted first; the row in the ID
    // error counts in that sorted order, where 6, 2, 6 becomes 2, 6, 6 and fails at row 2.
    const Row rows[] = {
        {"sentinel domain",
         0xFFFFFFFFu,
         {variant(0, 0, 0, 1)},
         "runtime source-dispatch domain reserves the u32 sentinel"},
        {"no variant", 0, {}, "runtime source-dispatch domain requires concrete variants"},
        {"repeated state",
         0,
         {variant(2, 0, 0, 1), variant(2, 1, 0, -1)},
         "runtime source-state variants are not strictly ordered at row 1"},
        {"descending states",
         0,
         {variant(1, 0, 0, 1), variant(0, 1, 0, -1)},
         "runtime source-state variants are not strictly ordered at row 1"},
        {"repeated variant id",
         0,
         {variant(0, 6, 0, 1), variant(1, 2, 1, -1), variant(2, 6, 2, 1)},
         "runtime-helicity variant IDs are not strictly ordered at row 2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto refused = build_runtime_source_variants(row.domain, row.variants);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, row.message);
    }
}

// The lookups that skip building a key with another colour state agree with
// the key's own equality, whichever field tells two keys apart.
TEST(RecurrenceKeyRules, EqualExceptComponentIsEqualityOfTheRebuiltKeys) {
    // Every field changed below starts with a value that the change really alters, so no case
    // turns into a second unchanged one by accident.
    RecurrenceKey base;
    base.non_source = 1;
    base.current_state = 3;
    base.color_state = 5;
    base.support = {1, 2};
    base.momentum = {{1, 1}, {2, 1}};
    base.helicity = {kTopologyReplay, 1, {{1, 0}, {2, 1}}};
    base.flavour_flow = {21};
    base.quantum_flow = 2;
    base.coupling_orders = {2, 0};
    // Each entry changes one field, and entry 0 changes nothing. A new field in the key needs an
    // entry here, or a comparison that forgets it would go unnoticed.
    const std::vector<std::function<void(RecurrenceKey&)>> changes = {
        [](RecurrenceKey&) {},
        [](RecurrenceKey& k) { k.catalog_block[31] = 1; },
        [](RecurrenceKey& k) { k.non_source = 0; },
        [](RecurrenceKey& k) { k.current_state = 4; },
        [](RecurrenceKey& k) { k.color_state = 6; },
        [](RecurrenceKey& k) { k.support = {1, 3}; },
        [](RecurrenceKey& k) { k.momentum[1].coefficient = -1; },
        [](RecurrenceKey& k) { k.helicity.ancestry[1].second = 0; },
        [](RecurrenceKey& k) { k.flavour_flow = {}; },
        [](RecurrenceKey& k) { k.quantum_flow = 0; },
        [](RecurrenceKey& k) { k.coupling_orders = {1, 1}; },
        [](RecurrenceKey& k) { k.binding = {kSourceBindingFixedTemplate, 0}; },
        [](RecurrenceKey& k) { k.propagator = PropagatorBinding{0, 1}; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        RecurrenceKey other = base;
        changes[i](other);
        SCOPED_TRACE(i);
        // Rebuilding both keys with component 0 removes the difference in colour state, so plain
        // equality then answers the question slowly but reliably.
        const bool equal = other.rebuild_with_component(0) == base.rebuild_with_component(0);
        EXPECT_EQ(equal_except_component(other, base), equal);
        // Asked both ways round, because a comparison that looked at one side's fields alone could
        // answer differently.
        EXPECT_EQ(equal_except_component(base, other), equal);
        EXPECT_EQ(equal, i == 0 || i == 4);  // only the colour state may differ
    }
}

TEST(RecurrenceKeyRules, SourceBindingsFollowTheStrategyAndStageResultsBindNothing) {
    const RecurrenceSourceBinding dispatch =
        *build_runtime_source_variants(0, {variant(0, 0, 0, 1), variant(1, 1, 1, -1)});
    // Makes a key for a single source in slot 2. The ancestry is left empty for the union
    // strategy, which carries none, and names the one slot otherwise.
    const auto source = [](std::uint32_t strategy, RecurrenceSourceBinding binding) {
        RecurrenceKey key;
        key.support = {2};
        key.momentum = {{2, 1}};
        key.helicity.strategy = strategy;
        if (strategy != kAllFlowUnion) key.helicity.ancestry = {{2, 0}};
        key.binding = std::move(binding);
        return key;
    };
    struct Row {
        const char* name;
        RecurrenceKey key;
        const char* message;  // nullptr: accepted
    };
    RecurrenceKey stage = source(kTopologyReplay, {});
    stage.non_source = 1;
    stage.support = {0, 2};
    // A replay key needs one ancestry entry for each slot of its support, so the list grows
    // together with the support.
    stage.helicity.ancestry = {{0, 1}, {2, 0}};
    RecurrenceKey bound_stage = stage;
    bound_stage.binding = {1, 3};
    RecurrenceKey unordered = stage;
    // The repeated slot has to be refused like a descending one, since the order is strict.
    unordered.support = {2, 2};
    RecurrenceKey wide_source = source(kAllFlowUnion, dispatch);
    wide_source.support = {1, 2};
    RecurrenceKey partial = stage;
    // Slot 2 is in the support but not in the ancestry.
    partial.helicity.ancestry = {{0, 1}};
    // The source rules are tested from both sides: the union strategy refuses a fixed template and
    // an empty binding, and the other two refuse a runtime dispatch. A stage result is accepted
    // without a binding alone.
    const Row rows[] = {
        {"fixed replay source", source(kTopologyReplay, {1, 3}), nullptr},
        {"fixed contracted source", source(kContractedColorUnion, {1, 3}), nullptr},
        {"union source", source(kAllFlowUnion, dispatch), nullptr},
        {"stage result", stage, nullptr},
        {"union source with a fixed template", source(kAllFlowUnion, {1, 3}),
         "all-flow-union source requires a runtime dispatch domain"},
        {"union source unbound", source(kAllFlowUnion, {}), "all-flow-union source requires a runtime dispatch domain"},
        {"replay source dispatched", source(kTopologyReplay, dispatch),
         "topology-replay source requires one fixed source template"},
        {"contracted source dispatched", source(kContractedColorUnion, dispatch),
         "contracted-color-union source requires one fixed source template"},
        {"source over two slots", wide_source, "source recurrence key must cover exactly one external source slot"},
        {"bound stage result", bound_stage, "non-source recurrence key must not carry source binding state"},
        {"unordered support", unordered, "support source slots are not strictly ordered at row 1"},
        {"partial replay ancestry", partial, "topology-replay helicity ancestry must cover every local source slot"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Status checked = check_recurrence_key(row.key);
        if (!row.message) {
            EXPECT_TRUE(checked) << checked.error().message;
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, row.message);
    }
}

// One leg of two gluon helicities (templates 0 and 1, certified by contract
// 0's variants 0 and 1) beside a quark state and a third gluon template of
// another crossing; the rows of `states` are the leg's process states.
struct RuntimeSourceFixture {
    construct_detail::ConstructionCatalog catalog;
    construct_detail::ProcessCatalogs strings;
    std::vector<BuilderSourceStateRow> states;

    RuntimeSourceFixture() {
        // The gluon is its own antiparticle, so both numbers are 21. The quark copies the
        // remaining fields and differs from it just by its particle numbers.
        construct_detail::CurrentStateRecord gluon;
        gluon.particle = gluon.anti_particle = 21;
        gluon.color_representation = 8;
        construct_detail::CurrentStateRecord quark = gluon;
        quark.particle = 2;
        quark.anti_particle = -2;
        catalog.states = {gluon, quark};
        for (std::uint32_t t = 0; t < 3; ++t) {
            construct_detail::SourceRecord source;
            source.semantics.crossing = t == 2 ? 1 : 0;
            catalog.sources.push_back(source);
        }
        // A contract gives its ID, its full state and the start and count of its range in the
        // variant table. A variant gives its ID, its contract, its source template and its source
        // state. Contract 0 thus owns rows 0 and 1, for templates 0 and 1.
        catalog.runtime_helicity_contracts = {{0, 0, 0, 2}};
        catalog.runtime_helicity_variants = {{0, 0, 0, 0}, {1, 0, 1, 0}};
        // The second factor is zero, so a test can point a phase at a row that exists and still
        // has no usable value.
        strings.factors = {ExactComplexRational::one(), ExactComplexRational{}};
        for (std::uint32_t k = 0; k < 2; ++k) {
            const std::int32_t h = k == 0 ? -1 : 1;
            // State k has helicity -1 or +1 as both public helicity and spin state, uses source
            // template k and takes its phase from factor 0.
            states.push_back({3, k, h, 0, h, 0, k, -1, 0});
        }
    }
    Result<construct_detail::RuntimeSource> build() const {
        // The grouping takes pointers into states, so the rows must stay in place until the source
        // has been built.
        std::vector<const BuilderSourceStateRow*> rows;
        for (const BuilderSourceStateRow& s : states) rows.push_back(&s);
        const auto groups = construct_detail::group_runtime_sources(rows, catalog);
        if (!groups) return fail(groups.error());
        // An unexpected number of groups becomes an error with its own text, so a case that splits
        // the leg by mistake cannot pass for one of the expected refusals.
        if (groups->size() != 1) return fail(CorvestaErrorKind::Internal, fmt::format("{} groups", groups->size()));
        return construct_detail::build_runtime_source(groups->front(), catalog, strings);
    }
};

TEST(RuntimeSources, OneContractMakesOneDynamicSourceAndEveryBrokenEntryIsRefused) {
    const RuntimeSourceFixture valid;
    const auto source = valid.build();
    ASSERT_TRUE(source) << source.error().message;
    EXPECT_EQ(source->contract, 0u);
    EXPECT_EQ(source->full_state, 0u);
    EXPECT_EQ(source->source_template, 0u);
    // The two variants have different spins, so the source as a whole carries the dynamic marker
    // and each variant keeps its own spin.
    EXPECT_EQ(source->spin_class, kDynamicSourceSpin);
    EXPECT_EQ(source->momentum_sign, -1);
    ASSERT_EQ(source->variants.size(), 2u);
    EXPECT_EQ(source->variants[1].process_source_state, 1u);
    EXPECT_EQ(source->variants[1].public_helicity, 1);
    EXPECT_EQ(source->variants[1].runtime_helicity_variant_id, 1u);
    EXPECT_EQ(source->variants[1].spin_class, 1);

    using F = RuntimeSourceFixture;
    struct Row {
        const char* name;
        std::function<void(F&)> change;
        const char* message;
    };
    // Every row breaks one entry of a valid fixture. The number in a message shows where the check
    // stopped: without contracts the search already fails at template 0, while redirecting variant
    // 1 to template 2 leaves template 0 certified and fails at template 1.
    const Row rows[] = {
        {"no contract names the template", [](F& f) { f.catalog.runtime_helicity_variants[1].source_template = 2; },
         "source template 1 has no certified runtime-helicity variant"},
        {"no contracts", [](F& f) { f.catalog.runtime_helicity_contracts.clear(); },
         "source template 0 has no certified runtime-helicity variant"},
        {"two variants name the template",
         [](F& f) {
             // The new contract owns row 2 of the variant table, and the variant added there names
             // template 0, which row 0 already certifies under contract 0.
             f.catalog.runtime_helicity_contracts.push_back({1, 0, 2, 1});
             f.catalog.runtime_helicity_variants.push_back({2, 1, 0, 0});
         },
         "source template 0 belongs to ambiguous runtime-helicity variants"},
        {"variant range beyond the table", [](F& f) { f.catalog.runtime_helicity_contracts[0].variant_count = 3; },
         "runtime-helicity variants range 0..3 exceeds table length 2"},
        {"stale source state", [](F& f) { f.catalog.runtime_helicity_variants[1].source_state = 1; },
         "runtime-helicity variant 1 source-state contract is stale"},
        {"one process state twice", [](F& f) { f.states[1].state_index = 0; },
         "runtime-helicity contract 0 has an ambiguous process source-state mapping"},
        {"absent full state", [](F& f) { f.catalog.runtime_helicity_contracts[0].full_state = 2; },
         "runtime-helicity full state is absent"},
        {"variant of another contract", [](F& f) { f.catalog.runtime_helicity_variants[1].contract = 5; },
         "runtime-helicity variant 1 is inconsistent with source template 1"},
        {"absent effective state", [](F& f) { f.states[1].current_state_template_id = 2; },
         "runtime source effective state is absent"},
        {"another particle", [](F& f) { f.states[1].current_state_template_id = 1; },
         "runtime-helicity full state 0 is not crossing-compatible with process state 1"},
        {"another crossing", [](F& f) { f.catalog.sources[1].semantics.crossing = 1; },
         "runtime-helicity contract 0 mixes incompatible source semantics"},
        {"another flavour flow", [](F& f) { f.catalog.sources[1].flavour_flow = {21}; },
         "runtime-helicity contract 0 mixes incompatible source semantics"},
        {"another momentum sign", [](F& f) { f.states[1].momentum_sign = 1; },
         "runtime-helicity contract 0 mixes source momentum signs"},
        {"the dynamic spin", [](F& f) { f.states[0].spin_state = kDynamicSourceSpin; },
         "runtime-helicity contract 0 contains the reserved dynamic source-spin sentinel"},
        {"absent crossing phase", [](F& f) { f.states[1].crossing_phase_factor_id = 2; },
         "runtime source crossing phase factor 2 is absent"},
        {"zero crossing phase", [](F& f) { f.states[1].crossing_phase_factor_id = 1; },
         "runtime source variant requires a nonzero crossing factor"},
        {"the missing variant id", [](F& f) { f.catalog.runtime_helicity_variants[1].id = 0xFFFFFFFFu; },
         "runtime source variant reserves the u32 missing-value sentinel"},
    };
    test_support::expect_refusals(rows, [](const Row& row) {
        // Built anew for each row, so the changes do not add up.
        F f;
        row.change(f);
        return f.build();
    });
}

TEST(RuntimeSources, StatesOfTwoContractsMakeTwoGroupsInContractOrderAndOneSpinIsKept) {
    // Contract 0 certifies the positive helicity, contract 1 the negative:
    // the leg's states (negative first) form two groups, contract 0's
    // first, each of one fixed spin.
    RuntimeSourceFixture f;
    // Each contract now covers a single variant: contract 0 the row for template 1, contract 1 the
    // row for template 0.
    f.catalog.runtime_helicity_contracts = {{0, 0, 0, 1}, {1, 0, 1, 1}};
    f.catalog.runtime_helicity_variants = {{0, 0, 1, 0}, {1, 1, 0, 0}};
    // The rows are passed with the negative helicity first, which belongs to contract 1, so an
    // order taken from the input would put the groups the wrong way round.
    std::vector<const BuilderSourceStateRow*> rows{&f.states[0], &f.states[1]};
    const auto groups = construct_detail::group_runtime_sources(rows, f.catalog);
    ASSERT_TRUE(groups) << groups.error().message;
    ASSERT_EQ(groups->size(), 2u);
    for (std::uint32_t g = 0; g < 2; ++g) {
        SCOPED_TRACE(g);
        EXPECT_EQ((*groups)[g].contract.id, g);
        ASSERT_EQ((*groups)[g].entries.size(), 1u);
        const auto source = construct_detail::build_runtime_source((*groups)[g], f.catalog, f.strings);
        ASSERT_TRUE(source) << source.error().message;
        // With one variant there is one spin, which is kept, so the dynamic marker is for sources
        // with more than one.
        EXPECT_EQ(source->spin_class, g == 0 ? 1 : -1);
        EXPECT_EQ(source->source_template, g == 0 ? 1u : 0u);
    }
}

}  // namespace
}  // namespace corvesta::recurrence

namespace corvesta::recurrence {
namespace {

using construct_detail::CurrentStateRecord;

TEST(SourceCurrentStateTemplates, CrossingKeepsEverythingButChirality) {
    // Row 0 is the canonical state; row 1 differs from it in one field per
    // case. An initial leg may cross to another row that agrees in every
    // field but chirality; a final leg must use row 0 itself.
    const CurrentStateRecord base{11, -11, 1, 0, 7, construct_detail::kNone, 1, 1, 3, 5, 6, 8, 9, 4};
    // Converts each lambda to a plain function pointer through the parameter type, so that the
    // pairs below can be built from it.
    const auto field = [](void (*edit)(CurrentStateRecord&)) { return edit; };
    // Chirality is missing on purpose, as the one field that may differ. A new field in the record
    // needs an entry here to be covered by the rule.
    const std::vector<std::pair<const char*, void (*)(CurrentStateRecord&)>> edits = {
        {"particle", field([](CurrentStateRecord& s) { s.particle = 13; })},
        {"anti-particle", field([](CurrentStateRecord& s) { s.anti_particle = -13; })},
        {"species", field([](CurrentStateRecord& s) { s.species = 4; })},
        {"colour", field([](CurrentStateRecord& s) { s.color_representation = 3; })},
        {"basis", field([](CurrentStateRecord& s) { s.basis = 2; })},
        {"tensor ordering", field([](CurrentStateRecord& s) { s.tensor_ordering = 1; })},
        {"dimension", field([](CurrentStateRecord& s) { s.dimension = 2; })},
        {"shape", field([](CurrentStateRecord& s) { s.shape = 1; })},
        {"auxiliary", field([](CurrentStateRecord& s) { s.auxiliary = 2; })},
        {"mass", field([](CurrentStateRecord& s) { s.mass = construct_detail::kNone; })},
        {"width", field([](CurrentStateRecord& s) { s.width = 0; })},
        {"orientation", field([](CurrentStateRecord& s) { s.orientation = 2; })},
        {"statistics", field([](CurrentStateRecord& s) { s.statistics = 0; })},
    };
    const std::string refused = "source template 17 and effective current-state template 1 are not crossing-compatible";
    for (const auto& [name, edit] : edits) {
        std::vector<CurrentStateRecord> states{base, base};
        // Row 0 stays canonical and row 1 is the effective state, so the two differ in exactly the
        // edited field.
        edit(states[1]);
        const Status r = construct_detail::resolve_source_current_state_templates(true, 17, 0, 1, 0, states);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument) << name;
        EXPECT_EQ(r.error().message, refused) << name;
    }
    std::vector<CurrentStateRecord> states{base, base};
    states[1].chirality = -1;
    // The process chirality -1 must match the effective row, not the canonical one, whose
    // chirality is still 0.
    EXPECT_TRUE(construct_detail::resolve_source_current_state_templates(true, 17, -1, 1, 0, states));
    EXPECT_TRUE(construct_detail::resolve_source_current_state_templates(false, 17, 0, 0, 0, states));
    // The same pair of rows that an initial leg may use is refused for a final leg, even though
    // the chirality matches the effective row.
    const Status final_leg = construct_detail::resolve_source_current_state_templates(false, 17, -1, 1, 0, states);
    ASSERT_FALSE(final_leg);
    EXPECT_EQ(final_leg.error().message, refused);
    // Two rows exist, so index 2 is the first absent one and is tried in either role. In the last
    // case both rows exist and the given chirality 1 contradicts the -1 of row 1.
    const std::vector<std::tuple<std::int32_t, std::uint32_t, std::uint32_t, std::string>> errors = {
        {-1, 1, 2, "source canonical current-state template is absent"},
        {-1, 2, 0, "source effective current-state template is absent"},
        {1, 1, 0, "process source chirality 1 does not match effective current-state chirality -1"},
    };
    for (const auto& [chirality, effective, canonical, message] : errors) {
        const Status r =
            construct_detail::resolve_source_current_state_templates(true, 17, chirality, effective, canonical, states);
        ASSERT_FALSE(r) << message;
        EXPECT_EQ(r.error().message, message);
    }
}

}  // namespace
}  // namespace corvesta::recurrence
