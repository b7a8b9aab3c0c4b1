#include "core/recurrence/on_the_fly/family/query_family_execution.hpp"

#include <algorithm>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "core/direct_arena/abi.hpp"
#include "core/direct_arena/kernel_view.hpp"
#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_backend/fused_fanout.hpp"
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

Status run_rows(const QueryFamilyExecutionGroup& group, const QueryFamilyExecutorHandle& handle,
                const std::uint8_t* rows, std::uint32_t row_count, std::uint32_t points,
                const intr::DirectArenaView& view) {
    const std::uint32_t status = handle.entry(handle.context, rows, row_count, points, view);
    return recurrence::direct_runtime::check_direct_executor_status(group.role, group.executor_id,
                                                                    static_cast<std::int32_t>(status));
}

// The tile extents of the program's batch steps, once per program.
Status find_fanout_tiles(QueryFamilyProgram& program) {
    namespace rd = recurrence::direct_runtime;
    const rd::SingletonFanoutProgram& fanouts = program.fanouts;
    std::vector<recurrence::direct_backend::FanoutTileExtent> tiles;
    try {
        tiles.resize(fanouts.steps.size());
    } catch (const std::exception& e) {
        return fail(
            on_the_fly_recurrence_argument_error(fmt::format("query-family program allocation failed: {}", e.what())));
    }
    const std::size_t groups = std::min(fanouts.groups.size(), program.groups.size());
    for (std::size_t g = 0; g < groups; ++g) {
        if (!fanouts.groups[g]) continue;
        const rd::SingletonFanoutGroup& group = *fanouts.groups[g];
        const auto vertex = intr::fused_vertex_of(group.capability.vertex_kind);
        const auto steps_end = checked_add(group.step_start, std::uint64_t{group.step_count});
        if (!vertex || !steps_end || *steps_end > fanouts.steps.size()) continue;
        const QueryFamilyExecutionGroup& rows = program.groups[g];
        for (std::uint64_t s = group.step_start; s < *steps_end; ++s) {
            const rd::SingletonFanoutStep& step = fanouts.steps[s];
            const auto runs_end = checked_add(step.run_start, std::uint64_t{step.run_count});
            if (step.kind != rd::kSingletonBatchStep || !runs_end || *runs_end > fanouts.runs.size()) continue;
            const recurrence::direct_backend::FanoutBatch batch{
                rows.rows.data(),
                std::min<std::uint64_t>(rows.row_count, rows.rows.size() / sizeof(intr::ContributionRow)),
                std::span(fanouts.runs).subspan(step.run_start, step.run_count), fanouts.bundles};
            tiles[s] = CORVESTA_TRY(recurrence::direct_backend::fanout_tile_extent(*vertex, batch));
        }
    }
    program.fanout_tiles = std::move(tiles);
    return {};
}

// A contribution group with a one-point program over a tile of `points`:
// its batch steps through the tile form of the fused fanout (each run's
// vertex once per block of points, the row kernel's bits), its direct
// steps and any batch the tile form refuses through the group's own
// executor, in row order. False, with nothing run, without a program.
Result<bool> run_tile_fanout_steps(const QueryFamilyProgram& program, std::size_t g,
                                   const QueryFamilyExecutionGroup& group, const QueryFamilyExecutorHandle& handle,
                                   std::uint32_t points, const intr::DirectArenaView& view) {
    namespace rd = recurrence::direct_runtime;
    const rd::SingletonFanoutProgram& fanouts = program.fanouts;
    if (g >= fanouts.groups.size() || !fanouts.groups[g]) return false;
    const rd::SingletonFanoutGroup& fanout = *fanouts.groups[g];
    const auto vertex = intr::fused_vertex_of(fanout.capability.vertex_kind);
    // Only the kernel the group's handle runs may be fused.
    if (!vertex || fanout.capability.context == nullptr || fanout.executor_function != handle.entry ||
        fanout.executor_context != handle.context || handle.entry == nullptr)
        return false;
    if (group.row_count != fanout.row_count || group.rows.size() / sizeof(intr::ContributionRow) < group.row_count)
        return fail(on_the_fly_recurrence_integrity_error("singleton fanout rows changed after cold compilation"));
    const auto steps_end = checked_add(fanout.step_start, std::uint64_t{fanout.step_count});
    if (!steps_end || *steps_end > fanouts.steps.size() || *steps_end > program.fanout_tiles.size())
        return fail(on_the_fly_recurrence_integrity_error("singleton fanout step range is out of bounds"));
    const std::uint8_t* rows = group.rows.data();
    std::uint32_t cursor = 0;
    for (std::uint64_t s = fanout.step_start; s < *steps_end; ++s) {
        const rd::SingletonFanoutStep& step = fanouts.steps[s];
        const auto next = checked_add(cursor, step.row_count);
        if (step.row_start != cursor || !next || *next > fanout.row_count)
            return fail(on_the_fly_recurrence_integrity_error(
                "singleton fanout steps do not continuously cover their row group"));
        bool fused = false;
        if (step.kind == rd::kSingletonBatchStep) {
            const auto runs_end = checked_add(step.run_start, std::uint64_t{step.run_count});
            if (!runs_end || *runs_end > fanouts.runs.size())
                return fail(on_the_fly_recurrence_integrity_error("singleton fanout run range is out of bounds"));
            const recurrence::direct_backend::FanoutBatch batch{
                rows, group.row_count, std::span(fanouts.runs).subspan(step.run_start, step.run_count),
                fanouts.bundles};
            fused = CORVESTA_TRY(recurrence::direct_backend::run_fused_fanout_tile_kernel(
                *vertex, *fanout.capability.context, view, batch, program.fanout_tiles[s], points));
        }
        if (!fused && step.row_count != 0)
            CORVESTA_TRY(run_rows(group, handle, rows + std::uint64_t{step.row_start} * sizeof(intr::ContributionRow),
                                  step.row_count, points, view));
        cursor = *next;
    }
    if (cursor != fanout.row_count)
        return fail(on_the_fly_recurrence_integrity_error("singleton fanout steps do not cover their row group"));
    return true;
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

    QueryFamilyProgram& program = workspace.program;
    if (points > 1 && program.fanout_tiles.size() != program.fanouts.steps.size())
        CORVESTA_TRY(find_fanout_tiles(program));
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
        if (points > 1 && group.role == DirectExecutorRole::Contribution &&
            CORVESTA_TRY(run_tile_fanout_steps(program, g, group, handle, points, view)))
            continue;
        CORVESTA_TRY(run_rows(group, handle, group.rows.data(), rows, points, view));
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
