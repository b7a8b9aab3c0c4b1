#include "core/engine/on_the_fly_load/on_the_fly_descriptions.hpp"

#include <limits>

#include "core/engine/on_the_fly_load/on_the_fly_runtime.hpp"
#include "core/json/json.hpp"
#include "core/recurrence/on_the_fly/public_query.hpp"

namespace corvesta::on_the_fly_lane {
namespace {

json::Value text(std::string_view s) { return json::Value(std::string(s)); }
json::Value number(std::uint64_t n) { return json::to_value(n); }

json::Value texts(const std::vector<std::string>& list) {
    json::Array array;
    for (const std::string& s : list) array.push_back(text(s));
    return json::Value(std::move(array));
}

json::Value numbers(const std::vector<std::uint64_t>& list) {
    json::Array array;
    for (const std::uint64_t n : list) array.push_back(number(n));
    return json::Value(std::move(array));
}

}  // namespace

Result<std::optional<std::string>> on_the_fly_benchmark_context_json(
    const engine::NativeRuntime& runtime, const std::optional<std::vector<std::string>>& color_flow_ids) {
    const OnTheFlyLoadedLane* lane = on_the_fly_lane_of(runtime);
    if (lane == nullptr) return std::optional<std::string>();
    json::Object o;
    o.insert_or_assign("color_accuracy", text(physics::spelling(runtime.color_accuracy)));
    o.insert_or_assign("color_count", number(lane->contracted_color ? 1 : lane->lc_binding.unfolded_color_count));
    o.insert_or_assign("helicity_count", number(lane->lc_binding.public_helicity_count));
    o.insert_or_assign("process_expression", text(runtime.process));
    o.insert_or_assign("process_id", text(runtime.process_key));
    o.insert_or_assign("selected_color_ids", texts(color_flow_ids.value_or(std::vector<std::string>{})));
    return std::optional<std::string>(json::to_json(json::Value(std::move(o))));
}

Result<std::optional<std::string>> on_the_fly_selector_ordinals_json(
    const engine::NativeRuntime& runtime, const std::optional<std::vector<std::string>>& helicity_ids,
    const std::optional<std::vector<std::string>>& color_flow_ids) {
    const OnTheFlyLoadedLane* lane = on_the_fly_lane_of(runtime);
    if (lane == nullptr) return std::optional<std::string>();
    const on_the_fly::OnTheFlySelectorContext context{&lane->lc_binding, &lane->seed};
    json::Object o;
    if (color_flow_ids) {
        std::vector<std::uint64_t> ordinals;
        for (const std::string& id : *color_flow_ids)
            ordinals.push_back(CORVESTA_TRY(on_the_fly::on_the_fly_color_ordinal(context, id)));
        o.insert_or_assign("color_ordinals", numbers(ordinals));
    } else {
        o.insert_or_assign("color_ordinals", json::Value());
    }
    if (helicity_ids) {
        std::vector<std::uint64_t> ordinals;
        for (const std::string& id : *helicity_ids)
            ordinals.push_back(CORVESTA_TRY(on_the_fly::on_the_fly_helicity_ordinal(context, id)));
        o.insert_or_assign("helicity_ordinals", numbers(ordinals));
    } else {
        o.insert_or_assign("helicity_ordinals", json::Value());
    }
    return std::optional<std::string>(json::to_json(json::Value(std::move(o))));
}

Result<std::optional<std::string>> on_the_fly_runtime_state_census_json(const engine::NativeRuntime& runtime) {
    const OnTheFlyLoadedLane* lane = on_the_fly_lane_of(runtime);
    if (lane == nullptr) return std::optional<std::string>();
    const std::size_t bindings = lane->lane.executors ? lane->lane.executors->semantic_bindings.size() : 0;
    if (bindings > std::numeric_limits<std::uint32_t>::max())
        return fail(CorvestaError::integrity("on-the-fly semantic executor binding count exceeds u32"));
    const OnTheFlyFamilyCounts families = count_on_the_fly_families(lane->lane.lc);
    json::Object o;
    if (families.active_census) {
        const on_the_fly::QueryFamilyCensus& c = *families.active_census;
        json::Object u;
        u.insert_or_assign("basis", text("shared-query-family-union-v1"));
        u.insert_or_assign("query_count", number(c.query_count));
        u.insert_or_assign("scope", text("active-family-union"));
        u.insert_or_assign("union_amplitude_destination_count", number(c.union_amplitude_destination_count));
        u.insert_or_assign("union_closure_executor_call_groups", number(c.union_closure_executor_call_groups));
        u.insert_or_assign("union_closure_rows", number(c.union_closure_rows));
        u.insert_or_assign("union_contribution_executor_call_groups", number(c.union_contribution_executor_call_groups));
        u.insert_or_assign("union_contribution_rows", number(c.union_contribution_rows));
        u.insert_or_assign("union_finalization_executor_call_groups", number(c.union_finalization_executor_call_groups));
        u.insert_or_assign("union_finalization_rows", number(c.union_finalization_rows));
        u.insert_or_assign("union_source_executor_call_groups", number(c.union_source_executor_call_groups));
        u.insert_or_assign("union_source_rows", number(c.union_source_rows));
        u.insert_or_assign("union_unique_current_component_count", number(c.union_unique_current_component_count));
        u.insert_or_assign("union_unique_current_count", number(c.union_unique_current_count));
        o.insert_or_assign("active_family_union_census", json::Value(std::move(u)));
    } else {
        o.insert_or_assign("active_family_union_census", json::Value());
    }
    o.insert_or_assign("family_cache_limit", number(1));
    o.insert_or_assign("family_cache_policy", text("last-family-only"));
    o.insert_or_assign("kind", text(kRuntimeStateCensusKind));
    o.insert_or_assign("pending_family_count", number(families.pending_families));
    o.insert_or_assign("process_id", text(runtime.process_key));
    o.insert_or_assign("process_preparation_count", number(lane->lane.process_preparation_count));
    o.insert_or_assign("retained_amplitude_destination_count", number(families.retained_amplitude_destinations));
    o.insert_or_assign("retained_embedded_lookup_key_count", number(0));
    o.insert_or_assign("retained_executor_handle_count", number(families.retained_executor_handles));
    o.insert_or_assign("retained_family_count", number(families.retained_families));
    o.insert_or_assign("retained_query_local_trace_count", number(0));
    o.insert_or_assign("retained_request_count", number(families.retained_requests));
    o.insert_or_assign("retained_selection_count", number(0));
    o.insert_or_assign("semantic_executor_binding_count", number(bindings));
    return std::optional<std::string>(json::to_json(json::Value(std::move(o))));
}

}  // namespace corvesta::on_the_fly_lane
