// Whether a particle state is a boson or a fermion. The template catalogues'
// current-state tables and everything built from them store it as one u8
// code, so every reader names the code instead of comparing bare numbers,
// and refuses a code that names neither.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "core/foundations/error.hpp"

namespace corvesta {

enum class ParticleStatistics : std::uint8_t { Boson = 0, Fermion = 1 };

// The stored code of a statistics.
[[nodiscard]] constexpr std::uint8_t statistics_code(ParticleStatistics statistics) noexcept {
    return std::to_underlying(statistics);
}

// The statistics a stored code names; none for a code above Fermion's.
[[nodiscard]] constexpr std::optional<ParticleStatistics> particle_statistics(std::uint8_t code) noexcept {
    if (code > statistics_code(ParticleStatistics::Fermion)) return std::nullopt;
    return static_cast<ParticleStatistics>(code);
}

// The statistics a stored code names, or InvalidArgument "unsupported
// particle statistics {}" (the code).
[[nodiscard]] inline Result<ParticleStatistics> checked_particle_statistics(std::uint8_t code) {
    if (const auto statistics = particle_statistics(code)) return *statistics;
    return fail_invalid_argument(fmt::format("unsupported particle statistics {}", code));
}

// Whether a stored code is the fermion's.
[[nodiscard]] constexpr bool is_fermion_code(std::uint8_t code) noexcept {
    return code == statistics_code(ParticleStatistics::Fermion);
}

}  // namespace corvesta
