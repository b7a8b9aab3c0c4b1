// The evaluator payload container: one declared payload (an artifact-wide
// evaluator-state octet-stream file) that packs the evaluator files as a
// qelbin container, described by the extension "evaluator_payload_container".
//
// The container is authenticated as a whole by the payload's declared
// SHA-256 when it is opened; the extension's member count, unpacked size and
// index digest are then cross-checks of the manifest against that
// authenticated index.  Packed members never share a name with a loose
// payload.
#pragma once

#include <memory>
#include <optional>

#include "core/artifact/artifact_directory.hpp"
#include "core/artifact/manifest.hpp"
#include "core/artifact/payload_inventory.hpp"
#include "core/foundations/error.hpp"
#include "core/qelbin/qelbin_reader.hpp"

namespace corvesta::artifact {

inline constexpr std::string_view kEvaluatorPayloadContainerKind = "pyvorantel-evaluator-payload-container";
inline constexpr std::uint32_t kEvaluatorPayloadContainerSchemaVersion = 1;
inline constexpr std::string_view kEvaluatorPayloadContainerStorageAbi = "qelbin-v1";

// The checks that touch no file; the declared container payload.
[[nodiscard]] Result<const Payload*> check_payload_container_extension(const EvaluatorPayloadContainerExtension& record,
                                                                       const PayloadMap& inventory);

// The full check is EvaluatorPayloadContainerExtension::check_index: static
// checks, confined open, verified container, agreement with the
// authenticated index, member rules.

// None when the manifest declares no container.
[[nodiscard]] Result<std::shared_ptr<const QelbinContainer>> read_evaluator_payload_container_extension(
    const ArtifactDirectory& root, const ArtifactManifest& manifest, const PayloadMap& inventory);

}  // namespace corvesta::artifact
