// Capabilities and shapes of descriptor trees, the plane-application and
// native direct-application checks, the supported capability identifiers,
// the small runtime checks and the confinement of descriptor payload paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/evaluator/evaluator_payloads.hpp"
#include "core/evaluator/payload_paths.hpp"
#include "core/evaluator/runtime_capabilities.hpp"
#include "core/evaluator/runtime_checks.hpp"
#include "core/evaluator/serialized_tree.hpp"
#include "core/evaluator/tarnex_plane.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/digest_checks.hpp"
#include "tests/core/evaluator/descriptor_documents.hpp"
#include "tests/core/qelbin/qelbin_test_support.hpp"
#include "tests/support/outcome_text.hpp"

namespace descriptor_test {
namespace {

using corvesta::CorvestaError;
using corvesta::CorvestaErrorKind;
using corvesta::Status;
using corvesta::test_support::outcome;

// A failed read is reported with the document and yields a default manifest, because the fatal
// ASSERT macros cannot be used in a function that returns a value. The calling test goes on, so a
// later mismatch may only follow from this first failure.
ev::EvaluatorManifest tree(std::string_view doc) {
    auto r = json::read_json_with(doc, ev::read_evaluator_manifest_json);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string()) << doc;
    return r ? std::move(*r) : ev::EvaluatorManifest();
}

// Puts success and failure into one string, so a table row needs a single expected column: either
// "(inputs, outputs)" or the error's kind and message.
std::string shape_of(std::string_view doc) {
    auto r = ev::serialized_evaluator_shape(tree(doc));
    if (!r) return outcome(r);
    return "(" + std::to_string(r->input_len) + ", " + std::to_string(r->output_len) + ")";
}

// Joins the identifiers with single blanks in the order returned. An empty result gives an empty
// string, which is what the row without chunks expects.
std::string capabilities_of(std::string_view doc) {
    auto r = ev::evaluator_runtime_capabilities(tree(doc));
    if (!r) return outcome(r);
    std::string out;
    for (const std::string& c : *r) out += (out.empty() ? "" : " ") + c;
    return out;
}

// The bare identifier is what a result contains; the list form below is JSON source for a chunked
// descriptor's declared capabilities. They must name the same identifier.
const std::string kCpp = "symbolica.compiled-cpp.complex-f64.v1";
const std::string kCppList = R"(["symbolica.compiled-cpp.complex-f64.v1"])";

// A leaf yields its own identifier, while a chunked node yields its declared list after comparison
// with the set of its children's identifiers. Two C++ children therefore match a list with one
// entry, and a list naming it twice is refused. The error prints the declared list in square
// brackets and the child set in braces.
TEST(EvaluatorTree, Capabilities) {
    const struct {
        const char* label;
        std::string doc;
        std::string expected;
    } rows[] = {
        {"compiled cpp leaf", compiled_leaf(2, 1), kCpp},
        {"compiled asm leaf", compiled_leaf(2, 1, "symbolica.compiled-asm.complex-f64.v1"),
         "symbolica.compiled-asm.complex-f64.v1"},
        {"compiled leaf declaring the JIT capability", compiled_leaf(2, 1, "tarnex.application.complex-f64.v1"),
         "Compatibility: evaluator declares runtime capability \"tarnex.application.complex-f64.v1\", expected one of "
         "[\"symbolica.compiled-cpp.complex-f64.v1\", \"symbolica.compiled-asm.complex-f64.v1\"]"},
        {"JIT application", kTarnex, "tarnex.application.complex-f64.v1"},
        {"legacy JIT leaf", kJit, "symbolica.legacy-jit-container.complex-f64.v1"},
        {"chunked, capability once", chunked(kCppList, "[" + compiled_leaf(2, 1) + ", " + compiled_leaf(2, 1) + "]"),
         kCpp},
        {"chunked, capability twice",
         chunked(R"(["symbolica.compiled-cpp.complex-f64.v1", "symbolica.compiled-cpp.complex-f64.v1"])",
                 "[" + compiled_leaf(2, 1) + ", " + compiled_leaf(2, 1) + "]"),
         "Integrity: chunked evaluator capabilities [\"symbolica.compiled-cpp.complex-f64.v1\", "
         "\"symbolica.compiled-cpp.complex-f64.v1\"] do not match child capabilities "
         "{\"symbolica.compiled-cpp.complex-f64.v1\"}"},
        {"chunked, missing one", chunked(kCppList, "[" + compiled_leaf(2, 1) + ", " + kJit + "]"),
         "Integrity: chunked evaluator capabilities [\"symbolica.compiled-cpp.complex-f64.v1\"] do not match child "
         "capabilities {\"symbolica.compiled-cpp.complex-f64.v1\", \"symbolica.legacy-jit-container.complex-f64.v1\"}"},
        {"no chunks, no capabilities", chunked("[]", "[]"), ""},
        {"nested chunk contributes its list",
         chunked(kCppList, "[" + chunked(kCppList, "[" + compiled_leaf(2, 1) + "]") + "]"), kCpp},
    };
    // Each document goes through the reader first, so the errors expected here come from the
    // capability fold and not from JSON reading.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(capabilities_of(row.doc), row.expected);
    }
    // Having a capability and being able to run it are separate questions. The legacy JIT leaf
    // yields its identifier without error in the table above, yet this check refuses the same
    // descriptor because the identifier is not in the supported list.
    EXPECT_EQ(outcome(ev::check_evaluator_runtime_capability(tree(kTarnex))), "ok");
    EXPECT_EQ(outcome(ev::check_evaluator_runtime_capability(tree(compiled_leaf(1, 1)))), "ok");
    EXPECT_EQ(outcome(ev::check_evaluator_runtime_capability(tree(kJit))),
              "UnsupportedRuntimeCapability: unsupported runtime capability "
              "\"symbolica.legacy-jit-container.complex-f64.v1\": this Corvesta build supports " +
                  ev::supported_runtime_capabilities_text());
}

// Chunked nodes come in two forms. Without input metadata, all children must take the same input
// length, and the output lengths add up: (4, 2) and (4, 3) give (4, 5). With metadata, both the
// input length and one index list per child are needed, and giving just one of the two is an
// error.
TEST(EvaluatorTree, Shapes) {
    // The children take 2 and 3 inputs, so the index lists must have 2 and 3 entries. Their
    // outputs add up to 1 + 2 = 3, the second figure of the accepted mapped row.
    const std::string two = "[" + compiled_leaf(2, 1) + ", " + compiled_leaf(3, 2) + "]";
    // Ends right after the key so that each row can append its own index lists. With an input
    // length of 5 the valid indices are 0 to 4, which is why [0, 5] fails while [0, 4] passes.
    const std::string mapped = R"(, "input_len": 5, "chunk_input_indices": )";
    const struct {
        const char* label;
        std::string doc;
        std::string expected;
    } rows[] = {
        {"leaf", compiled_leaf(6, 4), "(6, 4)"},
        {"JIT application", kTarnex, "(3, 2)"},
        {"legacy JIT leaf", kJit, "(4, 1)"},
        {"empty chunk list", chunked("[]", "[]"), "Artifact: generic serialized evaluator chunk list is empty"},
        {"legacy form", chunked(kCppList, "[" + compiled_leaf(4, 2) + ", " + compiled_leaf(4, 3) + "]"), "(4, 5)"},
        {"legacy form, lengths differ", chunked(kCppList, "[" + compiled_leaf(4, 2) + ", " + compiled_leaf(5, 3) + "]"),
         "Artifact: legacy chunked evaluator children have inconsistent input lengths"},
        {"mapped form", chunked(kCppList, two, mapped + "[[0, 4], [1, 2, 3]]"), "(5, 3)"},
        {"mapped form, decreasing", chunked(kCppList, two, mapped + "[[4, 0], [1, 2, 3]]"),
         "Artifact: chunked evaluator input map is inconsistent with child inputs"},
        {"mapped form, index at the length", chunked(kCppList, two, mapped + "[[0, 5], [1, 2, 3]]"),
         "Artifact: chunked evaluator input map is inconsistent with child inputs"},
        {"mapped form, short list", chunked(kCppList, two, mapped + "[[0], [1, 2, 3]]"),
         "Artifact: chunked evaluator input map is inconsistent with child inputs"},
        {"mapped form, one list", chunked(kCppList, two, mapped + "[[0, 4]]"),
         "Artifact: chunked evaluator input maps do not match evaluator chunks"},
        {"input length without maps", chunked(kCppList, two, R"(, "input_len": 5, "chunk_input_indices": null)"),
         "Artifact: chunked evaluator input metadata is incomplete"},
        {"maps without input length", chunked(kCppList, two, R"(, "chunk_input_indices": [[0, 1], [0, 1, 2]])"),
         "Artifact: chunked evaluator input metadata is incomplete"},
        {"output sum overflows",
         chunked(kCppList, "[" + with_member(compiled_leaf(1, 1), "output_len", "18446744073709551615") + ", " +
                               compiled_leaf(1, 1) + "]"),
         "Artifact: generic serialized evaluator output length overflows usize"},
        {"nested three levels",
         chunked(kCppList, "[" +
                               chunked(kCppList, "[" + chunked(kCppList, "[" + compiled_leaf(2, 1) + "]") + ", " +
                                                     compiled_leaf(2, 2) + "]") +
                               "]"),
         "(2, 3)"},
        {"native direct application checked with the shape",
         with_member(kCompiled, "native_direct_application", with_member(kNativeDirect, "logical_stack_bytes", "447")),
         "Integrity: native compiled DirectApplication logical stack metadata is inconsistent"},
        {"native direct application accepted", with_member(kCompiled, "native_direct_application", kNativeDirect),
         "(6, 4)"},
    };
    // The overflow row adds 1 to 2^64 - 1, which must be reported instead of wrapping to 0. In the
    // three-level row the innermost leaf gives 1 output and its neighbour 2, so the sum 3 has to
    // travel up through two chunked nodes. The last rows show that computing a shape also
    // validates a leaf's native direct application.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(shape_of(row.doc), row.expected);
    }
}

// Most rows change one member of the accepted application, or one of the two evaluator counts, so
// that a single rule is broken at a time. The numeric rows sit directly on a limit, where an
// unchecked product or sum would first go wrong.
TEST(EvaluatorTree, NativeDirectApplicationValidation) {
    const std::string prefix = "Integrity: native compiled DirectApplication ";
    const struct {
        const char* label;
        std::string app;
        // The evaluator's input count need not equal what the descriptors use, but it must not be
        // smaller: 6 and 3 pass, 2 does not.
        std::uint64_t inputs;
        // The output rows separate two limits. Twice 2^63 no longer fits 64 bits and is an
        // overflow; twice 2^31 is 2^32, which fits 64 bits but is one more than the largest u32.
        std::uint64_t outputs;
        std::string expected;
    } rows[] = {
        {"accepted: 448 = 4 x 16 x (4 + 3)", kNativeDirect, 6, 4, "ok"},
        {"three inputs are covered", kNativeDirect, 3, 4, "ok"},
        {"two inputs are not", kNativeDirect, 2, 4, prefix + "descriptors do not cover evaluator inputs"},
        {"stack one byte short", with_member(kNativeDirect, "logical_stack_bytes", "447"), 6, 4,
         prefix + "logical stack metadata is inconsistent"},
        {"other ABI", with_member(kNativeDirect, "application_abi", R"("v0")"), 6, 4,
         "Compatibility: native compiled DirectApplication declares ABI v0, expected "
         "pyvorantel-native-compiled-direct-application-v1"},
        {"other function", with_member(kNativeDirect, "function_name", R"("kernel1")"), 6, 4,
         prefix + "function identity does not match its evaluator"},
        {"source equals library", with_member(kNativeDirect, "source_path", R"("lib/k0.so")"), 6, 4,
         prefix + "paths or target are invalid"},
        {"unsorted features",
         with_member(kNativeDirect, "target", R"({"triple": "t", "cpu_features": ["avx2", "avx"]})"), 6, 4,
         prefix + "CPU features are not sorted and unique"},
        {"repeated feature", with_member(kNativeDirect, "target", R"({"triple": "t", "cpu_features": ["avx", "avx"]})"),
         6, 4, prefix + "CPU features are not sorted and unique"},
        {"empty feature", with_member(kNativeDirect, "target", R"({"triple": "t", "cpu_features": [""]})"), 6, 4,
         prefix + "CPU features are not sorted and unique"},
        {"upper-case digest", with_member(kNativeDirect, "evaluator_state_sha256", "\"" + std::string(64, 'A') + "\""),
         6, 4, prefix + "evaluator-state digest is invalid"},
        {"no instructions", with_member(kNativeDirect, "instruction_count", "0"), 6, 4,
         prefix + "execution shape is invalid"},
        {"lane width 8", with_member(kNativeDirect, "simd_lane_width", "8"), 6, 4,
         prefix + "execution shape is invalid"},
        {"output planes", kNativeDirect, 6, 3, prefix + "output planes do not match its evaluator"},
        {"output count at 2^63", kNativeDirect, 6, std::uint64_t{1} << 63, prefix + "output shape overflows"},
        {"twice the outputs at 2^32", kNativeDirect, 6, std::uint64_t{1} << 31, prefix + "output shape exceeds u32"},
        {"inputs at 2^32", kNativeDirect, std::uint64_t{1} << 32, 4, prefix + "logical input count exceeds u32"},
        {"inputs at 2^31", kNativeDirect, std::uint64_t{1} << 31, 4, prefix + "maximum descriptor count overflows"},
        {"stack sum beyond 2^28 - 1", with_member(kNativeDirect, "temporary_count", "268435452"), 6, 4,
         prefix + "logical stack shape overflows"},
    };
    // In the last row the stack sum is 268435452 + 4 = 268435456 = 2^28, one above the limit named
    // in its label. It is reported as an overflow of the shape, before the declared byte count is
    // compared.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Reading must succeed in each row, the faulty ones included. The reader takes the members
        // as they come, and the rules between them are left to the validation call below.
        auto app = json::read_json<ev::NativeCompiledDirectApplicationManifest>(row.app);
        ASSERT_TRUE(app.has_value());
        // The name passed here is the evaluator's own function, so the row that declares "kernel1"
        // fails the identity check.
        EXPECT_EQ(outcome(ev::validate_native_compiled_direct_application(*app, "kernel0", row.inputs, row.outputs)),
                  row.expected);
    }
}

// The metadata must agree with the evaluator's counts and level, and its target object is checked
// strictly: an unknown key, a missing endianness, an empty triple or a null target is refused. The
// triple and the CPU features may be left out, as the threading and plane-count rows' neighbours
// with reduced targets show only in part; the accepted rows fix what is allowed.
TEST(EvaluatorTree, PlaneApplicationMetadata) {
    // All mismatches share this one text, so a row proves that its document is refused but not
    // which rule refused it. Each row should therefore differ from an accepted document in one
    // respect only.
    const std::string incompatible =
        "Compatibility: TarnEx plane application metadata is incompatible; regenerate the artifact";
    const struct {
        const char* label;
        std::string plane;
        // The three defaults match the accepted call, though the rows spell the values out because
        // the expected text comes after them.
        std::uint64_t inputs = 3;
        std::uint64_t outputs = 2;
        // The level is compared with the one recorded in the metadata: the same plane document
        // passes at 2 and is refused at 1.
        std::uint8_t level = 2;
        std::string expected;
    } rows[] = {
        {"accepted", kPlane, 3, 2, 2, "ok"},
        {"compression off is accepted too", with_member(kPlane, "compression", "false"), 3, 2, 2, "ok"},
        {"full target",
         with_member(
             kPlane, "target",
             R"({"triple": "x86_64", "word_bits": 64, "endianness": "little", "cpu_features": ["avx", "avx2", "fma"]})"),
         3, 2, 2, "ok"},
        {"other input count", kPlane, 4, 2, 2, incompatible},
        {"other level", kPlane, 3, 2, 1, incompatible},
        {"upper-case digest", with_member(kPlane, "source_digest", "\"" + std::string(64, 'F') + "\""), 3, 2, 2,
         incompatible},
        {"threading", with_member(kPlane, "threading", "true"), 3, 2, 2, incompatible},
        {"fast complex", with_member(kPlane, "fast_complex", "true"), 3, 2, 2, incompatible},
        {"plane count", with_member(kPlane, "input_plane_count", "5"), 3, 2, 2, incompatible},
        {"empty path", with_member(kPlane, "application_path", R"("")"), 3, 2, 2, incompatible},
        {"features repeated",
         with_member(kPlane, "target", R"({"word_bits": 64, "endianness": "little", "cpu_features": ["avx", "avx"]})"),
         3, 2, 2, incompatible},
        {"features unsorted",
         with_member(kPlane, "target",
                     R"({"word_bits": 64, "endianness": "little", "cpu_features": ["sse4.2", "avx2"]})"),
         3, 2, 2, incompatible},
        {"extra target key",
         with_member(kPlane, "target", R"({"word_bits": 64, "endianness": "little", "portable": true})"), 3, 2, 2,
         incompatible},
        {"word bits as binary64", with_member(kPlane, "target", R"({"word_bits": 64.0, "endianness": "little"})"), 3, 2,
         2, incompatible},
        {"no endianness", with_member(kPlane, "target", R"({"word_bits": 64})"), 3, 2, 2, incompatible},
        {"empty triple", with_member(kPlane, "target", R"({"word_bits": 64, "endianness": "little", "triple": ""})"), 3,
         2, 2, incompatible},
        {"target null", with_member(kPlane, "target", "null"), 3, 2, 2, incompatible},
        {"input count at 2^63", kPlane, std::uint64_t{1} << 63, 2, 2,
         "Integrity: TarnEx plane input count overflows usize"},
        {"output count at 2^63", kPlane, 3, std::uint64_t{1} << 63, 2,
         "Integrity: TarnEx plane output count overflows usize"},
    };
    // The last two rows use counts of 2^63. They give an Integrity error of their own instead of
    // the shared text, so the overflow is caught before a wrapped plane count could be compared
    // with the declared one.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The target's oddities, such as 64.0 for the word bits or a null target, must survive
        // reading for the validation to see them. A reader that refused them would stop the test
        // here.
        auto plane = json::read_json<ev::TarnexPlaneApplicationManifest>(row.plane);
        ASSERT_TRUE(plane.has_value());
        EXPECT_EQ(outcome(ev::validate_tarnex_plane_application_metadata(*plane, row.inputs, row.outputs, row.level)),
                  row.expected);
    }
}

// Ties the list to the predicate that answers for single identifiers, so that neither can change
// alone.
TEST(RuntimeCapabilities, SupportedList) {
    const auto list = ev::supported_runtime_capabilities();
    // The exact size makes a change of the supported set visible: adding or removing an identifier
    // means changing this number as well.
    EXPECT_EQ(list.size(), 21u);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    // Looking at neighbours is enough to rule out duplicates only because the list was found
    // sorted on the line before.
    EXPECT_TRUE(std::adjacent_find(list.begin(), list.end()) == list.end());
    for (const std::string& id : list) EXPECT_TRUE(ev::is_supported_runtime_capability(id)) << id;
    // Matching is exact. A different letter case, a trailing blank and the empty string are all
    // refused, as are the two legacy identifiers.
    for (std::string_view id : {"", "symbolica.legacy-jit-container.complex-f64.v1", "Eager-direct-arena-v1",
                                "eager-direct-arena-v1 ", "corvesta.eager-dag.complex-f64.v1"})
        EXPECT_FALSE(ev::is_supported_runtime_capability(id)) << id;
}

// The input list may be empty, unsorted or repetitive; only unknown and legacy entries matter.
// Legacy eager identifiers have priority over other unsupported ones, wherever they stand.
TEST(RuntimeCapabilities, RequiredCapabilities) {
    // Legacy eager identifiers get advice to regenerate the artifact instead of the list of
    // supported identifiers.
    const std::string legacy =
        "Compatibility: legacy eager plan-v2 artifacts are no longer executable; regenerate the artifact with the "
        "current `pyvorantel generate` before loading it";
    // The identifier appears without quotes in this message, unlike the one from the evaluator
    // check, which quotes it. The supported list is taken from the library here and pinned
    // separately at the end of the test.
    const auto unsupported = [](std::string_view id) {
        return "UnsupportedRuntimeCapability: unsupported runtime capability " + std::string(id) +
               ": this Corvesta build supports " + ev::supported_runtime_capabilities_text();
    };
    const struct {
        const char* label;
        std::vector<std::string> ids;
        std::string expected;
    } rows[] = {
        {"empty list", {}, "ok"},
        {"two eager identifiers", {"eager-direct-arena-v1", "corvesta.eager-runtime-layout.complex-f64.v1"}, "ok"},
        {"repeated and unsorted pass",
         {"tarnex.application.complex-f64.v1", "compiled-plane-arena-v1", "compiled-plane-arena-v1"},
         "ok"},
        {"legacy after an unsupported entry", {"x.v1", "corvesta.eager-dag.complex-f64.v1"}, legacy},
        {"legacy replay identifier", {"corvesta.eager-dag.lc-topology-replay.v1"}, legacy},
        {"letter case", {"Eager-direct-arena-v1"}, unsupported("Eager-direct-arena-v1")},
        {"trailing blank", {"eager-direct-arena-v1 "}, unsupported("eager-direct-arena-v1 ")},
        {"legacy JIT container",
         {"symbolica.legacy-jit-container.complex-f64.v1"},
         unsupported("symbolica.legacy-jit-container.complex-f64.v1")},
        {"first unsupported in order", {"eager-direct-arena-v1", "b.v1", "a.v1"}, unsupported("b.v1")},
    };
    // For {"x.v1", legacy} the legacy text is expected although "x.v1" comes first, so stopping at
    // the first unsupported entry would be wrong. Among plain unsupported entries, list order
    // decides: "b.v1" is reported before "a.v1", without sorting.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(outcome(ev::check_required_runtime_capabilities(row.ids)), row.expected);
    }
    // Only the two ends of the text are compared. They fix the quoting, the separators and the
    // sorted order without repeating the whole list.
    const std::string text = ev::supported_runtime_capabilities_text();
    EXPECT_TRUE(
        text.starts_with("[\"compiled-plane-arena-v1\", \"corvesta.color-contraction.symmetric-group-fft.v1\", "));
    EXPECT_TRUE(text.ends_with(", \"symbolica.compiled-cpp.complex-f64.v1\", \"tarnex.application.complex-f64.v1\"]"));
}

// A digest is exactly 64 characters of lowercase hexadecimal.
TEST(RuntimeInputChecks, DigestForm) {
    // The rows derive from this string by one change each: a capital at the front, one character
    // fewer, one more, and a blank in the middle that keeps the length at 64.
    const std::string good(64, 'a');
    const struct {
        std::string text;
        bool ok;
    } rows[] = {
        {kDigest, true},
        {good, true},
        {"A" + good.substr(1), false},
        {good.substr(1), false},
        {good + "0", false},
        {good.substr(0, 30) + " " + good.substr(31), false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // The second argument is the caller's name for the value and opens the error message, so
        // the same check can serve different fields.
        EXPECT_EQ(outcome(corvesta::check_lower_hex_sha256(row.text, "eager DirectTable descriptor digest")),
                  row.ok ? "ok" : "Artifact: eager DirectTable descriptor digest must be a lowercase SHA-256 digest");
    }
}

// The expected length is points times legs times 4. On success the result is the number of values
// per point: 4 legs of 4 components give 16.
TEST(RuntimeInputChecks, FlatMomenta) {
    const struct {
        // A zero point count is reported before the length is looked at, so 0 values for 0 points
        // is still an error and not a match.
        std::uint64_t values, points, legs;
        std::string expected;
    } rows[] = {
        {32, 2, 4, "16"},
        {31, 2, 4, "InvalidArgument: momenta contain 31 values, expected 32 for shape (2, 4, 4)"},
        {0, 0, 4, "InvalidArgument: point_count must be positive"},
        {32, 0, 4, "InvalidArgument: point_count must be positive"},
        {4, 1, std::uint64_t{1} << 62, "InvalidArgument: momentum shape overflow"},
        {16, std::uint64_t{1} << 61, 4, "InvalidArgument: momentum shape overflow"},
    };
    // The overflow rows are chosen so that a wrapped product would be 0: 2^62 legs times 4 is
    // 2^64, and 2^61 points times 16 is 2^65. Both must be refused as an overflow, not reported as
    // a wrong length.
    for (const auto& row : rows) {
        auto r = ev::check_flat_momenta_length(row.values, row.points, row.legs);
        EXPECT_EQ(r ? std::to_string(*r) : outcome(r), row.expected);
    }
}

// The two records describe one process in different types, and the check compares them field by
// field.
TEST(RuntimeInputChecks, PhysicsAgainstProcess) {
    namespace phys = corvesta::physics;
    phys::ProcessPhysics physics;
    physics.process_id = "gg_ttx";
    physics.process = "g g > t t~";
    // The physics side holds an enumerator and the artifact side a string. Only the lowercase
    // spelling matches, as the row with "NLC" shows.
    physics.color_accuracy = phys::ColorAccuracy::Nlc;
    // The order of the legs counts: swapping 6 and -6 on the artifact side is a mismatch even
    // though the same particles are present.
    for (std::int32_t pdg : {21, 21, 6, -6}) {
        phys::ExternalParticle p;
        p.pdg = pdg;
        physics.external_particles.push_back(p);
    }
    corvesta::artifact::ArtifactProcess process;
    process.id = "gg_ttx";
    process.expression = "g g > t t~";
    process.color_accuracy = "nlc";
    process.external_pdgs = {21, 21, 6, -6};
    // This path appears in the error text, along with the artifact's process id. That is why the
    // row with another id needs its own expected message.
    process.physics_path = "processes/gg_ttx/physics.json";
    const std::string mismatch =
        "Integrity: runtime physics payload \"processes/gg_ttx/physics.json\" does not match process \"gg_ttx\"";
    const struct {
        const char* label;
        // A plain function pointer is enough because the lambdas below capture nothing; their
        // `auto&` parameter is deduced from this type.
        void (*edit)(corvesta::artifact::ArtifactProcess&);
        std::string expected;
    } rows[] = {
        {"agreeing", [](auto&) {}, "ok"},
        {"accuracy in capitals", [](auto& p) { p.color_accuracy = "NLC"; }, mismatch},
        {"legs swapped", [](auto& p) { p.external_pdgs = {21, 21, -6, 6}; }, mismatch},
        {"one leg more", [](auto& p) { p.external_pdgs.push_back(21); }, mismatch},
        {"expression with an extra space", [](auto& p) { p.expression = "g g >  t t~"; }, mismatch},
        {"other id", [](auto& p) { p.id = "gg_ttx_2"; },
         "Integrity: runtime physics payload "
         "\"processes/gg_ttx/physics.json\" does not match process \"gg_ttx_2\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row edits a fresh copy, so a change made by one row cannot cause the mismatch
        // expected by the next.
        auto p = process;
        row.edit(p);
        EXPECT_EQ(outcome(ev::check_runtime_physics_matches_process(physics, p)), row.expected);
    }
}

// A dot or an empty component inside a path is accepted, but a leading "./" is not. Any "..", even
// one that would stay inside the base as in "a/../b", is refused, and so are absolute paths,
// backslashes and the empty path.
TEST(EvaluatorPayloadPaths, ConfinedPaths) {
    const struct {
        std::string path;
        bool ok;
    } rows[] = {
        {"a/b.bin", true}, {"a/./b", true}, {"a//b", true},    {"", false},   {"/a", false},
        {"a\\b", false},   {"./a", false},  {"a/../b", false}, {"..", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto r = ev::check_declared_relative_path(row.path, "evaluator-state path");
        // The path is quoted by the library's own helper, so the expected text follows its quoting
        // rules for the backslash row too.
        EXPECT_EQ(outcome(r), row.ok ? "ok"
                                     : "Security: evaluator-state path " + corvesta::quoted_text(row.path) +
                                           " is not a confined relative path");
    }
}

// Walks whole descriptors and resolves the paths they name against an inventory. A path must pass
// the confinement check, and the payload found must have the right role.
TEST(EvaluatorPayloadPaths, TreeWalk) {
    corvesta::artifact::PayloadMap inventory;
    // The map key and the record's own path are set from the same string, so the two always agree
    // in this inventory.
    auto declare = [&](std::string path, corvesta::artifact::PayloadRole role) {
        corvesta::artifact::Payload p;
        p.path = path;
        p.role = role;
        inventory.emplace(path, p);
    };
    using Role = corvesta::artifact::PayloadRole;
    // Paths in a descriptor are relative to the base "model", so "apps/k0.tnx" is looked up under
    // this full name.
    declare("model/apps/k0.tnx", Role::EvaluatorState);
    declare("model/plane/k0.tnx", Role::EvaluatorState);
    declare("model/state/k0.bin", Role::EvaluatorState);
    // The compiled leaf's library is declared with a role other than evaluator state, so that the
    // later case fails on the role and not on a missing entry.
    declare("model/lib/k0.so", Role::EvaluatorManifest);
    // The null container means that only declared loose payloads can satisfy a reference here;
    // packed ones have their own test.
    const auto walk = [&](std::string_view doc) {
        return outcome(ev::check_evaluator_payload_paths(inventory, nullptr, "model", tree(doc)));
    };
    EXPECT_EQ(walk(kTarnex), "ok");
    EXPECT_EQ(
        walk(with_member(kTarnex, "evaluator_state_path", R"("state/k1.bin")")),
        "Security: evaluator reference \"model/state/k1.bin\" is not a declared loose or packed evaluator payload");
    // The confinement error names the path as written in the descriptor, without the base, because
    // the path is refused before it is joined and looked up.
    EXPECT_EQ(walk(with_member(kTarnex, "application_path", R"("../k0.tnx")")),
              "Security: evaluator-state path \"../k0.tnx\" is not a confined relative path");
    // Declared with another role.
    EXPECT_EQ(walk(kCompiled),
              "Security: evaluator reference \"model/lib/k0.so\" is not a declared loose or packed evaluator payload");
    // The native direct application is validated before its paths.
    EXPECT_EQ(walk(with_member(with_member(kCompiled, "library_path", R"("state/k0.bin")"), "native_direct_application",
                               with_member(kNativeDirect, "instruction_count", "0"))),
              "Integrity: native compiled DirectApplication execution shape is invalid");
    // The first chunk resolves, so the error shows that the walk goes on to the next child. The
    // empty capability list does not match the children, but the walk does not compare
    // capabilities.
    EXPECT_EQ(
        walk(chunked("[]", "[" + kTarnex + ", " + kJit + "]")),
        "Security: evaluator reference \"model/state/jit.bin\" is not a declared loose or packed evaluator payload");
}

// A state path may also be satisfied by a member of a packed container, provided the inventory
// does not already declare that path.
TEST(EvaluatorPayloadPaths, PackedPayloads) {
    namespace qt = corvesta::qelbin_test;
    // One member holds evaluator state and the other shares its name with the inventory entry
    // declared below, which sets up the conflict between the two sources.
    std::vector<qt::MemberData> members = {
        {"model/lib/k0.so", corvesta::QelbinMemberKind::NativeLibrary, {4, 5}},
        {"model/state/packed.bin", corvesta::QelbinMemberKind::SymbolicaExactState, {1, 2, 3}},
    };
    auto specs = qt::byte_specs(members);
    auto bytes = qt::write_to_memory(specs);
    ASSERT_TRUE(bytes.has_value());
    auto container = qt::open_bytes(*bytes);
    ASSERT_TRUE(container.has_value()) << container.error().message;
    // The inventory holds the library only. "state/packed.bin" can therefore be found in no place
    // but the container.
    corvesta::artifact::PayloadMap inventory;
    corvesta::artifact::Payload library;
    library.path = "model/lib/k0.so";
    library.role = corvesta::artifact::PayloadRole::EvaluatorManifest;
    inventory.emplace(library.path, library);
    const auto resolve = [&](std::string_view path) {
        return outcome(ev::resolve_evaluator_state_path(inventory, &*container, "model", path));
    };
    EXPECT_EQ(resolve("state/packed.bin"), "ok");
    // This path is in neither source, and the error text covers both, so it does not tell which
    // lookup came last.
    EXPECT_EQ(
        resolve("state/loose.bin"),
        "Security: evaluator reference \"model/state/loose.bin\" is not a declared loose or packed evaluator payload");
    // Declared with another role: the container's member of the same name does not count.
    EXPECT_EQ(resolve("lib/k0.so"),
              "Security: evaluator reference \"model/lib/k0.so\" is not a declared loose or packed evaluator payload");
    // With an empty base the path is used as given. Joining it with a separator would put a slash
    // in front and miss the member.
    EXPECT_EQ(outcome(ev::resolve_evaluator_state_path(inventory, &*container, "", "model/state/packed.bin")), "ok");
}

// A loose payload's path comes from the artifact: a directory or an
// unreadable file in its place is an error value with the path and the
// system's text, never an exception out of a stream.
TEST(EvaluatorPayloadPaths, LooseFileReadFailures) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test runs that share the temporary directory out of each
    // other's way.
    const fs::path dir = fs::temp_directory_path() / ("payload_read_test." + std::to_string(::getpid()));
    fs::create_directories(dir / "folder");
    { std::ofstream(dir / "k0.bin", std::ios::binary) << "abc"; }
    // A default context is enough because the location names a file directly.
    const ev::EvaluatorPayloadContext context{};
    // The path is wrapped as a file location by hand, so the read is tested without the inventory
    // and without the confinement check.
    const auto read = [&](const fs::path& path) {
        return ev::read_evaluator_payload_bytes(context, ev::EvaluatorPayloadLocation{ev::PayloadFileLocation{path}});
    };
    // The stream that wrote the file was a temporary, destroyed at the end of its statement, so
    // the bytes are flushed and the file is closed by now.
    auto bytes = read(dir / "k0.bin");
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    // The two failures differ in where they show. A missing file fails on opening, while on Linux
    // a directory can be opened for reading and fails only when it is read, so both steps need
    // their error checked.
    const struct {
        fs::path path;
        int error_number;
    } rows[] = {{dir / "folder", EISDIR}, {dir / "absent.bin", ENOENT}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path.string());
        // The system's text comes from strerror on the expected number instead of a literal,
        // because its wording depends on the platform.
        EXPECT_EQ(outcome(read(row.path)), "Artifact: could not read evaluator payload " + row.path.string() + ": " +
                                               std::strerror(row.error_number));
    }
    fs::remove_all(dir);
}

// Every truncation and a few byte substitutions of valid descriptors, on
// every road, through every check: each ends in a record or an error.
TEST(EvaluatorDescriptor, MutatedDocuments) {
    // The documents cover the three shapes with the most members to damage: a JIT application, a
    // compiled leaf with a native direct application, and a chunked node with input maps over
    // mixed children.
    const std::string docs[] = {
        kTarnex,
        with_member(kCompiled, "native_direct_application", kNativeDirect),
        chunked(R"(["symbolica.compiled-cpp.complex-f64.v1"])", "[" + compiled_leaf(2, 1) + ", " + kJit + "]",
                R"(, "input_len": 4, "chunk_input_indices": [[0, 1], [0, 1, 2, 3]])"),
    };
    std::size_t read_count = 0;
    for (const std::string& doc : docs) {
        std::vector<std::string> variants;
        // Lengths run from 0 to one less than the full size, so the empty document is included and
        // the intact one is not.
        for (std::size_t n = 0; n < doc.size(); ++n) variants.push_back(doc.substr(0, n));
        // Every third byte is replaced in turn by each of six characters that matter to JSON
        // syntax. A document of 300 bytes thus gives 300 truncations and 600 substitutions, which
        // keeps the run short.
        for (std::size_t i = 0; i < doc.size(); i += 3)
            for (char c : {'0', '"', '[', '}', 'n', '-'}) variants.push_back(std::string(doc).replace(i, 1, 1, c));
        for (const std::string& v : variants) {
            // One road reads the descriptor straight from the text; the other, below, parses a
            // generic value first and reads from that. Only the text result is used for the later
            // checks.
            auto text = json::read_json_with(v, ev::read_evaluator_manifest_json);
            if (auto parsed = json::parse_value_detailed(v)) {
                (void)ev::read_evaluator_manifest_content(*parsed);
                // The list reader takes an array, so the parsed value is wrapped as its single
                // element.
                json::Array one;
                one.push_back(*parsed);
                (void)ev::read_evaluator_manifest_list(json::Value(std::move(one)));
            }
            // Most of the damage ends here. What still reads as a manifest may hold odd numbers,
            // names or paths, and those are what the checks below have to cope with.
            if (!text) continue;
            ++read_count;
            (void)ev::evaluator_runtime_capabilities(*text);
            (void)ev::check_evaluator_runtime_capability(*text);
            (void)ev::serialized_evaluator_shape(*text);
            // With an empty inventory and no container the lookups have nothing to find. The
            // results are discarded on purpose: the test is about returning at all, without a
            // crash or an exception.
            corvesta::artifact::PayloadMap inventory;
            (void)ev::check_evaluator_payload_paths(inventory, nullptr, "m", *text);
        }
    }
    // Guards against a loop in which nothing is readable and the later checks never run. Some
    // variants are sure to equal their original, since replacing a quote with a quote changes
    // nothing.
    EXPECT_GT(read_count, 3u);
}

}  // namespace
}  // namespace descriptor_test
