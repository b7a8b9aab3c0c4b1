// "artifact.json": the manifest record, its JSON readers and the checks that
// run on the raw document before the typed read.
//
// Loading an artifact reads the manifest twice: first as a generic JSON
// value, on which the schema version, the runtime-payload identity marker
// and the keys that may be omitted but not null are examined; then, from the
// same bytes, as the typed `ArtifactManifest` with the declarative record
// readers (keys in any order or a positional array, unknown and repeated
// keys refused, the first missing member reported, every fault positioned).
// Validation of the values follows in manifest_validation.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact/process_selection.hpp"
#include "core/artifact/records.hpp"
#include "core/foundations/error.hpp"
#include "core/json/record.hpp"

namespace corvesta::artifact {

// Named extensions, each a stored generic value (objects sorted by key, a
// repeated key keeping its last value).
using ExtensionMap = std::map<std::string, json::Value>;

inline constexpr std::string_view kEvaluatorPayloadContainerExtension = "evaluator_payload_container";

struct ArtifactManifest {
    std::uint32_t schema_version = 0;
    ArtifactKind kind = ArtifactKind::Process;
    std::string artifact_id;
    std::string created_utc;
    Producer producer;
    ArtifactModel model;
    ArtifactConfiguration configuration;
    std::vector<ArtifactProcess> processes;
    std::optional<std::string> default_process_id;
    ArtifactRuntime runtime;
    std::vector<Payload> payloads;
    std::vector<Dependency> dependencies;
    ExtensionMap extensions;

    // The typed read of a whole "artifact.json" (shape only).
    [[nodiscard]] static json::ReadResult<ArtifactManifest> from_json_bytes(std::string_view text);

    // Every rule on the values that needs no payload file (first failure).
    [[nodiscard]] Status validate() const;

    // The process that `request` (none: the default) names.
    [[nodiscard]] Result<ProcessSelection> select_process(const std::optional<std::string>& request) const;

    friend bool operator==(const ArtifactManifest&, const ArtifactManifest&) = default;
};

// The typed read, its failure as Serialization "artifact manifest {} does not
// conform to schema v3: {}" (the manifest path, the reader's positioned text).
[[nodiscard]] Result<ArtifactManifest> read_artifact_manifest(std::string_view text,
                                                              const std::filesystem::path& manifest_path);

// The top-level "schema_version" of the raw document must be 3 (1 and 2 are
// refused as unsafe to migrate).  Compatibility.
[[nodiscard]] Status check_manifest_schema_version(const json::Value& raw);

// Keys whose value may be null must not be left out: runtime.api_bundle_path
// is required; each payload's target and process_id and each dependency's
// content_sha256, revision and patch_sha256 may be omitted but not null.
[[nodiscard]] Status check_manifest_nullable_keys(const json::Value& raw);

// The runtime-payload identity marker (extensions.artifact_identity) of the
// raw document, and of a typed manifest's extension map.  Compatibility.
[[nodiscard]] Status check_runtime_payload_identity(const json::Value& raw);
[[nodiscard]] Status runtime_payload_identity_extension(const ExtensionMap& extensions);

// Reads the stored "evaluator_payload_container" extension; none when the key
// is absent.  Artifact "artifact extension \"evaluator_payload_container\" is
// invalid: {}" when the stored value is not the record.
[[nodiscard]] Result<std::optional<EvaluatorPayloadContainerExtension>> read_evaluator_payload_container_record(
    const ExtensionMap& extensions);

// The record tables of "artifact.json" (found by argument-dependent lookup;
// other documents that embed these records read them with the same tables).
const json::EnumNames<ArtifactKind>& json_enum(json::Tag<ArtifactKind>);
const json::EnumNames<ModelSourceKind>& json_enum(json::Tag<ModelSourceKind>);
const json::EnumNames<PayloadRole>& json_enum(json::Tag<PayloadRole>);
const json::Record<Target>& json_record(json::Tag<Target>);
const json::Record<VersionSet>& json_record(json::Tag<VersionSet>);
const json::Record<Producer>& json_record(json::Tag<Producer>);
const json::Record<ArtifactModel>& json_record(json::Tag<ArtifactModel>);
const json::Record<ConfigurationAdjustment>& json_record(json::Tag<ConfigurationAdjustment>);
const json::Record<ArtifactConfiguration>& json_record(json::Tag<ArtifactConfiguration>);
const json::Record<ProcessAlias>& json_record(json::Tag<ProcessAlias>);
const json::Record<ArtifactProcess>& json_record(json::Tag<ArtifactProcess>);
const json::Record<Payload>& json_record(json::Tag<Payload>);
const json::Record<ArtifactRuntime>& json_record(json::Tag<ArtifactRuntime>);
const json::Record<Dependency>& json_record(json::Tag<Dependency>);
const json::Record<EvaluatorPayloadContainerExtension>& json_record(json::Tag<EvaluatorPayloadContainerExtension>);
const json::Record<ArtifactManifest>& json_record(json::Tag<ArtifactManifest>);

}  // namespace corvesta::artifact
