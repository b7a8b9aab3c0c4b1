// What a recursion construction reports beside its program: the 64-word
// telemetry (eight phase timings, then the operation counters), the 26
// counters of each stage, and the progress events handed to the caller's sink.
//
// Counters only grow through `add_telemetry_count`, which refuses overflow
// with "{} exceeds usize" naming the counter: a wrapped counter would report a
// small number for a huge build, so overflow is an error, never saturation.
// Timings saturate instead, since a clock sum that large is meaningless anyway.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/foundations/error.hpp"

namespace corvesta::recurrence {

inline constexpr std::size_t kConstructionTelemetryWords = 64;

enum ConstructionTimingWord : std::size_t {
    kTransitionCatalogNanoseconds = 0,
    kStructuralFeasibilityNanoseconds = 1,
    kColorTargetIndexNanoseconds = 2,
    kStructuralDemandNanoseconds = 3,
    kSupportIndexingNanoseconds = 4,
    kCandidateProcessingNanoseconds = 5,
    kClosureProcessingNanoseconds = 6,
    kCanonicalEmissionNanoseconds = 7,
};

// Word positions of the counters the builder fills.
enum ConstructionCounterWord : std::size_t {
    kSupportBucketCount = 8,
    kSupportBucketProbeCount = 9,
    kSupportBucketCacheHitCount = 10,
    kSupportBucketCacheMissCount = 11,
    kCandidateParentPairTheoreticalCount = 12,
    kCandidateParentPairVisitedCount = 13,
    kStructuralFeasibleSupportCount = 14,
    kStructuralDecompositionCount = 15,
    kStructuralForwardTransitionProbeCount = 16,
    kStructuralDemandSupportCount = 17,
    kStructuralDemandStateCount = 18,
    kStructuralRejectCount = 19,
    kTransitionIndexHitCount = 20,
    kTransitionIndexMissCount = 21,
    kTransitionCandidateCount = 22,
    kQuantumMatchCount = 23,
    kCouplingMatchCount = 24,
    kTransitionAcceptCount = 25,
    kColorShapeMatchCount = 26,
    kColorResultCount = 27,
    kColorTargetAcceptCount = 28,
    kColorTargetRejectCount = 29,
    kAcceptedParentKeyCloneCount = 39,
    kCurrentKeyLookupCount = 40,
    kCurrentKeyHitCount = 41,
    kCurrentInsertCount = 42,
    kCurrentKeyCloneCount = 43,
    kIndexedHashLookupCount = 44,
    kContributionAttemptCount = 45,
    kContributionInsertCount = 46,
    kContributionMergeCount = 47,
    kClosureCandidateTheoreticalCount = 48,
    kClosureCandidateCount = 49,
    kClosureStateMatchCount = 50,
    kClosureSupportLookupCount = 51,
    kClosureColorAttemptCount = 52,
    kClosureGroupCount = 53,
    kClosureProofContributionCount = 54,
    kConstructedCurrentCount = 55,
    kConstructedContributionCount = 56,
    kConstructedInteractionCount = 57,
    kConstructedDynamicColorStateCount = 58,
    kEmittedCurrentCount = 59,
    kEmittedContributionCount = 60,
    kEmittedInteractionCount = 61,
    kEmittedFinalizationCount = 62,
    kEmittedClosureCount = 63,
};

struct RecurrenceConstructionTelemetry {
    std::array<std::uint64_t, kConstructionTelemetryWords> words{};

    // The name of every word: the eight timings, then the counters.
    [[nodiscard]] static std::string_view word_name(std::size_t word) noexcept;
};

// counter += amount, or "{} exceeds usize" (the name) with the counter unchanged.
[[nodiscard]] Status add_telemetry_count(std::uint64_t& counter, std::uint64_t amount, std::string_view name);

using ConstructionClock = std::chrono::steady_clock;

// A start instant only when telemetry is on.
[[nodiscard]] inline std::optional<ConstructionClock::time_point> start_construction_timer(bool enabled) {
    if (!enabled) return std::nullopt;
    return ConstructionClock::now();
}

// Adds the time since `start` to a nanosecond word, saturating; a start that
// was never taken adds nothing.
void add_elapsed_nanoseconds(std::uint64_t& word, std::optional<ConstructionClock::time_point> start);

struct StageConstructionDiagnostics {
    std::uint64_t target_size = 0, candidate_parent_pair_count = 0, support_bucket_count = 0,
                  support_bucket_probe_count = 0, support_bucket_cache_hit_count = 0, parent_pair_count = 0,
                  transition_index_hit_count = 0, transition_candidate_count = 0, state_order_count = 0,
                  quantum_match_count = 0, coupling_match_count = 0, structural_reject_count = 0,
                  transition_accept_count = 0, color_shape_match_count = 0, color_result_count = 0,
                  color_target_prune_count = 0, accepted_parent_key_clone_count = 0, current_key_lookup_count = 0,
                  current_key_hit_count = 0, current_insert_count = 0, current_key_clone_count = 0,
                  contribution_attempt_count = 0, contribution_insert_count = 0, contribution_merge_count = 0,
                  support_indexing_nanoseconds = 0, candidate_processing_nanoseconds = 0;
};

// Adds one stage's counters into the construction telemetry; any overflow
// is an error naming the telemetry counter.
[[nodiscard]] Status record_stage_telemetry(RecurrenceConstructionTelemetry& telemetry,
                                            const StageConstructionDiagnostics& stage);

struct RecurrenceProgressEvent {
    std::optional<std::uint64_t> stage_index;
    std::optional<std::uint64_t> subset_size;
    std::optional<std::uint64_t> candidate_parent_pair_total;
    std::string_view step;
    std::uint64_t phase_index = 0, phase_total = 0, stage_total = 0, candidate_parent_pair_count = 0, current_count = 0,
                  contribution_count = 0, dynamic_color_state_count = 0, color_target_prune_count = 0;
    // A mid-stage report made because time passed: what it shows depends on
    // the machine's speed, so nothing that must be reproducible reads it.
    bool periodic = false;
};

// Called synchronously on the construction thread; an error stops construction.
using RecurrenceProgressSink = std::function<Status(const RecurrenceProgressEvent&)>;

}  // namespace corvesta::recurrence
