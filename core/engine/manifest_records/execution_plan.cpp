/*
 * Gives the JSON tables for the execution plan and for its two own records, the model and the
 * normalisation. The plan's table reaches these two, like the generic plan's records, through
 * their own json_record functions. Values are stored as read: `kind` and `schema_version` are not
 * compared with anything here.
 */
#include "core/engine/manifest_records/execution_plan.hpp"

namespace corvesta::manifest_records {

using Model = GenericRuntimeModelManifest;
using Normalization = GenericRuntimeNormalizationManifest;
using Plan = ExecutionPlan;

// `particles` may be left out, so `{}` reads as a model with an empty list.
const json::Record<Model>& json_record(json::Tag<Model>) {
    static const json::Record<Model> r("GenericRuntimeModelManifest",
                                       {
                                           json::defaulted("particles", &Model::particles),
                                       });
    return r;
}

// The four factors need their 1.0 spelled out, because a left-out factor must leave the product as
// it is, while a left-out power is 0. For example, `{"color_factor": 8, "average_factor": 4}`
// stands for 1 * 8 / (4 * 1) = 2 in the formula that recomputed_normalization_factor uses when
// both powers are 0.
const json::Record<Normalization>& json_record(json::Tag<Normalization>) {
    static const json::Record<Normalization> r(
        "GenericRuntimeNormalizationManifest",
        {
            json::defaulted("color_factor", &Normalization::color_factor, 1.0),
            json::defaulted("global_coupling_factor", &Normalization::global_coupling_factor, 1.0),
            json::defaulted("average_factor", &Normalization::average_factor, 1.0),
            json::defaulted("identical_factor", &Normalization::identical_factor, 1.0),
            json::defaulted_with("qcd_coupling_power", &Normalization::qcd_coupling_power, json::usize_reader()),
            json::defaulted_with("electroweak_coupling_power", &Normalization::electroweak_coupling_power,
                                 json::usize_reader()),
        });
    return r;
}

// Only `model`, `model_parameters`, `normalization` and `helicity_recurrence` may be left out. The
// other lists must be written even when they are empty: a plan without `stages` is an error, one
// with `"stages": []` passes this table.
const json::Record<Plan>& json_record(json::Tag<Plan>) {
    static const json::Record<Plan> r("ExecutionPlan",
                                      {
                                          json::required("schema_version", &Plan::schema_version),
                                          json::required("kind", &Plan::kind),
                                          json::required("process_key", &Plan::process_key),
                                          json::required("process", &Plan::process),
                                          json::required("external_particles", &Plan::external_particles),
                                          json::defaulted("model", &Plan::model),
                                          json::defaulted("model_parameters", &Plan::model_parameters),
                                          json::defaulted("normalization", &Plan::normalization),
                                          json::required("parameter_layout", &Plan::parameter_layout),
                                          json::required("current_storage", &Plan::current_storage),
                                          json::required("value_storage", &Plan::value_storage),
                                          json::required("source_fill", &Plan::source_fill),
                                          json::required("momentum_slots", &Plan::momentum_slots),
                                          json::required("stages", &Plan::stages),
                                          json::required("amplitude_stage", &Plan::amplitude_stage),
                                          json::defaulted("helicity_recurrence", &Plan::helicity_recurrence),
                                      });
    return r;
}

}  // namespace corvesta::manifest_records
