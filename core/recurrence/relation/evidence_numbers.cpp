/*
 * Turns number texts into exact GMP rationals or binary64 values and back, and refuses a text that
 * is not in its one accepted form. Decimals are split into digit runs and rebuilt as a fraction
 * over a power of ten. Binary64 values are taken apart at the bit level, so no rounding enters on
 * that path. The two conversions that do round go to the nearest binary64. The cursor functions at
 * the end read quoted decimals and separators from raw bytes and move the position forward as they
 * succeed.
 */
#include "core/recurrence/relation/evidence_numbers.hpp"

#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::recurrence {
namespace {

// True for an empty run as well, so callers test for emptiness themselves.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Upper-case digits pass here; parse_canonical_binary64 refuses them later, when its lower-case
// rewrite differs from the text.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// strtod in the "C" locale: correctly rounded for any number of digits, and
// (unlike from_chars) it still returns the rounded value on overflow and
// underflow.
locale_t c_locale() {
    // Created once and kept for the life of the process. With the process locale instead, a
    // decimal comma setting would stop strtod at the point.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

std::string format_exact_rational(const ExactBigRational& given) {
    ExactBigRational value = given;
    // Reduces the copy first, so -6/4 prints as "-3/2" and 4/2 as "2"; the test for denominator 1
    // depends on this.
    value.canonicalize();
    if (value.get_den() == 1) return value.get_num().get_str();
    return value.get_num().get_str() + "/" + value.get_den().get_str();
}

Result<CanonicalDecimal> parse_canonical_decimal(std::string_view text, std::string_view label) {
    const auto refuse = [&] {
        return fail_invalid_argument(fmt::format("{} is not a canonical finite decimal", label));
    };
    // "-0" needs its own test because its digit "0" would pass the checks below; "-0.0" falls to
    // the trailing zero rule.
    if (text.empty() || text.front() == '+' || text == "-0") return refuse();
    if (text.find_first_of("eE") != std::string_view::npos) return refuse();
    CanonicalDecimal out;
    std::string_view rest = text;
    if (rest.front() == '-') {
        out.negative = true;
        rest.remove_prefix(1);
    }
    const std::size_t point = rest.find('.');
    out.integer_digits = rest.substr(0, point);
    // A single "0" is a valid integer part, but "05" and ".5" are not.
    if (out.integer_digits.empty() || !all_digits(out.integer_digits) ||
        (out.integer_digits.size() > 1 && out.integer_digits.front() == '0'))
        return refuse();
    if (point != std::string_view::npos) {
        out.fraction_digits = rest.substr(point + 1);
        if (out.fraction_digits.empty() || !all_digits(out.fraction_digits) || out.fraction_digits.back() == '0')
            return refuse();
    }
    return out;
}

Result<ExactBigRational> parse_canonical_decimal_rational(std::string_view text, std::string_view label) {
    const CanonicalDecimal d = CORVESTA_TRY(parse_canonical_decimal(text, label));
    std::string digits;
    digits.reserve(d.integer_digits.size() + d.fraction_digits.size());
    // Joining both digit runs drops the point: "-12.5" gives 125 over 10^1, then -125/10, reduced
    // to -25/2.
    digits.append(d.integer_digits).append(d.fraction_digits);
    mpz_class numerator;
    if (numerator.set_str(digits, 10) != 0)
        return fail_invalid_argument(fmt::format("{} decimal numerator is invalid", label));
    if (d.negative) numerator = -numerator;
    if (!fits_u32(d.fraction_digits.size()))
        return fail_invalid_argument(fmt::format("{} decimal scale exceeds u32", label));
    mpz_class denominator;
    mpz_ui_pow_ui(denominator.get_mpz_t(), 10, static_cast<unsigned long>(d.fraction_digits.size()));
    ExactBigRational value(numerator, denominator);
    // The constructor does not reduce, and GMP compares rationals by numerator and denominator, so
    // unreduced values would compare unequal.
    value.canonicalize();
    return value;
}

std::string binary64_hex_text(double value) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    const bool negative = (bits >> 63) != 0;
    const std::uint64_t exponent = (bits >> 52) & 0x7FF;
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    std::string out = negative ? "-" : "";
    // Zero has a short form of its own; the general format would print 13 zero digits and the
    // exponent -1022.
    if (exponent == 0 && fraction == 0) return out + "0x0.0p+0";
    // Subnormals keep a leading 0 and the fixed exponent -1022. Normal values remove the bias: 0.5
    // has stored exponent 1022 and prints as "0x1.0000000000000p-1".
    const int e = exponent == 0 ? -1022 : static_cast<int>(exponent) - 1023;
    out += fmt::format("0x{}.{:013x}p{}{}", exponent == 0 ? '0' : '1', fraction, e < 0 ? '-' : '+', e < 0 ? -e : e);
    return out;
}

Result<ExactBigRational> binary64_to_exact_rational(double value) {
    if (!std::isfinite(value)) return fail_invalid_argument("binary64 value is not finite");
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    const std::uint64_t exponent = (bits >> 52) & 0x7FF;
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    if (exponent == 0 && mantissa == 0) return ExactBigRational(0);
    if (exponent != 0) mantissa |= std::uint64_t{1} << 52;
    // The mantissa is read as an integer, so the exponent drops by a further 52. For 0.5 the
    // mantissa is 2^52 and q is -53, which gives 2^52/2^53 = 1/2.
    const long q = exponent == 0 ? -1074 : static_cast<long>(exponent) - 1075;
    mpz_class m;
    mpz_import(m.get_mpz_t(), 1, 1, sizeof mantissa, 0, 0, &mantissa);
    if ((bits >> 63) != 0) m = -m;
    ExactBigRational out;
    if (q < 0) {
        mpz_class d;
        mpz_ui_pow_ui(d.get_mpz_t(), 2, static_cast<unsigned long>(-q));
        out = ExactBigRational(m, d);
    } else {
        mpz_class n;
        mpz_mul_2exp(n.get_mpz_t(), m.get_mpz_t(), static_cast<mp_bitcnt_t>(q));
        out = ExactBigRational(n);
    }
    out.canonicalize();
    return out;
}

Result<CanonicalBinary64> parse_canonical_binary64(std::string_view text, std::string_view label) {
    const auto refuse = [&] {
        return fail_invalid_argument(fmt::format("{} is not a canonical nonnegative finite binary64 encoding", label));
    };
    if (text.size() > 24 || text.empty() || text.front() == '-') return refuse();
    const std::size_t p = text.find('p');
    if (p == std::string_view::npos || p < 2 || text.substr(0, 2) != "0x") return refuse();
    const std::string_view body = text.substr(2, p - 2);
    const std::size_t point = body.find('.');
    // Requiring the point at index 1 also rules out an empty body before body[0] is read.
    if (point != 1 || (body[0] != '0' && body[0] != '1')) return refuse();
    const std::string_view digits = body.substr(2);
    if (digits.empty() || digits.size() > 13) return refuse();
    for (char c : digits)
        if (!is_hex_digit(c)) return refuse();
    std::string_view exponent_text = text.substr(p + 1);
    if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::int32_t exponent = 0;
    const auto [end, ec] = std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    if (exponent_text.empty() || ec != std::errc() || end != exponent_text.data() + exponent_text.size())
        return refuse();
    std::uint64_t fraction = 0;
    for (char c : digits) fraction = (fraction << 4) | static_cast<std::uint64_t>(hex_value(c));
    // Left-aligns a short fraction in the 52-bit field: one digit shifts by 48, thirteen by 0.
    fraction <<= 52 - 4 * digits.size();
    std::uint64_t bits = 0;
    if (body[0] == '1') {
        if (exponent < -1022 || exponent > 1023) return refuse();
        bits = (static_cast<std::uint64_t>(exponent + 1023) << 52) | fraction;
    } else if (exponent == 0) {
        if (fraction != 0) return refuse();
    } else {
        // Leading 0 with a nonzero exponent is left to subnormals, which have exponent -1022 and a
        // nonzero fraction.
        if (exponent != -1022 || fraction == 0) return refuse();
        bits = fraction;
    }
    const double value = std::bit_cast<double>(bits);
    // Writing the value again and comparing enforces the single form. "0x1.8p+0" gets this far but
    // is refused, since 1.5 is written "0x1.8000000000000p+0".
    if (binary64_hex_text(value) != text) return refuse();
    CanonicalBinary64 out;
    out.value = value;
    out.exact = CORVESTA_TRY(binary64_to_exact_rational(value));
    return out;
}

std::optional<double> canonical_decimal_to_binary64(std::string_view text) {
    // The copy supplies the terminating null that strtod_l needs and a string_view lacks.
    const std::string owned(text);
    char* end = nullptr;
    const double value = strtod_l(owned.c_str(), &end, c_locale());
    // Refuses text that strtod_l did not consume to its end. This is no test of canonical form,
    // because strtod also takes exponents, hexadecimal and "inf"; callers must pass a canonical
    // decimal.
    if (end != owned.c_str() + owned.size()) return std::nullopt;
    return value;
}

std::optional<double> nearest_normal_binary64(const ExactBigRational& given) {
    ExactBigRational value = given;
    value.canonicalize();
    if (value == 0) return 0.0;
    const bool negative = value < 0;
    if (negative) value = -value;
    // value = n/d; find e with 2^52 <= value / 2^e < 2^53.
    long e = static_cast<long>(mpz_sizeinbase(value.get_num_mpz_t(), 2)) -
             static_cast<long>(mpz_sizeinbase(value.get_den_mpz_t(), 2)) - 52;
    const auto scaled = [&](long exponent) {
        ExactBigRational s = value;
        if (exponent > 0) mpq_div_2exp(s.get_mpq_t(), s.get_mpq_t(), static_cast<mp_bitcnt_t>(exponent));
        if (exponent < 0) mpq_mul_2exp(s.get_mpq_t(), s.get_mpq_t(), static_cast<mp_bitcnt_t>(-exponent));
        return s;
    };
    const ExactBigRational low(mpz_class(1) << 52), high(mpz_class(1) << 53);
    // The bit lengths put s between 2^51 and 2^53, so at most one step is needed. For 1/3, e
    // starts at -53 and s = 2^53/3 is below 2^52; e = -54 then gives s = 2^54/3.
    ExactBigRational s = scaled(e);
    while (s < low) s = scaled(--e);
    while (s >= high) s = scaled(++e);
    mpz_class m = s.get_num() / s.get_den();
    const ExactBigRational remainder = s - ExactBigRational(m);
    const ExactBigRational half(1, 2);
    // Half rounds to the even neighbour. For 1/3 the remainder is 1/3, so m stays
    // 6004799503160661.
    if (remainder > half || (remainder == half && mpz_odd_p(m.get_mpz_t()))) m += 1;
    // Rounding up can reach 2^53, one bit too many; halving m and raising e keeps the value the
    // same.
    if (m == (mpz_class(1) << 53)) {
        m >>= 1;
        ++e;
    }
    const long exponent = e + 52;
    // Tested after rounding, which may have raised the exponent. Subnormal results are refused,
    // since 53 bits would not fit them; inside the range ldexp is exact.
    if (exponent < -1022 || exponent > 1023) return std::nullopt;
    const double result = std::ldexp(m.get_d(), static_cast<int>(e));
    return negative ? -result : result;
}

Status expect_raw_byte(RawValueCursor& cursor, std::uint8_t expected, std::string_view label) {
    if (cursor.overflowed) return fail_invalid_argument(fmt::format("{} offset overflows usize", label));
    if (cursor.position >= cursor.bytes.size() || cursor.bytes[cursor.position] != expected)
        return fail_invalid_argument(fmt::format("{} is malformed or not canonical", label));
    ++cursor.position;
    return {};
}

Result<std::string_view> read_quoted_decimal_token(RawValueCursor& cursor, std::string_view label) {
    if (cursor.overflowed) return fail_invalid_argument(fmt::format("{} offset overflows usize", label));
    if (cursor.position >= cursor.bytes.size() || cursor.bytes[cursor.position] != '"')
        return fail_invalid_argument(fmt::format("{} is malformed or not canonical", label));
    const std::size_t start = cursor.position + 1;
    std::size_t close = start;
    while (close < cursor.bytes.size() && cursor.bytes[close] != '"') ++close;
    if (close >= cursor.bytes.size()) return fail_invalid_argument(fmt::format("{} is unterminated", label));
    for (std::size_t i = start; i < close; ++i)
        if (cursor.bytes[i] >= 0x80) return fail_invalid_argument(fmt::format("{} is not ASCII", label));
    // The token is a view into the cursor's bytes, so those must outlive it. Escapes need no
    // handling: a backslash fails the decimal check.
    const std::string_view token(reinterpret_cast<const char*>(cursor.bytes.data()) + start, close - start);
    (void)CORVESTA_TRY(parse_canonical_decimal(token, label));
    cursor.position = close;
    CORVESTA_TRY(expect_raw_byte(cursor, '"', label));
    return token;
}

Status add_authentication_count(std::uint64_t& counter, std::uint64_t amount, std::string_view label) {
    const auto next = checked_add(counter, amount);
    if (!next) return fail_invalid_argument(fmt::format("{} exceeds usize", label));
    counter = *next;
    return {};
}

}  // namespace corvesta::recurrence
