// Decimal digits appended to a number, checked against the bound of its type
// or format, for the text readers (JSON numbers, decimal literals of the
// manifests and model parameters).
//
// Kept apart from checked.hpp's general product and sum: a digit loop runs
// once per character, and the bound it needs is a compare with a constant
// quotient ((limit - digit) / 10), cheaper there than the carry tests of a
// general multiply-add.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace corvesta {

// value * 10 + digit when that is at most `limit`, else nothing; value,
// digit and limit are not negative, and value is already at most limit.
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> append_decimal_digit(T value, T digit,
                                                              T limit = std::numeric_limits<T>::max()) noexcept {
    if (value > (limit - digit) / 10) return std::nullopt;
    return static_cast<T>(value * 10 + digit);
}

// Why a text is not a signed decimal: empty; a sign alone or a character
// other than a digit after the sign; a value below the type's minimum (a
// '-' sign) or above its maximum.
enum class SignedDecimalFault { Empty, InvalidDigit, BelowRange, AboveRange };

// Reads [+-]?[0-9]+ into T, its whole range (the minimum included). The
// magnitude is accumulated unsigned, bounded at every digit, so no text
// overflows; the read stops at its first fault, left to right.
template <class T>
    requires std::signed_integral<T>
[[nodiscard]] constexpr std::expected<T, SignedDecimalFault> parse_signed_decimal(std::string_view text) noexcept {
    using U = std::make_unsigned_t<T>;
    if (text.empty()) return std::unexpected(SignedDecimalFault::Empty);
    std::size_t i = 0;
    const bool negative = text[0] == '-';
    if (negative || text[0] == '+') i = 1;
    if (i == text.size()) return std::unexpected(SignedDecimalFault::InvalidDigit);
    // The most negative value's magnitude is one above the largest one.
    const U limit = static_cast<U>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
    U magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::unexpected(SignedDecimalFault::InvalidDigit);
        const std::optional<U> next = append_decimal_digit<U>(magnitude, static_cast<U>(c - '0'), limit);
        if (!next) return std::unexpected(negative ? SignedDecimalFault::BelowRange : SignedDecimalFault::AboveRange);
        magnitude = *next;
    }
    // Two's complement: 0 - magnitude is exact for every magnitude up to the limit.
    return negative ? static_cast<T>(U{0} - magnitude) : static_cast<T>(magnitude);
}

}  // namespace corvesta
