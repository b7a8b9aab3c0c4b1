/*
 * Answers whether a name is a unary or binary operator by exact, case-sensitive search of two
 * fixed tables, and relies on those answers when translating prefixed Symbolica names. A
 * translation is kept only when an operator table or the built-in lookup recognises it; otherwise
 * the caller gets its original name back.
 */
#include "jit/names.hpp"

#include <algorithm>
#include <array>

#include "jit/defuns.hpp"

namespace corvesta::jit {

namespace {

constexpr std::string_view kUnaryOperators[] = {
    "abs",     "not",     "neg",       "abs2",      "root",      "cube",      "frac",       "real",
    "recip",   "round",   "floor",     "trunc",     "square",    "_powi_",    "_call_",     "iszero",
    "ceiling", "times_i", "real_root", "imaginary", "conjugate", "isnotzero", "times_neg_i"};

constexpr std::string_view kBinaryOperators[] = {
    "gt",  "lt",   "eq",    "or",    "rem",    "geq",    "leq",     "neq",      "and",       "xor",       "min",
    "max", "plus", "minus", "times", "divide", "_call_", "complex", "_ifelse_", "heaviside", "_powi_mod_"};

template <std::size_t N>
bool contains(const std::string_view (&table)[N], std::string_view name) {
    return std::find(std::begin(table), std::end(table), name) != std::end(table);
}

struct Translation {
    std::string_view from;
    std::string_view to;
};
constexpr Translation kSymbolicaNames[] = {
    {"imag", "imaginary"}, {"conj", "conjugate"}, {"asin", "arcsin"},   {"acos", "arccos"}, {"atan", "arctan"},
    {"asinh", "arcsinh"},  {"acosh", "arccosh"},  {"atanh", "arctanh"}, {"log", "ln"},
};

}  // namespace

bool is_unary_operator_name(std::string_view name) noexcept { return contains(kUnaryOperators, name); }
bool is_binary_operator_name(std::string_view name) noexcept { return contains(kBinaryOperators, name); }

std::string map_symbolica_function_name(const Config& config, std::string_view name, bool real_flag) {
    constexpr std::string_view kPrefix = "symbolica_";
    if (!name.starts_with(kPrefix)) return std::string(name);
    std::string_view rest = name.substr(kPrefix.size());
    // Settled before the table because the result depends on real_flag; both results are unary
    // operators, so no further check is needed.
    if (rest == "sqrt") return real_flag ? "real_root" : "root";
    // The loop runs on after a match, so no target may equal a later entry's source, or the name
    // would be translated twice.
    for (const auto& t : kSymbolicaNames)
        if (t.from == rest) rest = t.to;
    if (is_unary_operator_name(rest) || is_binary_operator_name(rest)) return std::string(rest);
    // The "cplx_" form serves only the lookup: in a complex configuration "symbolica_sin" is
    // looked up as "cplx_sin" but returned as "sin".
    const std::string builtin = config.is_complex() ? "cplx_" + std::string(rest) : std::string(rest);
    if (find_math_builtin(builtin)) return std::string(rest);
    return std::string(name);
}

}  // namespace corvesta::jit
