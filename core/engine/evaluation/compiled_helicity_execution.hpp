// One physical helicity of a materialised helicity recurrence on the
// compiled Direct-Arena: the arena runs its schedule's leaves (narrowed to
// the selected colour sectors when given) with the schedule's source states
// and factors, and the amplitudes are reduced with the schedule's root
// factors into the helicity's values, one per point and selected colour
// component. The helicity lane routes each selected helicity here and
// merges the results.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/evaluation/compiled_direct_arena.hpp"
#include "core/engine/evaluation/materialized_selector_schedules.hpp"
#include "core/evaluator/amplitude/resolved_amplitudes.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/resolved_physics.hpp"

namespace corvesta::evaluation {

// The values of runtime helicity `h` (the helicity axis [h], the colour axis
// the selection's ascending indices), computed with `schedule`: sparse on the
// lane's arena schedule of the schedule's domain (narrowed to `sectors`, the
// materialized colour sectors, when given), or with `lane` null every leaf
// of the arena (a parent-closure execution runs its parent's schedule so).
// With `reduction_seconds` the tiles' reduction time is added to it, here and
// in the totals below.
[[nodiscard]] Result<amplitude::ResolvedComponents> evaluate_direct_arena_helicity(
    CompiledDirectArena& arena, const HelicityLane* lane, const engine::MomentumBatch& batch,
    const physics::ResolvedPhysics& physics, const amplitude::IdSelection& colors,
    const std::optional<std::vector<std::uint64_t>>& sectors,
    const helicity_lane::MaterializedHelicitySchedule& schedule, std::uint64_t h, double* reduction_seconds = nullptr);

// Adds the totals of runtime helicity `h` (summed over every colour
// component) into `values`, one per point, through the evaluator's cached
// plan for the helicity. The plan of the default selection is found again
// through the domain's plan-index entry. Values are never cleared here.
[[nodiscard]] Status evaluate_direct_arena_helicity_totals(CompiledDirectArena& arena, const HelicityLane* lane,
                                                           const engine::MomentumBatch& batch,
                                                           const physics::ResolvedPhysics& physics,
                                                           const amplitude::IdSelection& colors,
                                                           const helicity_lane::MaterializedHelicitySchedule& schedule,
                                                           std::uint64_t h, std::span<double> values,
                                                           double* reduction_seconds = nullptr);

// Where a schedule runs when not on the runtime itself: the values of its
// representative helicity from a helicity-selector execution, or none for
// the runtime's own arena.
using HelicityScheduleRoute = std::function<Result<std::optional<amplitude::ResolvedComponents>>(
    const helicity_lane::MaterializedHelicitySchedule&)>;

// A helicity and colour selection through the lane: every selected helicity
// by the schedule its physical helicity holds (a replayed helicity takes its
// primary domain's values under its own index); structural zeros stay 0.0.
[[nodiscard]] Result<amplitude::ResolvedComponents> evaluate_materialized_helicity_selection(
    CompiledDirectArena& arena, const HelicityLane& lane, const engine::MomentumBatch& batch,
    const physics::ResolvedPhysics& physics, const amplitude::IdSelection& helicities,
    const amplitude::IdSelection& colors, const std::optional<std::vector<std::uint64_t>>& sectors,
    const HelicityScheduleRoute& route, double* reduction_seconds = nullptr);

}  // namespace corvesta::evaluation
