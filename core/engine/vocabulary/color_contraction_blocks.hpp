// The colour-contraction record of an amplitude stage built from a generic
// contraction's expanded entries, with the discovery of one block repeated
// over independent sets of groups, or from a block the manifest declares.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/recurrence/color/color_contraction.hpp"

namespace corvesta::engine {

// One weighted pair of coherent groups; the symmetry factor is carried as
// its bit pattern and compared bit for bit.
struct ColorContractionEntry {
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    double weight_real = 0.0;
    double weight_imaginary = 0.0;
    std::uint64_t symmetry_factor_bits = 0;
};

// What the builders read of a coherent group: its members and its key list.
struct ColorContractionGroupView {
    std::span<const std::uint64_t> members;
    std::span<const std::uint64_t> keys;
};

struct RepeatedColorContractionBlock {
    std::vector<std::uint64_t> component_group_ids;  // position-major when discovered
    std::vector<ColorContractionEntry> block_entries;  // left/right are block positions
    std::optional<std::vector<std::uint64_t>> single_members;
    // A declared block's Walsh factorisation and its kernels, as the
    // contraction reader built them from the manifest; none when discovered.
    std::optional<ContractionFactorization> factorization;
    std::optional<WalshColorKernels> factorization_tables;
    std::uint64_t component_count = 0;
    bool real_weights = false;
};

struct GenericColorContraction {
    std::vector<ColorContractionEntry> entries;
    std::vector<double> work_buffer;
    std::optional<RepeatedColorContractionBlock> repeated_block;
    std::uint64_t group_count = 0;
};

// Every left and right index is below group_count (the callers check).
// Every doubtful case gives the plain record: the entries, no block.
[[nodiscard]] GenericColorContraction build_color_contraction_from_entries(
    std::span<const ColorContractionGroupView> groups, std::uint64_t group_count,
    std::vector<ColorContractionEntry> entries);

// A block the manifest declares; every id is below group_count. The
// factorisation records are carried as handed in.
[[nodiscard]] GenericColorContraction build_color_contraction_from_repeated_block(
    std::span<const ColorContractionGroupView> groups, std::uint64_t group_count, std::uint64_t component_count,
    std::vector<std::uint64_t> component_group_ids, std::vector<ColorContractionEntry> block_entries,
    std::optional<ContractionFactorization> factorization, std::optional<WalshColorKernels> factorization_tables);

}  // namespace corvesta::engine
