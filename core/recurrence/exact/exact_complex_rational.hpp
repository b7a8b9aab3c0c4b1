// Exact complex rationals: the form of every exact factor of the recurrence
// (coupling coefficients, colour and crossing phases, normalisations,
// relation factors).
//
// Both parts are ExactRational values and keep its invariants, so zero is
// 0/1 + 0/1 i, one is 1/1 + 0/1 i, and field-wise equality is value
// equality.  Every operation is composed from the checked rational steps in
// a fixed order; the first failing step ends it and its InvalidArgument error
// is returned unchanged, so the order decides which message is reported.
//
// In texts and tables a value is four decimal texts in the order real
// numerator, real denominator, imaginary numerator, imaginary denominator.
// Ordered collections key it as the pair (real, imaginary), each part by
// ExactRational::cmp; operator<=> is that order.
#pragma once

#include <array>
#include <compare>
#include <string>
#include <string_view>

#include "core/foundations/error.hpp"
#include "core/recurrence/exact/exact_rational.hpp"

namespace corvesta {

// The four borrowed decimal texts of an exact factor as the template
// catalogue stores them (its JSON record has these four members).
struct ExactFactorTexts {
    std::string_view real_numerator;
    std::string_view real_denominator;
    std::string_view imag_numerator;
    std::string_view imag_denominator;
};

// The four decimal texts of an exact factor, owned: the template catalogue,
// the on-the-fly seed projection and the relation certificates of a
// recurrence manifest each read them as a record of their own (whose name
// their messages give) derived from this one.
struct ExactFactorDecimals {
    std::string real_numerator;
    std::string real_denominator;
    std::string imag_numerator;
    std::string imag_denominator;

    friend bool operator==(const ExactFactorDecimals&, const ExactFactorDecimals&) = default;
};

// The result of the canonical reading: the four texts (copied) and their
// values, which are exactly the reduced numerator and denominator of the real
// part followed by those of the imaginary part.
struct CanonicalExactFactor : ExactFactorDecimals {
    std::array<Int128, 4> components{};

    friend bool operator==(const CanonicalExactFactor&, const CanonicalExactFactor&) = default;
};

struct ExactComplexRational {
    ExactRational real = ExactRational::zero();
    ExactRational imag = ExactRational::zero();

    [[nodiscard]] static constexpr ExactComplexRational zero() noexcept { return {}; }
    [[nodiscard]] static constexpr ExactComplexRational one() noexcept {
        return {ExactRational::one(), ExactRational::zero()};
    }

    [[nodiscard]] static Result<ExactComplexRational> checked_mul(const ExactComplexRational& a,
                                                                  const ExactComplexRational& b);
    [[nodiscard]] static Result<ExactComplexRational> checked_div(const ExactComplexRational& a,
                                                                  const ExactComplexRational& b);
    [[nodiscard]] static Result<ExactComplexRational> checked_neg(const ExactComplexRational& a);
    // target += value, all or nothing: on failure target keeps its old value.
    [[nodiscard]] static Status checked_add_assign(ExactComplexRational& target, const ExactComplexRational& value);

    // Reads and normalises four decimal texts (real part first; the messages
    // of ExactRational::from_decimal_parts, which do not say which part failed).
    [[nodiscard]] static Result<ExactComplexRational> from_decimal_parts(std::string_view real_numerator,
                                                                         std::string_view real_denominator,
                                                                         std::string_view imag_numerator,
                                                                         std::string_view imag_denominator);

    // Reads four texts that must already be the canonical reduced decimals of
    // the value (no plus sign, no leading zeros, reduced, zero as 0 over 1).
    [[nodiscard]] static Result<CanonicalExactFactor> parse_canonical(const ExactFactorTexts& texts);
    // The same for any record with the four text members of ExactFactorTexts
    // (the template catalogue's JSON record), read borrowed.
    template <class Record>
        requires requires(const Record& r) {
            std::string_view(r.real_numerator);
            std::string_view(r.real_denominator);
            std::string_view(r.imag_numerator);
            std::string_view(r.imag_denominator);
        }
    [[nodiscard]] static Result<CanonicalExactFactor> parse_canonical(const Record& record) {
        return parse_canonical(ExactFactorTexts{record.real_numerator, record.real_denominator, record.imag_numerator,
                                                record.imag_denominator});
    }

    [[nodiscard]] constexpr bool is_zero() const noexcept { return real.numerator == 0 && imag.numerator == 0; }
    // Exactly 0 or exactly 1 in canonical form (real numerator 0 or 1 over 1,
    // imaginary part 0 over 1).
    [[nodiscard]] constexpr bool is_exact_zero_or_one() const noexcept {
        return (real.numerator == 0 || real.numerator == 1) && real.denominator == 1 && imag.numerator == 0 &&
               imag.denominator == 1;
    }

    friend constexpr bool operator==(const ExactComplexRational&, const ExactComplexRational&) = default;
    friend std::strong_ordering operator<=>(const ExactComplexRational& a, const ExactComplexRational& b) noexcept {
        const std::strong_ordering by_real = ExactRational::cmp(a.real, b.real);
        if (by_real != 0) return by_real;
        return ExactRational::cmp(a.imag, b.imag);
    }
};

}  // namespace corvesta
