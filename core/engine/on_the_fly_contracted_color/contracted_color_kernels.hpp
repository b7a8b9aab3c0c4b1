// The point loop of the contracted lane's dense colour reduction, compiled
// once per instruction set (contracted_color_kernels*.cpp) and chosen once
// per process by the CPU-feature gate of the built-in kernels.
//
// A tile's amplitudes are gathered point block by point block: one block
// holds kContractedBlockPoints points of every (owner slot c, kept helicity
// k) row side by side, row (c, k) at (c * helicity_rows + k) *
// kContractedBlockPoints in each plane, so an entry's rows for all kept
// helicities lie next to each other and a block's rows stay in the
// second-level cache across the whole metric. For every point the loop adds,
// entry after entry and, within an entry, kept helicity after kept helicity,
//     out += w · v,  v = fma(a, t1, t2·b),
//     t1 = fma(Lr, Rr, Li·Ri), t2 = fma(Li, Rr, (−Lr)·Ri),
// the same operations in the same order as one colour entry loop
// (color_entry_kernels.hpp) per entry and helicity, so the same bits in
// every variant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvesta::on_the_fly_contracted_color {

inline constexpr std::size_t kContractedBlockPoints = 8;

// One metric entry: its weights (a, b) and its left and right owner slots.
struct ContractedMetricEntry {
    double a;
    double b;
    std::uint32_t left;
    std::uint32_t right;
};

// One gathered point block and the entries to run over it. `real`
// and `imaginary` hold the block's rows; the loop reads the kept helicities
// [first_helicity, first_helicity + helicity_count) of each entry. With
// `real_weights` the caller has checked what ColorBlockedRun::real_weights
// asks (every b zero and a finite, every row value finite and within
// kColorRowBound, no output starting as -0): each value is then a · t1,
// the same bits.
struct ContractedBlockPass {
    const ContractedMetricEntry* entries;
    std::size_t entry_count;
    std::size_t helicity_rows;  // kept helicities per owner slot
    const double* real;
    const double* imaginary;
    std::size_t first_helicity;
    std::size_t helicity_count;
    bool real_weights = false;
};

// A row of a gathered block whose destination is absent: it reads zeros.
inline constexpr std::uint64_t kContractedAbsentRow = ~std::uint64_t{0};

struct ContractedColorKernels {
    const char* name;
    // Points [first, first + count) (count at most kContractedBlockPoints)
    // of rows[0, row_count) into one gathered block: row i's values, real
    // and imaginary interleaved from amplitudes + 2 * (rows[i] * n + first),
    // to re + i * kContractedBlockPoints and im likewise, zeros past count
    // and for a kContractedAbsentRow. Returns whether every value copied lies
    // within +-kColorRowBound (a NaN does not): the check of real_weights.
    bool (*gather_block)(const std::uint64_t* rows, std::size_t row_count, const double* amplitudes, std::size_t n,
                         std::size_t first, std::size_t count, double* re, double* im);
    // Adds weight · v of every entry and helicity of the pass to each of the
    // block's kContractedBlockPoints values at `out`.
    void (*accumulate_block)(const ContractedBlockPass& pass, double* out, double weight);
    // Adds weight · v of every entry of the pass, helicity k of the pass into
    // its own block of values at out + k * kContractedBlockPoints: the same
    // additions into each value, in the same order, as a pass of that
    // helicity alone.
    void (*accumulate_helicities)(const ContractedBlockPass& pass, double* out, double weight);
};

// The widest variant the host runs, chosen at the first call.
[[nodiscard]] const ContractedColorKernels& active_contracted_color_kernels() noexcept;

const ContractedColorKernels* baseline_contracted_color_kernels() noexcept;
const ContractedColorKernels* avx2_fma_contracted_color_kernels() noexcept;
const ContractedColorKernels* avx512_contracted_color_kernels() noexcept;

}  // namespace corvesta::on_the_fly_contracted_color
