// Test-side C libraries: compiled with the system compiler as the generator
// compiles the native libraries of artifacts, and C text kept under
// tests/support/ so that the Python generator and the C++ tests build their
// libraries from one copy of it.
#pragma once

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
// and returns the library bytes (empty when the compiler failed).
inline std::vector<std::uint8_t> compile_c_library(const std::string& source, const std::filesystem::path& directory,
                                                   const std::string& name) {
    std::filesystem::create_directories(directory);
    const auto source_path = directory / (name + ".c");
    const auto library_path = directory / name;
    std::ofstream(source_path) << source;
    const std::string command =
        fmt::format("cc -O2 -ffp-contract=off -fPIC -shared -o '{}' '{}'", library_path.string(), source_path.string());
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(library_path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
