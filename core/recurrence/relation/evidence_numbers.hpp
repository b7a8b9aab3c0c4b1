// The numbers of numerical relation evidence.  The evidence writes every
// number as text and is never evaluated in binary64: observation components,
// residuals, momenta and parameter values are canonical finite decimals read
// into exact arbitrary-precision rationals; binary64 values (kinematics,
// tolerances) are exact hexadecimal texts.  Every number has exactly one
// accepted text form, so digests over the texts are digests over the values.
//
// Besides the numbers: the strict cursor over raw observation text (quoted
// decimal tokens and single separator bytes) and the census of the
// authentication work that the evidence checks add to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gmpxx.h>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::recurrence {

// Always reduced with a positive denominator (GMP's canonical form).
using ExactBigRational = mpq_class;

struct ExactBigComplex {
    ExactBigRational real;
    ExactBigRational imag;
};

// "n" for an integer, "n/d" otherwise.
[[nodiscard]] std::string format_exact_rational(const ExactBigRational& value);

struct CanonicalDecimal {
    bool negative = false;
    std::string_view integer_digits;
    std::string_view fraction_digits;  // empty without a point
};

// "{} is not a canonical finite decimal" for anything but -?(0|[1-9][0-9]*)(\.[0-9]*[1-9])?
// with "-0" refused.
[[nodiscard]] Result<CanonicalDecimal> parse_canonical_decimal(std::string_view text, std::string_view label);
[[nodiscard]] Result<ExactBigRational> parse_canonical_decimal_rational(std::string_view text, std::string_view label);

// The C99 "%a" form with exactly 13 fraction digits and a signed exponent;
// zero is "0x0.0p+0".  Finite values only.
[[nodiscard]] std::string binary64_hex_text(double value);
[[nodiscard]] Result<ExactBigRational> binary64_to_exact_rational(double value);

struct CanonicalBinary64 {
    double value = 0;
    ExactBigRational exact;
};
[[nodiscard]] Result<CanonicalBinary64> parse_canonical_binary64(std::string_view text, std::string_view label);

// The nearest binary64 of a canonical decimal (ties to even; beyond the range
// an infinity); nothing when the text cannot be converted.
[[nodiscard]] std::optional<double> canonical_decimal_to_binary64(std::string_view text);

// The nearest binary64 of an exact rational (ties to even), for values whose
// magnitude is zero or between 2^-1022 and 2^1023.
[[nodiscard]] std::optional<double> nearest_normal_binary64(const ExactBigRational& value);

// A position into a slice of raw evidence; once a position overflowed every
// later read reports it.
struct RawValueCursor {
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;
    bool overflowed = false;
};

[[nodiscard]] Status expect_raw_byte(RawValueCursor& cursor, std::uint8_t expected, std::string_view label);
// The token between the quotes, checked as a canonical decimal.
[[nodiscard]] Result<std::string_view> read_quoted_decimal_token(RawValueCursor& cursor, std::string_view label);

struct EvidenceAuthenticationCensus {
    std::uint64_t candidate_index_nanoseconds = 0;
    std::uint64_t hypothesis_nanoseconds = 0;
    std::uint64_t census_nanoseconds = 0;
    std::uint64_t selected_observation_reuse_count = 0;
    std::uint64_t zero_residual_streamed_value_count = 0;
    std::uint64_t materialized_observation_vector_count = 0;
    std::uint64_t rational_string_materialization_count = 0;
    std::uint64_t rational_string_use_count = 0;
    std::uint64_t rational_string_reuse_count = 0;
    std::uint64_t candidate_index_row_scan_count = 0;
    std::uint64_t retained_selected_observation_count = 0;
};

// "{} exceeds usize" (the counter's label) when the sum leaves 64 bits; the
// counter is then unchanged.
[[nodiscard]] Status add_authentication_count(std::uint64_t& counter, std::uint64_t amount, std::string_view label);

}  // namespace corvesta::recurrence
