// The sign of joining two currents that carry external fermions: the parity
// of the permutation that sorts the flagged (colour-singlet fermion) source
// slots of left-then-right into ascending order, times the Dirac-orientation
// sign of two singlet fermion lines. A pure function: the build-time stages
// and the evaluation-time query construction must agree on it exactly.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/foundations/color_representation.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"

namespace corvesta::recurrence {

struct FermionOrderingSourceFlags {
    std::vector<std::uint8_t> flags;  // one per external source slot: 1 = colour-singlet fermion
    bool any = false;
};

// The current-state template fields the sign reads.
struct FermionOrderingState {
    std::int32_t color_representation = kColorSinglet;
    std::uint8_t orientation = 0;  // the stored code of a ParticleOrientation
    std::uint8_t statistics = 0;   // 0 boson, 1 fermion
};

// +1 or -1; see the header comment. Supports are strictly increasing slots.
[[nodiscard]] Result<ExactComplexRational> external_fermion_ordering_sign(std::span<const FermionOrderingState> states,
                                                                          std::uint32_t left_state,
                                                                          std::uint32_t right_state,
                                                                          std::span<const std::uint32_t> left_support,
                                                                          std::span<const std::uint32_t> right_support,
                                                                          const FermionOrderingSourceFlags& flags);

}  // namespace corvesta::recurrence
