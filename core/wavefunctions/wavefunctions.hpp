// Wave functions of external particles: polarisation vectors, spinors and
// spin-2 polarisation tensors computed from a four-momentum (E, px, py, pz),
// a mass and a helicity (and, for two-component spinors, a chirality).
//
// The kernels follow the HELAS conventions with every particle outgoing:
// the vectors are those of VXXXXX with nsv = +1, the spinors of orientation 0
// (particle) those of OXXXXX and of orientation 1 (antiparticle) those of
// IXXXXX, written in HELAS's chiral basis
//
//     gamma^0 = [[0, 1], [1, 0]],  gamma^k = [[0, sigma^k], [-sigma^k, 0]],
//
// so that the lower two components of a Dirac spinor are right-handed. A
// non-positive energy (a negative one for the massive vector) negates the
// momentum and flips helicity and fermion-flow sign; with that rule an
// orientation-0 spinor f always solves f^T (pslash - m) = 0 and an
// orientation-1 spinor f solves (pslash + m) f = 0 for the momentum given.
//
// The kernels run once per source and point inside the evaluation loops, so
// they allocate nothing (only the failure text of the spin-2 kernel), take
// the momentum by reference and write into caller storage. Every operation
// is spelled out in the order the formulas give, which keeps the results
// bit-reproducible (the build never contracts to fused multiply-add).
#pragma once

#include <array>
#include <bit>
#include <complex>
#include <cstdint>
#include <span>

#include "core/foundations/error.hpp"

namespace corvesta::wavefunctions {

// (E, px, py, pz) in binary64.
using FourMomentum = std::array<double, 4>;
// One wave-function component: real part, imaginary part (array layout).
using Component = std::complex<double>;

// The binary64 nearest to 1/sqrt(2).
inline constexpr double kInvSqrt2 = std::bit_cast<double>(std::uint64_t{0x3FE6A09E667F3BCD});
// The binary64 quotient 1.0 / sqrt(2.0): one unit in the last place below kInvSqrt2.
inline constexpr double kSpin2C2 = std::bit_cast<double>(std::uint64_t{0x3FE6A09E667F3BCC});
// The binary64 quotient 1.0 / sqrt(6.0).
inline constexpr double kSpin2C6 = std::bit_cast<double>(std::uint64_t{0x3FDA20BD700C2C3F});
// Dirac spinors take their massless form below this mass (in absolute value).
inline constexpr double kMasslessSpinorThreshold = 1e-8;

inline constexpr std::size_t kWeylComponents = 2;
inline constexpr std::size_t kVectorComponents = 4;
inline constexpr std::size_t kDiracComponents = 4;
inline constexpr std::size_t kSpin2Components = 16;  // row-major: 4 * mu + nu

// Polarisation vector of a massive vector boson, helicity -1, 0 or +1.
void massive_vector_polarization(const FourMomentum& p, std::int32_t helicity, double mass,
                                 std::span<Component, kVectorComponents> out) noexcept;

// Polarisation vector of a massless vector boson, helicity -1 or +1.
void massless_vector_polarization(const FourMomentum& p, std::int32_t helicity,
                                  std::span<Component, kVectorComponents> out) noexcept;

// Two-component (Weyl) spinors of a massless fermion: the half of the massless
// Dirac spinor chosen by the chirality (+1 the upper, -1 the lower pair); both
// components are zero unless helicity and chirality are each +1 or -1 and
// select the non-vanishing half.
void weyl_particle_spinor(const FourMomentum& p, std::int32_t helicity, std::int32_t chirality,
                          std::span<Component, kWeylComponents> out) noexcept;
void weyl_antiparticle_spinor(const FourMomentum& p, std::int32_t helicity, std::int32_t chirality,
                              std::span<Component, kWeylComponents> out) noexcept;

// Four-component (Dirac) spinors, helicity -1 or +1; orientation 0 (OXXXXX)
// and orientation 1 (IXXXXX).
void dirac_particle_spinor(const FourMomentum& p, std::int32_t helicity, double mass,
                           std::span<Component, kDiracComponents> out) noexcept;
void dirac_antiparticle_spinor(const FourMomentum& p, std::int32_t helicity, double mass,
                               std::span<Component, kDiracComponents> out) noexcept;

// Spin-2 polarisation tensor T[mu][nu] at out[4 * mu + nu], built from the
// vector polarisations: helicities -2 to 2 when massive, only -2 and 2 when
// the mass is zero. On failure `out` is left untouched.
[[nodiscard]] Status spin2_polarization_tensor(const FourMomentum& p, std::int32_t helicity, double mass,
                                               std::span<Component, kSpin2Components> out);

}  // namespace corvesta::wavefunctions
