/*
 * Turns a path given by a caller into an artifact's root and manifest path, and reads the manifest
 * in part or in full. Locating follows links and returns canonical paths; both readers then refuse
 * a link in the manifest's place. The prefix reader opens the path directly and takes the id from
 * fixed positions, whereas the full reader opens the file through the root's descriptor and
 * compares file identity before and after. The full reader also needs the manifest to lie directly
 * in `root.path()`, which a located pair satisfies when the root was opened under the located
 * path.
 */
#include "core/artifact/discovery.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/artifact/artifact_rules.hpp"
#include "core/artifact/detail/confined_open.hpp"
#include "core/artifact/detail/test_seams.hpp"
#include "core/artifact/payload_files.hpp"
#include "core/artifact/text_forms.hpp"

namespace corvesta::artifact {

namespace fs = std::filesystem;

namespace {

// realpath(3) into an owned path; nothing (with errno set) on failure.
std::optional<fs::path> canonical_path(const fs::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return fs::path(resolved.get());
}

std::string shown(const fs::path& path) { return text_forms::display_path(path); }
std::string system_text(int error) { return text_forms::system_error_text(error); }

// Upper-case digits are refused, so an id has exactly one accepted spelling.
bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Accepts either the artifact's directory or the manifest itself. Both branches end in a canonical
// root and a manifest path below it.
Result<ArtifactLocation> locate_artifact_manifest(const fs::path& path) {
    // A C path ends at its first NUL: inspecting the shorter path would
    // locate an artifact the caller never named.
    if (path.native().find('\0') != std::string::npos)
        return fail_artifact(
            fmt::format("could not inspect artifact path {}: {}", shown(path), text_forms::kNulInPathReason));
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0)
        return fail_artifact(fmt::format("could not inspect artifact path {}: {}", shown(path), system_text(errno)));
    if (S_ISDIR(status.st_mode)) {
        const std::optional<fs::path> root = canonical_path(path);
        if (!root)
            return fail_artifact(
                fmt::format("could not resolve artifact directory {}: {}", shown(path), system_text(errno)));
        fs::path manifest = *root / kArtifactManifestName;
        struct stat manifest_status{};
        if (::stat(manifest.c_str(), &manifest_status) != 0)
            return fail_artifact(fmt::format("artifact directory does not contain {}", kArtifactManifestName));
        return ArtifactLocation{*root, std::move(manifest)};
    }
    if (S_ISREG(status.st_mode)) {
        // The name is tested on the path as given, but the root is taken from the resolved one:
        // for a link with the right name, the root becomes the directory of its target.
        if (path.filename() != kArtifactManifestName)
            return fail_artifact(fmt::format("artifact manifest must be named {}", kArtifactManifestName));
        const std::optional<fs::path> manifest = canonical_path(path);
        if (!manifest)
            return fail_artifact(
                fmt::format("could not resolve artifact manifest {}: {}", shown(path), system_text(errno)));
        // The parent of "/" is "/" itself, which the second test catches; the first prevents an
        // empty root.
        if (!manifest->has_parent_path() || manifest->parent_path() == *manifest)
            return fail_artifact("artifact manifest has no containing directory");
        return ArtifactLocation{manifest->parent_path(), *manifest};
    }
    // stat has followed any links, so what arrives here is a FIFO, a socket or a device.
    return fail_security(fmt::format("artifact path {} is neither a regular file nor a directory", shown(path)));
}

// Reads only the fixed-length start of the manifest and parses nothing, which works because a
// canonical manifest has its id at a fixed position. A manifest with other spacing or key order is
// refused, not searched.
Result<std::string> read_artifact_id_prefix(const fs::path& manifest_path) {
    // No final link is followed, and a FIFO in the manifest's place cannot
    // block the open.
    int fd;
    // A signal that interrupts the open is no failure, so the call is repeated.
    do {
        fd = ::open(manifest_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fail_artifact(
            fmt::format("could not open artifact manifest {}: {}", shown(manifest_path), system_text(errno)));
    const OwnedFd file(fd);
    struct stat status{};
    // The type is taken from the descriptor, not the path, so the file that is judged is the one
    // that is read. O_NONBLOCK lets the open of a FIFO succeed, and it is turned away here.
    if (::fstat(file.get(), &status) != 0)
        return fail_security(
            fmt::format("could not inspect artifact manifest {}: {}", shown(manifest_path), system_text(errno)));
    if (!S_ISREG(status.st_mode))
        return fail_security(fmt::format("artifact manifest {} is not a regular file", shown(manifest_path)));

    std::uint8_t prefix[kArtifactIdPrefixLength];
    const std::int64_t got = detail::read_fully(file.get(), prefix, sizeof prefix);
    if (got < 0)
        return fail_serialization(fmt::format("artifact manifest {} has no canonical artifact-ID prefix: {}",
                                              shown(manifest_path), system_text(errno)));
    // read_fully comes back short only at the end of the file, so the manifest is smaller than the
    // prefix itself.
    if (static_cast<std::size_t>(got) < sizeof prefix)
        return fail_serialization(
            fmt::format("artifact manifest {} has no canonical artifact-ID prefix: failed to fill whole buffer",
                        shown(manifest_path)));

    const std::string_view text(reinterpret_cast<const char*>(prefix), sizeof prefix);
    const std::string_view id = text.substr(kArtifactIdPrefixHead.size(), 64);
    // With a head of h bytes, the id fills positions h to h + 63 and the tail starts at h + 64.
    // The tail must match to the last byte read, so the prefix length has to equal the three parts
    // together.
    bool canonical = text.substr(0, kArtifactIdPrefixHead.size()) == kArtifactIdPrefixHead &&
                     text.substr(kArtifactIdPrefixHead.size() + 64) == kArtifactIdPrefixTail;
    for (char c : id) canonical = canonical && is_lower_hex(c);
    if (!canonical)
        return fail_integrity(
            fmt::format("artifact manifest {} is not canonical at its artifact-ID prefix", shown(manifest_path)));
    // Copied, because `id` views the local buffer.
    return std::string(id);
}

// The path is inspected, the file opened under the root, and the path inspected again; all three
// must show the same device and inode. The bytes then come from the descriptor, whatever happens
// to the path later.
Result<std::string> read_artifact_manifest_file(const ArtifactDirectory& root, const fs::path& manifest_path) {
    const std::string name = manifest_path.filename().native();
    const auto replaced = [&] {
        return fail_security(fmt::format("artifact manifest {} was replaced while being opened", shown(manifest_path)));
    };

    struct stat inspected{};
    if (::lstat(manifest_path.c_str(), &inspected) != 0)
        return fail_artifact(
            fmt::format("could not inspect artifact manifest {}: {}", shown(manifest_path), system_text(errno)));
    if (!S_ISREG(inspected.st_mode))
        return fail_security(fmt::format("artifact manifest {} is not a regular file", shown(manifest_path)));
    // The parent is compared as a path, so the manifest must lie directly in the root, and both
    // must be written in the same canonical form. This is what allows the open below to use the
    // file name alone.
    if (manifest_path.parent_path() != root.path())
        return fail_security(fmt::format("artifact manifest {} escapes the artifact root", shown(manifest_path)));
    detail::run_file_open_hook(detail::FileOpenStage::Inspected, manifest_path);

    auto opened = detail::open_confined(root, name);
    if (!opened) {
        if (opened.error().symlink)
            return fail_security(fmt::format("artifact path {} contains a symlink at {}", shown(manifest_path),
                                             shown(opened.error().at)));
        return fail_artifact(fmt::format("could not open artifact manifest {}: {}", shown(manifest_path),
                                         system_text(opened.error().error)));
    }
    const OwnedFd file = std::move(*opened);
    struct stat status{};
    if (::fstat(file.get(), &status) != 0)
        return fail_security(
            fmt::format("could not inspect artifact manifest {}: {}", shown(manifest_path), system_text(errno)));
    if (!S_ISREG(status.st_mode))
        return fail_security(fmt::format("artifact manifest {} is not a regular file", shown(manifest_path)));
    // A regular file put in place between the lstat and the open passes the type test but has
    // another inode.
    if (!detail::same_file(status, inspected)) return replaced();
    detail::run_file_open_hook(detail::FileOpenStage::Opened, manifest_path);

    // Repeated after the open, because the path can be redirected while the descriptor still holds
    // the inspected file.
    CORVESTA_TRY(reject_artifact_path_symlinks(manifest_path));
    struct stat again{};
    if (::lstat(manifest_path.c_str(), &again) != 0)
        return fail_security(
            fmt::format("could not re-inspect artifact manifest {}: {}", shown(manifest_path), system_text(errno)));
    if (!S_ISREG(again.st_mode) || !detail::same_file(status, again)) return replaced();
    if (!detail::clear_nonblocking(file.get()))
        return fail_security(
            fmt::format("could not inspect artifact manifest {}: {}", shown(manifest_path), system_text(errno)));

    // Reads errno when it is called, so it must directly follow the failing read.
    const auto read_failed = [&] {
        return fail_artifact(
            fmt::format("could not read artifact manifest {}: {}", shown(manifest_path), system_text(errno)));
    };
    std::string bytes;
    try {
        // The whole file: the size the descriptor showed, then whatever the
        // file grew by since. The end is probed through a small buffer, so
        // the common case never grows (and copies) the manifest's buffer.
        bytes.resize(static_cast<std::size_t>(status.st_size));
        const std::int64_t n =
            detail::read_fully(file.get(), reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
        if (n < 0) return read_failed();
        // Fewer bytes than the recorded size mean that the end was already reached, so the buffer
        // is cut to what was read and the probing is skipped.
        bytes.resize(static_cast<std::size_t>(n));
        if (bytes.size() == static_cast<std::size_t>(status.st_size)) {
            std::uint8_t probe[4096];
            // For a file that grew from 100 to 5000 bytes, the first read gives 100 and the probes
            // 4096 and 804; the short one ends the loop. An unchanged file costs one probe of 0
            // bytes, and growth by exactly 4096 takes a second, empty probe to show the end.
            for (;;) {
                const std::int64_t more = detail::read_fully(file.get(), probe, sizeof probe);
                if (more < 0) return read_failed();
                bytes.append(reinterpret_cast<const char*>(probe), static_cast<std::size_t>(more));
                if (static_cast<std::size_t>(more) < sizeof probe) break;
            }
        }
    } catch (const std::exception& e) {
        // Catches a failed allocation in the resize or the appends and returns it as an ordinary
        // error.
        return fail_artifact(fmt::format("could not read artifact manifest {}: {}", shown(manifest_path), e.what()));
    }
    return bytes;
}

}  // namespace corvesta::artifact
