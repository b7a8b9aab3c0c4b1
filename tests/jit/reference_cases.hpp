// The generated reference table (reference_records.hpp) and the
// configurations that every reference case runs under.
#pragma once

#include <cmath>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jit/config.hpp"
#include "tests/jit/reference_records.hpp"

namespace corvesta::jit::testing {

struct NamedConfig {
    const char* name;
    Config config;
};

inline Config make_config(CompilerType ty, std::uint32_t options) {
    Config c;
    c.ty = ty;
    c.options = options;
    return c;
}

// The byte-code type with and without the IR passes, and the x86-64 type,
// whose trees use the fused memory and constant operands.
inline std::vector<NamedConfig> reference_configs() {
    const std::uint32_t defaults = kDefaultOptions;
    const std::uint32_t level0 = defaults & ~kOptLevelMask;
    const std::uint32_t level3 = (defaults & ~kOptLevelMask) | (3u << kOptLevelShift);
    return {
        {"bytecode, level 0", make_config(CompilerType::Bytecode, level0)},
        {"bytecode, level 2", make_config(CompilerType::Bytecode, defaults)},
        {"bytecode, no cse, no compaction", make_config(CompilerType::Bytecode, defaults & ~kOptCse & ~kOptCompact)},
        {"native, level 0", make_config(CompilerType::Native, level0)},
        {"native, level 3", make_config(CompilerType::Native, level3)},
    };
}

// Reference values from Python agree to a few units in the last place (the
// integer powers multiply where Python's pow rounds once).
inline void expect_close(double got, double want, const std::string& what) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what;
        return;
    }
    EXPECT_NEAR(got, want, 1e-13 * std::max(1.0, std::fabs(want))) << what;
}

}  // namespace corvesta::jit::testing
