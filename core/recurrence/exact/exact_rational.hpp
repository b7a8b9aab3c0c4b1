// Exact rational numbers for the factors of the recurrence construction.
//
// An ExactRational is a reduced fraction of two signed 128-bit integers.  All
// arithmetic is checked: an operation yields the exact reduced result or an
// InvalidArgument error naming the step that overflowed; nothing is rounded,
// saturated or wrapped.  Invariants kept by every constructor and operation:
//
//   denominator >= 1
//   numerator in the symmetric domain [-(2^127 - 1), 2^127 - 1]
//     (-2^127 never occurs, so negation and absolute value are total)
//   gcd(|numerator|, denominator) == 1, and zero is 0/1
//
// so field-wise equality is value equality.  `cmp` is the value order,
// computed from continued-fraction expansions without ever forming a product,
// so comparing two valid values cannot overflow.
//
// The fields are public so that binary records can be read and written as
// they are stored; a value assembled by hand that breaks the invariants is
// refused by the operations (they fail rather than compute nonsense).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/foundations/error.hpp"

namespace corvesta {

using Int128 = __int128;
using UInt128 = unsigned __int128;

inline constexpr Int128 kInt128Max = static_cast<Int128>((~static_cast<UInt128>(0)) >> 1);
inline constexpr Int128 kInt128Min = -kInt128Max - 1;

struct ExactRational {
    Int128 numerator = 0;
    Int128 denominator = 1;

    [[nodiscard]] static constexpr ExactRational zero() noexcept { return {0, 1}; }
    [[nodiscard]] static constexpr ExactRational one() noexcept { return {1, 1}; }

    // Builds the reduced value n/d.  A non-positive denominator is an error
    // (the sign is never moved from the denominator), and so is n == -2^127,
    // checked on n itself before any reduction.
    [[nodiscard]] static Result<ExactRational> new_normalized(Int128 numerator, Int128 denominator);

    [[nodiscard]] static Result<ExactRational> checked_add(const ExactRational& a, const ExactRational& b);
    [[nodiscard]] static Result<ExactRational> checked_sub(const ExactRational& a, const ExactRational& b);
    [[nodiscard]] static Result<ExactRational> checked_mul(const ExactRational& a, const ExactRational& b);
    [[nodiscard]] static Result<ExactRational> checked_div(const ExactRational& a, const ExactRational& b);
    // -a; fails only for an operand outside the invariants.
    [[nodiscard]] static Result<ExactRational> checked_neg(const ExactRational& a);

    // The total order of the values.  Never fails; operands with a
    // non-positive denominator (outside the invariants) are ordered by their
    // fields so that the order stays total and no division by zero happens.
    [[nodiscard]] static std::strong_ordering cmp(const ExactRational& a, const ExactRational& b) noexcept;

    // Reads numerator and denominator from decimal texts without rounding;
    // the texts need not be reduced ("2", "4" gives 1/2).
    [[nodiscard]] static Result<ExactRational> from_decimal_parts(std::string_view numerator_text,
                                                                  std::string_view denominator_text);

    [[nodiscard]] constexpr bool is_zero() const noexcept { return numerator == 0; }

    friend constexpr bool operator==(const ExactRational&, const ExactRational&) = default;
    friend std::strong_ordering operator<=>(const ExactRational& a, const ExactRational& b) noexcept {
        return cmp(a, b);
    }
};

// One decimal component of an exact rational: an optional ASCII sign and one
// or more ASCII digits (leading zeros accepted), within the symmetric domain.
// `field` names the component in the messages ("numerator", "denominator").
[[nodiscard]] Result<Int128> parse_exact_rational_decimal(std::string_view text, std::string_view field);

// A decimal text read as any signed 128-bit integer (-2^127 included); every
// failure is "{label} is outside the exact i128 domain".
[[nodiscard]] Result<Int128> parse_exact_i128_component(std::string_view text, std::string_view label);

// The canonical decimal text: optional minus sign, digits without leading
// zeros ("0" for zero), never a plus sign.
[[nodiscard]] std::string exact_decimal_text(Int128 value);

// The value as binary64: each integer is rounded on its own and then
// divided, so the result does not depend on how large the exact integers
// are (the kernels' factors are formed this way).
[[nodiscard]] inline double to_binary64(const ExactRational& value) noexcept {
    return static_cast<double>(value.numerator) / static_cast<double>(value.denominator);
}

}  // namespace corvesta
