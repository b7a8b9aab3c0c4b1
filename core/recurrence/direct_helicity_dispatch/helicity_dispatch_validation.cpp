// The invariants every helicity dispatch satisfies.  The run-time users rely
// on them: each dispatch lists exactly the split row groups whose support mask
// holds its helicity, in schedule order, and each split row group is a piece of
// one row group of the base plan with that group's stage, role and executor.
#include <bit>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_helicity_dispatch/helicity_dispatch.hpp"

namespace corvesta {

namespace {

// Tables must be shorter than this, so that both their indices and their lengths fit a u32, which
// the narrowing in the codec's write_count relies on.
constexpr std::uint64_t kU32Domain = std::uint64_t{1} << 32;

// Formats the text and wraps it as a failed status with the dispatch prefix; used where the
// dispatch itself breaks a rule.
template <class... Args>
Status dispatch_fail(fmt::format_string<Args...> text, Args&&... args) {
    return fail(helicity_dispatch_error(fmt::format(text, std::forward<Args>(args)...)));
}

Status check_dispatch_table_u32(std::string_view label, std::uint64_t length) {
    if (length >= kU32Domain) return fail(helicity_dispatch_error(table_count_text(CountExcess::id_domain, label)));
    return {};
}

// The words of a support domain, with the two word-range checks.
Result<std::span<const std::uint64_t>> domain_words(const DirectHelicityDispatchParts& d, const SupportDomain& domain) {
    // The sum is checked for overflow before it is compared; a wrapped end could look as if it lay
    // inside the table.
    const auto end = checked_add(domain.word_start, std::uint64_t{domain.word_count});
    if (!end) return fail(helicity_dispatch_error("support-domain word range overflows usize"));
    if (*end > d.support_words.size())
        return fail(helicity_dispatch_error("support-domain word range is out of bounds"));
    return std::span<const std::uint64_t>(d.support_words)
        .subspan(static_cast<std::size_t>(domain.word_start), domain.word_count);
}

// Requires one exact form for the masks: packed end to end in domain order, without trailing zero
// words, without bits past the last helicity, and no mask twice. Equal masks therefore have equal
// domain IDs.
Status validate_support_domains(const DirectHelicityDispatchParts& d) {
    const std::uint64_t resolved = d.resolved_helicity_count;
    // Words of a full mask, rounded up, and the bits used in its last word: 130 helicities give a
    // width of 3 and 2 tail bits. Zero tail bits mean the last word is used in full.
    const std::uint64_t width = (resolved + 63) / 64;
    const std::uint64_t tail_bits = resolved % 64;
    // Holds the masks by content, so that a repeat is found wherever its words lie in the table.
    std::set<std::vector<std::uint64_t>> interned;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < d.support_domains.size(); ++i) {
        const SupportDomain& domain = d.support_domains[i];
        // Starting exactly where the previous domain ended excludes gaps and overlaps.
        if (domain.word_start != offset)
            return dispatch_fail("support domain {} does not continue the packed word table", i);
        const std::span<const std::uint64_t> words = CORVESTA_TRY(domain_words(d, domain));
        // With 130 helicities, {3, 70} is stored as the words 8, 64, and {3} as the single word 8,
        // not 8, 0. The empty mask has no words, which is why `back()` is guarded.
        if (words.size() > width || (!words.empty() && words.back() == 0))
            return dispatch_fail("support domain {} is not a canonical compact helicity mask", i);
        // Only a full-width mask reaches the tail. With 130 helicities its third word may be at
        // most 3; a 4 would mean helicity 130, and 4 >> 2 is nonzero. The shift is skipped for
        // zero tail bits, where the whole word is valid.
        if (tail_bits != 0 && words.size() == width && (words.back() >> tail_bits) != 0)
            return dispatch_fail("support domain {} sets bits outside the resolved-helicity axis", i);
        if (!interned.emplace(words.begin(), words.end()).second)
            return dispatch_fail("support domain {} duplicates an earlier interned mask", i);
        const auto next = checked_add(offset, std::uint64_t{domain.word_count});
        if (!next) return dispatch_fail("support-domain word partition overflows u64");
        offset = *next;
    }
    // Words left over after the last domain belong to no mask.
    if (offset != d.support_words.size())
        return dispatch_fail("support domains do not partition the support-word table");
    return {};
}

Status validate_split_row_groups(const DirectHelicityDispatchParts& d) {
    // Running row offsets of the contribution, finalization and closure tables.
    std::uint64_t offsets[4] = {0, 0, 0, 0};
    // Null for the first group, which has no predecessor to be ordered against.
    const SplitRowGroup* previous = nullptr;
    for (std::size_t j = 0; j < d.split_row_groups.size(); ++j) {
        const SplitRowGroup& g = d.split_row_groups[j];
        const auto role = static_cast<std::uint16_t>(g.role);
        // A piece must move its role's row offset forward by at least one.
        if (g.row_count == 0) return dispatch_fail("split row group {} is empty", j);
        // Refused before `offsets` is used, so slot 0 stays unused and slots 1 to 3 serve the
        // other roles.
        if (g.role == DirectExecutorRole::Source)
            return dispatch_fail("static source groups must not appear in helicity dispatch");
        // Only contribution rows may go without an executor; an ID other than the marker must be
        // below the executor count.
        if (g.executor == kSplitGroupNoExecutor) {
            if (g.role != DirectExecutorRole::Contribution)
                return dispatch_fail("split row group {} has a missing non-contribution executor", j);
        } else if (g.executor >= d.direct_executor_count) {
            return dispatch_fail("split row group {} executor is out of bounds", j);
        }
        if (g.support_domain >= d.support_domains.size())
            return dispatch_fail("split row group {} support domain is out of bounds", j);
        // Stage decides first, then role. Equal pairs are allowed, since one base group may be cut
        // into several pieces: (1, 3) may be followed by (2, 1), but (2, 2) may not.
        if (previous != nullptr &&
            std::pair(g.stage, role) < std::pair(previous->stage, static_cast<std::uint16_t>(previous->role)))
            return dispatch_fail("split row groups are not in canonical schedule order");
        // Rows are numbered per role and across stages. Contribution pieces of 5 and 3 rows must
        // start at 0 and 5, whatever other roles stand between them, and leave the offset at 8.
        if (g.row_start != offsets[role])
            return dispatch_fail("split row group {} does not continue its role's row table", j);
        const auto next = checked_add(offsets[role], std::uint64_t{g.row_count});
        if (!next) return dispatch_fail("split row-group range overflows u64");
        offsets[role] = *next;
        previous = &g;
    }
    // The pieces are contiguous from row 0, so equal totals mean that no row is left out.
    if (offsets[1] != d.contribution_row_count || offsets[2] != d.finalization_row_count ||
        offsets[3] != d.closure_row_count)
        return dispatch_fail("split row groups do not partition every non-source base-plan row");
    return {};
}

// Each dispatch is exactly the increasing list of the split row groups whose
// mask holds its helicity: the ranges partition the group-ID table, and one
// cursor per dispatch walks its range while the masks are read group by group.
Status validate_dispatch_partition(const DirectHelicityDispatchParts& d) {
    // Example: groups 0, 1, 2 with the masks {0, 1}, {1}, {0} need the ID table 0, 2, 0, 1.
    // Helicity 0 owns entries 0 and 1, helicity 1 entries 2 and 3; the cursors start at 0 and 2
    // and must finish at 2 and 4.
    const std::uint64_t ids = d.dispatch_group_ids.size();
    std::vector<std::uint64_t> cursors(d.dispatches.size()), ends(d.dispatches.size());
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < d.dispatches.size(); ++k) {
        const ResolvedHelicityDispatch& dispatch = d.dispatches[k];
        // The entry's index must be its helicity, which is how group_ids_for_helicity finds it.
        if (dispatch.helicity != k || dispatch.group_id_start != offset)
            return dispatch_fail("resolved-helicity dispatch {} is not canonical", k);
        const auto ids_end = checked_add(offset, std::uint64_t{dispatch.group_id_count});
        if (!ids_end) return dispatch_fail("dispatch group-ID range overflows usize");
        const std::uint64_t end = *ids_end;
        if (end > ids) return dispatch_fail("dispatch group-ID range is out of bounds");
        // Strictly increasing, so no group runs twice. The first ID has no predecessor in its own
        // range and is not compared with the end of the previous one.
        for (std::uint64_t i = offset; i < end; ++i) {
            const std::uint32_t id = d.dispatch_group_ids[i];
            if (id >= d.split_row_groups.size() || (i > offset && id <= d.dispatch_group_ids[i - 1]))
                return dispatch_fail("resolved-helicity dispatch {} has invalid or unordered group IDs", k);
        }
        cursors[k] = offset;
        ends[k] = end;
        offset = end;
    }
    if (offset != ids) return dispatch_fail("resolved-helicity dispatches do not partition the group-ID table");

    // Groups are visited in index order, so the IDs of a helicity must turn up in exactly the
    // order its range lists them.
    for (std::size_t j = 0; j < d.split_row_groups.size(); ++j) {
        const std::uint32_t domain = d.split_row_groups[j].support_domain;
        if (domain >= d.support_domains.size()) return dispatch_fail("support-domain ID is out of bounds");
        const std::span<const std::uint64_t> words = CORVESTA_TRY(domain_words(d, d.support_domains[domain]));
        for (std::size_t w = 0; w < words.size(); ++w) {
            // Visits the set bits from the lowest up; `bits & (bits - 1)` clears the lowest. The
            // word 64 at index 1 gives 64 + 6 = helicity 70.
            for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
                const std::uint64_t h = 64 * std::uint64_t{w} + static_cast<std::uint64_t>(std::countr_zero(bits));
                // Guards the cursor lookup that follows.
                if (h >= d.dispatches.size()) return dispatch_fail("support mask exceeds the helicity axis");
                std::uint64_t& cursor = cursors[h];
                // The bound is that of the whole table, not of this helicity's range. A cursor
                // that runs on into the next range can still match there, and the final comparison
                // with `ends` refuses it.
                if (cursor >= ids || d.dispatch_group_ids[cursor] != j)
                    return dispatch_fail("resolved-helicity dispatch {} disagrees with support masks at group {}", h,
                                         j);
                ++cursor;
            }
        }
    }
    // A cursor short of its end means a listed group whose mask lacks the helicity; one past it
    // means a mask that needs more groups than are listed. Cursors only move forward, so neither
    // can cancel out.
    for (std::size_t k = 0; k < cursors.size(); ++k)
        if (cursors[k] != ends[k])
            return dispatch_fail("resolved-helicity dispatch contains groups absent from its support masks");
    return {};
}

}  // namespace

// One index `i` runs through the split groups over the whole schedule, while `position` runs
// through the rows of the current base group. Mismatches with the plan are integrity errors;
// overflowing ranges are invalid arguments.
Status validate_split_groups_against_base(std::span<const DirectRowGroup> base, std::span<const SplitRowGroup> split) {
    std::size_t i = 0;
    for (const DirectRowGroup& group : base) {
        // A dispatch holds no source groups, so they consume no piece.
        if (group.role == DirectExecutorRole::Source) continue;
        const auto rows_end = checked_add(group.row_start, std::uint64_t{group.row_count});
        if (!rows_end) return dispatch_fail("base row-group range overflows u64");
        const std::uint64_t end = *rows_end;
        std::uint64_t position = group.row_start;
        // A base group with start 10 and count 10 may be cut into 10 + 4 and 14 + 6, with
        // `position` going 10, 14, 20. An empty base group takes no piece.
        while (position < end) {
            if (i == split.size())
                return fail_integrity("recurrence helicity dispatch omits a base-plan row-group suffix");
            const SplitRowGroup& piece = split[i];
            // The executor is compared as stored, so a piece with the no-executor marker fits only
            // a base group that carries the same value.
            if (piece.stage != group.stage || piece.role != group.role || piece.executor != group.executor ||
                piece.row_start != position)
                return fail_integrity("recurrence helicity dispatch split group does not match its base row group");
            const auto piece_end = checked_add(position, std::uint64_t{piece.row_count});
            if (!piece_end) return dispatch_fail("split row-group range overflows u64");
            const std::uint64_t next = *piece_end;
            // Advances with each piece, so the loop ends even if a piece has no rows.
            ++i;
            if (next > end)
                return fail_integrity("recurrence helicity dispatch split group crosses a base row-group boundary");
            position = next;
        }
    }
    // Pieces left after the last base group have no rows in the plan to stand for.
    if (i != split.size())
        return fail_integrity("recurrence helicity dispatch has groups beyond the base-plan schedule");
    return {};
}

// Takes the parts by value and moves them into the result only after the last check. Sizes come
// first, so that the later steps can index by u32 IDs.
Result<DirectHelicityDispatch> validate_helicity_dispatch(DirectHelicityDispatchParts d) {
    const std::pair<std::string_view, std::uint64_t> rows[] = {{"source row", d.source_row_count},
                                                               {"contribution row", d.contribution_row_count},
                                                               {"finalization row", d.finalization_row_count},
                                                               {"closure row", d.closure_row_count}};
    for (const auto& [label, count] : rows)
        if (!fits_u32(count)) return fail(helicity_dispatch_error(table_count_text(CountExcess::id_domain, label)));
    CORVESTA_TRY(check_dispatch_table_u32("support domain", d.support_domains.size()));
    CORVESTA_TRY(check_dispatch_table_u32("support word", d.support_words.size()));
    CORVESTA_TRY(check_dispatch_table_u32("split row group", d.split_row_groups.size()));
    CORVESTA_TRY(check_dispatch_table_u32("dispatch group ID", d.dispatch_group_ids.size()));
    // Finalization rows are not in this list: a plan may have none.
    if (d.direct_executor_count == 0 || d.amplitude_destination_count == 0 || d.closure_row_count == 0 ||
        d.contribution_row_count == 0 || d.source_row_count == 0 || d.split_row_groups.empty() ||
        d.support_domains.empty() || d.resolved_helicity_count == 0)
        return fail(helicity_dispatch_error(
            "dispatch requires nonempty source, contribution, closure, destination, executor, helicity, support-domain, "
            "and row-group tables"));
    // One entry per helicity; as the count is a u32, this also bounds the dispatch table, which
    // has no length check above.
    if (d.dispatches.size() != d.resolved_helicity_count)
        return fail(helicity_dispatch_error("dispatch descriptor table does not cover every resolved helicity"));
    // In order of dependence: the split groups refer to domains, and the partition check reads
    // both the masks and the groups.
    CORVESTA_TRY(validate_support_domains(d));
    CORVESTA_TRY(validate_split_row_groups(d));
    CORVESTA_TRY(validate_dispatch_partition(d));
    return DirectHelicityDispatch(std::move(d));
}

// Expects a dispatch already valid on its own, and goes from the cheap comparisons to the walk
// over the row groups.
Status validate_helicity_dispatch_for_plan(const DirectHelicityDispatch& dispatch, const DirectRecurrencePlan& plan) {
    const DirectRecurrencePlanParts& p = plan.parts();
    const DirectHelicityDispatchParts& d = dispatch.parts();
    if (p.strategy != RecurrenceStrategy::AllFlowUnion)
        return dispatch_fail("helicity dispatch requires an all-flow-union direct plan");
    // The wrong strategy is an invalid argument, but from here on a mismatch is an integrity
    // error: the dispatch belongs to another plan.
    if (d.runtime_layout_digest != plan.runtime_layout_digest())
        return fail_integrity("recurrence helicity dispatch runtime-layout digest does not match its plan");
    // The helicity count must equal both the plan's resolved-helicity list and its retained count,
    // so the dispatch covers the plan's whole helicity axis.
    if (d.source_row_count != p.sources.size() || d.contribution_row_count != p.contributions.size() ||
        d.finalization_row_count != p.finalizations.size() || d.closure_row_count != p.closures.size() ||
        d.amplitude_destination_count != p.amplitude_destination_count ||
        d.direct_executor_count != p.direct_executors || d.resolved_helicity_count != p.resolved_helicities.size() ||
        d.resolved_helicity_count != p.retained_helicities)
        return fail_integrity("recurrence helicity dispatch dimensions do not match its plan");
    return validate_split_groups_against_base(p.row_groups, d.split_row_groups);
}

}  // namespace corvesta
