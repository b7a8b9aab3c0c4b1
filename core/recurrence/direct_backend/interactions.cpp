/*
 * Evaluates one compiled interaction for lane 0 of an arena view, in complex double arithmetic.
 * run_direct_interaction tests the view against the program's declared counts, resolves the
 * scales, then goes row by row: it reads two parent vectors, forms up to three vector parts and,
 * where wanted, a wedge, and fans them out through factors into current components. With terminal
 * rows the parts are contracted with a closing current first, so a vector output is a single
 * number. run_terminal_interaction has to come afterwards, because it reads those numbers back
 * from the current planes and adds them to the amplitudes. A failure part way through leaves
 * earlier writes in place.
 */
#include "core/recurrence/direct_backend/interactions.hpp"

#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_backend/fused_fanout.hpp"

namespace corvesta::recurrence::direct_backend {
namespace intr = direct_arena::intrinsics;
namespace {

struct Cx {
    double re = 0.0;
    double im = 0.0;
};

inline Cx mul(Cx x, Cx y) noexcept { return {x.re * y.re - x.im * y.im, x.im * y.re + x.re * y.im}; }
inline Cx add(Cx x, Cx y) noexcept { return {x.re + y.re, x.im + y.im}; }
inline Cx sub(Cx x, Cx y) noexcept { return {x.re - y.re, x.im - y.im}; }

CorvestaError outside(std::string_view what) {
    return CorvestaError::integrity(std::string("direct interaction ") + std::string(what) +
                                    " index is outside the arena");
}

// Tests that n components starting at first lie inside the program's current range. Subtracting n
// from the bound, after checking n itself, avoids the wrap that first + n could have: with 10
// components and n = 4, first may be at most 6, and a first near the u32 maximum is refused.
bool fits(std::uint32_t first, std::uint32_t n, const InteractionProgram& p) noexcept {
    return n <= p.current_components && first <= p.current_components - n;
}

// Each component owns pitch consecutive slots, so c * pitch is its lane 0. The 64-bit index keeps
// that product from wrapping at 32 bits. The caller has already bounded c.
Cx load(const intr::DirectArenaView& v, std::uint64_t c) noexcept {
    return {v.current_real[c * v.pitch], v.current_imag[c * v.pitch]};
}

// The factor index is not tested here; callers check f first.
Cx factor(const intr::DirectArenaView& v, std::uint32_t f, Cx w) noexcept {
    Cx out;
    apply_direct_factor(w.re, w.im, v.factor_real[f], v.factor_imag[f], out.re, out.im);
    return out;
}

// out^μ = X_ν T^{νμ} in the interaction grouping, times the scale s.
void contract(const Cx* t, const Cx* x, Cx s, Cx* out) noexcept {
    // The six tensor components are held in the order 01, 02, 03, 12, 13, 23. For example, t[3] is
    // the 12 entry: it enters o[1] with x[2] and, by antisymmetry, o[2] with x[1] and the opposite
    // sign. All four sums are finished before out is written, so out may share storage with x.
    const Cx o[4] = {
        add(add(mul(t[2], x[3]), mul(t[1], x[2])), mul(t[0], x[1])),
        add(add(mul(t[4], x[3]), mul(t[3], x[2])), mul(t[0], x[0])),
        add(mul(t[5], x[3]), sub(mul(t[1], x[0]), mul(t[3], x[1]))),
        sub(sub(mul(t[2], x[0]), mul(t[4], x[1])), mul(t[5], x[2])),
    };
    for (int k = 0; k < 4; ++k) out[k] = {o[k].re * s.re - s.im * o[k].im, o[k].im * s.re + s.im * o[k].re};
}

}  // namespace

// Yields the constant alone, or its complex product with a parameter from the view. A scale 2+1i
// times a parameter 3+4i gives re = 2*3 - 1*4 = 2 and im = 1*3 + 2*4 = 11. On false, re and im
// hold just the constant, so the caller must not use them.
bool resolve_interaction_scale(const intr::IntrinsicScale& scale, const intr::DirectArenaView& view, double& re,
                               double& im) noexcept {
    re = scale.real;
    im = scale.imag;
    if (scale.kind != intr::kScaleTimesParameter) return true;
    if (view.parameter_real == nullptr || view.parameter_imag == nullptr ||
        scale.parameter_index >= view.parameter_count)
        return false;
    const double pr = view.parameter_real[scale.parameter_index];
    const double pi = view.parameter_imag[scale.parameter_index];
    re = scale.real * pr - scale.imag * pi;
    im = scale.imag * pr + scale.real * pi;
    return true;
}

Status run_direct_interaction(const InteractionBundle& bundle, const intr::DirectArenaView& v,
                              const InteractionProgram& p) {
    const bool tensors = !p.tensor_outputs.empty();
    const bool terminal = !p.terminal_rows.empty();
    // The wedge context is needed only when the program has tensor outputs, so a bundle without it
    // is valid for purely vector programs.
    if (bundle.color == nullptr || bundle.tensor_vector == nullptr || (tensors && bundle.vector_wedge == nullptr))
        return fail_evaluation("direct interaction bundle has a null intrinsic context");
    if (v.current_real == nullptr || v.current_imag == nullptr || v.pitch == 0)
        return fail_evaluation("direct interaction current arena is unavailable");
    // The length must cover a full pitch per component: 10 components at pitch 8 need 80 entries.
    // Once this holds, a component that passes fits() is inside both planes.
    if (v.current_len < static_cast<std::uint64_t>(p.current_components) * v.pitch)
        return fail_evaluation("direct interaction current arena is too short");
    // Four components per momentum form, each pitch long. The product is checked because a wrapped
    // value could make a short momentum arena pass the length test below.
    const auto mlen =
        checked_mul(static_cast<std::uint64_t>(p.momentum_count) * 4, static_cast<std::uint64_t>(v.pitch));
    if (!mlen) return fail_evaluation("direct interaction momentum arena overflows");
    if (v.momentum == nullptr || v.momentum_components != 4 || v.momentum_pitch != v.pitch ||
        v.momentum_count < p.momentum_count || v.momentum_len < *mlen)
        return fail_evaluation("direct interaction momentum arena does not cover its cold program");
    if (p.parameter_count != 0 &&
        (v.parameter_real == nullptr || v.parameter_imag == nullptr || v.parameter_count < p.parameter_count))
        return fail_evaluation("direct interaction parameter catalog does not cover its cold program");
    // Null factor tables are accepted when the program declares no factors. That works because
    // every factor index is later compared with p.factor_count, and a count of zero refuses them
    // all.
    if (p.factor_count != 0 &&
        (v.factor_real == nullptr || v.factor_imag == nullptr || v.factor_count < p.factor_count))
        return fail_evaluation("direct interaction factor catalog does not cover its cold program");
    Cx sc, st, sw;
    if (!resolve_interaction_scale(*bundle.color, v, sc.re, sc.im))
        return fail_evaluation("interaction color scale is unavailable");
    if (!resolve_interaction_scale(*bundle.tensor_vector, v, st.re, st.im))
        return fail_evaluation("interaction tensor-vector scale is unavailable");
    if (tensors && !resolve_interaction_scale(*bundle.vector_wedge, v, sw.re, sw.im))
        return fail_evaluation("interaction vector-wedge scale is unavailable");
    const auto factor_ok = [&](std::uint32_t f) { return f < p.factor_count; };
    Cx closing[4];
    if (terminal) {
        // Four consecutive factors are needed, one per component of the closing current. With 10
        // factors, closure_factor may be 6 but not 7. The first comparison keeps the subtraction
        // from wrapping.
        if (!fits(p.closure_component, 4, p) || p.closure_factor > p.factor_count ||
            p.factor_count - p.closure_factor < 4)
            return fail(outside("closing current"));
        // The closing current is read and weighted once, before the row loop, so nothing a row
        // writes can change it.
        for (std::uint32_t k = 0; k < 4; ++k) {
            const Cx c = load(v, p.closure_component + k);
            const double fr = v.factor_real[p.closure_factor + k];
            const double fi = v.factor_imag[p.closure_factor + k];
            closing[k] = {c.re * fr - c.im * fi, c.im * fr + c.re * fi};
        }
    }
    for (const InteractionRow& row : p.rows) {
        const std::uint32_t* w = row.words;
        // Shape 2 means the vertex alone and shape 3 means one tensor, held in the second slot
        // (w[2]). Otherwise both slots are used. Unused slots are not range-checked, so their
        // words may hold anything.
        const std::uint32_t shape = w[1] & 0xFFu;
        const bool first_tensor = shape != kInteractionVertexAlone && shape != kInteractionOnePartner;
        const bool second_tensor = shape != kInteractionVertexAlone;
        if (!fits(w[4], 4, p) || !fits(w[5], 4, p) || (first_tensor && !fits(w[0], 6, p)) ||
            (second_tensor && !fits(w[2], 6, p)))
            return fail(outside("row current"));
        if (w[6] >= p.momentum_count || w[7] >= p.momentum_count) return fail(outside("row momentum"));
        // Both contribution_vertex calls share this row of parents and momenta: kind 4 gives the
        // three-vector vertex and kind 3 the wedge. The caller adds the scales, factors and
        // destinations itself, so the remaining fields stay zero.
        intr::ContributionRow vertex_row{w[4], w[5], w[6], w[7], 0, 0, 0, 0};
        double vr[6], vi[6];
        intr::contribution_vertex(4, v, vertex_row, 0, vr, vi);
        Cx parts[3][4];
        for (int k = 0; k < 4; ++k) parts[0][k] = {sc.re * vr[k] - sc.im * vi[k], vi[k] * sc.re + vr[k] * sc.im};
        Cx a[4], b[4];
        // Local copies of both parents keep the contractions independent of the arena once writing
        // starts.
        for (std::uint32_t k = 0; k < 4; ++k) {
            a[k] = load(v, w[4] + k);
            b[k] = load(v, w[5] + k);
        }
        const auto tensor_at = [&](std::uint32_t first, Cx* t) {
            for (std::uint32_t k = 0; k < 6; ++k) t[k] = load(v, first + k);
        };
        Cx t[6];
        // The orientation picks the parent that the tensor is contracted with: 0 takes a (from
        // w[4]), 1 takes b (from w[5]). With shape 1 and w[3] = 0, the first tensor meets b and
        // the second meets a.
        if (shape == kInteractionOnePartner) {
            tensor_at(w[2], t);
            contract(t, (w[3] & 0xFFu) != 0 ? b : a, st, parts[1]);
        } else if (first_tensor) {
            tensor_at(w[0], t);
            contract(t, (shape & 1u) != 0 ? b : a, st, parts[1]);
            tensor_at(w[2], t);
            contract(t, (w[3] & 1u) != 0 ? b : a, st, parts[2]);
        }
        const int part_count = shape == kInteractionVertexAlone ? 1 : (shape == kInteractionOnePartner ? 2 : 3);
        // D = (f1·P1 + f2·P2) + f3·P3, or ((0 + f2·P2) + f3·P3) + f1·P1 deferred.
        const auto combine = [&](const Cx* applied) {
            // The order of additions is part of the result, since floating-point sums are not
            // associative. With parts 1, 1e16 and -1e16, the direct order gives 0 because the 1 is
            // rounded away, while the deferred order gives 1. Starting from zero also turns a
            // negative zero into a positive one.
            if (!p.deferred_first_part) {
                Cx d = applied[0];
                for (int i = 1; i < part_count; ++i) d = add(d, applied[i]);
                return d;
            }
            Cx d{0.0, 0.0};
            for (int i = 1; i < part_count; ++i) d = add(d, applied[i]);
            return add(d, applied[0]);
        };
        // Every part is formed before any output of the row is written, the
        // wedge included: an output that aliases a parent never changes it.
        Cx wedge[6];
        // The wedge stays unset when it is not formed. That is harmless to the later loop: without
        // tensor outputs, a non-empty range w[10]..w[11] fails its bounds test before the wedge is
        // read.
        if (tensors && w[11] > w[10]) {
            double er[6], ei[6];
            intr::contribution_vertex(3, v, vertex_row, 0, er, ei);
            for (int k = 0; k < 6; ++k) wedge[k] = {sw.re * er[k] - ei[k] * sw.im, sw.re * ei[k] + er[k] * sw.im};
        }
        // The range is half open, so equal words mean that the row has no vector outputs.
        if (w[9] < w[8] || w[9] > p.vector_outputs.size())
            return fail_integrity("interaction output range is out of bounds");
        for (std::uint32_t o = w[8]; o < w[9]; ++o) {
            const VectorOutput& out = p.vector_outputs[o];
            const std::uint32_t fs[3] = {out.factor_vertex, out.factor_first_tensor, out.factor_second_tensor};
            // Just the factors of the parts in use are tested and applied; for a vertex alone, the
            // two tensor factors are ignored.
            for (int i = 0; i < part_count; ++i)
                if (!factor_ok(fs[i])) return fail(outside("output factor"));
            if (!fits(out.component, terminal ? 1 : 4, p)) return fail(outside("vector output"));
            // An overwriting output discards what the component held, so among outputs sharing a
            // component it has to run before those that add.
            const auto write = [&](std::uint64_t c, Cx d) {
                if (out.overwrite != 0) {
                    v.current_real[c * v.pitch] = d.re;
                    v.current_imag[c * v.pitch] = d.im;
                } else {
                    v.current_real[c * v.pitch] += d.re;
                    v.current_imag[c * v.pitch] += d.im;
                }
            };
            // Each part is reduced to one number, the sum over k of closing[k] times the part's
            // component k, before its factor is applied. The factor is thus applied once per part
            // instead of four times, and one component is written.
            if (terminal) {
                Cx applied[3];
                for (int i = 0; i < part_count; ++i) {
                    Cx s{0.0, 0.0};
                    s = add(mul(closing[0], parts[i][0]), s);
                    for (int k = 1; k < 4; ++k) s = add(s, mul(closing[k], parts[i][k]));
                    applied[i] = factor(v, fs[i], s);
                }
                write(out.component, combine(applied));
            } else {
                for (std::uint32_t k = 0; k < 4; ++k) {
                    Cx applied[3];
                    for (int i = 0; i < part_count; ++i) applied[i] = factor(v, fs[i], parts[i][k]);
                    write(static_cast<std::uint64_t>(out.component) + k, combine(applied));
                }
            }
        }
        if (w[11] < w[10] || w[11] > p.tensor_outputs.size())
            return fail_integrity("interaction tensor-output range is out of bounds");
        if (w[11] > w[10]) {
            for (std::uint32_t o = w[10]; o < w[11]; ++o) {
                const TensorOutput& out = p.tensor_outputs[o];
                if (!factor_ok(out.factor_index)) return fail(outside("tensor output factor"));
                if (!fits(out.component, 6, p)) return fail(outside("tensor output"));
                for (std::uint32_t k = 0; k < 6; ++k) {
                    const Cx d = factor(v, out.factor_index, wedge[k]);
                    const std::uint64_t at = (static_cast<std::uint64_t>(out.component) + k) * v.pitch;
                    if (out.overwrite != 0) {
                        v.current_real[at] = d.re;
                        v.current_imag[at] = d.im;
                    } else {
                        v.current_real[at] += d.re;
                        v.current_imag[at] += d.im;
                    }
                }
            }
        }
    }
    return {};
}

// Moves the numbers left in the current planes into the amplitudes. It makes its own checks of the
// view, as it is a separate call and does not rely on those of run_direct_interaction.
Status run_terminal_interaction(const intr::DirectArenaView& v, const InteractionProgram& p) {
    if (v.pitch == 0 || v.current_real == nullptr || v.current_imag == nullptr || v.amplitude_real == nullptr ||
        v.amplitude_imag == nullptr || v.factor_real == nullptr || v.factor_imag == nullptr)
        return fail_evaluation("terminal interaction closure arenas are unavailable");
    if (v.amplitude_len < static_cast<std::uint64_t>(v.pitch) * p.amplitude_components)
        return fail_evaluation("terminal interaction amplitude arena is too short");
    for (const TerminalRow& row : p.terminal_rows) {
        if (row.current_component >= p.current_components ||
            static_cast<std::uint64_t>(row.current_component) * v.pitch >= v.current_len)
            return fail(outside("terminal current"));
        if (row.amplitude_component >= p.amplitude_components) return fail(outside("terminal amplitude"));
        // The view's factor count is tested per row as well, because this function does not
        // compare it with the program's count beforehand.
        if (row.factor_index >= p.factor_count || row.factor_index >= v.factor_count)
            return fail(outside("terminal factor"));
        const Cx y = factor(v, row.factor_index, load(v, row.current_component));
        const std::uint64_t at = static_cast<std::uint64_t>(row.amplitude_component) * v.pitch;
        // Amplitudes accumulate, so several rows may feed one component; the planes must hold
        // their starting values before the call.
        v.amplitude_real[at] += y.re;
        v.amplitude_imag[at] += y.im;
    }
    return {};
}

}  // namespace corvesta::recurrence::direct_backend
