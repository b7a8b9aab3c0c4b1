/*
 * Turns the four maps of build rows into one flat list of row groups in execution order.
 * group_query_family_rows walks the maps and hands each list to a form function, which sorts it by
 * a fixed rule for its role; form_sorted_group then checks each row against the group key and
 * strips it down to its stored form. Sorting has to come first, because the group's executor_key
 * is copied from the first sorted row. schedule_view reduces the finished groups to the fields
 * that the stage-schedule check reads.
 */
#include "core/recurrence/on_the_fly/family/query_family_rows.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {
namespace {

// Indexed by the numeric value of DirectExecutorRole, so the order here must match the
// enumerators.
constexpr std::string_view kRoleNames[4] = {"source", "contribution", "finalization", "closure"};

// The rows come in their group's order.
template <class Build, class Stored>
Result<QueryFamilyRowGroup> form_sorted_group(const FamilyGroupKey& key, const std::vector<Build>& rows,
                                              DirectExecutorRole role) {
    const auto r = static_cast<std::size_t>(role);
    // Refused first, since rows.front() below needs at least one row.
    if (rows.empty())
        return fail(
            on_the_fly_recurrence_integrity_error(fmt::format("query-family {} group is empty", kRoleNames[r])));
    // The set removes duplicates and sorts: rows bound as (K, {0, 1}), (K, {1, 0}), (K, {0, 1})
    // leave two bindings, whatever order the rows came in.
    std::set<std::pair<QueryFamilyExecutorKey, recurrence::ParentPermutation>> bindings;
    for (const Build& row : rows) {
        // The map key and the keys carried by each row are filled separately, so they are compared
        // here. Sources must also be at stage 0.
        if (row.keys.source_frame_key != key.source_frame_key || row.keys.stage != key.stage ||
            row.keys.executor != key.executor || (role == DirectExecutorRole::Source && row.keys.stage != 0))
            return fail(on_the_fly_recurrence_integrity_error(
                fmt::format("query-family {} group key is inconsistent", kRoleNames[r])));
        // Build types other than contributions have no permutation field and bind under {0, 1};
        // the if constexpr keeps the member access from being compiled for them.
        recurrence::ParentPermutation permutation{0, 1};
        if constexpr (std::is_same_v<Build, BuildContributionRow>) permutation = row.permutation;
        bindings.emplace(row.keys.executor_key, permutation);
    }
    QueryFamilyRowGroup group;
    group.executor_bindings.assign(bindings.begin(), bindings.end());
    group.source_frame_key = key.source_frame_key;
    // Depends on the sort order: rows of one group may differ in executor_key, and
    // executor_bindings holds the full set.
    group.executor_key = rows.front().keys.executor_key;
    group.stage = key.stage;
    group.executor = key.executor;
    group.role = static_cast<std::uint16_t>(role);
    std::vector<Stored> stored;
    stored.reserve(rows.size());  // bounded by the union's own rows
    for (const Build& row : rows) stored.push_back(row.row);
    group.rows = std::move(stored);
    return group;
}

// Takes the rows by value so that it can sort them in place. The sort is stable, so rows that tie
// under less keep their incoming order.
template <class Build, class Stored, class Less>
Result<QueryFamilyRowGroup> form_group(const FamilyGroupKey& key, std::vector<Build> rows, DirectExecutorRole role,
                                       Less less) {
    std::stable_sort(rows.begin(), rows.end(), less);
    return form_sorted_group<Build, Stored>(key, rows, role);
}

// Destination first, so that rows writing the same current end up adjacent; executor_key breaks
// ties between rows with equal destination and word.
bool source_less(const BuildSourceRow& a, const BuildSourceRow& b) {
    return std::tie(a.row.destination_base, a.row.source_word0, a.keys.executor_key) <
           std::tie(b.row.destination_base, b.row.source_word0, b.keys.executor_key);
}
bool finalization_less(const BuildFinalizationRow& a, const BuildFinalizationRow& b) {
    return std::tie(a.row.destination_base, a.keys.executor_key) <
           std::tie(b.row.destination_base, b.keys.executor_key);
}
bool closure_less(const BuildClosureRow& a, const BuildClosureRow& b) {
    return std::tie(a.row.amplitude_destination, a.row.first_parent_base, a.row.second_parent_base,
                    a.keys.executor_key) < std::tie(b.row.amplitude_destination, b.row.first_parent_base,
                                                    b.row.second_parent_base, b.keys.executor_key);
}

// Rows that repeat a (stage, executor, word, parents, forms) tuple inside
// their group come before the rows whose tuple is unique there.
using SharingTuple =
    std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
// Leaves out the destination and the factor, so two rows that apply the same word to the same
// parents but write different currents count as a repeat.
SharingTuple sharing_tuple(const BuildContributionRow& r) {
    return {r.keys.stage,
            r.keys.executor,
            r.row.contribution_word,
            r.row.first_parent_base,
            r.row.second_parent_base,
            r.row.first_parent_form,
            r.row.second_parent_form};
}

Result<QueryFamilyRowGroup> form_contribution_group(const FamilyGroupKey& key, std::vector<BuildContributionRow> rows) {
    // Each row's sharing class is found once, from its tuple's run in a
    // sorted list, rather than looked up at every comparison of the sort.
    const std::size_t n = rows.size();
    // Pairs sort by tuple and then by row index, so equal tuples become one contiguous run and
    // each entry still points back to its row.
    std::vector<std::pair<SharingTuple, std::size_t>> tuples;
    tuples.reserve(n);  // bounded by the union's own rows
    for (std::size_t i = 0; i < n; ++i) tuples.emplace_back(sharing_tuple(rows[i]), i);
    std::sort(tuples.begin(), tuples.end());
    // Class 1 marks a unique tuple and 0 a repeated one, so repeated rows sort first. With tuples
    // A, B, A, C the sorted runs are A(0, 2), B(1), C(3), and the classes by row become 0, 1, 0,
    // 1.
    std::vector<std::uint8_t> shared_class(n, 1);
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && std::get<0>(tuples[j]) == std::get<0>(tuples[i])) ++j;
        if (j - i > 1)
            for (std::size_t m = i; m < j; ++m) shared_class[tuples[m].second] = 0;
        i = j;
    }
    // Indices are sorted instead of rows because shared_class is addressed by a row's original
    // position.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const BuildContributionRow& a = rows[x];
        const BuildContributionRow& b = rows[y];
        // The class stands after contribution_word, so rows of one word stay together and the
        // repeated ones lead within that word. The parents and forms that follow bring equal
        // tuples side by side, and exact_factor and destination_current order the rows inside such
        // a run.
        const auto ta = std::make_tuple(a.keys.stage, a.keys.executor, a.row.contribution_word, shared_class[x],
                                        a.row.first_parent_base, a.row.second_parent_base, a.row.first_parent_form,
                                        a.row.second_parent_form, a.row.exact_factor, a.destination_current);
        const auto tb = std::make_tuple(b.keys.stage, b.keys.executor, b.row.contribution_word, shared_class[y],
                                        b.row.first_parent_base, b.row.second_parent_base, b.row.first_parent_form,
                                        b.row.second_parent_form, b.row.exact_factor, b.destination_current);
        if (ta != tb) return ta < tb;
        return a.keys.executor_key < b.keys.executor_key;
    });
    std::vector<BuildContributionRow> sorted;
    sorted.reserve(n);
    // Moving is fine at this point: the comparator has finished reading rows, and order names each
    // index once.
    for (const std::size_t i : order) sorted.push_back(std::move(rows[i]));
    return form_sorted_group<BuildContributionRow, StoredContributionRow>(key, sorted,
                                                                          DirectExecutorRole::Contribution);
}

}  // namespace

// Owns rows by value, so each list is moved out as its group is formed. Within one stage and role,
// groups follow the map order: source frame, then executor.
Result<std::vector<QueryFamilyRowGroup>> group_query_family_rows(FamilyRowsByKey rows) {
    std::vector<QueryFamilyRowGroup> groups;
    // The extra parentheses around the call keep the comma in the template argument list from
    // splitting the macro's argument.
    for (auto& [key, list] : rows.sources)
        groups.push_back(CORVESTA_TRY((form_group<BuildSourceRow, StoredSourceRow>(
            key, std::move(list), DirectExecutorRole::Source, source_less))));

    // Stages are collected from both maps, so a stage that has finalizations but no contributions
    // is still visited. Contributions at 1 and 2 with finalizations at 2 and 3 give the order C1,
    // C2, F2, F3.
    std::set<std::uint32_t> stages;
    for (const auto& entry : rows.contributions) stages.insert(entry.first.stage);
    for (const auto& entry : rows.finalizations) stages.insert(entry.first.stage);
    std::size_t consumed = 0;
    for (const std::uint32_t stage : stages) {
        for (auto& [key, list] : rows.contributions)
            if (key.stage == stage) {
                groups.push_back(CORVESTA_TRY(form_contribution_group(key, std::move(list))));
                ++consumed;
            }
        for (auto& [key, list] : rows.finalizations)
            if (key.stage == stage) {
                groups.push_back(CORVESTA_TRY((form_group<BuildFinalizationRow, StoredFinalizationRow>(
                    key, std::move(list), DirectExecutorRole::Finalization, finalization_less))));
                ++consumed;
            }
    }
    // Each key has one stage and that stage is in the set, so the count has to match; a change to
    // the loops that skipped or repeated a group would show up here.
    if (consumed != rows.contributions.size() + rows.finalizations.size())
        return fail(
            on_the_fly_recurrence_integrity_error("query-family stage schedule did not consume every row group"));
    for (auto& [key, list] : rows.closures)
        groups.push_back(CORVESTA_TRY((form_group<BuildClosureRow, StoredClosureRow>(
            key, std::move(list), DirectExecutorRole::Closure, closure_less))));
    return groups;
}

// The initializer is positional and must follow the field order of QueryFamilyScheduleGroup. The
// result keeps the order of groups, which is what the check judges.
std::vector<QueryFamilyScheduleGroup> schedule_view(std::span<const QueryFamilyRowGroup> groups) {
    std::vector<QueryFamilyScheduleGroup> view;
    view.reserve(groups.size());
    for (const QueryFamilyRowGroup& g : groups)
        view.push_back({g.row_count(), g.source_frame_key, g.stage, g.executor, g.role});
    return view;
}

}  // namespace corvesta::on_the_fly
