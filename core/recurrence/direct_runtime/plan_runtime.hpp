// Cold compilation of a direct plan into a tile runtime, and the replay of
// its colour flows.
//
// `compile_direct_backend` is the one entry the recurrence lane calls once
// per prepared process: a validated plan, the executor catalogue built for
// it (build_direct_executor_catalog) and whatever owns the executors'
// contexts go in; a runtime that evaluates tiles comes out.  It checks every
// row group against its executor, cuts each group into runs of one selector
// domain (so one representative sector's work is a list of runs), encodes
// the rows in the layout the kernels read, turns the exact factors into the
// binary64 factor plane and proves every index against the arena (the tile
// runtime's proof).  Model parameters are bound afterwards with
// `bind_parameters` and may be rebound between tiles.
//
// A topology-replay plan evaluates one representative sector per replay
// target: the target's source permutation and momentum signs fill the
// momentum forms, only the runs of the representative's selector domain run,
// and the representative's amplitude destinations are multiplied by the
// target's multiplicity and phase.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/direct_helicity_dispatch/helicity_dispatch.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "core/recurrence/direct_runtime/executor_catalog.hpp"
#include "core/recurrence/direct_runtime/tile_runtime.hpp"
#include "core/recurrence/direct_runtime/union_sources.hpp"

namespace corvesta::recurrence::direct_runtime {

using AmplitudeClearRanges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The tile-program groups of one run of equal selector domain.
struct DirectRunGroup {
    std::uint32_t plan_group = 0;
    std::uint32_t selector_domain = 0;
    std::uint64_t row_start = 0;
    std::uint32_t row_count = 0;
};

// The part of a representative's recursion that computes some of its
// amplitude destinations: the closures writing them and, transitively, the
// rows producing the currents they read.
struct DirectReplayDestinationSelection {
    std::uint32_t representative = 0;             // the sector whose rows these are
    std::vector<std::uint32_t> destination_ids;   // strictly increasing
    std::vector<DirectRowGroup> row_groups;       // selected row ranges, in run order
    std::vector<DirectTileRowGroup> groups;       // the same as proved tile groups
    std::vector<DirectStageClear> stage_clear;
    AmplitudeClearRanges destination_clear;
};

// One replay target, made for its representative sector.
struct DirectReplaySelector {
    std::uint32_t replay_target = 0;
    std::uint32_t public_flow = 0;
    std::uint32_t representative = 0;
    std::uint32_t multiplicity = 1;
    double phase_real = 1.0, phase_imag = 0.0;
    std::vector<std::uint32_t> source_permutation;
    std::vector<std::int32_t> momentum_signs;
    std::vector<std::uint32_t> groups;          // tile-program groups, in plan order
    AmplitudeClearRanges clear;                 // destinations the sector's closures write
    std::vector<DirectStageClear> stage_clear;  // the sector's propagated currents, per stage
    std::vector<std::uint32_t> destinations;    // amplitude destinations of the representative sector
    std::vector<std::uint32_t> helicity_map;    // the target's replay helicity map
};

struct DirectBackendOptions {
    bool fuse_single_points = true;
    // Contribution groups whose rows repeat a vertex evaluate it once per
    // run and scatter it (fanout_program.hpp).
    bool tiled_fanout = true;
    // One-point tiles of a contracted-colour plan run each interaction (a
    // three-vector group with its tensor–vector partner group, and the
    // closure it feeds) as one stage (interaction_stages.hpp).
    bool interaction_stages = true;
    // Overrides the plan's point tile size when non-zero (tests and benches).
    std::uint32_t point_tile_size = 0;
    // The source dispatcher of an all-flow-union plan (kept unchanged; the
    // union fill refuses to run without one).
    std::optional<UnionSourceDispatcher> union_sources;
};

class DirectPlanRuntime {
public:
    [[nodiscard]] const DirectRecurrencePlan& plan() const noexcept { return plan_; }
    [[nodiscard]] const DirectExecutorCatalog& catalog() const noexcept { return catalog_; }
    [[nodiscard]] DirectRecurrenceRuntime& tiles() noexcept { return tiles_; }
    [[nodiscard]] const std::vector<DirectRunGroup>& run_groups() const noexcept { return runs_; }
    // The fanout program of every contribution group with an executor
    // (contribution_fanout.hpp), whose steps the tile groups' programs are.
    [[nodiscard]] const ContributionFanoutProgram& fanout_program() const noexcept { return fanout_; }
    [[nodiscard]] const std::vector<DirectReplaySelector>& replay_selectors() const noexcept { return selectors_; }

    // One complex value per plan parameter value.
    [[nodiscard]] Status bind_parameters(std::span<const std::complex<double>> values);

    // The tile runtime's profile accumulators, advanced by the profiled
    // evaluations (a non-null `profile` argument below): the lane reads them
    // before and after an evaluation.
    [[nodiscard]] const DirectRuntimeProfile& profile() const noexcept { return tiles_.profile(); }

    // Point-major momenta (point, leg, component) of `points` points.
    // With `profile` the profiled twins run and the call's share of the
    // accumulators is added to it.
    // Complete-colour plans: every amplitude destination per point.
    // InvalidArgument "direct recurrence execution runtime: identity momentum
    // fill requires a complete-color recurrence plan" for a replay plan.
    [[nodiscard]] Result<std::vector<std::complex<double>>> evaluate(std::span<const double> momenta,
                                                                     std::uint64_t points,
                                                                     DirectRoleProfile* profile = nullptr);
    // One tile of `evaluate` (1 ≤ points ≤ the tile capacity) whose
    // amplitudes stay in the tile runtime's planes, read in place
    // (DirectRecurrenceRuntime::evaluate_tile) instead of copied out point by
    // point; the same refusal of a replay plan.
    [[nodiscard]] Result<DirectAmplitudePlanes> evaluate_tile(std::span<const double> momenta, std::uint32_t points,
                                                              DirectRoleProfile* profile = nullptr);
    // Topology replay: per point, the mapped amplitudes of the selector's
    // destinations, in their order.
    // With a destination selection only its rows run and only its
    // destinations are returned (in its order).
    [[nodiscard]] Result<std::vector<std::complex<double>>> evaluate_replay(
        std::uint32_t replay_target, std::span<const double> momenta, std::uint64_t points,
        DirectRoleProfile* profile = nullptr, const DirectReplayDestinationSelection* selection = nullptr);

    // Traces the rows that compute `destination_ids` (strictly increasing
    // destinations of the target's representative sector).  InvalidArgument,
    // prefixed: "replay amplitude destination IDs must be sorted and unique",
    // "replay amplitude destination is outside the selected representative",
    // "replay current address is repeated within a stage", "replay
    // contribution has no current at its stage", "replay parent current
    // address is absent", "replay parent current is not live at its use stage".
    [[nodiscard]] Result<std::shared_ptr<const DirectReplayDestinationSelection>> select_replay_destinations(
        std::uint32_t replay_target, std::span<const std::uint32_t> destination_ids) const;

    // All-flow union (union_sources.cpp).  One tile of n points, momenta
    // component-major ((leg, component, point) at (4 leg + μ) n + p): the
    // selector is checked against the plan, the momentum forms filled, the
    // dispatcher fills the selected helicity's sources, and every non-source
    // group runs, each stage's propagated currents cleared first.  Errors
    // (prefixed InvalidArgument unless named): the selector's checks;
    // "all-flow-union recurrence runtime has no source dispatcher"; Integrity
    // "direct recurrence union source-selection range overflows usize" and
    // "... is out of bounds"; "parameter catalog exceeds u32", "factor
    // catalog exceeds u32", "source row count exceeds u32",
    // "source-dispatch variant count exceeds u32", "source embedding count
    // exceeds u32", "source selection count exceeds u32"; Evaluation "direct
    // recurrence union source dispatcher returned status {}".
    [[nodiscard]] Status fill_union_sources(const UnionHelicitySelector& selector, std::uint32_t n,
                                            std::span<const double> momenta, bool profiled = false);
    // Point-major batch: per point every amplitude destination of the
    // selector's resolved helicity, tile by tile.
    [[nodiscard]] Result<std::vector<std::complex<double>>> evaluate_union(const UnionHelicitySelector& selector,
                                                                           std::span<const double> momenta,
                                                                           std::uint64_t points,
                                                                           DirectRoleProfile* profile = nullptr);
    [[nodiscard]] bool has_union_sources() const noexcept { return union_sources_.has_value(); }
    // The plan's resolved-helicity dispatch (checked against the plan): a
    // union tile of helicity h then runs only the split row groups h needs,
    // instead of every row group.  A plan whose contributions are cut by the
    // quantum flow of their inputs' spins is exact per helicity only so.
    [[nodiscard]] Status bind_helicity_dispatch(const DirectHelicityDispatch& dispatch);

private:
    friend Result<DirectPlanRuntime> compile_direct_backend(DirectRecurrencePlan, DirectExecutorCatalog, std::uint16_t,
                                                            std::shared_ptr<const void>, const DirectBackendOptions&);
    DirectPlanRuntime(DirectRecurrencePlan plan, DirectExecutorCatalog catalog, DirectRecurrenceRuntime tiles)
        : plan_(std::move(plan)), catalog_(std::move(catalog)), tiles_(std::move(tiles)) {}
    [[nodiscard]] Status gather_tile(std::span<const double> momenta, std::uint64_t first, std::uint32_t n);
    [[nodiscard]] Result<std::vector<std::complex<double>>> run_replay(
        std::uint32_t replay_target, std::span<const double> momenta, std::uint64_t points, bool profiled,
        const DirectReplayDestinationSelection* selection);

    DirectRecurrencePlan plan_;
    DirectExecutorCatalog catalog_;
    DirectRecurrenceRuntime tiles_;
    std::shared_ptr<const void> executor_owner_;
    ContributionFanoutProgram fanout_;
    std::vector<DirectRunGroup> runs_;
    std::vector<DirectTileRowGroup> bases_;  // per plan row group, without rows
    std::vector<DirectReplaySelector> selectors_;
    std::vector<double> tile_momenta_;
    // All-flow union: the dispatcher, every tile-program group and the
    // propagated currents of each stage.
    std::optional<UnionSourceDispatcher> union_sources_;
    std::vector<std::uint32_t> union_groups_;
    std::vector<DirectStageClear> union_stage_clear_;
    // With a helicity dispatch: its split row groups as proved tile groups,
    // and per resolved helicity the ones it runs, in schedule order.
    std::vector<DirectTileRowGroup> union_split_groups_;
    std::vector<std::vector<std::uint32_t>> union_helicity_groups_;
};

// The plan's closures' amplitude destinations as ascending, maximal ranges.
// Integrity "amplitude clear range exceeds its arena".
[[nodiscard]] Result<AmplitudeClearRanges> build_amplitude_clear_map(const DirectRecurrencePlan& plan);
// The destinations whose selector domain holds `sector`, likewise
// ("selected amplitude clear range exceeds its arena").
[[nodiscard]] Result<AmplitudeClearRanges> build_selected_amplitude_clear_map(const DirectRecurrencePlan& plan,
                                                                              std::uint32_t sector);

// Consumes plan and catalogue.  `executor_owner` keeps the executors'
// contexts alive for the runtime's life (an IntrinsicExecutorSet, a loaded
// library); `lorentz_components` must be 4.
[[nodiscard]] Result<DirectPlanRuntime> compile_direct_backend(DirectRecurrencePlan plan, DirectExecutorCatalog catalog,
                                                               std::uint16_t lorentz_components,
                                                               std::shared_ptr<const void> executor_owner,
                                                               const DirectBackendOptions& options = {});

// The executors of a plan by executor ID, as the loader assembles them: the
// handles (built-in ones from an IntrinsicExecutorSet, native or JIT kernels
// from their libraries, in any mix), the contribution metadata and fused
// capabilities, and whatever keeps the contexts and code alive.
struct DirectExecutorBinding {
    std::vector<DirectExecutorHandle> handles;
    std::vector<std::optional<ContributionMetadata>> metadata;
    std::vector<std::optional<ContributionIntrinsicCapability>> capabilities;
    std::shared_ptr<const void> owner;
    bool packed_singleton = false;
    // All-flow-union plans: the source dispatcher (its context kept by `owner`).
    std::optional<UnionSourceDispatcher> union_sources;
};

// The one call of the loader: plan + executors + parameters → runtime.
// Builds the catalogue against the loaded direct-template digest, compiles
// the backend with 4 Lorentz components and binds the parameters (one
// complex value per plan parameter value).
[[nodiscard]] Result<DirectPlanRuntime> build_direct_plan_runtime(DirectRecurrencePlan plan,
                                                                  const Sha256Digest& loaded_template_digest,
                                                                  DirectExecutorBinding executors,
                                                                  std::span<const std::complex<double>> parameters,
                                                                  const DirectBackendOptions& options = {});

}  // namespace corvesta::recurrence::direct_runtime
