// Which member of a particle pair a state carries: the particle, its
// antiparticle, or a self-conjugate particle that is both. Every format that
// records it (source descriptors and rows, template catalogues, seeds,
// bootstrap images, plans) stores the same u8 code, so the lanes and the
// readers share one vocabulary and compare names, never bare numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/foundations/dense_code.hpp"

namespace corvesta {

enum class ParticleOrientation : std::uint8_t { Particle = 0, Antiparticle = 1, SelfConjugate = 2 };

// The stored code of an orientation.
[[nodiscard]] constexpr std::uint8_t orientation_code(ParticleOrientation orientation) noexcept {
    return std::to_underlying(orientation);
}

// The orientation a stored code names; none for a code above SelfConjugate's.
[[nodiscard]] constexpr std::optional<ParticleOrientation> particle_orientation(std::uint8_t code) noexcept {
    return dense_code<ParticleOrientation::SelfConjugate>(code);
}

}  // namespace corvesta
