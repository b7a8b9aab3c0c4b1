// The loaded runtime of one process: the root node a lane's loader builds,
// completed by the runtime assembly (native_runtime_assembly.hpp) with the
// selection, the physics and the lane's entry points, and the facade every
// evaluation, profile and model-parameter call goes through. A runtime may
// hold nested runtimes (one optional nested runtime, a list and an ordered
// map of them, visited in that order), each a NativeRuntime again, and every
// node carries its own external PDG order, resolved physics, optional
// reduction override and the caches that depend on the physics.
//
// A runtime belongs to the thread that created it and is borrowed
// exclusively for each call, so nothing here is locked. Results that are
// costly to build (the LC topology replay and the latest replay selection)
// are shared by reference count and emptied whenever the physics they were
// built from changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/vocabulary/evaluation_request.hpp"
#include "core/engine/vocabulary/momentum.hpp"
#include "core/engine/vocabulary/point_selectors.hpp"
#include "core/engine/vocabulary/profiles.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/lc_topology_replay.hpp"
#include "core/physics/records.hpp"
#include "core/physics/resolved_physics.hpp"

namespace corvesta::engine {

// The lane of a runtime, fixed at load.
enum class ExecutionLane : std::uint8_t { Compiled = 0, Eager = 1, Recurrence = 2, OnTheFly = 3 };
inline constexpr std::string_view kExecutionModeNames[] = {"compiled", "eager", "recurrence", "on-the-fly"};

// The LC topology replay contract of a compiled runtime as kept after load.
struct LcTopologyReplayState {
    bool enabled = false;
    // The contract's own label permutations, one per distinct permutation;
    // relabelling for a process alias always starts again from these.
    std::vector<physics::PublicLabelMapping> contract_label_permutations;
    // The mappings in use: the contract's, or their relabelling for an alias.
    std::vector<physics::PublicLabelMapping> public_label_mappings;
    // Parallel to the mappings: the sector routes replayed under each.
    std::vector<std::vector<physics::LcReplaySectorRoute>> sector_routes;
    std::set<std::int64_t> materialized_sector_ids;
};

// The one-entry cache of the latest resolved replay selection, keyed by the
// helicity and colour index lists it was made for.
struct LcReplaySelectionCacheEntry {
    std::optional<std::vector<std::uint64_t>> helicity_indices;
    std::optional<std::vector<std::uint64_t>> color_indices;
    std::shared_ptr<const physics::LcTopologyReplaySelection> selection;
};

class NativeRuntime;

// What a lane's resolved evaluation returns: the values point-major (point,
// helicity, colour component) and the two axes as positions into the
// resolved helicity and colour-component lists.
struct ResolvedLaneValues {
    std::vector<double> values;
    std::vector<std::uint64_t> helicity_indices;
    std::vector<std::uint64_t> color_indices;
    std::uint64_t point_count = 0;
};

// What the lane reports of itself in the runtime metadata; every value is
// absent unless the lane has it.
struct LaneMetadata {
    std::optional<std::string> prepared_backend;
    std::optional<std::uint64_t> effective_point_tile_size;
    std::optional<std::uint64_t> workspace_bytes;
    std::optional<std::uint64_t> requested_query_construction_threads;
    std::optional<std::uint64_t> effective_query_construction_threads;
    // The compiled Direct-Arena capacities: all five or none.
    struct DirectArenaCapacities {
        std::uint64_t minimum_effective_tile_capacity = 0;
        std::uint64_t maximum_physical_scalar_values_per_point = 0;
        std::uint64_t maximum_hot_scalar_values_per_point = 0;
        std::uint64_t maximum_source_scalar_values_per_point = 0;
        std::uint64_t maximum_reduction_scalar_values_per_point = 0;
    };
    std::optional<DirectArenaCapacities> compiled_direct_capacities;
};

// The on-the-fly lane names its configurations by public ordinals of its own
// axes rather than by resolved physics indices: a list per axis, strictly
// increasing when resolved from ids; an absent list is the whole axis.
struct CompactSelectorOrdinals {
    std::optional<std::vector<std::uint64_t>> helicities;
    std::optional<std::vector<std::uint64_t>> colors;
};

// (helicity count, colour count) of the on-the-fly lane's public axes.
struct CompactSelectorCounts {
    std::uint64_t helicities = 0;
    std::uint64_t colors = 0;
};

// The entry points through which the facade reaches the lane fixed at load.
// Each lane installs its own when it is built; a runtime whose lane has none
// refuses to evaluate rather than pretend to. Every evaluating entry point
// takes the call's selection as one LaneSelection (a null set: the whole
// axis), the view of the caller's EvaluationRequest the facade resolved.
//
// How a lane plugs in: its loader builds the root node (a NativeRuntime with
// the plan counts, model parameters and normalization of the lane's plan)
// and an object derived from this class, and hands both, with the lane
// value, to assemble_native_runtime (native_runtime_assembly.hpp), which
// stores the object in the root's `dispatch.entry_points`. From then on every
// call reaches the lane through it, always after the facade's own checks:
//   - evaluate: the batch is valid (point count >= 1, every point holds
//     external_leg_count legs, the runtime's input crossing applied), the
//     sets hold only known ids, `output` has exactly one entry per point;
//     the per-point selectors call it once per group of points.
//   - evaluate_resolved: as evaluate, returning the per-id axes.
//   - resolve_compact_selector_ordinals, compact_selector_counts,
//     evaluate_compact_total, profile_compact_total: the on-the-fly lane's
//     per-point groups, named by public ordinals; other lanes keep the
//     refusing defaults.
//   - evaluate_profiled / evaluate_resolved_profiled: the profile roads
//     (packed points, crossing applied, each point with every leg);
//     direct_arena_snapshot: the compiled lane's Direct-Arena counters.
//   - metadata: what metadata_json reports of the lane; `prepared_backend`
//     also fixes the selector lane width at assembly ("jit": SIMD width).
//   - build_materialized_helicity_routes: once, at assembly, on the compiled
//     lane only, after the resolved physics is installed.
//   - clear_retained_state: from NativeRuntime::clear on the recurrence and
//     on-the-fly lanes.
// The runtime passed in is the root that owns the object; a lane must not
// replace `dispatch.entry_points` from inside a call.
class LaneEntryPoints {
public:
    virtual ~LaneEntryPoints() = default;
    // One value per point into `output` (exactly one entry per point).
    [[nodiscard]] virtual Status evaluate(NativeRuntime& runtime, const MomentumBatch& batch,
                                          const LaneSelection& selection, std::span<double> output) = 0;
    [[nodiscard]] virtual Result<ResolvedLaneValues> evaluate_resolved(NativeRuntime& runtime,
                                                                       const MomentumBatch& batch,
                                                                       const LaneSelection& selection) = 0;
    [[nodiscard]] virtual LaneMetadata metadata() const { return {}; }
    // The profiled evaluation of a list of points (one value per point and
    // the lane's profile); a lane without one refuses. Without any set this
    // is the lane's own unselected profile road (the compiled lane with its
    // LC sector cleared, the eager lane's replay or inline road, the
    // recurrence lane's inline road).
    [[nodiscard]] virtual Result<std::pair<std::vector<double>, EvaluationProfile>> evaluate_profiled(
        NativeRuntime& runtime, std::span<const std::vector<FourMomentum>> points, const LaneSelection& selection);
    // The eager and recurrence lanes' resolved profiled evaluation; the
    // facade reduces it to per-point totals and times that step. A lane
    // without one refuses.
    [[nodiscard]] virtual Result<std::pair<ResolvedLaneValues, EvaluationProfile>> evaluate_resolved_profiled(
        NativeRuntime& runtime, std::span<const std::vector<FourMomentum>> points, const LaneSelection& selection);
    // The compiled lane's Direct-Arena counters since load (after its traffic
    // check); none when the runtime runs no compiled Direct-Arena.
    [[nodiscard]] virtual Result<std::optional<DirectArenaSnapshot>> direct_arena_snapshot(
        const NativeRuntime& runtime) {
        (void)runtime;
        return std::optional<DirectArenaSnapshot>();
    }
    // The on-the-fly lane's compact-ordinal road; every other lane refuses
    // (Internal "compact selector ordinals require an on-the-fly execution
    // lane", "compact selector counts require an on-the-fly execution lane").
    [[nodiscard]] virtual Result<CompactSelectorOrdinals> resolve_compact_selector_ordinals(const IdSet* helicities,
                                                                                            const IdSet* colors);
    [[nodiscard]] virtual Result<CompactSelectorCounts> compact_selector_counts() const;
    // One total per point of the batch over the listed ordinals.
    [[nodiscard]] virtual Status evaluate_compact_total(NativeRuntime& runtime, const MomentumBatch& batch,
                                                        const CompactSelectorOrdinals& ordinals,
                                                        std::span<double> output);
    // Its profiled twin over points already packed and crossed.
    [[nodiscard]] virtual Result<std::pair<std::vector<double>, EvaluationProfile>> profile_compact_total(
        NativeRuntime& runtime, std::span<const std::vector<FourMomentum>> points,
        const CompactSelectorOrdinals& ordinals);
    // Drops what the lane built on demand and retained (the recurrence and
    // on-the-fly lanes); the compiled and eager lanes keep nothing to drop.
    [[nodiscard]] virtual Status clear_retained_state() { return {}; }
    // The compiled lane's load-time helicity materialisation over the node
    // tree; `external_permutation` is the selection's permutation for an
    // alias or permutation selection, else absent. A lane that materialises
    // nothing at load has nothing to do.
    [[nodiscard]] virtual Status build_materialized_helicity_routes(
        NativeRuntime& root, std::optional<std::span<const std::uint64_t>> external_permutation) {
        (void)root;
        (void)external_permutation;
        return {};
    }
};

// The result of NativeRuntime::evaluate_resolved: the value of point p,
// helicity h and colour component c at ((p * H) + h) * C + c.
struct ResolvedEvaluation {
    std::vector<double> values;
    std::vector<std::string> helicity_ids;
    std::vector<std::string> color_ids;
    std::uint64_t point_count = 0;
};

// A runtime model parameter of a node: `kind` is the loader's text
// ("particle_mass", "derived_parameter_component", ...); parameter_index is
// a slot of the node's model.values.
struct RuntimeModelParameter {
    std::string name;
    std::string kind;
    std::optional<std::string> runtime_name;
    std::optional<std::int32_t> pdg;
    std::uint64_t parameter_index = 0;
};

// The slots an override name writes.
struct ModelParameterBinding {
    bool complex = false;
    std::uint64_t imaginary_slot = 0;  // complex bindings only
    std::uint64_t real_slot = 0;
};

// One total per point: each block of (helicities x colours) values summed
// strictly left to right from -0.0; a short last block is summed as it is.
// The caller has checked that the block size is at least 1.
[[nodiscard]] std::vector<double> resolved_point_totals(const ResolvedEvaluation& resolved);

// The warnings of a runtime: queued texts wait for the front to hand them
// out; each coverage code is queued at most once in the runtime's life.
struct RuntimeWarnings {
    bool muted = false;
    std::vector<std::string> pending;
    std::set<std::string> issued_codes;  // filled once per code, never emptied
};

// What is built from the resolved physics or the replay mappings and
// emptied whenever they change.
struct PhysicsCaches {
    std::shared_ptr<const physics::LcTopologyReplay> lc_topology_replay;
    std::optional<LcReplaySelectionCacheEntry> lc_replay_selection;

    void clear() noexcept {
        lc_topology_replay.reset();
        lc_replay_selection.reset();
    }
};

// What the runtime reports of its selection, written by the assembly (and
// the on-the-fly loader, which assembles its own runtime).
struct RuntimeIdentity {
    std::string artifact_id;
    std::string process;  // as selected (an alias's own expression)
    std::string process_key;
    std::string representative_process;  // the node's own process, also in messages
    std::string representative_process_key;
    std::string representative_process_id;
    std::vector<std::uint64_t> external_permutation;
    std::optional<std::string> permutation_alias_of;
    std::optional<std::string> final_state_permutation_alias_of;
};

// The counts of the node's plan, as the lane's loader reports them.
struct PlanCounts {
    std::uint64_t current_count = 0;
    std::uint64_t source_count = 0;
    std::uint64_t interaction_count = 0;
    std::uint64_t stage_count = 0;
    std::uint64_t amplitude_output_count = 0;
};

// Model parameters of a node. Every evaluation reads `values`; updates
// (model_parameter_update.hpp) change the values, the masses and the
// normalization factor, and nothing else.
struct ModelParameters {
    std::vector<RuntimeModelParameter> parameters;
    std::map<std::string, ModelParameterBinding> bindings;
    std::vector<double> values;
    // Recomputes the derived slots from the inputs, when the node has derived
    // parameters.
    std::function<Status(std::vector<double>&)> evaluator;
    std::map<std::int32_t, double> particle_masses;
    std::map<std::string, std::int32_t> mass_parameter_pdgs;
    // Slot of each normalization parameter, by its runtime name.
    std::optional<std::map<std::string, std::uint64_t>> normalization_slots;
};

// The normalization of a node. At load: factor = global_coupling_factor *
// color_factor / (average_factor * identical_factor), where color_factor is
// the factor the load applied.
struct Normalization {
    double factor = 1.0;
    double global_coupling_factor = 1.0;
    double color_factor = 1.0;
    double average_factor = 1.0;
    double identical_factor = 1.0;
    std::int32_t qcd_coupling_power = 0;
    std::int32_t electroweak_coupling_power = 0;
};

// How a call reaches the lane, fixed when the runtime is assembled: the
// lane's entry points, the crossing its momenta are read through, and the
// selector lane width chosen from the kernels the lane runs.
struct LaneDispatch {
    // Absent until the lane of `lane` is built into this engine and installs it.
    std::unique_ptr<LaneEntryPoints> entry_points;
    // Checked at assembly: one entry per leg, sorted by position.
    std::optional<physics::InputCrossingMap> input_crossing;
    // binary64 values per SIMD vector of the kernels this runtime uses (1: none).
    std::uint64_t selector_simd_lane_width = 1;
    // Set by the compiled lane's loader on a node that carries a JIT-compiled
    // kernel (see runtime_uses_jit_kernels).
    bool carries_jit_kernel = false;
};

// The working memory of the per-point selectors, reused from call to call
// and replaced by a fresh one at assembly and when a recurrence or
// on-the-fly runtime is cleared.
struct RuntimeScratch {
    PointSelectorScratch point_selectors;
};

// The process physics, computed once on first use from its deferred source
// (or, without one, taken from the resolved physics); a failure is kept and
// handed out again as a copy.
struct ProcessPhysicsCell {
    std::function<Result<physics::ProcessPhysics>()> source;
    std::optional<Result<std::shared_ptr<const physics::ProcessPhysics>>> value;
};

// The nested runtimes of a node. The map's keys belong to the lane that
// fills it (the compiled lane keys the runtimes of its materialized sectors
// by sector id).
struct NestedRuntimes {
    std::unique_ptr<NativeRuntime> single;
    std::vector<std::unique_ptr<NativeRuntime>> list;
    std::map<std::int64_t, std::unique_ptr<NativeRuntime>> map;

    NestedRuntimes();
    NestedRuntimes(NestedRuntimes&&) noexcept;
    NestedRuntimes& operator=(NestedRuntimes&&) noexcept;
    ~NestedRuntimes();
};

class NativeRuntime {
public:
    // Fills `output` with one value per point (the squared amplitude summed
    // over the selected helicities and colour components). The request is
    // checked in a fixed order; the first failure is returned and nothing is
    // evaluated.
    [[nodiscard]] Status evaluate(const EvaluationRequest& request, std::span<double> output);
    // The values split by helicity configuration and colour component; the
    // per-point selectors of the request are not read.
    [[nodiscard]] Result<ResolvedEvaluation> evaluate_resolved(const EvaluationRequest& request);

    // Profiles (profiles_entry_points.cpp). `profile` evaluates once with the
    // report of where the time went; `profile_repeated` merges the reports
    // of `repetitions` runs; `benchmark_f64_wall_time` times plain
    // evaluations; `profile_arena_repeated` times plain evaluations after a
    // warm-up, with the compiled Direct-Arena counters they moved (the
    // per-point selectors of its request are not read).
    [[nodiscard]] Result<ProfileOutcome> profile(const EvaluationRequest& request);
    [[nodiscard]] Result<ProfileOutcome> profile_repeated(const EvaluationRequest& request, std::uint64_t repetitions);
    [[nodiscard]] Result<double> benchmark_f64_wall_time(const EvaluationRequest& request, std::uint64_t repetitions);
    [[nodiscard]] Result<ProfileOutcome> profile_arena_repeated(const EvaluationRequest& request,
                                                                std::uint64_t repetitions);

    // Lets the next evaluation start cold: on the recurrence and on-the-fly
    // lanes the lane drops its retained state and the scratch is replaced by
    // a fresh one; the compiled and eager lanes change nothing. Warnings,
    // physics and model-parameter values are never touched.
    [[nodiscard]] Status clear();

    // The once-computed process physics (see ProcessPhysicsCell).
    [[nodiscard]] Result<std::shared_ptr<const physics::ProcessPhysics>> process_physics();

    // The warnings: the facade's coverage checks queue them (each code once
    // in the runtime's life), the front mutes them and takes them out, and
    // the assembly starts a node without any (through its writer).
    [[nodiscard]] bool warnings_muted() const noexcept { return warnings_.muted; }
    void mute_warnings(bool muted) noexcept { warnings_.muted = muted; }
    // Queues `message` unless a warning of `code` was queued before.
    void queue_warning(std::string_view code, std::string_view message) {
        if (warnings_.issued_codes.emplace(code).second) warnings_.pending.emplace_back(message);
    }
    [[nodiscard]] const std::vector<std::string>& pending_warnings() const noexcept { return warnings_.pending; }
    // The queued texts, leaving the queue empty.
    [[nodiscard]] std::vector<std::string> take_warnings() noexcept { return std::exchange(warnings_.pending, {}); }

    // What the node is and what the runtime reports of its selection and
    // plan, and how a call reaches its lane. They are written while the
    // runtime is built (the lane's loader, the assembly, the physics
    // install and an alias's relabelling), through a NativeRuntimeWriter
    // (native_runtime_writer.hpp), and only read after. The process physics
    // cell has no reader but process_physics().
    [[nodiscard]] ExecutionLane lane() const noexcept { return lane_; }
    [[nodiscard]] physics::ColorAccuracy color_accuracy() const noexcept { return color_accuracy_; }
    [[nodiscard]] std::uint64_t external_leg_count() const noexcept { return external_leg_count_; }
    [[nodiscard]] const std::vector<std::int32_t>& external_pdgs() const noexcept { return external_pdgs_; }
    // A nested runtime's own reduction, replacing the parent's when its
    // physics is resolved.
    [[nodiscard]] const std::optional<physics::Reduction>& reduction_override() const noexcept {
        return reduction_override_;
    }
    // Absent on artifacts without resolved physics metadata.
    [[nodiscard]] const std::shared_ptr<const physics::ResolvedPhysics>& resolved_physics() const noexcept {
        return resolved_physics_;
    }
    // The tree's shape is fixed at load; the nested nodes themselves are
    // evaluated (and change their caches and scratch) through these.
    [[nodiscard]] const NestedRuntimes& nested() const noexcept { return nested_; }
    [[nodiscard]] const RuntimeIdentity& identity() const noexcept { return identity_; }
    [[nodiscard]] const PlanCounts& counts() const noexcept { return counts_; }
    [[nodiscard]] const LaneDispatch& dispatch() const noexcept { return dispatch_; }

    // The state that changes after load, read here and written through a
    // NativeRuntimeStateWriter (native_runtime_writer.hpp) by its owners: the
    // caches by the LC replay contract (through which the compiled and eager
    // lanes read them), emptied whenever the physics or the replay mappings
    // change; the model parameter values and masses and the normalization
    // factor by model-parameter updates; the scratch by a call, for its
    // length. The lane's loader fills the rest of the model, the
    // normalization and the replay state through the NativeRuntimeWriter
    // (an alias relabels the replay mappings).
    [[nodiscard]] const LcTopologyReplayState& lc_topology_replay() const noexcept { return lc_topology_replay_; }
    [[nodiscard]] const PhysicsCaches& caches() const noexcept { return caches_; }
    [[nodiscard]] const RuntimeScratch& scratch() const noexcept { return scratch_; }
    [[nodiscard]] const ModelParameters& model() const noexcept { return model_; }
    [[nodiscard]] const Normalization& normalization() const noexcept { return normalization_; }

private:
    friend class NativeRuntimeWriter;
    friend class NativeRuntimeStateWriter;

    LcTopologyReplayState lc_topology_replay_;
    PhysicsCaches caches_;
    RuntimeScratch scratch_;
    ModelParameters model_;
    Normalization normalization_;
    RuntimeWarnings warnings_;
    ExecutionLane lane_ = ExecutionLane::Compiled;
    physics::ColorAccuracy color_accuracy_ = physics::ColorAccuracy::Lc;
    std::uint64_t external_leg_count_ = 0;
    std::vector<std::int32_t> external_pdgs_;
    std::optional<physics::Reduction> reduction_override_;
    std::shared_ptr<const physics::ResolvedPhysics> resolved_physics_;
    NestedRuntimes nested_;
    RuntimeIdentity identity_;
    PlanCounts counts_;
    LaneDispatch dispatch_;
    ProcessPhysicsCell process_physics_cell_;
};

// Defined where NativeRuntime is complete.
inline NestedRuntimes::NestedRuntimes() = default;
inline NestedRuntimes::NestedRuntimes(NestedRuntimes&&) noexcept = default;
inline NestedRuntimes& NestedRuntimes::operator=(NestedRuntimes&&) noexcept = default;
inline NestedRuntimes::~NestedRuntimes() = default;

// The processor features the lane width depends on. Detection is a value
// so that every branch can be exercised under an injected feature set.
struct ProcessorFeatures {
    bool avx512f = false;  // usable: processor and operating system
    bool avx2 = false;
};

// The host's features, detected once per process.
[[nodiscard]] ProcessorFeatures host_processor_features() noexcept;
// binary64 lanes per SIMD vector: 8 with AVX-512F, else 4 with AVX2, else 2.
[[nodiscard]] std::uint64_t simd_lane_width(const ProcessorFeatures& features) noexcept;
// The runtime's selector lane width at assembly: the SIMD width when its
// kernels are JIT-compiled (the compiled lane: some node carries a JIT
// kernel; the eager and recurrence lanes: the prepared backend is exactly
// "jit"), else 1; always 1 on the on-the-fly lane.
[[nodiscard]] std::uint64_t selector_simd_lane_width_for(ExecutionLane lane, bool compiled_uses_jit_kernels,
                                                         std::string_view prepared_backend,
                                                         const ProcessorFeatures& features) noexcept;

// Whether any node of the tree (the runtime and its nested runtimes,
// recursively) carries a JIT-compiled kernel.
[[nodiscard]] bool runtime_uses_jit_kernels(const NativeRuntime& runtime) noexcept;

// Whether the artifact offers the requested kinds of selection (helicity
// tests before colour tests).
[[nodiscard]] Status check_selection_availability(NativeRuntime& runtime, bool helicity_selected, bool color_selected);

// The request's selections as every per-point-capable entry point checks
// them before anything is evaluated: Selector "helicities and
// helicity_by_point are mutually exclusive" (then the same for the colour
// flows), then whether the artifact offers what the request selects.
[[nodiscard]] Status check_request_selection(NativeRuntime& runtime, const EvaluationRequest& request);

// UnsupportedRuntimeCapability "the {lane} lane is not available in this
// build": a runtime whose lane installed no entry points.
[[nodiscard]] CorvestaError lane_unavailable_error(ExecutionLane lane);

// Artifact "schema-v3 artifact is missing resolved physics metadata;
// regenerate it with pyVoranTel 0.1.0 or newer".
[[nodiscard]] CorvestaError missing_resolved_physics_error();

// An on-the-fly runtime synthesises its physics from its public selectors on
// first use; the resolved axes read it resolved (its per-point selections
// go by compact ordinals and need none). Nothing for another lane or once resolved; the synthesis errors.
[[nodiscard]] Status resolve_on_the_fly_physics(NativeRuntime& runtime);

// Every id of a non-empty list must be a key of the map, tested in the given
// order: Selector "unknown resolved {label} id {id}".
[[nodiscard]] Status check_known_resolved_ids(const std::optional<std::vector<std::string>>& ids,
                                              const std::map<std::string, std::uint64_t>& id_map,
                                              std::string_view label);

// Queues the coverage warnings of a selection-bearing evaluation, each code
// at most once in the runtime's life; nothing when muted or on the
// on-the-fly lane.
[[nodiscard]] Status resolved_evaluation_coverage_warnings(NativeRuntime& runtime,
                                                           const std::optional<std::vector<std::string>>& helicity_ids,
                                                           const std::optional<std::vector<std::string>>& color_ids);

// A total evaluation on the lane fixed at load, with the call's selection
// (the whole selection: the lane's unselected road).
[[nodiscard]] Status dispatch_lane_evaluation(NativeRuntime& runtime, const MomentumBatch& batch,
                                              const LaneSelection& selection, std::span<double> output);

// Internal "compact selector ordinals require an on-the-fly execution lane",
// "compact selector counts require an on-the-fly execution lane".
[[nodiscard]] CorvestaError compact_ordinals_lane_error();
[[nodiscard]] CorvestaError compact_counts_lane_error();

// The compact-ordinal operations of the on-the-fly lane as the facade and
// the profile entry points reach them: the whole-call id sets as public
// ordinals, the sizes of the two ordinal spaces (colour 1 when contracted),
// and one total per point over the given ordinals.  A runtime of another
// lane gets the Internal errors above; the lane's own errors pass through.
[[nodiscard]] Result<CompactSelectorOrdinals> resolve_compact_selector_ordinals(NativeRuntime& runtime,
                                                                                const IdSet* helicities,
                                                                                const IdSet* colors);
[[nodiscard]] Result<CompactSelectorCounts> compact_selector_counts(const NativeRuntime& runtime);
[[nodiscard]] Status evaluate_on_the_fly_compact_total(NativeRuntime& runtime, const MomentumBatch& batch,
                                                       const CompactSelectorOrdinals& ordinals,
                                                       std::span<double> output);
// The profiled total of a group of points over the given ordinals: the same
// selection and values, with the lane's profile (its materialised values
// counted as the other profile roads count them).
[[nodiscard]] Result<std::pair<std::vector<double>, EvaluationProfile>> profile_on_the_fly_compact_total(
    NativeRuntime& runtime, std::span<const std::vector<FourMomentum>> points, const CompactSelectorOrdinals& ordinals);

// The on-the-fly body of NativeRuntime::evaluate, after its output, exclusivity
// and availability checks: whole-call selections go to the lane dispatch;
// per-point selectors are planned over the compact counts and each group
// evaluated through its compact ordinals (a key's index as the one-element
// list, else the whole-call ordinals).
[[nodiscard]] Status evaluate_on_the_fly_compact_selection(NativeRuntime& runtime, const EvaluationRequest& request,
                                                           std::span<double> output);

// Calls `visit(node)` for every nested runtime of `runtime` in tree order
// (the optional nested runtime, then the list, then the map in key order),
// not for `runtime` itself and not recursively.
template <class Visit>
void for_each_nested_runtime(NativeRuntime& runtime, Visit&& visit) {
    const NestedRuntimes& n = runtime.nested();
    if (n.single) visit(*n.single);
    for (const auto& nested : n.list)
        if (nested) visit(*nested);
    for (const auto& [key, nested] : n.map)
        if (nested) visit(*nested);
}

}  // namespace corvesta::engine
