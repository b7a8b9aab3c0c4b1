/*
 * Computes an exact +1 or -1 for joining a left and a right current. One factor is the parity of
 * flagged slots that stand out of order between the two supports; the other comes from the
 * orientations when both states are singlet fermions. Both are held as booleans until the end,
 * where they are combined into one exact number. Fermion combinations the rule does not cover end
 * in an error instead of a sign.
 */
#include "core/recurrence/construct/fermion_ordering.hpp"

#include <fmt/format.h>

#include "core/foundations/color_representation.hpp"
#include "core/foundations/particle_statistics.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::recurrence {

Result<ExactComplexRational> external_fermion_ordering_sign(std::span<const FermionOrderingState> states,
                                                            std::uint32_t left_state, std::uint32_t right_state,
                                                            std::span<const std::uint32_t> left_support,
                                                            std::span<const std::uint32_t> right_support,
                                                            const FermionOrderingSourceFlags& flags) {
    // With nothing flagged the sign is +1 at once, and state indices, slots and statistics go
    // unchecked on this path.
    if (!flags.any) return ExactComplexRational::one();
    if (left_state >= states.size()) return fail_invalid_argument("fermion-ordering left current state is absent");
    if (right_state >= states.size()) return fail_invalid_argument("fermion-ordering right current state is absent");
    const auto& f = flags.flags;
    bool odd = false;
    if (right_support.empty()) {
        // An empty right side cannot create an inversion, so odd stays false and the loop only
        // range-checks the left slots.
        for (std::uint32_t s : left_support)
            if (s >= f.size()) return fail_invalid_argument("fermion-ordering source slot is absent");
    } else {
        for (std::uint32_t s : left_support) {
            if (s >= f.size()) return fail_invalid_argument("fermion-ordering source slot is absent");
            if (f[s] == 0) continue;
            // Each flagged right slot below s is one inversion; order inside one support needs no
            // count because it is already ascending. With all slots flagged, left {0, 3} and right
            // {1} give one inversion, so odd; left {1, 4} and right {2, 3} give two, so even.
            for (std::uint32_t t : right_support)
                if (t < s && t < f.size() && f[t] != 0) odd = !odd;
        }
    }
    const FermionOrderingState& l = states[left_state];
    const FermionOrderingState& r = states[right_state];
    const ParticleStatistics left = CORVESTA_TRY(checked_particle_statistics(l.statistics));
    const ParticleStatistics right = CORVESTA_TRY(checked_particle_statistics(r.statistics));
    bool flip = false;
    if (left == ParticleStatistics::Fermion && right == ParticleStatistics::Fermion) {
        const std::int32_t lr = l.color_representation, rr = r.color_representation;
        const bool l_known = is_fundamental_endpoint(lr) || lr == kColorSinglet;
        const bool r_known = is_fundamental_endpoint(rr) || rr == kColorSinglet;
        if (!l_known)
            return fail_invalid_argument(
                fmt::format("external-fermion ordering does not support fermion color representation {}", lr));
        if (!r_known)
            return fail_invalid_argument(
                fmt::format("external-fermion ordering does not support fermion color representation {}", rr));
        // Two endpoints pass this check and skip the block below, so their orientations are not
        // read and flip stays false.
        if (is_fundamental_endpoint(lr) != is_fundamental_endpoint(rr))
            return fail_invalid_argument("external-fermion ordering encountered mixed color-sign ownership");
        if (lr == kColorSinglet) {
            const ParticleOrientation lo = CORVESTA_TRY(recurrence::current_state_orientation(l.orientation));
            const ParticleOrientation ro = CORVESTA_TRY(recurrence::current_state_orientation(r.orientation));
            if (lo == ParticleOrientation::SelfConjugate || ro == ParticleOrientation::SelfConjugate)
                return fail_invalid_argument(
                    "external-fermion ordering does not support self-conjugate fermion currents");
            if (lo == ro)
                return fail_invalid_argument("external-fermion ordering requires opposite Dirac orientations");
            // Exactly one side is Particle here, so exchanging left and right reverses this
            // factor.
            flip = lo == ParticleOrientation::Particle;
        }
    }
    // Two minus signs cancel: the result is -1 only when exactly one factor is negative.
    if (odd != flip) return ExactComplexRational::checked_neg(ExactComplexRational::one());
    return ExactComplexRational::one();
}

}  // namespace corvesta::recurrence
