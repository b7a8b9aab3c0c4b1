// Confinement of the paths that a runtime evaluator manifest names, and the
// portable-target rule for the evaluators a manifest carries.
//
// The syntactic rule for one relative path is evaluator::check_declared_relative_path
// (labels name the field); the checks here tie each container path of a
// parsed manifest to a declared payload of the right role and owner, by
// joining it under the evaluator directory stripped of the verified root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/artifact/loaded_artifact.hpp"
#include "core/evaluator/descriptors.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::runtime_load {

// The artifact-relative path of an execution-set entry's manifest: the
// parent of the set path joined with the confined `manifest_path`
// ("evaluator process path" label).
[[nodiscard]] Result<std::string> resolve_evaluator_process_path(std::string_view set_path,
                                                                 std::string_view manifest_path);

// `directory` with the verified root stripped by whole components, as
// '/'-separated text (empty for the root itself); none when it lies outside.
[[nodiscard]] std::optional<std::filesystem::path> relative_to_artifact_root(const std::filesystem::path& root,
                                                                             const std::filesystem::path& directory);

// The eager plan's runtime container (artifact-relative below the evaluator
// directory): a declared evaluator-state payload.
[[nodiscard]] Status check_eager_container_path(const artifact::LoadedArtifact& artifact,
                                                const std::filesystem::path& directory,
                                                std::string_view container_path);
// The recurrence root schedule (artifact-relative, unbound evaluator state)
// and process binding (below the evaluator directory, owned by `key`).
[[nodiscard]] Status check_recurrence_container_paths(const artifact::LoadedArtifact& artifact,
                                                      const std::filesystem::path& directory,
                                                      std::string_view runtime_schedule_path,
                                                      std::string_view process_binding_path, std::string_view key);
// The on-the-fly runtime container (below the evaluator directory, evaluator
// state owned by `key`).
[[nodiscard]] Status check_on_the_fly_container_path(const artifact::LoadedArtifact& artifact,
                                                     const std::filesystem::path& directory,
                                                     std::string_view container_path, std::string_view key);

// Every file an evaluator descriptor names, resolved against `base`
// (artifact-relative): a declared evaluator-state payload or a packed member.
[[nodiscard]] Status check_evaluator_state_references(const artifact::LoadedArtifact& artifact, std::string_view base,
                                                      const evaluator::EvaluatorManifest& descriptor);

inline constexpr std::string_view kPortableTarget = "portable-64le";
inline constexpr std::string_view kPortableEvaluatorMessage =
    "portable-64le compiled artifacts require only canonical O1/O2 TarnEx evaluators; O0, O3, C++, ASM, and legacy "
    "JIT evaluators remain target-specific";

[[nodiscard]] constexpr bool is_portable_optimization_level(std::uint8_t level) noexcept {
    return level == 1 || level == 2;
}

// The number of canonical portable leaves of a descriptor tree (O1/O2 TarnEx
// applications); any other leaf is the Compatibility portable error, a count
// past 64 bits Integrity "portable evaluator leaf count overflows".
[[nodiscard]] Result<std::uint64_t> check_portable_compiled_evaluators(const evaluator::EvaluatorManifest& descriptor);

// Reads an optional text member: null is absent, a string its text, any
// other value the reader error "expected a string or null".
[[nodiscard]] Result<std::optional<std::string>> read_optional_string_field(const json::Value& value);

}  // namespace corvesta::runtime_load
