#include "core/direct_arena/amplitude_planes.hpp"

#include "core/direct_arena/storage.hpp"

namespace corvesta::direct_arena {

namespace {

bool line_aligned(const double* base) { return reinterpret_cast<std::uintptr_t>(base) % kPlaneAlignmentBytes == 0; }

}  // namespace

Result<DirectAmplitudePlanes> check_direct_amplitude_planes(std::span<const double> real,
                                                            std::span<const double> imaginary, std::uint32_t pitch,
                                                            std::uint32_t active_points) {
    if (real.size() != imaginary.size())
        return fail_invalid_argument("direct amplitude real and imaginary plane lengths disagree");
    // active ≥ 1 also makes the pitch positive before it divides anything.
    if (active_points == 0 || active_points > pitch)
        return fail_invalid_argument("direct amplitude active point count is outside its physical pitch");
    const std::uint64_t length = real.size();
    if (length % pitch != 0) return fail(partial_component_length_error("amplitude reduction", length, pitch));
    if (pitch % kPitchMultiple != 0)
        return fail_invalid_argument("direct amplitude point stride does not preserve per-plane alignment");
    // A pair of empty planes has no component a reducer could read: refused
    // here, as the real base, rather than handed on as a view of nothing.
    if (real.empty() || !line_aligned(real.data()))
        return fail_invalid_argument("direct amplitude real plane base is not 64-byte aligned");
    if (!line_aligned(imaginary.data()))
        return fail_invalid_argument("direct amplitude imaginary plane base is not 64-byte aligned");
    const std::uint32_t components = CORVESTA_TRY(direct_plane_component_count(length, pitch));
    return DirectAmplitudePlanes{real, imaginary, length, components, pitch, active_points};
}

}  // namespace corvesta::direct_arena
