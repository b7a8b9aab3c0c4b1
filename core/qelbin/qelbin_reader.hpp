// Opening qelbin containers at load time.
//
// Loading code never trusts the file system between checking and use: the
// file is copied once into private anonymous memory, the copy is made
// read-only, its SHA-256 is compared with the digest the artifact declares for
// the file, and only then is it parsed.  Every byte of the copy is validated
// (header, index, footer, canonical payload placement); members are then found
// by logical path and handed out as read-only views into the copy, never as
// copies.  A container is immutable and may be shared between threads; keep
// it alive (e.g. in a shared_ptr) as long as any payload view is used.
//
//     OwnedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//     auto container = CORVESTA_TRY(QelbinContainer::open_verified(std::move(fd), path, declared_sha256));
//     auto seed = CORVESTA_TRY(container.member_payload("on-the-fly/process-seed-v1.bin"));
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/qelbin/owned_fd.hpp"
#include "core/qelbin/qelbin_format.hpp"

namespace corvesta {

namespace qelbin_ops {
struct PosixOps;
}

// A private, read-only anonymous mapping holding an exact copy of one file,
// with the SHA-256 of its bytes.  It never shares pages with the file, so
// later changes to the file do not reach it.
class QelbinSnapshot {
public:
    QelbinSnapshot() noexcept = default;
    ~QelbinSnapshot();
    QelbinSnapshot(QelbinSnapshot&& other) noexcept;
    QelbinSnapshot& operator=(QelbinSnapshot&& other) noexcept;
    QelbinSnapshot(const QelbinSnapshot&) = delete;
    QelbinSnapshot& operator=(const QelbinSnapshot&) = delete;

    // Copies the whole file; the descriptor is closed on every outcome.  The
    // display path appears only in messages.  Failures are Artifact.
    [[nodiscard]] static Result<QelbinSnapshot> capture(OwnedFd file, std::string_view display_path);
    [[nodiscard]] static Result<QelbinSnapshot> capture(const qelbin_ops::PosixOps& ops, OwnedFd file,
                                                        std::string_view display_path);

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_, length_}; }
    [[nodiscard]] std::size_t size() const noexcept { return length_; }
    [[nodiscard]] const Sha256Digest& sha256() const noexcept { return sha256_; }

private:
    void release() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t length_ = 0;
    Sha256Digest sha256_{};
};

class QelbinContainer {
public:
    // Capture, compare the snapshot's SHA-256 with the expected whole-file
    // digest ("qelbin container {} payload digest mismatch", Integrity), then
    // parse without recomputing member digests: the whole-file digest already
    // covers every payload byte.
    [[nodiscard]] static Result<QelbinContainer> open_verified(OwnedFd file, std::string_view display_path,
                                                               const Sha256Digest& expected_sha256);

    // Validates the image in a fixed order and reports the first failed check.
    // With verify_member_digests, every payload's SHA-256 is also recomputed
    // and compared with its index entry.
    [[nodiscard]] static Result<QelbinContainer> parse(QelbinSnapshot snapshot, bool verify_member_digests);

    // Validates the requested path (errors InvalidArgument) and finds its
    // canonical form by binary search; "unknown qelbin member: {}" otherwise.
    // The pointer is never null and lives as long as the container.
    [[nodiscard]] Result<const QelbinMemberEntry*> find_member(std::string_view logical_path) const;
    // The member's bytes, a view into the snapshot.
    [[nodiscard]] Result<std::span<const std::uint8_t>> member_payload(std::string_view logical_path) const;

    [[nodiscard]] const std::vector<QelbinMemberEntry>& entries() const noexcept { return entries_; }
    [[nodiscard]] std::uint64_t member_count() const noexcept { return entries_.size(); }
    [[nodiscard]] std::uint64_t index_offset() const noexcept { return index_offset_; }
    [[nodiscard]] const Sha256Digest& index_sha256() const noexcept { return index_sha256_; }
    [[nodiscard]] std::uint64_t file_size() const noexcept { return file_size_; }
    [[nodiscard]] std::uint16_t format_version() const noexcept { return format_version_; }
    // Sum of all payload lengths (what manifests call the unpacked size);
    // cannot overflow, since the payloads lie within the file.
    [[nodiscard]] std::uint64_t total_payload_length() const noexcept;
    // The whole file and its SHA-256.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return snapshot_.bytes(); }
    [[nodiscard]] const Sha256Digest& file_sha256() const noexcept { return snapshot_.sha256(); }

private:
    QelbinContainer() = default;

    QelbinSnapshot snapshot_;
    std::vector<QelbinMemberEntry> entries_;
    std::uint64_t index_offset_ = 0;
    Sha256Digest index_sha256_{};
    std::uint64_t file_size_ = 0;
    std::uint16_t format_version_ = kQelbinFormatVersion;
};

}  // namespace corvesta
