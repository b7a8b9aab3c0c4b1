// Where the inputs of a serialized stage evaluator come from and which
// ranges of its outputs fill which value slots (or amplitude roots), and how
// a helicity-selector execution is scheduled against the primary one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/generic_plan/record_reading.hpp"

namespace corvesta::generic_plan {

// One input of an evaluator that numbers its inputs locally.
struct GenericStageInputComponentManifest {
    std::string kind;  // "value", "momentum" or "model_parameter" (kept as read)
    std::uint64_t source_id = 0;
    std::uint64_t component = 0;
    std::uint64_t global_component = 0;
    std::uint64_t parameter_index = 0;
    bool real_valued = false;

    // Reads the member `input_components`: an array of records, in order.
    [[nodiscard]] static ReadResult<std::vector<GenericStageInputComponentManifest>> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericStageInputComponentManifest&,
                           const GenericStageInputComponentManifest&) = default;
};

// One range of evaluator outputs. The ids are signed: -1 names no slot (the
// outputs of an amplitude evaluator, variant "amplitude-root").
struct GenericStageOutputSlotManifest {
    std::int64_t value_slot_id = 0;
    std::int64_t current_id = 0;
    std::string variant;
    std::uint64_t component_start = 0;
    std::uint64_t component_stop = 0;
    std::uint64_t output_start = 0;
    std::uint64_t output_stop = 0;
    std::vector<std::int64_t> color_selector_domain_ids;

    // Reads the member `output_slots`: an array of records, in order.
    [[nodiscard]] static ReadResult<std::vector<GenericStageOutputSlotManifest>> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericStageOutputSlotManifest&, const GenericStageOutputSlotManifest&) = default;
};

enum class GenericHelicitySelectorScheduleMode : std::uint8_t { ParentClosure = 0, NestedRuntime = 1 };

// "parent-closure", "nested-runtime".
[[nodiscard]] std::string_view json_name(GenericHelicitySelectorScheduleMode v) noexcept;

// The string "parent-closure" or "nested-runtime", or an object with one of
// them as its only key and null as its value. The holder supplies
// ParentClosure when its key is absent.
[[nodiscard]] ReadResult<GenericHelicitySelectorScheduleMode> read_helicity_selector_schedule_mode(
    json::Deserializer& d);

const json::Record<GenericStageInputComponentManifest>& json_record(json::Tag<GenericStageInputComponentManifest>);
const json::Record<GenericStageOutputSlotManifest>& json_record(json::Tag<GenericStageOutputSlotManifest>);
const json::EnumNames<GenericHelicitySelectorScheduleMode>& json_enum(json::Tag<GenericHelicitySelectorScheduleMode>);

}  // namespace corvesta::generic_plan
