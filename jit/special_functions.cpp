// Error functions, sine and cosine integrals, hyperbolic sine and cosine
// integrals, Gamma and log Gamma, after the Cephes algorithms.

#include <cmath>
#include <limits>

#include "jit/builtins.hpp"
#include "jit/detail/cephes_tables.hpp"

namespace corvesta::jit {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEuler = 0.5772156649015329;
constexpr double kPiOver2 = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;
constexpr double kSqrtTwoPi = 2.5066282746310007;
constexpr double kLogPi = 1.1447298858494002;
constexpr double kLogSqrtTwoPi = 0.9189385332046728;
constexpr double kMaxLog = 709.782712893384;
constexpr double kMaxGamma = 171.6243769563027;
constexpr double kMaxStirling = 143.01608;
constexpr double kMaxLgam = 2.556348e305;
constexpr double kMachineEpsilon = 0x1p-53;

// c[0] x^N + ... + c[N], N = size - 1.
template <std::size_t N>
double polevl(double x, const double (&c)[N]) {
    double a = c[0];
    for (std::size_t i = 1; i < N; ++i) a = a * x + c[i];
    return a;
}

// x^N + c[0] x^(N-1) + ... + c[N-1], N = size (the leading 1 is implied).
template <std::size_t N>
double p1evl(double x, const double (&c)[N]) {
    double a = x + c[0];
    for (std::size_t i = 1; i < N; ++i) a = a * x + c[i];
    return a;
}

// Chebyshev series by the Clenshaw recurrence.
template <std::size_t N>
double chbevl(double x, const double (&c)[N]) {
    double b0 = 0.0, b1 = 0.0, b2 = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        b2 = b1;
        b1 = b0;
        b0 = x * b1 - b2 + c[i];
    }
    return 0.5 * (b0 - b2);
}

// exp(-x^2) without the loss that rounding x^2 first would cost: x is split
// into a multiple m of 1/128 and a remainder f, m^2 is exact, and the small
// rest 2mf + f^2 carries only its own rounding.
double exp_minus_square(double x) {
    x = std::fabs(x);
    const double m = 0.0078125 * std::floor(128.0 * x + 0.5);
    const double f = x - m;
    const double u = m * m;
    const double u1 = 2.0 * m * f + f * f;
    return std::exp(-u) * std::exp(-u1);
}

double stirf(double x) {
    if (x >= kMaxGamma) return kInf;
    double w = 1.0 / x;
    w = 1.0 + w * polevl(w, cephes::gamma_STIR);
    double y = std::exp(x);
    if (x > kMaxStirling) {
        const double v = std::pow(x, 0.5 * x - 0.25);
        y = v * (v / y);
    } else {
        y = std::pow(x, x - 0.5) / y;
    }
    return kSqrtTwoPi * y * w;
}

// The asymptotic hypergeometric series 3F0(a1, a2, a3; ; q) of the large-x
// hyperbolic integrals; NaN when it has not converged.
double hyp3f0(double a1, double a2, double a3, double q) {
    const double m = std::pow(q, -1.0 / 3.0);
    const int max_iter = m < 50.0 ? static_cast<int>(m) : 50;
    double term = 1.0, sum = 1.0;
    for (int n = 0; n < max_iter; ++n) {
        term *= (a1 + n) * (a2 + n) * (a3 + n) * q / (n + 1);
        sum += term;
        if (std::fabs(term) < 1e-13 * std::fabs(sum) || term == 0.0) break;
    }
    if (std::fabs(term) > 1e-13 * std::fabs(sum)) return kNan;
    return sum;
}

}  // namespace

double special_erfc(double a) noexcept {
    if (std::isnan(a)) return kNan;
    const double x = std::fabs(a);
    if (x < 1.0) return 1.0 - special_erf(a);
    if (-a * a < -kMaxLog) return a < 0 ? 2.0 : 0.0;
    const double z = exp_minus_square(a);
    double p, q;
    if (x < 8.0) {
        p = polevl(x, cephes::erfc_P);
        q = p1evl(x, cephes::erfc_Q);
    } else {
        p = polevl(x, cephes::erfc_R);
        q = p1evl(x, cephes::erfc_S);
    }
    double y = (z * p) / q;
    if (a < 0) y = 2.0 - y;
    if (y == 0.0) return a < 0 ? 2.0 : 0.0;
    return y;
}

double special_erf(double x) noexcept {
    if (std::isnan(x)) return kNan;
    if (x > 1.0) return 1.0 - special_erfc(x);
    if (x < -1.0) return -(1.0 - special_erfc(-x));
    const double z = x * x;
    return x * polevl(z, cephes::erf_T) / p1evl(z, cephes::erf_U);
}

SiCi special_sici(double x) noexcept {
    if (x == 0.0) return {0.0, -kInf};
    const bool negative = x < 0;
    const double t = std::fabs(x);
    if (t > 1e9) {
        if (std::isinf(t)) return {negative ? -kPiOver2 : kPiOver2, negative ? kNan : 0.0};
        const double si = kPiOver2 - std::cos(t) / t;
        return {negative ? -si : si, std::sin(t) / t};
    }
    if (t > 4.0) {
        const double s = std::sin(t), c = std::cos(t);
        const double z = 1.0 / (t * t);
        double f, g;
        if (t < 8.0) {
            f = polevl(z, cephes::sici_FN4) / (t * p1evl(z, cephes::sici_FD4));
            g = z * polevl(z, cephes::sici_GN4) / p1evl(z, cephes::sici_GD4);
        } else {
            f = polevl(z, cephes::sici_FN8) / (t * p1evl(z, cephes::sici_FD8));
            g = z * polevl(z, cephes::sici_GN8) / p1evl(z, cephes::sici_GD8);
        }
        const double si = kPiOver2 - f * c - g * s;
        return {negative ? -si : si, f * s - g * c};
    }
    const double z = t * t;
    const double si = t * polevl(z, cephes::sici_SN) / polevl(z, cephes::sici_SD);
    const double c = z * polevl(z, cephes::sici_CN) / polevl(z, cephes::sici_CD);
    return {negative ? -si : si, kEuler + std::log(t) + c};
}

ShiChi special_shichi(double x) noexcept {
    if (x == 0.0) return {0.0, -kInf};
    const bool negative = x < 0;
    const double t = std::fabs(x);
    double shi, chi;
    if (t < 8.0) {
        const double z = t * t;
        double a = 1.0, s = 1.0, c = 0.0, k = 2.0;
        do {
            a *= z / k;
            c += a / k;
            k += 1.0;
            a /= k;
            s += a / k;
            k += 1.0;
        } while (std::fabs(a / s) > kMachineEpsilon);
        shi = s * t;
        chi = kEuler + std::log(t) + c;
    } else if (t <= 88.0) {
        const double k = std::exp(t) / t;
        double s, c;
        if (t < 18.0) {
            const double u = (576.0 / t - 52.0) / 10.0;
            s = k * chbevl(u, cephes::shichi_S1);
            c = k * chbevl(u, cephes::shichi_C1);
        } else {
            const double u = (6336.0 / t - 212.0) / 70.0;
            s = k * chbevl(u, cephes::shichi_S2);
            c = k * chbevl(u, cephes::shichi_C2);
        }
        // The Chebyshev series give Chi less Euler's constant and log t, as
        // the power series does.
        shi = s;
        chi = kEuler + std::log(t) + c;
    } else if (t > 1000.0) {
        shi = kInf;
        chi = kInf;
    } else {
        const double q = 4.0 / (t * t);
        const double a = hyp3f0(0.5, 1.0, 1.0, q);
        const double b = hyp3f0(1.0, 1.0, 1.5, q);
        if (t < 700.0) {
            shi = std::cosh(t) / t * a + std::sinh(t) / (t * t) * b;
            chi = std::sinh(t) / t * a + std::cosh(t) / (t * t) * b;
        } else {
            // cosh t and sinh t overflow from t = 710.5 on, while cosh t / t
            // stays finite up to t = 716.6; there both equal e^t / 2 to far
            // within one rounding, formed as a product of two halves.
            const double e = std::exp(0.5 * t);
            const double h = 0.5 * e / t * e;  // cosh t / t = sinh t / t
            shi = h * a + h / t * b;
            chi = h * a + h / t * b;
        }
    }
    return {negative ? -shi : shi, chi};
}

double special_gamma(double x) noexcept {
    if (std::isnan(x)) return x;
    if (std::isinf(x)) return x > 0 ? kInf : kNan;
    const double q = std::fabs(x);
    if (q > 33.0) {
        if (x > 0) return stirf(x);
        double p = std::floor(q);
        if (p == q) return kNan;
        const double sign = std::fmod(p, 2.0) != 0.0 ? 1.0 : -1.0;
        double d = q - p;
        if (d > 0.5) d = q - (p + 1.0);
        const double z = q * std::sin(kPi * d);
        if (z == 0.0) return sign * kInf;
        return sign * (kPi / (std::fabs(z) * stirf(q)));
    }
    double z = 1.0;
    while (x >= 3.0) {
        x -= 1.0;
        z *= x;
    }
    while (x < 0.0) {
        if (x > -1e-9) return z / ((1.0 + kEuler * x) * x);
        z /= x;
        x += 1.0;
    }
    while (x < 2.0) {
        if (x < 1e-9) {
            if (x == 0.0) return kNan;
            return z / ((1.0 + kEuler * x) * x);
        }
        z /= x;
        x += 1.0;
    }
    if (x == 2.0) return z;
    x -= 2.0;
    return z * polevl(x, cephes::gamma_P) / polevl(x, cephes::gamma_Q);
}

double special_lgam(double x) noexcept {
    if (std::isnan(x) || std::isinf(x)) return x;
    if (x < -34.0) {
        const double q = -x;
        const double w = special_lgam(q);
        const double p = std::floor(q);
        if (p == q) return kInf;
        double d = q - p;
        if (d > 0.5) d = (p + 1.0) - q;  // the distance to the nearer integer, positive
        const double z = q * std::sin(kPi * d);
        if (z == 0.0) return kInf;
        return kLogPi - std::log(z) - w;
    }
    if (x < 13.0) {
        // Below 2^-1000 the product z would overflow at z /= u; there
        // log |Gamma(x)| = -log |x| - Euler x + O(x^2), and the rest is far
        // below one rounding of -log |x|. Zero still gives +inf.
        if (std::fabs(x) < 0x1p-1000) return -std::log(std::fabs(x));
        double z = 1.0, u = x;
        while (u >= 3.0) {
            u -= 1.0;
            z *= u;
        }
        while (u < 2.0) {
            if (u == 0.0) return kInf;
            z /= u;
            u += 1.0;
        }
        z = std::fabs(z);
        if (u == 2.0) return std::log(z);
        const double t = u - 2.0;
        return std::log(z) + t * polevl(t, cephes::lgam_B) / p1evl(t, cephes::lgam_C);
    }
    if (x > kMaxLgam) return kInf;
    double q = (x - 0.5) * std::log(x) - x + kLogSqrtTwoPi;
    if (x > 1e8) return q;
    const double p = 1.0 / (x * x);
    if (x >= 1000.0)
        q += ((7.9365079365079365079365e-4 * p - 2.7777777777777777777778e-3) * p + 0.0833333333333333333333) / x;
    else q += polevl(p, cephes::lgam_A) / x;
    return q;
}

}  // namespace corvesta::jit
