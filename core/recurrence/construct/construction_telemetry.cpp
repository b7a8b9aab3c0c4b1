#include "core/recurrence/construct/construction_telemetry.hpp"

#include <fmt/format.h>

#include <limits>

namespace corvesta::recurrence {
namespace {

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

std::string_view RecurrenceConstructionTelemetry::word_name(std::size_t word) noexcept {
    return word < kWordNames.size() ? kWordNames[word] : std::string_view{};
}

Status add_telemetry_count(std::uint64_t& counter, std::uint64_t amount, std::string_view name) {
    if (amount > std::numeric_limits<std::uint64_t>::max() - counter)
        return fail(CorvestaErrorKind::InvalidArgument, fmt::format("{} exceeds usize", name));
    counter += amount;
    return {};
}

void add_elapsed_nanoseconds(std::uint64_t& word, std::optional<ConstructionClock::time_point> start) {
    if (!start) return;
    const auto elapsed = ConstructionClock::now() - *start;
    if (elapsed.count() < 0) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    const auto add = static_cast<std::uint64_t>(ns);
    word = add > std::numeric_limits<std::uint64_t>::max() - word ? std::numeric_limits<std::uint64_t>::max()
                                                                    : word + add;
}

Status record_stage_telemetry(RecurrenceConstructionTelemetry& telemetry, const StageConstructionDiagnostics& s) {
    auto& w = telemetry.words;
    const auto add = [&](std::size_t word, std::uint64_t amount) {
        return add_telemetry_count(w[word], amount, fmt::format("telemetry {}", kWordNames[word]));
    };
    CORVESTA_TRY(add(kSupportBucketCount, s.support_bucket_count));
    CORVESTA_TRY(add(kSupportBucketProbeCount, s.support_bucket_probe_count));
    CORVESTA_TRY(add(kSupportBucketCacheHitCount, s.support_bucket_cache_hit_count));
    CORVESTA_TRY(add(kSupportBucketCacheMissCount, s.support_bucket_probe_count - s.support_bucket_cache_hit_count));
    CORVESTA_TRY(add(kCandidateParentPairTheoreticalCount, s.candidate_parent_pair_count));
    CORVESTA_TRY(add(kCandidateParentPairVisitedCount, s.parent_pair_count));
    CORVESTA_TRY(add(kStructuralRejectCount, s.structural_reject_count));
    CORVESTA_TRY(add(kTransitionIndexHitCount, s.transition_index_hit_count));
    CORVESTA_TRY(add(kTransitionIndexMissCount, s.parent_pair_count - s.transition_index_hit_count));
    CORVESTA_TRY(add(kTransitionCandidateCount, s.transition_candidate_count));
    CORVESTA_TRY(add(kQuantumMatchCount, s.quantum_match_count));
    CORVESTA_TRY(add(kCouplingMatchCount, s.coupling_match_count));
    CORVESTA_TRY(add(kTransitionAcceptCount, s.transition_accept_count));
    CORVESTA_TRY(add(kColorShapeMatchCount, s.color_shape_match_count));
    CORVESTA_TRY(add(kColorResultCount, s.color_result_count));
    CORVESTA_TRY(add(kColorTargetAcceptCount, s.color_result_count - s.color_target_prune_count));
    CORVESTA_TRY(add(kColorTargetRejectCount, s.color_target_prune_count));
    CORVESTA_TRY(add(kAcceptedParentKeyCloneCount, s.accepted_parent_key_clone_count));
    CORVESTA_TRY(add(kCurrentKeyLookupCount, s.current_key_lookup_count));
    CORVESTA_TRY(add(kCurrentKeyHitCount, s.current_key_hit_count));
    CORVESTA_TRY(add(kCurrentInsertCount, s.current_insert_count));
    CORVESTA_TRY(add(kCurrentKeyCloneCount, s.current_key_clone_count));
    CORVESTA_TRY(add(kContributionAttemptCount, s.contribution_attempt_count));
    CORVESTA_TRY(add(kContributionInsertCount, s.contribution_insert_count));
    CORVESTA_TRY(add(kContributionMergeCount, s.contribution_merge_count));
    const auto saturating = [](std::uint64_t& word, std::uint64_t add) {
        word = add > std::numeric_limits<std::uint64_t>::max() - word ? std::numeric_limits<std::uint64_t>::max()
                                                                        : word + add;
    };
    saturating(w[kSupportIndexingNanoseconds], s.support_indexing_nanoseconds);
    saturating(w[kCandidateProcessingNanoseconds], s.candidate_processing_nanoseconds);
    return {};
}

}  // namespace corvesta::recurrence
