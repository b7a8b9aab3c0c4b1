// Closure component-factor blocks (each distinct block of closure-template
// coefficients stored once, as a contiguous run of the exact-factor table)
// and the amplitude destinations, each owning one contiguous run of the
// final closure rows.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/direct_lowering/exact_factor_table.hpp"
#include "core/recurrence/direct_lowering/lowered_rows.hpp"
#include "core/recurrence/program/recurrence_program.hpp"

namespace corvesta::recurrence {

struct ComponentFactorBlockOrder {
    bool operator()(const std::vector<ExactComplexRational>& a,
                    const std::vector<ExactComplexRational>& b) const noexcept;
};
using ComponentFactorBlockIndex =
    std::map<std::vector<ExactComplexRational>, std::pair<std::uint32_t, std::uint16_t>, ComponentFactorBlockOrder>;

[[nodiscard]] Result<std::pair<std::uint32_t, std::uint16_t>> intern_component_factor_block(
    std::span<const ExactComplexRational> block, std::vector<ExactComplexRational>& factors,
    ComponentFactorBlockIndex& index);

[[nodiscard]] Result<std::vector<corvesta::AmplitudeDestination>> lower_amplitude_destinations(
    std::span<const recurrence::AmplitudeDestination> destinations, std::span<const LoweredClosureRow> closures,
    std::span<const std::uint32_t> selector_domains);

}  // namespace corvesta::recurrence
