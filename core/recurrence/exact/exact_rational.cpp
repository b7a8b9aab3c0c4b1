#include "core/recurrence/exact/exact_rational.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/decimal_digits.hpp"
#include "core/foundations/utf8.hpp"

namespace corvesta {
namespace {

constexpr UInt128 kSymmetricMagnitudeLimit = static_cast<UInt128>(kInt128Max);  // 2^127 - 1

CorvestaError denominator_not_positive() {
    return CorvestaError::invalid_argument("exact rational denominator must be positive");
}
CorvestaError numerator_outside_symmetric_domain() {
    return CorvestaError::invalid_argument(
        "exact rational numerator exceeds the symmetric dependency-free i128 domain");
}
CorvestaError intermediate_outside_domain(std::string_view what) {
    return CorvestaError::invalid_argument(fmt::format("{} exceeds the dependency-free exact i128 domain", what));
}

// The construction multiplies and adds millions of factors whose parts are
// mostly small (couplings, colour weights, signs): the steps below take the
// 64-bit instructions where the operands fit and the 128-bit library calls
// only where they do not.  A gcd and a quotient are unique, so every result
// is the same on either road.

bool fits_u64(UInt128 v) noexcept { return (v >> 64) == 0; }
bool fits_i64(Int128 v) noexcept { return v >= static_cast<Int128>(INT64_MIN) && v <= static_cast<Int128>(INT64_MAX); }

// Trailing zero bits of a nonzero value.
int trailing_zeros(UInt128 v) noexcept {
    const auto low = static_cast<std::uint64_t>(v);
    return low != 0 ? __builtin_ctzll(low) : 64 + __builtin_ctzll(static_cast<std::uint64_t>(v >> 64));
}

// Binary gcd (shifts and subtractions, no division); gcd(u, 0) = u,
// gcd(0, 0) = 0.  Once both values fit 64 bits it goes on in 64 bits.
UInt128 gcd_u128(UInt128 u, UInt128 v) noexcept {
    if (u == 0) return v;
    if (v == 0) return u;
    if (u == 1 || v == 1) return 1;  // the most common case: a denominator of 1
    const int shift = trailing_zeros(u | v);
    u >>= trailing_zeros(u);
    // u is odd and v nonzero at the top of each round.
    while (!fits_u64(u | v)) {
        v >>= trailing_zeros(v);
        if (u > v) std::swap(u, v);
        v -= u;
        if (v == 0) return u << shift;
    }
    auto a = static_cast<std::uint64_t>(u);
    auto b = static_cast<std::uint64_t>(v);
    for (;;) {
        b >>= __builtin_ctzll(b);
        if (a > b) std::swap(a, b);
        b -= a;
        if (b == 0) return static_cast<UInt128>(a) << shift;
    }
}

// n / g truncated toward zero, g >= 1: the quotient of the 128-bit division
// on every road (a signed 64-bit division truncates alike and cannot
// overflow for a positive divisor).
Int128 divide_by_positive(Int128 n, Int128 g) noexcept {
    if (g == 1) return n;
    if (fits_i64(n) && fits_i64(g)) return static_cast<std::int64_t>(n) / static_cast<std::int64_t>(g);
    return n / g;
}

// a * b, or nothing when the exact product does not fit; two 64-bit factors
// never overflow (their product is below 2^126 in magnitude).
std::optional<Int128> multiply_checked(Int128 a, Int128 b) noexcept {
    if (fits_i64(a) && fits_i64(b)) return a * b;
    return corvesta::checked_mul<Int128>(a, b);
}

// |n| as an unsigned number; total, including -2^127.
UInt128 magnitude(Int128 n) noexcept {
    return n < 0 ? static_cast<UInt128>(0) - static_cast<UInt128>(n) : static_cast<UInt128>(n);
}

// The reduction of `new_normalized` for an operand that already passed its
// checks: both fields divided by their gcd (a positive divisor, so signs
// never change).
ExactRational reduce_checked(Int128 n, Int128 d) noexcept {
    if (n == 0) return ExactRational::zero();
    const Int128 g = static_cast<Int128>(gcd_u128(magnitude(n), static_cast<UInt128>(d)));
    return ExactRational{divide_by_positive(n, g), divide_by_positive(d, g)};
}

// A value whose fields alone show it reduced: an integer n/1, or 1/d or -1/d
// over a positive d. The fields are public, so a value assembled by hand may
// be unreduced; one of these shapes needs no gcd to tell. Nearly every factor
// of a construction has one (couplings, signs, colour weights such as 1/2 or
// -1/3), while any other value takes the full reduction.
bool reduced_by_shape(const ExactRational& v) noexcept {
    return v.denominator == 1 || ((v.numerator == 1 || v.numerator == -1) && v.denominator > 0);
}

int sign_of(Int128 n) noexcept { return (n > 0) - (n < 0); }

std::strong_ordering order_of(int a, int b) noexcept { return a <=> b; }
std::strong_ordering order_of_u128(UInt128 a, UInt128 b) noexcept {
    return a < b ? std::strong_ordering::less : (a > b ? std::strong_ordering::greater : std::strong_ordering::equal);
}
std::strong_ordering reversed(std::strong_ordering o) noexcept { return 0 <=> o; }

}  // namespace

Result<ExactRational> ExactRational::new_normalized(Int128 numerator, Int128 denominator) {
    if (denominator <= 0) return fail(denominator_not_positive());
    if (numerator == kInt128Min) return fail(numerator_outside_symmetric_domain());
    return reduce_checked(numerator, denominator);
}

Result<ExactRational> ExactRational::checked_add(const ExactRational& a, const ExactRational& b) {
    if (a.denominator == 1 && b.denominator == 1) {
        // The steps below with a gcd of 1: products by 1, the numerators' sum
        // over 1, already reduced.
        const auto numerator = corvesta::checked_add<Int128>(a.numerator, b.numerator);
        if (!numerator) return fail_invalid_argument("exact rational addition numerator overflow");
        if (*numerator == kInt128Min) return fail(numerator_outside_symmetric_domain());
        return ExactRational{*numerator, 1};
    }
    const UInt128 g = gcd_u128(static_cast<UInt128>(a.denominator), static_cast<UInt128>(b.denominator));
    if (g > kSymmetricMagnitudeLimit) return fail(intermediate_outside_domain("exact rational denominator gcd"));
    // g == 0 only when both denominators are zero (invalid operands); the
    // zero denominator formed below is then refused by new_normalized.
    const Int128 gi = static_cast<Int128>(g);
    const Int128 q_reduced = gi == 0 ? 0 : divide_by_positive(a.denominator, gi);
    const Int128 s_reduced = gi == 0 ? 0 : divide_by_positive(b.denominator, gi);

    // The numerator is formed (and checked) before the denominator, so that a
    // sum overflowing in both reports the numerator.
    const auto left = multiply_checked(a.numerator, s_reduced);
    if (!left) return fail_invalid_argument("exact rational addition numerator overflow");
    const auto right = multiply_checked(b.numerator, q_reduced);
    if (!right) return fail_invalid_argument("exact rational addition numerator overflow");
    const auto numerator = corvesta::checked_add<Int128>(*left, *right);
    if (!numerator) return fail_invalid_argument("exact rational addition numerator overflow");
    const auto denominator = multiply_checked(q_reduced, b.denominator);
    if (!denominator) return fail_invalid_argument("exact rational addition denominator overflow");
    return new_normalized(*numerator, *denominator);
}

Result<ExactRational> ExactRational::checked_neg(const ExactRational& a) {
    if (a.numerator == kInt128Min) return fail_invalid_argument("exact rational negation overflow");
    if (a.denominator <= 0) return fail(denominator_not_positive());
    if (reduced_by_shape(a)) return ExactRational{-a.numerator, a.denominator};
    const ExactRational reduced = reduce_checked(a.numerator, a.denominator);
    return ExactRational{-reduced.numerator, reduced.denominator};
}

Result<ExactRational> ExactRational::checked_sub(const ExactRational& a, const ExactRational& b) {
    const ExactRational negated = CORVESTA_TRY(checked_neg(b));
    return checked_add(a, negated);
}

Result<ExactRational> ExactRational::checked_mul(const ExactRational& a, const ExactRational& b) {
    if (a.numerator == 0 || b.numerator == 0) return zero();
    // Cross cancellation keeps the products as small as the exact result.
    const UInt128 g1 = gcd_u128(magnitude(a.numerator), static_cast<UInt128>(b.denominator));
    if (g1 > kSymmetricMagnitudeLimit)
        return fail(intermediate_outside_domain("exact rational multiplication cross-gcd"));
    const UInt128 g2 = gcd_u128(magnitude(b.numerator), static_cast<UInt128>(a.denominator));
    if (g2 > kSymmetricMagnitudeLimit)
        return fail(intermediate_outside_domain("exact rational multiplication cross-gcd"));
    // Both gcds are nonzero here: each has a nonzero numerator as argument.
    const Int128 g1i = static_cast<Int128>(g1);
    const Int128 g2i = static_cast<Int128>(g2);
    const auto numerator = multiply_checked(divide_by_positive(a.numerator, g1i), divide_by_positive(b.numerator, g2i));
    if (!numerator) return fail_invalid_argument("exact rational multiplication numerator overflow");
    const auto denominator =
        multiply_checked(divide_by_positive(a.denominator, g2i), divide_by_positive(b.denominator, g1i));
    if (!denominator) return fail_invalid_argument("exact rational multiplication denominator overflow");
    if (reduced_by_shape(a) && reduced_by_shape(b)) {
        // Cancelling g1 and g2 leaves p/g1 prime to s/g1 and r/g2 prime to
        // q/g2, and reduced operands leave p prime to q and r prime to s: the
        // product is in lowest terms over a positive denominator, and only
        // the symmetric domain is left to check.
        if (*numerator == kInt128Min) return fail(numerator_outside_symmetric_domain());
        return ExactRational{*numerator, *denominator};
    }
    return new_normalized(*numerator, *denominator);
}

Result<ExactRational> ExactRational::checked_div(const ExactRational& a, const ExactRational& b) {
    const Int128 r = b.numerator;
    const Int128 s = b.denominator;
    if (r == 0) return fail_invalid_argument("exact rational division by zero");
    Int128 reciprocal_numerator = s;
    Int128 reciprocal_denominator = r;
    if (r < 0) {
        if (s == kInt128Min) return fail_invalid_argument("exact rational reciprocal overflow");
        if (r == kInt128Min) return fail(intermediate_outside_domain("exact rational reciprocal denominator"));
        reciprocal_numerator = -s;
        reciprocal_denominator = -r;
    }
    const ExactRational reciprocal = CORVESTA_TRY(new_normalized(reciprocal_numerator, reciprocal_denominator));
    return checked_mul(a, reciprocal);
}

std::strong_ordering ExactRational::cmp(const ExactRational& x, const ExactRational& y) noexcept {
    if (x.denominator <= 0 || y.denominator <= 0) {
        // Outside the invariants: any total order will do, as long as nothing divides by zero.
        if (x.numerator != y.numerator) return x.numerator <=> y.numerator;
        return x.denominator <=> y.denominator;
    }
    const int sx = sign_of(x.numerator);
    const int sy = sign_of(y.numerator);
    if (sx != sy) return order_of(sx, sy);
    if (sx == 0) return std::strong_ordering::equal;

    // Same sign: compare magnitudes by running Euclid on both fractions side
    // by side.  Each round compares one partial quotient of the continued
    // fractions; at odd levels the sense of the comparison flips.
    const bool negative = sx < 0;
    const auto result = [negative](std::strong_ordering magnitude_order) {
        return negative ? reversed(magnitude_order) : magnitude_order;
    };
    UInt128 X = magnitude(x.numerator);
    UInt128 P = static_cast<UInt128>(x.denominator);
    UInt128 Y = magnitude(y.numerator);
    UInt128 Q = static_cast<UInt128>(y.denominator);
    // Four parts of at most 64 bits: the cross products fit 128 bits unsigned
    // and order the magnitudes as the expansions would.
    if (fits_u64(X | P | Y | Q)) return result(order_of_u128(X * Q, Y * P));

    const UInt128 qx = X / P;
    const UInt128 qy = Y / Q;
    if (qx != qy) return result(order_of_u128(qx, qy));

    bool odd = false;
    for (;;) {
        const UInt128 rx = X % P;
        const UInt128 ry = Y % Q;
        if (rx == 0 && ry == 0) return std::strong_ordering::equal;
        // The expansion that ends first is the smaller magnitude at an even
        // level and the larger at an odd one.
        if (rx == 0) return result(odd ? std::strong_ordering::greater : std::strong_ordering::less);
        if (ry == 0) return result(odd ? std::strong_ordering::less : std::strong_ordering::greater);
        const UInt128 cx = P / rx;
        const UInt128 cy = Q / ry;
        if (cx != cy) {
            // A larger partial quotient makes the tail smaller, so at an even
            // level it belongs to the smaller magnitude.
            const std::strong_ordering even_order = order_of_u128(cy, cx);
            return result(odd ? reversed(even_order) : even_order);
        }
        X = P;
        P = rx;
        Y = Q;
        Q = ry;
        odd = !odd;
    }
}

Result<Int128> parse_exact_rational_decimal(std::string_view text, std::string_view field) {
    if (text.empty() || starts_with_unicode_white_space(text) || ends_with_unicode_white_space(text) ||
        text.find('_') != std::string_view::npos)
        return fail_invalid_argument(fmt::format("exact rational {} must be an unseparated decimal integer", field));
    const auto value = parse_signed_decimal<Int128>(text);
    if (!value)
        return fail_invalid_argument(
            fmt::format("exact rational {} exceeds the dependency-free exact i128 domain", field));
    if (*value == kInt128Min)
        return fail_invalid_argument(
            fmt::format("exact rational {} exceeds the symmetric dependency-free i128 domain", field));
    return *value;
}

Result<Int128> parse_exact_i128_component(std::string_view text, std::string_view label) {
    const auto value = parse_signed_decimal<Int128>(text);
    if (!value) return fail_invalid_argument(fmt::format("{} is outside the exact i128 domain", label));
    return *value;
}

Result<ExactRational> ExactRational::from_decimal_parts(std::string_view numerator_text,
                                                        std::string_view denominator_text) {
    const Int128 numerator = CORVESTA_TRY(parse_exact_rational_decimal(numerator_text, "numerator"));
    // A negative denominator is refused by its sign alone, before its digits are read.
    if (!denominator_text.empty() && denominator_text.front() == '-')
        return fail_invalid_argument("exact rational denominator must be positive");
    const Int128 denominator = CORVESTA_TRY(parse_exact_rational_decimal(denominator_text, "denominator"));
    if (denominator <= 0) return fail_invalid_argument("exact rational denominator must be positive");
    return new_normalized(numerator, denominator);
}

std::string exact_decimal_text(Int128 value) {
    char digits[40];
    std::size_t count = 0;
    UInt128 m = magnitude(value);
    do {
        digits[count++] = static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    } while (m != 0);
    std::string out;
    out.reserve(count + 1);
    if (value < 0) out.push_back('-');
    for (std::size_t i = count; i > 0; --i) out.push_back(digits[i - 1]);
    return out;
}

}  // namespace corvesta
