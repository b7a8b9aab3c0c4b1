// Which end of an open colour string a state sits on: the fundamental or the
// antifundamental index. The seed projections name it and the fermion-pairing
// tables store its u8 code, so both read the one vocabulary here and compare
// names, never bare numbers.
#pragma once

#include <cstdint>
#include <optional>

#include "core/foundations/dense_code.hpp"

namespace corvesta {

enum class ColorOrientation : std::uint8_t { Fundamental = 0, Antifundamental = 1 };

// The orientation a stored code names; none for a code above Antifundamental's.
[[nodiscard]] constexpr std::optional<ColorOrientation> color_orientation(std::uint8_t code) noexcept {
    return dense_code<ColorOrientation::Antifundamental>(code);
}

}  // namespace corvesta
