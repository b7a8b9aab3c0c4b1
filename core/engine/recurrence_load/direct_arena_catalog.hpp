// The Direct-Arena template catalogue that a prepared kernel pack carries in
// its member `recurrence_direct_template`, read and proven against the pack
// and the identities the recurrence artifact expects, and bound into an
// executor pool: one template per direct executor, each naming a built-in
// intrinsic or a prepared call of the pack.
//
// Native prepared calls are bound only after the library bytes, read through
// the payload inventory, have the SHA-256 the template declares for them and
// the exported name has proven the role and kernel it runs; the loader sees a
// private snapshot of those bytes. A JIT prepared call is bound as a
// P-kernel executor once its image, read through the same road, has the
// declared digest and has been proven against the template's tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/kernel_pack/kernel_pack.hpp"
#include "core/engine/recurrence_load/executor_pool.hpp"
#include "core/evaluator/callable_scalar_projection.hpp"
#include "core/evaluator/evaluator_payloads.hpp"
#include "core/foundations/error.hpp"
#include "core/json/record.hpp"

namespace corvesta {

struct DirectPlaneParameterBinding {
    std::uint32_t index = 0;
    friend bool operator==(const DirectPlaneParameterBinding&, const DirectPlaneParameterBinding&) = default;
};
struct DirectScalarParameterBinding {
    std::uint32_t index = 0;
    friend bool operator==(const DirectScalarParameterBinding&, const DirectScalarParameterBinding&) = default;
};
// "plane" or "scalar".
struct RecurrenceDirectParameterBindingManifest
    : std::variant<DirectPlaneParameterBinding, DirectScalarParameterBinding> {
    using variant::variant;
};

struct DirectParentCurrentProjection {
    std::uint8_t parent = 0;
    std::uint16_t component = 0;
    bool imaginary = false;
    friend bool operator==(const DirectParentCurrentProjection&, const DirectParentCurrentProjection&) = default;
};
struct DirectMomentumProjection {
    std::uint8_t operand = 0;
    std::uint16_t lorentz_component = 0;
    friend bool operator==(const DirectMomentumProjection&, const DirectMomentumProjection&) = default;
};
struct DirectDestinationCurrentProjection {
    std::uint16_t component = 0;
    bool imaginary = false;
    friend bool operator==(const DirectDestinationCurrentProjection&,
                           const DirectDestinationCurrentProjection&) = default;
};
struct DirectDestinationAmplitudeProjection {
    std::uint16_t component = 0;
    bool imaginary = false;
    friend bool operator==(const DirectDestinationAmplitudeProjection&,
                           const DirectDestinationAmplitudeProjection&) = default;
};
struct RecurrenceDirectPlaneProjectionManifest
    : std::variant<DirectParentCurrentProjection, DirectMomentumProjection, DirectDestinationCurrentProjection,
                   DirectDestinationAmplitudeProjection> {
    using variant::variant;
};

// The scalar projections (RecurrenceDirectScalarProjectionManifest) are the
// evaluator's, which converts them for prepared JIT callables.

struct RecurrenceDirectPayloadBindingManifest {
    std::string abi;
    std::string kind;
    std::string payload_digest;
    std::optional<std::uint32_t> prepared_kernel_id;
    std::optional<std::string> runtime_template;
    std::vector<std::string> payload_paths;
    std::optional<std::string> source_application_path;
    std::optional<std::string> source_application_sha256;
    std::optional<std::string> source_application_abi;
    std::optional<std::string> direct_application_abi;
    std::optional<std::string> native_entry_point;
    std::optional<std::string> role;
    std::optional<std::string> destination_operation;
    std::vector<std::uint32_t> exact_factor_scalar_slots;
    std::vector<std::uint32_t> state_plane_indices;
    std::vector<RecurrenceDirectParameterBindingManifest> parameter_bindings;
    std::uint32_t input_plane_count = 0;
    std::uint32_t scalar_input_count = 0;
    std::vector<std::uint32_t> output_alias_inputs;
    std::vector<std::uint8_t> contribution_parent_permutation;
    std::vector<RecurrenceDirectPlaneProjectionManifest> input_plane_projections;
    std::vector<RecurrenceDirectScalarProjectionManifest> scalar_projections;
    std::optional<std::string> intrinsic_contract_digest;
    std::optional<std::string> prepared_template_semantic_digest;
};

struct RecurrenceDirectTemplateManifest {
    std::string abi;
    std::string template_id;
    std::uint32_t direct_executor_id = 0;
    std::uint32_t evaluator_binding_id = 0;
    std::string evaluator_resolver_key;
    std::string role;
    std::uint32_t parent_arity = 0;
    std::vector<std::uint32_t> parent_component_counts;
    std::uint32_t destination_component_count = 0;
    std::uint32_t momentum_operand_count = 0;
    std::string destination_operation;
    std::uint32_t coupling_slot_count = 0;
    std::uint32_t parameter_slot_count = 0;
    std::vector<std::string> semantic_template_ids;
    std::string exact_expression_digest;
    RecurrenceDirectPayloadBindingManifest payload_binding;
    std::string backend;
    std::string target_triple;
    bool portable = false;
    std::uint32_t optimization_level = 0;
    std::uint32_t alignment_bytes = 0;
    std::string simd_axis;
    bool destination_aliasing = false;
    std::string semantic_digest;
};

struct RecurrenceDirectTemplateCatalogManifest {
    std::string abi;
    std::string backend_abi;
    std::string canonicalization_abi;
    std::string backend;
    std::string target_triple;
    bool portable = false;
    std::uint32_t optimization_level = 0;
    std::string compiled_model_digest;
    std::string recurrence_template_catalog_digest;
    std::string prepared_kernel_pack_digest;
    std::string prepared_kernel_contract_digest;
    std::string prepared_kernel_payload_digest;
    std::string optimization_settings_digest;
    std::vector<RecurrenceDirectTemplateManifest> templates;
    std::string catalog_digest;
};

const json::TaggedEnum<RecurrenceDirectParameterBindingManifest>& json_tagged_enum(
    json::Tag<RecurrenceDirectParameterBindingManifest>);
const json::TaggedEnum<RecurrenceDirectPlaneProjectionManifest>& json_tagged_enum(
    json::Tag<RecurrenceDirectPlaneProjectionManifest>);
const json::TaggedEnum<RecurrenceDirectScalarProjectionManifest>& json_tagged_enum(
    json::Tag<RecurrenceDirectScalarProjectionManifest>);
const json::Record<RecurrenceDirectPayloadBindingManifest>& json_record(
    json::Tag<RecurrenceDirectPayloadBindingManifest>);
const json::Record<RecurrenceDirectTemplateManifest>& json_record(json::Tag<RecurrenceDirectTemplateManifest>);
const json::Record<RecurrenceDirectTemplateCatalogManifest>& json_record(
    json::Tag<RecurrenceDirectTemplateCatalogManifest>);

// The pack's catalogue text, or Compatibility "prepared model has no
// Direct-Arena recurrence template catalog; recompile the model".
[[nodiscard]] Result<RecurrenceDirectTemplateCatalogManifest> load_prepared_direct_arena_template_catalog(
    const kernel_pack::PreparedKernelPackManifest& pack, std::string_view expected_pack_digest,
    std::string_view expected_catalog_digest);

[[nodiscard]] Result<RecurrenceDirectTemplateCatalogManifest> parse_prepared_direct_arena_template_catalog(
    const kernel_pack::PreparedKernelPackManifest& pack, std::string_view text, std::string_view expected_pack_digest,
    std::string_view expected_catalog_digest);

// Takes the catalogue text out of `pack` (it is gone whatever the outcome),
// validates it and binds every template; native libraries are read through
// `context` (the pack's payload root).
[[nodiscard]] Result<PreparedExecutorPool> bind_prepared_direct_arena_catalog(
    kernel_pack::PreparedKernelPackManifest& pack, const evaluator::EvaluatorPayloadContext& context,
    std::string_view expected_pack_digest, std::string_view expected_catalog_digest);

}  // namespace corvesta
