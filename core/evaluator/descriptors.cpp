/*
 * Defines the member tables that map evaluator descriptors and stage manifests between JSON and
 * their structs, and the entry points that read them. A read starts at an entry point, which asks
 * the JSON engine for a type; the engine finds that type's table through json_record or
 * json_tagged_enum and follows it into nested types. Descriptors go through the tag table, which
 * picks one of four variant bodies and reads it from buffered members. Each table is a
 * function-local static, built on first use and then shared by reference. Nothing here compares
 * one member with another.
 */
#include "core/evaluator/descriptors.hpp"

namespace corvesta::evaluator {

namespace {

using json::defaulted;
using json::defaulted_with;
using json::optional;
using json::required;

using generic_plan::optional_usize_member;
using generic_plan::usize_list_member;
using generic_plan::usize_member;

// Shared by the four descriptor bodies: a key that a body's table does not list is an error. None
// of those tables lists "kind", because the tag belongs to the tagged enum and not to the body.
constexpr json::RecordOptions kVariant{.deny_unknown_fields = true, .struct_variant = true};

// The order of the entries matters as well as their names, since a record also has an array form
// that is read by position. Moving or inserting an entry changes which element lands in which
// field. The lengths are 64-bit fields read through usize_member, while optimization_level and
// word_bits are held in 8 bits, so 256 does not fit.
const json::Record<TarnexApplication>& tarnex_application_record() {
    static const json::Record<TarnexApplication> r(
        "EvaluatorManifest::TarnexApplication",
        {
            required("runtime_capability", &TarnexApplication::runtime_capability),
            required("application_path", &TarnexApplication::application_path),
            required("application_abi", &TarnexApplication::application_abi),
            required("input_len", &TarnexApplication::input_len, usize_member()),
            required("output_len", &TarnexApplication::output_len, usize_member()),
            required("element_layout", &TarnexApplication::element_layout),
            required("batch_layout", &TarnexApplication::batch_layout),
            required("compiler_type", &TarnexApplication::compiler_type),
            required("translation_mode", &TarnexApplication::translation_mode),
            required("optimization_level", &TarnexApplication::optimization_level),
            required("word_bits", &TarnexApplication::word_bits),
            required("endianness", &TarnexApplication::endianness),
            required("required_defuns", &TarnexApplication::required_defuns),
            // May be left out of the array form; the two fields after it may not.
            defaulted("plane_application", &TarnexApplication::plane_application),
            optional("evaluator_state_path", &TarnexApplication::evaluator_state_path),
            optional("evaluator_state_runtime_capability", &TarnexApplication::evaluator_state_runtime_capability),
        },
        kVariant);
    return r;
}

// Here the evaluator state path is required, whereas the two compiled forms have it as an optional
// member: this variant has no application or library path beside it.
const json::Record<Jit>& jit_record() {
    static const json::Record<Jit> r("EvaluatorManifest::Jit",
                                     {
                                         required("runtime_capability", &Jit::runtime_capability),
                                         required("input_len", &Jit::input_len, usize_member()),
                                         required("output_len", &Jit::output_len, usize_member()),
                                         required("evaluator_state_path", &Jit::evaluator_state_path),
                                     },
                                     kVariant);
    return r;
}

// In the array form evaluator_state_path comes before the required number_type, so its place has
// to be filled, with null when there is no state file. native_direct_application stands last and
// is defaulted, so an array of seven elements is enough for the eight entries.
const json::Record<CompiledComplex>& compiled_complex_record() {
    static const json::Record<CompiledComplex> r(
        "EvaluatorManifest::CompiledComplex",
        {
            required("runtime_capability", &CompiledComplex::runtime_capability),
            required("function_name", &CompiledComplex::function_name),
            required("input_len", &CompiledComplex::input_len, usize_member()),
            required("output_len", &CompiledComplex::output_len, usize_member()),
            required("library_path", &CompiledComplex::library_path),
            optional("evaluator_state_path", &CompiledComplex::evaluator_state_path),
            required("number_type", &CompiledComplex::number_type),
            defaulted("native_direct_application", &CompiledComplex::native_direct_application),
        },
        kVariant);
    return r;
}

// An absent or null chunk_input_indices gives an empty optional, which is not the same as an empty
// list: the first is the legacy form, in which every chunk reads the whole input. With [[0, 2],
// [1]] the first chunk reads positions 0 and 2 and the second reads position 1. The table does not
// compare the number of index lists with the number of chunks, nor the indices with input_len.
const json::Record<Chunked>& chunked_record() {
    // This static is built while the static in json_tagged_enum is still being initialised. The
    // chunks entry refers back to that same tag table, so it may look the table up only when a
    // document is read; entering that initialisation again on the same thread would be undefined
    // behaviour.
    static const json::Record<Chunked> r(
        "EvaluatorManifest::Chunked",
        {
            required("required_runtime_capabilities", &Chunked::required_runtime_capabilities),
            optional("input_len", &Chunked::input_len, optional_usize_member()),
            optional("chunk_input_indices", &Chunked::chunk_input_indices,
                     json::nullable_reader(json::list_reader(usize_list_member()))),
            required("chunks", &Chunked::chunks),
        },
        kVariant);
    return r;
}

// The trailing comma and space are part of the match, so that only the complete phrase for a unit
// value is replaced and the text after it joins on correctly.
constexpr std::string_view kUnitFound = "invalid type: unit value, ";

// Rewrites only the start of the message and leaves the rest of the error alone. "invalid type:
// unit value, expected a string" becomes "invalid type: null, expected a string". A message
// already rewritten no longer begins with the phrase, so passing an error through twice does no
// harm.
json::JsonReadError null_named_null(json::JsonReadError e) {
    if (e.message.starts_with(kUnitFound)) e.message.replace(0, kUnitFound.size(), "invalid type: null, ");
    return e;
}

// A variant body read from its buffered members. The buffered content holds
// JSON null as the unit value; descriptor messages name it "null" on every
// road, as a value read straight from the text would be named.
template <class V>
json::TaggedVariant<EvaluatorManifest> descriptor_variant(std::string_view tag, const json::Record<V>& body) {
    // The engine builds the complete entry first and only its read function is replaced below, so
    // whatever else struct_variant sets up for the tag and the body stays in force.
    json::TaggedVariant<EvaluatorManifest> tv = json::struct_variant<EvaluatorManifest, V>(tag, body);
    // The lambda outlives this call, so body must refer to a record that lives at least as long as
    // the tag table. The record functions above return function-local statics, which meet this:
    // each is complete before the tag table is, and is therefore destroyed after it. A temporary
    // record passed here would leave a dangling reference.
    tv.read = [&body](const json::Value& content, EvaluatorManifest& out) -> json::ReadStatus {
        V v{};
        json::ReadStatus st = body.read_content(content, v);
        if (!st) return json::read_fail(null_named_null(std::move(st).error()));
        // Assigned only after the whole body has been read, so a failed read leaves out as it was.
        // The type V selects the alternative of the manifest's variant.
        out = EvaluatorManifest(std::move(v));
        return {};
    };
    return tv;
}

}  // namespace

// Three orders must agree: the entries here, kEvaluatorKindNames and the alternatives of
// EvaluatorManifest. A buffered descriptor may name its variant by index, so index 2 has to mean
// "compiled-complex-evaluator" and CompiledComplex in all of them. A new kind goes at the end of
// each, since inserting one earlier would change the meaning of the later indices.
const json::TaggedEnum<EvaluatorManifest>& json_tagged_enum(json::Tag<EvaluatorManifest>) {
    static const json::TaggedEnum<EvaluatorManifest> e(
        "EvaluatorManifest", "kind",
        {
            descriptor_variant<TarnexApplication>(kEvaluatorKindNames[0], tarnex_application_record()),
            descriptor_variant<Jit>(kEvaluatorKindNames[1], jit_record()),
            descriptor_variant<CompiledComplex>(kEvaluatorKindNames[2], compiled_complex_record()),
            descriptor_variant<Chunked>(kEvaluatorKindNames[3], chunked_record()),
        });
    return e;
}

// Every member is required, so a plane application is either described in full or left out by its
// owner. No options are passed, so the refusal of unknown keys set in kVariant is not asked for
// here. The target member is a raw JSON value and takes any shape, which is why its contents have
// no table.
const json::Record<TarnexPlaneApplicationManifest>& json_record(json::Tag<TarnexPlaneApplicationManifest>) {
    using M = TarnexPlaneApplicationManifest;
    static const json::Record<M> r("TarnexPlaneApplicationManifest",
                                   {
                                       required("application_path", &M::application_path),
                                       required("application_abi", &M::application_abi),
                                       required("storage_abi", &M::storage_abi),
                                       required("element_layout", &M::element_layout),
                                       required("descriptor_order", &M::descriptor_order),
                                       required("input_complex_count", &M::input_complex_count, usize_member()),
                                       required("output_complex_count", &M::output_complex_count, usize_member()),
                                       required("input_plane_count", &M::input_plane_count, usize_member()),
                                       required("output_plane_count", &M::output_plane_count, usize_member()),
                                       required("compiler_type", &M::compiler_type),
                                       required("translation_mode", &M::translation_mode),
                                       required("optimization_level", &M::optimization_level),
                                       required("simd", &M::simd),
                                       required("complex", &M::complex),
                                       required("fast_math", &M::fast_math),
                                       required("fast_complex", &M::fast_complex),
                                       required("compression", &M::compression),
                                       required("threading", &M::threading),
                                       required("direct_arena", &M::direct_arena),
                                       required("source_digest", &M::source_digest),
                                       required("target", &M::target),
                                   });
    return r;
}

// Reached through the target member of the native direct application, which, unlike the target of
// a plane application, has a fixed form.
const json::Record<NativeCompiledDirectTargetManifest>& json_record(json::Tag<NativeCompiledDirectTargetManifest>) {
    using M = NativeCompiledDirectTargetManifest;
    static const json::Record<M> r("NativeCompiledDirectTargetManifest", {
                                                                             required("triple", &M::triple),
                                                                             required("cpu_features", &M::cpu_features),
                                                                         });
    return r;
}

// The counts are 32-bit fields and are read by their own type, without the usize_member reader
// that the 64-bit counts elsewhere use. Changing one of them to 64 bits would call for that reader
// too, to keep it in line with the other tables.
const json::Record<NativeCompiledDirectApplicationManifest>& json_record(
    json::Tag<NativeCompiledDirectApplicationManifest>) {
    using M = NativeCompiledDirectApplicationManifest;
    static const json::Record<M> r("NativeCompiledDirectApplicationManifest",
                                   {
                                       required("application_abi", &M::application_abi),
                                       required("function_name", &M::function_name),
                                       required("source_path", &M::source_path),
                                       required("library_path", &M::library_path),
                                       required("target", &M::target),
                                       required("evaluator_state_sha256", &M::evaluator_state_sha256),
                                       required("instruction_count", &M::instruction_count),
                                       required("temporary_count", &M::temporary_count),
                                       required("input_plane_count", &M::input_plane_count),
                                       required("scalar_input_count", &M::scalar_input_count),
                                       required("output_plane_count", &M::output_plane_count),
                                       required("simd_lane_width", &M::simd_lane_width),
                                       required("logical_stack_bytes", &M::logical_stack_bytes),
                                       required("output_semantics", &M::output_semantics),
                                   });
    return r;
}

// real_valued is the one member that may be missing, and it then reads as false, so a binding that
// says nothing about it is treated as complex. It stands last, so the array form may omit it as
// well.
const json::Record<CompiledPlaneInputBindingManifest>& json_record(json::Tag<CompiledPlaneInputBindingManifest>) {
    using M = CompiledPlaneInputBindingManifest;
    static const json::Record<M> r("CompiledPlaneInputBindingManifest",
                                   {
                                       required("parameter_index", &M::parameter_index, usize_member()),
                                       required("kind", &M::kind),
                                       required("source_id", &M::source_id, usize_member()),
                                       required("component", &M::component, usize_member()),
                                       required("global_component", &M::global_component, usize_member()),
                                       defaulted("real_valued", &M::real_valued),
                                   });
    return r;
}

// The arena is kept as a plain string; an unknown name passes the reading and is left to the users
// of the manifest.
const json::Record<CompiledPlaneOutputBindingManifest>& json_record(json::Tag<CompiledPlaneOutputBindingManifest>) {
    using M = CompiledPlaneOutputBindingManifest;
    static const json::Record<M> r("CompiledPlaneOutputBindingManifest",
                                   {
                                       required("output_index", &M::output_index, usize_member()),
                                       required("arena", &M::arena),
                                       required("component", &M::component, usize_member()),
                                   });
    return r;
}

// The table reads output_start and output_stop as two independent numbers. It neither orders them
// nor compares them with output_len, and it does not hold the length of input_indices against
// input_len, so code that slices by these values has to establish those relations first.
const json::Record<CompiledPlaneLeafManifest>& json_record(json::Tag<CompiledPlaneLeafManifest>) {
    using M = CompiledPlaneLeafManifest;
    static const json::Record<M> r(
        "CompiledPlaneLeafManifest",
        {
            required("application_path", &M::application_path),
            required("source_application_abi", &M::source_application_abi),
            required("optimization_level", &M::optimization_level),
            required("direct_codegen_optimization_level", &M::direct_codegen_optimization_level),
            required("input_len", &M::input_len, usize_member()),
            required("output_len", &M::output_len, usize_member()),
            required("input_indices", &M::input_indices, usize_list_member()),
            required("output_start", &M::output_start, usize_member()),
            required("output_stop", &M::output_stop, usize_member()),
        });
    return r;
}

// The bindings and leaves are lists of records, each element read through its own table above, so
// a fault in one element fails the whole stage. schema_version and the ABI, layout and aliasing
// strings are stored as found, and reading does not select a format by them.
const json::Record<CompiledPlaneArenaStageManifest>& json_record(json::Tag<CompiledPlaneArenaStageManifest>) {
    using M = CompiledPlaneArenaStageManifest;
    static const json::Record<M> r("CompiledPlaneArenaStageManifest",
                                   {
                                       required("schema_version", &M::schema_version),
                                       required("kind", &M::kind),
                                       required("application_abi", &M::application_abi),
                                       required("source_application_abi", &M::source_application_abi),
                                       required("element_layout", &M::element_layout),
                                       required("output_operation", &M::output_operation),
                                       required("output_factor", &M::output_factor),
                                       required("input_output_aliasing", &M::input_output_aliasing),
                                       required("output_output_aliasing", &M::output_output_aliasing),
                                       required("input_bindings", &M::input_bindings),
                                       required("output_bindings", &M::output_bindings),
                                       required("leaves", &M::leaves),
                                   });
    return r;
}

// Stage inputs and output slots come from generic_plan, so their own deserialize functions are
// named as element readers. The parameter counts, input_components and real_valued_inputs may be
// missing and then read as zero or empty; a user cannot tell a count that was left out from one
// written as 0. The evaluator member goes through the tag table, so a stage may hold a chunked
// evaluator with further descriptors inside. The arena form is an addition to that evaluator and
// not a replacement, since evaluator stays required.
const json::Record<GenericSerializedStageEvaluatorManifest>& json_record(
    json::Tag<GenericSerializedStageEvaluatorManifest>) {
    using M = GenericSerializedStageEvaluatorManifest;
    static const json::Record<M> r(
        "GenericSerializedStageEvaluatorManifest",
        {
            required("stage_index", &M::stage_index, usize_member()),
            required("stage_kind", &M::stage_kind),
            optional("subset_size", &M::subset_size, optional_usize_member()),
            required("evaluator_label", &M::evaluator_label),
            required("parameter_layout", &M::parameter_layout),
            required("output_length", &M::output_length, usize_member()),
            required("output_slots", &M::output_slots, &generic_plan::GenericStageOutputSlotManifest::deserialize),
            required("input_value_slot_ids", &M::input_value_slot_ids, usize_list_member()),
            required("output_value_slot_ids", &M::output_value_slot_ids, usize_list_member()),
            required("interaction_ids", &M::interaction_ids, usize_list_member()),
            defaulted_with("input_components", &M::input_components,
                           &generic_plan::GenericStageInputComponentManifest::deserialize),
            defaulted_with("parameter_count", &M::parameter_count, usize_member()),
            defaulted_with("value_parameter_count", &M::value_parameter_count, usize_member()),
            defaulted_with("momentum_parameter_count", &M::momentum_parameter_count, usize_member()),
            defaulted_with("model_parameter_count", &M::model_parameter_count, usize_member()),
            defaulted_with("real_valued_inputs", &M::real_valued_inputs, usize_list_member()),
            required("expression_ready", &M::expression_ready),
            required("blockers", &M::blockers),
            required("evaluator", &M::evaluator),
            defaulted("compiled_plane_arena", &M::compiled_plane_arena),
        });
    return r;
}

// The ordinary stages and the amplitude stage share the stage table above, so a member added there
// applies to both. The parameter, value and momentum counts are required here although a single
// stage may omit them; model_parameter_count may be missing in both places and reads as 0.
// stage_count is stored as written and not compared with the length of stages.
const json::Record<GenericStageEvaluatorArtifactsManifest>& json_record(
    json::Tag<GenericStageEvaluatorArtifactsManifest>) {
    using M = GenericStageEvaluatorArtifactsManifest;
    static const json::Record<M> r(
        "GenericStageEvaluatorArtifactsManifest",
        {
            required("kind", &M::kind),
            defaulted("required_runtime_capabilities", &M::required_runtime_capabilities),
            required("runtime_available", &M::runtime_available),
            optional("runtime_unavailable_message", &M::runtime_unavailable_message),
            required("parameter_count", &M::parameter_count, usize_member()),
            required("value_parameter_count", &M::value_parameter_count, usize_member()),
            required("momentum_parameter_count", &M::momentum_parameter_count, usize_member()),
            defaulted_with("model_parameter_count", &M::model_parameter_count, usize_member()),
            required("real_valued_inputs", &M::real_valued_inputs, usize_list_member()),
            required("parameter_layout", &M::parameter_layout),
            required("stage_count", &M::stage_count, usize_member()),
            required("stages", &M::stages),
            required("amplitude_stage", &M::amplitude_stage),
        });
    return r;
}

// An output always names a parameter index for its real part, while the imaginary index may be
// missing or null. The empty optional matters, because 0 is itself a valid index and could not
// stand for "none".
const json::Record<GenericDerivedParameterOutputManifest>& json_record(
    json::Tag<GenericDerivedParameterOutputManifest>) {
    using M = GenericDerivedParameterOutputManifest;
    static const json::Record<M> r(
        "GenericDerivedParameterOutputManifest",
        {
            required("runtime_name", &M::runtime_name),
            required("output_index", &M::output_index, usize_member()),
            required("real_parameter_index", &M::real_parameter_index, usize_member()),
            optional("imag_parameter_index", &M::imag_parameter_index, optional_usize_member()),
        });
    return r;
}

// The outputs refer to evaluator results by output_index, and reading does not check those indices
// against the evaluator's output length. The evaluator takes any of the four descriptor kinds, as
// it does in a stage.
const json::Record<GenericModelParameterEvaluatorManifest>& json_record(
    json::Tag<GenericModelParameterEvaluatorManifest>) {
    using M = GenericModelParameterEvaluatorManifest;
    static const json::Record<M> r(
        "GenericModelParameterEvaluatorManifest",
        {
            required("kind", &M::kind),
            defaulted("required_runtime_capabilities", &M::required_runtime_capabilities),
            required("input_parameter_indices", &M::input_parameter_indices, usize_list_member()),
            required("outputs", &M::outputs),
            required("evaluator", &M::evaluator),
        });
    return r;
}

// The error is moved out of the result, given its position and wrapped again. This has to happen
// before anything else reads from d, because the position is taken from where the reader stands at
// that moment.
ReadResult<EvaluatorManifest> read_evaluator_manifest_json(json::Deserializer& d) {
    auto r = json::read<EvaluatorManifest>(d);
    // A fault in the buffered members is positioned where the reader stands.
    if (!r) return json::read_fail(d.position(std::move(r).error()));
    return r;
}

// No position is added, since a parsed value no longer has one. Nulls inside a descriptor's body
// are already renamed by the variant's own read function.
ReadResult<EvaluatorManifest> read_evaluator_manifest_content(json::Value value) {
    return json::read_value_as<EvaluatorManifest>(value, json::Road::Parsed);
}

// The variant read function renames nulls only within a body. The pass here also covers faults
// outside one, such as null in place of the whole list, so that both are worded alike. One bad
// descriptor fails the entire list, and no partial list is returned.
ReadResult<std::vector<EvaluatorManifest>> read_evaluator_manifest_list(const json::Value& value) {
    auto r = json::read_value_as<std::vector<EvaluatorManifest>>(value, json::Road::Content);
    if (!r) return json::read_fail(null_named_null(std::move(r).error()));
    return r;
}

// A plane application has no "kind", so this reads the plain record table directly and does not
// pass through the tag table.
ReadResult<TarnexPlaneApplicationManifest> read_tarnex_plane_application_value(const json::Value& value) {
    return json::read_value_as<TarnexPlaneApplicationManifest>(value, json::Road::Parsed);
}

// Reads exactly one stage, using the same table that serves the elements of stages and the
// amplitude stage.
ReadResult<GenericSerializedStageEvaluatorManifest> read_serialized_stage_evaluator_manifest(json::Deserializer& d) {
    return json::read<GenericSerializedStageEvaluatorManifest>(d);
}

// The stages come back in document order. Their stage_index members are not compared with their
// place in the list, so the two should not be taken as interchangeable.
ReadResult<std::vector<GenericSerializedStageEvaluatorManifest>> read_serialized_stage_evaluator_list(
    json::Deserializer& d) {
    return json::read<std::vector<GenericSerializedStageEvaluatorManifest>>(d);
}

// There are three outcomes to keep apart: a failed read, a successful read holding nothing because
// the document says null, and a successful read with a manifest. Callers have to test the result
// before they look at the optional inside it.
ReadResult<std::optional<GenericStageEvaluatorArtifactsManifest>> read_stage_evaluator_artifacts_manifest(
    json::Deserializer& d) {
    return json::read<std::optional<GenericStageEvaluatorArtifactsManifest>>(d);
}

// Absence is a success here as well; a null means that the document gives no evaluator for derived
// model parameters.
ReadResult<std::optional<GenericModelParameterEvaluatorManifest>> read_model_parameter_evaluator_manifest(
    json::Deserializer& d) {
    return json::read<std::optional<GenericModelParameterEvaluatorManifest>>(d);
}

// Reads the arena form on its own, through the same table that serves a stage's
// compiled_plane_arena member, so both ways accept the same members.
ReadResult<std::optional<CompiledPlaneArenaStageManifest>> read_compiled_plane_arena_stage_manifest(
    json::Deserializer& d) {
    return json::read<std::optional<CompiledPlaneArenaStageManifest>>(d);
}

}  // namespace corvesta::evaluator
