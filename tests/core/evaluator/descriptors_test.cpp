// Evaluator descriptors on their three reading roads, the plane and native
// direct applications inside them, and the stage and model-parameter records
// of the compiled lane that carry them.
#include <gtest/gtest.h>

#include "tests/core/evaluator/descriptor_documents.hpp"

namespace descriptor_test {
namespace {

// The end of the message for an unknown tag, shared by top-level descriptors and chunks. The order
// matters: where a tag may be an integer, 0 selects the first name and 1 the second, as the
// integer tag cases below show, so moving a name here has to go with the same move in the variant
// order.
const std::string kKinds =
    "expected one of `tarnex-application-evaluator`, `jit-symbolica-evaluator`, `compiled-complex-evaluator`, "
    "`chunked-symbolica-evaluator`";
// The sixteen members in declaration order, which is also the order of the array form and the
// order in which an absent member is reported. `kind` is not among them because the tag is
// consumed before the variant's own fields are matched.
const std::string kTarnexFields =
    "one of `runtime_capability`, `application_path`, `application_abi`, `input_len`, `output_len`, "
    "`element_layout`, `batch_layout`, `compiler_type`, `translation_mode`, `optimization_level`, `word_bits`, "
    "`endianness`, `required_defuns`, `plane_application`, `evaluator_state_path`, "
    "`evaluator_state_runtime_capability`";
// Eight names in the order the array form uses. The last one, `native_direct_application`, is the
// one an array may leave off, which is why seven values still read and six do not.
const std::string kCompiledFields =
    "one of `runtime_capability`, `function_name`, `input_len`, `output_len`, `library_path`, "
    "`evaluator_state_path`, `number_type`, `native_direct_application`";
// Twenty-one names, and the array cases below rely on that count. `compiler_type` stands before
// `simd`, which decides the name reported when both are absent.
const std::string kPlaneFields =
    "one of `application_path`, `application_abi`, `storage_abi`, `element_layout`, `descriptor_order`, "
    "`input_complex_count`, `output_complex_count`, `input_plane_count`, `output_plane_count`, `compiler_type`, "
    "`translation_mode`, `optimization_level`, `simd`, `complex`, `fast_math`, `fast_complex`, `compression`, "
    "`threading`, `direct_arena`, `source_digest`, `target`";
// Fourteen names, matched by the array cases of 13, 14 and 15 values. `target` is itself a record
// with its own two names, so a fault inside it is reported with that shorter list instead of this
// one.
const std::string kNativeFields =
    "one of `application_abi`, `function_name`, `source_path`, `library_path`, `target`, `evaluator_state_sha256`, "
    "`instruction_count`, `temporary_count`, `input_plane_count`, `scalar_input_count`, `output_plane_count`, "
    "`simd_lane_width`, `logical_stack_bytes`, `output_semantics`";

// The document with its "kind" member moved to the end.
std::string kind_last(std::string_view doc) {
    // Document order is asked for so that the append below really puts the tag last in the written
    // text. The parse result is dereferenced unchecked, so the argument must be a valid object
    // that has a `kind`.
    json::Value v = *json::parse_value_detailed(doc, {json::ObjectOrder::Document, json::DuplicateKeys::Keep});
    json::Object* o = v.as_object();
    // The value is copied out before the erase, because the pointer from `find` refers to the
    // member that is about to be removed.
    json::Value kind = *o->find("kind");
    o->erase("kind");
    o->push_back("kind", kind);
    return json::to_json(v);
}

// Builds the array form of a variant: the tag first, then the member values without their keys.
// `keep` limits the values after the tag, so keep = 5 gives six elements in all, while the
// reader's messages count only the five. The default is the largest size_t, which cuts nothing.
std::string tagged_array(std::string_view tag, std::string_view doc, std::size_t keep = static_cast<std::size_t>(-1)) {
    // The tag is taken out first, since it would otherwise appear a second time among the values
    // and shift those after it.
    const std::string body = positional(without(doc, {"kind"}), keep);
    // The brackets of the inner array are stripped before joining: for tag `t` and body `[1, 2]`,
    // substr(1, 4) gives `1, 2` and the result is `["t", 1, 2]`. An empty body is handled apart so
    // that no comma is left hanging after the tag.
    return "[\"" + std::string(tag) + "\"" + (body == "[]" ? "" : ", " + body.substr(1, body.size() - 2)) + "]";
}

// Pins how the variant is chosen before any member is looked at. A descriptor without a tag
// reports the absent `kind` even though its `runtime_capability` also has the wrong type, and the
// position of the tag among the members must not change the result.
TEST(EvaluatorDescriptor, TagAndForms) {
    // A successful read gives "ok " followed by the descriptor written back as JSON, so comparing
    // these strings compares all that was written back. The assertion stops the test here, because
    // an error text used as the expectation would make the rows below meaningless.
    const std::string tarnex = read_on(Road::Text, kTarnex);
    ASSERT_TRUE(tarnex.starts_with("ok ")) << tarnex;
    const std::string jit = read_on(Road::Text, kJit);
    ASSERT_TRUE(jit.starts_with("ok ")) << jit;
    // Both tags carry the same value, so the refusal comes from the repetition itself and not from
    // two variants in conflict.
    const std::string two_kinds =
        R"({"kind": "jit-symbolica-evaluator", "runtime_capability": "c", "kind": )"
        R"("jit-symbolica-evaluator", "input_len": 1, "output_len": 1, "evaluator_state_path": "s"})";
    // Shared by the inputs that are neither an object nor an array. The empty array is not one of
    // them: it has a possible shape but no first element to serve as tag, so it reports the absent
    // `kind`.
    const std::string not_a_descriptor = ", expected internally tagged enum EvaluatorManifest";
    // A row's third entry is the expected result, and the optional entries after it replace it on
    // a single road. The last of them covers the road that takes an integer tag as a variant
    // index. There 0 selects the Tarnex variant, so the JIT document, which does have
    // `runtime_capability`, fails at the next field, `application_path`; 4 is the first index out
    // of range. A negative tag is refused as a type on every road, so it needs no exception.
    run_road_cases({
        {"all sixteen fields", kTarnex, tarnex},
        {"kind written last", kind_last(kTarnex), tarnex},
        {"kind in the middle",
         with_member(without(kTarnex, {"kind"}), "required_defuns", "[]")
             .insert(1, R"("kind": "tarnex-application-evaluator", )"),
         tarnex},
        {"case of the tag", with_member(kTarnex, "kind", R"("Tarnex-application-evaluator")"),
         "unknown variant `Tarnex-application-evaluator`, " + kKinds},
        {"shortened tag", with_member(kTarnex, "kind", R"("tarnex-application")"),
         "unknown variant `tarnex-application`, " + kKinds},
        {"no tag, wrong member type", R"({"runtime_capability": 5})", "missing field `kind`"},
        {"two tags", two_kinds, "duplicate field `kind`", std::nullopt,
         // A parsed value keeps the last "kind" only.
         "ok " + json::to_json(json::to_value(ev::EvaluatorManifest(ev::Jit{"c", 1, 1, "s"})))},
        {"field of another variant", with_member(kJit, "batch_layout", R"("row-major")"),
         "unknown field `batch_layout`, expected one of `runtime_capability`, `input_len`, `output_len`, "
         "`evaluator_state_path`"},
        {"integer tag", with_member(kJit, "kind", "0"), "invalid type: integer `0`, expected variant identifier",
         std::nullopt, std::nullopt, "missing field `application_path`"},
        {"integer tag out of range", with_member(kJit, "kind", "4"),
         "invalid type: integer `4`, expected variant identifier", std::nullopt, std::nullopt,
         "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"negative tag", with_member(kJit, "kind", "-1"), "invalid type: integer `-1`, expected variant identifier"},
        {"empty array", "[]", "missing field `kind`"},
        {"array form", tagged_array("jit-symbolica-evaluator", kJit), jit},
        {"null", "null", "invalid type: null" + not_a_descriptor},
        {"boolean", "true", "invalid type: boolean `true`" + not_a_descriptor},
        {"number", "3", "invalid type: integer `3`" + not_a_descriptor},
        {"string", R"("x")", "invalid type: string \"x\"" + not_a_descriptor},
    });
}

// Covers each kind of member once: optional, required, integer, text and list. The array rows then
// show which trailing places may be left out.
TEST(EvaluatorDescriptor, TarnexApplicationFields) {
    const std::string tarnex = read_on(Road::Text, kTarnex);
    // The descriptor with its three optional members absent. It is the expectation for the row
    // that writes all three as null, so absent and null have to give the same result.
    const std::string bare =
        read_on(Road::Text,
                without(kTarnex, {"plane_application", "evaluator_state_path", "evaluator_state_runtime_capability"}));
    ASSERT_TRUE(bare.starts_with("ok ")) << bare;
    // Also the base of the seventeen-value row, which drops the closing bracket and appends a
    // null. A surplus value is refused even when it is null.
    const std::string array = tagged_array("tarnex-application-evaluator", kTarnex);
    // The length reported is the index of the first place that cannot be left out, not always the
    // number of values given. With 13 values, `plane_application` at index 13 is passed over and
    // `evaluator_state_path` at index 14 is demanded, hence 14. When two members are absent, the
    // declaration order decides: `batch_layout` is named before `word_bits`. A length of 4.0 is
    // refused although its value is whole, and 256 is one more than a u8 can hold.
    run_road_cases({
        {"optional members absent", without(kTarnex, {"plane_application", "evaluator_state_path"}),
         read_on(Road::Text,
                 with_member(with_member(kTarnex, "plane_application", "null"), "evaluator_state_path", "null"))},
        {"optional members null",
         with_member(with_member(with_member(kTarnex, "plane_application", "null"), "evaluator_state_path", "null"),
                     "evaluator_state_runtime_capability", "null"),
         bare},
        {"without required_defuns", without(kTarnex, {"required_defuns"}), "missing field `required_defuns`"},
        {"first missing in declaration order", without(kTarnex, {"word_bits", "batch_layout"}),
         "missing field `batch_layout`"},
        {"negative length", with_member(kTarnex, "input_len", "-1"), "invalid value: integer `-1`, expected usize"},
        {"fractional length", with_member(kTarnex, "input_len", "4.0"),
         "invalid type: floating point `4.0`, expected usize"},
        {"length as text", with_member(kTarnex, "input_len", R"("4")"), "invalid type: string \"4\", expected usize"},
        {"zero length reads", with_member(kTarnex, "input_len", "0"),
         read_on(Road::Text, with_member(kTarnex, "input_len", "0"))},
        {"word bits beyond u8", with_member(kTarnex, "word_bits", "256"), "invalid value: integer `256`, expected u8"},
        {"defun that is no text", with_member(kTarnex, "required_defuns", R"(["f", 1])"),
         "invalid type: integer `1`, expected a string"},
        {"null defuns", with_member(kTarnex, "required_defuns", "null"), "invalid type: null, expected a sequence"},
        {"wrapper member", with_member(kTarnex, "label", R"("k0")"),
         "unknown field `label`, expected " + kTarnexFields},
        {"array of sixteen", array, tarnex},
        {"array of fifteen", tagged_array("tarnex-application-evaluator", kTarnex, 15),
         "invalid length 15, expected struct variant EvaluatorManifest::TarnexApplication with 16 elements"},
        {"array of thirteen", tagged_array("tarnex-application-evaluator", kTarnex, 13),
         "invalid length 14, expected struct variant EvaluatorManifest::TarnexApplication with 16 elements"},
        {"array of five", tagged_array("tarnex-application-evaluator", kTarnex, 5),
         "invalid length 5, expected struct variant EvaluatorManifest::TarnexApplication with 16 elements"},
        {"array of seventeen", array.substr(0, array.size() - 1) + ", null]",
         "invalid length 17, expected 16 elements in sequence"},
    });
    // A key repeated in the text reaches the reader only on the text road.
    const std::string twice =
        with_member(kTarnex, "batch_layout", R"("row-major")").insert(1, R"("batch_layout": "row-major", )");
    // The extra key is inserted directly after the opening brace, so the text holds it twice with
    // equal values. The text reader still refuses it, because repetition is a fault whatever the
    // values are.
    EXPECT_EQ(message_only(read_on(Road::Text, twice)), "duplicate field `batch_layout`");
    // Parsing has already reduced the two entries to one, so the reader sees an ordinary
    // descriptor and must give exactly the baseline.
    EXPECT_EQ(read_on(Road::Parsed, twice), tarnex);
}

// Compares the complete text of the errors, position included. The other tests pass the result
// through message_only or compare across roads, so a change in where the reader stands shows up
// here.
TEST(EvaluatorDescriptor, TextRoadPositions) {
    // A fault in a member is found after the descriptor is buffered: the
    // position is where the reader stands, at the end of the descriptor.
    const std::string doc = with_member(kJit, "input_len", "-1");
    // The document is a single line and columns count from 1, so its size is the column of the
    // closing brace.
    EXPECT_EQ(read_on(Road::Text, doc),
              "invalid value: integer `-1`, expected usize at line 1 column " + std::to_string(doc.size()));
    // Unlike a member fault, a bad tag is reported as soon as it has been read: column 14 is the
    // closing quote of "jit", well before the end of the descriptor.
    EXPECT_EQ(read_on(Road::Text, R"({"kind": "jit", "input_len": 1})"),
              "unknown variant `jit`, " + kKinds + " at line 1 column 14");
    // A syntax error comes first, wherever the tag is.
    EXPECT_EQ(read_on(Road::Text, R"({"runtime_capability": 5,})"), "trailing comma at line 1 column 26");
}

// Covers the compiled, JIT and chunked variants, including descriptors nested in the chunk list.
// Nested ones go through the same tag and field checks but are more lenient about integer tags.
TEST(EvaluatorDescriptor, SymbolicaVariants) {
    // The baseline has no state path. Rows that spell the path as null, by name or by place, must
    // come out equal to it.
    const std::string compiled = read_on(Road::Text, kCompiled);
    ASSERT_TRUE(compiled.starts_with("ok ")) << compiled;
    const std::string eight =
        tagged_array("compiled-complex-evaluator",
                     with_member(with_member(without(kCompiled, {"number_type"}), "evaluator_state_path", "null"),
                                 "number_type", R"("complex")"));
    // Array order: capability, function, lengths, library, state, number type, direct application.
    const std::string array8 =
        R"(["compiled-complex-evaluator", "symbolica.compiled-cpp.complex-f64.v1", "kernel0", 6, 4, "lib/k0.so", null, "complex", null])";
    // Leaves off the direct application. That place may be absent from the array as well as null,
    // so this gives the same result as the array of eight.
    const std::string array7 =
        R"(["compiled-complex-evaluator", "symbolica.compiled-cpp.complex-f64.v1", "kernel0", 6, 4, "lib/k0.so", null, "complex"])";
    // Ends before the number type, which is required. The null state path before it still counts
    // as a value, so the reported length is 6.
    const std::string array6 =
        R"(["compiled-complex-evaluator", "symbolica.compiled-cpp.complex-f64.v1", "kernel0", 6, 4, "lib/k0.so", null])";
    (void)eight;
    // Inside `chunks` an integer tag is accepted on every road, whereas at the top level only one
    // road accepts it: 1 gives the JIT variant and 4 is out of range. A null state path is fine
    // for the compiled variant but refused for the JIT one, where the path is a required string.
    // The spelling of the number type is not checked while reading, so `Complex` passes.
    run_road_cases({
        {"six required members", kCompiled, compiled},
        {"state path null", with_member(kCompiled, "evaluator_state_path", "null"), compiled},
        {"array of eight", array8, compiled},
        {"array of seven", array7, compiled},
        {"array of six", array6,
         "invalid length 6, expected struct variant EvaluatorManifest::CompiledComplex with 8 elements"},
        {"negative length", with_member(kCompiled, "input_len", "-1"), "invalid value: integer `-1`, expected usize"},
        {"fractional length", with_member(kCompiled, "input_len", "3.0"),
         "invalid type: floating point `3.0`, expected usize"},
        {"other number type reads", with_member(kCompiled, "number_type", R"("Complex")"),
         read_on(Road::Text, with_member(kCompiled, "number_type", R"("Complex")"))},
        {"member of another variant", with_member(kCompiled, "application_path", R"("a")"),
         "unknown field `application_path`, expected " + kCompiledFields},
        {"jit state path null", with_member(kJit, "evaluator_state_path", "null"),
         "invalid type: null, expected a string"},
        {"chunks as a map", chunked("[]", "{}"), "invalid type: map, expected a sequence"},
        {"chunks null", chunked("[]", "null"), "invalid type: null, expected a sequence"},
        {"empty chunks", chunked("[]", "[]"), read_on(Road::Text, chunked("[]", "[]"))},
        {"second chunk with an unknown tag", chunked("[]", "[" + kJit + R"(, {"kind": "x"}])"),
         "unknown variant `x`, " + kKinds},
        {"integer tags inside chunks", chunked("[]", "[" + with_member(kJit, "kind", "1") + "]"),
         read_on(Road::Text, chunked("[]", "[" + kJit + "]"))},
        {"chunk tag out of range", chunked("[]", "[" + with_member(kJit, "kind", "4") + "]"),
         "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"chunk maps", chunked("[]", "[]", R"(, "input_len": 5, "chunk_input_indices": [[0, 4], [1, 2, 3]])"),
         read_on(Road::Text, chunked("[]", "[]", R"(, "input_len": 5, "chunk_input_indices": [[0, 4], [1, 2, 3]])"))},
        {"chunk map entry not an integer", chunked("[]", "[]", R"(, "chunk_input_indices": [[0, -4]])"),
         "invalid value: integer `-4`, expected usize"},
    });
    const std::string nested = read_on(Road::Text, chunked("[]", "[" + kJit + "]"));
    // The integer tag row above takes its expectation from reading this same document, so it shows
    // only that both spellings agree. This line adds that the document really reads.
    EXPECT_TRUE(nested.starts_with("ok ")) << nested;
}

// Runs each plane record twice over: inside a Tarnex descriptor on every road, and alone through
// the reader that takes a parsed value. Both ways should give the same verdict, apart from the two
// rows that state an exception.
TEST(EvaluatorDescriptor, PlaneApplication) {
    auto in_descriptor = [](std::string_view plane) { return with_member(kTarnex, "plane_application", plane); };
    // Bypasses the descriptor, so a fault here comes from the plane record reader alone. Text that
    // does not parse gives a fixed word that no row expects, which keeps a broken test document
    // from passing as a reader error.
    auto value_road = [](std::string_view plane) -> std::string {
        auto v = json::parse_value_detailed(plane);
        if (!v) return "unparsable";
        auto r = ev::read_tarnex_plane_application_value(*v);
        return r ? "ok " + json::to_json(json::to_value(*r)) : r.error().to_string();
    };
    const std::string plane = value_road(kPlane);
    ASSERT_TRUE(plane.starts_with("ok ")) << plane;
    // The optional entry always applies to the direct read. On the parsed road it applies to the
    // row with two faults only, because there the order of keys is what differs.
    struct Row {
        const char* label;
        std::string plane;
        std::string expected;  // on every road; "ok" when it reads
        std::optional<std::string> value_road_expected = std::nullopt;
    };
    const std::string array21 = positional(kPlane);
    // These rows separate what reading checks from what it leaves alone. An optimization level of
    // 7 fits a u8 and reads, as does a target that is null or text, while 256 does not fit. A
    // count written as 2e0 is a floating point number and is reported in its normalized form, 2.0.
    // With both `simd` and `compiler_type` absent, the one declared first is named.
    const Row rows[] = {
        {"all fields", kPlane, "ok"},
        {"array of 21", array21, "ok"},
        {"without compiler_type", without(kPlane, {"compiler_type"}), "missing field `compiler_type`"},
        {"without simd and compiler_type", without(kPlane, {"simd", "compiler_type"}), "missing field `compiler_type`"},
        {"field of another record", with_member(kPlane, "batch_layout", R"("row-major")"),
         "unknown field `batch_layout`, expected " + kPlaneFields},
        {"level beyond u8", with_member(kPlane, "optimization_level", "256"),
         "invalid value: integer `256`, expected u8"},
        {"level 7 reads", with_member(kPlane, "optimization_level", "7"), "ok"},
        {"negative count", with_member(kPlane, "input_complex_count", "-1"),
         "invalid value: integer `-1`, expected usize"},
        {"fractional count", with_member(kPlane, "input_complex_count", "2.0"),
         "invalid type: floating point `2.0`, expected usize"},
        {"exponent count", with_member(kPlane, "input_complex_count", "2e0"),
         "invalid type: floating point `2.0`, expected usize"},
        {"flag as integer", with_member(kPlane, "simd", "1"), "invalid type: integer `1`, expected a boolean"},
        {"target null reads", with_member(kPlane, "target", "null"), "ok"},
        {"target text reads", with_member(kPlane, "target", R"("x86_64")"), "ok"},
        {"array of 20", positional(kPlane, 20),
         "invalid length 20, expected struct TarnexPlaneApplicationManifest with 21 elements"},
        {"array of 22", array21.substr(0, array21.size() - 1) + ", 1]",
         "invalid length 22, expected 21 elements in sequence", "invalid length 22, expected fewer elements in array"},
        // In a parsed value the smaller key's fault is met first.
        {"two faults", with_member(kPlane, "simd", "1").insert(1, R"("zzz": 1, )"),
         "unknown field `zzz`, expected " + kPlaneFields, "invalid type: integer `1`, expected a boolean"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string descriptor = in_descriptor(row.plane);
        for (Road road : kRoads) {
            SCOPED_TRACE(road_name(road));
            // The text road adds a line and column to its errors. They are taken off here so that
            // one expected message can serve all roads.
            std::string got = message_only(read_on(road, descriptor));
            std::string want = row.expected;
            // With 22 values the parsed road still reports the sequence wording, since the record
            // sits inside a descriptor there, so that row keeps its general expectation. For two
            // faults, parsed keys come in sorted order and `simd` is met before `zzz`, while the
            // text has `zzz` first. Building a std::string makes this a comparison of text and not
            // of pointers.
            if (road == Road::Parsed && row.value_road_expected && row.label == std::string("two faults"))
                want = *row.value_road_expected;
            if (want == "ok") EXPECT_TRUE(got.starts_with("ok ")) << got;
            else EXPECT_EQ(got, want);
        }
        const std::string direct = value_road(row.plane);
        // Falls back to the common expectation, so a row needs a second message only where the
        // direct read words the fault differently.
        const std::string want = row.value_road_expected.value_or(row.expected);
        if (want == "ok") EXPECT_TRUE(direct.starts_with("ok ")) << direct;
        else EXPECT_EQ(direct, want);
    }
    // The compiled lane sees a repeated key; a pack's parsed value keeps one.
    const std::string twice = in_descriptor(std::string(kPlane).insert(1, R"("simd": true, )"));
    // The record already has `simd`, so the inserted member is a second one. The check reaches
    // into the nested record and is not limited to the descriptor's own keys.
    EXPECT_EQ(message_only(read_on(Road::Text, twice)), "duplicate field `simd`");
    EXPECT_TRUE(read_on(Road::Parsed, twice).starts_with("ok "));
}

// Does for the native record what the previous test does for the plane record, but only within a
// compiled descriptor. No row needs an exception for a single road.
TEST(EvaluatorDescriptor, NativeDirectApplication) {
    auto in_descriptor = [](std::string_view app) { return with_member(kCompiled, "native_direct_application", app); };
    const std::string array14 = positional(kNativeDirect);
    // The nested target may be an object or an array of triple and features. Both of its members
    // are required and no others are allowed. An unsorted feature list and a zero instruction
    // count are accepted at this stage, so code that needs an order or a positive count cannot
    // rely on reading to ensure it. 4294967296 is 2^32, one more than a u32 can hold.
    const struct {
        const char* label;
        std::string app;
        std::string expected;
    } rows[] = {
        {"all fields", kNativeDirect, "ok"},
        {"array of 14", array14, "ok"},
        {"count beyond u32", with_member(kNativeDirect, "instruction_count", "4294967296"),
         "invalid value: integer `4294967296`, expected u32"},
        {"zero count reads", with_member(kNativeDirect, "instruction_count", "0"), "ok"},
        {"target array", with_member(kNativeDirect, "target", R"(["x86_64-unknown-linux-gnu", []])"), "ok"},
        {"target without features", with_member(kNativeDirect, "target", R"({"triple": "x86_64-unknown-linux-gnu"})"),
         "missing field `cpu_features`"},
        {"target extra key",
         with_member(kNativeDirect, "target", R"({"triple": "t", "cpu_features": [], "portable": true})"),
         "unknown field `portable`, expected `triple` or `cpu_features`"},
        {"target text", with_member(kNativeDirect, "target", R"("t")"),
         "invalid type: string \"t\", expected struct NativeCompiledDirectTargetManifest"},
        {"unsorted features read",
         with_member(kNativeDirect, "target", R"({"triple": "t", "cpu_features": ["avx2", "avx"]})"), "ok"},
        {"array of 13", positional(kNativeDirect, 13),
         "invalid length 13, expected struct NativeCompiledDirectApplicationManifest with 14 elements"},
        {"array of 15", array14.substr(0, array14.size() - 1) + ", 1]",
         "invalid length 15, expected 14 elements in sequence"},
        {"unknown key", with_member(kNativeDirect, "abi", R"("x")"), "unknown field `abi`, expected " + kNativeFields},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        for (Road road : kRoads) {
            SCOPED_TRACE(road_name(road));
            // The record is wrapped in the compiled descriptor first, so its faults must come out
            // through the outer reader with their wording unchanged.
            const std::string got = message_only(read_on(road, in_descriptor(row.app)));
            if (row.expected == "ok") EXPECT_TRUE(got.starts_with("ok ")) << got;
            else EXPECT_EQ(got, row.expected);
        }
    }
    // Inserts a second `library_path` ahead of the record's own, to show that the nested record is
    // checked for repeated keys on the text road while the parsed road has just one left.
    const std::string twice = in_descriptor(std::string(kNativeDirect).insert(1, R"("library_path": "lib/k0.so", )"));
    EXPECT_EQ(message_only(read_on(Road::Text, twice)), "duplicate field `library_path`");
    EXPECT_TRUE(read_on(Road::Parsed, twice).starts_with("ok "));
}

}  // namespace
}  // namespace descriptor_test
