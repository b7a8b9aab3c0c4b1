// The runtime metadata of an on-the-fly execution manifest: its record (the
// recurrence lane's parameter, leg, mass and normalization records beside
// the identity of the compact process seed) and the checks the lane relies
// on before anything of the artifact is opened: a dense, ordered parameter
// projection, canonical external legs, sane masses and normalization, a
// colour companion exactly where the colour accuracy needs one, and a seed
// identity over the same external domain.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/foundations/error.hpp"
#include "core/json/record.hpp"
#include "core/recurrence/on_the_fly/seed_identity.hpp"

namespace corvesta::on_the_fly_manifest {

struct OnTheFlyRuntimeMetadata {
    std::vector<RecurrenceRuntimeParameter> runtime_parameters;
    std::vector<std::array<double, 2>> prepared_parameter_defaults;  // [real, imaginary]
    std::vector<RecurrenceParameterProjection> parameter_projection;
    std::vector<RecurrenceExternalLeg> external_legs;
    std::vector<RecurrenceParticleMass> particle_masses;
    RecurrenceNormalization normalization;
    on_the_fly::OnTheFlyProcessSeedIdentityV1 process_seed_identity;
    std::optional<RecurrenceColorContractionReference> color_contraction;
    friend bool operator==(const OnTheFlyRuntimeMetadata&, const OnTheFlyRuntimeMetadata&) = default;
};

const json::Record<OnTheFlyRuntimeMetadata>& json_record(json::Tag<OnTheFlyRuntimeMetadata>);

// The manifest keeps its runtime metadata as a JSON value; this reads it as
// the record. A shape error is the manifest's own parse error (Serialization,
// "could not parse on-the-fly execution manifest: {}").
[[nodiscard]] Result<OnTheFlyRuntimeMetadata> read_on_the_fly_runtime_metadata(const json::Value& metadata);

[[nodiscard]] Status validate_on_the_fly_runtime_metadata(const OnTheFlyRuntimeMetadata& metadata,
                                                          std::span<const std::int32_t> external_pdg_order,
                                                          std::string_view color_accuracy);
[[nodiscard]] Status validate_process_seed_identity(const on_the_fly::OnTheFlyProcessSeedIdentityV1& identity,
                                                    std::span<const RecurrenceExternalLeg> external_legs);

// The summary of the colour-contraction payload an "nlc" or "full" manifest
// declares: its contract, its internal consistency and its factorization.
[[nodiscard]] Status check_on_the_fly_color_contraction_payload(const RecurrenceColorContractionReference& reference,
                                                                std::string_view color_accuracy);

// The manifest parser's check of its runtime metadata: read, then
// validated against the manifest's PDG order and colour accuracy.
[[nodiscard]] Result<OnTheFlyRuntimeMetadata> load_on_the_fly_runtime_metadata(
    const json::Value& metadata, std::span<const std::int32_t> external_pdg_order, std::string_view color_accuracy);

}  // namespace corvesta::on_the_fly_manifest
