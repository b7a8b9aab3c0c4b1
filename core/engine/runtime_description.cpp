/*
 * Turns a runtime into three JSON texts. The metadata text passes through a plain struct, filled
 * from the runtime's lane, identity and counts, and a record table that fixes the member names and
 * their order. The physics text is left to the physics writer once the runtime has yielded its
 * process physics, and the exact-state text is put together directly as a JSON object. Only the
 * record table outlives a call; everything else is rebuilt from the runtime.
 */
#include "core/engine/runtime_description.hpp"

#include "core/json/json.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/physics/physics_json.hpp"

namespace corvesta::engine {

// Lane-dependent figures are copied only for the lanes they apply to, so an unset optional means
// that the figure has no meaning for this runtime. abi_version and schema_version are not assigned
// here and keep the defaults of the struct.
RuntimeMetadata runtime_metadata(const NativeRuntime& rt) {
    RuntimeMetadata m;
    // The lane's numeric value is the index into the name table, so the enumerators and
    // kExecutionModeNames must stay in the same order; a new lane needs its name at the matching
    // position.
    m.execution_mode = std::string(kExecutionModeNames[static_cast<int>(rt.lane())]);
    // Without entry points there is nothing to ask, so a default-constructed LaneMetadata stands
    // in and the code below can read its fields without testing the pointer again.
    const LaneMetadata lane = rt.dispatch().entry_points ? rt.dispatch().entry_points->metadata() : LaneMetadata{};
    // Eager and recurrence lanes share the backend and tile size, while the workspace size below
    // is for the eager lane alone. A recurrence runtime can thus report a tile size while its
    // workspace bytes stay null.
    if (rt.lane() == ExecutionLane::Eager || rt.lane() == ExecutionLane::Recurrence) {
        m.prepared_backend = lane.prepared_backend;
        m.eager_effective_point_tile_size = lane.effective_point_tile_size;
    }
    if (rt.lane() == ExecutionLane::Eager) m.eager_workspace_bytes = lane.workspace_bytes;
    if (rt.lane() == ExecutionLane::OnTheFly) {
        m.on_the_fly_requested_query_construction_threads = lane.requested_query_construction_threads;
        m.on_the_fly_effective_query_construction_threads = lane.effective_query_construction_threads;
    }
    // The five capacities arrive as one optional group, so either all of them are filled or none.
    // The test is on the group's presence and not on the lane, which leaves it to the lane's own
    // metadata to decide.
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

// The metadata record, its members in the order it is written (found by
// argument-dependent lookup from json::Tag, here only).
const json::Record<RuntimeMetadata>& json_record(json::Tag<RuntimeMetadata>) {
    using M = RuntimeMetadata;
    // Built on the first call and shared afterwards, since a function-local static is initialised
    // once even when threads race. A field added to the struct reaches the JSON only when it also
    // gets an entry here, and moving an entry changes the order of the written text.
    static const json::Record<M> r(
        "RuntimeMetadata", {
                               json::required("abi_version", &M::abi_version),
                               json::required("schema_version", &M::schema_version),
                               json::required("execution_mode", &M::execution_mode),
                               json::required("prepared_backend", &M::prepared_backend),
                               json::required("eager_effective_point_tile_size", &M::eager_effective_point_tile_size),
                               json::required("eager_workspace_bytes", &M::eager_workspace_bytes),
                               json::required("on_the_fly_requested_query_construction_threads",
                                              &M::on_the_fly_requested_query_construction_threads),
                               json::required("on_the_fly_effective_query_construction_threads",
                                              &M::on_the_fly_effective_query_construction_threads),
                               json::required("compiled_direct_minimum_effective_tile_capacity",
                                              &M::compiled_direct_minimum_effective_tile_capacity),
                               json::required("compiled_direct_maximum_physical_scalar_values_per_point",
                                              &M::compiled_direct_maximum_physical_scalar_values_per_point),
                               json::required("compiled_direct_maximum_hot_scalar_values_per_point",
                                              &M::compiled_direct_maximum_hot_scalar_values_per_point),
                               json::required("compiled_direct_maximum_source_scalar_values_per_point",
                                              &M::compiled_direct_maximum_source_scalar_values_per_point),
                               json::required("compiled_direct_maximum_reduction_scalar_values_per_point",
                                              &M::compiled_direct_maximum_reduction_scalar_values_per_point),
                               json::required("process", &M::process),
                               json::required("process_key", &M::process_key),
                               json::required("representative_process", &M::representative_process),
                               json::required("representative_process_key", &M::representative_process_key),
                               json::required("external_permutation", &M::external_permutation),
                               json::required("permutation_alias_of", &M::permutation_alias_of),
                               json::required("final_state_permutation_alias_of", &M::final_state_permutation_alias_of),
                               json::required("color_accuracy", &M::color_accuracy),
                               json::required("external_pdg_order", &M::external_pdg_order),
                               json::required("external_count", &M::external_count),
                               json::required("current_count", &M::current_count),
                               json::required("source_count", &M::source_count),
                               json::required("interaction_count", &M::interaction_count),
                               json::required("stage_count", &M::stage_count),
                               json::required("amplitude_output_count", &M::amplitude_output_count),
                           });
    return r;
}

// The struct becomes a JSON value through the record table above and then text; a failure to write
// the text is passed on to the caller.
Result<std::string> metadata_json(const NativeRuntime& runtime) {
    return json::to_json(json::to_value(runtime_metadata(runtime)));
}

Result<std::string> physics_json(NativeRuntime& runtime) {
    // An error from the runtime returns here, so the dereference below sees only a successful
    // result.
    const auto physics = CORVESTA_TRY(runtime.process_physics());
    return physics::write_process_physics_json(*physics);
}

// The keys are inserted in alphabetical order, so the text comes out the same whether the object
// keeps insertion order or sorts its keys. Keep that order when adding a key, because callers may
// compare these texts.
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
