#include "core/wavefunctions/wavefunctions.hpp"

#include <cmath>

#include <fmt/format.h>

namespace corvesta::wavefunctions {
namespace {

constexpr double s = kInvSqrt2;

// min and max that return the other operand when one is NaN (HELAS's
// min/max of a possibly undefined energy must not poison the result).
inline double min_number(double a, double b) noexcept {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}
inline double max_number(double a, double b) noexcept {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b > a ? b : a;
}

inline Component real(double x) noexcept { return Component(x, 0.0); }

// The light-cone component `len + pz` of a momentum whose spatial length is
// `len` (|p|, or E for a massless momentum) and whose squared transverse
// momentum is `pt2`. Close to the -z axis the plain sum cancels: `len`
// carries the rounding of a square root (or of the caller's E), and that
// absolute error of eps·|p| swamps a sum as small as pT²/(2|p|). There the
// identity len + pz = pT² / (len - pz) of a light-like (or |p|-long) vector
// takes it from the transverse momentum instead, adding two values of one
// sign. For pz >= 0 (and NaN) the sum is kept as it is.
inline double light_cone_plus(double len, double pz, double pt2) noexcept {
    return pz < 0 ? pt2 / (len - pz) : len + pz;
}

// (a + i b)(c + i d) = (ac - bd) + i (ad + bc), unfused.
inline Component mul(Component x, Component y) noexcept {
    const double a = x.real(), b = x.imag(), c = y.real(), d = y.imag();
    return Component(a * c - b * d, a * d + b * c);
}
inline Component add(Component x, Component y) noexcept { return Component(x.real() + y.real(), x.imag() + y.imag()); }
inline Component scale(double k, Component x) noexcept { return Component(k * x.real(), k * x.imag()); }

// Helicities are kept in 64 bits so that negating any 32-bit value is exact.
void massive_vector(double e, double px, double py, double pz, std::int64_t lambda, double m,
                    std::span<Component, kVectorComponents> out) noexcept {
    if (e < 0) {
        e = -e;
        px = -px;
        py = -py;
        pz = -pz;
        lambda = -lambda;
    }
    const double abs_p = std::sqrt(px * px + py * py + pz * pz);
    const double p_t = std::sqrt(px * px + py * py);
    const double pp = min_number(e, abs_p);
    const double pt = min_number(pp, p_t);
    const double lam = static_cast<double>(lambda);
    const double neg_lam = static_cast<double>(-lambda);
    const double abs_lam = static_cast<double>(lambda < 0 ? -lambda : lambda);
    const double h0 = static_cast<double>(1 - (lambda < 0 ? -lambda : lambda));

    if (pp == 0) {
        out[0] = real(0.0);
        out[1] = real(neg_lam * s);
        out[2] = Component(0.0, abs_lam * s);
        out[3] = real(h0);
        return;
    }
    const double emp = e / (m * pp);
    out[0] = real(h0 * pp / m);
    out[3] = real(lam * pt / pp * s + h0 * pz * emp);
    if (pt != 0) {  // NaN counts as not zero
        const double pzpt = pz / (pp * pt) * s * lam;
        out[1] = Component(h0 * px * emp - px * pzpt, -(abs_lam * py / pt * s));
        out[2] = Component(h0 * py * emp - py * pzpt, abs_lam * px / pt * s);
    } else {
        out[1] = real(neg_lam * s);
        out[2] = Component(0.0, abs_lam * std::copysign(s, pz));
    }
}

void massless_vector(const FourMomentum& p, std::int64_t lambda, std::span<Component, kVectorComponents> out) noexcept {
    const bool keep = p[0] > 0;
    const double e = keep ? p[0] : -p[0];
    const double px = keep ? p[1] : -p[1];
    const double py = keep ? p[2] : -p[2];
    const double pz = keep ? p[3] : -p[3];
    const std::int64_t l = keep ? lambda : -lambda;
    const double lam = static_cast<double>(l);
    const double neg_lam = static_cast<double>(-l);

    const double pt2 = px * px + py * py;
    const double p_t = std::sqrt(pt2);
    out[0] = real(0.0);
    out[3] = real(lam * p_t / e * s);
    if (pt2 != 0) {  // NaN counts as not zero
        const double pzpt = pz / (e * p_t) * s * lam;
        out[1] = Component(-px * pzpt, -(py / p_t * s));
        out[2] = Component(-py * pzpt, px / p_t * s);
    } else {
        out[1] = real(neg_lam * s);
        out[2] = Component(0.0, std::copysign(s, pz));
    }
}

// The four-component spinor of either orientation; `antiparticle` selects
// IXXXXX (orientation 1) over OXXXXX (orientation 0).
void dirac_spinor(const FourMomentum& p, std::int64_t lambda, double m, bool antiparticle,
                  std::span<Component, kDiracComponents> out) noexcept {
    const std::int64_t sigma = p[0] > 0 ? 1 : -1;
    const double sg = static_cast<double>(sigma);
    const double e = sg * p[0];
    const double px = sg * p[1];
    const double py = sg * p[2];
    const double pz = sg * p[3];
    const std::int64_t nsf = antiparticle ? -sigma : sigma;
    const std::int64_t nh = lambda * nsf;
    const double nhd = static_cast<double>(nh);
    // The conjugate spinor of orientation 0 carries -py, orientation 1 +py.
    const double py_term = antiparticle ? py : -py;

    if (std::fabs(m) < kMasslessSpinorThreshold) {
        const double plus = light_cone_plus(e, pz, px * px + py * py);
        const double r =
            (p[1] == 0 && p[2] == 0 && pz < 0) ? 0.0 : static_cast<double>(nsf) * std::sqrt(max_number(plus, 0.0));
        const Component chi1 = real(r);
        const Component chi2 =
            r == 0 ? real(static_cast<double>(-lambda) * std::sqrt(2.0 * e)) : Component(nhd * px / r, py_term / r);
        const Component zero = real(0.0);
        if (!antiparticle) {
            if (nh == 1) {
                out[0] = chi1;
                out[1] = chi2;
                out[2] = zero;
                out[3] = zero;
            } else {
                out[0] = zero;
                out[1] = zero;
                out[2] = chi2;
                out[3] = chi1;
            }
        } else {
            if (nh == 1) {
                out[0] = zero;
                out[1] = zero;
                out[2] = chi1;
                out[3] = chi2;
            } else {
                out[0] = chi2;
                out[1] = chi1;
                out[2] = zero;
                out[3] = zero;
            }
        }
        return;
    }

    const double pt2 = px * px + py * py;
    const double pp2 = pt2 + pz * pz;
    const double pp = std::sqrt(pp2);
    const double omega1 = std::sqrt(std::fabs(p[0]) + pp);
    const double omega2 = m / omega1;
    const double sf1 = static_cast<double>(1 + nsf + (1 - nsf) * nh) / 2;
    const double sf2 = static_cast<double>(1 + nsf - (1 - nsf) * nh) / 2;
    const std::int64_t ip = (3 + nh) / 2;
    const std::int64_t im = (3 - nh) / 2;
    const auto omega = [&](std::int64_t k) { return k == 1 ? omega1 : omega2; };
    const double a = sf1 * omega(ip);
    const double b = sf2 * omega(im);

    Component chi1;
    Component chi2;
    if (pp2 == 0) {
        // At rest: the limit along +z, a unit two-spinor whose swap by
        // helicity below keeps the two states orthogonal, so spin sums hold.
        chi1 = real(1.0);
        chi2 = real(0.0);
    } else {
        const double pp3 = max_number(light_cone_plus(pp, pz, pt2), 0.0);
        chi1 = real(std::sqrt(pp3 * 0.5 / pp));
        if (pp3 == 0) {
            chi2 = real(static_cast<double>(-nh));
        } else {
            const double d = std::sqrt(2.0 * pp * pp3);
            chi2 = Component(nhd * px / d, py_term / d);
        }
    }
    const auto chi = [&](std::int64_t k) { return k == 1 ? chi1 : chi2; };
    if (!antiparticle) {
        out[0] = scale(b, chi(im));
        out[1] = scale(b, chi(ip));
        out[2] = scale(a, chi(im));
        out[3] = scale(a, chi(ip));
    } else {
        out[0] = scale(a, chi(im));
        out[1] = scale(a, chi(ip));
        out[2] = scale(b, chi(im));
        out[3] = scale(b, chi(ip));
    }
}

void weyl_spinor(const FourMomentum& p, std::int32_t helicity, std::int32_t chirality, bool antiparticle,
                 std::span<Component, kWeylComponents> out) noexcept {
    const bool unit_helicity = helicity == 1 || helicity == -1;
    if (!unit_helicity || (chirality != 1 && chirality != -1)) {
        out[0] = real(0.0);
        out[1] = real(0.0);
        return;
    }
    std::array<Component, kDiracComponents> full;
    // The massless form whatever the particle's mass: a zero mass selects it.
    dirac_spinor(p, helicity, 0.0, antiparticle, full);
    const std::size_t first = chirality == 1 ? 0 : 2;
    out[0] = full[first];
    out[1] = full[first + 1];
}

}  // namespace

void massive_vector_polarization(const FourMomentum& p, std::int32_t helicity, double mass,
                                 std::span<Component, kVectorComponents> out) noexcept {
    massive_vector(p[0], p[1], p[2], p[3], helicity, mass, out);
}

void massless_vector_polarization(const FourMomentum& p, std::int32_t helicity,
                                  std::span<Component, kVectorComponents> out) noexcept {
    massless_vector(p, helicity, out);
}

void weyl_particle_spinor(const FourMomentum& p, std::int32_t helicity, std::int32_t chirality,
                          std::span<Component, kWeylComponents> out) noexcept {
    weyl_spinor(p, helicity, chirality, false, out);
}

void weyl_antiparticle_spinor(const FourMomentum& p, std::int32_t helicity, std::int32_t chirality,
                              std::span<Component, kWeylComponents> out) noexcept {
    weyl_spinor(p, helicity, chirality, true, out);
}

void dirac_particle_spinor(const FourMomentum& p, std::int32_t helicity, double mass,
                           std::span<Component, kDiracComponents> out) noexcept {
    dirac_spinor(p, helicity, mass, false, out);
}

void dirac_antiparticle_spinor(const FourMomentum& p, std::int32_t helicity, double mass,
                               std::span<Component, kDiracComponents> out) noexcept {
    dirac_spinor(p, helicity, mass, true, out);
}

Status spin2_polarization_tensor(const FourMomentum& p, std::int32_t helicity, double mass,
                                 std::span<Component, kSpin2Components> out) {
    using Vector = std::array<Component, kVectorComponents>;
    if (mass != 0) {  // NaN counts as not zero
        if (helicity < -2 || helicity > 2)
            return fail_invalid_argument(fmt::format("unsupported massive spin-2 helicity {}", helicity));
        Vector plus, minus, zero;
        massive_vector_polarization(p, 1, mass, plus);
        massive_vector_polarization(p, -1, mass, minus);
        massive_vector_polarization(p, 0, mass, zero);
        for (std::size_t mu = 0; mu < 4; ++mu) {
            for (std::size_t nu = 0; nu < 4; ++nu) {
                Component t;
                switch (helicity) {
                    case 2: t = mul(plus[mu], plus[nu]); break;
                    case -2: t = mul(minus[mu], minus[nu]); break;
                    case 1: t = scale(kSpin2C2, add(mul(plus[mu], zero[nu]), mul(zero[mu], plus[nu]))); break;
                    case -1: t = scale(kSpin2C2, add(mul(minus[mu], zero[nu]), mul(zero[mu], minus[nu]))); break;
                    default: {
                        const Component mixed = add(mul(minus[mu], plus[nu]), mul(plus[mu], minus[nu]));
                        t = scale(kSpin2C6, add(scale(2.0, mul(zero[mu], zero[nu])), mixed));
                        break;
                    }
                }
                out[4 * mu + nu] = t;
            }
        }
        return {};
    }
    if (helicity != 2 && helicity != -2)
        return fail_invalid_argument("massless spin-2 sources only support helicities -2 and 2");
    Vector eps;
    massless_vector_polarization(p, helicity / 2, eps);
    for (std::size_t mu = 0; mu < 4; ++mu)
        for (std::size_t nu = 0; nu < 4; ++nu) out[4 * mu + nu] = mul(eps[mu], eps[nu]);
    return {};
}

}  // namespace corvesta::wavefunctions
