#include "core/recurrence/exact/exact_complex_rational.hpp"

namespace corvesta {
namespace {

using R = ExactRational;

// "n/d" as its canonical decimal texts.
std::string fraction_text(const ExactRational& value) {
    return exact_decimal_text(value.numerator) + "/" + exact_decimal_text(value.denominator);
}
std::string fraction_text(std::string_view numerator, std::string_view denominator) {
    std::string out;
    out.reserve(numerator.size() + denominator.size() + 1);
    out.append(numerator).push_back('/');
    out.append(denominator);
    return out;
}

// x + y for two results of the checked steps (reduced, zero as 0/1): a zero
// operand gives the other unchanged, as the checked sum would (it cannot
// fail on a reduced value), without its gcds.  Real factors, whose
// imaginary parts and cross terms are zero, are most of the products.
Result<ExactRational> sum_of_results(const ExactRational& x, const ExactRational& y) {
    if (y.is_zero()) return x;
    if (x.is_zero()) return y;
    return R::checked_add(x, y);
}

}  // namespace

Result<ExactComplexRational> ExactComplexRational::checked_mul(const ExactComplexRational& a,
                                                               const ExactComplexRational& b) {
    // (p + q i)(r + s i) = (pr - qs) + (ps + qr) i, in exactly this order of steps.
    const R t1 = CORVESTA_TRY(R::checked_mul(a.real, b.real));
    const R t2 = CORVESTA_TRY(R::checked_mul(a.imag, b.imag));
    const R t3 = CORVESTA_TRY(R::checked_neg(t2));
    const R real = CORVESTA_TRY(sum_of_results(t1, t3));
    const R t4 = CORVESTA_TRY(R::checked_mul(a.real, b.imag));
    const R t5 = CORVESTA_TRY(R::checked_mul(a.imag, b.real));
    const R imag = CORVESTA_TRY(sum_of_results(t4, t5));
    return ExactComplexRational{real, imag};
}

Result<ExactComplexRational> ExactComplexRational::checked_div(const ExactComplexRational& a,
                                                               const ExactComplexRational& b) {
    if (b.real.numerator == 0 && b.imag.numerator == 0)
        return fail_invalid_argument("exact complex rational division by zero");
    // (p + q i)/(r + s i) = ((pr + qs) + (qr - ps) i) / (r^2 + s^2); the sum of
    // squares is nonzero here, so the divisions below never meet zero.
    const R n = CORVESTA_TRY(R::checked_mul(b.real, b.real));
    const R m = CORVESTA_TRY(R::checked_mul(b.imag, b.imag));
    const R d = CORVESTA_TRY(sum_of_results(n, m));
    const R u = CORVESTA_TRY(R::checked_mul(a.real, b.real));
    const R v = CORVESTA_TRY(R::checked_mul(a.imag, b.imag));
    const R w = CORVESTA_TRY(sum_of_results(u, v));
    const R real = CORVESTA_TRY(R::checked_div(w, d));
    const R x = CORVESTA_TRY(R::checked_mul(a.imag, b.real));
    const R y = CORVESTA_TRY(R::checked_mul(a.real, b.imag));
    const R z = CORVESTA_TRY(R::checked_sub(x, y));
    const R imag = CORVESTA_TRY(R::checked_div(z, d));
    return ExactComplexRational{real, imag};
}

Result<ExactComplexRational> ExactComplexRational::checked_neg(const ExactComplexRational& a) {
    const R real = CORVESTA_TRY(R::checked_neg(a.real));
    const R imag = CORVESTA_TRY(R::checked_neg(a.imag));
    return ExactComplexRational{real, imag};
}

Status ExactComplexRational::checked_add_assign(ExactComplexRational& target, const ExactComplexRational& value) {
    // Both sums are formed before either part is stored, so a failure of the
    // imaginary sum cannot leave a half-updated target.
    const R real = CORVESTA_TRY(R::checked_add(target.real, value.real));
    const R imag = CORVESTA_TRY(R::checked_add(target.imag, value.imag));
    target.real = real;
    target.imag = imag;
    return {};
}

Result<ExactComplexRational> ExactComplexRational::from_decimal_parts(std::string_view real_numerator,
                                                                      std::string_view real_denominator,
                                                                      std::string_view imag_numerator,
                                                                      std::string_view imag_denominator) {
    const R real = CORVESTA_TRY(R::from_decimal_parts(real_numerator, real_denominator));
    const R imag = CORVESTA_TRY(R::from_decimal_parts(imag_numerator, imag_denominator));
    return ExactComplexRational{real, imag};
}

Result<CanonicalExactFactor> ExactComplexRational::parse_canonical(const ExactFactorTexts& texts) {
    const R real = CORVESTA_TRY(R::from_decimal_parts(texts.real_numerator, texts.real_denominator));
    const R imag = CORVESTA_TRY(R::from_decimal_parts(texts.imag_numerator, texts.imag_denominator));
    // Comparing against the rendering of the reduced value refuses plus
    // signs, leading zeros, unreduced fractions, zero not over 1 and -0.
    if (fraction_text(real) != fraction_text(texts.real_numerator, texts.real_denominator) ||
        fraction_text(imag) != fraction_text(texts.imag_numerator, texts.imag_denominator))
        return fail_invalid_argument("exact complex rational components are not canonical reduced decimals");
    CanonicalExactFactor out;
    out.components[0] = CORVESTA_TRY(parse_exact_i128_component(texts.real_numerator, "real numerator"));
    out.components[1] = CORVESTA_TRY(parse_exact_i128_component(texts.real_denominator, "real denominator"));
    out.components[2] = CORVESTA_TRY(parse_exact_i128_component(texts.imag_numerator, "imaginary numerator"));
    out.components[3] = CORVESTA_TRY(parse_exact_i128_component(texts.imag_denominator, "imaginary denominator"));
    out.real_numerator = std::string(texts.real_numerator);
    out.real_denominator = std::string(texts.real_denominator);
    out.imag_numerator = std::string(texts.imag_numerator);
    out.imag_denominator = std::string(texts.imag_denominator);
    return out;
}

}  // namespace corvesta
