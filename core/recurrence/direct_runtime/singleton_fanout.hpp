// One-point programs of contribution row groups, for families evaluated a
// point at a time outside a tile backend (query families of the on-the-fly
// lane, persisted helicity families of the recurrence lane).
//
// Consecutive rows of a group that evaluate the same vertex (parents and
// momentum forms) form a run; a batch step hands up to 64 consecutive runs
// to the fused kernel of the group's built-in vertex, which evaluates each
// run's vertex once and writes every row of the run.  Rows that share their
// vertex with no neighbour stay direct steps that the group's own executor
// runs, and so do the rows of a run where one writes a component its
// parents hold (fused, the later rows would read the parents from before
// that write).  A group with no run keeps no program and runs as before.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_backend/contribution_capability.hpp"
#include "core/recurrence/direct_backend/fused_fanout.hpp"
#include "core/recurrence/direct_backend/interaction_stages.hpp"

namespace corvesta::recurrence::direct_runtime {

inline constexpr std::uint32_t kSingletonDirectStep = 0;
inline constexpr std::uint32_t kSingletonBatchStep = 1;
inline constexpr std::uint32_t kSingletonBatchRuns = 64;

// Rows are group-relative; a batch step's runs are `run_count` runs from
// `run_start` of the program's run table.
struct SingletonFanoutStep {
    std::uint32_t kind = kSingletonDirectStep;
    std::uint32_t row_start = 0;
    std::uint32_t row_count = 0;
    std::uint32_t run_count = 0;
    std::uint64_t run_start = 0;
};

struct SingletonFanoutGroup {
    DirectExecutorRole raw_handle_role = DirectExecutorRole::Contribution;
    const void* executor_context = nullptr;
    direct_arena::intrinsics::DirectExecutorEntry executor_function = nullptr;
    direct_backend::ContributionIntrinsicCapability capability;
    std::uint64_t step_start = 0;
    std::uint32_t executor_id = 0;
    std::uint32_t row_count = 0;
    std::uint32_t step_count = 0;
};

// One optional group per descriptor the program was compiled from; runs and
// bundles index group-relative rows.
struct SingletonFanoutProgram {
    std::vector<std::optional<SingletonFanoutGroup>> groups;
    std::vector<SingletonFanoutStep> steps;
    std::vector<direct_backend::FusedFanoutRun> runs;
    std::vector<direct_backend::FusedFanoutBundle> bundles;
};

// The programs of the contribution descriptors of a list: `currents` is
// the arena's current component count, `momentum_forms`, `parameters` and
// `exact_factors` the sizes of the planes the program will run on.  A
// descriptor is left without a program (and without error) unless it is a
// contribution group with metadata and a fused capability, 1 to u32::MAX
// rows, parameters the planes hold, and rows that are no certified reuse,
// name a factor of the planes and a destination inside the arena.
// Integrity "direct fused fanout parent component span is incompatible
// with its intrinsic", "direct fused fanout momentum forms are
// incompatible with its intrinsic", "singleton fanout direct-step count
// exceeds u32", "singleton fanout run count exceeds u32", "singleton
// fanout group step count exceeds u32", "singleton fanout group has no
// raw contribution handle", "singleton fanout group has a
// non-contribution raw handle", the batch's errors.
[[nodiscard]] Result<SingletonFanoutProgram> compile_fused_fanout_group(
    std::span<const direct_backend::RowGroupDescriptor> descriptors, std::uint32_t currents,
    std::uint32_t momentum_forms, std::uint32_t parameters, std::uint32_t exact_factors);

// The pending runs (group-relative start, length) as one batch step; nothing
// when none is pending; the list is emptied on success.  Integrity
// "singleton fanout pending runs are not contiguous reusable classes",
// "singleton fanout batch row count exceeds u32", "singleton fanout
// pending-run coverage exceeds u32", "singleton fanout batch run count
// exceeds u32", push_fanout_run's.
[[nodiscard]] Status flush_singleton_fanout_batch(std::span<const DirectContributionRow> rows,
                                                  std::vector<std::pair<std::uint32_t, std::uint32_t>>& pending,
                                                  std::vector<SingletonFanoutStep>& steps,
                                                  std::vector<direct_backend::FusedFanoutRun>& runs,
                                                  std::vector<direct_backend::FusedFanoutBundle>& bundles);

// Run [start, start + length) of `rows` cut into bundles of one exact
// factor.  Integrity "direct fanout row range overflows usize", "direct
// fanout row range is out of bounds", "direct fanout bundle start
// overflows", "direct fanout factor bundle exceeds u32", "direct fanout
// run bundle count exceeds u32".
[[nodiscard]] Status push_fanout_run(std::span<const DirectContributionRow> rows, std::uint64_t start,
                                     std::uint64_t length, std::vector<direct_backend::FusedFanoutRun>& runs,
                                     std::vector<direct_backend::FusedFanoutBundle>& bundles);

// Runs descriptor `descriptor`'s group for lane 0 of `view`: false, with
// nothing done, when it has no program (the caller runs the group as
// usual).  `rows` are the group's packed contribution records.  Integrity
// "singleton fanout rows changed after cold compilation", "... step range
// overflows", "... step range is out of bounds", "... raw handle changed
// role", "... steps do not continuously cover their row group", "... run
// range overflows", "... run range is out of bounds", "... direct range is
// out of bounds", "... step coverage overflows u32", "... steps do not
// cover their row group"; the executor's status and the kernel's errors.
[[nodiscard]] Result<bool> run_singleton_fanout_steps(const SingletonFanoutProgram& program, std::size_t descriptor,
                                                      const void* rows, std::uint64_t row_count,
                                                      const direct_arena::intrinsics::DirectArenaView& view);

}  // namespace corvesta::recurrence::direct_runtime
