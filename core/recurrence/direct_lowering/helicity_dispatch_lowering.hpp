// Cutting a lowered all-flow-union plan into the resolved-helicity dispatch.
//
// The lowering gives every contribution, finalization and closure row of the
// plan the mask of resolved helicities that need it (the helicity-dispatch
// split).  `build_helicity_dispatch` cuts each non-source row group into runs
// of rows with equal masks, interns the trimmed masks as support domains in
// order of first use, lists per resolved helicity the runs it needs, and
// passes the result through both dispatch checks.
#pragma once

#include <cstdint>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/direct_helicity_dispatch/all_flow_helicity_support.hpp"
#include "core/recurrence/direct_helicity_dispatch/helicity_dispatch.hpp"
#include "core/recurrence/direct_lowering/lowered_rows.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "core/recurrence/program/recurrence_program.hpp"

namespace corvesta::recurrence {

// One support mask per row of each non-source kind, in the plan's row order:
// bit h mod 64 of word h div 64 set when resolved helicity h needs the row.
struct HelicityDispatchSplit {
    std::vector<std::vector<std::uint64_t>> contribution_support;
    std::vector<std::vector<std::uint64_t>> finalization_support;
    std::vector<std::vector<std::uint64_t>> closure_support;
    std::uint32_t resolved_axis = 0;
};

// The masks of the lowered rows of an all-flow-union program: a contribution
// takes its semantic contribution's support (a certified-reuse copy runs where
// its result is needed and its representative can be nonzero), a
// finalization its current's semantic finalization's, a closure its term's.
// Every mask has W words.
[[nodiscard]] Result<HelicityDispatchSplit> lower_row_helicity_support(
    std::span<const LoweredContributionRow> contributions, std::span<const LoweredFinalizationRow> finalizations,
    std::span<const LoweredClosureRow> closures, const RecurrenceProgram& program,
    const AllFlowHelicitySupport& support);

// The support domains, split row groups and per-helicity lists of the row
// groups' runs, with the split's row counts and axis; the plan-level fields
// (digest, source rows, destinations, executors) are left for the caller.
[[nodiscard]] Result<DirectHelicityDispatchParts> cut_helicity_dispatch(std::span<const DirectRowGroup> row_groups,
                                                                        const HelicityDispatchSplit& split);

// The dispatch of `plan` for `split`, validated on its own and against the
// plan.  Messages carry the prefix "recurrence direct lowering: "; the two
// checks' errors pass through unchanged.
[[nodiscard]] Result<DirectHelicityDispatch> build_helicity_dispatch(const DirectRecurrencePlan& plan,
                                                                     const HelicityDispatchSplit& split);

}  // namespace corvesta::recurrence
