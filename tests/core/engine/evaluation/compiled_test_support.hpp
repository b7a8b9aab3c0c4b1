// The test-side generator (tests/support/compiled_manifest.py) from C++:
// its output for a command line, and the kernels it writes compiled into a
// shared library whose bytes the tests load through the library snapshot.
#pragma once

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <span>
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

// One 2 -> 2 event in the centre-of-mass frame: e+ (leg 1) along +z, e-
// against it, the mu- (leg 4) at polar angle theta from the e+.
using Momenta = std::array<std::array<double, 4>, 4>;

inline Momenta event(double sqrt_s, double cos_theta, double phi) {
    const double e = sqrt_s / 2, s = std::sqrt(1 - cos_theta * cos_theta);
    return {{{e, 0, 0, e},
             {e, 0, 0, -e},
             {e, -e * s * std::cos(phi), -e * s * std::sin(phi), -e * cos_theta},
             {e, e * s * std::cos(phi), e * s * std::sin(phi), e * cos_theta}}};
}

// The events' legs one after another, four components each.
inline std::vector<double> flat(std::span<const Momenta> events) {
    std::vector<double> v;
    for (const auto& ev : events)
        for (const auto& leg : ev) v.insert(v.end(), leg.begin(), leg.end());
    return v;
}

}  // namespace corvesta::evaluation
