// A native Direct-Arena library for the recurrence loading tests: the
// contribution symbol of one prepared kernel, compiled under an artifact
// root's "model/eager-kernels" with a constructor that writes `marker`, and
// its declaration as an executable evaluator payload of the host target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/artifact/records.hpp"
#include "core/foundations/digest.hpp"
#include "core/recurrence/input/direct_executor_role.hpp"
#include "tests/support/native_direct_table.hpp"

namespace corvesta::test_support {

struct NativeContributionLibrary {
    std::vector<std::uint8_t> bytes;  // empty when the system compiler failed
    std::string symbol;
    artifact::Payload payload;
};

inline NativeContributionLibrary native_contribution_library(const std::filesystem::path& root,
                                                             const std::filesystem::path& marker,
                                                             const std::string& file, std::uint32_t kernel_id = 17) {
    NativeContributionLibrary out;
    NativeDirectTableSource source;
    source.kernel_id = kernel_id;
    source.function_name = native_direct_arena_symbol_name(DirectExecutorRole::Contribution, kernel_id);
    source.constructor_marker = marker;
    out.bytes = compile_native_direct_table(source, root / "model/eager-kernels", file);
    out.symbol = source.function_name;
    artifact::Payload& p = out.payload;
    p.path = "model/eager-kernels/" + file;
    p.role = artifact::PayloadRole::EvaluatorState;
    p.media_type = "application/octet-stream";
    p.size_bytes = out.bytes.size();
    p.sha256 = sha256_hex(out.bytes);
    p.executable = true;
    p.target = artifact::Target{"x86_64-unknown-linux-gnu", {}};
    return out;
}

}  // namespace corvesta::test_support
