/*
 * Tells the JSON reader how momentum slots, interactions and stages of a generic plan are laid
 * out, with one member table per type. Each deserialize hands the input to json::read for its own
 * type, and the json_record overload selected by the tag type holds the matching table. The tables
 * nest, since a stage holds interactions and an interaction holds momentum positions, slot
 * references and a lowering. Each table is a function-local static, built on first use and shared
 * by later reads, so it must not depend on the input.
 */
#include "core/engine/generic_plan/stages.hpp"

namespace corvesta::generic_plan {

using MomentumSlot = GenericMomentumSlotManifest;
using InteractionMomentumSlots = GenericInteractionMomentumSlotsManifest;
using Interaction = GenericInteractionManifest;
using Stage = GenericStageManifest;

const json::Record<MomentumSlot>& json_record(json::Tag<MomentumSlot>) {
    // The mask, a set of bits rather than a size, keeps the plain 64-bit reader, while ids, labels
    // and component bounds go through the usize readers. Members are described one at a time, so a
    // rule across two of them, such as component_start not exceeding component_stop, is not
    // expressed in this table.
    static const json::Record<MomentumSlot> r(
        "GenericMomentumSlotManifest",
        {
            json::required("momentum_slot_id", &MomentumSlot::momentum_slot_id, usize_member()),
            json::required("momentum_mask", &MomentumSlot::momentum_mask),
            json::required("external_labels", &MomentumSlot::external_labels, usize_list_member()),
            json::required("component_start", &MomentumSlot::component_start, usize_member()),
            json::required("component_stop", &MomentumSlot::component_stop, usize_member()),
            json::required("real_valued", &MomentumSlot::real_valued),
        });
    return r;
}

const json::Record<InteractionMomentumSlots>& json_record(json::Tag<InteractionMomentumSlots>) {
    // All three positions are required: 0 is itself a valid position, so with a default a missing
    // key would pass for the first momentum slot.
    static const json::Record<InteractionMomentumSlots> r(
        "GenericInteractionMomentumSlotsManifest",
        {
            json::required("left", &InteractionMomentumSlots::left, usize_member()),
            json::required("right", &InteractionMomentumSlots::right, usize_member()),
            json::required("result", &InteractionMomentumSlots::result, usize_member()),
        });
    return r;
}

const json::Record<Interaction>& json_record(json::Tag<Interaction>) {
    // result_value_slots is a list where left and right have one reference each, since a result
    // may be wanted before its propagator, after it or both, as the two result_requires flags
    // record. vertex_kind and vertex_particles are signed and so stay off the usize readers.
    static const json::Record<Interaction> r(
        "GenericInteractionManifest",
        {
            json::required("interaction_id", &Interaction::interaction_id, usize_member()),
            json::required("vertex_kind", &Interaction::vertex_kind),
            json::required("vertex_particles", &Interaction::vertex_particles),
            json::required("left_current_id", &Interaction::left_current_id, usize_member()),
            json::required("right_current_id", &Interaction::right_current_id, usize_member()),
            json::required("result_current_id", &Interaction::result_current_id, usize_member()),
            json::required("left_slot", &Interaction::left_slot),
            json::required("right_slot", &Interaction::right_slot),
            json::required("result_slot", &Interaction::result_slot),
            json::required("left_value_slot", &Interaction::left_value_slot),
            json::required("right_value_slot", &Interaction::right_value_slot),
            json::required("result_value_slots", &Interaction::result_value_slots),
            json::required("result_requires_propagated_value", &Interaction::result_requires_propagated_value),
            json::required("result_requires_unpropagated_value", &Interaction::result_requires_unpropagated_value),
            json::required("momentum_slots", &Interaction::momentum_slots),
            json::required("coupling", &Interaction::coupling),
            json::required("color_weight", &Interaction::color_weight),
            json::required("accumulation", &Interaction::accumulation),
            json::required("lowering", &Interaction::lowering),
            json::required("full_tensor_network_ready", &Interaction::full_tensor_network_ready),
        });
    return r;
}

const json::Record<Stage>& json_record(json::Tag<Stage>) {
    // Only the last three members may be absent. A compacted stage can carry interaction_ids [4,
    // 5] and no interactions key, while a full stage can leave out the other two, which then read
    // as false and empty. interaction_count is required in both forms.
    static const json::Record<Stage> r(
        "GenericStageManifest",
        {
            json::required("stage_index", &Stage::stage_index, usize_member()),
            json::required("stage_kind", &Stage::stage_kind),
            json::required("subset_size", &Stage::subset_size, usize_member()),
            json::required("input_current_ids", &Stage::input_current_ids, usize_list_member()),
            json::required("output_current_ids", &Stage::output_current_ids, usize_list_member()),
            json::required("input_value_slot_ids", &Stage::input_value_slot_ids, usize_list_member()),
            json::required("output_value_slot_ids", &Stage::output_value_slot_ids, usize_list_member()),
            json::required("interaction_count", &Stage::interaction_count, usize_member()),
            json::defaulted("interactions_compacted", &Stage::interactions_compacted),
            json::defaulted_with("interaction_ids", &Stage::interaction_ids, usize_list_member()),
            json::defaulted("interactions", &Stage::interactions),
        });
    return r;
}

ReadResult<MomentumSlot> MomentumSlot::deserialize(json::Deserializer& d) { return json::read<MomentumSlot>(d); }
ReadResult<InteractionMomentumSlots> InteractionMomentumSlots::deserialize(json::Deserializer& d) {
    return json::read<InteractionMomentumSlots>(d);
}
ReadResult<Interaction> Interaction::deserialize(json::Deserializer& d) { return json::read<Interaction>(d); }
ReadResult<Stage> Stage::deserialize(json::Deserializer& d) { return json::read<Stage>(d); }

}  // namespace corvesta::generic_plan
