// The generator's check of a prepared kernel pack before it is written into
// an artifact: the manifest read and validated as the eager loader does,
// then every evaluator of the pack loaded from the payload root as a runtime
// would, and released again.
//
// A payload root that is an artifact's kernel root "model/eager-kernels"
// (with "artifact.json" beside "model") is opened through that artifact,
// checked as a runtime load checks it: every payload must be declared and
// matches its declared SHA-256 before it is used, so a native library loads
// from verified bytes only. Any other payload root is a bare directory: a
// native library there has no declared digest, so its loading is refused
// like any unverified native code; TarnEx applications are data and load.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/foundations/error.hpp"

namespace corvesta::eager_v3 {

// The number of evaluators loaded: kernels plus block variants. Artifact
// "could not read prepared kernel pack {}: {}", Serialization "could not
// parse prepared kernel pack {}: {}", Integrity "prepared kernel {} backend
// {} declares evaluator capabilities {}", "prepared kernel {} evaluator I/O
// ({}, {}) does not match ({}, {})", "prepared kernel {} block variant
// declares evaluator capabilities {}", "prepared kernel {} block evaluator
// I/O ({}, {}) does not match ({}, {})", "prepared model-parameter kernel {}
// evaluator I/O ({}, {}) does not match ({}, {})"; the validation and
// loading errors unchanged.
[[nodiscard]] Result<std::uint64_t> preflight_prepared_kernel_pack(const std::filesystem::path& manifest_path,
                                                                   const std::filesystem::path& payload_root);

}  // namespace corvesta::eager_v3
