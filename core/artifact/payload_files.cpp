/*
 * Opens payload files beneath a directory descriptor and checks their bytes against the declared
 * size and digest. open_payload_file first inspects the path by name, then opens it again through
 * detail::open_confined and compares what the two steps found before handing out the descriptor.
 * read_payload_file consumes that descriptor from its start and hashes what it reads, while
 * verify_payload_file_digest hashes by offset and leaves the position alone. The hook that runs
 * between the steps is process-wide state, set through set_file_open_hook.
 */
#include "core/artifact/payload_files.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/artifact/detail/confined_open.hpp"
#include "core/artifact/detail/test_seams.hpp"
#include "core/artifact/payload_inventory.hpp"
#include "core/artifact/text_forms.hpp"
#include "core/foundations/digest.hpp"

namespace corvesta::artifact {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Descriptors and the component walk

Result<std::shared_ptr<const ArtifactDirectory>> ArtifactDirectory::open(fs::path canonical_root) {
    // O_NOFOLLOW refuses a link only in the last component of the path; links higher up are still
    // followed here. O_CLOEXEC keeps the descriptor from passing to a program started by exec.
    const int fd = ::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail_artifact(fmt::format("could not open artifact directory {}: {}",
                                         text_forms::display_path(canonical_root),
                                         text_forms::system_error_text(errno)));
    return std::make_shared<const ArtifactDirectory>(std::move(canonical_root), OwnedFd(fd));
}

namespace detail {

namespace {
// Atomics, because the hook may be set on one thread while another is opening a file. A null hook
// means nothing is called.
std::atomic<FileOpenHook> g_file_open_hook{nullptr};
std::atomic<void*> g_file_open_hook_context{nullptr};
}  // namespace

void set_file_open_hook(FileOpenHook hook, void* context) noexcept {
    // The context is stored before the hook, and run_file_open_hook loads them in the opposite
    // order. A thread that sees the new hook therefore never pairs it with the context that was
    // there before this call.
    g_file_open_hook_context.store(context);
    g_file_open_hook.store(hook);
}

void run_file_open_hook(FileOpenStage stage, const fs::path& path) {
    if (FileOpenHook hook = g_file_open_hook.load()) hook(stage, path, g_file_open_hook_context.load());
}

// Opens one component at a time, each relative to the descriptor of the directory before it,
// because O_NOFOLLOW guards only the last component of the path given to openat. A failure carries
// the errno value, whether the failing component is a link, and the path reached.
std::expected<OwnedFd, ConfinedOpenFailure> open_confined(const ArtifactDirectory& root, std::string_view relative) {
    // Split into components; empty and "." pieces carry no name.
    std::vector<std::string> components;
    std::size_t start = 0;
    // The bound is inclusive, so an empty text or one ending in a slash yields one more empty
    // piece, which is dropped. For example "a//./b/" gives the components "a" and "b".
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view piece = relative.substr(start, end - start);
        // A parent step is refused before anything is opened, even where it would lead back inside
        // the root, as in "a/../b".
        if (piece == "..") return std::unexpected(ConfinedOpenFailure{EACCES, false, root.path() / relative});
        if (!piece.empty() && piece != ".") components.emplace_back(piece);
        start = end + 1;
    }
    // Nothing is left to name a file, as with "" or ".", so the path means the root itself and is
    // reported as a directory.
    if (components.empty()) return std::unexpected(ConfinedOpenFailure{EISDIR, false, root.path()});

    // A borrowed number, not an owner: first the root's descriptor, later the one held by current.
    int directory = root.fd();
    OwnedFd current;  // the descriptor of the directory reached so far
    fs::path reached = root.path();
    for (std::size_t i = 0; i < components.size(); ++i) {
        const bool last = i + 1 == components.size();
        reached /= components[i];
        // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a
        // terminal from becoming the controlling one. The flag stays set on the returned
        // descriptor until clear_nonblocking removes it.
        const int flags = last ? (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                               : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int fd;
        do {
            fd = ::openat(directory, components[i].c_str(), flags);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            // Saved at once, since the fstatat below may overwrite errno. That second query is
            // needed because the error number alone does not reliably tell a link from other
            // failures.
            const int error = errno;
            struct stat status{};
            const bool link = ::fstatat(directory, components[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISLNK(status.st_mode);
            return std::unexpected(ConfinedOpenFailure{error, link, reached});
        }
        // The old directory descriptor has done its work by now, as openat has already used it.
        // The borrowed number must be refreshed right after this assignment, before the next
        // round.
        current = OwnedFd(fd);
        directory = current.get();
    }
    return current;
}

// Clears only O_NONBLOCK and writes the other status flags back as they were. On false, errno
// still holds the fcntl error, which open_payload_file puts in its message.
bool clear_nonblocking(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Reads until the buffer is full or the file ends, so a count below length means end of file;
// read_payload_file relies on this. On failure it returns -1 with errno set, and the count of
// bytes already read is lost.
std::int64_t read_fully(int fd, std::uint8_t* buffer, std::size_t length) noexcept {
    std::size_t done = 0;
    while (done < length) {
        // Caps one request at 1 GiB, because a single read may not transfer more than ssize_t can
        // express, and Linux limits it to just under 2 GiB. A 3 GiB buffer takes at least three
        // reads.
        const std::size_t chunk = std::min<std::size_t>(length - done, std::size_t{1} << 30);
        const ssize_t n = ::read(fd, buffer + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Path checks

Status reject_artifact_path_symlinks(const fs::path& path) {
    // The path and its ancestors, shortest first ("/" or the first relative
    // component, down to the full path).
    fs::path prefix;
    for (const fs::path& component : path) {
        if (component.empty()) continue;  // a trailing separator
        prefix /= component;
        // A prefix with a NUL byte cannot be inspected (its C form would name
        // a shorter path): like any failed query it is skipped.
        if (prefix.native().find('\0') != std::string::npos) continue;
        // lstat describes the prefix itself rather than what it points to. Growing the prefix one
        // component at a time is what exposes a link in the middle of the path, which lstat on the
        // full path would follow silently.
        struct stat status{};
        if (::lstat(prefix.c_str(), &status) != 0) continue;
        if (S_ISLNK(status.st_mode))
            return fail_security(fmt::format("artifact path {} contains a symlink at {}",
                                             text_forms::display_path(path), text_forms::display_path(prefix)));
    }
    return {};
}

// Compares names, not text, so "/a/bc" is not within "/a/b" although the string starts with it.
// Nothing is resolved here: both paths must already be free of links and "..".
bool is_within_by_components(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
        ++p;
    }
    return true;
}

CorvestaError payload_reinspect_error(const Payload& payload, int error_number) {
    return CorvestaError::security(fmt::format("could not re-inspect payload {}: {}", text_forms::quoted(payload.path),
                                               text_forms::system_error_text(error_number)));
}

// ---------------------------------------------------------------------------
// Opening and reading

namespace {

std::string quoted_path(const Payload& entry) { return text_forms::quoted(entry.path); }

// Uses the same wording as reject_artifact_path_symlinks, so a link reads the same whether the
// check by name or the confined open meets it.
CorvestaError symlink_error(const fs::path& full, const fs::path& at) {
    return CorvestaError::security(fmt::format("artifact path {} contains a symlink at {}",
                                               text_forms::display_path(full), text_forms::display_path(at)));
}

CorvestaError digest_mismatch(const Payload& entry, std::string_view found) {
    return CorvestaError::integrity(
        fmt::format("payload {} sha256 mismatch: expected {}, found {}", quoted_path(entry), entry.sha256, found));
}

CorvestaError not_a_regular_file(const Payload& entry) {
    return CorvestaError::security(fmt::format("payload {} is not a regular file", quoted_path(entry)));
}

CorvestaError changed_while_read(const Payload& entry, std::uint64_t read) {
    return CorvestaError::integrity(fmt::format("payload {} changed while being read: expected {} bytes, read {}",
                                                quoted_path(entry), entry.size_bytes, read));
}

// 1 MiB, the upper bound of the buffer in verify_payload_file_digest.
constexpr std::size_t kDigestChunkBytes = std::size_t{1} << 20;

}  // namespace

Result<OpenPayloadFile> open_payload_file(const ArtifactDirectory& root, const Payload& entry) {
    // If entry.path were absolute, operator/ would discard the root; the test on the resolved path
    // below refuses whatever then lies outside it.
    const fs::path joined = root.path() / entry.path;
    CORVESTA_TRY(reject_artifact_path_symlinks(joined));

    // Resolve as the operating system does; a missing file fails here.
    std::unique_ptr<char, decltype(&std::free)> resolved_text(::realpath(joined.c_str(), nullptr), &std::free);
    // realpath allocates its result with malloc, hence the free deleter above.
    if (!resolved_text)
        return fail_security(
            fmt::format("could not resolve payload {}: {}", quoted_path(entry), text_forms::system_error_text(errno)));
    const fs::path resolved(resolved_text.get());
    // realpath gives an absolute path without links, so root.path() has to be in that form too, or
    // no payload would match.
    if (!is_within_by_components(resolved, root.path()))
        return fail_security(fmt::format("payload {} escapes the artifact root", quoted_path(entry)));
    // The file that was resolved; the one opened below must be this one.
    struct stat inspected{};
    if (::lstat(resolved.c_str(), &inspected) != 0)
        return fail_security(
            fmt::format("could not resolve payload {}: {}", quoted_path(entry), text_forms::system_error_text(errno)));
    // Opening a device, socket or FIFO can act on it: what the inspection
    // already shows is refused unopened (the checks of the open file below
    // catch a file swapped in meanwhile).
    if (!S_ISREG(inspected.st_mode)) return fail(not_a_regular_file(entry));
    // Runs after the inspection and before the open, the interval in which the path may come to
    // name another file.
    detail::run_file_open_hook(detail::FileOpenStage::Inspected, joined);

    // Starts from the root descriptor and walks the declared path anew, so a link put in place
    // since the checks above makes the open fail instead of being followed.
    auto opened = detail::open_confined(root, entry.path);
    if (!opened) {
        if (opened.error().symlink) return fail(symlink_error(joined, opened.error().at));
        return fail_artifact(fmt::format("could not open payload {}: {}", quoted_path(entry),
                                         text_forms::system_error_text(opened.error().error)));
    }
    OwnedFd file = std::move(*opened);

    struct stat status{};
    // fstat asks about the open descriptor, so these answers stay tied to the file that will be
    // read, whatever the path names by now.
    if (::fstat(file.get(), &status) != 0)
        return fail_security(
            fmt::format("could not inspect payload {}: {}", quoted_path(entry), text_forms::system_error_text(errno)));
    if (!S_ISREG(status.st_mode)) return fail(not_a_regular_file(entry));
    if (!detail::same_file(status, inspected))
        return fail_security(fmt::format("payload {} was replaced while being opened", quoted_path(entry)));
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size != entry.size_bytes)
        return fail_integrity(
            fmt::format("payload {} has size {}, expected {}", quoted_path(entry), size, entry.size_bytes));
    // One execute bit of the three is enough: mode 0744 counts as executable and 0644 does not. A
    // difference in either direction is refused.
    const bool executable = (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    if (executable != entry.executable)
        return fail_security(fmt::format("payload {} executable mode is {}, but the manifest declares {}",
                                         quoted_path(entry), executable, entry.executable));
    detail::run_file_open_hook(detail::FileOpenStage::Opened, joined);

    // The path is walked a second time because the first walk says nothing about changes made
    // during the open.
    CORVESTA_TRY(reject_artifact_path_symlinks(joined));
    struct stat again{};
    if (::lstat(joined.c_str(), &again) != 0) return fail(payload_reinspect_error(entry, errno));
    if (!S_ISREG(again.st_mode))
        return fail_security(fmt::format("payload {} is not a regular non-symlink file", quoted_path(entry)));
    if (!detail::same_file(status, again))
        return fail_security(fmt::format("payload {} was replaced while being opened", quoted_path(entry)));
    // open_confined left O_NONBLOCK set; it is cleared only now that the file is known to be
    // regular, so callers get a descriptor with ordinary reads.
    if (!detail::clear_nonblocking(file.get()))
        return fail_security(
            fmt::format("could not inspect payload {}: {}", quoted_path(entry), text_forms::system_error_text(errno)));
    return OpenPayloadFile{std::move(file), size};
}

Status verify_payload_file_digest(const OpenPayloadFile& file, const Payload& entry) {
    std::vector<std::uint8_t> chunk;
    try {
        // The buffer is no larger than the file but at least one byte: 300 bytes for a 300-byte
        // file, 1 for an empty one. With a zero-length buffer pread would return 0 at once, and
        // growth of an empty file would go unnoticed.
        chunk.resize(static_cast<std::size_t>(
            std::min<std::uint64_t>(kDigestChunkBytes, std::max<std::uint64_t>(file.size, 1))));
    } catch (const std::exception& e) {
        return fail_artifact(
            fmt::format("could not allocate {} bytes for payload {}: {}", chunk.size(), quoted_path(entry), e.what()));
    }
    Sha256 hasher;
    std::uint64_t offset = 0;
    // Runs to the end of the file rather than to file.size, so bytes appended after the open are
    // counted as well.
    for (;;) {
        const ssize_t n = ::pread(file.file.get(), chunk.data(), chunk.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_artifact(
                fmt::format("could not read payload {}: {}", quoted_path(entry), text_forms::system_error_text(errno)));
        }
        if (n == 0) break;
        hasher.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
        offset += static_cast<std::uint64_t>(n);
    }
    // Length comes before digest, so a file that grew or shrank is reported as changed and not as
    // a digest mismatch.
    if (offset != file.size) return fail(changed_while_read(entry, offset));
    const std::string found = to_hex(hasher.finish());
    // A comparison of text, so the declared digest must be spelled exactly as to_hex writes it.
    if (found != entry.sha256) return fail(digest_mismatch(entry, found));
    return {};
}

Result<std::vector<std::uint8_t>> read_payload_file(const ArtifactDirectory& root, const Payload& entry) {
    // Comes first, so an entry that breaks the role rules is refused before the file system is
    // touched.
    CORVESTA_TRY(check_payload_role_rules(entry));
    OpenPayloadFile file = CORVESTA_TRY(open_payload_file(root, entry));
    detail::run_file_open_hook(detail::FileOpenStage::BeforeRead, root.path() / entry.path);

    std::vector<std::uint8_t> bytes;
    // Must precede the cast to size_t, which could otherwise cut a 64-bit size short where size_t
    // is narrower.
    if (entry.size_bytes > bytes.max_size())
        return fail_artifact(fmt::format("could not allocate {} bytes for payload {}: {}", entry.size_bytes,
                                         quoted_path(entry), "size exceeds usize"));
    try {
        bytes.resize(static_cast<std::size_t>(entry.size_bytes));
    } catch (const std::exception& e) {
        return fail_artifact(fmt::format("could not allocate {} bytes for payload {}: {}", entry.size_bytes,
                                         quoted_path(entry), e.what()));
    }

    // One pass: the digest absorbs the bytes as they arrive.
    Sha256 hasher;
    // Relies on the descriptor standing at position 0, as open_payload_file leaves it.
    const std::int64_t got = detail::read_fully(file.file.get(), bytes.data(), bytes.size());
    if (got < 0)
        return fail_artifact(
            fmt::format("could not read payload {}: {}", quoted_path(entry), text_forms::system_error_text(errno)));
    std::uint64_t total = static_cast<std::uint64_t>(got);
    // Takes got bytes, not the whole buffer: after a short read the rest is still zero fill and
    // not file content.
    hasher.update(std::span<const std::uint8_t>(bytes.data(), static_cast<std::size_t>(got)));
    // A file that grew is read to its end only to count what it holds now.
    std::uint8_t extra[4096];
    for (;;) {
        // With 100 bytes declared and 5100 present, the first read takes 100, this loop takes 4096
        // and then 904, and the error reports 5100. These bytes are never hashed, as the length
        // check fails first.
        const std::int64_t n = detail::read_fully(file.file.get(), extra, sizeof extra);
        if (n < 0)
            return fail_artifact(
                fmt::format("could not read payload {}: {}", quoted_path(entry), text_forms::system_error_text(errno)));
        total += static_cast<std::uint64_t>(n);
        if (static_cast<std::size_t>(n) < sizeof extra) break;
    }
    if (total != entry.size_bytes) return fail(changed_while_read(entry, total));
    const std::string found = to_hex(hasher.finish());
    if (found != entry.sha256) return fail(digest_mismatch(entry, found));
    return bytes;
}

}  // namespace corvesta::artifact
