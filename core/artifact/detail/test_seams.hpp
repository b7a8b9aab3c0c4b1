// A seam through which tests act on the file system at the exact moments
// between the checks of a confined open (to swap or grow a file there).
// Production code never installs a hook; an unset hook costs one load.
#pragma once

#include <filesystem>

namespace corvesta::artifact::detail {

enum class FileOpenStage {
    Inspected,   // the path was inspected (and resolved), nothing is open yet
    Opened,      // the descriptor is open and checked, the path not yet re-inspected
    BeforeRead,  // every check passed, the bytes are about to be read
};

using FileOpenHook = void (*)(FileOpenStage stage, const std::filesystem::path& path, void* context);

// Installs (or, with nullptr, removes) the hook for the whole process.
void set_file_open_hook(FileOpenHook hook, void* context) noexcept;

// Called by the openers at each stage.
void run_file_open_hook(FileOpenStage stage, const std::filesystem::path& path);

}  // namespace corvesta::artifact::detail
