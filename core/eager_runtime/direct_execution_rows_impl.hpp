// The loops of direct_execution_rows.hpp over a vector of L doubles; each
// including file compiles them for its own instruction set. Everything here
// has internal linkage, so the copies of different files never merge.
#pragma once

#include <algorithm>
#include <bit>
#include <type_traits>
#include <cstring>
#include <vector>

#include "core/eager_runtime/direct_execution_arena.hpp"
#include "core/eager_runtime/direct_execution_rows.hpp"
#include "core/foundations/f64_lanes.hpp"

namespace corvesta::eager_runtime {
namespace {

template <std::size_t L>
using Lanes = simd::F64Lanes<L>;

// The one-point form, so that the tails run the same code as the blocks.
struct Scalar {
    using V = double;
    static double load(const double* p) { return *p; }
    static void store(double* p, double v) { *p = v; }
    static double all(double x) { return x; }
};

// The closure's factor for a kind known at compile time, so that a point
// loop holds no switch.
template <EagerClosureFactorKind K, class T>
inline void scale_as(double a, double b, T v_re, T v_im, T& w_re, T& w_im) {
    using enum EagerClosureFactorKind;
    if constexpr (K == One) {
        w_re = v_re;
        w_im = v_im;
    } else if constexpr (K == MinusOne) {
        w_re = -v_re;
        w_im = -v_im;
    } else if constexpr (K == I) {
        w_re = -v_im;
        w_im = v_re;
    } else if constexpr (K == MinusI) {
        w_re = v_im;
        w_im = -v_re;
    } else if constexpr (K == RealScale) {
        w_re = a * v_re;
        w_im = a * v_im;
    } else if constexpr (K == ImaginaryScale) {
        w_re = -a * v_im;
        w_im = a * v_re;
    } else {
        w_re = a * v_re - b * v_im;
        w_im = a * v_im + b * v_re;
    }
}

template <class T>
inline void scale_closure(const EagerDirectClosure& c, T v_re, T v_im, T& w_re, T& w_im) {
    using enum EagerClosureFactorKind;
    const double a = c.factor_a, b = c.factor_b;
    switch (c.factor_kind) {
        case MinusOne: scale_as<MinusOne>(a, b, v_re, v_im, w_re, w_im); break;
        case I: scale_as<I>(a, b, v_re, v_im, w_re, w_im); break;
        case MinusI: scale_as<MinusI>(a, b, v_re, v_im, w_re, w_im); break;
        case RealScale: scale_as<RealScale>(a, b, v_re, v_im, w_re, w_im); break;
        case ImaginaryScale: scale_as<ImaginaryScale>(a, b, v_re, v_im, w_re, w_im); break;
        case Complex: scale_as<Complex>(a, b, v_re, v_im, w_re, w_im); break;
        default: scale_as<One>(a, b, v_re, v_im, w_re, w_im); break;
    }
}

// Points [p, p + width of A) of one closure: the sum starts at +0 and takes
// the terms (c × L) × R in order, as a sum through a zeroed scratch would.
template <class A>
inline void closure_block(const EagerDirectClosure& c, const EagerRowPlanes& planes, std::size_t p) {
    using V = typename A::V;
    const std::size_t pitch = planes.pitch;
    V s_re = A::all(0.0), s_im = A::all(0.0);
    for (std::uint32_t i = 0; i < c.width; ++i) {
        const std::size_t l = (std::size_t{c.left_component} + i) * pitch + p;
        const std::size_t r = (std::size_t{c.right_component} + i) * pitch + p;
        const double c_re = c.coefficients[i].real, c_im = c.coefficients[i].imaginary;
        const V l_re = A::load(planes.current_real + l), l_im = A::load(planes.current_imaginary + l);
        const V r_re = A::load(planes.current_real + r), r_im = A::load(planes.current_imaginary + r);
        const V cl_re = c_re * l_re - c_im * l_im;
        const V cl_im = c_re * l_im + c_im * l_re;
        s_re = s_re + (cl_re * r_re - cl_im * r_im);
        s_im = s_im + (cl_re * r_im + cl_im * r_re);
    }
    V w_re, w_im;
    scale_closure(c, s_re, s_im, w_re, w_im);
    const std::size_t a = std::size_t{c.amplitude_id} * pitch + p;
    if (c.first_write == 0) {
        w_re = A::load(planes.amplitude_real + a) + w_re;
        w_im = A::load(planes.amplitude_imaginary + a) + w_im;
    }
    A::store(planes.amplitude_real + a, w_re);
    A::store(planes.amplitude_imaginary + a, w_im);
}

// One closure of W terms over the whole tile, its rows and coefficients
// looked up once rather than for every block: the arithmetic of
// closure_block term by term, in the same order.
template <std::size_t L, std::uint32_t W>
void closure_rows(const EagerDirectClosure& c, const EagerRowPlanes& planes, std::uint32_t points) {
    using A = Lanes<L>;
    using V = typename A::V;
    const std::size_t pitch = planes.pitch;
    const double* l_re_row[W];
    const double* l_im_row[W];
    const double* r_re_row[W];
    const double* r_im_row[W];
    double c_re[W], c_im[W];
    for (std::uint32_t i = 0; i < W; ++i) {
        const std::size_t l = (std::size_t{c.left_component} + i) * pitch;
        const std::size_t r = (std::size_t{c.right_component} + i) * pitch;
        l_re_row[i] = planes.current_real + l;
        l_im_row[i] = planes.current_imaginary + l;
        r_re_row[i] = planes.current_real + r;
        r_im_row[i] = planes.current_imaginary + r;
        c_re[i] = c.coefficients[i].real;
        c_im[i] = c.coefficients[i].imaginary;
    }
    double* const a_re = planes.amplitude_real + std::size_t{c.amplitude_id} * pitch;
    double* const a_im = planes.amplitude_imaginary + std::size_t{c.amplitude_id} * pitch;
    std::size_t p = 0;
    for (; p + L <= points; p += L) {
        V s_re = A::all(0.0), s_im = A::all(0.0);
        for (std::uint32_t i = 0; i < W; ++i) {
            const V l_re = A::load(l_re_row[i] + p), l_im = A::load(l_im_row[i] + p);
            const V r_re = A::load(r_re_row[i] + p), r_im = A::load(r_im_row[i] + p);
            const V cl_re = c_re[i] * l_re - c_im[i] * l_im;
            const V cl_im = c_re[i] * l_im + c_im[i] * l_re;
            s_re = s_re + (cl_re * r_re - cl_im * r_im);
            s_im = s_im + (cl_re * r_im + cl_im * r_re);
        }
        V w_re, w_im;
        scale_closure(c, s_re, s_im, w_re, w_im);
        if (c.first_write == 0) {
            w_re = A::load(a_re + p) + w_re;
            w_im = A::load(a_im + p) + w_im;
        }
        A::store(a_re + p, w_re);
        A::store(a_im + p, w_im);
    }
    for (; p < points; ++p) closure_block<Scalar>(c, planes, p);
}

// Whether two closures scale the same left components by the same
// coefficients (bit for bit), so that one's products c × L serve both.
inline bool same_left_terms(const EagerDirectClosure& a, const EagerDirectClosure& b) {
    if (a.width != b.width || a.left_component != b.left_component) return false;
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    for (std::uint32_t i = 0; i < a.width; ++i)
        if (bits(a.coefficients[i].real) != bits(b.coefficients[i].real) ||
            bits(a.coefficients[i].imaginary) != bits(b.coefficients[i].imaginary))
            return false;
    return true;
}

inline constexpr std::size_t kSharedLeftRun = 8;
// Points per pass of a shared-left run: its products c × L for this many
// points are kept in a stack block (eight rows, 4 KiB).
inline constexpr std::size_t kSharedLeftChunk = 64;

// One closure of a shared-left run over points [0, n) of a pass: its four
// right terms against the products `cl` (term i's real row at
// i × kSharedLeftChunk, its imaginary row at (4 + i) × kSharedLeftChunk),
// the sum, scale and store of closure_rows, term by term in the same order.
// `right` and `amplitude` hold the pass's first point.
template <std::size_t L, EagerClosureFactorKind K, bool Accumulate>
void shared_left_closure(const EagerDirectClosure& c, const double* cl, const double* right_re, const double* right_im,
                         std::size_t pitch, double* a_re, double* a_im, std::size_t n) {
    const double fa = c.factor_a, fb = c.factor_b;
    const auto step = [&]<class A>(A, std::size_t t) {
        using V = typename A::V;
        V s_re = A::all(0.0), s_im = A::all(0.0);
#pragma GCC unroll 4
        for (std::size_t i = 0; i < 4; ++i) {
            const V x_re = A::load(cl + i * kSharedLeftChunk + t), x_im = A::load(cl + (4 + i) * kSharedLeftChunk + t);
            const V r_re = A::load(right_re + i * pitch + t), r_im = A::load(right_im + i * pitch + t);
            s_re = s_re + (x_re * r_re - x_im * r_im);
            s_im = s_im + (x_re * r_im + x_im * r_re);
        }
        V w_re, w_im;
        scale_as<K>(fa, fb, s_re, s_im, w_re, w_im);
        if constexpr (Accumulate) {
            w_re = A::load(a_re + t) + w_re;
            w_im = A::load(a_im + t) + w_im;
        }
        A::store(a_re + t, w_re);
        A::store(a_im + t, w_im);
    };
    std::size_t t = 0;
    for (; t + L <= n; t += L) step(Lanes<L>{}, t);
    for (; t < n; ++t) step(Scalar{}, t);
}

template <std::size_t L, EagerClosureFactorKind K>
void shared_left_closure_as(const EagerDirectClosure& c, const double* cl, const double* right_re,
                            const double* right_im, std::size_t pitch, double* a_re, double* a_im, std::size_t n) {
    if (c.first_write == 0) shared_left_closure<L, K, true>(c, cl, right_re, right_im, pitch, a_re, a_im, n);
    else shared_left_closure<L, K, false>(c, cl, right_re, right_im, pitch, a_re, a_im, n);
}

// A run of four-term closures with the same left terms: the products
// c × L are formed once per point into a stack block, then each closure of
// the run takes them with its own right components over the pass, its
// factor kind and first-write flag chosen once rather than per point. Each
// closure's sum, scale and store are those of closure_rows; every point
// meets the closures of the run in their order, so that two of them adding
// into one amplitude add in the same order.
template <std::size_t L>
void shared_left_rows(std::span<const EagerDirectClosure> run, const EagerRowPlanes& planes, std::uint32_t points) {
    constexpr std::uint32_t W = 4;
    const std::size_t pitch = planes.pitch;
    const EagerDirectClosure& first = run.front();
    alignas(64) double cl[2 * W * kSharedLeftChunk];
    for (std::size_t p0 = 0; p0 < points; p0 += kSharedLeftChunk) {
        const std::size_t n = std::min<std::size_t>(kSharedLeftChunk, points - p0);
        for (std::uint32_t i = 0; i < W; ++i) {
            const std::size_t l = (std::size_t{first.left_component} + i) * pitch + p0;
            const double* l_re_row = planes.current_real + l;
            const double* l_im_row = planes.current_imaginary + l;
            const double c_re = first.coefficients[i].real, c_im = first.coefficients[i].imaginary;
            double* to_re = cl + i * kSharedLeftChunk;
            double* to_im = cl + (W + i) * kSharedLeftChunk;
            const auto step = [&]<class A>(A, std::size_t t) {
                using V = typename A::V;
                const V l_re = A::load(l_re_row + t), l_im = A::load(l_im_row + t);
                A::store(to_re + t, c_re * l_re - c_im * l_im);
                A::store(to_im + t, c_re * l_im + c_im * l_re);
            };
            std::size_t t = 0;
            for (; t + L <= n; t += L) step(Lanes<L>{}, t);
            for (; t < n; ++t) step(Scalar{}, t);
        }
        for (const EagerDirectClosure& c : run) {
            const std::size_t r = std::size_t{c.right_component} * pitch + p0;
            const std::size_t a = std::size_t{c.amplitude_id} * pitch + p0;
            const double* r_re = planes.current_real + r;
            const double* r_im = planes.current_imaginary + r;
            double* a_re = planes.amplitude_real + a;
            double* a_im = planes.amplitude_imaginary + a;
            using enum EagerClosureFactorKind;
            switch (c.factor_kind) {
                case One: shared_left_closure_as<L, One>(c, cl, r_re, r_im, pitch, a_re, a_im, n); break;
                case MinusOne: shared_left_closure_as<L, MinusOne>(c, cl, r_re, r_im, pitch, a_re, a_im, n); break;
                case I: shared_left_closure_as<L, I>(c, cl, r_re, r_im, pitch, a_re, a_im, n); break;
                case MinusI: shared_left_closure_as<L, MinusI>(c, cl, r_re, r_im, pitch, a_re, a_im, n); break;
                case RealScale: shared_left_closure_as<L, RealScale>(c, cl, r_re, r_im, pitch, a_re, a_im, n); break;
                case ImaginaryScale:
                    shared_left_closure_as<L, ImaginaryScale>(c, cl, r_re, r_im, pitch, a_re, a_im, n);
                    break;
                case Complex: shared_left_closure_as<L, Complex>(c, cl, r_re, r_im, pitch, a_re, a_im, n); break;
            }
        }
    }
}

template <std::size_t L>
void closures_with(std::span<const EagerDirectClosure> closures, const EagerRowPlanes& planes, std::uint32_t points) {
    for (std::size_t k = 0; k < closures.size(); ++k) {
        const EagerDirectClosure& c = closures[k];
        if (c.width == 4) {
            std::size_t end = k + 1;
            while (end < closures.size() && end - k < kSharedLeftRun && same_left_terms(c, closures[end])) ++end;
            if (end - k > 1) {
                shared_left_rows<L>(closures.subspan(k, end - k), planes, points);
                k = end - 1;
                continue;
            }
        }
        // The widths of a Lorentz contraction and of its halves; any other
        // goes block by block.
        switch (c.width) {
            case 1: closure_rows<L, 1>(c, planes, points); continue;
            case 2: closure_rows<L, 2>(c, planes, points); continue;
            case 4: closure_rows<L, 4>(c, planes, points); continue;
            default: break;
        }
        std::size_t p = 0;
        for (; p + L <= points; p += L) closure_block<Lanes<L>>(c, planes, p);
        for (; p < points; ++p) closure_block<Scalar>(c, planes, p);
    }
}

// t = f × s for one block of points, stored into or added to (re, im).
// With Unit the factor is exactly 1 + 0i and its multiplications by the
// real part 1 are left out: each returns its operand unchanged, so every
// value is as the full product gives it; those by the imaginary part +0
// stay, so that signed zeros and infinities come out as they would.
template <class A, bool Accumulate, bool Unit>
inline void scatter_block(double fr, double fi, const double* sr, const double* si, double* re, double* im,
                          std::size_t p) {
    using V = typename A::V;
    const V r = A::load(sr + p), i = A::load(si + p);
    V tr, ti;
    if constexpr (Unit) {
        tr = r - fi * i;
        ti = i + fi * r;
    } else {
        tr = fr * r - fi * i;
        ti = fr * i + fi * r;
    }
    if constexpr (Accumulate) {
        A::store(re + p, A::load(re + p) + tr);
        A::store(im + p, A::load(im + p) + ti);
    } else {
        A::store(re + p, tr);
        A::store(im + p, ti);
    }
}

// Whether a factor is exactly 1 + 0i (every accumulating attachment of the
// QCD vertex kernels): the scatter then skips its multiplications by 1.
inline bool unit_factor(double fr, double fi) {
    return std::bit_cast<std::uint64_t>(fr) == std::bit_cast<std::uint64_t>(1.0) &&
           std::bit_cast<std::uint64_t>(fi) == 0;
}

template <std::size_t L, bool Accumulate, bool Unit>
void scatter_points(double fr, double fi, const double* sr, const double* si, double* re, double* im,
                    std::uint32_t points) {
    std::size_t p = 0;
    for (; p + L <= points; p += L) scatter_block<Lanes<L>, Accumulate, Unit>(fr, fi, sr, si, re, im, p);
    for (; p < points; ++p) scatter_block<Scalar, Accumulate, Unit>(fr, fi, sr, si, re, im, p);
}

template <std::size_t L>
void scatter_with(double fr, double fi, const double* sr, const double* si, double* re, double* im,
                  std::uint32_t points, bool accumulate) {
    const bool unit = unit_factor(fr, fi);
    if (accumulate) {
        if (unit) scatter_points<L, true, true>(fr, fi, sr, si, re, im, points);
        else scatter_points<L, true, false>(fr, fi, sr, si, re, im, points);
    } else {
        if (unit) scatter_points<L, false, true>(fr, fi, sr, si, re, im, points);
        else scatter_points<L, false, false>(fr, fi, sr, si, re, im, points);
    }
}

// Every complex output k of one attachment in one pass over the points,
// for the vertex kernels' four outputs: per point the outputs are taken in
// the order k = 0, 1, 2, 3, as the plane-by-plane scatter takes them. The
// arena's planes are whole components, equal or disjoint, so a destination
// named twice still sees the same operations in the same order. Scratch
// output k lies at 2k × pitch (real) and (2k + 1) × pitch (imaginary), its
// destinations at to[2k] and to[2k + 1].
template <class A, bool Accumulate, bool Unit>
inline void scatter_four_block(double fr, double fi, const double* s, std::size_t pitch, double* const (&d)[8],
                               std::size_t p) {
    scatter_block<A, Accumulate, Unit>(fr, fi, s, s + pitch, d[0], d[1], p);
    scatter_block<A, Accumulate, Unit>(fr, fi, s + 2 * pitch, s + 3 * pitch, d[2], d[3], p);
    scatter_block<A, Accumulate, Unit>(fr, fi, s + 4 * pitch, s + 5 * pitch, d[4], d[5], p);
    scatter_block<A, Accumulate, Unit>(fr, fi, s + 6 * pitch, s + 7 * pitch, d[6], d[7], p);
}

template <std::size_t L, bool Accumulate, bool Unit>
void scatter_four_points(double fr, double fi, const double* scratch, std::size_t pitch, double* const* to,
                         std::uint32_t points) {
    double* const d[8] = {to[0], to[1], to[2], to[3], to[4], to[5], to[6], to[7]};
    std::size_t p = 0;
    for (; p + L <= points; p += L) scatter_four_block<Lanes<L>, Accumulate, Unit>(fr, fi, scratch, pitch, d, p);
    for (; p < points; ++p) scatter_four_block<Scalar, Accumulate, Unit>(fr, fi, scratch, pitch, d, p);
}

template <std::size_t L, bool Accumulate, bool Unit>
void scatter_fours(double fr, double fi, const double* scratch, std::size_t pitch, double* const* to, std::size_t fours,
                   std::uint32_t points) {
    for (std::size_t g = 0; g < fours; ++g)
        scatter_four_points<L, Accumulate, Unit>(fr, fi, scratch + 8 * g * pitch, pitch, to + 8 * g, points);
}

// Outputs in fours, each four over every point before the next: a point
// still meets its outputs in the order k = 0, 1, ..., as output by output.
template <std::size_t L>
void scatter_attachment_with(double fr, double fi, const double* scratch, std::size_t pitch, double* const* to,
                             std::size_t complex_outputs, std::uint32_t points, bool accumulate) {
    if (complex_outputs != 0 && complex_outputs % 4 == 0) {
        const bool unit = unit_factor(fr, fi);
        const std::size_t fours = complex_outputs / 4;
        if (accumulate) {
            if (unit) scatter_fours<L, true, true>(fr, fi, scratch, pitch, to, fours, points);
            else scatter_fours<L, true, false>(fr, fi, scratch, pitch, to, fours, points);
        } else {
            if (unit) scatter_fours<L, false, true>(fr, fi, scratch, pitch, to, fours, points);
            else scatter_fours<L, false, false>(fr, fi, scratch, pitch, to, fours, points);
        }
        return;
    }
    // Any other width output by output, as the plane-by-plane scatter goes.
    for (std::size_t k = 0; k < complex_outputs; ++k) {
        const double* sr = scratch + 2 * k * pitch;
        scatter_with<L>(fr, fi, sr, sr + pitch, to[2 * k], to[2 * k + 1], points, accumulate);
    }
}

// Re(w × S_l × conj(S_r)) = Re(X)·Re(S_r) + Im(X)·Im(S_r), X = w × S_l; the
// first entry assigns, the later ones add.
template <std::size_t L>
void reduce_with(std::span<const EagerReductionGroup> groups, std::span<const EagerReductionEntry> entries,
                 const EagerRowPlanes& planes, double* sums, double* values, std::uint32_t points) {
    const std::size_t pitch = planes.pitch;
    // A group of one member is read where its amplitude lies; a larger one
    // is summed into its rows of `sums`, its first member copied, then the
    // others added in order.
    // Small sets on the stack, larger ones on the heap.
    constexpr std::size_t kInline = 64;
    const double* inline_rows[2 * kInline];
    std::vector<const double*> heap_rows(groups.size() > kInline ? 2 * groups.size() : 0);
    const double** sum_re = groups.size() > kInline ? heap_rows.data() : inline_rows;
    const double** sum_im = sum_re + (groups.size() > kInline ? groups.size() : kInline);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto& members = groups[g].amplitudes;
        const std::size_t first = std::size_t{members[0]} * pitch;
        if (members.size() == 1) {
            sum_re[g] = planes.amplitude_real + first;
            sum_im[g] = planes.amplitude_imaginary + first;
            continue;
        }
        double* s_re = sums + 2 * g * pitch;
        double* s_im = s_re + pitch;
        sum_re[g] = s_re;
        sum_im[g] = s_im;
        std::memcpy(s_re, planes.amplitude_real + first, std::size_t{points} * sizeof(double));
        std::memcpy(s_im, planes.amplitude_imaginary + first, std::size_t{points} * sizeof(double));
        for (std::size_t m = 1; m < members.size(); ++m) {
            const double* b_re = planes.amplitude_real + std::size_t{members[m]} * pitch;
            const double* b_im = planes.amplitude_imaginary + std::size_t{members[m]} * pitch;
            const auto add = [&]<class A>(A, std::size_t p) {
                A::store(s_re + p, A::load(s_re + p) + A::load(b_re + p));
                A::store(s_im + p, A::load(s_im + p) + A::load(b_im + p));
            };
            std::size_t p = 0;
            for (; p + L <= points; p += L) add(Lanes<L>{}, p);
            for (; p < points; ++p) add(Scalar{}, p);
        }
    }
    // Entry by entry over the points, each entry's rows and weight looked
    // up once: every point still takes the entries in order, the first
    // assigning, as a sum over the entries point by point would.
    if (entries.empty()) {
        std::fill_n(values, points, 0.0);
        return;
    }
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const std::size_t l = entries[e].left, r = entries[e].right;
        const double w_re = entries[e].weight.real(), w_im = entries[e].weight.imag();
        const double* const l_re_row = sum_re[l];
        const double* const l_im_row = sum_im[l];
        const double* const r_re_row = sum_re[r];
        const double* const r_im_row = sum_im[r];
        const auto step = [&]<class A, bool First>(A, std::bool_constant<First>, std::size_t q) {
            using V = typename A::V;
            const V l_re = A::load(l_re_row + q), l_im = A::load(l_im_row + q);
            const V r_re = A::load(r_re_row + q), r_im = A::load(r_im_row + q);
            const V x_re = w_re * l_re - w_im * l_im;
            const V x_im = w_re * l_im + w_im * l_re;
            const V t = x_re * r_re + x_im * r_im;
            if constexpr (First) A::store(values + q, t);
            else A::store(values + q, A::load(values + q) + t);
        };
        const auto rows = [&]<bool First>(std::bool_constant<First> first) {
            std::size_t q = 0;
            for (; q + L <= points; q += L) step(Lanes<L>{}, first, q);
            for (; q < points; ++q) step(Scalar{}, first, q);
        };
        if (e == 0) rows(std::true_type{});
        else rows(std::false_type{});
    }
}

template <std::size_t L>
void split_with(const double* pairs, double* re, double* im, std::uint32_t points) {
    using A = Lanes<L>;
    using V = typename A::V;
    using I = typename simd::F64Vector<L>::mask;
    std::size_t p = 0;
    for (; p + L <= points; p += L) {
        const V a = A::load(pairs + 2 * p), b = A::load(pairs + 2 * p + L);
        if constexpr (L == 2) {
            A::store(re + p, __builtin_shuffle(a, b, I{0, 2}));
            A::store(im + p, __builtin_shuffle(a, b, I{1, 3}));
        } else if constexpr (L == 8) {
            A::store(re + p, __builtin_shuffle(a, b, I{0, 2, 4, 6, 8, 10, 12, 14}));
            A::store(im + p, __builtin_shuffle(a, b, I{1, 3, 5, 7, 9, 11, 13, 15}));
        } else {
            A::store(re + p, __builtin_shuffle(a, b, I{0, 2, 4, 6}));
            A::store(im + p, __builtin_shuffle(a, b, I{1, 3, 5, 7}));
        }
    }
    for (; p < points; ++p) {
        re[p] = pairs[2 * p];
        im[p] = pairs[2 * p + 1];
    }
}

template <std::size_t L>
constexpr EagerRowKernels make_eager_row_kernels(const char* name) {
    return {name, &closures_with<L>, &scatter_with<L>, &scatter_attachment_with<L>, &split_with<L>, &reduce_with<L>};
}

}  // namespace
}  // namespace corvesta::eager_runtime
