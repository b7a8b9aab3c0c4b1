// Source crossing and generic source states: the physical (crossed) spin
// state of an external-wavefunction source of the generic evaluation plan,
// and the helpers that decide which wave-function kernel a source needs.
//
// A source declares the spin states it can take, each (helicity, chirality,
// spin state), and carries an applied crossing that multiplies each of the
// three by an integer factor. The operations here read a source through
// `GenericSourceView`, the part of the plan's source record they use, so
// that they do not depend on how the plan stores its records.
#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/foundations/particle_orientation.hpp"

namespace corvesta::physics {

// A single spin-state value, or a structured list of them.
using GenericSourceSpinState = std::variant<std::int32_t, std::vector<std::int32_t>>;

struct GenericSourceState {
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
    GenericSourceSpinState spin_state;
    friend bool operator==(const GenericSourceState&, const GenericSourceState&) = default;
};

using GenericSourceOrientation = ParticleOrientation;

enum class WavefunctionFamily : std::uint8_t {
    Scalar = 0,
    Fermion = 1,
    Vector = 2,
    Spin2 = 3,
    Ghost = 4,
    Auxiliary = 5
};
inline constexpr std::string_view kWavefunctionFamilyNames[] = {"scalar", "fermion", "vector",
                                                                "spin2",  "ghost",   "auxiliary"};

struct GenericSourceView {
    std::uint64_t source_id = 0;
    std::span<const GenericSourceState> states;  // declared states of the SourceIR, in order
    // The applied crossing's factors (its momentum transform and phase belong
    // to the source fill).
    std::int32_t helicity_factor = 1;
    std::int32_t chirality_factor = 1;
    std::int32_t spin_state_factor = 1;
    // The default state: the physical, already crossed helicity and chirality.
    std::int32_t source_helicity = 0;
    std::int32_t chirality = 0;
    std::int32_t particle_id = 0;
    std::int32_t antiparticle_id = 0;
    GenericSourceOrientation orientation = GenericSourceOrientation::Particle;
    WavefunctionFamily wavefunction_family = WavefunctionFamily::Scalar;
    std::uint64_t component_dimension = 0;
};

struct CrossedSourceState {
    GenericSourceSpinState spin_state;
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
    std::complex<double> factor;
    friend bool operator==(const CrossedSourceState&, const CrossedSourceState&) = default;
};

// `state` with the three crossing factors applied (checked 32-bit products)
// into `out`'s helicity, chirality and spin state, or the short reason it
// cannot be crossed ("source crossing overflows the helicity state", ...).
[[nodiscard]] std::optional<std::string_view> cross_source_state(const GenericSourceState& state,
                                                                 std::int32_t helicity_factor,
                                                                 std::int32_t chirality_factor,
                                                                 std::int32_t spin_state_factor,
                                                                 CrossedSourceState& out);

// Declared state `state_index` with the source's crossing applied, and the
// factor passed through. InvalidArgument "generic source {} has no declared
// state {}" or "generic source {} runtime state is invalid: {reason}".
[[nodiscard]] Result<CrossedSourceState> apply_source_crossing(const GenericSourceView& source,
                                                               std::uint64_t state_index, std::complex<double> factor);

// The first declared state whose crossed helicity and chirality equal the
// source's default (states that cannot be crossed are skipped); the result is
// (crossed spin state, source_helicity, chirality). InvalidArgument "generic
// source {} default state is absent from its SourceIR".
[[nodiscard]] Result<GenericSourceState> resolve_generic_source_default_state(const GenericSourceView& source);

using SourceMassTable = std::map<std::int32_t, double>;

// The particle's mass, else the antiparticle's, else 0.0.
[[nodiscard]] double lookup_source_mass(const SourceMassTable& masses, std::int32_t particle_id,
                                        std::int32_t antiparticle_id) noexcept;

// false for a particle, true for an antiparticle; a self-conjugate fermion
// fails with "generic source {} uses an unsupported self-conjugate fermion
// wavefunction".
[[nodiscard]] Result<bool> fermion_source_is_antiparticle(const GenericSourceView& source);

// "generic source kind {family} with dimension {n} is not implemented".
[[nodiscard]] CorvestaError unimplemented_generic_source_kind_error(const GenericSourceView& source);

}  // namespace corvesta::physics
