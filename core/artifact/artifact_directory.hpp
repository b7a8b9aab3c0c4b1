// The open root directory of an artifact and the payload files opened in it.
//
// Every file of an artifact is reached through a directory descriptor of its
// canonical root: components are opened one at a time with openat and
// O_NOFOLLOW, so no symbolic link is ever followed between the checks of a
// path and its use, and no ".." can leave the root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "core/foundations/error.hpp"
#include "core/qelbin/owned_fd.hpp"

namespace corvesta::artifact {

// The canonical root directory of an artifact (or a staging root), held open.
class ArtifactDirectory {
public:
    // Opens the directory at its canonical path (no final symbolic link).
    // Artifact "could not open artifact directory {}: {}".
    [[nodiscard]] static Result<std::shared_ptr<const ArtifactDirectory>> open(std::filesystem::path canonical_root);

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

    ArtifactDirectory(std::filesystem::path path, OwnedFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

private:
    std::filesystem::path path_;
    OwnedFd fd_;
};

// An opened payload: its descriptor (read-only, close-on-exec, positioned at
// the start) and the size it had when it was checked.
struct OpenPayloadFile {
    OwnedFd file;
    std::uint64_t size = 0;
};

}  // namespace corvesta::artifact
