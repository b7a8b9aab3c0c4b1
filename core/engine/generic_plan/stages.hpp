// The recursion of a generic plan: the momentum slots formed from each
// point's external momenta, and the ordered stages whose interactions each
// combine a left and a right current into a contribution to a result
// current.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/generic_plan/current_storage.hpp"
#include "core/engine/generic_plan/lowering.hpp"
#include "core/engine/generic_plan/record_reading.hpp"
#include "core/engine/generic_plan/value_storage.hpp"

namespace corvesta::generic_plan {

struct GenericMomentumSlotManifest {
    std::uint64_t momentum_slot_id = 0;
    std::uint64_t momentum_mask = 0;
    std::vector<std::uint64_t> external_labels;  // counted from 1
    std::uint64_t component_start = 0;
    std::uint64_t component_stop = 0;
    bool real_valued = false;

    [[nodiscard]] static ReadResult<GenericMomentumSlotManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericMomentumSlotManifest&, const GenericMomentumSlotManifest&) = default;
};

// Positions in the plan's momentum_slots of an interaction's three currents.
struct GenericInteractionMomentumSlotsManifest {
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    std::uint64_t result = 0;

    [[nodiscard]] static ReadResult<GenericInteractionMomentumSlotsManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericInteractionMomentumSlotsManifest&,
                           const GenericInteractionMomentumSlotsManifest&) = default;
};

struct GenericInteractionManifest {
    std::uint64_t interaction_id = 0;
    std::int32_t vertex_kind = 0;
    std::vector<std::int32_t> vertex_particles;
    std::uint64_t left_current_id = 0;
    std::uint64_t right_current_id = 0;
    std::uint64_t result_current_id = 0;
    GenericSlotRefManifest left_slot;
    GenericSlotRefManifest right_slot;
    GenericSlotRefManifest result_slot;
    GenericValueSlotRefManifest left_value_slot;
    GenericValueSlotRefManifest right_value_slot;
    std::vector<GenericValueSlotRefManifest> result_value_slots;
    bool result_requires_propagated_value = false;
    bool result_requires_unpropagated_value = false;
    GenericInteractionMomentumSlotsManifest momentum_slots;
    std::vector<double> coupling;      // [real, imaginary] in a valid plan
    std::vector<double> color_weight;  // [real, imaginary] in a valid plan
    std::string accumulation;          // "sum-into-result-current"
    GenericLoweringManifest lowering;
    bool full_tensor_network_ready = false;

    [[nodiscard]] static ReadResult<GenericInteractionManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericInteractionManifest&, const GenericInteractionManifest&) = default;
};

// A compacted stage lists only the ids of its interactions and leaves
// `interactions` empty.
struct GenericStageManifest {
    std::uint64_t stage_index = 0;  // counted from 1
    std::string stage_kind;         // "current-combine"
    std::uint64_t subset_size = 0;
    std::vector<std::uint64_t> input_current_ids;
    std::vector<std::uint64_t> output_current_ids;
    std::vector<std::uint64_t> input_value_slot_ids;
    std::vector<std::uint64_t> output_value_slot_ids;
    std::uint64_t interaction_count = 0;
    bool interactions_compacted = false;
    std::vector<std::uint64_t> interaction_ids;
    std::vector<GenericInteractionManifest> interactions;

    [[nodiscard]] static ReadResult<GenericStageManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericStageManifest&, const GenericStageManifest&) = default;
};

const json::Record<GenericMomentumSlotManifest>& json_record(json::Tag<GenericMomentumSlotManifest>);
const json::Record<GenericInteractionMomentumSlotsManifest>& json_record(
    json::Tag<GenericInteractionMomentumSlotsManifest>);
const json::Record<GenericInteractionManifest>& json_record(json::Tag<GenericInteractionManifest>);
const json::Record<GenericStageManifest>& json_record(json::Tag<GenericStageManifest>);

}  // namespace corvesta::generic_plan
