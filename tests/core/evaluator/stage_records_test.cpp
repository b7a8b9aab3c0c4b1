// The compiled lane's records that carry evaluator descriptors: serialized
// stage evaluators, their set, the model-parameter evaluator and the
// compiled plane-arena stage, read from the execution manifest's text.
#include <gtest/gtest.h>

#include "tests/core/evaluator/descriptor_documents.hpp"

namespace descriptor_test {
namespace {

using plan_test::run_cases;
using plan_test::unpositioned;
using plan_test::with;

// A stage record with its twenty keys in the order the reader lists them, because positional()
// turns the same text into an array where only position identifies a value. The keys that may be
// left out hold the values the reader fills in (empty lists, zero counts, a null arena), so
// dropping them must read back as the same record. A new key has to go in at its reader position,
// and a defaultable one needs its default value here.
const std::string kStage =
    R"({"stage_index": 1, "stage_kind": "current-combine", "subset_size": 2, "evaluator_label": "stage-1",)"
    R"( "parameter_layout": "global-value-momentum", "output_length": 4, "output_slots": [],)"
    R"( "input_value_slot_ids": [0, 1], "output_value_slot_ids": [4], "interaction_ids": [0],)"
    R"( "input_components": [], "parameter_count": 0, "value_parameter_count": 0, "momentum_parameter_count": 0,)"
    R"( "model_parameter_count": 0, "real_valued_inputs": [], "expression_ready": true, "blockers": [],)"
    R"( "evaluator": )" +
    kCompiled + R"(, "compiled_plane_arena": null})";

// The last key, real_valued, is false, which is also what the reader supplies when it is absent.
// The shortened forms in the arena test therefore read back as this same binding.
const std::string kInputBinding =
    R"({"parameter_index": 0, "kind": "value", "source_id": 1, "component": 2, "global_component": 3, "real_valued": false})";
// The key order matters for the array form: index, text, index. An array that starts with the text
// fails on its first element.
const std::string kOutputBinding = R"({"output_index": 0, "arena": "current", "component": 5})";
const std::string kLeaf =
    R"({"application_path": "plane/k0.tnx", "source_application_abi": "pyvorantel-tarnex-plane-application-v2",)"
    R"( "optimization_level": 2, "direct_codegen_optimization_level": 2, "input_len": 1, "output_len": 1,)"
    R"( "input_indices": [0], "output_start": 0, "output_stop": 1})";
// Namespace-scope strings in one file are initialised from top to bottom, so the two bindings and
// the leaf must stay above this one. The twelve keys follow the reader's order, with the three
// lists last, so cutting one value off the array form removes the leaves.
const std::string kArena =
    R"({"schema_version": 1, "kind": "compiled-plane-arena-stage", "application_abi": "pyvorantel-compiled-plane-kernel-v2",)"
    R"( "source_application_abi": "pyvorantel-tarnex-plane-application-v2", "element_layout": "split-complex-component-major",)"
    R"( "output_operation": "overwrite", "output_factor": "identity", "input_output_aliasing": "forbidden",)"
    R"( "output_output_aliasing": "forbidden", "input_bindings": [)" +
    kInputBinding + R"(], "output_bindings": [)" + kOutputBinding + R"(], "leaves": [)" + kLeaf + R"(]})";

// Builds the set around the given text of a JSON array of stages. The stage count stays 1 whatever
// is passed, so the default document pairs a count of 1 with an empty list and still has to read.
// The amplitude stage is kStage with its kind and index replaced, which keeps it a full twenty-key
// record.
std::string artifacts(std::string_view stages = "[]") {
    return R"({"kind": "generic-dag-stage-evaluator-artifacts", "required_runtime_capabilities": [],)"
           R"( "runtime_available": true, "runtime_unavailable_message": null, "parameter_count": 6,)"
           R"( "value_parameter_count": 2, "momentum_parameter_count": 4, "model_parameter_count": 0,)"
           R"( "real_valued_inputs": [2, 3, 4, 5], "parameter_layout": "global-value-momentum", "stage_count": 1,)"
           R"( "stages": )" +
           std::string(stages) + R"(, "amplitude_stage": )" +
           with_member(with_member(kStage, "stage_kind", R"("amplitude-roots")"), "stage_index", "0") + "}";
}

// Five keys in reader order. The empty capability list equals the reader's default, so a document
// without that key must give the same text as this one.
const std::string kModelEvaluator =
    R"({"kind": "generic-model-parameter-evaluator", "required_runtime_capabilities": [],)"
    R"( "input_parameter_indices": [0, 1], "outputs": [{"runtime_name": "MW", "output_index": 0,)"
    R"( "real_parameter_index": 2, "imag_parameter_index": 3}], "evaluator": )" +
    kCompiled + "}";

// Makes a case function that shows a single member as JSON, so an expectation need not spell out
// the whole record. T is named by the caller, while the reader and the member pointer are deduced.
// It works for readers that return the record itself and for those that return an optional record.
template <class T, class Reader, class M>
std::function<std::string(std::string_view)> member_of(Reader reader, M T::* m) {
    // The reader and the member pointer are captured by value, since the returned function
    // outlives this call.
    return [reader, m](std::string_view doc) -> std::string {
        auto r = json::read_json_with(doc, reader);
        // A failed read yields the error text, position included, in the same string a success
        // would use. The "ok " prefix on the other paths keeps the two apart.
        if (!r) return r.error().to_string();
        // Tests at compile time whether the value inside the result is itself an optional. The
        // check depends on the reader's type, so the branch that does not fit is discarded and
        // never has to compile.
        if constexpr (requires { r->has_value(); }) {
            // A null document gives "absent", which stays distinct from "ok null", the text for a
            // record that was read and whose chosen member is null.
            if (!r->has_value()) return "absent";
            // The first dereference opens the read result, the second the optional record inside
            // it.
            return "ok " + json::to_json(json::to_value((**r).*m));
        } else {
            return "ok " + json::to_json(json::to_value((*r).*m));
        }
    };
}

// Checks a single stage in object and array form. A stage is not optional here: a null document is
// an error, unlike the set, the model-parameter evaluator and the arena, where null reads as
// absent.
TEST(StageEvaluatorRecords, SerializedStageEvaluator) {
    auto read = with(ev::read_serialized_stage_evaluator_manifest);
    auto subset = member_of<ev::GenericSerializedStageEvaluatorManifest>(
        ev::read_serialized_stage_evaluator_manifest, &ev::GenericSerializedStageEvaluatorManifest::subset_size);
    auto arena = member_of<ev::GenericSerializedStageEvaluatorManifest>(
        ev::read_serialized_stage_evaluator_manifest,
        &ev::GenericSerializedStageEvaluatorManifest::compiled_plane_arena);
    auto length = member_of<ev::GenericSerializedStageEvaluatorManifest>(
        ev::read_serialized_stage_evaluator_manifest, &ev::GenericSerializedStageEvaluatorManifest::output_length);
    // The full reading of the unchanged document is the baseline that the default and array cases
    // must reproduce.
    const std::string whole = read(kStage);
    // Stops the test if the baseline is an error. Otherwise a case that failed with the same
    // message would match it and pass.
    ASSERT_TRUE(whole.starts_with("ok ")) << whole;
    const std::string array = positional(kStage);
    // Each case gives a name, a reading function, a document and the expected text; unpositioned()
    // is used where the expectation leaves out the line and column. Leaving a defaulted list out
    // is accepted, but an explicit null for it is not. The array of 12 ends after parameter_count:
    // the next four values are defaulted, and expression_ready, at zero-based position 16, is the
    // first that cannot be, hence "invalid length 16". The array of 19 lacks just the arena, so it
    // reads. 2.0 is refused as a length although it is whole, while 18446744073709551615, the
    // largest 64-bit value, is kept exactly.
    run_cases({
        {"subset size null", subset, with_member(kStage, "subset_size", "null"), "ok null"},
        {"subset size missing", subset, without(kStage, {"subset_size"}), "ok null"},
        {"subset size zero", subset, with_member(kStage, "subset_size", "0"), "ok 0"},
        {"arena null", arena, kStage, "ok null"},
        {"arena given", arena, with_member(kStage, "compiled_plane_arena", kArena),
         "ok " + json::to_json(json::to_value(*json::read_json<ev::CompiledPlaneArenaStageManifest>(kArena)))},
        {"null input components", unpositioned(read), with_member(kStage, "input_components", "null"),
         "invalid type: null, expected a sequence"},
        {"null real-valued inputs", unpositioned(read), with_member(kStage, "real_valued_inputs", "null"),
         "invalid type: null, expected a sequence"},
        {"defaults when left out", read,
         without(kStage, {"input_components", "parameter_count", "value_parameter_count", "momentum_parameter_count",
                          "model_parameter_count", "real_valued_inputs", "compiled_plane_arena"}),
         whole},
        {"misspelled key", unpositioned(read), with_member(without(kStage, {"blockers"}), "blocker", "[]"),
         "unknown field `blocker`, expected one of `stage_index`, `stage_kind`, `subset_size`, `evaluator_label`, "
         "`parameter_layout`, `output_length`, `output_slots`, `input_value_slot_ids`, `output_value_slot_ids`, "
         "`interaction_ids`, `input_components`, `parameter_count`, `value_parameter_count`, "
         "`momentum_parameter_count`, `model_parameter_count`, `real_valued_inputs`, `expression_ready`, `blockers`, "
         "`evaluator`, `compiled_plane_arena`"},
        {"repeated key", unpositioned(read), std::string(kStage).insert(1, R"("blockers": [], )"),
         "duplicate field `blockers`"},
        {"negative output length", unpositioned(read), with_member(kStage, "output_length", "-1"),
         "invalid value: integer `-1`, expected usize"},
        {"fractional output length", unpositioned(read), with_member(kStage, "output_length", "2.0"),
         "invalid type: floating point `2.0`, expected usize"},
        {"largest output length", length, with_member(kStage, "output_length", "18446744073709551615"),
         "ok 18446744073709551615"},
        {"not ready with blockers reads",
         member_of<ev::GenericSerializedStageEvaluatorManifest>(ev::read_serialized_stage_evaluator_manifest,
                                                                &ev::GenericSerializedStageEvaluatorManifest::blockers),
         with_member(with_member(kStage, "expression_ready", "false"), "blockers", R"(["no vertex"])"),
         R"(ok ["no vertex"])"},
        {"array of 20", read, array, whole},
        {"array of 19", read, positional(kStage, 19), whole},
        {"array of 12", read, positional(kStage, 12),
         "invalid length 16, expected struct GenericSerializedStageEvaluatorManifest with 20 elements @end"},
        {"null record", read, "null",
         "invalid type: null, expected struct GenericSerializedStageEvaluatorManifest at line 1 column 4"},
        {"fault inside the evaluator", unpositioned(read),
         with_member(kStage, "evaluator", with_member(kCompiled, "input_len", "-1")),
         "invalid value: integer `-1`, expected usize"},
    });
    auto list = json::read_json_with("[]", ev::read_serialized_stage_evaluator_list);
    // The list is dereferenced on the next line, so a failed read has to end the test here.
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
    // Column 4 is the last character of the four-letter null. An empty list is a valid value, but
    // null does not stand in for one.
    EXPECT_EQ(json::read_json_with("null", ev::read_serialized_stage_evaluator_list).error().to_string(),
              "invalid type: null, expected a sequence at line 1 column 4");
}

// Checks the set that holds the stages and the amplitude stage. The reader takes the layout text
// and the stage count as given, without comparing them with a known layout or with the length of
// the list.
TEST(StageEvaluatorRecords, StageEvaluatorArtifacts) {
    auto read = with(ev::read_stage_evaluator_artifacts_manifest);
    using A = ev::GenericStageEvaluatorArtifactsManifest;
    const std::string whole = read(artifacts());
    ASSERT_TRUE(whole.starts_with("ok ")) << whole;
    const std::string doc = artifacts();
    // The length in an array error is the zero-based position of the first missing value that has
    // no default, not the number of values supplied. With one value, position 1 (the capability
    // list) is defaulted and runtime_available at 2 fails, giving 2. With seven,
    // model_parameter_count at 7 is defaulted and real_valued_inputs at 8 fails, giving 8. With
    // twelve, the amplitude stage at 12 is missing, so the two numbers happen to agree.
    run_cases({
        {"null is absent", read, "null", "ok null"},
        {"defaults", read, without(doc, {"required_runtime_capabilities", "model_parameter_count"}), whole},
        {"message null is absent",
         member_of<A>(ev::read_stage_evaluator_artifacts_manifest, &A::runtime_unavailable_message), doc, "ok null"},
        {"availability null", unpositioned(read), with_member(doc, "runtime_available", "null"),
         "invalid type: null, expected a boolean"},
        {"stages with its own stage count", member_of<A>(ev::read_stage_evaluator_artifacts_manifest, &A::stages),
         artifacts("[" + kStage + "]"),
         "ok [" + read(kStage).substr(0, 0) +
             json::to_json(
                 json::to_value(*json::read_json_with(kStage, ev::read_serialized_stage_evaluator_manifest))) +
             "]"},
        {"any layout text reads", member_of<A>(ev::read_stage_evaluator_artifacts_manifest, &A::parameter_layout),
         with_member(doc, "parameter_layout", R"("x")"), R"(ok "x")"},
        {"stage key at the set level", unpositioned(read), with_member(doc, "stage_kind", R"("x")"),
         "unknown field `stage_kind`, expected one of `kind`, `required_runtime_capabilities`, `runtime_available`, "
         "`runtime_unavailable_message`, `parameter_count`, `value_parameter_count`, `momentum_parameter_count`, "
         "`model_parameter_count`, `real_valued_inputs`, `parameter_layout`, `stage_count`, `stages`, `amplitude_stage`"},
        {"array of 13", read, positional(doc), whole},
        {"array of 12", unpositioned(read), positional(doc, 12),
         "invalid length 12, expected struct GenericStageEvaluatorArtifactsManifest with 13 elements"},
        {"array of 1", unpositioned(read), positional(doc, 1),
         "invalid length 2, expected struct GenericStageEvaluatorArtifactsManifest with 13 elements"},
        {"array of 7", unpositioned(read), positional(doc, 7),
         "invalid length 8, expected struct GenericStageEvaluatorArtifactsManifest with 13 elements"},
        {"a text", read, R"("x")",
         "invalid type: string \"x\", expected struct GenericStageEvaluatorArtifactsManifest at line 1 column 3"},
    });
}

// Checks the evaluator for derived parameters, mainly how an output without an imaginary slot is
// read. The kind text and repeated input indices pass through unchanged.
TEST(StageEvaluatorRecords, ModelParameterEvaluator) {
    auto read = with(ev::read_model_parameter_evaluator_manifest);
    using M = ev::GenericModelParameterEvaluatorManifest;
    auto outputs = member_of<M>(ev::read_model_parameter_evaluator_manifest, &M::outputs);
    const std::string whole = read(kModelEvaluator);
    ASSERT_TRUE(whole.starts_with("ok ")) << whole;
    // The imaginary slot is left out on purpose: with_member() adds a key that is absent and
    // replaces one that is present, so the cases can start from this text and supply null, 0 or an
    // unknown key.
    const std::string output = R"({"runtime_name": "MW", "output_index": 0, "real_parameter_index": 2})";
    // A missing imaginary slot and a null one both read as null, while 0 stays 0 because it is a
    // real index. This leniency belongs to the object form: an output array of three values is
    // rejected with length 3 instead of gaining a null. The evaluator array of one value reports
    // length 2, since the capability list at position 1 is defaulted and the input indices at
    // position 2 are not.
    run_cases({
        {"null is absent", read, "null", "ok null"},
        {"no capability list", read, without(kModelEvaluator, {"required_runtime_capabilities"}), whole},
        {"imaginary slot missing", outputs, with_member(kModelEvaluator, "outputs", "[" + output + "]"),
         R"(ok [{"runtime_name":"MW","output_index":0,"real_parameter_index":2,"imag_parameter_index":null}])"},
        {"imaginary slot null", outputs,
         with_member(kModelEvaluator, "outputs", "[" + with_member(output, "imag_parameter_index", "null") + "]"),
         R"(ok [{"runtime_name":"MW","output_index":0,"real_parameter_index":2,"imag_parameter_index":null}])"},
        {"imaginary slot zero", outputs,
         with_member(kModelEvaluator, "outputs", "[" + with_member(output, "imag_parameter_index", "0") + "]"),
         R"(ok [{"runtime_name":"MW","output_index":0,"real_parameter_index":2,"imag_parameter_index":0}])"},
        {"no outputs", outputs, with_member(kModelEvaluator, "outputs", "[]"), "ok []"},
        {"outputs null", unpositioned(read), with_member(kModelEvaluator, "outputs", "null"),
         "invalid type: null, expected a sequence"},
        {"output with an unknown key", unpositioned(read),
         with_member(kModelEvaluator, "outputs", "[" + with_member(output, "name", R"("x")") + "]"),
         "unknown field `name`, expected one of `runtime_name`, `output_index`, `real_parameter_index`, "
         "`imag_parameter_index`"},
        {"output array of three", unpositioned(read), with_member(kModelEvaluator, "outputs", R"([["MW", 0, 2]])"),
         "invalid length 3, expected struct GenericDerivedParameterOutputManifest with 4 elements"},
        {"repeated inputs read", member_of<M>(ev::read_model_parameter_evaluator_manifest, &M::input_parameter_indices),
         with_member(kModelEvaluator, "input_parameter_indices", "[2, 2]"), "ok [2,2]"},
        {"any kind reads", member_of<M>(ev::read_model_parameter_evaluator_manifest, &M::kind),
         with_member(kModelEvaluator, "kind", R"("x")"), R"(ok "x")"},
        {"array of one", unpositioned(read), R"(["generic-model-parameter-evaluator"])",
         "invalid length 2, expected struct GenericModelParameterEvaluatorManifest with 5 elements"},
        {"array of five", read, positional(kModelEvaluator), whole},
    });
}

// Checks the arena record on its own, including number widths, key order and the nested bindings
// and leaves. Null reads as absent, but an empty object fails on schema_version, the first key in
// reader order.
TEST(StageEvaluatorRecords, CompiledPlaneArenaStage) {
    auto read = with(ev::read_compiled_plane_arena_stage_manifest);
    using S = ev::CompiledPlaneArenaStageManifest;
    const std::string whole = read(kArena);
    ASSERT_TRUE(whole.starts_with("ok ")) << whole;
    // Document order is requested so that the reversal below starts from the order written in
    // kArena. The result is dereferenced directly, which relies on the assertion above having
    // shown that this text parses.
    json::Value reversed_value =
        *json::parse_value_detailed(kArena, {json::ObjectOrder::Document, json::DuplicateKeys::Keep});
    {
        // A reference into reversed_value, so refilling the object changes the value that is
        // serialised in the reverse-order case.
        json::Object& object = *reversed_value.as_object();
        // The members are moved out before the same object is filled again; adding to a full
        // object would leave the old entries in front of the reversed ones.
        std::vector<json::Member> members = object.release_members();
        // Puts leaves first and schema_version last. The keys inside the bindings and the leaf
        // keep their order, as just the top level is reversed.
        std::reverse(members.begin(), members.end());
        for (json::Member& m : members) object.push_back(std::move(m.key), std::move(m.value));
    }
    auto inputs = member_of<S>(ev::read_compiled_plane_arena_stage_manifest, &S::input_bindings);
    auto outputs = member_of<S>(ev::read_compiled_plane_arena_stage_manifest, &S::output_bindings);
    auto leaves = member_of<S>(ev::read_compiled_plane_arena_stage_manifest, &S::leaves);
    // The full twelve-value array, from which the cases build one that is too long by replacing
    // the closing bracket with one more value.
    const std::string array = positional(kArena);
    // The width cases sit at the type limits: 4294967296 is one past the largest u32, and for a
    // leaf level 255 reads while 256 does not fit u8. A missing real_valued becomes false in both
    // object and array form, so five values suffice for an input binding, yet an explicit null is
    // an error. Eleven stage values fail with length 11 because leaves has no default. Thirteen
    // give "trailing characters" and not a length error, as the reader stops after its twelfth
    // element and then expects the closing bracket.
    run_cases({
        {"null is absent", read, "null", "ok null"},
        {"empty object", read, "{}", "missing field `schema_version` at line 1 column 2"},
        {"keys in reverse order", read, json::to_json(reversed_value), whole},
        {"unknown key", unpositioned(read), with_member(kArena, "version", "1"),
         "unknown field `version`, expected one of `schema_version`, `kind`, `application_abi`, "
         "`source_application_abi`, `element_layout`, `output_operation`, `output_factor`, `input_output_aliasing`, "
         "`output_output_aliasing`, `input_bindings`, `output_bindings`, `leaves`"},
        {"version beyond u32", unpositioned(read), with_member(kArena, "schema_version", "4294967296"),
         "invalid value: integer `4294967296`, expected u32"},
        {"negative version", unpositioned(read), with_member(kArena, "schema_version", "-1"),
         "invalid value: integer `-1`, expected u32"},
        {"fractional version", unpositioned(read), with_member(kArena, "schema_version", "1.5"),
         "invalid type: floating point `1.5`, expected u32"},
        {"leaf level beyond u8", unpositioned(read),
         with_member(kArena, "leaves", "[" + with_member(kLeaf, "optimization_level", "256") + "]"),
         "invalid value: integer `256`, expected u8"},
        {"leaf level 255 reads", member_of<S>(ev::read_compiled_plane_arena_stage_manifest, &S::leaves),
         with_member(kArena, "leaves", "[" + with_member(kLeaf, "optimization_level", "255") + "]"),
         "ok [" +
             json::to_json(json::to_value(
                 *json::read_json<ev::CompiledPlaneLeafManifest>(with_member(kLeaf, "optimization_level", "255")))) +
             "]"},
        {"factor as a number", unpositioned(read), with_member(kArena, "output_factor", "1"),
         "invalid type: integer `1`, expected a string"},
        {"binding without real_valued", inputs,
         with_member(kArena, "input_bindings", "[" + without(kInputBinding, {"real_valued"}) + "]"),
         R"(ok [{"parameter_index":0,"kind":"value","source_id":1,"component":2,"global_component":3,"real_valued":false}])"},
        {"binding of five elements", inputs, with_member(kArena, "input_bindings", R"([[0, "value", 1, 2, 3]])"),
         R"(ok [{"parameter_index":0,"kind":"value","source_id":1,"component":2,"global_component":3,"real_valued":false}])"},
        {"real_valued null", unpositioned(read),
         with_member(kArena, "input_bindings", "[" + with_member(kInputBinding, "real_valued", "null") + "]"),
         "invalid type: null, expected a boolean"},
        {"output binding out of order", unpositioned(read),
         with_member(kArena, "output_bindings", R"([["current", 0, 0]])"),
         "invalid type: string \"current\", expected usize"},
        {"output binding as an array", outputs, with_member(kArena, "output_bindings", R"([[0, "current", 0]])"),
         R"(ok [{"output_index":0,"arena":"current","component":0}])"},
        {"empty lists read", leaves,
         with_member(with_member(with_member(kArena, "leaves", "[]"), "input_bindings", "[]"), "output_bindings", "[]"),
         "ok []"},
        {"stage array of 11", unpositioned(read), positional(kArena, 11),
         "invalid length 11, expected struct CompiledPlaneArenaStageManifest with 12 elements"},
        {"stage array of 13", unpositioned(read), array.substr(0, array.size() - 1) + ", 1]", "trailing characters"},
        {"unknown texts read", member_of<S>(ev::read_compiled_plane_arena_stage_manifest, &S::element_layout),
         with_member(kArena, "element_layout", R"("planes")"), R"(ok "planes")"},
    });
}

}  // namespace
}  // namespace descriptor_test
