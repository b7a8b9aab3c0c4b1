// The colour representation codes of particle states (i32, as the template
// catalogues and source records store them): the dimension of the
// representation, negative for the antifundamental. Below the colour algebra
// so that the catalogue readers under it name the same codes.
#pragma once

#include <cstdint>

namespace corvesta {

inline constexpr std::int32_t kColorSinglet = 1;
inline constexpr std::int32_t kColorFundamental = 3;
inline constexpr std::int32_t kColorAntifundamental = -3;
inline constexpr std::int32_t kColorAdjoint = 8;
// The singlet's dimension with the antifundamental sign. A join whose
// output carries it takes the singlet's passive role, though no colour shape
// names it, so the shape check refuses it after the role check.
inline constexpr std::int32_t kColorConjugateSinglet = -1;

// Whether a state of this representation ends an open colour string (a
// fundamental or antifundamental index).
[[nodiscard]] constexpr bool is_fundamental_endpoint(std::int32_t representation) noexcept {
    return representation == kColorFundamental || representation == kColorAntifundamental;
}

}  // namespace corvesta
