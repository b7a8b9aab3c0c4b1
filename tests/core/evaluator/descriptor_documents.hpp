// Small valid evaluator descriptors and the runner that reads one document
// on each of the three reading roads (JSON text, parsed value, buffered
// child list) and turns the result into one comparable line.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/evaluator/descriptors.hpp"
#include "core/json/json.hpp"
#include "tests/core/engine/generic_plan/plan_test_support.hpp"

namespace descriptor_test {

namespace json = corvesta::json;
namespace ev = corvesta::evaluator;
using plan_test::message_only;
using plan_test::positional;
using plan_test::with_member;
using plan_test::without;

// Has 64 hexadecimal digits, the length of a SHA-256 digest. The documents below paste it in while
// they are initialised, so it has to stay defined above them; the same holds for kPlane, which
// kTarnex embeds.
inline const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The plane counts are twice the complex counts, 3 to 6 and 2 to 4, one plane each for real and
// imaginary parts. A test that edits one of the numbers has to keep this in mind if the rest
// should stay consistent.
inline const std::string kPlane =
    R"({"application_path": "plane/k0.tnx", "application_abi": "pyvorantel-tarnex-plane-application-v2",)"
    R"( "storage_abi": "tarnex-application-storage-v3", "element_layout": "split-complex-plane-major",)"
    R"( "descriptor_order": "inputs-re-im-then-outputs-re-im", "input_complex_count": 3, "output_complex_count": 2,)"
    R"( "input_plane_count": 6, "output_plane_count": 4, "compiler_type": "native",)"
    R"( "translation_mode": "symbolica-structured-instructions", "optimization_level": 2, "simd": true,)"
    R"( "complex": true, "fast_math": true, "fast_complex": false, "compression": true, "threading": false,)"
    R"( "direct_arena": true, "source_digest": ")" +
    kDigest + R"(", "target": {"word_bits": 64, "endianness": "little"}})";

// The sixteen fields of a JIT application descriptor (kind first).
inline const std::string kTarnex =
    R"({"kind": "tarnex-application-evaluator", "runtime_capability": "tarnex.application.complex-f64.v1",)"
    R"( "application_path": "apps/k0.tnx", "application_abi": "tarnex-application-storage-v3", "input_len": 3,)"
    R"( "output_len": 2, "element_layout": "complex-f64", "batch_layout": "row-major", "compiler_type": "native",)"
    R"( "translation_mode": "indirect", "optimization_level": 2, "word_bits": 64, "endianness": "little",)"
    R"( "required_defuns": [], "plane_application": )" +
    kPlane + R"(, "evaluator_state_path": "state/k0.bin", "evaluator_state_runtime_capability": null})";

inline const std::string kNativeDirect =
    R"({"application_abi": "pyvorantel-native-compiled-direct-application-v1", "function_name": "kernel0",)"
    R"( "source_path": "src/k0.cpp", "library_path": "lib/k0.so",)"
    R"( "target": {"triple": "x86_64-unknown-linux-gnu", "cpu_features": []}, "evaluator_state_sha256": ")" +
    kDigest +
    R"(", "instruction_count": 12, "temporary_count": 3, "input_plane_count": 6, "scalar_input_count": 0,)"
    R"( "output_plane_count": 8, "simd_lane_width": 4, "logical_stack_bytes": 448,)"
    R"( "output_semantics": "factor-free-overwrite"})";

// A compiled complex descriptor with its six required members.
inline const std::string kCompiled =
    R"({"kind": "compiled-complex-evaluator", "runtime_capability": "symbolica.compiled-cpp.complex-f64.v1",)"
    R"( "function_name": "kernel0", "input_len": 6, "output_len": 4, "library_path": "lib/k0.so",)"
    R"( "number_type": "complex"})";

inline const std::string kJit =
    R"({"kind": "jit-symbolica-evaluator", "runtime_capability": "symbolica.legacy-jit-container.complex-f64.v1",)"
    R"( "input_len": 4, "output_len": 1, "evaluator_state_path": "state/jit.bin"})";

// A compiled leaf of the given lengths.
inline std::string compiled_leaf(int input_len, int output_len,
                                 std::string_view capability = "symbolica.compiled-cpp.complex-f64.v1") {
    // The capability is pasted in without JSON escaping, so quotes or backslashes in it would
    // break the document. It is copied into a std::string first because + does not join a string
    // with a string_view. Lengths are signed ints and are printed as given, so a negative one can
    // be put into the text.
    return R"({"kind": "compiled-complex-evaluator", "runtime_capability": ")" + std::string(capability) +
           R"(", "function_name": "f", "input_len": )" + std::to_string(input_len) + R"(, "output_len": )" +
           std::to_string(output_len) + R"(, "library_path": "lib/f.so", "number_type": "complex"})";
}

// The arguments are raw JSON: capabilities and chunks bring their own brackets, and extra must
// begin with a comma, as in , "input_len": 6, because it follows directly on a finished member.
inline std::string chunked(std::string_view capabilities, std::string_view chunks, std::string_view extra = "") {
    return R"({"kind": "chunked-symbolica-evaluator", "required_runtime_capabilities": )" + std::string(capabilities) +
           std::string(extra) + R"(, "chunks": )" + std::string(chunks) + "}";
}

enum class Road { Text, Parsed, List };
// Another road has to be added here to be run at all, and in road_name too, where everything other
// than Text and Parsed is called "list".
inline constexpr Road kRoads[] = {Road::Text, Road::Parsed, Road::List};
inline const char* road_name(Road r) { return r == Road::Text ? "text" : r == Road::Parsed ? "parsed" : "list"; }

// "ok " and the compact JSON of the descriptor read, or the error text (on
// the text road with its position).
inline std::string read_on(Road road, std::string_view doc) {
    // Success is printed by turning the descriptor back into JSON, so a field that is misread or
    // lost shows as a text difference. The "ok " in front keeps a success from being taken for an
    // error text.
    auto show = [](const ev::EvaluatorManifest& m) { return "ok " + json::to_json(json::to_value(m)); };
    if (road == Road::Text) {
        auto r = json::read_json_with(doc, ev::read_evaluator_manifest_json);
        return r ? show(*r) : r.error().to_string();
    }
    if (road == Road::Parsed) {
        // Syntax errors arise in a separate step on this road and get the prefix "unparsable: ",
        // which sets them apart from refusals by the descriptor reader. The parsed value is then
        // moved into the reader and must not be used afterwards.
        auto v = json::parse_value_detailed(doc);
        if (!v) return "unparsable: " + v.error().to_string();
        auto r = ev::read_evaluator_manifest_content(std::move(*v));
        return r ? show(*r) : r.error().to_string();
    }
    // The document becomes the single element of an array, since this reader takes a list of
    // children. Document order and repeated keys are kept, so a duplicate member gets as far as
    // the descriptor reader instead of being settled by the parser.
    auto v = json::parse_value_detailed("[" + std::string(doc) + "]",
                                        json::ParseOptions{json::ObjectOrder::Document, json::DuplicateKeys::Keep});
    if (!v) return "unparsable: " + v.error().to_string();
    auto r = ev::read_evaluator_manifest_list(*v);
    if (!r) return r.error().to_string();
    // Text holding two values separated by a comma would become two children inside the added
    // brackets; this check reports that instead of showing just the first.
    if (r->size() != 1) return "wrong child count";
    return show(r->front());
}

// One document and what each road gives. `expected` is the text without a
// position on every road (the text road's position is compared only where
// `text` is given); `parsed` and `list` override the other roads.
struct RoadCase {
    // The label goes into the failure trace together with the road name, so a failing case can be
    // found without comparing documents.
    const char* label;
    std::string doc;
    std::string expected;
    std::optional<std::string> text = std::nullopt;
    std::optional<std::string> parsed = std::nullopt;
    std::optional<std::string> list = std::nullopt;
};

// Every document is read on all three roads, and a mismatch on one does not stop the others
// because the checks are EXPECT. Results are compared as whole strings, successes and errors
// alike.
inline void run_road_cases(std::initializer_list<RoadCase> cases) {
    for (const RoadCase& c : cases) {
        for (Road road : kRoads) {
            SCOPED_TRACE(std::string(c.label) + " on the " + road_name(road) + " road");
            std::string got = read_on(road, c.doc);
            if (road == Road::Text) {
                // Without a given text the position is stripped from the result, so one expected
                // message can serve all roads. The unbraced else belongs to this if, because the
                // EXPECT macros are built to leave no open if behind.
                if (c.text) EXPECT_EQ(got, *c.text) << c.doc;
                else EXPECT_EQ(message_only(got), c.expected) << c.doc;
            } else {
                // These two roads are compared without stripping anything, so expected must not
                // contain a position. An override replaces the expectation for its own road alone:
                // a case that sets just parsed still compares the list road with expected.
                const std::optional<std::string>& over = road == Road::Parsed ? c.parsed : c.list;
                EXPECT_EQ(got, over.value_or(c.expected)) << c.doc;
            }
        }
    }
}

}  // namespace descriptor_test
