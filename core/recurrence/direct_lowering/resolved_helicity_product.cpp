/*
 * Enumerates the combinations of one source choice per slot and writes them to parallel flat
 * tables of source states, dispatch variants and public helicities. The number of combinations is
 * computed and compared with the declared count before anything is reserved; a counter with one
 * digit per slot then walks through them. Each helicity record holds the start and length of its
 * block in the three tables.
 */
#include "core/recurrence/direct_lowering/resolved_helicity_product.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_lowering/exact_factor_table.hpp"

namespace corvesta::recurrence {

Result<ResolvedHelicityTables> build_resolved_helicity_product(std::span<const std::vector<SourceChoice>> slots,
                                                               std::uint64_t declared_count) {
    // A slot without choices would make the product 0 and leave its position with nothing to
    // index.
    if (slots.empty() || std::ranges::any_of(slots, [](const auto& s) { return s.empty(); }))
        return fail(direct_lowering_error("all-flow-union runtime source choices do not cover every external source"));
    std::uint64_t product = 1;
    for (const auto& s : slots) {
        const auto next = checked_mul(product, static_cast<std::uint64_t>(s.size()));
        if (!next) return fail(direct_lowering_error("resolved-helicity Cartesian product exceeds u64"));
        product = *next;
    }
    if (product != declared_count)
        return fail(direct_lowering_error(fmt::format(
            "all-flow-union runtime source choices span {} helicities, expected {}", product, declared_count)));
    // Each helicity takes one entry per slot. Entries and bytes are both checked for overflow
    // before the reserves rely on them.
    const auto capacity = checked_mul(declared_count, static_cast<std::uint64_t>(slots.size()));
    const auto capacity_bytes =
        capacity ? checked_mul<std::uint64_t>(*capacity, sizeof(corvesta::SourceStateAssignment)).and_then(narrow_size)
                 : std::nullopt;
    if (!capacity_bytes) return fail(direct_lowering_error("resolved source-state capacity exceeds usize"));
    const std::uint64_t entries = *capacity;
    ResolvedHelicityTables out;
    out.resolved_helicities.reserve(declared_count);
    out.source_state_assignments.reserve(entries);
    out.resolved_source_selections.reserve(entries);
    out.public_helicities.reserve(entries);
    std::vector<std::size_t> position(slots.size(), 0);
    for (std::uint64_t h = 0; h < declared_count; ++h) {
        corvesta::ResolvedHelicity r;
        // Each pass appends one entry per slot to all three tables, so the starts are equal: with
        // 2 slots, helicity 4 starts at 8.
        r.source_state_start = out.source_state_assignments.size();
        r.source_selection_start = out.resolved_source_selections.size();
        r.public_value_start = out.public_helicities.size();
        for (std::size_t s = 0; s < slots.size(); ++s) {
            const std::uint32_t slot = CORVESTA_TRY(checked_u32_count("resolved source slot", s));
            const SourceChoice& c = slots[s][position[s]];
            out.source_state_assignments.push_back({slot, c.source_state_index});
            out.resolved_source_selections.push_back({slot, c.dispatch_variant});
            out.public_helicities.push_back(c.public_helicity);
        }
        const std::uint32_t count = CORVESTA_TRY(checked_u32_count("resolved source", slots.size()));
        r.id = CORVESTA_TRY(checked_u32_count("resolved helicity", h));
        r.source_state_count = r.source_selection_count = r.public_value_count = count;
        r.selector_domain = 0;
        out.resolved_helicities.push_back(r);
        // The odometer: the last slot varies fastest.
        for (std::size_t s = slots.size(); s-- > 0;) {
            // A slot that runs out returns to 0 and carries into the slot before it. With 2 and 3
            // choices the order is (0,0), (0,1), (0,2), (1,0), (1,1), (1,2).
            if (++position[s] < slots[s].size()) break;
            position[s] = 0;
        }
    }
    return out;
}

}  // namespace corvesta::recurrence
