#include "core/engine/helicity_lane/source_resolution.hpp"

#include <fmt/format.h>

namespace corvesta::helicity_lane {
namespace {

constexpr std::string_view kExternalWavefunction = "external-wavefunction";

// The physics helpers read a source through this view; only the members
// they use are filled (the declared states are not needed here).
physics::GenericSourceView physics_view(const generic_plan::GenericSourceRecordManifest& source) {
    physics::GenericSourceView view;
    view.source_id = source.source_id;
    view.particle_id = source.particle_id;
    view.antiparticle_id = source.anti_particle_id;
    view.orientation = static_cast<physics::GenericSourceOrientation>(source.source_orientation);
    view.wavefunction_family = static_cast<physics::WavefunctionFamily>(source.source_ir.wavefunction_family);
    view.component_dimension = source.source_ir.component_dimension;
    return view;
}

// The two enumerations share their positions; a change to either breaks this.
static_assert(static_cast<int>(physics::GenericSourceOrientation::SelfConjugate) ==
              static_cast<int>(generic_plan::GenericParticleOrientation::SelfConjugate));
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
        return fail(CorvestaError::invalid_argument(
            fmt::format("generic source kind {} is not implemented", source.source_kind)));
    if (source.leg_label == 0)
        return fail(CorvestaError::invalid_argument("generic source leg labels are one-based"));
    const std::uint64_t leg = source.leg_label - 1;
    if (leg >= leg_count)
        return fail(CorvestaError::invalid_argument(fmt::format(
            "generic source {} refers to unknown external label {}", source.source_id, source.leg_label)));
    const std::uint64_t dimension = source.source_ir.component_dimension;
    if (dimension != slot_width)
        return fail(CorvestaError::invalid_argument(fmt::format(
            "generic source {} expected dimension {} but slot has length {}", source.source_id, dimension,
            slot_width)));

    const physics::GenericSourceView view = physics_view(source);
    const auto mass = [&] { return physics::lookup_source_mass(mass_table, source.particle_id, source.anti_particle_id); };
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
            out.mass = mass();
            out.form = ExternalSourceForm::Spin2;
            return out;
        case Family::Ghost:
        case Family::Auxiliary: break;
    }
    return fail(physics::unimplemented_generic_source_kind_error(view));
}

}  // namespace corvesta::helicity_lane
