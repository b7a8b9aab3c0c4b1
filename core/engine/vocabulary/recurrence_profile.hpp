// The recurrence lane's running execution telemetry and the profile made
// from it. The lane adds to the telemetry during every evaluation and never
// resets it; a profiled evaluation reads it before and after and reports the
// difference, with the four phase durations it timed itself.
//
// These records stand beside the profile records in the engine's vocabulary
// rather than in the lane's own module because the difference below builds
// the report of every lane that reports recurrence work (the recurrence
// lane, its persisted helicity family, the on-the-fly lane), and all of them
// sit above the vocabulary in the library order and reach both from here.
#pragma once

#include <array>
#include <cstdint>

#include "core/engine/vocabulary/profiles.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::engine {

// Whole seconds and nanoseconds below 1 000 000 000.
struct RecurrenceDuration {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    [[nodiscard]] static RecurrenceDuration from(ProfileDuration d) noexcept {
        return {d.nanoseconds / 1'000'000'000, static_cast<std::uint32_t>(d.nanoseconds % 1'000'000'000)};
    }
    // nanoseconds / 1e9 first, then the seconds added.
    [[nodiscard]] double to_seconds() const noexcept {
        return static_cast<double>(nanoseconds) / 1e9 + static_cast<double>(seconds);
    }
    friend bool operator==(const RecurrenceDuration&, const RecurrenceDuration&) = default;
};

// Running totals since load, summed over nested runtimes where the lane has
// them. The traffic counters are copied into the profile uninterpreted.
struct RecurrenceTelemetry {
    std::uint64_t momentum_scalar_value_count = 0;
    std::uint64_t schedule_execution_count = 0;
    std::uint64_t replay_schedule_execution_count = 0;
    std::uint64_t replay_output_value_count = 0;
    std::uint64_t union_source_row_count = 0;
    std::uint64_t union_schedule_execution_count = 0;
    std::uint64_t source_call_count = 0;
    std::uint64_t source_row_count = 0;
    std::uint64_t contribution_call_count = 0;
    std::uint64_t contribution_row_count = 0;
    std::uint64_t finalization_call_count = 0;
    std::uint64_t finalization_row_count = 0;
    std::uint64_t closure_call_count = 0;
    std::uint64_t closure_row_count = 0;
    std::uint64_t total_call_count = 0;  // not reported
    std::uint64_t total_row_count = 0;   // not reported
    std::array<std::uint64_t, 2> boundary_traffic{};  // legacy pack, scatter
    std::array<std::uint64_t, 5> packet_traffic{};    // packet, gather, scatter, remap kinds in fixed order
    std::uint64_t scratch_traffic_bytes = 0;          // summed over the prepared kernel executors
    std::uint64_t runtime_broadcast_traffic_bytes = 0;
    std::uint64_t executor_broadcast_traffic_bytes = 0;

    RecurrenceDuration momentum_form_fill;
    RecurrenceDuration union_source_fill;
    RecurrenceDuration schedule;
    RecurrenceDuration replay_output_mapping;
    RecurrenceDuration source_kernels;
    RecurrenceDuration contribution_kernels;
    RecurrenceDuration finalization_kernels;
    RecurrenceDuration closure_kernels;
};
using RecurrenceProfileAccumulator = RecurrenceTelemetry;

// Each executor role's call and row counters, indexed by the role (source,
// contribution, finalization, closure).
inline constexpr std::array<std::uint64_t RecurrenceTelemetry::*, 4> kRoleCallCounters{
    &RecurrenceTelemetry::source_call_count, &RecurrenceTelemetry::contribution_call_count,
    &RecurrenceTelemetry::finalization_call_count, &RecurrenceTelemetry::closure_call_count};
inline constexpr std::array<std::uint64_t RecurrenceTelemetry::*, 4> kRoleRowCounters{
    &RecurrenceTelemetry::source_row_count, &RecurrenceTelemetry::contribution_row_count,
    &RecurrenceTelemetry::finalization_row_count, &RecurrenceTelemetry::closure_row_count};

// The profile of the recurrence work in `telemetry` (an accumulator of one
// call, or the difference of two readings) with the caller's durations:
// the whole evaluation, the model-parameter setup, the external-momentum
// staging and the reduction. Every field it does not name is 0. Internal
// "overflow when adding durations" when staging + momentum-form fill passes
// the duration range.
[[nodiscard]] Result<EvaluationProfile> build_recurrence_profile_report(RecurrenceDuration total,
                                                                        RecurrenceDuration parameter_setup,
                                                                        RecurrenceDuration momentum_staging,
                                                                        RecurrenceDuration reduction,
                                                                        const RecurrenceTelemetry& telemetry);

// The profile of the work between two readings of the running telemetry:
// every counter and duration as after - before, 0 where `after` reads lower
// (never a wrapped value), reported with the four durations the caller
// measured (lane wall time, model parameter setup, external momentum
// flatten, reduction).
[[nodiscard]] Result<EvaluationProfile> recurrence_profile_from_counters(
    RecurrenceDuration lane_wall_time, RecurrenceDuration parameter_setup, RecurrenceDuration momentum_flatten,
    RecurrenceDuration reduction, const RecurrenceTelemetry& before, const RecurrenceTelemetry& after);

}  // namespace corvesta::engine
