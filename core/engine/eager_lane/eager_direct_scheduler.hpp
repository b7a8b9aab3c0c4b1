// The eager lane's Direct-Arena backend: everything about an executable plan
// that does not depend on a batch, worked out once at load, and the runs
// that evaluate a batch tile by tile on it.
//
// Preparation numbers every plan quantity as a semantic value (value slots,
// currents, momenta, coupling real and imaginary parts, model parameters),
// walks the plan in execution order to find each value's lifetime, lets the
// interval assignment share arena components between values whose lifetimes
// do not overlap, builds the invocation schedule of all selector groups,
// sizes the tile and binds the arena.  Native packs keep no shared zero
// plane: the fill writes zero into every imaginary momentum and coupling row.
//
// Per-point group selections build one schedule per distinct group set; the
// schedules are kept in a cache of at most 64 entries, the least recently
// used evicted, so a caller cycling through group sets cannot grow it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/direct_arena/layout.hpp"
#include "core/eager_runtime/direct_execution_arena.hpp"
#include "core/eager_runtime/direct_invocation_arena.hpp"
#include "core/engine/eager_plan/executable_plan.hpp"
#include "core/engine/eager_plan/source_inputs.hpp"
#include "core/engine/vocabulary/profiles.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::eager_lane {

using eager_runtime::Complex;
using eager_runtime::EagerInvocationSchedule;
using eager_runtime::EagerSemanticIdRanges;

inline constexpr std::size_t kEagerScheduleCacheCapacity = 64;
inline constexpr std::uint32_t kEagerRequestedTileLimit = 64;

// Definitions and last uses per semantic id.
struct EagerLivenessTables {
    std::vector<std::optional<std::uint64_t>> definitions;
    std::vector<std::optional<std::uint64_t>> last_uses;
};
[[nodiscard]] Status note_eager_value_use(EagerLivenessTables& tables, std::uint32_t id, std::uint64_t position);
[[nodiscard]] Status note_eager_value_definition(EagerLivenessTables& tables, std::uint32_t id, std::uint64_t position);
[[nodiscard]] Status note_eager_parameter_uses(const eager_plan::PreparedKernelSpec* kernel, std::uint32_t lower,
                                               std::uint32_t upper, EagerLivenessTables& tables,
                                               std::uint64_t position);

[[nodiscard]] Status check_eager_active_groups(const eager_plan::EagerExecutablePlan& plan,
                                               const std::vector<std::uint32_t>* active);
[[nodiscard]] Result<bool> eager_selector_ref_active(const eager_plan::EagerExecutablePlan& plan,
                                                     std::optional<std::uint32_t> selector,
                                                     const std::vector<std::uint32_t>* active);

struct EagerScheduleInputs {
    const eager_plan::EagerExecutablePlan& plan;
    const EagerSemanticIdRanges& ranges;
    const direct_arena::DirectArenaLayout& layout;
    const eager_runtime::EagerPreparedCallables& callables;
};
[[nodiscard]] Result<EagerInvocationSchedule> build_eager_invocation_schedule(const EagerScheduleInputs& inputs,
                                                                              const std::vector<std::uint32_t>* active);

struct EagerScheduleCacheEntry {
    std::vector<std::uint32_t> group_ids;
    std::shared_ptr<const EagerInvocationSchedule> schedule;
};

struct EagerDirectArenaScheduler {
    const eager_plan::EagerExecutablePlan* plan = nullptr;  // owned by the lane, outlives the scheduler
    eager_runtime::EagerPreparedCallables callables;
    EagerSemanticIdRanges ranges;
    direct_arena::DirectArenaLayout value_layout;
    std::shared_ptr<const EagerInvocationSchedule> default_schedule;
    eager_runtime::EagerDirectArenaBinding binding;
    std::vector<std::uint32_t> initial_values;
    std::vector<eager_runtime::EagerSlotRows> value_slot_rows;
    std::vector<eager_runtime::EagerSlotRows> momentum_slot_rows;
    std::vector<eager_runtime::EagerCouplingRecord> couplings;
    std::vector<eager_runtime::EagerReductionGroup> reduction_groups;
    std::vector<eager_runtime::EagerReductionEntry> reduction_entries;
    std::vector<Complex> reduction_accumulator;
    std::vector<double> point_scratch;
    std::vector<Complex> parameter_cache;
    bool parameter_cache_valid = false;
    std::uint64_t input_traffic_bytes = 0;
    std::uint64_t workspace_bytes = 0;
    std::uint64_t value_components_per_point = 0;
    std::uint64_t momentum_components_per_point = 0;
    // The single-set cache of the profiled and resolved runs.
    std::optional<EagerScheduleCacheEntry> active_group_cache;
    // Per-point selection caches.
    std::list<EagerScheduleCacheEntry> schedule_cache;  // most recently used first
    std::vector<std::uint64_t> selection_key_offsets;
    std::vector<std::uint32_t> selection_key_ids;
    struct WorkGroup {
        std::shared_ptr<const EagerInvocationSchedule> schedule;  // none for points without groups
        std::uint64_t start = 0;
        std::uint64_t count = 0;
    };
    std::vector<WorkGroup> point_work_groups;
    std::vector<std::uint64_t> grouped_points;
    // The arena component of every loaded value and momentum component
    // (SIZE_MAX where a tile loads none), worked out at the first direct
    // fill; false when the plan's slots need the batch-wide fill.
    std::optional<bool> tile_components_ready;
    std::vector<std::size_t> tile_value_components, tile_momentum_components;
    std::vector<double*> tile_rows;  // the direct fill's targets
    // The amplitude rows (first, count) each tile of the direct fill clears,
    // and those its run clears once (rows no closure of the schedule writes).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tile_clears;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> run_clears;
};

// `point_tile_size` and `workspace_bytes` are the plan's runtime options.
[[nodiscard]] Result<EagerDirectArenaScheduler> prepare_eager_direct_arena(
    const eager_plan::EagerExecutablePlan& plan, eager_runtime::EagerPreparedCallables callables,
    std::uint64_t point_tile_size, std::uint64_t workspace_bytes, std::uint64_t value_components_per_point,
    std::uint64_t momentum_components_per_point);

// Leaves the coherent groups `zero` (ascending ids: groups that stand only
// for structural-zero helicities) out of the default schedule: their closure
// rows and every row that only they need are not run, their amplitude rows
// stay cleared, and no reduction entry that names one of them is summed,
// so each contributes exactly nothing. True when the schedule was
// restricted; false, with nothing changed, where the selector domains
// cannot tell those rows apart (no domains, a domain of no group, or a
// computed group the domains do not name).
[[nodiscard]] Result<bool> exclude_eager_structural_zero_groups(EagerDirectArenaScheduler& scheduler,
                                                                std::span<const std::uint32_t> zero);

// Model parameters and their couplings into the current planes, only where
// they changed since the last run.
[[nodiscard]] Status load_eager_direct_couplings(EagerDirectArenaScheduler& scheduler,
                                                 std::span<const Complex> parameters);

struct EagerBatchView {
    std::span<const Complex> initial_values;  // component-major
    std::span<const double> momenta;          // component-major
    std::span<const Complex> parameters;      // one per prepared parameter slot
    std::uint64_t points = 0;
};

// One total per point (before normalisation), all groups.
[[nodiscard]] Status run_eager_direct_totals(EagerDirectArenaScheduler& scheduler, const EagerBatchView& batch,
                                             std::span<double> outputs);

// The totals of run_eager_direct_totals with every tile's inputs filled
// straight into its planes by `fill` (prepared for this batch), the batch's
// buffers never written. False, with nothing reported, when this road does
// not take the batch or meets any failure: the caller then fills the batch
// and runs run_eager_direct_totals, which give the totals or the error.
[[nodiscard]] bool run_eager_direct_totals_filled(EagerDirectArenaScheduler& scheduler, eager_plan::EagerTileFill& fill,
                                                  std::span<const Complex> parameters, std::uint64_t points,
                                                  std::span<double> outputs);

// The amplitude runs below with every tile's inputs filled by `fill`, on
// the same terms: false, with nothing reported, when this road does not
// take the batch or meets any failure, and the caller then takes the
// batch-wide road for the values or the error. The selected run leaves
// the single-set cache as select_eager_active_groups does.
[[nodiscard]] bool run_eager_direct_amplitudes_filled(EagerDirectArenaScheduler& scheduler,
                                                      eager_plan::EagerTileFill& fill,
                                                      std::span<const Complex> parameters, std::uint64_t points,
                                                      std::span<double> outputs, std::span<Complex> amplitudes);
[[nodiscard]] bool run_eager_direct_selected_amplitudes_filled(
    EagerDirectArenaScheduler& scheduler, eager_plan::EagerTileFill& fill, std::span<const Complex> parameters,
    std::uint64_t points, const std::vector<std::uint32_t>& active, std::span<Complex> amplitudes);

// Afterwards the single-set cache holds the schedule of exactly `ids`; a
// refused or failed build keeps the previous one.
[[nodiscard]] Status select_eager_active_groups(EagerDirectArenaScheduler& scheduler,
                                                const std::vector<std::uint32_t>& ids);

// The totals run that also keeps every amplitude of the batch
// (amplitude a of point p at a × points + p).
[[nodiscard]] Status run_eager_direct_amplitudes(EagerDirectArenaScheduler& scheduler, const EagerBatchView& batch,
                                                 std::span<double> outputs, std::span<Complex> amplitudes);

// Per-point selector rows: offsets (points + 1), ascending group ids, weights.
[[nodiscard]] Status run_eager_direct_arena(EagerDirectArenaScheduler& scheduler, const EagerBatchView& batch,
                                            std::span<const std::uint64_t> offsets, std::span<const std::uint32_t> ids,
                                            std::span<const double> weights, std::span<double> outputs);

// run_eager_direct_arena with each tile's points gathered by `fill`
// (prepared for this batch) straight into its planes; false, with nothing
// reported, when this road does not take the batch or meets any failure,
// and the caller then takes the batch-wide road.
[[nodiscard]] bool run_eager_direct_arena_filled(EagerDirectArenaScheduler& scheduler, eager_plan::EagerTileFill& fill,
                                                 std::span<const Complex> parameters, std::uint64_t points,
                                                 std::span<const std::uint64_t> offsets,
                                                 std::span<const std::uint32_t> ids, std::span<const double> weights,
                                                 std::span<double> outputs);

// The phases of a profiled run, summed over its tiles. The workspace keeps
// no callable traffic counter, so `callable_traffic` stays zero.
struct EagerArenaPhaseRecord {
    std::uint64_t callable_calls = 0;
    std::uint64_t callable_traffic = 0;
    std::uint64_t input_traffic = 0;
    engine::ProfileDuration initialize;
    engine::ProfileDuration gather;
    engine::ProfileDuration kernel_call;
    engine::ProfileDuration invocation_scatter;
    engine::ProfileDuration finalization;
    engine::ProfileDuration closure;
    engine::ProfileDuration reduction;
    engine::ProfileDuration copy_out;
    engine::ProfileDuration total;
};

// The timed twin of the amplitude runs. Without `active` the full schedule
// runs, every tile is reduced into `outputs` and every amplitude is kept;
// with `active` only those groups' schedule runs and only its amplitudes are
// copied into `amplitudes` (the others keep what the buffer held), and
// `outputs` is not touched.
[[nodiscard]] Result<EagerArenaPhaseRecord> run_eager_direct_arena_profiled(EagerDirectArenaScheduler& scheduler,
                                                                            const EagerBatchView& batch,
                                                                            const std::vector<std::uint32_t>* active,
                                                                            std::span<double> outputs,
                                                                            std::span<Complex> amplitudes);

// The profiled run with every tile's inputs filled by `fill`: the record
// (its total without the fill) and the time the tiles' source and momentum
// fills took. Nullopt, with nothing reported, when this road does not take
// the batch or meets any failure; the caller then fills the batch and runs
// run_eager_direct_arena_profiled for the values or the error.
struct EagerFilledProfile {
    EagerArenaPhaseRecord record;
    engine::ProfileDuration source_fill;
    engine::ProfileDuration momentum_fill;
};
[[nodiscard]] std::optional<EagerFilledProfile> run_eager_direct_arena_profiled_filled(
    EagerDirectArenaScheduler& scheduler, eager_plan::EagerTileFill& fill, std::span<const Complex> parameters,
    std::uint64_t points, const std::vector<std::uint32_t>* active, std::span<double> outputs,
    std::span<Complex> amplitudes);

// The untimed selected form: the amplitudes of the `active` groups' schedule.
[[nodiscard]] Status run_eager_direct_selected_amplitudes(EagerDirectArenaScheduler& scheduler,
                                                          const EagerBatchView& batch,
                                                          const std::vector<std::uint32_t>& active,
                                                          std::span<Complex> amplitudes);

// "eager runtime profile phases account for {}s, exceeding the aggregate
// {}s: {}" (Internal) when the eight phases exceed the total by more than
// one nanosecond.
[[nodiscard]] Status check_eager_profile_phases(const EagerArenaPhaseRecord& record);

}  // namespace corvesta::eager_lane
