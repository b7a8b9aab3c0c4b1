// Test-side native evaluator libraries for the row road: C bodies of row
// kernels with their "{f}_complexf64" entries and scratch-length functions,
// compiled with the system compiler as the generator compiles the libraries
// of compiled artifacts, and loaded from their bytes through the snapshot
// road.
//
// Every entry has the row-road calling convention: (input row, scratch,
// output row), each an array of complex binary64 values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/c_library.hpp"

namespace corvesta::test_support {

struct NativeRowKernel {
    std::string function_name;
    std::uint64_t scratch_length = 0;
    // The body: C statements over `const double _Complex* in`,
    // `double _Complex* s` (the scratch) and `double _Complex* out`.
    std::string body;
};

inline std::string native_row_kernels_c_source(const std::vector<NativeRowKernel>& kernels) {
    std::string src = "#include <complex.h>\n#include <stdint.h>\n";
    for (const NativeRowKernel& k : kernels) {
        src += fmt::format(
            "uint64_t {0}_complexf64_get_buffer_len(void) {{ return {1}u; }}\n"
            "void {0}_complexf64(const double _Complex* in, double _Complex* s, double _Complex* out) "
            "{{ (void)s; {2} }}\n",
            k.function_name, k.scratch_length, k.body);
    }
    return src;
}

// The library's bytes (empty when the compiler failed).
inline std::vector<std::uint8_t> compile_native_row_kernels(const std::vector<NativeRowKernel>& kernels,
                                                            const std::filesystem::path& directory,
                                                            const std::string& name) {
    return compile_c_library(native_row_kernels_c_source(kernels), directory, name);
}

}  // namespace corvesta::test_support
