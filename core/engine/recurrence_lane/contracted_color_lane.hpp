// The colour work of a contracted-colour recurrence lane: a plan built over
// every physical colour sector at once (no topology replay) whose amplitude
// destinations are contracted with the process's colour matrix, read from
// its colour-contraction payload, by the payload's reducer (a dense matrix,
// the Walsh transform over its cosets or the Fourier transform of S_n).
//
// Preparation checks the contraction once against what the tiles rely on
// (color_contraction_routes.hpp) and against the plan, then sizes every
// plane, scratch and workspace from numbers the plan's bytes or the payload's
// bytes bound; evaluation allocates nothing per tile.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/color/color_contraction.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta::recurrence_lane {

struct ContractedColorLane {
    RuntimeColorContraction contraction;
    // Public helicity index per contracted amplitude destination.
    std::vector<std::uint64_t> destination_helicities;
    // One tile of amplitudes, destination-major: row d holds `pitch` points.
    std::vector<double> plane_real, plane_imaginary;
    std::uint64_t pitch = 0;
    // Local-group scratch of the Walsh road (local groups × pitch).
    std::vector<double> scratch_real, scratch_imaginary;
    std::optional<SymmetricGroupColorWorkspace> workspace;
};

// Integrity refusals of check_contracted_color_reducer and of the helicity
// map; Compatibility for a replayed contracted plan (its selectors are not
// built for contracted colour); Integrity "contracted color destinations
// disagree with the Direct plan's dense amplitude destinations" when a
// destination's position is not its id; Integrity "contracted color group
// disagrees with its Direct-plan amplitude destination" when a group names
// an amplitude of another sector or resolved helicity.
[[nodiscard]] Result<ContractedColorLane> prepare_contracted_color_lane(
    const DirectRecurrencePlanParts& plan, RuntimeColorContraction contraction,
    std::span<const std::uint64_t> resolved_helicity_map, std::uint64_t tile_capacity);

// Copies the amplitudes of one tile (point-major, one per destination, as the
// plan runtime returns them) into the lane's planes.
[[nodiscard]] Status stage_contracted_amplitudes(ContractedColorLane& lane, std::span<const std::complex<double>> amplitudes,
                                                 std::uint64_t points);

}  // namespace corvesta::recurrence_lane
