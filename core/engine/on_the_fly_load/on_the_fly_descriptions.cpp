/*
 * Builds three JSON descriptions from state the runtime already holds. Each entry point looks up
 * the on-the-fly lane, resolves the ids it was given, fills a JSON object and passes it to one
 * shared writer. The state census has two sources, the family counts of an on-the-fly lane and the
 * one family of a persisted helicity companion; both are reduced to the same count structs before
 * a single function writes them, so their key sets agree. Failures travel as Result errors, except
 * that a persisted family that cannot be counted gives a null union census.
 */
#include "core/engine/on_the_fly_load/on_the_fly_descriptions.hpp"

#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/engine/on_the_fly_load/on_the_fly_runtime.hpp"
#include "core/engine/recurrence_lane/recurrence_lane_entry_points.hpp"
#include "core/foundations/checked.hpp"
#include "core/json/json.hpp"
#include "core/recurrence/on_the_fly/fallible_reserve.hpp"
#include "core/recurrence/on_the_fly/public_query.hpp"

namespace corvesta::on_the_fly_load {

using on_the_fly_lane::OnTheFlyFamilyCounts;
using on_the_fly_lane::count_on_the_fly_families;
using on_the_fly_lane::public_lc_color_label;
namespace {

// The characters are copied into a string of the value's own, so the JSON tree does not depend on
// the storage behind the view.
json::Value text(std::string_view s) { return json::Value(std::string(s)); }
json::Value number(std::uint64_t n) { return json::to_value(n); }

// Order and duplicates are kept, and an empty list becomes an empty array, not null.
json::Value texts(const std::vector<std::string>& list) {
    json::Array array;
    for (const std::string& s : list) array.push_back(text(s));
    return json::Value(std::move(array));
}

// An empty list becomes an empty array; the selector ordinals rely on this to tell "no ids asked
// for" (null) from "an empty list of ids".
json::Value numbers(const std::vector<std::uint64_t>& list) {
    json::Array array;
    for (const std::uint64_t n : list) array.push_back(number(n));
    return json::Value(std::move(array));
}

// The text of a description; a writer that runs out of memory is an error
// of the description, never an exception out of the runtime.
Result<std::optional<std::string>> write_description(json::Object object, std::string_view what) {
    try {
        // Success is an engaged optional, which sets a written description apart from the empty
        // optional the entry points return for a runtime they do not describe.
        return std::optional<std::string>(json::to_json(json::Value(std::move(object))));
    } catch (const std::exception& e) {
        // The caller's phrase completes the message, as in "could not serialize on-the-fly
        // selector ordinals: ...".
        return fail_serialization(fmt::format("could not serialize on-the-fly {}: {}", what, e.what()));
    }
}

// The result is a view into the argument and must not outlive it. For " 12\n" the first kept
// position is 1 and the last is 2, so the length is 2 - 1 + 1 = 2 and the view reads "12".
std::string_view trim_white_space(std::string_view text) {
    constexpr std::string_view kWhite = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(kWhite);
    // Empty or all-blank text has no first position; substr would throw when started at npos.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

// A one-based colour-flow ordinal: an unsigned decimal (an optional "+",
// digits only, within 64 bits) written exactly as its own rendering, so
// "02" and "+2" stay colour ids.
std::optional<std::uint64_t> one_based_color_flow_ordinal(std::string_view id) {
    std::string_view digits = id;
    // from_chars does not accept a plus sign, so it is taken off before parsing; the comparison
    // with the original text below still sees it.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // A minus sign, a letter, a blank or a lone "+" ends here, so from_chars is given digits only.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A value above 18446744073709551615 sets the error code, and the text is then handled as a
    // colour id, not as an ordinal out of range.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // "007" parses to 7, renders as "7" and so is no ordinal. "0" does render as itself and is
    // returned as 0, which leaves the range check to the caller.
    if (fmt::to_string(n) != trim_white_space(id)) return std::nullopt;
    return n;
}

// Gives one entry per requested id, in request order and with duplicates kept; the first id that
// fails ends the call. A contracted lane is refused before the ids are looked at, so even an empty
// list is an error there.
Result<std::vector<std::string>> benchmark_color_ids(const OnTheFlyLoadedLane& lane,
                                                     const std::vector<std::string>& ids) {
    if (lane.contracted_color)
        return fail_selector("on-the-fly contracted color does not expose benchmark color selectors");
    std::vector<std::string> selected;
    // The list gets its full size up front, so a refused allocation becomes an InvalidArgument
    // error here and the push_back calls below do not have to grow it.
    CORVESTA_TRY(on_the_fly::reserve_fallibly(selected, ids.size(), [](std::string_view e) {
        return CorvestaError::invalid_argument(fmt::format("on-the-fly benchmark selector allocation failed: {}", e));
    }));
    const on_the_fly::LcSelectorDomain& domain = lane.lc_binding;
    for (const std::string& id : ids) {
        if (const std::optional<std::uint64_t> n = one_based_color_flow_ordinal(id)) {
            // Text that reads as an ordinal is settled here and is not tried as a colour id. With
            // 6 unfolded flows "1" to "6" are accepted, while "0" and "7" are Selector errors.
            if (*n == 0 || *n > domain.unfolded_color_count)
                return fail_selector(
                    fmt::format("color-flow ordinal {} is out of range; choose 1..{} or a stable color component ID",
                                id, domain.unfolded_color_count));
            // The label lookup counts flows from zero, so ordinal 6 asks for flow 5; the check
            // above keeps the subtraction from wrapping at 0.
            selected.push_back(CORVESTA_TRY(public_lc_color_label(domain, std::nullopt, *n - 1)));
        } else {
            // Only the success of the lookup matters: what it resolves to is dropped, and the id
            // goes out in the caller's own spelling.
            CORVESTA_TRY(on_the_fly::resolve_lc_color_ids(domain, id));
            selected.push_back(id);
        }
    }
    return selected;
}

// The twelve counts of a union census object.
struct UnionCensusCounts {
    // The on-the-fly census fills this struct by position, so the order of the fields matters: in
    // each pair the rows come before the calls. Swapping two of them would still compile and would
    // exchange the reported numbers.
    std::uint64_t query_count = 0;
    std::uint64_t amplitude_destinations = 0;
    std::uint64_t unique_currents = 0;
    std::uint64_t unique_current_components = 0;
    std::uint64_t source_rows = 0;
    std::uint64_t source_calls = 0;
    std::uint64_t contribution_rows = 0;
    std::uint64_t contribution_calls = 0;
    std::uint64_t finalization_rows = 0;
    std::uint64_t finalization_calls = 0;
    std::uint64_t closure_rows = 0;
    std::uint64_t closure_calls = 0;
};

// The counts pass through unchanged; those held as calls are written under the
// "executor_call_groups" names. The keys are inserted in ascending order, and a new one belongs at
// its sorted place.
json::Value union_census_object(const UnionCensusCounts& c) {
    json::Object u;
    u.insert_or_assign("basis", text("shared-query-family-union-v1"));
    u.insert_or_assign("query_count", number(c.query_count));
    u.insert_or_assign("scope", text("active-family-union"));
    u.insert_or_assign("union_amplitude_destination_count", number(c.amplitude_destinations));
    u.insert_or_assign("union_closure_executor_call_groups", number(c.closure_calls));
    u.insert_or_assign("union_closure_rows", number(c.closure_rows));
    u.insert_or_assign("union_contribution_executor_call_groups", number(c.contribution_calls));
    u.insert_or_assign("union_contribution_rows", number(c.contribution_rows));
    u.insert_or_assign("union_finalization_executor_call_groups", number(c.finalization_calls));
    u.insert_or_assign("union_finalization_rows", number(c.finalization_rows));
    u.insert_or_assign("union_source_executor_call_groups", number(c.source_calls));
    u.insert_or_assign("union_source_rows", number(c.source_rows));
    u.insert_or_assign("union_unique_current_component_count", number(c.unique_current_components));
    u.insert_or_assign("union_unique_current_count", number(c.unique_currents));
    return json::Value(std::move(u));
}

// What the census object says of a lane, beside its union census.
struct CensusCounts {
    // This struct is filled by position too, so a new field needs its value at the same place in
    // the on-the-fly census. The zero defaults are what a persisted companion reports before it
    // has a family.
    std::uint64_t pending_families = 0;
    std::uint64_t process_preparations = 0;
    std::uint64_t retained_amplitude_destinations = 0;
    std::uint64_t retained_executor_handles = 0;
    std::uint64_t retained_families = 0;
    std::uint64_t retained_requests = 0;
    std::uint64_t retained_selections = 0;
    std::uint64_t semantic_executor_bindings = 0;
};

// Both kinds of lane end here. A missing union census is written as null and its key stays, so a
// reader finds the same keys whatever the lane holds.
Result<std::optional<std::string>> write_census(const engine::NativeRuntime& runtime, const CensusCounts& n,
                                                const std::optional<UnionCensusCounts>& active) {
    json::Object o;
    o.insert_or_assign("active_family_union_census", active ? union_census_object(*active) : json::Value());
    // The cache limit and policy are constants written here, not values read from the runtime; a
    // change to how many families a lane keeps has to be carried over by hand.
    o.insert_or_assign("family_cache_limit", number(1));
    o.insert_or_assign("family_cache_policy", text("last-family-only"));
    o.insert_or_assign("kind", text(kRuntimeStateCensusKind));
    o.insert_or_assign("pending_family_count", number(n.pending_families));
    o.insert_or_assign("process_id", text(runtime.identity().process_key));
    o.insert_or_assign("process_preparation_count", number(n.process_preparations));
    o.insert_or_assign("retained_amplitude_destination_count", number(n.retained_amplitude_destinations));
    // This count and the query-local trace count below are written as literal zeros for both kinds
    // of lane.
    o.insert_or_assign("retained_embedded_lookup_key_count", number(0));
    o.insert_or_assign("retained_executor_handle_count", number(n.retained_executor_handles));
    o.insert_or_assign("retained_family_count", number(n.retained_families));
    o.insert_or_assign("retained_query_local_trace_count", number(0));
    o.insert_or_assign("retained_request_count", number(n.retained_requests));
    o.insert_or_assign("retained_selection_count", number(n.retained_selections));
    o.insert_or_assign("semantic_executor_binding_count", number(n.semantic_executor_bindings));
    return write_description(std::move(o), "runtime state census");
}

// Adds in 64 bits with an overflow check and then requires the sum to fit 32 bits. A total of
// 4294967295 plus 1 fails, and the total keeps its old value because it is assigned only after the
// check.
Status add_within_u32(std::uint64_t& total, std::uint64_t amount, std::string_view what) {
    const auto next = checked_add(total, amount).and_then(narrow_u32);
    if (!next) return fail_internal(fmt::format("on-the-fly recurrence: persisted helicity {} exceeds u32", what));
    total = *next;
    return {};
}

// The persisted family's census and the distinct executors its row groups
// reference.  The family keeps no query list: its queries are the
// amplitude rows of its workspace, one per destination of the companion's
// all-flow-union plan, which every family fills for its helicity.  Its
// sources are filled by one call of the companion's source dispatcher, so
// they reference no executor of the family's own.
struct PersistedCensus {
    UnionCensusCounts counts;
    // Distinct executors, not row groups: two groups that share an executor count once.
    std::uint64_t executors = 0;
};

// Walks the row groups once, adding one call and the group's rows to the counts of its role. Two
// contribution groups of 5 and 2 rows that both use executor 3 give 2 contribution calls, 7
// contribution rows and 1 executor. Any failure discards the whole census, so no partial counts
// reach the caller.
Result<PersistedCensus> persisted_family_census(const recurrence_lane::PersistedHelicityLane& persisted,
                                                const on_the_fly::PersistedActiveFamily& family) {
    PersistedCensus census;
    UnionCensusCounts& c = census.counts;
    c.query_count = family.workspace.shape().amplitude_count;
    c.amplitude_destinations = c.query_count;
    if (!fits_u32(family.active_currents.size()))
        return fail_internal("on-the-fly recurrence: persisted helicity unique currents exceeds u32");
    c.unique_currents = family.active_currents.size();
    c.unique_current_components = family.active_component_count;
    c.source_rows = family.source_selection_count;
    c.source_calls = 1;
    std::set<std::uint32_t> executors;
    for (const on_the_fly::PersistedFamilyGroup& g : family.groups) {
        // A group marked as having no executor still adds its call and rows below, but names
        // nothing for the distinct count.
        if (g.executor != kSplitGroupNoExecutor) {
            // The range test must come first, since the second test indexes the list; an empty
            // slot within range is refused as well.
            if (g.executor >= persisted.executors.executors.size() || !persisted.executors.executors[g.executor])
                return fail_internal("on-the-fly recurrence: persisted helicity executor is absent");
            executors.insert(g.executor);
        }
        if (!fits_u32(g.rows.size()))
            return fail_internal("on-the-fly recurrence: persisted helicity row count exceeds u32");
        const std::uint64_t rows = g.rows.size();
        // The call count rises by one per group however many rows the group has.
        switch (g.role) {
            case DirectExecutorRole::Contribution:
                CORVESTA_TRY(add_within_u32(c.contribution_calls, 1, "contribution calls"));
                CORVESTA_TRY(add_within_u32(c.contribution_rows, rows, "contribution rows"));
                break;
            case DirectExecutorRole::Finalization:
                CORVESTA_TRY(add_within_u32(c.finalization_calls, 1, "finalization calls"));
                CORVESTA_TRY(add_within_u32(c.finalization_rows, rows, "finalization rows"));
                break;
            case DirectExecutorRole::Closure:
                CORVESTA_TRY(add_within_u32(c.closure_calls, 1, "closure calls"));
                CORVESTA_TRY(add_within_u32(c.closure_rows, rows, "closure rows"));
                break;
            // A group of another role is an error, so the totals cannot silently leave out part of
            // the family.
            default: return fail_internal("on-the-fly recurrence: persisted helicity row group has no census role");
        }
    }
    census.executors = executors.size();
    return census;
}

// A recurrence lane with a persisted helicity companion: the one family
// it keeps, or nothing retained before its first single-helicity call.
Result<std::optional<std::string>> persisted_helicity_census_json(
    const engine::NativeRuntime& runtime, const recurrence_lane::PersistedHelicityLane& persisted) {
    const std::optional<on_the_fly::PersistedActiveFamily>& family = persisted.state.family();
    CensusCounts n;
    std::optional<UnionCensusCounts> active;
    if (family) {
        // These four are set before the family is counted, so they stay 1 even if counting fails;
        // requests, amplitude destinations and executor bindings then stay 0 beside the null
        // census.
        n.process_preparations = n.retained_families = n.retained_selections = n.retained_executor_handles = 1;
        // A census that cannot be computed is reported as absent, not as
        // an error of the description.
        if (Result<PersistedCensus> census = persisted_family_census(persisted, *family)) {
            n.retained_requests = n.retained_amplitude_destinations = census->counts.query_count;
            n.semantic_executor_bindings = census->executors;
            active = census->counts;
        }
    }
    return write_census(runtime, n, active);
}

}  // namespace

Result<std::optional<std::string>> on_the_fly_benchmark_context_json(
    const engine::NativeRuntime& runtime, const std::optional<std::vector<std::string>>& color_flow_ids) {
    const OnTheFlyLoadedLane* lane = on_the_fly_lane_of(runtime);
    // An empty optional is a success and tells the caller that this runtime has no such
    // description.
    if (lane == nullptr) return std::optional<std::string>();
    std::vector<std::string> selected;
    // Without requested ids the list stays empty and is written as an empty array. Ids are
    // resolved before the object is built, so a bad one returns its error with nothing written.
    if (color_flow_ids) selected = CORVESTA_TRY(benchmark_color_ids(*lane, *color_flow_ids));
    json::Object o;
    o.insert_or_assign("color_accuracy", text(physics::spelling(runtime.color_accuracy())));
    // Contracted colour counts as a single colour, whatever the number of unfolded flows in the
    // binding.
    o.insert_or_assign("color_count", number(lane->contracted_color ? 1 : lane->lc_binding.unfolded_color_count));
    o.insert_or_assign("helicity_count", number(lane->lc_binding.public_helicity_count));
    o.insert_or_assign("process_expression", text(runtime.identity().process));
    o.insert_or_assign("process_id", text(runtime.identity().process_key));
    o.insert_or_assign("selected_color_ids", texts(selected));
    return write_description(std::move(o), "benchmark context");
}

Result<std::optional<std::string>> on_the_fly_selector_ordinals_json(
    const engine::NativeRuntime& runtime, const std::optional<std::vector<std::string>>& helicity_ids,
    const std::optional<std::vector<std::string>>& color_flow_ids) {
    const OnTheFlyLoadedLane* lane = on_the_fly_lane_of(runtime);
    if (lane == nullptr) return std::optional<std::string>();
    if (color_flow_ids && lane->contracted_color)
        return fail_selector("on-the-fly contracted color does not expose color selector ordinals");
    // The context only points into the lane, which the runtime keeps for the duration of this
    // call.
    const on_the_fly::OnTheFlySelectorContext context{&lane->lc_binding, &lane->seed};
    // Each id alone, in the given order: the first unknown one is the error.
    const auto ordinals_of = [&](const std::optional<std::vector<std::string>>& ids,
                                 auto ordinal) -> Result<json::Value> {
        // A list that was not given becomes null, while an empty list goes on and becomes an empty
        // array.
        if (!ids) return json::Value();
        std::vector<std::uint64_t> ordinals;
        ordinals.reserve(ids->size());
        // A failed lookup leaves the lambda with its error, and the outer CORVESTA_TRY passes it
        // on, so no partial list is written.
        for (const std::string& id : *ids) ordinals.push_back(CORVESTA_TRY(ordinal(context, id)));
        return numbers(ordinals);
    };
    json::Object o;
    // Helicities are resolved first although the colour key is written first: if both lists hold
    // an unknown id, the helicity error is the one reported.
    json::Value helicities = CORVESTA_TRY(ordinals_of(helicity_ids, on_the_fly::on_the_fly_helicity_ordinal));
    json::Value colors = CORVESTA_TRY(ordinals_of(color_flow_ids, on_the_fly::on_the_fly_color_ordinal));
    o.insert_or_assign("color_ordinals", std::move(colors));
    o.insert_or_assign("helicity_ordinals", std::move(helicities));
    return write_description(std::move(o), "selector ordinals");
}

Result<std::optional<std::string>> on_the_fly_runtime_state_census_json(const engine::NativeRuntime& runtime) {
    const OnTheFlyLoadedLane* lane = on_the_fly_lane_of(runtime);
    if (lane == nullptr) {
        // The recurrence state is asked for only when the runtime says it runs that lane; any
        // other runtime takes the null path and gets no description.
        const recurrence_lane::RecurrenceLaneState* recurrence = runtime.lane() == engine::ExecutionLane::Recurrence
                                                                     ? recurrence_lane::recurrence_lane_state(runtime)
                                                                     : nullptr;
        if (recurrence == nullptr || !recurrence->persisted) return std::optional<std::string>();
        return persisted_helicity_census_json(runtime, *recurrence->persisted);
    }
    // A lane without an executor pool reports 0 bindings.
    const std::size_t bindings = lane->lane.executors ? lane->lane.executors->semantic_bindings.size() : 0;
    if (!fits_u32(bindings)) return fail_integrity("on-the-fly semantic executor binding count exceeds u32");
    const OnTheFlyFamilyCounts families = count_on_the_fly_families(lane->lane.lc);
    std::optional<UnionCensusCounts> active;
    if (families.active_census) {
        const on_the_fly::QueryFamilyCensus& c = *families.active_census;
        // The initialiser goes by position and must follow the field order of UnionCensusCounts,
        // with rows ahead of call groups in each pair.
        active = UnionCensusCounts{c.query_count,
                                   c.union_amplitude_destination_count,
                                   c.union_unique_current_count,
                                   c.union_unique_current_component_count,
                                   c.union_source_rows,
                                   c.union_source_executor_call_groups,
                                   c.union_contribution_rows,
                                   c.union_contribution_executor_call_groups,
                                   c.union_finalization_rows,
                                   c.union_finalization_executor_call_groups,
                                   c.union_closure_rows,
                                   c.union_closure_executor_call_groups};
    }
    // Also by position, in the field order of CensusCounts. The selection count is the number of
    // entries retained now, while the preparation count is a figure the lane keeps itself.
    const CensusCounts n{families.pending_families,
                         lane->lane.process_preparation_count,
                         families.retained_amplitude_destinations,
                         families.retained_executor_handles,
                         families.retained_families,
                         families.retained_requests,
                         lane->lane.selections.retained.size(),
                         bindings};
    return write_census(runtime, n, active);
}

}  // namespace corvesta::on_the_fly_load
