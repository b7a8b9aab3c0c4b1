// Fanout programs of contribution groups for tiles of several points.
//
// Consecutive rows of a contribution group very often evaluate one vertex
// (same parents, same momentum forms) and differ only in destination and
// exact factor.  A fanout program lets the group's own executor evaluate
// each such run once, for every point of the tile, into a private scratch
// range placed after the plan's current arena, and then scatters the
// scratch values into the run's destinations times each row's factor (a
// store for a destination-initializing row, an add otherwise).  Rows that
// share no vertex with their neighbours stay direct steps that the executor
// runs unchanged.  The one-point tiles of built-in vertices take the fused
// fanout instead (fused_fanout.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/integer_limits.hpp"

namespace corvesta::recurrence::direct_backend {

inline constexpr std::uint32_t kFanoutBatchRuns = 64;
inline constexpr std::uint32_t kNoFanoutFactor = kAbsentU32;  // identity

// Rows are indices into the group's own rows (and its scatter targets).
// `whole`: proven when the program was built to give its values through
// the whole-step scatter loops, so a scatter skips its per-target tests.
// `form` is the scatter form of the factor value (fr, fi) seen when the
// program was bound to its factor catalogue: a scatter whose view holds
// that value at `factor` takes the form as it is, any other value has its
// form told apart again.
struct FanoutBundle {
    std::uint32_t row_start = 0;
    std::uint32_t row_count = 0;
    std::uint32_t factor = kNoFanoutFactor;
    bool whole = false;
    std::uint32_t form = direct_arena::intrinsics::kScatterOne;
    double fr = 1.0;
    double fi = 0.0;
};
struct FanoutRun {
    std::uint32_t row_start = 0;
    std::uint32_t row_count = 0;
    std::uint32_t scratch_base = 0;
    std::uint32_t bundle_start = 0;
    std::uint32_t bundle_count = 0;
};
// A direct step hands rows [row_start, row_start + row_count) to the
// executor; a batch step its representative rows (one per run, writing the
// run's scratch range) and then scatters its runs.
struct FanoutStep {
    bool batch = false;
    std::uint32_t row_start = 0;
    std::uint32_t row_count = 0;
    std::uint32_t representative_start = 0;  // batch: first representative row
    std::uint32_t run_start = 0;             // batch: first run (as many as representatives)
    std::uint32_t run_count = 0;
};

// The whole-step scatter of a program's batch steps, gathered once for one
// pitch and one factor catalogue: `bundles` holds, step after step, each
// bundle as the whole-step loops read it (its scratch offset for that pitch,
// its targets and the catalogue's value and form of its factor), and
// `steps[s]` the range of step s, empty where a step has a bundle the
// whole-step loops may not take or an index that fails its check (that
// step keeps the per-bundle road). `planes_needed` is one past the last
// component a gathered bundle reads or writes; `targets` the program's
// target table the bundles point into (a copied program has its own and
// takes the per-bundle road).
struct PreparedFanoutStep {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    bool ready = false;
};
struct PreparedFanoutScatter {
    std::uint64_t pitch = 0;
    const double* factor_real = nullptr;
    const double* factor_imag = nullptr;
    std::uint64_t factor_count = 0;
    std::uint64_t planes_needed = 0;
    const direct_arena::intrinsics::ScatterTarget* targets = nullptr;
    std::vector<PreparedFanoutStep> steps;
    std::vector<direct_arena::intrinsics::ScatterBundle> bundles;
};

// The fused road of a program's batch steps (intr::FusedTileStepArgs),
// gathered once for one pitch, one factor catalogue and the vertex of the
// group's executor: `steps[s]` the runs of step s, not ready where one of
// its bundles is not `whole`, one of its targets reaches a parent
// component of its runs, or an index fails its check (that step keeps its
// representatives and scatter). `planes_needed` is one past the last
// current component a ready step reads or writes, `momentum_rows_needed`
// one past the last momentum row.
struct PreparedFusedStep {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    bool ready = false;
};
struct PreparedFusedTile {
    bool active = false;
    std::uint32_t vertex_kind = 0;
    std::uint64_t pitch = 0;
    const double* factor_real = nullptr;
    const double* factor_imag = nullptr;
    std::uint64_t factor_count = 0;
    std::uint64_t planes_needed = 0;
    std::uint64_t momentum_rows_needed = 0;
    std::vector<PreparedFusedStep> steps;
    std::vector<direct_arena::intrinsics::FusedTileRun> runs;
    std::vector<direct_arena::intrinsics::FusedTileWrite> writes;
};

// `targets` holds, for every row of the group, the destination and
// initializing flag the scatter reads, copied when the program is built:
// the scatter reads no row table, so a group's packed row bytes need no
// aligned copy when it runs.  `whole_end` is one past the last component
// any target of a `whole` bundle writes (0 without one); a scatter trusts
// the `whole` marks only while it lies at or below the scratch base and
// inside the call's current planes.
struct TiledFanoutProgram {
    std::vector<FanoutStep> steps;
    std::vector<direct_arena::intrinsics::ContributionRow> representatives;
    std::vector<FanoutRun> runs;
    std::vector<FanoutBundle> bundles;
    std::vector<direct_arena::intrinsics::ScatterTarget> targets;
    std::uint32_t component_count = 0;  // the executor's destination width
    std::uint32_t scratch_base = 0;
    std::uint32_t scratch_size = 0;     // components: the largest batch × width
    std::uint64_t whole_end = 0;
    bool uses_private_factor = false;
    PreparedFanoutScatter prepared;  // empty until prepare_tiled_fanout_scatter
    PreparedFusedTile fused;         // inactive until prepare_fused_tile_fanout
    [[nodiscard]] bool has_batches() const noexcept { return !runs.empty(); }
};

// Two rows share a run when neither is a certified-reuse row (flag bit 1)
// and parents, momentum forms and selector domain agree (and, in
// shared-factor mode, the exact factor).  Representative rows write the
// scratch (flag 1) with the shared factor, or with `private_factor` (a
// complex unity the caller appends to the factor catalogue) when the run's
// factors are applied by the scatter.  A bundle is marked `whole` when each
// of its targets ends at or below `scratch_base` (so no target is a
// source) and any two start at the same component or at least a width
// apart: then every value meets its writes in the one-bundle loops' order.
// A batch holds at most `batch_runs` runs (1 to kFanoutBatchRuns).
// Integrity errors for counts that do not fit u32.
[[nodiscard]] Result<TiledFanoutProgram> build_tiled_fanout_program(
    std::span<const direct_arena::intrinsics::ContributionRow> rows, std::uint32_t component_count, bool shared_factor,
    std::uint32_t scratch_base, std::uint32_t private_factor, std::uint32_t batch_runs = kFanoutBatchRuns);

// The scatter targets of `rows` (the program's own rows, counted from the
// first as its steps count them) and the `whole` marks of its bundles, as
// build_tiled_fanout_program leaves them: for a program whose steps, runs
// and bundles were made elsewhere.
void complete_tiled_fanout_program(TiledFanoutProgram& program,
                                   std::span<const direct_arena::intrinsics::ContributionRow> rows);

// Records each bundle's factor value in the catalogue and its form (see
// FanoutBundle); a factor outside the catalogue keeps the identity's, and
// its scatters then test it and tell its form apart as before.
void bind_tiled_fanout_factors(TiledFanoutProgram& program, std::span<const double> factor_real,
                               std::span<const double> factor_imag) noexcept;

// Gathers the whole-step scatter of every batch step for views of `pitch`
// whose factor planes are `factor_real` and `factor_imag` (the caller's
// catalogue, which must keep its values while the program is used): every
// run, bundle, target range and factor index is checked here, once, with
// the per-call road's rules, and a bundle's form is the one that road
// would tell apart from the catalogue's value. Call it after the program's
// last change; a later change to the program needs another call.
void prepare_tiled_fanout_scatter(TiledFanoutProgram& program, std::uint64_t pitch, std::span<const double> factor_real,
                                  std::span<const double> factor_imag);

// Gathers the fused road of every batch step for the vertex of kind
// `vertex_kind` (the tensor-vector, wedge or three-vector kernel the
// group's executor runs) on views of `pitch` and the factor planes
// `factor_real` and `factor_imag` (which must keep their values while the
// program is used), every index checked here, once. Another kind leaves
// the program without a fused road. Call it after the program's last
// change; a later change needs another call.
void prepare_fused_tile_fanout(TiledFanoutProgram& program, std::uint32_t vertex_kind, std::uint64_t pitch,
                               std::span<const double> factor_real, std::span<const double> factor_imag);

// The fused loop for a tile of n points on `view`, under the contribution
// context `context` (the executor's IntrinsicScale), with `args` filled
// but for its runs; nullptr where the program has no fused road or the
// view, its planes or the scale are not those the road was prepared for
// (the steps then take their representatives and scatter).
[[nodiscard]] direct_arena::intrinsics::FusedTileStepLoop fused_tile_loop(
    const TiledFanoutProgram& program, const void* context, const direct_arena::intrinsics::DirectArenaView& view,
    std::uint32_t n, direct_arena::intrinsics::FusedTileStepArgs& args) noexcept;

// Scatters the runs of one batch step from the scratch into the program's
// targets for the first n points; every scratch, bundle and factor index is
// checked before it is used, and every destination of a bundle not marked
// `whole` (Integrity "direct fanout ... "); a failing bundle leaves exactly
// the earlier bundles' writes in place. A step of `program.steps` that was
// prepared for the view's pitch and factor planes (the same addresses and
// count) runs its gathered bundles in one whole-step call once the view's
// planes are shown to hold them: the same writes in the same order.
[[nodiscard]] Status scatter_fanout_runs(const TiledFanoutProgram& program, const FanoutStep& step,
                                         const direct_arena::intrinsics::DirectArenaView& view, std::uint32_t n);

}  // namespace corvesta::recurrence::direct_backend
