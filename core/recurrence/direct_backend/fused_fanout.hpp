// Fused fanout contributions: for a one-point tile, each distinct vertex of
// a contribution group is computed once and scattered, times each
// destination's factor, into all its destinations.
//
// The program is built from the group's rows (consecutive rows with the same
// vertex inputs form a run, consecutive rows of a run with the same factor a
// bundle), so the writes keep the rows' order.  Every representative,
// destination and momentum index is tested against the arena before it is
// read or written: a program that does not fit its arena is an Integrity
// error, never an out-of-bounds access.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::recurrence::direct_backend {

using FusedFanoutRun = direct_arena::intrinsics::FusedFanoutRun;
using FusedFanoutBundle = direct_arena::intrinsics::FusedFanoutBundle;

struct FusedFanoutProgram {
    std::vector<direct_arena::intrinsics::ContributionRow> rows;
    std::vector<FusedFanoutRun> runs;
    std::vector<FusedFanoutBundle> bundles;
};

// Rows of the three-vector vertex share a vertex only where their momenta
// agree too.
[[nodiscard]] FusedFanoutProgram build_fused_fanout_program(
    std::span<const direct_arena::intrinsics::ContributionRow> rows, direct_arena::intrinsics::FusedVertex vertex);

// The components the fused kernel of `vertex` reads from its left and
// right parents and writes to each destination; zeros for no fused vertex.
[[nodiscard]] std::array<std::uint32_t, 3> fused_fanout_widths(direct_arena::intrinsics::FusedVertex vertex) noexcept;

// (a, b) times (fr, fi), with the multiplications of ±1, real and imaginary
// factors left out. Inline: the scatters apply it to every value they write.
inline void apply_direct_factor(double a, double b, double fr, double fi, double& re, double& im) noexcept {
    if (fi == 0.0 && fr == 1.0) {
        re = a;
        im = b;
    } else if (fi == 0.0 && fr == -1.0) {
        re = -a;
        im = -b;
    } else if (fi == 0.0) {
        re = a * fr;
        im = b * fr;
    } else if (fr == 0.0) {
        re = -b * fi;
        im = a * fi;
    } else {
        re = a * fr - b * fi;
        im = b * fr + a * fi;
    }
}

[[nodiscard]] Status fused_three_vector_fanout(const direct_arena::intrinsics::IntrinsicScale& scale,
                                               const direct_arena::intrinsics::DirectArenaView& view,
                                               const FusedFanoutProgram& program);
[[nodiscard]] Status fused_tensor_vector_fanout(const direct_arena::intrinsics::IntrinsicScale& scale,
                                                const direct_arena::intrinsics::DirectArenaView& view,
                                                const FusedFanoutProgram& program);
[[nodiscard]] Status fused_vector_wedge_fanout(const direct_arena::intrinsics::IntrinsicScale& scale,
                                               const direct_arena::intrinsics::DirectArenaView& view,
                                               const FusedFanoutProgram& program);

// The rows (packed contribution records, read by copy), runs and factor
// bundles one batch step of a one-point program hands its fused kernel;
// run and bundle rows index `rows`.
struct FanoutBatch {
    const void* rows = nullptr;
    std::uint64_t row_count = 0;
    std::span<const FusedFanoutRun> runs;
    std::span<const FusedFanoutBundle> bundles;
};

// Lane 0 of the view: each run's vertex once, then per bundle the call's
// scale times the bundle's factor, formed and applied as the row kernel of
// the same vertex forms and applies it for each of its rows, stored or
// added into every row's destination. So a one-point batch writes the
// bits the group's own kernel writes for that point; the loop is the
// active instruction set's, with the row kernels' inline vertex. Integrity "fused
// fanout row range overflows usize", "... row range is out of bounds",
// "... run has no representative row", "... bundle range overflows
// usize", "... bundle range is out of bounds", "... bundle row range
// overflows usize", "... bundle row range is out of bounds", "... ...
// is outside the arena", "fused contribution fanout requires an explicit
// destination factor", "... factor is out of bounds"; Evaluation
// "fused contribution fanout scale is unavailable", "color-ordered fused
// fanout requires four-component momenta at the arena point stride",
// "fused contribution fanout current arena is unavailable".
[[nodiscard]] Status run_fused_fanout_kernel(direct_arena::intrinsics::FusedVertex vertex,
                                             const direct_arena::intrinsics::IntrinsicScale& scale,
                                             const direct_arena::intrinsics::DirectArenaView& view,
                                             const FanoutBatch& batch);
// The same with `table`'s loop in place of the active instruction set's.
[[nodiscard]] Status run_fused_fanout_kernel_with(const direct_arena::intrinsics::RowKernelTable& table,
                                                  direct_arena::intrinsics::FusedVertex vertex,
                                                  const direct_arena::intrinsics::IntrinsicScale& scale,
                                                  const direct_arena::intrinsics::DirectArenaView& view,
                                                  const FanoutBatch& batch);

// What a batch needs of the planes its tile form runs on, found once from
// its rows, runs and bundles: the components its parents and destinations
// reach below, the momentum forms and factor indexes it reads below, and
// whether it may run fused at all (no row writes a component its run's
// parents hold: the later rows of the run would read that write).
struct FanoutTileExtent {
    std::uint64_t current_components = 0;
    std::uint64_t momentum_forms = 0;  // three-vector batches only
    std::uint64_t factors = 0;
    bool fusable = false;
};

// [x, x + xn) and [y, y + yn) share no double; false when an end wraps.
// Inline: the tile checks of every step call it.
[[nodiscard]] inline bool planes_apart(const double* x, std::uint64_t xn, const double* y, std::uint64_t yn) noexcept {
    const auto x0 = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(x));
    const auto y0 = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(y));
    const auto x1 = checked_mul_add<std::uint64_t>(xn, sizeof(double), x0);
    const auto y1 = checked_mul_add<std::uint64_t>(yn, sizeof(double), y0);
    return x1 && y1 && (*x1 <= y0 || *y1 <= x0);
}

// The Integrity errors of run_fused_fanout_kernel for its ranges and a
// bundle without a factor; Evaluation "fused contribution fanout current
// arena is unavailable" for absent rows.
[[nodiscard]] Result<FanoutTileExtent> fanout_tile_extent(direct_arena::intrinsics::FusedVertex vertex,
                                                          const FanoutBatch& batch);

// A batch's tile form laid out for planes of one pitch (see
// PlannedFanoutRun), without the row and bundle tables at every run.
struct PlannedFanoutBatch {
    std::uint32_t pitch = 0;
    FanoutTileExtent extent;  // the batch's
    bool first_writes = false;  // a target writes its destination first in the tile (kPlannedFirstWrite)
    std::vector<direct_arena::intrinsics::PlannedFanoutRun> runs;
    std::vector<direct_arena::intrinsics::PlannedFanoutTarget> targets;
};

// The plan of `batch` for planes of `pitch`. The errors of
// fanout_tile_extent; Integrity "fused fanout row range is out of bounds"
// for more than 2^32 targets; Evaluation "fused contribution fanout
// current arena is unavailable" for a zero pitch, "fused fanout plan
// allocation failed: {}".
[[nodiscard]] Result<PlannedFanoutBatch> plan_fanout_tile(direct_arena::intrinsics::FusedVertex vertex,
                                                          const FanoutBatch& batch, std::uint32_t pitch);

// The batch `plan` was made from over the view's first `points` points,
// each run's vertex once per block of points: the bits the group's own
// kernel writes at every point. False, with nothing written, where the
// batch is not fusable or does not fit the view, the view's pitch is not
// the plan's, the planes reach into each other or the point count is 0 or
// above the pitch: the caller runs the rows through their kernel then. The
// Evaluation errors of run_fused_fanout_kernel.
[[nodiscard]] Result<bool> run_planned_fanout_tile_kernel(direct_arena::intrinsics::FusedVertex vertex,
                                                          const direct_arena::intrinsics::IntrinsicScale& scale,
                                                          const direct_arena::intrinsics::DirectArenaView& view,
                                                          const PlannedFanoutBatch& plan, std::uint32_t points);
[[nodiscard]] Result<bool> run_planned_fanout_tile_kernel_with(const direct_arena::intrinsics::RowKernelTable& table,
                                                               direct_arena::intrinsics::FusedVertex vertex,
                                                               const direct_arena::intrinsics::IntrinsicScale& scale,
                                                               const direct_arena::intrinsics::DirectArenaView& view,
                                                               const PlannedFanoutBatch& plan, std::uint32_t points);

}  // namespace corvesta::recurrence::direct_backend
