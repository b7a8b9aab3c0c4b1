// The checked, read-only view of a tile's amplitude planes that every
// Direct-Arena amplitude reducer reads (the compiled lane's coherent-group,
// colour-contracted, replayed and routed reductions, and the eager lane's).
//
// Component c of active point p is real[c × pitch + p] + i·imaginary[c ×
// pitch + p]. The check reads no plane value; it fixes what the reducers rely
// on so that they read every component row as whole 64-byte lines without a
// bound check of their own: equal plane lengths, 1 ≤ active ≤ pitch, a pitch
// that is a multiple of 8, a length of whole components whose count fits 32
// bits, and nonempty 64-byte aligned bases. The view borrows the planes.
//
//     auto view = CORVESTA_TRY(workspace.amplitude_reduction_view());
//     for (std::uint32_t c = 0; c < view.component_count; ++c) { ... view.real[c * view.pitch + p] ... }
#pragma once

#include <cstdint>
#include <span>

#include "core/foundations/error.hpp"

namespace corvesta::direct_arena {

struct DirectAmplitudePlanes {
    std::span<const double> real;
    std::span<const double> imaginary;
    std::uint64_t scalar_length = 0;  // common length of both planes
    std::uint32_t component_count = 0;  // scalar_length / pitch
    std::uint32_t pitch = 0;
    std::uint32_t active_points = 0;
};

// InvalidArgument, checked in this order: "direct amplitude real and
// imaginary plane lengths disagree"; "direct amplitude active point count is
// outside its physical pitch"; "direct amplitude reduction scalar length {}
// is not a whole number of point-contiguous planes with stride {}"; "direct
// amplitude point stride does not preserve per-plane alignment"; "direct
// amplitude real plane base is not 64-byte aligned" (also for empty planes),
// then the same for "imaginary"; "direct plane component count exceeds u32".
[[nodiscard]] Result<DirectAmplitudePlanes> check_direct_amplitude_planes(std::span<const double> real,
                                                                          std::span<const double> imaginary,
                                                                          std::uint32_t pitch,
                                                                          std::uint32_t active_points);

}  // namespace corvesta::direct_arena
