/*
 * Checks complex numbers whose parts are exact fractions of 128-bit integers: their arithmetic,
 * their parsing from decimal text and their order as map keys. Small helpers build values and turn
 * a result, whether number or error, into one string, so tables can list successes and refusals
 * side by side. Overflow cases sit right at the edge of the 128-bit range. Random products are
 * compared with GMP rationals, then divided back to the first factor.
 */
#include "core/recurrence/exact/exact_complex_rational.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/core/recurrence/exact/gmp_reference.hpp"

namespace corvesta {
namespace {

using C = ExactComplexRational;
using testing::Int128Source;
using testing::to_mpq;

constexpr __int128 kOne128 = 1;
// `k` may go up to 126. The largest signed 128-bit value is 2^127 - 1, so doubling 2^126 is the
// smallest step past the range, and the overflow cases below rely on that.
constexpr __int128 power_of_two(int k) { return kOne128 << k; }

// Makes no check of the denominator, so a test can build 1/0 and see which operation refuses it.
ExactRational ratio(__int128 n, __int128 d) { return {n, d}; }
C c(ExactRational re, ExactRational im) { return {re, im}; }
C c(__int128 re, __int128 im) { return {ratio(re, 1), ratio(im, 1)}; }

std::string complex_text(const ExactRational& r) {
    return exact_decimal_text(r.numerator) + "/" + exact_decimal_text(r.denominator);
}
std::string complex_text(const C& v) { return complex_text(v.real) + " + " + complex_text(v.imag) + " i"; }
// Folds both outcomes into one text. The error kind is lost here, so a test that cares about it
// has to look at the result itself.
std::string outcome(const Result<C>& r) { return r ? complex_text(*r) : r.error().message; }

TEST(ExactComplexRational, Arithmetic) {
    using Op = Result<C> (*)(const C&, const C&);
    struct Case {
        const char* label;
        Op op;
        C a, b;
        const char* expected;  // value text or the exact message
    };
    const Op mul = &C::checked_mul;
    const Op div = &C::checked_div;
    // The overflows are reached in different steps. 2^126 times 2 fails in a multiplication.
    // (2^126 + 2^126 i)(1 + i) has real part 0, but its imaginary part is 2^126 + 2^126 = 2^127,
    // so the addition fails. Division multiplies by the conjugate and divides by the squared
    // modulus: (1 + 2i)(3 - 4i) = 11 + 2i over 25. This is why 1 / 2^64 is refused although the
    // quotient would fit: the square of 2^64 is 2^128.
    const Case cases[] = {
        {"(1+2i)(3+4i)", mul, c(1, 2), c(3, 4), "-5/1 + 10/1 i"},
        {"i*i", mul, c(0, 1), c(0, 1), "-1/1 + 0/1 i"},
        {"one is neutral", mul, c(ratio(2, 3), ratio(-5, 7)), C::one(), "2/3 + -5/7 i"},
        {"product overflows in its first step", mul, c(power_of_two(126), 0), c(2, 0),
         "exact rational multiplication numerator overflow"},
        {"imaginary products overflow their sum", mul, c(power_of_two(126), power_of_two(126)), c(1, 1),
         "exact rational addition numerator overflow"},
        {"(1+2i)/(3+4i)", div, c(1, 2), c(3, 4), "11/25 + 2/25 i"},
        {"(1+2i)/i", div, c(1, 2), c(0, 1), "2/1 + -1/1 i"},
        {"divide by one", div, c(ratio(1, 2), ratio(1, 3)), C::one(), "1/2 + 1/3 i"},
        {"divide by zero", div, c(1, 1), C::zero(), "exact complex rational division by zero"},
        {"zero by zero", div, C::zero(), C::zero(), "exact complex rational division by zero"},
        {"squared divisor overflows", div, c(1, 0), c(power_of_two(64), 0),
         "exact rational multiplication numerator overflow"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.label);
        const auto r = cs.op(cs.a, cs.b);
        EXPECT_EQ(outcome(r), cs.expected);
        if (!r) {
            EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
        }
    }
}

TEST(ExactComplexRational, Negation) {
    struct Case {
        const char* label;
        C value;
        const char* expected;
    };
    // The smallest 128-bit integer is -2^127, whose negation does not fit. In the third case both
    // parts are bad, and the overflow message shows that the real part is handled before the zero
    // denominator of the imaginary one.
    const Case cases[] = {
        {"both parts", c(ratio(1, 2), ratio(-3, 4)), "-1/2 + 3/4 i"},
        {"zero stays 0/1", C::zero(), "0/1 + 0/1 i"},
        {"real part guarded first", c(ratio(kInt128Min, 1), ratio(1, 0)), "exact rational negation overflow"},
        {"denominator guard", c(ratio(1, 0), ratio(0, 1)), "exact rational denominator must be positive"},
        {"imaginary part guard", c(ratio(1, 1), ratio(kInt128Min, 1)), "exact rational negation overflow"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.label);
        EXPECT_EQ(outcome(C::checked_neg(cs.value)), cs.expected);
    }
}

TEST(ExactComplexRational, AddAssignIsAllOrNothing) {
    // The parts are added separately, so a value with 2^126 in both is still in range.
    C target = c(power_of_two(126), 0);
    ASSERT_TRUE(C::checked_add_assign(target, c(0, power_of_two(126))).has_value());
    EXPECT_EQ(complex_text(target), complex_text(c(power_of_two(126), power_of_two(126))));

    // The real sum alone would succeed; the imaginary one overflows, and the
    // target must keep both old parts.
    C kept = c(0, power_of_two(126));
    const auto r = C::checked_add_assign(kept, c(1, power_of_two(126)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "exact rational addition numerator overflow");
    EXPECT_EQ(complex_text(kept), complex_text(c(0, power_of_two(126))));
}

TEST(ExactComplexRational, DivisionUndoesMultiplication) {
    Int128Source source(0x5eed'0004);
    // Draws numerators from -1000 to 1000 and denominators from 1 to 1000. The cast to a signed
    // type comes before the subtraction, so a remainder of 0 gives -1000 and cannot wrap. The
    // fixed seed makes a failing pair repeatable.
    const auto small = [&source]() -> ExactRational {
        for (;;) {
            const auto r = ExactRational::new_normalized(static_cast<__int128>(source.next() % 2001) - 1000,
                                                         1 + static_cast<__int128>(source.next() % 1000));
            if (r) return *r;
        }
    };
    for (int i = 0; i < 2000; ++i) {
        const C a = c(small(), small());
        const C b = c(small(), small());
        SCOPED_TRACE(complex_text(a) + " and " + complex_text(b));
        const auto product = C::checked_mul(a, b);
        ASSERT_TRUE(product.has_value());
        // Against GMP: (ar + ai i)(br + bi i).
        const mpq_class ar = to_mpq(a.real), ai = to_mpq(a.imag), br = to_mpq(b.real), bi = to_mpq(b.imag);
        // The GMP expression is evaluated into an `mpq_class` before the comparison. GMP has no
        // size limit, so the reference cannot share an overflow with the code under test.
        EXPECT_TRUE(to_mpq(product->real) == mpq_class(ar * br - ai * bi));
        EXPECT_TRUE(to_mpq(product->imag) == mpq_class(ar * bi + ai * br));
        // A zero divisor has no quotient to compare; its product has been checked by now.
        if (b.is_zero()) continue;
        const auto back = C::checked_div(*product, b);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        // Comparing the parts directly works because both sides are in lowest terms.
        EXPECT_EQ(*back, a);
    }
}

TEST(ExactComplexRational, ReadsDecimalParts) {
    struct Case {
        const char* label;
        const char* rn;
        const char* rd;
        const char* in;
        const char* id;
        const char* expected;
    };
    // This reader is lenient where `parse_canonical` is strict: it takes a plus sign, leading
    // zeros and unreduced fractions, then normalises. "+6" over "003" becomes 2/1, and "-0" over
    // "9" becomes 0/1.
    const Case cases[] = {
        {"normalised", "2", "4", "0", "3", "1/2 + 0/1 i"},
        {"signs and zeros", "+6", "003", "-0", "9", "2/1 + 0/1 i"},
        {"real part read first", "x", "1", "y", "1",
         "exact rational numerator exceeds the dependency-free exact i128 domain"},
        {"imaginary part unnamed", "1", "1", "1", "0", "exact rational denominator must be positive"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.label);
        EXPECT_EQ(outcome(C::from_decimal_parts(cs.rn, cs.rd, cs.in, cs.id)), cs.expected);
    }
}

// The template catalogue's record, as that module declares it.
struct CatalogueFactorRecord {
    // The type is local to this test, so parsing it shows that `parse_canonical` does not depend
    // on one particular record class.
    std::string real_numerator, real_denominator, imag_numerator, imag_denominator;
};

TEST(ExactComplexRational, ParseCanonical) {
    struct Case {
        const char* label;
        CatalogueFactorRecord texts;
        const char* expected;  // four components joined by blanks, or the exact message
    };
    const char* kNotCanonical = "exact complex rational components are not canonical reduced decimals";
    // Text that is a readable number in the wrong form gets the common message, for example 2/4
    // instead of 1/2 or 0/5 instead of 0/1. Text that fails as a number or has a negative
    // denominator keeps the more specific error of the rational reader. The largest parts are
    // 2^127 - 1, the top of the range.
    const Case cases[] = {
        {"one half", {"1", "2", "0", "1"}, "1 2 0 1"},
        {"negative numerator", {"-3", "4", "5", "7"}, "-3 4 5 7"},
        {"largest parts",
         {"170141183460469231731687303715884105727", "1", "-1", "170141183460469231731687303715884105727"},
         "170141183460469231731687303715884105727 1 -1 170141183460469231731687303715884105727"},
        {"not reduced", {"2", "4", "0", "1"}, kNotCanonical},
        {"zero not over one", {"0", "5", "0", "1"}, kNotCanonical},
        {"imaginary zero not over one", {"1", "1", "0", "2"}, kNotCanonical},
        {"plus sign", {"+1", "2", "0", "1"}, kNotCanonical},
        {"leading zero", {"01", "2", "0", "1"}, kNotCanonical},
        {"leading zero in denominator", {"1", "02", "0", "1"}, kNotCanonical},
        {"minus zero", {"-0", "1", "0", "1"}, kNotCanonical},
        {"negative denominator", {"1", "-2", "0", "1"}, "exact rational denominator must be positive"},
        {"bad denominator",
         {"1", "x", "0", "1"},
         "exact rational denominator exceeds the dependency-free exact i128 domain"},
        {"blank", {"1", "2", " 0", "1"}, "exact rational numerator must be an unseparated decimal integer"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.label);
        const auto r = C::parse_canonical(cs.texts);
        if (!r) {
            EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
            EXPECT_EQ(r.error().message, cs.expected);
            continue;
        }
        const auto& k = r->components;
        EXPECT_EQ(exact_decimal_text(k[0]) + " " + exact_decimal_text(k[1]) + " " + exact_decimal_text(k[2]) + " " +
                      exact_decimal_text(k[3]),
                  cs.expected);
        // The texts are kept beside the parsed integers and must come back unchanged.
        EXPECT_EQ(r->real_numerator, cs.texts.real_numerator);
        EXPECT_EQ(r->real_denominator, cs.texts.real_denominator);
        EXPECT_EQ(r->imag_numerator, cs.texts.imag_numerator);
        EXPECT_EQ(r->imag_denominator, cs.texts.imag_denominator);
    }
}

TEST(ExactComplexRational, OrderKeysRealPartFirst) {
    std::map<C, int> interned;
    const C values[] = {c(ratio(1, 2), ratio(0, 1)), c(ratio(-1, 3), ratio(5, 1)), c(ratio(1, 2), ratio(-1, 7)),
                        C::one(), C::zero()};
    // Each value is stored with its index, so walking the map spells out the sort order as a
    // string of indices. Indices 0 and 2 share the real part 1/2, which leaves the imaginary part
    // to decide; index 1 comes first despite having the largest imaginary part.
    for (int i = 0; i < 5; ++i) interned.emplace(values[i], i);
    std::string order;
    for (const auto& [key, id] : interned) order += std::to_string(id);
    // -1/3 < 0 < 1/2 (imaginary -1/7 before 0) < 1.
    EXPECT_EQ(order, "14203");
    EXPECT_TRUE(C::zero().is_exact_zero_or_one());
    EXPECT_TRUE(C::one().is_exact_zero_or_one());
    EXPECT_FALSE(c(2, 0).is_exact_zero_or_one());
    EXPECT_FALSE(c(ratio(1, 2), ratio(0, 1)).is_exact_zero_or_one());
    // A part equal to one does not suffice: i has real part 0 and imaginary part 1, and is neither
    // zero nor one.
    EXPECT_FALSE(c(0, 1).is_exact_zero_or_one());
}

}  // namespace
}  // namespace corvesta
