// The plan's current records and, for layouts other than all-flow union, the
// flattened resolved-helicity tables.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/direct_arena/layout.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_lowering/selector_domains.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "core/recurrence/program/recurrence_program.hpp"

namespace corvesta::recurrence {

struct CurrentRecordInputs {
    const direct_arena::DirectArenaLayout& arena;
    const MomentumFormTables& momentum_forms;
    std::span<const std::uint32_t> selector_domains;  // per current
    std::span<const std::uint32_t> source_rows;       // per current, kDirectAbsent when none
    std::span<const std::uint32_t> finalization_rows;  // per current, kDirectAbsent when none
};

[[nodiscard]] Result<DirectCurrent> lower_current_record(const ProgramCurrent& current,
                                                         const CurrentRecordInputs& inputs);

// The stage of a current built from `support_size` external slots.
[[nodiscard]] Result<std::uint16_t> current_stage_from_support(std::uint64_t support_size, std::uint32_t current);
// An arena use (counted from 1) as a direct stage.
[[nodiscard]] Result<std::uint32_t> direct_stage_from_arena_use(std::uint64_t use, std::string_view label);

struct FlattenedResolvedHelicities {
    std::vector<corvesta::ResolvedHelicity> records;
    std::vector<SourceStateAssignment> source_state_assignments;
    std::vector<std::int32_t> public_helicities;
};
[[nodiscard]] Result<FlattenedResolvedHelicities> flatten_resolved_helicities(
    std::span<const recurrence::ResolvedHelicity> helicities);

}  // namespace corvesta::recurrence
