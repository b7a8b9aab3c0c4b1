// The saved-contribution count of the numerical relation evidence of a
// direct lowering: a checked step over exact factors, kept beside them.
#pragma once

#include <concepts>
#include <cstdint>
#include <ranges>

#include "core/foundations/checked.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"

namespace corvesta {

// What a relation contributes: its exact factor and its target current.
struct DiagnosticRelation {
    ExactComplexRational factor;
    std::uint32_t target_current_id = 0;
};

namespace relation_counts_detail {
[[nodiscard]] CorvestaError relation_current_absent();
[[nodiscard]] CorvestaError saved_contribution_count_overflow();
}  // namespace relation_counts_detail

// The sum of the target currents' saved contribution counts, relations in
// order; with the diagnostic filter set, only relations whose factor is
// exactly 0 or exactly 1 (canonical form) take part.  InvalidArgument
// "recurrence direct lowering: diagnostic relation current is absent" for a
// target not below the number of currents, "recurrence direct lowering:
// diagnostic saved contribution count overflows" on a carry beyond u64.
template <std::ranges::input_range Relations, std::ranges::random_access_range SavedCounts>
    requires std::convertible_to<std::ranges::range_reference_t<Relations>, DiagnosticRelation> &&
             std::convertible_to<std::ranges::range_reference_t<SavedCounts>, std::uint64_t>
[[nodiscard]] Result<std::uint64_t> sum_relation_contribution_counts(const Relations& relations, bool diagnostic_filter,
                                                                     const SavedCounts& saved_counts) {
    const auto current_count = static_cast<std::uint64_t>(std::ranges::size(saved_counts));
    std::uint64_t total = 0;
    for (const auto& item : relations) {
        const DiagnosticRelation& relation = item;
        if (diagnostic_filter && !relation.factor.is_exact_zero_or_one()) continue;
        if (relation.target_current_id >= current_count) return fail(relation_counts_detail::relation_current_absent());
        const std::uint64_t saved = std::ranges::begin(saved_counts)[relation.target_current_id];
        const auto next = checked_add<std::uint64_t>(total, saved);
        if (!next) return fail(relation_counts_detail::saved_contribution_count_overflow());
        total = *next;
    }
    return total;
}

}  // namespace corvesta
