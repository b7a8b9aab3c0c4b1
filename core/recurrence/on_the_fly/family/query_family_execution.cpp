#include "core/recurrence/on_the_fly/family/query_family_execution.hpp"

#include <algorithm>
#include <string_view>

#include "core/direct_arena/abi.hpp"
#include "core/direct_arena/kernel_view.hpp"
#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_runtime/executor_catalog.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {
namespace {

namespace intr = direct_arena::intrinsics;

constexpr std::string_view kCallNames[4] = {"executed source calls", "executed contribution calls",
                                            "executed finalization calls", "executed closure calls"};
constexpr std::string_view kRowNames[4] = {"executed source rows", "executed contribution rows",
                                           "executed finalization rows", "executed closure rows"};

Status count_group(QueryFamilyExecutionCounts& counts, DirectExecutorRole role, std::uint32_t rows) {
    std::uint32_t* calls[4] = {&counts.source_calls, &counts.contribution_calls, &counts.finalization_calls,
                               &counts.closure_calls};
    std::uint32_t* row_counts[4] = {&counts.source_rows, &counts.contribution_rows, &counts.finalization_rows,
                                    &counts.closure_rows};
    const auto r = static_cast<std::size_t>(role);
    if (r >= 4)
        return fail(on_the_fly_recurrence_integrity_error("query-family resolved handle differs from its row storage"));
    if (*calls[r] == kU32Max) return fail(on_the_fly_recurrence_u32_overflow_error(kCallNames[r]));
    const auto row_total = checked_add<std::uint32_t>(*row_counts[r], rows);
    if (!row_total) return fail(on_the_fly_recurrence_u32_overflow_error(kRowNames[r]));
    *calls[r] += 1;
    *row_counts[r] = *row_total;
    return {};
}

Status run_workspace(QueryFamilyArena& arena, QueryFamilyWorkspace& workspace, std::span<const double> momenta,
                     std::uint32_t points, std::span<std::complex<double>> output, QueryFamilyExecutionCounts* counts) {
    const std::uint32_t destinations = workspace.shape() ? workspace.shape()->destination_count : 0;
    CORVESTA_TRY(check_query_family_output_shape(destinations, points, output.size()));
    if (workspace.parameter_version_seen != arena.parameter_version()) {
        CORVESTA_TRY(workspace.load_parameters(arena.parameter_state()));
        workspace.parameter_version_seen = arena.parameter_version();
    }
    CORVESTA_TRY(workspace.load_momenta(momenta, points));
    // Row tables of dropped planes are reset before any executor can use them.
    CORVESTA_TRY(arena.settle_row_tables());
    workspace.row_tables_marked = true;  // JIT executors may cache row tables on these planes now
    recurrence::direct_runtime::clear_direct_executor_error();
    const intr::DirectArenaView view =
        direct_arena::kernel_view(CORVESTA_TRY(direct_arena::workspace_view(workspace.planes())));

    const QueryFamilyProgram& program = workspace.program;
    const std::size_t walked = std::min(program.groups.size(), program.handles.size());
    for (std::size_t g = 0; g < walked; ++g) {
        const QueryFamilyExecutionGroup& group = program.groups[g];
        const QueryFamilyExecutorHandle& handle = program.handles[g];
        if (!handle.present) break;
        const std::uint32_t rows = CORVESTA_TRY(narrow_u32_or(
            group.row_count, [] { return on_the_fly_recurrence_u32_overflow_error("query-family row-group count"); }));
        if (counts) CORVESTA_TRY(count_group(*counts, group.role, rows));
        if (points == 1 && group.stage == QueryFamilyExecutionGroup::Stage::Inside) continue;
        if (points == 1 && group.stage == QueryFamilyExecutionGroup::Stage::Starts) {
            CORVESTA_TRY(
                recurrence::direct_backend::run_direct_interaction_stage(program.stages, group.stage_index, view));
            continue;
        }
        if (points == 1 && group.role == DirectExecutorRole::Contribution &&
            CORVESTA_TRY(recurrence::direct_runtime::run_singleton_fanout_steps(program.fanouts, g, group.rows.data(),
                                                                                group.row_count, view)))
            continue;
        if (group.role != handle.role || handle.entry == nullptr)
            return fail(
                on_the_fly_recurrence_integrity_error("query-family resolved handle differs from its row storage"));
        const std::uint32_t status = handle.entry(handle.context, group.rows.data(), rows, points, view);
        CORVESTA_TRY(recurrence::direct_runtime::check_direct_executor_status(group.role, group.executor_id,
                                                                              static_cast<std::int32_t>(status)));
    }
    workspace.mark_executed(points);
    return workspace.read_amplitudes(destinations, points, output);
}

Result<QueryFamilyExecutionCounts> execute(QueryFamilyArena& arena, std::span<const double> momenta,
                                           std::uint32_t points, std::span<std::complex<double>> output, bool counted) {
    QueryFamilyWorkspace* workspace = arena.executing_workspace();
    if (workspace == nullptr)
        return fail(on_the_fly_recurrence_argument_error("query-family execute requires a cold prepare"));
    const bool pending = arena.has_pending();
    QueryFamilyExecutionCounts counts;
    Status ran = run_workspace(arena, *workspace, momenta, points, output, counted ? &counts : nullptr);
    if (!ran) {
        // The execution's error explains the failure; a failing reset while
        // dropping the candidate stays owed by the arena.
        if (pending) (void)arena.drop_pending();
        return fail(std::move(ran).error());
    }
    if (pending) CORVESTA_TRY(arena.commit_pending_query_family_candidate());
    return counts;
}

}  // namespace

Result<QueryFamilyExecutionCounts> execute_query_family_counted(QueryFamilyArena& arena,
                                                                std::span<const double> momenta, std::uint32_t points,
                                                                std::span<std::complex<double>> output) {
    return execute(arena, momenta, points, output, true);
}

Status execute_query_family(QueryFamilyArena& arena, std::span<const double> momenta, std::uint32_t points,
                            std::span<std::complex<double>> output) {
    CORVESTA_TRY(execute(arena, momenta, points, output, false));
    return {};
}

}  // namespace corvesta::on_the_fly
