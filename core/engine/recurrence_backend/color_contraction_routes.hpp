// The preparation of a contracted-colour recurrence lane's colour work: the
// checks that make the tiles' reducers safe, and the map from the payload's
// amplitude destinations to public helicities.
//
// The tiles (color_contraction_tiles.hpp) index scratch planes, workspaces
// and the local-group destination table by the local groups that the
// contraction's cosets, terms and residual entries name, and the
// symmetric-group kernel sizes its buffers from the plan's group order,
// channel count and local-group count.  A contraction decoded from a payload
// already satisfies all of it; one that reaches the lane another way (a
// bootstrap image, a hand-built record) is refused here, once, before the
// first point, instead of reading out of bounds in a tile.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/color/color_contraction.hpp"

namespace corvesta {

inline constexpr std::uint64_t kNoPublicHelicity = UINT64_MAX;

// Refuses (Integrity) a contraction whose reducer the tiles cannot run safely.
[[nodiscard]] Status check_contracted_color_reducer(const RuntimeColorContraction& contraction);

// One public helicity index per contracted amplitude destination (D entries),
// from the groups' resolved-helicity IDs through `resolved_helicity_map`;
// kNoPublicHelicity where no group maps (only with a symmetric-group plan).
[[nodiscard]] Result<std::vector<std::uint64_t>> build_contracted_helicity_map(
    const RuntimeColorContraction& contraction, std::span<const std::uint64_t> resolved_helicity_map);

}  // namespace corvesta
