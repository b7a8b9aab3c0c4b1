// A runtime's start from a recurrence bootstrap image: the image found under
// "processes/{id}/recurrence-bootstrap.bin", decoded, and proven to belong to
// the artifact whose manifest id is read from the canonical head of
// "artifact.json" (the runtime-payload identity of the image's inventory,
// with the image's own record added, must equal that id).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/recurrence_bootstrap/image_records.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::recurrence_bootstrap {

// The synthesized artifact (inventory with the image's own record; the
// container is opened by the runtime assembly), the image's records and the
// image bytes for the lane.
struct BootstrapArtifact {
    artifact::LoadedArtifact artifact;
    RecurrenceBootstrapArtifactRecords records;
    std::vector<std::uint8_t> image;
};

// The bootstrap road for an artifact path and an optional requested process;
// none means the process-artifact road (the request is no stable id, no
// bootstrap was discovered, or the requested process has none).
[[nodiscard]] Result<std::optional<BootstrapArtifact>> open_recurrence_bootstrap_artifact(
    const std::filesystem::path& path, const std::optional<std::string>& request);

}  // namespace corvesta::recurrence_bootstrap
