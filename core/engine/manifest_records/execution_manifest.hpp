// The runtime execution manifest of the compiled lane ("pyvorantel-runtime-
// execution", schema 3): the process it serves, the compiled evaluator set,
// the execution plan of the fully resident generic DAG with its summary and
// materialisation census, and the auxiliary executions of the same process
// (a helicity-sum execution, helicity-selector and colour-selector
// executions), each again a complete manifest owned by its holder.
//
// The readers check the JSON shape only (keys, types, integer ranges, the
// array form) with the messages of the core JSON engine; what the values
// must satisfy is the generic-DAG validation's (core/engine/validation).
// Nested manifests are read in the same text under the same nesting budget
// of 128 levels, so a chain of nested executions cannot exhaust the stack.
//
//     auto manifest = manifest_records::read_execution_manifest_document(text);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact/execution_manifest_head.hpp"
#include "core/engine/helicity_lane/helicity_recurrence_records.hpp"
#include "core/engine/manifest_records/evaluator_set.hpp"
#include "core/engine/manifest_records/execution_plan.hpp"
#include "core/json/record.hpp"
#include "core/physics/records.hpp"

namespace corvesta::manifest_records {

namespace json = corvesta::json;

inline constexpr std::string_view kExecutionManifestKind = "pyvorantel-runtime-execution";
inline constexpr std::uint32_t kExecutionManifestSchema = 3;

struct ExecutionSummary {
    std::uint64_t current_count = 0;
    std::uint64_t source_count = 0;
    std::uint64_t interaction_count = 0;
    std::uint64_t interaction_evaluation_count = 0;
    std::uint64_t amplitude_root_count = 0;
    bool truncated = false;
    friend bool operator==(const ExecutionSummary&, const ExecutionSummary&) = default;
};

struct ExecutionMaterializationCensus {
    std::string abi;
    std::string basis;
    // Free keys; a key written twice keeps its last value.
    std::map<std::string, std::uint64_t> final_counts;  // JSON key "final"
    std::map<std::string, std::uint64_t> peak;
    bool final_equals_peak = false;
    friend bool operator==(const ExecutionMaterializationCensus&, const ExecutionMaterializationCensus&) = default;
};

struct CompiledColorContractionPayloadManifest {
    std::string path;
    friend bool operator==(const CompiledColorContractionPayloadManifest&,
                           const CompiledColorContractionPayloadManifest&) = default;
};

struct ExecutionManifest;

// A nested manifest: owned through a pointer because the record holds
// itself. Never null once read.
using NestedExecution = std::unique_ptr<ExecutionManifest>;

struct HelicitySelectorExecutionManifest {
    std::vector<std::uint64_t> selector_domain_ids;
    generic_plan::GenericHelicitySelectorScheduleMode schedule_mode =
        generic_plan::GenericHelicitySelectorScheduleMode::ParentClosure;
    NestedExecution execution;
};

struct ColorSelectorExecutionManifest {
    std::int64_t materialized_sector_id = 0;
    NestedExecution execution;
};

struct ExecutionManifest : artifact::ExecutionManifestHead {
    EvaluatorSetManifestWire compiled;
    ExecutionSummary dag_summary;
    ExecutionMaterializationCensus materialization_census;
    ExecutionPlan runtime_schema;
    std::optional<CompiledColorContractionPayloadManifest> color_contraction_payload;
    std::optional<physics::Reduction> physics_reduction;
    NestedExecution helicity_sum_execution;  // null: none
    std::vector<HelicitySelectorExecutionManifest> helicity_selector_executions;
    std::vector<ColorSelectorExecutionManifest> color_selector_executions;
};

// A whole document: one manifest, then only whitespace.
[[nodiscard]] json::ReadResult<ExecutionManifest> read_execution_manifest_document(std::string_view text);
[[nodiscard]] json::ReadResult<ExecutionManifest> read_execution_manifest_document(std::span<const std::uint8_t> bytes);

// The error of a failed document read (the reader's positioned text) of
// the manifest at `manifest_path`: manifests that predate typed source or
// amplitude-contraction metadata get a Compatibility request to regenerate,
// anything else is Serialization.
[[nodiscard]] CorvestaError generic_dag_read_error(std::string_view manifest_path, std::string_view reader_message);

// The manifest written back in declaration order (none as null), for
// comparisons of the two forms and for diagnostics.
[[nodiscard]] json::Value execution_manifest_value(const ExecutionManifest& manifest);

const json::Record<ExecutionSummary>& json_record(json::Tag<ExecutionSummary>);
const json::Record<ExecutionMaterializationCensus>& json_record(json::Tag<ExecutionMaterializationCensus>);
const json::Record<CompiledColorContractionPayloadManifest>& json_record(
    json::Tag<CompiledColorContractionPayloadManifest>);
const json::Record<HelicitySelectorExecutionManifest>& json_record(json::Tag<HelicitySelectorExecutionManifest>);
const json::Record<ColorSelectorExecutionManifest>& json_record(json::Tag<ColorSelectorExecutionManifest>);
const json::Record<ExecutionManifest>& json_record(json::Tag<ExecutionManifest>);

}  // namespace corvesta::manifest_records

namespace corvesta::json {

// A nested manifest: null reads as none where the holder allows it (the
// holder's member reader decides); written as null when absent.
template <>
struct Codec<manifest_records::NestedExecution> {
    static ReadStatus read(Deserializer& d, manifest_records::NestedExecution& out);
    static Value to_value(const manifest_records::NestedExecution& v);
};

}  // namespace corvesta::json
