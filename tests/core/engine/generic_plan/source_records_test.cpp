// Source IR with its states, spin states and crossings, and the source fill
// with its source records.
#include <gtest/gtest.h>

#include "tests/core/engine/generic_plan/plan_test_support.hpp"

namespace plan_test {
namespace {

using gp::GenericCrossingIrManifest;
using gp::GenericSourceFillManifest;
using gp::GenericSourceIrManifest;
using gp::GenericSourceRecordManifest;
using gp::GenericSourceSpinStateManifest;
using gp::GenericSourceStateIrManifest;

// One message covers both a failed integer and a failed list, without saying which was tried.
// Expectations that use it bare also require that the error has no position.
const std::string kUntagged = "data did not match any variant of untagged enum GenericSourceSpinStateManifest";

// Reduces a result to one line so that cases can compare texts. The form is part of it: 1 gives
// "integer 1", while [1] gives "structured [1]".
std::string spin_state_text(const json::ReadResult<GenericSourceSpinStateManifest>& r) {
    if (!r) return r.error().to_string();
    if (r->is_integer()) return "integer " + std::to_string(r->integer());
    std::string out = "structured [";
    // The blank goes before each element but the first, so an empty list prints as "structured
    // []".
    for (std::size_t i = 0; i < r->structured().size(); ++i) out += (i ? " " : "") + std::to_string(r->structured()[i]);
    return out + "]";
}

TEST(GenericPlanSourceIr, SpinStatesOnEveryRoad) {
    // The text road (over bytes and over text in memory) and the road of a
    // value already parsed give the same results; only positions differ.
    auto text_road = [](std::string_view doc) {
        auto a = json::read_json_with(doc, &GenericSourceSpinStateManifest::deserialize);
        auto b = GenericSourceSpinStateManifest::deserialize_canonical_ir(doc);
        return spin_state_text(a) == spin_state_text(b) ? spin_state_text(a) : "roads disagree";
    };
    // The document is parsed into a value first and converted afterwards, when positions are no
    // longer known. A document that does not parse gets a text of its own, so it cannot pass for a
    // mismatch.
    auto content_road = [](std::string_view doc) {
        auto v = json::parse_value(doc);
        if (!v) return std::string("unparsed");
        return spin_state_text(GenericSourceSpinStateManifest::from_content(*v));
    };
    // The limits are those of a 32-bit integer: -2147483648 is read, 2147483648 and -2147483649
    // are not. A negative zero is refused like the fraction 1.0 and is not taken as the integer 0.
    // A list that breaks off keeps its syntax error, so the mismatch message is reserved for
    // well-formed JSON of the wrong shape.
    run_cases({
        {"integer", text_road, "1", "integer 1"},
        {"smallest i32", text_road, "-2147483648", "integer -2147483648"},
        {"structured", text_road, "[1, -1]", "structured [1 -1]"},
        {"empty structured", text_road, "[]", "structured []"},
        {"fraction", text_road, "1.0", kUntagged},
        {"negative zero", text_road, "-0", kUntagged},
        {"beyond i32", text_road, "2147483648", kUntagged},
        {"text", text_road, R"("1")", kUntagged},
        {"null", text_road, "null", kUntagged},
        {"flag", text_road, "true", kUntagged},
        {"object", text_road, "{}", kUntagged},
        {"list with a fraction", text_road, "[1, 2.5]", kUntagged},
        {"malformed value keeps the syntax message", text_road, "[1, 2", "EOF while parsing a list @end"},
        {"parsed integer", content_road, "-2", "integer -2"},
        {"parsed list", content_road, "[0, 1, 2]", "structured [0 1 2]"},
        {"parsed null has no position", content_road, "null", kUntagged},
        {"parsed list with a text", content_road, R"([1, "2"])", kUntagged},
        {"parsed fraction", content_road, "-1.5", kUntagged},
        {"parsed beyond i32", content_road, "-2147483649", kUntagged},
    });
}

TEST(GenericPlanSourceIr, StatesAndCrossings) {
    // A successful read is written back as JSON, so the expectation covers all members, their
    // order and their number format at once. The crossing reader below works the same way.
    auto state_ir = [](std::string_view doc) {
        auto r = GenericSourceStateIrManifest::deserialize_canonical_ir(doc);
        if (!r) return r.error().to_string();
        return "ok " + json::to_json(json::to_value(*r));
    };
    auto crossing_ir = [](std::string_view doc) {
        auto r = GenericCrossingIrManifest::deserialize_canonical_ir(doc);
        if (!r) return r.error().to_string();
        return "ok " + json::to_json(json::to_value(*r));
    };
    // In the array form with a blank after it, column 12 is the closing bracket and the document
    // has 13 characters, so the position belongs to the state and not to the end of the text.
    // Several documents break off right after the bad member; the member's own message is still
    // expected, so reading stops at the fault. Factors such as 2, 0 and -7 and a zero phase are
    // read, because the reader judges form only; read_generic_source_kind refuses a zero phase
    // later.
    run_cases({
        {"state array form", read<GenericSourceStateIrManifest>, "[1, -1, 0]",
         R"(ok {"helicity":1,"chirality":-1,"spin_state":0})"},
        {"state array form, canonical IR", state_ir, "[1, -1, [2, -2]]",
         R"(ok {"helicity":1,"chirality":-1,"spin_state":[2,-2]})"},
        {"state of two elements", read<GenericSourceStateIrManifest>, "[1, -1]",
         "invalid length 2, expected struct GenericSourceStateIrManifest with 3 elements @end"},
        {"spin-state mismatch is positioned after the state", read<GenericSourceStateIrManifest>,
         R"({"helicity": 1, "chirality": 0, "spin_state": "up" })", kUntagged + " @end"},
        {"spin-state mismatch in array form", state_ir, R"([1, 0, "up"] )", kUntagged + " at line 1 column 12"},
        {"state unknown key", read<GenericSourceStateIrManifest>, R"({"spin": 1})",
         "unknown field `spin`, expected one of `helicity`, `chirality`, `spin_state` at line 1 column 7"},
        {"crossing", read<GenericCrossingIrManifest>, kCrossing,
         R"(ok {"momentum_transform":"identity","helicity_factor":1,"chirality_factor":1,"spin_state_factor":1,"phase":[1.0,0.0]})"},
        {"crossing array form, canonical IR", crossing_ir, R"(["negate-four-momentum", -1, -1, -1, [0.5, -0.25]])",
         R"(ok {"momentum_transform":"negate-four-momentum","helicity_factor":-1,"chirality_factor":-1,"spin_state_factor":-1,"phase":[0.5,-0.25]})"},
        {"phase of one number", read<GenericCrossingIrManifest>, R"({"phase": [1])",
         "invalid length 1, expected an array of length 2 @end"},
        {"phase of three numbers", read<GenericCrossingIrManifest>, R"({"phase": [1, 0, 0)",
         "trailing characters @end"},
        {"null phase", read<GenericCrossingIrManifest>, R"({"phase": null)",
         "invalid type: null, expected an array of length 2 @end"},
        {"crossing without phase", unpositioned(read<GenericCrossingIrManifest>), without(kCrossing, {"phase"}),
         "missing field `phase`"},
        {"unknown transform", read<GenericCrossingIrManifest>, R"({"momentum_transform": "negate-incoming-momentum")",
         "unknown variant `negate-incoming-momentum`, expected `identity` or `negate-four-momentum` @end"},
        {"odd factors and zero phase are read", crossing_ir, R"(["identity", 2, 0, -7, [0, 0]])",
         R"(ok {"momentum_transform":"identity","helicity_factor":2,"chirality_factor":0,"spin_state_factor":-7,"phase":[0.0,0.0]})"},
        {"crossing unknown key", read<GenericCrossingIrManifest>, R"({"sign": 1})",
         "unknown field `sign`, expected one of `momentum_transform`, `helicity_factor`, `chirality_factor`, "
         "`spin_state_factor`, `phase` at line 1 column 7"},
    });
}

TEST(GenericPlanSourceIr, SourceIrRecords) {
    // Reads by both entry points and returns one text if they agree. If not, both are joined by a
    // slash, so the failure shows what each one gave.
    auto source_ir = [](std::string_view doc) {
        auto a = json::read_json<GenericSourceIrManifest>(doc);
        auto b = GenericSourceIrManifest::deserialize_canonical_ir(doc);
        const std::string ta = a ? "ok " + json::to_json(json::to_value(*a)) : a.error().to_string();
        const std::string tb = b ? "ok " + json::to_json(json::to_value(*b)) : b.error().to_string();
        return ta == tb ? ta : ta + " / " + tb;
    };
    // The expected text comes from reading the object form, not from a literal, so the array case
    // tests that the two forms agree and survives a change to kSourceIr. That constant has to stay
    // readable, since the result is dereferenced at once.
    const std::string read_back =
        "ok " + json::to_json(json::to_value(*json::read_json<GenericSourceIrManifest>(kSourceIr)));
    // These readers show a single member, which keeps the expectations short and lets null, an
    // empty text and a name be told apart.
    auto mass = member<GenericSourceIrManifest>(&GenericSourceIrManifest::mass_parameter);
    auto width = member<GenericSourceIrManifest>(&GenericSourceIrManifest::width_parameter);
    // The two parameters may be null but not absent: null gives null, an empty text stays empty,
    // and a missing key is an error. The array form likewise needs all 9 elements, even though the
    // last two may be null. Ghost statistics with dimension 0 are read without complaint, as
    // agreement between members is left to the source checks. For an unknown key the error points
    // at the key's closing quote, column 7 for "mass" after the opening brace.
    run_cases({
        {"object form", member<GenericSourceIrManifest>(&GenericSourceIrManifest::states), kSourceIr,
         R"(ok [{"helicity":1,"chirality":0,"spin_state":1}])"},
        {"array form reads the same", source_ir, positional(kSourceIr), read_back},
        {"mass parameter", mass, kSourceIr, R"(ok "MT")"},
        {"null mass parameter", mass, with_member(kSourceIr, "mass_parameter", "null"), "ok null"},
        {"empty width parameter", width, with_member(kSourceIr, "width_parameter", R"("")"), R"(ok "")"},
        {"absent mass parameter is missing", unpositioned(source_ir), without(kSourceIr, {"mass_parameter"}),
         "missing field `mass_parameter`"},
        {"number for the width parameter", source_ir, R"({"width_parameter": 0 })", "expected a string or null @end"},
        {"list for the width parameter in the array form", source_ir,
         positional(with_member(kSourceIr, "width_parameter", "[1]")), "expected a string or null @end"},
        {"array form needs the two parameters", unpositioned(source_ir), positional(kSourceIr, 8),
         "invalid length 8, expected struct GenericSourceIrManifest with 9 elements"},
        {"empty states", member<GenericSourceIrManifest>(&GenericSourceIrManifest::states),
         with_member(kSourceIr, "states", "[]"), "ok []"},
        {"null states", unpositioned(source_ir), with_member(kSourceIr, "states", "null"),
         "invalid type: null, expected a sequence"},
        {"statistics in another case", unpositioned(source_ir), with_member(kSourceIr, "statistics", R"("Boson")"),
         "unknown variant `Boson`, expected one of `boson`, `fermion`, `ghost`, `auxiliary`"},
        {"unknown family", unpositioned(source_ir), with_member(kSourceIr, "wavefunction_family", R"("tensor")"),
         "unknown variant `tensor`, expected one of `scalar`, `fermion`, `vector`, `spin2`, `ghost`, `auxiliary`"},
        {"disagreeing statistics and zero dimension are read",
         member<GenericSourceIrManifest>(&GenericSourceIrManifest::statistics),
         with_member(with_member(kSourceIr, "statistics", R"("ghost")"), "component_dimension", "0"), R"(ok "ghost")"},
        {"fault inside the identity", unpositioned(source_ir),
         with_member(kSourceIr, "identity", R"({"pdg_label": 1.5})"),
         "invalid type: floating point `1.5`, expected i32"},
        {"unknown key", source_ir, R"({"mass": null})",
         "unknown field `mass`, expected one of `identity`, `statistics`, `wavefunction_family`, `component_dimension`, "
         "`states`, `crossing`, `basis`, `mass_parameter`, `width_parameter` at line 1 column 7"},
    });
}

TEST(GenericPlanSourceIr, VariantVisitors) {
    // The visitor turns the text into an enumerator and json_name turns it back, so a name that is
    // accepted but mapped to the wrong enumerator fails too.
    auto statistics = [](std::string_view text) {
        auto r = gp::visit_source_statistics_variant(text);
        return r ? std::string(gp::json_name(*r)) : r.error().to_string();
    };
    // The numeric value is printed as well because it has to equal the place in the list of names,
    // counted from 0: scalar 0, fermion 1, vector 2, spin2 3. Reordering the enumeration would
    // break this.
    auto family = [](std::string_view text) {
        auto r = gp::visit_wavefunction_family_variant(text);
        return r ? std::string(gp::json_name(*r)) + " " + std::to_string(static_cast<int>(*r)) : r.error().to_string();
    };
    // Names are compared byte for byte: a capital letter or a trailing blank is enough for a
    // refusal, and the message repeats the text as given, blank included.
    run_cases({
        {"statistics", statistics, "auxiliary", "auxiliary"},
        {"statistics byte for byte", statistics, "Fermion",
         "unknown variant `Fermion`, expected one of `boson`, `fermion`, `ghost`, `auxiliary`"},
        {"family held as its position", family, "spin2", "spin2 3"},
        {"family byte for byte", family, "spin2 ",
         "unknown variant `spin2 `, expected one of `scalar`, `fermion`, `vector`, `spin2`, `ghost`, `auxiliary`"},
    });
}

// Builds a whole record of 27 members in declaration order, the order in which the array form
// lists them, so positional() can turn it into a valid array. Note the two crossings: crossing is
// a plain text, while applied_crossing is a full crossing record.
std::string source_record_json() {
    return R"({"source_id": 0, "current_id": 0, "current_component_start": 0, "current_component_stop": 4,)"
           R"( "value_slot": )" +
           kValueSlotRef +
           R"(, "source_parameter_start": 0, "source_parameter_stop": 4, "leg_label": 1, "input_momentum_slot": 0,)"
           R"( "side": "initial", "crossing": "identity", "physical_pdg": 11, "outgoing_pdg": -11, "particle_id": 11,)"
           R"( "anti_particle_id": -11, "source_kind": "external-wavefunction", "wavefunction_kind": "fermion",)"
           R"( "source_orientation": "particle", "source_basis": "dirac", "source_ir": )" +
           kSourceIr + R"(, "applied_crossing": )" + kCrossing +
           R"(, "source_helicity": 1, "chirality": 0, "spin_state": 1, "dimension": 4, "helicity_ancestry": "0x1",)"
           R"( "color_state": null})";
}

TEST(GenericPlanSourceFill, SourceRecordsAndFill) {
    const std::string record = source_record_json();
    // As with the source IR, the object form supplies the text that the array form has to
    // reproduce.
    const std::string read_back =
        "ok " + json::to_json(json::to_value(*json::read_json<GenericSourceRecordManifest>(record)));
    // Makes a reader for one of the three members that are kept as raw JSON. The key is captured
    // as a view, which is sound here because the callers pass string literals that outlive the
    // returned function.
    auto raw = [](std::string_view key) {
        return [key](std::string_view doc) {
            auto r = json::read_json<GenericSourceRecordManifest>(doc);
            if (!r) return r.error().to_string();
            // Any key other than the first two selects helicity_ancestry, so a misspelled key
            // would silently test that member.
            const json::Value& v = key == "spin_state"    ? r->spin_state
                                   : key == "color_state" ? r->color_state
                                                          : r->helicity_ancestry;
            return "ok " + json::to_json(v);
        };
    };
    // Raw members accept any JSON, null included, but still have to be present. When two members
    // are missing, the first in declaration order is named, here source_id and not color_state.
    // For a record given as crossing, column 13 is the blank before the inner brace: the type is
    // refused before the brace is consumed. A null for sources has been read by then, so its
    // column 35 is the last letter. A source_count of 3 over two records is read, and those two
    // may use different forms in one list.
    run_cases({
        {"array of twenty-seven reads the same", read<GenericSourceRecordManifest>, positional(record), read_back},
        {"array of twenty-six", unpositioned(read<GenericSourceRecordManifest>), positional(record, 26),
         "invalid length 26, expected struct GenericSourceRecordManifest with 27 elements"},
        {"crossing given as a record", read<GenericSourceRecordManifest>,
         R"({"crossing": {"momentum_transform": "identity"})",
         "invalid type: map, expected a string at line 1 column 13"},
        {"null spin state is kept", raw("spin_state"), with_member(record, "spin_state", "null"), "ok null"},
        {"ancestry text is kept", raw("helicity_ancestry"), record, R"(ok "0x1")"},
        {"colour state list is kept", raw("color_state"), with_member(record, "color_state", "[1, 2]"), "ok [1,2]"},
        {"raw members are required", unpositioned(read<GenericSourceRecordManifest>), without(record, {"color_state"}),
         "missing field `color_state`"},
        {"first missing member in declaration order", unpositioned(read<GenericSourceRecordManifest>),
         without(record, {"color_state", "source_id"}), "missing field `source_id`"},
        {"physical pdg beyond i32", unpositioned(read<GenericSourceRecordManifest>),
         with_member(record, "physical_pdg", "2147483648"), "invalid value: integer `2147483648`, expected i32"},
        {"negative leg label", read<GenericSourceRecordManifest>, R"({"leg_label": -1)",
         "invalid value: integer `-1`, expected usize @end"},
        {"orientation in another case", read<GenericSourceRecordManifest>, R"({"source_orientation": "Particle")",
         "unknown variant `Particle`, expected one of `particle`, `antiparticle`, `self-conjugate` @end"},
        {"helicity out of the lane's range is read",
         member<GenericSourceRecordManifest>(&GenericSourceRecordManifest::source_helicity),
         with_member(record, "source_helicity", "5"), "ok 5"},
        {"fault in the source IR ends the record", unpositioned(read<GenericSourceRecordManifest>),
         with_member(record, "source_ir", with_member(kSourceIr, "width_parameter", "7")), "expected a string or null"},
        {"unknown key", read<GenericSourceRecordManifest>, R"({"helicity": 1})",
         "unknown field `helicity`, expected one of `source_id`, `current_id`, `current_component_start`, "
         "`current_component_stop`, `value_slot`, `source_parameter_start`, `source_parameter_stop`, `leg_label`, "
         "`input_momentum_slot`, `side`, `crossing`, `physical_pdg`, `outgoing_pdg`, `particle_id`, "
         "`anti_particle_id`, `source_kind`, `wavefunction_kind`, `source_orientation`, `source_basis`, `source_ir`, "
         "`applied_crossing`, `source_helicity`, `chirality`, `spin_state`, `dimension`, `helicity_ancestry`, "
         "`color_state` at line 1 column 11"},
        {"empty fill", read<GenericSourceFillManifest>, R"({"source_count": 0, "sources": []})",
         R"(ok {"source_count":0,"sources":[]})"},
        {"count not compared with the records",
         member<GenericSourceFillManifest>(&GenericSourceFillManifest::source_count),
         R"({"source_count": 3, "sources": [)" + record + ", " + positional(record) + "]}", "ok 3"},
        {"null sources", read<GenericSourceFillManifest>, R"({"source_count": 0, "sources": null})",
         "invalid type: null, expected a sequence at line 1 column 35"},
        {"fill array of one element", read<GenericSourceFillManifest>, "[0]",
         "invalid length 1, expected struct GenericSourceFillManifest with 2 elements @end"},
        {"fill unknown key", read<GenericSourceFillManifest>, R"({"count": 0})",
         "unknown field `count`, expected `source_count` or `sources` at line 1 column 8"},
        {"fault in one record ends the fill", unpositioned(read<GenericSourceFillManifest>),
         R"({"source_count": 2, "sources": [)" + record + ", " + without(record, {"dimension"}) + "]}",
         "missing field `dimension`"},
    });
}

// Reading the record and judging the spin state are separate steps: the member is kept as raw
// JSON, and from_content decides later whether it is an integer or a list.
TEST(GenericPlanSourceFill, RawSpinStateTurnsIntoASpinState) {
    auto r = json::read_json<GenericSourceRecordManifest>(with_member(source_record_json(), "spin_state", "[1, -1]"));
    ASSERT_TRUE(r);
    EXPECT_EQ(spin_state_text(GenericSourceSpinStateManifest::from_content(r->spin_state)), "structured [1 -1]");
    // Null passes the record reader, so the ASSERT has to hold here; only the conversion that
    // follows refuses it.
    r = json::read_json<GenericSourceRecordManifest>(with_member(source_record_json(), "spin_state", "null"));
    ASSERT_TRUE(r);
    const auto mismatch = GenericSourceSpinStateManifest::from_content(r->spin_state);
    ASSERT_FALSE(mismatch);
    // Compares the whole error with one built from the message alone, so it also demands that no
    // position was attached, as the value no longer knows where it stood in the text.
    EXPECT_EQ(mismatch.error(), json::JsonReadError(kUntagged));
}

}  // namespace
}  // namespace plan_test
