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

std::vector<double> resolved_point_totals(const ResolvedEvaluation& resolved) {
    const std::size_t block = std::max<std::size_t>(resolved.helicity_ids.size() * resolved.color_ids.size(), 1);
    std::vector<double> totals;
    totals.reserve((resolved.values.size() + block - 1) / block);
    for (std::size_t start = 0; start < resolved.values.size(); start += block) {
        double sum = -0.0;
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

bool runtime_uses_jit_kernels(const NativeRuntime& runtime) noexcept {
    if (runtime.dispatch().carries_jit_kernel) return true;
    if (runtime.nested().single && runtime_uses_jit_kernels(*runtime.nested().single)) return true;
    for (const auto& nested : runtime.nested().list)
        if (nested && runtime_uses_jit_kernels(*nested)) return true;
    for (const auto& [key, nested] : runtime.nested().map)
        if (nested && runtime_uses_jit_kernels(*nested)) return true;
    return false;
}

CorvestaError lane_unavailable_error(ExecutionLane lane) {
    return {CorvestaErrorKind::UnsupportedRuntimeCapability,
            fmt::format("the {} lane is not available in this build", kExecutionModeNames[static_cast<int>(lane)])};
}

CorvestaError missing_resolved_physics_error() {
    return CorvestaError::artifact(
        "schema-v3 artifact is missing resolved physics metadata; regenerate it with pyVoranTel 0.1.0 or newer");
}

Result<std::shared_ptr<const physics::ProcessPhysics>> NativeRuntime::process_physics() {
    if (!process_physics_cell_.value) {
        if (process_physics_cell_.source) {
            auto computed = process_physics_cell_.source();
            if (computed)
                process_physics_cell_.value = std::make_shared<const physics::ProcessPhysics>(std::move(*computed));
            else process_physics_cell_.value = fail(std::move(computed.error()));
        } else if (resolved_physics_) {
            process_physics_cell_.value =
                std::shared_ptr<const physics::ProcessPhysics>(resolved_physics_, &resolved_physics_->physics);
        } else {
            process_physics_cell_.value = fail(missing_resolved_physics_error());
        }
    }
    return *process_physics_cell_.value;
}

Status NativeRuntime::clear() {
    if (lane_ == ExecutionLane::Compiled || lane_ == ExecutionLane::Eager) return {};
    if (dispatch_.entry_points) CORVESTA_TRY(dispatch_.entry_points->clear_retained_state());
    scratch_.point_selectors = PointSelectorScratch{};
    return {};
}

Status check_selection_availability(NativeRuntime& runtime, bool helicity_selected, bool color_selected) {
    if (runtime.lane() == ExecutionLane::OnTheFly) {
        if (color_selected && runtime.color_accuracy() != physics::ColorAccuracy::Lc)
            return fail_selector("on-the-fly color selection is available only for LC artifacts");
        return {};
    }
    const auto physics = CORVESTA_TRY(runtime.process_physics());
    if (helicity_selected && !physics->selectors.helicity)
        return fail_selector("this artifact does not support physical helicity selection");
    if (color_selected) {
        if (runtime.color_accuracy() != physics::ColorAccuracy::Lc)
            return fail_selector(
                "LC color-flow selection is unavailable for NLC/full artifacts; their resolved color axis is contracted");
        if (!physics->selectors.color_flow)
            return fail_selector("this artifact does not support physical color-flow selection");
    }
    return {};
}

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
    for (const auto& id : *ids) CORVESTA_TRY(resolve_named_id(id_map, id, label));
    return {};
}

Status resolved_evaluation_coverage_warnings(NativeRuntime& runtime,
                                             const std::optional<std::vector<std::string>>& helicity_ids,
                                             const std::optional<std::vector<std::string>>& color_ids) {
    if (runtime.warnings_muted() || runtime.lane() == ExecutionLane::OnTheFly) return {};
    if (!runtime.resolved_physics()) return fail_artifact("resolved evaluation requires regenerated physics metadata");
    for (const auto& warning : physics::decide_coverage_warnings(*runtime.resolved_physics(), helicity_ids, color_ids))
        runtime.queue_warning(warning.code, warning.message);
    return {};
}

Status resolve_on_the_fly_physics(NativeRuntime& runtime) {
    if (runtime.lane() != ExecutionLane::OnTheFly || runtime.resolved_physics()) return {};
    const std::shared_ptr<const physics::ProcessPhysics> physics = CORVESTA_TRY(runtime.process_physics());
    // The one write after load: an on-the-fly runtime's physics is made on
    // first use, once.
    NativeRuntimeWriter(runtime).resolved_physics() =
        std::make_shared<const physics::ResolvedPhysics>(CORVESTA_TRY(physics::resolve_physics(*physics)));
    return {};
}

Status dispatch_unselected_lane(NativeRuntime& runtime, const MomentumBatch& batch, std::span<double> output) {
    if (!runtime.dispatch().entry_points) return fail(lane_unavailable_error(runtime.lane()));
    return runtime.dispatch().entry_points->evaluate(runtime, batch, nullptr, nullptr, output);
}

Status dispatch_lane_evaluation(NativeRuntime& runtime, const MomentumBatch& batch, const IdSet* helicities,
                                const IdSet* colors, std::span<double> output) {
    if (!runtime.dispatch().entry_points) return fail(lane_unavailable_error(runtime.lane()));
    return runtime.dispatch().entry_points->evaluate(runtime, batch, helicities, colors, output);
}

Status NativeRuntime::evaluate(const EvaluationRequest& request, std::span<double> output) {
    const std::uint64_t point_count = request.point_count;
    CORVESTA_TRY(check_momenta_shape(request.momenta, point_count, external_leg_count_));
    if (output.size() != point_count)
        return fail_invalid_argument(
            fmt::format("evaluation output has length {}, expected {}", output.size(), point_count));
    CORVESTA_TRY(check_request_selection(*this, request));
    CORVESTA_TRY(resolve_on_the_fly_physics(*this));
    if (!resolved_physics_) return fail(missing_resolved_physics_error());
    const std::shared_ptr<const physics::ResolvedPhysics> physics = resolved_physics_;
    TakenCallState taken(*this);
    return evaluate_with_point_selectors(request, taken.scratch(), *physics, *this, taken.crossing(), output);
}

Result<ResolvedEvaluation> NativeRuntime::evaluate_resolved(const EvaluationRequest& request) {
    const std::optional<std::vector<std::string>>& helicities = request.helicities;
    const std::optional<std::vector<std::string>>& color_flows = request.color_flows;
    CORVESTA_TRY(check_selection_availability(*this, helicities.has_value(), color_flows.has_value()));
    CORVESTA_TRY(resolved_evaluation_coverage_warnings(*this, helicities, color_flows));
    CORVESTA_TRY(check_momenta_shape(request.momenta, request.point_count, external_leg_count_));
    CORVESTA_TRY(resolve_on_the_fly_physics(*this));
    if (!resolved_physics_) return fail(missing_resolved_physics_error());
    const std::shared_ptr<const physics::ResolvedPhysics> physics = resolved_physics_;
    TakenCallState taken(*this);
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
    ResolvedLaneValues lane_values = CORVESTA_TRY(dispatch_.entry_points->evaluate_resolved(*this, batch, h, c));
    ResolvedEvaluation out;
    out.helicity_ids = CORVESTA_TRY(physics::helicity_ids_at(*physics, lane_values.helicity_indices));
    out.color_ids = CORVESTA_TRY(physics::color_ids_at(*physics, lane_values.color_indices));
    out.values = std::move(lane_values.values);
    out.point_count = lane_values.point_count;
    return out;
}

}  // namespace corvesta::engine
