// The eager execution manifest: the runtime evaluator manifest of a process
// evaluated by the eager lane (kind "pyvorantel-runtime-eager-execution",
// schema 3). It names the process, the plan ABI, the prepared kernel pack,
// the Direct-Arena options, a summary of the lowered plan (ABIs, lowering
// input digest, the runtime container's size and digests, table counts, a
// materialization census) and a summary of the source DAG.
//
// Every record is read strictly (object or array form, no foreign member),
// then a fixed chain of checks runs and every count is cross-checked against
// the others before any container is opened. The first failure is returned.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact/execution_manifest_head.hpp"
#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/kernel_pack/eager_manifest.hpp"
#include "core/engine/eager_v3_manifest/eager_manifest_checks.hpp"
#include "core/foundations/error.hpp"
#include "core/json/record.hpp"

namespace corvesta::eager_v3 {

using eager_manifest::EagerV3InspectionSummary;
using eager_manifest::EagerV3SelectorWork;
using runtime_load::EagerV3DagSummary;
using runtime_load::EagerV3MaterializationCensus;

inline constexpr std::string_view kExecutionKind = "pyvorantel-runtime-eager-execution";
inline constexpr std::uint32_t kExecutionSchema = 3;
inline constexpr std::string_view kKernelPackManifestPath = "model/eager-kernel-pack.json";
inline constexpr std::string_view kKernelPayloadRoot = "model/eager-kernels";
inline constexpr std::string_view kContainerKind = "pyvorantel-eager-runtime-container";
inline constexpr std::uint16_t kContainerSchema = 1;
inline constexpr std::string_view kContainerStorageAbi = "qelbin-v1";
inline constexpr std::string_view kContainerPath = "eager-runtime.qelbin";
inline constexpr std::uint64_t kContainerMemberCount = 45;
inline constexpr std::string_view kSelectorWorkAbi = "pyvorantel-eager-selector-work-v1";

struct EagerV3KernelPackReference {
    std::string manifest_path;
    std::string payload_root;
};

struct EagerV3RuntimeOptions {
    std::uint64_t point_tile_size = 0;
    std::uint64_t workspace_mib = 0;
};

struct EagerV3RuntimeContainer {
    std::string kind;
    std::uint16_t schema_version = 0;
    std::string storage_abi;
    std::string path;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::uint64_t member_count = 0;
    std::uint64_t unpacked_size_bytes = 0;
    std::string index_sha256;
};

struct EagerV3PlanSummary {
    std::string kind;
    std::string eager_plan_abi;
    std::string lowering_input_abi;
    std::string lowering_input_sha256;
    std::string runtime_layout_abi;
    std::vector<std::string> required_runtime_capabilities;
    EagerV3RuntimeContainer runtime_container;
    EagerV3InspectionSummary inspection_summary;
    EagerV3MaterializationCensus materialization_census;
};

struct EagerV3ExecutionManifest : artifact::ExecutionManifestHead {
    std::string eager_plan_abi;
    EagerV3KernelPackReference kernel_pack;
    EagerV3RuntimeOptions runtime_options;
    EagerV3PlanSummary plan;
    EagerV3DagSummary dag_summary;
};

const json::Record<EagerV3KernelPackReference>& json_record(json::Tag<EagerV3KernelPackReference>);
const json::Record<EagerV3RuntimeOptions>& json_record(json::Tag<EagerV3RuntimeOptions>);
const json::Record<EagerV3RuntimeContainer>& json_record(json::Tag<EagerV3RuntimeContainer>);
const json::Record<EagerV3PlanSummary>& json_record(json::Tag<EagerV3PlanSummary>);
const json::Record<EagerV3ExecutionManifest>& json_record(json::Tag<EagerV3ExecutionManifest>);

// The 32 bytes of a digest written as exactly 64 lowercase hexadecimal
// characters; Artifact "{label} SHA-256 must be 64 lowercase hexadecimal
// characters" otherwise.
[[nodiscard]] Result<std::array<std::uint8_t, 32>> parse_eager_sha256_hex(std::string_view text,
                                                                          std::string_view label);

// Compatibility "unsupported {label} ABI {value}" with the value quoted.
[[nodiscard]] CorvestaError unsupported_eager_abi_error(std::string_view label, std::string_view value);

// Exactly ["eager-direct-arena-v1", "corvesta.eager-runtime-layout.complex-f64.v1"];
// a list of the layout capability alone is told that it predates the arena.
[[nodiscard]] Status check_eager_capability_list(std::span<const std::string> capabilities, std::string_view label);

// The runtime-container record's own fields: kind, schema, storage ABI,
// canonical path, member count, sizes and the form of both digests.
[[nodiscard]] Status check_eager_runtime_container_record(const EagerV3RuntimeContainer& container);

// The whole read and check chain for the selected (outer) process.
[[nodiscard]] Result<EagerV3ExecutionManifest> parse_eager_v3_execution_manifest(
    std::span<const std::uint8_t> bytes, const artifact::ArtifactProcess& outer);

}  // namespace corvesta::eager_v3

namespace corvesta::eager_manifest {
const json::Record<EagerV3SelectorWork>& json_record(json::Tag<EagerV3SelectorWork>);
const json::Record<EagerV3InspectionSummary>& json_record(json::Tag<EagerV3InspectionSummary>);
}  // namespace corvesta::eager_manifest

namespace corvesta::runtime_load {
const json::Record<EagerV3DagSummary>& json_record(json::Tag<EagerV3DagSummary>);
const json::Record<EagerV3MaterializationCensus>& json_record(json::Tag<EagerV3MaterializationCensus>);
}  // namespace corvesta::runtime_load
