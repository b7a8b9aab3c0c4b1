// The routes of a colour topology replay: the representative amplitude
// stage runs once per mapping with the external legs relabelled, and each
// of its materialised coherent groups, times an exact complex factor, lands
// on exactly one physical group. Built once at load, checked against the
// materialised groups, shared by the compiled and the eager lane.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/engine/generic_plan/color_contraction.hpp"
#include "core/engine/generic_plan/color_topology_replay.hpp"
#include "core/evaluator/amplitude/color_contraction.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::amplitude {

struct ColorTopologyReplayRoute {
    Complex factor;
    std::uint64_t source = 0;  // index of a materialised coherent group
    std::uint64_t target = 0;  // index of a physical group
    friend bool operator==(const ColorTopologyReplayRoute&, const ColorTopologyReplayRoute&) = default;
};

struct ColorTopologyReplayMapping {
    // (representative leg, physical leg), zero-based, from ≠ to, ascending by from.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> moves;
    std::vector<ColorTopologyReplayRoute> routes;  // ascending by target
    friend bool operator==(const ColorTopologyReplayMapping&, const ColorTopologyReplayMapping&) = default;
};

struct ColorTopologyReplayAmplitudeMapping {
    CompiledColorContraction contraction;  // over the physical groups
    std::vector<CoherentAmplitudeGroup> physical_groups;
    std::vector<std::vector<std::int32_t>> helicities;  // per physical group
    std::vector<ColorTopologyReplayMapping> mappings;
    std::uint64_t physical_group_count = 0;
    // Work buffers of physical-group length for the reducer.
    std::vector<double> unit_weights;
    std::vector<Complex> gathered;
    std::vector<std::uint8_t> materialized;
};

// Zero-based moves of one-based label pairs (Artifact on every fault).
[[nodiscard]] Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>>
check_color_topology_replay_label_permutation(
    std::span<const generic_plan::LcTopologyReplayLabelPermutationManifest> pairs);

// None without a replay record; otherwise the checked routes and the
// contraction of the physical groups. Artifact errors, and the contraction
// builder's errors unchanged.
[[nodiscard]] Result<std::optional<ColorTopologyReplayAmplitudeMapping>>
validate_color_topology_replay_amplitude_routes(
    const std::optional<generic_plan::GenericColorTopologyReplayAmplitudeManifest>& replay,
    const std::optional<generic_plan::GenericColorContractionManifest>& contraction,
    std::span<const CoherentAmplitudeGroup> materialized);

}  // namespace corvesta::amplitude
