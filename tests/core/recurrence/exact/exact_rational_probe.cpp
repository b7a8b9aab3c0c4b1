// `exact_rational_probe`: the checked rational steps driven from text, for
// the comparison with Python's own fractions
// (tests/python/test_exact_rational_arithmetic.py).  Each line of standard
// input is an operation and two operands as decimal fields, "add 1 6 -1 10"
// (add, sub, mul, div, cmp; the operands are taken as they are written,
// numerator then denominator), and each answers one line: "n d" for a value,
// "-1", "0" or "1" for an order, or "error " and the exact message.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "core/recurrence/exact/exact_rational.hpp"

using corvesta::ExactRational;
using corvesta::Int128;

namespace {

bool read_field(std::istringstream& in, Int128& out) {
    std::string text;
    if (!(in >> text)) return false;
    const auto value = corvesta::parse_exact_i128_component(text, "operand");
    if (!value) return false;
    out = *value;
    return true;
}

}  // namespace

int main() {
    std::string line;
    std::string out;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op;
        ExactRational a, b;
        if (!(in >> op) || !read_field(in, a.numerator) || !read_field(in, a.denominator) ||
            !read_field(in, b.numerator) || !read_field(in, b.denominator)) {
            std::fprintf(stderr, "unreadable line: %s\n", line.c_str());
            return 2;
        }
        if (op == "cmp") {
            const auto order = ExactRational::cmp(a, b);
            out += order < 0 ? "-1\n" : (order > 0 ? "1\n" : "0\n");
            continue;
        }
        corvesta::Result<ExactRational> r = corvesta::fail_invalid_argument("unknown operation");
        if (op == "add") r = ExactRational::checked_add(a, b);
        else if (op == "sub") r = ExactRational::checked_sub(a, b);
        else if (op == "mul") r = ExactRational::checked_mul(a, b);
        else if (op == "div") r = ExactRational::checked_div(a, b);
        else {
            std::fprintf(stderr, "unknown operation: %s\n", op.c_str());
            return 2;
        }
        if (r)
            out +=
                corvesta::exact_decimal_text(r->numerator) + " " + corvesta::exact_decimal_text(r->denominator) + "\n";
        else out += "error " + r.error().message + "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
