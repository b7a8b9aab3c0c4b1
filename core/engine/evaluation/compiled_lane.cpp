#include "core/engine/evaluation/compiled_lane.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/artifact/process_identity.hpp"
#include "core/engine/evaluation/compiled_direct_arena.hpp"
#include "core/engine/evaluation/compiled_helicity_execution.hpp"
#include "core/engine/evaluation/materialized_selector_schedules.hpp"
#include "core/engine/manifest_records/execution_manifest.hpp"
#include "core/evaluator/amplitude/color_replay_gather.hpp"
#include "core/evaluator/amplitude/resolved_amplitudes.hpp"
#include "core/evaluator/evaluator_payloads.hpp"
#include "core/physics/coverage_warnings.hpp"
#include "core/physics/lc_topology_replay.hpp"

namespace corvesta::evaluation {

namespace {

using OptionalIds = std::optional<std::set<std::string>>;

OptionalIds optional_ids(const engine::IdSet* ids) {
    if (ids == nullptr) return std::nullopt;
    return std::set<std::string>(ids->begin(), ids->end());
}

// One compiled runtime of the lane's tree: its arena, and the arenas of its
// nested helicity-sum and colour-selector executions, parallel to the
// nested runtimes of its NativeRuntime (`nested_runtime` and
// `nested_runtime_map` by materialized sector).
struct LaneNode {
    CompiledDirectArena arena;
    std::vector<double> replay_momenta;  // one mapping's relabelled batch, reused
    // With a materialised helicity recurrence every evaluation runs through
    // the schedules of its physical helicities.
    std::optional<HelicityLane> helicity;
    // The helicity-selector executions, parallel to the runtime's
    // `nested_runtime_list`: true for "nested-runtime", false for
    // "parent-closure"; and the execution serving each claimed domain.
    std::vector<std::unique_ptr<LaneNode>> helicity_selectors;
    std::vector<bool> nested_runtime_mode;
    std::map<std::uint64_t, std::uint64_t> execution_by_domain;
    std::unique_ptr<LaneNode> helicity_sum;
    std::map<std::int64_t, std::unique_ptr<LaneNode>> color_selectors;
};

// A runtime and its arenas, walked together.
struct NodeRef {
    engine::NativeRuntime* runtime = nullptr;
    LaneNode* node = nullptr;
};

// The helicity-sum runtime answers for its parent when no helicity is
// selected, or when the physics has one colour component, the contracted one.
bool single_contracted_color(const engine::NativeRuntime& runtime) {
    const auto& physics = runtime.resolved_physics;
    return physics && physics->physics.color_components.size() == 1 &&
           physics::is_contracted(physics->physics.color_components.front());
}

std::optional<NodeRef> helicity_sum_of(const NodeRef& at) {
    if (!at.node->helicity_sum || !at.runtime->nested_runtime) return std::nullopt;
    return NodeRef{at.runtime->nested_runtime.get(), at.node->helicity_sum.get()};
}

class CompiledLaneEntryPoints final : public engine::LaneEntryPoints {
public:
    explicit CompiledLaneEntryPoints(LaneNode root) : root_(std::move(root)) {}

    Status evaluate(engine::NativeRuntime& runtime, const engine::MomentumBatch& batch, const engine::IdSet* helicities,
                    const engine::IdSet* colors, std::span<double> output) override {
        const std::uint64_t n = batch.point_count();
        if (output.size() != n)
            return fail(CorvestaError::invalid_argument(
                fmt::format("evaluation output has length {}, expected {}", output.size(), n)));
        NodeRef at{&runtime, &root_};
        OptionalIds h = optional_ids(helicities), c = optional_ids(colors);
        for (;;) {
            // A selection of a whole axis is no selection.
            if (const auto& physics = at.runtime->resolved_physics) {
                h = physics::same_key_set(std::move(h), physics->helicity_index_by_id);
                c = physics::same_key_set(std::move(c), physics->color_index_by_id);
            }
            const auto sum = helicity_sum_of(at);
            if (!sum || (h && !single_contracted_color(*at.runtime))) break;
            at = *sum;
        }
        if (h || c || at.node->helicity) {
            const engine::ResolvedLaneValues resolved = CORVESTA_TRY(resolve(at, batch, h, c));
            const std::uint64_t block = resolved.helicity_indices.size() * resolved.color_indices.size();
            // A selection that resolves to nothing gives zero totals.
            for (std::uint64_t p = 0; p < n; ++p) {
                double total = -0.0;
                for (std::uint64_t k = 0; k < block; ++k) total += resolved.values[p * block + k];
                output[p] = block == 0 ? 0.0 : total;
            }
            return {};
        }
        LaneNode& node = *at.node;
        if (node.arena.reducer.amplitude_gather) {
            CORVESTA_TRY(replay(*at.runtime, node, batch));
            const ReductionTimer timer(reduction_time_s_);
            return amplitude::reduce_replayed_amplitude_groups(node.arena.reducer, n, output,
                                                               at.runtime->normalization_factor);
        }
        const ClearedLcSector cleared = clear_lc_sector_parameter(*at.runtime);
        const Status ran = evaluate_plain(*at.runtime, node, batch, output);
        restore_lc_sector_parameter(*at.runtime, cleared);
        return ran;
    }

    Result<engine::ResolvedLaneValues> evaluate_resolved(engine::NativeRuntime& runtime, const engine::MomentumBatch& batch,
                                                         const engine::IdSet* helicities,
                                                         const engine::IdSet* colors) override {
        // Selections are not narrowed on this road.
        return resolve(NodeRef{&runtime, &root_}, batch, optional_ids(helicities), optional_ids(colors));
    }

    // The arena's counters since load, after the traffic check of its
    // engines; the facade's profile road takes the differences around an
    // evaluation. Source, momentum and parameter bytes are the input fill's.
    Result<std::optional<engine::DirectArenaSnapshot>> direct_arena_snapshot(const engine::NativeRuntime&) override {
        const evaluator::DirectArenaTrafficSummary summary =
            CORVESTA_TRY(evaluator::check_direct_arena_traffic_profile(tree_view(root_)));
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
        s.reduction_time_s = reduction_time_s_;
        return std::optional(s);
    }

    engine::LaneMetadata metadata() const override {
        engine::LaneMetadata m;
        m.prepared_backend = "cpp";
        m.effective_point_tile_size = root_.arena.pitch;
        const evaluator::DirectArenaCapacitySummary c = evaluator::compiled_direct_arena_capacity_summary(tree_view(root_));
        m.compiled_direct_capacities = engine::LaneMetadata::DirectArenaCapacities{
            c.minimum_effective_tile_capacity, c.maximum_physical_scalar_values_per_point,
            c.maximum_hot_scalar_values_per_point, c.maximum_source_scalar_values_per_point,
            c.maximum_reduction_scalar_values_per_point};
        return m;
    }

private:
    // The resolved road: down to the helicity-sum runtime (with a helicity
    // selection only when the physics has one contracted colour), then a
    // single selected colour flow whose smallest materialized sector has a
    // colour-selector runtime is evaluated there alone.
    Result<engine::ResolvedLaneValues> resolve(NodeRef at, const engine::MomentumBatch& batch, const OptionalIds& h,
                                               const OptionalIds& c) {
        for (auto sum = helicity_sum_of(at); sum && (!h || single_contracted_color(*at.runtime)); sum = helicity_sum_of(at))
            at = *sum;
        LaneNode& node = *at.node;
        engine::NativeRuntime& runtime = *at.runtime;
        amplitude::ResolvedComponents resolved;
        if (node.arena.reducer.amplitude_gather) {
            if (!runtime.resolved_physics)
                return fail(CorvestaError::artifact("color topology replay requires resolved physics metadata"));
            CORVESTA_TRY(replay(runtime, node, batch));
            const ReductionTimer timer(reduction_time_s_);
            resolved = CORVESTA_TRY(amplitude::gather_replayed_amplitudes(runtime.normalization_factor, node.arena.reducer,
                                                                          batch.point_count(), *runtime.resolved_physics,
                                                                          h, c));
        } else if (node.helicity) {
            const std::shared_ptr<const physics::ResolvedPhysics> physics = runtime.resolved_physics;
            if (!physics)
                return fail(CorvestaError::artifact("helicity recurrence materialization requires resolved physics metadata"));
            // Selected flows run only the leaves of their materialized sectors.
            std::optional<std::vector<std::uint64_t>> sectors;
            if (c && !c->empty() && node.arena.color_selectors) {
                const std::set<std::int64_t> flows = CORVESTA_TRY(flow_sectors(node, *physics, *c));
                if (!flows.empty() && *flows.begin() >= 0) sectors = std::vector<std::uint64_t>(flows.begin(), flows.end());
            }
            const HelicityScheduleRoute route = [&](const helicity_lane::MaterializedHelicitySchedule& schedule) {
                return route_schedule(runtime, node, batch, *physics, c, sectors, schedule);
            };
            const ClearedLcSector cleared = clear_lc_sector_parameter(runtime);
            Status synced = sync_parameters(runtime, node);
            auto evaluated = synced ? evaluate_materialized_helicity_selection(node.arena, *node.helicity, batch, *physics,
                                                                               h, c, sectors, route)
                                    : Result<amplitude::ResolvedComponents>(std::unexpected(synced.error()));
            restore_lc_sector_parameter(runtime, cleared);
            resolved = CORVESTA_TRY(std::move(evaluated));
        } else {
            // Held for the call: the facade may install other physics only between calls.
            const std::shared_ptr<const physics::ResolvedPhysics> physics = runtime.resolved_physics;
            // The one text and kind every lane gives for this fault.
            if (!physics) return fail(engine::missing_resolved_physics_error());
            if (c && c->size() == 1) {
                const std::set<std::int64_t> sectors = CORVESTA_TRY(flow_sectors(node, *physics, *c));
                if (!sectors.empty()) {
                    const auto sector = node.color_selectors.find(*sectors.begin());
                    const auto nested = runtime.nested_runtime_map.find(*sectors.begin());
                    if (sector != node.color_selectors.end() && nested != runtime.nested_runtime_map.end() &&
                        nested->second)
                        return resolve(NodeRef{nested->second.get(), sector->second.get()}, batch, h, c);
                }
            }
            CORVESTA_TRY(run(runtime, node, batch));
            const ReductionTimer timer(reduction_time_s_);
            resolved = CORVESTA_TRY(amplitude::evaluate_resolved_amplitudes(
                runtime.normalization_factor, node.arena.reducer, batch.point_count(), *physics, h, c));
        }
        engine::ResolvedLaneValues out;
        out.values = std::move(resolved.values);
        out.helicity_indices = std::move(resolved.helicities);
        out.color_indices = std::move(resolved.colors);
        out.point_count = resolved.points;
        return out;
    }

    // A schedule whose domain a helicity-selector execution serves runs
    // there: a "nested-runtime" execution evaluates the representative
    // helicity itself with the caller's colours; a "parent-closure"
    // execution runs the parent's schedule on every leaf of its arena when
    // nothing narrows the colours and the physics has more than the single
    // contracted colour. Otherwise none: the runtime's own arena.
    Result<std::optional<amplitude::ResolvedComponents>> route_schedule(
        engine::NativeRuntime& runtime, LaneNode& node, const engine::MomentumBatch& batch,
        const physics::ResolvedPhysics& physics, const OptionalIds& c,
        const std::optional<std::vector<std::uint64_t>>& sectors, const helicity_lane::MaterializedHelicitySchedule& schedule) {
        const auto found = node.execution_by_domain.find(schedule.selector_domain_id);
        if (found == node.execution_by_domain.end() || found->second >= node.nested_runtime_mode.size())
            return std::optional<amplitude::ResolvedComponents>();
        const std::uint64_t q = found->second;
        const bool nested = node.nested_runtime_mode[q];
        // Flow sectors only narrow the runtime's own run; they restrict no route.
        (void)sectors;
        if (!nested && (c || single_contracted_color(runtime))) return std::optional<amplitude::ResolvedComponents>();
        if (q >= node.helicity_selectors.size() || q >= runtime.nested_runtime_list.size() || !runtime.nested_runtime_list[q])
            return fail(CorvestaError::integrity(fmt::format("helicity selector domain {} maps to missing execution lane {}",
                                                             schedule.selector_domain_id, q)));
        NodeRef at{runtime.nested_runtime_list[q].get(), node.helicity_selectors[q].get()};
        if (nested) {
            const std::set<std::string> one = schedule.representative_helicity_ids;
            engine::ResolvedLaneValues v = CORVESTA_TRY(resolve(at, batch, one, c));
            amplitude::ResolvedComponents out;
            out.values = std::move(v.values);
            out.helicities = std::move(v.helicity_indices);
            out.colors = std::move(v.color_indices);
            out.points = v.point_count;
            return std::optional(std::move(out));
        }
        // The execution's own physics carries its reduction override.
        const std::shared_ptr<const physics::ResolvedPhysics> own = at.runtime->resolved_physics;
        CORVESTA_TRY(sync_parameters(*at.runtime, *at.node));
        return std::optional(CORVESTA_TRY(evaluate_direct_arena_helicity(at.node->arena, nullptr, batch, own ? *own : physics,
                                                                         std::nullopt, std::nullopt, schedule,
                                                                         schedule.representative_helicity)));
    }

    // The materialized sectors of the selected colour flows, from the
    // node's coherent groups (no replay: no sector set to cover).
    static Result<std::set<std::int64_t>> flow_sectors(const LaneNode& node, const physics::ResolvedPhysics& physics,
                                                      const std::set<std::string>& colors) {
        std::vector<physics::LcReplayCoherentGroup> groups;
        for (const auto& g : node.arena.reducer.coherent_groups)
            groups.push_back({{g.sectors.begin(), g.sectors.end()}, g.id, g.helicity_weight, g.all_sector_weight});
        const physics::LcMaterializedSectorMap map =
            CORVESTA_TRY(physics::lc_topology_replay_coherent_groups({}, physics, groups));
        return physics::lc_topology_replay_flow_selection(physics, map, colors);
    }

    Status evaluate_plain(const engine::NativeRuntime& runtime, LaneNode& node, const engine::MomentumBatch& batch,
                          std::span<double> output) {
        CORVESTA_TRY(run(runtime, node, batch));
        const ReductionTimer timer(reduction_time_s_);
        CORVESTA_TRY(amplitude::reduce_generic_amplitudes(node.arena.reducer, batch.point_count(), output, std::nullopt));
        for (double& value : output) value *= runtime.normalization_factor;
        return {};
    }

    // The lane's runtime tree: one engine per node.
    static evaluator::CompiledRuntimeTreeView tree_view(const LaneNode& node) {
        evaluator::CompiledRuntimeTreeView view;
        view.engine = direct_arena_engine_figures(node.arena);
        if (node.helicity_sum) view.nested = std::make_shared<const evaluator::CompiledRuntimeTreeView>(tree_view(*node.helicity_sum));
        for (const auto& child : node.helicity_selectors) view.nested_list.push_back(tree_view(*child));
        for (const auto& [sector, child] : node.color_selectors)
            view.nested_map.emplace(std::to_string(sector), tree_view(*child));
        return view;
    }

    // The runtime's current parameter values reach the scalar inputs the
    // leaves were bound to (the same storage, never reallocated).
    static Status sync_parameters(const engine::NativeRuntime& runtime, LaneNode& node) {
        auto& values = node.arena.inputs.model_parameter_values;
        if (runtime.model_parameter_values.size() != values.size())
            return fail(CorvestaError::internal("compiled model parameters changed length after load"));
        std::copy(runtime.model_parameter_values.begin(), runtime.model_parameter_values.end(), values.begin());
        return {};
    }

    static Status run(const engine::NativeRuntime& runtime, LaneNode& node, const engine::MomentumBatch& batch) {
        CORVESTA_TRY(sync_parameters(runtime, node));
        return run_direct_arena(node.arena, batch);
    }

    static Status replay(const engine::NativeRuntime& runtime, LaneNode& node, const engine::MomentumBatch& batch) {
        CORVESTA_TRY(sync_parameters(runtime, node));
        return run_direct_arena_color_replay(node.arena, batch, node.replay_momenta);
    }

    // Adds the seconds between its construction and its end to `total`.
    class ReductionTimer {
    public:
        explicit ReductionTimer(double& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
        ReductionTimer(const ReductionTimer&) = delete;
        ReductionTimer& operator=(const ReductionTimer&) = delete;
        ~ReductionTimer() { total_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

    private:
        double& total_;
        std::chrono::steady_clock::time_point start_;
    };

    LaneNode root_;
    double reduction_time_s_ = 0.0;  // reductions since load, for the profiles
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

// One compiled runtime of the tree, with its nested helicity-sum and
// colour-selector executions built the same way; a nested runtime keeps its
// manifest's reduction as the override its physics is resolved with.
Result<std::pair<engine::NativeRuntime, LaneNode>> load_node(const manifest_records::ExecutionManifest& m,
                                                              const evaluator::NativeLibraryLoader& libraries,
                                                              const evaluator::ApplicationPayloadLoader& payloads,
                                                              const physics::ProcessPhysics& physics) {
    LaneNode node;
    node.arena = CORVESTA_TRY(load_compiled_direct_arena(m, libraries, payloads));
    node.helicity = CORVESTA_TRY(load_helicity_lane(m, node.arena, physics.helicities));
    const CompiledDirectArena& arena = node.arena;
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
    root.reduction_override = m.physics_reduction;
    // A runtime with a compiled Direct-Arena engine counts as running JIT
    // applications: its per-point selectors group points by the SIMD width.
    evaluator::CompiledRuntimeTreeView view;
    view.engine = direct_arena_engine_figures(arena);
    root.carries_jit_kernel = evaluator::runtime_uses_jit_applications(view);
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
    if (m.helicity_sum_execution) {
        auto [runtime, child] = CORVESTA_TRY(load_node(*m.helicity_sum_execution, libraries, payloads, physics));
        root.nested_runtime = std::make_unique<engine::NativeRuntime>(std::move(runtime));
        node.helicity_sum = std::make_unique<LaneNode>(std::move(child));
    }
    for (std::uint64_t q = 0; q < m.helicity_selector_executions.size(); ++q) {
        const auto& selector = m.helicity_selector_executions[q];
        if (!selector.execution) return fail(CorvestaError::internal("compiled helicity-selector execution is absent"));
        auto [runtime, child] = CORVESTA_TRY(load_node(*selector.execution, libraries, payloads, physics));
        root.nested_runtime_list.push_back(std::make_unique<engine::NativeRuntime>(std::move(runtime)));
        node.helicity_selectors.push_back(std::make_unique<LaneNode>(std::move(child)));
        node.nested_runtime_mode.push_back(selector.schedule_mode ==
                                           generic_plan::GenericHelicitySelectorScheduleMode::NestedRuntime);
        // The selector checks refuse a domain claimed twice before anything is built.
        for (std::uint64_t d : selector.selector_domain_ids) node.execution_by_domain.emplace(d, q);
    }
    for (const auto& selector : m.color_selector_executions) {
        if (!selector.execution) return fail(CorvestaError::internal("compiled color-selector execution is absent"));
        auto [runtime, child] = CORVESTA_TRY(load_node(*selector.execution, libraries, payloads, physics));
        // The nesting checks refuse a repeated sector before anything is built.
        root.nested_runtime_map.insert_or_assign(selector.materialized_sector_id,
                                                 std::make_unique<engine::NativeRuntime>(std::move(runtime)));
        node.color_selectors.insert_or_assign(selector.materialized_sector_id, std::make_unique<LaneNode>(std::move(child)));
    }
    return std::pair{std::move(root), std::move(node)};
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
                                              const physics::ProcessPhysics& physics,
                                              const CompiledManifestCheck& check_manifest) {
    const std::vector<std::uint8_t> bytes = CORVESTA_TRY(artifact::read_declared_payload(artifact, manifest_path));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto read = manifest_records::read_execution_manifest_document(text);
    if (!read) return fail(manifest_records::generic_dag_read_error(manifest_path, read.error().to_string()));
    const manifest_records::ExecutionManifest& m = *read;
    if (!artifact::declares_process(outer, m.key, m.process, m.color_accuracy, m.external_pdg_order))
        return fail(CorvestaError::integrity(
            fmt::format("execution manifest {} does not match outer process {}", manifest_path, outer.id)));
    const std::filesystem::path directory = artifact.root / std::filesystem::path(manifest_path).parent_path();
    CORVESTA_TRY(check_manifest(m, directory));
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
    auto [root, node] = CORVESTA_TRY(load_node(m, libraries, payloads, physics));
    return LoadedCompiledLane{std::move(root), std::make_unique<CompiledLaneEntryPoints>(std::move(node)), m.key};
}

}  // namespace corvesta::evaluation
