// The test-side generator (tests/support/compiled_manifest.py) from C++:
// its output for a command line, and the kernels it writes compiled into a
// shared library whose bytes the tests load through the library snapshot.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace corvesta::evaluation {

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

// The C source the generator prints for `arguments`, compiled as `name`.so;
// empty when no C compiler is found.
inline std::vector<std::uint8_t> compile_generated_kernels(const std::string& name, const std::string& arguments) {
    namespace fs = std::filesystem;
    const char* tmp = std::getenv("CORVESTA_TEST_TMP");
    const fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "compiled_lane_kernels";
    fs::create_directories(dir);
    std::ofstream(dir / (name + ".c")) << generator(arguments);
    const std::string command = "cc -O2 -ffp-contract=off -fPIC -shared -o '" + (dir / (name + ".so")).string() + "' '" +
                                (dir / (name + ".c")).string() + "'";
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(dir / (name + ".so"), std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace corvesta::evaluation
