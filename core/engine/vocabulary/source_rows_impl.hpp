// The row fills of source_rows.hpp over a vector of L doubles; each
// including file compiles them for its own instruction set. Everything here
// has internal linkage, so the copies of different files never merge.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "core/engine/vocabulary/source_rows.hpp"
#include "core/foundations/f64_lanes.hpp"
#include "core/wavefunctions/wavefunctions.hpp"

namespace corvesta::engine {
namespace {

template <std::size_t L>
struct SourceLanes : simd::F64Lanes<L> {
    using V = typename simd::F64Lanes<L>::V;
    using M = typename simd::F64Lanes<L>::M;
    // The correctly rounded square root of every lane, as std::sqrt.
    static V sqrt(V x) {
#if defined(__AVX512F__)
        // Every lane kept by the mask: _mm512_sqrt_pd itself would merge
        // into an undefined register, which GCC 12 reports as uninitialized.
        if constexpr (L == 8) return _mm512_maskz_sqrt_pd(0xFF, x);
#endif
#if defined(__AVX__)
        if constexpr (L == 4) return _mm256_sqrt_pd(x);
#endif
#if defined(__SSE2__)
        if constexpr (L == 2) return _mm_sqrt_pd(x);
#endif
        for (std::size_t i = 0; i < L; ++i) x[i] = std::sqrt(x[i]);
        return x;
    }
    // Whether some lane is set, without a branch per lane: the sign bits
    // of the lanes at once where the instruction set has them.
    static bool any(M m) {
#if defined(__AVX512F__)
        if constexpr (L == 8) return _mm512_test_epi64_mask(m, m) != 0;
#endif
#if defined(__AVX__)
        if constexpr (L == 4) return _mm256_movemask_pd(_mm256_castsi256_pd(m)) != 0;
#endif
#if defined(__SSE2__)
        if constexpr (L == 2) return _mm_movemask_pd(_mm_castsi128_pd(m)) != 0;
#endif
        long long bits = 0;
        for (std::size_t i = 0; i < L; ++i) bits |= m[i];
        return bits != 0;
    }
};

// One point as a lane of its own, for the tails of the row loops.
struct OneLane {
    using V = double;
    static double load(const double* p) { return *p; }
    static void store(double* p, double v) { *p = v; }
    static double all(double x) { return x; }
};

// The forms computed several points at a time; anything else goes point by
// point.
enum class RowForm { PointByPoint, MasslessDirac, MasslessVector };

RowForm row_form(const GenericSourceDescriptor& d) noexcept {
    // A phase other than exactly 1 multiplies every component afterwards.
    if (!(d.phase.real() == 1.0 && d.phase.imag() == 0.0)) return RowForm::PointByPoint;
    if (d.kind == GenericSourceKind::DiracFermion && std::fabs(d.mass) < wavefunctions::kMasslessSpinorThreshold)
        return RowForm::MasslessDirac;
    if (d.kind == GenericSourceKind::MasslessVector) return RowForm::MasslessVector;
    return RowForm::PointByPoint;
}

// Where a fill puts its values: complex rows of (re, im) pairs, or a real
// and an imaginary row per component. Both take the same numbers.
struct PairRows {
    ComplexValue* const* out;
    void point(std::size_t r, std::size_t p, ComplexValue v) const { out[r][p] = v; }
    // Lanes [p, p + L) of one component, interleaved into (re, im) pairs.
    template <std::size_t L>
    void lanes(std::size_t r, std::size_t p, typename SourceLanes<L>::V re, typename SourceLanes<L>::V im) const {
        using V = typename SourceLanes<L>::V;
        using M = typename SourceLanes<L>::M;
        V lo, hi;
        if constexpr (L == 2) {
            lo = __builtin_shuffle(re, im, M{0, 2});
            hi = __builtin_shuffle(re, im, M{1, 3});
        } else if constexpr (L == 8) {
            lo = __builtin_shuffle(re, im, M{0, 8, 1, 9, 2, 10, 3, 11});
            hi = __builtin_shuffle(re, im, M{4, 12, 5, 13, 6, 14, 7, 15});
        } else {
            lo = __builtin_shuffle(re, im, M{0, 4, 1, 5});
            hi = __builtin_shuffle(re, im, M{2, 6, 3, 7});
        }
        double* to = reinterpret_cast<double*>(out[r] + p);
        std::memcpy(to, &lo, sizeof lo);
        std::memcpy(to + L, &hi, sizeof hi);
    }
};

struct SplitRows {
    double* const* re;
    double* const* im;
    void point(std::size_t r, std::size_t p, ComplexValue v) const {
        re[r][p] = v.real();
        im[r][p] = v.imag();
    }
    template <std::size_t L>
    void lanes(std::size_t r, std::size_t p, typename SourceLanes<L>::V x, typename SourceLanes<L>::V y) const {
        SourceLanes<L>::store(re[r] + p, x);
        SourceLanes<L>::store(im[r] + p, y);
    }
};

// Point p by the scalar kernels.
template <class Out>
bool source_point(const GenericSourceDescriptor& d, const SourceLegRows& leg, std::size_t p, const Out& out) {
    std::array<ComplexValue, 16> value;
    const std::size_t count = generic_source_component_count(d.kind);
    if (count > value.size()) return false;
    const FourMomentum m{leg.rows[0][p], leg.rows[1][p], leg.rows[2][p], leg.rows[3][p]};
    if (!evaluate_generic_source_at(d, m, std::span(value.data(), count))) return false;
    for (std::size_t r = 0; r < count; ++r) out.point(r, p, value[r]);
    return true;
}

// The momentum of points [p, p + L), crossed as the descriptor says (the
// test taken once per block, not per component).
template <std::size_t L>
void load_leg(const GenericSourceDescriptor& d, const SourceLegRows& leg, std::size_t p,
              typename SourceLanes<L>::V (&q)[4]) {
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) q[c] = SourceLanes<L>::load(leg.rows[c] + p);
    if (d.negate_momentum) {
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) q[c] = -q[c];
    }
}

// The lanes holding a NaN in some component of the momentum or of the
// result: the scalar kernels take them, since the compiler may fold their
// expressions in ways that keep every number but not a NaN's sign.
template <std::size_t L>
typename SourceLanes<L>::M any_nan(const typename SourceLanes<L>::V (&q)[4]) {
    return (q[0] != q[0]) | (q[1] != q[1]) | (q[2] != q[2]) | (q[3] != q[3]);
}

// The sign bit of every lane, as a mask (std::signbit, so -0.0 counts).
template <std::size_t L>
typename SourceLanes<L>::M sign_bits(typename SourceLanes<L>::V x) {
    typename SourceLanes<L>::M m;
    std::memcpy(&m, &x, sizeof m);
    return m < 0;
}

// The massless branch of the Dirac spinor (wavefunctions::dirac_spinor),
// both signs of the energy and the root on the axis blended lane by lane:
// first what every helicity of the leg shares, then each helicity's rows.
template <std::size_t L>
struct MasslessDiracCommon {
    using V = typename SourceLanes<L>::V;
    using M = typename SourceLanes<L>::M;
    V nsf, px, r, chi2_im, axis_root;
    M on_axis, nan;
};

// Inlined into their loops: the shared values then stay in registers. The
// orientation and the crossing of the leg are template arguments, so that
// a loop over blocks decides them once.
template <std::size_t L, bool Antiparticle, bool Negate>
[[gnu::always_inline]] inline MasslessDiracCommon<L> massless_dirac_common_as(const SourceLegRows& leg, std::size_t p) {
    using A = SourceLanes<L>;
    using V = typename A::V;
    using M = typename A::M;
    V q[4];
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) q[c] = A::load(leg.rows[c] + p);
    if constexpr (Negate) {
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) q[c] = -q[c];
    }
    constexpr bool antiparticle = Antiparticle;
    const V zero = A::all(0.0), one = A::all(1.0);
    const M positive = q[0] > zero;
    const V sg = positive ? one : -one;
    const V e = sg * q[0], px = sg * q[1], py = sg * q[2], pz = sg * q[3];
    // nsf and nh = lambda × nsf are ±1 and ±lambda: exact in binary64.
    const V nsf = antiparticle ? -sg : sg;
    const V py_term = antiparticle ? py : -py;
    const V pt2 = px * px + py * py;
    const M negative_z = pz < zero;
    const V plus = negative_z ? pt2 / (e - pz) : e + pz;
    const V kept = ((plus != plus) | (zero > plus)) ? zero : plus;
    const V r = ((q[1] == zero) & (q[2] == zero) & negative_z) ? zero : nsf * A::sqrt(kept);
    const M on_axis = r == zero;
    const V chi2_im = on_axis ? zero : py_term / r;
    return {nsf, px, r, chi2_im, A::sqrt(A::all(2.0) * e), on_axis, any_nan<L>(q) | (r != r) | (chi2_im != chi2_im)};
}

template <std::size_t L>
[[gnu::always_inline]] inline MasslessDiracCommon<L> massless_dirac_common(const GenericSourceDescriptor& d,
                                                                           const SourceLegRows& leg, std::size_t p) {
    const bool antiparticle = d.orientation == orientation_code(ParticleOrientation::Antiparticle);
    if (d.negate_momentum)
        return antiparticle ? massless_dirac_common_as<L, true, true>(leg, p)
                            : massless_dirac_common_as<L, false, true>(leg, p);
    return antiparticle ? massless_dirac_common_as<L, true, false>(leg, p)
                        : massless_dirac_common_as<L, false, false>(leg, p);
}

// The helicity as a vector of the lanes, made once per fill.
template <std::size_t L>
typename SourceLanes<L>::V dirac_lambda(const GenericSourceDescriptor& d) {
    return SourceLanes<L>::all(static_cast<double>(std::int64_t{d.helicity}));
}

template <std::size_t L, class Out, bool Antiparticle>
[[gnu::always_inline]] inline typename SourceLanes<L>::M massless_dirac_rows_as(const MasslessDiracCommon<L>& s,
                                                                                typename SourceLanes<L>::V lambda,
                                                                                std::size_t p, const Out& out) {
    using A = SourceLanes<L>;
    using V = typename A::V;
    using M = typename A::M;
    constexpr bool antiparticle = Antiparticle;
    const V zero = A::all(0.0), one = A::all(1.0);
    const V nhd = lambda * s.nsf;
    const V r = s.r, chi2_im = s.chi2_im;
    const V chi2_re = s.on_axis ? (-lambda) * s.axis_root : nhd * s.px / r;
    const M nh1 = nhd == one;
    const M nan = s.nan | (chi2_re != chi2_re);
    if constexpr (!antiparticle) {
        out.template lanes<L>(0, p, nh1 ? r : zero, zero);
        out.template lanes<L>(1, p, nh1 ? chi2_re : zero, nh1 ? chi2_im : zero);
        out.template lanes<L>(2, p, nh1 ? zero : chi2_re, nh1 ? zero : chi2_im);
        out.template lanes<L>(3, p, nh1 ? zero : r, zero);
    } else {
        out.template lanes<L>(0, p, nh1 ? zero : chi2_re, nh1 ? zero : chi2_im);
        out.template lanes<L>(1, p, nh1 ? zero : r, zero);
        out.template lanes<L>(2, p, nh1 ? r : zero, zero);
        out.template lanes<L>(3, p, nh1 ? chi2_re : zero, nh1 ? chi2_im : zero);
    }
    return nan;
}

template <std::size_t L, class Out>
[[gnu::always_inline]] inline typename SourceLanes<L>::M massless_dirac_rows(const MasslessDiracCommon<L>& s,
                                                                             const GenericSourceDescriptor& d,
                                                                             std::size_t p, const Out& out) {
    if (d.orientation == orientation_code(ParticleOrientation::Antiparticle))
        return massless_dirac_rows_as<L, Out, true>(s, dirac_lambda<L>(d), p, out);
    return massless_dirac_rows_as<L, Out, false>(s, dirac_lambda<L>(d), p, out);
}

template <std::size_t L, class Out>
typename SourceLanes<L>::M massless_dirac_block(const GenericSourceDescriptor& d, const SourceLegRows& leg,
                                                std::size_t p, const Out& out) {
    return massless_dirac_rows<L, Out>(massless_dirac_common<L>(d, leg, p), d, p, out);
}

// The massless vector (vector_rule_v of sources.cpp), both signs of the
// energy and the beam axis blended lane by lane.
template <std::size_t L, class Out>
typename SourceLanes<L>::M massless_vector_block(const GenericSourceDescriptor& d, const SourceLegRows& leg,
                                                 std::size_t p, const Out& out) {
    using A = SourceLanes<L>;
    using V = typename A::V;
    using M = typename A::M;
    V q[4];
    load_leg<L>(d, leg, p, q);
    const V c = A::all(0.7071067811865476), h = A::all(static_cast<double>(d.helicity)), zero = A::all(0.0);
    const V e = q[0], px = q[1], py = q[2], pz = q[3];
    const V u = py * py + px * px;
    const V pt = A::sqrt(u);
    const M positive = e > zero, transverse = u != zero, negative_z = sign_bits<L>(pz);
    // Positive energy.
    const V b_pos = (pt * h) / e;
    const V q_pos = ((pz / (e * pt)) * c) * h;
    const V x_pos = transverse ? (-px) * q_pos : h * (-c);
    const V w_pos = transverse ? (px / pt) * c : (negative_z ? -c : c);
    const V y0_pos = transverse ? c * ((-py) / pt) : zero;
    const V y1_pos = transverse ? (-py) * q_pos : zero;
    // Otherwise.
    const V b_neg = (pt * (-h)) / (-e);
    const V q_neg = (((-pz) / ((-e) * pt)) * c) * (-h);
    const V x_neg = transverse ? px * q_neg : (-h) * (-c);
    const V w_neg = transverse ? ((-px) / pt) * c : (negative_z ? c : -c);
    const V y0_neg = transverse ? (py / pt) * c : zero;
    const V y1_neg = transverse ? q_neg * py : zero;
    const V b = (positive ? b_pos : b_neg) * c;
    const V x = positive ? x_pos : x_neg, y0 = positive ? y0_pos : y0_neg;
    const V y1 = positive ? y1_pos : y1_neg, w = positive ? w_pos : w_neg;
    out.template lanes<L>(0, p, zero, zero);
    out.template lanes<L>(1, p, x, y0);
    out.template lanes<L>(2, p, y1, w);
    out.template lanes<L>(3, p, b, zero);
    return any_nan<L>(q) | (x != x) | (y0 != y0) | (y1 != y1) | (w != w) | (b != b);
}

template <std::size_t L, class Out>
bool fill_rows(const GenericSourceDescriptor& d, const SourceLegRows& leg, std::size_t points, const Out& out) {
    const RowForm form = row_form(d);
    std::size_t p = 0;
    if (form != RowForm::PointByPoint) {
        for (; p + L <= points; p += L) {
            const auto irregular = form == RowForm::MasslessDirac ? massless_dirac_block<L, Out>(d, leg, p, out)
                                                                  : massless_vector_block<L, Out>(d, leg, p, out);
            if (SourceLanes<L>::any(irregular))
                for (std::size_t i = 0; i < L; ++i)
                    if (irregular[i] != 0 && !source_point(d, leg, p + i, out)) return false;
        }
    }
    for (; p < points; ++p)
        if (!source_point(d, leg, p, out)) return false;
    return true;
}

template <std::size_t L>
bool fill_source_rows(const GenericSourceDescriptor& d, const SourceLegRows& leg, std::size_t points,
                      ComplexValue* const* out) {
    return fill_rows<L>(d, leg, points, PairRows{out});
}

template <std::size_t L>
bool fill_split_source_rows(const GenericSourceDescriptor& d, const SourceLegRows& leg, std::size_t points,
                            double* const* re, double* const* im) {
    return fill_rows<L>(d, leg, points, SplitRows{re, im});
}

// Whether one pass of massless_dirac_common serves both descriptors: what
// it reads of a descriptor is the orientation and the crossing.
bool share_pass(const GenericSourceDescriptor& a, const GenericSourceDescriptor& b) noexcept {
    return row_form(a) == RowForm::MasslessDirac && row_form(b) == RowForm::MasslessDirac &&
           a.orientation == b.orientation && a.negate_momentum == b.negate_momentum;
}

// Lanes that fail for a descriptor are redone by its scalar kernels.
template <std::size_t L, class Out>
bool redo_irregular(const GenericSourceDescriptor& d, const SourceLegRows& leg, std::size_t p,
                    typename SourceLanes<L>::M irregular, const Out& out) {
    if (!SourceLanes<L>::any(irregular)) return true;
    for (std::size_t i = 0; i < L; ++i)
        if (irregular[i] != 0 && !source_point(d, leg, p + i, out)) return false;
    return true;
}

template <std::size_t L>
bool fill_split_pair_rows(const GenericSourceDescriptor& a, const GenericSourceDescriptor& b, const SourceLegRows& leg,
                          std::size_t points, double* const* re_a, double* const* im_a, double* const* re_b,
                          double* const* im_b) {
    const SplitRows out_a{re_a, im_a}, out_b{re_b, im_b};
    if (!share_pass(a, b)) return fill_rows<L>(a, leg, points, out_a) && fill_rows<L>(b, leg, points, out_b);
    // The pass for the orientation and crossing the two share, with both
    // helicities' lanes made before the blocks.
    const auto pass = [&]<bool Antiparticle, bool Negate>(std::bool_constant<Antiparticle>,
                                                          std::bool_constant<Negate>) {
        const auto lambda_a = dirac_lambda<L>(a), lambda_b = dirac_lambda<L>(b);
        std::size_t p = 0;
        for (; p + L <= points; p += L) {
            const MasslessDiracCommon<L> common = massless_dirac_common_as<L, Antiparticle, Negate>(leg, p);
            const auto irregular_a = massless_dirac_rows_as<L, SplitRows, Antiparticle>(common, lambda_a, p, out_a);
            const auto irregular_b = massless_dirac_rows_as<L, SplitRows, Antiparticle>(common, lambda_b, p, out_b);
            if (!redo_irregular<L>(a, leg, p, irregular_a, out_a) || !redo_irregular<L>(b, leg, p, irregular_b, out_b))
                return false;
        }
        for (; p < points; ++p)
            if (!source_point(a, leg, p, out_a) || !source_point(b, leg, p, out_b)) return false;
        return true;
    };
    const std::true_type yes;
    const std::false_type no;
    if (a.negate_momentum)
        return a.orientation == orientation_code(ParticleOrientation::Antiparticle) ? pass(yes, yes) : pass(no, yes);
    return a.orientation == orientation_code(ParticleOrientation::Antiparticle) ? pass(yes, no) : pass(no, no);
}

// Four points of one leg (four binary64 each, `step` apart) transposed into
// component rows from row offset p: two interleaving steps, no arithmetic.
template <std::size_t L>
void four_leg_rows(const double* q, std::size_t step, std::size_t stride, double* to, std::size_t p) {
    using A = SourceLanes<4>;
    using V = typename A::V;
    using M = typename A::M;
    const V a = A::load(q), b = A::load(q + step), c = A::load(q + 2 * step), d = A::load(q + 3 * step);
    const V ab_even = __builtin_shuffle(a, b, M{0, 4, 2, 6}), ab_odd = __builtin_shuffle(a, b, M{1, 5, 3, 7});
    const V cd_even = __builtin_shuffle(c, d, M{0, 4, 2, 6}), cd_odd = __builtin_shuffle(c, d, M{1, 5, 3, 7});
    A::store(to + p, __builtin_shuffle(ab_even, cd_even, M{0, 1, 4, 5}));
    A::store(to + stride + p, __builtin_shuffle(ab_odd, cd_odd, M{0, 1, 4, 5}));
    A::store(to + 2 * stride + p, __builtin_shuffle(ab_even, cd_even, M{2, 3, 6, 7}));
    A::store(to + 3 * stride + p, __builtin_shuffle(ab_odd, cd_odd, M{2, 3, 6, 7}));
}

template <std::size_t L>
void leg_rows_of(const double* batch, std::size_t legs, std::size_t leg, std::size_t first, std::size_t points,
                 std::size_t stride, double* to) {
    using A = SourceLanes<L>;
    using V = typename A::V;
    using M = typename A::M;
    const std::size_t step = legs * 4;
    const double* q = batch + (first * legs + leg) * 4;
    std::size_t p = 0;
    for (; p + L <= points; p += L, q += L * step) {
        if constexpr (L == 4) {
            four_leg_rows<L>(q, step, stride, to, p);
        } else if constexpr (L == 8) {
            // The block as two fours: the moves of the four-point form.
            four_leg_rows<L>(q, step, stride, to, p);
            four_leg_rows<L>(q + 4 * step, step, stride, to, p + 4);
        } else if constexpr (L == 2) {
            for (std::size_t c = 0; c < 4; c += 2) {
                const V a = A::load(q + c), b = A::load(q + step + c);
                A::store(to + c * stride + p, __builtin_shuffle(a, b, M{0, 2}));
                A::store(to + (c + 1) * stride + p, __builtin_shuffle(a, b, M{1, 3}));
            }
        } else {
            for (std::size_t i = 0; i < L; ++i)
                for (std::size_t c = 0; c < 4; ++c) to[c * stride + p + i] = q[i * step + c];
        }
    }
    for (; p < points; ++p, q += step)
        for (std::size_t c = 0; c < 4; ++c) to[c * stride + p] = q[c];
}

// One momentum sum of the signs Subtract..., kept in registers over its
// terms: each point takes +0, then each term in order.
template <std::size_t L, bool... Subtract>
void fold_terms(const double* const* rows, double* to, std::size_t points) {
    const auto step = [&]<class A>(A, std::size_t p) {
        typename A::V s = A::all(0.0);
        std::size_t k = 0;
        ((s = Subtract ? s - A::load(rows[k] + p) : s + A::load(rows[k] + p), ++k), ...);
        A::store(to + p, s);
    };
    std::size_t p = 0;
    for (; p + L <= points; p += L) step(SourceLanes<L>{}, p);
    for (; p < points; ++p) step(OneLane{}, p);
}

template <std::size_t L>
void momentum_sum_rows(const double* const* rows, const std::uint8_t* subtract, std::size_t terms, double* to,
                       std::size_t points) {
    // The slots of one or two legs, the common ones, in one pass each.
    if (terms == 1) {
        if (subtract[0] != 0) fold_terms<L, true>(rows, to, points);
        else fold_terms<L, false>(rows, to, points);
        return;
    }
    if (terms == 2) {
        switch ((subtract[0] != 0 ? 2 : 0) | (subtract[1] != 0 ? 1 : 0)) {
            case 0: fold_terms<L, false, false>(rows, to, points); return;
            case 1: fold_terms<L, false, true>(rows, to, points); return;
            case 2: fold_terms<L, true, false>(rows, to, points); return;
            default: fold_terms<L, true, true>(rows, to, points); return;
        }
    }
    // Any other count: +0, then one pass a term.
    std::fill_n(to, points, 0.0);
    for (std::size_t k = 0; k < terms; ++k) {
        const double* row = rows[k];
        const auto step = [&]<class A>(A, std::size_t p) {
            const typename A::V x = A::load(to + p), y = A::load(row + p);
            A::store(to + p, subtract[k] != 0 ? x - y : x + y);
        };
        std::size_t p = 0;
        for (; p + L <= points; p += L) step(SourceLanes<L>{}, p);
        for (; p < points; ++p) step(OneLane{}, p);
    }
}

// fold_terms for the four components of a slot, each point's components
// one after the other: every sum still starts at +0 and takes its terms in
// order.
template <std::size_t L, bool... Subtract>
void fold_slot_terms(const double* const* legs, std::size_t stride, double* const* to, std::size_t points) {
    const double* const first = legs[0];
    const double* const second = sizeof...(Subtract) > 1 ? legs[1] : legs[0];
    double* const out[4] = {to[0], to[1], to[2], to[3]};
    const auto step = [&]<class A>(A, std::size_t p) {
#pragma GCC unroll 4
        for (std::size_t c = 0; c < 4; ++c) {
            const double* const rows[2] = {first + c * stride, second + c * stride};
            typename A::V s = A::all(0.0);
            std::size_t k = 0;
            ((s = Subtract ? s - A::load(rows[k] + p) : s + A::load(rows[k] + p), ++k), ...);
            A::store(out[c] + p, s);
        }
    };
    std::size_t p = 0;
    for (; p + L <= points; p += L) step(SourceLanes<L>{}, p);
    for (; p < points; ++p) step(OneLane{}, p);
}

template <std::size_t L>
bool slot_sum_rows(const double* const* legs, std::size_t stride, const std::uint8_t* subtract, std::size_t terms,
                   double* const* to, std::size_t points) {
    if (terms == 1) {
        if (subtract[0] != 0) fold_slot_terms<L, true>(legs, stride, to, points);
        else fold_slot_terms<L, false>(legs, stride, to, points);
        return true;
    }
    if (terms != 2) return false;
    switch ((subtract[0] != 0 ? 2 : 0) | (subtract[1] != 0 ? 1 : 0)) {
        case 0: fold_slot_terms<L, false, false>(legs, stride, to, points); break;
        case 1: fold_slot_terms<L, false, true>(legs, stride, to, points); break;
        case 2: fold_slot_terms<L, true, false>(legs, stride, to, points); break;
        default: fold_slot_terms<L, true, true>(legs, stride, to, points); break;
    }
    return true;
}

template <std::size_t L>
constexpr SourceRowKernels make_source_row_kernels(const char* name) {
    return SourceRowKernels{name,
                            &fill_source_rows<L>,
                            &fill_split_source_rows<L>,
                            &fill_split_pair_rows<L>,
                            &leg_rows_of<L>,
                            &momentum_sum_rows<L>,
                            &slot_sum_rows<L>};
}

}  // namespace
}  // namespace corvesta::engine
