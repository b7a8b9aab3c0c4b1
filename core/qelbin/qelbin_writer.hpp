// Writing and atomically publishing qelbin containers at build time.
//
// The writer streams every payload exactly once through one reusable 1 MiB
// buffer, hashing it in the same pass, and lays the members out in the one
// canonical form the reader accepts.  When every member is a stream that
// declares its length, the payloads are laid out first and hashed side by
// side in SHA-256 vector lanes, each piece written at its place from the
// buffer its digest reads.  Publication writes into a fresh
// temporary file beside the destination, gives it its final mode, syncs it
// and renames it over the destination, then syncs the directory: readers see
// either the previous file or the complete new one, and an interrupted build
// never leaves a half-written container behind.
//
//     std::vector<QelbinMemberSpec> specs;
//     specs.push_back(CORVESTA_TRY(new_qelbin_member_spec("proof/x.bin", QelbinMemberKind::RecurrenceColorProjectionCertificate, bytes)));
//     specs.push_back(CORVESTA_TRY(new_qelbin_file_member_spec("schedule/y.bin", QelbinMemberKind::RecurrenceDirectPlan, temp_path)));
//     const QelbinWriteSummary summary = CORVESTA_TRY(publish_qelbin_container(destination, std::move(specs)));
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/sha256_lanes.hpp"
#include <variant>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/qelbin/byte_source.hpp"
#include "core/qelbin/owned_fd.hpp"
#include "core/qelbin/qelbin_format.hpp"

namespace corvesta {

inline constexpr std::size_t kQelbinStreamingBufferSize = std::size_t{1} << 20;
// Each time this many payload bytes have been written since the last
// time, their write-out to the disk is started, so that the sync before the
// rename waits only for the last of them.
inline constexpr std::uint64_t kQelbinWritebackBytes = std::uint64_t{8} << 20;
inline constexpr mode_t kQelbinTemporaryFileMode = 0600;
inline constexpr mode_t kQelbinPublishedFileMode = 0644;
inline constexpr int kQelbinTemporaryNameAttempts = 128;

// A regular file (symbolic links followed) read while the container is written.
struct QelbinFileSource {
    std::filesystem::path path;
};

// Where a member's bytes come from: a borrowed byte range that outlives the
// write, a regular file, or an owned readable stream.
using QelbinMemberSource =
    std::variant<std::span<const std::uint8_t>, QelbinFileSource, std::unique_ptr<QelbinByteSource>>;

// What the writer is given per member.  Specs are only made by the
// new_qelbin_*_member_spec functions, so their path is always canonical.
class QelbinMemberSpec {
public:
    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    [[nodiscard]] QelbinMemberKind kind() const noexcept { return kind_; }
    [[nodiscard]] QelbinMemberSource& source() noexcept { return source_; }
    [[nodiscard]] const QelbinMemberSource& source() const noexcept { return source_; }

private:
    QelbinMemberSpec(std::string path, QelbinMemberSource source, QelbinMemberKind kind)
        : path_(std::move(path)), source_(std::move(source)), kind_(kind) {}
    friend Result<QelbinMemberSpec> make_qelbin_member_spec(std::string_view, QelbinMemberKind, QelbinMemberSource);

    std::string path_;
    QelbinMemberSource source_;
    QelbinMemberKind kind_;
};

// Each validates the logical path (its message, InvalidArgument) and stores
// the canonical form.
[[nodiscard]] Result<QelbinMemberSpec> make_qelbin_member_spec(std::string_view logical_path, QelbinMemberKind kind,
                                                               QelbinMemberSource source);
[[nodiscard]] Result<QelbinMemberSpec> new_qelbin_member_spec(std::string_view logical_path, QelbinMemberKind kind,
                                                              std::span<const std::uint8_t> payload);
[[nodiscard]] Result<QelbinMemberSpec> new_qelbin_file_member_spec(std::string_view logical_path, QelbinMemberKind kind,
                                                                   std::filesystem::path source_file);
[[nodiscard]] Result<QelbinMemberSpec> new_qelbin_stream_member_spec(std::string_view logical_path,
                                                                     QelbinMemberKind kind,
                                                                     std::unique_ptr<QelbinByteSource> stream);

// What a successful write returns; callers use it without re-reading the file.
struct QelbinWriteSummary {
    std::vector<QelbinMemberEntry> entries;  // in file order
    std::uint64_t index_offset = 0;
    Sha256Digest index_sha256{};
    std::uint64_t file_size = 0;
    std::uint16_t format_version = kQelbinFormatVersion;
    // The SHA-256 of exactly the bytes that were published, when asked for
    // (QelbinPublishOptions::hash_published_file).
    std::optional<Sha256Digest> file_sha256;
    // The digest of each QelbinPublishOptions::hash_beside message, in order.
    std::vector<Sha256Digest> beside_sha256;
};

// A message of the caller's hashed beside the payloads and written nowhere:
// where the payloads are hashed side by side in vector lanes, it rides in
// them too, so that a long message of the caller's and the long payloads
// share the steps instead of taking theirs one after the other. `read`
// fills pieces front to back (core/foundations/sha256_lanes.hpp).
struct QelbinBesideMessage {
    std::uint64_t length = 0;
    Sha256MessageReader read;
};

// 32 plus, per spec, 56 + path length + fill to 8: the index size the
// written index must match.
[[nodiscard]] Result<std::uint64_t> compute_qelbin_index_size(std::span<const QelbinMemberSpec> specs);

struct QelbinTemporaryFile {
    std::filesystem::path path;
    OwnedFd file;  // open read-write
};

// Creates "." + destination file name + ".{pid}.{counter}.tmp" in `directory`,
// exclusively, mode 0600, trying at most 128 names.
[[nodiscard]] Result<QelbinTemporaryFile> create_unique_qelbin_temp_file(const std::filesystem::path& destination,
                                                                         const std::filesystem::path& directory);

// Writes the complete container into the open read-write file `fd` from specs
// already sorted by path and unique; does not sync, chmod or rename.
[[nodiscard]] Result<QelbinWriteSummary> write_qelbin_container(int fd, std::span<QelbinMemberSpec> specs,
                                                                std::size_t buffer_size,
                                                                std::uint64_t preflight_index_size);

struct QelbinPublishOptions {
    mode_t mode = kQelbinPublishedFileMode;
    // Hash the written temporary file through its own descriptor before the
    // rename, so the digest belongs to the bytes this call published even if
    // another publisher replaces the destination right after.
    bool hash_published_file = false;
    // Names the file in a hashing failure: "could not hash {label} {destination}: {error}".
    std::string_view hash_label = "qelbin container";
    // When false, an existing destination is refused atomically at the final
    // move ("{destination_exists_prefix}{destination}", InvalidArgument) and
    // nothing is replaced.
    bool replace_existing = true;
    std::string_view destination_exists_prefix = "qelbin destination already exists: ";
    // Checks of the written container that must pass before it is published;
    // a failure removes the temporary file and leaves the destination alone.
    std::function<Status(const QelbinWriteSummary&)> verify_before_publish{};
    // Messages hashed with the payloads; their digests come back in the
    // summary (and reach verify_before_publish there).
    std::span<const QelbinBesideMessage> hash_beside{};
    // Work of the caller's that reads nothing of the container, run on the
    // calling thread while a helper thread syncs the temporary file: the
    // sync mostly waits on the disk (a quarter of a second for a 130 MiB
    // container), time the work would otherwise wait for. Its failure
    // abandons the publication like a failed check, and comes before a
    // failed sync; it must not be left running by an exception (one it
    // throws is passed on after the sync and the temporary file's removal).
    std::function<Status()> while_syncing{};
    // When false, a failed sync of the directory after the rename is ignored:
    // the container is already in place, and a publisher that refuses an
    // existing destination must not report a failure while leaving it there.
    bool report_directory_sync_failure = true;
};

// The whole publication: validate, sort, write a temporary file, chmod, sync,
// rename over the destination, sync the directory.  On any failure before the
// rename the destination is untouched and the temporary file removed.
[[nodiscard]] Result<QelbinWriteSummary> publish_qelbin_container(const std::filesystem::path& destination,
                                                                  std::vector<QelbinMemberSpec> specs,
                                                                  const QelbinPublishOptions& options = {});

// Opens `path` read-only, syncs it (repeating interrupted syncs) and closes
// it.  Failures are reported: a directory that cannot be synced after a
// rename means the rename may not survive a crash.
[[nodiscard]] Status fsync_path(const std::filesystem::path& path);

// "could not {operation} {path}: {system error}", kind Artifact.
[[nodiscard]] CorvestaError qelbin_io_error(std::string_view operation, const std::filesystem::path& path,
                                            int error_number);

}  // namespace corvesta
