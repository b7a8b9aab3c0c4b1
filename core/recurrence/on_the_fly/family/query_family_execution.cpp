/*
 * Runs a query family's row groups over a tile of points and reads the amplitudes back, optionally
 * counting calls and rows. The public entry points share execute, which picks the arena's
 * workspace, runs it, and then commits or drops a pending candidate. For more than one point,
 * run_workspace first completes a plan kept in the program: tile extents, blocks of contribution
 * rows, and the currents that blocks or first writes initialise themselves. The plan must come
 * before the momenta load, which takes the remaining ranges to clear. The groups then run in
 * order, through their block, fused or plain form, up to the first absent handle.
 */
#include "core/recurrence/on_the_fly/family/query_family_execution.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/direct_arena/abi.hpp"
#include "core/direct_arena/kernel_view.hpp"
#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_backend/fused_fanout.hpp"
#include "core/recurrence/direct_backend/source_kernels.hpp"
#include "core/recurrence/direct_runtime/blocked_spans.hpp"
#include "core/recurrence/direct_runtime/executor_catalog.hpp"
#include "core/recurrence/direct_runtime/intrinsic_executors.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {
namespace {

namespace intr = direct_arena::intrinsics;

// Indexed by the numeric value of the role, like the arrays in count_group, so the order source,
// contribution, finalization, closure must be the same in all of them.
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
    // The role indexes arrays of four, so a larger value has to be refused before the first
    // access.
    if (r >= 4)
        return fail(on_the_fly_recurrence_integrity_error("query-family resolved handle differs from its row storage"));
    if (*calls[r] == kU32Max) return fail(on_the_fly_recurrence_u32_overflow_error(kCallNames[r]));
    // Both limits are tested before either counter changes, so a refused group leaves the counts
    // as they were. With 4294967290 rows counted, a group of 6 more is refused and its call is not
    // counted either.
    const auto row_total = checked_add<std::uint32_t>(*row_counts[r], rows);
    if (!row_total) return fail(on_the_fly_recurrence_u32_overflow_error(kRowNames[r]));
    *calls[r] += 1;
    *row_counts[r] = *row_total;
    return {};
}

Status run_rows(const QueryFamilyExecutionGroup& group, const QueryFamilyExecutorHandle& handle,
                const std::uint8_t* rows, std::uint32_t row_count, std::uint32_t points,
                const intr::DirectArenaView& view) {
    // The caller must have made sure that handle.entry is not null. The executor's unsigned status
    // is passed on as a signed number, and the check turns it into an error that carries the
    // group's role and executor ID.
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
        // One extent per step, indexed like fanouts.steps. Steps that the loops below skip keep a
        // default extent, so later code can index by step without a separate lookup.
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
        // A group without a fused vertex, or with a step range outside the table, is passed over
        // here and is not an error: its steps simply get no tile extent.
        if (!vertex || !steps_end || *steps_end > fanouts.steps.size()) continue;
        const QueryFamilyExecutionGroup& rows = program.groups[g];
        for (std::uint64_t s = group.step_start; s < *steps_end; ++s) {
            const rd::SingletonFanoutStep& step = fanouts.steps[s];
            const auto runs_end = checked_add(step.run_start, std::uint64_t{step.run_count});
            if (step.kind != rd::kSingletonBatchStep || !runs_end || *runs_end > fanouts.runs.size()) continue;
            // The row count is cut to what the byte buffer holds. A group that claims 10 rows but
            // stores bytes for 8 is described to the extent search as 8 rows.
            const recurrence::direct_backend::FanoutBatch batch{
                rows.rows.data(),
                std::min<std::uint64_t>(rows.row_count, rows.rows.size() / sizeof(intr::ContributionRow)),
                std::span(fanouts.runs).subspan(step.run_start, step.run_count), fanouts.bundles};
            tiles[s] = CORVESTA_TRY(recurrence::direct_backend::fanout_tile_extent(*vertex, batch));
        }
    }
    // Stored only once all steps have succeeded. run_workspace compares this size with the number
    // of steps to see whether the work is done, so a partial table must not be left behind.
    program.fanout_tiles = std::move(tiles);
    return {};
}

// The steps of one contribution group's one-point program, or of a block
// part's cut of it: step rows index the rows handed with them, run starts
// index `runs`, and `planned` holds each batch step's tile form for the
// tile's pitch (none, or pitch 0: the step's rows run plainly).
struct FanoutSteps {
    std::span<const recurrence::direct_runtime::SingletonFanoutStep> steps;
    std::span<const recurrence::direct_backend::FusedFanoutRun> runs;
    // Runs parallel to `steps` by index, and may be shorter or empty; a step without an entry here
    // is run from its rows.
    std::span<const recurrence::direct_backend::PlannedFanoutBatch> planned;
};

// Batch steps through their planned tile form of the fused fanout (each
// run's vertex once per block of points, the row kernel's bits), direct
// steps and any batch without one or that it refuses through the group's
// own executor, in row order.
Status run_fanout_steps(const FanoutSteps& f, intr::FusedVertex vertex, const intr::IntrinsicScale& scale,
                        const QueryFamilyExecutionGroup& group, const QueryFamilyExecutorHandle& handle,
                        const std::uint8_t* rows, std::uint32_t row_count, std::uint32_t points,
                        const intr::DirectArenaView& view) {
    namespace rd = recurrence::direct_runtime;
    std::uint32_t cursor = 0;
    for (std::size_t s = 0; s < f.steps.size(); ++s) {
        const rd::SingletonFanoutStep& step = f.steps[s];
        const auto next = checked_add(cursor, step.row_count);
        // Each step must start exactly where the one before it ended, so no row is run twice or
        // left out. For 8 rows, steps of 4, 3 and 1 rows start at 0, 4 and 7; a second step
        // starting at 5 is refused.
        if (step.row_start != cursor || !next || *next > row_count)
            return fail(on_the_fly_recurrence_integrity_error(
                "singleton fanout steps do not continuously cover their row group"));
        bool fused = false;
        if (step.kind == rd::kSingletonBatchStep) {
            const auto runs_end = checked_add(step.run_start, std::uint64_t{step.run_count});
            if (!runs_end || *runs_end > f.runs.size())
                return fail(on_the_fly_recurrence_integrity_error("singleton fanout run range is out of bounds"));
            // A pitch of 0 marks an entry that was not planned. A false result from the planned
            // kernel means it declined the step, and the rows below then take its place, unless
            // first writes rule that out.
            if (s < f.planned.size() && f.planned[s].pitch != 0) {
                fused = CORVESTA_TRY(recurrence::direct_backend::run_planned_fanout_tile_kernel(vertex, scale, view,
                                                                                                f.planned[s], points));
                // Its first writes found no zeroed rows: its rows cannot stand in.
                if (!fused && f.planned[s].first_writes)
                    return fail(
                        on_the_fly_recurrence_integrity_error("query-family planned fanout does not fit its tile"));
            }
        }
        // The plain path passes the step's part of the row bytes. The offset is formed in 64 bits,
        // since the row start times the row size may exceed u32.
        if (!fused && step.row_count != 0)
            CORVESTA_TRY(run_rows(group, handle, rows + std::uint64_t{step.row_start} * sizeof(intr::ContributionRow),
                                  step.row_count, points, view));
        cursor = *next;
    }
    // The check in the loop finds gaps between steps; this one finds rows left over after the last
    // step, such as 7 covered rows out of 8.
    if (cursor != row_count)
        return fail(on_the_fly_recurrence_integrity_error("singleton fanout steps do not cover their row group"));
    return {};
}

// The one-point program of contribution group `g` when the tile form may
// run it: the kernel the group's handle runs is its fused vertex.
const recurrence::direct_runtime::SingletonFanoutGroup* tile_fanout_of(const QueryFamilyProgram& program, std::size_t g,
                                                                       const QueryFamilyExecutorHandle& handle) {
    const auto& fanouts = program.fanouts;
    if (g >= fanouts.groups.size() || !fanouts.groups[g]) return nullptr;
    const recurrence::direct_runtime::SingletonFanoutGroup& fanout = *fanouts.groups[g];
    // The fused form may replace the executor only if both its function and its context are those
    // of the handle; otherwise it could compute something else. Callers rely on the two other
    // checks as well: they dereference the fused vertex and the context, which is the scale,
    // without testing them again.
    if (!intr::fused_vertex_of(fanout.capability.vertex_kind) || fanout.capability.context == nullptr ||
        fanout.executor_function != handle.entry || fanout.executor_context != handle.context ||
        handle.entry == nullptr)
        return nullptr;
    return &fanout;
}

// A contribution group with a one-point program over a tile of `points`
// (see run_fanout_steps). False, with nothing run, without a program.
Result<bool> run_tile_fanout_steps(const QueryFamilyProgram& program, std::size_t g,
                                   const QueryFamilyExecutionGroup& group, const QueryFamilyExecutorHandle& handle,
                                   std::uint32_t points, const intr::DirectArenaView& view) {
    // A true result means that the group is finished and the caller must not run its rows again.
    // Mismatches found after this point are errors, not a reason to fall back.
    const recurrence::direct_runtime::SingletonFanoutGroup* fanout = tile_fanout_of(program, g, handle);
    if (fanout == nullptr) return false;
    const auto& fanouts = program.fanouts;
    // The steps were compiled for a fixed number of rows. If the group now has another count, or
    // fewer bytes than that count needs, the step ranges no longer describe its rows.
    if (group.row_count != fanout->row_count || group.rows.size() / sizeof(intr::ContributionRow) < group.row_count)
        return fail(on_the_fly_recurrence_integrity_error("singleton fanout rows changed after cold compilation"));
    const auto steps_end = checked_add(fanout->step_start, std::uint64_t{fanout->step_count});
    if (!steps_end || *steps_end > fanouts.steps.size() || *steps_end > program.fanout_tiles.size())
        return fail(on_the_fly_recurrence_integrity_error("singleton fanout step range is out of bounds"));
    FanoutSteps steps{std::span(fanouts.steps).subspan(fanout->step_start, fanout->step_count), fanouts.runs, {}};
    // Plans are used only when there is one for each step of the program, because both tables are
    // cut with the same start and count. Otherwise `planned` stays empty and the batch steps run
    // their rows plainly.
    if (program.blocked.planned_steps.size() == fanouts.steps.size())
        steps.planned = std::span(program.blocked.planned_steps).subspan(fanout->step_start, fanout->step_count);
    CORVESTA_TRY(run_fanout_steps(steps, *intr::fused_vertex_of(fanout->capability.vertex_kind),
                                  *fanout->capability.context, group, handle, group.rows.data(), fanout->row_count,
                                  points, view));
    return true;
}

// ---- blocked spans --------------------------------------------------------

// A stage's contribution groups together take at least this many rows
// before their blocks pay for the planning.
constexpr std::uint64_t kBlockedSpanMinRows = 1024;

// Copies the rows out of the byte buffer, which spares the callers any question of alignment. The
// buffer must hold row_count rows of this type; blockable_shape and joinable_closure establish
// that for their groups.
template <class Row>
std::vector<Row> rows_of(const QueryFamilyExecutionGroup& group) {
    std::vector<Row> rows(group.row_count);
    std::memcpy(rows.data(), group.rows.data(), rows.size() * sizeof(Row));
    return rows;
}

// The widths a built-in contribution group's kernel touches, when its rows
// may be blocked.
std::optional<recurrence::direct_runtime::ContributionKernelShape> blockable_shape(
    const QueryFamilyExecutionGroup& group, const QueryFamilyExecutorHandle& handle) {
    // Dividing the buffer size by the row size avoids the overflow that multiplying a large row
    // count could cause. The u32 limit is there because blocks and parts number their rows in 32
    // bits. No value means that the group must run whole.
    if (group.role != DirectExecutorRole::Contribution || handle.role != DirectExecutorRole::Contribution ||
        handle.entry == nullptr || group.row_count > kU32Max ||
        group.rows.size() / sizeof(intr::ContributionRow) < group.row_count)
        return std::nullopt;
    return recurrence::direct_runtime::intrinsic_contribution_shape(handle.entry);
}

// Only the built-in reduction kernel is accepted, since its row layout is the one that the
// planning code reads. Its rows can be spread over blocks and each portion given to the same
// kernel.
bool joinable_closure(const QueryFamilyExecutionGroup& group, const QueryFamilyExecutorHandle& handle) {
    return group.role == DirectExecutorRole::Closure && handle.role == DirectExecutorRole::Closure &&
           handle.entry == &intr::closure_reduce_kernel && group.row_count <= kU32Max &&
           group.rows.size() / sizeof(intr::ClosureReduceRow) >= group.row_count;
}

// Sets read[c] for the components below read.size() that the groups
// outside [first, first + count) and `closure` read; every component when a
// group's reads are unknown (a contribution kernel of unknown widths).
void mark_reads_outside(const QueryFamilyProgram& program, std::uint32_t first, std::uint32_t count,
                        std::uint32_t closure, std::vector<std::uint8_t>& read) {
    const std::uint64_t bases = read.size();
    const auto mark = [&](std::uint64_t start, std::uint64_t width) {
        // The end is clamped to the flags, so a row reaching past the currents marks what lies
        // inside. Flags are set here and not cleared, so marks from several groups add up.
        for (std::uint64_t c = start; c < std::min(start + width, bases); ++c) read[c] = 1;
    };
    for (std::uint32_t gi = 0; gi < program.groups.size(); ++gi) {
        // The span's own groups and the closure group are left out, because their reads are what
        // the partition may redirect. A component read by some other group has to keep its place,
        // or that group would find the wrong values.
        if ((gi >= first && gi < first + count) || gi == closure) continue;
        const QueryFamilyExecutionGroup& g = program.groups[gi];
        switch (g.role) {
            case DirectExecutorRole::Source: break;  // writes only
            case DirectExecutorRole::Finalization:
                for (const auto& row : rows_of<intr::FinalizationRow>(g)) mark(row.component, row.component_count);
                break;
            case DirectExecutorRole::Contribution: {
                const auto shape = gi < program.handles.size() ? blockable_shape(g, program.handles[gi]) : std::nullopt;
                // With unknown widths any component might be read, so all are marked and the
                // search ends. That can cost a chance to move a current, but it cannot move one
                // that is still needed.
                if (!shape) return mark(0, bases);
                for (const auto& row : rows_of<intr::ContributionRow>(g)) {
                    mark(row.left, shape->left);
                    mark(row.right, shape->right);
                }
                break;
            }
            case DirectExecutorRole::Closure:
                for (const auto& row : rows_of<intr::ClosureReduceRow>(g)) {
                    mark(row.left_component, row.term_count);
                    mark(row.right_component, row.term_count);
                }
                break;
            default: return mark(0, bases);
        }
    }
}

template <class Row>
std::vector<std::uint8_t> pack(const std::vector<Row>& rows) {
    // The reverse of rows_of: a part stores bytes as a group does, so the same executors can run
    // either.
    std::vector<std::uint8_t> out(rows.size() * sizeof(Row));
    std::memcpy(out.data(), rows.data(), out.size());
    return out;
}

// Cuts group `g`'s one-point program to the block parts its rows went to:
// `row_block` is each row's block, `parts[b]` block b's part of the group.
// Every run lies whole in one block (the partition joins its rows), so a
// part's steps cover its rows in their order with the same runs and
// bundles.  False where the program does not cover the rows as it should:
// the parts then run their rows plainly (the bits the fanout gives).
bool cut_fanout_steps(const QueryFamilyProgram& program, const recurrence::direct_runtime::SingletonFanoutGroup& fanout,
                      std::span<const std::uint32_t> row_block, std::span<QueryFamilyBlockPart*> parts) {
    namespace rd = recurrence::direct_runtime;
    const auto& fanouts = program.fanouts;
    // For each row, its position inside its block's part. With row_block 0, 1, 0, 1 the positions
    // are 0, 0, 1, 1. This holds because the parts keep the rows in group order.
    std::vector<std::uint32_t> index(row_block.size());
    std::vector<std::uint32_t> filled(parts.size(), 0);
    for (std::size_t i = 0; i < row_block.size(); ++i) index[i] = filled[row_block[i]]++;
    const auto steps_end = checked_add(fanout.step_start, std::uint64_t{fanout.step_count});
    // A false result here or further down may leave some parts with half their steps, so the
    // caller has to discard the steps, runs and bundles of all parts.
    if (!steps_end || *steps_end > fanouts.steps.size()) return false;
    std::uint64_t cursor = 0;
    for (std::uint64_t s = fanout.step_start; s < *steps_end; ++s) {
        const rd::SingletonFanoutStep& step = fanouts.steps[s];
        if (step.row_start != cursor || std::uint64_t{step.row_start} + step.row_count > row_block.size()) return false;
        if (step.kind != rd::kSingletonBatchStep) {
            // Rows of a direct step may go to different blocks. Rows 0 to 3 with blocks 0, 1, 0, 1
            // become one direct step of two rows in each block, because a row that follows its
            // part's last direct step extends it.
            for (std::uint32_t i = step.row_start; i < step.row_start + step.row_count; ++i) {
                QueryFamilyBlockPart& part = *parts[row_block[i]];
                if (part.steps.empty() || part.steps.back().kind == rd::kSingletonBatchStep ||
                    part.steps.back().row_start + part.steps.back().row_count != index[i])
                    part.steps.push_back({rd::kSingletonDirectStep, index[i], 0, 0, 0});
                ++part.steps.back().row_count;
            }
        } else {
            const auto runs_end = checked_add(step.run_start, std::uint64_t{step.run_count});
            if (!runs_end || *runs_end > fanouts.runs.size()) return false;
            std::uint64_t row = step.row_start;
            for (std::uint64_t r = step.run_start; r < *runs_end; ++r) {
                const auto& run = fanouts.runs[r];
                const auto bundles_end = checked_add(run.first_bundle, std::uint64_t{run.bundle_count});
                // The runs must follow one another through the step without gaps, and their rows
                // and bundles must lie inside the tables. This is tested before row_block and the
                // bundles are indexed with them.
                if (run.first_row != row || run.row_count == 0 || run.first_row + run.row_count > row_block.size() ||
                    !bundles_end || *bundles_end > fanouts.bundles.size())
                    return false;
                const std::uint32_t b = row_block[run.first_row];
                // A run shares one vertex between its rows, so it can't be divided; if its rows
                // went to two blocks, the whole cut is given up.
                for (std::uint64_t i = run.first_row; i < run.first_row + run.row_count; ++i)
                    if (row_block[i] != b) return false;
                QueryFamilyBlockPart& part = *parts[b];
                const std::uint32_t at = index[run.first_row];
                // Runs of consecutive batch steps join one: the tile form
                // takes any number, each run after the one before it.
                if (part.steps.empty() || part.steps.back().kind != rd::kSingletonBatchStep ||
                    part.steps.back().row_start + part.steps.back().row_count != at)
                    part.steps.push_back({rd::kSingletonBatchStep, at, 0, 0, part.runs.size()});
                // Bundles name rows by their position in the group, so they move with their run. A
                // run from row 10 that lands at place 3 has shift -7, and its bundle at row 12
                // becomes one at row 5. The shift is signed because parts usually place rows
                // earlier.
                const std::int64_t shift = static_cast<std::int64_t>(at) - static_cast<std::int64_t>(run.first_row);
                part.runs.push_back({at, part.bundles.size(), run.row_count, run.bundle_count});
                for (std::uint64_t k = run.first_bundle; k < *bundles_end; ++k) {
                    const auto& bundle = fanouts.bundles[k];
                    if (bundle.first_row < run.first_row ||
                        bundle.first_row + bundle.row_count > run.first_row + run.row_count)
                        return false;
                    part.bundles.push_back(
                        {static_cast<std::uint64_t>(static_cast<std::int64_t>(bundle.first_row) + shift),
                         bundle.row_count, bundle.factor_index});
                }
                part.steps.back().row_count += run.row_count;
                ++part.steps.back().run_count;
                row += run.row_count;
            }
            // The runs have to end exactly at the step's last row; otherwise some of its rows
            // would be missing from the parts.
            if (row != std::uint64_t{step.row_start} + step.row_count) return false;
        }
        cursor = std::uint64_t{step.row_start} + step.row_count;
    }
    // Rows after the last step belong to no part's steps, so the cut counts only if the steps
    // reach the end of the group.
    return cursor == row_block.size();
}

// The currents a span's blocks moved: [block] the places each zeroes
// before it runs, and the moved currents' own components, unused since.
struct SpanMoves {
    // Pairs of first component and component count, one list per block. Blocks may use the same
    // places in turn, which is why each block has to zero its own list.
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> places;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> unused;
};

// The blocks of groups [first, end), with the closure group `end` when it
// may join; nothing when the span does not qualify. The currents only the
// joined closures read move to places the blocks share (`moves`) where
// `touched` gives the components the groups before the span touch.
Result<std::optional<QueryFamilyBlockedSpan>> plan_span(const QueryFamilyProgram& program, std::uint32_t first,
                                                        std::uint32_t end, std::uint32_t walked, std::uint32_t currents,
                                                        std::uint32_t amplitudes, std::uint32_t pitch,
                                                        std::vector<std::uint32_t>& parent,
                                                        const std::vector<std::uint8_t>* touched, SpanMoves& moves) {
    namespace rd = recurrence::direct_runtime;
    const std::uint32_t count = end - first;
    std::vector<rd::BlockSpanGroup> groups(count);
    for (std::uint32_t k = 0; k < count; ++k) {
        const QueryFamilyExecutionGroup& g = program.groups[first + k];
        // The dereference relies on the caller, which extends a span only over groups that have a
        // shape.
        const auto shape = *blockable_shape(g, program.handles[first + k]);
        groups[k].rows = rows_of<intr::ContributionRow>(g);
        groups[k].destination_width = shape.destination;
        groups[k].left_width = shape.left;
        groups[k].right_width = shape.right;
        // The partition is told which rows form a run, so that it keeps them in one block;
        // cut_fanout_steps gives up on a group whose runs were divided.
        if (const auto* fanout = tile_fanout_of(program, first + k, program.handles[first + k])) {
            const auto& fanouts = program.fanouts;
            const std::uint64_t steps_end =
                std::min<std::uint64_t>(fanout->step_start + std::uint64_t{fanout->step_count}, fanouts.steps.size());
            for (std::uint64_t s = fanout->step_start; s < steps_end; ++s) {
                const auto& step = fanouts.steps[s];
                if (step.kind != rd::kSingletonBatchStep) continue;
                const std::uint64_t runs_end =
                    std::min<std::uint64_t>(step.run_start + std::uint64_t{step.run_count}, fanouts.runs.size());
                for (std::uint64_t r = step.run_start; r < runs_end; ++r) {
                    const auto& run = fanouts.runs[r];
                    // A run start that does not fit in 32 bits yields no span instead of an error,
                    // and the groups then run unblocked.
                    if (run.first_row > kU32Max) return std::optional<QueryFamilyBlockedSpan>{};
                    groups[k].runs.emplace_back(static_cast<std::uint32_t>(run.first_row), run.row_count);
                }
            }
        }
    }
    rd::BlockedSpanInput input;
    input.groups = groups;
    std::vector<intr::ClosureReduceRow> closure_rows;
    // The group after the span is considered only when its handle is present, which `end < walked`
    // ensures. The rows are declared outside this branch because the input merely views them until
    // the partition is done.
    if (end < walked && joinable_closure(program.groups[end], program.handles[end])) {
        closure_rows = rows_of<intr::ClosureReduceRow>(program.groups[end]);
        input.closure = std::span<const intr::ClosureReduceRow>(closure_rows);
    }
    input.amplitude_components = amplitudes;
    input.bases = currents;
    input.pitch = pitch;
    // Family rows add into zeroed currents: a moved current's place is
    // zeroed by its block, and nothing written before the span may move.
    input.blocks_clear_moved = true;
    input.mark_outside_reads = [&](std::vector<std::uint8_t>& read) {
        mark_reads_outside(program, first, count, end, read);
        // Components touched before the span already hold values, so they count as read outside
        // and stay where they are. With `touched` null nothing is known about earlier groups, and
        // all components are marked, which leaves none to move.
        for (std::size_t c = 0; c < read.size(); ++c)
            if (touched == nullptr || (c < touched->size() && (*touched)[c] != 0)) read[c] = 1;
    };
    std::optional<rd::BlockedSpanLayout> layout = rd::partition_blocked_span(input, parent);
    // No layout means that the span doesn't qualify. The empty optional is a success, and the
    // caller leaves the groups to the ordinary path.
    if (!layout) return std::optional<QueryFamilyBlockedSpan>{};
    moves.places = std::move(layout->moved);
    moves.unused = std::move(layout->moved_from);
    QueryFamilyBlockedSpan span;
    span.first_group = first;
    // The closure group is counted in the span only if the partition took its rows. This matters
    // to the tile loop, which skips as many groups as this count says.
    span.group_count = layout->closures.empty() ? count : count + 1;
    const std::size_t blocks = layout->parts.size();
    // Parts block after block, each block's in the span's group order, its
    // closures last; empty parts are left out.
    std::vector<std::vector<std::size_t>> part_at(blocks, std::vector<std::size_t>(count, kAbsentU32));
    for (std::size_t b = 0; b < blocks; ++b) {
        // Holds where each block's parts begin; a block ends where the next begins or at the end
        // of the parts. Starts 0, 3, 5 with 6 parts give block 1 the parts 3 and 4.
        span.block_parts.push_back(static_cast<std::uint32_t>(span.parts.size()));
        for (std::uint32_t k = 0; k < count; ++k) {
            const auto& rows = layout->parts[b][k];
            if (rows.empty()) continue;
            part_at[b][k] = span.parts.size();
            QueryFamilyBlockPart part;
            part.group = first + k;
            // A contribution part records its destination width. A closure part leaves it unset,
            // and later passes recognise closure rows by a width of 0.
            part.width = groups[k].destination_width;
            part.rows = pack(rows);
            part.row_count = static_cast<std::uint32_t>(rows.size());
            span.parts.push_back(std::move(part));
        }
        if (!layout->closures.empty() && !layout->closures[b].empty()) {
            QueryFamilyBlockPart part;
            part.group = end;
            part.rows = pack(layout->closures[b]);
            part.row_count = static_cast<std::uint32_t>(layout->closures[b].size());
            span.parts.push_back(std::move(part));
        }
    }
    // Each group's one-point program cut to its parts, with each fusable
    // batch step planned from the part's rows for the pitch.
    for (std::uint32_t k = 0; k < count; ++k) {
        const auto* fanout = tile_fanout_of(program, first + k, program.handles[first + k]);
        // If the program was compiled for another number of rows, its steps can't be cut to these
        // parts. They keep empty steps and run all their rows through the executor.
        if (fanout == nullptr || fanout->row_count != groups[k].rows.size()) continue;
        std::vector<QueryFamilyBlockPart*> parts(blocks, nullptr);
        std::vector<QueryFamilyBlockPart> scratch(blocks);  // blocks without rows of the group
        // Blocks without rows of this group get an unused part, so the cut needs no null test. The
        // pointers into span.parts stay valid because no part is added after this point.
        for (std::size_t b = 0; b < blocks; ++b)
            parts[b] = part_at[b][k] == kAbsentU32 ? &scratch[b] : &span.parts[part_at[b][k]];
        const bool cut = cut_fanout_steps(program, *fanout, layout->row_blocks[k], parts);
        const auto vertex = *intr::fused_vertex_of(fanout->capability.vertex_kind);
        for (std::size_t b = 0; b < blocks; ++b) {
            QueryFamilyBlockPart& part = *parts[b];
            // A failed cut may have filled some parts already. All are emptied, since
            // run_block_part takes an empty step list as the sign to run the rows plainly.
            if (!cut) {
                part.steps.clear();
                part.runs.clear();
                part.bundles.clear();
                continue;
            }
            for (std::size_t s = 0; s < part.steps.size(); ++s) {
                const auto& step = part.steps[s];
                if (step.kind != rd::kSingletonBatchStep) continue;
                const recurrence::direct_backend::FanoutBatch batch{
                    part.rows.data(), part.row_count, std::span(part.runs).subspan(step.run_start, step.run_count),
                    part.bundles};
                auto plan = CORVESTA_TRY(recurrence::direct_backend::plan_fanout_tile(vertex, batch, pitch));
                if (!plan.extent.fusable) continue;
                // Sized at the first fusable step, so a part with none keeps no plans. Entries for
                // the other steps have pitch 0, which run_fanout_steps reads as unplanned.
                part.planned.resize(part.steps.size());
                part.planned[s] = std::move(plan);
            }
            part.bundles = {};  // the plans hold what a tile needs of them
        }
    }
    return std::optional<QueryFamilyBlockedSpan>{std::move(span)};
}

// Sets flags[c] = value for the components [first, first + width) below
// flags.size().
void set_components(std::vector<std::uint8_t>& flags, std::uint64_t first, std::uint64_t width, std::uint8_t value) {
    // Adding in 64 bits and clamping to the flags lets callers pass component ranges straight from
    // rows without checking them.
    for (std::uint64_t c = first; c < std::min<std::uint64_t>(first + width, flags.size()); ++c) flags[c] = value;
}

// Component c appended to ascending ranges, joining the last where it follows it.
void append_component(std::vector<QueryFamilyComponentRange>& ranges, std::uint32_t c) {
    // Components must arrive in ascending order for the ranges to stay few and sorted: 3, 4, 7
    // become the range of two from 3 and the range of one from 7.
    if (!ranges.empty() && ranges.back().first + ranges.back().count == c) ++ranges.back().count;
    else ranges.push_back({c, 1});
}

// Marks in `touched` every current component group `g`'s rows read or
// write; false where its rows are not known to a built-in layout.
bool touch_group(const QueryFamilyProgram& program, std::uint32_t g, std::vector<std::uint8_t>& touched) {
    // After a false result `touched` may hold only some of the group's components, so the callers
    // stop drawing conclusions from it for the rest of the program.
    const QueryFamilyExecutionGroup& group = program.groups[g];
    const QueryFamilyExecutorHandle& handle = program.handles[g];
    const auto mark = [&](std::uint64_t start, std::uint64_t width) { set_components(touched, start, width, 1); };
    switch (group.role) {
        case DirectExecutorRole::Source: {
            // The source rows are decoded only for the built-in wavefunction kernel and only if
            // the buffer holds all of them; another executor may use a different layout.
            if (handle.entry != &recurrence::direct_backend::source_wavefunction_kernel ||
                group.rows.size() / recurrence::direct_backend::kSourceRowBytes < group.row_count)
                return false;
            for (std::uint64_t r = 0; r < group.row_count; ++r) {
                recurrence::direct_backend::SourceRow row;
                std::memcpy(&row, group.rows.data() + r * sizeof row, sizeof row);
                // The widest current is marked whatever the row's real width. Marking too much is
                // harmless here: it only keeps a component from being treated as untouched.
                mark(row.component, kWidestCurrentComponents);
            }
            return true;
        }
        case DirectExecutorRole::Contribution: {
            const auto shape = blockable_shape(group, handle);
            if (!shape) return false;
            for (const auto& row : rows_of<intr::ContributionRow>(group)) {
                // A row with bit value 2 in its flags makes the whole group unknown, even if its
                // shape is known and earlier rows have been marked.
                if ((row.flags & 2u) != 0) return false;
                mark(row.left, shape->left);
                mark(row.right, shape->right);
                mark(row.destination, shape->destination);
            }
            return true;
        }
        case DirectExecutorRole::Finalization:
            if (group.rows.size() / sizeof(intr::FinalizationRow) < group.row_count) return false;
            // A finalization is described by its rows alone, so no particular executor is asked
            // for: the component range in each row stands for both its reads and its writes.
            for (const auto& row : rows_of<intr::FinalizationRow>(group)) mark(row.component, row.component_count);
            return true;
        case DirectExecutorRole::Closure:
            if (!joinable_closure(group, handle)) return false;
            for (const auto& row : rows_of<intr::ClosureReduceRow>(group)) {
                mark(row.left_component, row.term_count);
                mark(row.right_component, row.term_count);
            }
            return true;
        default: return false;
    }
}

// The components that `flags` marks, as ascending ranges.
std::vector<QueryFamilyComponentRange> ranges_of(const std::vector<std::uint8_t>& flags, std::uint8_t wanted) {
    std::vector<QueryFamilyComponentRange> out;
    // Asking for the value 0 gives the complement of the marked components: flags 0, 1, 1, 0 yield
    // the single components 0 and 3.
    for (std::uint32_t c = 0; c < flags.size(); ++c)
        if (flags[c] == wanted) append_component(out, c);
    return out;
}

// Each block's destinations that no group before the span touches and the
// places of its moved currents, marked in `zeroed` with the moved currents'
// own components: the block zeroes them before it runs, the tile not.
void plan_block_zeros(QueryFamilyBlockedSpan& span, const std::vector<std::uint8_t>& touched, const SpanMoves& moves,
                      std::vector<std::uint8_t>& zeroed) {
    span.block_zeros.assign(span.block_parts.size(), {});
    std::vector<std::uint8_t> mine(touched.size(), 0);
    // Places of moved currents are kept apart from ordinary destinations: each block that uses
    // such a place zeroes it again, so the row scan below must not assign it to one block alone.
    std::vector<std::uint8_t> placed(touched.size(), 0);
    for (const auto& ranges : moves.places)
        for (const auto& [first, count] : ranges) set_components(placed, first, count, 1);
    // After the move nothing uses the original components of these currents, so the tile need not
    // clear them, and no block zeroes them for that reason either.
    for (const auto& [first, count] : moves.unused) set_components(zeroed, first, count, 1);
    for (std::size_t b = 0; b < span.block_parts.size(); ++b) {
        const std::size_t end = b + 1 < span.block_parts.size() ? span.block_parts[b + 1] : span.parts.size();
        std::vector<std::uint32_t> components;
        if (b < moves.places.size())
            for (const auto& [first, count] : moves.places[b])
                for (std::uint64_t c = first; c < std::min<std::uint64_t>(first + std::uint64_t{count}, touched.size());
                     ++c)
                    components.push_back(static_cast<std::uint32_t>(c));
        for (std::size_t k = span.block_parts[b]; k < end; ++k) {
            const QueryFamilyBlockPart& part = span.parts[k];
            if (part.width == 0) continue;  // closure rows write no current
            for (std::uint32_t r = 0; r < part.row_count; ++r) {
                intr::ContributionRow row;
                std::memcpy(&row, part.rows.data() + std::size_t{r} * sizeof row, sizeof row);
                for (std::uint64_t c = row.destination;
                     c < std::min<std::uint64_t>(row.destination + std::uint64_t{part.width}, touched.size()); ++c) {
                    // `mine` is kept from block to block. If blocks 0 and 1 both add to component
                    // 6, block 0 zeroes it and block 1 must not, or the first sum would be lost. A
                    // component touched before the span holds values already and stays with the
                    // tile's clearing.
                    if (touched[c] != 0 || mine[c] != 0 || placed[c] != 0) continue;
                    mine[c] = 1;
                    components.push_back(static_cast<std::uint32_t>(c));
                }
            }
        }
        // Row order is not component order, and append_component joins only neighbours that arrive
        // in ascending order. Components 8, 4, 5 become the range of two from 4 and the range of
        // one from 8.
        std::sort(components.begin(), components.end());
        for (const std::uint32_t c : components) {
            zeroed[c] = 1;
            append_component(span.block_zeros[b], c);
        }
    }
}

// The tile form of each fusable batch step of the groups `skip` leaves
// out, for planes of `pitch` (see find_fanout_tiles); `planned` per step.
Status plan_fanout_steps(const QueryFamilyProgram& program, const std::vector<std::uint8_t>& skip, std::uint32_t pitch,
                         std::vector<recurrence::direct_backend::PlannedFanoutBatch>& planned) {
    namespace rd = recurrence::direct_runtime;
    const rd::SingletonFanoutProgram& fanouts = program.fanouts;
    // Without an extent for each step no plans are made. `planned` stays empty, and
    // run_tile_fanout_steps then sees a size that does not match and runs the rows plainly.
    if (program.fanout_tiles.size() != fanouts.steps.size()) return {};
    planned.assign(fanouts.steps.size(), {});
    const std::size_t groups = std::min({fanouts.groups.size(), program.groups.size(), program.handles.size()});
    for (std::size_t g = 0; g < groups; ++g) {
        // Groups inside a span have plans for the rows of their parts, so a plan for the whole
        // group would go unused.
        if ((g < skip.size() && skip[g] != 0) || tile_fanout_of(program, g, program.handles[g]) == nullptr) continue;
        const rd::SingletonFanoutGroup& group = *fanouts.groups[g];
        const auto vertex = *intr::fused_vertex_of(group.capability.vertex_kind);
        const auto steps_end = checked_add(group.step_start, std::uint64_t{group.step_count});
        if (!steps_end || *steps_end > fanouts.steps.size()) continue;
        const QueryFamilyExecutionGroup& rows = program.groups[g];
        for (std::uint64_t s = group.step_start; s < *steps_end; ++s) {
            const rd::SingletonFanoutStep& step = fanouts.steps[s];
            const auto runs_end = checked_add(step.run_start, std::uint64_t{step.run_count});
            // Steps that can't be fused keep a default entry with pitch 0, so the table stays
            // parallel to the steps of the program.
            if (step.kind != rd::kSingletonBatchStep || !program.fanout_tiles[s].fusable || !runs_end ||
                *runs_end > fanouts.runs.size())
                continue;
            const recurrence::direct_backend::FanoutBatch batch{
                rows.rows.data(),
                std::min<std::uint64_t>(rows.row_count, rows.rows.size() / sizeof(intr::ContributionRow)),
                std::span(fanouts.runs).subspan(step.run_start, step.run_count), fanouts.bundles};
            planned[s] = CORVESTA_TRY(recurrence::direct_backend::plan_fanout_tile(vertex, batch, pitch));
        }
    }
    return {};
}

// Walks one contribution group's steps, or a block part's, in the order a
// tile runs them: a planned step's runs (parents, then targets in order),
// any other step's rows. A target whose destination `fresh` finds untouched
// becomes a first write (`first(destination, width)`); `mark` records
// every access.
template <class Fresh, class Mark, class First>
void walk_steps(std::span<const recurrence::direct_runtime::SingletonFanoutStep> steps,
                std::span<recurrence::direct_backend::PlannedFanoutBatch> plans,
                const std::vector<intr::ContributionRow>& rows,
                const recurrence::direct_runtime::ContributionKernelShape& shape, intr::FusedVertex vertex,
                std::uint64_t pitch, const Fresh& fresh, const Mark& mark, const First& first) {
    // Widths of the left parent, the right parent and the destination, in that order.
    const auto widths = recurrence::direct_backend::fused_fanout_widths(vertex);
    // Where the instruction set leaves the vertex to its row kernel, the
    // plans do not run.
    const bool planned_runs =
        intr::active_row_kernels().planned_fanout_tile[static_cast<std::uint32_t>(vertex)] != nullptr;
    const auto plain = [&](std::uint64_t from, std::uint64_t count) {
        for (std::uint64_t r = from; r < std::min<std::uint64_t>(from + count, rows.size()); ++r) {
            mark(rows[r].left, shape.left);
            mark(rows[r].right, shape.right);
            mark(rows[r].destination, shape.destination);
        }
    };
    // A part without steps runs all its rows through the executor, so the walk records them all
    // and finds no first writes.
    if (steps.empty()) return plain(0, rows.size());
    for (std::size_t s = 0; s < steps.size(); ++s) {
        if (s >= plans.size() || plans[s].pitch == 0 || !planned_runs) {
            plain(steps[s].row_start, steps[s].row_count);
            continue;
        }
        recurrence::direct_backend::PlannedFanoutBatch& plan = plans[s];
        for (const intr::PlannedFanoutRun& run : plan.runs) {
            // Plans store offsets into the planes, not component numbers. With pitch 256, an
            // offset of 1024 is component 4.
            mark(run.left / pitch, widths[0]);
            mark(run.right / pitch, widths[1]);
            const std::uint64_t end =
                std::min<std::uint64_t>(run.first_target + std::uint64_t{run.target_count}, plan.targets.size());
            for (std::uint64_t w = run.first_target; w < end; ++w) {
                intr::PlannedFanoutTarget& target = plan.targets[w];
                const std::uint64_t d = target.destination / pitch;
                // The parents of the run are marked before this test, so a destination that is
                // also a parent does not count as fresh. The target itself is marked only
                // afterwards, which makes a second target on the same destination an ordinary
                // addition.
                if (fresh(d, widths[2])) {
                    if ((target.flags & intr::kPlannedStore) == 0) target.flags |= intr::kPlannedFirstWrite;
                    // Once set, the step depends on its plan: the plain rows add to their
                    // destination, which is no longer zeroed, so run_fanout_steps reports an error
                    // instead of falling back.
                    plan.first_writes = true;
                    first(d, widths[2]);
                }
                mark(d, widths[2]);
            }
        }
    }
}

// The first writes of each block of `span` to the destinations the block
// zeroes before it runs: those destinations leave its zeroes.
void mark_block_first_writes(const QueryFamilyProgram& program, QueryFamilyBlockedSpan& span, std::uint64_t pitch,
                             std::size_t components) {
    std::vector<std::uint8_t> fresh(components, 0);  // zeroed at the block's start, untouched since
    std::vector<std::uint8_t> written(components, 0);
    const auto mark = [&](std::uint64_t first, std::uint64_t width) { set_components(fresh, first, width, 0); };
    const auto is_fresh = [&](std::uint64_t first, std::uint64_t width) {
        if (first + width > components) return false;
        // All components of the destination have to be fresh. If one of them has been used since
        // the block was zeroed, the target can't write first and the whole range stays in the
        // zeroes.
        for (std::uint64_t c = first; c < first + width; ++c)
            if (fresh[c] == 0) return false;
        return true;
    };
    const auto first = [&](std::uint64_t d, std::uint64_t width) { set_components(written, d, width, 1); };
    for (std::size_t b = 0; b < span.block_parts.size() && b < span.block_zeros.size(); ++b) {
        auto& zeros = span.block_zeros[b];
        for (const QueryFamilyComponentRange& range : zeros) set_components(fresh, range.first, range.count, 1);
        const std::size_t end = b + 1 < span.block_parts.size() ? span.block_parts[b + 1] : span.parts.size();
        for (std::size_t k = span.block_parts[b]; k < end; ++k) {
            QueryFamilyBlockPart& part = span.parts[k];
            // A closure reads its currents, and a read ends freshness just as a write does: the
            // components must hold their zeroes by then unless something wrote them earlier.
            if (part.width == 0) {  // closure rows read
                for (std::uint32_t r = 0; r < part.row_count; ++r) {
                    intr::ClosureReduceRow row;
                    std::memcpy(&row, part.rows.data() + std::size_t{r} * sizeof row, sizeof row);
                    mark(row.left_component, row.term_count);
                    mark(row.right_component, row.term_count);
                }
                continue;
            }
            const auto* fanout = tile_fanout_of(program, part.group, program.handles[part.group]);
            const auto shape = blockable_shape(program.groups[part.group], program.handles[part.group]);
            std::vector<intr::ContributionRow> rows(part.row_count);
            std::memcpy(rows.data(), part.rows.data(), rows.size() * sizeof(intr::ContributionRow));
            // Without a one-point program there are no planned targets to turn into first writes.
            // The marks only take freshness away, so a wide range for the parents can cost a later
            // first write but not create one.
            if (fanout == nullptr || !shape) {
                for (const auto& row : rows) {
                    mark(row.left, 16);
                    mark(row.right, 16);
                    mark(row.destination, part.width);
                }
                continue;
            }
            walk_steps(part.steps, part.planned, rows, *shape, *intr::fused_vertex_of(fanout->capability.vertex_kind),
                       pitch, is_fresh, mark, first);
        }
        // What the block writes first it need not zero.
        std::vector<QueryFamilyComponentRange> kept;
        // Removes the components written first from the block's ranges. A range of four from
        // component 4, with 4 and 5 written first, leaves the range of two from 6.
        for (const QueryFamilyComponentRange& range : zeros)
            for (std::uint64_t c = range.first; c < std::uint64_t{range.first} + range.count; ++c)
                if (c >= components || written[c] == 0) append_component(kept, static_cast<std::uint32_t>(c));
        zeros = std::move(kept);
        std::fill(written.begin(), written.end(), 0);
        // Both sets describe a single block. The next one zeroes its own ranges before it runs, so
        // freshness starts again from those.
        std::fill(fresh.begin(), fresh.end(), 0);
    }
}

// Marks the targets of the planned steps outside the spans that write a
// destination first in the tile, before anything reads or writes it: they
// write their value plus zero (kPlannedFirstWrite) and the tile clears
// those destinations no more (marked in `zeroed`). The groups are walked in
// the order a tile runs them, up to the first whose accesses are unknown.
void mark_first_writes(const QueryFamilyProgram& program, QueryFamilyBlockedProgram& out, std::uint32_t walked,
                       std::vector<std::uint8_t>& zeroed) {
    namespace rd = recurrence::direct_runtime;
    const rd::SingletonFanoutProgram& fanouts = program.fanouts;
    const std::uint64_t pitch = out.pitch;
    // Without a plan for each step there are no targets to mark, and the tile keeps clearing the
    // currents that no block zeroes.
    if (pitch == 0 || out.planned_steps.size() != fanouts.steps.size()) return;
    std::vector<std::uint8_t> accessed(zeroed.size(), 0);
    const auto mark = [&](std::uint64_t first, std::uint64_t width) { set_components(accessed, first, width, 1); };
    const auto untouched = [&](std::uint64_t first, std::uint64_t width) {
        // A range that reaches past the currents counts as touched, so such a target is left as an
        // ordinary addition.
        if (first + width > accessed.size()) return false;
        for (std::uint64_t c = first; c < first + width; ++c)
            if (accessed[c] != 0) return false;
        return true;
    };
    for (std::uint32_t g = 0; g < walked;) {
        if (g < out.span_at.size() && out.span_at[g] != kAbsentU32) {
            QueryFamilyBlockedSpan& span = out.spans[out.span_at[g]];
            // First writes inside a span are judged against the zeroes of its blocks, not against
            // the tile. Its groups are then recorded as touched, so that groups after the span
            // treat those components as used.
            mark_block_first_writes(program, span, pitch, accessed.size());
            // Stopping early keeps the marks made so far. They depend only on accesses that come
            // before them, and an unknown group can't change those.
            for (std::uint32_t k = g; k < g + span.group_count; ++k)
                if (!touch_group(program, k, accessed)) return;
            g += span.group_count;
            continue;
        }
        const auto* fanout = tile_fanout_of(program, g, program.handles[g]);
        const QueryFamilyExecutionGroup& group = program.groups[g];
        const auto steps_end =
            fanout ? checked_add(fanout->step_start, std::uint64_t{fanout->step_count}) : std::nullopt;
        if (fanout == nullptr || !steps_end || *steps_end > fanouts.steps.size() ||
            group.rows.size() / sizeof(intr::ContributionRow) < group.row_count) {
            // A group without a usable one-point program has no targets to mark, but what it
            // touches still matters to the groups after it.
            if (!touch_group(program, g, accessed)) return;
            ++g;
            continue;
        }
        const auto rows = rows_of<intr::ContributionRow>(group);
        const auto shape = blockable_shape(group, program.handles[g]);
        if (!shape) return;
        // Here a first write is judged over the whole tile so far, and each destination found is
        // entered in `zeroed`, which takes it off the list of currents the tile clears.
        walk_steps(std::span(fanouts.steps).subspan(fanout->step_start, fanout->step_count),
                   std::span(out.planned_steps).subspan(fanout->step_start, fanout->step_count), rows, *shape,
                   *intr::fused_vertex_of(fanout->capability.vertex_kind), pitch, untouched, mark,
                   [&](std::uint64_t d, std::uint64_t width) { set_components(zeroed, d, width, 1); });
        ++g;
    }
}

// The spans of each stage's built-in contribution groups (the groups
// before the first absent handle) for planes of `pitch`.
Status plan_blocked_program(QueryFamilyProgram& program, std::uint32_t currents, std::uint32_t amplitudes,
                            std::uint32_t pitch) {
    // The plan is built in a local and moved into the program at the end, so a failure leaves the
    // earlier plan in place. Its pitch is stored because offsets in the plans are tied to it, and
    // run_workspace plans again when the pitch differs.
    QueryFamilyBlockedProgram out;
    out.pitch = pitch;
    try {
        out.span_at.assign(program.groups.size(), kAbsentU32);
        std::uint32_t walked = 0;
        // Counts the groups before the first absent handle. The tile loop stops at the same place,
        // so later groups neither join spans nor affect what counts as touched.
        while (walked < program.groups.size() && walked < program.handles.size() && program.handles[walked].present)
            ++walked;
        std::vector<std::uint32_t> parent;
        // Per component: 1 once a group before the one in hand touches it
        // (while every group so far is known), and whether a block zeroes it.
        std::vector<std::uint8_t> touched(currents, 0);
        std::vector<std::uint8_t> zeroed(currents, 0);
        // Once a group's accesses are unknown this stays false for the rest of the program, since
        // any later component might already hold values.
        bool known = true;
        for (std::uint32_t g = 0; g < walked;) {
            if (!blockable_shape(program.groups[g], program.handles[g])) {
                known = known && touch_group(program, g, touched);
                ++g;
                continue;
            }
            std::uint32_t end = g + 1;
            std::uint64_t rows = program.groups[g].row_count;
            // A span grows over neighbouring groups of one schedule stage, and ends at another
            // stage or at a group without a known shape.
            while (end < walked && blockable_shape(program.groups[end], program.handles[end]) &&
                   program.groups[end].schedule_stage == program.groups[g].schedule_stage) {
                rows += program.groups[end].row_count;
                ++end;
            }
            std::uint32_t next = end;
            // The rows of the groups are added up, so two groups of 600 and 500 rows qualify
            // together with 1100, while two of 500 rows stay unblocked with 1000.
            if (rows >= kBlockedSpanMinRows) {
                SpanMoves moves;
                auto span = CORVESTA_TRY(plan_span(program, g, end, walked, currents, amplitudes, pitch, parent,
                                                   known ? &touched : nullptr, moves));
                if (span) {
                    // Without a full record of earlier accesses the span gets no zeroes of its own
                    // and relies on the tile's clearing. No current has been moved in that case,
                    // because plan_span then marks all of them as read outside.
                    if (known) plan_block_zeros(*span, touched, moves, zeroed);
                    next = g + span->group_count;
                    // Only the first group of a span points to it. The others are reached by the
                    // skip over group_count, so their entries remain absent.
                    out.span_at[g] = static_cast<std::uint32_t>(out.spans.size());
                    out.spans.push_back(std::move(*span));
                }
            }
            // Done after the span has been planned, since the span must see only what earlier
            // groups touched.
            for (std::uint32_t k = g; k < next; ++k) known = known && touch_group(program, k, touched);
            g = next;
        }
        // The tile form of the other groups' batch steps for this pitch.
        std::vector<std::uint8_t> in_span(program.groups.size(), 0);
        for (const QueryFamilyBlockedSpan& span : out.spans)
            for (std::uint64_t k = span.first_group;
                 k < std::min<std::uint64_t>(span.first_group + std::uint64_t{span.group_count}, in_span.size()); ++k)
                in_span[k] = 1;
        CORVESTA_TRY(plan_fanout_steps(program, in_span, pitch, out.planned_steps));
        // Comes last because it edits both the blocks' zeroes and the plans of the other steps,
        // and adds to `zeroed` before the ranges to clear are derived from it.
        mark_first_writes(program, out, walked, zeroed);
        // The list holds what the tile still has to clear, the complement of `zeroed`. If nothing
        // is marked it stays unset, and load_momenta is then given no list at all.
        if (std::find(zeroed.begin(), zeroed.end(), 1) != zeroed.end()) out.current_clears = ranges_of(zeroed, 0);
    } catch (const std::exception& e) {
        return fail(
            on_the_fly_recurrence_argument_error(fmt::format("query-family program allocation failed: {}", e.what())));
    }
    program.blocked = std::move(out);
    return {};
}

// A block part: a contribution part through its cut one-point program
// where it has one, else (and a closure part) through its group's
// executor.
Status run_block_part(const QueryFamilyProgram& program, const QueryFamilyBlockPart& part, std::uint32_t points,
                      const intr::DirectArenaView& view) {
    const QueryFamilyExecutionGroup& group = program.groups[part.group];
    const QueryFamilyExecutorHandle& handle = program.handles[part.group];
    // Covers closure parts, groups without a one-point program and groups whose cut failed.
    if (part.steps.empty()) return run_rows(group, handle, part.rows.data(), part.row_count, points, view);
    const auto* fanout = tile_fanout_of(program, part.group, handle);
    if (fanout == nullptr)
        return fail(on_the_fly_recurrence_integrity_error("singleton fanout step range is out of bounds"));
    const FanoutSteps steps{part.steps, part.runs, part.planned};
    return run_fanout_steps(steps, *intr::fused_vertex_of(fanout->capability.vertex_kind), *fanout->capability.context,
                            group, handle, part.rows.data(), part.row_count, points, view);
}

// A blocked span block after block, each block's shared currents zeroed
// first, as every current of the tile is.
Status run_blocked_span(const QueryFamilyProgram& program, const QueryFamilyBlockedSpan& span, std::uint32_t points,
                        const intr::DirectArenaView& view) {
    // The list of zeroes is either empty or has one entry per block, so more entries than blocks
    // can't belong to this span.
    if (span.block_zeros.size() > span.block_parts.size())
        return fail(on_the_fly_recurrence_integrity_error("query-family blocked span is malformed"));
    for (std::size_t b = 0; b < span.block_parts.size(); ++b) {
        if (b < span.block_zeros.size()) {
            for (const QueryFamilyComponentRange& range : span.block_zeros[b]) {
                const std::uint64_t last = std::uint64_t{range.first} + range.count;
                // Tests the last point of the last component. With first 2, count 3, pitch 8 and 5
                // points the end is 4 * 8 + 5 = 37, which must not exceed the plane's length. A
                // count of 0 is refused first, because `last - 1` could wrap.
                if (range.count == 0 || (last - 1) * view.pitch + points > view.current_len)
                    return fail(on_the_fly_recurrence_integrity_error("query-family blocked span is malformed"));
                if (points == view.pitch) {  // the rows are one stretch
                    std::fill_n(view.current_real + std::uint64_t{range.first} * view.pitch,
                                std::uint64_t{range.count} * view.pitch, 0.0);
                    std::fill_n(view.current_imag + std::uint64_t{range.first} * view.pitch,
                                std::uint64_t{range.count} * view.pitch, 0.0);
                    continue;
                }
                // When the tile is narrower than the pitch, only its points are zeroed in each
                // component, and the values between the last point and the next component are left
                // alone.
                for (std::uint64_t c = range.first; c < last; ++c) {
                    std::fill_n(view.current_real + c * view.pitch, points, 0.0);
                    std::fill_n(view.current_imag + c * view.pitch, points, 0.0);
                }
            }
        }
        const std::size_t end = b + 1 < span.block_parts.size() ? span.block_parts[b + 1] : span.parts.size();
        // Blocks run one after another and each part completes before the next. The order matters,
        // since a block may reuse places whose values an earlier block's closures have already
        // consumed.
        for (std::size_t k = span.block_parts[b]; k < end; ++k)
            CORVESTA_TRY(run_block_part(program, span.parts[k], points, view));
    }
    return {};
}

Status run_workspace(QueryFamilyArena& arena, QueryFamilyWorkspace& workspace, std::span<const double> momenta,
                     std::uint32_t points, std::span<std::complex<double>> output, QueryFamilyExecutionCounts* counts) {
    const std::uint32_t destinations = workspace.shape() ? workspace.shape()->destination_count : 0;
    // The output size is checked before any state changes; a workspace without a shape is checked
    // as having 0 destinations.
    CORVESTA_TRY(check_query_family_output_shape(destinations, points, output.size()));
    // Parameters are loaded again only after the arena's version has moved on. The version is
    // recorded after the load succeeds, so a failed load is tried again on the next run.
    if (workspace.parameter_version_seen != arena.parameter_version()) {
        CORVESTA_TRY(workspace.load_parameters(arena.parameter_state()));
        workspace.parameter_version_seen = arena.parameter_version();
    }
    // Planned before the momenta load: the plan names the currents it zeroes.
    QueryFamilyProgram& program = workspace.program;
    // Tiles of one point use the one-point program itself and need none of this. The size test
    // makes the search run once, and a program without steps passes it from the start.
    if (points > 1 && program.fanout_tiles.size() != program.fanouts.steps.size())
        CORVESTA_TRY(find_fanout_tiles(program));
    if (points > 1 && program.blocked.pitch != workspace.pitch())
        CORVESTA_TRY(plan_blocked_program(program, workspace.shape()->current_count, destinations, workspace.pitch()));
    // A single point runs neither the blocks nor the planned first writes, so nothing else would
    // initialise the currents left out of the list. The list is therefore passed only for larger
    // tiles.
    std::optional<std::span<const QueryFamilyComponentRange>> clears;
    if (points > 1 && program.blocked.current_clears) clears = *program.blocked.current_clears;
    CORVESTA_TRY(workspace.load_momenta(momenta, points, clears));
    // Row tables of dropped planes are reset before any executor can use them.
    CORVESTA_TRY(arena.settle_row_tables());
    workspace.row_tables_marked = true;  // JIT executors may cache row tables on these planes now
    recurrence::direct_runtime::clear_direct_executor_error();
    const intr::DirectArenaView view =
        direct_arena::kernel_view(CORVESTA_TRY(direct_arena::workspace_view(workspace.planes())));

    const std::size_t walked = std::min(program.groups.size(), program.handles.size());
    for (std::size_t g = 0; g < walked; ++g) {
        const QueryFamilyExecutionGroup& group = program.groups[g];
        const QueryFamilyExecutorHandle& handle = program.handles[g];
        // An absent handle ends the whole run, not just this group: groups after it are skipped
        // even if their handles are present. The amplitudes are still read afterwards.
        if (!handle.present) break;
        const std::uint32_t rows = CORVESTA_TRY(narrow_u32_or(
            group.row_count, [] { return on_the_fly_recurrence_u32_overflow_error("query-family row-group count"); }));
        // Counting comes before the choice of path, so a group counts as one call however it is
        // run, whether in a stage, in blocks or fused. It uses counted_rows(), while the executor
        // is given row_count.
        if (counts)
            CORVESTA_TRY(count_group(*counts, group.role, CORVESTA_TRY(narrow_u32_or(group.counted_rows(), [] {
                return on_the_fly_recurrence_u32_overflow_error("query-family row-group count");
            }))));
        if (points > 1 && g < program.blocked.span_at.size() && program.blocked.span_at[g] != kAbsentU32) {
            // Counted as the span's own groups: one call of each with all its rows.
            const QueryFamilyBlockedSpan& span = program.blocked.spans[program.blocked.span_at[g]];
            // Starts at 1 because the span's first group has just been counted above.
            for (std::uint32_t k = 1; counts && k < span.group_count; ++k) {
                const QueryFamilyExecutionGroup& covered = program.groups[g + k];
                CORVESTA_TRY(count_group(*counts, covered.role, static_cast<std::uint32_t>(covered.counted_rows())));
            }
            CORVESTA_TRY(run_blocked_span(program, span, points, view));
            // The loop adds one more itself. A span of 3 groups starting at 4 sets g to 6, and the
            // next group handled is 7.
            g += span.group_count - 1;
            continue;
        }
        // A stage runs as a whole at its starting group when there is one point, so the groups
        // inside it have nothing left to do. For larger tiles the stage marks are ignored and the
        // groups run one by one.
        if (points == 1 && group.stage == QueryFamilyExecutionGroup::Stage::Inside) continue;
        if (points == 1 && group.stage == QueryFamilyExecutionGroup::Stage::Starts) {
            CORVESTA_TRY(
                recurrence::direct_backend::run_direct_interaction_stage(program.stages, group.stage_index, view));
            continue;
        }
        // A true result means that the one-point program has run the rows. False falls through to
        // the checks and the plain executor below.
        if (points == 1 && group.role == DirectExecutorRole::Contribution &&
            CORVESTA_TRY(recurrence::direct_runtime::run_singleton_fanout_steps(program.fanouts, g, group.rows.data(),
                                                                                group.row_count, view)))
            continue;
        // Reached only by groups that no stage, block or one-point program has taken; from here on
        // the handle's entry is called, so it has to exist and match the group's role.
        if (group.role != handle.role || handle.entry == nullptr)
            return fail(
                on_the_fly_recurrence_integrity_error("query-family resolved handle differs from its row storage"));
        if (points > 1 && group.role == DirectExecutorRole::Contribution &&
            CORVESTA_TRY(run_tile_fanout_steps(program, g, group, handle, points, view)))
            continue;
        CORVESTA_TRY(run_rows(group, handle, group.rows.data(), rows, points, view));
    }
    workspace.mark_executed(points);
    // The points are marked as executed before the amplitudes are read, and the output is filled
    // only after all groups have succeeded.
    return workspace.read_amplitudes(destinations, points, output);
}

Result<QueryFamilyExecutionCounts> execute(QueryFamilyArena& arena, std::span<const double> momenta,
                                           std::uint32_t points, std::span<std::complex<double>> output, bool counted) {
    QueryFamilyWorkspace* workspace = arena.executing_workspace();
    if (workspace == nullptr)
        return fail(on_the_fly_recurrence_argument_error("query-family execute requires a cold prepare"));
    // Noted before the run, so that the outcome is applied to the candidate that was pending when
    // it began.
    const bool pending = arena.has_pending();
    QueryFamilyExecutionCounts counts;
    Status ran = run_workspace(arena, *workspace, momenta, points, output, counted ? &counts : nullptr);
    if (!ran) {
        // The execution's error explains the failure; a failing reset while
        // dropping the candidate stays owed by the arena.
        if (pending) (void)arena.drop_pending();
        return fail(std::move(ran).error());
    }
    // A candidate is committed only after a complete run. If the commit fails, its error is
    // returned although the output has already been written.
    if (pending) CORVESTA_TRY(arena.commit_pending_query_family_candidate());
    return counts;
}

}  // namespace

Result<QueryFamilyExecutionCounts> execute_query_family_counted(QueryFamilyArena& arena,
                                                                std::span<const double> momenta, std::uint32_t points,
                                                                std::span<std::complex<double>> output) {
    // With counting on, a counter that would leave u32 fails the run, which the uncounted entry
    // point below avoids by passing no counters.
    return execute(arena, momenta, points, output, true);
}

Status execute_query_family(QueryFamilyArena& arena, std::span<const double> momenta, std::uint32_t points,
                            std::span<std::complex<double>> output) {
    CORVESTA_TRY(execute(arena, momenta, points, output, false));
    return {};
}

}  // namespace corvesta::on_the_fly
