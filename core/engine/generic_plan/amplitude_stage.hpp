// The amplitude stage that ends a generic plan: each amplitude comes from a
// root joining a left and a right current, by contracting their values
// directly ("direct-contraction") or by closing them through a three-point
// vertex ("vertex-closure"); with the coherent grouping, weights and
// leading-colour sectors the compiled lane reduces a point's amplitudes by,
// and the optional colour contraction and colour topology replay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/generic_plan/color_contraction.hpp"
#include "core/engine/generic_plan/color_topology_replay.hpp"
#include "core/engine/generic_plan/contraction_ir.hpp"
#include "core/engine/generic_plan/current_storage.hpp"
#include "core/engine/generic_plan/record_reading.hpp"
#include "core/engine/generic_plan/value_storage.hpp"
#include "core/json/value.hpp"

namespace corvesta::generic_plan {

struct GenericAmplitudeRootManifest {
    std::uint64_t output_index = 0;
    std::uint64_t root_id = 0;
    std::string kind;  // "direct-contraction" or "vertex-closure" (kept as read)
    std::uint64_t left_current_id = 0;
    std::uint64_t right_current_id = 0;
    GenericSlotRefManifest left_slot;
    GenericSlotRefManifest right_slot;
    GenericValueSlotRefManifest left_value_slot;
    GenericValueSlotRefManifest right_value_slot;
    std::optional<std::int32_t> vertex_kind;                  // a vertex-closure's closing vertex
    std::optional<std::vector<std::int32_t>> vertex_particles;
    std::vector<double> coupling;
    std::vector<double> color_weight;
    std::optional<std::int64_t> color_sector_id;
    std::string contraction;  // equals contraction_ir.name in a valid plan
    GenericContractionIrManifest contraction_ir;
    // Kept raw; the compiled lane reads an integer or a decimal text. Roots
    // with equal ids form one coherent group; none forms a group of its own.
    std::optional<json::Value> coherent_group_id;
    double helicity_weight = 0.0;
    std::optional<double> all_sector_weight;  // none: helicity_weight serves

    [[nodiscard]] static ReadResult<GenericAmplitudeRootManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericAmplitudeRootManifest&, const GenericAmplitudeRootManifest&) = default;
};

// The member `amplitude_stage` of the plan.
struct GenericAmplitudeStageManifest {
    std::string stage_kind;  // "amplitude-roots"
    std::uint64_t output_count = 0;
    std::optional<GenericColorContractionManifest> color_contraction;
    std::optional<GenericColorTopologyReplayAmplitudeManifest> color_topology_replay;
    std::vector<GenericAmplitudeRootManifest> roots;  // in the order of the stage's outputs

    [[nodiscard]] static ReadResult<GenericAmplitudeStageManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericAmplitudeStageManifest&, const GenericAmplitudeStageManifest&) = default;
};

const json::Record<GenericAmplitudeRootManifest>& json_record(json::Tag<GenericAmplitudeRootManifest>);
const json::Record<GenericAmplitudeStageManifest>& json_record(json::Tag<GenericAmplitudeStageManifest>);

}  // namespace corvesta::generic_plan
