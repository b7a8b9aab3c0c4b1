// The working rows of a direct lowering.  Each keeps the plan's row as its
// prefix; the rest (stage, executor, semantic identities) serves ordering and
// grouping only.  Row groups are the maximal runs of consecutive rows with
// equal stage and executor of each final table.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta::recurrence {

struct LoweredSourceRow {
    std::uint32_t executor = kDirectAbsent;
    std::uint32_t current = 0;
    DirectSourceRow row;
    std::uint16_t stage = 0;
};

struct LoweredContributionRow {
    DirectContributionRow row;
    std::uint32_t parents[2] = {0, kDirectAbsent};
    std::uint32_t executor = 0;
    std::uint32_t contribution = 0;
    std::uint32_t result_current = 0;
    std::uint16_t stage = 0;
    std::uint8_t parent_count = 1;
};

struct LoweredFinalizationRow {
    DirectFinalizationRow row;
    std::uint32_t executor = 0;
    std::uint32_t current = 0;
    std::uint16_t stage = 0;
};

struct LoweredClosureRow {
    DirectClosureRow row;  // its flags field holds the proof group
    std::uint32_t executor = 0;
    std::uint32_t closure = 0;
    std::uint32_t amplitude_destination = 0;
    std::uint16_t stage = 0;
};

// Appends the groups of one final table with the role of its rows.
[[nodiscard]] Status build_source_row_groups(std::span<const LoweredSourceRow> rows,
                                             std::vector<DirectRowGroup>& groups);
[[nodiscard]] Status build_contribution_row_groups(std::span<const LoweredContributionRow> rows,
                                                   std::vector<DirectRowGroup>& groups);
[[nodiscard]] Status build_finalization_row_groups(std::span<const LoweredFinalizationRow> rows,
                                                   std::vector<DirectRowGroup>& groups);
[[nodiscard]] Status build_closure_row_groups(std::span<const LoweredClosureRow> rows,
                                              std::vector<DirectRowGroup>& groups);
// Sorts the combined groups by stage, role and first row.
void sort_row_groups(std::vector<DirectRowGroup>& groups);

}  // namespace corvesta::recurrence
