// Stored codes of enumerations whose codes run densely from 0 to a last
// enumerator. Every reader of such a code bounds it by that enumerator before
// it becomes the enumeration; the bound and the cast live here once, and the
// caller keeps its own refusal (or takes the common one below).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/foundations/error.hpp"

namespace corvesta {

// The enumerator a stored code names when the codes run from 0 to `Last`;
// none for a code above `Last`'s.
template <auto Last, std::unsigned_integral Code>
    requires std::is_enum_v<decltype(Last)>
[[nodiscard]] constexpr std::optional<decltype(Last)> dense_code(Code code) noexcept {
    if (static_cast<std::uint64_t>(code) > static_cast<std::uint64_t>(std::to_underlying(Last))) return std::nullopt;
    return static_cast<decltype(Last)>(code);
}

// InvalidArgument "unsupported {what} {code}" (the code in decimal).
[[nodiscard]] CorvestaError unsupported_code_error(std::string_view what, std::uint64_t code);

// The same enumerator, or the refusal above for a code above `Last`'s.
template <auto Last, std::unsigned_integral Code>
    requires std::is_enum_v<decltype(Last)>
[[nodiscard]] Result<decltype(Last)> require_dense_code(Code code, std::string_view what) {
    if (const auto value = dense_code<Last>(code)) return *value;
    return fail(unsupported_code_error(what, code));
}

}  // namespace corvesta
