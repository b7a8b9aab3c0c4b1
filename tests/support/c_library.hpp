// Test-side C libraries: compiled with the system compiler as the generator
// compiles the native libraries of artifacts, and C text kept under
// tests/support/ so that the Python generator and the C++ tests build their
// libraries from one copy of it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace corvesta::test_support {

// Writes `source` to `directory`/`name`.c, compiles it into `directory`/`name`
// and returns the library bytes (empty when the compiler failed). Tests that
// ctest runs side by side compile the same names into one directory: each
// compiles in a folder of its own and renames the files into place, so none
// reads a library or a source that another is still writing.
inline std::vector<std::uint8_t> compile_c_library(const std::string& source, const std::filesystem::path& directory,
                                                   const std::string& name) {
    namespace fs = std::filesystem;
    std::filesystem::create_directories(directory);
    std::error_code ec;
    const fs::path work = directory / fmt::format(".{}.{}.partial", name, getpid());
    fs::remove_all(work, ec);
    fs::create_directories(work);
    const auto source_path = work / (name + ".c");
    const auto library_path = work / name;
    std::ofstream(source_path) << source;
    const std::string command =
        fmt::format("cc -O2 -ffp-contract=off -fPIC -shared -o '{}' '{}'", library_path.string(), source_path.string());
    std::vector<std::uint8_t> library;
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(library_path, std::ios::binary);
        library.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        fs::rename(library_path, directory / name, ec);
    }
    fs::rename(source_path, directory / (name + ".c"), ec);
    fs::remove_all(work, ec);
    return library;
}

// The text of the C file `name` under tests/support/ of the source tree
// named by CORVESTA_SOURCE_DIR (set by ctest); empty when it cannot be read,
// which makes the compile fail.
inline std::string support_c_text(const std::string& name) {
    const char* root = std::getenv("CORVESTA_SOURCE_DIR");
    if (root == nullptr) return {};
    std::ifstream in(std::filesystem::path(root) / "tests" / "support" / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace corvesta::test_support
