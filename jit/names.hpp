// The fixed operator-name tables that decide, everywhere a named operation is
// met, whether the JIT computes it inline or calls a function of that name,
// and the translation of Symbolica function names into the JIT's own.
#pragma once

#include <string>
#include <string_view>

#include "jit/config.hpp"

namespace corvesta::jit {

// True for the named unary operators ("abs", "root", "_powi_", ...). The four
// arithmetic operations are not unary operators.
[[nodiscard]] bool is_unary_operator_name(std::string_view name) noexcept;

// True for the named binary operators ("gt", "rem", "plus", "_ifelse_", ...);
// the four arithmetic operations are binary operators by name too.
[[nodiscard]] bool is_binary_operator_name(std::string_view name) noexcept;

// "symbolica_sqrt" -> "real_root" (real_flag) or "root"; "symbolica_log" ->
// "ln"; the inverse trigonometric names gain "arc"; a translated name that is
// neither an operator nor a built-in (or, in a complex configuration, a
// "cplx_" built-in) comes back whole, prefix included.
[[nodiscard]] std::string map_symbolica_function_name(const Config& config, std::string_view name, bool real_flag);

}  // namespace corvesta::jit
