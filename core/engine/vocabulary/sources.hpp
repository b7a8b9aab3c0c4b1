// Per-point fills that feed a generic evaluation plan: the generic momentum
// slots (signed sums of external momenta) and the external wave function of
// one source at one point. The slot fills and the wave-function evaluation
// are called by the generic-plan runners of the lanes once per point, so
// they do not allocate; the two source-row fills resolve the record's state
// first (building its state list) and serve one-off fills — a runner
// resolves a descriptor once and evaluates it per point.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/generic_plan/source_fill.hpp"
#include "core/engine/helicity_lane/source_resolution.hpp"
#include "core/engine/vocabulary/momentum.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/particle_orientation.hpp"
#include "core/physics/source_state.hpp"

namespace corvesta::engine {

using ComplexValue = std::complex<double>;

// A momentum slot of a generic plan: the sum of the listed one-based legs,
// written as four complex components at [component_start, component_stop).
struct GenericMomentumSlot {
    std::vector<std::uint64_t> external_labels;
    std::uint64_t momentum_slot_id = 0;
    std::uint64_t component_start = 0;
    std::uint64_t component_stop = 0;
};

enum class GenericSourceKind : std::uint8_t {
    Scalar = 0,
    MasslessWeylFermion = 1,
    DiracFermion = 2,
    MasslessVector = 3,
    MassiveVector = 4,
    Spin2Tensor = 5,
};

// The complex components each kind fills.
[[nodiscard]] std::size_t generic_source_component_count(GenericSourceKind kind) noexcept;

// A resolved external source at one spin state.
struct GenericSourceDescriptor {
    GenericSourceKind kind = GenericSourceKind::Scalar;
    std::uint8_t orientation = 0;  // the code of a ParticleOrientation: particle or antiparticle
    double mass = 0.0;
    std::uint64_t source_id = 0;
    std::uint64_t leg_label = 0;  // one-based
    bool negate_momentum = false;
    ComplexValue phase{1.0, 0.0};
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
    std::uint64_t leg_index = 0;  // leg_label - 1
};

// Slot by slot; the first failing slot ends the fill (earlier slots stay
// written). `negate_flags[i]` non-zero subtracts leg i instead of adding it.
[[nodiscard]] Status fill_generic_momentum_slots(std::span<const GenericMomentumSlot> slots, std::uint64_t base,
                                                 std::uint64_t leg_limit, std::span<const std::uint8_t> negate_flags,
                                                 std::span<ComplexValue> destination,
                                                 std::span<const FourMomentum> legs);
[[nodiscard]] Status fill_generic_momentum_slots_from_view(std::span<const GenericMomentumSlot> slots,
                                                           std::uint64_t base, std::uint64_t leg_limit,
                                                           std::span<const std::uint8_t> negate_flags,
                                                           std::span<ComplexValue> destination,
                                                           const MomentumPointView& view);

// The source's wave function at the point; `destination` holds exactly the
// kind's component count.
[[nodiscard]] Status evaluate_generic_source_wavefunction(const GenericSourceDescriptor& descriptor,
                                                          const MomentumPointView& view,
                                                          std::span<ComplexValue> destination);

// Steps after the leg is read: crossing, kernel, phase. Exposed for the
// per-state fill that receives its legs as a list.
[[nodiscard]] Status evaluate_generic_source_at(const GenericSourceDescriptor& descriptor, FourMomentum p,
                                                std::span<ComplexValue> destination);

// The descriptor of a source the helicity lane's resolution classified, at
// the state it was resolved with (crossing and phase from the record's
// applied crossing).
[[nodiscard]] GenericSourceDescriptor generic_source_descriptor(const helicity_lane::ResolvedExternalSource& resolved);

// A plan's source record at its default spin state (the first declared
// state whose crossed helicity and chirality are the record's own), resolved
// against the runtime's legs, the masses and the destination's width, and
// evaluated at the point. The errors of the default state, the resolution
// and the evaluation are returned; nothing is written on failure.
[[nodiscard]] Status fill_generic_source_rows(const generic_plan::GenericSourceRecordManifest& source,
                                              std::uint64_t leg_count, const physics::SourceMassTable& masses,
                                              const MomentumPointView& view, std::span<ComplexValue> destination);

// The same at a given spin state, the legs given as a list: InvalidArgument
// "generic source {} refers to absent external label {}" for a leg beyond
// the list.
[[nodiscard]] Status fill_generic_source_row(const generic_plan::GenericSourceRecordManifest& source,
                                             const physics::GenericSourceState& state, std::uint64_t leg_count,
                                             const physics::SourceMassTable& masses, std::span<const FourMomentum> legs,
                                             std::span<ComplexValue> destination);

}  // namespace corvesta::engine
