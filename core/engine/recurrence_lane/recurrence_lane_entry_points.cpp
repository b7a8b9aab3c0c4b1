/*
 * Turns a loaded recurrence process into what the runtime calls: a root node with counts,
 * parameters and normalization, and an entry-points object that owns the prepared lane.
 * load_recurrence_lane builds the node first, then consumes the preparation to make the lane. At
 * evaluation time the entry points take the parameter values and the normalization factor from the
 * runtime passed in, not from the lane. Three of the four evaluation forms run the same resolved
 * evaluation and differ in what they keep of it; evaluate fills the caller's output span instead.
 */
#include "core/engine/model_parameter_update.hpp"
#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/recurrence_lane/recurrence_lane_entry_points.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/engine/profiles_entry_points.hpp"

namespace corvesta::recurrence_lane {
namespace {

// Reads `common` by copy wherever the lane preparation may need the same data afterwards. The
// derived parameters alone are moved out, and that is the last step, so nothing in this function
// reads them once they are gone. The counts come from the plan, except the stage count, which
// `common` supplies.
Result<engine::NativeRuntime> recurrence_root_node(RecurrenceCommonRuntime& common,
                                                   const DirectRecurrencePlanParts& plan,
                                                   physics::ColorAccuracy accuracy) {
    engine::NativeRuntime root;
    engine::NativeRuntimeWriter writer(root);
    writer.lane() = engine::ExecutionLane::Recurrence;
    writer.color_accuracy() = accuracy;
    writer.external_leg_count() = plan.external_sources;
    writer.external_pdgs() = common.external_pdg_order;
    writer.identity().representative_process = common.process;
    writer.counts().current_count = plan.currents.size();
    writer.counts().source_count = plan.sources.size();
    writer.counts().interaction_count = plan.contributions.size();
    writer.counts().stage_count = common.stage_count;
    writer.counts().amplitude_output_count = plan.amplitude_destination_count;
    engine::ModelParameters& model = writer.model();
    std::map<std::string, std::uint64_t> normalization_slots;
    for (const RuntimeParameterRecord& r : common.parameters) {
        std::optional<std::int32_t> pdg;
        // The scan does not stop at a match, so when several particles name one mass parameter the
        // last pair visited decides. With pairs (23, "M") and (24, "M") visited in that order, the
        // record "M" gets pdg 24. A record that no particle names keeps an empty pdg.
        for (const auto& [particle, name] : common.mass_parameters)
            if (name == r.name || (r.runtime_name && name == *r.runtime_name)) pdg = particle;
        model.parameters.push_back({r.name, r.kind, r.runtime_name, pdg, r.parameter_index});
        // Keyed by the runtime name when there is one, else by the record's own name. Emplacing
        // into the map keeps the first slot when two records yield the same key.
        if (r.kind == "normalization") normalization_slots.emplace(r.runtime_name.value_or(r.name), r.parameter_index);
    }
    // The leading flag tells a binding without an imaginary slot from one whose imaginary slot is
    // 0, since both carry 0 in the second member.
    for (const auto& [name, slots] : common.parameter_slots)
        model.bindings.emplace(
            name, engine::ModelParameterBinding{slots.imag.has_value(), slots.imag.value_or(0), slots.real});
    model.values = common.parameter_values;
    model.particle_masses = common.masses;
    for (const auto& [pdg, name] : common.mass_parameters) model.mass_parameter_pdgs.emplace(name, pdg);
    if (!normalization_slots.empty()) model.normalization_slots = std::move(normalization_slots);
    writer.normalization() =
        CORVESTA_TRY(engine::node_normalization(common, common.global_coupling_factor, "recurrence"));
    // Derived parameters follow every update, all or nothing.
    model.evaluator = derived_model_parameter_update(std::move(common.derived_parameters));
    return root;
}

// Reports a missing leg through `status` and returns an empty list, which also is the result for a
// batch of no points. The caller must therefore test `status` before it uses the points.
std::vector<std::vector<engine::FourMomentum>> batch_points(const engine::MomentumBatch& batch, Status& status) {
    std::vector<std::vector<engine::FourMomentum>> points(batch.point_count());
    for (std::uint64_t p = 0; p < batch.point_count(); ++p) {
        const engine::MomentumPointView view = batch.point(p);
        points[p].reserve(batch.leg_count());
        for (std::uint64_t k = 0; k < batch.leg_count(); ++k) {
            const std::optional<engine::FourMomentum> leg = view.leg(k);
            if (!leg) {
                status = fail_integrity("validated recurrence momentum view is missing an external leg");
                return {};
            }
            points[p].push_back(*leg);
        }
    }
    return points;
}

engine::ResolvedLaneValues lane_values(ResolvedLcOutput out) {
    return {std::move(out.values), std::move(out.helicity_indices), std::move(out.color_indices), out.point_count};
}

class RecurrenceLaneEntryPoints final : public engine::LaneEntryPoints {
public:
    explicit RecurrenceLaneEntryPoints(RecurrenceLaneState lane) : lane_(std::move(lane)) {}

    RecurrenceLaneState& state() noexcept { return lane_; }
    const RecurrenceLaneState& state() const noexcept { return lane_; }

    Status evaluate(engine::NativeRuntime& runtime, const engine::MomentumBatch& batch,
                    const engine::LaneSelection& selection, std::span<double> output) override {
        return evaluate_recurrence_points(lane_, runtime.resolved_physics(), runtime.model().values,
                                          runtime.normalization().factor, batch, selection.helicities, selection.colors,
                                          output);
    }

    Result<engine::ResolvedLaneValues> evaluate_resolved(engine::NativeRuntime& runtime,
                                                         const engine::MomentumBatch& batch,
                                                         const engine::LaneSelection& selection) override {
        Status status;
        // Copies the batch into the per-point vectors that the resolved evaluation takes; the
        // status check comes next so that a failed copy never reaches the lane as an empty batch.
        const auto points = batch_points(batch, status);
        CORVESTA_TRY(status);
        auto [out, profile] = CORVESTA_TRY(evaluate_recurrence_resolved(
            lane_, runtime.resolved_physics(), runtime.model().values, runtime.normalization().factor, points,
            selection.helicities, selection.colors));
        (void)profile;
        return lane_values(std::move(out));
    }

    Result<std::pair<std::vector<double>, engine::EvaluationProfile>> evaluate_profiled(
        engine::NativeRuntime& runtime, std::span<const std::vector<engine::FourMomentum>> points,
        const engine::LaneSelection& selection) override {
        auto [resolved, profile] = CORVESTA_TRY(evaluate_resolved_profiled(runtime, points, selection));
        // The totals are reduced from the resolved values of the same run, so the profile
        // describes exactly the evaluation that produced them.
        std::vector<double> totals = CORVESTA_TRY(engine::reduce_resolved_into_point_totals(resolved));
        return std::pair{std::move(totals), std::move(profile)};
    }

    Result<std::pair<engine::ResolvedLaneValues, engine::EvaluationProfile>> evaluate_resolved_profiled(
        engine::NativeRuntime& runtime, std::span<const std::vector<engine::FourMomentum>> points,
        const engine::LaneSelection& selection) override {
        auto [out, profile] = CORVESTA_TRY(evaluate_recurrence_resolved(
            lane_, runtime.resolved_physics(), runtime.model().values, runtime.normalization().factor, points,
            selection.helicities, selection.colors));
        return std::pair{lane_values(std::move(out)), std::move(profile)};
    }

    engine::LaneMetadata metadata() const override {
        engine::LaneMetadata m;
        m.prepared_backend = lane_.prepared_backend;
        m.effective_point_tile_size = lane_.point_tile_capacity;
        return m;
    }

    // The two maps share ownership of their programs, so emptying one alone would leave programs
    // alive through the other. The prepared lane itself is untouched, and the maps fill again as
    // selections are used.
    Status clear_retained_state() override {
        lane_.replay_destination_cache.selections.clear();
        lane_.replay_destination_cache.programs.clear();
        return {};
    }

private:
    RecurrenceLaneState lane_;
};

}  // namespace

std::unique_ptr<engine::LaneEntryPoints> make_recurrence_lane_entry_points(RecurrenceLaneState lane) {
    return std::make_unique<RecurrenceLaneEntryPoints>(std::move(lane));
}

// The cast gives null both for a runtime without entry points and for one whose entry points
// belong to another lane. A non-null result points into the object the runtime owns and is valid
// no longer than it.
RecurrenceLaneState* recurrence_lane_state(engine::NativeRuntime& runtime) noexcept {
    auto* lane = dynamic_cast<RecurrenceLaneEntryPoints*>(runtime.dispatch().entry_points.get());
    return lane ? &lane->state() : nullptr;
}

const RecurrenceLaneState* recurrence_lane_state(const engine::NativeRuntime& runtime) noexcept {
    const auto* lane = dynamic_cast<const RecurrenceLaneEntryPoints*>(runtime.dispatch().entry_points.get());
    return lane ? &lane->state() : nullptr;
}

Result<LoadedRecurrenceLane> load_recurrence_lane(RecurrenceLanePreparation preparation,
                                                  physics::ColorAccuracy color_accuracy) {
    // The root takes the derived-parameter evaluator; the preparation still
    // reads the load's parameter values.
    RecurrenceCommonRuntime& common = preparation.inputs.common;
    // `common` refers into `preparation`, so the root must be built before the next step moves the
    // preparation away; after that move the reference must not be read.
    engine::NativeRuntime root = CORVESTA_TRY(recurrence_root_node(common, preparation.plan.parts(), color_accuracy));
    RecurrenceLaneState lane = CORVESTA_TRY(prepare_recurrence_lane(std::move(preparation)));
    return LoadedRecurrenceLane{std::move(root), make_recurrence_lane_entry_points(std::move(lane))};
}

}  // namespace corvesta::recurrence_lane
