// Binary64 number texts: the shortest digit string that reads back to the
// same value (std::to_chars gives it, nearest to the exact value among
// several), laid out in plain notation for decimal exponents from a lower
// bound (-5 unless the caller says otherwise) to 15 and in exponent notation
// otherwise.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/json/json.hpp"

namespace corvesta::json {
namespace {

struct Decimal {
    bool negative = false;
    char digits[32];
    int length = 0;   // significant digits
    int exponent = 0; // decimal exponent of the first digit: value = d.ddd x 10^exponent
};

Decimal shortest_decimal(double value) {
    Decimal d;
    char buf[64];
    // Scientific form of the shortest round-trip text: [-]d[.ddd]e(+|-)xx.
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* p = buf;
    const char* end = r.ptr;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    while (p < end && *p != 'e') {
        if (*p != '.') d.digits[d.length++] = *p;
        ++p;
    }
    ++p;  // 'e'
    bool neg_exp = false;
    if (p < end && (*p == '+' || *p == '-')) {
        neg_exp = *p == '-';
        ++p;
    }
    int e = 0;
    for (; p < end; ++p) e = e * 10 + (*p - '0');
    d.exponent = neg_exp ? -e : e;
    return d;
}

// Appends the number; in exponent notation the exponent is written by
// `write_exponent`.
template <class ExponentWriter>
void layout(double value, std::string& out, int min_plain_exponent, ExponentWriter write_exponent) {
    const Decimal d = shortest_decimal(value);
    if (d.negative) out += '-';
    const int kk = d.exponent + 1;  // position of the decimal point after the first digit
    if (d.exponent >= min_plain_exponent && d.exponent <= 15) {
        if (kk >= d.length) {
            // Integral: digits, zeros up to the units place, ".0".
            out.append(d.digits, d.length);
            out.append(static_cast<std::size_t>(kk - d.length), '0');
            out += ".0";
        } else if (kk > 0) {
            out.append(d.digits, kk);
            out += '.';
            out.append(d.digits + kk, d.length - kk);
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-kk), '0');
            out.append(d.digits, d.length);
        }
        return;
    }
    out += d.digits[0];
    if (d.length > 1) {
        out += '.';
        out.append(d.digits + 1, d.length - 1);
    }
    out += 'e';
    write_exponent(d.exponent, out);
}

}  // namespace

void write_f64(double value, std::string& out) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    layout(value, out, -5, [](int e, std::string& o) { o += std::to_string(e); });
}

void write_f64_canonical(double value, std::string& out, int min_exponent_digits, int min_plain_exponent) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    layout(value, out, min_plain_exponent, [min_exponent_digits](int e, std::string& o) {
        o += e < 0 ? '-' : '+';
        const std::string digits = std::to_string(std::abs(e));
        if (static_cast<int>(digits.size()) < min_exponent_digits)
            o.append(static_cast<std::size_t>(min_exponent_digits) - digits.size(), '0');
        o += digits;
    });
}

}  // namespace corvesta::json
