// The colour entry loops over blocks of V::lanes points, written once for
// every instruction-set variant: each variant's file defines V (its
// register type and the loads, stores, broadcasts, products, sums and the
// fused multiply-adds and multiply-subtract the loop spells, as
// always-inline intrinsics)
// and includes this body under its own compiler flags, so the variants run
// the same operations in the same order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/engine/recurrence_backend/color_entry_kernels_internal.hpp"

namespace corvesta::color_entry_body {

// The value of one entry from its left (xr, xi) and right (yr, yi) values.
template <class V>
[[gnu::always_inline]] inline typename V::reg pair_value(typename V::reg a, typename V::reg b, typename V::reg xr,
                                                         typename V::reg xi, typename V::reg yr, typename V::reg yi) {
    const auto t1 = V::fmadd(xr, yr, V::mul(xi, yi));
    // fma(xi, yr, (-xr) * yi) as xi * yr - xr * yi with one rounding: the
    // product's negation is exact, so the two are the same value.
    const auto t2 = V::fmsub(xi, yr, V::mul(xr, yi));
    return V::fmadd(a, t1, V::mul(t2, b));
}

template <class V>
[[gnu::always_inline]] inline typename V::reg block_value(typename V::reg a, typename V::reg b,
                                                          const ColorEntryRows& rows, std::size_t p) {
    return pair_value<V>(a, b, V::load(rows.lr + p), V::load(rows.li + p), V::load(rows.rr + p), V::load(rows.ri + p));
}

template <class V>
void accumulate(double a, double b, const ColorEntryRows& rows, std::size_t n, const ColorMemberRun* members,
                std::size_t count) {
    constexpr std::size_t W = V::lanes;
    const auto va = V::set1(a);
    const auto vb = V::set1(b);
    std::size_t p = 0;
    for (; p + W <= n; p += W) {
        const auto v = block_value<V>(va, vb, rows, p);
        for (std::size_t k = 0; k < count; ++k) {
            const ColorMemberRun& m = members[k];
            const auto w = V::set1(m.weight);
            if (m.stride == 1) {
                double* out = m.out + p;
                V::store(out, V::add(V::load(out), V::mul(w, v)));
            } else {
                alignas(8 * W) double lanes[W];
                V::store_aligned(lanes, V::mul(w, v));
                for (std::size_t l = 0; l < W; ++l) {
                    double* out = m.out + (p + l) * m.stride;
                    *out = *out + lanes[l];
                }
            }
        }
    }
    for (; p < n; ++p) color_entry_point(a, b, rows, p, members, count);
}

template <class V>
void accumulate_entries(const ColorEntry* entries, std::size_t count, std::size_t n, double* out, const double* weights,
                        std::size_t weight_count) {
    constexpr std::size_t W = V::lanes;
    std::size_t p = 0;
    for (; p + W <= n; p += W) {
        auto acc = V::load(out + p);
        for (std::size_t e = 0; e < count; ++e) {
            const auto v = block_value<V>(V::set1(entries[e].a), V::set1(entries[e].b), entries[e].rows, p);
            for (std::size_t k = 0; k < weight_count; ++k) acc = V::add(acc, V::mul(V::set1(weights[k]), v));
        }
        V::store(out + p, acc);
    }
    for (; p < n; ++p) color_entries_point(entries, count, p, out, weights, weight_count);
}

template <class V>
void values(double a, double b, const ColorEntryRows& rows, std::size_t first, std::size_t n, double* v) {
    constexpr std::size_t W = V::lanes;
    const auto va = V::set1(a);
    const auto vb = V::set1(b);
    std::size_t i = 0;
    for (; i + W <= n; i += W) V::store(v + i, block_value<V>(va, vb, rows, first + i));
    for (; i < n; ++i) {
        const std::size_t p = first + i;
        v[i] = color_entry_value(a, b, rows.lr[p], rows.li[p], rows.rr[p], rows.ri[p]);
    }
}

// The weights and rows of entry e of a run, read from the run's arrays
// and table or, with Packed, from its entry records: the same values.
template <bool Packed>
struct ProgramEntries {
    const double* __restrict a;
    const double* __restrict b;
    const std::uint32_t* __restrict left;
    const std::uint32_t* __restrict right;
    const std::uint32_t* __restrict table;
    [[gnu::always_inline]] explicit ProgramEntries(const ColorProgramRun& run)
        : a(run.a), b(run.b), left(run.left), right(run.right), table(run.table) {}
    [[gnu::always_inline]] double weight_a(std::size_t e) const { return a[e]; }
    [[gnu::always_inline]] double weight_b(std::size_t e) const { return b[e]; }
    [[gnu::always_inline]] std::size_t left_row(std::size_t e) const { return table[left[e]]; }
    [[gnu::always_inline]] std::size_t right_row(std::size_t e) const { return table[right[e]]; }
};

template <>
struct ProgramEntries<true> {
    const ColorProgramEntry* __restrict entries;
    [[gnu::always_inline]] explicit ProgramEntries(const ColorProgramRun& run) : entries(run.entries) {}
    [[gnu::always_inline]] double weight_a(std::size_t e) const { return entries[e].a; }
    [[gnu::always_inline]] double weight_b(std::size_t e) const { return entries[e].b; }
    [[gnu::always_inline]] std::size_t left_row(std::size_t e) const { return entries[e].left; }
    [[gnu::always_inline]] std::size_t right_row(std::size_t e) const { return entries[e].right; }
};

// R vectors of points from p on, one pass over the run's entries: each
// vector keeps its running sums in a register. The loops over the R vectors
// are unrolled by force (GCC otherwise keeps the sums in a stack array and
// every entry waits on a store and a reload), and the run's fields are read
// once into locals.
template <class V, std::size_t R, bool Packed>
[[gnu::always_inline]] inline void program_block(const ColorProgramRun& run, std::size_t p, double* out,
                                                 const double* weights, std::size_t weight_count) {
    constexpr std::size_t W = V::lanes;
    const ProgramEntries<Packed> source(run);
    const double* const real = run.real + p;
    const double* const imaginary = run.imaginary + p;
    const std::size_t pitch = run.pitch;
    const std::size_t count = run.count;
    typename V::reg acc[R];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < R; ++j) acc[j] = V::load(out + p + j * W);
    const auto entry_rows = [&](std::size_t e) {
        const std::size_t lo = source.left_row(e) * pitch;
        const std::size_t ro = source.right_row(e) * pitch;
        return ColorEntryRows{real + lo, imaginary + lo, real + ro, imaginary + ro};
    };
    if (weight_count == 1) {
        const auto w = V::set1(weights[0]);
        for (std::size_t e = 0; e < count; ++e) {
            const ColorEntryRows rows = entry_rows(e);
            const auto va = V::set1(source.weight_a(e));
            const auto vb = V::set1(source.weight_b(e));
#pragma GCC unroll 8
            for (std::size_t j = 0; j < R; ++j) acc[j] = V::add(acc[j], V::mul(w, block_value<V>(va, vb, rows, j * W)));
        }
    } else {
        for (std::size_t e = 0; e < count; ++e) {
            const ColorEntryRows rows = entry_rows(e);
            const auto va = V::set1(source.weight_a(e));
            const auto vb = V::set1(source.weight_b(e));
#pragma GCC unroll 8
            for (std::size_t j = 0; j < R; ++j) {
                const auto v = block_value<V>(va, vb, rows, j * W);
                for (std::size_t k = 0; k < weight_count; ++k) acc[j] = V::add(acc[j], V::mul(V::set1(weights[k]), v));
            }
        }
    }
#pragma GCC unroll 8
    for (std::size_t j = 0; j < R; ++j) V::store(out + p + j * W, acc[j]);
}

// The last vectors of a tile (fewer than V::block_vectors of them).
template <class V, std::size_t R, bool Packed>
[[gnu::always_inline]] inline void program_rest(const ColorProgramRun& run, std::size_t vectors, std::size_t p,
                                                double* out, const double* weights, std::size_t weight_count) {
    if constexpr (R > 0) {
        if (vectors == R) program_block<V, R, Packed>(run, p, out, weights, weight_count);
        else program_rest<V, R - 1, Packed>(run, vectors, p, out, weights, weight_count);
    }
}

template <class V, bool Packed>
[[gnu::always_inline]] inline void program_points(const ColorProgramRun& run, std::size_t n, double* out,
                                                  const double* weights, std::size_t weight_count) {
    constexpr std::size_t W = V::lanes;
    constexpr std::size_t R = V::block_vectors;
    std::size_t p = 0;
    for (; p + R * W <= n; p += R * W) program_block<V, R, Packed>(run, p, out, weights, weight_count);
    const std::size_t vectors = (n - p) / W;
    program_rest<V, R - 1, Packed>(run, vectors, p, out, weights, weight_count);
    p += vectors * W;
    if (p < n) color_program_points<W>(run, p, n - p, out, weights, weight_count);
}

template <class V>
void accumulate_program(const ColorProgramRun& run, std::size_t n, double* out, const double* weights,
                        std::size_t weight_count) {
    if (run.entries != nullptr) program_points<V, true>(run, n, out, weights, weight_count);
    else program_points<V, false>(run, n, out, weights, weight_count);
}

// The double `bytes` bytes past p.
[[gnu::always_inline]] inline const double* bytes_past(const double* p, std::size_t bytes) {
    return reinterpret_cast<const double*>(reinterpret_cast<const char*>(p) + bytes);
}

// The value of one entry whose weight b is zero, a * t1: where the caller
// has checked what ColorBlockedRun::real_weights asks, the bits of
// pair_value's fma(a, t1, t2 * b) (t2 * b an exact zero, whose sign can only
// show in a sum that is still -0, which none is), for two products and one
// fused multiply-add fewer.
template <class V>
[[gnu::always_inline]] inline typename V::reg real_pair_value(typename V::reg a, typename V::reg xr, typename V::reg xi,
                                                              typename V::reg yr, typename V::reg yi) {
    return V::mul(a, V::fmadd(xr, yr, V::mul(xi, yi)));
}

// B point blocks from block `first` on, one pass over a blocked run's
// entries: each of the blocks' vectors keeps its running sums in a
// register; each run of entries sharing a left row loads that row once per
// vector and keeps it in registers, and each entry then reads its right row
// through its byte offset from the block's start. `out` holds the blocks'
// points.
template <class V, std::size_t B, bool Real>
[[gnu::always_inline]] inline void blocked_pass(const ColorBlockedRun& run, std::size_t first, double* out,
                                                const double* weights, std::size_t weight_count) {
    constexpr std::size_t W = V::lanes;
    static_assert(kColorBlockPoints % W == 0);
    constexpr std::size_t S = kColorBlockPoints / W;  // vectors per block
    constexpr std::size_t R = B * S;
    using reg = typename V::reg;
    const ColorProgramEntry* __restrict entries = run.entries;
    const ColorLeftRun* __restrict lefts = run.lefts;
    const std::size_t left_count = run.left_count;
    const std::size_t count = run.count;
    const double* re[B];
    const double* im[B];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < B; ++k) {
        re[k] = run.real + (first + k) * run.block_stride;
        im[k] = run.imaginary + (first + k) * run.block_stride;
    }
    // Vector j's values of the row `bytes` bytes into its block.
    const auto at = [&](const double* const* base, std::size_t j, std::size_t bytes)
                        [[gnu::always_inline]] { return bytes_past(base[j / S] + (j % S) * W, bytes); };
    reg acc[R];
#pragma GCC unroll 16
    for (std::size_t j = 0; j < R; ++j) acc[j] = V::load(out + j * W);
    std::size_t e = 0;
    for (std::size_t q = 0; q < left_count; ++q) {
        const std::size_t lo = lefts[q].left;
        const std::size_t end = std::min(count, e + lefts[q].count);
        reg xr[R];
        reg xi[R];
#pragma GCC unroll 16
        for (std::size_t j = 0; j < R; ++j) {
            xr[j] = V::load(at(re, j, lo));
            xi[j] = V::load(at(im, j, lo));
        }
        // The entry's value for vector j of the pass.
        const auto value = [&](std::size_t i, std::size_t j) [[gnu::always_inline]] {
            const std::size_t ro = entries[i].right;
            if constexpr (Real)
                return real_pair_value<V>(V::set1(entries[i].a), xr[j], xi[j], V::load(at(re, j, ro)),
                                          V::load(at(im, j, ro)));
            else
                return pair_value<V>(V::set1(entries[i].a), V::set1(entries[i].b), xr[j], xi[j], V::load(at(re, j, ro)),
                                     V::load(at(im, j, ro)));
        };
        if (weight_count == 1) {
            const auto w = V::set1(weights[0]);
            const auto add_entry = [&](std::size_t i) [[gnu::always_inline]] {
#pragma GCC unroll 16
                for (std::size_t j = 0; j < R; ++j) acc[j] = V::add(acc[j], V::mul(w, value(i, j)));
            };
            // Four entries a step where a pass holds few vectors, so the
            // loop's own count, step and test weigh on a quarter as many
            // entries (a pass of one block does little else: measured under
            // callgrind, g g -> t tbar g g g's AVX2 entry loop 3% fewer
            // instructions than two a step), then two, then one; the entries
            // still add to the sums one after the other.
            if constexpr (R <= 2) {
                for (; e + 4 <= end; e += 4) {
                    add_entry(e);
                    add_entry(e + 1);
                    add_entry(e + 2);
                    add_entry(e + 3);
                }
                if (e + 2 <= end) {
                    add_entry(e);
                    add_entry(e + 1);
                    e += 2;
                }
            }
            for (; e < end; ++e) add_entry(e);
        } else {
            for (; e < end; ++e) {
#pragma GCC unroll 16
                for (std::size_t j = 0; j < R; ++j) {
                    const reg v = value(e, j);
                    for (std::size_t m = 0; m < weight_count; ++m)
                        acc[j] = V::add(acc[j], V::mul(V::set1(weights[m]), v));
                }
            }
        }
    }
#pragma GCC unroll 16
    for (std::size_t j = 0; j < R; ++j) V::store(out + j * W, acc[j]);
}

// V::blocked_pass blocks per pass, then single blocks; a last block of
// fewer points runs on a copy of its outputs padded with zeros (its rows'
// missing points are zero), so that every pass is whole vectors.
template <class V, bool Real>
void accumulate_blocked_as(const ColorBlockedRun& run, std::size_t first_block, std::size_t n, double* out,
                           const double* weights, std::size_t weight_count) {
    constexpr std::size_t P = kColorBlockPoints;
    constexpr std::size_t B = V::blocked_pass;
    std::size_t done = 0;
    std::size_t block = first_block;
    for (; done + B * P <= n; done += B * P, block += B)
        blocked_pass<V, B, Real>(run, block, out + done, weights, weight_count);
    if constexpr (B > 1)
        for (; done + P <= n; done += P, ++block)
            blocked_pass<V, 1, Real>(run, block, out + done, weights, weight_count);
    if (done < n) {
        alignas(64) double last[P] = {};
        const std::size_t rest = n - done;
        for (std::size_t i = 0; i < rest; ++i) last[i] = out[done + i];
        blocked_pass<V, 1, Real>(run, block, last, weights, weight_count);
        for (std::size_t i = 0; i < rest; ++i) out[done + i] = last[i];
    }
}

// The run's form chosen once per call, outside the point loops.
template <class V>
void accumulate_blocked(const ColorBlockedRun& run, std::size_t first_block, std::size_t n, double* out,
                        const double* weights, std::size_t weight_count) {
    if (run.real_weights) accumulate_blocked_as<V, true>(run, first_block, n, out, weights, weight_count);
    else accumulate_blocked_as<V, false>(run, first_block, n, out, weights, weight_count);
}

// Whether every value lies within +-kColorRowBound, W values a step.
template <class V>
bool bounded(const double* values, std::size_t n) {
    constexpr std::size_t W = V::lanes;
    typename V::mask within = V::all_set();
    std::size_t i = 0;
    for (; i + W <= n; i += W) within = V::and_within(within, V::load(values + i));
    bool result = V::all(within);
    for (; i < n; ++i) result &= std::fabs(values[i]) <= kColorRowBound;
    return result;
}

template <class V>
void accumulate_program_members(const ColorProgramRun& run, std::size_t n, const ColorMemberRun* members,
                                std::size_t count) {
    for (std::size_t e = 0; e < run.count; ++e)
        accumulate<V>(run.a[e], run.b[e], color_program_entry_rows(run, e), n, members, count);
}

}  // namespace corvesta::color_entry_body
