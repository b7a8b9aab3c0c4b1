// The runtime evaluator manifest of a process artifact: the JSON file named
// by the runtime section's `evaluator_manifest_path`, whose kind fixes the
// evaluation lane.
//
// The file is a direct execution manifest of one of four kinds, or an
// execution set ("pyvorantel-runtime-execution-set") that names one direct
// manifest per outer process relative to its own directory; every entry of
// a set is checked on every load. A direct manifest must describe the outer
// process exactly (id, expression, colour accuracy, PDG order), declare the
// same runtime capabilities as the levels above it, and name only container
// paths that are declared payloads of the right role and owner.
//
// A lane whose manifest reader is not part of this build is refused with
// UnsupportedRuntimeCapability when its kind is met: nothing pretends to
// read, let alone load, it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/artifact/execution_manifest_head.hpp"
#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_manifest.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/engine/on_the_fly_manifest/on_the_fly_manifest.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::runtime_load {

inline constexpr std::uint32_t kInternalEvaluatorSchema = 3;
inline constexpr std::string_view kGenericDagExecutionKind = "pyvorantel-runtime-execution";
inline constexpr std::string_view kEagerExecutionKind = "pyvorantel-runtime-eager-execution";
inline constexpr std::string_view kRecurrenceExecutionKind = "pyvorantel-runtime-recurrence-execution";
inline constexpr std::string_view kExecutionSetKind = "pyvorantel-runtime-execution-set";

// The kinds of a direct manifest, in the order of the lanes they fix.
enum class RuntimeManifestKind : std::uint8_t { GenericDag = 0, Eager = 1, Recurrence = 2, OnTheFly = 3 };

// The direct manifest kind a text names; none for anything else (the
// execution-set kind included).
[[nodiscard]] std::optional<RuntimeManifestKind> direct_manifest_kind(std::string_view kind) noexcept;

// Read first from every internal evaluator manifest; other keys are
// ignored, a repeated key is an error.
struct EvaluatorManifestHeader {
    std::uint32_t schema_version = 0;  // 0 when absent
    std::string kind;                  // empty when absent
    friend bool operator==(const EvaluatorManifestHeader&, const EvaluatorManifestHeader&) = default;
};

// The JSON reader's error as a Result error (kind Serialization); callers
// embed its message.
[[nodiscard]] Result<EvaluatorManifestHeader> read_evaluator_manifest_header(std::span<const std::uint8_t> bytes);

// The header read and its schema gated: Serialization "could not parse
// evaluator manifest {}: {}", Compatibility for schemas 1, 2 and any but 3.
[[nodiscard]] Result<EvaluatorManifestHeader> read_checked_evaluator_manifest_header(
    std::span<const std::uint8_t> bytes, std::string_view manifest_path);

// One parsed direct manifest. The alternatives are the lanes whose readers
// this build holds.
using ParsedExecutionManifest = std::variant<std::unique_ptr<RecurrenceExecutionManifest>,
                                             std::unique_ptr<on_the_fly_manifest::OnTheFlyExecutionManifest>,
                                             std::unique_ptr<eager_v3::EagerV3ExecutionManifest>>;

[[nodiscard]] RuntimeManifestKind manifest_kind(const ParsedExecutionManifest& manifest) noexcept;

// What every direct manifest declares about the process it serves.
[[nodiscard]] const artifact::ExecutionManifestHead& process_contract(const ParsedExecutionManifest& manifest) noexcept;

struct RuntimeExecutionManifest {
    ParsedExecutionManifest manifest;
    // The absolute directory of the selected direct manifest, against which
    // the lane loaders resolve the manifest's relative paths.
    std::filesystem::path evaluator_directory;

    [[nodiscard]] RuntimeManifestKind kind() const noexcept { return manifest_kind(manifest); }
};

// UnsupportedRuntimeCapability: the manifest fixes a lane this build does
// not include.
[[nodiscard]] CorvestaError lane_not_built_error(std::string_view manifest_path, RuntimeManifestKind kind);

// The header again, then the reader of the kind.
[[nodiscard]] Result<ParsedExecutionManifest> parse_internal_evaluator_manifest(std::span<const std::uint8_t> bytes,
                                                                                std::string_view manifest_path,
                                                                                const artifact::ArtifactProcess& outer);

// Integrity "execution manifest {} does not match outer process {}" unless
// key, expression, colour accuracy and PDG order are the outer process's.
[[nodiscard]] Status check_outer_process_match(const ParsedExecutionManifest& manifest, std::string_view manifest_path,
                                               const artifact::ArtifactProcess& outer);

// The portable rule: on "portable-64le" a compiled manifest may carry only
// canonical O1/O2 TarnEx evaluators; the lanes this build reads carry no
// compiled evaluator and always pass.
[[nodiscard]] Status check_portable_execution_manifest(std::string_view target,
                                                       const ParsedExecutionManifest& manifest);

// The container paths of the parsed manifest, confined below `directory`.
[[nodiscard]] Status resolve_execution_container_paths(const artifact::LoadedArtifact& artifact,
                                                       const std::filesystem::path& directory,
                                                       const ParsedExecutionManifest& manifest);

// The manifest of the selected (representative) process.
[[nodiscard]] Result<RuntimeExecutionManifest> load_runtime_evaluator_manifest(
    const artifact::LoadedArtifact& artifact, const artifact::ProcessSelection& selection);

// ---------------------------------------------------------------------------
// Execution sets

struct ExecutionSetEntry {
    std::string process_id;
    std::string manifest_path;
    std::vector<std::string> required_runtime_capabilities;
    friend bool operator==(const ExecutionSetEntry&, const ExecutionSetEntry&) = default;
};

struct ExecutionSetManifest {
    std::uint32_t schema_version = 0;
    std::string kind;
    std::vector<std::string> required_runtime_capabilities;
    std::vector<ExecutionSetEntry> processes;
    friend bool operator==(const ExecutionSetManifest&, const ExecutionSetManifest&) = default;
};

const json::Record<EvaluatorManifestHeader>& json_record(json::Tag<EvaluatorManifestHeader>);
const json::Record<ExecutionSetEntry>& json_record(json::Tag<ExecutionSetEntry>);
const json::Record<ExecutionSetManifest>& json_record(json::Tag<ExecutionSetManifest>);

// Checks the set and every entry's manifest; returns the selected process's.
[[nodiscard]] Result<RuntimeExecutionManifest> resolve_execution_set(const artifact::LoadedArtifact& artifact,
                                                                     std::string_view set_path,
                                                                     std::span<const std::uint8_t> bytes,
                                                                     std::string_view selected_id);

}  // namespace corvesta::runtime_load
