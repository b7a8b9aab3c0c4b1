/*
 * Supplies the table of file operations backed by the platform's own calls. Each entry is a
 * captureless lambda that forwards its arguments and returns the result as it came, so failures
 * stay in errno, and short or interrupted transfers are left to the caller.
 */
#include "core/qelbin/detail/posix_ops.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace corvesta::qelbin_detail {

// The table is built on the first call, which C++ makes thread-safe for a local static, and shared
// by reference afterwards.
const PosixOps& real_posix_ops() {
    static const PosixOps ops{
        .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
        .close = [](int fd) { return ::close(fd); },
        .read = [](int fd, void* buffer, std::size_t length) { return ::read(fd, buffer, length); },
        .pread = [](int fd, void* buffer, std::size_t length, off_t offset) { return ::pread(fd, buffer, length, offset); },
        .write = [](int fd, const void* buffer, std::size_t length) { return ::write(fd, buffer, length); },
        .lseek = [](int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); },
        .ftruncate = [](int fd, off_t length) { return ::ftruncate(fd, length); },
        .fstat = [](int fd, struct stat* out) { return ::fstat(fd, out); },
        .stat = [](const char* path, struct stat* out) { return ::stat(path, out); },
        .fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
        .fsync = [](int fd) { return ::fsync(fd); },
        .rename = [](const char* from, const char* to) { return ::rename(from, to); },
        .unlink = [](const char* path) { return ::unlink(path); },
        .map_anonymous =
            [](std::size_t length) {
                // The new pages are zero-filled and writable. Failure is reported as MAP_FAILED,
                // not as a null pointer, and a zero length fails.
                return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            },
        .protect_read_only = [](void* address, std::size_t length) { return ::mprotect(address, length, PROT_READ); },
    };
    return ops;
}

}  // namespace corvesta::qelbin_detail
