/*
 * Takes evaluation requests from their checks through to the lane that computes them. A request is
 * checked for shape and allowed selections, its ids become sets, its momenta become a batch, and
 * the runtime's lane entry points do the arithmetic. Per-point selections are planned first, so
 * that points sharing a selection reach the lane together and their values return to point order.
 * The on-the-fly lane takes a parallel path that works with compact ordinals instead of resolved
 * physics. Scratch buffers and selection caches are kept between calls, and each evaluation works
 * on them through a TakenCallState.
 */
#include "core/engine/native_runtime.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/engine/native_runtime_writer.hpp"
#include "core/foundations/cpu_features.hpp"
#include "core/foundations/selector_lookups.hpp"
#include "core/evaluator/runtime_checks.hpp"
#include "core/physics/coverage_warnings.hpp"

namespace corvesta::engine {
namespace {

Status check_momenta_shape(std::span<const double> momenta, std::uint64_t point_count, std::uint64_t legs) {
    CORVESTA_TRY(evaluator::check_flat_momenta_length(momenta.size(), point_count, legs));
    return {};
}

}  // namespace

// Adds up each point's helicity and colour entries, which must lie next to each other in `values`.
// With 2 helicity ids and 3 colour ids the block is 6, so 12 values give 2 totals.
std::vector<double> resolved_point_totals(const ResolvedEvaluation& resolved) {
    // The floor of 1 matters when an id list is empty: a block of 0 would divide by zero below and
    // keep the loop from advancing.
    const std::size_t block = std::max<std::size_t>(resolved.helicity_ids.size() * resolved.color_ids.size(), 1);
    std::vector<double> totals;
    // Rounded up to count a short last block: 7 values in blocks of 3 reserve (7 + 2) / 3 = 3
    // totals.
    totals.reserve((resolved.values.size() + block - 1) / block);
    for (std::size_t start = 0; start < resolved.values.size(); start += block) {
        // Negative zero is the neutral start of a floating-point sum: a block holding nothing but
        // -0.0 keeps its sign, whereas starting at +0.0 would turn it into +0.0.
        double sum = -0.0;
        // The last block may be short, so its end is held to the data.
        const std::size_t end = std::min(start + block, resolved.values.size());
        for (std::size_t i = start; i < end; ++i) sum += resolved.values[i];
        totals.push_back(sum);
    }
    return totals;
}

ProcessorFeatures host_processor_features() noexcept {
    // The shared detection (processor and operating system), read once.
    static const ProcessorFeatures features = [] {
        const CpuFeatureMask mask = host_cpu_feature_mask();
        return ProcessorFeatures{cpu_feature_present(mask, "avx512f"), cpu_feature_present(mask, "avx2")};
    }();
    return features;
}

std::uint64_t simd_lane_width(const ProcessorFeatures& features) noexcept {
    return engine_simd_f64_lanes(features.avx512f, features.avx2);
}

// The processor's width counts only where JIT kernels run. The compiled lane learns that from the
// flag and ignores the backend name; the eager and recurrence lanes do the reverse, comparing the
// name exactly with "jit". Everything else works one point at a time, giving 1.
std::uint64_t selector_simd_lane_width_for(ExecutionLane lane, bool compiled_uses_jit_kernels,
                                           std::string_view prepared_backend,
                                           const ProcessorFeatures& features) noexcept {
    switch (lane) {
        case ExecutionLane::Compiled: return compiled_uses_jit_kernels ? simd_lane_width(features) : 1;
        case ExecutionLane::Eager:
        case ExecutionLane::Recurrence: return prepared_backend == "jit" ? simd_lane_width(features) : 1;
        case ExecutionLane::OnTheFly: return 1;
    }
    return 1;
}

// Searches the runtime tree depth first and stops at the first node that carries a JIT kernel.
// Null children in the list and the map are skipped.
bool runtime_uses_jit_kernels(const NativeRuntime& runtime) noexcept {
    if (runtime.dispatch().carries_jit_kernel) return true;
    if (runtime.nested().single && runtime_uses_jit_kernels(*runtime.nested().single)) return true;
    for (const auto& nested : runtime.nested().list)
        if (nested && runtime_uses_jit_kernels(*nested)) return true;
    for (const auto& [key, nested] : runtime.nested().map)
        if (nested && runtime_uses_jit_kernels(*nested)) return true;
    return false;
}

// The enum's numeric value indexes the name table, so a new or reordered lane needs the same
// change in that table.
CorvestaError lane_unavailable_error(ExecutionLane lane) {
    return {CorvestaErrorKind::UnsupportedRuntimeCapability,
            fmt::format("the {} lane is not available in this build", kExecutionModeNames[static_cast<int>(lane)])};
}

CorvestaError missing_resolved_physics_error() {
    return CorvestaError::artifact(
        "schema-v3 artifact is missing resolved physics metadata; regenerate it with pyVoranTel 0.1.0 or newer");
}

// Fills the cell on the first call and answers from it afterwards. A source function takes
// precedence over the physics loaded with the artifact; with neither, the missing-metadata error
// is the result.
Result<std::shared_ptr<const physics::ProcessPhysics>> NativeRuntime::process_physics() {
    if (!process_physics_cell_.value) {
        if (process_physics_cell_.source) {
            auto computed = process_physics_cell_.source();
            // A failure is stored just like a success, so a source that failed once is not run
            // again and each later call returns the same error.
            if (computed)
                process_physics_cell_.value = std::make_shared<const physics::ProcessPhysics>(std::move(*computed));
            else process_physics_cell_.value = fail(std::move(computed.error()));
        } else if (resolved_physics_) {
            // The aliasing constructor shares ownership of the whole ResolvedPhysics while
            // pointing at its `physics` member, so nothing is copied and the member cannot outlive
            // its parent.
            process_physics_cell_.value =
                std::shared_ptr<const physics::ProcessPhysics>(resolved_physics_, &resolved_physics_->physics);
        } else {
            process_physics_cell_.value = fail(missing_resolved_physics_error());
        }
    }
    return *process_physics_cell_.value;
}

// Does nothing on the compiled and eager lanes. On the others the lane's own state goes first, and
// if that fails the selector scratch is left as it was.
Status NativeRuntime::clear() {
    if (lane_ == ExecutionLane::Compiled || lane_ == ExecutionLane::Eager) return {};
    if (dispatch_.entry_points) CORVESTA_TRY(dispatch_.entry_points->clear_retained_state());
    // A fresh object drops the singletons, selection caches and buffers together; the next call
    // with per-point selections builds them again.
    scratch_.point_selectors = PointSelectorScratch{};
    return {};
}

// Tests whether each axis may be restricted at all, without looking at which ids are asked for.
// The on-the-fly branch returns before process_physics(), so this check does not force that lane's
// physics to be computed.
Status check_selection_availability(NativeRuntime& runtime, bool helicity_selected, bool color_selected) {
    if (runtime.lane() == ExecutionLane::OnTheFly) {
        if (color_selected && runtime.color_accuracy() != physics::ColorAccuracy::Lc)
            return fail_selector("on-the-fly color selection is available only for LC artifacts");
        return {};
    }
    // Fetched even when neither axis is selected, so a physics error also stops an unrestricted
    // call here.
    const auto physics = CORVESTA_TRY(runtime.process_physics());
    if (helicity_selected && !physics->selectors.helicity)
        return fail_selector("this artifact does not support physical helicity selection");
    if (color_selected) {
        // Accuracy is tested before the selector flag, so an NLC or full artifact is told that its
        // colour axis is contracted and not merely that selection is unsupported.
        if (runtime.color_accuracy() != physics::ColorAccuracy::Lc)
            return fail_selector(
                "LC color-flow selection is unavailable for NLC/full artifacts; their resolved color axis is contracted");
        if (!physics->selectors.color_flow)
            return fail_selector("this artifact does not support physical color-flow selection");
    }
    return {};
}

// The two ways of selecting clash only on the same axis: a whole-call helicity list may go with
// per-point colour flows. An optional that is present but empty still counts as a selection.
Status check_request_selection(NativeRuntime& runtime, const EvaluationRequest& request) {
    if (request.helicities && request.helicity_by_point)
        return fail_selector("helicities and helicity_by_point are mutually exclusive");
    if (request.color_flows && request.color_flow_by_point)
        return fail_selector("color_flows and color_flow_by_point are mutually exclusive");
    return check_selection_availability(runtime, request.helicities || request.helicity_by_point,
                                        request.color_flows || request.color_flow_by_point);
}

Status check_known_resolved_ids(const std::optional<std::vector<std::string>>& ids,
                                const std::map<std::string, std::uint64_t>& id_map, std::string_view label) {
    if (!ids) return {};
    // The index found is discarded; the lookup is made for its error, and the first unknown id in
    // list order is the one reported.
    for (const auto& id : *ids) CORVESTA_TRY(resolve_named_id(id_map, id, label));
    return {};
}

Status resolved_evaluation_coverage_warnings(NativeRuntime& runtime,
                                             const std::optional<std::vector<std::string>>& helicity_ids,
                                             const std::optional<std::vector<std::string>>& color_ids) {
    // Muting is tested before the physics, so a muted runtime without resolved physics passes here
    // instead of failing.
    if (runtime.warnings_muted() || runtime.lane() == ExecutionLane::OnTheFly) return {};
    if (!runtime.resolved_physics()) return fail_artifact("resolved evaluation requires regenerated physics metadata");
    for (const auto& warning : physics::decide_coverage_warnings(*runtime.resolved_physics(), helicity_ids, color_ids))
        runtime.queue_warning(warning.code, warning.message);
    return {};
}

// Does nothing on other lanes or once the physics exists. If resolving fails, the function returns
// before the assignment, so the field stays null.
Status resolve_on_the_fly_physics(NativeRuntime& runtime) {
    if (runtime.lane() != ExecutionLane::OnTheFly || runtime.resolved_physics()) return {};
    const std::shared_ptr<const physics::ProcessPhysics> physics = CORVESTA_TRY(runtime.process_physics());
    // The one write after load: an on-the-fly runtime's physics is made on
    // first use, once.
    NativeRuntimeWriter(runtime).resolved_physics() =
        std::make_shared<const physics::ResolvedPhysics>(CORVESTA_TRY(physics::resolve_physics(*physics)));
    return {};
}

// The step through which id-set evaluations reach a lane. A null entry-point pointer is reported
// as the lane missing from this build.
Status dispatch_lane_evaluation(NativeRuntime& runtime, const MomentumBatch& batch, const LaneSelection& selection,
                                std::span<double> output) {
    if (!runtime.dispatch().entry_points) return fail(lane_unavailable_error(runtime.lane()));
    return runtime.dispatch().entry_points->evaluate(runtime, batch, selection, output);
}

namespace {

using PerPoint = std::optional<std::span<const std::uint32_t>>;

// The id set of one axis for a group key: the singleton of the key's index,
// else the whole-call set.
const IdSet* axis_set(std::optional<std::uint32_t> index, const std::vector<IdSet>& singletons,
                      const IdSet* whole_call) {
    // The index is not bounds-checked: it must come from a plan made with the same axis count that
    // the singletons were filled for. The result points into that vector, so the vector must not
    // be resized while a group is being evaluated.
    return index ? &singletons[*index] : whole_call;
}

// The distinct ids a per-point array selects, in order of first use; the
// whole-call list when the axis has no per-point array.
std::optional<std::vector<std::string>> selected_ids(PerPoint per_point, const std::vector<IdSet>& singletons,
                                                     const std::optional<std::vector<std::string>>& whole_call) {
    // Indices 2, 0, 2 give the ids of 2 and then 0. An empty per-point array gives a list that is
    // present but empty, which differs from the absent list meaning no selection.
    if (!per_point) return whole_call;
    std::vector<std::string> ids;
    std::vector<bool> seen(singletons.size(), false);
    for (const std::uint32_t index : *per_point)
        if (!seen[index]) {
            seen[index] = true;
            // Each singleton set holds exactly one id, so its first element is the id of that
            // index.
            ids.push_back(*singletons[index].begin());
        }
    return ids;
}

// Each group of a grouped plan evaluated by `evaluate_group` into the
// accumulator: an indexed group on its gathered points, scattered back into
// point order; a contiguous one on its run of the batch, in place.
template <class EvaluateGroup>
Status evaluate_point_groups(const NativeRuntime& runtime, PointSelectorScratch& scratch, const MomentumBatch& batch,
                             std::span<double> accumulator, EvaluateGroup&& evaluate_group) {
    for (const PointSelectorGroup& group : scratch.groups) {
        if (group.kind == PointGroupKind::Indexed) {
            const auto indices = group_point_indices(scratch.point_order, group);
            const auto rows = CORVESTA_TRY(gather_group_momenta(scratch.gathered_rows, batch, indices));
            // Resized and zeroed for each group, so values from a previous, perhaps longer, group
            // cannot reach the scatter step.
            scratch.group_output.assign(group.end - group.start, 0.0);
            // No crossing map is handed over here: the rows were gathered through the original
            // batch, which already carries it.
            const MomentumBatch group_batch =
                CORVESTA_TRY(MomentumBatch::from_points(rows, runtime.external_leg_count()));
            CORVESTA_TRY(evaluate_group(group, group_batch, std::span<double>(scratch.group_output)));
            scatter_group_output(accumulator, scratch.group_output, group, scratch.point_order);
        } else {
            // For a contiguous group, start and end are point positions, so the same pair cuts
            // both the batch and the accumulator. A group from 4 to 7 reads points 4, 5 and 6 and
            // writes those three slots.
            const MomentumBatch sub = CORVESTA_TRY(batch.subview(group.start, group.end));
            CORVESTA_TRY(evaluate_group(group, sub, accumulator.subspan(group.start, group.end - group.start)));
        }
    }
    return {};
}

// The body of NativeRuntime::evaluate on every lane but the on-the-fly one,
// called with the scratch and the crossing map taken out of the runtime: the
// per-point selections (point_selectors.hpp) planned, each group sent
// through the lane dispatch, the values put back in point order.
Status evaluate_with_point_selectors(const EvaluationRequest& request, PointSelectorScratch& scratch,
                                     const physics::ResolvedPhysics& physics, NativeRuntime& runtime,
                                     const std::optional<physics::InputCrossingMap>& crossing,
                                     std::span<double> output) {
    const PerPoint helicity_by_point = request.helicity_by_point;
    const PerPoint color_flow_by_point = request.color_flow_by_point;
    const std::optional<std::vector<std::string>>& helicities = request.helicities;
    const std::optional<std::vector<std::string>>& color_flows = request.color_flows;
    const std::uint64_t point_count = request.point_count;
    const std::uint64_t helicity_count = physics.helicity_count();
    const std::uint64_t color_count = physics.color_count();
    if (helicity_by_point || color_flow_by_point) {
        // Position i must hold the id of helicity i, because the plan's keys index this vector
        // directly. It is refilled only when its size differs from the axis count, so repeated
        // calls reuse it.
        if (scratch.helicity_singletons.size() != helicity_count) {
            scratch.helicity_singletons.clear();
            for (const auto& helicity : physics.physics.helicities)
                scratch.helicity_singletons.push_back({helicity.id});
        }
        if (scratch.color_singletons.size() != color_count) {
            scratch.color_singletons.clear();
            for (const auto& component : physics.physics.color_components)
                scratch.color_singletons.push_back({physics::color_component_id(component)});
        }
    }
    const IdSet* helicity_set =
        CORVESTA_TRY(resolve_cached_selection_set(scratch.helicity_selection_cache, helicities, "helicity"));
    const IdSet* color_set =
        CORVESTA_TRY(resolve_cached_selection_set(scratch.color_selection_cache, color_flows, "color component"));
    // The view borrows the map that the caller holds in its TakenCallState, which therefore has to
    // stay alive until the last batch has been evaluated.
    std::optional<std::span<const physics::InputCrossingEntry>> crossing_view;
    if (crossing) crossing_view = std::span<const physics::InputCrossingEntry>(*crossing);
    const MomentumBatch batch =
        CORVESTA_TRY(MomentumBatch::flat(request.momenta, point_count, runtime.external_leg_count(), crossing_view));
    const PointSelectionPlan plan = CORVESTA_TRY(plan_point_selections(
        scratch, point_count, helicity_by_point, color_flow_by_point, helicity_count, color_count));

    // Without per-point selections the lane writes straight into the caller's output, and no
    // coverage warning is queued on this path.
    if (plan.kind == PointSelectionPlanKind::Absent)
        return dispatch_lane_evaluation(runtime, batch, {helicity_set, color_set}, output);

    // Queued before any evaluation, so the warnings remain even if a lane call then fails.
    CORVESTA_TRY(resolved_evaluation_coverage_warnings(
        runtime, selected_ids(helicity_by_point, scratch.helicity_singletons, helicities),
        selected_ids(color_flow_by_point, scratch.color_singletons, color_flows)));

    // All points share one key, so a single lane call on the whole batch is enough and neither
    // gathering nor the accumulator is needed.
    if (plan.kind == PointSelectionPlanKind::Uniform) {
        const SelectionKey& key = plan.uniform_key;
        // One configuration on the axis: selecting it is no restriction.
        const IdSet* h =
            key.helicity ? (helicity_count == 1 ? nullptr : &scratch.helicity_singletons[*key.helicity]) : helicity_set;
        // An axis without a key index falls back to the whole-call set. With three colour
        // components, key 0 sends the first singleton; with one component it sends null, which the
        // lane receives as no restriction.
        const IdSet* c = key.color ? (color_count == 1 ? nullptr : &scratch.color_singletons[*key.color]) : color_set;
        return dispatch_lane_evaluation(runtime, batch, {h, c}, output);
    }

    // Groups write here and not into the caller's output, so a group that fails after others have
    // succeeded leaves the output as it was.
    scratch.output_accumulator.assign(point_count, 0.0);
    const std::span<double> accumulator(scratch.output_accumulator);
    CORVESTA_TRY(evaluate_point_groups(
        runtime, scratch, batch, accumulator,
        [&](const PointSelectorGroup& group, const MomentumBatch& points, std::span<double> out) {
            const IdSet* h = axis_set(group.key.helicity, scratch.helicity_singletons, helicity_set);
            const IdSet* c = axis_set(group.key.color, scratch.color_singletons, color_set);
            return dispatch_lane_evaluation(runtime, points, {h, c}, out);
        }));
    // The copy has no length check of its own; NativeRuntime::evaluate has already required
    // output.size() to equal the point count.
    std::copy(accumulator.begin(), accumulator.end(), output.begin());
    return {};
}

}  // namespace

// Shared by the base-class defaults and the lane guards below, so both refusals read the same.
CorvestaError compact_ordinals_lane_error() {
    return CorvestaError::internal("compact selector ordinals require an on-the-fly execution lane");
}

CorvestaError compact_counts_lane_error() {
    return CorvestaError::internal("compact selector counts require an on-the-fly execution lane");
}

// The compact defaults of the base class refuse. A lane that supports ordinals overrides them, and
// the others need no code for it.
Result<CompactSelectorOrdinals> LaneEntryPoints::resolve_compact_selector_ordinals(const IdSet*, const IdSet*) {
    return fail(compact_ordinals_lane_error());
}

Result<CompactSelectorCounts> LaneEntryPoints::compact_selector_counts() const {
    return fail(compact_counts_lane_error());
}

Status LaneEntryPoints::evaluate_compact_total(NativeRuntime&, const MomentumBatch&, const CompactSelectorOrdinals&,
                                               std::span<double>) {
    return fail(compact_ordinals_lane_error());
}

Result<std::pair<std::vector<double>, EvaluationProfile>> LaneEntryPoints::profile_compact_total(
    NativeRuntime&, std::span<const std::vector<FourMomentum>>, const CompactSelectorOrdinals&) {
    return fail(compact_ordinals_lane_error());
}

// Both conditions give the same error, so an on-the-fly runtime without entry points also gets the
// lane message here, unlike in dispatch_lane_evaluation.
Result<CompactSelectorOrdinals> resolve_compact_selector_ordinals(NativeRuntime& runtime, const IdSet* helicities,
                                                                  const IdSet* colors) {
    if (runtime.lane() != ExecutionLane::OnTheFly || !runtime.dispatch().entry_points)
        return fail(compact_ordinals_lane_error());
    return runtime.dispatch().entry_points->resolve_compact_selector_ordinals(helicities, colors);
}

Result<CompactSelectorCounts> compact_selector_counts(const NativeRuntime& runtime) {
    if (runtime.lane() != ExecutionLane::OnTheFly || !runtime.dispatch().entry_points)
        return fail(compact_counts_lane_error());
    return runtime.dispatch().entry_points->compact_selector_counts();
}

Status evaluate_on_the_fly_compact_total(NativeRuntime& runtime, const MomentumBatch& batch,
                                         const CompactSelectorOrdinals& ordinals, std::span<double> output) {
    if (runtime.lane() != ExecutionLane::OnTheFly || !runtime.dispatch().entry_points)
        return fail(compact_ordinals_lane_error());
    return runtime.dispatch().entry_points->evaluate_compact_total(runtime, batch, ordinals, output);
}

Result<std::pair<std::vector<double>, EvaluationProfile>> profile_on_the_fly_compact_total(
    NativeRuntime& runtime, std::span<const std::vector<FourMomentum>> points,
    const CompactSelectorOrdinals& ordinals) {
    if (runtime.lane() != ExecutionLane::OnTheFly || !runtime.dispatch().entry_points)
        return fail(compact_ordinals_lane_error());
    auto outcome = CORVESTA_TRY(runtime.dispatch().entry_points->profile_compact_total(runtime, points, ordinals));
    // One total per point is added to the lane's own count, so 5 points raise it by 5.
    outcome.second.total_materialized_value_count += points.size();
    return outcome;
}

// The counterpart of evaluate_with_point_selectors for the on-the-fly lane. Axis sizes come from
// the lane's compact counts and groups are selected by ordinal, so no resolved physics and no
// singleton sets are needed.
Status evaluate_on_the_fly_compact_selection(NativeRuntime& runtime, const EvaluationRequest& request,
                                             std::span<double> output) {
    // `scratch` and the crossing view below refer into this object, so it is declared first and
    // lives to the end of the function.
    TakenCallState taken(runtime);
    PointSelectorScratch& scratch = taken.scratch();
    const IdSet* helicity_set =
        CORVESTA_TRY(resolve_cached_selection_set(scratch.helicity_selection_cache, request.helicities, "helicity"));
    const IdSet* color_set = CORVESTA_TRY(
        resolve_cached_selection_set(scratch.color_selection_cache, request.color_flows, "color component"));
    std::optional<std::span<const physics::InputCrossingEntry>> crossing_view;
    if (taken.crossing()) crossing_view = std::span<const physics::InputCrossingEntry>(*taken.crossing());
    const std::uint64_t point_count = request.point_count;
    // Kept as a lambda so that each path builds the batch at its own point: with per-point
    // selections the ordinals are resolved first, and their error is reported ahead of a batch
    // error.
    const auto make_batch = [&] {
        return MomentumBatch::flat(request.momenta, point_count, runtime.external_leg_count(), crossing_view);
    };
    // With whole-call selections only, the id sets go through the ordinary dispatch and the lane
    // writes directly into the output.
    if (!request.helicity_by_point && !request.color_flow_by_point) {
        const MomentumBatch batch = CORVESTA_TRY(make_batch());
        return dispatch_lane_evaluation(runtime, batch, {helicity_set, color_set}, output);
    }
    const CompactSelectorOrdinals whole_call =
        CORVESTA_TRY(resolve_compact_selector_ordinals(runtime, helicity_set, color_set));
    const MomentumBatch batch = CORVESTA_TRY(make_batch());
    // The planner needs each axis's size along with the per-point indices; here the lane itself
    // supplies both sizes.
    const CompactSelectorCounts counts = CORVESTA_TRY(compact_selector_counts(runtime));
    const PointSelectionPlan plan =
        CORVESTA_TRY(plan_point_selections(scratch, point_count, request.helicity_by_point, request.color_flow_by_point,
                                           counts.helicities, counts.colors));
    CORVESTA_TRY(resolved_evaluation_coverage_warnings(runtime, request.helicities, request.color_flows));
    scratch.output_accumulator.assign(point_count, 0.0);
    const std::span<double> accumulator(scratch.output_accumulator);
    // A key's index is the axis's one-element ordinal list; an axis without
    // one keeps the whole-call ordinals.
    const auto ordinals_of = [&](const SelectionKey& key) {
        // Works on a copy, so one group's choice does not leak into the next. A key with helicity
        // 3 and no colour gives helicities {3} and the whole-call colours.
        CompactSelectorOrdinals o = whole_call;
        if (key.helicity) o.helicities = std::vector<std::uint64_t>{*key.helicity};
        if (key.color) o.colors = std::vector<std::uint64_t>{*key.color};
        return o;
    };
    // A plan that is not grouped needs one call over the whole batch. For an absent plan the empty
    // key leaves both axes at the whole-call ordinals.
    if (plan.kind != PointSelectionPlanKind::Grouped) {
        const SelectionKey key = plan.kind == PointSelectionPlanKind::Uniform ? plan.uniform_key : SelectionKey{};
        CORVESTA_TRY(evaluate_on_the_fly_compact_total(runtime, batch, ordinals_of(key), accumulator));
    } else {
        CORVESTA_TRY(evaluate_point_groups(
            runtime, scratch, batch, accumulator,
            [&](const PointSelectorGroup& group, const MomentumBatch& points, std::span<double> out) {
                return evaluate_on_the_fly_compact_total(runtime, points, ordinals_of(group.key), out);
            }));
    }
    // Reached only when the evaluation has succeeded, so a failure above leaves the caller's
    // output untouched.
    std::copy(accumulator.begin(), accumulator.end(), output.begin());
    return {};
}

// Checks the momenta's length, the output's length and the selections before any scratch is taken.
// The paths below rely on the length check when they copy point_count values into `output`.
Status NativeRuntime::evaluate(const EvaluationRequest& request, std::span<double> output) {
    const std::uint64_t point_count = request.point_count;
    CORVESTA_TRY(check_momenta_shape(request.momenta, point_count, external_leg_count_));
    if (output.size() != point_count)
        return fail_invalid_argument(
            fmt::format("evaluation output has length {}, expected {}", output.size(), point_count));
    CORVESTA_TRY(check_request_selection(*this, request));
    // Branches off before the resolved-physics test, because an on-the-fly runtime may have none
    // yet and its totals do not need it.
    if (lane_ == ExecutionLane::OnTheFly) return evaluate_on_the_fly_compact_selection(*this, request, output);
    if (!resolved_physics_) return fail(missing_resolved_physics_error());
    // The local copy of the pointer keeps the physics alive while a reference to it is in use,
    // independently of the runtime's own field.
    const std::shared_ptr<const physics::ResolvedPhysics> physics = resolved_physics_;
    TakenCallState taken(*this);
    return evaluate_with_point_selectors(request, taken.scratch(), *physics, *this, taken.crossing(), output);
}

// Returns the separate helicity and colour entries where evaluate() returns one total per point.
// It reads only the whole-call lists of the request, so there is no planning or grouping and the
// lane is called once.
Result<ResolvedEvaluation> NativeRuntime::evaluate_resolved(const EvaluationRequest& request) {
    const std::optional<std::vector<std::string>>& helicities = request.helicities;
    const std::optional<std::vector<std::string>>& color_flows = request.color_flows;
    CORVESTA_TRY(check_selection_availability(*this, helicities.has_value(), color_flows.has_value()));
    CORVESTA_TRY(resolved_evaluation_coverage_warnings(*this, helicities, color_flows));
    CORVESTA_TRY(check_momenta_shape(request.momenta, request.point_count, external_leg_count_));
    // Must come before the null test below: an on-the-fly runtime gets its resolved physics here
    // on first use and would otherwise be refused.
    CORVESTA_TRY(resolve_on_the_fly_physics(*this));
    if (!resolved_physics_) return fail(missing_resolved_physics_error());
    const std::shared_ptr<const physics::ResolvedPhysics> physics = resolved_physics_;
    TakenCallState taken(*this);
    // Checks the names against the physics' own index maps, so an unknown id is reported before
    // any set is built or the lane runs.
    CORVESTA_TRY(check_known_resolved_ids(helicities, physics->helicity_index_by_id, "helicity"));
    CORVESTA_TRY(check_known_resolved_ids(color_flows, physics->color_index_by_id, "color component"));
    auto& selectors = taken.scratch();
    const IdSet* h =
        CORVESTA_TRY(resolve_cached_selection_set(selectors.helicity_selection_cache, helicities, "helicity"));
    const IdSet* c =
        CORVESTA_TRY(resolve_cached_selection_set(selectors.color_selection_cache, color_flows, "color component"));
    std::optional<std::span<const physics::InputCrossingEntry>> crossing_view;
    if (taken.crossing()) crossing_view = std::span<const physics::InputCrossingEntry>(*taken.crossing());
    const MomentumBatch batch =
        CORVESTA_TRY(MomentumBatch::flat(request.momenta, request.point_count, external_leg_count_, crossing_view));
    if (!dispatch_.entry_points) return fail(lane_unavailable_error(lane_));
    ResolvedLaneValues lane_values = CORVESTA_TRY(dispatch_.entry_points->evaluate_resolved(*this, batch, {h, c}));
    ResolvedEvaluation out;
    // The lane answers with axis indices, which become ids here. The lengths of these two lists
    // give the block size by which resolved_point_totals splits the values into points.
    out.helicity_ids = CORVESTA_TRY(physics::helicity_ids_at(*physics, lane_values.helicity_indices));
    out.color_ids = CORVESTA_TRY(physics::color_ids_at(*physics, lane_values.color_indices));
    out.values = std::move(lane_values.values);
    out.point_count = lane_values.point_count;
    return out;
}

}  // namespace corvesta::engine
