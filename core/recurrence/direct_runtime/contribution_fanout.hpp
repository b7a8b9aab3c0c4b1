// The backend's fanout program over every contribution row group of a plan.
//
// Cold compilation cuts each contribution group that has an executor into
// steps, segment by segment of one selector domain: a direct step hands plan
// rows to the group's executor unchanged, a batch step up to 64 runs of rows
// that share their vertex (parents, momentum forms, selector domain).  For a
// tile the executor evaluates one representative row per run into a private
// scratch range placed after the plan's current arena, and the scatter
// writes each run's value into its rows' destinations times each row's
// factor; a one-point tile of a group whose executor has a built-in fused
// vertex hands its batches to the fused kernel instead.  Rows here are plan
// row indices, so one program serves a whole group and any sub-range of it
// that begins and ends on a step boundary (a selector-domain run, a
// helicity-dispatched range).
//
//     auto program = build_contribution_fanout_program(plan, catalog);
//     auto steps = select_fanout_steps(*program, plan.parts().row_groups[g]);
//     auto bytes = execute_fanout_group(plan, group, *program, entry, context, capability, view, n);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_backend/contribution_capability.hpp"
#include "core/recurrence/direct_backend/fanout_program.hpp"
#include "core/recurrence/direct_backend/fused_fanout.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "core/recurrence/direct_runtime/executor_catalog.hpp"

namespace corvesta::recurrence::direct_runtime {

inline constexpr std::uint8_t kFanoutDirectStep = 0;
inline constexpr std::uint8_t kFanoutBatchStep = 1;
inline constexpr std::uint32_t kFanoutBatchRunLimit = 64;

struct FanoutGroup {
    std::uint64_t row_start = 0;
    std::uint64_t step_start = 0;  // into the program's steps
    std::uint32_t executor = 0;
    std::uint32_t row_count = 0;
    std::uint32_t step_count = 0;
    std::uint16_t stage = 0;
};

// A direct step uses `row_count` and `row_start` only.  A batch step covers
// `row_count` plan rows from `row_start` (its runs, back to back) with
// `run_count` representatives and runs from `representative_start` and
// `run_start`, each run `component_count` wide in the scratch.
struct FanoutStep {
    std::uint8_t kind = kFanoutDirectStep;
    std::uint32_t row_count = 0;
    std::uint32_t representative_count = 0;
    std::uint32_t run_count = 0;
    std::uint32_t component_count = 0;
    std::uint64_t row_start = 0;
    std::uint64_t representative_start = 0;
    std::uint64_t run_start = 0;
};

// Runs and bundles are the one-point program's records with plan row
// indices; run i of a batch writes the scratch from scratch_base + i × its
// step's component count, the same range in every batch.
struct ContributionFanoutProgram {
    std::vector<FanoutGroup> groups;  // in plan row-group order
    std::vector<FanoutStep> steps;
    std::vector<DirectContributionRow> representative_rows;
    std::vector<direct_backend::FusedFanoutRun> runs;
    std::vector<direct_backend::FusedFanoutBundle> bundles;
    Sha256Digest plan_digest{};
    std::uint32_t scratch_base = 0;           // the plan's current arena component count
    std::uint32_t scratch_size = 0;           // the largest run count × width of any batch
    std::uint32_t private_factor_index = 0;   // the plan's exact-factor count
    bool private_factor_used = false;         // a representative carries the private unity
};

// Group-relative (start, length) of the runs waiting for their batch.
using PendingFanoutRuns = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The fanout pass of cold compilation: every contribution row group with an
// executor, in plan order, checked against its executor's metadata and
// capability and against the plan's propagated currents of its stage.
// Integrity "direct contribution executor {} has no authenticated execution
// metadata", "direct fanout row-group range overflows usize", "... is out of
// bounds", "direct fanout contribution destination current is absent",
// "direct contribution executor {} declares {} destination components,
// expected {}", "direct fused fanout parent component span is incompatible
// with its intrinsic", "direct fused fanout momentum forms are incompatible
// with its intrinsic", "direct fanout direct-step row count exceeds u32",
// "direct fanout group step count exceeds u32", flush_fanout_batch's.
[[nodiscard]] Result<ContributionFanoutProgram> build_contribution_fanout_program(const DirectRecurrencePlan& plan,
                                                                                  const DirectExecutorCatalog& catalog);

// The pending runs of the group that starts at plan row `group_row_start` as
// one batch step of `program` (nothing when none is pending; emptied on
// success).  `rows` is the plan's contribution table.  Integrity "direct
// fanout row start overflows u64", "direct fanout row index overflows usize",
// "direct fanout representative row is out of bounds", "direct fanout
// scratch component base exceeds u32", "direct fanout run exceeds u32",
// "direct fanout batch row count exceeds u32", "direct fanout batch exceeds
// u32", "direct fanout scratch size exceeds u32", push_fanout_run's.
[[nodiscard]] Status flush_fanout_batch(std::span<const DirectContributionRow> rows, std::uint64_t group_row_start,
                                        std::uint32_t component_count, bool shared_factor, PendingFanoutRuns& pending,
                                        ContributionFanoutProgram& program);

// The steps that cover exactly the rows of `group` (a plan row group or a
// sub-range of one).  Integrity "direct fanout requested for a non-callable
// contribution group", "direct fanout row range overflows u64", "direct
// contribution row group is absent from its fanout program", "direct fanout
// step range overflows usize", "direct fanout group step range is out of
// bounds", "selected direct fanout range does not begin on a step
// boundary", "direct fanout steps do not continuously cover their row
// group", "direct fanout step coverage overflows u64", "selected direct
// fanout range does not end on a step boundary".
[[nodiscard]] Result<std::span<const FanoutStep>> select_fanout_steps(const ContributionFanoutProgram& program,
                                                                      const DirectRowGroup& group);

// Runs `group` for the first `points` points of `view` through its executor
// (`entry`, `context`, fetched with role contribution): one point with a
// fused capability goes to its fused kernel, anything else through
// representatives and the scatter.  The scatter traffic in bytes (0 on the
// fused path).  Integrity "direct fanout current plane count exceeds u32",
// "direct fanout scratch range overflows u32", "direct fanout scratch range
// is outside its private current arena", "direct fanout private exact
// factor is not complex unity", "direct fanout direct-row range overflows
// usize", "... is out of bounds", "direct fanout representative range
// overflows usize", "... is out of bounds", "direct fanout run range
// overflows usize", "... is out of bounds", the scatter's ("direct fanout
// source range overflows u32", "direct fanout source range is outside its
// private current arena", "direct fanout bundle range overflows usize",
// "... is out of bounds", "direct fanout bundle row range overflows usize",
// "... is out of bounds", "direct fanout scatter factor is out of bounds"),
// select_fanout_steps's; the executor's status and the fused kernel's.
[[nodiscard]] Result<std::uint64_t> execute_fanout_group(
    const DirectRecurrencePlan& plan, const DirectRowGroup& group, const ContributionFanoutProgram& program,
    direct_arena::intrinsics::DirectExecutorEntry entry, const void* context,
    const std::optional<ContributionIntrinsicCapability>& capability,
    const direct_arena::intrinsics::DirectArenaView& view, std::uint32_t points);

// The tile runtime's program of the rows `group` covers (`rows`, the same
// rows in the kernels' layout) from the selected steps, rows counted from
// the group's first: the steps, representatives, runs and bundles the
// tile builder (build_tiled_fanout_program) makes of those rows, runs
// `component_count` wide.  Integrity "direct contribution row group is
// absent from its fanout program" for rows or a width other than the
// program's; a step, run or bundle outside the group is refused with the
// run's texts.
[[nodiscard]] Result<direct_backend::TiledFanoutProgram> tiled_fanout_from_steps(
    const ContributionFanoutProgram& program, std::span<const FanoutStep> steps, const DirectRowGroup& group,
    std::span<const direct_arena::intrinsics::ContributionRow> rows, std::uint32_t component_count, bool shared_factor);

}  // namespace corvesta::recurrence::direct_runtime
