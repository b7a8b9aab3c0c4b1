/*
 * Turns external momenta into the inputs of a generic evaluation plan: signed momentum sums
 * written as complex components, and the wave function of a single external source. Both momentum
 * fills share fill_slots and differ only in how a leg is fetched. A source record is resolved
 * first, flattened into a descriptor and then evaluated; evaluate_generic_source_at flips the
 * momentum if asked, runs the kernel for the kind and applies the phase last. Nothing is kept
 * between calls: results go to the caller's destination and failures come back as a Status.
 */
#include "core/engine/vocabulary/sources.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/engine/helicity_lane/materialization.hpp"
#include "core/foundations/checked.hpp"
#include "core/wavefunctions/wavefunctions.hpp"

namespace corvesta::engine {
namespace {

namespace wf = corvesta::wavefunctions;

// leg_at is called with a zero-based index below `available` and returns an optional, so a plain
// list and a point view can share this loop. A slot is written only after all its labels have
// resolved, so the failing slot leaves its own components untouched.
template <class LegAt>
Status fill_slots(std::span<const GenericMomentumSlot> slots, std::uint64_t base, std::uint64_t leg_limit,
                  std::span<const std::uint8_t> negate_flags, std::span<ComplexValue> destination,
                  std::uint64_t available, LegAt&& leg_at) {
    // The flags are indexed by the same i as the legs, so the shorter of the two limits bounds
    // every label.
    const std::uint64_t known = std::min<std::uint64_t>(leg_limit, negate_flags.size());
    for (const auto& slot : slots) {
        // stop < start is ruled out before the subtraction, which would otherwise wrap. With base
        // 4 and the range [8, 12) the writes go to 12..15 and end is 16, so a destination of 15
        // entries is refused.
        const auto end = checked_add(base, slot.component_stop);
        if (slot.component_stop < slot.component_start || slot.component_stop - slot.component_start != 4 || !end ||
            *end > destination.size())
            return fail_invalid_argument(
                fmt::format("generic momentum slot {} has an invalid component range", slot.momentum_slot_id));
        // A slot without labels stays at zero, and a label listed twice counts twice.
        FourMomentum sum{0.0, 0.0, 0.0, 0.0};
        for (const std::uint64_t label : slot.external_labels) {
            if (label == 0) return fail_invalid_argument("generic momentum labels are one-based");
            const std::uint64_t i = label - 1;
            if (i >= known)
                return fail_invalid_argument(fmt::format("generic momentum slot {} refers to unknown external label {}",
                                                         slot.momentum_slot_id, label));
            const std::optional<FourMomentum> leg = i < available ? leg_at(i) : std::nullopt;
            if (!leg)
                return fail_invalid_argument(fmt::format("generic momentum slot {} refers to absent external label {}",
                                                         slot.momentum_slot_id, label));
            const FourMomentum& p = *leg;
            // Labels 1 and 2 with flags {1, 0} give p2 - p1, the energy included.
            for (int k = 0; k < 4; ++k) sum[k] = negate_flags[i] != 0 ? sum[k] - p[k] : sum[k] + p[k];
        }
        for (int k = 0; k < 4; ++k) destination[base + slot.component_start + k] = ComplexValue(sum[k], 0.0);
    }
    return {};
}

// max(x, 0) as the wave-function kernels take it: a NaN operand gives the
// other one, so an undefined energy sum yields 0 rather than poisoning the
// spinor (the rule then equals the Weyl kernel for every input).
double max_with_zero(double x) noexcept { return std::isnan(x) || x < 0.0 ? 0.0 : x; }

// (a + ib)(c + id) = (ac - bd) + i(ad + bc), unfused and without the
// infinity recovery that the library's complex product adds to a NaN result.
ComplexValue multiply(ComplexValue x, ComplexValue y) noexcept {
    const double a = x.real(), b = x.imag(), c = y.real(), d = y.imag();
    return ComplexValue(a * c - b * d, a * d + b * c);
}

// Massless two-component fermion of orientation 0. The light-cone sum
// E + pz (and -(E + pz) for E <= 0) is taken as pT² / (E - pz) where it
// would cancel, exactly as the Weyl kernel takes it, so that the rule keeps
// its digits close to the axis and still equals the kernel bit for bit.
void weyl_rule_r(const FourMomentum& p, double h, std::int32_t chirality, std::span<ComplexValue> out) {
    const double e = p[0], px = p[1], py = p[2], pz = p[3];
    const bool onaxis = px == 0.0 && py == 0.0;
    const double pt2 = px * px + py * py;
    ComplexValue s_value, a;
    bool upper = false, lower = false;
    if (e > 0.0) {
        // For a massless leg (E + pz)(E - pz) = pT², so both forms agree, but the plain sum loses
        // digits when pz is close to -E. For p = (5, 3, 0, -4) the quotient is 9 / 9 = 1, the same
        // as 5 - 4.
        double s = std::sqrt(max_with_zero(pz < 0.0 ? pt2 / (e - pz) : pz + e));
        if (onaxis && pz < 0.0) s = 0.0;
        // With s = 0 there is nothing to divide by, and this component carries the whole norm,
        // sqrt(2E). In the example above s = 1 and |a| = 3, and 1 + 9 is again 2E.
        a = s != 0.0 ? ComplexValue((px * h) / s, (-py) / s) : ComplexValue(std::sqrt(e * 2.0) * (-h), 0.0);
        s_value = ComplexValue(s, 0.0);
        // For positive energy the spinor is non-zero only where helicity and chirality agree; the
        // branch for E <= 0 asks for opposite signs.
        upper = h == 1.0 && chirality == 1;
        lower = h == -1.0 && chirality == -1;
    } else {
        double s = 0.0;
        // This value stands for r = 0 and is replaced below only when r allows the division.
        a = ComplexValue(std::sqrt(std::abs(e) * 2.0) * (-h), 0.0);
        if (!(onaxis && pz > 0.0)) {
            // For p = (-5, 3, 0, 4) the quotient is 9 / 9 = 1, and -(pz + E) is 1 as well; s then
            // takes the negative root, -1.
            const double r = max_with_zero(pz > 0.0 ? pt2 / (pz - e) : -(pz + e));
            s = -std::sqrt(r);
            if (r != 0.0) a = ComplexValue((px * h) / s, py / s);
        }
        s_value = ComplexValue(s, 0.0);
        upper = chirality == 1 && h == -1.0;
        lower = chirality == -1 && h == 1.0;
    }
    // Chirality decides which slot holds s and which holds a. A state that fits neither case gets
    // a zero spinor, not an error.
    if (upper) {
        out[0] = s_value;
        out[1] = a;
    } else if (lower) {
        out[0] = a;
        out[1] = s_value;
    } else {
        out[0] = out[1] = ComplexValue(0.0, 0.0);
    }
}

// Massless vector.
void vector_rule_v(const FourMomentum& p, double h, std::span<ComplexValue> out) {
    // The result has unit norm and is transverse to p: for p = (5, 3, 0, 4) and h = 1 it is (0,
    // -0.8c, ic, 0.6c), where 3 · (-0.8) + 4 · 0.6 = 0 and c²(0.64 + 1 + 0.36) = 1.
    constexpr double c = 0.7071067811865476;
    const double e = p[0], px = p[1], py = p[2], pz = p[3];
    const double u = py * py + px * px;
    const double pt = std::sqrt(u);
    double b, x, y0 = 0.0, y1 = 0.0, w;
    if (e > 0.0) {
        b = (pt * h) / e;
        if (u != 0.0) {
            const double q = ((pz / (e * pt)) * c) * h;
            x = (-px) * q;
            w = (px / pt) * c;
            y0 = c * ((-py) / pt);
            y1 = (-py) * q;
        } else {
            // On the axis pT is zero, so the divisions by it are skipped and the sign of pz alone
            // picks the direction; signbit counts -0.0 as negative.
            x = h * (-c);
            w = std::signbit(pz) ? -c : c;
        }
    } else {
        // These formulas are those of the first branch with p and h both negated, term by term, so
        // a change to one branch has to be mirrored in the other.
        b = (pt * (-h)) / (-e);
        if (u != 0.0) {
            const double q = (((-pz) / ((-e) * pt)) * c) * (-h);
            x = px * q;
            w = ((-px) / pt) * c;
            y0 = (py / pt) * c;
            y1 = q * py;
        } else {
            x = (-h) * (-c);
            w = std::signbit(pz) ? c : -c;
        }
    }
    out[0] = ComplexValue(0.0, 0.0);
    out[1] = ComplexValue(x, y0);
    out[2] = ComplexValue(y1, w);
    out[3] = ComplexValue(b * c, 0.0);
}

}  // namespace

// The default covers Dirac fermions and both vector kinds. The count is compared with the
// destination before a kernel runs, so it has to match what the kernels write.
std::size_t generic_source_component_count(GenericSourceKind kind) noexcept {
    switch (kind) {
        case GenericSourceKind::Scalar: return 1;
        case GenericSourceKind::MasslessWeylFermion: return 2;
        case GenericSourceKind::Spin2Tensor: return 16;
        default: return 4;
    }
}

// legs.size() is passed as the availability limit, which keeps legs[i] in range inside the
// callback.
Status fill_generic_momentum_slots(std::span<const GenericMomentumSlot> slots, std::uint64_t base,
                                   std::uint64_t leg_limit, std::span<const std::uint8_t> negate_flags,
                                   std::span<ComplexValue> destination, std::span<const FourMomentum> legs) {
    return fill_slots(slots, base, leg_limit, negate_flags, destination, legs.size(),
                      [&](std::uint64_t i) { return std::optional<FourMomentum>(legs[i]); });
}

Status fill_generic_momentum_slots_from_view(std::span<const GenericMomentumSlot> slots, std::uint64_t base,
                                             std::uint64_t leg_limit, std::span<const std::uint8_t> negate_flags,
                                             std::span<ComplexValue> destination, const MomentumPointView& view) {
    return fill_slots(slots, base, leg_limit, negate_flags, destination, view.leg_count(),
                      [&](std::uint64_t i) { return view.leg(i); });
}

Status evaluate_generic_source_at(const GenericSourceDescriptor& d, FourMomentum p,
                                  std::span<ComplexValue> destination) {
    const std::size_t count = generic_source_component_count(d.kind);
    // The match has to be exact because the rules index the span and first<N>() needs N entries.
    if (destination.size() != count)
        return fail_integrity(fmt::format("generic source {} destination holds {} components, expected {}", d.source_id,
                                          destination.size(), count));
    // p is a by-value copy, so the caller's leg keeps its sign. The energy flips too, which sends
    // a positive-energy leg through the E <= 0 branches of the rules above.
    if (d.negate_momentum)
        for (double& v : p) v = -v;
    const double h = static_cast<double>(d.helicity);
    switch (d.kind) {
        case GenericSourceKind::Scalar: destination[0] = ComplexValue(1.0, 0.0); break;
        case GenericSourceKind::MasslessWeylFermion:
            if (d.orientation == orientation_code(ParticleOrientation::Antiparticle))
                wf::weyl_antiparticle_spinor(p, d.helicity, d.chirality, destination.first<2>());
            else weyl_rule_r(p, h, d.chirality, destination);
            break;
        case GenericSourceKind::DiracFermion:
            if (d.orientation == orientation_code(ParticleOrientation::Antiparticle))
                wf::dirac_antiparticle_spinor(p, d.helicity, d.mass, destination.first<4>());
            else wf::dirac_particle_spinor(p, d.helicity, d.mass, destination.first<4>());
            break;
        case GenericSourceKind::MasslessVector: vector_rule_v(p, h, destination); break;
        case GenericSourceKind::MassiveVector:
            wf::massive_vector_polarization(p, d.helicity, d.mass, destination.first<4>());
            break;
        case GenericSourceKind::Spin2Tensor:
            CORVESTA_TRY(wf::spin2_polarization_tensor(p, d.helicity, d.mass, destination.first<16>()));
            break;
    }
    // A unit phase is skipped so that the kernel's values pass through bit for bit; the product
    // with 1 + 0i could change the sign of a zero or turn an infinite component into NaN.
    if (!(d.phase.real() == 1.0 && d.phase.imag() == 0.0))
        for (auto& v : destination) v = multiply(v, d.phase);
    return {};
}

GenericSourceDescriptor generic_source_descriptor(const helicity_lane::ResolvedExternalSource& resolved) {
    // The two kind tables share their numbering.
    static_assert(static_cast<int>(GenericSourceKind::Spin2Tensor) ==
                  static_cast<int>(helicity_lane::ExternalSourceForm::Spin2));
    // resolved.source and resolved.state are dereferenced here and must not be null. Everything
    // taken from them is copied by value, so the descriptor does not depend on their lifetime
    // afterwards.
    const generic_plan::GenericSourceRecordManifest& source = *resolved.source;
    const generic_plan::GenericCrossingIrManifest& crossing = source.applied_crossing;
    GenericSourceDescriptor d;
    // The cast carries the number over unchanged, so a kind added or moved in one enum needs the
    // same number in the other.
    d.kind = static_cast<GenericSourceKind>(resolved.form);
    d.orientation = resolved.antiparticle ? orientation_code(ParticleOrientation::Antiparticle)
                                          : orientation_code(ParticleOrientation::Particle);
    d.mass = resolved.mass;
    d.source_id = source.source_id;
    d.leg_label = source.leg_label;
    d.negate_momentum = crossing.momentum_transform == generic_plan::GenericMomentumTransform::NegateFourMomentum;
    d.phase = ComplexValue(crossing.phase[0], crossing.phase[1]);
    d.helicity = resolved.state->helicity;
    d.chirality = resolved.state->chirality;
    d.leg_index = resolved.leg;
    return d;
}

Status fill_generic_source_rows(const generic_plan::GenericSourceRecordManifest& source, std::uint64_t leg_count,
                                const physics::SourceMassTable& masses, const MomentumPointView& view,
                                std::span<ComplexValue> destination) {
    // This list is handed to generic_source_view as storage and stays in scope for as long as the
    // record is used.
    std::vector<physics::GenericSourceState> states;
    const physics::GenericSourceView record = helicity_lane::generic_source_view(source, states);
    const physics::GenericSourceState state = CORVESTA_TRY(physics::resolve_generic_source_default_state(record));
    const helicity_lane::ResolvedExternalSource resolved = CORVESTA_TRY(
        helicity_lane::resolve_generic_external_source(source, state, leg_count, masses, destination.size()));
    return evaluate_generic_source_wavefunction(generic_source_descriptor(resolved), view, destination);
}

Status fill_generic_source_row(const generic_plan::GenericSourceRecordManifest& source,
                               const physics::GenericSourceState& state, std::uint64_t leg_count,
                               const physics::SourceMassTable& masses, std::span<const FourMomentum> legs,
                               std::span<ComplexValue> destination) {
    const helicity_lane::ResolvedExternalSource resolved = CORVESTA_TRY(
        helicity_lane::resolve_generic_external_source(source, state, leg_count, masses, destination.size()));
    const GenericSourceDescriptor d = generic_source_descriptor(resolved);
    // The list has no checked access of its own, so the index is tested before legs is read.
    if (d.leg_index >= legs.size())
        return fail_invalid_argument(
            fmt::format("generic source {} refers to absent external label {}", d.source_id, d.leg_label));
    return evaluate_generic_source_at(d, legs[d.leg_index], destination);
}

Status evaluate_generic_source_wavefunction(const GenericSourceDescriptor& d, const MomentumPointView& view,
                                            std::span<ComplexValue> destination) {
    const auto leg = view.leg(d.leg_index);
    if (!leg)
        return fail_invalid_argument(
            fmt::format("generic source {} refers to absent external label {}", d.source_id, d.leg_label));
    return evaluate_generic_source_at(d, *leg, destination);
}

}  // namespace corvesta::engine
