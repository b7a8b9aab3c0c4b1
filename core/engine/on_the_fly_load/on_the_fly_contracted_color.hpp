// The contracted colour of an on-the-fly process at load: the colour-
// contraction payload the manifest names, proved to match the structural
// colour owners of the compact seed, with the destination order of the
// contracted lane.  Its lists and maps grow by what the payload holds; a
// refused allocation is Artifact "could not reserve on-the-fly contracted
// {list}: {reason}" (list "destination map", "destination slots", "owner
// groups", "owner classes" or "group owner map"), never an exception.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/color/color_contraction.hpp"
#include "core/recurrence/on_the_fly/seed_codec.hpp"

namespace corvesta::on_the_fly_load {

struct BoundContractedColor {
    RuntimeColorContraction contraction;
    // Per structural owner: expanded storage i itself, convolution kernels
    // the group whose Direct-Arena destination it is.
    std::vector<std::uint32_t> destination_map;
    std::uint32_t lane_capacity = 0;  // the manifest's point tile size
    // The lanes of a symmetric-group tile, present for a symmetric-group
    // Fourier plan.
    std::optional<std::size_t> symmetric_group_lanes;
};

struct ContractedColorSettings {
    std::string_view key;
    std::string_view color_accuracy;
    const on_the_fly::CompactProcessSeed* seed = nullptr;
    std::uint64_t structural_owner_count = 0;  // of the bound LC colour axis
    const std::optional<RecurrenceColorContractionReference>* reference = nullptr;
    std::uint32_t point_tile_size = 0;
};

// Owner -> group ID over the payload's groups in group order, walking as
// many groups as the shorter map holds; every group's component must be 0.
// Of a repeated owner the map keeps the last group.
[[nodiscard]] Result<std::map<std::uint32_t, std::uint32_t>> build_contracted_group_owner_map(
    std::span<const std::uint32_t> group_sector_ids, std::span<const std::uint32_t> group_component_ids);

// The decoded payload proved against the structural owners.
[[nodiscard]] Result<BoundContractedColor> bind_loaded_contracted_color(RuntimeColorContraction contraction,
                                                                        const ContractedColorSettings& settings);

// None without a colour contraction in the manifest; else the payload read
// through the inventory, then bind_loaded_contracted_color.
[[nodiscard]] Result<std::optional<BoundContractedColor>> bind_contracted_color_owners(
    const artifact::LoadedArtifact& artifact, const std::filesystem::path& evaluator_directory,
    const ContractedColorSettings& settings);

// The workspace of the symmetric-group reduction for the bound colour's
// tile lanes; none without a binding or without a symmetric-group Fourier
// plan.
[[nodiscard]] Result<std::optional<SymmetricGroupColorWorkspace>> on_the_fly_symmetric_group_workspace(
    const BoundContractedColor* color);

}  // namespace corvesta::on_the_fly_load
