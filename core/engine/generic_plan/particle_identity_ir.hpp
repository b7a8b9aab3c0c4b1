// The particle species that a source or a propagator stands for: the
// identifiers, display names and PDG numbers of the particle and its
// antiparticle, and which member of the pair is meant. Read from the plan's
// bytes and from the canonical-IR texts that the eager plan retains.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/generic_plan/record_reading.hpp"
#include "core/foundations/particle_orientation.hpp"

namespace corvesta {

// The plan's names of an orientation, which the record readers find beside
// the orientation itself (argument-dependent lookup).
const json::EnumNames<ParticleOrientation>& json_enum(json::Tag<ParticleOrientation>);

}  // namespace corvesta

namespace corvesta::generic_plan {

using GenericParticleOrientation = ParticleOrientation;

// "particle", "antiparticle", "self-conjugate".
[[nodiscard]] std::string_view json_name(GenericParticleOrientation orientation) noexcept;

// The reader accepts any texts and numbers; the lanes expect non-empty texts,
// a non-zero antiparticle label, and `self_conjugate` to agree with the
// labels, the canonical ids and the orientation.
struct GenericParticleIdentityIrManifest {
    std::string canonical_id;
    std::string species_id;
    std::string anti_canonical_id;
    std::string display_name;
    std::string anti_display_name;
    std::int32_t pdg_label = 0;
    std::int32_t anti_pdg_label = 0;
    GenericParticleOrientation orientation = GenericParticleOrientation::Particle;
    bool self_conjugate = false;

    [[nodiscard]] static ReadResult<GenericParticleIdentityIrManifest> deserialize(json::Deserializer& d);
    // A whole canonical-IR text holding one identity.
    [[nodiscard]] static ReadResult<GenericParticleIdentityIrManifest> deserialize_canonical_ir(std::string_view text);
    friend bool operator==(const GenericParticleIdentityIrManifest&,
                           const GenericParticleIdentityIrManifest&) = default;
};

const json::Record<GenericParticleIdentityIrManifest>& json_record(json::Tag<GenericParticleIdentityIrManifest>);

}  // namespace corvesta::generic_plan
