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
// diagonal coefficients with their amplitude scale); the repeated block
// record of core/engine/vocabulary/color_contraction_blocks.hpp carries them
// unchanged.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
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

// The compiled symmetric-group FFT diagnostic: the full colour sum of one
// helicity through the Fourier transform of S_n. Its runtime reducer is the
// decoded colour-contraction payload's symmetric-group kernels (local slot
// count α = the gathered width, group order β = the length of one
// transform, transform count γ); each local slot reads the sum of one
// coherent group. The workspace is made for a lane capacity by
// `prepare_symmetric_group_workspace` and replaced as a whole when a tile
// needs more lanes.
struct SymmetricGroupFftDiagnostic {
    std::shared_ptr<const RuntimeColorContraction> payload;
    std::vector<std::uint64_t> local_group_binding;  // coherent group index per local slot
    std::optional<SymmetricGroupColorWorkspace> workspace;

    // Null when the payload carries no symmetric-group kernels (the reducer was lost).
    [[nodiscard]] const SymmetricGroupColorKernels* reducer() const noexcept {
        return payload ? payload->symmetric_group_kernels() : nullptr;
    }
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
    // Present for the FFT diagnostic, which has no terms and no lane table;
    // its values exist only on the compiled Direct-Arena.
    std::optional<SymmetricGroupFftDiagnostic> fft_diagnostic;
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

// The FFT-diagnostic contraction of a decoded colour-contraction payload:
// no terms and no lane table, the coherent group count, and the binding of
// every local slot of the payload's symmetric-group kernels to the coherent
// group whose id is the slot's Direct-Arena destination. Integrity
// "compiled symmetric-group FFT payload has no contraction metadata" (the
// stage declares no contraction), "... metadata disagrees with coherent
// groups", "... coherent group IDs are not unique"; Compatibility
// "compiled symmetric-group FFT diagnostic payload is not a one-component
// FullColour active-sector convolution"; then per slot Integrity "... local
// group has no coherent destination", "... references unknown coherent
// group {}", "... maps a coherent group more than once", "... ordered group
// map is incomplete", "... ordered sector map is incomplete", "... coherent
// group sector identity disagrees with its payload"; and "... does not
// exhaust coherent groups" when a coherent group is left unbound.
[[nodiscard]] Result<CompiledColorContraction> compile_fft_diagnostic_contraction(
    const std::optional<generic_plan::GenericColorContractionManifest>& manifest,
    std::span<const CoherentAmplitudeGroup> groups, std::shared_ptr<const RuntimeColorContraction> payload);

// The pair terms between coherent-group indices in enumeration order: the
// expanded terms, or every repeated entry in every lane (Internal when the
// lane table is shorter than its entries reach). The FFT diagnostic has no
// such view (Compatibility "compiled symmetric-group FFT diagnostic
// contraction has no dense logical-entry view").
[[nodiscard]] Result<std::vector<ColorContractionTerm>> logical_contraction_terms(const CompiledColorContraction& c);

// In place, unscaled, natural Hadamard order; the length is a power of two.
void walsh_hadamard_transform(std::span<double> values);

}  // namespace corvesta::amplitude
