// Tile execution of a direct recurrence program on the Direct-Arena.
//
// A program is what cold compilation binds from a direct plan: the momentum
// forms (signed sums of external legs), the row groups with their executor
// entries and contexts, the parameter and factor catalogues and the ranges
// of amplitude components to clear per tile.  The runtime cuts a batch into
// tiles of the derived tile capacity and, per tile, fills the momentum forms
// from the external momenta, clears the amplitude ranges and runs the row
// groups in stored order (sources, contributions, finalizations, closures),
// each through its executor; a non-zero kernel status ends the tile with an
// Evaluation error naming the role and executor.  Contribution groups whose
// rows repeat a vertex run through fanout programs (one evaluation per run,
// scattered), and on one-point tiles built-in vertices through fused fanouts.
// A whole-program tile of several points runs spans of one stage's built-in
// contribution groups block by block (DirectBlockedSpan), with the values of
// the stored order.
//
// Every row group is proven against the arena when the runtime is created:
// its rows are read with the kernel's own row layout and each component,
// destination and momentum index is checked against the current, amplitude
// and momentum planes and the catalogues, so the kernels' own checks are a
// second line, never the only one.
#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"
#include "core/direct_arena/storage.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/integer_limits.hpp"
#include "core/recurrence/direct_backend/fanout_program.hpp"
#include "core/recurrence/direct_backend/fused_fanout.hpp"
#include "core/recurrence/direct_backend/interaction_stages.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "core/recurrence/direct_runtime/contribution_fanout.hpp"

namespace corvesta::recurrence::direct_runtime {

// "direct recurrence execution runtime: {text}", InvalidArgument.
[[nodiscard]] CorvestaError direct_runtime_error(std::string_view text);

struct DirectTileMomentumTerm {
    std::uint32_t source_slot = 0;
    std::int32_t coefficient = 0;
};
struct DirectTileMomentumForm {
    std::uint32_t term_start = 0;
    std::uint32_t term_count = 0;
};

// The row layout a group's kernel reads, for the cold proof of its indexes.
enum class DirectRowLayout : std::uint8_t {
    Source,            // SourceRow; component count from the binding (proved by the kernel)
    Finalization,      // FinalizationRow, any component count (identity)
    WeylPropagator,    // FinalizationRow, 2 components
    VectorPropagator,  // FinalizationRow, 4 components
    Contribution,      // ContributionRow with the (left, right, destination) widths below
    Closure,           // ClosureReduceRow
    CertifiedReuse,    // ContributionRow copies run inside the runtime (no entry)
};

// The fused vertex kinds are declared beside the vertex codes they name.
using direct_arena::intrinsics::FusedVertex;
using direct_arena::intrinsics::fused_vertex_of;

struct DirectTileRowGroup {
    DirectExecutorRole role = DirectExecutorRole::Source;
    std::uint16_t stage = 0;
    std::uint32_t executor_id = 0;
    direct_arena::intrinsics::DirectExecutorEntry entry = nullptr;
    const void* context = nullptr;  // owned by the caller; outlives the runtime
    DirectRowLayout layout = DirectRowLayout::Finalization;
    std::uint32_t left_width = 0, right_width = 0, destination_width = 0;  // Contribution
    bool uses_momenta = false;                                             // Contribution
    // Contribution: one-point tiles run the group as a fused fanout (one
    // vertex per distinct input, scattered).
    std::optional<FusedVertex> fused_kind;
    // Contribution: the executor's rows share their exact factor per run
    // (its metadata's shared-factor mode), so a fanout applies no factor.
    bool shared_factor = false;
    // The executor is a compiled native library's entry (see
    // DirectExecutorHandle).
    bool native_library = false;
    std::vector<std::uint8_t> rows;
    std::uint32_t row_count = 0;
};

struct DirectTileProgram {
    std::uint32_t external_source_count = 0;
    std::vector<DirectTileMomentumTerm> momentum_terms;
    std::vector<DirectTileMomentumForm> momentum_forms;
    std::uint32_t current_components = 0;
    std::uint32_t amplitude_components = 0;
    std::vector<double> parameter_real, parameter_imag;
    std::vector<double> factor_real, factor_imag;
    std::vector<DirectTileRowGroup> groups;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> amplitude_clear;  // [start, end)
    // Interaction stages over the groups (entries: none, or one per group):
    // a one-point tile of the whole program runs a stage at its first member
    // and skips the groups it covers.
    direct_backend::DirectInteractionStages interactions;
};

// Current-arena components [start, start + count) zeroed before the first
// contribution group of `stage`: currents that a selected run only adds to.
struct DirectStageClear {
    std::uint16_t stage = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // (start, count)
};

// A running duration: whole seconds and the nanoseconds below 10^9.
struct DirectDuration {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    // Adds an elapsed time (zero when the clock went backwards), saturating.
    void add(std::chrono::steady_clock::duration elapsed) noexcept;
    [[nodiscard]] std::uint64_t total_nanoseconds() const noexcept;
    friend bool operator==(const DirectDuration&, const DirectDuration&) = default;
};

// u64 counters of the profile add with saturation at u64::MAX.
void add_saturating(std::uint64_t& counter, std::uint64_t amount) noexcept;

// Per role (source, contribution, finalization, closure): calls and rows;
// the bytes one-point fused fanouts scatter; and the fused fanout groups and
// interaction stages among the contribution calls.
struct DirectRoleCounters {
    std::uint64_t calls[4] = {};
    std::uint64_t rows[4] = {};
    std::uint64_t scatter_bytes = 0;
    std::uint64_t fused_fanout_groups = 0;
    std::uint64_t interaction_stages = 0;
    friend bool operator==(const DirectRoleCounters&, const DirectRoleCounters&) = default;
};
struct DirectRoleDurations {
    DirectDuration role[4];
    friend bool operator==(const DirectRoleDurations&, const DirectRoleDurations&) = default;
};
// Executor calls, their rows, and point-calls (the active points per call).
struct DirectExecutorCallCounters {
    std::uint64_t calls = 0;
    std::uint64_t rows = 0;
    std::uint64_t point_calls = 0;
    friend bool operator==(const DirectExecutorCallCounters&, const DirectExecutorCallCounters&) = default;
};

// The runtime's profile accumulators: sums that only grow, advanced by the
// profiled twins alone (the plain operations never read the clock).  The
// recurrence lane reads them before and after an evaluation and reports the
// difference.
struct DirectRuntimeProfile {
    DirectRoleDurations role_durations;
    DirectRoleCounters role_counters;
    DirectDuration momentum_fill, union_source, schedule, replay_mapping;
    DirectExecutorCallCounters kernel_calls;
    std::uint64_t momentum_fill_calls = 0;
    std::uint64_t momentum_forms_filled = 0;
    std::uint64_t momentum_terms_filled = 0;
    std::uint64_t momentum_values_filled = 0;
    std::uint64_t tiles_executed = 0;
    std::uint64_t replay_mapping_calls = 0;
    std::uint64_t replay_values_mapped = 0;
    std::uint64_t union_fills = 0;
    std::uint64_t union_selections = 0;
    std::uint64_t union_tiles = 0;
    friend bool operator==(const DirectRuntimeProfile&, const DirectRuntimeProfile&) = default;
};

// One call's share of the accumulators, per role (the plan runtime's
// evaluations add the difference around the call): kernel time, calls and
// rows, and the tiles executed.
struct DirectRoleProfile {
    std::uint64_t nanoseconds[4] = {};
    std::uint64_t calls[4] = {};
    std::uint64_t rows[4] = {};
    std::uint64_t tiles = 0;
};
// Adds `after` − `before` (each counter and duration never below zero) to `out`.
void add_profile_difference(const DirectRuntimeProfile& before, const DirectRuntimeProfile& after,
                            DirectRoleProfile& out) noexcept;

// The replay target and representative sector a replay fill was made for:
// a replay tile runs only on momentum forms filled for its own selector.
struct DirectReplayKey {
    std::uint32_t replay_target = 0;
    std::uint32_t representative = 0;
    friend bool operator==(const DirectReplayKey&, const DirectReplayKey&) = default;
};

// What the momentum storage holds: the points filled, and whether by the
// identity fill or by the replay fill of `key`.
struct DirectFillRecord {
    std::uint32_t points = 0;
    bool replay = false;
    DirectReplayKey key{};
};

// A run of consecutive built-in contribution groups of one stage that a
// whole-program tile of several points executes block by block: each block
// is a set of destinations that no row outside it writes, and runs the
// span's groups in their order over the block's rows only.  Every
// destination thus receives its additions in the plan's order, and since
// no row of the span reads what the span writes, the values are the plan's;
// a block's destinations and the parents they need stay in the cache
// between the groups instead of being swept once per group.  The closure
// group after the span may join it (its last group): each block then
// closes the amplitudes whose currents it completes, every amplitude
// taking its closure rows in their order.
struct DirectBlockedSpan {
    std::uint32_t first_group = 0;
    std::uint32_t group_count = 0;
    // Indices into the runtime's block groups, block after block, each
    // block's parts in the span's group order.
    std::vector<std::uint32_t> parts;
};

// How the momentum fill builds form `form`: from the row of form `from`
// (kFormFromZero: from zero) plus terms [first_term, end_term).  A form
// whose terms start with all the terms of another form, in their order,
// extends that form's row by the rest: the same additions in the same
// order, so the same bits, with a pass over the points saved per shared
// term.
inline constexpr std::uint32_t kFormFromZero = kAbsentU32;
struct DirectFormFill {
    std::uint32_t form = 0;
    std::uint32_t from = kFormFromZero;
    std::uint32_t first_term = 0, end_term = 0;
};
// Every form once, each after the form it extends: a form extends one
// with the same terms, else one with all its terms but the last, else none.
// The forms' term ranges must lie inside `terms`.
[[nodiscard]] std::vector<DirectFormFill> plan_form_fills(std::span<const DirectTileMomentumTerm> terms,
                                                          std::span<const DirectTileMomentumForm> forms);

// The amplitude planes of a tile: component c of point p at c · pitch + p of
// both planes, for the first `points` points.
struct DirectAmplitudePlanes {
    std::span<const double> real, imaginary;
    std::uint64_t pitch = 0;
    std::uint32_t components = 0;
    std::uint32_t points = 0;
};

class DirectRecurrenceRuntime {
public:
    // Proves the program against the arena and allocates one tile's storage.
    // The tile holds `point_tile_size` points, shrunk by the workspace budget
    // (`workspace_mib`, at most 16384) and the cache fit of the
    // `cache_resident_planes` scalars one point keeps hot (0: every plane).
    // With `tiled_fanout` every contribution group whose rows repeat a vertex
    // gets a fanout program (fanout_program.hpp): the current arena grows by
    // the private scratch and, when a run's factors are scattered, the factor
    // catalogue by one complex unity.  With `plan_fanout` (the plan's
    // fanout program) and `plan_rows` (per group, the plan rows its rows
    // are) a group's program is the plan program's steps for those rows,
    // and the arena holds that program's scratch and unity.
    [[nodiscard]] static Result<DirectRecurrenceRuntime> create(
        DirectTileProgram program, std::uint32_t point_tile_size, std::uint32_t workspace_mib,
        bool fuse_single_points = true, bool packed_singleton = false, std::uint64_t cache_resident_planes = 0,
        bool tiled_fanout = true, const ContributionFanoutProgram* plan_fanout = nullptr,
        std::span<const DirectRowGroup> plan_rows = {});
    // The fanout program of tile-program group g (none without batches).
    [[nodiscard]] const direct_backend::TiledFanoutProgram* tiled_fanout(std::size_t g) const noexcept {
        return g < tiled_fanouts_.size() && tiled_fanouts_[g].has_batches() ? &tiled_fanouts_[g] : nullptr;
    }

    // Brings the runtime into the layout a call of n points needs: one point
    // runs in the packed single-point storage (pitch 1), more in the tiled
    // one, built on the first multi-point call and kept; a switch copies
    // point zero of every momentum row and swaps the storages.  A runtime
    // created without `packed_singleton` never switches.
    [[nodiscard]] Status select_direct_point_layout(std::uint32_t n);
    // The model parameters (one complex value each).
    // InvalidArgument "direct recurrence execution runtime: parameter count {} differs from the plan's {}".
    [[nodiscard]] Status fill_recurrence_parameter_planes(std::span<const std::complex<double>> values);
    [[nodiscard]] bool packed_singleton_active() const noexcept { return packed_active_; }
    [[nodiscard]] std::uint64_t allocation_requests() const noexcept { return allocation_requests_; }

    [[nodiscard]] Status check_point_count(std::uint32_t n) const;
    // Momenta of one tile: value (leg s, component μ, point p) at (4s + μ)·n + p.
    [[nodiscard]] Status fill_identity_momenta(std::uint32_t n, std::span<const double> momenta);
    [[nodiscard]] Status fill_identity_momenta_profiled(std::uint32_t n, std::span<const double> momenta);
    // The same with source slot s reading external leg permutation[s] and each
    // term's coefficient times signs[s] (a replayed colour flow of `key`).
    // Both lists cover every source slot and name legs below the external
    // source count.
    [[nodiscard]] Status fill_replay_momenta(std::uint32_t n, std::span<const double> momenta,
                                             std::span<const std::uint32_t> permutation,
                                             std::span<const std::int32_t> signs, DirectReplayKey key);
    // Profiled twins advance the accumulators: a fill adds one call, the
    // form count, the term count and 4 × forms × n values and its time.
    [[nodiscard]] Status fill_replay_momenta_profiled(std::uint32_t n, std::span<const double> momenta,
                                                      std::span<const std::uint32_t> permutation,
                                                      std::span<const std::int32_t> signs, DirectReplayKey key);
    [[nodiscard]] const DirectFillRecord& fill_record() const noexcept { return fill_; }
    [[nodiscard]] Status execute_tile(std::uint32_t n);
    // The row groups' run is timed into the schedule time (also when it
    // fails); every executor call adds to the role and call counters; a
    // tile that succeeds adds 1 to tiles executed.
    [[nodiscard]] Status execute_tile_profiled(std::uint32_t n);
    // Runs only the listed row groups (in the listed order) after clearing
    // only the listed amplitude ranges: one representative sector's work.
    // Stage clears (sorted by stage) zero their ranges before each stage's
    // first contribution group.  With `replay` the momentum forms must hold
    // that selector's replay fill of n points, else "replay tile momentum
    // forms were not filled for this selector and point count".
    [[nodiscard]] Status execute_selected_tile(std::uint32_t n, std::span<const std::uint32_t> groups,
                                               std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                               std::span<const DirectStageClear> stage_clear = {},
                                               std::optional<DirectReplayKey> replay = std::nullopt);
    [[nodiscard]] Status execute_selected_tile_profiled(std::uint32_t n, std::span<const std::uint32_t> groups,
                                                        std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                                        std::span<const DirectStageClear> stage_clear = {},
                                                        std::optional<DirectReplayKey> replay = std::nullopt);
    // The same over groups outside the program (a destination selection),
    // proved with `prove_external_groups` first; they run as plain rows.
    [[nodiscard]] Status prove_external_groups(std::span<const DirectTileRowGroup> groups) const;
    [[nodiscard]] Status execute_external_tile(std::uint32_t n, std::span<const DirectTileRowGroup> groups,
                                               std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                               std::span<const DirectStageClear> stage_clear,
                                               std::optional<DirectReplayKey> replay = std::nullopt);
    [[nodiscard]] Status execute_external_tile_profiled(std::uint32_t n, std::span<const DirectTileRowGroup> groups,
                                                        std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                                        std::span<const DirectStageClear> stage_clear,
                                                        std::optional<DirectReplayKey> replay = std::nullopt);
    // Multiplies amplitude components `destinations` of the first n points by
    // (fr, fi): real ← fr·a − fi·b, imaginary ← b·fr + a·fi.
    [[nodiscard]] Status scale_amplitudes(std::span<const std::uint32_t> destinations, std::uint32_t n, double fr,
                                          double fi);
    // Timed into the replay mapping time; one mapping call and n values per
    // destination.
    [[nodiscard]] Status scale_amplitudes_profiled(std::span<const std::uint32_t> destinations, std::uint32_t n,
                                                   double fr, double fi);
    // One all-flow-union tile after its identity momentum fill of n points
    // (defined with the union fill, union_sources.cpp): `dispatch` fills the
    // sources once through the kernel view of n active points, then the
    // listed groups run as execute_selected_tile would.  A non-zero status
    // comes back as the value, before anything is executed.  Profiled: the
    // dispatch is timed into the union source time whatever its status, it
    // counts one kernel call of `selections` rows and n points, and on
    // success one source call, `selections` source rows, one union fill,
    // `selections` union selections and, after the run, one union tile.
    using UnionDispatchCall = std::uint32_t (*)(const void* closure, direct_arena::intrinsics::DirectArenaView view,
                                                std::uint32_t n);
    // With `split` the groups are indices into it (proved with
    // prove_external_groups) and run as plain rows.
    [[nodiscard]] Result<std::uint32_t> run_union_tile(std::uint32_t n, UnionDispatchCall dispatch, const void* closure,
                                                       std::uint32_t selections, std::span<const std::uint32_t> groups,
                                                       std::span<const DirectStageClear> stage_clear, bool profiled,
                                                       std::span<const DirectTileRowGroup> split = {});
    [[nodiscard]] const DirectRuntimeProfile& profile() const noexcept { return profile_; }
    // Component c of point p of the last tile.
    [[nodiscard]] std::complex<double> amplitude(std::uint32_t component, std::uint32_t point) const noexcept;
    [[nodiscard]] const DirectTileProgram& program() const noexcept { return program_; }
    // The executors' view of the tile's planes and catalogues, for runs of
    // row groups outside the tile program (the plan fanout program's).
    [[nodiscard]] direct_arena::intrinsics::DirectArenaView kernel_view() { return bound_view(); }

    // Point-major batch (point, leg, component) → amplitudes (point, component);
    // `profiled` runs the profiled twins.
    [[nodiscard]] Result<std::vector<std::complex<double>>> evaluate(std::span<const double> momenta,
                                                                     std::uint64_t points, bool profiled = false);
    // One tile of `evaluate`: n points (1 ≤ n ≤ tile capacity), momenta
    // point-major, filled by the identity fill and run through the whole
    // program.  The planes are the runtime's own, valid until its next fill
    // or run: a caller that reads them in place needs no copy of the tile's
    // amplitudes.  Errors: those of the fill and the run.
    [[nodiscard]] Result<DirectAmplitudePlanes> evaluate_tile(std::span<const double> momenta, std::uint32_t n,
                                                              bool profiled = false);

    [[nodiscard]] std::uint32_t tile_capacity() const noexcept { return tile_capacity_; }
    [[nodiscard]] const direct_arena::DirectArenaPlane& momentum_plane() const noexcept { return momentum_; }
    [[nodiscard]] std::uint32_t pitch() const noexcept { return workspace_.pitch(); }
    [[nodiscard]] const direct_arena::DirectArenaWorkspace& workspace() const noexcept { return workspace_; }
    // The spans a whole-program tile of several points runs block by block.
    [[nodiscard]] std::span<const DirectBlockedSpan> blocked_spans() const noexcept { return blocked_spans_; }

private:
    DirectRecurrenceRuntime() = default;
    [[nodiscard]] direct_arena::intrinsics::DirectArenaView bound_view();

    DirectTileProgram program_;
    direct_arena::DirectArenaWorkspace workspace_;
    direct_arena::DirectArenaPlane momentum_;
    std::vector<direct_backend::FusedFanoutProgram> fanouts_;  // per group; empty when not fused
    std::vector<direct_backend::TiledFanoutProgram> tiled_fanouts_;  // per group; no batches: rows run plainly
    std::uint32_t tile_capacity_ = 0;
    std::vector<DirectFormFill> form_fills_;
    std::vector<DirectBlockedSpan> blocked_spans_;
    static constexpr std::uint32_t kNoBlockedSpan = kAbsentU32;
    std::vector<std::uint32_t> blocked_span_at_;  // per group: its span's index, or kNoBlockedSpan
    std::vector<DirectTileRowGroup> block_groups_;
    std::vector<direct_backend::TiledFanoutProgram> block_fanouts_;  // per block group; no batches: plain rows
    DirectFillRecord fill_;
    direct_arena::DirectArenaWorkspace alternate_workspace_;
    direct_arena::DirectArenaPlane alternate_momentum_;
    bool has_alternate_ = false;
    bool switchable_ = false;
    bool packed_active_ = false;
    std::uint64_t allocation_requests_ = 0;
    DirectRuntimeProfile profile_;

    // `point_major`: the momenta are laid out (point, leg, component).
    [[nodiscard]] Status fill_momenta(std::uint32_t n, std::span<const double> momenta,
                                      std::span<const std::uint32_t> permutation, std::span<const std::int32_t> signs,
                                      std::optional<DirectReplayKey> key, DirectRuntimeProfile* profile,
                                      bool point_major = false);
    template <class Source>
    void fill_forms(const Source& source, std::uint32_t n, std::span<const std::uint32_t> permutation,
                    std::span<const std::int32_t> signs) noexcept;
    [[nodiscard]] Status check_replay_fill(std::uint32_t n, const std::optional<DirectReplayKey>& replay);
    [[nodiscard]] Status check_replay_selector(std::span<const std::uint32_t> permutation,
                                               std::span<const std::int32_t> signs) const;
    [[nodiscard]] Status scale(std::span<const std::uint32_t> destinations, std::uint32_t n, double fr, double fi);
    [[nodiscard]] Status check_ranges(std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                      std::span<const DirectStageClear> stage_clear) const;
    // `profiler` is the plain or the profiled policy (tile_runtime.cpp): the
    // profiled run is its own instantiation of the same steps.
    template <class Group, class Profiler>
    [[nodiscard]] Status run_groups(std::uint32_t n, std::size_t count, Group group,
                                    std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                    std::span<const DirectStageClear> stage_clear, const Profiler& profiler,
                                    bool whole_program = false);
    template <class Profiler>
    [[nodiscard]] Status run_blocked_span(const DirectBlockedSpan& span,
                                          const direct_arena::intrinsics::DirectArenaView& view, std::uint32_t n,
                                          const Profiler& profiler);
    template <class Profiler>
    [[nodiscard]] Status run_interaction_stage(std::uint32_t index,
                                               const direct_arena::intrinsics::DirectArenaView& view,
                                               const Profiler& profiler);
    [[nodiscard]] Status run_selected(std::uint32_t n, std::span<const std::uint32_t> groups,
                                      std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                      std::span<const DirectStageClear> stage_clear,
                                      const std::optional<DirectReplayKey>& replay, DirectRuntimeProfile* profile);
    [[nodiscard]] Status run_external(std::uint32_t n, std::span<const DirectTileRowGroup> groups,
                                      std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                      std::span<const DirectStageClear> stage_clear,
                                      const std::optional<DirectReplayKey>& replay, DirectRuntimeProfile* profile);
    // The listed entries of `split` (union_sources.cpp's helicity groups).
    [[nodiscard]] Status run_split(std::uint32_t n, std::span<const DirectTileRowGroup> split,
                                   std::span<const std::uint32_t> ids, std::span<const DirectStageClear> stage_clear,
                                   DirectRuntimeProfile* profile);
    void swap_point_storage() noexcept;
    void copy_point_zero_momenta() noexcept;
};

// Proves every index of a group's rows against an arena of these shapes.
// Integrity "direct row group {} row {} {} is outside the arena".
[[nodiscard]] Status prove_row_group(const DirectTileRowGroup& group, std::size_t group_index,
                                     std::uint64_t current_components, std::uint64_t amplitude_components,
                                     std::uint64_t momentum_forms, std::uint64_t factor_count);

}  // namespace corvesta::recurrence::direct_runtime
