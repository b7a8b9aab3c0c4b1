/*
 * Fills the source components of a Direct-Arena view, for n points at a time, from wavefunctions
 * evaluated on the view's momenta. The evaluator first checks the view's shape, then all source
 * rows, and only then starts writing. For each row and point it builds the wavefunction in a small
 * complex buffer and writes the row's projections of it to the current arrays. Massless particle
 * Weyl spinors and massless vectors use the closed forms here; the other fermion, vector and
 * spin-2 cases go to the wavefunctions library.
 */
#include "core/recurrence/direct_backend/cold_bound_sources.hpp"

#include <array>
#include <cmath>
#include <complex>
#include <span>
#include <string>

#include "core/foundations/checked.hpp"
#include "core/foundations/particle_orientation.hpp"
#include "core/foundations/source_spin.hpp"
#include "core/wavefunctions/wavefunctions.hpp"

namespace corvesta::recurrence::direct_backend {
namespace intr = direct_arena::intrinsics;
namespace wf = wavefunctions;
// Used for shape and orientation refusals; a failed spin-2 evaluation is reported through
// fail_evaluation instead.
CorvestaError cold_bound_union_source_error(std::string_view text) {
    return CorvestaError::integrity("cold-bound recurrence union source: " + std::string(text));
}

// Writes two complex components as (re, im, re, im). For p = (5, 3, 0, 4) and h = c = 1, s =
// sqrt(9) = 3 and xr = 3 / 3 = 1, giving (3, 0, 1, 0). For negative energy the result is minus the
// one for the reversed momentum and opposite helicity, with the same chirality.
void cold_bound_massless_weyl(const double (&p)[4], std::int32_t h, std::int32_t c, double (&out)[4]) noexcept {
    const double E = p[0], px = p[1], py = p[2], pz = p[3];
    const double hd = static_cast<double>(h);
    double s = 0.0;
    double xr = 0.0;
    double xi = 0.0;
    bool upper = false;
    bool lower = false;
    if (E > 0) {
        // Along -z the exact sum E + pz is 0, but rounding can leave a tiny residue; dividing px =
        // 0 by its root would then lose the large component. Forcing s to 0 selects the sqrt(2E)
        // form. The max keeps a slightly negative sum from producing NaN.
        s = (px == 0.0 && py == 0.0 && pz < 0.0) ? 0.0 : std::sqrt(std::max(E + pz, 0.0));
        if (s != 0.0) {
            xr = (hd * px) / s;
            xi = (-py) / s;
        } else {
            xr = -hd * std::sqrt(2.0 * E);
        }
        upper = h == 1 && c == 1;
        lower = h == -1 && c == -1;
    } else {
        // Same treatment with the signs turned round: for negative energy the degenerate direction
        // is +z, where -(E + pz) vanishes.
        double t = std::max(-(E + pz), 0.0);
        if (px == 0.0 && py == 0.0 && pz > 0.0) {
            t = 0.0;
            s = 0.0;
        } else {
            s = -std::sqrt(t);
        }
        if (t != 0.0) {
            xr = (hd * px) / s;
            xi = py / s;
        } else {
            xr = -hd * std::sqrt(2.0 * std::fabs(E));
        }
        upper = h == -1 && c == 1;
        lower = h == 1 && c == -1;
    }
    if (upper) {
        out[0] = s, out[1] = 0.0, out[2] = xr, out[3] = xi;
    } else if (lower) {
        out[0] = xr, out[1] = xi, out[2] = s, out[3] = 0.0;
    } else {
        // A helicity and chirality pair that matches neither case gives a zero spinor, not an
        // error.
        out[0] = out[1] = out[2] = out[3] = 0.0;
    }
}

// Writes four complex components as (re, im) pairs, time first. Negative energy is handled by
// reversing the momentum and the helicity. The time part is 0 and the space part is orthogonal to
// the momentum: for p = (5, 3, 0, 4), h = 1, the real parts of x and z are -0.8r and 0.6r, and
// -0.8 * 3 + 0.6 * 4 = 0.
void cold_bound_massless_vector(const double (&p)[4], std::int32_t h, double (&out)[8]) noexcept {
    constexpr double r = 0.7071067811865476;
    const bool keep = p[0] > 0;
    const double e = keep ? p[0] : -p[0];
    const double x = keep ? p[1] : -p[1];
    const double y = keep ? p[2] : -p[2];
    const double z = keep ? p[3] : -p[3];
    const double k = static_cast<double>(keep ? h : -h);
    const double pt = std::sqrt(x * x + y * y);
    out[0] = 0.0;
    out[1] = 0.0;
    if (pt != 0.0) {
        const double u = ((z / (e * pt)) * r) * k;
        out[2] = (-x) * u;
        out[3] = (-y / pt) * r;
        out[4] = (-y) * u;
        out[5] = (x / pt) * r;
    } else {
        // On the z axis pt is 0 and the formulas above would divide by it, so fixed x and y
        // directions are used; copysign carries the direction of z into the y part.
        out[2] = -k * r;
        out[3] = 0.0;
        out[4] = 0.0;
        out[5] = std::copysign(r, z);
    }
    out[6] = ((pt * k) / e) * r;
    out[7] = 0.0;
}

// The pitch is the distance between components in the arrays and n is how many points are used, so
// points from n up to the pitch are left untouched. An error raised while evaluating leaves values
// already written in place.
Status evaluate_cold_bound_union_sources(const ColdBoundUnionSourceEvaluator& ev, const intr::DirectArenaView& v,
                                         std::uint32_t n) {
    const std::uint64_t p = v.pitch;
    // The expected length is computed with an overflow check, since a wrapped product could agree
    // with a buffer that is too short.
    const auto momentum_len = checked_mul(static_cast<std::uint64_t>(ev.momentum_form_count) * 4, p);
    if (!momentum_len) return fail(cold_bound_union_source_error("momentum arena shape overflows u64"));
    const std::uint64_t mlen = *momentum_len;
    if (n < 1 || n > p || v.current_real == nullptr || v.current_imag == nullptr ||
        v.current_len != p * ev.current_component_count || v.momentum == nullptr || v.momentum_pitch != p ||
        v.momentum_components != 4 || v.momentum_count != ev.momentum_form_count || v.momentum_len != mlen ||
        v.parameter_count != ev.parameter_count || (ev.parameter_count != 0 && v.parameter_real == nullptr))
        return fail(cold_bound_union_source_error("warm Direct-Arena views disagree with the cold-bound shape"));
    // The family check builds these tables in range; they are proven again
    // here, once per call, so no table can steer a read or write outside
    // the view.
    for (const ColdBoundSourceRow& row : ev.source_rows) {
        // The count is compared with the space left, not added to the start, so large values
        // cannot wrap. With 10 projections and a start of 8, at most 2 fit; the first test keeps
        // the subtraction from going below zero.
        const bool projections_fit = row.first_projection <= ev.projections.size() &&
                                     row.projection_count <= ev.projections.size() - row.first_projection;
        const std::optional<SourceSpinClass> spin = source_spin_class(row.kind);
        bool fits = spin && projections_fit && row.momentum_form < ev.momentum_form_count &&
                    (row.has_mass != 1 || row.mass_parameter < ev.parameter_count) &&
                    row.first_component <= ev.current_component_count &&
                    row.projection_count <= ev.current_component_count - row.first_component;
        // Testing `fits` first matters: it ensures the projection range is valid and `spin` holds
        // a value before either is used in the body.
        for (std::uint32_t j = 0; fits && j < row.projection_count; ++j) {
            const std::uint32_t c = ev.projections[row.first_projection + j].component;
            fits = c == intr::kNoRowIndex || c < source_component_count(*spin);
        }
        if (!fits) return fail(cold_bound_union_source_error("source rows do not fit the cold-bound shape"));
    }
    for (const ColdBoundSourceRow& row : ev.source_rows) {
        const SourceSpinClass spin = *source_spin_class(row.kind);  // checked above
        for (std::uint32_t q = 0; q < n; ++q) {
            const double m = row.has_mass == 1 ? v.parameter_real[row.mass_parameter] : 0.0;
            // Momentum is laid out by form, then component, then point. With pitch 8, form 2 and q
            // = 3 the base is 4 * 2 * 8 + 3 = 67, and the four components sit at 67, 75, 83 and
            // 91.
            const std::uint64_t base = 4ull * row.momentum_form * p + q;
            const double mom[4] = {v.momentum[base], v.momentum[base + p], v.momentum[base + 2 * p],
                                   v.momentum[base + 3 * p]};
            const wf::FourMomentum fm{mom[0], mom[1], mom[2], mom[3]};
            // Cleared for each point, so entries that a spin class does not write read as zero.
            std::array<std::complex<double>, 16> w{};
            switch (spin) {
                case SourceSpinClass::Scalar: w[0] = {1.0, 0.0}; break;
                case SourceSpinClass::TwoComponentFermion:
                    if (row.orientation == orientation_code(ParticleOrientation::Particle)) {
                        double s[4];
                        cold_bound_massless_weyl(mom, row.helicity, row.chirality, s);
                        w[0] = {s[0], s[1]};
                        w[1] = {s[2], s[3]};
                    } else if (row.orientation == orientation_code(ParticleOrientation::Antiparticle)) {
                        wf::weyl_antiparticle_spinor(fm, row.helicity, row.chirality,
                                                     std::span<std::complex<double>, 2>(w.data(), 2));
                    } else {
                        return fail(cold_bound_union_source_error("Weyl source has self-conjugate orientation"));
                    }
                    break;
                case SourceSpinClass::FourComponentFermion:
                    if (row.orientation == orientation_code(ParticleOrientation::Particle))
                        wf::dirac_particle_spinor(fm, row.helicity, m, std::span<std::complex<double>, 4>(w.data(), 4));
                    else if (row.orientation == orientation_code(ParticleOrientation::Antiparticle))
                        wf::dirac_antiparticle_spinor(fm, row.helicity, m,
                                                      std::span<std::complex<double>, 4>(w.data(), 4));
                    else return fail(cold_bound_union_source_error("Dirac source has self-conjugate orientation"));
                    break;
                case SourceSpinClass::Vector:
                    // The mass value decides, not has_mass: a row with a mass parameter equal to 0
                    // takes the massless form.
                    if (m != 0.0) {  // NaN is not zero
                        wf::massive_vector_polarization(fm, row.helicity, m,
                                                        std::span<std::complex<double>, 4>(w.data(), 4));
                    } else {
                        double e[8];
                        cold_bound_massless_vector(mom, row.helicity, e);
                        for (int k = 0; k < 4; ++k) w[k] = {e[2 * k], e[2 * k + 1]};
                    }
                    break;
                case SourceSpinClass::Spin2:
                    if (!wf::spin2_polarization_tensor(fm, row.helicity, m,
                                                       std::span<std::complex<double>, 16>(w.data(), 16)))
                        return fail_evaluation("cold-bound recurrence spin-2 source evaluation failed");
            }
            for (std::uint32_t j = 0; j < row.projection_count; ++j) {
                const ColdBoundSourceProjection& pr = ev.projections[row.first_projection + j];
                double re = 0.0;
                double im = 0.0;
                // A projection without a component still writes zero, so its slot does not keep a
                // value from an earlier call.
                if (pr.component != intr::kNoRowIndex) {
                    // Complex product (a + ib)(c + id): a coefficient of i applied to 2 + 3i gives
                    // -3 + 2i.
                    const double a = pr.coefficient_real, b = pr.coefficient_imag;
                    const double c = w[pr.component].real(), d = w[pr.component].imag();
                    re = a * c - b * d;
                    im = a * d + b * c;
                }
                // The cast makes the sum and product 64-bit. With pitch 8, first component 5, j =
                // 1 and q = 3 the index is 6 * 8 + 3 = 51. Values are assigned, not added, so if
                // two rows cover the same component the later one wins.
                const std::uint64_t at = (static_cast<std::uint64_t>(row.first_component) + j) * p + q;
                v.current_real[at] = re;
                v.current_imag[at] = im;
            }
        }
    }
    return {};
}

}  // namespace corvesta::recurrence::direct_backend
