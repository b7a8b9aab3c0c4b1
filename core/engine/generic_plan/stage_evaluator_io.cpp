/*
 * Reads what goes into and comes out of a stage evaluator: lists of input components, lists of
 * output slots, and the schedule mode of the helicity selector. Two record tables describe single
 * list entries, while the deserialize functions return whole vectors of them. The schedule mode
 * has a name table that serves reading and json_name alike.
 */
#include "core/engine/generic_plan/stage_evaluator_io.hpp"

namespace corvesta::generic_plan {

using InputComponent = GenericStageInputComponentManifest;
using OutputSlot = GenericStageOutputSlotManifest;
using ScheduleMode = GenericHelicitySelectorScheduleMode;

// `real_valued` is registered as defaulted, so an entry without that key can still be read, while
// the other five keys must be present.
const json::Record<InputComponent>& json_record(json::Tag<InputComponent>) {
    static const json::Record<InputComponent> r(
        "GenericStageInputComponentManifest",
        {
            json::required("kind", &InputComponent::kind),
            json::required("source_id", &InputComponent::source_id, usize_member()),
            json::required("component", &InputComponent::component, usize_member()),
            json::required("global_component", &InputComponent::global_component, usize_member()),
            json::required("parameter_index", &InputComponent::parameter_index, usize_member()),
            json::defaulted("real_valued", &InputComponent::real_valued),
        });
    return r;
}

// The two ids go through isize_member() and the component and output bounds through
// usize_member(), so a negative number is possible for an id but not for a bound.
// `color_selector_domain_ids` may be left out. The table does not compare a start with its stop.
const json::Record<OutputSlot>& json_record(json::Tag<OutputSlot>) {
    static const json::Record<OutputSlot> r(
        "GenericStageOutputSlotManifest",
        {
            json::required("value_slot_id", &OutputSlot::value_slot_id, isize_member()),
            json::required("current_id", &OutputSlot::current_id, isize_member()),
            json::required("variant", &OutputSlot::variant),
            json::required("component_start", &OutputSlot::component_start, usize_member()),
            json::required("component_stop", &OutputSlot::component_stop, usize_member()),
            json::required("output_start", &OutputSlot::output_start, usize_member()),
            json::required("output_stop", &OutputSlot::output_stop, usize_member()),
            json::defaulted("color_selector_domain_ids", &OutputSlot::color_selector_domain_ids),
        });
    return r;
}

// A mode added to the enumeration needs a pair here before it can be read or named.
const json::EnumNames<ScheduleMode>& json_enum(json::Tag<ScheduleMode>) {
    static const json::EnumNames<ScheduleMode> e("GenericHelicitySelectorScheduleMode",
                                                 {
                                                     {"parent-closure", ScheduleMode::ParentClosure},
                                                     {"nested-runtime", ScheduleMode::NestedRuntime},
                                                 });
    return e;
}

std::string_view json_name(ScheduleMode v) noexcept { return json_enum(json::Tag<ScheduleMode>{}).name_of(v); }

// An enumeration cannot have member functions, so its reader is a free function instead of a
// static deserialize.
ReadResult<ScheduleMode> read_helicity_selector_schedule_mode(json::Deserializer& d) {
    return json::read<ScheduleMode>(d);
}

// Unlike a usual deserialize, this expects the whole list and not one component. The single
// ReadResult covers all entries, so a caller gets the full vector or an error, never a partly read
// list.
ReadResult<std::vector<InputComponent>> InputComponent::deserialize(json::Deserializer& d) {
    return json::read<std::vector<InputComponent>>(d);
}
// Also reads a whole list, here of output slots.
ReadResult<std::vector<OutputSlot>> OutputSlot::deserialize(json::Deserializer& d) {
    return json::read<std::vector<OutputSlot>>(d);
}

}  // namespace corvesta::generic_plan
