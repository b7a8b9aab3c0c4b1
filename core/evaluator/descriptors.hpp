// Evaluator descriptors: how an artifact says where one evaluator of
// amplitude expressions is stored and how to call it.
//
// `EvaluatorManifest` is tagged by its member "kind": a JIT application
// ("tarnex-application-evaluator"), a legacy Symbolica JIT container
// ("jit-symbolica-evaluator"), a Symbolica-compiled native library
// ("compiled-complex-evaluator") or a chunked evaluator whose ordered
// `chunks` are descriptors again ("chunked-symbolica-evaluator"). The
// compiled lane's execution manifest carries them inside its serialized
// stage evaluators and its model-parameter evaluator.
//
// A descriptor reaches the core on three roads, all through the one JSON
// engine and its member tables, so they accept the same documents:
//   - JSON text (the execution manifest): `read_evaluator_manifest_json`;
//     messages end in " at line L column C";
//   - an already parsed value (a prepared kernel's f64 evaluator manifest):
//     `read_evaluator_manifest_content`; keys visited in byte order, no
//     position;
//   - the members a chunked descriptor buffered (its `chunks`):
//     `read_evaluator_manifest_list`; a variant may also be named by its
//     index 0..3 there.
//
// Reading checks form only (types, ranges, known keys, required members);
// what a value means is decided by the users: capabilities and shapes in
// serialized_tree.hpp, plane metadata in tarnex_plane.hpp, payload paths in
// payload_paths.hpp and the prepared-pack checks in core/engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/engine/generic_plan/stage_evaluator_io.hpp"
#include "core/json/record.hpp"

namespace corvesta::evaluator {

namespace json = corvesta::json;
using json::ReadResult;

// The same evaluator compiled as a plane application of the JIT (every
// complex quantity as a real and an imaginary binary64 plane).
struct TarnexPlaneApplicationManifest {
    std::string application_path;
    std::string application_abi;
    std::string storage_abi;
    std::string element_layout;
    std::string descriptor_order;
    std::uint64_t input_complex_count = 0;
    std::uint64_t output_complex_count = 0;
    std::uint64_t input_plane_count = 0;
    std::uint64_t output_plane_count = 0;
    std::string compiler_type;
    std::string translation_mode;
    std::uint8_t optimization_level = 0;
    bool simd = false;
    bool complex = false;
    bool fast_math = false;
    bool fast_complex = false;
    bool compression = false;
    bool threading = false;
    bool direct_arena = false;
    std::string source_digest;
    json::Value target;  // any JSON value; its form is checked by the users

    friend bool operator==(const TarnexPlaneApplicationManifest&, const TarnexPlaneApplicationManifest&) = default;
};

struct NativeCompiledDirectTargetManifest {
    std::string triple;
    std::vector<std::string> cpu_features;
    friend bool operator==(const NativeCompiledDirectTargetManifest&,
                           const NativeCompiledDirectTargetManifest&) = default;
};

// The plane-native entry point that a native evaluator library offers
// beside its point-by-point evaluator function.
struct NativeCompiledDirectApplicationManifest {
    std::string application_abi;
    std::string function_name;
    std::string source_path;
    std::string library_path;
    NativeCompiledDirectTargetManifest target;
    std::string evaluator_state_sha256;
    std::uint32_t instruction_count = 0;
    std::uint32_t temporary_count = 0;
    std::uint32_t input_plane_count = 0;
    std::uint32_t scalar_input_count = 0;
    std::uint32_t output_plane_count = 0;
    std::uint32_t simd_lane_width = 0;
    std::uint32_t logical_stack_bytes = 0;
    std::string output_semantics;
    friend bool operator==(const NativeCompiledDirectApplicationManifest&,
                           const NativeCompiledDirectApplicationManifest&) = default;
};

// "tarnex-application-evaluator": a compiled application of the JIT.
struct TarnexApplication {
    std::string runtime_capability;
    std::string application_path;
    std::string application_abi;
    std::uint64_t input_len = 0;
    std::uint64_t output_len = 0;
    std::string element_layout;
    std::string batch_layout;
    std::string compiler_type;
    std::string translation_mode;
    std::uint8_t optimization_level = 0;
    std::uint8_t word_bits = 0;
    std::string endianness;
    std::vector<std::string> required_defuns;
    std::optional<TarnexPlaneApplicationManifest> plane_application;
    std::optional<std::string> evaluator_state_path;
    std::optional<std::string> evaluator_state_runtime_capability;
    friend bool operator==(const TarnexApplication&, const TarnexApplication&) = default;
};

// "jit-symbolica-evaluator": read and path-checked, never executed.
struct Jit {
    std::string runtime_capability;
    std::uint64_t input_len = 0;
    std::uint64_t output_len = 0;
    std::string evaluator_state_path;
    friend bool operator==(const Jit&, const Jit&) = default;
};

// "compiled-complex-evaluator": a Symbolica-compiled native library.
struct CompiledComplex {
    std::string runtime_capability;
    std::string function_name;
    std::uint64_t input_len = 0;
    std::uint64_t output_len = 0;
    std::string library_path;
    std::optional<std::string> evaluator_state_path;
    std::string number_type;
    std::optional<NativeCompiledDirectApplicationManifest> native_direct_application;
    friend bool operator==(const CompiledComplex&, const CompiledComplex&) = default;
};

struct EvaluatorManifest;

// "chunked-symbolica-evaluator": outputs are the chunks' outputs in order;
// each chunk reads the whole input (legacy form, both optional members
// absent) or the positions its index list names (mapped form).
struct Chunked {
    std::vector<std::string> required_runtime_capabilities;
    std::optional<std::uint64_t> input_len;
    std::optional<std::vector<std::vector<std::uint64_t>>> chunk_input_indices;
    std::vector<EvaluatorManifest> chunks;
    friend bool operator==(const Chunked&, const Chunked&);
};

// The tag is the variant; its position is the ordinal of the tag table.
struct EvaluatorManifest : std::variant<TarnexApplication, Jit, CompiledComplex, Chunked> {
    using std::variant<TarnexApplication, Jit, CompiledComplex, Chunked>::variant;
    using std::variant<TarnexApplication, Jit, CompiledComplex, Chunked>::operator=;
    [[nodiscard]] const std::variant<TarnexApplication, Jit, CompiledComplex, Chunked>& node() const noexcept {
        return *this;
    }
    friend bool operator==(const EvaluatorManifest& a, const EvaluatorManifest& b) { return a.node() == b.node(); }
};

inline bool operator==(const Chunked& a, const Chunked& b) {
    return a.required_runtime_capabilities == b.required_runtime_capabilities && a.input_len == b.input_len &&
           a.chunk_input_indices == b.chunk_input_indices && a.chunks == b.chunks;
}

// The tags in ordinal order.
inline constexpr std::string_view kEvaluatorKindNames[] = {
    "tarnex-application-evaluator",
    "jit-symbolica-evaluator",
    "compiled-complex-evaluator",
    "chunked-symbolica-evaluator",
};

// JSON text road: the descriptor at the reader's position.
[[nodiscard]] ReadResult<EvaluatorManifest> read_evaluator_manifest_json(json::Deserializer& d);
// Parsed-value road (the value is consumed).
[[nodiscard]] ReadResult<EvaluatorManifest> read_evaluator_manifest_content(json::Value value);
// Buffered child-list road: the value must be an array of descriptors.
[[nodiscard]] ReadResult<std::vector<EvaluatorManifest>> read_evaluator_manifest_list(const json::Value& value);

// Plane-application road of a prepared JIT kernel: straight from the parsed
// value (an over-long array fails with "... expected fewer elements in array").
[[nodiscard]] ReadResult<TarnexPlaneApplicationManifest> read_tarnex_plane_application_value(const json::Value& value);

// ---------------------------------------------------------------------------
// The compiled plane arena's form of one stage evaluator.

struct CompiledPlaneInputBindingManifest {
    std::uint64_t parameter_index = 0;
    std::string kind;
    std::uint64_t source_id = 0;
    std::uint64_t component = 0;
    std::uint64_t global_component = 0;
    bool real_valued = false;
    friend bool operator==(const CompiledPlaneInputBindingManifest&,
                           const CompiledPlaneInputBindingManifest&) = default;
};

struct CompiledPlaneOutputBindingManifest {
    std::uint64_t output_index = 0;
    std::string arena;
    std::uint64_t component = 0;
    friend bool operator==(const CompiledPlaneOutputBindingManifest&,
                           const CompiledPlaneOutputBindingManifest&) = default;
};

struct CompiledPlaneLeafManifest {
    std::string application_path;
    std::string source_application_abi;
    std::uint8_t optimization_level = 0;
    std::uint8_t direct_codegen_optimization_level = 0;
    std::uint64_t input_len = 0;
    std::uint64_t output_len = 0;
    std::vector<std::uint64_t> input_indices;
    std::uint64_t output_start = 0;
    std::uint64_t output_stop = 0;
    friend bool operator==(const CompiledPlaneLeafManifest&, const CompiledPlaneLeafManifest&) = default;
};

struct CompiledPlaneArenaStageManifest {
    std::uint32_t schema_version = 0;
    std::string kind;
    std::string application_abi;
    std::string source_application_abi;
    std::string element_layout;
    std::string output_operation;
    std::string output_factor;
    std::string input_output_aliasing;
    std::string output_output_aliasing;
    std::vector<CompiledPlaneInputBindingManifest> input_bindings;
    std::vector<CompiledPlaneOutputBindingManifest> output_bindings;
    std::vector<CompiledPlaneLeafManifest> leaves;
    friend bool operator==(const CompiledPlaneArenaStageManifest&, const CompiledPlaneArenaStageManifest&) = default;
};

// ---------------------------------------------------------------------------
// Stage evaluators of the compiled lane.

struct GenericSerializedStageEvaluatorManifest {
    std::uint64_t stage_index = 0;
    std::string stage_kind;
    std::optional<std::uint64_t> subset_size;
    std::string evaluator_label;
    std::string parameter_layout;
    std::uint64_t output_length = 0;
    std::vector<generic_plan::GenericStageOutputSlotManifest> output_slots;
    std::vector<std::uint64_t> input_value_slot_ids;
    std::vector<std::uint64_t> output_value_slot_ids;
    std::vector<std::uint64_t> interaction_ids;
    std::vector<generic_plan::GenericStageInputComponentManifest> input_components;
    std::uint64_t parameter_count = 0;
    std::uint64_t value_parameter_count = 0;
    std::uint64_t momentum_parameter_count = 0;
    std::uint64_t model_parameter_count = 0;
    std::vector<std::uint64_t> real_valued_inputs;
    bool expression_ready = false;
    std::vector<std::string> blockers;
    EvaluatorManifest evaluator;
    std::optional<CompiledPlaneArenaStageManifest> compiled_plane_arena;
    friend bool operator==(const GenericSerializedStageEvaluatorManifest&,
                           const GenericSerializedStageEvaluatorManifest&) = default;
};

struct GenericStageEvaluatorArtifactsManifest {
    std::string kind;
    std::vector<std::string> required_runtime_capabilities;
    bool runtime_available = false;
    std::optional<std::string> runtime_unavailable_message;
    std::uint64_t parameter_count = 0;
    std::uint64_t value_parameter_count = 0;
    std::uint64_t momentum_parameter_count = 0;
    std::uint64_t model_parameter_count = 0;
    std::vector<std::uint64_t> real_valued_inputs;
    std::string parameter_layout;
    std::uint64_t stage_count = 0;
    std::vector<GenericSerializedStageEvaluatorManifest> stages;
    GenericSerializedStageEvaluatorManifest amplitude_stage;
    friend bool operator==(const GenericStageEvaluatorArtifactsManifest&,
                           const GenericStageEvaluatorArtifactsManifest&) = default;
};

struct GenericDerivedParameterOutputManifest {
    std::string runtime_name;
    std::uint64_t output_index = 0;
    std::uint64_t real_parameter_index = 0;
    std::optional<std::uint64_t> imag_parameter_index;
    friend bool operator==(const GenericDerivedParameterOutputManifest&,
                           const GenericDerivedParameterOutputManifest&) = default;
};

struct GenericModelParameterEvaluatorManifest {
    std::string kind;
    std::vector<std::string> required_runtime_capabilities;
    std::vector<std::uint64_t> input_parameter_indices;
    std::vector<GenericDerivedParameterOutputManifest> outputs;
    EvaluatorManifest evaluator;
    friend bool operator==(const GenericModelParameterEvaluatorManifest&,
                           const GenericModelParameterEvaluatorManifest&) = default;
};

// The readers at the reader's position (JSON text of the execution manifest).
[[nodiscard]] ReadResult<GenericSerializedStageEvaluatorManifest> read_serialized_stage_evaluator_manifest(
    json::Deserializer& d);
[[nodiscard]] ReadResult<std::vector<GenericSerializedStageEvaluatorManifest>> read_serialized_stage_evaluator_list(
    json::Deserializer& d);
// null reads as absent.
[[nodiscard]] ReadResult<std::optional<GenericStageEvaluatorArtifactsManifest>> read_stage_evaluator_artifacts_manifest(
    json::Deserializer& d);
// null reads as absent.
[[nodiscard]] ReadResult<std::optional<GenericModelParameterEvaluatorManifest>> read_model_parameter_evaluator_manifest(
    json::Deserializer& d);
// null reads as absent.
[[nodiscard]] ReadResult<std::optional<CompiledPlaneArenaStageManifest>> read_compiled_plane_arena_stage_manifest(
    json::Deserializer& d);

// Member tables (found by argument-dependent lookup).
const json::Record<TarnexPlaneApplicationManifest>& json_record(json::Tag<TarnexPlaneApplicationManifest>);
const json::Record<NativeCompiledDirectTargetManifest>& json_record(json::Tag<NativeCompiledDirectTargetManifest>);
const json::Record<NativeCompiledDirectApplicationManifest>& json_record(
    json::Tag<NativeCompiledDirectApplicationManifest>);
const json::TaggedEnum<EvaluatorManifest>& json_tagged_enum(json::Tag<EvaluatorManifest>);
const json::Record<CompiledPlaneInputBindingManifest>& json_record(json::Tag<CompiledPlaneInputBindingManifest>);
const json::Record<CompiledPlaneOutputBindingManifest>& json_record(json::Tag<CompiledPlaneOutputBindingManifest>);
const json::Record<CompiledPlaneLeafManifest>& json_record(json::Tag<CompiledPlaneLeafManifest>);
const json::Record<CompiledPlaneArenaStageManifest>& json_record(json::Tag<CompiledPlaneArenaStageManifest>);
const json::Record<GenericSerializedStageEvaluatorManifest>& json_record(
    json::Tag<GenericSerializedStageEvaluatorManifest>);
const json::Record<GenericStageEvaluatorArtifactsManifest>& json_record(
    json::Tag<GenericStageEvaluatorArtifactsManifest>);
const json::Record<GenericDerivedParameterOutputManifest>& json_record(
    json::Tag<GenericDerivedParameterOutputManifest>);
const json::Record<GenericModelParameterEvaluatorManifest>& json_record(
    json::Tag<GenericModelParameterEvaluatorManifest>);

}  // namespace corvesta::evaluator
