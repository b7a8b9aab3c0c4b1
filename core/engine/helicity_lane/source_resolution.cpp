/*
 * Turns one generic source record into what the wave-function computation needs: a form, a
 * zero-based leg, and a mass or an antiparticle flag where the form uses them. The cheap checks on
 * the record come first, then a switch over the wavefunction family. A case that accepts the
 * dimension returns from inside the switch, and one that refuses it breaks out to a single shared
 * error at the end. Nothing is kept between calls, and the result only points back at the caller's
 * record and state.
 */
#include "core/engine/helicity_lane/source_resolution.hpp"

#include <fmt/format.h>

#include "core/engine/helicity_lane/materialization.hpp"

namespace corvesta::helicity_lane {
namespace {

constexpr std::string_view kExternalWavefunction = "external-wavefunction";

// The two enumerations share their positions; a change to either breaks this.
static_assert(static_cast<int>(physics::WavefunctionFamily::Auxiliary) ==
              static_cast<int>(generic_plan::GenericWavefunctionFamily::Auxiliary));
static_assert(static_cast<int>(physics::WavefunctionFamily::Spin2) ==
              static_cast<int>(generic_plan::GenericWavefunctionFamily::Spin2));

}  // namespace

Result<ResolvedExternalSource> resolve_generic_external_source(const generic_plan::GenericSourceRecordManifest& source,
                                                               const physics::GenericSourceState& state,
                                                               std::uint64_t leg_count,
                                                               const physics::SourceMassTable& mass_table,
                                                               std::uint64_t slot_width) {
    if (source.source_kind != kExternalWavefunction)
        return fail_invalid_argument(fmt::format("generic source kind {} is not implemented", source.source_kind));
    if (source.leg_label == 0) return fail_invalid_argument("generic source leg labels are one-based");
    // The subtraction cannot wrap because label 0 was refused above. With four legs, label 4 gives
    // leg 3 and passes, while label 5 gives leg 4 and is refused.
    const std::uint64_t leg = source.leg_label - 1;
    if (leg >= leg_count)
        return fail_invalid_argument(
            fmt::format("generic source {} refers to unknown external label {}", source.source_id, source.leg_label));
    const std::uint64_t dimension = source.source_ir.component_dimension;
    if (dimension != slot_width)
        return fail_invalid_argument(fmt::format("generic source {} expected dimension {} but slot has length {}",
                                                 source.source_id, dimension, slot_width));

    // The physics helpers read the record through its view (no declared
    // states: they read only its orientation, family and dimension).
    const physics::GenericSourceView view = generic_source_view(source);
    // Kept as a lambda so that the table is searched only by the cases that call it; scalars and
    // two-component fermions keep the default mass of 0.0.
    const auto mass = [&] {
        return physics::lookup_source_mass(mass_table, source.particle_id, source.anti_particle_id);
    };
    ResolvedExternalSource out;
    out.source = &source;
    out.state = &state;
    out.leg = leg;
    using Family = generic_plan::GenericWavefunctionFamily;
    switch (source.source_ir.wavefunction_family) {
        case Family::Scalar:
            if (dimension != 1) break;
            out.form = ExternalSourceForm::Scalar;
            return out;
        case Family::Fermion:
            if (dimension != 2 && dimension != 4) break;
            // A self-conjugate fermion fails here and its error is returned unchanged, so no form
            // is set for it.
            out.antiparticle = CORVESTA_TRY(physics::fermion_source_is_antiparticle(view));
            if (dimension == 2) {
                out.form = ExternalSourceForm::TwoComponentFermion;
            } else {
                out.form = ExternalSourceForm::FourComponentFermion;
                out.mass = mass();
            }
            return out;
        case Family::Vector:
            if (dimension != 4) break;
            out.mass = mass();
            // NaN compares unequal, so a mass that is not a number is massive.
            out.form = out.mass == 0.0 ? ExternalSourceForm::MasslessVector : ExternalSourceForm::MassiveVector;
            return out;
        case Family::Spin2:
            if (dimension != 16) break;
            // The mass is passed on but does not choose the form, unlike for vectors.
            out.mass = mass();
            out.form = ExternalSourceForm::Spin2;
            return out;
        case Family::Ghost:
        // These families have no form, so they are refused whatever their dimension.
        case Family::Auxiliary: break;
    }
    return fail(physics::unimplemented_generic_source_kind_error(view));
}

}  // namespace corvesta::helicity_lane
