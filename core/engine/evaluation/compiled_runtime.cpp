/*
 * Turns an execution manifest into a CompiledRuntime and runs it on batches of momentum points,
 * down to scaled totals or values per colour. Building fixes the row layout, sources, parameters
 * and normalization, then loads the stages, the amplitude evaluator and optional colour and
 * helicity schedules. In a run each point owns one row of values, momenta and model parameters;
 * the fill functions write it, the stages work on it in list order, and the amplitude evaluator
 * reads it last. Reductions use that evaluator's outputs, so they must follow a run. The row
 * buffer and its clear flag live in the runtime and carry over between runs.
 */
#include "core/engine/evaluation/compiled_runtime.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/engine/evaluation/compiled_color_selectors.hpp"
#include "core/engine/evaluation/materialized_selector_schedules.hpp"
#include "core/engine/vocabulary/replay_contracts.hpp"
#include "core/engine/vocabulary/topology_replay_momenta.hpp"
#include "core/engine/vocabulary/momentum.hpp"
#include "core/evaluator/amplitude/color_replay_gather.hpp"
#include "core/engine/validation/generic_dag_validation.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::evaluation {

namespace {

using generic_plan::GenericWavefunctionFamily;

// The pair of family and component count decides the kind, so neither is enough alone: a Fermion
// with 2 components becomes MasslessWeylFermion and one with 4 becomes DiracFermion, while a
// Vector with 3 matches no line and falls through to the error.
Result<engine::GenericSourceKind> source_kind(const generic_plan::GenericSourceRecordManifest& s) {
    const auto family = s.source_ir.wavefunction_family;
    const std::uint64_t d = s.source_ir.component_dimension;
    if (family == GenericWavefunctionFamily::Scalar && d == 1) return engine::GenericSourceKind::Scalar;
    if (family == GenericWavefunctionFamily::Fermion && d == 2) return engine::GenericSourceKind::MasslessWeylFermion;
    if (family == GenericWavefunctionFamily::Fermion && d == 4) return engine::GenericSourceKind::DiracFermion;
    if (family == GenericWavefunctionFamily::Vector && d == 4) return engine::GenericSourceKind::MasslessVector;
    if (family == GenericWavefunctionFamily::Spin2 && d == 16) return engine::GenericSourceKind::Spin2Tensor;
    return fail_invalid_argument(
        fmt::format("generic source {} has no wave-function form on the dense road", s.source_id));
}

}  // namespace

// Keyed by the pdg code. If a code is listed twice the later entry wins, because insert_or_assign
// overwrites. A plan without a model gives an empty table, not an error.
physics::SourceMassTable compiled_particle_masses(const manifest_records::ExecutionPlan& plan) {
    physics::SourceMassTable masses;
    if (plan.model)
        for (const auto& particle : plan.model->particles) masses.insert_or_assign(particle.pdg, particle.mass);
    return masses;
}

// Gives the colour factor that still has to be applied outside the contraction. It is 1.0, the
// neutral multiplier, both when the plan has no normalization and when the contraction already
// holds the factor; an unsupported contraction does not count as holding it.
double compiled_color_factor_used(const manifest_records::ExecutionPlan& plan) {
    if (!plan.normalization) return 1.0;
    // A supported contraction that carries the colour factor in its weights
    // must not have it applied a second time.
    const auto& contraction = plan.amplitude_stage.color_contraction;
    return contraction && contraction->supported && contraction->includes_color_factor
               ? 1.0
               : plan.normalization->color_factor;
}

// Builds the part of the runtime that needs no evaluator: layout, legs, parameters, sources and
// normalization. Stages and amplitude evaluator stay unset, so a runtime taken straight from here
// is refused by check_stage_run_inputs until build_dense_compiled_runtime has added them.
Result<CompiledRuntime> build_compiled_runtime_inputs(const manifest_records::ExecutionManifest& m) {
    const auto& plan = m.runtime_schema;
    if (m.compiled.model_parameter_evaluator &&
        m.compiled.model_parameter_evaluator->kind != "generic-model-parameter-evaluator") {
        return fail_invalid_argument(
            fmt::format("unsupported model-parameter evaluator kind {}", m.compiled.model_parameter_evaluator->kind));
    }
    // A replay record that is present but not enabled counts as absent, here and in
    // check_compiled_replay_contracts.
    const bool lc = m.compiled.lc_topology_replay && m.compiled.lc_topology_replay->enabled;
    const bool color = m.compiled.color_topology_replay && m.compiled.color_topology_replay->enabled;
    if (lc && color)
        return std::unexpected(
            CorvestaError::artifact("an artifact cannot enable LC and contracted-color topology replay together"));
    CompiledRuntime r;
    r.process = m.process;
    // A row is three adjacent blocks: values, momenta, model parameters. With 40 value components,
    // 16 momentum parameters and 3 model parameters, the momentum block starts at 40, the model
    // block at 40 + 16 = 56, and the row is 59 cells long. The fill functions derive their
    // positions from these same fields.
    const auto& layout = plan.parameter_layout;
    // The validation tied these counts to the records actually read, so
    // their sum is the length of a row the document describes.
    r.momentum_block_offset = layout.value_component_count;
    r.momentum_block_length = layout.momentum_parameter_count;
    r.row_length = layout.value_component_count + layout.momentum_parameter_count + layout.model_parameter_count;
    r.external_leg_count = plan.external_particles.size();
    // One flag per external particle in plan order, 1 for the role "initial" and 0 for all other
    // roles. The momentum fill and the replay leg checks both read this list, so its order must
    // stay that of the legs.
    for (const auto& particle : plan.external_particles) r.incoming_legs.push_back(particle.role == "initial" ? 1 : 0);
    for (const auto& slot : plan.momentum_slots)
        r.momentum_slots.push_back(
            {slot.external_labels, slot.momentum_slot_id, slot.component_start, slot.component_stop});
    // Values are placed by parameter_index and not by list order, so each index must be below the
    // number of parameters. An index that no entry names keeps 0.0.
    r.model_parameter_values.assign(plan.model_parameters.size(), 0.0);
    for (const auto& parameter : plan.model_parameters)
        r.model_parameter_values[parameter.parameter_index] = parameter.default_value;
    const physics::SourceMassTable masses = compiled_particle_masses(plan);
    // The table is kept as well as used below: a helicity schedule resolves its sources again at
    // run time and needs the same masses.
    r.particle_masses = masses;
    // Kept in the same order as r.sources. helicity_schedule_stages reads both lists with one
    // index, so an entry added to, dropped from or moved in one must change the other too.
    r.source_records = plan.source_fill.sources;
    for (const auto& s : plan.source_fill.sources) {
        CompiledSource source;
        source.particle_id = s.particle_id;
        source.anti_particle_id = s.anti_particle_id;
        // An unsupported source ends the whole build here, before a runtime with a partly filled
        // source list can be returned.
        source.descriptor.kind = CORVESTA_TRY(source_kind(s));
        source.descriptor.orientation = s.source_orientation == ParticleOrientation::Antiparticle
                                            ? orientation_code(ParticleOrientation::Antiparticle)
                                            : orientation_code(ParticleOrientation::Particle);
        // Both the particle and the antiparticle id are handed to the lookup, since the table is
        // keyed by the codes the model lists.
        source.descriptor.mass = physics::lookup_source_mass(masses, s.particle_id, s.anti_particle_id);
        source.descriptor.source_id = s.source_id;
        source.descriptor.leg_label = s.leg_label;
        source.descriptor.leg_index = s.leg_label - 1;  // one-based, checked by the validation
        source.descriptor.negate_momentum =
            s.applied_crossing.momentum_transform == generic_plan::GenericMomentumTransform::NegateFourMomentum;
        // The plan stores the crossing phase as two reals, real part first.
        source.descriptor.phase = Complex(s.applied_crossing.phase[0], s.applied_crossing.phase[1]);
        source.descriptor.helicity = s.source_helicity;
        source.descriptor.chirality = s.chirality;
        // The slot is half open: start 4 and stop 8 cover cells 4 to 7, four components. Positions
        // count from the start of a point's row, and the fill functions check them against the row
        // length before use.
        source.start = s.value_slot.component_start;
        source.end = s.value_slot.component_stop;
        r.sources.push_back(source);
    }
    // All four factors are checked before the product is formed. The two divisors must also differ
    // from zero; a zero colour or coupling factor is accepted and simply makes the results zero.
    if (plan.normalization) {
        const auto& n = *plan.normalization;
        // Every value is divided by the identical and average factors and
        // scaled by the others: a zero or non-finite factor from the plan
        // would turn into infinite or NaN values reported as success.
        const std::pair<std::string_view, double> divisors[] = {{"identical_factor", n.identical_factor},
                                                                {"average_factor", n.average_factor}};
        for (const auto& [name, value] : divisors)
            if (!std::isfinite(value) || value == 0.0)
                return fail_artifact(
                    fmt::format("execution plan normalization {} is {}, expected a finite nonzero value", name, value));
        const std::pair<std::string_view, double> factors[] = {{"color_factor", n.color_factor},
                                                               {"global_coupling_factor", n.global_coupling_factor}};
        for (const auto& [name, value] : factors)
            if (!std::isfinite(value))
                return fail_artifact(
                    fmt::format("execution plan normalization {} is {}, expected a finite value", name, value));
        // With coupling 2, colour factor 3, identical factor 2 and average factor 4 this gives 2 *
        // 3 / (2 * 4) = 0.75. If the contraction already includes the colour factor,
        // compiled_color_factor_used returns 1 and the result is 2 * 1 / 8 = 0.25.
        r.normalization_factor =
            n.global_coupling_factor * compiled_color_factor_used(plan) / (n.identical_factor * n.average_factor);
    }
    return r;
}

Status check_compiled_replay_contracts(const manifest_records::ExecutionManifest& m,
                                       const engine::LcTopologyReplayContract& lc,
                                       const amplitude::AmplitudeEvaluator& reducer,
                                       std::span<const std::uint8_t> incoming_legs) {
    // The LC contract is checked first and in all cases, also when colour replay is off and the
    // function returns early below.
    CORVESTA_TRY(engine::check_replay_leg_roles(lc, incoming_legs, "compiled", "LC"));
    // From here on proof and gather must come as a pair: a gather without an enabled proof is
    // refused, and so is an enabled proof without a gather. Having neither is the normal case
    // without colour replay and passes.
    const bool active = m.compiled.color_topology_replay && m.compiled.color_topology_replay->enabled;
    if (!active) {
        if (reducer.amplitude_gather)
            return std::unexpected(
                CorvestaError::artifact("amplitude color replay is present without its proof certificate"));
        return {};
    }
    const auto contract = CORVESTA_TRY(engine::check_color_topology_replay_binding(
        m.compiled.color_topology_replay ? &*m.compiled.color_topology_replay : nullptr, m.color_accuracy));
    if (!reducer.amplitude_gather) return fail_artifact("color topology replay proof has no amplitude-level gather");
    const auto& mappings = reducer.amplitude_gather->mappings;
    // Mappings are compared by position, and so are the label pairs inside each one. A proof
    // listing 1 to 2 then 2 to 1 disagrees with a gather listing 2 to 1 then 1 to 2, although both
    // describe the same swap. Once `same` is false both loops stop, so the size tests always guard
    // the indexing that follows them.
    bool same = mappings.size() == contract.label_permutations.size();
    for (std::size_t i = 0; same && i < mappings.size(); ++i) {
        const auto& pairs = contract.label_permutations[i];
        same = pairs.size() == mappings[i].moves.size();
        for (std::size_t k = 0; same && k < pairs.size(); ++k)
            same = pairs[k].representative_label == mappings[i].moves[k].first &&
                   pairs[k].sector_label == mappings[i].moves[k].second;
    }
    if (!same)
        return std::unexpected(
            CorvestaError::artifact("color topology replay proof and amplitude gather mappings disagree"));
    // Both roads fill each leg position with its own crossing, so a proven
    // mapping must still keep every momentum on its side.
    return engine::check_replay_leg_roles(contract, incoming_legs, "compiled", "color");
}

// The order of the steps matters. The row length from the inputs is needed to build the stages,
// the amplitude evaluator must exist before the replay contracts and the gather can be checked,
// and its component count feeds the helicity schedules. Unsupported combinations are refused
// before evaluators are loaded.
Result<CompiledRuntime> build_dense_compiled_runtime(const manifest_records::ExecutionManifest& m,
                                                     const evaluator::NativeLibraryLoader& libraries,
                                                     const evaluator::ApplicationPayloadLoader& applications,
                                                     std::span<const physics::Helicity> helicities) {
    const auto& plan = m.runtime_schema;
    CompiledRuntime r = CORVESTA_TRY(build_compiled_runtime_inputs(m));
    if (!m.compiled.stage_evaluators)
        return fail_artifact(fmt::format(
            "generic DAG schema-v3 artifact for {} loaded successfully, but it has no serialized generic stage evaluators",
            m.process));
    const auto& artifacts = *m.compiled.stage_evaluators;
    // A payload-only contraction reduces to zero on this road: the
    // diagnostic's values exist only on the compiled Direct-Arena.
    if (m.color_contraction_payload)
        return fail_compatibility(
            artifacts.amplitude_stage.compiled_plane_arena
                ? "the dense reference road does not run the symmetric-group FFT colour diagnostic"
                : "compiled symmetric-group FFT diagnostic requires compiled-plane-arena-v1");
    // A materialised helicity recurrence answers through the schedules built
    // from the plan's; one only in the evaluator set would be dropped.
    const auto materializes = [](const auto& recurrence) { return recurrence && recurrence->materialization; };
    // The test looks for a materialization in the evaluator set that the runtime schema lacks.
    // Having it in both places, or in the schema alone, passes.
    if (materializes(m.compiled.helicity_recurrence) && !materializes(plan.helicity_recurrence))
        return std::unexpected(CorvestaError::compatibility(
            "the dense reference road does not run a helicity materialisation outside the runtime schema"));
    // Engaged even when the artifact lists no stages: check_stage_run_inputs asks whether the list
    // is present, not whether it has entries.
    r.stages.emplace();
    for (const auto& stage : artifacts.stages) {
        evaluator::LoadedEvaluator loaded =
            CORVESTA_TRY(evaluator::load_serialized_evaluator(stage.evaluator, libraries, applications));
        // Stages keep the order of the artifact. Colour selections and helicity schedules refer to
        // a stage by its position in this list, so it must not be reordered.
        r.stages->push_back(
            CORVESTA_TRY(evaluator::build_generic_stage_evaluator(stage, std::move(loaded), r.row_length)));
    }
    r.amplitude_evaluator = CORVESTA_TRY(amplitude::build_dense_amplitude_evaluator(
        plan.amplitude_stage, artifacts.amplitude_stage, libraries, applications));
    // The reference road replays what the arena replays, proven the same way.
    const engine::LcTopologyReplayContract lc = CORVESTA_TRY(engine::read_lc_topology_replay_contract(
        m.compiled.lc_topology_replay ? &*m.compiled.lc_topology_replay : nullptr));
    CORVESTA_TRY(check_compiled_replay_contracts(m, lc, *r.amplitude_evaluator, r.incoming_legs));
    // The gather reads the working rows: every position lies inside them.
    if (r.amplitude_evaluator->input_gather) {
        // With a row length of 59 the gather may name cells 0 to 58. Checking once at load spares
        // the runs a test per value.
        for (std::uint64_t g : *r.amplitude_evaluator->input_gather)
            if (g >= r.row_length)
                return fail_invalid_argument("amplitude evaluator maps a component outside the stage state");
    } else if (r.amplitude_evaluator->dense_evaluator->input_len != r.row_length) {
        // Without a gather the evaluator takes the row as it stands, so its input length has to
        // equal the row length exactly; a shorter input is refused as well.
        return fail_invalid_argument(
            fmt::format("evaluator input length {} does not match amplitude state parameter count {}",
                        r.amplitude_evaluator->dense_evaluator->input_len, r.row_length));
    }
    // The schedules name chunks of the stages just built; the LC replay's
    // sectors, when it lists any, must be exactly the tagged ones.
    auto schedules = CORVESTA_TRY(load_compiled_color_selectors(artifacts, plan, lc.materialized_sectors));
    // The stage count is stored beside the schedules so that find_color_selector_sector_schedule
    // can test each schedule against it. Without schedules the selector stays unset, which later
    // means that all chunks run.
    if (schedules) r.color_selector = CompiledColorSelector{artifacts.stages.size(), std::move(*schedules)};
    // When no chunks come back, helicity_schedules keeps its initial value and the build still
    // succeeds.
    const auto chunks = CORVESTA_TRY(load_helicity_schedule_chunks(m));
    if (chunks) {
        const auto sources = helicity_lane::materialization_sources(plan.source_fill.sources);
        helicity_lane::HelicityMaterializationInputs inputs;
        inputs.recurrence = &*plan.helicity_recurrence;
        inputs.schedules = *chunks;
        inputs.sources = sources;
        // One root per amplitude component. reduce_materialized_helicity_resolved insists on the
        // same equality when it receives a schedule's root factors.
        inputs.root_count = r.amplitude_evaluator->component_count;
        inputs.helicities = helicities;
        r.helicity_schedules = CORVESTA_TRY(helicity_lane::build_materialized_helicity_schedules(inputs));
    }
    return r;
}

// Validation has to come first, because the builder uses counts, indices and leg labels from the
// manifest without checking them all again. The option is tested next, so a request off the dense
// road fails before libraries or payloads are loaded.
Result<CompiledRuntime> load_generic_dag_runtime(manifest_records::ExecutionManifest manifest,
                                                 const evaluator::NativeLibraryLoader& libraries,
                                                 CompiledBuildOptions options,
                                                 const evaluator::ApplicationPayloadLoader& applications) {
    CORVESTA_TRY(validation::validate_generic_dag_execution(manifest));
    if (!options.dense_reference_road)
        return fail_compatibility(
            "a compiled runtime without its Direct-Arena is built only on the dense reference road");
    return build_dense_compiled_runtime(manifest, libraries, applications, options.helicities);
}

// Writes just the value slots of the sources and leaves the other cells of the row as they are. On
// an error, sources earlier in the list have already been written, so the row must then be treated
// as unusable.
Status fill_generic_sources(const CompiledRuntime& r, const engine::MomentumPointView& view, std::span<Complex> row) {
    if (row.size() != r.row_length) return fail_invalid_argument("generic row has the wrong length");
    for (const CompiledSource& s : r.sources) {
        // The range is tested before subspan, which has undefined behaviour for an offset or
        // length outside the row. Testing start against end first also keeps the unsigned
        // difference end - start from wrapping.
        if (s.start > s.end || s.end > r.row_length)
            return fail_invalid_argument(
                fmt::format("generic source {} has an invalid value-slot range", s.descriptor.source_id));
        CORVESTA_TRY(
            engine::evaluate_generic_source_wavefunction(s.descriptor, view, row.subspan(s.start, s.end - s.start)));
    }
    return {};
}

// Passes the whole row along with the block offset, since the slots' component positions are
// resolved by the called function. The incoming flags go with it in leg order.
Status fill_generic_momenta(const CompiledRuntime& r, const engine::MomentumPointView& view, std::span<Complex> row) {
    if (row.size() != r.row_length) return fail_invalid_argument("generic row has the wrong length");
    return engine::fill_generic_momentum_slots_from_view(r.momentum_slots, r.momentum_block_offset,
                                                         r.external_leg_count, r.incoming_legs, row, view);
}

// Writes the block behind the momenta with the same constants for each point; the imaginary parts
// are set to zero.
Status fill_generic_model_parameters(const CompiledRuntime& r, std::span<Complex> row) {
    if (row.size() != r.row_length) return fail_invalid_argument("generic row has the wrong length");
    const std::uint64_t model_start = r.momentum_block_offset + r.momentum_block_length;
    // The first test protects the second: row_length - model_start is unsigned and would wrap to a
    // huge number if the start lay beyond the row. With a row of 59 and a start of 56, up to 3
    // values fit.
    if (model_start > r.row_length || r.model_parameter_values.size() > r.row_length - model_start)
        return fail_invalid_argument("generic model-parameter block exceeds runtime row length");
    for (std::size_t i = 0; i < r.model_parameter_values.size(); ++i)
        row[model_start + i] = Complex(r.model_parameter_values[i], 0.0);
    return {};
}

// Merges the schedules of the requested sectors into one list of chunks per stage and one for the
// amplitudes. An empty optional means there is no selector and the caller should run everything,
// whereas an empty sector set is an error. A sector without a schedule, or with an empty schedule
// entry, also fails instead of being skipped.
Result<std::optional<CompiledColorSelection>> find_color_selector_sector_schedule(
    const CompiledRuntime& r, const std::set<std::int64_t>& sectors) {
    if (!r.color_selector) return std::optional<CompiledColorSelection>();
    if (sectors.empty())
        return fail_invalid_argument("compiled color selection requires at least one materialized sector");
    const CompiledColorSelector& selector = *r.color_selector;
    // The stage lists are as many as the schedules', each bounded by what
    // the selector holds.
    std::vector<std::set<std::uint64_t>> stages;
    std::set<std::uint64_t> amplitudes;
    for (std::int64_t sector : sectors) {
        const auto found = selector.schedules.find(sector);
        if (found == selector.schedules.end() || !found->second)
            return fail_integrity(
                fmt::format("compiled color selector has no schedule for materialized sector {}", sector));
        const MaterializedColorSchedule& schedule = *found->second;
        if (schedule.stage_chunks.size() != selector.stage_count)
            return fail_integrity(
                fmt::format("compiled color selector sector {} has inconsistent stage coverage", sector));
        // Sizes the list on the first sector and changes nothing afterwards, because each schedule
        // has just been found to cover the same number of stages.
        stages.resize(schedule.stage_chunks.size());
        for (std::size_t k = 0; k < schedule.stage_chunks.size(); ++k)
            stages[k].insert(schedule.stage_chunks[k].begin(), schedule.stage_chunks[k].end());
        amplitudes.insert(schedule.amplitude_chunks.begin(), schedule.amplitude_chunks.end());
    }
    CompiledColorSelection selection;
    // Iterating a set yields ascending order, so the lists come out sorted. The helicity run
    // relies on this when it intersects them with a schedule's chunks.
    for (const auto& chunks : stages) selection.stage_chunks.emplace_back(chunks.begin(), chunks.end());
    selection.amplitude_indices.assign(amplitudes.begin(), amplitudes.end());
    return std::optional<CompiledColorSelection>(std::move(selection));
}

namespace {

// The phases of a profiled stage run, exact until they become the profile.
struct StageRunProfile {
    PhaseClock clock;
    ProfileDuration state_prepare, state_clear, source_fill, momentum_input, model_parameters;
    std::vector<evaluator::StageEvaluationTiming> stages;
    amplitude::DenseAmplitudeProfile amplitudes;
    // Set when the row buffer was really zero-filled; it decides whether the profile reports
    // cleared components or 0.
    bool cleared = false;
    // Taken from a change in capacity, so a resize that fits the memory already held does not
    // count as a reallocation.
    bool row_buffer_grew = false;
};

// What every run of the generic stages needs before it starts.
Status check_stage_run_inputs(const CompiledRuntime& r, const engine::MomentumBatch& batch) {
    // Stages and amplitude evaluator are tested together since a run needs both; after this check
    // the run functions dereference them without asking again.
    if (!r.stages || !r.amplitude_evaluator)
        return fail_invalid_argument(fmt::format(
            "generic DAG schema-v3 artifact for {} loaded successfully, but it has no serialized generic stage evaluators",
            r.process));
    if (batch.leg_count() != r.external_leg_count)
        return fail_invalid_argument(
            fmt::format("momentum batch has {} legs, expected {}", batch.leg_count(), r.external_leg_count));
    return {};
}

// One body for the plain run and its profiled twin (`profile` non-null).
Status generic_stages(CompiledRuntime& r, const engine::MomentumBatch& batch,
                      const std::optional<std::set<std::int64_t>>& sectors, StageRunProfile* profile) {
    // Leaves the results in the amplitude evaluator's outputs; reducing them over groups and
    // applying the normalization is up to the caller. With sectors given but no colour selector in
    // the runtime, the selection stays empty and all chunks run.
    CORVESTA_TRY(check_stage_run_inputs(r, batch));
    const std::uint64_t n = batch.point_count();
    std::optional<CompiledColorSelection> selection;
    if (sectors) selection = CORVESTA_TRY(find_color_selector_sector_schedule(r, *sectors));
    // The selection names chunks by stage position: a selector built for
    // another stage list would index past it.
    std::vector<evaluator::EvaluatorStage>& stages = *r.stages;
    if (selection && selection->stage_chunks.size() != stages.size())
        return std::unexpected(
            CorvestaError::integrity(fmt::format("compiled color selector covers {} stages, the runtime runs {}",
                                                 selection->stage_chunks.size(), stages.size())));
    // The product is checked because a wrapped value would size the buffer too small for the rows
    // addressed below. For 3 points of 59 cells it is 177.
    const auto row_values = checked_mul<std::uint64_t>(n, r.row_length);
    if (!row_values) return fail_invalid_argument("generic row buffer length overflows");
    // Read before the resize, so that comparing it afterwards shows whether the buffer had to
    // grow.
    const std::size_t capacity = r.row_buffer.capacity();
    CORVESTA_TRY(evaluator::resize_buffer(r.row_buffer, *row_values, "generic row buffer"));
    if (profile != nullptr) {
        CORVESTA_TRY(profile->clock.lap(profile->state_prepare));
        profile->row_buffer_grew = r.row_buffer.capacity() != capacity;
    }
    // The fill is skipped when the previous run was complete and covered all chunks.
    if (!r.row_buffer.empty() && r.row_buffer_needs_clear) {
        std::fill(r.row_buffer.begin(), r.row_buffer.end(), Complex{});
        if (profile != nullptr) profile->cleared = true;
    }
    // Raised before anything is written, so a run that returns early with an error leaves it set
    // and the next plain run starts from zeros. It is lowered near the end, once stages and
    // amplitudes have succeeded without a selection.
    r.row_buffer_needs_clear = true;
    if (profile != nullptr) CORVESTA_TRY(profile->clock.lap(profile->state_clear));
    // Point p owns the cells from p * row_length onward: with 59 cells per row, point 2 starts at
    // 118. The data pointer is read on each call, and the buffer is not resized while the spans
    // are in use.
    auto row = [&r](std::uint64_t p) {
        return std::span<Complex>(r.row_buffer.data() + p * r.row_length, r.row_length);
    };
    // Three passes, each over every point before the next starts.
    for (std::uint64_t p = 0; p < n; ++p) CORVESTA_TRY(fill_generic_sources(r, batch.point(p), row(p)));
    if (profile != nullptr) CORVESTA_TRY(profile->clock.lap(profile->source_fill));
    for (std::uint64_t p = 0; p < n; ++p) CORVESTA_TRY(fill_generic_momenta(r, batch.point(p), row(p)));
    if (profile != nullptr) CORVESTA_TRY(profile->clock.lap(profile->momentum_input));
    for (std::uint64_t p = 0; p < n; ++p) CORVESTA_TRY(fill_generic_model_parameters(r, row(p)));
    if (profile != nullptr) CORVESTA_TRY(profile->clock.lap(profile->model_parameters));
    // All stages are given the same row buffer, so they must run one after another in list order.
    // Entry k of the selection belongs to stage k, which is why the two sizes were compared above.
    for (std::size_t k = 0; k < stages.size(); ++k) {
        evaluator::EvaluatorStage& stage = stages[k];
        if (profile != nullptr) {
            // One timing is appended per stage, so the by-stage lists in the profile line up with
            // the stage order.
            profile->stages.push_back(
                CORVESTA_TRY(selection ? evaluator::run_evaluator_stage_active_chunks_timed(
                                             stage, n, r.row_length, r.row_buffer, selection->stage_chunks[k])
                                       : evaluator::run_evaluator_stage_timed(stage, n, r.row_length, r.row_buffer)));
        } else if (selection) {
            CORVESTA_TRY(evaluator::run_evaluator_stage_active_chunks(stage, n, r.row_length, r.row_buffer,
                                                                      selection->stage_chunks[k]));
        } else {
            CORVESTA_TRY(evaluator::run_evaluator_stage(stage, n, r.row_length, r.row_buffer));
        }
    }
    // The amplitudes come after the last stage because they read the rows the stages have worked
    // on. A selection hands over its own amplitude chunk list here, separate from those of the
    // stages.
    amplitude::AmplitudeEvaluator& amplitudes = *r.amplitude_evaluator;
    if (profile != nullptr) {
        profile->amplitudes =
            CORVESTA_TRY(selection ? amplitude::profile_selected_amplitudes(amplitudes, n, r.row_buffer,
                                                                            selection->amplitude_indices)
                                   : amplitude::profile_dense_amplitudes(amplitudes, n, r.row_buffer));
        // Without the skip, the caller's next lap, which is meant for the reduction, would be
        // charged for the stages and amplitudes a second time.
        profile->clock.skip();  // the stage and amplitude records timed themselves
    } else if (selection) {
        CORVESTA_TRY(
            amplitude::evaluate_selected_amplitudes(amplitudes, n, r.row_buffer, selection->amplitude_indices));
    } else {
        CORVESTA_TRY(amplitude::evaluate_dense_amplitudes(amplitudes, n, r.row_buffer));
    }
    // Cells of chunks a selection skipped may hold values of an earlier run.
    r.row_buffer_needs_clear = selection.has_value();
    return {};
}

double seconds(ProfileDuration d) { return d.seconds(); }

// The profile of a finished run: phases, per-stage lists and counters.
Status fill_stage_run_profile(const CompiledRuntime& r, std::uint64_t n, const StageRunProfile& run,
                              engine::EvaluationProfile& out) {
    // Expects a freshly created profile: the single times are assigned, but the by-stage lists are
    // appended to and several counters are added to, so leftovers of an earlier run would mix in.
    out.state_prepare_time_s = seconds(run.state_prepare);
    out.state_clear_time_s = seconds(run.state_clear);
    out.source_fill_time_s = seconds(run.source_fill);
    out.momentum_input_setup_time_s = seconds(run.momentum_input);
    out.model_parameter_setup_time_s = seconds(run.model_parameters);
    // Works on a copy, so the momentum time reported above stays separate. Sums are formed as
    // durations and turned into seconds once at the end; an addition can fail, and the failure is
    // passed on.
    ProfileDuration momentum_setup = run.momentum_input;
    CORVESTA_TRY(momentum_setup.add(run.model_parameters));
    out.momentum_setup_time_s = seconds(momentum_setup);
    ProfileDuration input_pack, leaf_pack, call, backend, gather, assign, evaluator_time;
    // Collects buffer growth from all parts of the run. If the row buffer grew, two stages report
    // 2 and 1, and the amplitude gather buffer grew, the total is 1 + 2 + 1 + 1 = 5, provided the
    // amplitude scratch reports none.
    std::uint64_t reallocations = (run.row_buffer_grew ? 1 : 0);
    for (const auto& t : run.stages) {
        CORVESTA_TRY(input_pack.add(t.stage_input_pack));
        CORVESTA_TRY(leaf_pack.add(t.batch.leaf_input_pack));
        CORVESTA_TRY(call.add(t.batch.evaluator_call));
        CORVESTA_TRY(backend.add(t.batch.backend_call));
        CORVESTA_TRY(gather.add(t.batch.evaluator_output_gather));
        CORVESTA_TRY(assign.add(t.output_assign));
        out.stage_input_pack_by_stage_time_s.push_back(seconds(t.stage_input_pack));
        out.stage_leaf_input_pack_by_stage_time_s.push_back(seconds(t.batch.leaf_input_pack));
        out.stage_evaluator_call_by_stage_time_s.push_back(seconds(t.batch.evaluator_call));
        out.stage_backend_call_by_stage_time_s.push_back(seconds(t.batch.backend_call));
        out.stage_evaluator_output_gather_by_stage_time_s.push_back(seconds(t.batch.evaluator_output_gather));
        out.stage_output_assign_by_stage_time_s.push_back(seconds(t.output_assign));
        out.stage_input_copy_component_count += t.stage_input_component_count;
        out.stage_leaf_input_copy_component_count += t.batch.leaf_input_copy_component_count;
        out.stage_evaluator_output_gather_component_count += t.batch.evaluator_output_gather_component_count;
        out.stage_output_assign_component_count += t.output_assign_component_count;
        out.evaluator_backend_call_count += t.batch.backend_call_count;
        reallocations += t.batch.scratch_reallocation_count + t.stage_scratch_reallocation_count;
    }
    // The stage evaluator time is input packing plus the evaluator call. Leaf packing, backend
    // call, output gather and output assignment are reported in fields of their own and are not
    // part of this sum.
    evaluator_time = input_pack;
    CORVESTA_TRY(evaluator_time.add(call));
    out.stage_input_pack_time_s = seconds(input_pack);
    out.stage_leaf_input_pack_time_s = seconds(leaf_pack);
    out.stage_evaluator_call_time_s = seconds(call);
    out.stage_backend_call_time_s = seconds(backend);
    out.stage_evaluator_output_gather_time_s = seconds(gather);
    out.output_assign_time_s = seconds(assign);
    out.stage_evaluator_time_s = seconds(evaluator_time);
    const amplitude::DenseAmplitudeProfile& a = run.amplitudes;
    // Formed like the stage sum but with the output mapping included: gather, evaluator call and
    // mapping.
    ProfileDuration amplitude_time = a.gather;
    CORVESTA_TRY(amplitude_time.add(a.stage_timing.evaluator_call));
    CORVESTA_TRY(amplitude_time.add(a.mapping));
    out.amplitude_input_pack_time_s = seconds(a.gather);
    out.amplitude_evaluator_call_time_s = seconds(a.stage_timing.evaluator_call);
    out.amplitude_leaf_input_pack_time_s = seconds(a.stage_timing.leaf_input_pack);
    out.amplitude_backend_call_time_s = seconds(a.stage_timing.backend_call);
    out.amplitude_evaluator_output_gather_time_s = seconds(a.stage_timing.evaluator_output_gather);
    out.amplitude_output_remap_time_s = seconds(a.mapping);
    out.amplitude_evaluator_time_s = seconds(amplitude_time);
    out.amplitude_input_copy_component_count = a.gathered_values;
    out.amplitude_leaf_input_copy_component_count = a.stage_timing.leaf_input_copy_component_count;
    out.amplitude_evaluator_output_gather_component_count = a.stage_timing.evaluator_output_gather_component_count;
    out.amplitude_output_remap_component_count = a.mapped_values;
    // Added on top of the stages' calls, so this counter covers the whole run, while the amplitude
    // times above have fields of their own.
    out.evaluator_backend_call_count += a.stage_timing.backend_call_count;
    reallocations += a.stage_timing.scratch_reallocation_count + (a.gather_buffer_grew ? 1 : 0);
    // Every count below is a length of a buffer the run filled.
    std::uint64_t source_components = 0;
    // Widths are summed once per row and multiplied by the number of points: four sources of 4
    // components make 16, and 3 points make 48.
    for (const CompiledSource& s : r.sources) source_components += s.end - s.start;
    out.state_component_count = n * r.row_length;
    // Reports 0 when the fill was skipped, so the counter shows work done and not the size of the
    // buffer.
    out.state_clear_component_count = run.cleared ? n * r.row_length : 0;
    out.source_component_count = n * source_components;
    out.momentum_component_count = n * r.momentum_block_length;
    out.model_parameter_component_count = n * r.model_parameter_values.size();
    out.reduction_input_component_count = n * r.amplitude_evaluator->component_count;
    out.observed_scratch_reallocation_count += reallocations;
    return {};
}

}  // namespace

// Fills the amplitude outputs and stops there. Callers reduce and scale them afterwards, and must
// do so before another run on the same runtime replaces them.
Status run_generic_stages(CompiledRuntime& r, const engine::MomentumBatch& batch,
                          const std::optional<std::set<std::int64_t>>& sectors) {
    return generic_stages(r, batch, sectors, nullptr);
}

// Variant for momenta in one flat array. The leg count comes from the runtime, and no sectors are
// passed, so all chunks run.
Status run_generic_stages(CompiledRuntime& r, std::span<const double> momenta, std::uint64_t n) {
    const engine::MomentumBatch batch =
        CORVESTA_TRY(engine::MomentumBatch::flat(momenta, n, r.external_leg_count, std::nullopt));
    return generic_stages(r, batch, std::nullopt, nullptr);
}

// Runs the stages, reduces the amplitudes to one total per point, scales them and returns the
// totals with the profile. Phases are taken from one clock, so each lap must directly follow the
// work it is meant to measure.
Result<engine::ProfiledLaneOutcome> run_generic_stages_profiled(
    CompiledRuntime& r, std::span<const std::vector<engine::FourMomentum>> points,
    const std::optional<std::set<std::int64_t>>& sectors) {
    StageRunProfile run;
    const engine::MomentumBatch batch = CORVESTA_TRY(engine::MomentumBatch::from_points(points, r.external_leg_count));
    const std::uint64_t n = batch.point_count();
    CORVESTA_TRY(generic_stages(r, batch, sectors, &run));
    ProfileDuration reduction, copy;
    // point_totals is sized after the stages have run, so its growth is not in the count that
    // fill_stage_run_profile makes; it is compared and added separately below.
    const std::size_t capacity = r.point_totals.capacity();
    CORVESTA_TRY(evaluator::resize_buffer(r.point_totals, n, "point totals"));
    // The buffer is reused between calls and may hold the totals of an earlier batch, so it is
    // zeroed before the reduction receives it.
    std::fill(r.point_totals.begin(), r.point_totals.end(), 0.0);
    // The sectors are passed on to the reduction too. When the runtime has no colour selector the
    // stages ignored them, and the request can take effect only here.
    CORVESTA_TRY(amplitude::reduce_generic_amplitudes(*r.amplitude_evaluator, n, r.point_totals, sectors));
    for (double& t : r.point_totals) t *= r.normalization_factor;
    CORVESTA_TRY(run.clock.lap(reduction));
    // Copied and not moved out, so the runtime keeps its buffer and its capacity for the next
    // call.
    std::vector<double> totals(r.point_totals.begin(), r.point_totals.end());
    CORVESTA_TRY(run.clock.lap(copy));
    engine::EvaluationProfile profile;
    CORVESTA_TRY(fill_stage_run_profile(r, n, run, profile));
    profile.reduction_time_s = seconds(reduction);
    profile.final_output_copy_time_s = seconds(copy);
    if (r.point_totals.capacity() != capacity) ++profile.observed_scratch_reallocation_count;
    // Read last, so the wall time also spans the reduction, the copy and the filling of the
    // profile.
    profile.wall_time_s = seconds(run.clock.wall());
    return engine::ProfiledLaneOutcome{std::move(totals), std::move(profile)};
}

// One place for the wording of this error. It is returned when points times row length does not
// fit 64 bits, for example 2^40 points with rows of 2^30 cells, which would need 2^70.
CorvestaError runtime_state_length_overflow_error() {
    return CorvestaError::invalid_argument("runtime state length overflows");
}

namespace {

// One body for a helicity schedule's run and its profiled twin.
template <bool Profiled>
Status helicity_schedule_stages(CompiledRuntime& r, const engine::MomentumBatch& batch,
                                const std::optional<std::set<std::uint64_t>>& lc_sectors,
                                const helicity_lane::MaterializedHelicitySchedule& s, bool dense,
                                StageRunProfile* profile) {
    // `profile` is dereferenced only where Profiled is true, so the plain instance may be given a
    // null pointer. Unlike generic_stages, this body does not zero the rows; it writes all source
    // slots, momenta and model parameters anew for each point.
    CORVESTA_TRY(check_stage_run_inputs(r, batch));
    std::optional<CompiledColorSelection> z;
    // Without a colour selector the sectors are ignored and the run is dense
    // in colour.
    if (lc_sectors && r.color_selector) {
        std::set<std::int64_t> sectors;
        for (std::uint64_t id : *lc_sectors) {
            // A sector id beyond the signed range names no schedule.
            if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail_integrity(
                    fmt::format("compiled color selector has no schedule for materialized sector {}", id));
            sectors.insert(static_cast<std::int64_t>(id));
        }
        // Sector ids arrive unsigned while the selector's keys are signed, hence the checked
        // conversion above. The result is the union over the sectors, which is narrowed further by
        // the schedule below.
        z = CORVESTA_TRY(find_color_selector_sector_schedule(r, sectors));
    }
    std::vector<evaluator::EvaluatorStage>& stages = *r.stages;
    if (z && z->stage_chunks.size() != stages.size())
        return std::unexpected(CorvestaError::integrity(fmt::format(
            "compiled color selector covers {} stages, the runtime runs {}", z->stage_chunks.size(), stages.size())));
    const std::uint64_t n = batch.point_count(), w = r.row_length;
    const auto values = checked_mul<std::uint64_t>(n, w);
    if (!values) return std::unexpected(runtime_state_length_overflow_error());
    const std::size_t capacity = r.row_buffer.capacity();
    CORVESTA_TRY(evaluator::resize_buffer(r.row_buffer, *values, "generic row buffer"));
    // Columns a schedule's chunks skip keep earlier values: the next plain
    // run starts from zeros.
    r.row_buffer_needs_clear = true;
    if constexpr (Profiled) {
        CORVESTA_TRY(profile->clock.lap(profile->state_prepare));
        profile->row_buffer_grew = r.row_buffer.capacity() != capacity;
        // No work lies between this lap and the one before it. The profiled caller later sets the
        // clear time to zero.
        CORVESTA_TRY(profile->clock.lap(profile->state_clear));
    }
    const auto row = [&r, w](std::uint64_t p) { return std::span<Complex>(r.row_buffer.data() + p * w, w); };
    const std::vector<CompiledSource>& sources = r.sources;
    // With no points the loop below never reads source_states, so a different length is tolerated
    // in that case. The next check, on the runtime's own two lists, has no such exception.
    if (n > 0 && s.source_states.size() != sources.size())
        return fail_invalid_argument(fmt::format("runtime source-state count {} does not match source count {}",
                                                 s.source_states.size(), sources.size()));
    if (r.source_records.size() != sources.size())
        return fail_internal("compiled runtime source records do not match its sources");
    for (std::uint64_t p = 0; p < n; ++p) {
        const std::span<Complex> slots = row(p);
        for (std::size_t k = 0; k < sources.size(); ++k) {
            const CompiledSource& source = sources[k];
            if (source.start > source.end || source.end > w)
                return fail_invalid_argument(
                    fmt::format("generic source {} has an invalid value-slot range", source.descriptor.source_id));
            // The schedule decides the state of each source. The descriptor stored at build time,
            // with its fixed helicity and chirality, is used here just for its id in the error
            // message.
            const helicity_lane::ScheduleSourceState& sigma = s.source_states[k];
            const std::span<Complex> out = slots.subspan(source.start, source.end - source.start);
            const double a = sigma.factor.real(), b = sigma.factor.imag();
            // A zero factor switches the source off. Its slot must still be written, because the
            // buffer was not cleared and would otherwise show values of an earlier run; resolving
            // and evaluating the wave function can be skipped.
            if (a == 0.0 && b == 0.0) {
                std::fill(out.begin(), out.end(), Complex{});
                continue;
            }
            const physics::GenericSourceState state{sigma.helicity, sigma.chirality, sigma.spin_state};
            // Resolves the stored source record again for the state the schedule asks for, using
            // the kept masses and the width of the slot, and then evaluates the resulting
            // descriptor straight into that slot.
            const helicity_lane::ResolvedExternalSource resolved =
                CORVESTA_TRY(helicity_lane::resolve_generic_external_source(
                    r.source_records[k], state, r.external_leg_count, r.particle_masses, out.size()));
            CORVESTA_TRY(engine::evaluate_generic_source_wavefunction(engine::generic_source_descriptor(resolved),
                                                                      batch.point(p), out));
            // A factor of exactly one leaves the components as they were evaluated, without
            // rounding or sign changes from a multiplication.
            if (a == 1.0 && b == 0.0) continue;
            // Unfused, as written: the arena scales with the same products.
            for (Complex& x : out) x = Complex(x.real() * a - x.imag() * b, x.real() * b + x.imag() * a);
        }
    }
    if constexpr (Profiled) CORVESTA_TRY(profile->clock.lap(profile->source_fill));
    for (std::uint64_t p = 0; p < n; ++p) CORVESTA_TRY(fill_generic_momenta(r, batch.point(p), row(p)));
    if constexpr (Profiled) CORVESTA_TRY(profile->clock.lap(profile->momentum_input));
    for (std::uint64_t p = 0; p < n; ++p) CORVESTA_TRY(fill_generic_model_parameters(r, row(p)));
    if constexpr (Profiled) CORVESTA_TRY(profile->clock.lap(profile->model_parameters));
    // Needed before the loop, which reads the schedule's chunks by stage position. It is made for
    // a dense run as well, although that run does not use the lists.
    if (s.stage_chunks.size() != stages.size())
        return fail_integrity(fmt::format("helicity schedule {} has {} stage closures, expected {}",
                                          s.selector_domain_id, s.stage_chunks.size(), stages.size()));
    std::vector<std::uint64_t> chunks;
    for (std::size_t j = 0; j < stages.size(); ++j) {
        // A chunk runs if both the helicity schedule and the colour selection need it: 0, 1, 3
        // against 1, 2, 3 leaves 1 and 3. Both lists must be sorted in ascending order; the colour
        // side is, since it was built from sets. Without a colour selection the schedule's own
        // list is used. An empty intersection is passed on as an empty list.
        if (!dense) chunks = z ? intersect_sorted_u64(s.stage_chunks[j], z->stage_chunks[j]) : s.stage_chunks[j];
        if constexpr (Profiled) {
            profile->stages.push_back(CORVESTA_TRY(
                dense ? evaluator::run_evaluator_stage_timed(stages[j], n, w, r.row_buffer)
                      : evaluator::run_evaluator_stage_active_chunks_timed(stages[j], n, w, r.row_buffer, chunks)));
        } else if (dense) {
            CORVESTA_TRY(evaluator::run_evaluator_stage(stages[j], n, w, r.row_buffer));
        } else {
            CORVESTA_TRY(evaluator::run_evaluator_stage_active_chunks(stages[j], n, w, r.row_buffer, chunks));
        }
    }
    amplitude::AmplitudeEvaluator& e = *r.amplitude_evaluator;
    // The same rule as for the stages, applied to the amplitude chunks. A dense run ignores both
    // lists.
    if (!dense) chunks = z ? intersect_sorted_u64(s.amplitude_chunks, z->amplitude_indices) : s.amplitude_chunks;
    if constexpr (Profiled) {
        profile->amplitudes = CORVESTA_TRY(dense ? amplitude::profile_dense_amplitudes(e, n, r.row_buffer)
                                                 : amplitude::profile_selected_amplitudes(e, n, r.row_buffer, chunks));
        profile->clock.skip();  // the stage and amplitude records timed themselves
    } else if (dense) {
        CORVESTA_TRY(amplitude::evaluate_dense_amplitudes(e, n, r.row_buffer));
    } else {
        CORVESTA_TRY(amplitude::evaluate_selected_amplitudes(e, n, r.row_buffer, chunks));
    }
    return {};
}

}  // namespace

// Plain run of one schedule. `dense` affects just the choice of chunks: source states and factors
// still come from the schedule, so dense and selective runs start from the same source values.
Status run_generic_stages_for_helicity_schedule(CompiledRuntime& r, const engine::MomentumBatch& batch,
                                                const std::optional<std::set<std::uint64_t>>& lc_sectors,
                                                const helicity_lane::MaterializedHelicitySchedule& schedule,
                                                bool dense) {
    return helicity_schedule_stages<false>(r, batch, lc_sectors, schedule, dense, nullptr);
}

// Runs the schedule and reduces the outputs for its representative helicity, restricted to the
// requested colour flows. The reduction uses the schedule's root factors, so it has to be given
// the same schedule as the run. Normalization is applied inside the reduction, and the values must
// not be scaled again.
Result<std::pair<amplitude::ResolvedComponents, engine::EvaluationProfile>>
run_generic_stages_for_helicity_schedule_profiled(CompiledRuntime& r,
                                                  std::span<const std::vector<engine::FourMomentum>> points,
                                                  const physics::ResolvedPhysics& physics,
                                                  const amplitude::IdSelection& color_flows,
                                                  const std::optional<std::set<std::uint64_t>>& lc_sectors,
                                                  const helicity_lane::MaterializedHelicitySchedule& schedule,
                                                  bool dense) {
    StageRunProfile run;
    const engine::MomentumBatch batch = CORVESTA_TRY(engine::MomentumBatch::from_points(points, r.external_leg_count));
    const std::uint64_t n = batch.point_count();
    CORVESTA_TRY(helicity_schedule_stages<true>(r, batch, lc_sectors, schedule, dense, &run));
    ProfileDuration reduction;
    amplitude::ResolvedComponents values = CORVESTA_TRY(
        reduce_materialized_helicity_resolved(*r.amplitude_evaluator, n, physics, schedule.representative_helicity,
                                              schedule.root_factors, r.normalization_factor, color_flows));
    CORVESTA_TRY(run.clock.lap(reduction));
    engine::EvaluationProfile profile;
    CORVESTA_TRY(fill_stage_run_profile(r, n, run, profile));
    // The schedule's run never zero-fills: its sources and columns are
    // rewritten for every point.
    profile.state_clear_time_s = 0.0;
    profile.state_clear_component_count = 0;
    profile.reduction_time_s = seconds(reduction);
    // Reduction and construction of the resolved values happen in one call, so both fields carry
    // the same duration and must not be added together.
    profile.resolved_reduction_materialization_inclusive_time_s = seconds(reduction);
    profile.wall_time_s = seconds(run.clock.wall());
    return std::pair{std::move(values), std::move(profile)};
}

// On success the pointer is never null. It refers to an entry of the caller's physics object and
// stays valid as long as that entry does. An unknown id is an error, since a group without
// metadata has no mask or colour weights to use.
Result<const physics::ResolvedReductionGroup*> resolved_reduction_group(const physics::ResolvedPhysics& physics,
                                                                        std::int64_t id) {
    const auto found = physics.resolved_reduction_groups.find(id);
    if (found == physics.resolved_reduction_groups.end())
        return fail_invalid_argument(fmt::format("resolved metadata is missing coherent group {}", id));
    return &found->second;
}

// Two conditions must hold: the group's mask admits helicity h, and at least one member has a root
// factor. An h beyond the mask counts as not admitted and is not an error. Members index
// root_factors directly, so the caller has to make sure they lie within it.
bool helicity_reaches_group(const amplitude::CoherentAmplitudeGroup& g, const physics::ResolvedReductionGroup& resolved,
                            std::uint64_t h, std::span<const std::optional<Complex>> root_factors) {
    if (h >= resolved.helicity_mask.size() || resolved.helicity_mask[h] == 0) return false;
    for (std::uint64_t m : g.members)
        if (root_factors[m]) return true;
    return false;
}

// Prepares what does not depend on the point, so that the reduction does it once before its loop.
// The evaluator must have a contraction, which is dereferenced without a test, and the members of
// its groups must lie within root_factors.
Result<ContractedHelicityTerms> contracted_helicity_terms(const amplitude::AmplitudeEvaluator& e,
                                                          const physics::ResolvedPhysics& physics, std::uint64_t h,
                                                          std::span<const std::optional<Complex>> root_factors) {
    // Exactly one contracted component is required because the contraction yields a single number
    // per point, which the reduction stores at colour position 0.
    const auto& components = physics.physics.color_components;
    if (components.size() != 1 || !physics::is_contracted(components[0]))
        return fail_invalid_argument("resolved NLC/full evaluation requires one contracted color component");
    const std::uint64_t groups = e.coherent_groups.size();
    if (groups != e.contraction->group_count)
        return fail_invalid_argument("colour contraction group count does not match coherent groups");
    ContractedHelicityTerms out;
    // active[i] belongs to coherent_groups[i]. Groups that are not reached keep their place with a
    // false entry, because the terms refer to groups by position.
    for (const auto& g : e.coherent_groups)
        out.active.push_back(
            helicity_reaches_group(g, *CORVESTA_TRY(resolved_reduction_group(physics, g.id)), h, root_factors));
    out.terms = CORVESTA_TRY(amplitude::logical_contraction_terms(*e.contraction));
    // left and right later index the per-group sums, so they are checked once here and not for
    // each point.
    for (const auto& t : out.terms)
        if (t.left >= groups || t.right >= groups)
            return fail_internal("colour contraction term lies outside the coherent groups");
    return out;
}

// Combines the amplitude outputs of a finished schedule run into one value per point and selected
// colour, for the single helicity h. Sizes and member indices are all checked before the loops.
// Without a contraction the groups are squared and added independently; with one, pairs of groups
// are combined through its terms.
Result<amplitude::ResolvedComponents> reduce_materialized_helicity_resolved(
    const amplitude::AmplitudeEvaluator& e, std::uint64_t n, const physics::ResolvedPhysics& physics, std::uint64_t h,
    std::span<const std::optional<Complex>> root_factors, double output_scale, const amplitude::IdSelection& colors) {
    amplitude::ResolvedComponents out;
    CORVESTA_TRY(amplitude::resolve_selected_ids(colors, physics.color_index_by_id, "color component", out.colors));
    out.helicities = {h};
    out.points = n;
    const std::uint64_t s_count = out.colors.size(), k = e.component_count, c_count = physics.color_count();
    const auto total = checked_mul<std::uint64_t>(n, s_count);
    // Values are stored point by point: with 3 selected colours, point 2 and selected colour 1 sit
    // at 2 * 3 + 1 = 7.
    if (!total) return fail_invalid_argument("resolved shape overflows usize");
    CORVESTA_TRY(evaluator::assign_zeroed(out.values, *total, "resolved values"));
    if (h >= physics.helicity_count())
        return fail_selector(fmt::format("runtime helicity index {} is out of range", h));
    if (root_factors.size() != k)
        return fail_integrity(
            fmt::format("helicity recurrence route table has {} roots, expected {}", root_factors.size(), k));
    // Outputs hold k components per point, with component m of point p at p * k + m. The buffer
    // may be longer than this run needs, so only a shorter one is refused.
    const auto stride = checked_mul<std::uint64_t>(n, k);
    if (!stride || e.amplitude_outputs.size() < *stride)
        return fail_internal("amplitude outputs do not hold the run's points");
    // Must come before helicity_reaches_group and group_value, which both use members as indices
    // without testing them.
    for (const auto& g : e.coherent_groups)
        for (std::uint64_t m : g.members)
            if (m >= k) return fail_internal("coherent group member lies outside the amplitude planes");
    // G_g(p) as the arena sums it: the occupied members times their
    // factors, from 0 in member order, each product unfused.
    const auto group_value = [&](const amplitude::CoherentAmplitudeGroup& g, std::uint64_t p) {
        double re = 0.0, im = 0.0;
        for (std::uint64_t m : g.members) {
            // A member without a factor contributes nothing. This differs from a stored factor of
            // zero, which still makes the group count as reached.
            if (!root_factors[m]) continue;
            const Complex x = e.amplitude_outputs[p * k + m];
            const double fr = root_factors[m]->real(), fi = root_factors[m]->imag();
            // For an output of 1 + 2i and the factor 0 - 1i the member adds 1 * 0 - 2 * (-1) = 2
            // to the real part and 1 * (-1) + 2 * 0 = -1 to the imaginary part. Another member
            // order could round differently.
            re = re + (x.real() * fr - x.imag() * fi);
            im = im + (x.real() * fi + x.imag() * fr);
        }
        return Complex(re, im);
    };
    // Covers all colours of the process, not just the selected ones; the selection takes effect
    // when the values are copied out.
    std::vector<double> buffer;
    CORVESTA_TRY(evaluator::assign_zeroed(buffer, c_count, "resolved colour buffer"));
    if (!e.contraction) {
        if (!e.coherent)
            return fail_invalid_argument("materialized helicity reduction requires coherent amplitude-group metadata");
        // Which groups take part depends on h and the root factors but not on the point, so they
        // are picked once, and their colour indices are checked at the same time. The pointers
        // refer to the evaluator and the physics object, which outlive the call.
        std::vector<std::pair<const amplitude::CoherentAmplitudeGroup*, const physics::ResolvedReductionGroup*>> used;
        for (const auto& g : e.coherent_groups) {
            const physics::ResolvedReductionGroup* resolved = CORVESTA_TRY(resolved_reduction_group(physics, g.id));
            if (!helicity_reaches_group(g, *resolved, h, root_factors)) continue;
            for (const auto& t : resolved->color_weights)
                if (t.color_index >= c_count) return fail_internal("colour term lies outside the colour axis");
            used.emplace_back(&g, resolved);
        }
        for (std::uint64_t p = 0; p < n; ++p) {
            // Values are added up across groups, so the buffer has to start from zero for each
            // point.
            std::fill(buffer.begin(), buffer.end(), 0.0);
            for (const auto& [g, resolved] : used) {
                const Complex v = group_value(*g, p);
                // For a group sum of 3 + 4i the square is 16 + 9 = 25. With a sector weight of 2
                // and an output scale of 0.5 x stays 25, and a colour weight of 0.25 then adds
                // 6.25 to that colour.
                const double x = (v.imag() * v.imag() + v.real() * v.real()) * (g->all_sector_weight * output_scale);
                for (const auto& t : resolved->color_weights) buffer[t.color_index] += t.weight * x;
            }
            // Follows the order of the resolved selection: colours 2 and 0 give buffer[2] first
            // and buffer[0] second.
            for (std::uint64_t q = 0; q < s_count; ++q) out.values[p * s_count + q] = buffer[out.colors[q]];
        }
        return out;
    }
    const ContractedHelicityTerms contracted = CORVESTA_TRY(contracted_helicity_terms(e, physics, h, root_factors));
    const std::uint64_t groups = e.coherent_groups.size();
    std::vector<Complex> sums(groups);
    for (std::uint64_t p = 0; p < n; ++p) {
        // Groups that are not reached enter as zero and are not left out, so that left and right
        // in the terms still point at the right sums.
        for (std::uint64_t g = 0; g < groups; ++g)
            sums[g] = contracted.active[g] ? group_value(e.coherent_groups[g], p) : Complex();
        // Position 0 is the one contracted colour component that contracted_helicity_terms has
        // just confirmed. The output scale goes into the call and is not applied again afterwards.
        buffer[0] = contracted_helicity_value(sums, contracted, output_scale);
        for (std::uint64_t q = 0; q < s_count; ++q) out.values[p * s_count + q] = buffer[out.colors[q]];
    }
    return out;
}

// The batch must already carry the momenta relabelled for this mapping; the index just tells the
// amplitude step how to place the outputs. Running and placing belong together, because the next
// run replaces the outputs.
Status replay_color_topology_mapping(CompiledRuntime& r, const engine::MomentumBatch& batch, std::uint64_t mapping) {
    CORVESTA_TRY(run_generic_stages(r, batch));
    return amplitude::replay_generic_amplitude_outputs(*r.amplitude_evaluator, batch.point_count(), mapping);
}

namespace {

// Every mapping of the gather, in index order, into the physical groups.
// The scratch leaves the runtime for the call and is put back on every exit.
Status replay_every_mapping(CompiledRuntime& r, const engine::MomentumBatch& batch) {
    if (!r.amplitude_evaluator) return fail_integrity("color topology replay has no executable amplitude stage");
    amplitude::AmplitudeEvaluator& e = *r.amplitude_evaluator;
    const std::uint64_t n = batch.point_count();
    // Made once before the loop, which dereferences the gather without a further test.
    CORVESTA_TRY(amplitude::require_replay_amplitude_gather(e, n));
    // The relabelled batch is built from this buffer while the runtime itself is being changed by
    // the run, so the buffer is held locally. Returning it afterwards keeps its memory for the
    // next call.
    std::vector<double> scratch = std::exchange(r.replay_momentum_scratch, {});
    // The lambda catches the early returns of CORVESTA_TRY. An error in one mapping ends the loop,
    // but control still reaches the line that gives the scratch back.
    const Status replayed = [&]() -> Status {
        for (std::uint64_t m = 0; m < e.amplitude_gather->mappings.size(); ++m) {
            const auto& moves = e.amplitude_gather->mappings[m].moves;
            // No moves means that the labels stay as they are, so the original batch is used
            // directly without a copy.
            if (moves.empty()) {
                CORVESTA_TRY(replay_color_topology_mapping(r, batch, m));
                continue;
            }
            // Starts again from the original batch for each mapping, not from the previous
            // relabelling. The scratch is overwritten each time, so the batch built from it lives
            // for one iteration only.
            CORVESTA_TRY(replay_lc_topology_momenta(batch, r.external_leg_count, moves, scratch));
            const engine::MomentumBatch relabelled =
                CORVESTA_TRY(engine::MomentumBatch::flat(scratch, n, r.external_leg_count, std::nullopt));
            CORVESTA_TRY(replay_color_topology_mapping(r, relabelled, m));
        }
        return {};
    }();
    r.replay_momentum_scratch = std::move(scratch);
    return replayed;
}

}  // namespace

// Writes one total per point. The output length is checked before the replay, which runs all
// stages once per mapping. The normalization factor is handed to the reduction, so the caller must
// not apply it again.
Status evaluate_color_topology_replay(CompiledRuntime& r, const engine::MomentumBatch& batch,
                                      std::span<double> output) {
    const std::uint64_t n = batch.point_count();
    if (output.size() != n) return fail_invalid_argument("color topology replay output shape is inconsistent");
    CORVESTA_TRY(replay_every_mapping(r, batch));
    return amplitude::reduce_replayed_amplitude_groups(*r.amplitude_evaluator, n, output, r.normalization_factor);
}

// Same replay, but the groups are gathered into values for the selected helicities and colours
// instead of one total. The metadata is required for that and is tested before the costly part
// starts.
Result<amplitude::ResolvedComponents> evaluate_color_topology_replay_resolved(CompiledRuntime& r,
                                                                              const engine::MomentumBatch& batch,
                                                                              const physics::ResolvedPhysics* physics,
                                                                              const amplitude::IdSelection& helicities,
                                                                              const amplitude::IdSelection& colors) {
    if (physics == nullptr) return fail_artifact("color topology replay requires resolved physics metadata");
    CORVESTA_TRY(replay_every_mapping(r, batch));
    return amplitude::gather_replayed_amplitudes(r.normalization_factor, *r.amplitude_evaluator, batch.point_count(),
                                                 *physics, helicities, colors);
}

// Shortest path from flat momenta to totals: run all chunks, reduce without a sector restriction,
// then scale. The result has its own vector, so the runtime's point_totals buffer is left
// untouched.
Result<std::vector<double>> evaluate_dense_totals(CompiledRuntime& r, std::span<const double> momenta,
                                                  std::uint64_t n) {
    CORVESTA_TRY(run_generic_stages(r, momenta, n));
    std::vector<double> totals(n);
    CORVESTA_TRY(amplitude::reduce_generic_amplitudes(*r.amplitude_evaluator, n, totals, std::nullopt));
    for (double& t : totals) t *= r.normalization_factor;
    return totals;
}

}  // namespace corvesta::evaluation
