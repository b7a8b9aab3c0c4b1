// The test-side generator of compiled artifacts (tests/support/compiled_manifest.py)
// from C++: its standard output for a command line, run from the source tree
// named by CORVESTA_SOURCE_DIR (set by ctest); empty when that is unset.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace corvesta::test_support {

// The generator's text for a command line, run once a process: the tests
// ask for the same manifests and listings many times (39 runs, 16 distinct,
// in one executable), each run a Python start-up and import of the
// generator. "artifact" commands write a folder and are run every time.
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
    const std::string command =
        "cd '" + std::string(source) + "' && python3 -m tests.support.compiled_manifest " + arguments;
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        // A run that fails is not kept: its (partial) text is returned once.
        if (::pclose(pipe) == 0 && kept) {
            const std::lock_guard lock(mutex);
            outputs.emplace(key, out);
        }
    }
    return out;
}

}  // namespace corvesta::test_support
