// The public face of an on-the-fly process: a small JSON document beside
// the execution manifest that stands in for the physics record of the other
// lanes (process identity, colour accuracy, external particles in leg order,
// model parameters). It is read once at load and checked three ways: against
// the representative process, the execution manifest and itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact/records.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/foundations/error.hpp"
#include "core/json/record.hpp"
#include "core/physics/records.hpp"

namespace corvesta::on_the_fly_manifest {

inline constexpr std::uint32_t kOnTheFlyPublicMetadataSchema = 1;
inline constexpr std::string_view kOnTheFlyPublicMetadataKind = "pyvorantel-on-the-fly-public-metadata";

struct OnTheFlyPublicMetadataV1 {
    std::uint32_t schema_version = 0;
    std::string kind;
    std::string process_id;
    std::string process;
    physics::ColorAccuracy color_accuracy = physics::ColorAccuracy::Lc;
    std::vector<physics::ExternalParticle> external_particles;
    std::vector<physics::ModelParameter> model_parameters;
    friend bool operator==(const OnTheFlyPublicMetadataV1&, const OnTheFlyPublicMetadataV1&) = default;
};

const json::Record<OnTheFlyPublicMetadataV1>& json_record(json::Tag<OnTheFlyPublicMetadataV1>);

// What the check reads of the parsed execution manifest.
struct OnTheFlyManifestIdentity {
    std::string_view key;
    std::string_view process;
    std::string_view color_accuracy;
    std::span<const RecurrenceExternalLeg> external_legs;
};

// `path` is the document's artifact-relative path, used in messages only.
[[nodiscard]] Result<OnTheFlyPublicMetadataV1> parse_on_the_fly_public_metadata(
    std::span<const std::uint8_t> bytes, std::string_view path, const artifact::ArtifactProcess& representative,
    const OnTheFlyManifestIdentity& manifest);

}  // namespace corvesta::on_the_fly_manifest
