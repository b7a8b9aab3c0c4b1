// The prepared kernel pack: the manifest file ("model/eager-kernel-pack.json",
// payloads under "model/eager-kernels") of precompiled kernels that the
// eager, recurrence and on-the-fly lanes evaluate, with its target, its
// scalar kernels and their block variants.
//
// `parse_prepared_kernel_pack` reads the whole document from its JSON text
// (object or array form for every record, with the JSON engine's messages
// and positions). Reading checks form only; what the values mean is checked
// by the pack validation and the backend and variant checks
// (eager_manifest.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"

namespace corvesta::kernel_pack {

namespace json = corvesta::json;

struct PreparedKernelTargetManifest {
    bool portable = false;
    std::uint8_t word_bits = 0;
    std::string endianness;
    std::string target_triple;
    std::vector<std::string> cpu_features;
    friend bool operator==(const PreparedKernelTargetManifest&, const PreparedKernelTargetManifest&) = default;
};

struct PreparedKernelInputManifest {
    std::string role;
    std::uint32_t component = 0;
    std::string symbol;
    std::optional<std::string> model_parameter_name;
    std::optional<std::uint32_t> model_parameter_index;
    friend bool operator==(const PreparedKernelInputManifest&, const PreparedKernelInputManifest&) = default;
};

struct PreparedKernelManifest {
    std::uint32_t kernel_id = 0;
    std::string contract_kind;
    std::string canonical_signature;
    std::uint64_t input_arity = 0;
    std::uint32_t output_arity = 0;
    std::vector<std::string> input_layout;
    std::vector<PreparedKernelInputManifest> input_contracts;
    std::vector<std::string> output_layout;
    std::vector<std::string> exact_expressions;
    std::vector<std::string> proof_classes;
    std::string exact_evaluator_state_path;
    json::Value f64_evaluator_manifest;
    friend bool operator==(const PreparedKernelManifest&, const PreparedKernelManifest&) = default;
};

struct PreparedKernelVariantManifest {
    std::string variant_id;
    std::string variant_abi;
    std::string kind;
    std::uint32_t block_size = 0;
    std::string lane_layout;
    std::uint32_t base_kernel_id = 0;
    std::string base_canonical_signature;
    std::string base_expression_digest;
    std::string base_input_contract_digest;
    std::string base_output_contract_digest;
    std::string backend;
    std::string optimization_settings_digest;
    std::uint64_t input_arity = 0;
    std::uint64_t output_arity = 0;
    std::uint64_t input_lane_stride = 0;
    std::uint64_t output_lane_stride = 0;
    std::vector<std::string> input_layout;
    std::vector<std::string> output_layout;
    json::Value f64_evaluator_manifest;
    friend bool operator==(const PreparedKernelVariantManifest&, const PreparedKernelVariantManifest&) = default;
};

struct PreparedKernelPackManifest {
    std::string eager_kernel_abi;
    std::string backend;
    json::Value optimization_settings;
    json::Value producer;
    json::Value dependency_abis;
    json::Value provenance;
    PreparedKernelTargetManifest target;
    json::Value resolver_manifest;
    std::vector<PreparedKernelManifest> kernels;
    std::vector<PreparedKernelVariantManifest> kernel_variants;
    // Kept byte for byte as the file writes them, from the first to the last
    // character of the value (the lanes that use them parse them themselves).
    std::optional<std::string> recurrence_template;
    std::optional<std::string> recurrence_direct_template;
    friend bool operator==(const PreparedKernelPackManifest&, const PreparedKernelPackManifest&) = default;
};

inline constexpr std::string_view kLinearCurrentProofClass = "prepared-kernel-homogeneous-complex-linear-current-v1";
inline constexpr std::string_view kIndependentCurrentBlockProofClass = "prepared-kernel-independent-current-block-v1";

// The whole document: the record, then only whitespace ("trailing
// characters" otherwise). The error is the reader's text with its position;
// callers wrap it in their own message and kind.
[[nodiscard]] json::ReadResult<PreparedKernelPackManifest> parse_prepared_kernel_pack(std::string_view text);
[[nodiscard]] json::ReadResult<PreparedKernelPackManifest> parse_prepared_kernel_pack(
    std::span<const std::uint8_t> bytes);

// Whether the proof classes hold the respective text exactly.
[[nodiscard]] bool prepared_kernel_kind_linear_current(std::span<const std::string> proof_classes) noexcept;
[[nodiscard]] bool prepared_kernel_kind_current_block(std::span<const std::string> proof_classes) noexcept;

const json::Record<PreparedKernelTargetManifest>& json_record(json::Tag<PreparedKernelTargetManifest>);
const json::Record<PreparedKernelInputManifest>& json_record(json::Tag<PreparedKernelInputManifest>);
const json::Record<PreparedKernelManifest>& json_record(json::Tag<PreparedKernelManifest>);
const json::Record<PreparedKernelVariantManifest>& json_record(json::Tag<PreparedKernelVariantManifest>);

}  // namespace corvesta::kernel_pack
