// What scales the output of a transition, closure, invocation or eager
// closure: nothing, or the real or imaginary part of its binding coupling.
// The template tables, the lowering tables and the eager plan store the code
// as one byte and keep it as read (their bytes round-trip); each reader
// decodes it with output_factor_source_from and refuses a byte outside the
// list in its own words.
#pragma once

#include <cstdint>
#include <optional>

#include "core/foundations/dense_code.hpp"

namespace corvesta {

enum class OutputFactorSource : std::uint8_t {
    None = 0,
    CouplingReal = 1,
    CouplingImaginary = 2,
};

[[nodiscard]] constexpr std::optional<OutputFactorSource> output_factor_source_from(std::uint64_t code) noexcept {
    return dense_code<OutputFactorSource::CouplingImaginary>(code);
}

}  // namespace corvesta
