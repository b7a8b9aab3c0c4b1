// Reading and writing "physics.json": the fixtures of real processes read,
// validate, resolve and write back to the same bytes; the reader's refusals
// name the member or spelling at fault; the writer's forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/physics/physics_json.hpp"
#include "core/physics/resolved_physics.hpp"
#include "core/physics/validation.hpp"
#include "physics_fixtures.hpp"

namespace corvesta::physics {
namespace {

using testing::fixture_physics;
using testing::fixture_text;
using testing::replaced;

// The byte comparison holds because fixture_text drops the final line feed, which the writer does
// not emit. A fixture must therefore be stored in the writer's own form: member order, spacing and
// the spelling of numbers all count. A failed ASSERT ends the whole test, so the names after a
// document that does not read or resolve are not tried.
TEST(PhysicsJsonFixtures, ReadValidateResolveAndWriteBackTheSameText) {
    for (const char* name : {"ee_mumu.json", "gg_gg.json", "uux_gg.json", "gg_ggg.json"}) {
        SCOPED_TRACE(name);
        const std::string text = fixture_text(name);
        auto physics = parse_runtime_physics(text, name);
        // Asserted rather than expected, because the following lines dereference the result.
        ASSERT_TRUE(physics.has_value()) << physics.error().message;
        auto resolved = resolve_physics(*physics);
        ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
        EXPECT_EQ(write_process_physics_json(*physics), text);
        // The record held by the resolution must still write the original text. Resolving may
        // therefore not reorder lists or normalise coefficients in place; the normalised weights
        // belong to the resolved groups instead.
        EXPECT_EQ(write_process_physics_json(resolved->physics), text);
    }
}

// Spot checks of single values, which the byte round trip cannot vouch for: a reader and a writer
// that both swapped two members would still give back the same text.
TEST(PhysicsJsonFixtures, HoldTheProcessesTheyName) {
    const ProcessPhysics ee = fixture_physics("ee_mumu.json");
    EXPECT_EQ(ee.color_accuracy, ColorAccuracy::Full);
    // The size is asserted first because indexing a vector does not check its bound, and slot 3 is
    // read below.
    ASSERT_EQ(ee.external_particles.size(), 4u);
    EXPECT_EQ(ee.external_particles[0].pdg, -11);
    EXPECT_EQ(ee.external_particles[3].role, ParticleRole::Final);
    EXPECT_EQ(ee.coverage.structural_zero_helicity_count, 12u);
    ASSERT_EQ(ee.extensions.size(), 2u);
    EXPECT_TRUE(ee.extensions.at("generator").is_object());

    const ProcessPhysics gg = fixture_physics("gg_gg.json");
    EXPECT_EQ(gg.color_components.size(), 6u);
    // std::get throws std::bad_variant_access when the component holds the other alternative, so
    // this line also checks that the "kind" tag selected a colour flow.
    EXPECT_EQ(std::get<LcColorFlow>(gg.color_components[0]).word, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(gg.reduction.kind, ReductionKind::LcDiagonal);
    EXPECT_EQ(gg.reduction.groups.size(), 3u);

    const ProcessPhysics five = fixture_physics("gg_ggg.json");
    // Two helicities for each of five particles give 2^5 = 32. The flows keep label 1 in front and
    // permute the other four, which gives 4! = 24, as the four-particle process above has 3! = 6.
    EXPECT_EQ(five.helicities.size(), 32u);
    EXPECT_EQ(five.color_components.size(), 24u);
}

// The description part of a reader failure (the position is the JSON
// engine's and is checked separately).
std::string reader_failure(const std::string& text) {
    // Calls the JSON reader directly, so the message comes back without the payload name and
    // position that parse_runtime_physics adds around it.
    auto read = json::read_json<ProcessPhysics>(text);
    // A text that is accepted yields this word, which equals none of the expected messages, so a
    // missing refusal shows up as an ordinary mismatch in the table below.
    if (read) return "read";
    return read.error().message;
}

// Each edited case starts from a document that reads and makes one replacement, so the refusal can
// only come from that edit. The messages are compared whole: renaming, adding or reordering a
// member of a record changes the lists of expected names here.
TEST(PhysicsJsonReader, RefusesWhatIsNotTheRecordsForm) {
    const std::string base = fixture_text("gg_gg.json");
    const std::string ee = fixture_text("ee_mumu.json");
    struct Case {
        const char* label;
        std::string text;
        std::string message;
    };
    // The names stand in the order in which the reader lists them, and the text is joined to the
    // unknown member's name in the case below.
    const std::string helicity_fields =
        "one of `id`, `index`, `values`, `computed`, `structural_zero`, `representative_id`, `coefficient`";
    // Integer limits are tested one step outside: 4294967296 is 2^32 and 2147483648 is 2^31.
    // Several edits rename what they displace so that the text stays well-formed JSON; for
    // "helicities":null the old list becomes the value of "x", and the reader stops at the null
    // before it gets there. Fixed-length arrays fail in two ways: too few values report the length
    // found, while a surplus value reports trailing characters, since reading ends after the last
    // expected one.
    const Case cases[] = {
        {"only kind: first missing member in declaration order", R"({"kind":"pyvorantel-resolved-physics"})",
         "missing field `schema_version`"},
        {"schema_version with a fraction", replaced(base, R"("schema_version":1)", R"("schema_version":1.0)"),
         "invalid type: floating point `1.0`, expected u32"},
        {"schema_version negative", replaced(base, R"("schema_version":1)", R"("schema_version":-1)"),
         "invalid value: integer `-1`, expected u32"},
        {"schema_version beyond u32", replaced(base, R"("schema_version":1)", R"("schema_version":4294967296)"),
         "invalid value: integer `4294967296`, expected u32"},
        {"pdg beyond i32", replaced(base, R"("pdg":21)", R"("pdg":2147483648)"),
         "invalid value: integer `2147483648`, expected i32"},
        {"negative index", replaced(base, R"("index":0,"label")", R"("index":-1,"label")"),
         "invalid value: integer `-1`, expected usize"},
        {"fractional momentum slot", replaced(base, R"("momentum_slot":0)", R"("momentum_slot":1.5)"),
         "invalid type: floating point `1.5`, expected usize"},
        {"three momentum components", replaced(base, R"(["E","px","py","pz"])", R"(["E","px","py"])"),
         "invalid length 3, expected an array of length 4"},
        {"five momentum components", replaced(base, R"(["E","px","py","pz"])", R"(["E","px","py","pz","e"])"),
         "trailing characters"},
        {"colour accuracy in capitals", replaced(base, R"("color_accuracy":"lc")", R"("color_accuracy":"LC")"),
         "unknown variant `LC`, expected one of `lc`, `nlc`, `full`"},
        {"role in capitals", replaced(base, R"("role":"final")", R"("role":"Final")"),
         "unknown variant `Final`, expected `initial` or `final`"},
        {"parameter kind in capitals", replaced(base, R"("kind":"coupling")", R"("kind":"Mass")"),
         "unknown variant `Mass`, expected one of `normalization`, `mass`, `width`, `coupling`, `external`, `derived`"},
        {"extra member in a helicity", replaced(base, R"("coefficient":0.0})", R"("coefficient":0.0,"extra":1})"),
         "unknown field `extra`, expected " + helicity_fields},
        {"extra member in coverage",
         replaced(base, R"("color_kind":"physical-lc-flows")", R"("color_kind":"physical-lc-flows","x":1)"),
         "unknown field `x`, expected one of `helicities`, `color`, `color_kind`, `structural_zero_helicity_count`"},
        {"extra member in selectors",
         replaced(base, R"("contracted_color":false})", R"("contracted_color":false,"y":true})"),
         "unknown field `y`, expected one of `helicity`, `color_flow`, `contracted_color`"},
        {"unknown top-level member", replaced(base, R"("process":)", R"("processes":1,"process":)"),
         "unknown field `processes`, expected one of `schema_version`, `kind`, `process_id`, `process`, "
         "`color_accuracy`, `coverage`, `external_particles`, `helicities`, `color_components`, `reduction`, "
         "`model_parameters`, `selectors`, `extensions`"},
        {"member given twice with the same value",
         replaced(base, R"("process":"g g > g g")", R"("process":"g g > g g","process":"g g > g g")"),
         "duplicate field `process`"},
        {"extensions null", replaced(base, R"("extensions":{})", R"("extensions":null)"),
         "invalid type: null, expected a map"},
        {"helicities null", replaced(base, R"("helicities":[)", R"("helicities":null,"x":[)"),
         "invalid type: null, expected a sequence"},
        {"representative_id null", replaced(base, R"("representative_id":"hmmmm")", R"("representative_id":null)"),
         "invalid type: null, expected a string"},
        {"two selector values",
         replaced(base, R"({"helicity":true,"color_flow":true,"contracted_color":false})", "[true,false]"),
         "invalid length 2, expected struct SelectorCapabilities with 3 elements"},
        {"four selector values",
         replaced(base, R"({"helicity":true,"color_flow":true,"contracted_color":false})", "[true,false,true,false]"),
         "trailing characters"},
        {"contracted component as a short array",
         replaced(ee, R"({"kind":"contracted-color","id":"color:singlet","index":0,)",
                  R"(["contracted-color","c",0],{"x":0,)"),
         "invalid length 2, expected struct ContractedColor with 3 elements"},
        {"record of the wrong type", "5", "invalid type: integer `5`, expected struct ProcessPhysics"},
        {"colour component kind unknown", replaced(base, R"("kind":"lc-flow")", R"("kind":"LcFlow")"),
         "unknown variant `LcFlow`, expected `lc-flow` or `contracted-color`"},
        {"colour component without kind", replaced(base, R"({"kind":"lc-flow",)", "{"), "missing field `kind`"},
        {"colour component given twice a kind",
         replaced(base, R"({"kind":"lc-flow",)", R"({"kind":"lc-flow","kind":"lc-flow",)"), "duplicate field `kind`"},
        {"colour component of the wrong type", replaced(base, R"("color_components":[)", R"("color_components":[7,)"),
         "invalid type: integer `7`, expected internally tagged enum ColorComponent"},
        {"contracted component with a word",
         replaced(ee, R"("index":0,"description")", R"("index":0,"word":[],"description")"),
         "unknown field `word`, expected one of `id`, `index`, `description`"},
        {"flow with an unknown member", replaced(base, R"("word":[1,2,3,4])", R"("word":[1,2,3,4],"weight":1)"),
         "unknown field `weight`, expected one of `id`, `index`, `word`, `computed`, `representative_id`, `coefficient`"},
        {"flow index with a fraction",
         replaced(base, R"("kind":"lc-flow","id":"f1234","index":0)", R"("kind":"lc-flow","id":"f1234","index":1.0)"),
         "invalid type: floating point `1.0`, expected usize"},
        {"flow index negative",
         replaced(base, R"("kind":"lc-flow","id":"f1234","index":0)", R"("kind":"lc-flow","id":"f1234","index":-1)"),
         "invalid value: integer `-1`, expected usize"},
        {"flow representative null",
         replaced(base, R"("computed":true,"representative_id":"f1234")",
                  R"("computed":true,"representative_id":null)"),
         // The variant's members are read from the buffered component, where
         // null is the unit value.
         "invalid type: unit value, expected a string"},
        {"reduction without kind and groups",
         replaced(base, R"("reduction":{"kind":"lc-diagonal",)", R"("reduction":{},"x":{"kind":"lc-diagonal",)"),
         "missing field `kind`"},
        {"reduction kind in upper camel case", replaced(base, R"("kind":"lc-diagonal")", R"("kind":"LcDiagonal")"),
         "unknown variant `LcDiagonal`, expected `lc-diagonal` or `contracted-color`"},
        {"reduction with an unknown member",
         replaced(base, R"("kind":"lc-diagonal")", R"("kind":"lc-diagonal","weights":[])"),
         "unknown field `weights`, expected `kind` or `groups`"},
        {"reduction group with an unknown member", replaced(base, R"("id":"lc:0")", R"("id":"lc:0","weight":1)"),
         "unknown field `weight`, expected one of `id`, `representative_helicity_id`, `representative_color_id`, "
         "`physical_helicity_ids`, `physical_color_ids`"},
        {"trailing text after the record", base + " x", "trailing characters"},
    };
    // The check is an EXPECT, so one wrong message does not hide the others; the trace names the
    // case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(reader_failure(c.text), c.message);
    }
}

TEST(PhysicsJsonReader, ParseFailureNamesThePayloadAndThePosition) {
    // The text is 38 characters long, so column 38 is its closing brace. A missing member can only
    // be known once the object ends, and columns are counted from 1.
    auto physics = parse_runtime_physics(R"({"kind":"pyvorantel-resolved-physics"})", "processes/p/physics.json");
    ASSERT_FALSE(physics.has_value());
    EXPECT_EQ(physics.error().kind, CorvestaErrorKind::Serialization);
    EXPECT_EQ(physics.error().message,
              "could not parse runtime physics payload \"processes/p/physics.json\": missing field `schema_version` at "
              "line 1 column 38");
    auto trailing = parse_runtime_physics(fixture_text("gg_gg.json") + "\n\n}", "processes/gg_gg/physics.json");
    ASSERT_FALSE(trailing.has_value());
    EXPECT_EQ(trailing.error().message,
              "could not parse runtime physics payload \"processes/gg_gg/physics.json\": trailing characters at line 3 "
              "column 1");
    // Whitespace after the record is allowed.
    EXPECT_TRUE(parse_runtime_physics(fixture_text("gg_gg.json") + " \t\r\n", "p").has_value());
}

// Reading is free in its order, writing is not: whatever order or form comes in, the record is
// equal and is written in declaration order.
TEST(PhysicsJsonReader, AcceptsEveryOrderAndTheArrayForms) {
    const std::string base = fixture_text("gg_gg.json");
    const ProcessPhysics want = fixture_physics("gg_gg.json");

    // "kind" last in a flow reads the same; members of a record in another order too.
    std::string moved = replaced(base, R"({"kind":"lc-flow","id":"f1234","index":0,)", R"({"id":"f1234","index":0,)");
    // Moves the tag behind the members it governs. The reader must hold the component until it has
    // found "kind", because only then is it known which alternative the members belong to. Both
    // replacements hit the first flow, f1234, since replaced edits the first occurrence.
    moved = replaced(moved, R"("representative_id":"f1234","coefficient":1.0})",
                     R"("representative_id":"f1234","coefficient":1.0,"kind":"lc-flow"})");
    moved = replaced(moved, R"({"helicity":true,"color_flow":true,"contracted_color":false})",
                     R"({"contracted_color":false,"helicity":true,"color_flow":true})");
    auto read = json::read_json<ProcessPhysics>(moved);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, want);
    // Writing undoes both moves, so the text equals the untouched fixture again.
    EXPECT_EQ(write_process_physics_json(*read), base);

    // Selectors as an array of three truth values.
    auto selectors = json::read_json<SelectorCapabilities>("[true,false,true]");
    ASSERT_TRUE(selectors.has_value());
    EXPECT_EQ(*selectors, (SelectorCapabilities{true, false, true}));
    // The surplus value is refused here as well, although the first three would make a complete
    // record.
    EXPECT_FALSE(json::read_json<SelectorCapabilities>("[true,false,true,false]").has_value());

    // A ProcessPhysics array of its twelve required values has no extensions.
    auto value = json::parse_value(base, json::kStrictDocumentOrder);
    ASSERT_TRUE(value.has_value());
    json::Array twelve;
    // Thirteen members less "extensions" leave twelve values, from schema_version to selectors.
    // The names are dropped and the position alone tells which field a value fills.
    for (const json::Member& m : value->as_object()->members())
        if (m.key != "extensions") twelve.push_back(m.value);
    auto from_array = json::read_json<ProcessPhysics>(json::to_json(json::Value(twelve)));
    ASSERT_TRUE(from_array.has_value()) << from_array.error().to_string();
    // Equality holds because the fixture's own extensions are an empty map, the same value that
    // the missing thirteenth element leaves behind.
    EXPECT_EQ(*from_array, want);
    EXPECT_TRUE(from_array->extensions.empty());

    // A colour component as an array: the tag, then the members.
    auto flow = json::read_json<ColorComponent>(R"(["lc-flow","a",0,[1,2],true,"a",2])");
    // The values after the tag are id, index, word, computed, representative_id and coefficient.
    // The last is given as the integer 2 and read as 2.0.
    ASSERT_TRUE(flow.has_value()) << flow.error().to_string();
    EXPECT_EQ(std::get<LcColorFlow>(*flow).coefficient, 2.0);
}

// Extensions follow looser rules than the record around them: names are free and a repeated name
// is accepted, where a repeated record member is refused as a duplicate field.
TEST(PhysicsJsonReader, KeepsExtensionValuesAsRead) {
    const std::string base = fixture_text("gg_gg.json");
    const std::string text =
        replaced(base, R"("extensions":{})",
                 R"("extensions":{"b":{"z":1,"a":[1,-2,1.5,18446744073709551615,-9223372036854775808]},"a":1,"a":2})");
    auto read = json::read_json<ProcessPhysics>(text);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    ASSERT_EQ(read->extensions.size(), 2u);
    EXPECT_EQ(read->extensions.at("a"), json::Value(2));  // the later value of a repeated name
    const std::string written = write_process_physics_json(*read);
    // Object names come out sorted at both levels, "a" before "b" and "a" before "z", while the
    // array keeps its order. 18446744073709551615 is 2^64 - 1 and -9223372036854775808 is -2^63; a
    // value held as binary64 could not keep the first exactly, so integers must stay integers.
    EXPECT_NE(
        written.find(R"("extensions":{"a":2,"b":{"a":[1,-2,1.5,18446744073709551615,-9223372036854775808],"z":1}})"),
        std::string::npos)
        << written;
    // 1e400 lies beyond the largest finite binary64 value, about 1.8e308. It is refused rather
    // than read as infinity, which the writer could not spell as a number.
    EXPECT_FALSE(json::read_json<ProcessPhysics>(replaced(base, R"("extensions":{})", R"("extensions":{"x":1e400})"))
                     .has_value());
}

TEST(PhysicsJsonWriter, WritesEveryMemberInDeclarationOrder) {
    // Without extensions the record reads with an empty map and writes it last.
    const std::string base = fixture_text("gg_gg.json");
    // The comma goes together with the member; left behind, it would be a trailing comma before
    // the closing brace, which JSON does not allow.
    const std::string no_extensions = replaced(base, R"(,"extensions":{})", "");
    auto read = json::read_json<ProcessPhysics>(no_extensions);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->extensions.empty());
    EXPECT_EQ(write_process_physics_json(*read), base);

    // An integer coefficient reads as binary64 and is written with a fraction.
    auto integer = json::read_json<ProcessPhysics>(replaced(base, R"("coefficient":1.0)", R"("coefficient":1)"));
    ASSERT_TRUE(integer.has_value());
    EXPECT_EQ(write_process_physics_json(*integer), base);

    // These values are set on the record directly, because no document can carry them: JSON has no
    // spelling for infinity or NaN, and both are written as null. The finite pair shows the two
    // number forms, 1e-7 with an exponent and 2.0 with its fraction kept.
    ProcessPhysics p = fixture_physics("gg_gg.json");
    p.helicities[0].coefficient = std::numeric_limits<double>::infinity();
    std::get<LcColorFlow>(p.color_components[0]).coefficient = std::nan("");
    p.model_parameters[0].default_real = 1e-7;
    p.model_parameters[0].default_imaginary = 2.0;
    const std::string written = write_process_physics_json(p);
    // The neighbouring members are part of the searched text, so the null is tied to helicity
    // hmmmm and, below, to flow f1234.
    EXPECT_NE(written.find(R"("structural_zero":true,"representative_id":"hmmmm","coefficient":null})"),
              std::string::npos);
    EXPECT_NE(written.find(R"("representative_id":"f1234","coefficient":null})"), std::string::npos);
    EXPECT_NE(written.find(R"("default_real":1e-7,"default_imaginary":2.0,)"), std::string::npos) << written;
    EXPECT_FALSE(json::read_json<ProcessPhysics>(written).has_value());  // null does not read back
}

TEST(PhysicsJsonWriter, EscapesTextsAsJsonStrings) {
    ProcessPhysics p = fixture_physics("gg_gg.json");
    // Covers each group of characters: those with a short escape, control characters without one,
    // and those that pass through. The slash, the byte 7f and the UTF-8 sequences c3 a9 and e2 82
    // ac are not escaped.
    p.process = "q\"\\/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9 \xe2\x82\xac";
    const std::string written = write_process_physics_json(p);
    EXPECT_NE(written.find(R"("process":"q\"\\/\b\f\n\r\t\u0001\u001f)"
                           "\x7f \xc3\xa9 \xe2\x82\xac\""),
              std::string::npos)
        << written;
    auto back = json::read_json<ProcessPhysics>(written);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->process, p.process);
}

}  // namespace
}  // namespace corvesta::physics

namespace corvesta::physics {
namespace {

// Random byte edits of a real document: the reader and the checks must
// refuse or accept without reading out of bounds, and whatever they accept
// must write back to a text that reads to the same record.
TEST(PhysicsJsonReader, SurvivesMutatedDocuments) {
    const std::string base = testing::fixture_text("uux_gg.json");
    // The seed is fixed and the generator's sequence is set by the standard. Choices are taken
    // with a plain remainder, not a library distribution whose results may differ between
    // implementations, so a failing trial comes back on the next run.
    std::mt19937_64 rng(99);
    // Mostly characters with a meaning in JSON, so that an edit often leaves a text that fails
    // late or still reads, instead of breaking at the first byte.
    const std::string alphabet = "{}[]\",:0123456789-+.eEtfnul \\abcxyz";
    int accepted = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        std::string text = base;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // The fixture must be longer than 24 bytes: three earlier edits can erase up to eight
            // each, and a remainder by zero is undefined.
            const std::size_t at = rng() % text.size();
            switch (rng() % 3) {
                case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
                // Removes one to eight bytes; erase stops at the end of the text when fewer are
                // left.
                case 1: text.erase(at, 1 + rng() % 8); break;
                default: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
            }
        }
        auto physics = parse_runtime_physics(text, "mutated");
        // A refusal is a valid outcome here; only accepted texts have a round trip to check.
        if (!physics) continue;
        ++accepted;
        auto again = json::read_json<ProcessPhysics>(write_process_physics_json(*physics));
        // Writing must not produce something the reader refuses. This rests on numbers being
        // finite once read: an infinite coefficient would be written as null and fail here. The
        // mutated text is printed because the trial number alone does not show it.
        ASSERT_TRUE(again.has_value()) << text;
        EXPECT_EQ(*again, *physics);
        (void)resolve_physics(*physics);
    }
    // Keeps the test from passing empty: if all 3000 texts were refused, the round trip above
    // would not have run once.
    EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace corvesta::physics
