// Checks of a prepared kernel pack and of the eager plan's manifest that
// the eager, recurrence and on-the-fly loaders share.
//
// A pack's kernels and block variants each carry an f64 evaluator manifest:
// an evaluator descriptor mixed with pack metadata (backend, label,
// settings, build timings, a native direct table, a JIT plane application).
// The pack validation calls, per kernel in order, `check_prepared_pack_backends`
// and then, per block variant in order, `check_prepared_kernel_variants`;
// the eager loader then confines every payload the pack names with
// `read_prepared_f64_evaluator_manifest`. Everything here only reads: the
// pack is never changed, and the first failure is returned.
//
// Also here: the inspection-summary checks of the eager execution manifest
// and the destination operation of each Direct-Arena executor role.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/kernel_pack/kernel_pack.hpp"
#include "core/evaluator/descriptors.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::eager_manifest {

namespace json = corvesta::json;
using evaluator::EvaluatorManifest;
using kernel_pack::PreparedKernelManifest;
using kernel_pack::PreparedKernelPackManifest;
using kernel_pack::PreparedKernelVariantManifest;

// The direct-table contract of a prepared eager kernel (the member
// "direct_table" of its f64 evaluator manifest).
struct EagerDirectTableManifest {
    std::string capability;
    std::string source_application_abi;
    std::string descriptor_abi;
    std::string binding_abi;
    std::optional<std::string> descriptor_path;
    std::optional<std::uint64_t> descriptor_size_bytes;
    std::optional<std::string> descriptor_sha256;
    std::optional<std::string> library_path;
    std::optional<std::string> function_name;
    std::optional<std::string> evaluator_state_sha256;
    std::optional<std::uint32_t> invocation_stride;
    std::optional<std::uint32_t> attachment_stride;
    std::optional<std::uint32_t> simd_lane_width;
    std::optional<std::uint32_t> instruction_count;
    std::optional<std::uint32_t> temporary_count;
    std::uint32_t input_complex_count = 0;
    std::uint32_t output_complex_count = 0;
    friend bool operator==(const EagerDirectTableManifest&, const EagerDirectTableManifest&) = default;
};
const json::Record<EagerDirectTableManifest>& json_record(json::Tag<EagerDirectTableManifest>);

inline constexpr std::string_view kJitEvaluatorKind = "tarnex-application-evaluator";
inline constexpr std::string_view kCompiledEvaluatorKind = "compiled-complex-evaluator";

// ---------------------------------------------------------------------------
// Reading a kernel's or a variant's evaluator

// The member's text when it exists, is a text and is nonempty; else Artifact
// "prepared kernel {} evaluator field {} must be a nonempty string".
[[nodiscard]] Result<std::string> require_string_field(const json::Object& object, std::string_view key,
                                                       std::uint32_t kernel_id);
// The kind and the exact member set of an f64 evaluator manifest object.
[[nodiscard]] Status read_prepared_jit_kernel(std::uint32_t kernel_id, std::string_view kind,
                                              const json::Object& object);
// The member "plane_application", read from the parsed value and checked
// against the counts with the portable optimisation level 2.
[[nodiscard]] Status read_prepared_plane_application(std::uint32_t kernel_id, const json::Object& object,
                                                     std::uint64_t input_count, std::uint64_t output_count);
// A scalar kernel's descriptor: the object without its pack members, read
// on the parsed-value road.
[[nodiscard]] Result<EvaluatorManifest> parse_prepared_kernel_f64_evaluator(const PreparedKernelManifest& kernel);
// A block variant's descriptor (JIT only).
[[nodiscard]] Result<EvaluatorManifest> read_prepared_kernel_kind(const PreparedKernelVariantManifest& variant);
// The kernel's "direct_table", read and checked against the kernel.
[[nodiscard]] Result<EagerDirectTableManifest> parse_eager_direct_table_manifest(const PreparedKernelManifest& kernel);

// ---------------------------------------------------------------------------
// Pack checks

// One scalar kernel against its pack's backend.
[[nodiscard]] Status check_prepared_pack_backends(const PreparedKernelManifest& kernel,
                                                  const PreparedKernelPackManifest& pack);

// The JSON array of a kernel's input contracts as the input-contract digest
// covers it: one object per input with all five members (null for none).
[[nodiscard]] json::Value prepared_kernel_inputs_to_json(
    std::span<const kernel_pack::PreparedKernelInputManifest> inputs);

// The four digests a block variant declares of its base kernel and pack.
struct PreparedScalarContractDigests {
    std::string expression;
    std::string input_contract;
    std::string output_contract;
    std::string optimization_settings;
};
[[nodiscard]] PreparedScalarContractDigests prepared_scalar_contract_digests(const PreparedKernelManifest& kernel,
                                                                             const PreparedKernelPackManifest& pack);
// "lane:{lane}:{name}" for lanes 0..3, each over the whole scalar layout.
[[nodiscard]] std::vector<std::string> prepared_lane_layout(std::span<const std::string> scalar_layout);

// One block variant against its pack and its base kernel.
[[nodiscard]] Status check_prepared_kernel_variants(const PreparedKernelVariantManifest& variant,
                                                    const PreparedKernelPackManifest& pack,
                                                    const PreparedKernelManifest& base_kernel);

// ---------------------------------------------------------------------------
// Payload confinement

// Every payload the pack names lies under `payload_root` (absolute), inside
// the verified artifact root, and is a declared evaluator payload.
[[nodiscard]] Status read_prepared_f64_evaluator_manifest(const artifact::LoadedArtifact& artifact,
                                                          const std::filesystem::path& payload_root,
                                                          const PreparedKernelPackManifest& pack);
// The same over the parts of an artifact it reads.
[[nodiscard]] Status read_prepared_f64_evaluator_manifest(const std::filesystem::path& artifact_root,
                                                          const artifact::PayloadMap& inventory,
                                                          const QelbinContainer* container,
                                                          const std::filesystem::path& payload_root,
                                                          const PreparedKernelPackManifest& pack);

// ---------------------------------------------------------------------------
// Eager inspection summary

struct EagerV3SelectorWork {
    std::string abi;
    std::uint64_t selected_flow_selector_count = 0;
    std::uint64_t selected_flow_current_count = 0;
    std::uint64_t selected_flow_evaluation_count = 0;
    std::uint64_t selected_flow_attachment_count = 0;
    std::uint64_t all_flow_selector_count = 0;
    std::uint64_t all_flow_current_count = 0;
    std::uint64_t all_flow_evaluation_count = 0;
    std::uint64_t all_flow_attachment_count = 0;
    std::uint64_t contracted_current_count = 0;
    std::uint64_t contracted_evaluation_count = 0;
    std::uint64_t contracted_attachment_count = 0;
};

struct EagerV3InspectionSummary {
    std::string execution_mode;
    std::string eager_plan_abi;
    std::string runtime_layout_abi;
    std::string process_id;
    std::string model_name;
    std::uint64_t current_count = 0;
    std::uint64_t value_count = 0;
    std::uint64_t momentum_count = 0;
    std::uint64_t source_count = 0;
    std::uint64_t parameter_count = 0;
    std::uint64_t stage_count = 0;
    std::uint64_t coupling_count = 0;
    std::uint64_t invocation_count = 0;
    std::uint64_t attachment_count = 0;
    std::uint64_t finalization_count = 0;
    std::uint64_t closure_count = 0;
    std::uint64_t selector_domain_count = 0;
    std::uint64_t reduction_group_count = 0;
    std::uint64_t reduction_entry_count = 0;
    std::uint64_t retained_table_count = 0;
    std::uint64_t current_component_count = 0;
    std::uint64_t value_component_count = 0;
    std::uint64_t momentum_component_count = 0;
    std::optional<EagerV3SelectorWork> selector_work;
};

[[nodiscard]] Status check_eager_inspection_summary(const EagerV3InspectionSummary& summary,
                                                    std::string_view process_id);
[[nodiscard]] Status check_eager_selector_work(const EagerV3SelectorWork& selector_work,
                                               const EagerV3InspectionSummary& summary);

// ---------------------------------------------------------------------------
// Direct-Arena executor roles

// "source" -> "initialize", "contribution" -> "add", "finalization" ->
// "finalize-in-place", "closure" -> "closure-add"; Compatibility otherwise.
[[nodiscard]] Result<std::string> read_direct_arena_executor_role(std::string_view role);

}  // namespace corvesta::eager_manifest
