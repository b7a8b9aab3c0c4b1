// An opened artifact and the lookups through which the rest of the core
// reaches its payloads.
//
// `open_process_artifact` runs the whole opening sequence (symbolic-link
// walks, manifest discovery and confined read, schema and identity checks,
// typed read, validation, process selection, payload inventory, reference
// checks, evaluator payload container) and yields a `LoadedArtifact` with
// the selection for loading.  Afterwards payloads are found by exact
// relative path in the immutable inventory; reading or opening one runs the
// confined opening checks and verifies its declared SHA-256.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact/artifact_directory.hpp"
#include "core/artifact/manifest.hpp"
#include "core/artifact/payload_inventory.hpp"
#include "core/artifact/process_selection.hpp"
#include "core/foundations/error.hpp"
#include "core/qelbin/qelbin_reader.hpp"

namespace corvesta::artifact {

// The native evaluator libraries loaded from one artifact.  The evaluator
// backends own what they store (a library handle with its deleter); this
// model only creates the cache empty and shares it.
struct NativeLibraryCache {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<void>, std::less<>> libraries;
};

struct LoadedArtifact {
    std::filesystem::path root;           // canonical
    std::filesystem::path manifest_path;  // root / "artifact.json"
    ArtifactManifest manifest;            // validated
    PayloadInventory payloads;            // shared, never changed
    std::shared_ptr<NativeLibraryCache> native_library_cache;
    std::shared_ptr<const QelbinContainer> evaluator_payload_container;  // none when not declared
    std::shared_ptr<const ArtifactDirectory> directory;                  // the root, held open
};

// A directory inside the artifact from which an evaluator manifest names its
// files, sharing the artifact's inventory, cache and container.
struct EvaluatorPayloadRoot {
    std::filesystem::path artifact_root;
    std::filesystem::path payload_root;
    std::shared_ptr<NativeLibraryCache> native_library_cache;
    std::shared_ptr<const QelbinContainer> evaluator_payload_container;
    PayloadInventory payloads;
    std::shared_ptr<const ArtifactDirectory> directory;
};

struct OpenedProcessArtifact {
    LoadedArtifact artifact;
    ProcessSelection selection;
};

// The references of the manifest (configuration files, evaluator manifest,
// physics of every process, structural source proofs, API bundle) name
// declared payloads of the right role and process.
[[nodiscard]] Status validate_payload_references(const ArtifactManifest& manifest, const PayloadMap& inventory);

// The loader's test of the runtime capabilities a selected process requires;
// it runs right after the first selection, before the inventory is built.
using ProcessCapabilityCheck = std::function<Status(const ArtifactProcess&)>;

// The opening sequence for `path` (an artifact directory or its
// "artifact.json") and an optional process request.
[[nodiscard]] Result<OpenedProcessArtifact> open_process_artifact(
    const std::filesystem::path& path, const std::optional<std::string>& request,
    const ProcessCapabilityCheck& check_capabilities = {});

// The same sequence without a process: the whole artifact opened, checked
// and its payload inventory built, for callers that load payloads of the
// artifact as a whole.
[[nodiscard]] Result<LoadedArtifact> open_verified_artifact(const std::filesystem::path& path);

// Lookups by exact relative path (no normalisation, no case folding); an
// unknown path is Security "artifact path {} is not a declared payload".
[[nodiscard]] Result<const Payload*> find_declared_payload(const LoadedArtifact& artifact, std::string_view path);
// The bytes, exactly as declared (size and SHA-256).
[[nodiscard]] Result<std::vector<std::uint8_t>> read_declared_payload(const LoadedArtifact& artifact,
                                                                      std::string_view path);
// The open file, after the opening checks and a full verification of its
// declared SHA-256 through the descriptor.  Code that must exclude any later
// change of the file (native libraries, JIT images) loads from the verified
// bytes of read_declared_payload instead of the descriptor.
[[nodiscard]] Result<OpenPayloadFile> open_declared_payload(const LoadedArtifact& artifact, std::string_view path);
// Root joined with the path, once the file has passed the same checks.
[[nodiscard]] Result<std::filesystem::path> resolve_declared_payload_path(const LoadedArtifact& artifact,
                                                                          std::string_view path);

// `directory` (the root joined with a confined relative directory) must lie
// inside the artifact root by whole components.
[[nodiscard]] Result<EvaluatorPayloadRoot> resolve_evaluator_payload_root(const LoadedArtifact& artifact,
                                                                          const std::filesystem::path& directory);
// `path` with `artifact_root` stripped by whole components, as UTF-8 text
// without leading or trailing separators and "." components.
[[nodiscard]] Result<std::string> resolve_evaluator_payload_path(const std::filesystem::path& artifact_root,
                                                                 const std::filesystem::path& path);

}  // namespace corvesta::artifact
