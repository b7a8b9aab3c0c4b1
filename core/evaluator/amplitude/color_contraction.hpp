// The colour contraction of a compiled amplitude stage as the reducer runs
// it: expanded terms between coherent groups, or one block of terms between
// local groups repeated over every component (lanes), optionally
// factorised by a Klein-four or elementary-Abelian Walsh transform of each
// coset of local groups. Built once at load from the stage's contraction
// record and the runtime's coherent groups; every index it holds is checked
// against the group list and the lane table when it is built.
//
// A factorised block also yields its factorisation records in the form the
// Walsh contraction of the colour kernels reads (the coset map and the
// diagonal coefficients with their amplitude scale); the facade's repeated
// block record carries them unchanged.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/generic_plan/color_contraction.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/color/color_contraction.hpp"

namespace corvesta::amplitude {

using Complex = std::complex<double>;

struct CoherentAmplitudeGroup {
    std::vector<std::uint64_t> members;  // amplitude components, ascending
    std::vector<std::int64_t> sectors;   // ascending, distinct
    std::int64_t id = 0;
    double helicity_weight = 0.0;
    double all_sector_weight = 0.0;
    friend bool operator==(const CoherentAmplitudeGroup&, const CoherentAmplitudeGroup&) = default;
};

// left, right: coherent-group indices (expanded) or block positions (repeated).
struct ColorContractionTerm {
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    Complex weight;
    double factor = 0.0;
    friend bool operator==(const ColorContractionTerm&, const ColorContractionTerm&) = default;
};

// A term over transformed workspace rows (row = character × blocks + block).
struct RealContractionTerm {
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    double weight = 0.0;
    double factor = 0.0;
    friend bool operator==(const RealContractionTerm&, const RealContractionTerm&) = default;
};

struct FactorizedContraction {
    std::vector<std::vector<std::uint64_t>> blocks;  // cosets of block positions, `order` each
    std::vector<RealContractionTerm> entries;
    std::uint64_t order = 0;
};

struct CompiledColorContraction {
    std::vector<ColorContractionTerm> terms;
    std::vector<Complex> workspace;
    std::optional<std::vector<std::uint64_t>> lane_table;  // group at ℓ + Λ·q
    std::vector<ColorContractionTerm> repeated_entries;
    std::optional<std::vector<std::uint64_t>> amplitude_gather;  // one component per lane-table slot
    std::optional<FactorizedContraction> klein_four;
    std::optional<FactorizedContraction> walsh;
    std::uint64_t lanes = 0;
    bool real_weights = false;
    std::uint64_t group_count = 0;
    // Present exactly when the block is factorised: the coset map (local
    // groups coset by coset, the rank, the kind) and its Walsh kernels.
    std::optional<ContractionFactorization> factorization;
    std::optional<WalshColorKernels> factorization_tables;
};

// None without a record. InvalidArgument for every record fault, and
// Integrity "coherent amplitude group id {} is not unique" for a group list
// that repeats an id (the contraction would otherwise drop the terms of one
// of them).
[[nodiscard]] Result<std::optional<CompiledColorContraction>> compile_color_contraction(
    const std::optional<generic_plan::GenericColorContractionManifest>& manifest,
    std::span<const CoherentAmplitudeGroup> groups);

// The pair terms between coherent-group indices in enumeration order: the
// expanded terms, or every repeated entry in every lane (Internal when the
// lane table is shorter than its entries reach).
[[nodiscard]] Result<std::vector<ColorContractionTerm>> logical_contraction_terms(const CompiledColorContraction& c);

// In place, unscaled, natural Hadamard order; the length is a power of two.
void walsh_hadamard_transform(std::span<double> values);

}  // namespace corvesta::amplitude
