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

#include "core/engine/native_runtime_writer.hpp"
#include "core/artifact/process_identity.hpp"
#include "core/engine/evaluation/compiled_direct_arena.hpp"
#include "core/engine/evaluation/lc_routed_replay.hpp"
#include "core/engine/vocabulary/topology_replay_momenta.hpp"
#include "core/foundations/checked.hpp"
#include "core/engine/lc_replay_contract.hpp"
#include "core/engine/vocabulary/replay_contracts.hpp"
#include "core/engine/evaluation/compiled_helicity_execution.hpp"
#include "core/engine/evaluation/materialized_selector_schedules.hpp"
#include "core/engine/manifest_records/execution_manifest.hpp"
#include "core/evaluator/amplitude/color_replay_gather.hpp"
#include "core/evaluator/amplitude/resolved_amplitudes.hpp"
#include "core/evaluator/evaluator_payloads.hpp"
#include "core/evaluator/loaded_evaluator.hpp"
#include "core/physics/coverage_warnings.hpp"
#include "core/physics/lc_topology_replay.hpp"

namespace corvesta::evaluation {

namespace {

using OptionalIds = std::optional<std::set<std::string>>;

using FftPayload = std::shared_ptr<const RuntimeColorContraction>;

// The diagnostic evaluates unselected totals only.
CorvestaError fft_refusal(std::string_view what) {
    return CorvestaError::compatibility(fmt::format(
        "compiled symmetric-group FFT diagnostic does not support {}; use unselected f64 total evaluation", what));
}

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
    // The arena's coherent groups as the LC topology replay sees them, and
    // the replay's reusable buffers.
    std::vector<physics::LcReplayCoherentGroup> lc_groups;
    engine::LcReplayScratch lc_scratch;
    std::vector<double> lc_values;
    std::vector<double> routed_momenta;       // one mapping's relabelled batch
    std::vector<double> routed_accumulation;  // P × targets of a routed replay
    RoutedReductionScratch routed;
    // With a materialised helicity recurrence every evaluation runs through
    // the schedules of its physical helicities.
    std::optional<HelicityLane> helicity;
    // The helicity-selector executions, parallel to the runtime's
    // `nested_runtime_list`: true for "nested-runtime", false for
    // "parent-closure"; and the execution serving each claimed domain.
    std::vector<std::unique_ptr<LaneNode>> helicity_selectors;
    std::vector<bool> nested_runtime_mode;
    std::map<std::uint64_t, std::uint64_t> execution_by_domain;
    std::vector<double> helicity_part;  // one helicity's totals from a nested-runtime execution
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
    const auto& physics = runtime.resolved_physics();
    return physics && physics->physics.color_components.size() == 1 &&
           physics::is_contracted(physics->physics.color_components.front());
}

std::optional<NodeRef> helicity_sum_of(const NodeRef& at) {
    if (!at.node->helicity_sum || !at.runtime->nested().single) return std::nullopt;
    return NodeRef{at.runtime->nested().single.get(), at.node->helicity_sum.get()};
}

class CompiledLaneEntryPoints final : public engine::LaneEntryPoints {
public:
    explicit CompiledLaneEntryPoints(LaneNode root) : root_(std::move(root)) {}

    Status evaluate(engine::NativeRuntime& runtime, const engine::MomentumBatch& batch,
                    const engine::LaneSelection& selection, std::span<double> output) override {
        return evaluate_at(NodeRef{&runtime, &root_}, batch, optional_ids(selection.helicities),
                           optional_ids(selection.colors), output);
    }

    Result<engine::ResolvedLaneValues> evaluate_resolved(engine::NativeRuntime& runtime,
                                                         const engine::MomentumBatch& batch,
                                                         const engine::LaneSelection& selection) override {
        // Selections are not narrowed on this road.
        return resolve(NodeRef{&runtime, &root_}, batch, optional_ids(selection.helicities),
                       optional_ids(selection.colors));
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

    // The schedules built at load looked the domains up in the artifact's
    // own physics; the runtime's (remapped for an alias) decides.
    Status build_materialized_helicity_routes(engine::NativeRuntime& root,
                                              std::optional<std::span<const std::uint64_t>> permutation) override {
        return build_helicity_routes(NodeRef{&root, &root_}, permutation);
    }

    engine::LaneMetadata metadata() const override {
        engine::LaneMetadata m;
        m.prepared_backend = "cpp";
        m.effective_point_tile_size = root_.arena.pitch;
        const evaluator::DirectArenaCapacitySummary c =
            evaluator::compiled_direct_arena_capacity_summary(tree_view(root_));
        m.compiled_direct_capacities = engine::LaneMetadata::DirectArenaCapacities{
            c.minimum_effective_tile_capacity, c.maximum_physical_scalar_values_per_point,
            c.maximum_hot_scalar_values_per_point, c.maximum_source_scalar_values_per_point,
            c.maximum_reduction_scalar_values_per_point};
        return m;
    }

private:
    // The helicity-sum runtime first, then every helicity-selector
    // execution, then the node's own lane.
    static Status build_helicity_routes(const NodeRef& at, std::optional<std::span<const std::uint64_t>> permutation) {
        if (const auto sum = helicity_sum_of(at)) CORVESTA_TRY(build_helicity_routes(*sum, permutation));
        const auto& executions = at.runtime->nested().list;
        for (std::size_t q = 0; q < at.node->helicity_selectors.size(); ++q) {
            if (q >= executions.size() || !executions[q])
                return fail_integrity(fmt::format("helicity-selector execution {} has no runtime", q));
            CORVESTA_TRY(
                build_helicity_routes(NodeRef{executions[q].get(), at.node->helicity_selectors[q].get()}, permutation));
        }
        if (!at.node->helicity) return {};
        const std::shared_ptr<const physics::ResolvedPhysics> physics = at.runtime->resolved_physics();
        if (!physics) return fail_artifact("helicity recurrence materialization requires resolved physics metadata");
        return rebuild_helicity_schedules(*at.node->helicity, at.node->arena, physics->physics.helicities, permutation);
    }

    // The plain road from `at` on: one value per point.
    Status evaluate_at(NodeRef at, const engine::MomentumBatch& batch, OptionalIds h, OptionalIds c,
                       std::span<double> output) {
        const std::uint64_t n = batch.point_count();
        if (output.size() != n)
            return fail_invalid_argument(fmt::format("evaluation output has length {}, expected {}", output.size(), n));
        for (;;) {
            // Before any narrowing: a selection naming a whole axis is refused too.
            if ((h || c) && runs_symmetric_group_fft(at.node->arena)) return fail(fft_refusal("runtime selectors"));
            // A selection of a whole axis is no selection.
            if (const auto& physics = at.runtime->resolved_physics()) {
                h = physics::same_key_set(std::move(h), physics->helicity_index_by_id);
                c = physics::same_key_set(std::move(c), physics->color_index_by_id);
            }
            const auto sum = helicity_sum_of(at);
            if (!sum || (h && !single_contracted_color(*at.runtime))) break;
            at = *sum;
        }
        if (CORVESTA_TRY(singleton_helicity(at, h, c)) &&
            CORVESTA_TRY(singleton_helicity_totals(at, batch, h, c, output)))
            return {};
        // An LC topology replay computes only its representative sectors: one
        // selected flow on its sector's own runtime, else the routed replay
        // on the arena, else the totals of its resolved values.
        if (at.runtime->lc_topology_replay().enabled) {
            if (c && c->size() == 1 && CORVESTA_TRY(lc_singleton_sector(at, batch, h, c, output))) return {};
            if (CORVESTA_TRY(lc_routed_totals(at, batch, h, c, output))) return {};
        }
        // Unselected totals of a materialised recurrence: each physical
        // helicity's totals through its schedule's cached plan, in helicity
        // order (a replayed helicity adds its primary's).
        if (!h && !c && !at.runtime->lc_topology_replay().enabled && !at.node->arena.reducer.amplitude_gather &&
            at.node->helicity)
            return helicity_totals(at, batch, output);
        // A materialised helicity recurrence answers through the schedules of
        // its physical helicities: its totals are the sum of their values.
        if (h || c || at.runtime->lc_topology_replay().enabled || at.node->helicity) {
            engine::ResolvedLaneValues resolved = CORVESTA_TRY(resolve(at, batch, h, c));
            // A selection that resolves to nothing gives zero totals.
            const amplitude::ResolvedComponents components{std::move(resolved.values),
                                                           std::move(resolved.helicity_indices),
                                                           std::move(resolved.color_indices), resolved.point_count};
            const ReductionTimer timer(reduction_time_s_);
            return amplitude::reduce_resolved_components(components, output);
        }
        LaneNode& node = *at.node;
        if (node.arena.reducer.amplitude_gather) {
            CORVESTA_TRY(replay(*at.runtime, node, batch));
            const ReductionTimer timer(reduction_time_s_);
            return amplitude::reduce_replayed_amplitude_groups(node.arena.reducer, n, output,
                                                               at.runtime->normalization().factor);
        }
        const ClearedLcSector cleared = clear_lc_sector_parameter(*at.runtime);
        const Status ran = evaluate_plain(*at.runtime, node, batch, output);
        restore_lc_sector_parameter(*at.runtime, cleared);
        return ran;
    }

    // The schedule of the one selected helicity of a materialised node.
    static Result<std::shared_ptr<const helicity_lane::MaterializedHelicitySchedule>> selected_schedule(
        const NodeRef& at, const physics::ResolvedPhysics& physics, const std::string& id) {
        const auto found = physics.helicity_index_by_id.find(id);
        if (found == physics.helicity_index_by_id.end())
            return fail_selector(fmt::format("unknown helicity id {}", id));
        const HelicityLane& lane = *at.node->helicity;
        if (found->second >= lane.schedules.size() || !lane.schedules[found->second])
            return fail_integrity(fmt::format("physical helicity {} has no compiled recurrence schedule", id));
        return lane.schedules[found->second];
    }

    // Whether one selected helicity of a materialised node is answered
    // straight into totals: a structural zero, a schedule a nested runtime
    // serves, or any schedule of a node without topology replay.
    Result<bool> singleton_helicity(const NodeRef& at, const OptionalIds& h, const OptionalIds& c) {
        if (!h || h->size() != 1 || !at.node->helicity) return false;
        const std::shared_ptr<const physics::ResolvedPhysics> physics = at.runtime->resolved_physics();
        if (!physics) return fail_artifact("helicity recurrence materialization requires resolved physics metadata");
        const auto schedule = CORVESTA_TRY(selected_schedule(at, *physics, *h->begin()));
        if (schedule->structural_zero) return true;
        // An LC replay answers a narrowed colour axis through its sectors.
        if (at.runtime->lc_topology_replay().enabled && !single_contracted_color(*at.runtime) &&
            physics::same_key_set(c, physics->color_index_by_id))
            return false;
        const auto q = at.node->execution_by_domain.find(schedule->selector_domain_id);
        if (q != at.node->execution_by_domain.end() && q->second < at.node->nested_runtime_mode.size() &&
            at.node->nested_runtime_mode[q->second])
            return true;
        if (at.node->arena.reducer.amplitude_gather) return false;
        return !at.runtime->lc_topology_replay().enabled;
    }

    // The totals of one selected helicity (summed over the selected
    // colours) through its schedule's route; false when the route has no
    // totals road, leaving the output cleared.
    Result<bool> singleton_helicity_totals(const NodeRef& at, const engine::MomentumBatch& batch, const OptionalIds& h,
                                           const OptionalIds& c, std::span<double> output) {
        engine::NativeRuntime& runtime = *at.runtime;
        const std::shared_ptr<const physics::ResolvedPhysics> physics = runtime.resolved_physics();
        if (!physics) return fail_artifact("helicity recurrence materialization requires resolved physics metadata");
        if (!h || h->size() != 1) return false;
        if (c)
            for (const std::string& id : *c)
                if (!physics->color_index_by_id.contains(id))
                    return fail_selector(fmt::format("unknown color component id {}", id));
        const auto schedule = CORVESTA_TRY(selected_schedule(at, *physics, *h->begin()));
        std::fill(output.begin(), output.end(), 0.0);
        if (schedule->structural_zero) return true;
        const ClearedLcSector cleared = clear_lc_sector_parameter(runtime);
        const Status synced = sync_parameters(runtime, *at.node);
        Result<bool> ran = synced ? schedule_totals(at, batch, *physics, c, *schedule, output, false)
                                  : Result<bool>(std::unexpected(synced.error()));
        restore_lc_sector_parameter(runtime, cleared);
        return ran;
    }

    // Adds one schedule's totals into `output` (writes them, without `add`,
    // into an output the caller cleared) along the route its domain takes:
    // a "nested-runtime" execution evaluates the representative helicity
    // itself with the caller's colours; a "parent-closure" execution runs the
    // schedule on every leaf of its arena when nothing narrows the colours,
    // the physics has more than the single contracted colour and the node
    // replays nothing; otherwise the node's own arena, whose parameters the
    // caller has synchronised. False when that route has no totals road (a
    // replaying node), with nothing added.
    Result<bool> schedule_totals(const NodeRef& at, const engine::MomentumBatch& batch,
                                 const physics::ResolvedPhysics& physics, const OptionalIds& c,
                                 const helicity_lane::MaterializedHelicitySchedule& schedule, std::span<double> output,
                                 bool add) {
        LaneNode& node = *at.node;
        engine::NativeRuntime& runtime = *at.runtime;
        const bool replays = node.arena.reducer.amplitude_gather.has_value() || runtime.lc_topology_replay().enabled;
        const auto found = node.execution_by_domain.find(schedule.selector_domain_id);
        const bool positioned =
            found != node.execution_by_domain.end() && found->second < node.nested_runtime_mode.size();
        const bool nested = positioned && node.nested_runtime_mode[found->second];
        if (positioned && (nested || (!c && !single_contracted_color(runtime) && !replays))) {
            const std::uint64_t q = found->second;
            if (q >= node.helicity_selectors.size() || q >= runtime.nested().list.size() || !runtime.nested().list[q])
                return fail_integrity(fmt::format("helicity selector domain {} maps to missing execution lane {}",
                                                  schedule.selector_domain_id, q));
            NodeRef execution{runtime.nested().list[q].get(), node.helicity_selectors[q].get()};
            if (nested) {
                if (!add) {
                    CORVESTA_TRY(evaluate_at(execution, batch, schedule.representative_helicity_ids, c, output));
                    return true;
                }
                // The execution writes its totals; they are added here.
                std::vector<double>& part = node.helicity_part;
                CORVESTA_TRY(evaluator::resize_buffer(part, output.size(), "helicity-selector totals"));
                CORVESTA_TRY(evaluate_at(execution, batch, schedule.representative_helicity_ids, c, part));
                for (std::size_t p = 0; p < output.size(); ++p) output[p] += part[p];
                return true;
            }
            // The execution's own physics carries its reduction override.
            const std::shared_ptr<const physics::ResolvedPhysics> own = execution.runtime->resolved_physics();
            CORVESTA_TRY(sync_parameters(*execution.runtime, *execution.node));
            CORVESTA_TRY(evaluate_direct_arena_helicity_totals(
                execution.node->arena, nullptr, batch, own ? *own : physics, std::nullopt, schedule,
                schedule.representative_helicity, output, &reduction_time_s_));
            return true;
        }
        if (replays) return false;
        CORVESTA_TRY(evaluate_direct_arena_helicity_totals(node.arena, &*node.helicity, batch, physics, c, schedule,
                                                           schedule.representative_helicity, output,
                                                           &reduction_time_s_));
        return true;
    }

    // The unselected totals of a materialised node: each physical helicity's
    // totals along its schedule's route, added in helicity order (a replayed
    // helicity adds its primary's; a structural zero adds nothing).
    Status helicity_totals(NodeRef at, const engine::MomentumBatch& batch, std::span<double> output) {
        LaneNode& node = *at.node;
        engine::NativeRuntime& runtime = *at.runtime;
        const std::shared_ptr<const physics::ResolvedPhysics> physics = runtime.resolved_physics();
        if (!physics) return fail_artifact("helicity recurrence materialization requires resolved physics metadata");
        std::fill(output.begin(), output.end(), 0.0);
        const ClearedLcSector cleared = clear_lc_sector_parameter(runtime);
        Status ran = sync_parameters(runtime, node);
        const HelicityLane& lane = *node.helicity;
        for (std::uint64_t c = 0; ran && c < physics->helicity_count(); ++c) {
            if (c >= lane.schedules.size() || !lane.schedules[c]) {
                ran = fail_integrity(fmt::format("physical helicity {} has no compiled recurrence schedule",
                                                 physics->physics.helicities[c].id));
                break;
            }
            // Held for the turn: the schedule is shared with the runtime.
            const std::shared_ptr<const helicity_lane::MaterializedHelicitySchedule> schedule = lane.schedules[c];
            if (schedule->structural_zero) continue;
            const Result<bool> added = schedule_totals(at, batch, *physics, std::nullopt, *schedule, output, true);
            if (!added) {
                ran = fail(added.error());
            } else if (!*added) {
                ran = fail_internal("materialized helicity totals reached a replaying runtime");
            }
        }
        restore_lc_sector_parameter(runtime, cleared);
        return ran;
    }

    // The resolved road: down to the helicity-sum runtime (with a helicity
    // selection only when the physics has one contracted colour), then a
    // single selected colour flow whose smallest materialized sector has a
    // colour-selector runtime is evaluated there alone.
    Result<engine::ResolvedLaneValues> resolve(NodeRef at, const engine::MomentumBatch& batch, const OptionalIds& h,
                                               const OptionalIds& c) {
        // The diagnostic has no values per helicity or colour component.
        if (runs_symmetric_group_fft(at.node->arena)) return fail(fft_refusal("resolved evaluation"));
        for (auto sum = helicity_sum_of(at); sum && (!h || single_contracted_color(*at.runtime));
             sum = helicity_sum_of(at)) {
            at = *sum;
            if (runs_symmetric_group_fft(at.node->arena)) return fail(fft_refusal("resolved evaluation"));
        }
        LaneNode& node = *at.node;
        engine::NativeRuntime& runtime = *at.runtime;
        amplitude::ResolvedComponents resolved;
        if (node.arena.reducer.amplitude_gather) {
            if (!runtime.resolved_physics())
                return fail_artifact("color topology replay requires resolved physics metadata");
            CORVESTA_TRY(replay(runtime, node, batch));
            const ReductionTimer timer(reduction_time_s_);
            resolved = CORVESTA_TRY(amplitude::gather_replayed_amplitudes(runtime.normalization().factor,
                                                                          node.arena.reducer, batch.point_count(),
                                                                          *runtime.resolved_physics(), h, c));
        } else if (runtime.lc_topology_replay().enabled && !CORVESTA_TRY(singleton_helicity(at, h, c))) {
            return lc_replay(at, batch, h, c);
        } else if (node.helicity) {
            const std::shared_ptr<const physics::ResolvedPhysics> physics = runtime.resolved_physics();
            if (!physics)
                return fail_artifact("helicity recurrence materialization requires resolved physics metadata");
            // Selected flows run only the leaves of their materialized sectors.
            std::optional<std::vector<std::uint64_t>> sectors;
            if (c && !c->empty() && node.arena.color_selectors) {
                const std::set<std::int64_t> flows = CORVESTA_TRY(flow_sectors(node, *physics, *c));
                if (!flows.empty() && *flows.begin() >= 0)
                    sectors = std::vector<std::uint64_t>(flows.begin(), flows.end());
            }
            const HelicityScheduleRoute route = [&](const helicity_lane::MaterializedHelicitySchedule& schedule) {
                return route_schedule(runtime, node, batch, *physics, c, sectors, schedule);
            };
            const ClearedLcSector cleared = clear_lc_sector_parameter(runtime);
            Status synced = sync_parameters(runtime, node);
            auto evaluated = synced
                                 ? evaluate_materialized_helicity_selection(node.arena, *node.helicity, batch, *physics,
                                                                            h, c, sectors, route, &reduction_time_s_)
                                 : Result<amplitude::ResolvedComponents>(std::unexpected(synced.error()));
            restore_lc_sector_parameter(runtime, cleared);
            resolved = CORVESTA_TRY(std::move(evaluated));
        } else {
            // Held for the call: the facade may install other physics only between calls.
            const std::shared_ptr<const physics::ResolvedPhysics> physics = runtime.resolved_physics();
            // The one text and kind every lane gives for this fault.
            if (!physics) return fail(engine::missing_resolved_physics_error());
            if (c && c->size() == 1) {
                const std::set<std::int64_t> sectors = CORVESTA_TRY(flow_sectors(node, *physics, *c));
                if (!sectors.empty()) {
                    const auto sector = node.color_selectors.find(*sectors.begin());
                    const auto nested = runtime.nested().map.find(*sectors.begin());
                    if (sector != node.color_selectors.end() && nested != runtime.nested().map.end() && nested->second)
                        return resolve(NodeRef{nested->second.get(), sector->second.get()}, batch, h, c);
                }
            }
            CORVESTA_TRY(run(runtime, node, batch));
            const ReductionTimer timer(reduction_time_s_);
            resolved = CORVESTA_TRY(amplitude::evaluate_resolved_amplitudes(
                runtime.normalization().factor, node.arena.reducer, batch.point_count(), *physics, h, c));
        }
        return engine::ResolvedLaneValues{std::move(resolved.values), std::move(resolved.helicities),
                                          std::move(resolved.colors), resolved.points};
    }

    // The LC topology replay: each selection group's representative sectors
    // evaluated resolved at every mapping's relabelled momenta (one selected
    // sector with a colour-selector runtime there, otherwise on this arena,
    // limited to the group's sectors when the stages are tagged by sector),
    // carried through the mappings' routes.
    Result<engine::ResolvedLaneValues> lc_replay(NodeRef at, const engine::MomentumBatch& batch, const OptionalIds& h,
                                                 const OptionalIds& c) {
        LaneNode& node = *at.node;
        engine::NativeRuntime& runtime = *at.runtime;
        const std::shared_ptr<const physics::ResolvedPhysics> physics = runtime.resolved_physics();
        if (!physics) return fail(engine::missing_resolved_physics_error());
        const auto representative =
            [&](const engine::MomentumBatch& b,
                const physics::LcReplaySelectionGroup& group) -> Result<engine::ResolvedLaneValues> {
            const OptionalIds gh(group.helicity_ids), gc(group.color_ids);
            const auto& sectors = group.materialized_sector_ids;
            // A materialised plan is evaluated only through its schedules
            // (a quotient plan run as written gives other values), each on
            // this runtime's arena narrowed to the group's sectors.
            if (node.helicity) return materialized_representative(at, b, *physics, gh, gc, sectors);
            if (sectors && sectors->size() == 1) {
                const auto sector = node.color_selectors.find(*sectors->begin());
                const auto nested = runtime.nested().map.find(*sectors->begin());
                if (sector != node.color_selectors.end() && nested != runtime.nested().map.end() && nested->second)
                    return resolve(NodeRef{nested->second.get(), sector->second.get()}, b, gh, gc);
            }
            const CompiledDirectArenaSchedule* schedule = &node.arena.schedule;
            if (sectors && !sectors->empty() && !node.arena.cold_bound_schedules.empty())
                schedule = CORVESTA_TRY(select_direct_arena_colors(node.arena, *sectors));
            CORVESTA_TRY(sync_parameters(runtime, node));
            CORVESTA_TRY(run_direct_arena(node.arena, b, schedule));
            const ReductionTimer timer(reduction_time_s_);
            amplitude::ResolvedComponents resolved = CORVESTA_TRY(amplitude::evaluate_resolved_amplitudes(
                runtime.normalization().factor, node.arena.reducer, b.point_count(), *physics, gh, gc));
            return engine::ResolvedLaneValues{std::move(resolved.values), std::move(resolved.helicities),
                                              std::move(resolved.colors), resolved.points};
        };
        const auto selection = CORVESTA_TRY(engine::evaluate_lc_topology_replay_values(
            runtime, *physics, node.lc_groups, batch, h ? &*h : nullptr, c ? &*c : nullptr, representative,
            node.lc_scratch, node.lc_values));
        return engine::ResolvedLaneValues{node.lc_values, selection->helicity_indices, selection->color_indices,
                                          batch.point_count()};
    }

    // The representative sectors of an LC replay group on a materialised
    // node: every selected helicity by its schedule on the node's own arena
    // (a sector set given, no helicity-selector route applies), narrowed to
    // the group's sectors when the arena's stages carry sector schedules.
    Result<engine::ResolvedLaneValues> materialized_representative(
        const NodeRef& at, const engine::MomentumBatch& batch, const physics::ResolvedPhysics& physics,
        const OptionalIds& h, const OptionalIds& c, const std::optional<std::set<std::int64_t>>& group_sectors) {
        LaneNode& node = *at.node;
        engine::NativeRuntime& runtime = *at.runtime;
        std::optional<std::vector<std::uint64_t>> sectors;
        if (node.arena.color_selectors && group_sectors && !group_sectors->empty() && *group_sectors->begin() >= 0)
            sectors = std::vector<std::uint64_t>(group_sectors->begin(), group_sectors->end());
        const HelicityScheduleRoute own = [](const helicity_lane::MaterializedHelicitySchedule&) {
            return Result<std::optional<amplitude::ResolvedComponents>>(std::optional<amplitude::ResolvedComponents>());
        };
        const ClearedLcSector cleared = clear_lc_sector_parameter(runtime);
        const Status synced = sync_parameters(runtime, node);
        auto evaluated = synced ? evaluate_materialized_helicity_selection(node.arena, *node.helicity, batch, physics,
                                                                           h, c, sectors, own, &reduction_time_s_)
                                : Result<amplitude::ResolvedComponents>(std::unexpected(synced.error()));
        restore_lc_sector_parameter(runtime, cleared);
        amplitude::ResolvedComponents resolved = CORVESTA_TRY(std::move(evaluated));
        return engine::ResolvedLaneValues{std::move(resolved.values), std::move(resolved.helicities),
                                          std::move(resolved.colors), resolved.points};
    }

    // The replay and the selection planned for the call's id sets.
    struct LcCall {
        std::shared_ptr<const physics::ResolvedPhysics> physics;
        std::shared_ptr<const physics::LcTopologyReplay> replay;
        std::shared_ptr<const physics::LcTopologyReplaySelection> selection;
    };
    static Result<LcCall> lc_call(const NodeRef& at, const OptionalIds& h, const OptionalIds& c) {
        LcCall call{at.runtime->resolved_physics(), nullptr, nullptr};
        if (!call.physics) return fail(engine::missing_resolved_physics_error());
        call.replay = CORVESTA_TRY(engine::cached_lc_topology_replay(*at.runtime, *call.physics, at.node->lc_groups));
        const LaneNode& node = *at.node;
        const engine::NativeRuntime& runtime = *at.runtime;
        // A sector's own runtime answers a whole group only as a plain leaf.
        const engine::LcSectorLeafProbe leaf = [&node,
                                                &runtime](std::int64_t sector) -> std::optional<engine::LcSectorLeaf> {
            const auto child = node.color_selectors.find(sector);
            const auto nested = runtime.nested().map.find(sector);
            if (child == node.color_selectors.end() || nested == runtime.nested().map.end() || !nested->second)
                return std::nullopt;
            if (!plain_leaf(NodeRef{nested->second.get(), child->second.get()})) return std::nullopt;
            engine::LcSectorLeaf out;
            for (const auto& g : child->second->arena.reducer.coherent_groups) out.coherent_group_ids.push_back(g.id);
            out.amplitude_output_count = child->second->arena.amplitude_components;
            return out;
        };
        call.selection = CORVESTA_TRY(engine::lc_topology_replay_resolved_selection(
            *at.runtime, *call.physics, *call.replay, at.node->lc_groups, h ? &*h : nullptr, c ? &*c : nullptr, leaf));
        return call;
    }

    // No nested runtime, no replay of its own, no colour contraction and no
    // helicity lane.
    static bool plain_leaf(const NodeRef& at) {
        return !at.node->helicity_sum && !at.runtime->nested().single && !at.runtime->lc_topology_replay().enabled &&
               !at.node->arena.reducer.contraction && !at.node->arena.reducer.amplitude_gather && !at.node->helicity &&
               at.node->helicity_selectors.empty();
    }

    // The colour-selector runtime of a selection group's one materialized
    // sector, when it has one.
    static std::optional<NodeRef> sector_runtime(const NodeRef& at, const physics::LcReplaySelectionGroup& group) {
        const auto& sectors = group.materialized_sector_ids;
        if (!sectors || sectors->size() != 1) return std::nullopt;
        const auto node = at.node->color_selectors.find(*sectors->begin());
        const auto nested = at.runtime->nested().map.find(*sectors->begin());
        if (node == at.node->color_selectors.end() || nested == at.runtime->nested().map.end() || !nested->second)
            return std::nullopt;
        return NodeRef{nested->second.get(), node->second.get()};
    }

    // The batch relabelled by `mapping` in the node's routed scratch; none
    // for the identity, which runs on the caller's batch.
    static Result<std::optional<engine::MomentumBatch>> relabelled(const NodeRef& at,
                                                                   const engine::MomentumBatch& batch,
                                                                   const physics::PublicLabelMapping& mapping) {
        if (mapping.empty()) return std::optional<engine::MomentumBatch>();
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
        for (const physics::PublicLabelPair& pair : mapping)
            pairs.emplace_back(pair.representative_label, pair.sector_label);
        const std::uint64_t legs = at.runtime->external_leg_count();
        CORVESTA_TRY(engine::replay_lc_topology_momenta(batch, legs, pairs, at.node->routed_momenta));
        return std::optional(CORVESTA_TRY(
            engine::MomentumBatch::flat(at.node->routed_momenta, batch.point_count(), legs, std::nullopt)));
    }

    // Mapping `i` of a selection group routed into `accumulation` (P × the
    // target count): the representative at the mapping's relabelled momenta,
    // on the group's sector runtime (whole program) when it has one, on this
    // runtime with the group's sectors otherwise.
    Status route_mapping(const NodeRef& at, const engine::MomentumBatch& batch,
                         const physics::LcReplaySelectionGroup& group, std::uint64_t i, std::uint64_t target_count,
                         std::vector<double>& accumulation) {
        const auto& mappings = at.runtime->lc_topology_replay().public_label_mappings;
        if (i >= group.mapping_indices.size() || i >= group.entries.size())
            return fail_internal("LC topology replay route list lies outside its group");
        const std::uint64_t index = group.mapping_indices[i];
        if (index >= mappings.size())
            return fail_integrity("LC topology replay selection references an unknown mapping");
        const std::optional<engine::MomentumBatch> permuted = CORVESTA_TRY(relabelled(at, batch, mappings[index]));
        const engine::MomentumBatch& run_batch = permuted ? *permuted : batch;
        const std::optional<NodeRef> sector = sector_runtime(at, group);
        const NodeRef on = sector.value_or(at);
        CORVESTA_TRY(sync_parameters(*on.runtime, *on.node));
        // The reduction runs inside the tiles: no separate reduction time.
        return evaluate_direct_arena_routed(
            on.node->arena, on.runtime->resolved_physics().get(), on.runtime->normalization().factor, run_batch,
            &group.helicity_ids, &group.color_ids, sector ? std::nullopt : group.materialized_sector_ids,
            group.entries[i], group.local_slot_count, target_count, batch.point_count(), accumulation, on.node->routed);
    }

    // One total per point: each point's target values summed in order.
    static void sum_targets(std::span<const double> accumulation, std::uint64_t targets, std::span<double> output) {
        for (std::uint64_t p = 0; p < output.size(); ++p) {
            double total = -0.0;
            for (std::uint64_t t = 0; t < targets; ++t) total += accumulation[p * targets + t];
            output[p] = targets == 0 ? 0.0 : total;
        }
    }

    // The routed LC replay: every group's every mapping reduced from the
    // arena's planes into the P × H × C targets, then summed per point.
    // Handled whenever the runtime holds its arena, which a compiled runtime
    // always does.
    Result<bool> lc_routed_totals(const NodeRef& at, const engine::MomentumBatch& batch, const OptionalIds& h,
                                  const OptionalIds& c, std::span<double> output) {
        const LcCall call = CORVESTA_TRY(lc_call(at, h, c));
        const physics::LcTopologyReplaySelection& selection = *call.selection;
        const auto targets =
            checked_mul<std::uint64_t>(selection.helicity_indices.size(), selection.color_indices.size());
        const auto shape = targets ? checked_mul<std::uint64_t>(*targets, batch.point_count()) : std::nullopt;
        if (!shape) return fail_invalid_argument("resolved shape overflows usize");
        for (const physics::LcReplaySelectionGroup& group : selection.groups) {
            if (group.mapping_indices.size() != group.entries.size())
                return fail_integrity("LC topology replay source has inconsistent mappings and routes");
            if (!group.materialized_sector_ids)
                return fail_integrity("LC topology replay selection is missing its materialized-sector cache");
            // The routed road runs the plan as written: a materialised plan
            // (its own or its sector runtime's) is left to the general replay,
            // which runs the schedules.
            const std::optional<NodeRef> sector = sector_runtime(at, group);
            if (at.node->helicity || (sector && (sector->node->helicity || !sector->node->helicity_selectors.empty())))
                return false;
        }
        std::vector<double>& accumulation = at.node->routed_accumulation;
        CORVESTA_TRY(evaluator::resize_buffer(accumulation, *shape, "routed target accumulation"));
        std::ranges::fill(accumulation, 0.0);
        for (const physics::LcReplaySelectionGroup& group : selection.groups)
            for (std::uint64_t i = 0; i < group.mapping_indices.size(); ++i)
                CORVESTA_TRY(route_mapping(at, batch, group, i, *targets, accumulation));
        sum_targets(accumulation, *targets, output);
        return true;
    }

    // One selected colour flow that one mapping of one materialized sector
    // answers, on that sector's own plain runtime; declined otherwise.
    Result<bool> lc_singleton_sector(const NodeRef& at, const engine::MomentumBatch& batch, const OptionalIds& h,
                                     const OptionalIds& c, std::span<double> output) {
        // A selected helicity of a materialised node runs by its schedule.
        if (h && at.node->helicity) return false;
        const LcCall call = CORVESTA_TRY(lc_call(at, h, c));
        const physics::LcTopologyReplaySelection& selection = *call.selection;
        if (selection.groups.size() != 1) return false;
        const physics::LcReplaySelectionGroup& group = selection.groups.front();
        if (group.mapping_indices.size() != 1 || group.entries.size() != 1) return false;
        if (!group.materialized_sector_ids)
            return fail_integrity("LC topology replay selection is missing its materialized-sector cache");
        const std::optional<NodeRef> sector = sector_runtime(at, group);
        if (!sector || !plain_leaf(*sector)) return false;
        const engine::NativeRuntime& leaf = *sector->runtime;
        // The direct road: the sector runtime's own totals at the mapping's
        // momenta, times the plan's weight.
        if (const auto& plan = group.direct_total_plan) {
            if (plan->mapping_index != group.mapping_indices.front() ||
                plan->materialized_sector_id != *group.materialized_sector_ids->begin())
                return fail_integrity("LC topology replay direct-total plan disagrees with its selected source");
            const auto& mappings = at.runtime->lc_topology_replay().public_label_mappings;
            if (plan->mapping_index >= mappings.size())
                return fail_integrity("LC topology replay selection references an unknown mapping");
            const std::optional<engine::MomentumBatch> permuted =
                CORVESTA_TRY(relabelled(at, batch, mappings[plan->mapping_index]));
            CORVESTA_TRY(evaluate_at(*sector, permuted ? *permuted : batch, std::nullopt, std::nullopt, output));
            if (plan->weight != 1.0)
                for (double& v : output) v *= plan->weight;
            return true;
        }
        const auto targets =
            checked_mul<std::uint64_t>(selection.helicity_indices.size(), selection.color_indices.size());
        const auto shape = targets ? checked_mul<std::uint64_t>(*targets, batch.point_count()) : std::nullopt;
        if (!shape) return fail_invalid_argument("resolved shape overflows usize");
        if (!leaf.resolved_physics()) return fail(engine::missing_resolved_physics_error());
        if (output.size() != batch.point_count())
            return fail_invalid_argument(
                fmt::format("routed evaluation output has length {}, expected {}", output.size(), batch.point_count()));
        std::vector<double>& accumulation = at.node->routed_accumulation;
        CORVESTA_TRY(evaluator::resize_buffer(accumulation, *shape, "routed target accumulation"));
        std::ranges::fill(accumulation, 0.0);
        CORVESTA_TRY(route_mapping(at, batch, group, 0, *targets, accumulation));
        sum_targets(accumulation, *targets, output);
        return true;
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
        const std::optional<std::vector<std::uint64_t>>& sectors,
        const helicity_lane::MaterializedHelicitySchedule& schedule) {
        const auto found = node.execution_by_domain.find(schedule.selector_domain_id);
        if (found == node.execution_by_domain.end() || found->second >= node.nested_runtime_mode.size())
            return std::optional<amplitude::ResolvedComponents>();
        const std::uint64_t q = found->second;
        const bool nested = node.nested_runtime_mode[q];
        // Flow sectors only narrow the runtime's own run; they restrict no route.
        (void)sectors;
        if (!nested && (c || single_contracted_color(runtime))) return std::optional<amplitude::ResolvedComponents>();
        if (q >= node.helicity_selectors.size() || q >= runtime.nested().list.size() || !runtime.nested().list[q])
            return fail_integrity(fmt::format("helicity selector domain {} maps to missing execution lane {}",
                                              schedule.selector_domain_id, q));
        NodeRef at{runtime.nested().list[q].get(), node.helicity_selectors[q].get()};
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
        const std::shared_ptr<const physics::ResolvedPhysics> own = at.runtime->resolved_physics();
        CORVESTA_TRY(sync_parameters(*at.runtime, *at.node));
        return std::optional(CORVESTA_TRY(evaluate_direct_arena_helicity(
            at.node->arena, nullptr, batch, own ? *own : physics, std::nullopt, std::nullopt, schedule,
            schedule.representative_helicity, &reduction_time_s_)));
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

    // Block by block of whole tiles: the amplitudes the reduction reads are
    // held for one block, never for the whole batch (whose size only the
    // caller bounds). Each point's arithmetic is the same in any block.
    Status evaluate_plain(const engine::NativeRuntime& runtime, LaneNode& node, const engine::MomentumBatch& batch,
                          std::span<double> output) {
        if (runs_symmetric_group_fft(node.arena)) {
            // Reduced tile by tile as the leaves run; each tile's reduction is timed.
            CORVESTA_TRY(sync_parameters(runtime, node));
            return evaluate_direct_arena_fft_totals(node.arena, batch, output, &reduction_time_s_);
        }
        const std::uint64_t n = batch.point_count();
        const std::uint64_t pitch = std::max<std::uint64_t>(node.arena.pitch, 1);
        const std::uint64_t block = pitch * std::max<std::uint64_t>(1, kPlainBlockPoints / pitch);
        if (n <= block) return evaluate_plain_block(runtime, node, batch, output);
        for (std::uint64_t start = 0; start < n; start += block) {
            const std::uint64_t end = std::min(n, start + block);
            const engine::MomentumBatch part = CORVESTA_TRY(batch.subview(start, end));
            CORVESTA_TRY(evaluate_plain_block(runtime, node, part, output.subspan(start, end - start)));
        }
        return {};
    }

    Status evaluate_plain_block(const engine::NativeRuntime& runtime, LaneNode& node,
                                const engine::MomentumBatch& batch, std::span<double> output) {
        CORVESTA_TRY(run(runtime, node, batch));
        const ReductionTimer timer(reduction_time_s_);
        CORVESTA_TRY(
            amplitude::reduce_generic_amplitudes(node.arena.reducer, batch.point_count(), output, std::nullopt));
        for (double& value : output) value *= runtime.normalization().factor;
        return {};
    }

    static constexpr std::uint64_t kPlainBlockPoints = 1024;

    // The lane's runtime tree: one engine per node.
    static evaluator::CompiledRuntimeTreeView tree_view(const LaneNode& node) {
        evaluator::CompiledRuntimeTreeView view;
        view.engine = direct_arena_engine_figures(node.arena);
        if (node.helicity_sum)
            view.nested = std::make_shared<const evaluator::CompiledRuntimeTreeView>(tree_view(*node.helicity_sum));
        for (const auto& child : node.helicity_selectors) view.nested_list.push_back(tree_view(*child));
        for (const auto& [sector, child] : node.color_selectors)
            view.nested_map.emplace(std::to_string(sector), tree_view(*child));
        return view;
    }

    // The runtime's current parameter values reach the scalar inputs the
    // leaves were bound to (the same storage, never reallocated).
    static Status sync_parameters(const engine::NativeRuntime& runtime, LaneNode& node) {
        auto& values = node.arena.inputs.model_parameter_values;
        if (runtime.model().values.size() != values.size())
            return fail_internal("compiled model parameters changed length after load");
        std::copy(runtime.model().values.begin(), runtime.model().values.end(), values.begin());
        // The wave functions take the masses an update left.
        for (CompiledSource& source : node.arena.inputs.sources)
            source.descriptor.mass = physics::lookup_source_mass(runtime.model().particle_masses, source.particle_id,
                                                                 source.anti_particle_id);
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
        ~ReductionTimer() {
            total_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        }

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
        return std::unexpected(
            CorvestaError::artifact(fmt::format("unsupported model-parameter evaluator kind {}", record.kind)));
    auto loaded = std::make_shared<evaluator::LoadedEvaluator>(
        CORVESTA_TRY(evaluator::load_serialized_evaluator(record.evaluator, libraries, payloads)));
    if (loaded->input_len != record.input_parameter_indices.size())
        return std::unexpected(
            CorvestaError::artifact(fmt::format("model-parameter evaluator reads {} inputs, expected {}",
                                                loaded->input_len, record.input_parameter_indices.size())));
    for (std::uint64_t index : record.input_parameter_indices)
        if (index >= parameter_count)
            return std::unexpected(
                CorvestaError::artifact(fmt::format("model-parameter evaluator input {} is out of bounds", index)));
    for (const auto& output : record.outputs) {
        const bool imaginary_ok = !output.imag_parameter_index || *output.imag_parameter_index < parameter_count;
        if (output.output_index >= loaded->output_len || output.real_parameter_index >= parameter_count ||
            !imaginary_ok)
            return fail_artifact(
                fmt::format("model-parameter evaluator output {} is out of bounds", output.runtime_name));
    }
    return ModelParameterEvaluator([loaded, record](std::vector<double>& values) -> Status {
        std::vector<Complex> input;
        for (std::uint64_t index : record.input_parameter_indices) {
            if (index >= values.size()) return fail_internal("model-parameter input lies outside the values");
            input.emplace_back(values[index], 0.0);
        }
        std::vector<Complex> output;
        CORVESTA_TRY(evaluator::evaluate_compiled_evaluator_batch(*loaded, 1, input, output));
        std::vector<double> next = values;
        for (const auto& o : record.outputs) {
            if (o.output_index >= output.size() || o.real_parameter_index >= next.size() ||
                (o.imag_parameter_index && *o.imag_parameter_index >= next.size()))
                return fail_internal("model-parameter output lies outside the values");
            const Complex value = output[o.output_index];
            if (!std::isfinite(value.real()) || !std::isfinite(value.imag()))
                return fail_model_parameter(
                    fmt::format("derived model parameter {} evaluates to a non-finite value", o.runtime_name));
            next[o.real_parameter_index] = value.real();
            if (o.imag_parameter_index) next[*o.imag_parameter_index] = value.imag();
        }
        values = std::move(next);
        return {};
    });
}

// The model parameters of a compiled runtime: the evaluator of the derived
// ones (run once for their defaults), the bindings by runtime name, and the
// particle masses with the parameters that move them.
Status load_compiled_model_parameters(engine::ModelParameters& model, const manifest_records::ExecutionManifest& m,
                                      const evaluator::NativeLibraryLoader& libraries,
                                      const evaluator::ApplicationPayloadLoader& payloads) {
    const auto& plan = m.runtime_schema;
    if (const auto& record = m.compiled.model_parameter_evaluator) {
        model.evaluator =
            CORVESTA_TRY(load_model_parameter_evaluator(*record, libraries, payloads, model.values.size()));
        // The defaults of derived parameters are what the evaluator computes.
        CORVESTA_TRY(model.evaluator(model.values));
    }
    for (const auto& parameter : plan.model_parameters) {
        model.parameters.push_back(
            {parameter.name, parameter.kind, parameter.runtime_name, parameter.pdg, parameter.parameter_index});
        model.bindings.emplace(parameter.runtime_name.value_or(parameter.name),
                               engine::ModelParameterBinding{false, 0, parameter.parameter_index});
    }
    model.particle_masses = compiled_particle_masses(plan);
    if (plan.model) {
        // A particle's mass parameter moves its mass on an update (of two
        // entries with the same code the later one names it).
        std::map<std::int32_t, std::string> named;
        for (const auto& particle : plan.model->particles)
            if (particle.mass_parameter) named.insert_or_assign(particle.pdg, *particle.mass_parameter);
        for (const auto& [pdg, name] : named) model.mass_parameter_pdgs.emplace(name, pdg);
    }
    return {};
}

// The normalization factors of a compiled runtime.
Status load_compiled_normalization(engine::Normalization& normalization, const manifest_records::ExecutionManifest& m,
                                   const CompiledDirectArena& arena) {
    const auto& plan = m.runtime_schema;
    normalization.factor = arena.inputs.normalization_factor;
    if (plan.normalization) {
        const auto& n = *plan.normalization;
        normalization.global_coupling_factor = n.global_coupling_factor;
        normalization.color_factor = compiled_color_factor_used(plan);  // what an update recomputes with
        normalization.average_factor = n.average_factor;
        normalization.identical_factor = n.identical_factor;
        constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
        if (n.qcd_coupling_power > limit || n.electroweak_coupling_power > limit)
            return fail_artifact("compiled coupling power exceeds i32");
        normalization.qcd_coupling_power = static_cast<std::int32_t>(n.qcd_coupling_power);
        normalization.electroweak_coupling_power = static_cast<std::int32_t>(n.electroweak_coupling_power);
    }
    return {};
}

// Installs the LC topology replay contract and, where it is enabled, widens
// the footprint bound by the replay's source groups.
Status install_compiled_lc_replay(engine::NativeRuntime& root, LaneNode& node,
                                  const manifest_records::ExecutionManifest& m, const physics::ProcessPhysics& physics,
                                  ReplayFootprintBound& bound) {
    // The LC topology replay (its leg roles already checked with the arena):
    // the runtime keeps its mappings and sector routes, which a process
    // alias relabels, and the replay built from them is cached there. A
    // broken contract fails here, not at the first evaluation.
    const engine::LcTopologyReplayContract lc = CORVESTA_TRY(engine::read_lc_topology_replay_contract(
        m.compiled.lc_topology_replay ? &*m.compiled.lc_topology_replay : nullptr));
    const bool lc_enabled = m.compiled.lc_topology_replay && m.compiled.lc_topology_replay->enabled;
    engine::install_lc_topology_replay_contract(root, lc, lc_enabled);
    if (lc_enabled) {
        physics::ProcessPhysics own = physics;
        if (m.physics_reduction) own.reduction = *m.physics_reduction;
        const physics::ResolvedPhysics resolved = CORVESTA_TRY(physics::resolve_physics(std::move(own)));
        const physics::LcMaterializedSectorMap sectors = CORVESTA_TRY(
            physics::lc_topology_replay_coherent_groups(lc.materialized_sectors, resolved, node.lc_groups));
        const physics::LcTopologyReplay replay =
            CORVESTA_TRY(physics::build_lc_topology_replay(resolved, root.lc_topology_replay().public_label_mappings,
                                                           root.lc_topology_replay().sector_routes, sectors));
        const auto [extent, targets] = CORVESTA_TRY(check_lc_replay_source_groups(replay, resolved));
        if (bound.enabled)
            bound = {true, std::max(bound.source_extent, extent), std::max(bound.target_components, targets)};
    }
    return {};
}

// One compiled runtime of the tree, with its nested helicity-sum and
// colour-selector executions built the same way; a nested runtime keeps its
// manifest's reduction as the override its physics is resolved with.
Result<std::pair<engine::NativeRuntime, LaneNode>> load_node(
    const manifest_records::ExecutionManifest& m, const evaluator::NativeLibraryLoader& libraries,
    const evaluator::ApplicationPayloadLoader& payloads, const physics::ProcessPhysics& physics,
    const std::function<Result<FftPayload>(const manifest_records::ExecutionManifest&)>& fft,
    ReplayFootprintBound bound) {
    LaneNode node;
    node.arena = CORVESTA_TRY(load_compiled_direct_arena(m, libraries, payloads, std::nullopt, CORVESTA_TRY(fft(m))));
    node.helicity = CORVESTA_TRY(load_helicity_lane(m, node.arena, physics.helicities));
    const CompiledDirectArena& arena = node.arena;
    for (const auto& g : arena.reducer.coherent_groups)
        node.lc_groups.push_back({{g.sectors.begin(), g.sectors.end()}, g.id, g.helicity_weight, g.all_sector_weight});
    const auto& plan = m.runtime_schema;
    engine::NativeRuntime root;
    engine::NativeRuntimeWriter writer(root);
    writer.lane() = engine::ExecutionLane::Compiled;
    writer.color_accuracy() = physics.color_accuracy;
    writer.external_leg_count() = plan.external_particles.size();
    writer.external_pdgs() = m.external_pdg_order;
    writer.identity().representative_process = m.process;
    writer.counts().amplitude_output_count = arena.amplitude_components;
    writer.counts().stage_count = plan.stages.size() + 1;
    writer.model().values = arena.inputs.model_parameter_values;
    writer.reduction_override() = m.physics_reduction;
    // A runtime with a compiled Direct-Arena engine counts as running JIT
    // applications: its per-point selectors group points by the SIMD width.
    evaluator::CompiledRuntimeTreeView view;
    view.engine = direct_arena_engine_figures(arena);
    writer.dispatch().carries_jit_kernel = evaluator::runtime_uses_jit_applications(view);
    CORVESTA_TRY(load_compiled_model_parameters(writer.model(), m, libraries, payloads));
    CORVESTA_TRY(load_compiled_normalization(writer.normalization(), m, arena));
    CORVESTA_TRY(install_compiled_lc_replay(root, node, m, physics, bound));
    // The reduction must fit its resolved shape and the widest routed
    // replay that may reduce into this arena; an overflow is refused at
    // load rather than at the first routed evaluation.
    const auto footprint = checked_mul<std::uint64_t>(physics.helicities.size(), physics.color_components.size());
    if (!footprint) return fail_integrity("compiled Direct-Arena resolved footprint overflows");
    if (bound.enabled)
        CORVESTA_TRY(amplitude::amplitude_reduction_footprint(arena.reducer, *footprint, bound.source_extent,
                                                              bound.target_components));
    if (m.helicity_sum_execution) {
        auto [runtime, child] =
            CORVESTA_TRY(load_node(*m.helicity_sum_execution, libraries, payloads, physics, fft, bound));
        writer.nested().single = std::make_unique<engine::NativeRuntime>(std::move(runtime));
        node.helicity_sum = std::make_unique<LaneNode>(std::move(child));
    }
    for (std::uint64_t q = 0; q < m.helicity_selector_executions.size(); ++q) {
        const auto& selector = m.helicity_selector_executions[q];
        if (!selector.execution) return fail_internal("compiled helicity-selector execution is absent");
        auto [runtime, child] = CORVESTA_TRY(load_node(*selector.execution, libraries, payloads, physics, fft, bound));
        writer.nested().list.push_back(std::make_unique<engine::NativeRuntime>(std::move(runtime)));
        node.helicity_selectors.push_back(std::make_unique<LaneNode>(std::move(child)));
        node.nested_runtime_mode.push_back(selector.schedule_mode ==
                                           generic_plan::GenericHelicitySelectorScheduleMode::NestedRuntime);
        // The selector checks refuse a domain claimed twice before anything
        // is built; the insertion refuses it too, so a later execution can
        // never silently take or lose a domain.
        for (std::uint64_t d : selector.selector_domain_ids)
            if (!node.execution_by_domain.emplace(d, q).second)
                return fail_integrity(
                    fmt::format("compiled helicity-selector executions contain duplicate selector domain {}", d));
    }
    for (const auto& selector : m.color_selector_executions) {
        if (!selector.execution) return fail_internal("compiled color-selector execution is absent");
        auto [runtime, child] = CORVESTA_TRY(load_node(*selector.execution, libraries, payloads, physics, fft, bound));
        // The nesting checks refuse a repeated sector before anything is
        // built; the insertion refuses it too rather than replace a runtime.
        if (root.nested().map.contains(selector.materialized_sector_id) ||
            node.color_selectors.contains(selector.materialized_sector_id))
            return fail_integrity(
                fmt::format("compiled color-selector executions contain duplicate materialized sector {}",
                            selector.materialized_sector_id));
        writer.nested().map.emplace(selector.materialized_sector_id,
                                    std::make_unique<engine::NativeRuntime>(std::move(runtime)));
        node.color_selectors.emplace(selector.materialized_sector_id, std::make_unique<LaneNode>(std::move(child)));
    }
    return std::pair{std::move(root), std::move(node)};
}

}  // namespace

Result<std::pair<std::uint64_t, std::uint64_t>> check_lc_replay_source_groups(
    const physics::LcTopologyReplay& replay, const physics::ResolvedPhysics& resolved) {
    const physics::LcTopologyReplaySelection selection = CORVESTA_TRY(replay.select(resolved, {}));
    if (selection.groups.empty()) return fail_artifact("enabled LC topology replay has no authenticated source group");
    std::uint64_t extent = 0;
    for (const physics::LcReplaySelectionGroup& g : selection.groups) extent = std::max(extent, g.local_slot_count);
    const auto targets = checked_mul<std::uint64_t>(selection.helicity_indices.size(), selection.color_indices.size());
    if (!targets || *targets == 0)
        return fail_artifact("enabled LC topology replay has no authenticated target components");
    return std::pair{extent, *targets};
}

ClearedLcSector clear_lc_sector_parameter(engine::NativeRuntime& runtime) {
    const auto found = runtime.model().bindings.find(std::string(kLcSectorParameter));
    if (found == runtime.model().bindings.end()) return {};
    const std::uint64_t slot = found->second.real_slot;
    if (slot >= runtime.model().values.size()) return {};
    ClearedLcSector cleared{true, slot, runtime.model().values[slot]};
    engine::NativeRuntimeStateWriter(runtime).model_values()[slot] = -1.0;
    return cleared;
}

void restore_lc_sector_parameter(engine::NativeRuntime& runtime, const ClearedLcSector& cleared) {
    if (cleared.present && cleared.slot < runtime.model().values.size())
        engine::NativeRuntimeStateWriter(runtime).model_values()[cleared.slot] = cleared.previous;
}

Result<LoadedCompiledLane> load_compiled_lane(const artifact::LoadedArtifact& artifact,
                                              const artifact::ArtifactProcess& outer, std::string_view manifest_path,
                                              const physics::ProcessPhysics& physics,
                                              const CompiledManifestCheck& check_manifest,
                                              const CompiledFftPayloadRead& read_fft_payload) {
    const std::vector<std::uint8_t> bytes = CORVESTA_TRY(artifact::read_declared_payload(artifact, manifest_path));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto read = manifest_records::read_execution_manifest_document(text);
    if (!read) return fail(manifest_records::generic_dag_read_error(manifest_path, read.error().to_string()));
    const manifest_records::ExecutionManifest& m = *read;
    if (!artifact::declares_process(outer, m))
        return fail_integrity(
            fmt::format("execution manifest {} does not match outer process {}", manifest_path, outer.id));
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
    // Each execution of the tree reads the payload its own manifest names.
    const auto fft = [&](const manifest_records::ExecutionManifest& execution) -> Result<FftPayload> {
        if (!execution.color_contraction_payload || !read_fft_payload) return FftPayload();
        return read_fft_payload(execution.color_contraction_payload->path, context);
    };
    auto [root, node] = CORVESTA_TRY(load_node(m, libraries, payloads, physics, fft, ReplayFootprintBound{}));
    return LoadedCompiledLane{std::move(root), std::make_unique<CompiledLaneEntryPoints>(std::move(node)), m.key};
}

}  // namespace corvesta::evaluation
