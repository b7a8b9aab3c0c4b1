// Per-point fills that feed a generic evaluation plan: the generic momentum
// slots (signed sums of external momenta) and the external wave function of
// one source at one point. Called by the generic-plan runners of the lanes
// once per point, so nothing here allocates.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/momentum.hpp"
#include "core/foundations/error.hpp"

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
    std::uint8_t orientation = 0;  // 0 particle, 1 antiparticle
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

}  // namespace corvesta::engine
