// The current buffer of a generic plan: one flat vector of complex
// components holding every off-shell current, a slot per current with its
// range and physics metadata, and the short slot reference by which
// interactions and amplitude roots name a slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/generic_plan/record_reading.hpp"
#include "core/json/value.hpp"

namespace corvesta::generic_plan {

// One current. With compacted metadata only the ranges, physics identity and
// chirality need be given; the metadata members then stay empty or null.
struct GenericCurrentSlotManifest {
    std::uint64_t current_id = 0;
    std::uint64_t component_start = 0;
    std::uint64_t component_stop = 0;  // component_start + dimension
    std::uint64_t dimension = 0;
    bool is_source = false;
    std::int32_t particle_id = 0;      // PDG code taken as outgoing
    std::uint64_t external_mask = 0;
    std::vector<std::uint64_t> external_labels;
    json::Value helicity_ancestry;     // kept raw: a number or a decimal/hex text
    std::int32_t chirality = 0;
    json::Value spin_state;            // kept raw
    std::vector<std::int32_t> flavour_flow;
    json::Value color_state;           // kept raw
    std::uint64_t momentum_mask = 0;
    std::optional<std::string> auxiliary_kind;

    [[nodiscard]] static ReadResult<GenericCurrentSlotManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericCurrentSlotManifest&, const GenericCurrentSlotManifest&) = default;
};

// The member `current_storage` of the plan.
struct GenericCurrentStorageManifest {
    std::uint64_t component_count = 0;
    std::string number_type;           // "complex" is what the compiled lane accepts
    bool metadata_compacted = false;
    std::vector<GenericCurrentSlotManifest> current_slots;  // slot i describes current i

    [[nodiscard]] static ReadResult<GenericCurrentStorageManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericCurrentStorageManifest&, const GenericCurrentStorageManifest&) = default;
};

// A reference to one current slot, restating its range and dimension so
// that the loader can check it against the slot.
struct GenericSlotRefManifest {
    std::uint64_t current_id = 0;
    std::uint64_t component_start = 0;
    std::uint64_t component_stop = 0;
    std::uint64_t dimension = 0;

    [[nodiscard]] static ReadResult<GenericSlotRefManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericSlotRefManifest&, const GenericSlotRefManifest&) = default;
};

const json::Record<GenericCurrentSlotManifest>& json_record(json::Tag<GenericCurrentSlotManifest>);
const json::Record<GenericCurrentStorageManifest>& json_record(json::Tag<GenericCurrentStorageManifest>);
const json::Record<GenericSlotRefManifest>& json_record(json::Tag<GenericSlotRefManifest>);

}  // namespace corvesta::generic_plan
