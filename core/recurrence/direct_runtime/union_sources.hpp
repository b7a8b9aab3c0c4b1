// The checks that guard the source fill of an all-flow-union plan.
//
// Under all-flow union one plan serves every resolved helicity: a union
// helicity selector names one resolved helicity and the range of resolved
// source selections (one per external source, in slot order) that its union
// source dispatcher fills.  The selector is made by the recurrence lane for a
// plan and checked against that plan before any source is filled; the plan's
// selections are re-checked at that point, because the dispatcher indexes the
// source, variant and embedding tables with them.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta::recurrence::direct_runtime {

struct UnionHelicitySelector {
    Sha256Digest runtime_layout_digest{};
    std::uint64_t source_selection_start = 0;
    std::uint64_t source_selection_count = 0;
    std::uint32_t resolved_helicity = 0;
    friend bool operator==(const UnionHelicitySelector&, const UnionHelicitySelector&) = default;
};

// Integrity "direct recurrence union source-selection range overflows usize".
[[nodiscard]] CorvestaError union_source_selection_range_overflow_error();
// Integrity "cold-bound recurrence union source: {text}".
[[nodiscard]] CorvestaError cold_bound_union_source_error(std::string_view text);

// (start, count) when the range selects every external source, lies within
// the resolved source selections, and each selection is in slot order, names
// a variant whose source row exists and owns that slot, and whose embedding
// range lies within the embeddings table.
[[nodiscard]] Result<std::pair<std::uint64_t, std::uint32_t>> resolve_union_source_selection(
    const DirectRecurrencePlan& plan, std::uint64_t start, std::uint32_t count);

// The selector against the plan: all-flow union, the same layout, a present
// resolved helicity, and that helicity's resolved selection range.
[[nodiscard]] Status check_union_helicity_selector(const DirectRecurrencePlan& plan,
                                                   const UnionHelicitySelector& selector);

// The selector of one resolved helicity of `plan`, checked.
[[nodiscard]] Result<UnionHelicitySelector> make_union_helicity_selector(const DirectRecurrencePlan& plan,
                                                                         std::uint32_t resolved_helicity);

}  // namespace corvesta::recurrence::direct_runtime
