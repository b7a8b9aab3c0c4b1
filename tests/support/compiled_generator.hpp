// The test-side generator of compiled artifacts (tests/support/compiled_manifest.py)
// from C++: its standard output for a command line, run from the source tree
// named by CORVESTA_SOURCE_DIR (set by ctest); empty when that is unset.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvesta::test_support {

inline std::string generator(const std::string& arguments) {
    const char* source = std::getenv("CORVESTA_SOURCE_DIR");
    if (source == nullptr) return {};
    const std::string command =
        "cd '" + std::string(source) + "' && python3 -m tests.support.compiled_manifest " + arguments;
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

}  // namespace corvesta::test_support
