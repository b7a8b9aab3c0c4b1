/*
 * Derives capabilities and shape from an evaluator tree and checks its declared metadata against
 * what its parts imply. Leaves report their own figures; a chunked node combines those of its
 * children and must agree with them. The capability walk first tests that the declarations are
 * consistent, and check_evaluator_runtime_capability then compares the collected set with this
 * build's list. The shape walk also validates a compiled leaf's native direct application, using
 * the leaf's name and counts.
 */
#include "core/evaluator/serialized_tree.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include "core/artifact/text_forms.hpp"
#include "core/evaluator/runtime_capabilities.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/digest.hpp"

namespace corvesta::evaluator {

namespace {

constexpr std::string_view kTarnexCapabilities[] = {"tarnex.application.complex-f64.v1"};
// This identifier is absent from the supported list, so a Jit leaf passes collection but the tree
// is then refused by check_evaluator_runtime_capability.
constexpr std::string_view kJitCapabilities[] = {"symbolica.legacy-jit-container.complex-f64.v1"};
constexpr std::string_view kCompiledCapabilities[] = {"symbolica.compiled-cpp.complex-f64.v1",
                                                      "symbolica.compiled-asm.complex-f64.v1"};

using artifact::text_forms::quoted_list;

// Rejects just empty text and embedded NUL bytes; spaces and other characters pass.
bool is_clean_name(std::string_view text) noexcept {
    return !text.empty() && text.find('\0') == std::string_view::npos;
}

}  // namespace

// Leaves `set` untouched on a mismatch. Leaves that declare the same identifier collapse into one
// entry.
Status check_declared_runtime_capability(std::string_view declared, std::span<const std::string_view> expected,
                                         CapabilitySet& set) {
    for (std::string_view id : expected) {
        if (declared == id) {
            set.emplace(declared);
            return {};
        }
    }
    return fail_compatibility(fmt::format("evaluator declares runtime capability {}, expected one of {}",
                                          quoted_text(declared), quoted_list(expected, '[', ']')));
}

Status collect_evaluator_capabilities(const EvaluatorManifest& node, CapabilitySet& set) {
    if (const auto* t = std::get_if<TarnexApplication>(&node))
        return check_declared_runtime_capability(t->runtime_capability, kTarnexCapabilities, set);
    if (const auto* j = std::get_if<Jit>(&node))
        return check_declared_runtime_capability(j->runtime_capability, kJitCapabilities, set);
    if (const auto* c = std::get_if<CompiledComplex>(&node))
        return check_declared_runtime_capability(c->runtime_capability, kCompiledCapabilities, set);
    const auto& chunked = std::get<Chunked>(node);
    // A set of its own, because the caller's may already hold identifiers from sibling subtrees,
    // which would spoil the comparison with this node's declared list.
    CapabilitySet children;
    for (const EvaluatorManifest& chunk : chunked.chunks) CORVESTA_TRY(collect_evaluator_capabilities(chunk, children));
    const CapabilitySet declared(chunked.required_runtime_capabilities.begin(),
                                 chunked.required_runtime_capabilities.end());
    // The size comparison catches repeats, which the set silently drops: a list naming one
    // identifier twice has size 2 against a set of size 1. The order of the declared list does not
    // matter.
    if (declared.size() != chunked.required_runtime_capabilities.size() || declared != children)
        return fail_integrity(fmt::format("chunked evaluator capabilities {} do not match child capabilities {}",
                                          quoted_list(chunked.required_runtime_capabilities, '[', ']'),
                                          quoted_list(children, '{', '}')));
    set.insert(children.begin(), children.end());
    return {};
}

Result<CapabilitySet> evaluator_runtime_capabilities(const EvaluatorManifest& tree) {
    CapabilitySet set;
    CORVESTA_TRY(collect_evaluator_capabilities(tree, set));
    return set;
}

Status check_evaluator_runtime_capability(const EvaluatorManifest& tree) {
    const CapabilitySet set = CORVESTA_TRY(evaluator_runtime_capabilities(tree));
    for (const std::string& id : set) {
        if (!is_supported_runtime_capability(id)) return fail(capability_not_in_this_build_error(id, true));
    }
    return {};
}

// Chunk outputs add up while inputs are shared: chunks with 3 and 5 outputs make a node with 8.
// Children are measured first, so a fault inside a chunk is reported before one in this node's
// input metadata.
Result<EvaluatorShape> serialized_evaluator_shape(const EvaluatorManifest& node) {
    if (const auto* t = std::get_if<TarnexApplication>(&node)) return EvaluatorShape{t->input_len, t->output_len};
    if (const auto* j = std::get_if<Jit>(&node)) return EvaluatorShape{j->input_len, j->output_len};
    if (const auto* c = std::get_if<CompiledComplex>(&node)) {
        if (c->native_direct_application)
            CORVESTA_TRY(validate_native_compiled_direct_application(*c->native_direct_application, c->function_name,
                                                                     c->input_len, c->output_len));
        return EvaluatorShape{c->input_len, c->output_len};
    }
    const auto& chunked = std::get<Chunked>(node);
    if (chunked.chunks.empty()) return fail_artifact("generic serialized evaluator chunk list is empty");
    std::vector<EvaluatorShape> shapes;
    shapes.reserve(chunked.chunks.size());
    std::uint64_t output_len = 0;
    for (const EvaluatorManifest& chunk : chunked.chunks) {
        const EvaluatorShape s = CORVESTA_TRY(serialized_evaluator_shape(chunk));
        const auto next = checked_add<std::uint64_t>(output_len, s.output_len);
        if (!next) return fail_artifact("generic serialized evaluator output length overflows usize");
        output_len = *next;
        shapes.push_back(s);
    }
    // Without a declared input length each chunk must take the same number of inputs, and that
    // number becomes the node's. Index maps without a length are half a description and are
    // refused, as is a length without maps below.
    if (!chunked.input_len.has_value()) {
        if (chunked.chunk_input_indices.has_value())
            return fail_artifact("chunked evaluator input metadata is incomplete");
        for (const EvaluatorShape& s : shapes)
            if (s.input_len != shapes.front().input_len)
                return fail_artifact("legacy chunked evaluator children have inconsistent input lengths");
        return EvaluatorShape{shapes.front().input_len, output_len};
    }
    if (!chunked.chunk_input_indices.has_value())
        return fail_artifact("chunked evaluator input metadata is incomplete");
    const auto& maps = *chunked.chunk_input_indices;
    if (maps.size() != shapes.size())
        return fail_artifact("chunked evaluator input maps do not match evaluator chunks");
    const std::uint64_t input_len = *chunked.input_len;
    // Each map lists, for one chunk, which node inputs feed it, in strictly ascending order and
    // below input_len. For 5 node inputs and a child with 3, {0, 2, 4} passes while {0, 2, 2} and
    // {0, 2, 5} fail. Different chunks may name the same input.
    for (std::size_t k = 0; k < maps.size(); ++k) {
        const auto& map = maps[k];
        bool consistent = map.size() == shapes[k].input_len;
        for (std::size_t j = 0; consistent && j < map.size(); ++j)
            consistent = map[j] < input_len && (j == 0 || map[j - 1] < map[j]);
        if (!consistent) return fail_artifact("chunked evaluator input map is inconsistent with child inputs");
    }
    return EvaluatorShape{input_len, output_len};
}

// The order of the checks matters in the second half: each bound on a count is tested before the
// arithmetic that depends on it, so the doublings and sums that follow cannot wrap.
Status validate_native_compiled_direct_application(const NativeCompiledDirectApplicationManifest& app,
                                                   std::string_view function_name, std::uint64_t input_count,
                                                   std::uint64_t output_count) {
    if (app.application_abi != kNativeCompiledDirectApplicationAbi)
        return fail_compatibility(fmt::format("native compiled DirectApplication declares ABI {}, expected {}",
                                              app.application_abi, kNativeCompiledDirectApplicationAbi));
    if (app.function_name != function_name)
        return fail_integrity("native compiled DirectApplication function identity does not match its evaluator");
    if (app.source_path.empty() || app.library_path.empty() || app.source_path == app.library_path ||
        !is_clean_name(app.target.triple))
        return fail_integrity("native compiled DirectApplication paths or target are invalid");
    const auto& features = app.target.cpu_features;
    // Requiring each name to be strictly greater than the one before rules out both disorder and
    // repeats. An empty feature list passes.
    for (std::size_t i = 0; i < features.size(); ++i) {
        if (!is_clean_name(features[i]) || (i > 0 && !(features[i - 1] < features[i])))
            return fail_integrity("native compiled DirectApplication CPU features are not sorted and unique");
    }
    if (!is_lower_hex_sha256(app.evaluator_state_sha256))
        return fail_integrity("native compiled DirectApplication evaluator-state digest is invalid");
    if (app.instruction_count == 0 || app.input_plane_count == 0 ||
        (app.simd_lane_width != 2 && app.simd_lane_width != 4) || app.logical_stack_bytes < 1 ||
        app.logical_stack_bytes > 65536 || app.output_semantics != "factor-free-overwrite")
        return fail_integrity("native compiled DirectApplication execution shape is invalid");

    constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;
    // Must come before the doubling: 2^63 doubled wraps to 0 in 64 bits and would slip under the
    // u32 limit tested next.
    if (output_count >= (std::uint64_t{1} << 63))
        return fail_integrity("native compiled DirectApplication output shape overflows");
    if (2 * output_count >= kU32Limit)
        return fail_integrity("native compiled DirectApplication output shape exceeds u32");
    // Two planes per output, so an evaluator with 3 outputs must declare 6.
    if (app.output_plane_count != 2 * output_count)
        return fail_integrity("native compiled DirectApplication output planes do not match its evaluator");

    // The cast makes the addition run in 64 bits, so a sum past the u32 range is seen by the limit
    // test.
    const std::uint64_t descriptors = std::uint64_t{app.input_plane_count} + app.scalar_input_count;
    if (descriptors >= kU32Limit)
        return fail_integrity("native compiled DirectApplication input descriptor count overflows");
    if (input_count >= kU32Limit)
        return fail_integrity("native compiled DirectApplication logical input count exceeds u32");
    // Stricter than the previous test, because up to two descriptors per input are allowed and
    // twice the input count must itself stay below 2^32.
    if (input_count >= (std::uint64_t{1} << 31))
        return fail_integrity("native compiled DirectApplication maximum descriptor count overflows");
    // Each input needs at least one descriptor and at most two: 4 inputs accept 4 to 8
    // descriptors, planes and scalars taken together.
    if (descriptors < input_count || descriptors > 2 * input_count)
        return fail_integrity("native compiled DirectApplication descriptors do not cover evaluator inputs");

    // The stack rule runs in 32-bit unsigned arithmetic: output count plus
    // temporaries at most 2^28 - 1, and lanes x 16 bytes x that sum in 32 bits.
    const std::uint64_t values = output_count + app.temporary_count;
    // The bound on the sum is tested before the product, which then cannot wrap. The product limit
    // is the tighter one: at 4 lanes it allows at most 67108863 values, at 2 lanes 134217727.
    if (values >= kU32Limit || values > 268435455 || std::uint64_t{app.simd_lane_width} * 16 * values >= kU32Limit)
        return fail_integrity("native compiled DirectApplication logical stack shape overflows");
    // The declared size must be exact, not merely sufficient: 3 outputs and 5 temporaries at 4
    // lanes require 4 x 16 x 8 = 512 bytes. With the 65536-byte cap above, 4 lanes leave room for
    // 1024 values and 2 lanes for 2048.
    if (app.logical_stack_bytes != std::uint64_t{app.simd_lane_width} * 16 * values)
        return fail_integrity("native compiled DirectApplication logical stack metadata is inconsistent");
    return {};
}

}  // namespace corvesta::evaluator
