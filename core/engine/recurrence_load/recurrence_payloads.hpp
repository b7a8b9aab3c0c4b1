// Two payloads a recurrence process refers to besides its plan: the
// prepared kernel pack (its manifest, checked through the payload inventory,
// and its payload root) and the optional colour-contraction payload of a
// contracted-colour process, which must match the bounded summary
// "execution.json" holds of it before anything evaluates with it.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/kernel_pack/kernel_pack.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/color/color_contraction.hpp"

namespace corvesta {

struct PreparedKernelPack {
    std::vector<std::uint8_t> manifest_bytes;
    kernel_pack::PreparedKernelPackManifest manifest;
    std::filesystem::path payload_root;  // joined onto the artifact root
};

[[nodiscard]] Result<PreparedKernelPack> load_recurrence_prepared_kernel_pack(const artifact::LoadedArtifact& artifact,
                                                                              std::string_view manifest_path,
                                                                              std::string_view payload_root);

// The payload "reference.path" in the process directory: its inventory
// entry, its digests, the decoded payload against the summary.
[[nodiscard]] Result<RuntimeColorContraction> load_recurrence_color_contraction_payload(
    const artifact::LoadedArtifact& artifact, const std::filesystem::path& process_root, std::string_view process_id,
    const RecurrenceColorContractionReference& reference);

}  // namespace corvesta
