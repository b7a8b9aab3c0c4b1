// Finding an artifact's "artifact.json" from the path a user gave, reading
// its artifact id from the first bytes, and reading the whole manifest file.
//
// The manifest is opened the way payloads are: its path is inspected
// without following links, the file is opened under the root's directory
// descriptor with O_NOFOLLOW, and the opened file must be the inspected one
// (device and inode), before and after the open.
#pragma once

#include <filesystem>
#include <string>

#include "core/artifact/artifact_directory.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::artifact {

// The canonical artifact directory and the path of its "artifact.json".
struct ArtifactLocation {
    std::filesystem::path root;
    std::filesystem::path manifest_path;

    friend bool operator==(const ArtifactLocation&, const ArtifactLocation&) = default;
};

// Bytes 0-15 and 80-81 of a canonical manifest; bytes 16-79 are the id.
inline constexpr std::string_view kArtifactIdPrefixHead = "{\"artifact_id\":\"";
inline constexpr std::string_view kArtifactIdPrefixTail = "\",";
inline constexpr std::size_t kArtifactIdPrefixLength = 82;

// A directory, or the manifest file itself (which must be named
// "artifact.json").
[[nodiscard]] Result<ArtifactLocation> locate_artifact_manifest(const std::filesystem::path& path);

// The 64-character artifact id from the first 82 bytes of a canonical
// manifest; nothing else of the file is read.
[[nodiscard]] Result<std::string> read_artifact_id_prefix(const std::filesystem::path& manifest_path);

// The whole content of "artifact.json" under `root`, read through a
// descriptor that is checked to be the inspected regular file.
[[nodiscard]] Result<std::string> read_artifact_manifest_file(const ArtifactDirectory& root,
                                                              const std::filesystem::path& manifest_path);

}  // namespace corvesta::artifact
