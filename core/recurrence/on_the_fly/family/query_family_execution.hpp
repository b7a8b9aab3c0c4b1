// Execution of a query family on the calling thread: the workspace that
// executes next (the pending candidate, else the active retained one) gets
// the lane's parameters when they changed and the request's momenta, every
// row group runs through its resolved executor in schedule order, and the
// amplitudes of exactly this execution are copied out.  A one-point
// execution runs each interaction stage in place of its groups and the
// fused fanout of a contribution group that has one in place of its
// executor; an execution of more points runs that fanout's batches in their
// tile form (the same bits as the executor), each batch's extent found at
// the first such execution and kept with the program.  The first
// successful execution of a pending candidate retains it.
//
// A failure with a pending candidate drops the candidate and returns the
// execution's own error: a failing row-table reset while dropping it is
// kept owed by the arena (settled before the next JIT run) instead of
// replacing the error that explains what went wrong.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/family/query_family_workspace.hpp"

namespace corvesta::on_the_fly {

struct QueryFamilyExecutionCounts {
    std::uint32_t source_calls = 0, source_rows = 0;
    std::uint32_t contribution_calls = 0, contribution_rows = 0;
    std::uint32_t finalization_calls = 0, finalization_rows = 0;
    std::uint32_t closure_calls = 0, closure_rows = 0;
    friend bool operator==(const QueryFamilyExecutionCounts&, const QueryFamilyExecutionCounts&) = default;
};

// `momenta` in the lane's slot-plane layout (QueryFamilyWorkspace::load_momenta);
// `output` receives destination d at point j as element d × points + j.
// InvalidArgument "on-the-fly recurrence: query-family execute requires a
// cold prepare"; "... query-family row-group count exceeds u32"; Integrity
// "... query-family resolved handle differs from its row storage", "...
// singleton fanout rows changed after cold compilation", "... singleton
// fanout step range is out of bounds", "... singleton fanout steps do not
// continuously cover their row group", "... singleton fanout run range is
// out of bounds", "... singleton fanout steps do not cover their row
// group"; InvalidArgument "... query-family program allocation failed: {}";
// the loaders', executors', stages', fanouts' and amplitude read's errors
// unchanged.
[[nodiscard]] Result<QueryFamilyExecutionCounts> execute_query_family_counted(QueryFamilyArena& arena,
                                                                              std::span<const double> momenta,
                                                                              std::uint32_t points,
                                                                              std::span<std::complex<double>> output);
[[nodiscard]] Status execute_query_family(QueryFamilyArena& arena, std::span<const double> momenta,
                                          std::uint32_t points, std::span<std::complex<double>> output);

}  // namespace corvesta::on_the_fly
