// The compiled evaluator set (the manifest's `compiled`): the prepared
// evaluators and replay configurations with which the compiled lane runs the
// execution plan. Only `kind` and `runtime_available` are required; the load
// decides which of the optional members a runnable set must hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/generic_plan/topology_replay_config.hpp"
#include "core/engine/helicity_lane/helicity_recurrence_records.hpp"
#include "core/evaluator/descriptors.hpp"
#include "core/json/record.hpp"

namespace corvesta::manifest_records {

namespace json = corvesta::json;

inline constexpr std::string_view kStageBlueprintKind = "generic-dag-stage-blueprint";

struct EvaluatorSetManifestWire {
    std::string kind;
    bool runtime_available = false;
    std::optional<std::string> runtime_unavailable_message;
    std::optional<generic_plan::LcTopologyReplayManifest> lc_topology_replay;
    std::optional<generic_plan::ColorTopologyReplayManifest> color_topology_replay;
    std::optional<helicity_lane::HelicityRecurrenceManifest> helicity_recurrence;
    std::optional<evaluator::GenericModelParameterEvaluatorManifest> model_parameter_evaluator;
    std::optional<evaluator::GenericStageEvaluatorArtifactsManifest> stage_evaluators;
    // An empty list selects no slot; absent or null is no selection.
    std::optional<std::vector<std::uint64_t>> momentum_slot_ids;
    friend bool operator==(const EvaluatorSetManifestWire&, const EvaluatorSetManifestWire&) = default;
};

const json::Record<EvaluatorSetManifestWire>& json_record(json::Tag<EvaluatorSetManifestWire>);

}  // namespace corvesta::manifest_records
