// The checks that the eager execution manifest's reader runs once the
// manifest is read, in this order, stopping at the first error: runtime
// options, plan kinds and ABIs, DAG summary, materialization census; and the
// writers of eager records into JSON values for the section loaders.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/kernel_pack/eager_manifest.hpp"
#include "core/foundations/error.hpp"
#include "core/json/value.hpp"
#include "core/physics/records.hpp"

namespace corvesta::eager_v3 {
struct EagerV3PlanSummary;
}  // namespace corvesta::eager_v3

namespace corvesta::runtime_load {

inline constexpr std::string_view kEagerPlanKind = "pyvorantel-runtime-eager-execution";
inline constexpr std::string_view kEagerPlanAbi = "pyvorantel-eager-plan-v3";
inline constexpr std::string_view kEagerLoweringInputAbi = "pyvorantel-eager-lowering-input-v1";
inline constexpr std::string_view kEagerRuntimeLayoutAbi = "pyvorantel-eager-runtime-layout-v1";
inline constexpr std::string_view kEagerCensusAbi = "pyvorantel-fully-resident-materialization-census-v1";
inline constexpr std::string_view kEagerCensusBasis = "immutable-fully-resident-eager-plan";
inline constexpr std::string_view kEagerDirectArenaCapability = "eager-direct-arena-v1";
inline constexpr std::string_view kEagerRuntimeLayoutCapability = "corvesta.eager-runtime-layout.complex-f64.v1";

struct EagerV3DagSummary {
    std::uint64_t current_count = 0;
    std::uint64_t source_count = 0;
    std::uint64_t interaction_count = 0;
    std::uint64_t interaction_evaluation_count = 0;
    std::uint64_t amplitude_root_count = 0;
    bool truncated = false;
};

struct EagerV3MaterializationCensus {
    std::string abi;
    std::string basis;
    std::map<std::string, std::uint64_t> final;
    std::map<std::string, std::uint64_t> peak;
    bool final_equals_peak = false;
};

[[nodiscard]] Status check_eager_runtime_options(std::uint64_t point_tile_size, std::uint64_t workspace_mib);
// Exactly ["eager-direct-arena-v1", "corvesta.eager-runtime-layout.complex-f64.v1"].
[[nodiscard]] Status check_nested_eager_plan_capabilities(std::span<const std::string> capabilities,
                                                          std::string_view label);
// The plan summary's kind, ABIs, lowering-input digest form and
// capabilities; its runtime-container reference is checked by the eager
// plan's own record reader.
[[nodiscard]] Status check_eager_plan_kinds(const eager_v3::EagerV3PlanSummary& plan);
// The above, then the inspection summary against the outer process id.
[[nodiscard]] Status check_eager_execution_kinds(const eager_v3::EagerV3PlanSummary& plan,
                                                 const eager_manifest::EagerV3InspectionSummary& inspection,
                                                 std::string_view process_id);
[[nodiscard]] Status check_eager_dag_summary(const EagerV3DagSummary& dag);
[[nodiscard]] Status read_eager_materialization_census(const EagerV3MaterializationCensus& census,
                                                       const eager_manifest::EagerV3InspectionSummary& inspection,
                                                       const EagerV3DagSummary& dag);

struct EagerSectorLabelEntry {
    std::uint64_t representative_label = 0;
    std::uint64_t sector_label = 0;
};
// Arrays of objects whose keys are in ascending byte order.
[[nodiscard]] json::Value write_eager_sector_label_record(std::span<const EagerSectorLabelEntry> entries);
[[nodiscard]] json::Value write_eager_reduction_group_record(std::span<const physics::ReductionGroup> groups);

}  // namespace corvesta::runtime_load
