// The colour topology replay of the amplitude stage and the LC and colour
// topology-replay configurations of an evaluator set.
#include <gtest/gtest.h>

#include "tests/core/engine/generic_plan/plan_test_support.hpp"

namespace plan_test {
namespace {

using gp::ColorTopologyReplayManifest;
using gp::GenericColorTopologyReplayAmplitudeManifest;
using gp::GenericColorTopologyReplayGroupRouteManifest;
using gp::GenericColorTopologyReplayMappingManifest;
using gp::GenericColorTopologyReplayPhysicalGroupManifest;
using gp::LcTopologyReplayGroupManifest;
using gp::LcTopologyReplayLabelPermutationManifest;
using gp::LcTopologyReplayManifest;
using gp::LcTopologyReplayProofManifest;
using gp::LcTopologyReplaySectorPermutationManifest;

// Each row gives a case name, a reader, the JSON it is fed and the text expected back: "ok"
// followed by the record written out in full, or the error. Rows read either the whole gather or
// one nested record on its own, so a failing row points at a single record type. The array form of
// these five records needs an element for each member: a gather of three is refused where four are
// expected, and a physical group of four where five are. An LC configuration, by contrast, fills
// in what is left out.
TEST(GenericPlanColorTopologyReplay, Gather) {
    // The gather goes through its own deserialize function, which accepts null as an absent record
    // and answers "ok null". A value of another kind, such as true, is refused with the struct's
    // name in the message.
    auto gather = with(&GenericColorTopologyReplayAmplitudeManifest::deserialize);
    // Array and object forms may be mixed at each level. The group [0, [1, -1], 0, [1, 2], 2]
    // fills its members in declaration order, and the integer weight 2 comes back as 2.0; the pair
    // [3, 4] becomes representative label 3 and sector label 4. Inputs such as "[-1" are left
    // unclosed on purpose: the refusal falls on the value itself, before the reader asks for the
    // rest. 4294967296 is 2^32, one past the largest u32. Label 0 is read, so the reader checks
    // types and not whether a label makes sense.
    run_cases({
        {"null", gather, "null", "ok null"},
        {"empty gather is read", gather,
         R"({"contract_version": 1, "physical_group_count": 0, "physical_groups": [], "mappings": []})",
         R"(ok {"contract_version":1,"physical_group_count":0,"physical_groups":[],"mappings":[]})"},
        {"full gather in mixed forms", gather,
         R"([1, 2, [[0, [1, -1], 0, [1, 2], 2], {"group_id": 1, "helicities": [], "color_sector_id": 1, "color_word": [],)"
         R"( "helicity_weight": 0.5}], [{"label_permutation": [[3, 4], {"representative_label": 4, "sector_label": 3}],)"
         R"( "group_routes": [[0, 1, [-1, 0]], [1, 0, [1]]]}]])",
         R"(ok {"contract_version":1,"physical_group_count":2,"physical_groups":[{"group_id":0,"helicities":[1,-1],)"
         R"("color_sector_id":0,"color_word":[1,2],"helicity_weight":2.0},{"group_id":1,"helicities":[],"color_sector_id":1,)"
         R"("color_word":[],"helicity_weight":0.5}],"mappings":[{"label_permutation":[{"representative_label":3,"sector_label":4},)"
         R"({"representative_label":4,"sector_label":3}],"group_routes":[{"source_group_id":0,"target_group_id":1,"factor":[-1.0,0.0]},)"
         R"({"source_group_id":1,"target_group_id":0,"factor":[1.0]}]}]})"},
        {"array of three", gather, "[1, 0, []]",
         "invalid length 3, expected struct GenericColorTopologyReplayAmplitudeManifest with 4 elements @end"},
        {"negative contract version", gather, "[-1", "invalid value: integer `-1`, expected u32 @end"},
        {"contract version beyond u32", gather, "[4294967296",
         "invalid value: integer `4294967296`, expected u32 @end"},
        {"negative colour word entry", read<GenericColorTopologyReplayPhysicalGroupManifest>, "[0, [], 0, [-1",
         "invalid value: integer `-1`, expected usize @end"},
        {"physical group of four", read<GenericColorTopologyReplayPhysicalGroupManifest>, "[0, [], 0, []]",
         "invalid length 4, expected struct GenericColorTopologyReplayPhysicalGroupManifest with 5 elements @end"},
        {"physical group unknown key", read<GenericColorTopologyReplayPhysicalGroupManifest>, R"({"weight": 1})",
         "unknown field `weight`, expected one of `group_id`, `helicities`, `color_sector_id`, `color_word`, "
         "`helicity_weight` at line 1 column 9"},
        {"label pair array form", read<LcTopologyReplayLabelPermutationManifest>, "[2, 1]",
         R"(ok {"representative_label":2,"sector_label":1})"},
        {"label 0 is read", read<LcTopologyReplayLabelPermutationManifest>,
         R"({"representative_label": 0, "sector_label": 0})", R"(ok {"representative_label":0,"sector_label":0})"},
        {"label pair of one", read<LcTopologyReplayLabelPermutationManifest>, "[2]",
         "invalid length 1, expected struct LcTopologyReplayLabelPermutationManifest with 2 elements @end"},
        {"label pair unknown key", read<LcTopologyReplayLabelPermutationManifest>, R"({"label": 1})",
         "unknown field `label`, expected `representative_label` or `sector_label` at line 1 column 8"},
        {"null label permutation", read<GenericColorTopologyReplayMappingManifest>, R"({"label_permutation": null)",
         "invalid type: null, expected a sequence @end"},
        {"mapping of one", read<GenericColorTopologyReplayMappingManifest>, "[[]]",
         "invalid length 1, expected struct GenericColorTopologyReplayMappingManifest with 2 elements @end"},
        {"route with factors", read<GenericColorTopologyReplayGroupRouteManifest>, R"({"factors": [1, 0]})",
         "unknown field `factors`, expected one of `source_group_id`, `target_group_id`, `factor` at line 1 column 10"},
        {"route factor read as binary64", read<GenericColorTopologyReplayGroupRouteManifest>, "[0, 0, [1, 0]]",
         R"(ok {"source_group_id":0,"target_group_id":0,"factor":[1.0,0.0]})"},
        {"route of two", read<GenericColorTopologyReplayGroupRouteManifest>, "[0, 0]",
         "invalid length 2, expected struct GenericColorTopologyReplayGroupRouteManifest with 3 elements @end"},
        {"record of another kind", gather, "true",
         "invalid type: boolean `true`, expected struct GenericColorTopologyReplayAmplitudeManifest @end"},
    });
}

// The two configurations differ by one member: colour has color_accuracy between contract_version
// and physical_sector_count. Array elements are matched by position, so the same array means
// different things to the two readers from the fourth element on. Moving a member in either struct
// changes which arrays it accepts, even though its object form stays the same.
TEST(GenericPlanTopologyReplayConfig, LcAndColourConfigurations) {
    // This reader fills in members that are left out, whether the input is an object or a short
    // array. Null stands for an absent configuration and gives "ok null", which is not the same
    // result as the defaults from an empty object.
    auto lc = with(&LcTopologyReplayManifest::deserialize);
    // The colour row [true, "external-label-permutation", 3, "nlc", 4] shows the shifted
    // positions: "nlc" is the fourth element and 4 becomes physical_sector_count. The members
    // after it take their defaults, a replayed count of 0 and three empty lists.
    auto colour = with(&ColorTopologyReplayManifest::deserialize);
    // An empty object and an empty array must both give this text, so it pins the default of each
    // LC member. The two optional members, contract_version and physical_sector_count, are written
    // as null, while replayed_sector_count is a plain number and defaults to 0. A changed default
    // in the struct shows up in both rows.
    const std::string disabled =
        R"(ok {"enabled":false,"mode":"","contract_version":null,"physical_sector_count":null,"replayed_sector_count":0,)"
        R"("materialized_sector_ids":[],"residual_sector_ids":[],"groups":[]})";
    // Leaving a member out and setting it to null are separate cases. Null is accepted for
    // physical_sector_count, but refused for replayed_sector_count, mode, groups and
    // residual_sector_ids, although all of them may be omitted. An array may be shorter than the
    // record but not longer: the ninth element after eight LC members is reported as trailing
    // characters. Version 7 is read as it stands, so this stage does not limit the contract
    // version. Unknown keys are reported at the key's closing quote: {"color_accuracy" is 17
    // characters long, hence column 17.
    run_cases({
        {"empty object", lc, "{}", disabled},
        {"empty array", lc, "[]", disabled},
        {"null", lc, "null", "ok null"},
        {"enabled with its mode", member<LcTopologyReplayManifest>(&LcTopologyReplayManifest::mode),
         R"([true, "external-label-permutation"])", R"(ok "external-label-permutation")"},
        {"full configuration", lc,
         R"({"enabled": true, "mode": "external-label-permutation", "contract_version": 2, "physical_sector_count": 3,)"
         R"( "replayed_sector_count": 2, "materialized_sector_ids": [0, 2], "residual_sector_ids": [2],)"
         R"( "groups": [[0, 0, [0, 1], {"status": "proven", "algorithm": "orbit", "digest": "ab"},)"
         R"( [{"sector_id": 0}, [1, 1.0, -1, [-1, 0], [[3, 4], [4, 3]]]]]]})",
         R"(ok {"enabled":true,"mode":"external-label-permutation","contract_version":2,"physical_sector_count":3,)"
         R"("replayed_sector_count":2,"materialized_sector_ids":[0,2],"residual_sector_ids":[2],"groups":[{)"
         R"("representative_sector_id":0,"materialized_sector_id":0,"active_sector_ids":[0,1],"proof":{"status":"proven",)"
         R"("algorithm":"orbit","digest":"ab"},"sector_permutations":[{"sector_id":0,"weight":1.0,"sign":1,"factor":null,)"
         R"("label_permutation":[]},{"sector_id":1,"weight":1.0,"sign":-1,"factor":[-1.0,0.0],"label_permutation":[{)"
         R"("representative_label":3,"sector_label":4},{"representative_label":4,"sector_label":3}]}]}]})"},
        {"negative contract version", lc, R"({"contract_version": -1)",
         "invalid value: integer `-1`, expected u32 @end"},
        {"any contract version is read", member<LcTopologyReplayManifest>(&LcTopologyReplayManifest::contract_version),
         R"({"contract_version": 7})", "ok 7"},
        {"null sector count", member<LcTopologyReplayManifest>(&LcTopologyReplayManifest::physical_sector_count),
         R"({"physical_sector_count": null})", "ok null"},
        {"negative sector count", lc, R"({"physical_sector_count": -1)",
         "invalid value: integer `-1`, expected usize @end"},
        {"null replayed count", lc, R"({"replayed_sector_count": null)", "invalid type: null, expected usize @end"},
        {"null mode", lc, R"({"mode": null)", "invalid type: null, expected a string @end"},
        {"null groups", lc, R"({"groups": null)", "invalid type: null, expected a sequence @end"},
        {"null sector ids", lc, R"({"residual_sector_ids": null)", "invalid type: null, expected a sequence @end"},
        {"longer array than the record", lc, R"([false, "", null, null, 0, [], [], [], 1)", "trailing characters @end"},
        {"colour accuracy is no LC member", lc, R"({"color_accuracy": "nlc"})",
         "unknown field `color_accuracy`, expected one of `enabled`, `mode`, `contract_version`, `physical_sector_count`, "
         "`replayed_sector_count`, `materialized_sector_ids`, `residual_sector_ids`, `groups` at line 1 column 17"},
        {"colour configuration", colour, R"([true, "external-label-permutation", 3, "nlc", 4])",
         R"(ok {"enabled":true,"mode":"external-label-permutation","contract_version":3,"color_accuracy":"nlc",)"
         R"("physical_sector_count":4,"replayed_sector_count":0,"materialized_sector_ids":[],"residual_sector_ids":[],"groups":[]})"},
        {"colour configuration unknown key", colour, R"({"accuracy": "nlc"})",
         "unknown field `accuracy`, expected one of `enabled`, `mode`, `contract_version`, `color_accuracy`, "
         "`physical_sector_count`, `replayed_sector_count`, `materialized_sector_ids`, `residual_sector_ids`, `groups` "
         "at line 1 column 11"},
        {"null colour accuracy", colour, R"({"color_accuracy": null)", "invalid type: null, expected a string @end"},
    });
}

// These are the records nested inside an LC configuration, and each has its own rule about what
// may be left out. A group needs its first two sector ids, a sector permutation only its
// sector_id, and a proof nothing at all. A change to a required member therefore shows up here as
// a changed error, and a change to a default as changed output text.
TEST(GenericPlanTopologyReplayConfig, GroupsProofsAndSectorPermutations) {
    // The proof is optional within a group, so its reader takes null as well as an object. An
    // empty object is still a proof, with an empty status and null algorithm and digest, and must
    // not be confused with a null one. A null status is refused, because status is a plain string.
    auto proof = with(&LcTopologyReplayProofManifest::deserialize);
    // A missing required member is reported according to the input's form. The array [3] gives
    // "invalid length 1", counting the elements found against all five members, optional ones
    // included, while the object form names the missing field. The sign is an i8, so -128 is read
    // and 128 is refused; 2 is read too, which shows that the value is not held to plus or minus
    // one. A sign of -1.0 is refused as floating point, yet an integer is accepted for the f64
    // weight and for the factor, where [2, 0] becomes [2.0,0.0]. Rows using member compare one
    // member instead of the whole record.
    run_cases({
        {"group of two", read<LcTopologyReplayGroupManifest>, "[3, 3]",
         R"(ok {"representative_sector_id":3,"materialized_sector_id":3,"active_sector_ids":[],"proof":null,"sector_permutations":[]})"},
        {"group of one", read<LcTopologyReplayGroupManifest>, "[3]",
         "invalid length 1, expected struct LcTopologyReplayGroupManifest with 5 elements @end"},
        {"group without its materialised sector", read<LcTopologyReplayGroupManifest>,
         R"({"representative_sector_id": 3})", "missing field `materialized_sector_id` @end"},
        {"group with a null proof", member<LcTopologyReplayGroupManifest>(&LcTopologyReplayGroupManifest::proof),
         R"({"representative_sector_id": 3, "materialized_sector_id": 3, "proof": null})", "ok null"},
        {"empty proof", proof, "{}", R"(ok {"status":"","algorithm":null,"digest":null})"},
        {"null proof", proof, "null", "ok null"},
        {"null status", proof, R"({"status": null)", "invalid type: null, expected a string @end"},
        {"proof unknown key", proof, R"({"sha256": ""})",
         "unknown field `sha256`, expected one of `status`, `algorithm`, `digest` at line 1 column 9"},
        {"sector permutation object", read<LcTopologyReplaySectorPermutationManifest>, R"({"sector_id": 4})",
         R"(ok {"sector_id":4,"weight":1.0,"sign":1,"factor":null,"label_permutation":[]})"},
        {"sector permutation array", read<LcTopologyReplaySectorPermutationManifest>, "[4]",
         R"(ok {"sector_id":4,"weight":1.0,"sign":1,"factor":null,"label_permutation":[]})"},
        {"empty sector permutation", read<LcTopologyReplaySectorPermutationManifest>, "[]",
         "invalid length 0, expected struct LcTopologyReplaySectorPermutationManifest with 5 elements @end"},
        {"sign 2 is read",
         member<LcTopologyReplaySectorPermutationManifest>(&LcTopologyReplaySectorPermutationManifest::sign),
         "[4, 1, 2]", "ok 2"},
        {"sign beyond i8", read<LcTopologyReplaySectorPermutationManifest>, "[4, 1, 128",
         "invalid value: integer `128`, expected i8 @end"},
        {"smallest i8 sign",
         member<LcTopologyReplaySectorPermutationManifest>(&LcTopologyReplaySectorPermutationManifest::sign),
         "[4, 1, -128]", "ok -128"},
        {"fractional sign", read<LcTopologyReplaySectorPermutationManifest>, "[4, 1, -1.0",
         "invalid type: floating point `-1.0`, expected i8 @end"},
        {"null weight", read<LcTopologyReplaySectorPermutationManifest>, R"({"weight": null)",
         "invalid type: null, expected f64 @end"},
        {"null factor",
         member<LcTopologyReplaySectorPermutationManifest>(&LcTopologyReplaySectorPermutationManifest::factor),
         R"({"sector_id": 4, "factor": null})", "ok null"},
        {"factor read as binary64",
         member<LcTopologyReplaySectorPermutationManifest>(&LcTopologyReplaySectorPermutationManifest::factor),
         R"({"sector_id": 4, "factor": [2, 0]})", "ok [2.0,0.0]"},
        {"sector permutation unknown key", read<LcTopologyReplaySectorPermutationManifest>, R"({"labels": []})",
         "unknown field `labels`, expected one of `sector_id`, `weight`, `sign`, `factor`, `label_permutation` at line 1 column 9"},
    });
}

}  // namespace
}  // namespace plan_test
