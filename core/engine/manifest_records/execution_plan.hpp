// The execution plan of the compiled lane (the manifest's `runtime_schema`):
// the generic evaluation DAG of one process, with its identity, external
// particles, model, normalisation, parameter layout, current and value
// storage, sources, momentum slots, stages, amplitude stage and, where the
// helicity sum is materialised as a recurrence, the helicity recurrence.
// The member records are the generic plan's (core/engine/generic_plan) and
// the helicity lane's; the two small records below belong to the plan alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/generic_plan/generic_plan.hpp"
#include "core/engine/helicity_lane/helicity_recurrence_records.hpp"
#include "core/json/record.hpp"

namespace corvesta::manifest_records {

namespace json = corvesta::json;

inline constexpr std::string_view kExecutionPlanKind = "pyvorantel-runtime-execution-plan";

// An empty object is a model without particles; it differs from an absent
// or null `model`.
struct GenericRuntimeModelManifest {
    std::vector<generic_plan::GenericRuntimeParticleManifest> particles;
    friend bool operator==(const GenericRuntimeModelManifest&, const GenericRuntimeModelManifest&) = default;
};

// Every member has a default; an empty object is the record of defaults.
struct GenericRuntimeNormalizationManifest {
    double color_factor = 1.0;
    double global_coupling_factor = 1.0;
    double average_factor = 1.0;
    double identical_factor = 1.0;
    std::uint64_t qcd_coupling_power = 0;
    std::uint64_t electroweak_coupling_power = 0;
    friend bool operator==(const GenericRuntimeNormalizationManifest&,
                           const GenericRuntimeNormalizationManifest&) = default;
};

struct ExecutionPlan {
    std::uint32_t schema_version = 0;
    std::string kind;
    std::string process_key;
    std::string process;
    std::vector<generic_plan::GenericExternalParticleManifest> external_particles;
    std::optional<GenericRuntimeModelManifest> model;
    std::vector<generic_plan::GenericRuntimeModelParameterManifest> model_parameters;
    std::optional<GenericRuntimeNormalizationManifest> normalization;
    generic_plan::GenericParameterLayoutManifest parameter_layout;
    generic_plan::GenericCurrentStorageManifest current_storage;
    generic_plan::GenericValueStorageManifest value_storage;
    generic_plan::GenericSourceFillManifest source_fill;
    std::vector<generic_plan::GenericMomentumSlotManifest> momentum_slots;
    std::vector<generic_plan::GenericStageManifest> stages;
    generic_plan::GenericAmplitudeStageManifest amplitude_stage;
    std::optional<helicity_lane::HelicityRecurrenceManifest> helicity_recurrence;
    friend bool operator==(const ExecutionPlan&, const ExecutionPlan&) = default;
};

const json::Record<GenericRuntimeModelManifest>& json_record(json::Tag<GenericRuntimeModelManifest>);
const json::Record<GenericRuntimeNormalizationManifest>& json_record(json::Tag<GenericRuntimeNormalizationManifest>);
const json::Record<ExecutionPlan>& json_record(json::Tag<ExecutionPlan>);

}  // namespace corvesta::manifest_records
