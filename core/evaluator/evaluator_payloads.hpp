// The payloads that evaluator descriptors name by relative path, and the
// native evaluator library cache of one artifact load.
//
// A payload path is confined, joined onto the payload root and expressed
// relative to the artifact root; it then names a member of the evaluator
// payload container, a payload declared by the verified artifact, or (only
// in a context made for a bare directory) a plain file.  A native library is
// loaded only from a declared payload: its bytes are read once, verified
// against the declared SHA-256 as they are read, and those very bytes are
// snapshotted and loaded; the artifact path itself is never handed to the
// dynamic loader.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/artifact/loaded_artifact.hpp"
#include "core/evaluator/native_library.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::evaluator {

using EvaluatorPayloadContext = artifact::EvaluatorPayloadRoot;

// A context for a bare directory: no inventory, no container, a new cache.
[[nodiscard]] EvaluatorPayloadContext evaluator_payload_context_for_directory(const std::filesystem::path& directory);

struct PayloadFileLocation {
    std::filesystem::path path;
};
struct DeclaredPayloadLocation {
    std::filesystem::path artifact_root;
    artifact::Payload entry;
};
struct ContainerMemberLocation {
    std::string member_path;
    std::shared_ptr<const QelbinContainer> container;
};
using EvaluatorPayloadLocation = std::variant<PayloadFileLocation, DeclaredPayloadLocation, ContainerMemberLocation>;

[[nodiscard]] Result<std::string> evaluator_payload_artifact_path(const EvaluatorPayloadContext& context,
                                                                  std::string_view payload_path);
[[nodiscard]] Result<EvaluatorPayloadLocation> resolve_evaluator_payload_location(
    const EvaluatorPayloadContext& context, std::string_view payload_path);
[[nodiscard]] std::string describe_evaluator_payload_location(const EvaluatorPayloadLocation& location);
// Declared payloads are verified against their digest while they are read.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_evaluator_payload_bytes(const EvaluatorPayloadContext& context,
                                                                             const EvaluatorPayloadLocation& location);

// A typed payload (a colour contraction) is data, never code, and lives only
// in the verified evaluators.qelbin as a member of the colour-contraction
// kind: Compatibility "typed evaluator payload {} requires evaluators.qelbin
// storage" without a container; the look-up's error unchanged (an unknown
// member); Integrity "evaluator payload {} has qelbin member kind {},
// expected {}" for a member of another kind.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_typed_evaluator_payload(const EvaluatorPayloadContext& context,
                                                                             std::string_view payload_path);

// One library per artifact-relative path and load, shared by reference.
[[nodiscard]] Result<std::shared_ptr<NativeEvaluatorLibrary>> load_native_evaluator_library(
    const EvaluatorPayloadContext& context, std::string_view payload_path);

}  // namespace corvesta::evaluator
