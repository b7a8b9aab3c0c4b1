// The mathematical built-ins by name: thin wrappers over the C math library
// and the special functions of special_functions.cpp, each in one of the
// calling forms of FuncKind.

#include "jit/builtins.hpp"

#include <cmath>
#include <complex>
#include <random>

#include <fmt/format.h>

#include "jit/defuns.hpp"

namespace corvesta::jit {

namespace {

using cplx = std::complex<double>;
// cos(pi/6) and sin(pi/3) are both half of this, which gives c_cbrt its roots on the axes without
// calling cos or sin.
constexpr double kSqrt3 = 1.7320508075688772;

// A new thread's generator seed: one draw of the platform's random device.
// The built-ins below run inside generated code, where nothing can unwind,
// so a device that cannot be opened or read (it throws) must not end the
// process: the generator's own default seed (5489) stands in, and that
// thread's values then repeat from run to run.
std::uint_fast64_t random_seed() noexcept {
    try {
        return std::random_device{}();
    } catch (...) {
        return std::mt19937_64::default_seed;
    }
}

// 53 random bits scaled into [0, 1), from a per-thread generator.
double uniform_random() noexcept {
    // One engine a thread, seeded on that thread's first call, so draws need no lock and threads
    // do not share a sequence position.
    thread_local std::mt19937_64 engine{random_seed()};
    // The shift keeps the top 53 of 64 bits, as many as a double holds exactly. The largest result
    // is (2^53 - 1) / 2^53, so 1.0 itself is never returned.
    return static_cast<double>(engine() >> 11) * 0x1p-53;
}

double r_sin(double x) { return std::sin(x); }
double r_cos(double x) { return std::cos(x); }
double r_tan(double x) { return std::tan(x); }
// The reciprocal forms rely on IEEE division at their poles: csc(0.0) is +infinity and csc(-0.0)
// is -infinity, with no test for zero.
double r_csc(double x) { return 1.0 / std::sin(x); }
double r_sec(double x) { return 1.0 / std::cos(x); }
double r_cot(double x) { return 1.0 / std::tan(x); }
double r_sinh(double x) { return std::sinh(x); }
double r_cosh(double x) { return std::cosh(x); }
double r_tanh(double x) { return std::tanh(x); }
// Once sinh overflows to an infinity the quotient is a zero of the same sign, which is the right
// limit.
double r_csch(double x) { return 1.0 / std::sinh(x); }
double r_sech(double x) { return 1.0 / std::cosh(x); }
double r_coth(double x) { return 1.0 / std::tanh(x); }
double r_asin(double x) { return std::asin(x); }
double r_acos(double x) { return std::acos(x); }
double r_atan(double x) { return std::atan(x); }
double r_asinh(double x) { return std::asinh(x); }
double r_acosh(double x) { return std::acosh(x); }
// 0.5 log1p(2x / (1 - x)) on |x|, the sign put back after: for x near -1
// the argument of log1p nears -1, where it magnifies its own rounding
// hundreds of times.
double r_atanh(double x) { return std::copysign(0.5 * std::log1p(2.0 * std::fabs(x) / (1.0 - std::fabs(x))), x); }
double r_exp(double x) { return std::exp(x); }
double r_exp2(double x) { return std::exp2(x); }
double r_expm1(double x) { return std::expm1(x); }
double r_ln(double x) { return std::log(x); }
double r_log10(double x) { return std::log10(x); }
double r_log2(double x) { return std::log2(x); }
double r_log1p(double x) { return std::log1p(x); }
double r_cbrt(double x) { return std::cbrt(x); }
// The test keeps 0/0 from giving NaN, and -0.0 passes it too. There is no factor of pi: the first
// zero is at x = pi, not at 1.
double r_sinc(double x) { return x == 0.0 ? 1.0 : std::sin(x) / x; }
double r_arg(double) { return 0.0; }
// The argument is a scale: x = 10 spreads the draw over 0 to 10. Each call advances the thread's
// generator, so two calls with the same x must not be merged into one.
double r_random(double x) { return x * uniform_random(); }
double r_erf(double x) { return special_erf(x); }
double r_erfc(double x) { return special_erfc(x); }
double r_si(double x) { return special_sici(x).si; }
double r_ci(double x) { return special_sici(x).ci; }
double r_shi(double x) { return special_shichi(x).shi; }
double r_chi(double x) { return special_shichi(x).chi; }
double r_gamma(double x) { return special_gamma(x); }
double r_loggamma(double x) { return special_lgam(x); }

double r_power(double a, double b) { return std::pow(a, b); }
// The ordinate comes first: (1, 0) gives pi/2 and (0, 1) gives 0.
double r_atan2(double a, double b) { return std::atan2(a, b); }

SinCosResult r_sin_cos(double x) {
    double s = 0.0, c = 0.0;
    ::sincos(x, &s, &c);
    return {s, c};
}

// The complex result layout: real part in out[0], imaginary part in out[1]. The value arrives as a
// finished copy, so `out` may be the array the operands were read from, as in c_power.
void put(double* out, cplx w) {
    out[0] = w.real();
    out[1] = w.imag();
}

// 1 / w as conj(w) / |w|^2.
cplx reciprocal(cplx w) {
    // For w = 3 + 4i, n is 25 and the result is 0.12 - 0.16i. For w = 0 both parts are 0/0, so a
    // pole gives NaN here, where the real reciprocals give an infinity.
    const double n = w.real() * w.real() + w.imag() * w.imag();
    return {w.real() / n, -w.imag() / n};
}

// e^a (cos b + i sin b). The tests ahead of the formula take the inputs where it would multiply an
// infinity by zero, or where a NaN would spread into a part that has a known value.
cplx complex_exp(double a, double b) {
    if (std::isinf(a) && a > 0) {
        // With b = 0 the formula would compute infinity * sin(0), a NaN; returning b itself also
        // keeps the sign of a zero.
        if (b == 0.0 || std::isnan(b)) return {a, b};
        if (std::isinf(b)) return {a, std::numeric_limits<double>::quiet_NaN()};
    }
    // The modulus is zero whatever the angle, but 0 * NaN would be NaN. c_power depends on this
    // for a zero base: 0^2 arrives here as (-infinity, NaN) and must give 0.
    if (std::isinf(a) && a < 0 && (std::isinf(b) || std::isnan(b))) return {0.0, 0.0};
    // An argument on the real axis keeps its zero imaginary part even when the real part is NaN.
    if (std::isnan(a) && b == 0.0) return {a, b};
    double s = 0.0, c = 0.0;
    ::sincos(b, &s, &c);
    const double e = std::exp(a);
    return {e * c, e * s};
}

void c_sin(double* o, double a, double b) { put(o, std::sin(cplx(a, b))); }
void c_cos(double* o, double a, double b) { put(o, std::cos(cplx(a, b))); }
void c_tan(double* o, double a, double b) { put(o, std::tan(cplx(a, b))); }
void c_csc(double* o, double a, double b) { put(o, reciprocal(std::sin(cplx(a, b)))); }
void c_sec(double* o, double a, double b) { put(o, reciprocal(std::cos(cplx(a, b)))); }
void c_cot(double* o, double a, double b) { put(o, reciprocal(std::tan(cplx(a, b)))); }
void c_sinh(double* o, double a, double b) { put(o, std::sinh(cplx(a, b))); }
void c_cosh(double* o, double a, double b) { put(o, std::cosh(cplx(a, b))); }
void c_tanh(double* o, double a, double b) { put(o, std::tanh(cplx(a, b))); }
void c_coth(double* o, double a, double b) { put(o, reciprocal(std::tanh(cplx(a, b)))); }
// sech and csch as the reciprocals of ccosh and csinh. The square root of
// 1 - tanh^2 z that could stand for sech z is the principal one, so it has
// the wrong sign wherever Re sech z < 0 (|Im z| beyond pi/2, for a start).
void c_sech(double* o, double a, double b) { put(o, reciprocal(std::cosh(cplx(a, b)))); }
void c_csch(double* o, double a, double b) { put(o, reciprocal(std::sinh(cplx(a, b)))); }
void c_asin(double* o, double a, double b) { put(o, std::asin(cplx(a, b))); }
// For the inverse functions the sign of a zero part picks the side of a branch cut: acos(2 + 0i)
// has imaginary part -1.317, acos(2 - 0i) has +1.317.
void c_acos(double* o, double a, double b) { put(o, std::acos(cplx(a, b))); }
void c_atan(double* o, double a, double b) { put(o, std::atan(cplx(a, b))); }
void c_asinh(double* o, double a, double b) { put(o, std::asinh(cplx(a, b))); }
void c_acosh(double* o, double a, double b) { put(o, std::acosh(cplx(a, b))); }
void c_atanh(double* o, double a, double b) { put(o, std::atanh(cplx(a, b))); }
void c_exp(double* o, double a, double b) { put(o, complex_exp(a, b)); }
// hypot avoids the overflow of a*a + b*b: (3e200, 4e200) has modulus 5e200. The imaginary part
// lies in [-pi, pi], and on the negative real axis the sign of a zero b decides between pi and
// -pi.
void c_ln(double* o, double a, double b) { put(o, {std::log(std::hypot(a, b)), std::atan2(b, a)}); }
void c_arg(double* o, double a, double b) { put(o, {std::atan2(b, a), 0.0}); }
// The principal root, not the real one: -8 gives 1 + 1.732i, while r_cbrt(-8) is -2. The two axes
// are handled apart so that their results skip the rounding of atan2, cos and sin.
void c_cbrt(double* o, double a, double b) {
    if (b == 0.0 && !std::signbit(a)) return put(o, {std::cbrt(a), b});
    if (b == 0.0) {
        // The angle pi becomes pi/3, with cosine 1/2 and sine sqrt(3)/2. For a = -8, m is 1; a b
        // of -0.0 selects the conjugate root.
        const double m = std::cbrt(-a) / 2.0;
        return put(o, {m, std::copysign(kSqrt3 * m, b)});
    }
    if (a == 0.0) {
        // The angle pi/2 becomes pi/6, which swaps the two factors: 8i gives 1.732 + i.
        const double m = std::cbrt(std::fabs(b)) / 2.0;
        return put(o, {kSqrt3 * m, std::copysign(m, b)});
    }
    const double r = std::cbrt(std::hypot(a, b));
    // A third of an angle in [-pi, pi] stays within pi/3 of zero, so the real part is not
    // negative. For -2 + 2i, r is sqrt(2) and theta is pi/4, giving 1 + i.
    const double theta = std::atan2(b, a) / 3.0;
    put(o, {r * std::cos(theta), r * std::sin(theta)});
}
void c_sinc(double* o, double a, double b) {
    if (a == 0.0 && b == 0.0) return put(o, {1.0, 0.0});
    // sin z = sin a cosh b + i cos a sinh b, then division by z as a product with conj(z) / |z|^2.
    // For z = i: sr = 0, si = 1.1752, n = 1, and the result is 1.1752.
    const double sr = std::sin(a) * std::cosh(b);
    const double si = std::cos(a) * std::sinh(b);
    const double n = a * a + b * b;
    put(o, {(a * sr + b * si) / n, (a * si - b * sr) / n});
}
void c_random(double* o, double a, double b) {
    // Named variables fix the order of the two draws, which constructor arguments would leave
    // open. The product is a complex one: (1, 0) returns (r1, r2), and (0, 1) returns (-r2, r1).
    const double r1 = uniform_random();
    const double r2 = uniform_random();
    put(o, cplx(a, b) * cplx(r1, r2));
}

// z^w with z = (a, b) and w in io[0], io[1]; the result replaces w.
void c_power(double* io, double a, double b) {
    // Copied first, because put overwrites the exponent in the same array.
    const double c = io[0], d = io[1];
    // Anything to the power 0 is 1, 0^0 included; for a zero base the formula below would multiply
    // 0 by log 0 = -infinity and get NaN.
    if (c == 0.0 && d == 0.0) return put(io, {1.0, 0.0});
    const double lr = std::log(std::hypot(a, b));
    const double theta = std::atan2(b, a);
    // exp(w ln z), with (c + di)(lr + i theta) multiplied out. For i^2, lr = 0 and theta = pi/2,
    // so the exponent is i pi and the result is -1 up to rounding.
    put(io, complex_exp(c * lr - d * theta, d * lr + c * theta));
}

// `kind` is the only record of the signature behind `entry`, so a caller must choose its calling
// form from it.
struct Builtin {
    std::string_view name;
    FuncKind kind;
    std::uintptr_t entry;
};

template <class F>
std::uintptr_t address(F* f) {
    // The cast drops the function's type, so the compiler cannot notice a table row whose kind
    // does not fit its function; the call would then pass its arguments wrongly.
    return reinterpret_cast<std::uintptr_t>(f);
}

// Names must stay unique, since the lookup stops at the first match. "ln" is the natural logarithm
// and the real "log" is the base-ten one.
const Builtin kBuiltins[] = {
    {"sin", FuncKind::Real1, address(r_sin)},
    {"cos", FuncKind::Real1, address(r_cos)},
    {"tan", FuncKind::Real1, address(r_tan)},
    {"csc", FuncKind::Real1, address(r_csc)},
    {"sec", FuncKind::Real1, address(r_sec)},
    {"cot", FuncKind::Real1, address(r_cot)},
    {"sinh", FuncKind::Real1, address(r_sinh)},
    {"cosh", FuncKind::Real1, address(r_cosh)},
    {"tanh", FuncKind::Real1, address(r_tanh)},
    {"csch", FuncKind::Real1, address(r_csch)},
    {"sech", FuncKind::Real1, address(r_sech)},
    {"coth", FuncKind::Real1, address(r_coth)},
    {"arcsin", FuncKind::Real1, address(r_asin)},
    {"arccos", FuncKind::Real1, address(r_acos)},
    {"arctan", FuncKind::Real1, address(r_atan)},
    {"arcsinh", FuncKind::Real1, address(r_asinh)},
    {"arccosh", FuncKind::Real1, address(r_acosh)},
    {"arctanh", FuncKind::Real1, address(r_atanh)},
    {"exp", FuncKind::Real1, address(r_exp)},
    {"exp2", FuncKind::Real1, address(r_exp2)},
    {"expm1", FuncKind::Real1, address(r_expm1)},
    {"ln", FuncKind::Real1, address(r_ln)},
    {"log", FuncKind::Real1, address(r_log10)},
    {"log2", FuncKind::Real1, address(r_log2)},
    {"log1p", FuncKind::Real1, address(r_log1p)},
    {"cbrt", FuncKind::Real1, address(r_cbrt)},
    {"sinc", FuncKind::Real1, address(r_sinc)},
    {"arg", FuncKind::Real1, address(r_arg)},
    {"random", FuncKind::Real1, address(r_random)},
    {"erf", FuncKind::Real1, address(r_erf)},
    {"erfc", FuncKind::Real1, address(r_erfc)},
    {"Si", FuncKind::Real1, address(r_si)},
    {"Ci", FuncKind::Real1, address(r_ci)},
    {"Shi", FuncKind::Real1, address(r_shi)},
    {"Chi", FuncKind::Real1, address(r_chi)},
    {"gamma", FuncKind::Real1, address(r_gamma)},
    {"loggamma", FuncKind::Real1, address(r_loggamma)},
    {"power", FuncKind::Real2, address(r_power)},
    {"atan2", FuncKind::Real2, address(r_atan2)},
    {"sin_cos", FuncKind::RealPair, address(r_sin_cos)},
    {"cplx_sin", FuncKind::Complex1, address(c_sin)},
    {"cplx_cos", FuncKind::Complex1, address(c_cos)},
    {"cplx_tan", FuncKind::Complex1, address(c_tan)},
    {"cplx_csc", FuncKind::Complex1, address(c_csc)},
    {"cplx_sec", FuncKind::Complex1, address(c_sec)},
    {"cplx_cot", FuncKind::Complex1, address(c_cot)},
    {"cplx_sinh", FuncKind::Complex1, address(c_sinh)},
    {"cplx_cosh", FuncKind::Complex1, address(c_cosh)},
    {"cplx_tanh", FuncKind::Complex1, address(c_tanh)},
    {"cplx_coth", FuncKind::Complex1, address(c_coth)},
    {"cplx_sech", FuncKind::Complex1, address(c_sech)},
    {"cplx_csch", FuncKind::Complex1, address(c_csch)},
    {"cplx_arcsin", FuncKind::Complex1, address(c_asin)},
    {"cplx_arccos", FuncKind::Complex1, address(c_acos)},
    {"cplx_arctan", FuncKind::Complex1, address(c_atan)},
    {"cplx_arcsinh", FuncKind::Complex1, address(c_asinh)},
    {"cplx_arccosh", FuncKind::Complex1, address(c_acosh)},
    {"cplx_arctanh", FuncKind::Complex1, address(c_atanh)},
    {"cplx_exp", FuncKind::Complex1, address(c_exp)},
    {"cplx_ln", FuncKind::Complex1, address(c_ln)},
    {"cplx_log", FuncKind::Complex1, address(c_ln)},
    {"cplx_arg", FuncKind::Complex1, address(c_arg)},
    {"cplx_cbrt", FuncKind::Complex1, address(c_cbrt)},
    {"cplx_sinc", FuncKind::Complex1, address(c_sinc)},
    {"cplx_random", FuncKind::Complex1, address(c_random)},
    {"cplx_power", FuncKind::Complex2, address(c_power)},
};

}  // namespace

// A linear scan for an exact, case-sensitive match: "Si" is found, "si" is not.
Result<Func> find_math_builtin(std::string_view name) {
    for (const Builtin& b : kBuiltins) {
        if (b.name.size() == name.size() && b.name == name) {
            Func f;
            f.kind = b.kind;
            f.entry = b.entry;
            return f;
        }
    }
    // An unknown or empty name comes back as an error value that quotes it, which the caller has
    // to check before using the entry.
    return fail_invalid_argument(fmt::format("op_code {} is not found or is not supported", name));
}

}  // namespace corvesta::jit
