/*
 * Builds the plan's record for a single current and flattens resolved helicities into shared
 * tables. lower_current_record joins the arena interval, selector domain and optional row numbers
 * by the current's ID, adds the momentum form, and converts support size and arena uses to stages
 * through the two helpers. A lookup or narrowing that fails ends the record with an error.
 */
#include "core/recurrence/direct_lowering/current_records.hpp"

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::recurrence {

// Sizes 1 to 65536 map to stages 0 to 65535, so the upper limit is one above the u16 maximum.
Result<std::uint16_t> current_stage_from_support(std::uint64_t support_size, std::uint32_t current) {
    if (support_size == 0)
        return fail(direct_lowering_error(fmt::format("current {} has empty source support", current)));
    if (support_size > 65536) return fail(direct_lowering_error(fmt::format("current {} stage exceeds u16", current)));
    return static_cast<std::uint16_t>(support_size - 1);
}

// Use 1 becomes stage 0. For a closure parent in a program whose largest support is 4, the arena
// ends at use 5, which gives 4, one past the largest current stage of 3.
Result<std::uint32_t> direct_stage_from_arena_use(std::uint64_t use, std::string_view label) {
    if (use == 0) return fail(direct_lowering_error(fmt::format("{} precedes direct stage zero", label)));
    return narrow_u32_or(use - 1, [&] { return direct_lowering_error(fmt::format("{} exceeds u32", label)); });
}

Result<DirectCurrent> lower_current_record(const ProgramCurrent& current, const CurrentRecordInputs& in) {
    const std::uint32_t id = current.id;
    // The interval is fetched by position, so the value ID stored there must confirm that it
    // belongs to this current.
    if (id >= in.arena.intervals.size() || in.arena.intervals[id].value_id != id)
        return fail(direct_lowering_error(fmt::format("arena assignment for semantic current {} is absent", id)));
    const direct_arena::DirectArenaInterval& a = in.arena.intervals[id];
    if (a.width > 0xFFFF) return fail(direct_lowering_error(fmt::format("current {} component count exceeds u16", id)));
    DirectCurrent out;
    out.semantic_id = id;
    out.node_kind = current.key.non_source != 0 ? DirectNodeKind::Propagated : DirectNodeKind::Source;
    out.state_template = current.key.current_state;
    out.component_base = a.base;
    out.component_count = static_cast<std::uint16_t>(a.width);
    out.momentum_form = CORVESTA_TRY(lookup_momentum_form(in.momentum_forms, current.key.momentum));
    out.stage = CORVESTA_TRY(current_stage_from_support(current.key.support.size(), id));
    if (id >= in.selector_domains.size()) return fail(direct_lowering_error("selector current is absent"));
    out.selector_domain = in.selector_domains[id];
    out.first_use = CORVESTA_TRY(direct_stage_from_arena_use(a.first, "arena first use"));
    out.last_use = CORVESTA_TRY(direct_stage_from_arena_use(a.last, "arena last use"));
    // A row span too short to reach this ID counts as no row, whereas a selector_domains that is
    // too short is an error.
    out.source_row = id < in.source_rows.size() ? in.source_rows[id] : kDirectAbsent;
    out.finalization_row = id < in.finalization_rows.size() ? in.finalization_rows[id] : kDirectAbsent;
    return out;
}

Result<FlattenedResolvedHelicities> flatten_resolved_helicities(
    std::span<const recurrence::ResolvedHelicity> helicities) {
    FlattenedResolvedHelicities out;
    out.records.reserve(helicities.size());
    for (const recurrence::ResolvedHelicity& h : helicities) {
        if (!fits_u32(h.source_states.size()))
            return fail(direct_lowering_error("resolved-helicity source state count exceeds u32"));
        if (!fits_u32(h.public_values.size()))
            return fail(direct_lowering_error("resolved-helicity public value count exceeds u32"));
        corvesta::ResolvedHelicity r;
        // Starts are the table sizes before this helicity's entries are appended: if the first has
        // 3 source states, the second starts at 3.
        r.source_state_start = out.source_state_assignments.size();
        r.source_selection_start = 0;
        r.public_value_start = out.public_helicities.size();
        r.id = h.id;
        r.source_state_count = static_cast<std::uint32_t>(h.source_states.size());
        r.source_selection_count = 0;
        r.public_value_count = static_cast<std::uint32_t>(h.public_values.size());
        r.selector_domain = 0;
        for (const auto& [slot, index] : h.source_states) out.source_state_assignments.push_back({slot, index});
        out.public_helicities.insert(out.public_helicities.end(), h.public_values.begin(), h.public_values.end());
        out.records.push_back(r);
    }
    return out;
}

}  // namespace corvesta::recurrence
