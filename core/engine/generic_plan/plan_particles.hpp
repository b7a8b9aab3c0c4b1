// Who the external particles of a generic plan are, which model particles
// and model parameters it knows, and how the flat input-parameter vector of
// its evaluators is laid out (source components, then four momentum
// components per momentum slot, then the model parameters).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/generic_plan/record_reading.hpp"

namespace corvesta::generic_plan {

// One external leg, in the order of the process's legs.
struct GenericExternalParticleManifest {
    std::uint64_t label = 0;          // counted from 1
    std::uint64_t index = 0;          // counted from 0
    std::int32_t pdg = 0;             // physical PDG code
    std::int32_t outgoing_pdg = 0;    // PDG code with the leg taken as outgoing
    std::string role;                 // "initial" or "final" (kept as read)
    std::uint64_t momentum_slot = 0;

    [[nodiscard]] static ReadResult<GenericExternalParticleManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericExternalParticleManifest&, const GenericExternalParticleManifest&) = default;
};

// One particle of the physics model with its mass; 0.0 marks a massless one.
struct GenericRuntimeParticleManifest {
    std::int32_t pdg = 0;
    double mass = 0.0;
    std::optional<std::string> mass_parameter;  // the model parameter carrying the mass

    [[nodiscard]] static ReadResult<GenericRuntimeParticleManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericRuntimeParticleManifest&, const GenericRuntimeParticleManifest&) = default;
};

// One real input parameter of the model as exposed at run time. `kind` is
// kept as read ("normalization", "particle_mass", "particle_width",
// "coupling_component", "external_parameter",
// "derived_parameter_component" are the texts the system acts on). With a
// `runtime_name` the entry is the "real" or "imag" component of a complex
// parameter addressed by that name.
struct GenericRuntimeModelParameterManifest {
    std::string name;
    std::string kind;
    std::uint64_t parameter_index = 0;  // within the model-parameter block
    double default_value = 0.0;         // JSON key "default"
    std::optional<std::int32_t> pdg;    // the particle of a "particle_mass" parameter
    std::optional<std::string> runtime_name;
    std::optional<std::string> complex_component;

    [[nodiscard]] static ReadResult<GenericRuntimeModelParameterManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericRuntimeModelParameterManifest&,
                           const GenericRuntimeModelParameterManifest&) = default;
};

// The layout of the flat input-parameter vector shared by the evaluators.
struct GenericParameterLayoutManifest {
    std::uint64_t source_component_parameter_count = 0;
    std::uint64_t momentum_parameter_count = 0;
    std::uint64_t model_parameter_count = 0;
    std::uint64_t parameter_count_if_flattened = 0;
    std::uint64_t value_component_count = 0;
    bool source_components_complex = false;
    bool momentum_components_real = false;
    std::vector<std::uint64_t> real_valued_inputs;

    [[nodiscard]] static ReadResult<GenericParameterLayoutManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericParameterLayoutManifest&, const GenericParameterLayoutManifest&) = default;
};

const json::Record<GenericExternalParticleManifest>& json_record(json::Tag<GenericExternalParticleManifest>);
const json::Record<GenericRuntimeParticleManifest>& json_record(json::Tag<GenericRuntimeParticleManifest>);
const json::Record<GenericRuntimeModelParameterManifest>& json_record(json::Tag<GenericRuntimeModelParameterManifest>);
const json::Record<GenericParameterLayoutManifest>& json_record(json::Tag<GenericParameterLayoutManifest>);

}  // namespace corvesta::generic_plan
