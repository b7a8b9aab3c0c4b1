// The runtime's descriptions of itself as compact JSON: its metadata (the
// record's fields in order), its process physics and the exact state that
// numerical comparisons need. Built fresh on every call; non-finite numbers
// and absent values are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/native_runtime.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::engine {

struct RuntimeMetadata {
    std::int32_t abi_version = 1;
    std::int32_t schema_version = 3;
    std::string execution_mode;
    std::optional<std::string> prepared_backend;
    std::optional<std::uint64_t> eager_effective_point_tile_size;
    std::optional<std::uint64_t> eager_workspace_bytes;
    std::optional<std::uint64_t> on_the_fly_requested_query_construction_threads;
    std::optional<std::uint64_t> on_the_fly_effective_query_construction_threads;
    std::optional<std::uint64_t> compiled_direct_minimum_effective_tile_capacity;
    std::optional<std::uint64_t> compiled_direct_maximum_physical_scalar_values_per_point;
    std::optional<std::uint64_t> compiled_direct_maximum_hot_scalar_values_per_point;
    std::optional<std::uint64_t> compiled_direct_maximum_source_scalar_values_per_point;
    std::optional<std::uint64_t> compiled_direct_maximum_reduction_scalar_values_per_point;
    std::string process;
    std::string process_key;
    std::string representative_process;
    std::string representative_process_key;
    std::vector<std::uint64_t> external_permutation;
    std::optional<std::string> permutation_alias_of;
    std::optional<std::string> final_state_permutation_alias_of;
    std::string color_accuracy;
    std::vector<std::int32_t> external_pdg_order;
    std::uint64_t external_count = 0;
    std::uint64_t current_count = 0;
    std::uint64_t source_count = 0;
    std::uint64_t interaction_count = 0;
    std::uint64_t stage_count = 0;
    std::uint64_t amplitude_output_count = 0;
};

[[nodiscard]] RuntimeMetadata runtime_metadata(const NativeRuntime& runtime);
[[nodiscard]] Result<std::string> metadata_json(const NativeRuntime& runtime);
// The stored error of a failed process-physics cell on every call.
[[nodiscard]] Result<std::string> physics_json(NativeRuntime& runtime);
[[nodiscard]] Result<std::string> exact_runtime_state_json(const NativeRuntime& runtime);

}  // namespace corvesta::engine
