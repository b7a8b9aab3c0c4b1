// Momentum slots, stages, interactions, lowering descriptors, and the input
// and output records of serialized stage evaluators.
#include <gtest/gtest.h>

#include "tests/core/engine/generic_plan/plan_test_support.hpp"

namespace plan_test {
namespace {

using gp::GenericHelicitySelectorScheduleMode;
using gp::GenericInteractionManifest;
using gp::GenericInteractionMomentumSlotsManifest;
using gp::GenericLoweringManifest;
using gp::GenericMomentumSlotManifest;
using gp::GenericStageInputComponentManifest;
using gp::GenericStageManifest;
using gp::GenericStageOutputSlotManifest;

// Builds an interaction object whose twenty members stand in declaration order, because
// positional() later turns them into the array form and a swapped pair would land in the wrong
// fields. Nested records mix both forms on purpose of coverage: left_slot comes from kSlotRef,
// while right_slot is the plain array [1, 4, 8, 4], meaning current 1, components 4 up to 8,
// dimension 4. The ids agree with each other: currents 0 and 1 combine into 4, and the same three
// numbers return in momentum_slots.
std::string interaction_json() {
    return R"({"interaction_id": 0, "vertex_kind": 3, "vertex_particles": [11, -11, 22], "left_current_id": 0,)"
           R"( "right_current_id": 1, "result_current_id": 4, "left_slot": )" +
           kSlotRef + R"(, "right_slot": [1, 4, 8, 4], "result_slot": [4, 16, 20, 4], "left_value_slot": )" +
           kValueSlotRef +
           R"(, "right_value_slot": [1, 1, "source", 4, 8, 4], "result_value_slots": [[4, 4, "propagated", 16, 20, 4]],)"
           R"( "result_requires_propagated_value": true, "result_requires_unpropagated_value": false,)"
           R"( "momentum_slots": {"left": 0, "right": 1, "result": 4}, "coupling": [0, -0.30795376724436879],)"
           R"( "color_weight": [1, 0], "accumulation": "sum-into-result-current", "lowering": )" +
           kLowering + R"(, "full_tensor_network_ready": true})";
}

// Holds just the eight keys a stage cannot do without, in declaration order, so that positional()
// gives a valid array. The flag interactions_compacted and the lists interaction_ids and
// interactions are left out; cases that need one add it through with_member.
const std::string kStage =
    R"({"stage_index": 1, "stage_kind": "current-combine", "subset_size": 2, "input_current_ids": [0, 1],)"
    R"( "output_current_ids": [4], "input_value_slot_ids": [0, 1], "output_value_slot_ids": [4],)"
    R"( "interaction_count": 1})";

// Each case names a reader, a document and the expected text, which is "ok " plus the value
// written back as JSON, or the error message. A document such as "[-1" stops right after the
// faulty token: the reader reports the bad value before it misses the closing bracket, so the
// fault lies at the end of the text, written as @end.
TEST(GenericPlanStages, MomentumSlots) {
    // The mask covers the whole unsigned 64-bit range, and the largest value is accepted beside an
    // empty label list, so the reader does not compare mask and labels. An array reports the index
    // of the first element it lacks: [0, 1] supplies indexes 0 and 1, external_labels at index 2
    // is absent, and the message says length 2.
    run_cases({
        {"object form", read<GenericMomentumSlotManifest>,
         R"({"momentum_slot_id": 4, "momentum_mask": 3, "external_labels": [1, 2], "component_start": 16, "component_stop": 20, "real_valued": true})",
         R"(ok {"momentum_slot_id":4,"momentum_mask":3,"external_labels":[1,2],"component_start":16,"component_stop":20,"real_valued":true})"},
        {"largest mask", member<GenericMomentumSlotManifest>(&GenericMomentumSlotManifest::momentum_mask),
         "[0, 18446744073709551615, [], 0, 4, true]", "ok 18446744073709551615"},
        {"negative id", read<GenericMomentumSlotManifest>, "[-1", "invalid value: integer `-1`, expected usize @end"},
        {"labels are required", read<GenericMomentumSlotManifest>, "[0, 1]",
         "invalid length 2, expected struct GenericMomentumSlotManifest with 6 elements @end"},
        {"flag is required", read<GenericMomentumSlotManifest>,
         R"({"momentum_slot_id": 0, "momentum_mask": 1, "external_labels": [1], "component_start": 0, "component_stop": 4})",
         "missing field `real_valued` @end"},
    });
}

// Covers a stage alone, a stage with nested interactions, and an interaction alone. Omitted
// trailing stage members take defaults, yet an explicit null for the same members is a type error,
// so absent and null must stay distinct in the reader.
TEST(GenericPlanStages, StagesAndInteractions) {
    const std::string interaction = interaction_json();
    // Expected text for kStage in both forms. The last three members do not occur in the input;
    // they are the defaults false, [] and [], and the writer prints them even when they were never
    // given.
    const std::string stage_defaults =
        R"(ok {"stage_index":1,"stage_kind":"current-combine","subset_size":2,"input_current_ids":[0,1],)"
        R"("output_current_ids":[4],"input_value_slot_ids":[0,1],"output_value_slot_ids":[4],"interaction_count":1,)"
        R"("interactions_compacted":false,"interaction_ids":[],"interactions":[]})";
    // The expected text comes from reading the object form once and writing it back, so the array
    // case checks that both forms agree. The fixture has to parse, since the result is
    // dereferenced directly. Individual values, such as the rounded coupling, are pinned by their
    // own cases below.
    const std::string interaction_read =
        json::to_json(json::to_value(*json::read_json<GenericInteractionManifest>(interaction)));
    // The unknown-key message lists the accepted keys in declaration order. Adding, renaming or
    // moving a stage member changes this text as well as the element count of 11 in the length
    // message.
    const std::string stage_keys =
        "one of `stage_index`, `stage_kind`, `subset_size`, `input_current_ids`, `output_current_ids`, "
        "`input_value_slot_ids`, `output_value_slot_ids`, `interaction_count`, `interactions_compacted`, "
        "`interaction_ids`, `interactions`";
    // An array of eight is complete because elements 8 to 10 have defaults; with seven,
    // interaction_count at index 7 is missing, hence length 7. Reading checks types and ranges,
    // not agreement: kStage says interaction_count 1 and still accepts two interactions, and a
    // coupling of one number or an empty colour weight passes. The vertex kind is a signed 32-bit
    // integer, so -1 is read and 2147483648, one above the maximum, is refused. Duplicate and
    // unknown keys are reported at the closing quote of the key: the second "left" ends in column
    // 18. unpositioned() drops the position where the document is assembled from fixtures.
    run_cases({
        {"stage with the eight required keys", read<GenericStageManifest>, kStage, stage_defaults},
        {"stage array of eight", read<GenericStageManifest>, positional(kStage), stage_defaults},
        {"stage array of seven", read<GenericStageManifest>, positional(kStage, 7),
         "invalid length 7, expected struct GenericStageManifest with 11 elements @end"},
        {"compacted stage array of ten", member<GenericStageManifest>(&GenericStageManifest::interaction_ids),
         R"([1, "current-combine", 2, [], [], [], [], 2, true, [5, 6]])", "ok [5,6]"},
        {"stage with its interactions", member<GenericStageManifest>(&GenericStageManifest::interactions),
         with_member(kStage, "interactions", "[" + interaction + ", " + positional(interaction) + "]"),
         "ok [" + interaction_read + "," + interaction_read + "]"},
        {"null compacted flag", unpositioned(read<GenericStageManifest>),
         with_member(kStage, "interactions_compacted", "null"), "invalid type: null, expected a boolean"},
        {"null interactions", unpositioned(read<GenericStageManifest>), with_member(kStage, "interactions", "null"),
         "invalid type: null, expected a sequence"},
        {"any stage kind", member<GenericStageManifest>(&GenericStageManifest::stage_kind),
         with_member(kStage, "stage_kind", R"("")"), R"(ok "")"},
        {"stage unknown key", read<GenericStageManifest>, R"({"interaction": []})",
         "unknown field `interaction`, expected " + stage_keys + " at line 1 column 14"},
        {"interaction array form reads the same", read<GenericInteractionManifest>, positional(interaction),
         "ok " + interaction_read},
        {"negative vertex kind is read", member<GenericInteractionManifest>(&GenericInteractionManifest::vertex_kind),
         with_member(interaction, "vertex_kind", "-1"), "ok -1"},
        {"vertex kind beyond i32", read<GenericInteractionManifest>, R"({"vertex_kind": 2147483648)",
         "invalid value: integer `2147483648`, expected i32 @end"},
        {"coupling of one number and empty colour weight",
         member<GenericInteractionManifest>(&GenericInteractionManifest::color_weight),
         with_member(with_member(interaction, "coupling", "[1]"), "color_weight", "[]"), "ok []"},
        {"coupling rounds to nearest", member<GenericInteractionManifest>(&GenericInteractionManifest::coupling),
         interaction, "ok [0.0,-0.3079537672443688]"},
        {"without lowering", unpositioned(read<GenericInteractionManifest>), without(interaction, {"lowering"}),
         "missing field `lowering`"},
        {"fault inside the lowering ends the stage", unpositioned(read<GenericStageManifest>),
         with_member(kStage, "interactions",
                     "[" + with_member(interaction, "lowering", with_member(kLowering, "kind", R"("3")")) + "]"),
         "invalid type: string \"3\", expected i32"},
        {"repeated momentum slot key", read<GenericInteractionMomentumSlotsManifest>, R"({"left": 0, "left": 0})",
         "duplicate field `left` at line 1 column 18"},
        {"momentum slots array form", read<GenericInteractionMomentumSlotsManifest>, "[0, 1, 4]",
         R"(ok {"left":0,"right":1,"result":4})"},
        {"null result value slots", unpositioned(read<GenericInteractionManifest>),
         with_member(interaction, "result_value_slots", "null"), "invalid type: null, expected a sequence"},
        {"interaction of nineteen elements", unpositioned(read<GenericInteractionManifest>),
         positional(interaction, 19), "invalid length 19, expected struct GenericInteractionManifest with 20 elements"},
        {"empty stage list", read<std::vector<GenericStageManifest>>, "[]", "ok []"},
    });
}

// The lowering descriptor has ten members and none of them may be missing, unlike the stage with
// its defaults. It is tested alone here; the previous test shows that its errors pass unchanged
// through an interaction and a stage.
TEST(GenericPlanStages, LoweringDescriptors) {
    // The reference text is the fixture read as an object and written back, which the array form
    // must reproduce. kLowering therefore has to be valid and to keep its members in declaration
    // order.
    const std::string read_back =
        "ok " + json::to_json(json::to_value(*json::read_json<GenericLoweringManifest>(kLowering)));
    // Texts may be empty and input_roles may hold three entries, since the reader limits neither.
    // When several members are missing, the first in declaration order is named: without() is
    // given kernel before kind, but the message names kind. A quoted "3" is not converted to an
    // integer, nor is 1 taken as a boolean.
    run_cases({
        {"array form reads the same", read<GenericLoweringManifest>, positional(kLowering), read_back},
        {"kind as text", read<GenericLoweringManifest>, R"({"kind": "3")",
         "invalid type: string \"3\", expected i32 @end"},
        {"negative kind is read", member<GenericLoweringManifest>(&GenericLoweringManifest::kind),
         with_member(kLowering, "kind", "-3"), "ok -3"},
        {"empty texts and three roles are read", read<GenericLoweringManifest>,
         R"([0, "", [], "", true, "", "", ["a", "b", "c"], "", ""])",
         R"(ok {"kind":0,"backend":"","tensor_names":[],"expression_head":"","full_tensor_network_ready":true,)"
         R"("description":"","kernel":"","input_roles":["a","b","c"],"output_role":"","coupling_mode":""})"},
        {"integer for the ready flag", read<GenericLoweringManifest>, R"({"full_tensor_network_ready": 1)",
         "invalid type: integer `1`, expected a boolean @end"},
        {"without coupling mode", unpositioned(read<GenericLoweringManifest>), without(kLowering, {"coupling_mode"}),
         "missing field `coupling_mode`"},
        {"without kind and kernel", unpositioned(read<GenericLoweringManifest>), without(kLowering, {"kernel", "kind"}),
         "missing field `kind`"},
        {"repeated kernel", read<GenericLoweringManifest>, R"({"kernel": "a", "kernel": "a"})",
         "duplicate field `kernel` at line 1 column 24"},
        {"nine elements", read<GenericLoweringManifest>, positional(kLowering, 9),
         "invalid length 9, expected struct GenericLoweringManifest with 10 elements @end"},
        {"unknown key", read<GenericLoweringManifest>, R"({"roles": []})",
         "unknown field `roles`, expected one of `kind`, `backend`, `tensor_names`, `expression_head`, "
         "`full_tensor_network_ready`, `description`, `kernel`, `input_roles`, `output_role`, `coupling_mode` at line 1 column 8"},
    });
}

// Input and output records are read as whole lists, while the schedule mode is a single
// enumeration value. One bad record fails the complete list, so no partial result is returned.
TEST(GenericPlanStageEvaluators, InputComponentsOutputSlotsAndScheduleMode) {
    // These readers take a document holding the outer array, which is why the cases wrap even one
    // record in brackets and a bare null is refused as a non-sequence.
    auto inputs = with(&GenericStageInputComponentManifest::deserialize);
    auto outputs = with(&GenericStageOutputSlotManifest::deserialize);
    // Gives the enumeration the same "ok ..." or error text as the other readers, but prints its
    // JSON name directly, so the expected values carry no quotes.
    auto mode = [](std::string_view doc) {
        auto r = json::read_json_with(doc, &gp::read_helicity_selector_schedule_mode);
        return r ? "ok " + std::string(gp::json_name(*r)) : r.error().to_string();
    };
    // A fifth input element is enough because real_valued defaults to false; four leave
    // parameter_index at index 4 missing. Output records default only color_selector_domain_ids,
    // so six elements fail at index 6. Slot and current ids are signed, which admits -1 for the
    // amplitude root, whereas offsets are unsigned and refuse it. In the two-record list, column
    // 55 is the surplus ninth element 9. The mode is a string or an object with exactly one key
    // and null: with two keys the fault is the comma in column 24, where the closing brace was
    // due.
    run_cases({
        {"input without real_valued", inputs,
         R"([{"kind": "value", "source_id": 3, "component": 1, "global_component": 9, "parameter_index": 0}])",
         R"(ok [{"kind":"value","source_id":3,"component":1,"global_component":9,"parameter_index":0,"real_valued":false}])"},
        {"input array of five", inputs, R"([["momentum", 0, 1, 4, 2], ["model_parameter", 0, 0, 12, 3, true]])",
         R"(ok [{"kind":"momentum","source_id":0,"component":1,"global_component":4,"parameter_index":2,"real_valued":false},)"
         R"({"kind":"model_parameter","source_id":0,"component":0,"global_component":12,"parameter_index":3,"real_valued":true}])"},
        {"any input kind", inputs, R"([["spin", 0, 0, 0, 0]])",
         R"(ok [{"kind":"spin","source_id":0,"component":0,"global_component":0,"parameter_index":0,"real_valued":false}])"},
        {"input array of four", inputs, R"([["momentum", 0, 1, 4]])",
         "invalid length 4, expected struct GenericStageInputComponentManifest with 6 elements at line 1 column 22"},
        {"null real_valued", inputs, R"([{"real_valued": null}])",
         "invalid type: null, expected a boolean at line 1 column 21"},
        {"empty inputs", inputs, "[]", "ok []"},
        {"null inputs", inputs, "null", "invalid type: null, expected a sequence @end"},
        {"amplitude output", outputs,
         R"([{"value_slot_id": -1, "current_id": -1, "variant": "amplitude-root", "component_start": 0, "component_stop": 1, "output_start": 0, "output_stop": 1}])",
         R"(ok [{"value_slot_id":-1,"current_id":-1,"variant":"amplitude-root","component_start":0,"component_stop":1,)"
         R"("output_start":0,"output_stop":1,"color_selector_domain_ids":[]}])"},
        {"domain ids kept in order", outputs, R"([[2, 1, "propagated", 4, 8, 0, 4, [3, -2]]])",
         R"(ok [{"value_slot_id":2,"current_id":1,"variant":"propagated","component_start":4,"component_stop":8,)"
         R"("output_start":0,"output_stop":4,"color_selector_domain_ids":[3,-2]}])"},
        {"smallest isize", outputs, R"([[-9223372036854775808, 0, "", 0, 0, 0, 0]])",
         R"(ok [{"value_slot_id":-9223372036854775808,"current_id":0,"variant":"","component_start":0,"component_stop":0,)"
         R"("output_start":0,"output_stop":0,"color_selector_domain_ids":[]}])"},
        {"slot id beyond isize", outputs, R"([{"value_slot_id": 9223372036854775808)",
         "invalid value: integer `9223372036854775808`, expected isize @end"},
        {"negative output start", outputs, R"([[0, 0, "source", 0, 4, -1)",
         "invalid value: integer `-1`, expected usize @end"},
        {"output array of six", outputs, R"([[0, 0, "source", 0, 4, 0]])",
         "invalid length 6, expected struct GenericStageOutputSlotManifest with 8 elements at line 1 column 26"},
        {"null domain ids", outputs, R"([{"color_selector_domain_ids": null)",
         "invalid type: null, expected a sequence @end"},
        {"fault in one element ends the list", outputs, R"([[0, 0, "a", 0, 1, 0, 1], [0, 0, "b", 0, 1, 0, 1, [], 9]])",
         "trailing characters at line 1 column 55"},
        {"unknown output key", outputs, R"([{"slot": 0}])",
         "unknown field `slot`, expected one of `value_slot_id`, `current_id`, `variant`, `component_start`, "
         "`component_stop`, `output_start`, `output_stop`, `color_selector_domain_ids` at line 1 column 8"},
        {"schedule mode", mode, R"("nested-runtime")", "ok nested-runtime"},
        {"schedule mode as a unit object", mode, R"({"nested-runtime": null})", "ok nested-runtime"},
        {"parent closure as a unit object", mode, R"({"parent-closure": null})", "ok parent-closure"},
        {"schedule mode in another case", mode, R"("Parent-Closure")",
         "unknown variant `Parent-Closure`, expected `parent-closure` or `nested-runtime` @end"},
        {"empty schedule object", mode, "{}", "expected value at line 1 column 2"},
        {"schedule object with two keys", mode, R"({"parent-closure": null, "nested-runtime": null})",
         "expected value at line 1 column 24"},
        {"number for a schedule mode", mode, "1", "expected value at line 1 column 1"},
    });
}

}  // namespace
}  // namespace plan_test
