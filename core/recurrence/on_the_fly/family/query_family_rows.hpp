// The row groups of a query family: every row of the union, grouped by
// (stage, source frame, executor) and role into the units one executor call
// processes, in execution order (sources, then per stage contributions
// before finalizations, then closures), each group's rows in a fixed order
// so a family built twice from the same union runs the same calls.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/family/query_family_interning.hpp"
#include "core/recurrence/on_the_fly/family/query_family_schedule.hpp"

namespace corvesta::on_the_fly {

// The most components a current holds, or a source row writes: a spin-2
// wave function's.
inline constexpr std::uint32_t kWidestCurrentComponents = 16;

// Stored rows as the executors read them; a base is the first arena
// component of a current.  The words are carried unchanged from the trace.
struct StoredSourceRow {
    std::uint32_t source_word0 = 0, destination_base = 0, momentum_form = 0, source_word1 = 0, source_word2 = 0,
                  exact_factor = 0, source_word3 = 0;
    friend bool operator==(const StoredSourceRow&, const StoredSourceRow&) = default;
};
struct StoredContributionRow {
    std::uint32_t first_parent_base = 0, second_parent_base = 0, first_parent_form = 0, second_parent_form = 0,
                  destination_base = 0, exact_factor = 0, contribution_word = 0, flags = 0;
    friend bool operator==(const StoredContributionRow&, const StoredContributionRow&) = default;
};
struct StoredFinalizationRow {
    std::uint32_t destination_base = 0;
    std::uint16_t component_count = 0;
    std::uint32_t momentum_form = 0, exact_factor = 0, word0 = 0, word1 = 0;
    friend bool operator==(const StoredFinalizationRow&, const StoredFinalizationRow&) = default;
};
struct StoredClosureRow {
    std::uint32_t first_parent_base = 0, second_parent_base = 0, first_parent_form = 0, second_parent_form = 0,
                  amplitude_destination = 0, exact_factor = 0, factor_block = 0;
    std::uint16_t component_count = 0;
    std::uint32_t word0 = 0, word1 = 0;
    friend bool operator==(const StoredClosureRow&, const StoredClosureRow&) = default;
};

// The keys a row is grouped and validated by while the family is built.
struct FamilyRowKeys {
    Sha256Digest source_frame_key{};
    std::uint32_t stage = 0;
    std::uint32_t executor = 0;
    QueryFamilyExecutorKey executor_key;
};
struct BuildSourceRow {
    FamilyRowKeys keys;
    StoredSourceRow row;
};
struct BuildContributionRow {
    FamilyRowKeys keys;
    StoredContributionRow row;
    std::uint32_t destination_current = 0;
    recurrence::ParentPermutation permutation{0, 1};
};
struct BuildFinalizationRow {
    FamilyRowKeys keys;
    StoredFinalizationRow row;
};
struct BuildClosureRow {
    FamilyRowKeys keys;
    StoredClosureRow row;
};

// Ordered by stage, then source frame bytes, then executor.
struct FamilyGroupKey {
    std::uint32_t stage = 0;
    Sha256Digest source_frame_key{};
    std::uint32_t executor = 0;
    friend auto operator<=>(const FamilyGroupKey&, const FamilyGroupKey&) = default;
};

struct QueryFamilyRowGroup {
    std::variant<std::vector<StoredSourceRow>, std::vector<StoredContributionRow>, std::vector<StoredFinalizationRow>,
                 std::vector<StoredClosureRow>>
        rows;
    // Distinct (key, permutation) pairs of the rows, ascending.
    std::vector<std::pair<QueryFamilyExecutorKey, recurrence::ParentPermutation>> executor_bindings;
    Sha256Digest source_frame_key{};
    QueryFamilyExecutorKey executor_key;  // the first row's
    std::uint32_t stage = 0;
    std::uint32_t executor = 0;
    std::uint16_t role = 0;  // DirectExecutorRole

    [[nodiscard]] std::uint64_t row_count() const noexcept {
        return std::visit([](const auto& r) -> std::uint64_t { return r.size(); }, rows);
    }
};

struct FamilyRowsByKey {
    std::map<FamilyGroupKey, std::vector<BuildSourceRow>> sources;  // stage 0
    std::map<FamilyGroupKey, std::vector<BuildContributionRow>> contributions;
    std::map<FamilyGroupKey, std::vector<BuildFinalizationRow>> finalizations;
    std::map<FamilyGroupKey, std::vector<BuildClosureRow>> closures;
};

// Consumes the rows.  Integrity "on-the-fly recurrence: query-family {role}
// group is empty", "... {role} group key is inconsistent", "...
// query-family stage schedule did not consume every row group".
[[nodiscard]] Result<std::vector<QueryFamilyRowGroup>> group_query_family_rows(FamilyRowsByKey rows);

// What the stage-schedule check reads of each group.
[[nodiscard]] std::vector<QueryFamilyScheduleGroup> schedule_view(std::span<const QueryFamilyRowGroup> groups);

}  // namespace corvesta::on_the_fly
