// The test-side generator of compiled artifacts (tests/support/compiled_manifest.py)
// from C++: its standard output for a command line, run from the source tree
// named by CORVESTA_SOURCE_DIR (set by ctest); empty when that is unset.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/foundations/digest.hpp"
#include "tests/support/c_library.hpp"
#include "tests/support/whole_file.hpp"

namespace corvesta::test_support {

// What the generator's text depends on besides its command line: the
// interpreter that runs it (its resolved path and version) and every file
// of tests/support/ and tests/support/recurrence/ (its modules and the C
// text they read), as a SHA-256 taken once a process; empty when the
// interpreter is not found or a file cannot be read.
inline const std::string& generator_identity(const std::filesystem::path& source) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::string> identities;
    const std::lock_guard lock(mutex);
    if (auto found = identities.find(source); found != identities.end()) return found->second;
    namespace fs = std::filesystem;
    std::string interpreter;
    if (FILE* pipe = ::popen("p=$(command -v python3) && readlink -f \"$p\" && python3 --version 2>&1", "r")) {
        char buffer[512];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) interpreter.append(buffer, n);
        if (::pclose(pipe) != 0) interpreter.clear();
    }
    std::vector<fs::path> files;
    bool listed = true;
    for (const fs::path& folder : {source / "tests" / "support", source / "tests" / "support" / "recurrence"}) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec)) files.push_back(it->path());
        listed = listed && !ec;
    }
    std::sort(files.begin(), files.end());
    std::string identity;
    if (!interpreter.empty() && listed && !files.empty()) {
        Sha256 digest;
        digest.update(std::string_view("corvesta generator output 1\n"));
        digest.update(interpreter);
        for (const fs::path& file : files) {
            const std::optional<std::string> read = read_whole_file_as<std::string>(file);
            if (!read) {
                digest = Sha256();
                files.clear();
                break;
            }
            const std::string name = file.lexically_relative(source).generic_string();
            digest.update(fmt::format("{}\n{}\n", name, read->size()));
            digest.update(*read);
        }
        if (!files.empty()) identity = to_hex(digest.finish());
    }
    return identities.emplace(source, identity).first->second;
}

// The generator's text for a command line, run once a process: the tests
// ask for the same manifests and listings many times (39 runs, 16 distinct,
// in one executable), each run a Python start-up and import of the
// generator, half a second. A text is also kept in the folder the test-side
// C libraries are kept in (c_library_cache_folder()), by the SHA-256 of
// generator_identity(), the source tree and the command line, so that the other test
// executables of a run, a later run and the sanitizer build's tests (which
// ask for some thirty texts again) read it instead. "artifact" commands
// write a folder and are run every time.
inline std::string generator(const std::string& arguments) {
    const char* source = std::getenv("CORVESTA_SOURCE_DIR");
    if (source == nullptr) return {};
    static std::mutex mutex;
    static std::map<std::string, std::string, std::less<>> outputs;
    const bool kept = !arguments.starts_with("artifact");
    const std::string key = std::string(source) + '\0' + arguments;
    if (kept) {
        const std::lock_guard lock(mutex);
        if (auto found = outputs.find(key); found != outputs.end()) return found->second;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path stored;
    if (const fs::path folder = c_library_cache_folder(); kept && !folder.empty()) {
        if (const std::string& identity = generator_identity(source); !identity.empty()) {
            Sha256 name;
            for (std::string_view part : {std::string_view(identity), std::string_view("\n"), std::string_view(source),
                                          std::string_view("\n"), std::string_view(arguments)})
                name.update(part);
            stored = folder / (to_hex(name.finish()) + ".generated");
        }
    }
    if (!stored.empty() && fs::is_regular_file(stored, ec)) {
        if (std::optional<std::string> out = read_whole_file_as<std::string>(stored)) {
            const std::lock_guard lock(mutex);
            return outputs.emplace(key, std::move(*out)).first->second;
        }
    }
    const std::string command =
        "cd '" + std::string(source) + "' && python3 -m tests.support.compiled_manifest " + arguments;
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        // A run that fails is not kept: its (partial) text is returned once.
        if (::pclose(pipe) == 0 && kept) {
            if (!stored.empty()) {
                fs::create_directories(stored.parent_path(), ec);
                write_file_whole(stored, out);
            }
            const std::lock_guard lock(mutex);
            outputs.emplace(key, out);
        }
    }
    return out;
}

}  // namespace corvesta::test_support
