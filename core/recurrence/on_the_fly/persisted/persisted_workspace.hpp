// The workspace of a persisted helicity family: the Direct-Arena planes one
// retained family needs to run a point tile from its stored rows, sized once
// from the family's shape and the tile, and reused for every tile after.
//
// Nine zero-filled planes: the exact factors (converted to binary64 once),
// currents, amplitudes, momenta and model parameters, each as a real and an
// imaginary plane (momenta as one plane set).  Planes are component-major
// with one point stride: a multiple of 8, so every row starts on a cache
// line for the vector kernels, or 1 for a single-point workspace so that no
// spare points are stored.
//
// The execution marker records the point count of the last complete
// execution (0: none).  Loading parameters or momenta clears it first, so a
// failed or partial load can never be read back as the results of an
// earlier tile.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "core/direct_arena/abi.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"

namespace corvesta::on_the_fly {

struct PersistedFamilyShape {
    std::vector<ExactComplexRational> exact_factors;
    std::uint64_t momentum_form_count = 0;      // F
    std::uint16_t momentum_components = 0;      // P, per momentum form
    std::uint32_t current_count = 0;            // C
    std::uint32_t amplitude_count = 0;          // A
    std::uint32_t parameter_count = 0;          // M
    std::uint32_t external_momentum_count = 0;  // E
};

class PersistedHelicityWorkspace {
public:
    PersistedHelicityWorkspace() = default;

    // The model parameter values, one complex number each; M of them.
    // InvalidArgument "on-the-fly recurrence: persisted helicity received {}
    // parameters, expected {}" (nothing written) / "... persisted helicity
    // parameter value is not finite" (the values before it stay written).
    [[nodiscard]] Status load_parameters(std::span<const std::complex<double>> values);

    // A tile's external momenta, point-major (value (p * E + k) * P + c is
    // component c of external leg k at point p), evaluated through the
    // momentum forms (integer-weighted sums of legs) into the momentum
    // planes; the tile's amplitude rows are cleared.
    // InvalidArgument "on-the-fly recurrence: persisted helicity received {}
    // momentum scalars, expected {}".
    [[nodiscard]] Status load_momenta(std::span<const double> values, std::uint32_t points,
                                      std::span<const MomentumForm> forms, std::span<const MomentumTerm> terms);

    // Records a complete execution of a tile of `points` points.
    void mark_executed(std::uint32_t points) noexcept { last_executed_points_ = points; }

    [[nodiscard]] std::uint32_t last_executed_points() const noexcept { return last_executed_points_; }
    // The version of the parameters last loaded; none (u64::MAX) in a new
    // workspace, so that its first tile loads them.
    std::uint64_t loaded_parameter_version = UINT64_MAX;
    [[nodiscard]] std::uint32_t tile_points() const noexcept { return tile_points_; }
    [[nodiscard]] std::uint32_t stride() const noexcept { return arena_.pitch; }
    [[nodiscard]] const PersistedFamilyShape& shape() const noexcept { return shape_; }
    [[nodiscard]] direct_arena::PersistedDirectArena& arena() noexcept { return arena_; }
    [[nodiscard]] const direct_arena::PersistedDirectArena& arena() const noexcept { return arena_; }

private:
    friend Result<PersistedHelicityWorkspace> allocate_persisted_helicity_workspace(const PersistedFamilyShape& shape,
                                                                                    std::uint32_t tile_points,
                                                                                    bool single_point);
    direct_arena::PersistedDirectArena arena_;
    PersistedFamilyShape shape_;
    std::uint32_t tile_points_ = 0;
    std::uint32_t last_executed_points_ = 0;
};

// Integrity "on-the-fly recurrence: persisted helicity family has an empty
// workspace shape"; InvalidArgument "aligned Direct-Arena point stride
// exceeds u32", "on-the-fly recurrence: persisted helicity momentum-form
// count exceeds u32" / "... momentum-plane count exceeds u32"; the storage's
// allocation errors, naming the plane ("persisted helicity current real", ...).
[[nodiscard]] Result<PersistedHelicityWorkspace> allocate_persisted_helicity_workspace(
    const PersistedFamilyShape& shape, std::uint32_t tile_points, bool single_point);

}  // namespace corvesta::on_the_fly
