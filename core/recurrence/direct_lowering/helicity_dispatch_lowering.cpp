/*
 * Gives the lowered non-source rows their helicity masks and cuts the plan's row groups wherever
 * the mask changes. Masks are matched to plan rows by position alone, so
 * lower_row_helicity_support has to see the rows in their final order. build_helicity_dispatch
 * first checks that masks and plan rows agree in number, then lets cut_helicity_dispatch make the
 * runs, domains and per-helicity lists, and last fills the plan-level fields and validates the
 * result. Refused input comes back as an error result.
 */
#include "core/recurrence/direct_lowering/helicity_dispatch_lowering.hpp"

#include <bit>
#include <map>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_lowering/exact_factor_table.hpp"

namespace corvesta::recurrence {

namespace {

using Mask = std::vector<std::uint64_t>;

// Drops trailing zero words: [5, 0] gives [5] and an all-zero mask gives an empty span. The span
// points into the mask, which must outlive it.
std::span<const std::uint64_t> trimmed(const Mask& mask) {
    std::size_t n = mask.size();
    while (n > 0 && mask[n - 1] == 0) --n;
    return std::span<const std::uint64_t>(mask).first(n);
}

// A copy of a support entry of W words.
Result<Mask> support_entry(std::span<const HelicitySupport> table, std::uint32_t id, std::string_view absent,
                           std::string_view label, std::size_t width) {
    // The text in `absent` is the whole message for a bad ID; `label` is used just for the width
    // message.
    if (id >= table.size()) return fail(direct_lowering_error(absent));
    if (table[id].size() != width)
        return fail(direct_lowering_error(
            fmt::format("{} support mask has {} words, expected {}", label, table[id].size(), width)));
    return table[id];
}

}  // namespace

Result<HelicityDispatchSplit> lower_row_helicity_support(std::span<const LoweredContributionRow> contributions,
                                                         std::span<const LoweredFinalizationRow> finalizations,
                                                         std::span<const LoweredClosureRow> closures,
                                                         const RecurrenceProgram& program,
                                                         const AllFlowHelicitySupport& support) {
    // An all-flow-union program lists no resolved helicities of its own; its
    // declared axis is the retained public helicity count.
    if (program.strategy != kAllFlowUnion || support.resolved_helicity_count != program.retained_public_helicity_count)
        return fail(direct_lowering_error("semantic helicity support does not match the all-flow program axis"));
    // Words of 64 bits, rounded up: 64 helicities need one word, 65 need two.
    const std::size_t width = (std::size_t{support.resolved_helicity_count} + 63) / 64;
    HelicityDispatchSplit split;
    split.resolved_axis = support.resolved_helicity_count;
    split.contribution_support.reserve(contributions.size());
    for (const LoweredContributionRow& r : contributions) {
        // An ordinary row copies the mask of its semantic contribution, found by contribution ID
        // and not by row position.
        if ((r.row.flags & kContributionCertifiedReuse) == 0) {
            split.contribution_support.push_back(
                CORVESTA_TRY(support_entry(support.contribution_support, r.contribution,
                                           "semantic contribution support is absent", "contribution", width)));
            continue;
        }
        if (r.result_current >= support.current_support.size())
            return fail(direct_lowering_error("certified-reuse result current support is absent"));
        // In a certified-reuse row parents[0] holds the representative current, so the marker for
        // an absent parent is refused before it is used as an index.
        const std::uint32_t representative = r.parents[0];
        if (representative == kDirectAbsent)
            return fail(direct_lowering_error("certified-reuse contribution has no representative current"));
        if (representative >= support.current_forward_support.size())
            return fail(direct_lowering_error("certified-reuse representative current support is absent"));
        const HelicitySupport& needed = support.current_support[r.result_current];
        const HelicitySupport& possible = support.current_forward_support[representative];
        // Both widths are checked first because the loop below reads `width` words from each mask.
        if (needed.size() != width || possible.size() != width)
            return fail(direct_lowering_error("certified-reuse current support mask has the wrong width"));
        Mask mask(width);
        // Needed 0110 and possible 0011 give 0010, so the copy runs for helicity 1 alone. An empty
        // intersection is kept as an all-zero mask, so that masks and rows stay in step.
        for (std::size_t w = 0; w < width; ++w) mask[w] = needed[w] & possible[w];
        split.contribution_support.push_back(std::move(mask));
    }
    split.finalization_support.reserve(finalizations.size());
    for (const LoweredFinalizationRow& r : finalizations) {
        if (r.current >= program.currents.size()) return fail(direct_lowering_error("finalization current is absent"));
        // Support is stored by finalization ID, not by current ID, so the row's current is first
        // followed to its finalization. A current without one is an error here.
        const std::optional<std::uint32_t>& finalization = program.currents[r.current].finalization;
        if (!finalization) return fail(direct_lowering_error("finalization current has no semantic finalization"));
        split.finalization_support.push_back(
            CORVESTA_TRY(support_entry(support.finalization_support, *finalization,
                                       "semantic finalization support is absent", "finalization", width)));
    }
    split.closure_support.reserve(closures.size());
    for (const LoweredClosureRow& r : closures)
        split.closure_support.push_back(CORVESTA_TRY(
            support_entry(support.closure_support, r.closure, "semantic closure support is absent", "closure", width)));
    return split;
}

Result<DirectHelicityDispatchParts> cut_helicity_dispatch(std::span<const DirectRowGroup> row_groups,
                                                          const HelicityDispatchSplit& split) {
    DirectHelicityDispatchParts d;
    // Runs keep their untrimmed mask for the per-helicity lists.
    std::vector<const Mask*> run_masks;
    // Maps a trimmed mask to its domain ID. The map is used for finding alone; IDs follow first
    // use, not the map's order.
    std::map<std::vector<std::uint64_t>, std::uint32_t> domains;
    for (const DirectRowGroup& group : row_groups) {
        // Source rows have no masks, so their groups stay out of the split groups.
        if (group.role == DirectExecutorRole::Source) continue;
        // A group's row_start counts within the table of its own role, so the mask table has to be
        // chosen by the same role.
        const std::vector<Mask>& masks = group.role == DirectExecutorRole::Contribution   ? split.contribution_support
                                         : group.role == DirectExecutorRole::Finalization ? split.finalization_support
                                                                                          : split.closure_support;
        const auto rows_end = checked_add(group.row_start, std::uint64_t{group.row_count});
        if (!rows_end) return fail(direct_lowering_error("base helicity row-group range overflows usize"));
        const std::uint64_t end = *rows_end;
        // Keeps masks[row] and masks[next] below in range for the whole group.
        if (end > masks.size()) return fail(direct_lowering_error("base helicity row-group range is out of bounds"));
        // Each pass takes one run and moves on to its end: masks A A B give runs of two rows and
        // one row. A run does not reach past its group, even when the next group starts with the
        // same mask.
        for (std::uint64_t row = group.row_start; row < end;) {
            const Mask& mask = masks[row];
            std::uint64_t next = row + 1;
            // Masks are compared untrimmed: [5] and [5, 0] start different runs.
            while (next < end && masks[next] == mask) ++next;
            // Runs that differ just in trailing zero words get the same key here, so they share
            // one domain although they stay separate runs.
            const std::span<const std::uint64_t> words = trimmed(mask);
            std::vector<std::uint64_t> key(words.begin(), words.end());
            auto found = domains.find(key);
            if (found == domains.end()) {
                const std::uint32_t id =
                    CORVESTA_TRY(checked_u32_count("helicity support domain", d.support_domains.size()));
                const std::uint32_t count = CORVESTA_TRY(checked_u32_count("helicity support word", words.size()));
                // The start is the word count before the words are appended. An all-zero mask
                // makes a domain with no words.
                d.support_domains.push_back({d.support_words.size(), count});
                d.support_words.insert(d.support_words.end(), words.begin(), words.end());
                found = domains.emplace(std::move(key), id).first;
            }
            const std::uint32_t rows = CORVESTA_TRY(checked_u32_count("split helicity row-group row", next - row));
            d.split_row_groups.push_back({group.stage, group.role, group.executor, row, rows, found->second});
            // Pushed together with the split group, so index k names the same run in both lists.
            // The pointer refers into `split`, which is not changed here.
            run_masks.push_back(&mask);
            row = next;
        }
    }

    // A list exists for each helicity of the axis, also for one that no run needs.
    std::vector<std::vector<std::uint32_t>> lists(split.resolved_axis);
    for (std::size_t k = 0; k < run_masks.size(); ++k) {
        const Mask& mask = *run_masks[k];
        for (std::size_t w = 0; w < mask.size(); ++w)
            for (std::uint64_t bits = mask[w]; bits != 0; bits &= bits - 1) {
                // Guards the product below: the largest word index allowed, 2^58 - 1, reaches
                // exactly bit 2^64 - 1.
                if (w > (std::uint64_t{1} << 58) - 1)
                    return fail(direct_lowering_error("helicity support bit index overflows usize"));
                // The lowest set bit gives the helicity: word 1 with bits 1000 gives 64 + 3 = 67.
                // The loop step then clears that bit.
                const std::uint64_t h = 64 * std::uint64_t{w} + static_cast<std::uint64_t>(std::countr_zero(bits));
                // The last word can hold bits past the axis. With an axis of 70, two words reach
                // bit 127, and bits 70 to 127 are refused before they index `lists`.
                if (h >= split.resolved_axis)
                    return fail(direct_lowering_error("helicity support mask exceeds the resolved axis"));
                // k rises through the outer loop and a bit is met once per mask, so each list is
                // ascending and has no duplicates.
                lists[h].push_back(CORVESTA_TRY(checked_u32_count("split helicity row-group", k)));
            }
    }
    for (std::uint32_t h = 0; h < split.resolved_axis; ++h) {
        const std::uint32_t count = CORVESTA_TRY(checked_u32_count("helicity dispatch group ID", lists[h].size()));
        // The offset is taken before the IDs are appended. A helicity with an empty list still
        // gets an entry, with count 0, so entry h belongs to helicity h.
        d.dispatches.push_back({h, d.dispatch_group_ids.size(), count});
        d.dispatch_group_ids.insert(d.dispatch_group_ids.end(), lists[h].begin(), lists[h].end());
    }

    d.contribution_row_count = split.contribution_support.size();
    d.finalization_row_count = split.finalization_support.size();
    d.closure_row_count = split.closure_support.size();
    d.resolved_helicity_count = split.resolved_axis;
    return d;
}

Result<DirectHelicityDispatch> build_helicity_dispatch(const DirectRecurrencePlan& plan,
                                                       const HelicityDispatchSplit& split) {
    const DirectRecurrencePlanParts& p = plan.parts();
    if (p.strategy != corvesta::RecurrenceStrategy::AllFlowUnion || p.resolved_helicities.size() != split.resolved_axis)
        return fail(direct_lowering_error("helicity dispatch lowering requires one matching all-flow resolved axis"));
    const std::pair<std::string_view, std::pair<std::size_t, std::size_t>> kinds[] = {
        {"contribution", {split.contribution_support.size(), p.contributions.size()}},
        {"finalization", {split.finalization_support.size(), p.finalizations.size()}},
        {"closure", {split.closure_support.size(), p.closures.size()}},
    };
    // The cut itself refuses groups that reach past the masks but would not notice surplus masks,
    // so the counts are compared for equality here.
    for (const auto& [kind, sizes] : kinds)
        if (sizes.first != sizes.second)
            return fail(direct_lowering_error(
                fmt::format("helicity {} support has {} rows, expected {}", kind, sizes.first, sizes.second)));

    DirectHelicityDispatchParts d = CORVESTA_TRY(cut_helicity_dispatch(p.row_groups, split));
    d.runtime_layout_digest = plan.runtime_layout_digest();
    d.source_row_count = p.sources.size();
    d.amplitude_destination_count = p.amplitude_destination_count;
    d.direct_executor_count = p.direct_executors;
    DirectHelicityDispatch dispatch = CORVESTA_TRY(validate_helicity_dispatch(std::move(d)));
    // The first check sees the dispatch alone; this one needs the plan too, and both must pass
    // before the dispatch is returned.
    CORVESTA_TRY(validate_helicity_dispatch_for_plan(dispatch, plan));
    return dispatch;
}

}  // namespace corvesta::recurrence
