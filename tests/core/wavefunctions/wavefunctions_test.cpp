// Wave functions against the physics they must satisfy (Dirac equation, spin
// sums, transversality, completeness) at random momenta and masses, plus the
// exact values of the special kinematic configurations.
#include "core/wavefunctions/wavefunctions.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace corvesta::wavefunctions {
namespace {

using C = std::complex<double>;
using Matrix4 = std::array<std::array<C, 4>, 4>;
// A base factor. The tests multiply it by the size of the quantities involved, since rounding
// errors grow with energy and, for massive polarizations, with E / m.
constexpr double kTolerance = 1e-12;
// The diagonal of the metric with signature (+, -, -, -). Index sums multiply by it instead of
// lowering an index.
constexpr std::array<double, 4> kMetric = {1.0, -1.0, -1.0, -1.0};

// Comparing bit patterns separates 0.0 from -0.0, which operator== treats as equal.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Bit-for-bit equality of two wave functions, sign of zero included.
template <std::size_t N>
void expect_bits(const std::array<C, N>& got, const std::array<C, N>& want) {
    for (std::size_t i = 0; i < N; ++i) {
        SCOPED_TRACE("component " + std::to_string(i));
        EXPECT_EQ(bits(got[i].real()), bits(want[i].real())) << got[i] << " vs " << want[i];
        EXPECT_EQ(bits(got[i].imag()), bits(want[i].imag())) << got[i] << " vs " << want[i];
    }
}

// pslash in HELAS's chiral basis: [[0, E - sigma.p], [E + sigma.p, 0]].
Matrix4 pslash(const FourMomentum& p) {
    // At rest, p = (m, 0, 0, 0), both blocks reduce to m times the unit matrix, so pslash becomes
    // m times gamma0.
    const C e(p[0]), x(p[1]), y(p[2]), z(p[3]), i(0, 1);
    // E - sigma.p and E + sigma.p as 2x2 blocks.
    const C minus[2][2] = {{e - z, -(x - i * y)}, {-(x + i * y), e + z}};
    const C plus[2][2] = {{e + z, x - i * y}, {x + i * y, e - z}};
    Matrix4 m{};
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
            // E - sigma.p goes to the upper right and E + sigma.p to the lower left. The diagonal
            // blocks stay zero, so in pslash + m or pslash - m they hold the mass term alone.
            m[a][b + 2] = minus[a][b];
            m[a + 2][b] = plus[a][b];
        }
    return m;
}

// Exchanges the upper and lower two components. It is real, symmetric and its own inverse, so the
// same matrix both makes a barred spinor and undoes the bar.
Matrix4 gamma0() {
    Matrix4 g{};
    g[0][2] = g[1][3] = g[2][0] = g[3][1] = 1.0;
    return g;
}

// Source of random momenta for the property tests. Each test seeds its own, so its sequence does
// not depend on which other tests ran; within a test, adding or removing a draw changes all later
// trials.
class Kinematics {
public:
    explicit Kinematics(std::uint64_t seed) : rng_(seed) {}
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
    // A random on-shell momentum of the given mass and energy sign.
    FourMomentum on_shell(double mass, double energy_sign) {
        const double px = uniform(-50, 50), py = uniform(-50, 50), pz = uniform(-50, 50);
        // The energy is derived from the momentum and mass, so the vector is on shell up to
        // rounding: mass 3 with momentum (0, 0, 4) gives energy 5.
        const double e = std::sqrt(px * px + py * py + pz * pz + mass * mass);
        // The sign multiplies all four components. Negative energy therefore means the whole
        // vector -p, here (-5, 0, 0, -4), and not the same momentum with E flipped.
        return {energy_sign * e, energy_sign * px, energy_sign * py, energy_sign * pz};
    }

private:
    std::mt19937_64 rng_;
};

// The added 1 keeps the allowed error away from zero when the energy is small.
double scale_of(const FourMomentum& p) { return std::fabs(p[0]) + 1.0; }

TEST(WavefunctionConstants, MatchTheirDefinitions) {
    // kInvSqrt2 and kSpin2C2 look like the same number but differ in the last bit, CD against CC:
    // sqrt(0.5) rounds once, while 1 / sqrt(2) rounds the root and then the quotient. Replacing
    // one by the other would change results bit for bit.
    EXPECT_EQ(bits(kInvSqrt2), 0x3FE6A09E667F3BCDu);
    EXPECT_EQ(kInvSqrt2, std::sqrt(0.5));  // correctly rounded 1/sqrt(2)
    EXPECT_EQ(bits(kSpin2C2), 0x3FE6A09E667F3BCCu);
    EXPECT_EQ(kSpin2C2, 1.0 / std::sqrt(2.0));
    EXPECT_EQ(bits(kSpin2C6), 0x3FDA20BD700C2C3Fu);
    EXPECT_EQ(kSpin2C6, 1.0 / std::sqrt(6.0));
}

// f^T (pslash - m) = 0 for orientation 0 and (pslash + m) f = 0 for
// orientation 1, whatever the sign of the energy.
TEST(DiracSpinor, SolvesTheDiracEquationForBothOrientations) {
    Kinematics k(11);
    for (int trial = 0; trial < 200; ++trial) {
        // Trials 0, 4, 8 and so on are massless with positive energy, odd trials are massive with
        // negative energy, and the remaining even ones are massive with positive energy.
        const double mass = trial % 4 == 0 ? 0.0 : k.uniform(0.01, 20.0);
        const double sign = trial % 2 == 0 ? 1.0 : -1.0;
        const FourMomentum p = k.on_shell(mass, sign);
        const Matrix4 ps = pslash(p);
        for (int lambda : {-1, 1}) {
            SCOPED_TRACE("trial " + std::to_string(trial) + " helicity " + std::to_string(lambda));
            std::array<C, 4> out0, out1;
            dirac_particle_spinor(p, lambda, mass, out0);
            dirac_antiparticle_spinor(p, lambda, mass, out1);
            double norm0 = 0, norm1 = 0;
            for (int a = 0; a < 4; ++a)
                norm0 = std::max(norm0, std::abs(out0[a])), norm1 = std::max(norm1, std::abs(out1[a]));
            // An all-zero spinor would satisfy the equation trivially, so the largest component
            // must be positive. The same number scales the bounds below, which makes them relative
            // to the size of the spinor.
            EXPECT_GT(norm0, 0.0);
            EXPECT_GT(norm1, 0.0);
            for (int b = 0; b < 4; ++b) {
                C row = 0, column = 0;
                for (int a = 0; a < 4; ++a) {
                    // Orientation 0 multiplies the matrix from the left without conjugation,
                    // because the function already returns the barred spinor. Orientation 1 is a
                    // column, hence the swapped indices in the next line.
                    row += out0[a] * (ps[a][b] - (a == b ? mass : 0.0));
                    column += (ps[b][a] + (a == b ? mass : 0.0)) * out1[a];
                }
                EXPECT_LE(std::abs(row), kTolerance * scale_of(p) * norm0);
                EXPECT_LE(std::abs(column), kTolerance * scale_of(p) * norm1);
            }
        }
    }
}

// For E > 0 orientation 0 gives ubar(p) and orientation 1 gives v(p):
// sum u ubar = pslash + m and sum v vbar = pslash - m.
TEST(DiracSpinor, SpinSumsGiveTheProjectors) {
    Kinematics k(12);
    const Matrix4 g0 = gamma0();
    for (int trial = 0; trial < 100; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const double mass = trial % 5 == 0 ? 0.0 : k.uniform(0.01, 20.0);
        FourMomentum p = k.on_shell(mass, 1.0);
        // Trial 1 is massive under the rule above, so the rest momentum has a positive energy.
        // Replacing p after the random draw leaves the sequence for later trials unchanged.
        if (trial == 1) p = {mass, 0.0, 0.0, 0.0};  // at rest
        const Matrix4 ps = pslash(p);
        Matrix4 sum_u{}, sum_v{};
        for (int lambda : {-1, 1}) {
            std::array<C, 4> ubar, v;
            dirac_particle_spinor(p, lambda, mass, ubar);
            dirac_antiparticle_spinor(p, lambda, mass, v);
            std::array<C, 4> u{}, vbar{};
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b) {
                    // From ubar = u^dagger gamma0 follows u = gamma0 ubar*, as gamma0 is real,
                    // symmetric and its own inverse. The spinor v arrives unbarred and needs the
                    // opposite step.
                    u[a] += g0[a][b] * std::conj(ubar[b]);
                    vbar[a] += std::conj(v[b]) * g0[b][a];
                }
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b) {
                    // Outer products, accumulated over both helicities. A single helicity does not
                    // give the projector, so the comparison has to wait until the helicity loop is
                    // done.
                    sum_u[a][b] += u[a] * ubar[b];
                    sum_v[a][b] += v[a] * vbar[b];
                }
        }
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) {
                const double m_ab = a == b ? mass : 0.0;
                EXPECT_LE(std::abs(sum_u[a][b] - (ps[a][b] + m_ab)), kTolerance * scale_of(p) * 4);
                EXPECT_LE(std::abs(sum_v[a][b] - (ps[a][b] - m_ab)), kTolerance * scale_of(p) * 4);
            }
    }
}

// Close to the axis of the motion's light-cone zero the spin sums must keep
// every entry of pslash to a few ulps of that entry, not of E: the entry
// E + pz of a momentum near -z is about pT^2 / (2E), and a spinor that takes
// it as a difference of two nearly equal numbers loses eps E / (E + pz) of
// it. The momenta are built in binary64 as a caller would (E the rounded
// length, or on shell for a mass); the expected entries are those of the
// exact momentum of those components, in long double through
// E + pz = (pT^2 + m^2) / (E - pz), which holds for any on-shell momentum
// and adds only positive terms. With E < 0 the momenta lie near +z, so that
// -p lies near -z: orientation 0 then gives the barred spinor of -p with
// the mass sign of v, orientation 1 the unbarred spinor of -p.
TEST(DiracSpinor, SpinSumsKeepTheirDigitsCloseToTheAxis) {
    using L = long double;
    using LC = std::complex<L>;
    const Matrix4 g0 = gamma0();
    // About nine times the binary64 epsilon of 2.2e-16, and applied to each entry on its own
    // rather than to the energy.
    constexpr double kRelative = 2e-15;
    const double phi = 0.7;
    for (const double energy_sign : {1.0, -1.0})
        for (const double mass_over_pt : {0.0, 0.1})
            for (const double ratio : {1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8}) {
                const double e0 = 91.1875;
                // An angle away from the axes keeps px and py both nonzero, so the off-diagonal
                // entries have a real and an imaginary part to check.
                const double px = e0 * ratio * std::cos(phi), py = e0 * ratio * std::sin(phi);
                const double pz = -std::sqrt(e0 * e0 - px * px - py * py);
                const double m = mass_over_pt * e0 * ratio;
                if (m != 0 && m < 1e-8) continue;  // would take the massless form
                const double e = std::sqrt(px * px + py * py + pz * pz + m * m);
                // The whole vector is negated for negative energy. The physical momentum is then
                // -p = (e, px, py, pz) for either sign, and the expected blocks below serve both;
                // only the mass term changes sign.
                const FourMomentum p{energy_sign * e, energy_sign * px, energy_sign * py, energy_sign * pz};
                std::ostringstream row;
                row << "E sign " << energy_sign << ", m / pT " << mass_over_pt << ", pT / E " << ratio;
                SCOPED_TRACE(row.str());

                // The exact entries of pslash for the physical momentum (px, py, pz) near -z.
                const L lx = px, ly = py, lz = pz, lm = m;
                const L pt2 = lx * lx + ly * ly;
                // The energy is recomputed from the components in long double. Widening the
                // binary64 e would carry its rounding error into the small entry, which can be far
                // smaller than that error.
                const L le = std::sqrt(pt2 + lz * lz + lm * lm);
                // Take pT / E = 1e-8 without mass: in binary64 the squares of px and py vanish
                // beside pz^2, so e equals -pz and e + pz gives 0. The quotient gives about
                // 91.1875 * 1e-16 / 2 = 4.6e-15, the value the spinors must reproduce.
                const L plus = (pt2 + lm * lm) / (le - lz), minus = le - lz;
                const LC i(0, 1);
                // The small entry sits at [0][0] of this block and at [1][1] of the other, so both
                // halves of the spinors are tested on it.
                const LC lower[2][2] = {{plus, lx - i * ly}, {lx + i * ly, minus}};   // E + sigma.p
                const LC upper[2][2] = {{minus, -(lx - i * ly)}, {-(lx + i * ly), plus}};  // E - sigma.p

                Matrix4 sum0{}, sum1{};
                for (int lambda : {-1, 1}) {
                    std::array<C, 4> barred, column;
                    dirac_particle_spinor(p, lambda, m, barred);
                    dirac_antiparticle_spinor(p, lambda, m, column);
                    std::array<C, 4> unbarred{}, bar_of_column{};
                    for (int a = 0; a < 4; ++a)
                        for (int b = 0; b < 4; ++b) {
                            unbarred[a] += g0[a][b] * std::conj(barred[b]);
                            bar_of_column[a] += std::conj(column[b]) * g0[b][a];
                        }
                    for (int a = 0; a < 4; ++a)
                        for (int b = 0; b < 4; ++b) {
                            sum0[a][b] += unbarred[a] * barred[b];
                            sum1[a][b] += column[a] * bar_of_column[b];
                        }
                }
                // Orientation 0 sums to pslash + m for E > 0 (u ubar) and
                // to pslash - m of -p for E < 0 (v vbar); orientation 1 the other way.
                const double m0 = energy_sign * m, m1 = -energy_sign * m;
                for (int a = 0; a < 2; ++a)
                    for (int b = 0; b < 2; ++b) {
                        SCOPED_TRACE("entry " + std::to_string(a) + std::to_string(b));
                        const LC want_upper = upper[a][b], want_lower = lower[a][b];
                        // Each entry has its own bound. For the 4.6e-15 entry above it is about
                        // 9e-30, so an error that is tiny compared with E still fails.
                        const L tol_upper = kRelative * std::abs(want_upper),
                                tol_lower = kRelative * std::abs(want_lower);
                        // The computed sum is widened before the subtraction, so that the
                        // comparison itself adds no binary64 rounding.
                        EXPECT_LE(std::abs(LC(sum0[a][b + 2]) - want_upper), tol_upper) << sum0[a][b + 2];
                        EXPECT_LE(std::abs(LC(sum0[a + 2][b]) - want_lower), tol_lower) << sum0[a + 2][b];
                        EXPECT_LE(std::abs(LC(sum1[a][b + 2]) - want_upper), tol_upper) << sum1[a][b + 2];
                        EXPECT_LE(std::abs(LC(sum1[a + 2][b]) - want_lower), tol_lower) << sum1[a + 2][b];
                        const double diagonal = a == b ? 1.0 : 0.0;
                        // Offsets 0 and 2 select the upper-left and lower-right blocks, where
                        // pslash vanishes and the mass stands on the diagonal. Without mass the
                        // bound is 0, so these entries must cancel to exactly zero.
                        for (const int k : {0, 2}) {
                            EXPECT_LE(std::abs(sum0[a + k][b + k] - C(m0 * diagonal)), kRelative * m)
                                << sum0[a + k][b + k];
                            EXPECT_LE(std::abs(sum1[a + k][b + k] - C(m1 * diagonal)), kRelative * m)
                                << sum1[a + k][b + k];
                        }
                    }
            }
}

// A plain bilinear product without conjugation; callers that want a norm pass the conjugate as the
// second argument.
C minkowski(const std::array<C, 4>& a, const std::array<C, 4>& b) {
    C sum = 0;
    for (int mu = 0; mu < 4; ++mu) sum += kMetric[mu] * a[mu] * b[mu];
    return sum;
}
std::array<C, 4> as_complex(const FourMomentum& p) { return {p[0], p[1], p[2], p[3]}; }
std::array<C, 4> conj(const std::array<C, 4>& a) {
    return {std::conj(a[0]), std::conj(a[1]), std::conj(a[2]), std::conj(a[3])};
}

// p.eps = 0, eps.eps* = -1 and sum eps^mu eps^nu* = -g^munu + p^mu p^nu / m^2.
TEST(VectorPolarization, MassiveIsTransverseNormalisedAndComplete) {
    Kinematics k(13);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // The lower limit keeps the mass away from zero, since the completeness sum divides by its
        // square.
        const double mass = k.uniform(0.05, 100.0);
        const FourMomentum p = k.on_shell(mass, trial % 3 == 0 ? -1.0 : 1.0);
        // Components of the longitudinal state grow like E / m. Checks linear in the polarization
        // therefore allow one factor of this scale, and products of two allow its square.
        const double scale = (std::fabs(p[0]) + mass) / mass;
        std::array<std::array<C, 4>, 4> sum{};
        for (int lambda : {-1, 0, 1}) {
            std::array<C, 4> eps;
            massive_vector_polarization(p, lambda, mass, eps);
            EXPECT_LE(std::abs(minkowski(as_complex(p), eps)), kTolerance * scale * scale_of(p));
            EXPECT_LE(std::abs(minkowski(eps, conj(eps)) + 1.0), kTolerance * scale * scale);
            for (int mu = 0; mu < 4; ++mu)
                for (int nu = 0; nu < 4; ++nu) sum[mu][nu] += eps[mu] * std::conj(eps[nu]);
        }
        for (int mu = 0; mu < 4; ++mu)
            for (int nu = 0; nu < 4; ++nu) {
                // At rest this gives -1 + 1 = 0 for the time entry and 1 for each spatial diagonal
                // entry. The momentum enters twice, so the sign of the energy drops out.
                const double want = (mu == nu ? -kMetric[mu] : 0.0) + p[mu] * p[nu] / (mass * mass);
                EXPECT_LE(std::abs(sum[mu][nu] - want), kTolerance * scale * scale * 4);
            }
    }
}

TEST(VectorPolarization, MasslessIsTransverseNormalisedAndSpansTheTransversePlane) {
    Kinematics k(14);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const FourMomentum p = k.on_shell(0.0, trial % 3 == 0 ? -1.0 : 1.0);
        // Without mass |E| equals the length of the three-momentum, so the energy can serve as the
        // normalisation of the direction below.
        const double abs_p = std::fabs(p[0]);
        std::array<std::array<C, 3>, 3> sum{};
        for (int lambda : {-1, 1}) {
            std::array<C, 4> eps;
            massless_vector_polarization(p, lambda, eps);
            // The time component must be exactly zero, which is why the completeness sum below
            // needs just the three spatial components.
            EXPECT_EQ(eps[0], C(0.0));
            EXPECT_LE(std::abs(minkowski(as_complex(p), eps)), kTolerance * abs_p);
            EXPECT_LE(std::abs(minkowski(eps, conj(eps)) + 1.0), kTolerance);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) sum[i][j] += eps[i + 1] * std::conj(eps[j + 1]);
        }
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                // The projector onto the plane perpendicular to the motion: for p along z it is
                // diag(1, 1, 0). Two states can span it, unlike the three of the massive case.
                const double want = (i == j ? 1.0 : 0.0) - p[i + 1] * p[j + 1] / (abs_p * abs_p);
                EXPECT_LE(std::abs(sum[i][j] - want), kTolerance * 4);
            }
    }
}

using Tensor = std::array<C, 16>;
// Tensors are stored row by row, entry (mu, nu) at 4 * mu + nu. Each index brings one metric sign
// and nothing is conjugated here.
C contract(const Tensor& a, const Tensor& b) {
    C sum = 0;
    for (int mu = 0; mu < 4; ++mu)
        for (int nu = 0; nu < 4; ++nu) sum += kMetric[mu] * kMetric[nu] * a[4 * mu + nu] * b[4 * mu + nu];
    return sum;
}

void expect_symmetric_traceless_transverse(const FourMomentum& p, const Tensor& t, double scale) {
    C trace = 0;
    for (int mu = 0; mu < 4; ++mu) trace += kMetric[mu] * t[4 * mu + mu];
    EXPECT_LE(std::abs(trace), kTolerance * scale);
    for (int mu = 0; mu < 4; ++mu) {
        C transverse = 0;
        for (int nu = 0; nu < 4; ++nu) {
            // Symmetry is required exactly, without a tolerance: mirrored entries have to compare
            // equal as numbers.
            EXPECT_EQ(t[4 * mu + nu], t[4 * nu + mu]);
            // Contracting the first index is enough, because the symmetry check covers the second.
            transverse += kMetric[nu] * p[nu] * t[4 * nu + mu];
        }
        EXPECT_LE(std::abs(transverse), kTolerance * scale * scale_of(p));
    }
}

// Massive spin 2: every helicity state is a symmetric, traceless, transverse
// unit tensor, and the five states sum to the spin-2 projector
// (P^ma P^nb + P^mb P^na) / 2 - P^mn P^ab / 3 with P = -g + p p / m^2.
TEST(Spin2Polarization, MassiveStatesAreTracelessTransverseAndComplete) {
    Kinematics k(15);
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const double mass = k.uniform(0.5, 50.0);
        const FourMomentum p = k.on_shell(mass, 1.0);
        // A rank-two tensor carries two polarization factors, so its components can grow like (E /
        // m)^2; the bounds on products of two tensors use the square of this scale.
        const double scale = std::pow((p[0] + mass) / mass, 2);
        std::vector<Tensor> states;
        for (int lambda = -2; lambda <= 2; ++lambda) {
            Tensor t;
            // Fatal on failure, since t is uninitialised and the checks that follow would read it.
            ASSERT_TRUE(spin2_polarization_tensor(p, lambda, mass, t).has_value());
            expect_symmetric_traceless_transverse(p, t, scale);
            Tensor tc;
            for (int i = 0; i < 16; ++i) tc[i] = std::conj(t[i]);
            // The norm is +1, where a vector has -1: two spacelike indices contribute two minus
            // signs.
            EXPECT_LE(std::abs(contract(t, tc) - 1.0), kTolerance * scale * scale);
            states.push_back(t);
        }
        auto projector = [&](int a, int b) { return (a == b ? -kMetric[a] : 0.0) + p[a] * p[b] / (mass * mass); };
        for (int m = 0; m < 4; ++m)
            for (int n = 0; n < 4; ++n)
                for (int a = 0; a < 4; ++a)
                    for (int b = 0; b < 4; ++b) {
                        C sum = 0;
                        for (const Tensor& t : states) sum += t[4 * m + n] * std::conj(t[4 * a + b]);
                        // At rest the projector is diag(0, 1, 1, 1), so the entry with all four
                        // indices equal to 3 should be (1 + 1) / 2 - 1 / 3 = 2 / 3. The last term
                        // is what removes the trace.
                        const double want =
                            (projector(m, a) * projector(n, b) + projector(m, b) * projector(n, a)) / 2 -
                            projector(m, n) * projector(a, b) / 3;
                        EXPECT_LE(std::abs(sum - want), kTolerance * scale * scale * 16);
                    }
    }
}

TEST(Spin2Polarization, MasslessStatesAreTracelessTransverseUnitTensors) {
    Kinematics k(16);
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const FourMomentum p = k.on_shell(0.0, 1.0);
        for (int lambda : {-2, 2}) {
            Tensor t;
            ASSERT_TRUE(spin2_polarization_tensor(p, lambda, 0.0, t).has_value());
            // A scale of 1 suffices because massless polarizations have no component growing like
            // E / m.
            expect_symmetric_traceless_transverse(p, t, 1.0);
            Tensor tc;
            for (int i = 0; i < 16; ++i) tc[i] = std::conj(t[i]);
            EXPECT_LE(std::abs(contract(t, tc) - 1.0), kTolerance);
        }
    }
}

TEST(Spin2Polarization, RefusesUnsupportedHelicities) {
    struct Case {
        const char* label;
        int helicity;
        double mass;
        const char* message;
    };
    // The mass decides which rule and message apply. Negative zero compares equal to 0 and takes
    // the massless rule; NaN compares equal to nothing and takes the massive one.
    const Case cases[] = {
        {"massless helicity 1", 1, 0.0, "massless spin-2 sources only support helicities -2 and 2"},
        {"massless helicity 0 with negative zero mass", 0, -0.0,
         "massless spin-2 sources only support helicities -2 and 2"},
        {"massive helicity 3", 3, 1.0, "unsupported massive spin-2 helicity 3"},
        {"massive helicity -3", -3, 1.0, "unsupported massive spin-2 helicity -3"},
        {"NaN mass counts as massive", 5, std::nan(""), "unsupported massive spin-2 helicity 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Tensor t;
        // A recognisable filling, so that a write made before the refusal would show up in the
        // check at the end of the loop.
        t.fill(C(7.0, 7.0));
        const Status status = spin2_polarization_tensor({3, 1, 2, 2}, c.helicity, c.mass, t);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(status.error().message, c.message);
        EXPECT_EQ(t[0], C(7.0, 7.0));  // the caller's storage is untouched
    }
}

// Exact values of the special configurations; the expected vectors are built
// from the stated formulas with the same binary64 operations.
TEST(WavefunctionEdgeCases, MatchBitForBit) {
    const double s = kInvSqrt2;
    std::array<C, 4> v;

    SCOPED_TRACE("massive vector at rest");
    // Without a direction of motion the spin axis is +z, and helicity 0 is the unit vector along
    // it.
    massive_vector_polarization({2.5, 0, 0, 0}, 0, 2.5, v);
    expect_bits(v, {C(0, 0), C(0, 0), C(0, 0), C(1, 0)});
    massive_vector_polarization({2.5, 0, 0, 0}, 1, 2.5, v);
    expect_bits(v, {C(0, 0), C(-s, 0), C(0, s), C(0, 0)});

    {
        SCOPED_TRACE("massive vector with negative energy is the vector of -p with the opposite helicity");
        const FourMomentum p{-7.25, 1.5, -2.0, 3.75};
        // The relation holds to the last bit, signs of zeros included. For lambda 0 the flipped
        // helicity is again 0, so that pass tests the reversal of the momentum alone.
        for (int lambda : {-1, 0, 1}) {
            std::array<C, 4> flipped;
            massive_vector_polarization(p, lambda, 5.0, v);
            massive_vector_polarization({7.25, -1.5, 2.0, -3.75}, -lambda, 5.0, flipped);
            expect_bits(v, flipped);
        }
    }
    {
        SCOPED_TRACE("massive vector with zero energy uses the rest branch");
        // The three-momentum is nonzero here and yet has no effect. Compared with helicity +1 at
        // rest above, just the sign of the x component changes.
        massive_vector_polarization({0.0, 1.0, 2.0, 3.0}, -1, 1.0, v);
        expect_bits(v, {C(0, 0), C(s, 0), C(0, s), C(0, 0)});
    }
    {
        SCOPED_TRACE("massive vector along the z axis");
        // With no transverse momentum the azimuth is undefined, so the sign of pz decides the sign
        // of the y component instead.
        massive_vector_polarization({5.0, 0.0, 0.0, -4.0}, 1, 3.0, v);
        EXPECT_EQ(bits(v[1].real()), bits(-s));
        EXPECT_EQ(bits(v[2].imag()), bits(-s));  // copysign(s, pz) with pz < 0
    }
    // The comparison -0.0 < 0 is false, yet -0.0 has to give the same vector as -3.0. The sign bit
    // of pz must therefore be read, and a plain comparison would not do.
    for (double pz : {-3.0, -0.0}) {
        SCOPED_TRACE("massless vector along -z, pz = " + std::to_string(pz));
        for (int lambda : {-1, 1}) {
            massless_vector_polarization({3.0, 0.0, 0.0, pz}, lambda, v);
            // Helicity +1 gives -s and helicity -1 gives +s, while the y component below is the
            // same for both.
            EXPECT_EQ(bits(v[1].real()), bits(-lambda * s));
            EXPECT_EQ(bits(v[1].imag()), bits(0.0));
            EXPECT_EQ(bits(v[2].real()), bits(0.0));
            EXPECT_EQ(bits(v[2].imag()), bits(-s));
        }
    }
    {
        SCOPED_TRACE("massless Dirac spinor along -z");
        const double e = 3.0;
        // A massless spinor fills one half: helicity +1 the upper and -1 the lower. The filled
        // component has size sqrt(2 E), here sqrt(6).
        dirac_particle_spinor({e, 0, 0, -e}, 1, 0.0, v);
        expect_bits(v, {C(0, 0), C(-std::sqrt(2 * e), 0), C(0, 0), C(0, 0)});
        dirac_particle_spinor({e, 0, 0, -e}, -1, 0.0, v);
        expect_bits(v, {C(0, 0), C(0, 0), C(std::sqrt(2 * e), 0), C(0, 0)});
    }
    {
        SCOPED_TRACE("massless threshold: 1e-8 is massive, 0.99e-8 massless");
        // In the massive form the second half carries m / w1 = 1e-8 / 1. Just below the threshold
        // the mass is dropped and that half becomes zero, so these two calls fix the boundary and
        // which side it belongs to.
        dirac_particle_spinor({1.0, 0, 0, 0}, 1, 1e-8, v);
        expect_bits(v, {C(1, 0), C(0, 0), C(1e-8, 0), C(0, 0)});
        dirac_particle_spinor({1.0, 0, 0, 0}, 1, 0.99e-8, v);
        expect_bits(v, {C(1, 0), C(0, -0.0), C(0, 0), C(0, 0)});  // chi2 = (0 - i 0) / r
    }
    {
        // At rest the two helicities take the unit two-spinors (1, 0) and
        // (0, 1), the limit along +z of the moving ones.
        const double m = 2.0;
        // w2 is not written as sqrt(m), although the two agree mathematically: for m = 2 the
        // quotient 2 / sqrt(2) lies one bit below sqrt(2), and the comparison is bitwise.
        const double w1 = std::sqrt(m), w2 = m / w1, o = 0.0;
        const struct {
            int lambda;
            bool antiparticle;
            std::array<C, 4> want;
        } at_rest[] = {
            {1, false, {C(w1, 0), C(o, 0), C(w2, 0), C(o, 0)}},
            {-1, false, {C(o, 0), C(w2, 0), C(o, 0), C(w1, 0)}},
            // sf1 = -1 (helicity +1) or sf2 = -1 (helicity -1) signs a half, zeros included.
            {1, true, {C(-o, -o), C(-w1, -o), C(o, 0), C(w2, 0)}},
            {-1, true, {C(w2, 0), C(o, 0), C(-w1, -o), C(-o, -o)}},
        };
        for (const auto& c : at_rest) {
            SCOPED_TRACE("massive spinor at rest, helicity " + std::to_string(c.lambda) +
                         (c.antiparticle ? ", orientation 1" : ", orientation 0"));
            if (c.antiparticle) dirac_antiparticle_spinor({m, 0, 0, 0}, c.lambda, m, v);
            else dirac_particle_spinor({m, 0, 0, 0}, c.lambda, m, v);
            expect_bits(v, c.want);
        }
    }
    {
        SCOPED_TRACE("Weyl spinors pick the half of their chirality");
        std::array<C, 2> w;
        // The arguments after the momentum are helicity and then chirality. When they do not
        // match, the result is two positive zeros and not an error.
        weyl_particle_spinor({3.0, 1.0, 2.0, 2.0}, 1, -1, w);
        expect_bits(w, {C(0, 0), C(0, 0)});
        std::array<C, 4> full;
        dirac_particle_spinor({3.0, 1.0, 2.0, 2.0}, 1, 0.0, full);
        // The expected halves come from the massless Dirac functions, so the two-component and
        // four-component versions are held to the same bits.
        weyl_particle_spinor({3.0, 1.0, 2.0, 2.0}, 1, 1, w);
        expect_bits(w, {full[0], full[1]});
        // Orientation 1 flips the fermion-flow sign: helicity +1 is the upper half.
        dirac_antiparticle_spinor({3.0, 1.0, 2.0, 2.0}, 1, 0.0, full);
        weyl_antiparticle_spinor({3.0, 1.0, 2.0, 2.0}, 1, 1, w);
        expect_bits(w, {full[0], full[1]});
        // Guards the comparison above, which would also pass if both spinors were zero.
        EXPECT_NE(w[0], C(0.0));
        weyl_antiparticle_spinor({3.0, 1.0, 2.0, 2.0}, 1, -1, w);
        expect_bits(w, {C(0, 0), C(0, 0)});
        // Helicity 0 belongs to neither chirality and likewise gives zeros.
        weyl_particle_spinor({3.0, 1.0, 2.0, 2.0}, 0, 1, w);
        expect_bits(w, {C(0, 0), C(0, 0)});
    }
    {
        SCOPED_TRACE("massless spin 2 is the outer product of the massless vector");
        // The last component is sqrt(20), because 25 - 1 - 4 = 20, which makes the momentum
        // massless up to rounding.
        const FourMomentum p{5.0, 1.0, -2.0, 4.47213595499958};
        std::array<C, 4> eps;
        massless_vector_polarization(p, 1, eps);
        Tensor t;
        ASSERT_TRUE(spin2_polarization_tensor(p, 2, 0.0, t).has_value());
        Tensor want;
        for (int mu = 0; mu < 4; ++mu)
            for (int nu = 0; nu < 4; ++nu) {
                const double a = eps[mu].real(), b = eps[mu].imag(), c = eps[nu].real(), d = eps[nu].imag();
                // The complex product is spelled out in real operations, so the expected bits
                // follow from these four multiplications and two sums and not from how the library
                // implements operator* for complex numbers.
                want[4 * mu + nu] = C(a * c - b * d, a * d + b * c);
            }
        expect_bits(t, want);
    }
}

}  // namespace
}  // namespace corvesta::wavefunctions
