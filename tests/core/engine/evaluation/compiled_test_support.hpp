// The test-side generator (tests/support/compiled_manifest.py) from C++:
// its output for a command line, and the kernels it writes compiled into a
// shared library whose bytes the tests load through the library snapshot.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/c_library.hpp"
#include "tests/support/compiled_generator.hpp"

namespace corvesta::evaluation {

using test_support::generator;

// The C source the generator prints for `arguments`, compiled as `name`.so;
// empty when no C compiler is found.
inline std::vector<std::uint8_t> compile_generated_kernels(const std::string& name, const std::string& arguments) {
    namespace fs = std::filesystem;
    const char* tmp = std::getenv("CORVESTA_TEST_TMP");
    const fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "compiled_lane_kernels";
    return test_support::compile_c_library(generator(arguments), dir, name + ".so");
}

}  // namespace corvesta::evaluation
