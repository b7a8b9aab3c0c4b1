#include "core/engine/manifest_records/evaluator_set.hpp"

namespace corvesta::manifest_records {

using Set = EvaluatorSetManifestWire;

// The array form must reach `stage_evaluators` (eight values at least): the
// message and the stage evaluators are placeholders that may hold null, the
// four members between them take their absent meaning when left out only
// because a later one is present.
const json::Record<Set>& json_record(json::Tag<Set>) {
    static const json::Record<Set> r(
        "EvaluatorSetManifestWire",
        {
            json::required("kind", &Set::kind),
            json::required("runtime_available", &Set::runtime_available),
            json::optional("runtime_unavailable_message", &Set::runtime_unavailable_message),
            json::defaulted("lc_topology_replay", &Set::lc_topology_replay),
            json::defaulted("color_topology_replay", &Set::color_topology_replay),
            json::defaulted("helicity_recurrence", &Set::helicity_recurrence),
            json::defaulted("model_parameter_evaluator", &Set::model_parameter_evaluator),
            json::optional("stage_evaluators", &Set::stage_evaluators),
            json::defaulted_with("momentum_slot_ids", &Set::momentum_slot_ids,
                                 json::nullable_reader(json::list_reader(json::usize_reader()))),
        });
    return r;
}

}  // namespace corvesta::manifest_records
