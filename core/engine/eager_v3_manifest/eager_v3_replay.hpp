// The topology replays an eager plan keeps in its retained tables, rebuilt
// into the records a compiled-lane artifact carries, so that the compiled
// lane's contract checks and replay code serve the eager lane unchanged:
// the LC (or contracted-colour) topology replay from the five "lc_replay_"
// tables, and the colour topology replay with its colour contraction from
// the eight "color_replay_" tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/engine/generic_plan/color_contraction.hpp"
#include "core/engine/generic_plan/color_topology_replay.hpp"
#include "core/engine/generic_plan/topology_replay_config.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::eager_v3 {

// The replay kind "lc_replay_metadata" stores: none (the plan holds no
// replay), the leading-colour or the contracted-colour topology replay.
enum class TopologyReplayKind : std::uint8_t { None = 0, Lc = 1, Color = 2 };

// The text of string `id`; Integrity "{label} string {id} is absent".
[[nodiscard]] Result<std::string> resolve_eager_string(std::span<const std::string> strings, std::uint32_t id,
                                                       std::string_view label);

// The label pairs of rows start..end (none when end <= start); the rows lie
// inside both columns.
[[nodiscard]] std::vector<generic_plan::LcTopologyReplayLabelPermutationManifest> collect_label_permutation_rows(
    std::span<const std::uint32_t> representative_labels, std::span<const std::uint32_t> sector_labels,
    std::uint64_t start, std::uint64_t end);

// The replay stored with kind `kind`: none when the plan stores no replay or
// one of the other known kind.
[[nodiscard]] Result<std::optional<generic_plan::LcTopologyReplayManifest>> read_retained_lc_topology_replay(
    const EagerPlanV3& plan, std::span<const RetainedEagerTable> tables, TopologyReplayKind kind);
// The contracted-colour topology replay (contract version 3, colour accuracy
// `color_accuracy`).
[[nodiscard]] Result<std::optional<generic_plan::ColorTopologyReplayManifest>> read_retained_color_topology_replay(
    const EagerPlanV3& plan, std::span<const RetainedEagerTable> tables, std::string_view color_accuracy);

// The amplitude-stage colour topology replay and its colour contraction;
// none when the plan carries none. With `exact_weights` every contraction
// entry also carries the exact colour weight of its weight factor.
[[nodiscard]] Result<std::optional<std::pair<generic_plan::GenericColorTopologyReplayAmplitudeManifest,
                                             generic_plan::GenericColorContractionManifest>>>
read_retained_color_replay_metadata(const EagerPlanV3& plan, std::span<const RetainedEagerTable> tables,
                                    bool exact_weights);

}  // namespace corvesta::eager_v3
