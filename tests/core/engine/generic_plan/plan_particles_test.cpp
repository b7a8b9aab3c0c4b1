// External particles, model particles, model parameters and the parameter
// layout; and the reading rules as every plan record applies them.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>

#include "tests/core/engine/generic_plan/plan_test_support.hpp"

namespace plan_test {
namespace {

using gp::GenericExternalParticleManifest;
using gp::GenericParameterLayoutManifest;
using gp::GenericRuntimeModelParameterManifest;
using gp::GenericRuntimeParticleManifest;

// An unknown-field message ends with this key list, in the order the record writes its members, so
// adding, renaming or moving a member changes the expected text too.
const std::string kExternalKeys = "one of `label`, `index`, `pdg`, `outgoing_pdg`, `role`, `momentum_slot`";
// These are JSON keys, not C++ names: the message says `default`, while the value is held in the
// member default_value.
const std::string kParameterKeys =
    "one of `name`, `kind`, `parameter_index`, `default`, `pdg`, `runtime_name`, `complex_component`";

// Some documents stop right after a faulty number, as in `{"label": -1`. The range fault is raised
// as soon as the number has been read, before the absent brace can matter, so the expected
// position is the length of the text, column 12. Key faults are placed just past the closing quote
// of the key: `{"charge"` is 9 bytes long, and the second `"pdg"` in the repeated-key row ends at
// column 17.
TEST(GenericPlanParticles, ExternalParticles) {
    const std::string leg =
        R"({"label": 1, "index": 0, "pdg": 11, "outgoing_pdg": -11, "role": "initial", "momentum_slot": 0})";
    // Output is compact and in record order whatever the input form, so the object form, the array
    // form and the static reader function can share this one expected text.
    const std::string read_back =
        R"(ok {"label":1,"index":0,"pdg":11,"outgoing_pdg":-11,"role":"initial","momentum_slot":0})";
    // Rows that use `without` are measured on the edited text, which is compact, so @end counts
    // the bytes after editing. With `role` and `momentum_slot` both gone, only the earlier one is
    // named. A repeated key is an error even when both values are equal. A list given as `{}`
    // fails at column 0, before anything is consumed, whereas `[true]` fails at column 5, just
    // past the element. The accepted extremes are -2147483648 for i32 and 2^64 - 1 for usize.
    run_cases({
        {"object form", read<GenericExternalParticleManifest>, leg, read_back},
        {"array form", read<GenericExternalParticleManifest>, R"([1, 0, 11, -11, "initial", 0])", read_back},
        {"reader function", with(&GenericExternalParticleManifest::deserialize), leg, read_back},
        {"role in another case is read unchanged",
         member<GenericExternalParticleManifest>(&GenericExternalParticleManifest::role),
         with_member(leg, "role", R"("Initial")"), R"(ok "Initial")"},
        {"any role text is read", member<GenericExternalParticleManifest>(&GenericExternalParticleManifest::role),
         with_member(leg, "role", R"("spectator")"), R"(ok "spectator")"},
        {"negative label", read<GenericExternalParticleManifest>, R"({"label": -1)",
         "invalid value: integer `-1`, expected usize @end"},
        {"pdg beyond i32", read<GenericExternalParticleManifest>, R"({"label": 1, "index": 0, "pdg": 2147483648)",
         "invalid value: integer `2147483648`, expected i32 @end"},
        {"smallest i32 pdg", member<GenericExternalParticleManifest>(&GenericExternalParticleManifest::pdg),
         with_member(leg, "pdg", "-2147483648"), "ok -2147483648"},
        {"pdg below i32", unpositioned(read<GenericExternalParticleManifest>), with_member(leg, "pdg", "-2147483649"),
         "invalid value: integer `-2147483649`, expected i32"},
        {"usize at its upper limit",
         member<GenericExternalParticleManifest>(&GenericExternalParticleManifest::momentum_slot),
         with_member(leg, "momentum_slot", "18446744073709551615"), "ok 18446744073709551615"},
        {"unknown key", read<GenericExternalParticleManifest>, R"({"charge": -1})",
         "unknown field `charge`, expected " + kExternalKeys + " at line 1 column 9"},
        {"missing member named at the brace", read<GenericExternalParticleManifest>,
         without(leg, {"role", "momentum_slot"}), "missing field `role` @end"},
        {"repeated key", read<GenericExternalParticleManifest>, R"({"pdg": 11, "pdg": 11})",
         "duplicate field `pdg` at line 1 column 17"},
        {"short array", read<GenericExternalParticleManifest>, R"([1, 0, 11, -11, "initial"])",
         "invalid length 5, expected struct GenericExternalParticleManifest with 6 elements @end"},
        {"text for a number", read<GenericExternalParticleManifest>, R"(["1"])",
         "invalid type: string \"1\", expected usize at line 1 column 4"},
        {"list of legs", read<std::vector<GenericExternalParticleManifest>>,
         "[" + leg + ", [2, 1, 22, 22, \"final\", 1]]",
         R"(ok [{"label":1,"index":0,"pdg":11,"outgoing_pdg":-11,"role":"initial","momentum_slot":0},)"
         R"({"label":2,"index":1,"pdg":22,"outgoing_pdg":22,"role":"final","momentum_slot":1}])"},
        {"list element of another kind", read<std::vector<GenericExternalParticleManifest>>, "[true]",
         "invalid type: boolean `true`, expected struct GenericExternalParticleManifest at line 1 column 5"},
        {"list given as an object", read<std::vector<GenericExternalParticleManifest>>, "{}",
         "invalid type: map, expected a sequence at line 1 column 0"},
    });
}

// Only `pdg` is required here. A default stands in for an absent member, not for a null one:
// `mass` left out gives 0.0, but `"mass": null` is refused. `mass_parameter` is optional text, so
// leaving it out and writing null both give none.
TEST(GenericPlanParticles, ModelParticles) {
    // In array form the trailing members that have defaults may be left out, so `[6, 173.0]` reads
    // like the object with a null `mass_parameter`. `[]` still fails, because `pdg` has no
    // default, and its message states the full element count of 3 rather than the one that is
    // required. An overflowing number is reported just past its last digit: `[6, 1e400` is 9 bytes
    // long.
    run_cases({
        {"pdg alone is complete", read<GenericRuntimeParticleManifest>, R"({"pdg": 21})",
         R"(ok {"pdg":21,"mass":0.0,"mass_parameter":null})"},
        {"null mass is refused", read<GenericRuntimeParticleManifest>, R"({"pdg": 21, "mass": null})",
         "invalid type: null, expected f64 at line 1 column 24"},
        {"null mass parameter gives none", read<GenericRuntimeParticleManifest>,
         R"({"pdg": 6, "mass": 173, "mass_parameter": null})", R"(ok {"pdg":6,"mass":173.0,"mass_parameter":null})"},
        {"array with the third element left out", read<GenericRuntimeParticleManifest>, "[6, 173.0]",
         R"(ok {"pdg":6,"mass":173.0,"mass_parameter":null})"},
        {"full array", read<GenericRuntimeParticleManifest>, R"([6, 173.0, "MT"])",
         R"(ok {"pdg":6,"mass":173.0,"mass_parameter":"MT"})"},
        {"empty array", read<GenericRuntimeParticleManifest>, "[]",
         "invalid length 0, expected struct GenericRuntimeParticleManifest with 3 elements at line 1 column 2"},
        {"mass too large for binary64", read<GenericRuntimeParticleManifest>, "[6, 1e400]",
         "number out of range at line 1 column 9"},
        {"missing pdg", read<GenericRuntimeParticleManifest>, R"({"mass": 1.5})", "missing field `pdg` @end"},
    });
}

// The first three members are required and the last four have defaults. Three array elements are
// therefore enough, while two fail with length 2. When both `name` and `kind` are absent, the
// message names only `name`, the first in record order.
TEST(GenericPlanParticles, ModelParameters) {
    // Holds just the required members, so the rows below append `default` or `pdg` through
    // with_member, whereas the `kind` row replaces a value already there.
    const std::string mass = R"({"name": "MT", "kind": "particle_mass", "parameter_index": 0})";
    // The rounding row relies on binary64 spacing: neighbouring values near 173 are 2^-45, about
    // 2.8e-14, apart, so an excess of 1e-16 disappears and 173.0 is written. Texts in `kind` are
    // not checked against a list at reading; even an empty one is accepted.
    run_cases({
        {"defaults", read<GenericRuntimeModelParameterManifest>, mass,
         R"(ok {"name":"MT","kind":"particle_mass","parameter_index":0,"default":0.0,"pdg":null,"runtime_name":null,"complex_component":null})"},
        {"integer default is read as binary64",
         member<GenericRuntimeModelParameterManifest>(&GenericRuntimeModelParameterManifest::default_value),
         with_member(mass, "default", "1"), "ok 1.0"},
        {"decimal default rounds to nearest",
         member<GenericRuntimeModelParameterManifest>(&GenericRuntimeModelParameterManifest::default_value),
         with_member(mass, "default", "173.0000000000000001"), "ok 173.0"},
        {"null default is refused", unpositioned(read<GenericRuntimeModelParameterManifest>),
         with_member(mass, "default", "null"), "invalid type: null, expected f64"},
        {"null pdg gives none",
         member<GenericRuntimeModelParameterManifest>(&GenericRuntimeModelParameterManifest::pdg),
         with_member(mass, "pdg", "null"), "ok null"},
        {"pdg given", member<GenericRuntimeModelParameterManifest>(&GenericRuntimeModelParameterManifest::pdg),
         with_member(mass, "pdg", "6"), "ok 6"},
        {"complex component entry", read<GenericRuntimeModelParameterManifest>,
         R"(["GC_11_re", "coupling_component", 3, 0.5, null, "GC_11", "real"])",
         R"(ok {"name":"GC_11_re","kind":"coupling_component","parameter_index":3,"default":0.5,"pdg":null,"runtime_name":"GC_11","complex_component":"real"})"},
        {"array of the three required elements", read<GenericRuntimeModelParameterManifest>,
         R"(["aS", "external_parameter", 1])",
         R"(ok {"name":"aS","kind":"external_parameter","parameter_index":1,"default":0.0,"pdg":null,"runtime_name":null,"complex_component":null})"},
        {"array of two elements", read<GenericRuntimeModelParameterManifest>, R"(["aS", "external_parameter"])",
         "invalid length 2, expected struct GenericRuntimeModelParameterManifest with 7 elements @end"},
        {"name and kind absent", read<GenericRuntimeModelParameterManifest>, R"({"parameter_index": 0})",
         "missing field `name` @end"},
        {"unknown key", read<GenericRuntimeModelParameterManifest>, R"({"value": 1})",
         "unknown field `value`, expected " + kParameterKeys + " at line 1 column 8"},
        {"any kind text is read",
         member<GenericRuntimeModelParameterManifest>(&GenericRuntimeModelParameterManifest::kind),
         with_member(mass, "kind", R"("")"), R"(ok "")"},
    });
}

// The one member with a default, `model_parameter_count`, sits third, between required members.
// This shows how a short array is counted: in `[8, 8]` the absent third element takes its default
// and reading goes on, then the fourth has none and fails, so the message says length 3 although
// two elements were given.
TEST(GenericPlanParticles, ParameterLayout) {
    // Leaves out `model_parameter_count` on purpose, so the first row can show the default 0 being
    // written in its place.
    const std::string layout =
        R"({"source_component_parameter_count": 8, "momentum_parameter_count": 8, "parameter_count_if_flattened": 16,)"
        R"( "value_component_count": 8, "source_components_complex": true, "momentum_components_real": true,)"
        R"( "real_valued_inputs": []})";
    // Flags take only JSON booleans: the sixth element given as 1 is refused rather than read as
    // true. The list of real-valued inputs may be empty but must be there; null is not taken as an
    // empty list. A fault inside the nested list, such as -3, is reported with the element's own
    // message.
    run_cases({
        {"model parameter count defaults to 0", read<GenericParameterLayoutManifest>, layout,
         R"(ok {"source_component_parameter_count":8,"momentum_parameter_count":8,"model_parameter_count":0,)"
         R"("parameter_count_if_flattened":16,"value_component_count":8,"source_components_complex":true,)"
         R"("momentum_components_real":true,"real_valued_inputs":[]})"},
        {"array form", read<GenericParameterLayoutManifest>, "[2, 4, 1, 7, 2, true, true, [2, 3, 4, 5, 6]]",
         R"(ok {"source_component_parameter_count":2,"momentum_parameter_count":4,"model_parameter_count":1,)"
         R"("parameter_count_if_flattened":7,"value_component_count":2,"source_components_complex":true,)"
         R"("momentum_components_real":true,"real_valued_inputs":[2,3,4,5,6]})"},
        {"array ending after two counts fails at the fourth member", read<GenericParameterLayoutManifest>, "[8, 8]",
         "invalid length 3, expected struct GenericParameterLayoutManifest with 8 elements @end"},
        {"negative real-valued input", read<GenericParameterLayoutManifest>, "[2, 4, 1, 7, 2, true, true, [2, -3",
         "invalid value: integer `-3`, expected usize @end"},
        {"integer for a flag", read<GenericParameterLayoutManifest>, "[2, 4, 1, 7, 2, 1",
         "invalid type: integer `1`, expected a boolean @end"},
        {"null real-valued inputs", unpositioned(read<GenericParameterLayoutManifest>),
         with_member(layout, "real_valued_inputs", "null"), "invalid type: null, expected a sequence"},
        {"missing real-valued inputs", unpositioned(read<GenericParameterLayoutManifest>),
         without(layout, {"real_valued_inputs"}), "missing field `real_valued_inputs`"},
    });
}

// What every plan record shares: whole documents, the two text roads and the
// optional-text reader of the source and contraction IR.
TEST(GenericPlanReadingRules, DocumentsAndOptionalTexts) {
    const std::string leg = R"([1, 0, 11, -11, "initial", 0])";
    // A view of the same storage, not a copy, so `leg` must outlive the read from bytes.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(leg.data());
    auto from_bytes = gp::read_plan_document<GenericExternalParticleManifest>(std::span(bytes, leg.size()));
    auto from_text = gp::read_plan_document<GenericExternalParticleManifest>(std::string_view(leg));
    // Stops the test if either reading failed, since the next line dereferences both results.
    ASSERT_TRUE(from_bytes && from_text);
    EXPECT_EQ(*from_bytes, *from_text);

    // Runs both optional-text readers on the same document and returns one line if they agree. If
    // they differ, both outcomes are joined with " / ", which matches no expected text below, so
    // the row fails and shows each result.
    auto optional_text = [](std::string_view doc) {
        auto r = json::read_json_with(doc, &gp::deserialize_optional_string);
        auto s = json::read_json_with(doc, &gp::deserialize_optional_string_value);
        // Two layers are unwrapped: the outer result tells whether reading succeeded, the inner
        // optional whether there was a text. The "text " prefix keeps an empty string apart from
        // null, which gives "none".
        const std::string a = r ? (*r ? "text " + **r : "none") : r.error().to_string();
        const std::string b = s ? (*s ? "text " + **s : "none") : s.error().to_string();
        return a == b ? a : a + " / " + b;
    };
    // A well-formed value of the wrong kind gives one fixed message without a position, even for a
    // whole object. Text that is not valid JSON keeps its syntax error and position instead: `[1,`
    // ends at column 3. For trailing characters the position includes the offending byte.
    run_cases({
        {"document followed by whitespace", read<GenericExternalParticleManifest>, leg + " \n\t ",
         R"(ok {"label":1,"index":0,"pdg":11,"outgoing_pdg":-11,"role":"initial","momentum_slot":0})"},
        {"document followed by a byte", read<GenericExternalParticleManifest>, leg + " x", "trailing characters @end"},
        {"null", optional_text, "null", "none"},
        {"text", optional_text, R"("MT")", "text MT"},
        {"empty text", optional_text, R"("")", "text "},
        {"number", optional_text, "4", "expected a string or null"},
        {"flag", optional_text, "true", "expected a string or null"},
        {"array", optional_text, "[]", "expected a string or null"},
        {"object", optional_text, R"({"a": null})", "expected a string or null"},
        {"malformed value keeps the syntax message", optional_text, "[1,", "EOF while parsing a value @end"},
        {"misspelt literal", optional_text, "nul", "EOF while parsing a value @end"},
    });
}

}  // namespace
}  // namespace plan_test
