// Evidence numbers: the one accepted text form of every decimal and binary64,
// and the strict reader of raw observation tokens.  The binary64 texts are
// those of Python's float.hex(), which writes the same form.
#include "core/recurrence/relation/evidence_numbers.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace corvesta::recurrence {
namespace {

// The span borrows the characters, so the text must outlive any cursor built on it; the string
// literals passed below do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(EvidenceNumbers, CanonicalDecimalsHaveOneTextForm) {
    for (const char* ok : {"0", "7", "-7", "10", "0.5", "-0.5", "12.034"}) {
        SCOPED_TRACE(ok);
        EXPECT_TRUE(parse_canonical_decimal(ok, "x").has_value());
    }
    // Near misses of the accepted form: a plus sign, a signed zero, leading zeros, a point without
    // digits on both sides, trailing fraction zeros, an exponent, a comma, spaces, and last a
    // two-byte UTF-8 digit that is not ASCII.
    for (const char* bad : {"", "+1", "-0", "-", "00", "01", "1.", ".5", "1.50", "1.0", "1e3", "1E3", "1,5", " 1", "1 ",
                            "--1", "1.2.3", "\xd9\xa1"}) {
        SCOPED_TRACE(bad);
        auto r = parse_canonical_decimal(bad, "lab");
        ASSERT_FALSE(r.has_value());
        // The caller's label opens the message, so passing "lab" here shows that it is carried
        // through.
        EXPECT_EQ(r.error().message, "lab is not a canonical finite decimal");
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
    }
    struct Case {
        const char* text;
        const char* exact;
    };
    // Values come out in lowest terms with the sign on the numerator: -0.004 is -4/1000, hence
    // -1/250. The last numerator has 60 digits, too many for a 128-bit integer, so the arithmetic
    // has to be arbitrary precision.
    for (const Case c : {Case{"12.5", "25/2"}, Case{"-0.004", "-1/250"}, Case{"7", "7"}, Case{"-0.5", "-1/2"},
                         Case{"123456789012345678901234567890.000000000000000000000000000001",
                              "123456789012345678901234567890000000000000000000000000000001/"
                              "1000000000000000000000000000000"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_exact_rational(parse_canonical_decimal_rational(c.text, "x").value()), c.exact);
    }
    // 6/8 goes in unreduced and must print reduced, and a denominator of 1 is left out of the
    // text.
    EXPECT_EQ(format_exact_rational(ExactBigRational(6, 8)), "3/4");
    EXPECT_EQ(format_exact_rational(ExactBigRational(5, 1)), "5");
}

TEST(EvidenceNumbers, Binary64TextsAndExactValues) {
    struct Case {
        double value;
        const char* text;
        const char* exact;
    };
    const double tiny = std::numeric_limits<double>::denorm_min();
    // For 0.1 the 53-bit significand is 7205759403792794 over 2^56; halving both gives the odd
    // numerator 3602879701896397 over 2^55. Negative zero keeps its sign in the text but loses it
    // in the exact value, because a rational has only one zero.
    for (const Case c : {Case{1.0, "0x1.0000000000000p+0", "1"}, Case{-2.5, "-0x1.4000000000000p+1", "-5/2"},
                         Case{0.1, "0x1.999999999999ap-4", "3602879701896397/36028797018963968"},
                         Case{0.5, "0x1.0000000000000p-1", "1/2"}, Case{3.0, "0x1.8000000000000p+1", "3"},
                         Case{-0.0, "-0x0.0p+0", "0"}, Case{0.0, "0x0.0p+0", "0"},
                         Case{91.1876, "0x1.6cc01a36e2eb2p+6", "3208378448287577/35184372088832"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(binary64_hex_text(c.value), c.text);
        EXPECT_EQ(format_exact_rational(binary64_to_exact_rational(c.value).value()), c.exact);
    }
    // A subnormal has leading digit 0 and the fixed exponent -1022. The thirteenth hex digit
    // weighs 2^-52, so the value is 2^-52 x 2^-1022 = 2^-1074.
    EXPECT_EQ(binary64_hex_text(tiny), "0x0.0000000000001p-1022");
    ExactBigRational expected(1);
    mpz_class two_1074;
    // 2^1074 is beyond the largest finite double, so the denominator is built as a GMP integer.
    mpz_ui_pow_ui(two_1074.get_mpz_t(), 2, 1074);
    expected /= two_1074;
    EXPECT_EQ(binary64_to_exact_rational(tiny).value(), expected);
    EXPECT_EQ(binary64_to_exact_rational(std::nan("")).error().message, "binary64 value is not finite");
}

TEST(EvidenceNumbers, ToleranceEncodingsAreCanonical) {
    // Zero, an ordinary power of two, the largest finite double, the smallest subnormal and the
    // encoding of 1e-70.
    for (const char* ok : {"0x0.0p+0", "0x1.0000000000000p-20", "0x1.fffffffffffffp+1023", "0x0.0000000000001p-1022",
                           "0x1.615e91d8f359dp-233"}) {
        SCOPED_TRACE(ok);
        auto r = parse_canonical_binary64(ok, "t");
        ASSERT_TRUE(r.has_value()) << r.error().message;
        // Printing the parsed value must give back the input, which ties the parser to the form
        // that binary64_hex_text writes.
        EXPECT_EQ(binary64_hex_text(r->value), ok);
        EXPECT_EQ(r->exact, binary64_to_exact_rational(r->value).value());
    }
    EXPECT_EQ(parse_canonical_binary64("0x1.615e91d8f359dp-233", "t")->value, 1e-70);
    // Many of these are valid hexadecimal floats that strtod would read, but each differs from the
    // single accepted spelling, for instance by a short fraction, an upper-case letter or a padded
    // exponent. "-0x0.0p+0" is what binary64_hex_text writes for negative zero, yet it is refused
    // here because no sign is allowed.
    for (const char* bad : {"0x1.0p-20", "0x1.0000000000000P-20", "0x1.0000000000000p20", "0x1.000000000000Ap-20",
                            "-0x1.0000000000000p-20", "0x0.0p-0", "0x2.0000000000000p+0", "0x1.0000000000000p+1024",
                            "0x1.0000000000000p+00000000001", "0x0.0000000000000p+0", "0x1p+0", "0x1.0p+0", "-0x0.0p+0",
                            "", "0x", "0x1.p+0"}) {
        SCOPED_TRACE(bad);
        auto r = parse_canonical_binary64(bad, "enc");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "enc is not a canonical nonnegative finite binary64 encoding");
    }
}

TEST(EvidenceNumbers, DecimalsRoundToNearestBinary64) {
    struct Case {
        const char* text;
        const char* hex;
    };
    // Doubles near 0.1 are about 1.39e-17 apart. Adding 1e-17 to the decimal still leaves the same
    // double nearest, while adding 1e-16 moves the result by seven steps, from ...9a to ...a1.
    for (const Case c : {Case{"0.1", "0x1.999999999999ap-4"}, Case{"0.10000000000000001", "0x1.999999999999ap-4"},
                         Case{"0.1000000000000001", "0x1.99999999999a1p-4"}, Case{"1", "0x1.0000000000000p+0"},
                         // Halfway between 1 and its successor: ties to even.
                         Case{"1.00000000000000011102230246251565404236316680908203125", "0x1.0000000000000p+0"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(binary64_hex_text(canonical_decimal_to_binary64(c.text).value()), c.hex);
    }
    const std::string huge = "1" + std::string(400, '0');
    // 10^400 exceeds the binary64 range and comes back as a successful infinity, not as an error,
    // so a caller that needs a finite number must test for it.
    EXPECT_TRUE(std::isinf(canonical_decimal_to_binary64(huge).value()));
}

TEST(EvidenceNumbers, RawTokensAndSeparators) {
    struct Case {
        const char* raw;
        const char* message;
    };
    // A null message marks the accepted token. A missing opening quote, as in the empty input, is
    // malformed, while a missing closing quote is unterminated. The backslash is not treated as an
    // escape: it reaches the decimal check and fails there.
    for (const Case c :
         {Case{R"("1.5")", nullptr}, Case{R"(1.5)", "tok is malformed or not canonical"},
          Case{R"("1.5)", "tok is unterminated"}, Case{"\"1\xc3\xa9\"", "tok is not ASCII"},
          Case{R"("1\5")", "tok is not a canonical finite decimal"},
          Case{R"("1.50")", "tok is not a canonical finite decimal"}, Case{"", "tok is malformed or not canonical"}}) {
        SCOPED_TRACE(c.raw);
        RawValueCursor cursor{bytes_of(c.raw)};
        auto r = read_quoted_decimal_token(cursor, "tok");
        if (c.message == nullptr) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, "1.5");
            // Both quotes and the three characters between them are consumed, leaving the cursor
            // just past the token.
            EXPECT_EQ(cursor.position, 5u);
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
    RawValueCursor cursor{bytes_of("[")};
    EXPECT_TRUE(expect_raw_byte(cursor, '[', "b").has_value());
    EXPECT_EQ(expect_raw_byte(cursor, ']', "b").error().message, "b is malformed or not canonical");
    // The same call failed as malformed a line earlier; with the flag set, the overflow is
    // reported instead, so it takes precedence over the byte comparison.
    cursor.overflowed = true;
    EXPECT_EQ(expect_raw_byte(cursor, ']', "b").error().message, "b offset overflows usize");
    EXPECT_EQ(read_quoted_decimal_token(cursor, "b").error().message, "b offset overflows usize");
}

TEST(EvidenceNumbers, CensusAdditionsRefuseOverflowAndKeepTheCounter) {
    // Two below the maximum: adding 2 lands exactly on the limit and is accepted, and adding 1
    // more would wrap to 0.
    std::uint64_t counter = std::numeric_limits<std::uint64_t>::max() - 2;
    EXPECT_TRUE(add_authentication_count(counter, 2, "c").has_value());
    auto r = add_authentication_count(counter, 1, "evidence-authentication rational-string use count");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "evidence-authentication rational-string use count exceeds usize");
    // The refused addition leaves the counter at its last good value.
    EXPECT_EQ(counter, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace corvesta::recurrence
