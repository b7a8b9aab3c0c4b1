// Test-side C libraries: compiled with the system compiler as the generator
// compiles the native libraries of artifacts, and C text kept under
// tests/support/ so that the Python generator and the C++ tests build their
// libraries from one copy of it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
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
#include "tests/support/whole_file.hpp"

namespace corvesta::test_support {

// The compiler `cc` names on this machine: its resolved path and the first
// line of its version (one line each, as tests/support/c_library.py's
// _identity writes them), read once a process; empty when there is none.
inline const std::string& c_compiler_identity() {
    static const std::string identity = [] {
        std::string out;
        if (FILE* pipe = ::popen("p=$(command -v cc) && readlink -f \"$p\" && cc --version | head -n 1", "r")) {
            char buffer[512];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
            if (::pclose(pipe) != 0) out.clear();
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }();
    return identity;
}

// Where compiled libraries are kept between the tests of a run and between
// runs, the folder the Python side keeps its own in (c_library.py's
// c_library_folder): CORVESTA_C_LIBRARY_CACHE when set, else c-libraries/
// under CORVESTA_TEST_TMP (set by ctest); none without either.
inline std::filesystem::path c_library_cache_folder() {
    if (const char* shared = std::getenv("CORVESTA_C_LIBRARY_CACHE"); shared != nullptr && *shared != '\0')
        return std::filesystem::path(shared);
    const char* tmp = std::getenv("CORVESTA_TEST_TMP");
    if (tmp == nullptr || *tmp == '\0') return {};
    return std::filesystem::path(tmp) / "c-libraries";
}

// The name a library of `source` compiled with `options` is kept under:
// c_library.py's library_key, so that either side takes the other's.
inline std::string c_library_key(std::string_view options, std::string_view source) {
    Sha256 key;
    for (std::string_view part :
         {std::string_view("corvesta test C library 2\n"), std::string_view(c_compiler_identity()),
          std::string_view("\n"), options, std::string_view("\n"), source})
        key.update(part);
    return to_hex(key.finish());
}

// Holds an exclusive lock on `path` (created when missing) while it lives;
// holds none when the file cannot be opened, and the caller goes on unlocked.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

inline std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path) { return read_whole_file(path); }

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
// more, and several tests (C++ and Python, of the default and the sanitizer
// build) compile the same text, so a library is kept by c_library_key in
// c_library_cache_folder(), compiled there once under a lock of its key (a
// test that wants it meanwhile waits for it) and under one file name
// whatever `name` is, through the compiler cache where one is installed (the
// object, then linked alone), exactly as c_library.py compiles it: a later
// test or run, or the other side, that compiles the same text takes the
// bytes instead, and both files are placed in `directory` as a compile
// places them.
inline std::vector<std::uint8_t> compile_c_library(const std::string& source, const std::filesystem::path& directory,
                                                   const std::string& name) {
    namespace fs = std::filesystem;
    std::filesystem::create_directories(directory);
    std::error_code ec;
    constexpr std::string_view kOptions = "-O2 -ffp-contract=off -fPIC -shared";
    constexpr std::string_view kCompileOptions = "-O2 -ffp-contract=off -fPIC";
    // In a folder of its own as the working directory, so that no path of it reaches the compiler cache's key.
    const auto compile = [&]() -> std::vector<std::uint8_t> {
        const fs::path work = directory / fmt::format(".{}.{}.partial", name, getpid());
        fs::remove_all(work, ec);
        fs::create_directories(work);
        std::ofstream(work / "library.c") << source;
        const std::string command = fmt::format(
            "cd '{}' && if command -v ccache >/dev/null 2>&1; then "
            "env -u CCACHE_STATSLOG ccache cc {} -c library.c -o library.o && cc {} -o library.so library.o; "
            "else cc {} -o library.so library.c; fi",
            work.string(), kCompileOptions, kOptions, kOptions);
        std::vector<std::uint8_t> library;
        if (std::system(command.c_str()) == 0) library = read_file_bytes(work / "library.so");
        fs::remove_all(work, ec);
        return library;
    };
    // The library with the mode a compile gives it (an artifact may declare it executable).
    const auto place = [&](const std::vector<std::uint8_t>& library) {
        if (!library.empty()) {
            write_file_whole(directory / name,
                             std::string_view(reinterpret_cast<const char*>(library.data()), library.size()));
            fs::permissions(directory / name,
                            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                            ec);
        }
        write_file_whole(directory / (name + ".c"), source);
    };
    const fs::path cache = c_library_cache_folder();
    if (cache.empty() || c_compiler_identity().empty()) {
        std::vector<std::uint8_t> library = compile();
        place(library);
        return library;
    }
    const std::string key = c_library_key(kOptions, source);
    const fs::path stored = cache / (key + ".so");
    std::vector<std::uint8_t> library;
    if (fs::is_regular_file(stored, ec)) library = read_file_bytes(stored);
    if (library.empty()) {
        fs::create_directories(cache, ec);
        const FileLock lock(cache / (key + ".lock"));
        if (fs::is_regular_file(stored, ec)) library = read_file_bytes(stored);
        if (library.empty()) {
            library = compile();
            if (!library.empty())
                write_file_whole(stored,
                                 std::string_view(reinterpret_cast<const char*>(library.data()), library.size()));
        }
    }
    place(library);
    return library;
}

// The text of the C file `name` under tests/support/ of the source tree
// named by CORVESTA_SOURCE_DIR (set by ctest); empty when it cannot be read,
// which makes the compile fail.
inline std::string support_c_text(const std::string& name) {
    const char* root = std::getenv("CORVESTA_SOURCE_DIR");
    if (root == nullptr) return {};
    return read_whole_text(std::filesystem::path(root) / "tests" / "support" / name);
}

}  // namespace corvesta::test_support
