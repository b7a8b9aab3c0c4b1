// Profiles of evaluations: the working record every lane fills, the report
// behind the profile dictionary and the phase checks. Every phase is timed
// on the one phase clock (core/foundations/phase_clock.hpp), whose phases
// are disjoint sub-intervals of one monotonic clock, so the phase check
// below holds by construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/foundations/phase_clock.hpp"

namespace corvesta::engine {

// The clock and its durations live in the foundations, below the
// evaluator backends whose timed runs use them too.
using corvesta::PhaseClock;
using corvesta::ProfileDuration;
using corvesta::duration_overflow_error;

// The report's fields in the order of the profile dictionary, X(name, rule):
// WALL, SEC (seconds, summed), LIST (seconds per stage, summed element by
// element), CNT (summed), MIN (smaller non-zero), MAX (larger) are also
// fields of the EvaluationProfile; RSEC, RCNT and the SEL... selector
// description belong to the report only.
#define CORVESTA_PROFILE_REPORT_FIELDS(X)                                   \
    X(wall_time_s, WALL)                                                    \
    X(native_input_pack_time_s, RSEC)                                       \
    X(native_input_crossing_time_s, RSEC)                                   \
    X(orchestration_time_s, SEC)                                            \
    X(state_prepare_time_s, SEC)                                            \
    X(state_clear_time_s, SEC)                                              \
    X(source_fill_time_s, SEC)                                              \
    X(momentum_input_setup_time_s, SEC)                                     \
    X(momentum_setup_time_s, SEC)                                           \
    X(model_parameter_setup_time_s, SEC)                                    \
    X(stage_input_pack_time_s, SEC)                                         \
    X(stage_leaf_input_pack_time_s, SEC)                                    \
    X(stage_evaluator_call_time_s, SEC)                                     \
    X(stage_evaluator_time_s, SEC)                                          \
    X(stage_backend_call_time_s, SEC)                                       \
    X(stage_evaluator_output_gather_time_s, SEC)                            \
    X(output_assign_time_s, SEC)                                            \
    X(amplitude_input_pack_time_s, SEC)                                     \
    X(amplitude_evaluator_call_time_s, SEC)                                 \
    X(amplitude_leaf_input_pack_time_s, SEC)                                \
    X(amplitude_backend_call_time_s, SEC)                                   \
    X(amplitude_evaluator_output_gather_time_s, SEC)                        \
    X(amplitude_output_remap_time_s, SEC)                                   \
    X(amplitude_evaluator_time_s, SEC)                                      \
    X(reduction_time_s, SEC)                                                \
    X(resolved_reduction_materialization_inclusive_time_s, SEC)             \
    X(total_materialization_time_s, SEC)                                    \
    X(final_output_copy_time_s, SEC)                                        \
    X(stage_input_pack_by_stage_time_s, LIST)                               \
    X(stage_evaluator_call_by_stage_time_s, LIST)                           \
    X(stage_leaf_input_pack_by_stage_time_s, LIST)                          \
    X(stage_backend_call_by_stage_time_s, LIST)                             \
    X(stage_evaluator_output_gather_by_stage_time_s, LIST)                  \
    X(stage_output_assign_by_stage_time_s, LIST)                            \
    X(eager_initialize_time_s, SEC)                                         \
    X(eager_gather_time_s, SEC)                                             \
    X(eager_kernel_call_time_s, SEC)                                        \
    X(eager_invocation_scatter_time_s, SEC)                                 \
    X(eager_finalization_time_s, SEC)                                       \
    X(eager_scatter_finalization_time_s, SEC)                               \
    X(eager_closure_time_s, SEC)                                            \
    X(eager_reduction_time_s, SEC)                                          \
    X(eager_copy_out_time_s, SEC)                                           \
    X(recurrence_momentum_fill_time_s, SEC)                                 \
    X(recurrence_union_source_fill_time_s, SEC)                             \
    X(recurrence_schedule_time_s, SEC)                                      \
    X(recurrence_source_kernel_time_s, SEC)                                 \
    X(recurrence_contribution_kernel_time_s, SEC)                           \
    X(recurrence_finalization_time_s, SEC)                                  \
    X(recurrence_closure_time_s, SEC)                                       \
    X(recurrence_replay_output_mapping_time_s, SEC)                         \
    X(recurrence_momentum_scalar_value_count, CNT)                          \
    X(recurrence_schedule_execution_count, CNT)                             \
    X(recurrence_replay_schedule_execution_count, CNT)                      \
    X(recurrence_union_schedule_execution_count, CNT)                       \
    X(recurrence_union_source_row_count, CNT)                               \
    X(recurrence_replay_output_value_count, CNT)                            \
    X(recurrence_source_call_count, CNT)                                    \
    X(recurrence_source_row_count, CNT)                                     \
    X(recurrence_contribution_call_count, CNT)                              \
    X(recurrence_contribution_row_count, CNT)                               \
    X(recurrence_finalization_call_count, CNT)                              \
    X(recurrence_finalization_row_count, CNT)                               \
    X(recurrence_closure_call_count, CNT)                                   \
    X(recurrence_closure_row_count, CNT)                                    \
    X(selector_planner_time_s, RSEC)                                        \
    X(selector_gather_time_s, RSEC)                                         \
    X(selector_scatter_time_s, RSEC)                                        \
    X(selector_plan_kind, SELKIND)                                          \
    X(selector_group_sizes, SELSIZES)                                       \
    X(selector_reordered_point_count, SELCNT)                               \
    X(selector_simd_lane_width, SELWIDTH)                                   \
    X(selector_simd_occupancy, SELOCC)                                      \
    X(native_input_component_count, RCNT)                                   \
    X(native_input_pack_bytes, RCNT)                                        \
    X(native_input_crossing_bytes, RCNT)                                    \
    X(native_input_container_allocation_count, RCNT)                        \
    X(state_component_count, CNT)                                           \
    X(state_clear_component_count, CNT)                                     \
    X(source_component_count, CNT)                                          \
    X(momentum_component_count, CNT)                                        \
    X(model_parameter_component_count, CNT)                                 \
    X(stage_input_copy_component_count, CNT)                                \
    X(stage_leaf_input_copy_component_count, CNT)                           \
    X(stage_evaluator_output_gather_component_count, CNT)                   \
    X(stage_output_assign_component_count, CNT)                             \
    X(amplitude_input_copy_component_count, CNT)                            \
    X(amplitude_leaf_input_copy_component_count, CNT)                       \
    X(amplitude_evaluator_output_gather_component_count, CNT)               \
    X(amplitude_output_remap_component_count, CNT)                          \
    X(evaluator_backend_call_count, CNT)                                    \
    X(compiled_direct_arena_engine_count, CNT)                              \
    X(compiled_direct_arena_call_count, CNT)                                \
    X(compiled_direct_arena_minimum_effective_tile_capacity, MIN)           \
    X(compiled_direct_arena_maximum_physical_scalar_values_per_point, MAX)  \
    X(compiled_direct_arena_maximum_hot_scalar_values_per_point, MAX)       \
    X(compiled_direct_arena_maximum_source_scalar_values_per_point, MAX)    \
    X(compiled_direct_arena_maximum_reduction_scalar_values_per_point, MAX) \
    X(compiled_direct_arena_boundary_input_bytes, CNT)                      \
    X(compiled_direct_arena_boundary_current_output_bytes, CNT)             \
    X(compiled_direct_arena_boundary_amplitude_output_bytes, CNT)           \
    X(reduction_input_component_count, CNT)                                 \
    X(selector_gather_point_count, RCNT)                                    \
    X(selector_gather_bytes, RCNT)                                          \
    X(selector_scatter_value_count, RCNT)                                   \
    X(resolved_materialized_component_count, CNT)                           \
    X(total_materialized_value_count, CNT)                                  \
    X(final_output_copy_value_count, CNT)                                   \
    X(observed_scratch_reallocation_count, CNT)                             \
    X(native_output_allocation_count, RCNT)

// The working profile of one evaluation, filled by the lanes and added up
// over the groups of a per-point selection. It holds no timestamps.
struct EvaluationProfile {
#define CORVESTA_PROFILE_FIELD_WALL(name) double name = 0.0;
#define CORVESTA_PROFILE_FIELD_SEC(name) double name = 0.0;
#define CORVESTA_PROFILE_FIELD_LIST(name) std::vector<double> name;
#define CORVESTA_PROFILE_FIELD_CNT(name) std::uint64_t name = 0;
#define CORVESTA_PROFILE_FIELD_MIN(name) std::uint64_t name = 0;
#define CORVESTA_PROFILE_FIELD_MAX(name) std::uint64_t name = 0;
#define CORVESTA_PROFILE_FIELD_RSEC(name)
#define CORVESTA_PROFILE_FIELD_RCNT(name)
#define CORVESTA_PROFILE_FIELD_SELKIND(name)
#define CORVESTA_PROFILE_FIELD_SELSIZES(name)
#define CORVESTA_PROFILE_FIELD_SELCNT(name)
#define CORVESTA_PROFILE_FIELD_SELWIDTH(name)
#define CORVESTA_PROFILE_FIELD_SELOCC(name)
#define CORVESTA_PROFILE_FIELD(name, rule) CORVESTA_PROFILE_FIELD_##rule(name)
    CORVESTA_PROFILE_REPORT_FIELDS(CORVESTA_PROFILE_FIELD)
#undef CORVESTA_PROFILE_FIELD
    // Recurrence Direct-Arena traffic that must stay zero in every profile
    // that reaches a report.
    std::array<std::uint64_t, 3> legacy_boundary_traffic{};
    std::array<std::uint64_t, 5> packet_traffic{};
    // Recurrence kernel-executor traffic in bytes, carried but not reported.
    std::uint64_t scratch_traffic_bytes = 0;
    std::uint64_t broadcast_traffic_bytes = 0;

    // Adds `other` by each field's rule; the receiving wall time is kept.
    void accumulate(const EvaluationProfile& other);
};

// The finished record behind the profile dictionary, fields in key order.
struct ProfileReport {
#define CORVESTA_PROFILE_FIELD(name, rule) CORVESTA_PROFILE_REPORT_##rule(name)
#define CORVESTA_PROFILE_REPORT_WALL(name) double name = 0.0;
#define CORVESTA_PROFILE_REPORT_SEC(name) double name = 0.0;
#define CORVESTA_PROFILE_REPORT_LIST(name) std::vector<double> name;
#define CORVESTA_PROFILE_REPORT_CNT(name) std::uint64_t name = 0;
#define CORVESTA_PROFILE_REPORT_MIN(name) std::uint64_t name = 0;
#define CORVESTA_PROFILE_REPORT_MAX(name) std::uint64_t name = 0;
#define CORVESTA_PROFILE_REPORT_RSEC(name) double name = 0.0;
#define CORVESTA_PROFILE_REPORT_RCNT(name) std::uint64_t name = 0;
#define CORVESTA_PROFILE_REPORT_SELKIND(name) std::string name = "none";
#define CORVESTA_PROFILE_REPORT_SELSIZES(name) std::vector<std::uint64_t> name;
#define CORVESTA_PROFILE_REPORT_SELCNT(name) std::uint64_t name = 0;
#define CORVESTA_PROFILE_REPORT_SELWIDTH(name) std::uint64_t name = 1;
#define CORVESTA_PROFILE_REPORT_SELOCC(name) double name = 1.0;
    CORVESTA_PROFILE_REPORT_FIELDS(CORVESTA_PROFILE_FIELD)
#undef CORVESTA_PROFILE_FIELD

    // The profile's same-named fields; the report's own fields at their start values.
    [[nodiscard]] static ProfileReport from_profile(EvaluationProfile profile);
    // Every field by its rule (the wall time summed too); the selector
    // description is taken over whole only from a described report into an
    // undescribed ("none") one.
    void merge(const ProfileReport& other);
};

// The per-point values of a profiled call with the finished report.
struct ProfileOutcome {
    std::vector<double> values;
    ProfileReport report;
};

// A lane's profiled evaluation of a list of points: one value per point, in
// point order, and the lane's profile.
using ProfiledLaneOutcome = std::pair<std::vector<double>, EvaluationProfile>;

// The running counters of a compiled Direct-Arena since load, summed over a
// runtime and its nested runtimes. The byte counters count 16 bytes per
// complex component (8 per momentum component).
struct DirectArenaSnapshot {
    std::uint64_t engine_count = 0;
    std::uint64_t minimum_effective_tile_capacity = 0;
    std::uint64_t maximum_physical_scalar_values_per_point = 0;
    std::uint64_t maximum_hot_scalar_values_per_point = 0;
    std::uint64_t maximum_source_scalar_values_per_point = 0;
    std::uint64_t maximum_reduction_scalar_values_per_point = 0;
    std::uint64_t state_clear_bytes = 0;
    std::uint64_t source_bytes = 0;
    std::uint64_t parameter_bytes = 0;
    std::uint64_t momentum_bytes = 0;
    std::uint64_t call_count = 0;
    std::uint64_t boundary_input_bytes = 0;
    std::uint64_t boundary_current_output_bytes = 0;
    std::uint64_t boundary_amplitude_output_bytes = 0;
    // Seconds spent reducing amplitudes since load.
    double reduction_time_s = 0.0;
};

// The profile of the work between two snapshots: the component and call
// counters from the differences (a counter that reads lower afterwards
// gives 0, never a wrapped value) and the capacities as `after` holds them.
// The engine count and the boundary bytes are the caller's (a single
// profiled call reports them as `after` holds them, a repeated one by
// difference); times stay 0.
[[nodiscard]] std::uint64_t counter_difference(std::uint64_t before, std::uint64_t after) noexcept;
[[nodiscard]] EvaluationProfile profile_from_direct_arena_snapshots(const DirectArenaSnapshot& before,
                                                                    const DirectArenaSnapshot& after);

// Integrity errors for recorded legacy boundary or packet traffic.
[[nodiscard]] Status check_recurrence_traffic(const EvaluationProfile& profile);

// The phase check of a finished report for the runtime's lane.
enum class ProfileLaneTable : std::uint8_t { Compiled = 0, Eager = 1, Recurrence = 2 };
[[nodiscard]] Status check_profile_phases(ProfileLaneTable table, const ProfileReport& report);

// A phase of a report by its name in messages ("state clearing", ...).
struct NamedPhase {
    std::string_view name;
    double seconds = 0.0;
};

// The consistency check of a finished report: a finite, non-negative wall
// time; finite, non-negative phases (the first bad one reported); their sum
// in table order at most wall + max(1e-12 * wall, 1e-9). Internal errors.
[[nodiscard]] Status check_phase_table(double wall_time_s, std::span<const NamedPhase> phases);

// A binary64 of seconds as the messages print it: nine decimals, NaN, inf.
[[nodiscard]] std::string profile_seconds_text(double seconds);

// The SIMD occupancy of a per-point selection: the points over the sum of
// the group sizes each rounded up to a multiple of the lane width (a width
// of 0 counts as 1); 1.0 when either is 0.
[[nodiscard]] double selector_simd_occupancy(std::span<const std::uint64_t> group_sizes, std::uint64_t point_count,
                                             std::uint64_t lane_width) noexcept;

}  // namespace corvesta::engine
