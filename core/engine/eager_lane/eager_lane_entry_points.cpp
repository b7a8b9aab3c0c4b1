/*
 * Loads an eager plan from an artifact into a runtime node with its entry points, and evaluates
 * momentum batches through them. Each call is routed by the loaded state: colour replay first,
 * then LC replay, then the direct roads, which run the plan's own groups. The direct roads first
 * try to fill inputs tile by tile and fall back to filling the whole batch. Resolved calls reduce
 * amplitudes to helicity and colour values, while selected totals give the scheduler weighted
 * group rows. The buffers are shared between calls, so calls on one object must not overlap.
 */
#include "core/engine/model_parameter_update.hpp"
#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/eager_lane/eager_lane_entry_points.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/engine/eager_plan/normalization_ir.hpp"
#include "core/engine/eager_plan/color_replay_reducer.hpp"
#include "core/engine/eager_plan/plan_identity.hpp"
#include "core/engine/eager_lane/eager_color_replay.hpp"
#include "core/engine/eager_lane/eager_lc_replay.hpp"
#include "core/engine/lc_replay_contract.hpp"
#include "core/engine/vocabulary/replay_contracts.hpp"
#include "core/engine/derivation_kernel/eager_derivation_kernel.hpp"
#include "core/engine/eager_lane/eager_kernel_binding.hpp"
#include "core/engine/kernel_pack/eager_manifest.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_kernel_pack.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_load.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_plan.hpp"
#include "core/engine/profiles_entry_points.hpp"
#include "core/evaluator/payload_paths.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::eager_lane {
namespace {

using Complex = std::complex<double>;

CorvestaError group_outside_selector_abi(std::uint64_t id) {
    return CorvestaError::integrity(fmt::format("eager coherent group {} does not fit the selector-domain ABI", id));
}

CorvestaError memberships_mismatch() {
    return CorvestaError::integrity("eager selector memberships do not match coherent groups");
}

CorvestaError missing_group(std::int64_t id) {
    return CorvestaError::integrity(fmt::format("resolved eager metadata is missing coherent group {}", id));
}

// The map is keyed by signed 64-bit ids. An id above that range is refused before the lookup,
// because the cast would turn it negative and it could match another key. The returned pointer
// refers into the physics object and is valid only as long as that object's map is.
Result<const physics::ReductionGroup*> reduction_group_of(const physics::ResolvedPhysics& physics, std::uint64_t id) {
    if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(missing_group(static_cast<std::int64_t>(id)));
    const auto found = physics.reduction_groups_by_evaluator_id.find(static_cast<std::int64_t>(id));
    if (found == physics.reduction_groups_by_evaluator_id.end())
        return fail(missing_group(static_cast<std::int64_t>(id)));
    return &found->second;
}

}  // namespace

// Finds the groups a selection needs to run. A group stays when it has at least one selected
// helicity and at least one selected colour; the two axes are tested separately. This only limits
// the work: which members really count is decided later by the reduction.
Status select_eager_active_selector_groups(std::span<const eager_plan::EagerCoherentGroup> groups,
                                           const physics::ResolvedPhysics& physics, const engine::IdSet* helicities,
                                           const engine::IdSet* colors, std::vector<std::uint32_t>& out) {
    out.clear();
    out.reserve(groups.size());
    // A null selection accepts every group on that axis, whereas an empty set accepts none.
    const auto touches = [](const engine::IdSet* selection, const std::vector<std::string>& ids) {
        return selection == nullptr ||
               std::ranges::any_of(ids, [&](const std::string& id) { return selection->contains(id); });
    };
    for (const eager_plan::EagerCoherentGroup& g : groups) {
        if (g.structural_zero) continue;  // nothing of it runs, whatever is selected
        const physics::ReductionGroup& group = *CORVESTA_TRY(reduction_group_of(physics, g.id));
        if (!touches(helicities, group.physical_helicity_ids) || !touches(colors, group.physical_color_ids)) continue;
        out.push_back(CORVESTA_TRY(narrow_u32_or(g.id, [&] { return group_outside_selector_abi(g.id); })));
    }
    // Duplicates are removed only when they are neighbours, so the sort must come first: ids 7, 3,
    // 7 become 3, 7.
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return {};
}

namespace {

// The root runtime node of the lane, from the identity and the IR.
Result<engine::NativeRuntime> eager_root_node(const eager_plan::EagerRuntimeIdentity& identity,
                                              const eager_plan::EagerNormalizationIr& ir,
                                              const eager_plan::EagerParameterBindings& bindings,
                                              physics::ColorAccuracy accuracy, std::uint64_t amplitude_count) {
    // The node is filled through the writer and returned by value; the only step here that can
    // fail is working out the normalization at the end.
    engine::NativeRuntime root;
    engine::NativeRuntimeWriter writer(root);
    writer.lane() = engine::ExecutionLane::Eager;
    writer.color_accuracy() = accuracy;
    writer.external_leg_count() = identity.external_count;
    writer.external_pdgs() = identity.external_pdg_order;
    writer.identity().representative_process = identity.process;
    writer.counts().current_count = identity.current_count;
    writer.counts().source_count = identity.source_count;
    writer.counts().interaction_count = identity.interaction_count;
    writer.counts().stage_count = identity.stage_count;
    writer.counts().amplitude_output_count = amplitude_count;
    engine::ModelParameters& model = writer.model();
    std::map<std::string, std::uint64_t> normalization_slots;
    for (const auto& record : identity.model_parameters) {
        model.parameters.push_back({record.name, record.kind, record.runtime_name, record.pdg, record.parameter_index});
        // The slot is filed under the runtime name, or under the plain name when there is none. If
        // two records give the same key, the first one keeps it.
        if (record.kind == "normalization")
            normalization_slots.emplace(record.runtime_name.value_or(record.name), record.parameter_index);
    }
    // A binding without an imaginary part gets index 0 there, which is also a valid index. The
    // flag in front tells the two cases apart and must be looked at first.
    for (const auto& [name, binding] : bindings)
        model.bindings.emplace(name, engine::ModelParameterBinding{binding.imaginary.has_value(),
                                                                   binding.imaginary.value_or(0), binding.real});
    model.values = identity.model_parameter_values;
    model.particle_masses = identity.particle_masses;
    // The identity maps particles to mass-parameter names; the runtime needs the reverse, from
    // name to particle.
    for (const auto& [pdg, name] : identity.particle_mass_parameters) model.mass_parameter_pdgs.emplace(name, pdg);
    // Left untouched when the model has no normalization parameter, so "none" can be told from an
    // empty map.
    if (!normalization_slots.empty()) model.normalization_slots = std::move(normalization_slots);
    writer.normalization() = CORVESTA_TRY(engine::node_normalization(identity, ir.global_coupling_factor, "eager"));
    return root;
}

// Runs a loaded plan for the engine. It owns the plan state together with every scratch buffer, so
// repeated calls reuse their storage and each call overwrites what the one before left there.
class EagerLaneEntryPoints final : public engine::LaneEntryPoints {
public:
    explicit EagerLaneEntryPoints(EagerLaneEntryState state) : state_(std::move(state)) {}

    // Gives one total per point. The replay tests come first because a replaying plan's own groups
    // cover only part of the process. Among the direct roads, a call without any selection skips
    // the building of selector rows.
    Status evaluate(engine::NativeRuntime& runtime, const engine::MomentumBatch& batch,
                    const engine::LaneSelection& selection, std::span<double> output) override {
        const auto [helicities, colors] = selection;
        if (state_.lane.color_topology_replay) {
            if (output.size() != batch.point_count())
                return fail_invalid_argument(fmt::format("eager evaluation output has length {}, expected {}",
                                                         output.size(), batch.point_count()));
            return evaluate_eager_color_replay_totals(state_.lane, replay_context(runtime), batch, helicities, colors,
                                                      output);
        }
        // This replay calls back into evaluate_resolved_directly for the sectors it needs and
        // combines what comes back.
        if (state_.lane.lc_topology_replay)
            return evaluate_eager_lc_replay_totals(runtime, state_.coherent.groups, batch, helicities, colors,
                                                   representative(runtime), lc_scratch_, lc_values_, output);
        if (selection.whole())
            return evaluate_eager_plain(state_.lane, input_layout(runtime), batch, runtime.model().values,
                                        runtime.normalization().factor, output);
        return evaluate_selected(runtime, batch, helicities, colors, output);
    }

    // Gives values per point, helicity and colour, with the same routing order as evaluate.
    Result<engine::ResolvedLaneValues> evaluate_resolved(engine::NativeRuntime& runtime,
                                                         const engine::MomentumBatch& batch,
                                                         const engine::LaneSelection& selection) override {
        const auto [helicities, colors] = selection;
        if (state_.lane.color_topology_replay)
            return evaluate_eager_color_replay_resolved(state_.lane, replay_context(runtime), batch, helicities,
                                                        colors);
        if (state_.lane.lc_topology_replay) return evaluate_lc_replay_resolved(runtime, batch, helicities, colors);
        return evaluate_resolved_directly(runtime, batch, helicities, colors);
    }

    // The plan's own groups, without replay: the road of a plan without a
    // replay and of the LC replay's representative sectors.
    Result<engine::ResolvedLaneValues> evaluate_resolved_directly(engine::NativeRuntime& runtime,
                                                                  const engine::MomentumBatch& batch,
                                                                  const engine::IdSet* helicities,
                                                                  const engine::IdSet* colors) {
        // The tile road leaves the finished amplitudes in the lane's buffer, so only the reduction
        // remains when it succeeds.
        if (const physics::ResolvedPhysics* physics = amplitudes_by_tiles(runtime, batch, helicities, colors))
            return reduce_resolved(runtime, *physics, batch.point_count(), helicities, colors);
        // Nothing of a failed tile attempt is reused. Inputs and parameters are filled again, and
        // the amplitudes are zeroed again before the schedule runs, so partial tiles cannot leak
        // into the result.
        CORVESTA_TRY(fill_inputs(runtime, batch));
        const std::uint64_t points = batch.point_count();
        const physics::ResolvedPhysics& physics = *CORVESTA_TRY(prepare_resolved_buffers(runtime, points));
        EagerDirectArenaScheduler& s = *CORVESTA_TRY(scheduler());
        // The selected run computes only the amplitudes of the active groups. The others keep the
        // zeros they were given above, and the reduction still drops unselected members of the
        // groups that ran.
        if (CORVESTA_TRY(select_active_groups(physics, helicities, colors)))
            CORVESTA_TRY(run_eager_direct_selected_amplitudes(s, batch_view(points), state_.active_groups,
                                                              state_.lane.amplitudes));
        else
            CORVESTA_TRY(
                run_eager_direct_amplitudes(s, batch_view(points), state_.lane.outputs, state_.lane.amplitudes));
        return reduce_resolved(runtime, physics, points, helicities, colors);
    }

    // Every profiled call is resolved: the facade reduces the values to
    // per-point totals itself.
    Result<std::pair<std::vector<double>, engine::EvaluationProfile>> evaluate_profiled(
        engine::NativeRuntime& runtime, std::span<const std::vector<engine::FourMomentum>> points,
        const engine::LaneSelection& selection) override {
        // The totals come from the resolved values, so the time of this last summation is not part
        // of the profile.
        auto [resolved, profile] = CORVESTA_TRY(evaluate_resolved_profiled(runtime, points, selection));
        std::vector<double> totals = CORVESTA_TRY(engine::reduce_resolved_into_point_totals(resolved));
        return std::pair{std::move(totals), std::move(profile)};
    }

    // Runs the resolved evaluation with its phases timed. As in the untimed case the tile road is
    // tried first, and a null result from it means that this method does the filling and running
    // itself.
    Result<std::pair<engine::ResolvedLaneValues, engine::EvaluationProfile>> evaluate_resolved_profiled(
        engine::NativeRuntime& runtime, std::span<const std::vector<engine::FourMomentum>> points,
        const engine::LaneSelection& selection) override {
        const auto [helicities, colors] = selection;
        if (state_.lane.color_topology_replay)
            return evaluate_eager_color_topology_replay(state_.lane, replay_context(runtime), points, helicities,
                                                        colors);
        // The colour replay has already been routed by now, so it deals with an empty point list
        // on its own terms.
        if (points.empty()) return fail_invalid_argument("eager evaluation requires at least one point");
        if (state_.lane.lc_topology_replay) return evaluate_lc_replay_profiled(runtime, points, helicities, colors);
        CORVESTA_TRY(refuse_topology_replay());
        // Started after the routing, so the wall time covers filling, running and reducing,
        // including a tile attempt that was given up.
        engine::PhaseClock wall;
        const std::uint64_t count = points.size();
        // Both are written by the tile road only when it succeeds; otherwise the steps below set
        // them.
        eager_plan::EagerInputFillTimes fill;
        EagerArenaPhaseRecord record;
        const physics::ResolvedPhysics* tiled = profiled_by_tiles(runtime, points, helicities, colors, fill, record);
        if (tiled == nullptr) {
            fill = CORVESTA_TRY(
                eager_plan::fill_eager_inputs_profiled(input_layout(runtime), points, count, state_.lane.inputs));
            // The parameter fill has no phase of its own and shows up only in the wall time.
            CORVESTA_TRY(eager_plan::fill_eager_parameter_values(state_.lane.parameter_projection,
                                                                 runtime.model().values, state_.lane.parameter_values));
        }
        // After a successful tile run the buffers already hold the amplitudes. Preparing them a
        // second time would reset those to zero, so the physics found by the tile road is used
        // instead.
        const physics::ResolvedPhysics& physics =
            tiled != nullptr ? *tiled : *CORVESTA_TRY(prepare_resolved_buffers(runtime, count));
        if (tiled == nullptr) {
            EagerDirectArenaScheduler& s = *CORVESTA_TRY(scheduler());
            const bool selected = CORVESTA_TRY(select_active_groups(physics, helicities, colors));
            // A null group list stands for the full schedule.
            record = CORVESTA_TRY(run_eager_direct_arena_profiled(s, batch_view(count),
                                                                  selected ? &state_.active_groups : nullptr,
                                                                  state_.lane.outputs, state_.lane.amplitudes));
        }
        CORVESTA_TRY(check_eager_profile_phases(record));
        // The scheduler's record knows nothing of the resolved reduction, so that step gets its
        // own clock.
        engine::PhaseClock reduce_clock;
        engine::ResolvedLaneValues resolved =
            CORVESTA_TRY(reduce_resolved(runtime, physics, count, helicities, colors));
        engine::ProfileDuration reduction;
        CORVESTA_TRY(reduce_clock.lap(reduction));
        engine::EvaluationProfile profile;
        const double resolved_reduction = reduction.seconds();
        profile.source_fill_time_s = fill.source_seconds;
        profile.momentum_input_setup_time_s = fill.momentum_seconds;
        profile.momentum_setup_time_s = fill.momentum_seconds;
        // The stage time includes both reductions. If the scheduler took 2.0 s in total, 0.3 s of
        // it reducing, and the resolved reduction took 0.1 s, the stage time is 2.1 s and the
        // reduction time 0.4 s. The two therefore overlap and must not be added.
        profile.stage_evaluator_call_time_s = record.total.seconds() + resolved_reduction;
        profile.stage_evaluator_time_s = record.total.seconds() + resolved_reduction;
        profile.reduction_time_s = record.reduction.seconds() + resolved_reduction;
        profile.evaluator_backend_call_count = record.callable_calls;
        profile.eager_initialize_time_s = record.initialize.seconds();
        profile.eager_gather_time_s = record.gather.seconds();
        profile.eager_kernel_call_time_s = record.kernel_call.seconds();
        profile.eager_invocation_scatter_time_s = record.invocation_scatter.seconds();
        profile.eager_finalization_time_s = record.finalization.seconds();
        // Copied before adding, so that the separate scatter time in the record stays as measured.
        engine::ProfileDuration scatter_finalization = record.invocation_scatter;
        CORVESTA_TRY(scatter_finalization.add(record.finalization));
        profile.eager_scatter_finalization_time_s = scatter_finalization.seconds();
        profile.eager_closure_time_s = record.closure.seconds();
        profile.eager_reduction_time_s = record.reduction.seconds() + resolved_reduction;
        profile.eager_copy_out_time_s = record.copy_out.seconds();
        profile.wall_time_s = wall.wall().seconds();
        return std::pair{std::move(resolved), std::move(profile)};
    }

    // Without a scheduler the tile size and the workspace size keep their default values.
    engine::LaneMetadata metadata() const override {
        engine::LaneMetadata m;
        m.prepared_backend = state_.backend;
        if (state_.lane.scheduler) {
            m.effective_point_tile_size = state_.lane.scheduler->binding.workspace.tile_capacity();
            m.workspace_bytes = state_.lane.scheduler->workspace_bytes;
        }
        return m;
    }

private:
    // The amplitudes of evaluate_resolved_directly with each tile's inputs
    // filled straight into its planes, and the physics to reduce them
    // with; null when the batch or any step refuses this road, which then
    // takes the batch-wide fill from the start for the values or the error
    // the call gives.
    const physics::ResolvedPhysics* amplitudes_by_tiles(const engine::NativeRuntime& runtime,
                                                        const engine::MomentumBatch& batch,
                                                        const engine::IdSet* helicities, const engine::IdSet* colors) {
        EagerLaneState& lane = state_.lane;
        const eager_plan::EagerInputLayout layout = input_layout(runtime);  // the fill keeps its address
        const auto prepared = prepare_eager_lane_tile_fill(layout, batch, lane.inputs, lane.tile_fill);
        // A failed preparation, a batch that cannot be filled by tiles and a missing scheduler all
        // give the same null. The errors are dropped here because the caller repeats the work on
        // the batch-wide road and reports from there.
        if (!prepared || !*prepared || !lane.scheduler) return nullptr;
        // The parameters do not depend on the point, so they are filled once, before the first
        // tile runs.
        if (!eager_plan::fill_eager_parameter_values(lane.parameter_projection, runtime.model().values,
                                                     lane.parameter_values))
            return nullptr;
        const std::uint64_t points = batch.point_count();
        // This has to come before the run, because it resizes and zeroes the buffer the tiles
        // write to.
        const auto physics = prepare_resolved_buffers(runtime, points);
        if (!physics) return nullptr;
        const auto selected = select_active_groups(**physics, helicities, colors);
        if (!selected) return nullptr;
        const bool done =
            *selected
                ? run_eager_direct_selected_amplitudes_filled(*lane.scheduler, lane.tile_fill, lane.parameter_values,
                                                              points, state_.active_groups, lane.amplitudes)
                : run_eager_direct_amplitudes_filled(*lane.scheduler, lane.tile_fill, lane.parameter_values, points,
                                                     lane.outputs, lane.amplitudes);
        return done ? *physics : nullptr;
    }

    // The profiled run of evaluate_resolved_profiled with each tile's inputs
    // filled straight into its planes, its fill times summed over the
    // tiles, and the physics to reduce with; null when the points or any
    // step refuse this road, which then fills the whole batch first.
    const physics::ResolvedPhysics* profiled_by_tiles(const engine::NativeRuntime& runtime,
                                                      std::span<const std::vector<engine::FourMomentum>> points,
                                                      const engine::IdSet* helicities, const engine::IdSet* colors,
                                                      eager_plan::EagerInputFillTimes& fill,
                                                      EagerArenaPhaseRecord& record) {
        EagerLaneState& lane = state_.lane;
        const eager_plan::EagerInputLayout layout = input_layout(runtime);  // the fill keeps its address
        const std::uint64_t count = points.size();
        const auto prepared =
            eager_plan::prepare_eager_tile_fill_points(layout, points, count, lane.inputs, lane.tile_fill);
        if (!prepared || !*prepared || !lane.scheduler) return nullptr;
        if (!eager_plan::fill_eager_parameter_values(lane.parameter_projection, runtime.model().values,
                                                     lane.parameter_values))
            return nullptr;
        const auto physics = prepare_resolved_buffers(runtime, count);
        if (!physics) return nullptr;
        const auto selected = select_active_groups(**physics, helicities, colors);
        if (!selected) return nullptr;
        // One call serves both schedules here: a null group list asks for the full one.
        const auto run = run_eager_direct_arena_profiled_filled(*lane.scheduler, lane.tile_fill, lane.parameter_values,
                                                                count, *selected ? &state_.active_groups : nullptr,
                                                                lane.outputs, lane.amplitudes);
        if (!run) return nullptr;
        // The caller's record and fill times are written only after the run has succeeded, so a
        // refusal leaves them as they were.
        record = run->record;
        fill = {run->source_fill.seconds(), run->momentum_fill.seconds()};
        return *physics;
    }

    // Amplitudes and outputs sized for the batch (amplitudes zeroed, so that
    // components a selected schedule does not produce are zero rather than
    // an earlier call's values), and the physics the reduction needs.
    Result<const physics::ResolvedPhysics*> prepare_resolved_buffers(const engine::NativeRuntime& runtime,
                                                                     std::uint64_t points) {
        EagerLaneState& lane = state_.lane;
        // The buffer holds one value for each amplitude and point. The product is checked because
        // a wrapped length would give a buffer that is too short for the run.
        const auto amplitude_length = checked_mul<std::uint64_t>(points, lane.amplitude_count_per_point);
        if (!amplitude_length) return fail_invalid_argument("eager amplitudes overflow");
        lane.amplitudes.assign(*amplitude_length, Complex());
        lane.outputs.assign(points, 0.0);
        // The pointer returned below is not an owning one; the runtime must keep its physics while
        // the caller uses it.
        if (!runtime.resolved_physics()) return fail_artifact("resolved eager evaluation requires physics metadata");
        return runtime.resolved_physics().get();
    }

    // With selector domains and a selection, the ids of the groups the
    // selection touches (ascending, unique) and true; otherwise false and
    // the full schedule runs.
    Result<bool> select_active_groups(const physics::ResolvedPhysics& physics, const engine::IdSet* helicities,
                                      const engine::IdSet* colors) {
        // A selection on one axis is enough to narrow the schedule. For a plan without selector
        // domains everything runs, and the reduction alone applies the selection.
        if (!state_.lane.selector_domains || (helicities == nullptr && colors == nullptr)) return false;
        CORVESTA_TRY(select_eager_active_selector_groups(state_.coherent.groups, physics, helicities, colors,
                                                         state_.active_groups));
        return true;
    }

    // Turns the lane's amplitudes into the result of a resolved call. The selected ids are first
    // resolved to physics indices, which give the order of the helicity and colour axes in the
    // values.
    Result<engine::ResolvedLaneValues> reduce_resolved(const engine::NativeRuntime& runtime,
                                                       const physics::ResolvedPhysics& physics, std::uint64_t points,
                                                       const engine::IdSet* helicities, const engine::IdSet* colors) {
        CORVESTA_TRY(resolve_selected_ids(helicities, physics.helicity_index_by_id, "helicity",
                                          state_.selected_helicity_indices));
        CORVESTA_TRY(
            resolve_selected_ids(colors, physics.color_index_by_id, "color component", state_.selected_color_indices));
        engine::ResolvedLaneValues out;
        out.values = CORVESTA_TRY(reduce_eager_resolved_output(
            state_.lane.amplitudes, points, state_.coherent, runtime.normalization().factor, physics,
            state_.selected_helicity_indices, state_.selected_color_indices, state_.group_sums));
        // Copied rather than moved, so the state keeps its index storage for the next call and the
        // result does not change when that call overwrites it.
        out.helicity_indices = state_.selected_helicity_indices;
        out.color_indices = state_.selected_color_indices;
        out.point_count = points;
        return out;
    }

    // Both replays are routed before the direct roads; a direct road that
    // met one would return a partial sum.
    Status refuse_topology_replay() const {
        if (state_.lane.color_topology_replay || state_.lane.lc_topology_replay)
            return fail_internal("eager topology replay reached a direct evaluation road");
        return {};
    }

    // Wraps the direct road as a callback for the LC replay. It must not call evaluate_resolved,
    // which would route straight back into the replay without end. The callback refers to this
    // object and to the runtime, so it is good only while both exist.
    EagerRepresentativeEvaluation representative(engine::NativeRuntime& runtime) {
        return [this, &runtime](const engine::MomentumBatch& batch, const engine::IdSet* helicities,
                                const engine::IdSet* colors) {
            return evaluate_resolved_directly(runtime, batch, helicities, colors);
        };
    }

    // The replay writes its values to lc_values_ and returns the selection they belong to; the two
    // are put together here into an ordinary resolved result.
    Result<engine::ResolvedLaneValues> evaluate_lc_replay_resolved(engine::NativeRuntime& runtime,
                                                                   const engine::MomentumBatch& batch,
                                                                   const engine::IdSet* helicities,
                                                                   const engine::IdSet* colors) {
        const auto selection =
            CORVESTA_TRY(evaluate_eager_lc_replay_resolved(runtime, state_.coherent.groups, batch, helicities, colors,
                                                           representative(runtime), lc_scratch_, lc_values_));
        engine::ResolvedLaneValues out;
        // A copy, so that the buffer stays with this object and can be reused by the next replay.
        out.values = lc_values_;
        out.helicity_indices = selection->helicity_indices;
        out.color_indices = selection->color_indices;
        out.point_count = batch.point_count();
        return out;
    }

    // The resolved replay timed: the representative runs as the stage
    // calls, the rest of the replay as its reduction.
    Result<std::pair<engine::ResolvedLaneValues, engine::EvaluationProfile>> evaluate_lc_replay_profiled(
        engine::NativeRuntime& runtime, std::span<const std::vector<engine::FourMomentum>> points,
        const engine::IdSet* helicities, const engine::IdSet* colors) {
        // Built before the clock starts, so gathering the points into a batch is not part of the
        // wall time.
        const engine::MomentumBatch batch =
            CORVESTA_TRY(engine::MomentumBatch::from_points(points, runtime.external_leg_count()));
        engine::PhaseClock wall;
        engine::ProfileDuration runs;
        std::uint64_t calls = 0;
        const EagerRepresentativeEvaluation direct = representative(runtime);
        // Wraps the direct callback to add up its time and count its calls. The clock is read
        // before the result is returned, so the time of a run that fails is added as well.
        const EagerRepresentativeEvaluation timed = [&](const engine::MomentumBatch& b, const engine::IdSet* h,
                                                        const engine::IdSet* c) -> Result<engine::ResolvedLaneValues> {
            engine::PhaseClock run;
            auto values = direct(b, h, c);
            CORVESTA_TRY(run.lap(runs));
            ++calls;
            return values;
        };
        const auto selection = CORVESTA_TRY(evaluate_eager_lc_replay_resolved(
            runtime, state_.coherent.groups, batch, helicities, colors, timed, lc_scratch_, lc_values_));
        engine::ResolvedLaneValues out{lc_values_, selection->helicity_indices, selection->color_indices,
                                       batch.point_count()};
        engine::EvaluationProfile profile;
        profile.wall_time_s = wall.wall().seconds();
        profile.stage_evaluator_call_time_s = runs.seconds();
        profile.stage_evaluator_time_s = runs.seconds();
        // What the representative runs did not use counts as reduction: 1.0 s of wall time with
        // 0.7 s of runs leaves 0.3 s. The lower bound keeps a small difference between the clocks
        // from giving a negative time.
        const double mapping = std::max(0.0, profile.wall_time_s - runs.seconds());
        profile.reduction_time_s = mapping;
        profile.eager_reduction_time_s = mapping;
        profile.evaluator_backend_call_count = calls;
        return std::pair{std::move(out), std::move(profile)};
    }

    // The physics pointer is null when the runtime has no resolved physics; that is not checked
    // here.
    EagerReplayContext replay_context(const engine::NativeRuntime& runtime) const {
        return {input_layout(runtime), runtime.model().values, runtime.normalization().factor,
                runtime.resolved_physics().get()};
    }

    // The result points at the scheduler inside the state, so it stays valid only while the state
    // keeps that scheduler.
    Result<EagerDirectArenaScheduler*> scheduler() {
        if (!state_.lane.scheduler) return fail_internal("production eager runtime has no Direct-Arena scheduler");
        return &*state_.lane.scheduler;
    }

    // Describes the lane's batch-wide input buffers. They must have been filled for this same
    // batch first, as must the parameter values.
    EagerBatchView batch_view(std::uint64_t points) const {
        const EagerLaneState& lane = state_.lane;
        return {lane.inputs.values, lane.inputs.momenta, lane.parameter_values, points};
    }

    // The fill reads the runtime's current masses, so that a mass update
    // reaches the source wave functions.
    eager_plan::EagerInputLayout input_layout(const engine::NativeRuntime& runtime) const {
        // The last member is the address of the runtime's mass list, not a copy, so the layout
        // must not be used after the runtime is gone.
        const auto& plan = *state_.lane.plan;
        return {state_.sources,
                state_.momentum_slots,
                state_.incoming,
                state_.leg_count,
                plan.value_component_count,
                plan.momentum_component_count,
                &runtime.model().particle_masses};
    }

    // The source wave functions and momenta of the batch, then the prepared
    // parameters from the runtime's current values.
    Status fill_inputs(const engine::NativeRuntime& runtime, const engine::MomentumBatch& batch) {
        EagerLaneState& lane = state_.lane;
        CORVESTA_TRY(eager_plan::fill_eager_inputs(input_layout(runtime), batch, lane.inputs));
        return eager_plan::fill_eager_parameter_values(lane.parameter_projection, runtime.model().values,
                                                       lane.parameter_values);
    }

    // Computes totals for a selection. The selection is turned into one row of group ids and
    // weights per point, the scheduler sums the groups with those weights, and the normalization
    // is applied at the end.
    Status evaluate_selected(engine::NativeRuntime& runtime, const engine::MomentumBatch& batch,
                             const engine::IdSet* helicities, const engine::IdSet* colors, std::span<double> output) {
        EagerLaneState& lane = state_.lane;
        const std::uint64_t points = batch.point_count();
        if (output.size() != points)
            return fail_invalid_argument(
                fmt::format("eager evaluation output has length {}, expected {}", output.size(), points));
        CORVESTA_TRY(refuse_topology_replay());
        // Holding a share keeps the physics alive for the whole call.
        const std::shared_ptr<const physics::ResolvedPhysics> physics = runtime.resolved_physics();
        if (!physics) return fail_artifact("selected eager evaluation requires physics metadata");
        // The member weights do not depend on the selection, so the first selected call collects
        // them and later calls reuse them with other ids.
        if (!state_.selector_members)
            state_.selector_members = CORVESTA_TRY(
                collect_eager_group_member_weights(state_.coherent.groups, !state_.coherent.terms.empty(), *physics));
        // The rows below pair groups and member lists by position, so the two counts have to
        // agree.
        if (state_.selector_members->size() != state_.coherent.groups.size()) return fail(memberships_mismatch());
        // The row builder looks these indices up by binary search, so they have to be in ascending
        // order when they reach it.
        CORVESTA_TRY(resolve_selected_ids(helicities, physics->helicity_index_by_id, "helicity",
                                          state_.selected_helicity_indices));
        CORVESTA_TRY(
            resolve_selected_ids(colors, physics->color_index_by_id, "color component", state_.selected_color_indices));
        // The rows are written straight into the lane's vectors and replace those of the previous
        // call.
        CORVESTA_TRY(build_eager_selector_rows(
            state_.coherent.groups, *state_.selector_members, state_.selected_helicity_indices,
            state_.selected_color_indices, points,
            {lane.selector_offsets, lane.selector_ids, lane.selector_weights, state_.selector_group_scratch}));
        lane.outputs.assign(points, 0.0);
        // Each tile's points gathered straight into its planes where the
        // batch allows; otherwise, or after any failure there, the whole
        // batch is filled first, which gives the values or the error.
        const bool tiled = [&] {
            const eager_plan::EagerInputLayout layout = input_layout(runtime);  // the fill keeps its address
            const auto prepared = prepare_eager_lane_tile_fill(layout, batch, lane.inputs, lane.tile_fill);
            if (!prepared || !*prepared || !lane.scheduler) return false;
            if (!eager_plan::fill_eager_parameter_values(lane.parameter_projection, runtime.model().values,
                                                         lane.parameter_values))
                return false;
            return run_eager_direct_arena_filled(*lane.scheduler, lane.tile_fill, lane.parameter_values, points,
                                                 lane.selector_offsets, lane.selector_ids, lane.selector_weights,
                                                 lane.outputs);
        }();
        // This road returns its errors to the caller, unlike the tile attempt above, whose errors
        // only lead here.
        if (!tiled) {
            CORVESTA_TRY(fill_inputs(runtime, batch));
            CORVESTA_TRY(run_eager_direct_arena(*CORVESTA_TRY(scheduler()), batch_view(points), lane.selector_offsets,
                                                lane.selector_ids, lane.selector_weights, lane.outputs));
        }
        // The selector weights carry no normalization, so it is multiplied in once per point here.
        // A change of the runtime's factor therefore needs no new rows.
        for (std::size_t p = 0; p < std::min(output.size(), lane.outputs.size()); ++p)
            output[p] = lane.outputs[p] * runtime.normalization().factor;
        return {};
    }

    EagerLaneEntryState state_;
    // The LC replay's values and relabelled momenta, kept between calls.
    EagerLcReplayScratch lc_scratch_;
    // Resized by the replay as needed; the results handed out are copies of it.
    std::vector<double> lc_values_;
};

}  // namespace

// Reads and checks the kernel pack an execution manifest names. The path must be a declared
// relative one and its payload must have the evaluator-manifest role before any byte is read; the
// parsed pack is then validated, checked against the producer's target, and compared with the
// evaluator manifest under its payload root.
Result<EagerKernelPack> load_eager_kernel_pack(const artifact::LoadedArtifact& artifact,
                                               const eager_v3::EagerV3ExecutionManifest& manifest) {
    const std::string path = CORVESTA_TRY(evaluator::check_declared_relative_path(
        manifest.kernel_pack.manifest_path, "eager plan-v3 prepared kernel-pack manifest path"));
    const artifact::Payload* payload = CORVESTA_TRY(artifact::find_declared_payload(artifact, path));
    if (payload->role != artifact::PayloadRole::EvaluatorManifest)
        return fail_security(
            fmt::format("prepared kernel-pack path \"{}\" is not an evaluator-manifest payload", path));
    const std::vector<std::uint8_t> bytes = CORVESTA_TRY(artifact::read_declared_payload(artifact, path));
    // The parser's error is wrapped rather than passed on, so that the message names the path of
    // the pack.
    auto pack = kernel_pack::parse_prepared_kernel_pack(std::span<const std::uint8_t>(bytes));
    if (!pack)
        return fail_serialization(
            fmt::format("could not parse prepared kernel pack {}: {}", path, pack.error().to_string()));
    CORVESTA_TRY(eager_v3::validate_prepared_kernel_pack(*pack));
    CORVESTA_TRY(eager_v3::require_portable_tarnex_kernel_pack(*pack, artifact.manifest.producer.target, "eager"));
    const std::string root = CORVESTA_TRY(evaluator::check_declared_relative_path(
        manifest.kernel_pack.payload_root, "eager plan-v3 prepared kernel payload root"));
    CORVESTA_TRY(eager_manifest::read_prepared_f64_evaluator_manifest(artifact, artifact.root / root, *pack));
    // The root is returned as a relative path; whoever uses it joins it to the artifact's root.
    return EagerKernelPack{std::move(*pack), root};
}

// Does the part of the load that needs no backend. The pack comes first because decoding the
// container takes its manifest, and the colour selectors come last because they are rows of the
// decoded plan.
Result<DecodedEagerLane> decode_eager_lane(const artifact::LoadedArtifact& artifact,
                                           const std::filesystem::path& process_directory,
                                           const eager_v3::EagerV3ExecutionManifest& manifest,
                                           std::span<const physics::ColorComponent> color_components) {
    DecodedEagerLane out;
    out.pack = CORVESTA_TRY(load_eager_kernel_pack(artifact, manifest));
    {
        // The container copy is released as soon as the plan is decoded.
        const QelbinContainer container =
            CORVESTA_TRY(eager_v3::resolve_eager_runtime_container_path(artifact, process_directory, manifest));
        out.decoded = CORVESTA_TRY(eager_v3::decode_eager_plan_v3_container(container, manifest, out.pack.manifest));
    }
    const EagerPlanV3& plan = out.decoded.plan;
    // Resolves the plan's colour selectors against the physics' colour components, with each
    // selector's members read through the plan's sequence tables.
    out.color_ids = CORVESTA_TRY(eager_plan::resolve_eager_color_selectors(
        plan.color_selectors, plan.u32_sequence_ranges, plan.u32_sequence_values, color_components));
    return out;
}

// Builds a runnable lane from an artifact. The order matters: the decoded plan is checked against
// the physics and the manifest before kernels are bound, the scheduler needs the bound callables,
// and the replay checks need the coherent groups. The state is put together only when everything
// has passed, so a failure leaves no half-built lane.
Result<LoadedEagerLane> load_eager_plan_v3(const artifact::LoadedArtifact& artifact,
                                           const std::filesystem::path& process_directory,
                                           const eager_v3::EagerV3ExecutionManifest& manifest,
                                           const physics::ProcessPhysics& physics) {
    DecodedEagerLane lane =
        CORVESTA_TRY(decode_eager_lane(artifact, process_directory, manifest, physics.color_components));
    EagerKernelPack& pack = lane.pack;
    eager_v3::DecodedEagerPlanV3& decoded = lane.decoded;
    const std::vector<std::string>& color_ids = lane.color_ids;
    const EagerPlanV3& plan = decoded.plan;
    // The reduction groups are added to this copy, so the caller's physics stays unchanged.
    physics::ProcessPhysics checked = physics;
    CORVESTA_TRY(eager_plan::load_eager_native_reduction_groups(checked, plan, color_ids));
    // Has to run before the physics is moved into the identity check just below. The groups are
    // marked as structural zeros only later, once the scheduler has in fact left them out.
    const std::vector<std::uint32_t> zero_groups = eager_plan::eager_structural_zero_groups(plan, checked);
    eager_plan::EagerRuntimeIdentity identity = CORVESTA_TRY(
        eager_plan::check_eager_plan_identity(plan, decoded.retained_tables, manifest, std::move(checked)));
    const auto ir = CORVESTA_TRY(eager_plan::read_eager_normalization_ir(plan, decoded.retained_tables));

    const evaluator::EvaluatorPayloadContext context =
        CORVESTA_TRY(artifact::resolve_evaluator_payload_root(artifact, artifact.root / pack.payload_root));
    // The ids of the kernels the plan uses; the parameter loader receives them next to the pack's
    // full kernel list.
    std::vector<std::uint32_t> active;
    for (const auto& spec : decoded.kernel_specs) active.push_back(spec.kernel_id);
    const eager_plan::PreparedModelParameters prepared = CORVESTA_TRY(
        eager_plan::load_eager_model_parameters(pack.manifest.kernels, active, plan, identity.model_parameters));
    if (!fits_u32(prepared.prepared_parameter_count)) return fail_artifact("prepared parameter count exceeds u32");
    // The layout lives on the heap, so it keeps its address when the pointer is moved into the
    // state after the scheduler has been prepared from it.
    auto executable = std::make_unique<eager_plan::EagerExecutablePlan>(CORVESTA_TRY(eager_plan::lay_out_eager_plan_v3(
        plan, {decoded.kernel_specs, prepared.projected_couplings, prepared.prepared_parameter_count})));

    // The kernels are taken from the finished layout rather than from the decoded list, so the
    // callables match what the scheduler will run.
    std::vector<eager_v3::PreparedKernelSpec> specs;
    for (const auto& [id, spec] : executable->kernels) specs.push_back(spec);
    auto callables = CORVESTA_TRY(bind_eager_native_kernels(pack.manifest, context, specs));
    EagerDirectArenaScheduler scheduler = CORVESTA_TRY(
        prepare_eager_direct_arena(*executable, std::move(callables), decoded.point_tile_size, decoded.workspace_bytes,
                                   executable->value_component_count, executable->momentum_component_count));
    eager_plan::EagerCoherentGroups coherent =
        CORVESTA_TRY(eager_plan::build_eager_coherent_groups(plan, decoded.retained_tables, manifest.color_accuracy));
    // Every coherent group the selector domains name must be one of the plan's.
    std::vector<std::uint32_t> known;
    for (const auto& group : coherent.groups) {
        // The selector domains name groups by 32-bit ids. A wider group id is refused here, since
        // cutting it down could make it equal to another group's.
        known.push_back(CORVESTA_TRY(narrow_u32_or(group.id, [&] { return group_outside_selector_abi(group.id); })));
    }
    // The colour topology replay: its reducer checked against the coherent
    // groups, and its mappings against those the plan's replay contract proves.
    std::optional<eager_plan::EagerColorReplayReducer> reducer = CORVESTA_TRY(eager_plan::build_color_replay_reducer(
        plan, decoded.retained_tables, coherent.groups, identity.amplitude_output_count));
    CORVESTA_TRY(check_eager_color_replay_proof(reducer, identity.color_topology_replay));
    // Both replay contracts are checked against which legs are incoming, before either one is
    // installed in the state.
    CORVESTA_TRY(
        engine::check_replay_leg_roles(identity.lc_topology_replay, identity.external_is_initial, "eager", "LC"));
    CORVESTA_TRY(
        engine::check_replay_leg_roles(identity.color_topology_replay, identity.external_is_initial, "eager", "color"));
    // The lookup below is a binary search and needs ascending ids.
    std::ranges::sort(known);
    for (const std::uint32_t id : executable->selector_domains.coherent_group_ids)
        if (!std::ranges::binary_search(known, id))
            return fail_integrity(fmt::format("eager selector domains reference unknown coherent group {}", id));
    // Groups that stand only for structural-zero helicities are never run:
    // the direct roads leave them out of the schedule and the reductions,
    // so their amplitudes stay zero. The topology replays keep every group.
    if (!reducer && !identity.lc_topology_replay_metadata &&
        CORVESTA_TRY(exclude_eager_structural_zero_groups(scheduler, zero_groups)))
        for (auto& group : coherent.groups)
            group.structural_zero = std::ranges::binary_search(zero_groups, static_cast<std::uint32_t>(group.id));

    // The same bindings serve the root node and the derivation kernel, so both see a parameter
    // name at the same index.
    const eager_plan::EagerParameterBindings bindings =
        CORVESTA_TRY(eager_plan::build_eager_parameter_bindings(identity.model_parameters));
    engine::NativeRuntime root =
        CORVESTA_TRY(eager_root_node(identity, ir, bindings, physics.color_accuracy, executable->amplitude_count));
    // With derived parameters the pack's derivation kernel recomputes them
    // after every update, from the values the update leaves in place; a pack
    // without one is refused here, so no update can leave them stale.
    std::optional<PreparedDerivationKernel> derivation = CORVESTA_TRY(
        select_prepared_derivation_kernel(pack.manifest.kernels, identity.model_parameters, bindings, context));
    if (derivation) {
        // The closure holds a share of the kernel, so the kernel lives as long as the evaluator or
        // any copy of it.
        auto kernel = std::make_shared<PreparedDerivationKernel>(std::move(*derivation));
        engine::NativeRuntimeWriter(root).model().evaluator = [kernel](std::vector<double>& values) {
            // The kernel works on the passed vector itself, so the derived parameters are replaced
            // in place.
            return run_prepared_derivation_kernel(*kernel, values);
        };
    }

    EagerLaneEntryState state;
    state.lane = make_eager_lane_state(std::move(executable), std::move(scheduler),
                                       eager_plan::eager_parameter_projections(prepared));
    // A plan that replays topologies evaluates only part of the process
    // directly: the colour replay runs through its reducer; the LC replay is
    // refused rather than return the partial sum.
    state.lane.color_topology_replay = reducer.has_value();
    state.lane.color_replay = std::move(reducer);
    // This flag is what sends later calls to the LC replay instead of the direct roads.
    state.lane.lc_topology_replay = identity.lc_topology_replay_metadata.has_value();
    // The runtime keeps the LC replay's mappings and sector routes: a process
    // alias relabels them there, and the replay built from them is cached there.
    engine::install_lc_topology_replay_contract(root, identity.lc_topology_replay, state.lane.lc_topology_replay);
    // The identity is taken apart only now, because the root node and the leg checks above still
    // had to read it.
    state.sources = std::move(identity.sources);
    state.momentum_slots = std::move(identity.momentum_slots);
    state.incoming = std::move(identity.external_is_initial);
    state.leg_count = identity.external_count;
    state.coherent = std::move(coherent);
    state.backend = pack.manifest.backend;
    return LoadedEagerLane{std::move(root), make_eager_lane_entry_points(std::move(state))};
}

// Keeps the class private to this file: a caller with a prepared state gets the entry points only
// through the general interface.
std::unique_ptr<engine::LaneEntryPoints> make_eager_lane_entry_points(EagerLaneEntryState state) {
    return std::make_unique<EagerLaneEntryPoints>(std::move(state));
}

// Gives each coherent group its list of helicity index, colour index and weight. The outer list
// has one entry per group, in group order, because evaluate_selected and build_eager_selector_rows
// match the two by position.
Result<std::vector<std::vector<physics::ReductionMember>>> collect_eager_group_member_weights(
    std::span<const eager_plan::EagerCoherentGroup> groups, bool contracted, const physics::ResolvedPhysics& physics) {
    std::vector<std::vector<physics::ReductionMember>> out;
    out.reserve(groups.size());
    std::vector<physics::HelicityWeight> helicity_weights;
    for (const auto& group : groups) {
        std::vector<physics::ReductionMember> members;
        if (group.structural_zero) {  // a structural zero has no member of positive weight
            // The empty list must still be added; skipping it would shift every later group onto
            // the wrong members.
            out.push_back(std::move(members));
            continue;
        }
        const physics::ReductionGroup* reduction = CORVESTA_TRY(reduction_group_of(physics, group.id));
        if (contracted) {
            CORVESTA_TRY(physics::normalized_helicity_weights(physics, *reduction, helicity_weights));
            // With contraction terms the colour sum is already done, so a member differs only by
            // helicity and all of them use colour index 0, the single contracted component.
            for (const auto& w : helicity_weights) members.push_back({w.helicity_index, 0, w.weight});
        } else {
            CORVESTA_TRY(physics::reduction_group_member_weights(physics, *reduction, members));
        }
        out.push_back(std::move(members));
    }
    return out;
}

// Builds the weighted group rows for a selection, where the row of point p runs from offsets[p] up
// to offsets[p + 1]. With groups 3 and 7 at weights 0.5 and 1.0 and two points, the offsets are 0,
// 2, 4, the ids 3, 7, 3, 7 and the weights 0.5, 1.0, 0.5, 1.0. The helicity and colour indices
// must be ascending.
Status build_eager_selector_rows(std::span<const eager_plan::EagerCoherentGroup> groups,
                                 std::span<const std::vector<physics::ReductionMember>> members,
                                 std::span<const std::uint64_t> helicities, std::span<const std::uint64_t> colors,
                                 std::uint64_t points, const EagerSelectorRows& rows) {
    if (members.size() != groups.size()) return fail(memberships_mismatch());
    rows.offsets.clear();
    rows.group_ids.clear();
    rows.weights.clear();
    rows.scratch.clear();
    const auto offset_count = checked_add<std::uint64_t>(points, 1);
    // Testing against max_size first gives an ordinary error instead of the exception reserve
    // would throw.
    if (!offset_count || *offset_count > rows.offsets.max_size())
        return fail_invalid_argument("could not reserve eager selector offsets: capacity overflow");
    rows.offsets.reserve(*offset_count);
    rows.offsets.push_back(0);
    // The row is the same for every point: it is built once.
    for (std::size_t j = 0; j < groups.size(); ++j) {
        // Negative zero is the start value that leaves any first addend exactly as it is. With no
        // selected member it stays, compares equal to 0.0, and the group gets no entry; members
        // whose weights cancel to zero have the same effect.
        double sum = -0.0;
        for (const auto& m : members[j])
            if (std::ranges::binary_search(helicities, m.helicity_index) &&
                std::ranges::binary_search(colors, m.color_index))
                sum += m.weight;
        if (sum == 0.0) continue;  // a NaN sum is kept
        const std::uint64_t id = groups[j].id;
        rows.scratch.emplace_back(CORVESTA_TRY(narrow_u32_or(id, [id] { return group_outside_selector_abi(id); })),
                                  sum);
    }
    std::ranges::sort(rows.scratch, {}, &std::pair<std::uint32_t, double>::first);
    // Equal ids are neighbours after the sort. They are refused rather than merged, because each
    // would bring its own weight for the same group.
    for (std::size_t i = 1; i < rows.scratch.size(); ++i)
        if (rows.scratch[i - 1].first == rows.scratch[i].first)
            return fail_integrity("eager physical selector maps duplicate coherent groups");
    const auto entries = checked_mul<std::uint64_t>(points, rows.scratch.size());
    if (!entries || *entries > rows.group_ids.max_size())
        return fail_invalid_argument("could not reserve eager selector rows: capacity overflow");
    rows.group_ids.reserve(*entries);
    rows.weights.reserve(*entries);
    // If no group survived the selection, the rows are empty and every offset is 0, which is still
    // a valid table.
    for (std::uint64_t p = 0; p < points; ++p) {
        for (const auto& [id, weight] : rows.scratch) {
            rows.group_ids.push_back(id);
            rows.weights.push_back(weight);
        }
        rows.offsets.push_back(rows.group_ids.size());
    }
    return {};
}

namespace {

// The reverse of a selection list: it answers at which place of the output axis a physics index
// appears, or that it was not selected.
struct SelectionPositions {
    std::vector<std::optional<std::uint64_t>> position;
    // An index beyond the physics list is never selected.
    [[nodiscard]] std::optional<std::uint64_t> at(std::uint64_t index) const {
        return index < position.size() ? position[index] : std::nullopt;
    }
};

// For n = 4 and the selection 1, 3 the table is none, 0, none, 1. An index of n or more is refused
// before it is used to write. If an index appears twice, its last place counts.
Result<SelectionPositions> selection_positions(std::uint64_t n, std::span<const std::uint64_t> selected,
                                               std::string_view kind) {
    SelectionPositions out;
    out.position.assign(n, std::nullopt);
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (selected[i] >= n) return fail_integrity(fmt::format("resolved eager {} index is out of range", kind));
        out.position[selected[i]] = i;
    }
    return out;
}

// Sums the members of a group at one point. The buffer is ordered by amplitude, then point: with 4
// points, amplitude 2 at point 1 is at 2 * 4 + 1 = 9. There is no bounds check, so the caller must
// have checked the buffer's length.
Complex amplitude_sum(std::span<const Complex> amplitudes, const std::vector<std::uint64_t>& members,
                      std::uint64_t points, std::uint64_t p) {
    Complex s;
    for (const std::uint64_t a : members) s += amplitudes[a * points + p];
    return s;
}

// The weights are compared by their bits, so nothing is rounded away: 0.0 and -0.0 count as
// different, and equal NaN patterns count as the same. Order and length must match too.
bool same_weights(std::span<const physics::HelicityWeight> a, std::span<const physics::HelicityWeight> b) {
    return std::ranges::equal(a, b, [](const physics::HelicityWeight& x, const physics::HelicityWeight& y) {
        return x.helicity_index == y.helicity_index &&
               std::bit_cast<std::uint64_t>(x.weight) == std::bit_cast<std::uint64_t>(y.weight);
    });
}

}  // namespace

// Reduces amplitudes to values ordered by point, then selected helicity, then selected colour.
// With 2 helicities and 3 colours, point 1, helicity place 1 and colour place 2 is at 1 * 6 + 1 *
// 3 + 2 = 11. Without contraction terms each group is squared on its own; with them, pairs of
// groups are multiplied and the colour axis has a single component.
Result<std::vector<double>> reduce_eager_resolved_output(std::span<const Complex> amplitudes, std::uint64_t points,
                                                         const eager_plan::EagerCoherentGroups& coherent, double scale,
                                                         const physics::ResolvedPhysics& physics,
                                                         std::span<const std::uint64_t> helicities,
                                                         std::span<const std::uint64_t> colors,
                                                         std::vector<Complex>& scratch) {
    const std::uint64_t H = helicities.size(), C = colors.size();
    const auto block = checked_mul<std::uint64_t>(H, C);
    const auto total = block ? checked_mul<std::uint64_t>(*block, points) : std::nullopt;
    if (!total) return fail_invalid_argument("resolved eager shape overflows");
    // Stays empty when no group has an amplitude, which is different from a largest index of 0:
    // the first expects an empty buffer, the second one value per point.
    std::optional<std::uint64_t> largest;
    for (const auto& g : coherent.groups)
        for (const std::uint64_t a : g.amplitude_members) largest = std::max(largest.value_or(0), a);
    std::uint64_t expected = 0;
    if (largest) {
        const auto e = checked_mul<std::uint64_t>(points, *largest + 1);
        if (!e) return fail_invalid_argument("eager amplitude shape overflows");
        expected = *e;
    }
    // The length has to match exactly: a largest index of 5 and 4 points need 24 values. This is
    // what makes the unchecked indexing in amplitude_sum valid.
    if (amplitudes.size() != expected)
        return fail_integrity(
            fmt::format("eager amplitude buffer has length {}, expected {}", amplitudes.size(), expected));
    const auto hpos = CORVESTA_TRY(selection_positions(physics.helicity_count(), helicities, "helicity"));
    const auto cpos = CORVESTA_TRY(selection_positions(physics.color_count(), colors, "color"));
    // A selected helicity and colour that no group reaches keeps this zero.
    std::vector<double> values(*total, 0.0);

    if (coherent.terms.empty()) {
        std::vector<physics::ReductionMember> members;
        for (const auto& g : coherent.groups) {
            if (g.structural_zero) continue;  // contributes nothing
            const physics::ReductionGroup* reduction = CORVESTA_TRY(reduction_group_of(physics, g.id));
            CORVESTA_TRY(physics::reduction_group_member_weights(physics, *reduction, members));
            for (std::uint64_t p = 0; p < points; ++p) {
                const Complex m = amplitude_sum(amplitudes, g.amplitude_members, points, p);
                // The members are added as complex numbers before squaring, so they interfere:
                // members 1 and i give 1 + i and a square of 2. The group's weight and the overall
                // scale apply to that square.
                const double t = (m.imag() * m.imag() + m.real() * m.real()) * (g.helicity_weight * scale);
                for (const auto& member : members) {
                    const auto h = hpos.at(member.helicity_index);
                    const auto c = cpos.at(member.color_index);
                    // A member outside the selection is dropped and its share is not spread over
                    // the others, so a selected value is the same as in the full result.
                    if (!h || !c) continue;
                    double& slot = values[p * *block + *h * C + *c];
                    // Several groups can feed the same helicity and colour, so the value is added
                    // to what is there.
                    slot = (member.weight * t) + slot;
                }
            }
        }
        return values;
    }

    // The contraction has already summed over colour, so the physics must offer exactly one
    // component and it must be a contracted one.
    if (physics.color_count() != 1 || !physics::is_contracted(physics.physics.color_components[0]))
        return fail_integrity("resolved eager color contraction does not match physics metadata");
    const auto color = cpos.at(0);
    // The contracted component was not selected: the result keeps its full shape, which may be
    // empty, and holds only zeros.
    if (!color) return values;
    const std::uint64_t groups = coherent.groups.size();
    const auto sums = checked_mul<std::uint64_t>(groups, points);
    if (!sums) return fail_invalid_argument("resolved eager shape overflows");
    scratch.assign(*sums, Complex());
    // A group can take part in many terms, so its sum is worked out once per point here and read
    // back from the scratch buffer below.
    for (std::uint64_t n = 0; n < groups; ++n)
        for (std::uint64_t p = 0; p < points; ++p)
            scratch[n * points + p] = amplitude_sum(amplitudes, coherent.groups[n].amplitude_members, points, p);
    std::vector<physics::HelicityWeight> left_weights, right_weights;
    for (const auto& term : coherent.terms) {
        // The indices must be checked before the next line uses them to reach into the groups.
        if (term.left >= groups || term.right >= groups)
            return fail_integrity("resolved eager color contraction does not match physics metadata");
        // A term of a structural-zero group contributes nothing.
        if (coherent.groups[term.left].structural_zero || coherent.groups[term.right].structural_zero) continue;
        const physics::ReductionGroup* left = CORVESTA_TRY(reduction_group_of(physics, coherent.groups[term.left].id));
        const physics::ReductionGroup* right =
            CORVESTA_TRY(reduction_group_of(physics, coherent.groups[term.right].id));
        // The lists are compared in order, so the same helicities listed differently are refused
        // as well.
        if (left->physical_helicity_ids != right->physical_helicity_ids)
            return fail_integrity("resolved eager color contraction mixes distinct physical helicities");
        CORVESTA_TRY(physics::normalized_helicity_weights(physics, *left, left_weights));
        CORVESTA_TRY(physics::normalized_helicity_weights(physics, *right, right_weights));
        // Once the weights are known to be equal, the left list can stand for both groups in the
        // loop below.
        if (!same_weights(left_weights, right_weights))
            return fail_integrity("resolved eager color groups have inconsistent helicity weights");
        const Complex w = term.weight;
        const double f = term.symmetry_factor * scale;
        for (std::uint64_t p = 0; p < points; ++p) {
            const Complex L = scratch[term.left * points + p];
            const Complex R = scratch[term.right * points + p];
            // This is the real part of w * L * conj(R), written out. With L = i, R = 1 and w = i
            // the first product is 0 and the second is 1 * 1, which gives -1 before the factor f.
            // For a group paired with itself the imaginary part of w drops out.
            const double s = (((L.imag() * R.imag() + L.real() * R.real()) * w.real()) -
                              ((L.imag() * R.real() - L.real() * R.imag()) * w.imag())) *
                             f;
            for (const auto& hw : left_weights) {
                const auto h = hpos.at(hw.helicity_index);
                // Unselected helicities are skipped one by one, so a term can still feed the
                // selected ones among its weights.
                if (!h) continue;
                double& slot = values[p * *block + *h * C + *color];
                slot = (hw.weight * s) + slot;
            }
        }
    }
    return values;
}

}  // namespace corvesta::eager_lane
