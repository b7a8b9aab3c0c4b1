// The runtime-state census of a recurrence lane that keeps a persisted
// helicity family: the family's counts as it records them, and a null
// union census (never an error) when the family cannot be counted.
#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_descriptions.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/recurrence_lane/recurrence_lane_entry_points.hpp"
#include "core/json/json.hpp"

namespace corvesta::on_the_fly_load {
namespace {

using recurrence_lane::RecurrenceLaneState;

on_the_fly::PersistedFamilyGroup group(DirectExecutorRole role, std::uint32_t executor, std::uint64_t rows) {
    on_the_fly::PersistedFamilyGroup g;
    g.role = role;
    g.executor = executor;
    // Only the number of rows matters to these tests; the row values are all 0.
    g.rows.assign(rows, 0);
    return g;
}

// Three currents of 12 components, five source selections; executors 0 and
// 2 are loaded, 1 is not.
on_the_fly::PersistedActiveFamily family(std::vector<on_the_fly::PersistedFamilyGroup> groups) {
    on_the_fly::PersistedActiveFamily f;
    f.groups = std::move(groups);
    // The source rows of the census come from this number and not from a group: five selections
    // become union_source_rows 5. The component count is likewise a figure stated by the family,
    // not one added up from its groups.
    f.source_selection_count = 5;
    f.active_currents = {0, 4, 9};
    f.active_component_count = 12;
    return f;
}

engine::NativeRuntime runtime_of(RecurrenceLaneState state) {
    engine::NativeRuntime runtime;
    engine::NativeRuntimeWriter(runtime).lane() = engine::ExecutionLane::Recurrence;
    engine::NativeRuntimeWriter(runtime).identity().process_key = "g g > g g";
    // The state is moved into the entry points, so from here on the census gets at it through the
    // runtime.
    engine::NativeRuntimeWriter(runtime).dispatch().entry_points =
        recurrence_lane::make_recurrence_lane_entry_points(std::move(state));
    return runtime;
}

RecurrenceLaneState with_companion(std::optional<on_the_fly::PersistedActiveFamily> active) {
    RecurrenceLaneState state;
    // The companion is made even when no family is given. This separates a lane without a
    // companion, which has no census text, from a companion without a family, whose census exists
    // but has a null union.
    recurrence_lane::PersistedHelicityLane& persisted = state.persisted.emplace();
    persisted.executors.roles = {1, 1, 3};
    // The position is the executor number that a group names. Entry 1 is empty and 3 would be past
    // the end, which gives the two kinds of missing executor tried below.
    persisted.executors.executors = {on_the_fly::LoadedDirectExecutor{}, std::nullopt,
                                     on_the_fly::LoadedDirectExecutor{}};
    if (active) persisted.state.family() = std::move(*active);
    return state;
}

json::Value census(const engine::NativeRuntime& runtime) {
    auto text = on_the_fly_runtime_state_census_json(runtime);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this helper
    // has to return one.
    EXPECT_TRUE(text) << text.error().message;
    if (!text || !*text) return {};
    auto value = json::parse_value(**text);
    EXPECT_TRUE(value) << value.error().message;
    return value ? *value : json::Value();
}

const json::Value* member(const json::Value& object, std::string_view key) {
    const json::Object* o = object.as_object();
    return o ? o->find(key) : nullptr;
}

std::uint64_t count(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    EXPECT_TRUE(v && v->as_u64()) << key;
    // The largest integer takes the place of a missing or non-integer entry, so the caller's
    // comparison with a small expected count fails as well.
    return v && v->as_u64() ? *v->as_u64() : UINT64_MAX;
}

TEST(PersistedFamilyCensus, AbsentWithoutACompanion) {
    RecurrenceLaneState plain;
    const engine::NativeRuntime runtime = runtime_of(std::move(plain));
    auto text = on_the_fly_runtime_state_census_json(runtime);
    // No error, yet no text either: persisted was never set, and that is a valid state of the
    // lane.
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_FALSE(*text);
}

TEST(PersistedFamilyCensus, CountsWhatTheFamilyRecords) {
    using enum DirectExecutorRole;
    // Contribution rows are 3 + 2 = 5 in two call groups, although both groups use executor 0:
    // call groups are not merged by executor. The finalization group adds its row and its call
    // group but no executor, so it leaves the binding count alone.
    const engine::NativeRuntime runtime =
        runtime_of(with_companion(family({group(Contribution, 0, 3), group(Contribution, 0, 2),
                                          group(Finalization, kSplitGroupNoExecutor, 1), group(Closure, 2, 4)})));
    const json::Value state = census(runtime);
    const json::Value* u = member(state, "active_family_union_census");
    ASSERT_TRUE(u && u->is_object());
    const std::vector<std::pair<std::string_view, std::uint64_t>> expected{
        {"union_source_rows", 5},
        {"union_source_executor_call_groups", 1},
        {"union_contribution_executor_call_groups", 2},
        {"union_contribution_rows", 5},
        {"union_finalization_executor_call_groups", 1},
        {"union_finalization_rows", 1},
        {"union_closure_executor_call_groups", 1},
        {"union_closure_rows", 4},
        {"union_unique_current_count", 3},
        {"union_unique_current_component_count", 12},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(count(*u, key), value) << key;
    // Executors 0 and 2; the certified-reuse group names none.
    EXPECT_EQ(count(state, "semantic_executor_binding_count"), 2u);
    // One family held by the lane counts once in each of these, however many groups it has.
    for (std::string_view key : {"process_preparation_count", "retained_family_count", "retained_selection_count",
                                 "retained_executor_handle_count"})
        EXPECT_EQ(count(state, key), 1u) << key;
    EXPECT_EQ(count(state, "pending_family_count"), 0u);
    EXPECT_EQ(*member(state, "process_id")->as_string(), "g g > g g");
}

TEST(PersistedFamilyCensus, AFamilyThatCannotBeCountedHasANullCensus) {
    using enum DirectExecutorRole;
    struct Case {
        const char* name;
        std::optional<on_the_fly::PersistedActiveFamily> family;
        std::uint64_t families;
    };
    // A held family counts in families even when its union cannot be counted, hence the 1 in the
    // last three rows. Executor 3 lies just past a list of three. The source group names executor
    // 0, which is loaded, so it is the role that rules it out.
    std::vector<Case> cases;
    cases.push_back({"no family yet", std::nullopt, 0});
    cases.push_back({"executor not loaded", family({group(Contribution, 1, 2)}), 1});
    cases.push_back({"executor beyond the list", family({group(Closure, 3, 2)}), 1});
    cases.push_back({"source row group", family({group(Source, 0, 2)}), 1});
    // Not const, because the family is moved out of the row into the runtime.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const engine::NativeRuntime runtime = runtime_of(with_companion(std::move(c.family)));
        const json::Value state = census(runtime);
        const json::Value* u = member(state, "active_family_union_census");
        // The key has to be present and hold null. A missing key would be a different answer, and
        // the next line would read through a null pointer.
        ASSERT_NE(u, nullptr);
        EXPECT_TRUE(u->is_null());
        EXPECT_EQ(count(state, "retained_family_count"), c.families);
        EXPECT_EQ(count(state, "process_preparation_count"), c.families);
        // Nothing is counted in part: the executor binding count is 0 too, even for the row that
        // names the loaded executor 0.
        for (std::string_view key : {"retained_request_count", "retained_amplitude_destination_count",
                                     "semantic_executor_binding_count", "pending_family_count"})
            EXPECT_EQ(count(state, key), 0u) << key;
    }
}

}  // namespace
}  // namespace corvesta::on_the_fly_load
