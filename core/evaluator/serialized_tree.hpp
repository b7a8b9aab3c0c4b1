// Services over a serialized evaluator tree (an EvaluatorManifest with its
// chunks) that do not load anything: the runtime capabilities the tree
// needs, the check of those against this build, its shape (complex inputs
// and outputs per point) with the validation of its chunk metadata, and the
// validation of a native library's plane-native direct application.
//
// Every user walks the tree depth first, chunks in list order; the first
// failure ends the walk and nothing of it is kept.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/evaluator/descriptors.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::evaluator {

// Ordered by bytes.
using CapabilitySet = std::set<std::string, std::less<>>;

struct EvaluatorShape {
    std::uint64_t input_len = 0;
    std::uint64_t output_len = 0;
    friend bool operator==(const EvaluatorShape&, const EvaluatorShape&) = default;
};

// A leaf's declared identifier must be one of `expected` (in that order in
// the message); it then joins `set`. Compatibility "evaluator declares
// runtime capability \"{}\", expected one of [\"...\", ...]".
[[nodiscard]] Status check_declared_runtime_capability(std::string_view declared,
                                                       std::span<const std::string_view> expected, CapabilitySet& set);
// Adds the capabilities of the node's subtree to `set`; a chunked node's
// declared list must name exactly its children's set, once each (Integrity).
[[nodiscard]] Status collect_evaluator_capabilities(const EvaluatorManifest& node, CapabilitySet& set);
[[nodiscard]] Result<CapabilitySet> evaluator_runtime_capabilities(const EvaluatorManifest& tree);
// The first capability of the tree, in byte order, that this build does not
// support: UnsupportedRuntimeCapability "unsupported runtime capability
// \"{}\": this Corvesta build supports [...]".
[[nodiscard]] Status check_evaluator_runtime_capability(const EvaluatorManifest& tree);

// Inputs and outputs per point; chunk metadata faults are Artifact errors.
[[nodiscard]] Result<EvaluatorShape> serialized_evaluator_shape(const EvaluatorManifest& node);

// The plane-native direct application of a compiled complex evaluator
// against that evaluator's function name and counts. The ABI is a
// Compatibility error, every other disagreement an Integrity error.
[[nodiscard]] Status validate_native_compiled_direct_application(const NativeCompiledDirectApplicationManifest& app,
                                                                 std::string_view function_name,
                                                                 std::uint64_t input_count, std::uint64_t output_count);

inline constexpr std::string_view kNativeCompiledDirectApplicationAbi =
    "pyvorantel-native-compiled-direct-application-v1";

}  // namespace corvesta::evaluator
