// The amplitude stage with its roots, the contraction IR of a root, and the
// colour contraction with its repeated block and tagged Walsh factorisation.
#include <gtest/gtest.h>

#include "tests/core/engine/generic_plan/plan_test_support.hpp"

namespace plan_test {
namespace {

using gp::ElementaryAbelianWalsh;
using gp::GenericAmplitudeRootManifest;
using gp::GenericAmplitudeStageManifest;
using gp::GenericColorContractionEntryManifest;
using gp::GenericColorContractionManifest;
using gp::GenericContractionIrManifest;
using gp::GenericFactorizedColorContractionBlockManifest;
using gp::GenericRepeatedColorContractionBlockManifest;
using gp::GenericRepeatedColorContractionEntryManifest;
using gp::KleinFourWalsh;

// Gives the object form of a root with the optional members left out, so a case adds one through
// with_member and tests nothing else. The four slots are written as arrays, which makes every read
// of this root exercise the nested array form as well.
std::string root_json() {
    // Slot arrays hold the current id, the component start, the stop and the dimension: [4, 16,
    // 20, 4] is current 4 on components 16 up to but not including 20, so the dimension is 20 - 16
    // = 4. Value slots put their own id in front and the variant after the current id, as in [5,
    // 4, "unpropagated", 20, 24, 4].
    return R"({"output_index": 0, "root_id": 0, "kind": "direct-contraction", "left_current_id": 4,)"
           R"( "right_current_id": 3, "left_slot": [4, 16, 20, 4], "right_slot": [3, 12, 16, 4],)"
           R"( "left_value_slot": [5, 4, "unpropagated", 20, 24, 4], "right_value_slot": [3, 3, "source", 12, 16, 4],)"
           R"( "coupling": [1, 0], "color_weight": [1, 0], "contraction": "dirac-dot", "contraction_ir": )" +
           kContractionIr + R"(, "helicity_weight": 0.25})";
}

// The eighteen-element array form: root_json in declaration order with null
// for the optional members.
std::string root_array18() {
    // Position alone names a member here, so each null keeps the later ones in place: two for the
    // vertex members, one for the colour sector, one for the coherent group. The nineteenth
    // member, all_sector_weight, is left off the end, which is allowed because it may be absent.
    // Adding or moving a member in the manifest means changing this list too.
    return R"([0, 0, "direct-contraction", 4, 3, [4, 16, 20, 4], [3, 12, 16, 4], [5, 4, "unpropagated", 20, 24, 4],)"
           R"( [3, 3, "source", 12, 16, 4], null, null, [1, 0], [1, 0], null, "dirac-dot", )" +
           kContractionIr + R"(, null, 0.25])";
}

// Pins how one amplitude root is read: which members may be absent, which may be null, the integer
// range of each id, and the exact text and position of each fault. The reader checks form only, so
// an empty coupling or a colour weight of three numbers is accepted.
TEST(GenericPlanAmplitudeStage, Roots) {
    const std::string root = root_json();
    // The expected text comes from reading the object form and writing it back, so the array row
    // that uses it proves that both forms give the same root. The first row spells that text out
    // in full, which keeps the comparison from resting on itself.
    const std::string read_back =
        "ok " + json::to_json(json::to_value(*json::read_json<GenericAmplitudeRootManifest>(root)));
    // Looks at one member of a fully read root. The group id keeps whatever JSON value it was
    // given, so the text "-7" must come back as text and not as the number -7, and 2.5 or an
    // object passes unchanged.
    auto group = member<GenericAmplitudeRootManifest>(&GenericAmplitudeRootManifest::coherent_group_id);
    // The unknown-key fault lists the members in declaration order, which is also the order of the
    // array form. Renaming, adding or moving a member changes this text.
    const std::string root_keys =
        "one of `output_index`, `root_id`, `kind`, `left_current_id`, `right_current_id`, `left_slot`, `right_slot`, "
        "`left_value_slot`, `right_value_slot`, `vertex_kind`, `vertex_particles`, `coupling`, `color_weight`, "
        "`color_sector_id`, `contraction`, `contraction_ir`, `coherent_group_id`, `helicity_weight`, `all_sector_weight`";
    // Each row holds a name, a reader, a document and the expected outcome, either "ok " with the
    // value or the fault's text. Many faulty documents stop right after the bad value, so the
    // fault must be raised there and not at the end of the object. For arrays the reported length
    // is the index of the first required element missing, not the number present: with thirteen
    // elements, index 13 (color_sector_id) may be absent, so the fault falls on contraction and
    // says 14. A repeated key is refused before its value, which is why an unreadable @ can follow
    // it.
    run_cases({
        {"required keys only: optional members none", read<GenericAmplitudeRootManifest>, root,
         R"(ok {"output_index":0,"root_id":0,"kind":"direct-contraction","left_current_id":4,"right_current_id":3,)"
         R"("left_slot":{"current_id":4,"component_start":16,"component_stop":20,"dimension":4},)"
         R"("right_slot":{"current_id":3,"component_start":12,"component_stop":16,"dimension":4},)"
         R"("left_value_slot":{"value_slot_id":5,"current_id":4,"variant":"unpropagated","component_start":20,"component_stop":24,"dimension":4},)"
         R"("right_value_slot":{"value_slot_id":3,"current_id":3,"variant":"source","component_start":12,"component_stop":16,"dimension":4},)"
         R"("vertex_kind":null,"vertex_particles":null,"coupling":[1.0,0.0],"color_weight":[1.0,0.0],"color_sector_id":null,)"
         R"("contraction":"dirac-dot","contraction_ir":{"name":"dirac-dot","left_basis":"dirac","right_basis":"dirac",)"
         R"("coefficients":[[1.0,0.0],[-1.0,0.0]],"chirality_relation":"opposite","metric_signature":null},)"
         R"("coherent_group_id":null,"helicity_weight":0.25,"all_sector_weight":null})"},
        {"eighteen elements with nulls read the same", read<GenericAmplitudeRootManifest>, root_array18(), read_back},
        {"seventeen elements", unpositioned(read<GenericAmplitudeRootManifest>), positional(root_array18(), 17),
         "invalid length 17, expected struct GenericAmplitudeRootManifest with 19 elements"},
        {"thirteen elements fail at the contraction", unpositioned(read<GenericAmplitudeRootManifest>),
         positional(root_array18(), 13),
         "invalid length 14, expected struct GenericAmplitudeRootManifest with 19 elements"},
        {"twelve elements fail at the colour weight", unpositioned(read<GenericAmplitudeRootManifest>),
         positional(root_array18(), 12),
         "invalid length 12, expected struct GenericAmplitudeRootManifest with 19 elements"},
        {"integer group id", group, with_member(root, "coherent_group_id", "7"), "ok 7"},
        {"text group id", group, with_member(root, "coherent_group_id", R"("-7")"), R"(ok "-7")"},
        {"fractional group id", group, with_member(root, "coherent_group_id", "2.5"), "ok 2.5"},
        {"structured group id", group, with_member(root, "coherent_group_id", R"({"a": [1]})"), R"(ok {"a":[1]})"},
        {"null group id", group, with_member(root, "coherent_group_id", "null"), "ok null"},
        {"vertex closure", member<GenericAmplitudeRootManifest>(&GenericAmplitudeRootManifest::vertex_particles),
         with_member(with_member(root, "vertex_kind", "2"), "vertex_particles", "[-11, 11, 22]"), "ok [-11,11,22]"},
        {"vertex kind", member<GenericAmplitudeRootManifest>(&GenericAmplitudeRootManifest::vertex_kind),
         with_member(root, "vertex_kind", "2"), "ok 2"},
        {"null vertex members", member<GenericAmplitudeRootManifest>(&GenericAmplitudeRootManifest::vertex_particles),
         with_member(with_member(root, "vertex_kind", "null"), "vertex_particles", "null"), "ok null"},
        {"vertex kind beyond i32", read<GenericAmplitudeRootManifest>, R"({"vertex_kind": 2147483648)",
         "invalid value: integer `2147483648`, expected i32 @end"},
        {"sector id -1", member<GenericAmplitudeRootManifest>(&GenericAmplitudeRootManifest::color_sector_id),
         with_member(root, "color_sector_id", "-1"), "ok -1"},
        {"sector id above i64", read<GenericAmplitudeRootManifest>, R"({"color_sector_id": 9223372036854775808)",
         "invalid value: integer `9223372036854775808`, expected i64 @end"},
        {"integer helicity weight",
         member<GenericAmplitudeRootManifest>(&GenericAmplitudeRootManifest::helicity_weight),
         with_member(root, "helicity_weight", "1"), "ok 1.0"},
        {"null helicity weight", read<GenericAmplitudeRootManifest>, R"({"helicity_weight": null)",
         "invalid type: null, expected f64 @end"},
        {"null all-sector weight",
         member<GenericAmplitudeRootManifest>(&GenericAmplitudeRootManifest::all_sector_weight),
         with_member(root, "all_sector_weight", "null"), "ok null"},
        {"all-sector weight", member<GenericAmplitudeRootManifest>(&GenericAmplitudeRootManifest::all_sector_weight),
         with_member(root, "all_sector_weight", "0.5"), "ok 0.5"},
        {"lengths, kinds and texts are not judged",
         member<GenericAmplitudeRootManifest>(&GenericAmplitudeRootManifest::color_weight),
         with_member(with_member(with_member(root, "coupling", "[]"), "color_weight", "[1, 2, 3]"), "kind",
                     R"("other")"),
         "ok [1.0,2.0,3.0]"},
        {"negative output index", read<GenericAmplitudeRootManifest>, R"({"output_index": -1)",
         "invalid value: integer `-1`, expected usize @end"},
        {"repeated coupling before its value", read<GenericAmplitudeRootManifest>,
         R"({"coupling": [1, 0], "coupling": @)", "duplicate field `coupling` at line 1 column 31"},
        {"repeated group id", read<GenericAmplitudeRootManifest>, R"({"coherent_group_id": 1, "coherent_group_id": 1})",
         "duplicate field `coherent_group_id` at line 1 column 44"},
        {"unknown key", read<GenericAmplitudeRootManifest>, R"({"weight": 1})",
         "unknown field `weight`, expected " + root_keys + " at line 1 column 9"},
    });
}

// Covers the container around the roots. Both colour members may be absent or null, while roots
// must be present and must be a list, though an empty one will do. The stage kind is kept as plain
// text, so another kind is read without complaint.
TEST(GenericPlanAmplitudeStage, Stage) {
    // The smallest complete stage, with one root and no colour members. The cases derive from it
    // by adding or replacing single members, so it has to stay readable by itself.
    const std::string stage = R"({"stage_kind": "amplitude-roots", "output_count": 1, "roots": [)" + root_json() + "]}";
    // Arrays of two and of three elements both report length 4, because the colour members at
    // indices 2 and 3 may be absent and roots at index 4 is the first one required. One list may
    // mix roots in object form and in array form. A root without its contraction_ir fails the
    // whole stage, even when the root before it is good.
    run_cases({
        {"without colour members",
         member<GenericAmplitudeStageManifest>(&GenericAmplitudeStageManifest::color_contraction), stage, "ok null"},
        {"null colour members",
         member<GenericAmplitudeStageManifest>(&GenericAmplitudeStageManifest::color_topology_replay),
         with_member(with_member(stage, "color_contraction", "null"), "color_topology_replay", "null"), "ok null"},
        {"roots in both forms", member<GenericAmplitudeStageManifest>(&GenericAmplitudeStageManifest::output_count),
         R"({"stage_kind": "amplitude-roots", "output_count": 2, "roots": [)" + root_json() + ", " + root_array18() +
             "]}",
         "ok 2"},
        {"array of five", read<GenericAmplitudeStageManifest>, R"(["amplitude-roots", 0, null, null, []])",
         R"(ok {"stage_kind":"amplitude-roots","output_count":0,"color_contraction":null,"color_topology_replay":null,"roots":[]})"},
        {"array of three", read<GenericAmplitudeStageManifest>, R"(["amplitude-roots", 0, null])",
         "invalid length 4, expected struct GenericAmplitudeStageManifest with 5 elements @end"},
        {"array of two", read<GenericAmplitudeStageManifest>, R"(["amplitude-roots", 0])",
         "invalid length 4, expected struct GenericAmplitudeStageManifest with 5 elements @end"},
        {"other stage kinds are read",
         member<GenericAmplitudeStageManifest>(&GenericAmplitudeStageManifest::stage_kind),
         with_member(stage, "stage_kind", R"("current-combine")"), R"(ok "current-combine")"},
        {"null roots", read<GenericAmplitudeStageManifest>, R"({"roots": null)",
         "invalid type: null, expected a sequence @end"},
        {"without roots", read<GenericAmplitudeStageManifest>,
         R"({"stage_kind": "amplitude-roots", "output_count": 0})", "missing field `roots` @end"},
        {"fault in one root ends the stage", unpositioned(read<GenericAmplitudeStageManifest>),
         with_member(stage, "roots", "[" + root_json() + ", " + without(root_json(), {"contraction_ir"}) + "]"),
         "missing field `contraction_ir`"},
        {"unknown key", read<GenericAmplitudeStageManifest>, R"({"color": null})",
         "unknown field `color`, expected one of `stage_kind`, `output_count`, `color_contraction`, "
         "`color_topology_replay`, `roots` at line 1 column 8"},
    });
}

// Here metric_signature may be null but may not be left out, unlike the optional members of a
// root. An array of five elements therefore fails with length 5, and an object without the key
// reports a missing field.
TEST(GenericPlanContractionIr, Members) {
    // Reads back the metric signature alone, to show that an empty text stays an empty text and
    // does not turn into null.
    auto metric = member<GenericContractionIrManifest>(&GenericContractionIrManifest::metric_signature);
    // A coefficient is a pair of exactly two numbers: one number gives an invalid length, while a
    // third is reported as trailing characters. The chirality relation is matched by case, so
    // "Equal" is refused, and it may also be written as an object with a null value, as in
    // {"equal": null}. In the row with the flag, the value true ends at column 25 and the fault
    // names column 26, the blank before the comma.
    run_cases({
        {"object form", read<GenericContractionIrManifest>, kContractionIr,
         R"(ok {"name":"dirac-dot","left_basis":"dirac","right_basis":"dirac","coefficients":[[1.0,0.0],[-1.0,0.0]],)"
         R"("chirality_relation":"opposite","metric_signature":null})"},
        {"array form", read<GenericContractionIrManifest>, R"(["", "", "", [], {"equal": null}, "minkowski"])",
         R"(ok {"name":"","left_basis":"","right_basis":"","coefficients":[],"chirality_relation":"equal","metric_signature":"minkowski"})"},
        {"array of five", read<GenericContractionIrManifest>, R"(["", "", "", [], "any"])",
         "invalid length 5, expected struct GenericContractionIrManifest with 6 elements @end"},
        {"without metric signature", unpositioned(read<GenericContractionIrManifest>),
         without(kContractionIr, {"metric_signature"}), "missing field `metric_signature`"},
        {"number metric signature", read<GenericContractionIrManifest>, R"({"metric_signature": 4})",
         "expected a string or null @end"},
        {"flag metric signature", read<GenericContractionIrManifest>, R"({"metric_signature": true , "name": "x"})",
         "expected a string or null at line 1 column 26"},
        {"list metric signature in the array form", read<GenericContractionIrManifest>,
         R"(["", "", "", [], "any", []])", "expected a string or null @end"},
        {"empty metric signature", metric, with_member(kContractionIr, "metric_signature", R"("")"), R"(ok "")"},
        {"one-number coefficient", read<GenericContractionIrManifest>, R"({"coefficients": [[1])",
         "invalid length 1, expected an array of length 2 @end"},
        {"three-number coefficient", read<GenericContractionIrManifest>, R"({"coefficients": [[1, 0, 0)",
         "trailing characters @end"},
        {"zero coefficient is read", member<GenericContractionIrManifest>(&GenericContractionIrManifest::coefficients),
         with_member(kContractionIr, "coefficients", "[[0, 0]]"), "ok [[0.0,0.0]]"},
        {"relation in another case", read<GenericContractionIrManifest>, R"({"chirality_relation": "Equal")",
         "unknown variant `Equal`, expected one of `any`, `equal`, `opposite` @end"},
        {"relation as a unit object",
         member<GenericContractionIrManifest>(&GenericContractionIrManifest::chirality_relation),
         with_member(kContractionIr, "chirality_relation", R"({"opposite": null})"), R"(ok "opposite")"},
        {"unknown key", read<GenericContractionIrManifest>, R"({"metric": null})",
         "unknown field `metric`, expected one of `name`, `left_basis`, `right_basis`, `coefficients`, "
         "`chirality_relation`, `metric_signature` at line 1 column 9"},
    });
}

// Covers the contraction in its expanded form, its entries, and the repeated block with entries of
// its own. Absent members take defaults: no reason, no included colour factor, no exact weight, a
// symmetry factor of 1 and no nested block.
TEST(GenericPlanColorContraction, ExpandedAndRepeated) {
    // This reader and the three below call the deserialize functions directly, since the documents
    // are a nullable object or a whole list and not one plain manifest. That is why a bare null
    // reads as "ok null" for the contraction and for the block.
    auto contraction = with(&GenericColorContractionManifest::deserialize);
    auto entries = with(&GenericColorContractionEntryManifest::deserialize);
    // Repeated entries have a reader of their own because they name groups by an unsigned local
    // index. The expanded entries use signed group ids, so -1 is accepted there and refused here.
    auto repeated_entries = with(&GenericRepeatedColorContractionEntryManifest::deserialize);
    auto block = with(&GenericRepeatedColorContractionBlockManifest::deserialize);
    // A default stands in for an absent member only: includes_color_factor and symmetry_factor
    // refuse an explicit null, while reason and exact_weight take it. The array [true] reports
    // length 2, since reason at index 1 may be absent and group_count at index 2 may not. An exact
    // weight is four texts; three give an invalid length, and a fifth is refused at column 34,
    // where it starts. The number of group ids is not compared with the component count.
    run_cases({
        {"null contraction", contraction, "null", "ok null"},
        {"three required members", contraction, R"({"supported": true, "group_count": 2, "entries": []})",
         R"(ok {"supported":true,"reason":null,"group_count":2,"includes_color_factor":false,"entries":[],"repeated_block":null})"},
        {"array of five", contraction, "[true, null, 3, true, []]",
         R"(ok {"supported":true,"reason":null,"group_count":3,"includes_color_factor":true,"entries":[],"repeated_block":null})"},
        {"array of four", contraction, "[true, null, 3, true]",
         "invalid length 4, expected struct GenericColorContractionManifest with 6 elements @end"},
        {"array of one", contraction, "[true]",
         "invalid length 2, expected struct GenericColorContractionManifest with 6 elements @end"},
        {"null includes_color_factor", contraction, R"({"includes_color_factor": null)",
         "invalid type: null, expected a boolean @end"},
        {"unsupported with a reason", contraction, R"([false, "no colour basis", 0, false, []])",
         R"(ok {"supported":false,"reason":"no colour basis","group_count":0,"includes_color_factor":false,"entries":[],"repeated_block":null})"},
        {"entry defaults in both forms", entries,
         R"([{"left_group_id": 0, "right_group_id": -1, "weight": [0.5]}, [1, 1, []]])",
         R"(ok [{"left_group_id":0,"right_group_id":-1,"weight":[0.5],"exact_weight":null,"symmetry_factor":1.0},)"
         R"({"left_group_id":1,"right_group_id":1,"weight":[],"exact_weight":null,"symmetry_factor":1.0}])"},
        {"entry with exact weight", entries, R"([[0, 1, [1, 0, 2], ["1", "3", "0", "1"], 2]])",
         R"(ok [{"left_group_id":0,"right_group_id":1,"weight":[1.0,0.0,2.0],"exact_weight":["1","3","0","1"],"symmetry_factor":2.0}])"},
        {"null symmetry factor", entries, R"([{"symmetry_factor": null)", "invalid type: null, expected f64 @end"},
        {"exact weight of three texts", entries, R"([[0, 1, [], ["1", "3", "0"])",
         "invalid length 3, expected an array of length 4 @end"},
        {"exact weight of five texts", entries, R"([[0, 1, [], ["1", "3", "0", "1", "2"])",
         "trailing characters at line 1 column 34"},
        {"exact weight of numbers", entries, R"([[0, 1, [], [1)", "invalid type: integer `1`, expected a string @end"},
        {"entry of two elements", entries, "[[0, 1]]",
         "invalid length 2, expected struct GenericColorContractionEntryManifest with 5 elements at line 1 column 7"},
        {"entry missing weight", entries, R"([{"left_group_id": 0, "right_group_id": 1}])",
         "missing field `weight` at line 1 column 42"},
        {"repeated entry defaults", repeated_entries, "[[0, 1, [0.5, 0]]]",
         R"(ok [{"left_group_index":0,"right_group_index":1,"weight":[0.5,0.0],"exact_weight":null,"symmetry_factor":1.0}])"},
        {"negative local group index", repeated_entries, "[[-1", "invalid value: integer `-1`, expected usize @end"},
        {"null block", block, "null", "ok null"},
        {"block of three", block, "[2, [0, 1, 2, 3], []]",
         R"(ok {"component_count":2,"component_group_ids":[0,1,2,3],"entries":[],"factorized_block":null})"},
        {"block of two", block, "[2, [0, 1]]",
         "invalid length 2, expected struct GenericRepeatedColorContractionBlockManifest with 4 elements @end"},
        {"block missing entries", block, R"({"component_group_ids": [], "component_count": 2})",
         "missing field `entries` @end"},
        {"contraction with a repeated block",
         member<GenericColorContractionManifest>(&GenericColorContractionManifest::repeated_block),
         R"({"supported": true, "group_count": 4, "entries": [], "repeated_block": {"component_count": 2,)"
         R"( "component_group_ids": [0, 1, 2, 3], "entries": [[0, 1, [1, 0], null, 0.5]], "factorized_block": null}})",
         R"(ok {"component_count":2,"component_group_ids":[0,1,2,3],"entries":[{"left_group_index":0,"right_group_index":1,)"
         R"("weight":[1.0,0.0],"exact_weight":null,"symmetry_factor":0.5}],"factorized_block":null})"},
    });
}

// The factorised block is a choice between two variants, picked by the member kind, or by the
// first element in the array form. The cases check that the tag may stand anywhere in the object,
// and that each variant accepts its own members only.
TEST(GenericPlanColorContraction, FactorizedBlock) {
    // Used for the row that writes the value back, where kind must come first even though the
    // document had it last.
    auto factorized = with(&GenericFactorizedColorContractionBlockManifest::deserialize);
    // Turns the outcome into a short text that names the variant actually held, so a row fails if
    // the right cosets end up in the wrong variant.
    auto walsh = [](std::string_view doc) {
        auto r = json::read_json_with(doc, &GenericFactorizedColorContractionBlockManifest::deserialize);
        if (!r) return r.error().to_string();
        // A null document is a successful read that holds no block, so this test has to come
        // before the variant is looked at.
        if (!*r) return std::string("none");
        if (const auto* k = std::get_if<KleinFourWalsh>(&**r))
            return "klein-four " + json::to_json(json::to_value(k->cosets));
        // Only two variants exist, so with the Klein-four case returned above, std::get must find
        // this one; it would throw if a third were added without a branch here.
        const auto& e = std::get<ElementaryAbelianWalsh>(**r);
        return "elementary-abelian rank " + std::to_string(e.rank) + " " + json::to_json(json::to_value(e.cosets));
    };
    // Faults of the variant's members carry no position of their own: the
    // repeated block that holds the factorised block positions them once the
    // whole block has been read.
    auto in_block = [](std::string_view doc) {
        // The text before the document is 21 characters long and one brace follows it, so the
        // wrapped text is 22 characters longer than the document, and columns reported for the
        // block count from the wrapper.
        std::string block = R"({"factorized_block": )" + std::string(doc) + "}";
        auto r = json::read_json_with(block, &GenericRepeatedColorContractionBlockManifest::deserialize);
        // A good read gives a bare "ok" without the value, because this helper serves the rows
        // that expect a fault.
        if (r) return std::string("ok");
        // A fault positioned at the block's closing brace is reported as if
        // at the end of the inner document, so that rows can say " @end".
        json::JsonReadError e = r.error();
        // A document of 40 characters gives a block of 62, so a fault at column 62 is moved to
        // column 40. Any other position is left as it is, and a fault raised too early would then
        // show up as a mismatch.
        if (e.line == 1 && e.column == block.size()) e.column = doc.size();
        return e.to_string();
    };
    // Joined with "or" because there are two names; the chirality relation, with three, reads "one
    // of" instead.
    const std::string variants = "`klein-four-walsh` or `elementary-abelian-walsh`";
    // The count in this text and the next leaves out the tag: Klein-four has cosets alone,
    // elementary-abelian has rank and cosets.
    const std::string klein_positional =
        "struct variant GenericFactorizedColorContractionBlockManifest::KleinFourWalsh with 1 element";
    const std::string abelian_positional =
        "struct variant GenericFactorizedColorContractionBlockManifest::ElementaryAbelianWalsh with 2 elements";
    // Lengths in the array form count what follows the tag, so ["elementary-abelian-walsh", 3] has
    // length 1 and ["klein-four-walsh", [], 0] has length 2. Faults in the tag keep their own
    // column, such as 16 for the closing quote of "walsh", while member faults get theirs from the
    // enclosing block. In the last row the inner object closes at column 66 and the fault names
    // 68, the last blank before the comma. A rank of 0 is read as given, with no lower limit
    // applied.
    run_cases({
        {"null", walsh, "null", "none"},
        {"tag first", walsh, R"({"kind": "klein-four-walsh", "cosets": [[0, 1, 2, 3], [4, 5, 6, 7]]})",
         "klein-four [[0,1,2,3],[4,5,6,7]]"},
        {"tag last", walsh, R"({"cosets": [[0, 1, 2, 3]], "kind": "klein-four-walsh"})", "klein-four [[0,1,2,3]]"},
        {"written back with its tag", factorized, R"({"cosets": [[0, 1, 2, 3]], "kind": "klein-four-walsh"})",
         R"(ok {"kind":"klein-four-walsh","cosets":[[0,1,2,3]]})"},
        {"array form", walsh, R"(["elementary-abelian-walsh", 3, [[0, 1, 2, 3, 4, 5, 6, 7]]])",
         "elementary-abelian rank 3 [[0,1,2,3,4,5,6,7]]"},
        {"array form too short", in_block, R"(["elementary-abelian-walsh", 3])",
         "invalid length 1, expected " + abelian_positional + " @end"},
        {"array form too long", in_block, R"(["klein-four-walsh", [], 0])",
         "invalid length 2, expected 1 element in sequence @end"},
        {"missing tag", walsh, R"({"cosets": []})", "missing field `kind` @end"},
        {"empty array", walsh, "[]", "missing field `kind` @end"},
        {"repeated tag", walsh, R"({"kind": "klein-four-walsh", "kind": "klein-four-walsh", "cosets": []})",
         "duplicate field `kind` at line 1 column 35"},
        {"unknown variant", walsh, R"({"kind": "walsh"})",
         "unknown variant `walsh`, expected " + variants + " at line 1 column 16"},
        {"tag of another kind", walsh, R"({"kind": 2})",
         "invalid type: integer `2`, expected variant identifier at line 1 column 10"},
        {"rank is no member of the Klein-four variant", in_block,
         R"({"kind": "klein-four-walsh", "rank": 2, "cosets": []})", "unknown field `rank`, expected `cosets` @end"},
        {"missing rank", in_block, R"({"kind": "elementary-abelian-walsh", "cosets": [[0, 1]]})",
         "missing field `rank` @end"},
        {"missing rank and cosets", in_block, R"({"kind": "elementary-abelian-walsh"})", "missing field `rank` @end"},
        {"short Klein-four coset", in_block, R"({"kind": "klein-four-walsh", "cosets": [[0, 1, 2]]})",
         "invalid length 3, expected an array of length 4 @end"},
        {"long Klein-four coset", in_block, R"({"kind": "klein-four-walsh", "cosets": [[0, 1, 2, 3, 4]]})",
         "invalid length 5, expected 4 elements in sequence @end"},
        {"negative coset entry", in_block, R"({"kind": "klein-four-walsh", "cosets": [[0, 1, 2, -3]]})",
         "invalid value: integer `-3`, expected usize @end"},
        {"fractional coset entry", in_block, R"({"kind": "elementary-abelian-walsh", "rank": 3, "cosets": [[0.5]]})",
         "invalid type: floating point `0.5`, expected usize @end"},
        {"null rank is a unit value", in_block, R"({"kind": "elementary-abelian-walsh", "rank": null, "cosets": []})",
         "invalid type: unit value, expected usize @end"},
        {"small ranks are read", walsh, R"({"kind": "elementary-abelian-walsh", "rank": 0, "cosets": []})",
         "elementary-abelian rank 0 []"},
        {"cosets of another kind", in_block, R"({"kind": "elementary-abelian-walsh", "rank": 3, "cosets": {}})",
         "invalid type: map, expected a sequence @end"},
        {"a string", walsh, R"("klein-four-walsh")",
         "invalid type: string \"klein-four-walsh\", expected internally tagged enum "
         "GenericFactorizedColorContractionBlockManifest @end"},
        {"member faults carry the position past the block",
         with(&GenericRepeatedColorContractionBlockManifest::deserialize),
         R"({"factorized_block": {"kind": "klein-four-walsh", "cosets": [[0]]}  , "component_count": 2})",
         "invalid length 1, expected an array of length 4 at line 1 column 68"},
    });
}

}  // namespace
}  // namespace plan_test
