/*
 * Adapts a loaded on-the-fly lane to the runtime's entry-point interface and assembles a
 * NativeRuntime around it. Assembly checks the lane's colour state, takes the derivation kernel
 * out of the lane, puts the rest behind a shared pointer and fills the runtime's records through
 * the writer. The entry points and the deferred physics source then share that one lane:
 * evaluation changes its state, the physics source holds it as const. An evaluation call branches
 * on whether contracted_color is set and hands small contexts of pointers into the lane to the
 * evaluation functions.
 */
#include "core/engine/on_the_fly_load/on_the_fly_runtime.hpp"

#include <memory>

#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/model_parameter_update.hpp"
#include "core/engine/native_runtime_remap.hpp"
#include "core/engine/on_the_fly_evaluation/contracted_evaluation.hpp"
#include "core/engine/on_the_fly_evaluation/lc_evaluation.hpp"
#include "core/engine/on_the_fly_evaluation/lc_preparation.hpp"
#include "core/engine/on_the_fly_lane/on_the_fly_selectors.hpp"
#include "core/evaluator/runtime_checks.hpp"
#include "core/physics/resolved_physics.hpp"

namespace corvesta::on_the_fly_load {

using on_the_fly_evaluation::OnTheFlyContractedContext;
using on_the_fly_evaluation::OnTheFlyLcContext;
using on_the_fly_evaluation::clear_on_the_fly_lc_state;
using on_the_fly_evaluation::evaluate_on_the_fly_compact_lane_total;
using on_the_fly_evaluation::evaluate_on_the_fly_contracted_lane;
using on_the_fly_evaluation::evaluate_on_the_fly_contracted_lane_resolved;
using on_the_fly_evaluation::evaluate_on_the_fly_lane;
using on_the_fly_evaluation::evaluate_on_the_fly_lane_resolved;
using on_the_fly_evaluation::profile_on_the_fly_compact_lane_total;
using on_the_fly_evaluation::profile_on_the_fly_contracted_lane;
using on_the_fly_evaluation::profile_on_the_fly_lane;
using on_the_fly_evaluation::resolve_on_the_fly_compact_ordinals;
using on_the_fly_lane::OnTheFlySelectorPhysicsSource;
using on_the_fly_lane::build_on_the_fly_selector_physics;
namespace {

// The lane as the runtime reaches it: leading and contracted colour evaluate
// through the lane's query families.
class OnTheFlyEntryPoints final : public engine::LaneEntryPoints {
public:
    // The lane must not be null: the methods below dereference it without a test.
    explicit OnTheFlyEntryPoints(std::shared_ptr<OnTheFlyLoadedLane> lane) : lane_(std::move(lane)) {}

    Status evaluate(engine::NativeRuntime& runtime, const engine::MomentumBatch& batch,
                    const engine::LaneSelection& selection, std::span<double> output) override {
        // Contracted colour leaves no colour axis to choose from, so a colour selector is refused
        // before any evaluation rather than ignored.
        const auto [helicities, colors] = selection;
        if (lane_->contracted_color) {
            if (colors) return fail_selector("on-the-fly contracted color does not expose a color selector");
            return evaluate_on_the_fly_contracted_lane(context(), contracted(), runtime, batch, helicities, output);
        }
        return evaluate_on_the_fly_lane(context(), runtime, batch, helicities, colors, output);
    }
    Result<engine::ResolvedLaneValues> evaluate_resolved(engine::NativeRuntime& runtime,
                                                         const engine::MomentumBatch& batch,
                                                         const engine::LaneSelection& selection) override {
        // The same branch and refusal as in evaluate, so both forms accept the same selections;
        // here the values are returned instead of written to a caller's span.
        const auto [helicities, colors] = selection;
        if (lane_->contracted_color) {
            if (colors) return fail_selector("on-the-fly contracted color does not expose a color selector");
            return evaluate_on_the_fly_contracted_lane_resolved(context(), contracted(), runtime, batch, helicities);
        }
        return evaluate_on_the_fly_lane_resolved(context(), runtime, batch, helicities, colors);
    }
    // The profiled total over points already packed and crossed by the
    // facade; without sets, the whole axes.
    Result<std::pair<std::vector<double>, engine::EvaluationProfile>> evaluate_profiled(
        engine::NativeRuntime& runtime, std::span<const std::vector<engine::FourMomentum>> points,
        const engine::LaneSelection& selection) override {
        const auto [helicities, colors] = selection;
        // The batch is packed before the selector is looked at, so a failure to pack the points is
        // reported ahead of a refused colour selector.
        const engine::MomentumBatch batch =
            CORVESTA_TRY(engine::MomentumBatch::from_points(points, runtime.external_leg_count()));
        // One total per point, in the order of the points; three points give three slots, which
        // start at zero.
        std::vector<double> output(points.size(), 0.0);
        engine::EvaluationProfile profile;
        if (lane_->contracted_color) {
            if (colors) return fail_selector("on-the-fly contracted color does not expose a color selector");
            profile = CORVESTA_TRY(
                profile_on_the_fly_contracted_lane(context(), contracted(), runtime, batch, helicities, output));
        } else {
            profile = CORVESTA_TRY(profile_on_the_fly_lane(context(), runtime, batch, helicities, colors, output));
        }
        return std::pair{std::move(output), std::move(profile)};
    }
    // Resolves against the selector domain alone and needs no runtime. The ordinals have the type
    // that the two compact calls below take, so a caller can resolve once and evaluate repeatedly.
    Result<engine::CompactSelectorOrdinals> resolve_compact_selector_ordinals(const engine::IdSet* helicities,
                                                                              const engine::IdSet* colors) override {
        return resolve_on_the_fly_compact_ordinals(lane_->lc_binding, lane_->contracted_color != nullptr, helicities,
                                                   colors);
    }
    Result<engine::CompactSelectorCounts> compact_selector_counts() const override {
        // With 4 public helicities and 6 unfolded colours this gives 4 and 6 for leading colour,
        // but 4 and 1 for contracted colour, the same rule as the selector census at load.
        const on_the_fly::LcSelectorDomain& domain = lane_->lc_binding;
        return engine::CompactSelectorCounts{domain.public_helicity_count,
                                             lane_->contracted_color ? 1 : domain.unfolded_color_count};
    }
    Status evaluate_compact_total(engine::NativeRuntime& runtime, const engine::MomentumBatch& batch,
                                  const engine::CompactSelectorOrdinals& ordinals, std::span<double> output) override {
        // A null colour context is how the compact evaluation is told that the lane is leading
        // colour; there is no separate function for each branch.
        if (!lane_->contracted_color)
            return evaluate_on_the_fly_compact_lane_total(context(), nullptr, runtime, batch, ordinals, output);
        // Kept in a named local because its address is passed on and has to stay valid for the
        // whole call.
        const OnTheFlyContractedContext color = contracted();
        return evaluate_on_the_fly_compact_lane_total(context(), &color, runtime, batch, ordinals, output);
    }
    Result<std::pair<std::vector<double>, engine::EvaluationProfile>> profile_compact_total(
        engine::NativeRuntime& runtime, std::span<const std::vector<engine::FourMomentum>> points,
        const engine::CompactSelectorOrdinals& ordinals) override {
        const engine::MomentumBatch batch =
            CORVESTA_TRY(engine::MomentumBatch::from_points(points, runtime.external_leg_count()));
        std::vector<double> output(points.size(), 0.0);
        // The optional gives the contracted context storage that outlives the branch; left empty,
        // it becomes the null pointer that stands for leading colour.
        std::optional<OnTheFlyContractedContext> color;
        if (lane_->contracted_color) color = contracted();
        engine::EvaluationProfile profile = CORVESTA_TRY(profile_on_the_fly_compact_lane_total(
            context(), color ? &*color : nullptr, runtime, batch, ordinals, output));
        return std::pair{std::move(output), std::move(profile)};
    }
    // Only the inner lane state is handed over, so the seed, templates, selector domain and colour
    // binding are out of its reach and the runtime keeps its bindings.
    Status clear_retained_state() override { return clear_on_the_fly_lc_state(lane_->lane); }
    engine::LaneMetadata metadata() const override {
        // Only the two thread counts are filled in; the other fields, if any, keep their defaults.
        engine::LaneMetadata m;
        m.requested_query_construction_threads = lane_->lane.requested_construction_threads;
        m.effective_query_construction_threads = lane_->lane.effective_construction_threads;
        return m;
    }

    // A const method can return a mutable lane because the constness of a shared pointer does not
    // extend to what it points to. Both forms of on_the_fly_lane_of rely on this.
    [[nodiscard]] OnTheFlyLoadedLane& loaded() const noexcept { return *lane_; }

private:
    // The context holds bare pointers into the loaded lane and owns nothing, so it is cheap to
    // build for each call but must not be kept beyond the life of lane_.
    [[nodiscard]] OnTheFlyLcContext context() const noexcept {
        return {&lane_->lane, &lane_->templates, &lane_->lc_binding};
    }
    // Requires a contracted-colour binding: the pointer is dereferenced untested, so callers check
    // contracted_color first.
    [[nodiscard]] OnTheFlyContractedContext contracted() const noexcept {
        const BoundContractedColor& c = *lane_->contracted_color;
        return {&c.contraction, c.destination_map, c.lane_capacity};
    }

public:
private:
    // Shared only with the runtime's deferred physics, which reads the
    // public selectors and metadata and nothing the evaluation changes.
    std::shared_ptr<OnTheFlyLoadedLane> lane_;
};

// Gives null for a runtime of another lane, and also for one marked on-the-fly whose entry points
// are not installed yet, since a dynamic_cast of a null pointer is null.
const OnTheFlyEntryPoints* entry_points_of(const engine::NativeRuntime& runtime) noexcept {
    if (runtime.lane() != engine::ExecutionLane::OnTheFly) return nullptr;
    return dynamic_cast<const OnTheFlyEntryPoints*>(runtime.dispatch().entry_points.get());
}

}  // namespace

// The pointer is borrowed from the runtime's shared lane; adding const here is what keeps a reader
// from changing the state.
const OnTheFlyLoadedLane* on_the_fly_lane_of(const engine::NativeRuntime& runtime) noexcept {
    const OnTheFlyEntryPoints* entry_points = entry_points_of(runtime);
    return entry_points ? &entry_points->loaded() : nullptr;
}

OnTheFlyLoadedLane* on_the_fly_lane_of(engine::NativeRuntime& runtime) noexcept {
    const OnTheFlyEntryPoints* entry_points = entry_points_of(runtime);
    return entry_points ? &entry_points->loaded() : nullptr;
}

// The assembly runs this before it moves anything out of the lane. It compares the accuracy with
// the binding first, then the binding with the workspace.
Status check_on_the_fly_color_state(const OnTheFlyLoadedLane& lane, physics::ColorAccuracy accuracy) {
    const BoundContractedColor* color = lane.contracted_color.get();
    // Each side is a yes or no, so the outer comparison is an exclusive or: Lc without a binding
    // passes, as does another accuracy with one, and the two mixed cases fail.
    if ((color != nullptr) != (accuracy != physics::ColorAccuracy::Lc))
        return fail_internal("on-the-fly contracted-color binding disagrees with the color accuracy");
    const std::optional<SymmetricGroupColorWorkspace>& workspace = lane.lane.symmetric_group_workspace;
    // A binding counts as Fourier only when it has both the kernels and a lane count; with either
    // one absent, a workspace must not exist.
    const bool fourier = color != nullptr && color->contraction.symmetric_group_kernels() != nullptr &&
                         color->symmetric_group_lanes.has_value();
    // The order of the tests guards the dereferences. Once presence agrees, an existing workspace
    // implies fourier, and so a non-null binding with kernels and a lane count to compare against.
    if (workspace.has_value() != fourier ||
        (workspace && (workspace->lane_capacity() != *color->symmetric_group_lanes ||
                       !workspace->matches(*color->contraction.symmetric_group_kernels()))))
        return fail_internal("on-the-fly symmetric-group color workspace disagrees with its contracted-color binding");
    return {};
}

Result<physics::ProcessPhysics> resolve_on_the_fly_process_physics(const OnTheFlySelectorPhysicsSource& source,
                                                                   const artifact::ProcessSelection& selection,
                                                                   bool remap) {
    physics::ProcessPhysics physics = CORVESTA_TRY(build_on_the_fly_selector_physics(source));
    // The record stands for the artifact's process before any alias sees it.
    CORVESTA_TRY(evaluator::check_runtime_physics_matches_process(physics, selection.process));
    // Without a remap the record goes out in the artifact's own leg order.
    if (remap) return engine::remap_process_selection(std::move(physics), selection);
    return physics;
}

// Takes the loaded lane by value and consumes it. A failing step returns its error and the partly
// filled runtime is destroyed, so a caller gets a complete runtime or none.
Result<engine::NativeRuntime> assemble_on_the_fly_runtime(
    const artifact::LoadedArtifact& artifact, artifact::ProcessSelection selection,
    const on_the_fly_manifest::OnTheFlyExecutionManifest& manifest, OnTheFlyLoadedLane loaded,
    const std::optional<std::filesystem::path>& model_parameter_file) {
    CORVESTA_TRY(check_on_the_fly_color_state(loaded, loaded.public_metadata.color_accuracy));
    // The kernel's new owner is the model's evaluator below. A moved-from optional still reports a
    // value, so the reset is needed for the lane to show truthfully that it no longer has one.
    std::optional<DerivedParameterEvaluator> derivation = std::move(loaded.derivation);
    loaded.derivation.reset();
    // From here on loaded is a moved-from object; everything later reads through lane.
    auto lane = std::make_shared<OnTheFlyLoadedLane>(std::move(loaded));
    const OnTheFlySelectionFlags flags = lane->flags;
    const std::uint64_t legs = lane->metadata.external_legs.size();

    engine::NativeRuntime runtime;
    engine::NativeRuntimeWriter writer(runtime);
    writer.lane() = engine::ExecutionLane::OnTheFly;
    writer.color_accuracy() = lane->public_metadata.color_accuracy;
    writer.external_leg_count() = legs;
    // A remapped selection shows its own particle order, otherwise the manifest's order stands.
    writer.external_pdgs() = flags.remap ? selection.external_pdgs : manifest.external_pdg_order;
    writer.identity().artifact_id = artifact.manifest.artifact_id;
    // The process fields name what was selected, the representative fields the artifact process
    // that computes it. For an alias the two differ, and mixing them would hide which process was
    // requested.
    writer.identity().process = selection.expression;
    writer.identity().process_key = selection.selected_id;
    writer.identity().representative_process = selection.process.expression;
    writer.identity().representative_process_id = selection.process.id;
    writer.identity().representative_process_key = manifest.key;

    std::optional<physics::InputCrossingMap> crossing;
    // The map stays unset when no leg moves. Otherwise entry i pairs position i with
    // external_permutation[i]: a permutation 0, 1, 3, 2 gives the pairs 0-0, 1-1, 2-3 and 3-2,
    // each with 1.0.
    if (!flags.identity_permutation) {
        physics::InputCrossingMap entries;
        for (std::size_t i = 0; i < selection.external_permutation.size(); ++i)
            entries.push_back({i, selection.external_permutation[i], 1.0});
        crossing = std::move(entries);
    }
    // The check also runs when there is no map, and it gets the leg count to judge a map by.
    writer.dispatch().input_crossing = CORVESTA_TRY(physics::check_input_crossing_map(std::move(crossing), legs));
    writer.identity().external_permutation = selection.external_permutation;
    if (flags.remap) writer.identity().permutation_alias_of = manifest.key;
    // Set in addition to the general alias field, not instead of it, because final_state_only
    // implies a remap.
    if (flags.final_state_only) writer.identity().final_state_permutation_alias_of = manifest.key;

    const on_the_fly_manifest::OnTheFlyExecutionState& execution = lane->execution;
    engine::ModelParameters& model = writer.model();
    // This list keeps the order of the execution state and carries each record's own index, while
    // the bindings below are looked up by name.
    for (const RecurrenceRuntimeParameter& p : execution.runtime_parameters)
        model.parameters.push_back({p.name, p.kind, p.runtime_name, std::nullopt, p.parameter_index});
    // Plain parameters by name, complex ones by their runtime name.
    const RuntimeParameterMap slots = CORVESTA_TRY(
        validate_recurrence_runtime_parameters(clone_recurrence_runtime_parameters(execution.runtime_parameters)));
    // A slot with real 4 and imaginary 5 becomes true, 5, 4; a real one at 4 becomes false, 0, 4.
    // That 0 is only a filler and could be a valid index, so the flag has to be read first.
    for (const auto& [name, slot] : slots)
        model.bindings.emplace(name,
                               engine::ModelParameterBinding{slot.imag.has_value(), slot.imag.value_or(0), slot.real});
    // The pointer is dereferenced untested, so the lane must already hold its parameter values
    // when it reaches the assembly.
    model.values = *lane->lane.runtime_parameter_values;  // derived once at load
    model.evaluator = derived_model_parameter_update(std::move(derivation));
    model.particle_masses = execution.particle_mass_by_pdg;
    writer.normalization().factor = execution.normalization_factor;
    writer.normalization().color_factor = execution.applied_color_factor;
    writer.normalization().average_factor = execution.average_factor;
    writer.normalization().identical_factor = execution.identical_factor;

    // Resolved once, on first use, from the public selectors; an alias
    // selection sees its own leg order.
    writer.process_physics_cell().source = [lane = std::shared_ptr<const OnTheFlyLoadedLane>(lane), selection,
                                            manifest_key = manifest.key,
                                            process = manifest.process]() -> Result<physics::ProcessPhysics> {
        // Runs after the assembly has returned, so the closure owns copies of the selection, key
        // and process instead of referring to the caller's manifest. Its share of the lane keeps
        // the domain pointer set below valid.
        OnTheFlySelectorPhysicsSource source;
        source.domain = &lane->lc_binding;
        source.physical_helicity_count = lane->lc_binding.public_helicity_count;
        // The colour axis is contracted exactly where the lane holds its
        // contracted-colour binding (checked against the accuracy above).
        source.contracted_color = lane->contracted_color != nullptr;
        // The same count that compact_selector_counts reports, so the published physics and the
        // compact selectors agree on the size of the colour axis.
        source.physical_color_flow_count = source.contracted_color ? 1 : lane->lc_binding.unfolded_color_count;
        source.color_accuracy = lane->public_metadata.color_accuracy;
        source.process_id = manifest_key;
        source.process = process;
        source.external_particles = lane->public_metadata.external_particles;
        source.model_parameters = lane->public_metadata.model_parameters;
        return resolve_on_the_fly_process_physics(source, selection, lane->flags.remap);
    };
    writer.dispatch().entry_points = std::make_unique<OnTheFlyEntryPoints>(lane);
    // Comes last so that the reader finds a runtime with its parameters, bindings, values,
    // evaluator and entry points already in place.
    if (model_parameter_file) CORVESTA_TRY(engine::read_model_parameter_json(runtime, *model_parameter_file));
    return runtime;
}

}  // namespace corvesta::on_the_fly_load
