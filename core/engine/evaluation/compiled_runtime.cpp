#include "core/engine/evaluation/compiled_runtime.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/engine/momentum.hpp"
#include "core/engine/validation/generic_dag_validation.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::evaluation {

namespace {

using generic_plan::GenericWavefunctionFamily;

std::unexpected<CorvestaError> invalid(std::string m) { return std::unexpected(CorvestaError::invalid_argument(m)); }

Result<engine::GenericSourceKind> source_kind(const generic_plan::GenericSourceRecordManifest& s) {
    const auto family = s.source_ir.wavefunction_family;
    const std::uint64_t d = s.source_ir.component_dimension;
    if (family == GenericWavefunctionFamily::Scalar && d == 1) return engine::GenericSourceKind::Scalar;
    if (family == GenericWavefunctionFamily::Fermion && d == 2) return engine::GenericSourceKind::MasslessWeylFermion;
    if (family == GenericWavefunctionFamily::Fermion && d == 4) return engine::GenericSourceKind::DiracFermion;
    if (family == GenericWavefunctionFamily::Vector && d == 4) return engine::GenericSourceKind::MasslessVector;
    if (family == GenericWavefunctionFamily::Spin2 && d == 16) return engine::GenericSourceKind::Spin2Tensor;
    return invalid(fmt::format("generic source {} has no wave-function form on the dense road", s.source_id));
}

double particle_mass(const manifest_records::ExecutionPlan& plan, std::int32_t pdg) {
    if (!plan.model) return 0.0;
    for (const auto& particle : plan.model->particles)
        if (particle.pdg == pdg || particle.pdg == -pdg) return particle.mass;
    return 0.0;
}

}  // namespace

Result<CompiledRuntime> build_compiled_runtime_inputs(const manifest_records::ExecutionManifest& m) {
    const auto& plan = m.runtime_schema;
    if (m.compiled.model_parameter_evaluator &&
        m.compiled.model_parameter_evaluator->kind != "generic-model-parameter-evaluator") {
        return invalid(fmt::format("unsupported model-parameter evaluator kind {}", m.compiled.model_parameter_evaluator->kind));
    }
    const bool lc = m.compiled.lc_topology_replay && m.compiled.lc_topology_replay->enabled;
    const bool color = m.compiled.color_topology_replay && m.compiled.color_topology_replay->enabled;
    if (lc && color)
        return std::unexpected(CorvestaError::artifact("an artifact cannot enable LC and contracted-color topology replay together"));
    CompiledRuntime r;
    r.process = m.process;
    const auto& layout = plan.parameter_layout;
    // The validation tied these counts to the records actually read, so
    // their sum is the length of a row the document describes.
    r.momentum_block_offset = layout.value_component_count;
    r.momentum_block_length = layout.momentum_parameter_count;
    r.row_length = layout.value_component_count + layout.momentum_parameter_count + layout.model_parameter_count;
    r.external_leg_count = plan.external_particles.size();
    for (const auto& particle : plan.external_particles) r.incoming_legs.push_back(particle.role == "initial" ? 1 : 0);
    for (const auto& slot : plan.momentum_slots)
        r.momentum_slots.push_back({slot.external_labels, slot.momentum_slot_id, slot.component_start, slot.component_stop});
    r.model_parameter_values.assign(plan.model_parameters.size(), 0.0);
    for (const auto& parameter : plan.model_parameters) r.model_parameter_values[parameter.parameter_index] = parameter.default_value;
    for (const auto& s : plan.source_fill.sources) {
        CompiledSource source;
        source.descriptor.kind = CORVESTA_TRY(source_kind(s));
        source.descriptor.orientation = s.source_orientation == generic_plan::GenericParticleOrientation::Antiparticle ? 1 : 0;
        source.descriptor.mass = particle_mass(plan, s.physical_pdg);
        source.descriptor.source_id = s.source_id;
        source.descriptor.leg_label = s.leg_label;
        source.descriptor.leg_index = s.leg_label - 1;  // one-based, checked by the validation
        source.descriptor.negate_momentum =
            s.applied_crossing.momentum_transform == generic_plan::GenericMomentumTransform::NegateFourMomentum;
        source.descriptor.phase = Complex(s.applied_crossing.phase[0], s.applied_crossing.phase[1]);
        source.descriptor.helicity = s.source_helicity;
        source.descriptor.chirality = s.chirality;
        source.start = s.value_slot.component_start;
        source.end = s.value_slot.component_stop;
        r.sources.push_back(source);
    }
    if (plan.normalization) {
        const auto& n = *plan.normalization;
        // Every value is divided by the identical and average factors and
        // scaled by the others: a zero or non-finite factor from the plan
        // would turn into infinite or NaN values reported as success.
        const std::pair<std::string_view, double> divisors[] = {{"identical_factor", n.identical_factor},
                                                                 {"average_factor", n.average_factor}};
        for (const auto& [name, value] : divisors)
            if (!std::isfinite(value) || value == 0.0)
                return std::unexpected(CorvestaError::artifact(
                    fmt::format("execution plan normalization {} is {}, expected a finite nonzero value", name, value)));
        const std::pair<std::string_view, double> factors[] = {{"color_factor", n.color_factor},
                                                                {"global_coupling_factor", n.global_coupling_factor}};
        for (const auto& [name, value] : factors)
            if (!std::isfinite(value))
                return std::unexpected(CorvestaError::artifact(
                    fmt::format("execution plan normalization {} is {}, expected a finite value", name, value)));
        r.normalization_factor = n.global_coupling_factor * n.color_factor / (n.average_factor * n.identical_factor);
    }
    return r;
}

Result<CompiledRuntime> build_dense_compiled_runtime(const manifest_records::ExecutionManifest& m,
                                                     const evaluator::NativeLibraryLoader& libraries,
                                                     const evaluator::ApplicationPayloadLoader& applications) {
    const auto& plan = m.runtime_schema;
    CompiledRuntime r = CORVESTA_TRY(build_compiled_runtime_inputs(m));
    if (!m.compiled.stage_evaluators)
        return std::unexpected(CorvestaError::artifact(fmt::format(
            "generic DAG schema-v3 artifact for {} loaded successfully, but it has no serialized generic stage evaluators",
            m.process)));
    const auto& artifacts = *m.compiled.stage_evaluators;
    for (const auto& stage : artifacts.stages) {
        evaluator::LoadedEvaluator loaded =
            CORVESTA_TRY(evaluator::load_serialized_evaluator(stage.evaluator, libraries, applications));
        r.stages.push_back(CORVESTA_TRY(evaluator::build_generic_stage_evaluator(stage, std::move(loaded), r.row_length)));
    }
    r.amplitude_evaluator =
        CORVESTA_TRY(amplitude::build_dense_amplitude_evaluator(plan.amplitude_stage, artifacts.amplitude_stage, libraries,
                                                                applications));
    // The gather reads the working rows: every position lies inside them.
    if (r.amplitude_evaluator->input_gather) {
        for (std::uint64_t g : *r.amplitude_evaluator->input_gather)
            if (g >= r.row_length) return invalid("amplitude evaluator maps a component outside the stage state");
    } else if (r.amplitude_evaluator->dense_evaluator->input_len != r.row_length) {
        return invalid(fmt::format("evaluator input length {} does not match amplitude state parameter count {}",
                                   r.amplitude_evaluator->dense_evaluator->input_len, r.row_length));
    }
    return r;
}

Result<CompiledRuntime> load_generic_dag_runtime(manifest_records::ExecutionManifest manifest,
                                                 const evaluator::NativeLibraryLoader& libraries,
                                                 CompiledBuildOptions options,
                                                 const evaluator::ApplicationPayloadLoader& applications) {
    CORVESTA_TRY(validation::validate_generic_dag_execution(manifest));
    if (!options.dense_reference_road)
        return std::unexpected(CorvestaError::compatibility(
            "the compiled Direct-Arena is not part of this build; only the dense reference road can be built"));
    return build_dense_compiled_runtime(manifest, libraries, applications);
}

Status fill_generic_row(const CompiledRuntime& r, const engine::MomentumPointView& view, std::span<Complex> row) {
    if (row.size() != r.row_length) return invalid("generic row has the wrong length");
    for (const CompiledSource& s : r.sources) {
        if (s.start > s.end || s.end > r.row_length)
            return invalid(fmt::format("generic source {} has an invalid value-slot range", s.descriptor.source_id));
        CORVESTA_TRY(engine::evaluate_generic_source_wavefunction(s.descriptor, view, row.subspan(s.start, s.end - s.start)));
    }
    CORVESTA_TRY(engine::fill_generic_momentum_slots_from_view(r.momentum_slots, r.momentum_block_offset,
                                                                r.external_leg_count, r.incoming_legs, row, view));
    const std::uint64_t model_start = r.momentum_block_offset + r.momentum_block_length;
    if (model_start > r.row_length || r.model_parameter_values.size() > r.row_length - model_start)
        return invalid("generic model-parameter block exceeds runtime row length");
    for (std::size_t i = 0; i < r.model_parameter_values.size(); ++i)
        row[model_start + i] = Complex(r.model_parameter_values[i], 0.0);
    return {};
}

Status run_generic_stages(CompiledRuntime& r, std::span<const double> momenta, std::uint64_t n) {
    if (r.stages.empty() && !r.amplitude_evaluator)
        return std::unexpected(CorvestaError::artifact(fmt::format(
            "generic DAG schema-v3 artifact for {} loaded successfully, but it has no serialized generic stage evaluators",
            r.process)));
    const std::uint64_t legs = r.external_leg_count;
    const auto per_point = checked_mul<std::uint64_t>(legs, 4);
    const auto values = per_point ? checked_mul<std::uint64_t>(n, *per_point) : std::nullopt;
    if (n == 0) return invalid("point_count must be positive");
    if (!values) return invalid("momentum shape overflow");
    if (momenta.size() != *values)
        return invalid(fmt::format("momenta contain {} values, expected {} for shape ({}, {}, 4)", momenta.size(), *values, n, legs));
    const auto row_values = checked_mul<std::uint64_t>(n, r.row_length);
    if (!row_values) return invalid("generic row buffer length overflows");
    CORVESTA_TRY(evaluator::resize_buffer(r.row_buffer, *row_values, "generic row buffer"));
    if (r.row_buffer_needs_clear) std::fill(r.row_buffer.begin(), r.row_buffer.end(), Complex{});
    r.row_buffer_needs_clear = true;
    for (std::uint64_t p = 0; p < n; ++p) {
        std::span<Complex> row(r.row_buffer.data() + p * r.row_length, r.row_length);
        CORVESTA_TRY(fill_generic_row(r, engine::MomentumPointView::plain(momenta.subspan(p * *per_point, *per_point)), row));
    }
    for (auto& stage : r.stages) CORVESTA_TRY(evaluator::run_evaluator_stage(stage, n, r.row_length, r.row_buffer));
    CORVESTA_TRY(amplitude::evaluate_dense_amplitudes(*r.amplitude_evaluator, n, r.row_buffer));
    r.row_buffer_needs_clear = false;
    return {};
}

Result<std::vector<double>> evaluate_dense_totals(CompiledRuntime& r, std::span<const double> momenta, std::uint64_t n) {
    CORVESTA_TRY(run_generic_stages(r, momenta, n));
    std::vector<double> totals(n);
    CORVESTA_TRY(amplitude::reduce_generic_amplitudes(*r.amplitude_evaluator, n, totals, std::nullopt));
    for (double& t : totals) t *= r.normalization_factor;
    return totals;
}

}  // namespace corvesta::evaluation
