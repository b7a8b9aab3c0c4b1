/*
 * Checks checked rational arithmetic over 128-bit integers, its ordering and its decimal reading
 * in two ways: tables of hand-picked cases at the edges of the domain, and random operands judged
 * against GMP. The table tests pass each outcome to shared helpers that compare printed fields or
 * the exact error text, so both a value left unreduced and a reworded message fail. The random
 * tests draw operands from an Int128Source, redo the operation in GMP's unbounded numbers and
 * derive from that exact result what must be returned or refused. Where several errors apply at
 * once, the expectations also fix which one is reported first.
 */
#include "core/recurrence/exact/exact_rational.hpp"

#include <gtest/gtest.h>

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/core/recurrence/exact/gmp_reference.hpp"

namespace corvesta {
namespace {

using testing::fits_int128;
using testing::Int128Source;
using testing::to_mpq;
using testing::to_mpz;

// Typed as Int128 so that the shift in p2 runs in 128 bits; a plain int literal could not be
// shifted by 64 or 126. Keep k between 0 and 126, since bit 127 is the sign bit.
constexpr Int128 kOne = 1;
constexpr Int128 p2(int k) { return kOne << k; }
// kMax is 2^127 - 1 and kMin is -2^127. Numerators are held to the symmetric range -kMax..kMax, so
// that negating one cannot overflow; kMin appears below only as a value to be refused or guarded
// against.
constexpr Int128 kMax = kInt128Max;
constexpr Int128 kMin = kInt128Min;

// Values are compared as text, which also makes a failure readable. The fraction form prints both
// fields as they are held, without reducing them, so 2/4 and 1/2 count as different.
std::string text(Int128 v) { return exact_decimal_text(v); }
std::string text(const ExactRational& r) { return text(r.numerator) + "/" + text(r.denominator); }

// Maps an ordering to a word so that a failed comparison prints something legible; whatever is
// neither less nor greater prints as "equal".
const char* order_name(std::strong_ordering o) {
    return o == std::strong_ordering::less ? "less" : (o == std::strong_ordering::greater ? "greater" : "equal");
}

// A value with its fields as written: reduced by hand, except in the rows
// that name an unreduced or invalid operand.
ExactRational q(Int128 n, Int128 d) { return ExactRational{n, d}; }

// The messages are matched whole, character for character, so a change of wording in the
// arithmetic has to be repeated here.
constexpr const char* kDenominatorNotPositive = "exact rational denominator must be positive";
// Expected when the numerator is exactly -2^127: the type can hold it, but its negation cannot be
// held. A numerator outside the type altogether gives one of the overflow messages instead.
constexpr const char* kNumeratorSymmetric =
    "exact rational numerator exceeds the symmetric dependency-free i128 domain";
constexpr const char* kAddNumerator = "exact rational addition numerator overflow";
constexpr const char* kAddDenominator = "exact rational addition denominator overflow";
constexpr const char* kMulNumerator = "exact rational multiplication numerator overflow";
constexpr const char* kMulDenominator = "exact rational multiplication denominator overflow";
constexpr const char* kDivisionByZero = "exact rational division by zero";
constexpr const char* kNegation = "exact rational negation overflow";
constexpr const char* kReciprocal = "exact rational reciprocal overflow";
// The gcd messages need a field of -2^127, which valid values do not have: the gcd of -2^127 with
// itself is 2^127, one more than the largest Int128.
constexpr const char* kDenominatorGcd = "exact rational denominator gcd exceeds the dependency-free exact i128 domain";
constexpr const char* kCrossGcd =
    "exact rational multiplication cross-gcd exceeds the dependency-free exact i128 domain";
constexpr const char* kReciprocalDenominator =
    "exact rational reciprocal denominator exceeds the dependency-free exact i128 domain";

// The ASSERT leaves only this helper, not the calling test, so a table loop goes on to its next
// row. It must come first because *r may be read only when a value is present.
void expect_value(const Result<ExactRational>& r, const ExactRational& expected) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(text(*r), text(expected));
}
// Checks the kind as well as the text. As in expect_value, the fatal check stops the helper before
// it reads an error that is not there.
void expect_error(const Result<ExactRational>& r, const char* message) {
    ASSERT_FALSE(r.has_value()) << "got " << text(*r);
    EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message, message);
}

// Fixes the order of the checks: denominator sign first, then a numerator of -2^127, then
// reduction. That is why -2^127 over 2 is refused although it would reduce to -2^126, and why
// -2^127 over 0 reports the denominator.
TEST(ExactRational, NewNormalized) {
    struct Case {
        const char* label;
        Int128 n, d;
        ExactRational value;
        const char* error;
    };
    // A null error means that the value column is expected; otherwise the value is left empty and
    // is not looked at.
    const Case cases[] = {
        {"zero over five", 0, 5, q(0, 1), nullptr},
        {"six fourths", 6, 4, q(3, 2), nullptr},
        {"minus six fourths", -6, 4, q(-3, 2), nullptr},
        {"largest over itself", kMax, kMax, q(1, 1), nullptr},
        {"symmetric minimum", -kMax, 1, q(-kMax, 1), nullptr},
        {"denominator zero", 1, 0, {}, kDenominatorNotPositive},
        {"denominator negative", 1, -2, {}, kDenominatorNotPositive},
        {"denominator i128 minimum", 1, kMin, {}, kDenominatorNotPositive},
        {"numerator i128 minimum", kMin, 1, {}, kNumeratorSymmetric},
        // Checked on the numerator itself, before reduction.
        {"numerator i128 minimum over two", kMin, 2, {}, kNumeratorSymmetric},
        {"denominator checked first", kMin, 0, {}, kDenominatorNotPositive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = ExactRational::new_normalized(c.n, c.d);
        if (c.error) expect_error(r, c.error);
        else expect_value(r, c.value);
    }
}

using Op = Result<ExactRational> (*)(const ExactRational&, const ExactRational&);

// A row expects either value or error: a non-null error wins and value is then ignored, which is
// why failing rows leave it as {}. The negation rows leave b as {} too, since their operation does
// not read it.
struct ArithmeticCase {
    const char* label;
    Op op;
    ExactRational a, b;
    ExactRational value;
    const char* error;
};

// Every operation at the ends of the 128-bit domain, and the guards against
// operands that break the invariants.
TEST(ExactRational, ArithmeticAndOverflowAtTheLimits) {
    // Working over the gcd of the denominators matters at the limits: 1/max + 1/max is 2/max,
    // while a plain product of the denominators would overflow. 2^126 + 2^126 is 2^127 and does
    // not fit the type, but the negative pair gives -2^127, which fits and is refused by the
    // symmetric rule. For 1/2^126 + 1/3 the numerator 3 + 2^126 fits and only the denominator 3 *
    // 2^126 overflows.
    const Op add = &ExactRational::checked_add;
    // The rows expect a second operand that cannot be negated to be reported with the negation's
    // own messages: 0 - (-2^127) gives the negation overflow, and -2^127 over 0 gives it ahead of
    // the denominator error. Otherwise the addition messages apply, so max - (-1) is an addition
    // overflow.
    const Op sub = &ExactRational::checked_sub;
    // Common factors are cancelled crosswise before multiplying: in 2/3 * 9/4 the 2 goes into the
    // 4 and the 3 into the 9, leaving 1 * 3 over 1 * 2. This lets max * 1/max give 1/1. -2^64 *
    // 2^63 is -2^127, which fits the type but not the symmetric domain.
    const Op mul = &ExactRational::checked_mul;
    // Division by a value is expected to act as multiplication by its reciprocal, with the sign
    // moved to the numerator: 1/2 over -3/4 becomes 1/2 * -4/3 = -2/3. Overflows therefore carry
    // the multiplication messages, and the reciprocal has messages of its own for fields of
    // -2^127.
    const Op div = &ExactRational::checked_div;
    // Negation takes one operand, so this wrapper drops the second to fit the common signature. It
    // must stay without captures, or it would no longer convert to the function pointer Op.
    const Op neg = [](const ExactRational& a, const ExactRational&) { return ExactRational::checked_neg(a); };
    const ArithmeticCase cases[] = {
        // addition
        {"1/6 + 1/10 over the gcd", add, q(1, 6), q(1, 10), q(4, 15), nullptr},
        {"max + 0", add, q(kMax, 1), q(0, 1), q(kMax, 1), nullptr},
        {"max + (-max)", add, q(kMax, 1), q(-kMax, 1), q(0, 1), nullptr},
        {"(max-1) + 1", add, q(kMax - 1, 1), q(1, 1), q(kMax, 1), nullptr},
        {"max + 1", add, q(kMax, 1), q(1, 1), {}, kAddNumerator},
        {"2^126 + 2^126", add, q(p2(126), 1), q(p2(126), 1), {}, kAddNumerator},
        {"-2^126 + -2^126 leaves the symmetric domain", add, q(-p2(126), 1), q(-p2(126), 1), {}, kNumeratorSymmetric},
        {"-max + -1 leaves the symmetric domain", add, q(-kMax, 1), q(-1, 1), {}, kNumeratorSymmetric},
        {"-max + -2", add, q(-kMax, 1), q(-2, 1), {}, kAddNumerator},
        {"1/2^126 + 1/3", add, q(1, p2(126)), q(1, 3), {}, kAddDenominator},
        {"1/max + 1/(max-1)", add, q(1, kMax), q(1, kMax - 1), {}, kAddNumerator},
        {"first product overflows", add, q(p2(100), 3), q(1, p2(40)), {}, kAddNumerator},
        {"numerator reported before denominator", add, q(kMax, p2(64)), q(kMax, 3), {}, kAddNumerator},
        {"1/max + 1/max", add, q(1, kMax), q(1, kMax), q(2, kMax), nullptr},
        {"denominator gcd guard", add, q(1, kMin), q(1, kMin), {}, kDenominatorGcd},
        {"zero denominators refused", add, q(1, 0), q(1, 0), {}, kDenominatorNotPositive},
        // subtraction
        {"1/2 - 1/3", sub, q(1, 2), q(1, 3), q(1, 6), nullptr},
        {"-max - 1", sub, q(-kMax, 1), q(1, 1), {}, kNumeratorSymmetric},
        {"max - (-1)", sub, q(kMax, 1), q(-1, 1), {}, kAddNumerator},
        {"0 - max", sub, q(0, 1), q(kMax, 1), q(-kMax, 1), nullptr},
        {"negation guard on -2^127", sub, q(0, 1), q(kMin, 1), {}, kNegation},
        {"negation guard on zero denominator", sub, q(0, 1), q(1, 0), {}, kDenominatorNotPositive},
        {"negation order: numerator first", sub, q(0, 1), q(kMin, 0), {}, kNegation},
        // negation (of the first operand): valid values keep their fields
        // with the sign flipped, values assembled unreduced come back reduced
        {"-0", neg, q(0, 1), {}, q(0, 1), nullptr},
        {"-7", neg, q(7, 1), {}, q(-7, 1), nullptr},
        {"-(-1/3)", neg, q(-1, 3), {}, q(1, 3), nullptr},
        {"-(-4/9)", neg, q(-4, 9), {}, q(4, 9), nullptr},
        {"-max", neg, q(kMax, 1), {}, q(-kMax, 1), nullptr},
        {"-(-max)", neg, q(-kMax, 1), {}, q(kMax, 1), nullptr},
        {"-1/max", neg, q(1, kMax), {}, q(-1, kMax), nullptr},
        {"-max/2^126", neg, q(kMax, p2(126)), {}, q(-kMax, p2(126)), nullptr},
        {"-(unreduced 0/5)", neg, q(0, 5), {}, q(0, 1), nullptr},
        {"-(unreduced 6/4)", neg, q(6, 4), {}, q(-3, 2), nullptr},
        {"-(unreduced -2^64/2^64)", neg, q(-p2(64), p2(64)), {}, q(1, 1), nullptr},
        {"-(-2^127)", neg, q(kMin, 1), {}, {}, kNegation},
        {"-(-1 over a negative denominator)", neg, q(-1, -3), {}, {}, kDenominatorNotPositive},
        {"-(1/0)", neg, q(1, 0), {}, {}, kDenominatorNotPositive},
        {"negation checks the numerator first", neg, q(kMin, -1), {}, {}, kNegation},
        // multiplication
        {"2/3 * 9/4 by cross cancellation", mul, q(2, 3), q(9, 4), q(3, 2), nullptr},
        {"zero times anything", mul, q(0, 1), q(kMax, 1), q(0, 1), nullptr},
        {"max * 1/max", mul, q(kMax, 1), q(1, kMax), q(1, 1), nullptr},
        {"max * -1", mul, q(kMax, 1), q(-1, 1), q(-kMax, 1), nullptr},
        {"2^64 * 2^64", mul, q(p2(64), 1), q(p2(64), 1), {}, kMulNumerator},
        {"max * 2", mul, q(kMax, 1), q(2, 1), {}, kMulNumerator},
        {"-2^64 * 2^63 leaves the symmetric domain", mul, q(-p2(64), 1), q(p2(63), 1), {}, kNumeratorSymmetric},
        {"1/2^64 * 1/2^64", mul, q(1, p2(64)), q(1, p2(64)), {}, kMulDenominator},
        {"1/max * 1/2", mul, q(1, kMax), q(1, 2), {}, kMulDenominator},
        {"numerator reported before denominator", mul, q(p2(64), 3), q(p2(64), 5), {}, kMulNumerator},
        {"cross-gcd guard", mul, q(kMin, 1), q(1, kMin), {}, kCrossGcd},
        // Operands whose fields show them reduced (n/1, 1/d, -1/d) give a
        // reduced product as it is formed; any other operand is reduced
        // again, including one assembled unreduced by hand.
        {"1/2 * 3 is already reduced", mul, q(1, 2), q(3, 1), q(3, 2), nullptr},
        {"-1/max * -max", mul, q(-1, kMax), q(-kMax, 1), q(1, 1), nullptr},
        {"-1/2^63 * 2^64 cancels", mul, q(-1, p2(63)), q(p2(64), 1), q(-2, 1), nullptr},
        {"1/2^63 * 1/2^64", mul, q(1, p2(63)), q(1, p2(64)), {}, kMulDenominator},
        {"-2^126 * 2 leaves the symmetric domain", mul, q(-p2(126), 1), q(2, 1), {}, kNumeratorSymmetric},
        {"unreduced 2/4 * 3", mul, q(2, 4), q(3, 1), q(3, 2), nullptr},
        {"unreduced 4/6 * 3/2", mul, q(4, 6), q(3, 2), q(1, 1), nullptr},
        {"unreduced -3/3 * 1/5", mul, q(-3, 3), q(1, 5), q(-1, 5), nullptr},
        {"-1 over a negative denominator refused", mul, q(-1, -2), q(1, 1), {}, kDenominatorNotPositive},
        {"1 over zero refused", mul, q(1, 1), q(1, 0), {}, kDenominatorNotPositive},
        // division
        {"1/2 / -3/4", div, q(1, 2), q(-3, 4), q(-2, 3), nullptr},
        {"anything / 0", div, q(kMax, 1), q(0, 1), {}, kDivisionByZero},
        {"0 / 0", div, q(0, 1), q(0, 1), {}, kDivisionByZero},
        {"1 / -max", div, q(1, 1), q(-kMax, 1), q(-1, kMax), nullptr},
        {"1/max / max", div, q(1, kMax), q(kMax, 1), {}, kMulDenominator},
        {"max / 1/2", div, q(kMax, 1), q(1, 2), {}, kMulNumerator},
        {"-max / -1", div, q(-kMax, 1), q(-1, 1), q(kMax, 1), nullptr},
        {"reciprocal guard on the denominator", div, q(1, 1), q(-1, kMin), {}, kReciprocal},
        {"reciprocal guard on the numerator", div, q(1, 1), q(kMin, 1), {}, kReciprocalDenominator},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Called through the function pointer, so one loop serves all five operations; the label
        // in the trace is what tells a failing row apart.
        const auto r = c.op(c.a, c.b);
        if (c.error) expect_error(r, c.error);
        else expect_value(r, c.value);
    }
}

// Each pair is compared both ways round, so an ordering that is right in one direction only still
// fails.
TEST(ExactRational, OrderOnNamedCases) {
    struct Case {
        const char* label;
        ExactRational a, b;
        std::strong_ordering expected;
    };
    const auto less = std::strong_ordering::less;
    const auto greater = std::strong_ordering::greater;
    const auto equal = std::strong_ordering::equal;
    // Several rows turn on continued fractions. 7/3 is [2;3] and 12/5 is [2;2,2]: the first
    // difference is at level 1, an odd level, where the larger quotient means the smaller value,
    // so 7/3 < 12/5. 1/3 is [0;3] and 2/7 is [0;3,2], so one expansion ends inside the other. The
    // rows with max have cross products such as max * max that do not fit 128 bits.
    const Case cases[] = {
        {"-1/2 < 0", q(-1, 2), q(0, 1), less},
        {"0 < 1/3", q(0, 1), q(1, 3), less},
        {"1/3 < 1/2", q(1, 3), q(1, 2), less},
        {"1/2 < 2/3", q(1, 2), q(2, 3), less},
        {"2/3 < 1", q(2, 3), q(1, 1), less},
        {"7/3 < 12/5, partial quotients 3 and 2", q(7, 3), q(12, 5), less},
        {"-7/3 > -12/5", q(-7, 3), q(-12, 5), greater},
        {"2 < 7/3, expansion of 2 ends first", q(2, 1), q(7, 3), less},
        {"1/3 > 2/7, expansion ends at level 1", q(1, 3), q(2, 7), greater},
        {"max > (max-1)/max", q(kMax, 1), q(kMax - 1, kMax), greater},
        {"1/max < 1/(max-1)", q(1, kMax), q(1, kMax - 1), less},
        {"-max < -(max-1)", q(-kMax, 1), q(-(kMax - 1), 1), less},
        {"equal values", q(-5, 7), q(-5, 7), equal},
        {"zero against zero", q(0, 1), q(0, 1), equal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_STREQ(order_name(ExactRational::cmp(c.a, c.b)), order_name(c.expected));
        // Comparing literal 0 with an ordering reverses it: less becomes greater, and equal stays
        // equal.
        EXPECT_STREQ(order_name(ExactRational::cmp(c.b, c.a)), order_name(0 <=> c.expected));
    }
}

// The value of a continued fraction [t0; t1, ..., tn], if it fits.
std::optional<ExactRational> from_continued_fraction(const std::vector<Int128>& terms, bool negative) {
    // Starting from 1/0 with 0/1 before it makes the first step yield t0/1. For [2;3] the pairs
    // run 2/1, then (3*2 + 1)/(3*1 + 0) = 7/3.
    Int128 h = 1, k = 0, h_prev = 0, k_prev = 1;  // convergents h/k
    for (const Int128 t : terms) {
        Int128 th, tk;
        // Both steps of t * h + h_prev are checked, because long lists of terms or large ones
        // outgrow 128 bits; the caller then gets nothing instead of a wrapped value.
        if (__builtin_mul_overflow(t, h, &th) || __builtin_add_overflow(th, h_prev, &th)) return std::nullopt;
        if (__builtin_mul_overflow(t, k, &tk) || __builtin_add_overflow(tk, k_prev, &tk)) return std::nullopt;
        // The old pair has to be saved before h and k are overwritten, and the comma operators
        // guarantee that order.
        h_prev = h, k_prev = k, h = th, k = tk;
    }
    // h is not negative for the terms used here, so -h cannot overflow. An empty list would leave
    // 1/0, which new_normalized refuses, giving nullopt.
    const auto r = ExactRational::new_normalized(negative ? -h : h, k);
    return r ? std::optional(*r) : std::nullopt;
}

// Random reduced values (zero, small, near 2^64, near 2^127), each compared
// with a second value that is unrelated, equal, a close neighbour, or one
// whose continued fraction shares a prefix with the first one's and then
// ends or differs (at even and odd levels alike).
TEST(ExactRational, OrderAgreesWithGmpOnRandomPairs) {
    Int128Source source(0x5eed'0001);
    const auto random_value = [&source]() -> ExactRational {
        // Draws again until new_normalized accepts the pair, so callers receive reduced values
        // with a numerator inside the symmetric range and a positive denominator.
        for (;;) {
            const auto r = ExactRational::new_normalized(source.signed_value(), source.positive());
            if (r) return *r;
        }
    };
    // Counts the pairs actually compared; rounds whose continued fraction does not fit are left
    // out.
    int compared = 0;
    for (int i = 0; i < 60000; ++i) {
        const ExactRational a = random_value();
        ExactRational b;
        // About a third of the rounds take the continued-fraction route, which leaves a and b
        // unused and ends in its own continue.
        if (source.next() % 3 == 0) {
            std::vector<Int128> terms;
            const auto length = 1 + source.next() % 30;
            // The first term may be 0, which gives values below one, but later terms are at least
            // 1, as a regular expansion requires. Every fifth level after the first may reach
            // 1000, and the others stay between 1 and 4.
            for (std::uint64_t t = 0; t < length; ++t)
                terms.push_back(
                    static_cast<Int128>(t == 0 ? source.next() % 4 : 1 + source.next() % (t % 5 == 0 ? 1000 : 4)));
            // Copies the first 1 to length terms. When all of them are taken and left unchanged,
            // both lists give the same value and the expected order is equal.
            std::vector<Int128> other(terms.begin(),
                                      terms.begin() + static_cast<std::ptrdiff_t>(source.next() % length + 1));
            switch (source.next() % 3) {
                case 0: break;  // a prefix: its expansion ends first
                // Raises the last shared term by 1 to 3. The effect depends on the level: [2;3] is
                // 7/3, but [2;4] is 9/4, which is smaller. Two different lists can also be one
                // value, as [2;3,1] and [2;4] both are, so the expected order is taken from GMP
                // and not from the terms.
                case 1: other.back() += 1 + static_cast<Int128>(source.next() % 3); break;
                default: other.push_back(1 + static_cast<Int128>(source.next() % 7));
            }
            // One sign serves both values, so they keep their common prefix; a negative sign
            // reverses their order.
            const bool negative = source.next() % 2;
            const auto x = from_continued_fraction(terms, negative);
            const auto y = from_continued_fraction(other, negative);
            if (!x || !y) continue;
            // Only the sign of GMP's result has meaning, so it is turned into an ordering by
            // comparing it with 0.
            const int reference = cmp(to_mpq(*x), to_mpq(*y));
            ASSERT_STREQ(order_name(ExactRational::cmp(*x, *y)), order_name(reference <=> 0))
                << text(*x) << " vs " << text(*y);
            ++compared;
            continue;
        }
        switch (source.next() % 4) {
            case 0:
            case 1: b = random_value(); break;
            case 2: b = a; break;
            default: {
                // dn runs from -2 to 2 and dd from 0 to 2, so the second value is near a and
                // equals it when both are 0.
                const Int128 dn = static_cast<Int128>(source.next() % 5) - 2;
                const Int128 dd = static_cast<Int128>(source.next() % 3);
                // The numerator moves only if there is room for two steps on either side, and a
                // denominator near the top moves down instead of up. Neither sum can then overflow
                // before new_normalized sees it.
                const auto neighbour = ExactRational::new_normalized(
                    a.numerator + ((a.numerator > -kMax + 2 && a.numerator < kMax - 2) ? dn : 0),
                    a.denominator < kMax - 2 ? a.denominator + dd : a.denominator - dd);
                b = neighbour ? *neighbour : random_value();
            }
        }
        const int reference = cmp(to_mpq(a), to_mpq(b));
        const std::strong_ordering expected = reference <=> 0;
        const std::strong_ordering got = ExactRational::cmp(a, b);
        // Stops at the first mismatch, printing both operands, so that one fault does not flood
        // the log with thousands of failures.
        if (got != expected) {
            ADD_FAILURE() << text(a) << " vs " << text(b) << ": got " << order_name(got) << ", expected "
                          << order_name(expected);
            return;
        }
        ++compared;
    }
    // Guards against a run that passes because it compared little: fewer than 5000 of the 60000
    // rounds may be dropped.
    EXPECT_GT(compared, 55000);
}

// What a checked product must report, judged from the exact reduced result
// alone: with cross cancellation, the numerator and denominator formed are
// those of the reduced product.
std::string expected_product_outcome(const mpq_class& exact) {
    // The order of these checks is the order of reporting expected from the code. -2^127 passes
    // the first check because it fits the type, so if the denominator is also too large, the
    // denominator is reported; only with a fitting denominator does the symmetric rule apply.
    if (!fits_int128(exact.get_num())) return kMulNumerator;
    if (!fits_int128(exact.get_den())) return kMulDenominator;
    if (exact.get_num() == testing::int128_min_mpz()) return kNumeratorSymmetric;
    return "ok";
}

// Products and quotients are held to one exact outcome, message included. Sums and differences are
// held only to what the exact result makes certain.
TEST(ExactRational, ArithmeticAgreesWithGmpOnRandomPairs) {
    Int128Source source(0x5eed'0002);
    const auto random_value = [&source]() -> ExactRational {
        for (;;) {
            const auto r = ExactRational::new_normalized(source.signed_value(), source.positive());
            if (r) return *r;
        }
    };
    for (int i = 0; i < 20000; ++i) {
        const ExactRational a = random_value();
        const ExactRational b = random_value();
        const mpq_class qa = to_mpq(a), qb = to_mpq(b);
        SCOPED_TRACE(text(a) + " and " + text(b));

        const auto check_exact = [](const Result<ExactRational>& r, const mpq_class& exact, const char* what) {
            // Representable means what a valid value may hold: both fields fit in 128 bits and the
            // numerator is not -2^127.
            const bool representable = fits_int128(exact.get_num()) && exact.get_num() != testing::int128_min_mpz() &&
                                       fits_int128(exact.get_den());
            // A sum may overflow in an intermediate product even when the
            // reduced result fits, so only these two directions are certain.
            if (r) {
                EXPECT_TRUE(to_mpq(*r) == exact && r->denominator > 0) << what;
            }
            // An exact result outside the domain must be refused, but the message is not checked
            // here, since an intermediate step may be the one that overflows.
            if (!representable) {
                EXPECT_FALSE(r.has_value()) << what;
            }
        };
        check_exact(ExactRational::checked_add(a, b), qa + qb, "sum");
        check_exact(ExactRational::checked_sub(a, b), qa - qb, "difference");

        const auto product = ExactRational::checked_mul(a, b);
        const mpq_class exact_product = qa * qb;
        // The word "ok" stands for success, so success and each possible message are compared as
        // one string, and an unexpected success fails as clearly as a wrong message.
        EXPECT_EQ(product ? std::string("ok") : product.error().message, expected_product_outcome(exact_product));
        if (product) {
            EXPECT_TRUE(to_mpq(*product) == exact_product);
        }

        const auto quotient = ExactRational::checked_div(a, b);
        // The zero divisor is handled apart because GMP raises an arithmetic error on division by
        // zero, so qa / qb must not be formed for it.
        if (b.numerator == 0) {
            ASSERT_FALSE(quotient.has_value());
            EXPECT_EQ(quotient.error().message, kDivisionByZero);
        } else {
            const mpq_class exact_quotient = qa / qb;
            // The product's outcomes suffice for the quotient: b is normalized and nonzero here,
            // so both fields of its reciprocal fit and only the multiplication can fail.
            EXPECT_EQ(quotient ? std::string("ok") : quotient.error().message,
                      expected_product_outcome(exact_quotient));
            if (quotient) {
                EXPECT_TRUE(to_mpq(*quotient) == exact_quotient);
            }
        }
    }
}

// Equal values must have one form: 1/6 + 1/10 is 8/30 before reduction and 4/15 after it, and zero
// is 0/1 whatever the denominators were, as 3/7 - 3/7 shows.
TEST(ExactRational, ResultsAreReduced) {
    const auto r = ExactRational::checked_add(q(1, 6), q(1, 10));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(text(*r), "4/15");
    const auto z = ExactRational::checked_sub(q(3, 7), q(3, 7));
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(text(*z), "0/1");
    const auto n = ExactRational::checked_neg(q(0, 1));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(text(*n), "0/1");
}

// A single expected column is enough, since a printed fraction can never equal an error message; a
// row that succeeds when it should fail is caught by the text alone.
struct DecimalCase {
    const char* label;
    const char* numerator;
    const char* denominator;
    const char* expected;  // "n/d" or the exact message
};

TEST(ExactRational, FromDecimalParts) {
    // These strings must outlive the table, whose rows keep only the pointers from c_str().
    const std::string min_text = "-170141183460469231731687303715884105728";
    const std::string max_text = "170141183460469231731687303715884105727";
    const std::string minus_max_text = "-" + max_text;
    const std::string over_max = "170141183460469231731687303715884105728";
    // Two messages separate the bad texts: an empty field, an underscore, or a blank at either end
    // is called separated, while other unreadable text, an inner blank included, is reported as
    // outside the domain. The numerator is judged before the denominator. The ideographic space
    // stands in a literal of its own because a hex escape takes in all hex digits after it and
    // would swallow the 1.
    const DecimalCase cases[] = {
        {"unreduced", "2", "4", "1/2"},
        {"signs", "-3", "+6", "-1/2"},
        {"leading zeros", "007", "1", "7/1"},
        {"minus zero", "-0", "5", "0/1"},
        {"plus zero", "+0", "1", "0/1"},
        {"many leading zeros", "0000000000000000000000000000000000000000000042",
         "0000000000000000000000000000000000000000000063", "2/3"},
        {"largest", max_text.c_str(), "1", "170141183460469231731687303715884105727/1"},
        {"symmetric minimum", minus_max_text.c_str(), max_text.c_str(), "-1/1"},
        {"empty numerator", "", "1", "exact rational numerator must be an unseparated decimal integer"},
        {"leading blank", " 1", "1", "exact rational numerator must be an unseparated decimal integer"},
        {"trailing tab", "1\t", "1", "exact rational numerator must be an unseparated decimal integer"},
        {"trailing no-break space", "1\xc2\xa0", "1",
         "exact rational numerator must be an unseparated decimal integer"},
        {"leading ideographic space",
         "\xe3\x80\x80"
         "1",
         "1", "exact rational numerator must be an unseparated decimal integer"},
        {"underscore", "1_000", "1", "exact rational numerator must be an unseparated decimal integer"},
        {"empty denominator", "1", "", "exact rational denominator must be an unseparated decimal integer"},
        {"denominator with blank", "1", "2 ", "exact rational denominator must be an unseparated decimal integer"},
        {"lone plus", "+", "1", "exact rational numerator exceeds the dependency-free exact i128 domain"},
        {"lone minus", "-", "1", "exact rational numerator exceeds the dependency-free exact i128 domain"},
        {"decimal point", "1.5", "1", "exact rational numerator exceeds the dependency-free exact i128 domain"},
        {"two signs", "+-1", "1", "exact rational numerator exceeds the dependency-free exact i128 domain"},
        {"exponent", "1e3", "1", "exact rational numerator exceeds the dependency-free exact i128 domain"},
        {"inner blank", "1 0", "1", "exact rational numerator exceeds the dependency-free exact i128 domain"},
        {"fullwidth digit", "\xef\xbc\x91", "1",
         "exact rational numerator exceeds the dependency-free exact i128 domain"},
        {"forty digits", "1000000000000000000000000000000000000000", "1",
         "exact rational numerator exceeds the dependency-free exact i128 domain"},
        {"one above the largest", over_max.c_str(), "1",
         "exact rational numerator exceeds the dependency-free exact i128 domain"},
        {"i128 minimum", min_text.c_str(), "1",
         "exact rational numerator exceeds the symmetric dependency-free i128 domain"},
        {"below the minimum", "-170141183460469231731687303715884105729", "1",
         "exact rational numerator exceeds the dependency-free exact i128 domain"},
        {"minus zero denominator", "1", "-0", "exact rational denominator must be positive"},
        {"negative denominator", "1", "-5", "exact rational denominator must be positive"},
        // The sign alone refuses it, before the rest is read.
        {"negative garbage denominator", "1", "-x", "exact rational denominator must be positive"},
        {"zero denominator", "1", "0", "exact rational denominator must be positive"},
        {"zeros denominator", "1", "000", "exact rational denominator must be positive"},
        {"numerator read first", "x", "0", "exact rational numerator exceeds the dependency-free exact i128 domain"},
        {"bad denominator", "1", "x", "exact rational denominator exceeds the dependency-free exact i128 domain"},
        {"minimum denominator", "1",
         "+"
         "170141183460469231731687303715884105728",
         "exact rational denominator exceeds the dependency-free exact i128 domain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = ExactRational::from_decimal_parts(c.numerator, c.denominator);
        if (r) {
            EXPECT_EQ(text(*r), c.expected);
        } else {
            EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
            EXPECT_EQ(r.error().message, c.expected);
        }
    }
}

// Random decimal texts (signs, leading zeros, up to 45 digits, values around
// 2^127) read without rounding: the value must be GMP's reading of the same
// text, reduced, and out-of-range texts must be refused.
TEST(ExactRational, DecimalReadingAgreesWithGmp) {
    Int128Source source(0x5eed'0003);
    const auto random_text = [&source](bool allow_sign) {
        std::string t;
        if (allow_sign) {
            // No sign, plus and minus come up about equally often.
            const auto s = source.next() % 3;
            if (s == 1) t += '+';
            if (s == 2) t += '-';
        }
        const auto zeros = source.next() % 4 == 0 ? source.next() % 5 : 0;
        t.append(zeros, '0');
        if (source.next() % 3 == 0) {
            // Around the 128-bit limit: 2^127 - 1 with its last digit replaced.
            t += exact_decimal_text(kMax);
            // 2^127 - 1 ends in 7, so the digits 0 to 7 stay in range. An 8 gives 2^127, which is
            // too large, or with a minus sign exactly -2^127, the value refused by the symmetric
            // rule; a 9 is out of range with either sign.
            t.back() = static_cast<char>('0' + source.next() % 10);
        } else {
            // The largest value has 39 digits, so lengths up to 45 give both texts that fit and
            // texts far too long.
            const auto digits = 1 + source.next() % 45;
            for (std::uint64_t i = 0; i < digits; ++i) t += static_cast<char>('0' + source.next() % 10);
        }
        return t;
    };
    const auto gmp_value = [](std::string t) {
        // GMP does not read a leading plus sign, so it is removed; the explicit base 10 keeps
        // leading zeros from meaning octal.
        if (!t.empty() && t[0] == '+') t.erase(0, 1);
        return mpz_class(t, 10);
    };
    for (int i = 0; i < 20000; ++i) {
        const std::string nt = random_text(true);
        // Only about a quarter of the denominators may carry a sign, so that negative ones do not
        // crowd out the successful readings.
        const std::string dt = random_text(source.next() % 4 == 0);
        SCOPED_TRACE(nt + " / " + dt);
        const mpz_class n = gmp_value(nt), d = gmp_value(dt);
        // Left empty when the text must be accepted. The chain below follows the order in which
        // errors are reported: the numerator in full, then the denominator's minus sign, its size,
        // and last zero. A denominator of -0, or a huge negative one, is therefore refused for its
        // sign.
        std::string expected;
        if (!fits_int128(n)) expected = "exact rational numerator exceeds the dependency-free exact i128 domain";
        else if (n == testing::int128_min_mpz())
            expected = "exact rational numerator exceeds the symmetric dependency-free i128 domain";
        else if (dt[0] == '-') expected = "exact rational denominator must be positive";
        else if (!fits_int128(d)) expected = "exact rational denominator exceeds the dependency-free exact i128 domain";
        else if (d == 0) expected = "exact rational denominator must be positive";
        const auto r = ExactRational::from_decimal_parts(nt, dt);
        if (expected.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            mpq_class exact(n, d);
            // GMP does not reduce a fraction built from two integers, and comparisons need the
            // reduced form. d is not zero here, since that case has already set an expected
            // message.
            exact.canonicalize();
            EXPECT_TRUE(to_mpq(*r) == exact);
            // The fields are compared one by one as well, so a result with the right value but not
            // in lowest terms fails.
            EXPECT_EQ(to_mpz(r->numerator), exact.get_num());
            EXPECT_EQ(to_mpz(r->denominator), exact.get_den());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, expected);
        }
    }
}

// The component reader accepts -2^127 and has one message for every refusal, built from the
// caller's label. from_decimal_parts differs on both counts.
TEST(ExactRational, ComponentReaders) {
    struct Case {
        const char* label;
        const char* text;
        const char* expected;  // decimal value or message
    };
    const Case cases[] = {
        {"plain", "42", "42"},
        {"leading zeros", "-007", "-7"},
        {"i128 minimum accepted", "-170141183460469231731687303715884105728",
         "-170141183460469231731687303715884105728"},
        {"empty", "", "real numerator is outside the exact i128 domain"},
        {"lone sign", "-", "real numerator is outside the exact i128 domain"},
        {"blank", " 1", "real numerator is outside the exact i128 domain"},
        {"underscore", "1_0", "real numerator is outside the exact i128 domain"},
        {"too large", "170141183460469231731687303715884105728", "real numerator is outside the exact i128 domain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = parse_exact_i128_component(c.text, "real numerator");
        EXPECT_EQ(r ? exact_decimal_text(*r) : r.error().message, c.expected);
        if (!r) {
            EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
        }
    }
    // The rational reader adds the symmetric limit: the text accepted above as a component is
    // refused here, with the field's name inside the message.
    const auto min = parse_exact_rational_decimal("-170141183460469231731687303715884105728", "denominator");
    ASSERT_FALSE(min.has_value());
    EXPECT_EQ(min.error().message, "exact rational denominator exceeds the symmetric dependency-free i128 domain");
}

// -2^127 is the awkward value to print, since its magnitude does not fit in the signed type and it
// cannot simply be negated first.
TEST(ExactRational, CanonicalDecimalText) {
    const std::pair<Int128, const char*> cases[] = {
        {0, "0"},
        {-1, "-1"},
        {kMax, "170141183460469231731687303715884105727"},
        {kMin, "-170141183460469231731687303715884105728"},
        {p2(64), "18446744073709551616"},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(exact_decimal_text(value), expected);
        // Checks the conversion to GMP against the same literals, because the random decimal test
        // relies on it to compare fields.
        EXPECT_EQ(to_mpz(value).get_str(), expected);
    }
}

}  // namespace
}  // namespace corvesta
