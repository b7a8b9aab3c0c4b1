// The public axes of a recurrence process against its plan: each public
// colour flow of physics.json bound to the plan target it is evaluated
// through, and each resolved helicity of the plan mapped to the one physics
// helicity row whose values it carries.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta {

// One plan target per public flow, in public order; empty for a
// contracted-colour plan.
[[nodiscard]] Result<std::vector<std::uint32_t>> bind_public_color_flows(
    const DirectRecurrencePlan& plan, std::span<const RecurrencePublicColorFlow> public_color_flows,
    std::span<const physics::ColorComponent> color_components);

// The amplitude destination ids of all-flow-union bindings, given the
// destination id of every destination sector.
[[nodiscard]] Result<std::vector<std::uint32_t>> public_flow_amplitude_destinations(
    std::span<const std::uint32_t> bindings, const std::map<std::uint32_t, std::uint32_t>& destination_by_sector);

// One physics helicity row per resolved helicity, in plan order.
[[nodiscard]] Result<std::vector<std::uint64_t>> map_resolved_helicities_to_physics(
    const DirectRecurrencePlan& plan, const physics::ProcessPhysics& physics);

}  // namespace corvesta
