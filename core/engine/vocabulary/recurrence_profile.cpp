#include "core/engine/vocabulary/recurrence_profile.hpp"

#include <limits>

#include "core/foundations/checked.hpp"

namespace corvesta::engine {
namespace {

constexpr std::uint32_t kNanosecondsPerSecond = 1'000'000'000;

Result<RecurrenceDuration> add_durations(RecurrenceDuration a, RecurrenceDuration b) {
    RecurrenceDuration sum;
    std::uint64_t nanoseconds = std::uint64_t{a.nanoseconds} + b.nanoseconds;
    std::uint64_t carry = 0;
    if (nanoseconds >= kNanosecondsPerSecond) {
        nanoseconds -= kNanosecondsPerSecond;
        carry = 1;
    }
    const auto seconds =
        checked_add(a.seconds, b.seconds).and_then([&](std::uint64_t s) { return checked_add(s, carry); });
    if (!seconds) return fail(duration_overflow_error());
    sum.seconds = *seconds;
    sum.nanoseconds = static_cast<std::uint32_t>(nanoseconds);
    return sum;
}

RecurrenceDuration duration_difference(RecurrenceDuration before, RecurrenceDuration after) noexcept {
    if (after.seconds < before.seconds || (after.seconds == before.seconds && after.nanoseconds < before.nanoseconds))
        return {};
    if (after.nanoseconds >= before.nanoseconds)
        return {after.seconds - before.seconds, after.nanoseconds - before.nanoseconds};
    return {after.seconds - before.seconds - 1, after.nanoseconds + kNanosecondsPerSecond - before.nanoseconds};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return checked_add(a, b).value_or(kU64Max); }

}  // namespace

Result<EvaluationProfile> build_recurrence_profile_report(RecurrenceDuration total, RecurrenceDuration parameter_setup,
                                                          RecurrenceDuration momentum_staging,
                                                          RecurrenceDuration reduction, const RecurrenceTelemetry& t) {
    const RecurrenceDuration momentum_setup = CORVESTA_TRY(add_durations(momentum_staging, t.momentum_form_fill));
    EvaluationProfile p;
    p.wall_time_s = total.to_seconds();
    p.model_parameter_setup_time_s = parameter_setup.to_seconds();
    p.momentum_input_setup_time_s = momentum_staging.to_seconds();
    p.momentum_setup_time_s = momentum_setup.to_seconds();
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
    p.legacy_boundary_traffic = {t.boundary_traffic[0], t.boundary_traffic[1], 0};
    p.packet_traffic = t.packet_traffic;
    p.scratch_traffic_bytes = t.scratch_traffic_bytes;
    p.broadcast_traffic_bytes = saturating_add(t.runtime_broadcast_traffic_bytes, t.executor_broadcast_traffic_bytes);
    return p;
}

Result<EvaluationProfile> recurrence_profile_from_counters(
    RecurrenceDuration lane_wall_time, RecurrenceDuration parameter_setup, RecurrenceDuration momentum_flatten,
    RecurrenceDuration reduction, const RecurrenceTelemetry& before, const RecurrenceTelemetry& after) {
    RecurrenceTelemetry d;
    d.momentum_scalar_value_count =
        counter_difference(before.momentum_scalar_value_count, after.momentum_scalar_value_count);
    d.schedule_execution_count = counter_difference(before.schedule_execution_count, after.schedule_execution_count);
    d.replay_schedule_execution_count =
        counter_difference(before.replay_schedule_execution_count, after.replay_schedule_execution_count);
    d.replay_output_value_count = counter_difference(before.replay_output_value_count, after.replay_output_value_count);
    d.union_source_row_count = counter_difference(before.union_source_row_count, after.union_source_row_count);
    d.union_schedule_execution_count =
        counter_difference(before.union_schedule_execution_count, after.union_schedule_execution_count);
    d.source_call_count = counter_difference(before.source_call_count, after.source_call_count);
    d.source_row_count = counter_difference(before.source_row_count, after.source_row_count);
    d.contribution_call_count = counter_difference(before.contribution_call_count, after.contribution_call_count);
    d.contribution_row_count = counter_difference(before.contribution_row_count, after.contribution_row_count);
    d.finalization_call_count = counter_difference(before.finalization_call_count, after.finalization_call_count);
    d.finalization_row_count = counter_difference(before.finalization_row_count, after.finalization_row_count);
    d.closure_call_count = counter_difference(before.closure_call_count, after.closure_call_count);
    d.closure_row_count = counter_difference(before.closure_row_count, after.closure_row_count);
    d.total_call_count = counter_difference(before.total_call_count, after.total_call_count);
    d.total_row_count = counter_difference(before.total_row_count, after.total_row_count);
    for (std::size_t i = 0; i < d.boundary_traffic.size(); ++i)
        d.boundary_traffic[i] = counter_difference(before.boundary_traffic[i], after.boundary_traffic[i]);
    for (std::size_t i = 0; i < d.packet_traffic.size(); ++i)
        d.packet_traffic[i] = counter_difference(before.packet_traffic[i], after.packet_traffic[i]);
    d.scratch_traffic_bytes = counter_difference(before.scratch_traffic_bytes, after.scratch_traffic_bytes);
    d.runtime_broadcast_traffic_bytes =
        counter_difference(before.runtime_broadcast_traffic_bytes, after.runtime_broadcast_traffic_bytes);
    d.executor_broadcast_traffic_bytes =
        counter_difference(before.executor_broadcast_traffic_bytes, after.executor_broadcast_traffic_bytes);
    d.momentum_form_fill = duration_difference(before.momentum_form_fill, after.momentum_form_fill);
    d.union_source_fill = duration_difference(before.union_source_fill, after.union_source_fill);
    d.schedule = duration_difference(before.schedule, after.schedule);
    d.replay_output_mapping = duration_difference(before.replay_output_mapping, after.replay_output_mapping);
    d.source_kernels = duration_difference(before.source_kernels, after.source_kernels);
    d.contribution_kernels = duration_difference(before.contribution_kernels, after.contribution_kernels);
    d.finalization_kernels = duration_difference(before.finalization_kernels, after.finalization_kernels);
    d.closure_kernels = duration_difference(before.closure_kernels, after.closure_kernels);
    return build_recurrence_profile_report(lane_wall_time, parameter_setup, momentum_flatten, reduction, d);
}

}  // namespace corvesta::engine
