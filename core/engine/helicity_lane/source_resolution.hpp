// Resolution of a generic external source before its wave function is
// computed for a point: the source record is checked against the runtime (its
// kind, its leg, the width of the value slot it fills) and classified into one
// of the wave-function forms the source fill knows, with the particle's mass
// where the form needs one. Called per point and source by every stage run
// that fills generic sources (plain compiled-lane runs, the per-schedule runs
// of the helicity lane, the Direct-Arena input fills), so it allocates nothing.
// It depends on the plan records and the physics alone, so that the source
// fill of the engine's vocabulary (core/engine/vocabulary/sources.hpp) can
// call it.
#pragma once

#include <cstdint>

#include "core/engine/generic_plan/source_fill.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/source_state.hpp"

namespace corvesta::helicity_lane {

// The wave-function forms, by number as the source fill expects them.
enum class ExternalSourceForm : std::uint8_t {
    Scalar = 0,
    TwoComponentFermion = 1,
    FourComponentFermion = 2,
    MasslessVector = 3,
    MassiveVector = 4,
    Spin2 = 5,
};

// The result refers to the record and the state it was resolved from; both
// must outlive it.
struct ResolvedExternalSource {
    ExternalSourceForm form = ExternalSourceForm::Scalar;
    bool antiparticle = false;  // meaningful for the two fermion forms
    double mass = 0.0;          // meaningful for forms 2 to 5
    const generic_plan::GenericSourceRecordManifest* source = nullptr;
    const physics::GenericSourceState* state = nullptr;
    std::uint64_t leg = 0;  // leg_label - 1
};

// Checks, in this order, stopping at the first failure (all InvalidArgument):
// the source kind is "external-wavefunction", the leg label is one-based and
// names one of `leg_count` legs, the source IR's component dimension equals
// `slot_width`, the family and dimension name a known form, and a fermion is
// not self-conjugate. The mass is the table's value under the particle code,
// else under the antiparticle code, else 0.0; a vector with a mass that is
// not exactly 0.0 (NaN included) is massive.
[[nodiscard]] Result<ResolvedExternalSource> resolve_generic_external_source(
    const generic_plan::GenericSourceRecordManifest& source, const physics::GenericSourceState& state,
    std::uint64_t leg_count, const physics::SourceMassTable& mass_table, std::uint64_t slot_width);

}  // namespace corvesta::helicity_lane
