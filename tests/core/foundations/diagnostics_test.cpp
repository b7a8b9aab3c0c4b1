/*
 * Pins the exact text that values take in messages: quoted strings, doubles, and nested records in
 * a one-line and a multi-line form. A value passed to diagnostic or diagnostic_multiline reaches a
 * write_diagnostic overload, which feeds names and fields to a DiagnosticWriter and closes each
 * record or tuple with finish. The sample types here supply such overloads and take their names
 * from the shared vocabulary tables, so writer and tables are tested together. The last tests
 * check those tables themselves, by size, by first and last entries and by the type texts built
 * from them.
 */
#include "core/foundations/diagnostics.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/foundations/record_vocabulary.hpp"

namespace corvesta {
namespace {

namespace names = diagnostic_names;

TEST(QuotedText, EscapesQuotesBackslashesControlsAndNonPrintables) {
    struct Case {
        const char* label;
        // A std::string rather than a char pointer, so that the nul case can give its length of 3;
        // a pointer would end the text at the nul.
        std::string text;
        const char* quoted;
    };
    const Case cases[] = {
        {"plain", "abc", R"("abc")"},
        {"empty", "", R"("")"},
        {"double quote", "say \"hi\"", R"("say \"hi\"")"},
        {"backslash", "a\\b", R"("a\\b")"},
        {"tab, carriage return, line feed", "\t\r\n", R"("\t\r\n")"},
        {"nul", std::string("a\0b", 3), R"("a\0b")"},
        {"single quote stays", "it's", R"("it's")"},
        {"other control", "\x01\x1b", R"("\u{1}\u{1b}")"},
        {"delete", "\x7f", R"("\u{7f}")"},
        {"C1 control", "\xc2\x85", R"("\u{85}")"},
        {"no-break space", "\xc2\xa0", R"("\u{a0}")"},
        {"soft hyphen (format)", "\xc2\xad", R"("\u{ad}")"},
        {"zero-width space", "\xe2\x80\x8b", R"("\u{200b}")"},
        {"line separator", "\xe2\x80\xa8", R"("\u{2028}")"},
        {"byte order mark", "\xef\xbb\xbf", R"("\u{feff}")"},
        {"combining acute accent", "e\xcc\x81", R"("e\u{301}")"},
        {"unassigned code point", "\xcd\xb8", R"("\u{378}")"},
        {"private use", "\xee\x80\x80", R"("\u{e000}")"},
        {"accented letter", "\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
        {"greek and CJK", "\xce\xbc\xe4\xb8\xad", "\"\xce\xbc\xe4\xb8\xad\""},
        {"astral symbol", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"ideographic space", "\xe3\x80\x80", R"("\u{3000}")"},
        {"invalid byte", "a\xff", R"("a\xff")"},
        {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
        {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(quoted_text(c.text), c.quoted);
    }
}

// Shortest decimal form that reads back to the same binary64 value.
TEST(Binary64Diagnostic, ShortestRoundTripForms) {
    struct Case {
        double value;
        const char* text;
    };
    // The rows sit on both sides of the change of notation: 0.0001 and 1e15 are still fixed,
    // 0.00001 and 1e16 are scientific. 9007199254740993 is 2^53 + 1, which binary64 cannot hold,
    // so the literal itself rounds to the even neighbour ending in 992 before any printing.
    const Case cases[] = {
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {100.0, "100.0"},
        {0.3, "0.3"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.0001, "0.0001"},
        {0.00001, "1e-5"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {9007199254740993.0, "9007199254740992.0"},
        {1e16, "1e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(binary64_diagnostic_text(c.value), c.text);
    }
}

TEST(Binary64Diagnostic, RandomValuesReadBack) {
    // The fixed seed makes a failing value come up again on the next run.
    std::mt19937_64 rng(0x5eed'0101);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns spread the values over the whole exponent range, which a uniform
        // range of numbers would not do. Patterns with all exponent bits set are infinities or
        // NaNs and are skipped, since the text "NaN" cannot carry a NaN's payload bits back.
        const double v = std::bit_cast<double>(rng());
        if (!std::isfinite(v)) continue;
        const std::string t = binary64_diagnostic_text(v);
        SCOPED_TRACE(t);
        // Comparing bits demands the very same double, the sign of zero included.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(t.c_str(), nullptr)), std::bit_cast<std::uint64_t>(v));
        // Fixed notation always has a fractional part, scientific none of the padding.
        ASSERT_TRUE(t.find('.') != std::string::npos || t.find('e') != std::string::npos);
    }
}

// Records of other modules, printed with the shared names as those modules do.
struct TraversalKind {
    // An index into the variant name table. It may lie outside the table: 7 is then printed as the
    // number itself.
    std::uint8_t value;
};
// The overload lives in the same namespace as its type so that the shared templates can find it
// through the argument.
void write_diagnostic(DiagnosticWriter& w, const TraversalKind& k) {
    write_variant_name(w, names::kThreeLineTraversalKind.variants, k.value);
}

// Stands for a variant with an optional payload: variant picks the name and index is the number
// printed in parentheses after it.
struct KernelInput {
    std::uint8_t variant;
    std::uint32_t index;
};
void write_diagnostic(DiagnosticWriter& w, const KernelInput& k) {
    const auto& variants = names::kEagerKernelInputDescriptor.variants;
    // These two variants print as a bare name and ignore index, so {5, 0} gives "CouplingImag" and
    // not "CouplingImag(0)".
    if (k.variant == 4 || k.variant == 5) {
        write_variant_name(w, variants, k.variant);
        return;
    }
    // The name is taken by direct indexing, without the fallback to a number that
    // write_variant_name has, so variant must lie within the table. For {2, 3} the result is
    // "FirstMomentumComponent(3)".
    auto t = w.tuple(variants[k.variant]);
    t.field(k.index);
    t.finish();
}

// Both forms of the key in one flat struct: when identity_finalizer is set, role and binding are
// not read.
struct OperationKey {
    bool identity_finalizer;
    std::uint8_t role;
    std::uint32_t binding;
};
// Gives the role a type of its own, because a plain std::uint8_t prints as a number; wrapped, role
// 3 prints as "Closure".
struct Role {
    std::uint8_t value;
};
void write_diagnostic(DiagnosticWriter& w, const Role& r) {
    write_variant_name(w, names::kDirectExecutorRole.variants, r.value);
}
void write_diagnostic(DiagnosticWriter& w, const OperationKey& k) {
    if (k.identity_finalizer) {
        w.word(names::kPreparedOperationKey.variants[1]);
        return;
    }
    const auto& evaluator = names::kPreparedOperationKeyEvaluator;
    // The values are matched to the table's field names by position, so they must follow its
    // order: role first, then evaluator_binding_id.
    write_record(w, evaluator.type, evaluator.fields, Role{k.role}, k.binding);
}

struct Inner {
    std::int64_t a;
};
void write_diagnostic(DiagnosticWriter& w, const Inner& v) { w.record("Inner").field("a", v.a).finish(); }

// Brings together the shapes whose layout differs between the two forms: a list of records, an
// optional with and without a value, and an empty list.
struct Outer {
    std::string name;
    std::vector<Inner> items;
    std::optional<int> none;
    std::optional<int> some;
    std::vector<int> empty;
    double weight;
};
// Fields print in the order of these calls, and finish writes the closing brace, so it has to come
// last.
void write_diagnostic(DiagnosticWriter& w, const Outer& v) {
    w.record("Outer")
        .field("name", v.name)
        .field("items", v.items)
        .field("none", v.none)
        .field("some", v.some)
        .field("empty", v.empty)
        .field("weight", v.weight)
        .finish();
}

TEST(DiagnosticForm, VariantsOfOtherModules) {
    struct Case {
        const char* label;
        std::string got;
        const char* expected;
    };
    // The last row splices a name into a longer sentence, which works because a bare variant
    // prints without quotes.
    const Case cases[] = {
        {"traversal 0", diagnostic(TraversalKind{0}), "Direct"},
        {"traversal 1", diagnostic(TraversalKind{1}), "Partner"},
        {"particle role 0", std::string(names::kParticleRole.variants[0]), "Initial"},
        {"reduction kind 1", std::string(names::kReductionKind.variants[1]), "ContractedColor"},
        {"parameter kind 5", std::string(names::kParameterKind.variants[5]), "Derived"},
        {"coupling imaginary input", diagnostic(KernelInput{5, 0}), "CouplingImag"},
        {"first momentum input", diagnostic(KernelInput{2, 3}), "FirstMomentumComponent(3)"},
        {"model parameter input", diagnostic(KernelInput{6, 3}), "ModelParameter(3)"},
        {"input list", diagnostic(std::vector<KernelInput>{{0, 1}, {4, 0}}),
         "[FirstCurrentComponent(1), CouplingReal]"},
        {"identity finalizer", diagnostic(OperationKey{true, 0, 0}), "IdentityFinalizer"},
        {"evaluator key", diagnostic(OperationKey{false, 3, 17}),
         "Evaluator { role: Closure, evaluator_binding_id: 17 }"},
        {"variant index outside its table", diagnostic(TraversalKind{7}), "7"},
        {"empty list", diagnostic(std::vector<Inner>{}), "[]"},
        {"traversal in a message",
         "three-line " + diagnostic(TraversalKind{1}) + " traversal has an inconsistent witness block order",
         "three-line Partner traversal has an inconsistent witness block order"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(DiagnosticForm, ValuesAndNesting) {
    const Outer outer{"x\"y", {{1}, {-2}}, std::nullopt, 2, {}, 0.5};
    // On one line, entries are separated by commas with none after the last, and the quote inside
    // the name is escaped as in quoted_text.
    EXPECT_EQ(diagnostic(outer),
              R"(Outer { name: "x\"y", items: [Inner { a: 1 }, Inner { a: -2 }], none: None, some: Some(2), )"
              R"(empty: [], weight: 0.5 })");
    // In the multi-line form each entry takes its own line, four spaces deeper per level, with a
    // comma even after the last. Some(2) is broken up in the same way, whereas None and the empty
    // list stay on one line.
    EXPECT_EQ(diagnostic_multiline(outer),
              "Outer {\n"
              "    name: \"x\\\"y\",\n"
              "    items: [\n"
              "        Inner {\n"
              "            a: 1,\n"
              "        },\n"
              "        Inner {\n"
              "            a: -2,\n"
              "        },\n"
              "    ],\n"
              "    none: None,\n"
              "    some: Some(\n"
              "        2,\n"
              "    ),\n"
              "    empty: [],\n"
              "    weight: 0.5,\n"
              "}");

    struct Case {
        const char* label;
        std::string got;
        const char* expected;
    };
    // Given out of order on purpose: std::set and std::map iterate by key, so the text is sorted
    // whatever the order of insertion.
    const std::set<std::uint32_t> ids{3, 1};
    const std::map<std::uint32_t, std::string> labels{{2, "b"}, {1, "a"}};
    // The i128 minimum is -2^127, whose magnitude does not fit in a signed 128-bit integer, so it
    // cannot be printed by negating it first. The nested optional holds an inner optional that is
    // empty, which must read Some(None) and not None.
    const Case cases[] = {
        {"bool", diagnostic(true), "true"},
        {"u8 is a number", diagnostic(std::uint8_t{200}), "200"},
        {"u64 maximum", diagnostic(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {"i128 minimum", diagnostic(static_cast<__int128>(1) << 127), "-170141183460469231731687303715884105728"},
        {"text", diagnostic(std::string_view("a\nb")), R"("a\nb")"},
        {"nested optional", diagnostic(std::optional<std::optional<int>>(std::optional<int>())), "Some(None)"},
        {"ordered set", diagnostic(ids), "{1, 3}"},
        {"ordered map", diagnostic(labels), R"({1: "a", 2: "b"})"},
        {"pair", diagnostic(std::pair<int, std::string>(4, "z")), R"((4, "z"))"},
        {"empty set", diagnostic(std::set<int>{}), "{}"},
        {"record without fields",
         [] {
             DiagnosticWriter w;
             // A record finished without any field prints its name alone, with no braces.
             w.record("Unit").finish();
             // The text is moved out of the writer, so this must be its last use.
             return std::move(w).take();
         }(),
         "Unit"},
        {"multi-line list", diagnostic_multiline(std::vector<int>{1, 2}), "[\n    1,\n    2,\n]"},
        {"multi-line empty list", diagnostic_multiline(std::vector<int>{}), "[]"},
        {"multi-line map", diagnostic_multiline(labels), "{\n    1: \"a\",\n    2: \"b\",\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(RecordVocabulary, FieldAndVariantTables) {
    // Spot checks against the system's declaration order; the counts are
    // fixed by the tables' types.
    EXPECT_EQ(names::kProcessPhysics.fields.front(), "schema_version");
    EXPECT_EQ(names::kProcessPhysics.fields.back(), "extensions");
    EXPECT_EQ(names::kStageConstructionDiagnostics.fields.size(), 26u);
    EXPECT_EQ(names::kStageConstructionDiagnostics.fields.front(), "target_size");
    EXPECT_EQ(names::kStageConstructionDiagnostics.fields.back(), "candidate_processing_nanoseconds");
    EXPECT_EQ(names::kEagerExecutionProfile.fields.size(), 12u);
    EXPECT_EQ(names::kLCColorComponent.type, "LCColorComponent");
    // Ties the name table to the number of error kinds, so extending one without the other fails
    // here.
    EXPECT_EQ(names::kCorvestaErrorKind.variants.size(), static_cast<std::size_t>(kCorvestaErrorKindCount));
}

TEST(RecordVocabulary, ExpectedTypeTexts) {
    struct Case {
        const char* label;
        std::string got;
        const char* expected;
    };
    // These texts say what a reader expected to find, and each form has its own wording: a variant
    // is qualified as Enumeration::Variant, and a positional record also states its element count.
    const Case cases[] = {
        {"object form", expected_struct_text("Target"), "struct Target"},
        {"positional form", expected_positional_struct_text("Target", 2), "struct Target with 2 elements"},
        {"struct-like variant", expected_struct_variant_text("EvaluatorManifest", "TarnexApplication"),
         "struct variant EvaluatorManifest::TarnexApplication"},
        {"tagged enumeration", expected_internally_tagged_enum_text("ColorComponent"),
         "internally tagged enum ColorComponent"},
        {"untagged enumeration", untagged_enum_mismatch_message("RecurrenceSourceSpinState"),
         "data did not match any variant of untagged enum RecurrenceSourceSpinState"},
        {"member key", std::string(kFieldIdentifierExpected), "field identifier"},
        {"tag value", std::string(kVariantIdentifierExpected), "variant identifier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.got, c.expected);
    }

    // 211 records, 16 struct-like variants and the two identifier texts: 229
    // distinct texts, every variant belonging to a tagged enumeration.
    std::set<std::string> texts{std::string(kFieldIdentifierExpected), std::string(kVariantIdentifierExpected)};
    // The set merges equal texts, so the size check below also fails when two records or variants
    // would give the same text.
    for (const auto name : kJsonRecordNames) texts.insert(expected_struct_text(name));
    const std::set<std::string_view> tagged(std::begin(kJsonTaggedEnumNames), std::end(kJsonTaggedEnumNames));
    for (const auto& v : kJsonStructVariants) {
        texts.insert(expected_struct_variant_text(v.enumeration, v.variant));
        // Catches a variant whose enumeration is misspelt or missing from the tagged table.
        EXPECT_TRUE(tagged.contains(v.enumeration)) << v.enumeration;
    }
    EXPECT_EQ(std::size(kJsonRecordNames), 211u);
    EXPECT_EQ(std::size(kJsonStructVariants), 16u);
    EXPECT_EQ(texts.size(), 229u);
    EXPECT_EQ(std::size(kJsonTaggedEnumNames), 6u);
    EXPECT_EQ(std::size(kJsonUntaggedEnumNames), 2u);
    EXPECT_TRUE(is_json_record_name("Target"));
    EXPECT_TRUE(is_json_record_name("RecurrenceBootstrapBuildContextV1"));
    // The lookup is case-sensitive: "target" differs from a known name only in its first letter.
    EXPECT_FALSE(is_json_record_name("target"));
}

}  // namespace
}  // namespace corvesta
