// The one road to the files of an artifact.
//
// A payload is opened from the inventory entry that declares it: the path is
// walked without following symbolic links, resolved and confined to the
// artifact root, opened component by component under the root's directory
// descriptor, and the opened file must be the regular file that was
// resolved, of the declared size and executable mode; after the open the
// path is inspected once more and must still name the same device and inode.
// Reading a payload verifies its declared SHA-256 in the same pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/artifact/artifact_directory.hpp"
#include "core/artifact/records.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::artifact {

// Fails when `path` or any of its ancestors is a symbolic link:
// Security "artifact path {} contains a symlink at {}" (both paths plain).
// Entries that cannot be inspected (a missing one, say) are skipped.
[[nodiscard]] Status reject_artifact_path_symlinks(const std::filesystem::path& path);

// `path` equals `root` or lies below it, compared by whole components.
[[nodiscard]] bool is_within_by_components(const std::filesystem::path& path, const std::filesystem::path& root);

// Security "could not re-inspect payload {}: {}".
[[nodiscard]] CorvestaError payload_reinspect_error(const Payload& payload, int error_number);

// The opening checks; the descriptor is read-only and positioned at 0.  The
// content is not hashed here: containers are verified whole by their reader
// and every other caller goes through the verifying operations below.
[[nodiscard]] Result<OpenPayloadFile> open_payload_file(const ArtifactDirectory& root, const Payload& entry);

// Hashes the whole open file (without moving its position) and compares the
// digest with the entry's `sha256`: Integrity "payload {} sha256 mismatch:
// expected {}, found {}", or "payload {} changed while being read: expected
// {} bytes, read {}" when the length differs from the checked size.
[[nodiscard]] Status verify_payload_file_digest(const OpenPayloadFile& file, const Payload& entry);

// The role rules, the opening checks, then exactly `size_bytes` bytes read
// once and verified against the declared digest as they are read.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_payload_file(const ArtifactDirectory& root, const Payload& entry);

}  // namespace corvesta::artifact
