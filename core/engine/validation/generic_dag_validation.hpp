// The validation of a compiled-lane execution manifest before anything is
// built from it: kinds and versions, the plan's identity, the summary and
// census, external particles, parameter layout and model parameters, the
// current and value storage with every propagator, sources, momentum slots,
// stages and interactions, amplitude roots, the symmetric-group FFT
// diagnostic, the serialized stage evaluators and the LC replay mappings,
// then every auxiliary execution, recursively.
//
// Every step is a pure function of the manifest that returns the first
// failing check as its error (mostly Artifact; unsupported kinds and
// versions Compatibility; count and census disagreements and forbidden
// nesting Integrity). Steps may rely on the steps before them: value slots
// name existing currents once the value storage passed, slots are numbered
// by position, and so on, so no step reads outside a table that an earlier
// step bounded, and every later index is checked where it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/engine/manifest_records/execution_manifest.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::validation {

using manifest_records::ExecutionManifest;

// The whole validation, nested executions after the manifest that holds them.
[[nodiscard]] Status validate_generic_dag_execution(const ExecutionManifest& manifest);

// The steps, in the order validate_generic_dag_execution runs them after its
// manifest-level checks.
[[nodiscard]] Status check_generic_runtime_schema(const ExecutionManifest& manifest);
[[nodiscard]] Status check_generic_current_storage(const ExecutionManifest& manifest);
[[nodiscard]] Status check_generic_value_storage(const ExecutionManifest& manifest);
[[nodiscard]] Status read_generic_sources(const ExecutionManifest& manifest);
[[nodiscard]] Status check_generic_momentum_slots(const ExecutionManifest& manifest);
[[nodiscard]] Status read_generic_interactions(const ExecutionManifest& manifest);
[[nodiscard]] Status read_generic_amplitude_roots(const ExecutionManifest& manifest);
[[nodiscard]] Status check_fft_diagnostic_payload_path(const ExecutionManifest& manifest);
[[nodiscard]] Status read_stage_evaluator_artifacts(const ExecutionManifest& manifest);
[[nodiscard]] Status read_lc_replay_mappings(const ExecutionManifest& manifest);

// The evaluator checks of read_stage_evaluator_artifacts, for one evaluator:
// `plan_stage` is the stage it serves, or null for the amplitude stage.
[[nodiscard]] Status check_serialized_stage_evaluators(
    const evaluator::GenericSerializedStageEvaluatorManifest& e, std::uint64_t expected_stage_index,
    std::string_view expected_stage_kind, std::optional<std::uint64_t> expected_subset_size,
    std::uint64_t global_input_count, const generic_plan::GenericStageManifest* plan_stage,
    const generic_plan::GenericAmplitudeStageManifest& amplitude_stage);
[[nodiscard]] Status check_evaluator_output_slots(const evaluator::GenericSerializedStageEvaluatorManifest& e);
[[nodiscard]] Status check_local_input_components(const evaluator::GenericSerializedStageEvaluatorManifest& e,
                                                  std::uint64_t global_input_count);

}  // namespace corvesta::validation
