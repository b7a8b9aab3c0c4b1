// Direct-Arena liveness of the semantic currents of a lowering: a current is
// written at the use equal to its number of source slots, stays alive until
// the last contribution result that reads it is written, and closure parents
// stay alive until the closure event one use after the largest stage.  The
// intervals go to the Direct-Arena assigner, which shares components between
// currents that are never alive at the same use.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/direct_arena/layout.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/program/recurrence_program.hpp"

namespace corvesta::recurrence {

[[nodiscard]] Result<direct_arena::DirectArenaLayout> build_direct_arena_layout(
    const RecurrenceProgram& program, std::span<const std::uint32_t> component_counts);

// The per-value checks, then the assigner.
[[nodiscard]] Result<direct_arena::DirectArenaLayout> assign_direct_arena_values(
    std::span<const direct_arena::DirectArenaValueLifetime> values);

}  // namespace corvesta::recurrence
