// The butterfly row operations and stages over blocks of V::lanes values,
// written once for every instruction-set variant: each variant's file
// defines V (its register type, loads, stores, broadcasts, products, sums
// and negation as always-inline intrinsics) and includes this body under
// its own compiler flags. The last values of a row take the scalar steps.
#pragma once

#include <cmath>
#include <cstddef>

#include "core/recurrence/color/young_row_kernels.hpp"

namespace corvesta::young_row_body {

// Each operation runs over n values: the vector blocks, then the last values
// one at a time. With N > 0 the caller promises n == N (the values of one
// coefficient at a fixed lane count), so the blocks unroll into straight
// code; N == 0 reads n.

template <class V, std::size_t N = 0>
[[gnu::always_inline]] inline void mix(double* k, double* p, double a, double b, double a2, double b2, std::size_t n) {
    constexpr std::size_t W = V::lanes;
    if constexpr (N > 0) n = N;
    const auto va = V::set1(a);
    const auto vb = V::set1(b);
    const auto va2 = V::set1(a2);
    const auto vb2 = V::set1(b2);
    std::size_t i = 0;
#pragma GCC unroll 4
    for (; i + W <= n; i += W) {
        const auto wk = V::load(k + i);
        const auto wp = V::load(p + i);
        V::store(k + i, V::add(V::mul(vb, wp), V::mul(va, wk)));
        V::store(p + i, V::add(V::mul(va2, wp), V::mul(vb2, wk)));
    }
    for (; i < n; ++i) {
        const double wk = k[i];
        const double wp = p[i];
        k[i] = b * wp + a * wk;
        p[i] = a2 * wp + b2 * wk;
    }
}

// For i < n, with x = p[i]: k[i] = a·x + b and p[i] = a2·x + b2.
template <class V, std::size_t N = 0>
[[gnu::always_inline]] inline void mix_one(double* k, double* p, double a, double b, double a2, double b2,
                                           std::size_t n) {
    constexpr std::size_t W = V::lanes;
    if constexpr (N > 0) n = N;
    const auto va = V::set1(a);
    const auto vb = V::set1(b);
    const auto va2 = V::set1(a2);
    const auto vb2 = V::set1(b2);
    std::size_t i = 0;
#pragma GCC unroll 4
    for (; i + W <= n; i += W) {
        const auto x = V::load(p + i);
        V::store(k + i, V::add(V::mul(va, x), vb));
        V::store(p + i, V::add(V::mul(va2, x), vb2));
    }
    for (; i < n; ++i) {
        const double x = p[i];
        k[i] = a * x + b;
        p[i] = a2 * x + b2;
    }
}

template <class V, std::size_t N = 0>
[[gnu::always_inline]] inline void negate(double* x, std::size_t n) {
    constexpr std::size_t W = V::lanes;
    if constexpr (N > 0) n = N;
    std::size_t i = 0;
#pragma GCC unroll 4
    for (; i + W <= n; i += W) V::store(x + i, V::negate(V::load(x + i)));
    for (; i < n; ++i) x[i] = -x[i];
}

template <class V, std::size_t N = 0>
[[gnu::always_inline]] inline void add(double* to, const double* from, std::size_t n) {
    constexpr std::size_t W = V::lanes;
    if constexpr (N > 0) n = N;
    std::size_t i = 0;
#pragma GCC unroll 4
    for (; i + W <= n; i += W) V::store(to + i, V::add(V::load(to + i), V::load(from + i)));
    for (; i < n; ++i) to[i] = to[i] + from[i];
}

template <class V, std::size_t N = 0>
[[gnu::always_inline]] inline void subtract(double* to, const double* from, std::size_t n) {
    constexpr std::size_t W = V::lanes;
    if constexpr (N > 0) n = N;
    std::size_t i = 0;
#pragma GCC unroll 4
    for (; i + W <= n; i += W) V::store(to + i, V::sub(V::load(to + i), V::load(from + i)));
    for (; i < n; ++i) to[i] = to[i] - from[i];
}

template <class V, std::size_t N = 0>
[[gnu::always_inline]] inline void clear(double* x, std::size_t n) {
    constexpr std::size_t W = V::lanes;
    if constexpr (N > 0) n = N;
    const auto zero = V::set1(0.0);
    std::size_t i = 0;
#pragma GCC unroll 4
    for (; i + W <= n; i += W) V::store(x + i, zero);
    for (; i < n; ++i) x[i] = 0.0;
}

template <class V, std::size_t N = 0>
[[gnu::always_inline]] inline void copy(double* to, const double* from, std::size_t n) {
    constexpr std::size_t W = V::lanes;
    if constexpr (N > 0) n = N;
    std::size_t i = 0;
#pragma GCC unroll 4
    for (; i + W <= n; i += W) V::store(to + i, V::load(from + i));
    for (; i < n; ++i) to[i] = from[i];
}

// `count` coefficients of n values each, one after another.
template <class V, std::size_t N>
[[gnu::always_inline]] inline void clear_coefficients(double* x, std::size_t count, std::size_t n) {
    if constexpr (N > 0)
        for (std::size_t c = 0; c < count; ++c) clear<V, N>(x + c * N, N);
    else clear<V>(x, count * n);
}

template <class V, std::size_t N>
[[gnu::always_inline]] inline void add_coefficients(double* to, const double* from, std::size_t count, std::size_t n) {
    if constexpr (N > 0)
        for (std::size_t c = 0; c < count; ++c) add<V, N>(to + c * N, from + c * N, N);
    else add<V>(to, from, count * n);
}

template <class V, std::size_t N>
[[gnu::always_inline]] inline void subtract_coefficients(double* to, const double* from, std::size_t count,
                                                         std::size_t n) {
    if constexpr (N > 0)
        for (std::size_t c = 0; c < count; ++c) subtract<V, N>(to + c * N, from + c * N, N);
    else subtract<V>(to, from, count * n);
}

// The stage's contract is YoungRowKernels::butterfly_stage's, with n = N
// values a coefficient when N > 0 (2·lanes otherwise): the stage's list of
// operations (YoungStageOp) over every chunk, each operation's coefficients
// one after another with the values of a coefficient innermost.  The
// builder gives every destination operation strides of one.
template <class V, std::size_t N>
void stage_of_width(const YoungStage& s, const double* source, double* destination, double* w, std::size_t order,
                    std::size_t lanes) {
    const std::size_t n = N > 0 ? N : 2 * lanes;
    const YoungStageOp* const ops_end = s.ops + s.op_count;
    for (std::size_t e = 0; e < order; e += s.coefficient_count) {
        double* chunk = destination + e * n;
        const double* from_chunk = source + e * n;
        for (const YoungStageOp* op = s.ops; op != ops_end; ++op) {
            const std::size_t count = op->count;
            const std::size_t first_step = op->first_stride * n;
            const std::size_t second_step = op->second_stride * n;
            switch (op->kind) {
                // The destination's runs are contiguous (strides of one).
                case YoungStageOpKind::ClearDestination:
                    clear_coefficients<V, N>(chunk + op->first * n, count, n);
                    break;
                case YoungStageOpKind::CopySource: {
                    double* to = w + op->first * n;
                    const double* from = from_chunk + op->second * n;
                    for (std::size_t x = 0; x < count; ++x, to += first_step, from += second_step)
                        copy<V, N>(to, from, n);
                    break;
                }
                case YoungStageOpKind::Mix: {
                    const YoungMixing& m = s.mixings[op->mixing];
                    double* k = w + op->first * n;
                    double* p = w + op->second * n;
                    for (std::size_t x = 0; x < count; ++x, k += first_step, p += second_step)
                        mix<V, N>(k, p, m.a, m.b, m.a2, m.b2, n);
                    break;
                }
                case YoungStageOpKind::MixOne: {
                    const YoungMixing& m = s.mixings[op->mixing];
                    double* k = w + op->first * n;
                    double* p = w + op->second * n;
                    for (std::size_t x = 0; x < count; ++x, k += first_step, p += second_step)
                        mix_one<V, N>(k, p, m.a, m.b, m.a2, m.b2, n);
                    break;
                }
                case YoungStageOpKind::AddSource:
                    add_coefficients<V, N>(chunk + op->first * n, from_chunk + op->second * n, count, n);
                    break;
                case YoungStageOpKind::SubtractSource:
                    subtract_coefficients<V, N>(chunk + op->first * n, from_chunk + op->second * n, count, n);
                    break;
                case YoungStageOpKind::AddWork:
                    add_coefficients<V, N>(chunk + op->first * n, w + op->second * n, count, n);
                    break;
                case YoungStageOpKind::SubtractWork:
                    subtract_coefficients<V, N>(chunk + op->first * n, w + op->second * n, count, n);
                    break;
            }
        }
    }
}

// Tiles of eight points (those of the many-leg processes) take the
// straight-line form.
inline constexpr std::size_t kFixedStageLanes = 8;

template <class V>
void stage(const YoungStage& s, const double* source, double* destination, double* w, std::size_t order,
           std::size_t lanes) {
    if (lanes == kFixedStageLanes) stage_of_width<V, 2 * kFixedStageLanes>(s, source, destination, w, order, lanes);
    else stage_of_width<V, 0>(s, source, destination, w, order, lanes);
}

// One lane at a time, for the lanes after a variant's last whole vector:
// std::fma is the instruction under FMA flags and the library's correctly
// rounded call in the baseline, the same value either way.
struct OneLane {
    using reg = double;
    static constexpr std::size_t lanes = 1;
    [[gnu::always_inline]] static reg load(const double* p) { return *p; }
    [[gnu::always_inline]] static void store(double* p, reg v) { *p = v; }
    [[gnu::always_inline]] static reg set1(double x) { return x; }
    [[gnu::always_inline]] static reg mul(reg x, reg y) { return x * y; }
    [[gnu::always_inline]] static reg fmadd(reg x, reg y, reg z) { return std::fma(x, y, z); }
    [[gnu::always_inline]] static void load_complex(const double* p, reg& re, reg& im) {
        re = p[0];
        im = p[1];
    }
    [[gnu::always_inline]] static reg load_sums(const double* p) { return *p; }
    [[gnu::always_inline]] static void store_sums(double* p, reg v) { *p = v; }
};

// The dense block's contract (YoungRowKernels::dense_block) for the V::lanes
// lanes from `first` on: their sums stay in one register across the whole
// block, each lane getting its fused additions in the contract's order.
// V::load_complex splits V::lanes consecutive complex values into their real
// and imaginary parts, in a lane order of its own that V::load_sums and
// V::store_sums share (a permutation of the lanes, so of no value).
template <class V>
[[gnu::always_inline]] inline void dense_block_lanes(const double* values, const double* block, std::size_t d, double x,
                                                     std::size_t lanes, double* reduced, std::size_t first) {
    const std::size_t row = 2 * lanes * d;  // the doubles of d complex values of every lane
    const double* base = values + 2 * first;
    auto acc = V::load_sums(reduced + first);
    for (std::size_t i = 0; i < d; ++i) {
        const double* vi = base + i * row;
        const double diagonal = block[i * d + i] * x;
        if (diagonal != 0.0) {
            const auto c = V::set1(diagonal);
            for (std::size_t k = 0; k < d; ++k) {
                typename V::reg re;
                typename V::reg im;
                V::load_complex(vi + 2 * lanes * k, re, im);
                acc = V::fmadd(c, V::fmadd(re, re, V::mul(im, im)), acc);
            }
        }
        for (std::size_t j = i + 1; j < d; ++j) {
            const double coefficient = (block[i * d + j] + block[j * d + i]) * x;
            if (coefficient == 0.0) continue;
            const auto c = V::set1(coefficient);
            const double* vj = base + j * row;
            for (std::size_t k = 0; k < d; ++k) {
                typename V::reg ure;
                typename V::reg uim;
                typename V::reg wre;
                typename V::reg wim;
                V::load_complex(vi + 2 * lanes * k, ure, uim);
                V::load_complex(vj + 2 * lanes * k, wre, wim);
                acc = V::fmadd(c, V::fmadd(ure, wre, V::mul(wim, uim)), acc);
            }
        }
    }
    V::store_sums(reduced + first, acc);
}

template <class V>
void dense_block(const double* values, const double* block, std::size_t d, double x, std::size_t lanes,
                 double* reduced) {
    constexpr std::size_t W = V::lanes;
    std::size_t l = 0;
    for (; l + W <= lanes; l += W) dense_block_lanes<V>(values, block, d, x, lanes, reduced, l);
    for (; l < lanes; ++l) dense_block_lanes<OneLane>(values, block, d, x, lanes, reduced, l);
}

}  // namespace corvesta::young_row_body
