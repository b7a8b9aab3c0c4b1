// Folds over a compiled runtime tree for its metadata and profiles: whether
// any part runs JIT applications (which fixes the SIMD lane width the
// profile reports), the traffic and capacity figures of its compiled
// Direct-Arena engines, and the copy of a point-selector plan's figures
// into a profile.
//
// The compiled lane describes its tree to these walks as a
// `CompiledRuntimeTreeView`: what each runtime holds that the walks read,
// and its nested runtimes in their three places (the optional single one,
// the list, the keyed map), always visited in that order.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/foundations/error.hpp"

namespace corvesta::evaluator {

// Counters of an engine, cumulative over its life, in the engine's order.
struct DirectArenaTrafficCounters {
    std::uint64_t call_count = 0;
    std::array<std::uint64_t, 2> further{};
    // Packet, gather, scatter and remap traffic: a production run records none.
    std::array<std::uint64_t, 5> forbidden{};
    std::array<std::uint64_t, 5> traffic{};
    // Boundary input, current-output and amplitude-output bytes.
    std::array<std::uint64_t, 3> boundary{};
};

struct DirectArenaEngineFigures {
    std::uint64_t effective_tile_capacity = 0;
    std::uint64_t physical_scalar_values_per_point = 0;
    std::uint64_t hot_scalar_values_per_point = 0;
    std::uint64_t source_scalar_values_per_point = 0;
    std::uint64_t reduction_scalar_values_per_point = 0;
    DirectArenaTrafficCounters counters;
};

enum class LoadedEvaluatorLeafKind : std::uint8_t { JitApplication, NativeCompiled };

struct CompiledRuntimeTreeView {
    std::optional<DirectArenaEngineFigures> engine;
    // The loaded leaves of each serialized stage evaluator, and of the dense
    // amplitude evaluator, when the runtime has them.
    std::optional<std::vector<std::vector<LoadedEvaluatorLeafKind>>> stage_evaluator_leaves;
    std::optional<std::vector<LoadedEvaluatorLeafKind>> amplitude_evaluator_leaves;
    std::shared_ptr<const CompiledRuntimeTreeView> nested;
    std::vector<CompiledRuntimeTreeView> nested_list;
    std::map<std::string, CompiledRuntimeTreeView> nested_map;  // ascending keys
};

struct DirectArenaCapacitySummary {
    std::uint64_t engine_count = 0;
    std::uint64_t minimum_effective_tile_capacity = 0;  // smallest non-zero one; 0 when none
    std::uint64_t maximum_physical_scalar_values_per_point = 0;
    std::uint64_t maximum_hot_scalar_values_per_point = 0;
    std::uint64_t maximum_source_scalar_values_per_point = 0;
    std::uint64_t maximum_reduction_scalar_values_per_point = 0;
    friend bool operator==(const DirectArenaCapacitySummary&, const DirectArenaCapacitySummary&) = default;
};

struct DirectArenaTrafficSummary {
    DirectArenaCapacitySummary capacity;
    std::array<std::uint64_t, 5> traffic{};  // summed, saturating
    std::uint64_t call_count = 0;
    std::array<std::uint64_t, 3> boundary{};
    friend bool operator==(const DirectArenaTrafficSummary&, const DirectArenaTrafficSummary&) = default;
};

[[nodiscard]] bool runtime_uses_jit_applications(const CompiledRuntimeTreeView& runtime);
// Integrity when an engine recorded forbidden traffic, or (forbidden
// counters clean) boundary traffic; a parent's fault before its children's.
[[nodiscard]] Result<DirectArenaTrafficSummary> check_direct_arena_traffic_profile(
    const CompiledRuntimeTreeView& runtime);
[[nodiscard]] DirectArenaCapacitySummary compiled_direct_arena_capacity_summary(const CompiledRuntimeTreeView& runtime);

// The figures of a point-selector plan, and the profile fields they fill.
struct PointSelectorPlanFigures {
    std::string plan_kind;
    std::vector<std::uint64_t> group_sizes;
    std::uint64_t reordered_point_count = 0;
    std::uint64_t simd_lane_width = 0;
    double simd_occupancy = 0.0;
};

struct SelectorPlanProfile {
    double selector_planner_time_s = 0.0;
    double selector_gather_time_s = 0.0;
    double selector_scatter_time_s = 0.0;
    std::string selector_plan_kind;
    std::vector<std::uint64_t> selector_group_sizes;
    std::uint64_t selector_reordered_point_count = 0;
    std::uint64_t selector_simd_lane_width = 0;
    double selector_simd_occupancy = 0.0;
    std::uint64_t selector_gather_point_count = 0;
    std::uint64_t selector_gather_bytes = 0;
    std::uint64_t selector_scatter_value_count = 0;
};

// Durations as whole seconds and nanoseconds.
struct ProfileDuration {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

void record_selector_plan_profile(SelectorPlanProfile& profile, const PointSelectorPlanFigures& plan,
                                  ProfileDuration planner, ProfileDuration gather, ProfileDuration scatter,
                                  std::uint64_t gathered_points, std::uint64_t bytes_per_gathered_point,
                                  std::uint64_t scattered_values);

}  // namespace corvesta::evaluator
