#include "core/engine/runtime_description.hpp"

#include "core/json/json.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/physics/physics_json.hpp"

namespace corvesta::engine {

RuntimeMetadata runtime_metadata(const NativeRuntime& rt) {
    RuntimeMetadata m;
    m.execution_mode = std::string(kExecutionModeNames[static_cast<int>(rt.lane())]);
    const LaneMetadata lane = rt.dispatch().entry_points ? rt.dispatch().entry_points->metadata() : LaneMetadata{};
    if (rt.lane() == ExecutionLane::Eager || rt.lane() == ExecutionLane::Recurrence) {
        m.prepared_backend = lane.prepared_backend;
        m.eager_effective_point_tile_size = lane.effective_point_tile_size;
    }
    if (rt.lane() == ExecutionLane::Eager) m.eager_workspace_bytes = lane.workspace_bytes;
    if (rt.lane() == ExecutionLane::OnTheFly) {
        m.on_the_fly_requested_query_construction_threads = lane.requested_query_construction_threads;
        m.on_the_fly_effective_query_construction_threads = lane.effective_query_construction_threads;
    }
    if (const auto& c = lane.compiled_direct_capacities) {
        m.compiled_direct_minimum_effective_tile_capacity = c->minimum_effective_tile_capacity;
        m.compiled_direct_maximum_physical_scalar_values_per_point = c->maximum_physical_scalar_values_per_point;
        m.compiled_direct_maximum_hot_scalar_values_per_point = c->maximum_hot_scalar_values_per_point;
        m.compiled_direct_maximum_source_scalar_values_per_point = c->maximum_source_scalar_values_per_point;
        m.compiled_direct_maximum_reduction_scalar_values_per_point = c->maximum_reduction_scalar_values_per_point;
    }
    m.process = rt.identity().process;
    m.process_key = rt.identity().process_key;
    m.representative_process = rt.identity().representative_process;
    m.representative_process_key = rt.identity().representative_process_key;
    m.external_permutation = rt.identity().external_permutation;
    m.permutation_alias_of = rt.identity().permutation_alias_of;
    m.final_state_permutation_alias_of = rt.identity().final_state_permutation_alias_of;
    m.color_accuracy = std::string(physics::spelling(rt.color_accuracy()));
    m.external_pdg_order = rt.external_pdgs();
    m.external_count = rt.external_leg_count();
    m.current_count = rt.counts().current_count;
    m.source_count = rt.counts().source_count;
    m.interaction_count = rt.counts().interaction_count;
    m.stage_count = rt.counts().stage_count;
    m.amplitude_output_count = rt.counts().amplitude_output_count;
    return m;
}

Result<std::string> metadata_json(const NativeRuntime& runtime) {
    const RuntimeMetadata m = runtime_metadata(runtime);
    json::Object o;
    o.push_back("abi_version", m.abi_version);
    o.push_back("schema_version", m.schema_version);
    o.push_back("execution_mode", m.execution_mode);
    o.push_back("prepared_backend", json::to_value(m.prepared_backend));
    o.push_back("eager_effective_point_tile_size", json::to_value(m.eager_effective_point_tile_size));
    o.push_back("eager_workspace_bytes", json::to_value(m.eager_workspace_bytes));
    o.push_back("on_the_fly_requested_query_construction_threads",
                json::to_value(m.on_the_fly_requested_query_construction_threads));
    o.push_back("on_the_fly_effective_query_construction_threads",
                json::to_value(m.on_the_fly_effective_query_construction_threads));
    o.push_back("compiled_direct_minimum_effective_tile_capacity",
                json::to_value(m.compiled_direct_minimum_effective_tile_capacity));
    o.push_back("compiled_direct_maximum_physical_scalar_values_per_point",
                json::to_value(m.compiled_direct_maximum_physical_scalar_values_per_point));
    o.push_back("compiled_direct_maximum_hot_scalar_values_per_point",
                json::to_value(m.compiled_direct_maximum_hot_scalar_values_per_point));
    o.push_back("compiled_direct_maximum_source_scalar_values_per_point",
                json::to_value(m.compiled_direct_maximum_source_scalar_values_per_point));
    o.push_back("compiled_direct_maximum_reduction_scalar_values_per_point",
                json::to_value(m.compiled_direct_maximum_reduction_scalar_values_per_point));
    o.push_back("process", m.process);
    o.push_back("process_key", m.process_key);
    o.push_back("representative_process", m.representative_process);
    o.push_back("representative_process_key", m.representative_process_key);
    o.push_back("external_permutation", json::to_value(m.external_permutation));
    o.push_back("permutation_alias_of", json::to_value(m.permutation_alias_of));
    o.push_back("final_state_permutation_alias_of", json::to_value(m.final_state_permutation_alias_of));
    o.push_back("color_accuracy", m.color_accuracy);
    o.push_back("external_pdg_order", json::to_value(m.external_pdg_order));
    o.push_back("external_count", m.external_count);
    o.push_back("current_count", m.current_count);
    o.push_back("source_count", m.source_count);
    o.push_back("interaction_count", m.interaction_count);
    o.push_back("stage_count", m.stage_count);
    o.push_back("amplitude_output_count", m.amplitude_output_count);
    return json::to_json(json::Value(std::move(o)));
}

Result<std::string> physics_json(NativeRuntime& runtime) {
    const auto physics = CORVESTA_TRY(runtime.process_physics());
    return physics::write_process_physics_json(*physics);
}

Result<std::string> exact_runtime_state_json(const NativeRuntime& runtime) {
    json::Object o;
    o.insert_or_assign("external_permutation", json::to_value(runtime.identity().external_permutation));
    o.insert_or_assign("model_parameter_values", json::to_value(runtime.model().values));
    o.insert_or_assign("normalization_factor", runtime.normalization().factor);
    o.insert_or_assign("representative_process_id", runtime.identity().representative_process_id);
    o.insert_or_assign("representative_process_key", runtime.identity().representative_process_key);
    return json::to_json(json::Value(std::move(o)));
}

}  // namespace corvesta::engine
