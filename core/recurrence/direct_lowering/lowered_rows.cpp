/*
 * Cuts ordered row tables into row groups and sorts the groups of all tables together. One
 * template makes the cut for the four row kinds, and the public functions differ just in the role
 * they pass. A table must be in its final order beforehand, because a group stores a first row and
 * a count. The sort comes once the groups of all tables have been appended.
 */
#include "core/recurrence/direct_lowering/lowered_rows.hpp"

#include <algorithm>
#include <tuple>

#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_lowering/exact_factor_table.hpp"

namespace corvesta::recurrence {
namespace {

DestinationOperation operation_of(DirectExecutorRole role) {
    switch (role) {
        case DirectExecutorRole::Source: return DestinationOperation::Initialize;
        case DirectExecutorRole::Contribution: return DestinationOperation::Add;
        case DirectExecutorRole::Finalization: return DestinationOperation::FinalizeInPlace;
        case DirectExecutorRole::Closure: return DestinationOperation::ClosureAdd;
    }
    // Reached just for a value outside the enumeration.
    return DestinationOperation::Initialize;
}

// Rows with (stage, executor) of (1,4), (1,4), (1,7), (1,4) give three groups, as equal pairs that
// are not adjacent stay apart. The start counts within this table, and an empty table adds
// nothing.
template <class Row>
Status build_groups(std::span<const Row> rows, DirectExecutorRole role, std::vector<DirectRowGroup>& groups) {
    std::size_t start = 0;
    while (start < rows.size()) {
        std::size_t end = start + 1;
        while (end < rows.size() && rows[end].stage == rows[start].stage && rows[end].executor == rows[start].executor)
            ++end;
        if (!fits_u32(end - start)) return fail(direct_lowering_error("direct row_group row count exceeds u32"));
        groups.push_back({rows[start].stage, role, operation_of(role), rows[start].executor,
                          static_cast<std::uint64_t>(start), static_cast<std::uint32_t>(end - start)});
        start = end;
    }
    return {};
}

}  // namespace

Status build_source_row_groups(std::span<const LoweredSourceRow> rows, std::vector<DirectRowGroup>& groups) {
    return build_groups(rows, DirectExecutorRole::Source, groups);
}
Status build_contribution_row_groups(std::span<const LoweredContributionRow> rows,
                                     std::vector<DirectRowGroup>& groups) {
    return build_groups(rows, DirectExecutorRole::Contribution, groups);
}
Status build_finalization_row_groups(std::span<const LoweredFinalizationRow> rows,
                                     std::vector<DirectRowGroup>& groups) {
    return build_groups(rows, DirectExecutorRole::Finalization, groups);
}
Status build_closure_row_groups(std::span<const LoweredClosureRow> rows, std::vector<DirectRowGroup>& groups) {
    return build_groups(rows, DirectExecutorRole::Closure, groups);
}

void sort_row_groups(std::vector<DirectRowGroup>& groups) {
    // Roles compare by their numeric code, so that code decides which kind comes first within a
    // stage. The first row then keeps groups of one table in table order.
    std::stable_sort(groups.begin(), groups.end(), [](const DirectRowGroup& a, const DirectRowGroup& b) {
        return std::tuple(a.stage, static_cast<std::uint16_t>(a.role), a.row_start) <
               std::tuple(b.stage, static_cast<std::uint16_t>(b.role), b.row_start);
    });
}

}  // namespace corvesta::recurrence
