// Turning a selected process of a recurrence artifact into the inputs of the
// recurrence lane's preparation: the runtime container opened and bound to
// the process, the parameters, source domains, masses and normalization
// checked, the prepared payload root resolved, the derived parameters
// evaluated, the public colour flows and resolved helicities bound to the
// plan and the colour contraction loaded, in that order; the first failing
// step ends the assembly with its error.
//
// Two kinds of process are refused with Compatibility until the lane can run
// them: one with a helicity-selector companion, and one whose executor pack
// runs portable JIT plane applications.
//
// The lane plugs in behind `assemble_artifact_recurrence_runtime` and
// `bind_recurrence_lane_executors`: it binds the executor pool to the plan's
// row groups over the source domains and prepares its state from the rest of
// RecurrenceLanePreparation; the common runtime's parameter values go to the
// runtime node, whose model.evaluator is
// derived_model_parameter_update of the derived-parameter evaluator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/recurrence_load/executor_pool.hpp"
#include "core/engine/recurrence_load/recurrence_container.hpp"
#include "core/engine/recurrence_load/runtime_parameters.hpp"
#include "core/engine/recurrence_load/source_domains.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_helicity_dispatch/helicity_dispatch.hpp"
#include "core/physics/records.hpp"
#include "core/recurrence/color/color_contraction.hpp"

namespace corvesta {

struct HelicitySelectorCompanionRuntime;

// What build_recurrence_common_runtime takes besides the plan: the part of
// the common runtime the manifest and the physics give.
struct RecurrenceCommonRuntimeSource {
    std::string process;
    std::string key;
    std::string color_accuracy;
    std::vector<std::int32_t> external_pdg_order;
    std::vector<bool> initial_state;  // per physics external particle
    std::vector<RuntimeParameterRecord> parameters;
    std::vector<double> parameter_values;
    RuntimeParameterMap parameter_slots;
    std::map<std::int32_t, double> masses;
    std::map<std::int32_t, std::string> mass_parameters;
    double normalization = 1.0;
    double color_factor = 1.0;  // the factor actually applied
    double global_coupling_factor = 1.0;
    double average_factor = 1.0;
    double identical_factor = 1.0;
    std::uint64_t qcd_coupling_power = 0;
    std::uint64_t electroweak_coupling_power = 0;
};

// The state the recurrence lane and the direct recurrence runtime share:
// the source as given, and what the plan and the parameters add to it.
struct RecurrenceCommonRuntime : RecurrenceCommonRuntimeSource {
    std::uint64_t stage_count = 0;  // 1 + the largest row-group stage
    std::map<std::string, std::uint64_t, std::less<>> parameter_indices;  // a repeated name keeps the last
    std::optional<DerivedParameterEvaluator> derived_parameters;
};

struct RecurrenceRuntimeInputs {
    RecurrenceCommonRuntime common;
    SourceDomainTable source_domains;
    std::vector<std::array<double, 2>> prepared_defaults;
    std::vector<PreparedParameterBinding> prepared_bindings;
};

struct RecurrenceNormalizationValue {
    double normalization = 1.0;
    double color_factor = 1.0;
};

// Everything the lane's preparation takes, owned.
struct RecurrenceLanePreparation {
    RecurrenceRuntimeInputs inputs;
    DirectRecurrencePlan plan;
    RecurrenceProcessExecutorPack executors;
    artifact::EvaluatorPayloadRoot payload_root;
    std::vector<std::uint32_t> public_flow_bindings;
    std::vector<std::uint64_t> helicity_mapping;
    std::optional<RuntimeColorContraction> color_contraction;
    // Filled by bind_recurrence_lane_executors.
    std::optional<PreparedExecutorPool> executor_pool;
    // An all-flow-union plan's resolved-helicity dispatch, when its plan
    // summary names one (checked against the process-bound plan).
    std::optional<DirectHelicityDispatch> helicity_dispatch;
    // The helicity-selector companion, loaded and bound (none without one).
    std::shared_ptr<const HelicitySelectorCompanionRuntime> companion;
};

// Integrity "recurrence runtime normalization is not finite".
[[nodiscard]] Result<RecurrenceNormalizationValue> compute_recurrence_normalization(
    const RecurrenceNormalization& normalization, const std::optional<RecurrenceColorContractionReference>& color);

[[nodiscard]] Result<RecurrenceCommonRuntime> build_recurrence_common_runtime(const DirectRecurrencePlan& plan,
                                                                              RecurrenceCommonRuntimeSource source);

[[nodiscard]] Result<RecurrenceRuntimeInputs> prepare_recurrence_runtime_inputs(
    const ProcessBoundRecurrenceSchedule& opened, const RecurrenceExecutionManifest& manifest,
    std::span<const physics::ExternalParticle> external_particles);

// Which of a manifest's plans a container request opens.
enum class RecurrencePlanRole : std::uint8_t { Primary, HelicitySelectorCompanion };

// The container request of a plan summary and the manifest's identities.
[[nodiscard]] RecurrenceRuntimeContainerRequest recurrence_container_request(
    const RecurrenceExecutionManifest& manifest, const RecurrencePlanSummary& plan, RecurrencePlanRole role);

[[nodiscard]] Result<std::optional<RuntimeColorContraction>> load_optional_recurrence_color_contraction(
    const artifact::LoadedArtifact& artifact, const std::filesystem::path& process_root,
    const RecurrenceExecutionManifest& manifest);

// `process_root`: the absolute directory of the process inside the artifact.
[[nodiscard]] Result<RecurrenceLanePreparation> assemble_artifact_recurrence_runtime(
    const artifact::LoadedArtifact& artifact, const std::filesystem::path& process_root,
    const RecurrenceExecutionManifest& manifest, const physics::ProcessPhysics& physics);

// The executor pack bound into the pool the lane's row groups are bound to
// (native libraries verified and loaded here).
[[nodiscard]] Status bind_recurrence_lane_executors(const artifact::LoadedArtifact& artifact,
                                                    RecurrenceLanePreparation& preparation);

}  // namespace corvesta
