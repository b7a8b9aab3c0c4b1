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
#include <limits>
#include <optional>

namespace corvesta {

// value * 10 + digit when that is at most `limit`, else nothing; value,
// digit and limit are not negative, and value is already at most limit.
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> append_decimal_digit(T value, T digit,
                                                              T limit = std::numeric_limits<T>::max()) noexcept {
    if (value > (limit - digit) / 10) return std::nullopt;
    return static_cast<T>(value * 10 + digit);
}

}  // namespace corvesta
