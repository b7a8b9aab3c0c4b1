// The recurrence lane: a loaded recurrence process prepared once into a
// state that evaluates batches of points through its direct plan runtime,
// and the mapping of the amplitudes the plan writes onto the public
// helicity and colour axes of the process.
//
// The lane runs leading-colour topology-replay plans: each public colour
// flow is the replay of one representative recursion (a permutation and
// signs of the external momenta, a helicity renaming, a phase and a
// multiplicity), and each amplitude destination of the representative
// stands for one public helicity of the flow. A value the lane adds to an
// output is the runtime's normalization factor times a weight times
// fma(re, re, im * im); the weights are products in a fixed order.
//
// Preparation checks that the plan, its executors, the prepared parameter
// layout and the public mappings agree, binds the executors (built-in
// kernels of the pack, sources from the source domains), compiles the
// runtime and resolves every public colour flow to its replay target.
// Evaluation never hands out a partial result: totals and resolved values
// are built in buffers of the call and reach the caller only when the whole
// call succeeded; what the lane keeps between calls is sized by its tile.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/vocabulary/momentum.hpp"
#include "core/engine/vocabulary/point_selectors.hpp"
#include "core/engine/recurrence_backend/catalog_binding.hpp"
#include "core/engine/recurrence_lane/contracted_color_lane.hpp"
#include "core/engine/recurrence_lane/persisted_helicity.hpp"
#include "core/engine/recurrence_lane/replay_destination_cache.hpp"
#include "core/engine/recurrence_load/recurrence_assembly.hpp"
#include "core/engine/vocabulary/recurrence_profile.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/resolved_physics.hpp"
#include "core/recurrence/direct_runtime/plan_runtime.hpp"

namespace corvesta::recurrence::direct_backend {
class RecurrenceJitExecutor;
}

namespace corvesta::recurrence_lane {

namespace rd = recurrence::direct_runtime;

// One slot of the prepared parameter workspace taken from a runtime model
// parameter: `source` indexes the runtime's values, `target` the slot,
// `part` 0 writes the real part, 1 the imaginary part.
struct PreparedParameterProjection {
    std::uint64_t source = 0;
    std::uint64_t target = 0;
    std::uint8_t part = 0;
    friend bool operator==(const PreparedParameterProjection&, const PreparedParameterProjection&) = default;
};

// Writes the defaults into the planes, then the projected values (bit for
// bit, later entries winning). Integrity "prepared parameter workspace has
// the wrong size" when the planes' lengths differ from the defaults';
// Integrity "runtime parameter projection is outside its prepared layout"
// for the first entry whose target, source or part is out of range. Both
// are found before anything is written.
[[nodiscard]] Status project_prepared_parameters(std::span<const std::array<double, 2>> defaults,
                                                 std::span<const PreparedParameterProjection> projection,
                                                 std::span<const double> values, std::span<double> real,
                                                 std::span<double> imaginary);
// The same into a new list of complex slots.
[[nodiscard]] Result<std::vector<std::complex<double>>> allocate_prepared_parameter_workspace(
    std::span<const std::array<double, 2>> defaults, std::span<const PreparedParameterProjection> projection,
    std::span<const double> values);

// The public helicity of an amplitude destination of a replay: Integrity
// "topology-replay amplitude destination lacks a resolved helicity" (u32
// max), "recurrence amplitude destination helicity is not replay-mapped"
// (beyond the map), "recurrence replay helicity has no public physics
// mapping" (beyond the public table).
[[nodiscard]] Result<std::uint64_t> map_replay_destination_helicity(std::span<const std::uint32_t> helicity_map,
                                                                    std::span<const std::uint64_t> public_helicities,
                                                                    std::uint32_t resolved_helicity);

struct RecurrenceLaneState {
    std::unique_ptr<rd::DirectPlanRuntime> runtime;
    // Per public colour flow, in public order: the replay target it is.
    std::vector<std::uint32_t> flow_targets;
    // Per resolved helicity of the plan: the public helicity index.
    std::vector<std::uint64_t> public_helicities;
    std::string prepared_backend;
    std::vector<std::array<double, 2>> prepared_parameter_defaults;
    std::vector<PreparedParameterProjection> parameter_projection;
    std::uint64_t external_leg_count = 0;
    std::uint64_t point_tile_capacity = 0;
    ReplayDestinationCache replay_destination_cache;
    // Running counters of profiled work (only ever increased).
    engine::RecurrenceTelemetry telemetry;

    // Reused by every call.
    std::vector<std::complex<double>> parameter_workspace;
    std::vector<double> external_momenta;  // one tile, point-major
    std::vector<std::uint64_t> color_index_scratch;
    std::vector<double> destination_weights;

    // An all-flow-union plan: one selector per resolved helicity (its public
    // helicity is `public_helicities`' entry) and, per public colour flow,
    // the amplitude destination of its physical flow (also `flow_targets`).
    std::vector<rd::UnionHelicitySelector> union_selectors;

    // A contracted-colour plan's colour work (none at leading colour).
    std::optional<ContractedColorLane> contracted;
    // The helicity-selector companion of a contracted-colour plan, serving
    // calls that select one helicity (persisted_helicity.hpp).
    std::optional<PersistedHelicityLane> persisted;

    // What keeps the executors' kernels and contexts alive.
    std::shared_ptr<const void> bound_packs;
    // The JIT executors among them: their running traffic counters are the
    // telemetry's executor scratch and broadcast traffic.
    std::vector<const recurrence::direct_backend::RecurrenceJitExecutor*> jit_executors;
};

// Takes the loaded process over; on failure everything is released.
// Integrity "recurrence prepared defaults have length {}, expected {}",
// Artifact "recurrence parameter projection is outside the prepared layout",
// Integrity "recurrence resolved-helicity mapping does not cover the direct
// plan", Integrity "recurrence public color-flow mapping is empty",
// Compatibility for a plan whose colour layout is neither topology replay,
// an all-flow union nor a contracted colour union with its payload,
// "direct recurrence execution runtime: all-flow-union recurrence runtime
// has no source dispatcher", Integrity "all-flow-union recurrence plan has
// no helicity dispatch", the replay selector and
// coverage errors, Integrity "LC recurrence unexpectedly carries a
// color-contraction payload", the contracted-colour preparation's refusals
// (contracted_color_lane.hpp), and the errors of the executor binding and of
// the runtime's compilation.
[[nodiscard]] Result<RecurrenceLaneState> prepare_recurrence_lane(RecurrenceLanePreparation preparation);

// The replay target of each public colour flow (the plan's flow id each
// public flow binds): InvalidArgument "direct recurrence execution runtime:
// replay selectors require a replay-capable recurrence plan" for an
// all-flow-union plan and "direct recurrence execution runtime: public flow
// {} is not retained", Integrity "direct recurrence public flow
// {} has multiple replay targets", Integrity "direct recurrence replay
// representative {} has no amplitude destination".
[[nodiscard]] Result<std::vector<std::uint32_t>> build_flow_replay_targets(const rd::DirectPlanRuntime& runtime,
                                                                           std::span<const std::uint32_t> public_flows);

// The union helicity selector of resolved helicity r, checked against the
// plan: InvalidArgument, prefixed "direct recurrence execution runtime: ",
// "union helicity selectors require an all-flow-union recurrence plan",
// "all-flow-union recurrence runtime has no source dispatcher", "resolved
// helicity {} is not retained"; then the selection range's Integrity checks.
[[nodiscard]] Result<rd::UnionHelicitySelector> build_union_helicity_selector(const rd::DirectPlanRuntime& runtime,
                                                                              std::uint32_t r);
// The amplitude destination of each public flow (its physical sector), in
// the flows' order; Integrity "union destination mapping requires an
// all-flow-union plan", "all-flow-union amplitude destination fixes a
// numerical helicity", "all-flow-union repeats a physical-flow destination",
// "all-flow-union public flow has no amplitude destination", "all-flow-union
// amplitude destinations do not match the public flow axis".
[[nodiscard]] Result<std::vector<std::uint32_t>> build_union_color_destinations(const DirectRecurrencePlanParts& plan,
                                                                                std::span<const std::uint32_t> flows);

// Every amplitude destination carries a resolved helicity below R, every
// replay maps exactly R of them, each to a public helicity below H.
[[nodiscard]] Status check_replay_helicity_coverage(const rd::DirectPlanRuntime& runtime,
                                                    std::span<const std::uint64_t> public_helicities);

// The restricted program of public colour flow `color` under a helicity
// selection: none without a selection or with one naming every helicity
// (the flow's own rows run); else the rows of the destinations the
// selection reaches, memoised in the lane's cache.
[[nodiscard]] Result<RestrictedReplayProgram> restricted_replay_selector(RecurrenceLaneState& lane,
                                                                         const physics::ResolvedPhysics& physics,
                                                                         const engine::IdSet* helicities,
                                                                         std::uint64_t color);

// One total per point (the facade has checked the batch and the ids'
// existence only where it says so). The output is written only on success.
[[nodiscard]] Status evaluate_recurrence_points(RecurrenceLaneState& lane,
                                                std::shared_ptr<const physics::ResolvedPhysics> physics,
                                                std::span<const double> model_parameter_values,
                                                double normalization_factor, const engine::MomentumBatch& batch,
                                                const engine::IdSet* helicities, const engine::IdSet* colors,
                                                std::span<double> output);

// Values per (point, selected helicity, selected colour) and the profile of
// the call.
struct ResolvedLcOutput {
    std::vector<double> values;
    std::vector<std::uint64_t> helicity_indices;
    std::vector<std::uint64_t> color_indices;
    std::uint64_t point_count = 0;
};
[[nodiscard]] Result<std::pair<ResolvedLcOutput, engine::EvaluationProfile>> evaluate_recurrence_resolved(
    RecurrenceLaneState& lane, std::shared_ptr<const physics::ResolvedPhysics> physics,
    std::span<const double> model_parameter_values, double normalization_factor,
    std::span<const std::vector<engine::FourMomentum>> points, const engine::IdSet* helicities,
    const engine::IdSet* colors);

}  // namespace corvesta::recurrence_lane
