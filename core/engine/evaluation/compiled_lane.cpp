#include "core/engine/evaluation/compiled_lane.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <filesystem>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/artifact/process_identity.hpp"
#include "core/engine/evaluation/compiled_direct_arena.hpp"
#include "core/engine/runtime_load/runtime_manifest.hpp"
#include "core/evaluator/amplitude/color_replay_gather.hpp"
#include "core/evaluator/amplitude/resolved_amplitudes.hpp"
#include "core/evaluator/evaluator_payloads.hpp"

namespace corvesta::evaluation {

namespace {

amplitude::IdSelection selection(const engine::IdSet* ids) {
    if (ids == nullptr) return std::nullopt;
    return std::set<std::string>(ids->begin(), ids->end());
}

class CompiledLaneEntryPoints final : public engine::LaneEntryPoints {
public:
    explicit CompiledLaneEntryPoints(CompiledDirectArena arena) : arena_(std::move(arena)) {}

    Status evaluate(engine::NativeRuntime& runtime, const engine::MomentumBatch& batch, const engine::IdSet* helicities,
                    const engine::IdSet* colors, std::span<double> output) override {
        const std::uint64_t n = batch.point_count();
        if (output.size() != n)
            return fail(CorvestaError::invalid_argument(
                fmt::format("compiled output has length {}, expected {}", output.size(), n)));
        if (helicities != nullptr || colors != nullptr) {
            const engine::ResolvedLaneValues resolved = CORVESTA_TRY(evaluate_resolved(runtime, batch, helicities, colors));
            const std::uint64_t block = resolved.helicity_indices.size() * resolved.color_indices.size();
            // A selection that resolves to nothing gives zero totals.
            for (std::uint64_t p = 0; p < n; ++p) {
                double total = -0.0;
                for (std::uint64_t k = 0; k < block; ++k) total += resolved.values[p * block + k];
                output[p] = block == 0 ? 0.0 : total;
            }
            return {};
        }
        if (arena_.reducer.amplitude_gather) {
            CORVESTA_TRY(replay(runtime, batch));
            return amplitude::reduce_replayed_amplitude_groups(arena_.reducer, n, output, runtime.normalization_factor);
        }
        const ClearedLcSector cleared = clear_lc_sector_parameter(runtime);
        const Status ran = evaluate_plain(runtime, batch, output);
        restore_lc_sector_parameter(runtime, cleared);
        return ran;
    }

    Result<engine::ResolvedLaneValues> evaluate_resolved(engine::NativeRuntime& runtime, const engine::MomentumBatch& batch,
                                                         const engine::IdSet* helicities,
                                                         const engine::IdSet* colors) override {
        amplitude::ResolvedComponents resolved;
        if (arena_.reducer.amplitude_gather) {
            if (!runtime.resolved_physics)
                return fail(CorvestaError::artifact("color topology replay requires resolved physics metadata"));
            CORVESTA_TRY(replay(runtime, batch));
            resolved = CORVESTA_TRY(amplitude::gather_replayed_amplitudes(runtime.normalization_factor, arena_.reducer,
                                                                          batch.point_count(), *runtime.resolved_physics,
                                                                          selection(helicities), selection(colors)));
        } else {
            if (!runtime.resolved_physics)
                return fail(CorvestaError::artifact("resolved compiled evaluation requires physics metadata"));
            CORVESTA_TRY(run(runtime, batch));
            resolved = CORVESTA_TRY(amplitude::evaluate_resolved_amplitudes(
                runtime.normalization_factor, arena_.reducer, batch.point_count(), *runtime.resolved_physics,
                selection(helicities), selection(colors)));
        }
        engine::ResolvedLaneValues out;
        out.values = std::move(resolved.values);
        out.helicity_indices = std::move(resolved.helicities);
        out.color_indices = std::move(resolved.colors);
        out.point_count = resolved.points;
        return out;
    }

    // The arena's counters since load, after the traffic check of its
    // engine; the facade's profile road takes the differences around an
    // evaluation. Source, momentum and parameter bytes are the input fill's.
    Result<std::optional<engine::DirectArenaSnapshot>> direct_arena_snapshot(const engine::NativeRuntime&) override {
        const evaluator::DirectArenaTrafficSummary summary =
            CORVESTA_TRY(evaluator::check_direct_arena_traffic_profile(tree_view()));
        engine::DirectArenaSnapshot s;
        s.engine_count = summary.capacity.engine_count;
        s.minimum_effective_tile_capacity = summary.capacity.minimum_effective_tile_capacity;
        s.maximum_physical_scalar_values_per_point = summary.capacity.maximum_physical_scalar_values_per_point;
        s.maximum_hot_scalar_values_per_point = summary.capacity.maximum_hot_scalar_values_per_point;
        s.maximum_source_scalar_values_per_point = summary.capacity.maximum_source_scalar_values_per_point;
        s.maximum_reduction_scalar_values_per_point = summary.capacity.maximum_reduction_scalar_values_per_point;
        s.source_bytes = summary.traffic[0];
        s.momentum_bytes = summary.traffic[1];
        s.parameter_bytes = summary.traffic[2];
        s.call_count = summary.call_count;
        s.boundary_input_bytes = summary.boundary[0];
        s.boundary_current_output_bytes = summary.boundary[1];
        s.boundary_amplitude_output_bytes = summary.boundary[2];
        return std::optional(s);
    }

    engine::LaneMetadata metadata() const override {
        engine::LaneMetadata m;
        m.prepared_backend = "cpp";
        m.effective_point_tile_size = arena_.pitch;
        const evaluator::DirectArenaCapacitySummary c = evaluator::compiled_direct_arena_capacity_summary(tree_view());
        m.compiled_direct_capacities = engine::LaneMetadata::DirectArenaCapacities{
            c.minimum_effective_tile_capacity, c.maximum_physical_scalar_values_per_point,
            c.maximum_hot_scalar_values_per_point, c.maximum_source_scalar_values_per_point,
            c.maximum_reduction_scalar_values_per_point};
        return m;
    }

private:
    Status evaluate_plain(const engine::NativeRuntime& runtime, const engine::MomentumBatch& batch,
                          std::span<double> output) {
        CORVESTA_TRY(run(runtime, batch));
        CORVESTA_TRY(amplitude::reduce_generic_amplitudes(arena_.reducer, batch.point_count(), output, std::nullopt));
        for (double& value : output) value *= runtime.normalization_factor;
        return {};
    }

    // The lane's runtime tree: one engine, no nested runtimes.
    evaluator::CompiledRuntimeTreeView tree_view() const {
        evaluator::CompiledRuntimeTreeView view;
        view.engine = direct_arena_engine_figures(arena_);
        return view;
    }

    // The runtime's current parameter values reach the scalar inputs the
    // leaves were bound to (the same storage, never reallocated).
    Status sync_parameters(const engine::NativeRuntime& runtime) {
        auto& values = arena_.inputs.model_parameter_values;
        if (runtime.model_parameter_values.size() != values.size())
            return fail(CorvestaError::internal("compiled model parameters changed length after load"));
        std::copy(runtime.model_parameter_values.begin(), runtime.model_parameter_values.end(), values.begin());
        return {};
    }

    Status run(const engine::NativeRuntime& runtime, const engine::MomentumBatch& batch) {
        CORVESTA_TRY(sync_parameters(runtime));
        return run_direct_arena(arena_, batch);
    }

    Status replay(const engine::NativeRuntime& runtime, const engine::MomentumBatch& batch) {
        CORVESTA_TRY(sync_parameters(runtime));
        return run_direct_arena_color_replay(arena_, batch, replay_momenta_);
    }

    CompiledDirectArena arena_;
    std::vector<double> replay_momenta_;  // one mapping's relabelled batch, reused
};

using ModelParameterEvaluator = std::function<Status(std::vector<double>&)>;

// The pack's derived parameters as a function of the runtime's values: the
// inputs read, every output computed and checked, and only then written,
// so a failing evaluation leaves the values as they were.
Result<ModelParameterEvaluator> load_model_parameter_evaluator(
    const evaluator::GenericModelParameterEvaluatorManifest& record, const evaluator::NativeLibraryLoader& libraries,
    const evaluator::ApplicationPayloadLoader& payloads, std::uint64_t parameter_count) {
    if (record.kind != "generic-model-parameter-evaluator")
        return std::unexpected(CorvestaError::artifact(fmt::format("unsupported model-parameter evaluator kind {}", record.kind)));
    auto loaded = std::make_shared<evaluator::LoadedEvaluator>(
        CORVESTA_TRY(evaluator::load_serialized_evaluator(record.evaluator, libraries, payloads)));
    if (loaded->input_len != record.input_parameter_indices.size())
        return std::unexpected(CorvestaError::artifact(fmt::format(
            "model-parameter evaluator reads {} inputs, expected {}", loaded->input_len, record.input_parameter_indices.size())));
    for (std::uint64_t index : record.input_parameter_indices)
        if (index >= parameter_count)
            return std::unexpected(CorvestaError::artifact(fmt::format("model-parameter evaluator input {} is out of bounds", index)));
    for (const auto& output : record.outputs) {
        const bool imaginary_ok = !output.imag_parameter_index || *output.imag_parameter_index < parameter_count;
        if (output.output_index >= loaded->output_len || output.real_parameter_index >= parameter_count || !imaginary_ok)
            return std::unexpected(CorvestaError::artifact(
                fmt::format("model-parameter evaluator output {} is out of bounds", output.runtime_name)));
    }
    return ModelParameterEvaluator([loaded, record](std::vector<double>& values) -> Status {
        std::vector<Complex> input;
        for (std::uint64_t index : record.input_parameter_indices) {
            if (index >= values.size()) return std::unexpected(CorvestaError::internal("model-parameter input lies outside the values"));
            input.emplace_back(values[index], 0.0);
        }
        std::vector<Complex> output;
        CORVESTA_TRY(evaluator::evaluate_compiled_evaluator_batch(*loaded, 1, input, output));
        std::vector<double> next = values;
        for (const auto& o : record.outputs) {
            if (o.output_index >= output.size() || o.real_parameter_index >= next.size() ||
                (o.imag_parameter_index && *o.imag_parameter_index >= next.size()))
                return std::unexpected(CorvestaError::internal("model-parameter output lies outside the values"));
            const Complex value = output[o.output_index];
            if (!std::isfinite(value.real()) || !std::isfinite(value.imag()))
                return std::unexpected(CorvestaError::model_parameter(
                    fmt::format("derived model parameter {} evaluates to a non-finite value", o.runtime_name)));
            next[o.real_parameter_index] = value.real();
            if (o.imag_parameter_index) next[*o.imag_parameter_index] = value.imag();
        }
        values = std::move(next);
        return {};
    });
}

}  // namespace

ClearedLcSector clear_lc_sector_parameter(engine::NativeRuntime& runtime) {
    const auto found = runtime.model_parameter_bindings.find(std::string(kLcSectorParameter));
    if (found == runtime.model_parameter_bindings.end()) return {};
    const std::uint64_t slot = found->second.real_slot;
    if (slot >= runtime.model_parameter_values.size()) return {};
    ClearedLcSector cleared{true, slot, runtime.model_parameter_values[slot]};
    runtime.model_parameter_values[slot] = -1.0;
    return cleared;
}

void restore_lc_sector_parameter(engine::NativeRuntime& runtime, const ClearedLcSector& cleared) {
    if (cleared.present && cleared.slot < runtime.model_parameter_values.size())
        runtime.model_parameter_values[cleared.slot] = cleared.previous;
}

Result<LoadedCompiledLane> load_compiled_lane(const artifact::LoadedArtifact& artifact,
                                              const artifact::ArtifactProcess& outer, std::string_view manifest_path,
                                              const physics::ProcessPhysics& physics) {
    const std::vector<std::uint8_t> bytes = CORVESTA_TRY(artifact::read_declared_payload(artifact, manifest_path));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto read = manifest_records::read_execution_manifest_document(text);
    if (!read) return fail(runtime_load::generic_dag_read_error(manifest_path, read.error().to_string()));
    const manifest_records::ExecutionManifest& m = *read;
    if (!artifact::declares_process(outer, m.key, m.process, m.color_accuracy, m.external_pdg_order))
        return fail(CorvestaError::integrity(
            fmt::format("execution manifest {} does not match outer process {}", manifest_path, outer.id)));
    const std::filesystem::path directory = artifact.root / std::filesystem::path(manifest_path).parent_path();
    const evaluator::EvaluatorPayloadContext context =
        CORVESTA_TRY(artifact::resolve_evaluator_payload_root(artifact, directory));
    const evaluator::NativeLibraryLoader libraries = [&context](std::string_view path) {
        return evaluator::load_native_evaluator_library(context, path);
    };
    const evaluator::ApplicationPayloadLoader payloads =
        [&context](std::string_view path) -> Result<evaluator::ApplicationPayload> {
        const evaluator::EvaluatorPayloadLocation location =
            CORVESTA_TRY(evaluator::resolve_evaluator_payload_location(context, path));
        std::vector<std::uint8_t> data = CORVESTA_TRY(evaluator::read_evaluator_payload_bytes(context, location));
        return evaluator::ApplicationPayload{std::move(data), evaluator::describe_evaluator_payload_location(location)};
    };
    CompiledDirectArena arena = CORVESTA_TRY(load_compiled_direct_arena(m, libraries, payloads));

    const auto& plan = m.runtime_schema;
    engine::NativeRuntime root;
    root.lane = engine::ExecutionLane::Compiled;
    root.color_accuracy = physics.color_accuracy;
    root.external_leg_count = plan.external_particles.size();
    root.external_pdgs = m.external_pdg_order;
    root.representative_process = m.process;
    root.amplitude_output_count = arena.amplitude_components;
    root.stage_count = plan.stages.size() + 1;
    root.model_parameter_values = arena.inputs.model_parameter_values;
    if (const auto& record = m.compiled.model_parameter_evaluator) {
        root.model_parameter_evaluator =
            CORVESTA_TRY(load_model_parameter_evaluator(*record, libraries, payloads, root.model_parameter_values.size()));
        // The defaults of derived parameters are what the evaluator computes.
        CORVESTA_TRY(root.model_parameter_evaluator(root.model_parameter_values));
    }
    for (const auto& parameter : plan.model_parameters) {
        root.runtime_model_parameters.push_back(
            {parameter.name, parameter.kind, parameter.runtime_name, parameter.pdg, parameter.parameter_index});
        root.model_parameter_bindings.emplace(parameter.runtime_name.value_or(parameter.name),
                                              engine::ModelParameterBinding{false, 0, parameter.parameter_index});
    }
    if (plan.model)
        for (const auto& particle : plan.model->particles) root.particle_masses.emplace(particle.pdg, particle.mass);
    root.normalization_factor = arena.inputs.normalization_factor;
    if (plan.normalization) {
        const auto& n = *plan.normalization;
        root.global_coupling_factor = n.global_coupling_factor;
        root.color_factor = n.color_factor;
        root.average_factor = n.average_factor;
        root.identical_factor = n.identical_factor;
        constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
        if (n.qcd_coupling_power > limit || n.electroweak_coupling_power > limit)
            return fail(CorvestaError::artifact("compiled coupling power exceeds i32"));
        root.qcd_coupling_power = static_cast<std::int32_t>(n.qcd_coupling_power);
        root.electroweak_coupling_power = static_cast<std::int32_t>(n.electroweak_coupling_power);
    }
    return LoadedCompiledLane{std::move(root), std::make_unique<CompiledLaneEntryPoints>(std::move(arena)), m.key};
}

}  // namespace corvesta::evaluation
