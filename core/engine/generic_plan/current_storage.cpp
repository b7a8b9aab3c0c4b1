#include "core/engine/generic_plan/current_storage.hpp"

namespace corvesta::generic_plan {

using CurrentSlot = GenericCurrentSlotManifest;
using CurrentStorage = GenericCurrentStorageManifest;
using SlotRef = GenericSlotRefManifest;

const json::Record<CurrentSlot>& json_record(json::Tag<CurrentSlot>) {
    static const json::Record<CurrentSlot> r(
        "GenericCurrentSlotManifest",
        {
            json::required("current_id", &CurrentSlot::current_id, usize_member()),
            json::required("component_start", &CurrentSlot::component_start, usize_member()),
            json::required("component_stop", &CurrentSlot::component_stop, usize_member()),
            json::required("dimension", &CurrentSlot::dimension, usize_member()),
            json::required("is_source", &CurrentSlot::is_source),
            json::required("particle_id", &CurrentSlot::particle_id),
            json::required("external_mask", &CurrentSlot::external_mask),
            json::defaulted_with("external_labels", &CurrentSlot::external_labels, usize_list_member()),
            json::defaulted("helicity_ancestry", &CurrentSlot::helicity_ancestry),
            json::required("chirality", &CurrentSlot::chirality),
            json::defaulted("spin_state", &CurrentSlot::spin_state),
            json::defaulted("flavour_flow", &CurrentSlot::flavour_flow),
            json::defaulted("color_state", &CurrentSlot::color_state),
            json::required("momentum_mask", &CurrentSlot::momentum_mask),
            json::optional("auxiliary_kind", &CurrentSlot::auxiliary_kind),
        });
    return r;
}

const json::Record<CurrentStorage>& json_record(json::Tag<CurrentStorage>) {
    static const json::Record<CurrentStorage> r(
        "GenericCurrentStorageManifest",
        {
            json::required("component_count", &CurrentStorage::component_count, usize_member()),
            json::required("number_type", &CurrentStorage::number_type),
            json::defaulted("metadata_compacted", &CurrentStorage::metadata_compacted),
            json::required("current_slots", &CurrentStorage::current_slots),
        });
    return r;
}

const json::Record<SlotRef>& json_record(json::Tag<SlotRef>) {
    static const json::Record<SlotRef> r(
        "GenericSlotRefManifest", {
                                      json::required("current_id", &SlotRef::current_id, usize_member()),
                                      json::required("component_start", &SlotRef::component_start, usize_member()),
                                      json::required("component_stop", &SlotRef::component_stop, usize_member()),
                                      json::required("dimension", &SlotRef::dimension, usize_member()),
                                  });
    return r;
}

ReadResult<CurrentSlot> CurrentSlot::deserialize(json::Deserializer& d) { return json::read<CurrentSlot>(d); }
ReadResult<CurrentStorage> CurrentStorage::deserialize(json::Deserializer& d) { return json::read<CurrentStorage>(d); }
ReadResult<SlotRef> SlotRef::deserialize(json::Deserializer& d) { return json::read<SlotRef>(d); }

}  // namespace corvesta::generic_plan
