#include "core/recurrence/direct_runtime/union_sources.hpp"

#include <fmt/format.h>

#include "core/recurrence/direct_runtime/tile_runtime.hpp"

namespace corvesta::recurrence::direct_runtime {

namespace {

CorvestaError integrity(std::string_view text) { return CorvestaError::integrity(text); }

}  // namespace

CorvestaError union_source_selection_range_overflow_error() {
    return integrity("direct recurrence union source-selection range overflows usize");
}

CorvestaError cold_bound_union_source_error(std::string_view text) {
    return integrity(fmt::format("cold-bound recurrence union source: {}", text));
}

Result<std::pair<std::uint64_t, std::uint32_t>> resolve_union_source_selection(const DirectRecurrencePlan& plan,
                                                                               std::uint64_t start,
                                                                               std::uint32_t count) {
    const DirectRecurrencePlanParts& p = plan.parts();
    if (count != p.external_sources)
        return fail(integrity("direct recurrence union helicity does not select every external source"));
    std::uint64_t end = 0;
    if (__builtin_add_overflow(start, std::uint64_t{count}, &end)) return fail(union_source_selection_range_overflow_error());
    if (end > p.resolved_source_selections.size())
        return fail(integrity("direct recurrence union source-selection range is out of bounds"));
    for (std::uint32_t j = 0; j < count; ++j) {
        const ResolvedSourceSelection& s = p.resolved_source_selections[start + j];
        if (s.slot != j) return fail(integrity("direct recurrence union source selections are not in source-slot order"));
        if (s.variant >= p.source_dispatch_variants.size() ||
            p.source_dispatch_variants[s.variant].source_row >= p.sources.size())
            return fail(integrity("direct recurrence union source variant references an absent row"));
        const SourceDispatchVariant& v = p.source_dispatch_variants[s.variant];
        if (p.sources[v.source_row].slot != s.slot)
            return fail(integrity("direct recurrence union source selection disagrees with its variant"));
        if (v.embedding_start > p.source_embeddings.size() ||
            v.embedding_count > p.source_embeddings.size() - v.embedding_start)
            return fail(integrity("direct recurrence union source embedding range is out of bounds"));
    }
    return std::pair{start, count};
}

Status check_union_helicity_selector(const DirectRecurrencePlan& plan, const UnionHelicitySelector& selector) {
    const DirectRecurrencePlanParts& p = plan.parts();
    if (p.strategy != RecurrenceStrategy::AllFlowUnion)
        return fail(direct_runtime_error("union helicity selector requires an all-flow-union recurrence plan"));
    if (selector.runtime_layout_digest != plan.runtime_layout_digest())
        return fail(integrity("direct recurrence union helicity selector belongs to a different plan"));
    if (selector.resolved_helicity >= p.resolved_helicities.size() ||
        p.resolved_helicities[selector.resolved_helicity].id != selector.resolved_helicity)
        return fail(integrity("direct recurrence union helicity selector references an absent helicity"));
    const ResolvedHelicity& h = p.resolved_helicities[selector.resolved_helicity];
    const auto [start, count] =
        CORVESTA_TRY(resolve_union_source_selection(plan, h.source_selection_start, h.source_selection_count));
    if (start != selector.source_selection_start || count != selector.source_selection_count)
        return fail(integrity("direct recurrence union helicity selector ranges do not match the plan"));
    return {};
}

Result<UnionHelicitySelector> make_union_helicity_selector(const DirectRecurrencePlan& plan,
                                                           std::uint32_t resolved_helicity) {
    const DirectRecurrencePlanParts& p = plan.parts();
    UnionHelicitySelector selector;
    selector.runtime_layout_digest = plan.runtime_layout_digest();
    selector.resolved_helicity = resolved_helicity;
    if (resolved_helicity < p.resolved_helicities.size()) {
        selector.source_selection_start = p.resolved_helicities[resolved_helicity].source_selection_start;
        selector.source_selection_count = p.resolved_helicities[resolved_helicity].source_selection_count;
    }
    CORVESTA_TRY(check_union_helicity_selector(plan, selector));
    return selector;
}

}  // namespace corvesta::recurrence::direct_runtime
