/*
 * Fills the operations table with one thin lambda per system call, so results and errno reach the
 * caller untouched: nothing here retries an interrupted call or finishes a short read or write.
 * Only the no-replace rename has logic of its own, in a local helper that tries the kernel's call
 * first and falls back to a hard link. The table is a constant shared by the whole process, so a
 * changed step needs a copy.
 */
#include "core/qelbin/posix_ops.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace corvesta::qelbin_ops {

namespace {

// renameat2 with RENAME_NOREPLACE where the kernel and file system have it;
// elsewhere a hard link, which also fails with EEXIST atomically, followed by
// removing the temporary name.
int rename_noreplace(const char* from, const char* to) {
    constexpr unsigned kRenameNoReplace = 1;
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, kRenameNoReplace) == 0) return 0;
    // ENOSYS (no such call) and EINVAL (flag not supported) lead on to the link; any other error,
    // EEXIST included, is final.
    if (errno != ENOSYS && errno != EINVAL) return -1;
#endif
    if (::link(from, to) != 0) return -1;
    (void)::unlink(from);
    // Success even if the unlink failed: `to` already names the file, and `from` may then remain
    // as a second link.
    return 0;
}

}  // namespace

const PosixOps& real_posix_ops() {
    // Initialisers must keep the order in which PosixOps declares its fields; one left out would
    // be an empty std::function that throws when called.
    static const PosixOps ops{
        .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
        .close = [](int fd) { return ::close(fd); },
        .read = [](int fd, void* buffer, std::size_t length) { return ::read(fd, buffer, length); },
        .pread = [](int fd, void* buffer, std::size_t length,
                    off_t offset) { return ::pread(fd, buffer, length, offset); },
        .write = [](int fd, const void* buffer, std::size_t length) { return ::write(fd, buffer, length); },
        .pwrite = [](int fd, const void* buffer, std::size_t length,
                     off_t offset) { return ::pwrite(fd, buffer, length, offset); },
        .lseek = [](int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); },
        .ftruncate = [](int fd, off_t length) { return ::ftruncate(fd, length); },
        .fstat = [](int fd, struct stat* out) { return ::fstat(fd, out); },
        .stat = [](const char* path, struct stat* out) { return ::stat(path, out); },
        .fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
        .fsync = [](int fd) { return ::fsync(fd); },
        .start_writeback = [](int fd, off_t offset,
                              off_t length) { return ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE); },
        .rename = [](const char* from, const char* to) { return ::rename(from, to); },
        .rename_noreplace = [](const char* from, const char* to) { return rename_noreplace(from, to); },
        .unlink = [](const char* path) { return ::unlink(path); },
        .map_anonymous =
            [](std::size_t length) {
                // No file backs the mapping, hence -1 and 0; its pages start zeroed, and a length
                // of 0 fails.
                return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            },
        .protect_read_only = [](void* address, std::size_t length) { return ::mprotect(address, length, PROT_READ); },
    };
    return ops;
}

}  // namespace corvesta::qelbin_ops
