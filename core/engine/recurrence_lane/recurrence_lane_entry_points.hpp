// The recurrence lane as the runtime facade sees it: a loaded recurrence
// process becomes the root runtime node (counts of the plan, the runtime
// parameters with their bindings, masses and normalization, and the
// derived-parameter update that runs after every model-parameter change)
// and the entry points through which every evaluation reaches the lane.
//
// Evaluations read the runtime's current model-parameter values on every
// call, so an update reaches the prepared parameters without a reload.
#pragma once

#include <memory>

#include "core/engine/native_runtime.hpp"
#include "core/engine/recurrence_lane/recurrence_lane.hpp"
#include "core/engine/recurrence_load/recurrence_assembly.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"

namespace corvesta::recurrence_lane {

struct LoadedRecurrenceLane {
    engine::NativeRuntime root;
    std::unique_ptr<engine::LaneEntryPoints> entry_points;
};

// Prepares the lane and builds its root node; the preparation is consumed.
[[nodiscard]] Result<LoadedRecurrenceLane> load_recurrence_lane(RecurrenceLanePreparation preparation,
                                                                physics::ColorAccuracy color_accuracy);

// The entry points over a prepared lane; exposed for tests.
[[nodiscard]] std::unique_ptr<engine::LaneEntryPoints> make_recurrence_lane_entry_points(RecurrenceLaneState lane);

// The lane state behind a runtime's entry points, or null when the runtime
// is not on this lane (tests reach the state through it).
[[nodiscard]] RecurrenceLaneState* recurrence_lane_state(engine::NativeRuntime& runtime) noexcept;
[[nodiscard]] const RecurrenceLaneState* recurrence_lane_state(const engine::NativeRuntime& runtime) noexcept;

}  // namespace corvesta::recurrence_lane
