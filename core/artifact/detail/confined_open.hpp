// The component walk under a root directory descriptor.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <sys/stat.h>

#include "core/artifact/artifact_directory.hpp"

namespace corvesta::artifact::detail {

struct ConfinedOpenFailure {
    int error = 0;                  // errno of the failing call
    bool symlink = false;           // the failing component is a symbolic link
    std::filesystem::path at;       // root joined with the components up to the failing one
};

// Opens `relative` ("a/b/c", '/'-separated, no "..") under `root`: each
// directory with O_DIRECTORY | O_NOFOLLOW, the last component read-only with
// O_NOFOLLOW | O_NONBLOCK (so a FIFO cannot block the open) and close-on-exec.
// The caller checks the type of what it got and clears O_NONBLOCK.
[[nodiscard]] std::expected<OwnedFd, ConfinedOpenFailure> open_confined(const ArtifactDirectory& root,
                                                                        std::string_view relative);

// Clears O_NONBLOCK on an open regular file; false with errno on failure.
[[nodiscard]] bool clear_nonblocking(int fd) noexcept;

// The device and inode of two status records agree.
[[nodiscard]] inline bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads up to `length` bytes at the current position, retrying on EINTR;
// returns the count (short only at end of file) or -1 with errno.
[[nodiscard]] std::int64_t read_fully(int fd, std::uint8_t* buffer, std::size_t length) noexcept;

}  // namespace corvesta::artifact::detail
