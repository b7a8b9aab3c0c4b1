// The value buffer of a generic plan: the value of each current in one of
// three variants ("source", "unpropagated" before its propagator,
// "propagated" after it), each slot repeating its current's identity and
// carrying the current's propagator, and the reference by which sources,
// interactions and amplitude roots name a value slot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/generic_plan/propagator_ir.hpp"
#include "core/engine/generic_plan/record_reading.hpp"

namespace corvesta::generic_plan {

struct GenericValueSlotManifest {
    std::uint64_t value_slot_id = 0;
    std::uint64_t current_id = 0;
    std::string variant;  // "source", "unpropagated" or "propagated" (kept as read)
    std::uint64_t component_start = 0;
    std::uint64_t component_stop = 0;
    std::uint64_t dimension = 0;
    std::uint64_t current_component_start = 0;
    std::uint64_t current_component_stop = 0;
    bool is_source = false;
    bool applies_propagator = false;
    std::int32_t particle_id = 0;
    std::uint64_t external_mask = 0;
    std::vector<std::uint64_t> external_labels;
    std::uint64_t momentum_mask = 0;
    std::int32_t chirality = 0;
    GenericPropagatorIrManifest propagator;

    [[nodiscard]] static ReadResult<GenericValueSlotManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericValueSlotManifest&, const GenericValueSlotManifest&) = default;
};

// The member `value_storage` of the plan.
struct GenericValueStorageManifest {
    std::uint64_t component_count = 0;
    std::string number_type;
    bool metadata_compacted = false;
    std::vector<GenericValueSlotManifest> value_slots;

    [[nodiscard]] static ReadResult<GenericValueStorageManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericValueStorageManifest&, const GenericValueStorageManifest&) = default;
};

struct GenericValueSlotRefManifest {
    std::uint64_t value_slot_id = 0;
    std::uint64_t current_id = 0;
    std::string variant;
    std::uint64_t component_start = 0;
    std::uint64_t component_stop = 0;
    std::uint64_t dimension = 0;

    [[nodiscard]] static ReadResult<GenericValueSlotRefManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericValueSlotRefManifest&, const GenericValueSlotRefManifest&) = default;
};

const json::Record<GenericValueSlotManifest>& json_record(json::Tag<GenericValueSlotManifest>);
const json::Record<GenericValueStorageManifest>& json_record(json::Tag<GenericValueStorageManifest>);
const json::Record<GenericValueSlotRefManifest>& json_record(json::Tag<GenericValueSlotRefManifest>);

}  // namespace corvesta::generic_plan
