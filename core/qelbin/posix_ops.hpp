// The file and memory operations of the qelbin reader and writer, gathered in
// one table so that tests can make any single step fail: a test copies
// `real_posix_ops()`, replaces the one call it means to fail, and hands the
// copy to the step it exercises.  Production code always runs with
// `real_posix_ops()`.  This is a test seam, not an interface for callers:
// outside core/qelbin only the writers that publish through qelbin's steps
// (the direct-plan container, the helicity dispatch, the on-the-fly cache
// file), so that their own tests can fail one step too, and the tests
// include it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/foundations/os_error.hpp"

namespace corvesta::qelbin_ops {

struct PosixOps {
    std::function<int(const char* path, int flags, mode_t mode)> open;
    std::function<int(int fd)> close;
    std::function<ssize_t(int fd, void* buffer, std::size_t length)> read;
    std::function<ssize_t(int fd, void* buffer, std::size_t length, off_t offset)> pread;
    std::function<ssize_t(int fd, const void* buffer, std::size_t length)> write;
    // Writes at `offset` without moving the file position: the payloads
    // hashed side by side (their lengths known up front) are written each at
    // its own place, in the order their digests read them.
    std::function<ssize_t(int fd, const void* buffer, std::size_t length, off_t offset)> pwrite;
    std::function<off_t(int fd, off_t offset, int whence)> lseek;
    std::function<int(int fd, off_t length)> ftruncate;
    std::function<int(int fd, struct stat* out)> fstat;
    std::function<int(const char* path, struct stat* out)> stat;
    std::function<int(int fd, mode_t mode)> fchmod;
    std::function<int(int fd)> fsync;
    // Starts writing the dirty pages of [offset, offset + length) to the
    // disk without waiting for them (a hint: the caller's later fsync is
    // what makes them durable and reports what failed).
    std::function<int(int fd, off_t offset, off_t length)> start_writeback;
    std::function<int(const char* from, const char* to)> rename;
    // Moves `from` to `to` only when nothing exists at `to` (EEXIST otherwise),
    // atomically.
    std::function<int(const char* from, const char* to)> rename_noreplace;
    std::function<int(const char* path)> unlink;
    std::function<void*(std::size_t length)> map_anonymous;  // read-write, private; MAP_FAILED on failure
    std::function<int(void* address, std::size_t length)> protect_read_only;
};

// The real calls.  Each returns its raw result and leaves errno set.
[[nodiscard]] const PosixOps& real_posix_ops();

using ::corvesta::os_error_text;

// The text reported when a fallible allocation fails.
inline constexpr const char* kAllocationFailureText =
    "memory allocation failed because the memory allocator returned an error";

// The next value the temporary-name counter will hand out (tests only: it lets
// a test occupy exactly the names a publication is about to try).
[[nodiscard]] std::uint64_t peek_temp_name_counter() noexcept;

}  // namespace corvesta::qelbin_ops
