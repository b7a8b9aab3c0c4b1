// The records of "artifact.json" as plain owned data.
//
// Every record owns its texts and lists (document order, repetitions kept);
// nothing refers back into the bytes it was read from.  The JSON readers of
// these records live in manifest.hpp; the bootstrap image carries the same
// records in its binary form (core/engine/recurrence_bootstrap).  The records
// judge nothing: what their values must be is decided by the manifest
// validation, the payload inventory and the process selection.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/error.hpp"

namespace corvesta {
class QelbinContainer;
}

namespace corvesta::artifact {

class ArtifactDirectory;

// Whether an artifact holds one process or a set of processes.
enum class ArtifactKind : std::uint8_t {
    Process = 0,     // "pyvorantel-process"
    ProcessSet = 1,  // "pyvorantel-process-set"
};

inline constexpr std::array<std::string_view, 2> kArtifactKindTexts = {
    "pyvorantel-process",
    "pyvorantel-process-set",
};

// The target of an artifact's content: a platform triple and the processor
// features that its native code needs (names of the host feature table).
struct Target {
    std::string triple;
    std::vector<std::string> cpu_features;

    friend bool operator==(const Target&, const Target&) = default;
};

// The interface and schema versions that a producer wrote against.
struct VersionSet {
    std::uint32_t python_api = 0;
    std::uint32_t toml = 0;
    std::uint32_t compiled_model = 0;
    std::uint32_t process_artifact = 0;
    std::uint32_t runtime_physics = 0;
    std::optional<std::string> symbolica_serialization;
    std::uint32_t c_abi = 0;

    friend bool operator==(const VersionSet&, const VersionSet&) = default;
};

// The package build that wrote an artifact.
struct Producer {
    std::string distribution;
    std::string version;
    VersionSet versions;
    Target target;
    std::optional<std::string> git_revision;
    std::optional<std::string> native_build_inputs_sha256;

    friend bool operator==(const Producer&, const Producer&) = default;
};

enum class ModelSourceKind : std::uint8_t {
    BuiltInSm = 0,
    BuiltInSmHeft = 1,
    Ufo = 2,
    UfoJson = 3,
    CompiledModel = 4,
};

inline constexpr std::array<std::string_view, 5> kModelSourceKindTexts = {
    "built-in-sm", "built-in-sm-heft", "ufo", "ufo-json", "compiled-model",
};

struct ArtifactModel {
    std::string name;
    ModelSourceKind source_kind = ModelSourceKind::BuiltInSm;
    std::string content_sha256;
    std::uint32_t compiled_schema_version = 0;
    std::optional<std::string> restriction;

    friend bool operator==(const ArtifactModel&, const ArtifactModel&) = default;
};

struct ConfigurationAdjustment {
    std::string path;
    std::string reason;

    friend bool operator==(const ConfigurationAdjustment&, const ConfigurationAdjustment&) = default;
};

struct ArtifactConfiguration {
    std::uint32_t toml_schema_version = 0;
    std::string requested_path;
    std::string effective_path;
    std::vector<ConfigurationAdjustment> adjustments;

    friend bool operator==(const ArtifactConfiguration&, const ArtifactConfiguration&) = default;
};

// A second public id of a process with its own leg order.  Entry k of
// `external_permutation` is the position, in the alias's leg order, of leg k
// of the process.
struct ProcessAlias {
    std::string id;
    std::string expression;
    std::vector<std::int32_t> external_pdgs;
    std::vector<std::uint64_t> external_permutation;

    friend bool operator==(const ProcessAlias&, const ProcessAlias&) = default;
};

struct ArtifactProcess {
    std::string id;
    std::string expression;
    std::string color_accuracy;
    std::vector<std::int32_t> external_pdgs;
    std::string physics_path;
    std::vector<std::string> required_runtime_capabilities;
    std::vector<ProcessAlias> aliases;

    friend bool operator==(const ArtifactProcess&, const ArtifactProcess&) = default;
};

// What a payload file is.  Values are stable (declaration order).
enum class PayloadRole : std::uint8_t {
    ConfigurationRequested = 0,
    ConfigurationEffective = 1,
    CompiledModel = 2,
    RuntimePhysics = 3,
    EvaluatorManifest = 4,
    EvaluatorState = 5,
    ModelParameters = 6,
    ValidationMomenta = 7,
    StructuralSourceProof = 8,
    ApiSource = 9,
    ApiBuildFile = 10,
    SdkMetadata = 11,
};

inline constexpr std::size_t kPayloadRoleCount = 12;

// JSON texts, in value order.
inline constexpr std::array<std::string_view, kPayloadRoleCount> kPayloadRoleTexts = {
    "configuration-requested", "configuration-effective",
    "compiled-model",          "runtime-physics",
    "evaluator-manifest",      "evaluator-state",
    "model-parameters",        "validation-momenta",
    "structural-source-proof", "api-source",
    "api-build-file",          "sdk-metadata",
};

// The JSON text of a role ("runtime-physics").
[[nodiscard]] std::string_view payload_role_text(PayloadRole role) noexcept;
// The name under which messages write a role ("RuntimePhysics").
[[nodiscard]] std::string_view payload_role_message_name(PayloadRole role) noexcept;

// One declared payload file of an artifact.
struct Payload {
    std::string path;
    PayloadRole role = PayloadRole::ConfigurationRequested;
    std::string media_type;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    bool executable = false;
    std::optional<Target> target;
    std::optional<std::string> process_id;

    friend bool operator==(const Payload&, const Payload&) = default;
};

// The payload inventory's map: relative path (byte order) to its record.
using PayloadMap = std::map<std::string, Payload, std::less<>>;

struct ArtifactRuntime {
    std::string engine;
    std::string engine_version;
    std::string evaluator_manifest_path;
    std::vector<std::string> required_runtime_capabilities;
    std::optional<std::string> api_bundle_path;

    friend bool operator==(const ArtifactRuntime&, const ArtifactRuntime&) = default;
};

struct Dependency {
    std::string name;
    std::string version;
    std::string source;
    std::string license;
    std::optional<std::string> content_sha256;
    std::optional<std::string> revision;
    std::optional<std::string> patch_sha256;

    friend bool operator==(const Dependency&, const Dependency&) = default;
};

// The qelbin container that packs an artifact's evaluator payloads, stored
// under extensions["evaluator_payload_container"].
struct EvaluatorPayloadContainerExtension {
    std::string kind;
    std::uint32_t schema_version = 0;
    std::string storage_abi;
    std::string path;
    std::uint64_t member_count = 0;
    std::uint64_t unpacked_size_bytes = 0;
    std::string index_sha256;

    // The full check of the record against the inventory and the container's
    // authenticated index; the opened container (payload_container.hpp).
    [[nodiscard]] Result<std::shared_ptr<const QelbinContainer>> check_index(const ArtifactDirectory& root,
                                                                             const PayloadMap& inventory) const;

    friend bool operator==(const EvaluatorPayloadContainerExtension&,
                           const EvaluatorPayloadContainerExtension&) = default;
};

}  // namespace corvesta::artifact
