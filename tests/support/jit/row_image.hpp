// The test-side row-image tool: a Symbolica listing compiled by the JIT and
// stored as a row application image (complex, Symbolica, not for the plane
// arena), as a generator writes the row evaluator of a JIT kernel. Empty
// when the listing does not compile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jit/compiler/application_file.hpp"
#include "jit/compiler/symbolica.hpp"

namespace corvesta::test_support {

inline std::vector<std::uint8_t> jit_row_image(const std::string& listing, std::uint64_t complex_params,
                                               std::uint32_t level = 2) {
    jit::Config config;
    config.ty = jit::CompilerType::Native;
    const std::uint32_t options = (jit::kDefaultOptions | jit::kOptSymbolica | jit::kOptComplex) & ~jit::kOptDirect;
    config.options = (options & ~jit::kOptLevelMask) | (level << jit::kOptLevelShift);
    auto app = jit::read_symbolica_model(config, listing, complex_params);
    if (!app) return {};
    auto image = jit::write_application_image(*app);
    return image ? *image : std::vector<std::uint8_t>{};
}

}  // namespace corvesta::test_support
