/*
 * Turns readings of running recurrence telemetry into an evaluation profile. The two-reading entry
 * point subtracts field by field through lists of member pointers and hands the difference to the
 * report builder, which also accepts an accumulator directly. The builder converts durations to
 * seconds and copies counters across; it can fail only in the one duration sum it forms. Nothing
 * is kept between calls, so the caller supplies both readings, the earlier one first.
 */
#include "core/engine/vocabulary/recurrence_profile.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>

#include "core/foundations/checked.hpp"

namespace corvesta::engine {
namespace {

// Exclusive upper bound of a normalised nanoseconds field, and the amount carried into or borrowed
// from the seconds.
constexpr std::uint32_t kNanosecondsPerSecond = 1'000'000'000;

// Expects both nanoseconds fields below one second, so at most one second is carried. 1 s
// 700000000 ns plus 2 s 600000000 ns first gives 1300000000 ns, which becomes 300000000 ns with a
// carry of 1, so the sum is 4 s 300000000 ns.
Result<RecurrenceDuration> add_durations(RecurrenceDuration a, RecurrenceDuration b) {
    RecurrenceDuration sum;
    std::uint64_t nanoseconds = std::uint64_t{a.nanoseconds} + b.nanoseconds;
    std::uint64_t carry = 0;
    if (nanoseconds >= kNanosecondsPerSecond) {
        nanoseconds -= kNanosecondsPerSecond;
        carry = 1;
    }
    // The carry gets its own checked step because seconds that just fit can still overflow by it:
    // a sum of 2^64 - 1 with a carry of 1 fails.
    const auto seconds =
        checked_add(a.seconds, b.seconds).and_then([&](std::uint64_t s) { return checked_add(s, carry); });
    if (!seconds) return fail(duration_overflow_error());
    sum.seconds = *seconds;
    sum.nanoseconds = static_cast<std::uint32_t>(nanoseconds);
    return sum;
}

RecurrenceDuration duration_difference(RecurrenceDuration before, RecurrenceDuration after) noexcept {
    // Must precede the subtractions, since the fields are unsigned and would wrap. It also ensures
    // that the borrow below is reached only with after.seconds greater than before.seconds, so
    // taking 1 away cannot underflow.
    if (after.seconds < before.seconds || (after.seconds == before.seconds && after.nanoseconds < before.nanoseconds))
        return {};
    if (after.nanoseconds >= before.nanoseconds)
        return {after.seconds - before.seconds, after.nanoseconds - before.nanoseconds};
    // Borrows one second: from 3 s 900000000 ns to 5 s 200000000 ns is 1 s 300000000 ns. Adding
    // before subtracting keeps the 32-bit value from dipping below zero.
    return {after.seconds - before.seconds - 1, after.nanoseconds + kNanosecondsPerSecond - before.nanoseconds};
}

// Every running counter and duration of the telemetry, each named once: the
// difference of two readings walks these lists, so a field added to the
// record is reported by every lane once it is listed here (the size check
// below refuses a record with a field in neither list).
constexpr std::array kCounters{
    &RecurrenceTelemetry::momentum_scalar_value_count,
    &RecurrenceTelemetry::schedule_execution_count,
    &RecurrenceTelemetry::replay_schedule_execution_count,
    &RecurrenceTelemetry::replay_output_value_count,
    &RecurrenceTelemetry::union_source_row_count,
    &RecurrenceTelemetry::union_schedule_execution_count,
    &RecurrenceTelemetry::source_call_count,
    &RecurrenceTelemetry::source_row_count,
    &RecurrenceTelemetry::contribution_call_count,
    &RecurrenceTelemetry::contribution_row_count,
    &RecurrenceTelemetry::finalization_call_count,
    &RecurrenceTelemetry::finalization_row_count,
    &RecurrenceTelemetry::closure_call_count,
    &RecurrenceTelemetry::closure_row_count,
    &RecurrenceTelemetry::total_call_count,
    &RecurrenceTelemetry::total_row_count,
    &RecurrenceTelemetry::scratch_traffic_bytes,
    &RecurrenceTelemetry::runtime_broadcast_traffic_bytes,
    &RecurrenceTelemetry::executor_broadcast_traffic_bytes,
};
// A tuple, because arrays of length 2 and 5 give member pointers of different types, which one
// std::array cannot hold.
constexpr std::tuple kCounterArrays{&RecurrenceTelemetry::boundary_traffic, &RecurrenceTelemetry::packet_traffic};
constexpr std::array kDurations{
    &RecurrenceTelemetry::momentum_form_fill,
    &RecurrenceTelemetry::union_source_fill,
    &RecurrenceTelemetry::schedule,
    &RecurrenceTelemetry::replay_output_mapping,
    &RecurrenceTelemetry::source_kernels,
    &RecurrenceTelemetry::contribution_kernels,
    &RecurrenceTelemetry::finalization_kernels,
    &RecurrenceTelemetry::closure_kernels,
};
// With a 16-byte RecurrenceDuration the sum is 19 * 8 + (2 + 5) * 8 + 8 * 16 = 336 bytes.
static_assert(sizeof(RecurrenceTelemetry) ==
                  sizeof(std::uint64_t) * kCounters.size() +
                      std::apply([](auto... a) { return (sizeof(RecurrenceTelemetry{}.*a) + ...); }, kCounterArrays) +
                      sizeof(RecurrenceDuration) * kDurations.size(),
              "every field of RecurrenceTelemetry is listed in the counters or the durations");

}  // namespace

Result<EvaluationProfile> build_recurrence_profile_report(RecurrenceDuration total, RecurrenceDuration parameter_setup,
                                                          RecurrenceDuration momentum_staging,
                                                          RecurrenceDuration reduction, const RecurrenceTelemetry& t) {
    // Added as integers before any conversion to double, so an overflow is reported. Both parts
    // are also reported on their own below, so this total overlaps them.
    const RecurrenceDuration momentum_setup = CORVESTA_TRY(add_durations(momentum_staging, t.momentum_form_fill));
    EvaluationProfile p;
    p.wall_time_s = total.to_seconds();
    p.model_parameter_setup_time_s = parameter_setup.to_seconds();
    p.momentum_input_setup_time_s = momentum_staging.to_seconds();
    p.momentum_setup_time_s = momentum_setup.to_seconds();
    // The schedule duration fills both evaluator fields and the recurrence schedule field, so
    // adding those three together would count the same time three times.
    p.stage_evaluator_call_time_s = t.schedule.to_seconds();
    p.stage_evaluator_time_s = t.schedule.to_seconds();
    p.reduction_time_s = reduction.to_seconds();
    p.recurrence_momentum_fill_time_s = t.momentum_form_fill.to_seconds();
    p.recurrence_union_source_fill_time_s = t.union_source_fill.to_seconds();
    p.recurrence_schedule_time_s = t.schedule.to_seconds();
    p.recurrence_source_kernel_time_s = t.source_kernels.to_seconds();
    p.recurrence_contribution_kernel_time_s = t.contribution_kernels.to_seconds();
    p.recurrence_finalization_time_s = t.finalization_kernels.to_seconds();
    p.recurrence_closure_time_s = t.closure_kernels.to_seconds();
    p.recurrence_replay_output_mapping_time_s = t.replay_output_mapping.to_seconds();
    p.recurrence_momentum_scalar_value_count = t.momentum_scalar_value_count;
    p.recurrence_schedule_execution_count = t.schedule_execution_count;
    p.recurrence_replay_schedule_execution_count = t.replay_schedule_execution_count;
    p.recurrence_union_schedule_execution_count = t.union_schedule_execution_count;
    p.recurrence_union_source_row_count = t.union_source_row_count;
    p.recurrence_replay_output_value_count = t.replay_output_value_count;
    p.recurrence_source_call_count = t.source_call_count;
    p.recurrence_source_row_count = t.source_row_count;
    p.recurrence_contribution_call_count = t.contribution_call_count;
    p.recurrence_contribution_row_count = t.contribution_row_count;
    p.recurrence_finalization_call_count = t.finalization_call_count;
    p.recurrence_finalization_row_count = t.finalization_row_count;
    p.recurrence_closure_call_count = t.closure_call_count;
    p.recurrence_closure_row_count = t.closure_row_count;
    // The telemetry keeps two boundary counters; the third slot has no source here and is set to
    // 0.
    p.legacy_boundary_traffic = {t.boundary_traffic[0], t.boundary_traffic[1], 0};
    p.packet_traffic = t.packet_traffic;
    p.scratch_traffic_bytes = t.scratch_traffic_bytes;
    // Two counters merge into one field, and the sum stays at the 64-bit maximum instead of
    // wrapping to a small number.
    p.broadcast_traffic_bytes =
        saturating_add<std::uint64_t>(t.runtime_broadcast_traffic_bytes, t.executor_broadcast_traffic_bytes);
    return p;
}

Result<EvaluationProfile> recurrence_profile_from_counters(
    RecurrenceDuration lane_wall_time, RecurrenceDuration parameter_setup, RecurrenceDuration momentum_flatten,
    RecurrenceDuration reduction, const RecurrenceTelemetry& before, const RecurrenceTelemetry& after) {
    RecurrenceTelemetry d;
    for (const auto counter : kCounters) d.*counter = counter_difference(before.*counter, after.*counter);
    // The fold runs one transform per listed array, pairing element i of both readings. Writing
    // from begin() stays in bounds because all three ranges are the same member and so have the
    // same length.
    std::apply(
        [&](auto... arrays) {
            (std::ranges::transform(before.*arrays, after.*arrays, (d.*arrays).begin(), counter_difference), ...);
        },
        kCounterArrays);
    for (const auto duration : kDurations) d.*duration = duration_difference(before.*duration, after.*duration);
    return build_recurrence_profile_report(lane_wall_time, parameter_setup, momentum_flatten, reduction, d);
}

}  // namespace corvesta::engine
