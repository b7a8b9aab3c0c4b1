// The load checks of a compiled (generic DAG) execution manifest that need
// nothing but the manifest: the capability set its content implies, the
// portable rule over its evaluators, the confinement of every evaluator
// file it names, and the binding of its auxiliary executions to the
// primary process contract.
//
// They read a `CompiledExecutionOutline`: the parts of the manifest these
// checks look at, with nested executions in the manifest's own order. The
// compiled lane's manifest record fills it; the evaluator records are
// borrowed from that record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/manifest_records/execution_manifest.hpp"
#include "core/evaluator/descriptors.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::runtime_load {

struct CompiledExecutionOutline {
    // The process contract and the declared capabilities.
    std::string key;
    std::string process;
    std::string color_accuracy;
    std::vector<std::int32_t> external_pdg_order;
    std::vector<std::string> required_runtime_capabilities;
    // The compiled evaluator set.
    bool runtime_available = false;
    const evaluator::GenericModelParameterEvaluatorManifest* model_parameter_evaluator = nullptr;
    const evaluator::GenericStageEvaluatorArtifactsManifest* stage_evaluators = nullptr;
    // The runtime schema and the rest of the manifest.
    bool has_helicity_recurrence = false;
    bool has_helicity_materialization = false;
    std::optional<std::string> repeated_block_factorization;  // "klein-four-walsh", "elementary-abelian-walsh"
    bool has_color_contraction_payload = false;
    bool has_physics_reduction = false;
    std::shared_ptr<const CompiledExecutionOutline> helicity_sum_execution;
    std::vector<CompiledExecutionOutline> helicity_selector_executions;
    std::vector<std::pair<std::int64_t, CompiledExecutionOutline>> color_selector_executions;  // by materialized sector
};

inline constexpr std::string_view kRuntimeSelectorsCapability = "corvesta.compiled.runtime-selectors.v1";
inline constexpr std::string_view kPlaneArenaCapability = "compiled-plane-arena-v1";
inline constexpr std::string_view kHelicityDualLaneCapability = "corvesta.compiled.helicity-dual-lane.v1";
inline constexpr std::string_view kHelicityPrimaryRecurrenceCapability =
    "corvesta.compiled.helicity-primary-recurrence.v1";
inline constexpr std::string_view kHelicitySelectorUnionCapability = "corvesta.compiled.helicity-selector-union.v1";
inline constexpr std::string_view kColorTopologyLanesCapability = "corvesta.compiled.color-topology-lanes.v1";
inline constexpr std::string_view kWalshCapability = "corvesta.compiled.color-contraction-walsh.v1";
inline constexpr std::string_view kWalshC2kCapability = "corvesta.compiled.color-contraction-walsh-c2k.v1";

// The capability set the content implies against the declared list, nested
// executions first. A manifest that leaves out only the helicity-primary
// recurrence capability is accepted: older generators did not declare it.
[[nodiscard]] Status check_execution_capabilities(const CompiledExecutionOutline& manifest);

// Every evaluator file of the manifest and its nested executions, resolved
// against `directory` stripped of the verified root.
[[nodiscard]] Status check_evaluator_root_inside_artifact(const artifact::LoadedArtifact& artifact,
                                                          const std::filesystem::path& directory,
                                                          const CompiledExecutionOutline& manifest);

// The number of canonical O1/O2 TarnEx leaves of the manifest tree.
[[nodiscard]] Result<std::uint64_t> check_portable_evaluator_manifest(const CompiledExecutionOutline& manifest);

[[nodiscard]] Status check_helicity_sum_execution(const CompiledExecutionOutline& manifest);
[[nodiscard]] Status check_color_selector_executions(const CompiledExecutionOutline& manifest);

// The outline of a compiled lane's manifest record, nested executions in
// the manifest's order.
[[nodiscard]] CompiledExecutionOutline compiled_execution_outline(const manifest_records::ExecutionManifest& m);

// Every check runtime loading owns over a compiled manifest that matches its
// outer process `outer`, in load order and before any evaluator file is
// read: the manifest's capabilities against the outer runtime's and the
// outer process's, the portable rule on the "portable-64le" target, the
// confinement of every evaluator file under `directory` (the manifest's own
// directory), the nesting checks, then the capability set its content
// implies.
[[nodiscard]] Status check_compiled_execution_manifest(const artifact::LoadedArtifact& artifact,
                                                       const artifact::ArtifactProcess& outer,
                                                       const manifest_records::ExecutionManifest& m,
                                                       const std::filesystem::path& directory);

// The helicity-selector executions against their primary: domains claimed
// once and complete, no auxiliary executions of their own, the process
// contract, and per mode the shared layout (parent-closure) or the same
// complete and structural-zero domain contracts with a schedule for every
// served domain (nested-runtime). Integrity errors.
[[nodiscard]] Status load_compiled_helicity_selectors(const manifest_records::ExecutionManifest& primary);

// The helicity recurrence proofs of the execution and of every nested one.
[[nodiscard]] Status check_helicity_recurrences(const manifest_records::ExecutionManifest& manifest);

}  // namespace corvesta::runtime_load
