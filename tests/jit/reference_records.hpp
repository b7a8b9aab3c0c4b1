// The record types of the generated reference table (model_reference.inc,
// written by tests/support/jit/generate_model_reference.py), free of the test
// framework so that the benchmarks read the same table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvesta::jit::testing {

struct ModelCase {
    const char* name;
    const char* json;
    std::vector<double> states, params, obs, diffs;
};

struct VertexCase {
    const char* name;
    const char* listing;
    std::vector<double> params, expected;
};

struct ScatteringCase {
    double cos_theta, e2, expected;
    std::vector<std::pair<std::vector<double>, std::vector<double>>> configs;  // K0 and K1 inputs
};

struct HashCase {
    std::string bytes;
    std::uint64_t hash;
};

#include "tests/jit/model_reference.inc"

}  // namespace corvesta::jit::testing
