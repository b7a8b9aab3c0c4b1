// Python's complex arithmetic as the JIT's complex code must reproduce it:
// the table written by generate_complex_reference.py, and the comparison
// within a few units in the last place.
#pragma once

#include <cmath>
#include <limits>
#include <string_view>

namespace corvesta::jit::testing {

struct ComplexReference {
    const char* op;  // "divide" (a / b), "recip" (1 / a), "sqrt", "abs"
    double a_re, a_im, b_re, b_im;
    double re, im;
};

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

#include "tests/jit/complex_reference.inc"

// Whether `got` is `want` within `ulps` units in the last place: NaN only
// for NaN, infinities and zeros (with their sign) exactly.
inline bool close_to(double got, double want, double ulps = 4.0) {
    if (std::isnan(want) || std::isnan(got)) return std::isnan(want) && std::isnan(got);
    if (std::isinf(want) || std::isinf(got) || want == 0.0 || got == 0.0)
        return got == want && std::signbit(got) == std::signbit(want);
    const double ulp = std::nextafter(std::fabs(want), kInf) - std::fabs(want);
    return std::fabs(got - want) <= ulps * ulp;
}

}  // namespace corvesta::jit::testing
