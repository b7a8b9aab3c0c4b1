/*
 * Supplies the JSON member tables for the value buffer, its slots and the references that name a
 * slot. Reading a storage leads from its own table to the slot table for the elements of
 * value_slots, and from there to the description of the propagator. A reference is read without
 * looking at the storage; check_value_slot_reference compares the two once both are in memory.
 */
#include "core/engine/generic_plan/value_storage.hpp"

namespace corvesta::generic_plan {

using ValueSlot = GenericValueSlotManifest;
using ValueStorage = GenericValueStorageManifest;
using ValueSlotRef = GenericValueSlotRefManifest;

const json::Record<ValueSlot>& json_record(json::Tag<ValueSlot>) {
    // external_labels is the one member that may be absent, which leaves it empty; external_mask
    // is required regardless. The masks are bit sets, and particle_id and chirality are signed, so
    // these four keep the plain readers of their types instead of the usize one.
    static const json::Record<ValueSlot> r(
        "GenericValueSlotManifest",
        {
            json::required("value_slot_id", &ValueSlot::value_slot_id, usize_member()),
            json::required("current_id", &ValueSlot::current_id, usize_member()),
            json::required("variant", &ValueSlot::variant),
            json::required("component_start", &ValueSlot::component_start, usize_member()),
            json::required("component_stop", &ValueSlot::component_stop, usize_member()),
            json::required("dimension", &ValueSlot::dimension, usize_member()),
            json::required("current_component_start", &ValueSlot::current_component_start, usize_member()),
            json::required("current_component_stop", &ValueSlot::current_component_stop, usize_member()),
            json::required("is_source", &ValueSlot::is_source),
            json::required("applies_propagator", &ValueSlot::applies_propagator),
            json::required("particle_id", &ValueSlot::particle_id),
            json::required("external_mask", &ValueSlot::external_mask),
            json::defaulted_with("external_labels", &ValueSlot::external_labels, usize_list_member()),
            json::required("momentum_mask", &ValueSlot::momentum_mask),
            json::required("chirality", &ValueSlot::chirality),
            json::required("propagator", &ValueSlot::propagator),
        });
    return r;
}

const json::Record<ValueStorage>& json_record(json::Tag<ValueStorage>) {
    // An absent metadata_compacted reads as false. The value_slots key is required even for a
    // storage without slots, which is written as [].
    static const json::Record<ValueStorage> r(
        "GenericValueStorageManifest",
        {
            json::required("component_count", &ValueStorage::component_count, usize_member()),
            json::required("number_type", &ValueStorage::number_type),
            json::defaulted("metadata_compacted", &ValueStorage::metadata_compacted),
            json::required("value_slots", &ValueStorage::value_slots),
        });
    return r;
}

const json::Record<ValueSlotRef>& json_record(json::Tag<ValueSlotRef>) {
    // Each of these keys also occurs in the slot table with the same reader. Keep the two alike:
    // check_value_slot_reference compares five of the six with the stored slot and uses
    // value_slot_id as the index to find it.
    static const json::Record<ValueSlotRef> r(
        "GenericValueSlotRefManifest",
        {
            json::required("value_slot_id", &ValueSlotRef::value_slot_id, usize_member()),
            json::required("current_id", &ValueSlotRef::current_id, usize_member()),
            json::required("variant", &ValueSlotRef::variant),
            json::required("component_start", &ValueSlotRef::component_start, usize_member()),
            json::required("component_stop", &ValueSlotRef::component_stop, usize_member()),
            json::required("dimension", &ValueSlotRef::dimension, usize_member()),
        });
    return r;
}

ReadResult<ValueSlot> ValueSlot::deserialize(json::Deserializer& d) { return json::read<ValueSlot>(d); }
ReadResult<ValueStorage> ValueStorage::deserialize(json::Deserializer& d) { return json::read<ValueStorage>(d); }
ReadResult<ValueSlotRef> ValueSlotRef::deserialize(json::Deserializer& d) { return json::read<ValueSlotRef>(d); }

}  // namespace corvesta::generic_plan
