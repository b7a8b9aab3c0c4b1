// The artifact-model side of recurrence bootstraps.
//
// A recurrence artifact may carry, for a process, the image
// "processes/{id}/recurrence-bootstrap.bin" from which a runtime starts the
// recurrence lane without reading the records of "artifact.json".  This file
// holds the checks of the artifact model that the image's records pass on
// that road (the image itself is read in core/engine/recurrence_bootstrap),
// and the staging: at build time a staging directory and the records of a
// build context are turned into a LoadedArtifact over which the image builder
// loads the lane.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact/artifact_directory.hpp"
#include "core/artifact/loaded_artifact.hpp"
#include "core/artifact/manifest.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::artifact {

inline constexpr std::string_view kRecurrenceProcessRoot = "processes";
inline constexpr std::string_view kBootstrapFileName = "recurrence-bootstrap.bin";

// The id of the one process directory under "processes" that holds a regular
// bootstrap file, or none (no "processes", or no bootstrap).
[[nodiscard]] Result<std::optional<std::string>> discover_recurrence_processes(const ArtifactDirectory& root);

// The bytes of the bootstrap at `bootstrap_path` (under `root`), read under the
// rules of a confined open; none when the file does not exist.
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> check_recurrence_bootstrap_file(
    const ArtifactDirectory& root, const std::filesystem::path& bootstrap_path);

[[nodiscard]] Status check_bootstrap_manifest(const Producer& producer, const ArtifactRuntime& runtime);
[[nodiscard]] Status bootstrap_process_metadata(const ArtifactProcess& process);
[[nodiscard]] Status check_bootstrap_source_payload(const PayloadMap& inventory, std::string_view source_path,
                                                    std::string_view source_sha256, PayloadRole expected_role,
                                                    std::string_view process_id);

// Every payload's declared target against the producer's and the host.
[[nodiscard]] Status check_bootstrap_inventory_targets(const Producer& producer, const PayloadMap& inventory);

// The manifest that stands in for "artifact.json" (not validated; the
// bootstrap checks take the validation's place).
[[nodiscard]] ArtifactManifest bootstrap_artifact_defaults(std::string artifact_id, Producer producer,
                                                           ArtifactRuntime runtime, ArtifactProcess process,
                                                           std::vector<Payload> payloads);

// Build time: the staged artifact over `staging_root` (nothing is written).
[[nodiscard]] Result<LoadedArtifact> stage_recurrence_bootstrap_artifact(
    const std::filesystem::path& staging_root, Producer producer, ArtifactRuntime runtime, ArtifactProcess process,
    std::vector<Payload> payloads, const EvaluatorPayloadContainerExtension& evaluator_payload_container);

}  // namespace corvesta::artifact
