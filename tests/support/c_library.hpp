// Test-side C libraries: compiled with the system compiler as the generator
// compiles the native libraries of artifacts, and C text kept under
// tests/support/ so that the Python generator and the C++ tests build their
// libraries from one copy of it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/foundations/digest.hpp"

namespace corvesta::test_support {

// The compiler `cc` names on this machine: its resolved path and the first
// line of its version, read once a process; empty when there is none.
inline const std::string& c_compiler_identity() {
    static const std::string identity = [] {
        std::string out;
        if (FILE* pipe = ::popen("p=$(command -v cc) && readlink -f \"$p\" && cc --version | head -n 1", "r")) {
            char buffer[512];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
            if (::pclose(pipe) != 0) out.clear();
        }
        return out;
    }();
    return identity;
}

// Where compiled libraries are kept between the tests of a run and between
// runs (the folder the Python side keeps its own in): CORVESTA_TEST_TMP,
// set by ctest; none without it.
inline std::filesystem::path c_library_cache_folder() {
    const char* tmp = std::getenv("CORVESTA_TEST_TMP");
    if (tmp == nullptr || *tmp == '\0') return {};
    return std::filesystem::path(tmp) / "c-libraries";
}

inline std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `bytes` to `target` whole: into a file of this process's own name
// first, then renamed over it, so that a reader never sees a part of it.
inline void write_file_whole(const std::filesystem::path& target, std::string_view bytes) {
    std::error_code ec;
    const auto partial = target.parent_path() / fmt::format(".{}.{}.partial", target.filename().string(), getpid());
    {
        std::ofstream out(partial, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::rename(partial, target, ec);
    if (ec) std::filesystem::remove(partial, ec);
}

// Writes `source` to `directory`/`name`.c, compiles it into `directory`/`name`
// and returns the library bytes (empty when the compiler failed). Tests that
// ctest runs side by side compile the same names into one directory: each
// compiles in a folder of its own and renames the files into place, so none
// reads a library or a source that another is still writing.
//
// The larger kernels (the g g > g g rows) take the compiler ten seconds and
// more, and several tests compile the same text, so a library is kept by
// the SHA-256 of the compiler's identity, the command, the name and the C
// text (c_library_cache_folder()): a later test or run that compiles the
// same text with the same compiler takes the bytes instead, and both files
// are placed in `directory` as a compile places them.
inline std::vector<std::uint8_t> compile_c_library(const std::string& source, const std::filesystem::path& directory,
                                                   const std::string& name) {
    namespace fs = std::filesystem;
    std::filesystem::create_directories(directory);
    std::error_code ec;
    constexpr std::string_view kOptions = "-O2 -ffp-contract=off -fPIC -shared";
    const fs::path cache = c_library_cache_folder();
    fs::path stored;
    if (!cache.empty() && !c_compiler_identity().empty()) {
        Sha256 key;
        for (std::string_view part :
             {std::string_view("test C library\n"), std::string_view(c_compiler_identity()), kOptions,
              std::string_view("\n"), std::string_view(name), std::string_view("\n"), std::string_view(source)})
            key.update(part);
        const Sha256Digest digest = key.finish();
        stored = cache / (to_hex(digest) + ".test.so");
        if (fs::is_regular_file(stored, ec)) {
            std::vector<std::uint8_t> library = read_file_bytes(stored);
            if (!library.empty()) {
                write_file_whole(directory / name,
                                 std::string_view(reinterpret_cast<const char*>(library.data()), library.size()));
                write_file_whole(directory / (name + ".c"), source);
                return library;
            }
        }
    }
    const fs::path work = directory / fmt::format(".{}.{}.partial", name, getpid());
    fs::remove_all(work, ec);
    fs::create_directories(work);
    const auto source_path = work / (name + ".c");
    const auto library_path = work / name;
    std::ofstream(source_path) << source;
    const std::string command =
        fmt::format("cc {} -o '{}' '{}'", kOptions, library_path.string(), source_path.string());
    std::vector<std::uint8_t> library;
    if (std::system(command.c_str()) == 0) {
        library = read_file_bytes(library_path);
        fs::rename(library_path, directory / name, ec);
        if (!stored.empty() && !library.empty()) {
            fs::create_directories(cache, ec);
            write_file_whole(stored, std::string_view(reinterpret_cast<const char*>(library.data()), library.size()));
        }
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
