// The mathematical built-ins against mpmath (the table of
// math_reference.inc, written by tests/support/jit/generate_math_reference.py)
// and their edge values.

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jit/builtins.hpp"
#include "jit/defuns.hpp"

namespace corvesta::jit {
namespace {

// A row is run through call1, which looks the built-in up by name and passes x. kSpecialReference
// and kElementaryReference are read through these fields but judged by different bounds.
struct MathReference {
    const char* name;
    double x;
    double expected;
};
// Serves two signatures: for a Real2 built-in, a and b are its two arguments and only expected_re
// is checked; for a Complex1 built-in they are the real and imaginary parts of one argument.
struct MathReference2 {
    const char* name;
    double a;
    double b;
    double expected_re;
    double expected_im;
};

#include "tests/jit/math_reference.inc"

constexpr double kInf = std::numeric_limits<double>::infinity();

// The entry is an address without a signature, so kind is what says that the cast to Real1Fn fits.
// The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
double call1(const char* name, double x) {
    const Func f = find_math_builtin(name).value();
    EXPECT_EQ(f.kind, FuncKind::Real1) << name;
    return reinterpret_cast<Real1Fn>(f.entry)(x);
}

// Distance in units in the last place of the reference.
double ulps(double got, double ref) {
    // Needed for an infinite reference: the spacing below would be inf - inf, which is NaN, and a
    // correct result would fail.
    if (got == ref) return 0.0;
    // Spacing on the side away from zero. For ref = 1.0 it is 2^-52, so got = 1 + 2^-51 counts as
    // 2 units. A NaN result stays NaN and fails the callers' EXPECT_LE.
    const double ulp = std::nextafter(std::fabs(ref), kInf) - std::fabs(ref);
    return std::fabs(got - ref) / ulp;
}

TEST(MathBuiltins, SpecialFunctionsAgreeWithMpmath) {
    for (const auto& r : kSpecialReference) {
        SCOPED_TRACE(std::string(r.name) + "(" + std::to_string(r.x) + ")");
        const double got = call1(r.name, r.x);
        // The difference of two equal infinities is NaN, so these rows are compared directly,
        // which checks the sign too.
        if (std::isinf(r.expected)) {
            EXPECT_EQ(got, r.expected);
            continue;
        }
        // 1e-14 relative, or 1e-15 absolute near the functions' zeros.
        const double bound = std::max(1e-14 * std::fabs(r.expected), 1e-15);
        // The two bounds meet at |expected| = 0.1: a reference of 0.5 allows 5e-15, while 0.01
        // would allow only 1e-16 and gets 1e-15 instead.
        EXPECT_LE(std::fabs(got - r.expected), bound) << std::hexfloat << got << " vs " << r.expected;
    }
}

TEST(MathBuiltins, ElementaryFunctionsWithinFourUlp) {
    for (const auto& r : kElementaryReference) {
        SCOPED_TRACE(std::string(r.name) + "(" + std::to_string(r.x) + ")");
        EXPECT_LE(ulps(call1(r.name, r.x), r.expected), 4.0);
    }
    for (const auto& r : kBinaryReference) {
        SCOPED_TRACE(std::string(r.name) + "(" + std::to_string(r.a) + ", " + std::to_string(r.b) + ")");
        const Func f = find_math_builtin(r.name).value();
        // The kind found by the lookup, not the table, decides how the row is called.
        if (f.kind == FuncKind::Real2) {
            EXPECT_LE(ulps(reinterpret_cast<Real2Fn>(f.entry)(r.a, r.b), r.expected_re), 4.0);
        } else {
            ASSERT_EQ(f.kind, FuncKind::Complex1);
            double out[2];
            reinterpret_cast<Complex1Fn>(f.entry)(out, r.a, r.b);
            // Componentwise within four units of the larger component.
            const double scale = std::max(std::fabs(r.expected_re), std::fabs(r.expected_im));
            // One unit serves both parts. With an expected 1 + 1e-17i, the imaginary part may be
            // off by 4 * 2^-52, many times its own size, because it is measured against the 1.
            const double ulp = std::nextafter(scale, kInf) - scale;
            EXPECT_LE(std::fabs(out[0] - r.expected_re), 4 * ulp) << out[0] << " vs " << r.expected_re;
            EXPECT_LE(std::fabs(out[1] - r.expected_im), 4 * ulp) << out[1] << " vs " << r.expected_im;
        }
    }
}

TEST(MathBuiltins, EdgeValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double x;
        double expected;  // NaN: expect NaN
    };
    // The rows fix conventions as well as limits: log is decimal (100 gives 2) while ln is
    // natural, and arg of a negative real is 0 where cplx_arg gives pi. Overflow has to end in
    // infinity: gamma(172) is 171!, about 1.2e309, and loggamma(3e305) is about 2.1e308, both
    // above the largest double.
    const Case cases[] = {
        {"sinc", 0.0, 1.0},       {"arg", -2.0, 0.0},        {"log", 100.0, 2.0},       {"ln", M_E, 1.0},
        {"erfc", 30.0, 0.0},      {"erfc", -30.0, 2.0},      {"erf", nan, nan},         {"erfc", nan, nan},
        {"Si", -kInf, -M_PI_2},   {"Si", kInf, M_PI_2},      {"Ci", -kInf, nan},        {"Ci", kInf, 0.0},
        {"Ci", 0.0, -kInf},       {"Si", 0.0, 0.0},          {"Shi", 2000.0, kInf},     {"Chi", 2000.0, kInf},
        {"Shi", -2000.0, -kInf},  {"Chi", 0.0, -kInf},       {"gamma", -3.0, nan},      {"gamma", 172.0, kInf},
        {"gamma", 5.0, 24.0},     {"gamma", -40.0, nan},     {"gamma", 0.0, nan},       {"gamma", kInf, kInf},
        {"gamma", -kInf, nan},    {"loggamma", 0.0, kInf},   {"loggamma", -40.0, kInf}, {"loggamma", -2.0, kInf},
        {"loggamma", kInf, kInf}, {"loggamma", 3e305, kInf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "(" + std::to_string(c.x) + ")");
        const double got = call1(c.name, c.x);
        // NaN compares unequal to itself, so EXPECT_EQ could not accept it.
        if (std::isnan(c.expected)) EXPECT_TRUE(std::isnan(got)) << got;
        else EXPECT_EQ(got, c.expected);
    }
    // gamma(-40.5) is tiny and negative (p = 40 is even).
    const double g = call1("gamma", -40.5);
    // By the reflection formula the value is -pi / gamma(41.5), about -6e-49. An underflow to -0.0
    // would fail here, since -0.0 is not less than 0.
    EXPECT_LT(g, 0.0);
    EXPECT_GT(g, -1e-40);
    // The random built-ins scale a uniform value in [0, 1).
    for (int i = 0; i < 100; ++i) {
        const double r = call1("random", 3.0);
        EXPECT_GE(r, 0.0);
        EXPECT_LT(r, 3.0);
    }
}

TEST(MathBuiltins, ComplexEdgeValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A Complex1 entry writes its result through the first pointer, real part first. Returning an
    // array lets one EXPECT_EQ check both parts.
    auto c1 = [](const char* name, double a, double b) {
        const Func f = find_math_builtin(name).value();
        EXPECT_EQ(f.kind, FuncKind::Complex1);
        std::array<double, 2> out{};
        reinterpret_cast<Complex1Fn>(f.entry)(out.data(), a, b);
        return out;
    };
    using P = std::array<double, 2>;
    EXPECT_EQ(c1("cplx_sinc", 0.0, 0.0), (P{1.0, 0.0}));
    EXPECT_EQ(c1("cplx_arg", -2.0, 0.0), (P{M_PI, 0.0}));
    // The principal root is wanted, not the real root -2: -8 has the angle pi, so the root is 2 at
    // the angle pi/3, which is 1 + sqrt(3)i. The sign of a zero imaginary part picks the side of
    // the branch cut, so -0.0 gives the conjugate.
    EXPECT_EQ(c1("cplx_cbrt", -8.0, 0.0), (P{1.0, 1.7320508075688772}));
    EXPECT_EQ(c1("cplx_cbrt", -8.0, -0.0), (P{1.0, -1.7320508075688772}));
    EXPECT_EQ(c1("cplx_cbrt", 8.0, 0.0), (P{2.0, 0.0}));
    EXPECT_EQ(c1("cplx_cbrt", 0.0, 8.0), (P{1.7320508075688772, 1.0}));
    // Multiplying out inf * sin(0) would give NaN for the imaginary part, so infinite arguments
    // need their own handling. The same holds for -inf with a NaN angle, where the zero magnitude
    // wins.
    EXPECT_EQ(c1("cplx_exp", kInf, 0.0), (P{kInf, 0.0}));
    EXPECT_EQ(c1("cplx_exp", -kInf, nan), (P{0.0, 0.0}));
    const P inf_inf = c1("cplx_exp", kInf, kInf);
    EXPECT_EQ(inf_inf[0], kInf);
    EXPECT_TRUE(std::isnan(inf_inf[1]));

    const Func power = find_math_builtin("cplx_power").value();
    ASSERT_EQ(power.kind, FuncKind::Complex2);
    for (const P z : {P{0.0, 0.0}, P{3.0, -2.0}}) {
        // io is both input and output: it goes in as zero and has to come back as 1 + 0i, for z =
        // 0 as well.
        double io[2] = {0.0, 0.0};
        reinterpret_cast<Complex2Fn>(power.entry)(io, z[0], z[1]);
        EXPECT_EQ(io[0], 1.0);
        EXPECT_EQ(io[1], 0.0);
    }
    const Func sc = find_math_builtin("sin_cos").value();
    ASSERT_EQ(sc.kind, FuncKind::RealPair);
    const SinCosResult r = reinterpret_cast<RealPairFn>(sc.entry)(0.0);
    EXPECT_EQ(r.first, 0.0);
    EXPECT_EQ(r.second, 1.0);
}

TEST(MathBuiltins, Lookup) {
    // Matching is exact: case, a trailing space and a bare prefix all miss. erf exists as a real
    // built-in, yet the prefix does not make a complex one of it.
    for (const char* name : {"sqrt", "Sin", "sin ", "", "cplx_", "cplx_erf"}) {
        const auto r = find_math_builtin(name);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().message, fmt::format("op_code {} is not found or is not supported", name));
    }
    EXPECT_EQ(find_math_builtin("power").value().kind, FuncKind::Real2);
    EXPECT_EQ(find_math_builtin("atan2").value().kind, FuncKind::Real2);
    // In the complex set the two names share one entry, unlike the real log and ln, which differ
    // in base.
    EXPECT_EQ(find_math_builtin("cplx_log").value(), find_math_builtin("cplx_ln").value());
}

}  // namespace
}  // namespace corvesta::jit
