// The spin class of a source's particle, which fixes the wave function its
// source kernel writes and how many components that has. The recurrence
// loader derives it from the source templates, the catalogue bindings and
// cold-bound rows store it as one u8 code, and the kernels that read a code
// back decode it here, so every side names the classes, never bare numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace corvesta {

enum class SourceSpinClass : std::uint8_t {
    Scalar = 0,
    TwoComponentFermion = 1,  // Weyl
    FourComponentFermion = 2,  // Dirac
    Vector = 3,
    Spin2 = 4
};

// The stored code of a spin class.
[[nodiscard]] constexpr std::uint8_t spin_class_code(SourceSpinClass spin) noexcept { return std::to_underlying(spin); }

// The spin class a stored code names; none for a code above Spin2's.
[[nodiscard]] constexpr std::optional<SourceSpinClass> source_spin_class(std::uint8_t code) noexcept {
    if (code > spin_class_code(SourceSpinClass::Spin2)) return std::nullopt;
    return static_cast<SourceSpinClass>(code);
}

// The components of the wave function of a class: 1, 2, 4, 4 and 16.
[[nodiscard]] constexpr std::uint32_t source_component_count(SourceSpinClass spin) noexcept {
    switch (spin) {
        case SourceSpinClass::Scalar: return 1;
        case SourceSpinClass::TwoComponentFermion: return 2;
        case SourceSpinClass::FourComponentFermion:
        case SourceSpinClass::Vector: return 4;
        case SourceSpinClass::Spin2: return 16;
    }
    return 0;
}

}  // namespace corvesta
