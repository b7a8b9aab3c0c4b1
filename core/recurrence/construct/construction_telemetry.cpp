/*
 * Keeps the running totals of a construction, with counters and phase timings sharing one array of
 * 64-bit words addressed by the enum positions in the header. A stage hands over its own
 * diagnostics, and record_stage_telemetry folds them into that array: first the plain counters,
 * then the counters derived as differences, then two timings. Counters go through
 * add_telemetry_count, whose error status is passed up to the caller, while timings saturate and
 * cannot fail. Time measured from a start instant goes in through add_elapsed_nanoseconds instead.
 */
#include "core/recurrence/construct/construction_telemetry.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/foundations/checked.hpp"

namespace corvesta::recurrence {
namespace {

// The position of a name is its word number, so this list has to follow the order of the two
// enums: color_target_reject_count is entry 29 and accepted_parent_key_clone_count is entry 39.
// Entries 30 to 38 have a name here but no enum constant. A surplus name would not compile, but
// one dropped from the middle would, shifting the names after it and leaving the last entry empty.
constexpr std::array<std::string_view, kConstructionTelemetryWords> kWordNames = {
    "transition-catalog",
    "structural-feasibility",
    "color-target-index",
    "structural-demand",
    "support-indexing",
    "candidate-processing",
    "closure-processing",
    "canonical-emission",
    "support_bucket_count",
    "support_bucket_probe_count",
    "support_bucket_cache_hit_count",
    "support_bucket_cache_miss_count",
    "candidate_parent_pair_theoretical_count",
    "candidate_parent_pair_visited_count",
    "structural_feasible_support_count",
    "structural_decomposition_count",
    "structural_forward_transition_probe_count",
    "structural_demand_support_count",
    "structural_demand_state_count",
    "structural_reject_count",
    "transition_index_hit_count",
    "transition_index_miss_count",
    "transition_candidate_count",
    "quantum_match_count",
    "coupling_match_count",
    "transition_accept_count",
    "color_shape_match_count",
    "color_result_count",
    "color_target_accept_count",
    "color_target_reject_count",
    "color_acceptance_cache_hit_count",
    "color_acceptance_cache_miss_count",
    "color_fragment_bucket_count",
    "color_fragment_hash_lookup_count",
    "color_posting_incidence_count",
    "color_sparse_posting_bucket_count",
    "color_dense_posting_bucket_count",
    "color_sparse_posting_bytes",
    "color_dense_posting_bytes",
    "accepted_parent_key_clone_count",
    "current_key_lookup_count",
    "current_key_hit_count",
    "current_insert_count",
    "current_key_clone_count",
    "indexed_hash_lookup_count",
    "contribution_attempt_count",
    "contribution_insert_count",
    "contribution_merge_count",
    "closure_candidate_theoretical_count",
    "closure_candidate_count",
    "closure_state_match_count",
    "closure_support_lookup_count",
    "closure_color_attempt_count",
    "closure_group_count",
    "closure_proof_contribution_count",
    "constructed_current_count",
    "constructed_contribution_count",
    "constructed_interaction_count",
    "constructed_dynamic_color_state_count",
    "emitted_current_count",
    "emitted_contribution_count",
    "emitted_interaction_count",
    "emitted_finalization_count",
    "emitted_closure_count",
};

}  // namespace

// A word number past the end gives an empty view instead of an out-of-range read: 63 gives
// emitted_closure_count, 64 gives nothing. The views refer to string literals, so they stay valid
// for the whole run.
std::string_view RecurrenceConstructionTelemetry::word_name(std::size_t word) noexcept {
    return word < kWordNames.size() ? kWordNames[word] : std::string_view{};
}

// The sum is checked before it is stored. A counter at 2^64 - 3 accepts an amount of 2 and refuses
// 3.
Status add_telemetry_count(std::uint64_t& counter, std::uint64_t amount, std::string_view name) {
    const auto next = checked_add(counter, amount);
    if (!next) return fail(CorvestaErrorKind::InvalidArgument, fmt::format("{} exceeds usize", name));
    counter = *next;
    return {};
}

void add_elapsed_nanoseconds(std::uint64_t& word, std::optional<ConstructionClock::time_point> start) {
    // Callers can time a phase without testing whether telemetry is on: a disabled timer yields an
    // empty start, which ends here before the clock is read.
    if (!start) return;
    const auto elapsed = ConstructionClock::now() - *start;
    // A start later than now gives a negative count, which the unsigned cast below would turn into
    // a number near 2^64 and so pin the word at its maximum. The test therefore has to come before
    // the cast.
    if (elapsed.count() < 0) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    const auto add = static_cast<std::uint64_t>(ns);
    word = saturating_add(word, add);
}

// Call this once for a stage, since a second call with the same diagnostics adds the amounts
// again. A failure leaves the telemetry partly updated, so the totals are consistent only after a
// successful status.
Status record_stage_telemetry(RecurrenceConstructionTelemetry& telemetry, const StageConstructionDiagnostics& s) {
    auto& w = telemetry.words;
    using Field = std::uint64_t StageConstructionDiagnostics::*;
    using D = StageConstructionDiagnostics;
    // The counters a stage adds as they are, each reported under its own
    // label when it would overflow; the ones before a failing counter keep
    // their new values.
    static constexpr struct {
        std::size_t word;
        // The source field can be named differently from the word it feeds:
        // candidate_parent_pair_count goes to the theoretical pair word, parent_pair_count to the
        // visited one and color_target_prune_count to the reject word.
        Field field;
        std::string_view label;
    } kDirect[] = {
        {kSupportBucketCount, &D::support_bucket_count, "telemetry support-bucket count"},
        {kSupportBucketProbeCount, &D::support_bucket_probe_count, "telemetry support-bucket probe count"},
        {kSupportBucketCacheHitCount, &D::support_bucket_cache_hit_count, "telemetry support-bucket cache-hit count"},
        {kCandidateParentPairTheoreticalCount, &D::candidate_parent_pair_count,
         "telemetry theoretical parent-pair count"},
        {kCandidateParentPairVisitedCount, &D::parent_pair_count, "telemetry visited parent-pair count"},
        {kStructuralRejectCount, &D::structural_reject_count, "telemetry structural-reject count"},
        {kTransitionIndexHitCount, &D::transition_index_hit_count, "telemetry transition-index hit count"},
        {kTransitionCandidateCount, &D::transition_candidate_count, "telemetry transition-candidate count"},
        {kQuantumMatchCount, &D::quantum_match_count, "telemetry quantum-match count"},
        {kCouplingMatchCount, &D::coupling_match_count, "telemetry coupling-match count"},
        {kTransitionAcceptCount, &D::transition_accept_count, "telemetry transition-accept count"},
        {kColorShapeMatchCount, &D::color_shape_match_count, "telemetry color-shape-match count"},
        {kColorResultCount, &D::color_result_count, "telemetry color-result count"},
        {kColorTargetRejectCount, &D::color_target_prune_count, "telemetry color-target-reject count"},
        {kAcceptedParentKeyCloneCount, &D::accepted_parent_key_clone_count,
         "telemetry accepted-parent-key clone count"},
        {kCurrentKeyLookupCount, &D::current_key_lookup_count, "telemetry current-key lookup count"},
        {kCurrentKeyHitCount, &D::current_key_hit_count, "telemetry current-key hit count"},
        {kCurrentInsertCount, &D::current_insert_count, "telemetry current-insert count"},
        {kCurrentKeyCloneCount, &D::current_key_clone_count, "telemetry current-key clone count"},
        {kContributionAttemptCount, &D::contribution_attempt_count, "telemetry contribution-attempt count"},
        {kContributionInsertCount, &D::contribution_insert_count, "telemetry contribution-insert count"},
        {kContributionMergeCount, &D::contribution_merge_count, "telemetry contribution-merge count"},
    };
    // Rows run in table order and the first overflow returns at once, so the later rows, the
    // differences and the timings are then left untouched.
    for (const auto& row : kDirect) CORVESTA_TRY(add_telemetry_count(w[row.word], s.*row.field, row.label));
    // The complementary counters are differences; a part larger than its
    // whole means the stage miscounted, and subtracting would wrap to a huge
    // count instead of saying so.
    static constexpr struct {
        // Both operands are read from the stage, not from the accumulated words, so each stage is
        // checked by itself. With 10 probes and 7 cache hits the miss word grows by 3.
        Field whole;
        Field part;
        std::size_t word;
        std::string_view label;
        std::string_view inconsistent;
    } kDerived[] = {
        {&D::support_bucket_probe_count, &D::support_bucket_cache_hit_count, kSupportBucketCacheMissCount,
         "telemetry support-bucket cache-miss count", "support-bucket cache-hit count exceeds probes"},
        {&D::parent_pair_count, &D::transition_index_hit_count, kTransitionIndexMissCount,
         "telemetry transition-index miss count", "transition-index hit count exceeds parent pairs"},
        {&D::color_result_count, &D::color_target_prune_count, kColorTargetAcceptCount,
         "telemetry color-target-accept count", "color-target prune count exceeds color results"},
    };
    for (const auto& row : kDerived) {
        // Without this test, 5 probes with 7 hits would add 2^64 - 2. Equal values pass and add
        // zero. Both operands are already in the totals by now, because the direct rows ran first.
        if (s.*row.part > s.*row.whole) return fail(CorvestaErrorKind::InvalidArgument, std::string(row.inconsistent));
        CORVESTA_TRY(add_telemetry_count(w[row.word], s.*row.whole - s.*row.part, row.label));
    }
    // The timings come last, after the steps that can fail, so a rejected stage adds no time.
    const auto saturating = [](std::uint64_t& word, std::uint64_t add) { word = saturating_add(word, add); };
    saturating(w[kSupportIndexingNanoseconds], s.support_indexing_nanoseconds);
    saturating(w[kCandidateProcessingNanoseconds], s.candidate_processing_nanoseconds);
    return {};
}

}  // namespace corvesta::recurrence
