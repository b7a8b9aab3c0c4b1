// The external-source domain of a program and its topology-replay targets:
// each target's source permutation, momentum signs, exact phase and the map
// carrying every resolved helicity onto the one its relabelled source states
// form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/direct_lowering/exact_factor_table.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "core/recurrence/program/recurrence_program.hpp"

namespace corvesta::recurrence {

[[nodiscard]] Result<std::uint32_t> source_current_slot(const ProgramCurrent& current);
[[nodiscard]] Result<std::uint32_t> external_source_domain_size(std::span<const ProgramCurrent> currents);

struct LoweredReplayTargets {
    std::vector<ReplayTarget> targets;
    std::vector<std::uint32_t> source_permutations;
    std::vector<std::int32_t> momentum_signs;
    std::vector<std::uint32_t> helicity_map;
};

[[nodiscard]] Result<LoweredReplayTargets> lower_replay_targets(
    const RecurrenceProgram& program, const ExactFactorTable& factors,
    std::span<const std::optional<std::uint32_t>> per_sector_domains);

}  // namespace corvesta::recurrence
