/*
 * Turns a binary64 value into plain decimal text by taking the shortest scientific form from
 * std::to_chars, splitting it into digits and exponent, and placing the point by hand. Zeros are
 * added only to reach the point, so 1e22 gives a 1 and 22 zeros.
 */
#include "core/physics/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace corvesta::physics {

std::string plain_shortest_text(double value) {
    // Non-finite values leave early because their text has no 'e' for the split below; a NaN loses
    // its sign.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest round-trip digits in scientific form, d[.ddd]e[+-]x, then the
    // decimal point moved to where the exponent puts it.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string out;
    std::size_t i = 0;
    if (text[0] == '-') {
        out.push_back('-');
        i = 1;
    }
    const std::size_t e = text.find('e');
    std::string digits;
    for (std::size_t k = i; k < e; ++k)
        if (text[k] != '.') digits.push_back(text[k]);
    // The copy gives strtol a terminated string; it accepts the sign, so "e-09" yields -9.
    const long exponent = std::strtol(std::string(text.substr(e + 1)).c_str(), nullptr, 10);
    const long point = exponent + 1;  // digits before the decimal point
    const long count = static_cast<long>(digits.size());
    if (point <= 0) {
        // For 1e-9, point is -8: eight zeros, then the digit.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
    } else {
        // 12.5 has digits "125" and point 2.
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
    return out;
}

}  // namespace corvesta::physics
