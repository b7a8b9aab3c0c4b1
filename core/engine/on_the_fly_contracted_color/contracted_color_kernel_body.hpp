// The contracted block loop, written once for every instruction-set
// variant: each variant's file defines V (as the colour entry loops'
// variants do) and includes this body under its own compiler flags. The
// values themselves are the colour entry loops' pair_value and
// real_pair_value, so the variants and the recurrence lane's loops round
// alike.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/engine/on_the_fly_contracted_color/contracted_color_kernels.hpp"
#include "core/engine/recurrence_backend/color_entry_kernel_body.hpp"

namespace corvesta::on_the_fly_contracted_color::body {

namespace {  // one copy per including file: the variants' files differ in their target flags

// The gather one value at a time: the baseline's, and the vector variants'
// for a block of fewer points.
inline bool gather_points(const std::uint64_t* rows, std::size_t row_count, const double* amplitudes, std::size_t n,
                          std::size_t first, std::size_t count, double* re, double* im) {
    constexpr std::size_t P = kContractedBlockPoints;
    bool within = true;
    for (std::size_t i = 0; i < row_count; ++i) {
        double* to_re = re + i * P;
        double* to_im = im + i * P;
        std::size_t j = 0;
        if (rows[i] != kContractedAbsentRow) {
            const double* from = amplitudes + 2 * (rows[i] * n + first);
            for (; j < count; ++j) {
                to_re[j] = from[2 * j];
                to_im[j] = from[2 * j + 1];
                within &= std::fabs(to_re[j]) <= kColorRowBound && std::fabs(to_im[j]) <= kColorRowBound;
            }
        }
        for (; j < P; ++j) to_re[j] = to_im[j] = 0.0;
    }
    return within;
}

}  // namespace

// The block's running sums stay in registers across the whole pass; each
// entry's weights are broadcast once for all its helicities.
template <class V, bool Real>
[[gnu::always_inline]] inline void block_pass(const ContractedBlockPass& pass, double* out, double weight) {
    constexpr std::size_t W = V::lanes;
    constexpr std::size_t P = kContractedBlockPoints;
    static_assert(P % W == 0);
    constexpr std::size_t S = P / W;  // vectors per block
    using reg = typename V::reg;
    const ContractedMetricEntry* __restrict entries = pass.entries;
    const std::size_t count = pass.entry_count;
    const std::size_t slot = pass.helicity_rows * P;  // doubles from one owner slot's rows to the next
    const std::size_t helicities = pass.helicity_count;
    const double* const re = pass.real + pass.first_helicity * P;
    const double* const im = pass.imaginary + pass.first_helicity * P;
    const reg w = V::set1(weight);
    reg acc[S];
#pragma GCC unroll 8
    for (std::size_t s = 0; s < S; ++s) acc[s] = V::load(out + s * W);
    for (std::size_t e = 0; e < count; ++e) {
        const std::size_t lo = entries[e].left * slot;
        const std::size_t ro = entries[e].right * slot;
        const reg va = V::set1(entries[e].a);
        const reg vb = V::set1(entries[e].b);
        const double* lr = re + lo;
        const double* li = im + lo;
        const double* rr = re + ro;
        const double* ri = im + ro;
#pragma GCC unroll 4
        for (std::size_t k = 0; k < helicities; ++k) {
#pragma GCC unroll 8
            for (std::size_t s = 0; s < S; ++s) {
                const std::size_t p = k * P + s * W;
                reg v;
                if constexpr (Real)
                    v = color_entry_body::real_pair_value<V>(va, V::load(lr + p), V::load(li + p), V::load(rr + p),
                                                             V::load(ri + p));
                else
                    v = color_entry_body::pair_value<V>(va, vb, V::load(lr + p), V::load(li + p), V::load(rr + p),
                                                        V::load(ri + p));
                acc[s] = V::add(acc[s], V::mul(w, v));
            }
        }
    }
#pragma GCC unroll 8
    for (std::size_t s = 0; s < S; ++s) V::store(out + s * W, acc[s]);
}

// G kept helicities from `first` on, each into its own block of values at
// out + g * kContractedBlockPoints: G running sums side by side, so that
// the entries' additions of one helicity do not wait on each other's.
template <class V, bool Real, std::size_t G>
[[gnu::always_inline]] inline void helicity_pass(const ContractedBlockPass& pass, std::size_t first, double* out,
                                                 double weight) {
    constexpr std::size_t W = V::lanes;
    constexpr std::size_t P = kContractedBlockPoints;
    constexpr std::size_t S = P / W;
    using reg = typename V::reg;
    const ContractedMetricEntry* __restrict entries = pass.entries;
    const std::size_t count = pass.entry_count;
    const std::size_t slot = pass.helicity_rows * P;
    const double* const re = pass.real + first * P;
    const double* const im = pass.imaginary + first * P;
    const reg w = V::set1(weight);
    reg acc[G][S];
#pragma GCC unroll 16
    for (std::size_t g = 0; g < G; ++g)
#pragma GCC unroll 8
        for (std::size_t s = 0; s < S; ++s) acc[g][s] = V::load(out + g * P + s * W);
    for (std::size_t e = 0; e < count; ++e) {
        const double* lr = re + entries[e].left * slot;
        const double* li = im + entries[e].left * slot;
        const double* rr = re + entries[e].right * slot;
        const double* ri = im + entries[e].right * slot;
        const reg va = V::set1(entries[e].a);
        const reg vb = V::set1(entries[e].b);
#pragma GCC unroll 16
        for (std::size_t g = 0; g < G; ++g)
#pragma GCC unroll 8
            for (std::size_t s = 0; s < S; ++s) {
                const std::size_t p = g * P + s * W;
                reg v;
                if constexpr (Real)
                    v = color_entry_body::real_pair_value<V>(va, V::load(lr + p), V::load(li + p), V::load(rr + p),
                                                             V::load(ri + p));
                else
                    v = color_entry_body::pair_value<V>(va, vb, V::load(lr + p), V::load(li + p), V::load(rr + p),
                                                        V::load(ri + p));
                acc[g][s] = V::add(acc[g][s], V::mul(w, v));
            }
    }
#pragma GCC unroll 16
    for (std::size_t g = 0; g < G; ++g)
#pragma GCC unroll 8
        for (std::size_t s = 0; s < S; ++s) V::store(out + g * P + s * W, acc[g][s]);
}

template <class V, bool Real>
void helicities_pass(const ContractedBlockPass& pass, double* out, double weight) {
    constexpr std::size_t P = kContractedBlockPoints;
    constexpr std::size_t G = V::helicity_group;
    std::size_t k = 0;
    for (; k + G <= pass.helicity_count; k += G)
        helicity_pass<V, Real, G>(pass, pass.first_helicity + k, out + k * P, weight);
    for (; k < pass.helicity_count; ++k) helicity_pass<V, Real, 1>(pass, pass.first_helicity + k, out + k * P, weight);
}

// The pass's form chosen once per block, outside the entry loop.
template <class V>
void accumulate_block(const ContractedBlockPass& pass, double* out, double weight) {
    if (pass.real_weights) block_pass<V, true>(pass, out, weight);
    else block_pass<V, false>(pass, out, weight);
}

template <class V>
void accumulate_helicities(const ContractedBlockPass& pass, double* out, double weight) {
    if (pass.real_weights) helicities_pass<V, true>(pass, out, weight);
    else helicities_pass<V, false>(pass, out, weight);
}

}  // namespace corvesta::on_the_fly_contracted_color::body
