/*
 * Multiplies the declared helicity, chirality and spin of a generic source by its crossing
 * factors, and answers the related questions of default state, mass and fermion orientation. One
 * checked routine does the multiplication and reports a state it cannot cross as a reason text.
 * The runtime path turns that text into an error, while the default-state search passes over the
 * state and tries the next. Nothing is kept between calls.
 */
#include "core/physics/source_state.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::physics {
namespace {

// The reasons a declared state cannot be crossed.
constexpr std::string_view kHelicityOverflow = "source crossing overflows the helicity state";
constexpr std::string_view kChiralityOverflow = "source crossing overflows the chirality state";
constexpr std::string_view kStructuredSpinState = "crossing cannot multiply a structured source spin state";
constexpr std::string_view kSpinStateOverflow = "source crossing overflows the spin state";

// The crossing factors of `source` applied to one declared state.
std::optional<std::string_view> cross(const GenericSourceView& source, const GenericSourceState& s,
                                      CrossedSourceState& out) {
    return cross_source_state(s, source.helicity_factor, source.chirality_factor, source.spin_state_factor, out);
}

}  // namespace

// An empty result means success. On a returned reason `out` may be half written (helicity is
// stored before chirality is checked), so it must not be used then.
std::optional<std::string_view> cross_source_state(const GenericSourceState& s, std::int32_t helicity_factor,
                                                   std::int32_t chirality_factor, std::int32_t spin_state_factor,
                                                   CrossedSourceState& out) {
    const auto helicity = checked_mul(s.helicity, helicity_factor);
    if (!helicity) return kHelicityOverflow;
    out.helicity = *helicity;
    const auto chirality = checked_mul(s.chirality, chirality_factor);
    if (!chirality) return kChiralityOverflow;
    out.chirality = *chirality;
    // Factor 1 copies the spin state whole, which is the one way a structured state gets through;
    // other factors, 0 included, need a single integer.
    if (spin_state_factor == 1) {
        out.spin_state = s.spin_state;
        return std::nullopt;
    }
    const auto* single = std::get_if<std::int32_t>(&s.spin_state);
    if (single == nullptr) return kStructuredSpinState;
    // For example, spin -1 with factor -1 gives 1, but -2147483648 with factor -1 has no 32-bit
    // result and is refused.
    const auto spin = checked_mul(*single, spin_state_factor);
    if (!spin) return kSpinStateOverflow;
    out.spin_state = *spin;
    return std::nullopt;
}

Result<CrossedSourceState> apply_source_crossing(const GenericSourceView& source, std::uint64_t state_index,
                                                 std::complex<double> factor) {
    if (state_index >= source.states.size())
        return fail_invalid_argument(
            fmt::format("generic source {} has no declared state {}", source.source_id, state_index));
    CrossedSourceState out;
    if (const auto reason = cross(source, source.states[state_index], out))
        return fail_invalid_argument(
            fmt::format("generic source {} runtime state is invalid: {}", source.source_id, *reason));
    out.factor = factor;
    return out;
}

// Matches on crossed values and takes the first hit in declaration order: with both factors -1, a
// source of helicity 1 and chirality 1 picks the state declared as -1, -1. The result is already
// crossed, so crossing it again would apply the factors twice.
Result<GenericSourceState> resolve_generic_source_default_state(const GenericSourceView& source) {
    for (const GenericSourceState& s : source.states) {
        CrossedSourceState crossed;
        if (cross(source, s, crossed)) continue;  // cannot be crossed: skipped
        if (crossed.helicity == source.source_helicity && crossed.chirality == source.chirality)
            return GenericSourceState{source.source_helicity, source.chirality, std::move(crossed.spin_state)};
    }
    return fail_invalid_argument(
        fmt::format("generic source {} default state is absent from its SourceIR", source.source_id));
}

// The particle's own entry wins over the antiparticle's. A result of 0.0 may be a stored zero or
// an absent mass; the caller cannot tell which.
double lookup_source_mass(const SourceMassTable& masses, std::int32_t particle_id,
                          std::int32_t antiparticle_id) noexcept {
    if (const auto it = masses.find(particle_id); it != masses.end()) return it->second;
    if (const auto it = masses.find(antiparticle_id); it != masses.end()) return it->second;
    return 0.0;
}

Result<bool> fermion_source_is_antiparticle(const GenericSourceView& source) {
    switch (source.orientation) {
        case GenericSourceOrientation::Particle: return false;
        case GenericSourceOrientation::Antiparticle: return true;
        case GenericSourceOrientation::SelfConjugate: break;
    }
    return fail_invalid_argument(
        fmt::format("generic source {} uses an unsupported self-conjugate fermion wavefunction", source.source_id));
}

CorvestaError unimplemented_generic_source_kind_error(const GenericSourceView& source) {
    const auto family = static_cast<std::size_t>(source.wavefunction_family);
    // The bound check keeps a family value beyond the name table from indexing past its end.
    const std::string_view name =
        family < std::size(kWavefunctionFamilyNames) ? kWavefunctionFamilyNames[family] : "unknown";
    return CorvestaError::invalid_argument(
        fmt::format("generic source kind {} with dimension {} is not implemented", name, source.component_dimension));
}

}  // namespace corvesta::physics
