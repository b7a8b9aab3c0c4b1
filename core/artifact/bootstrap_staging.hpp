// The artifact-model side of recurrence bootstraps.
//
// A recurrence artifact may carry, for a process, the image
// "processes/{id}/recurrence-bootstrap.bin" from which a runtime starts the
// recurrence lane without reading the records of "artifact.json"; only the
// artifact id is taken from the manifest's canonical head, and the image
// must prove that it belongs to it: the runtime-payload identity of its
// inventory (with the image's own record added) must equal that id.  At
// build time a staging directory and the records of a build context are
// turned into a LoadedArtifact over which the image builder loads the lane.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact/artifact_directory.hpp"
#include "core/artifact/bootstrap_image_records.hpp"
#include "core/artifact/loaded_artifact.hpp"
#include "core/artifact/manifest.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::artifact {

inline constexpr std::string_view kRecurrenceProcessRoot = "processes";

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

// The manifest that stands in for "artifact.json" (not validated; the
// bootstrap checks take the validation's place).
[[nodiscard]] ArtifactManifest bootstrap_artifact_defaults(std::string artifact_id, Producer producer,
                                                           ArtifactRuntime runtime, ArtifactProcess process,
                                                           std::vector<Payload> payloads);

// Build time: the staged artifact over `staging_root` (nothing is written).
[[nodiscard]] Result<LoadedArtifact> stage_recurrence_bootstrap_artifact(
    const std::filesystem::path& staging_root, Producer producer, ArtifactRuntime runtime, ArtifactProcess process,
    std::vector<Payload> payloads, const EvaluatorPayloadContainerExtension& evaluator_payload_container);

// A runtime's start from a bootstrap: the synthesized artifact (inventory
// with the image's own record; the container is opened by the runtime
// assembly), the image's records and the image bytes for the lane.
struct BootstrapArtifact {
    LoadedArtifact artifact;
    RecurrenceBootstrapArtifactRecords records;
    std::vector<std::uint8_t> image;
};

// The bootstrap road for an artifact path and an optional requested process;
// none means the process-artifact road (the request is no stable id, no
// bootstrap was discovered, or the requested process has none).
[[nodiscard]] Result<std::optional<BootstrapArtifact>> open_recurrence_bootstrap_artifact(
    const std::filesystem::path& path, const std::optional<std::string>& request);

}  // namespace corvesta::artifact
