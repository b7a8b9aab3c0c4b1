/*
 * Prepares what a persisted helicity family needs before it can execute, and keeps it in a state
 * object between calls. Validation first settles the layout, which depends on the plan and
 * dispatch, then the active family, which depends on one resolved helicity. Building a family
 * merges dispatch groups, finds the currents they touch, binds executors, compiles the stages and
 * allocates a workspace. The flagged row tables are invalidated before the family or workspace
 * they belong to is replaced. Results of an execution are read back through the state, which
 * answers only for the point count last executed.
 */
#include "core/recurrence/on_the_fly/persisted/persisted_layout.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_runtime/row_encoding.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {
namespace {

constexpr std::uint16_t kLorentzComponents = 4;

// Each role other than finalization and closure maps to contribution storage, source included.
// That is why build_family rejects source groups before it relies on this mapping.
PersistedRowStorage storage_of(DirectExecutorRole role) {
    switch (role) {
        case DirectExecutorRole::Finalization: return PersistedRowStorage::Finalization;
        case DirectExecutorRole::Closure: return PersistedRowStorage::Closure;
        default: return PersistedRowStorage::Contribution;
    }
}

// The size of the plan table that a group's row indices point into; build_family uses it as the
// upper bound for row ranges.
std::uint64_t storage_rows(const DirectRecurrencePlanParts& p, PersistedRowStorage storage) {
    switch (storage) {
        case PersistedRowStorage::Finalization: return p.finalizations.size();
        case PersistedRowStorage::Closure: return p.closures.size();
        default: return p.contributions.size();
    }
}

const char* absent_range_text(PersistedRowStorage storage) {
    switch (storage) {
        case PersistedRowStorage::Finalization: return "persisted family finalization range is absent";
        case PersistedRowStorage::Closure: return "persisted family closure range is absent";
        default: return "persisted family contribution range is absent";
    }
}

// The layout: the plan's momentum forms as validated term lists and a copy
// of the plan.  The state holds neither while it is built.
Result<PersistedHelicityLayout> establish_layout(const DirectRecurrencePlan& plan,
                                                 const DirectHelicityDispatch& dispatch) {
    const DirectRecurrencePlanParts& p = plan.parts();
    // The plan is copied and its digest stored beside it, while the dispatch is recorded by
    // address. validate_persisted_helicity_layout compares digest, address and form to decide
    // whether this layout still applies. The zero is a placeholder for the helicity count, filled
    // in at the end.
    PersistedHelicityLayout layout{{}, plan, plan.runtime_layout_digest(), &dispatch, 0, kPersistedLayoutForm};
    layout.momentum_forms.reserve(p.momentum_forms.size());
    for (const MomentumForm& form : p.momentum_forms) {
        // The sum is checked before the bounds test because a wrapped end could look small enough
        // to pass. A form with start 6 and count 3 ends at 9 and needs at least 9 terms in the
        // plan.
        const auto end = checked_add(form.term_start, std::uint64_t{form.term_count});
        if (!end) return fail(on_the_fly_recurrence_integrity_error("persisted momentum-form range overflows usize"));
        if (*end > p.momentum_terms.size())
            return fail(on_the_fly_recurrence_integrity_error("persisted momentum-form term range is out of bounds"));
        std::vector<recurrence::MomentumTerm> terms;
        terms.reserve(form.term_count);
        for (std::uint64_t t = form.term_start; t < *end; ++t)
            terms.push_back({p.momentum_terms[t].source, p.momentum_terms[t].coefficient});
        // Creation can refuse the terms, and its error then leaves this function before the state
        // has received any layout.
        layout.momentum_forms.push_back(CORVESTA_TRY(recurrence::MomentumTerms::create(std::move(terms))));
    }
    // Callers name a helicity by a u32, so the count must fit that type for the later range check
    // to be meaningful.
    layout.resolved_helicity_count = CORVESTA_TRY(narrow_u32_or(p.resolved_helicities.size(), [] {
        return on_the_fly_recurrence_integrity_error("persisted resolved-helicity count exceeds u32");
    }));
    return layout;
}

// One shape feeds both the stage compiler and the workspace allocation, so the two work from the
// same sizes. A workspace keeps its shape, which lets it be enlarged later without going back to
// the plan.
PersistedFamilyShape family_shape(const DirectRecurrencePlanParts& p) {
    return PersistedFamilyShape{p.exact_factors,
                                p.momentum_forms.size(),
                                kLorentzComponents,
                                p.current_arena_components,
                                p.amplitude_destination_count,
                                p.parameter_values,
                                p.external_sources};
}

// Fills a local family in dependency order: merged groups, row indices, source selections, active
// currents, executors, compiled stages, workspace. Each step uses what the earlier ones proved,
// above all that the row indices lie inside the plan's tables. Any error discards the local
// object, so the caller's current family is not touched by a failed build.
Result<PersistedActiveFamily> build_family(const PersistedHelicityLayout& layout,
                                           const DirectHelicityDispatch& dispatch, std::uint32_t h,
                                           std::uint32_t points, const PersistedRuntimeExecutors& executors) {
    const DirectRecurrencePlanParts& p = layout.plan.parts();
    PersistedActiveFamily family;
    family.resolved_helicity = h;

    // Groups: consecutive dispatch groups of one stage, role and executor
    // share one executor call.
    const std::span<const std::uint32_t> ids = CORVESTA_TRY(dispatch.group_ids_for_helicity(h));
    const std::span<const SplitRowGroup> split = dispatch.split_row_groups();
    // Remembers which merged group each dispatch group went to, so the second pass can add rows
    // without repeating the merge decision.
    std::vector<std::size_t> family_of(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] >= split.size())
            return fail(on_the_fly_recurrence_integrity_error("persisted helicity group ID is out of bounds"));
        // The split group is read only after its ID has been checked against the dispatch table.
        const SplitRowGroup& g = split[ids[i]];
        if (g.role == DirectExecutorRole::Source)
            return fail(
                on_the_fly_recurrence_integrity_error("persisted helicity dispatch contains a static source group"));
        // Only neighbours are merged, which keeps the dispatch order. Groups with keys A, A, B, A
        // become three family groups, and family_of holds 0, 0, 1, 2.
        if (family.groups.empty() || family.groups.back().stage != g.stage || family.groups.back().role != g.role ||
            family.groups.back().executor != g.executor)
            family.groups.push_back(PersistedFamilyGroup{g.stage, g.role, g.executor, storage_of(g.role), {}, {}});
        family_of[i] = family.groups.size() - 1;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const SplitRowGroup& g = split[ids[i]];
        PersistedFamilyGroup& group = family.groups[family_of[i]];
        // The row range is half-open, and its end is computed with an overflow check so that the
        // bounds test below sees the true value.
        const auto end = checked_add(g.row_start, std::uint64_t{g.row_count});
        if (!end) return fail(on_the_fly_recurrence_integrity_error("persisted family row range overflows usize"));
        // This proves every row index that is stored below; the later loops and the stage builder
        // index the plan's tables without testing again.
        if (*end > storage_rows(p, group.storage))
            return fail(on_the_fly_recurrence_integrity_error(absent_range_text(group.storage)));
        if (g.role == DirectExecutorRole::Source)
            return fail(on_the_fly_recurrence_integrity_error("persisted family must not contain static source rows"));
        if (storage_of(g.role) != group.storage)
            return fail(on_the_fly_recurrence_integrity_error("persisted family row storage differs from its role"));
        // Indices accumulate over the merged dispatch groups: a range at 4 with two rows followed
        // by one at 10 with one row gives 4, 5, 10.
        for (std::uint64_t r = g.row_start; r < *end; ++r) group.rows.push_back(r);
        recurrence::direct_runtime::encode_direct_plan_rows(p, g.role, g.row_start, g.row_count, group.encoded_rows);
    }

    // The helicity's source selections.
    if (h >= p.resolved_helicities.size() || p.resolved_helicities[h].id != h)
        return fail(on_the_fly_recurrence_integrity_error("persisted resolved helicity is absent from its plan"));
    // A resolved helicity's ID equals its position in the plan, as just checked, so h serves as
    // both.
    const ResolvedHelicity& resolved = p.resolved_helicities[h];
    const auto selections_end =
        checked_add(resolved.source_selection_start, std::uint64_t{resolved.source_selection_count});
    if (!selections_end)
        return fail(on_the_fly_recurrence_integrity_error("persisted source-selection range overflows usize"));
    if (*selections_end > p.resolved_source_selections.size())
        return fail(on_the_fly_recurrence_integrity_error("persisted source-selection range is out of bounds"));
    // Without a selection the helicity would have no source currents to start from, so an empty
    // range is an error and not an empty family.
    if (resolved.source_selection_count == 0)
        return fail(on_the_fly_recurrence_integrity_error("persisted resolved helicity has no source selections"));
    family.source_selection_start = resolved.source_selection_start;
    family.source_selection_count = resolved.source_selection_count;

    // Current lookups.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> by_stage_base;
    // Leads from a source row to the one current it fills; the source selections below are
    // resolved through it.
    std::map<std::uint32_t, std::uint32_t> by_source_row;
    // Several currents may use the same component base in different stages, so each base keeps a
    // list. The indices are appended in plan order, and resolve_live_persisted_current needs that
    // order to be ascending in stage.
    std::map<std::uint32_t, std::vector<std::uint32_t>> by_base_map;
    std::vector<PersistedCurrentRecord> records;
    records.reserve(p.currents.size());
    for (std::size_t i = 0; i < p.currents.size(); ++i) {
        const DirectCurrent& c = p.currents[i];
        const auto index = static_cast<std::uint32_t>(i);  // the plan holds fewer than 2^32 currents
        // A stage and base pair must name one current. Base 8 may occur in stage 2 and again in
        // stage 3, but a second entry for stage 2 and base 8 is refused.
        if (!by_stage_base.emplace(std::pair<std::uint32_t, std::uint32_t>(c.stage, c.component_base), index).second)
            return fail(on_the_fly_recurrence_integrity_error(
                "persisted plan repeats a current component base within one stage"));
        // Currents without a source row are left out of this map; those with one must not share
        // it, or a selection could not tell which current it activates.
        if (c.source_row != kDirectAbsent && !by_source_row.emplace(c.source_row, index).second)
            return fail(on_the_fly_recurrence_integrity_error("persisted plan repeats a source-row current binding"));
        by_base_map[c.component_base].push_back(index);
        // The record takes the plan's semantic ID as its index, which the live lookup later
        // compares with the position in this list.
        records.push_back({c.semantic_id, c.stage, c.last_use});
    }
    // Copying out of ordered maps gives entries in ascending key order, which the binary searches
    // in both lookup functions depend on.
    const PersistedRowCurrentMap row_map(by_stage_base.begin(), by_stage_base.end());
    const PersistedCurrentsByBase by_base(by_base_map.begin(), by_base_map.end());

    // A set, because many rows can touch the same current: each is kept once, and the indices come
    // out in ascending order.
    std::set<std::uint32_t> active;
    // Follows each selection from its dispatch variant to a source row and on to the current
    // owning that row. Every index is checked before it is used, since the selection range alone
    // says nothing about what the entries refer to.
    for (std::uint64_t s = resolved.source_selection_start; s < *selections_end; ++s) {
        const ResolvedSourceSelection& selection = p.resolved_source_selections[s];
        if (selection.variant >= p.source_dispatch_variants.size())
            return fail(on_the_fly_recurrence_integrity_error("persisted source selection has no dispatch variant"));
        const std::uint32_t row = p.source_dispatch_variants[selection.variant].source_row;
        if (row >= p.sources.size())
            return fail(on_the_fly_recurrence_integrity_error("persisted source dispatch has no source row"));
        const auto owner = by_source_row.find(row);
        if (owner == by_source_row.end())
            return fail(on_the_fly_recurrence_integrity_error(
                fmt::format("persisted {} has no semantic source current", "source row")));
        // The row's destination and the current's base must be the same place, otherwise the
        // source would write components that belong to a different current.
        if (p.currents[owner->second].component_base != p.sources[row].destination)
            return fail(on_the_fly_recurrence_integrity_error(
                "persisted source row differs from its semantic current binding"));
        active.insert(owner->second);
    }

    // Parents may have been defined in an earlier stage than the row that reads them, so they are
    // resolved by liveness. Destinations use the exact stage and base lookup instead.
    const auto live = [&](std::uint32_t stage, std::uint32_t base, std::string_view role) {
        return resolve_live_persisted_current(by_base, records, stage, base, role);
    };
    for (const PersistedFamilyGroup& group : family.groups)
        for (const std::uint64_t r : group.rows) {
            if (group.storage == PersistedRowStorage::Finalization) {
                const DirectFinalizationRow& row = p.finalizations[r];
                // A finalization works on a current defined in the group's own stage, so an older
                // current at the same base is not accepted.
                active.insert(CORVESTA_TRY(
                    lookup_persisted_row_current(row_map, {group.stage, row.component_base}, "finalization row")));
            } else if (group.storage == PersistedRowStorage::Contribution) {
                const DirectContributionRow& row = p.contributions[r];
                active.insert(CORVESTA_TRY(live(group.stage, row.parent0, "contribution parent")));
                // The second parent is optional, and the absent marker must not be looked up as
                // though it were a component base.
                if (row.parent1 != kDirectAbsent)
                    active.insert(CORVESTA_TRY(live(group.stage, row.parent1, "contribution parent")));
                // The destination must be defined in exactly this stage; finding merely a live
                // current at that base would hide a row that writes over an older one.
                active.insert(CORVESTA_TRY(
                    lookup_persisted_row_current(row_map, {group.stage, row.destination}, "contribution destination")));
            } else {
                const DirectClosureRow& row = p.closures[r];
                // A closure adds only its parents to the active set; its destination is not looked
                // up among the currents.
                active.insert(CORVESTA_TRY(live(group.stage, row.parent0, "closure parent")));
                if (row.parent1 != kDirectAbsent)
                    active.insert(CORVESTA_TRY(live(group.stage, row.parent1, "closure parent")));
            }
        }
    if (!fits_u32(active.size()))
        return fail(on_the_fly_recurrence_integrity_error("persisted active current count exceeds u32"));
    family.active_currents.assign(active.begin(), active.end());
    // Propagated currents alone are listed for clearing, each as a base and a width: base 8 with
    // four components is stored as (8, 4).
    for (const std::uint32_t id : family.active_currents)
        if (p.currents[id].node_kind == DirectNodeKind::Propagated)
            family.cleared_currents.emplace_back(p.currents[id].component_base, p.currents[id].component_count);
    // Widths are listed for all currents of the plan, not just the active ones, because the sum
    // looks them up by plan index. Active currents 0 and 2 with widths 4, 2, 4 total 8.
    std::vector<std::uint16_t> component_counts;
    component_counts.reserve(p.currents.size());
    for (const DirectCurrent& c : p.currents) component_counts.push_back(c.component_count);
    family.active_component_count =
        CORVESTA_TRY(sum_persisted_current_components(family.active_currents, component_counts));

    // Executors: every group bound, certified reuse admitted without one.
    if (executors.context == nullptr) return fail_internal("persisted helicity route has no direct executor context");
    // The row groups below hold spans into these vectors. The outer vector has its final size from
    // the start, so filling a later group does not move the flags of an earlier one, and it lives
    // until the check has returned.
    std::vector<std::vector<std::uint32_t>> flags(family.groups.size());
    std::vector<PersistedRowGroup> row_groups;
    row_groups.reserve(family.groups.size());
    for (std::size_t i = 0; i < family.groups.size(); ++i) {
        const PersistedFamilyGroup& group = family.groups[i];
        for (const std::uint64_t r : group.rows)
            flags[i].push_back(group.storage == PersistedRowStorage::Contribution   ? p.contributions[r].flags
                               : group.storage == PersistedRowStorage::Finalization ? p.finalizations[r].flags
                                                                                    : p.closures[r].flags);
        // The dispatch marks a missing executor with its own unsigned value, which is translated
        // here to the signed one that check_persisted_reuse_groups recognises.
        std::int32_t executor = kNoPersistedExecutor;
        if (group.executor != kSplitGroupNoExecutor) {
            // A larger index would not fit the signed field and could be taken for a missing
            // executor: 2147483647 passes, 2147483648 is refused.
            if (group.executor > static_cast<std::uint32_t>(INT32_MAX))
                return fail(on_the_fly_recurrence_integrity_error("persisted family executor index exceeds i32"));
            executor = static_cast<std::int32_t>(group.executor);
        }
        // A contribution group reports 0 and any other group reports all its rows, so five closure
        // rows give 5.
        const std::uint64_t foreign = group.storage == PersistedRowStorage::Contribution ? 0 : group.rows.size();
        row_groups.push_back(PersistedRowGroup{static_cast<std::uint16_t>(group.role), executor, foreign, flags[i]});
    }
    // The executors come back in group order, with an empty element for certified reuse; the stage
    // builder relies on that alignment.
    family.executors = CORVESTA_TRY(check_persisted_reuse_groups(row_groups, *executors.context));
    PersistedFamilyStages stages =
        CORVESTA_TRY(build_persisted_family_stages(p, family.groups, family.executors, family_shape(p)));
    family.interaction = std::move(stages.interaction);
    family.fanouts = std::move(stages.fanouts);

    // The workspace is allocated last, after all other parts of the family have been accepted. The
    // final argument singles out requests for exactly one point.
    family.workspace = CORVESTA_TRY(allocate_persisted_helicity_workspace(family_shape(p), points, points == 1));
    if (!fits_u32(layout.momentum_forms.size()))
        return fail(on_the_fly_recurrence_integrity_error("persisted momentum-form count exceeds u32"));
    return family;
}

}  // namespace

// Translates each group and its resolved executor into one descriptor at the same position, then
// gives the whole list to two compilers: one for the interaction stages, one for the fused
// fanouts. Groups and executors must have equal length because they are paired by index. The row
// indices must already be proven against the plan.
Result<PersistedFamilyStages> build_persisted_family_stages(
    const DirectRecurrencePlanParts& plan, std::span<const PersistedFamilyGroup> groups,
    std::span<const std::optional<ResolvedDirectExecutor>> executors, const PersistedFamilyShape& shape) {
    namespace db = recurrence::direct_backend;
    if (groups.size() != executors.size())
        return fail(on_the_fly_recurrence_integrity_error("persisted family resolved group count is inconsistent"));
    std::vector<db::RowGroupDescriptor> entries(groups.size());
    // Owns copies of the contribution rows per group and stays alive until both compilers have run
    // on the descriptors.
    std::vector<std::vector<DirectContributionRow>> rows(groups.size());
    std::uint64_t contributions = 0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const PersistedFamilyGroup& group = groups[i];
        const std::optional<ResolvedDirectExecutor>& executor = executors[i];
        db::RowGroupDescriptor& d = entries[i];
        d.role = group.role;
        d.stage = group.stage;
        d.executor = group.executor;
        // Only contribution and closure groups are given a kind here; a finalization group keeps
        // the descriptor's default kind but still receives its executor.
        if (group.storage == PersistedRowStorage::Contribution && group.role == DirectExecutorRole::Contribution) {
            // Counts contributions over all groups, so groups of three and four rows give 7. The
            // total goes to the interaction builder.
            const auto total = checked_add(contributions, std::uint64_t{group.rows.size()});
            if (!total)
                return fail(on_the_fly_recurrence_integrity_error("persisted family contribution count exceeds usize"));
            contributions = *total;
            d.kind = db::kDescriptorContribution;
            // The layout proved every row index against the plan's table.
            rows[i].reserve(group.rows.size());
            for (const std::uint64_t r : group.rows) rows[i].push_back(plan.contributions[r]);
            d.rows = rows[i];
        } else if (group.role == DirectExecutorRole::Closure) {
            // A closure cannot be a certified reuse, so a missing executor is an error here,
            // whereas a contribution group may go on without one.
            if (!executor)
                return fail(on_the_fly_recurrence_integrity_error("persisted closure group has no resolved executor"));
            d.kind = db::kDescriptorClosure;
        }
        // A certified-reuse group keeps its rows, while function, context, metadata and capability
        // stay at their defaults.
        if (!executor) continue;
        d.handle_role = static_cast<DirectExecutorRole>(executor->role);
        d.function = executor->entry;
        d.context = executor->handle;
        d.metadata = executor->metadata;
        d.capability = executor->capability;
    }
    PersistedFamilyStages out;
    out.interaction =
        CORVESTA_TRY(db::build_direct_interaction_stages(entries, plan.currents, contributions, plan.strategy));
    // Both sizes are tested here because the call below casts them to u32, and a cast would
    // silently drop the high bits.
    if (!fits_u32(shape.momentum_form_count))
        return fail(on_the_fly_recurrence_integrity_error("persisted momentum-form count exceeds u32"));
    if (!fits_u32(shape.exact_factors.size()))
        return fail(on_the_fly_recurrence_integrity_error("persisted exact-factor count exceeds u32"));
    out.fanouts = CORVESTA_TRY(recurrence::direct_runtime::compile_fused_fanout_group(
        entries, shape.current_count, static_cast<std::uint32_t>(shape.momentum_form_count), shape.parameter_count,
        static_cast<std::uint32_t>(shape.exact_factors.size())));
    return out;
}

// Finds the current that occupies a component base at a given stage: the latest one defined at or
// before that stage, provided it is still live. With currents at stages 1 and 4 on one base, a
// read at stage 3 selects the one from stage 1, and succeeds if that current's last live stage is
// 3 or later. The role only words the error.
Result<std::uint32_t> resolve_live_persisted_current(const PersistedCurrentsByBase& by_base,
                                                     std::span<const PersistedCurrentRecord> currents,
                                                     std::uint32_t stage, std::uint32_t component_base,
                                                     std::string_view role) {
    const auto base = std::lower_bound(by_base.begin(), by_base.end(), component_base,
                                       [](const auto& entry, std::uint32_t b) { return entry.first < b; });
    if (base == by_base.end() || base->first != component_base)
        return fail(on_the_fly_recurrence_integrity_error(
            fmt::format("persisted {} references a missing current component base", role)));
    const std::vector<std::uint32_t>& list = base->second;
    // The currents of one base are listed by ascending definition stage.
    const auto after = std::upper_bound(list.begin(), list.end(), stage, [&](std::uint32_t s, std::uint32_t id) {
        // An ID outside the records compares as not later, which avoids an invalid read; if it is
        // the one selected, the check below rejects it.
        return id < currents.size() && s < currents[id].definition_stage;
    });
    const auto not_live = [&] {
        return fail(on_the_fly_recurrence_integrity_error(
            fmt::format("persisted {} references no current live at its stage", role)));
    };
    // Every current on this base is defined after the requested stage, and stepping back from the
    // first element would leave the list.
    if (after == list.begin()) return not_live();
    const std::uint32_t position = *(after - 1);
    // The returned position is used to index the plan's currents, so it must be in range and agree
    // with the semantic ID stored in its record.
    if (position >= currents.size() || currents[position].index != position)
        return fail(on_the_fly_recurrence_integrity_error("persisted current index has a noncanonical semantic ID"));
    // The last live stage is inclusive: a current live until stage 3 can be read at stage 3 but
    // not at stage 4.
    if (currents[position].last_live_stage < stage) return not_live();
    return position;
}

// Exact binary search for a current defined at the given stage and base. The map must be sorted by
// stage first and base second, the order in which pairs compare. There is no fallback to an
// earlier stage.
Result<std::uint32_t> lookup_persisted_row_current(const PersistedRowCurrentMap& map,
                                                   std::pair<std::uint32_t, std::uint32_t> key, std::string_view role) {
    const auto it =
        std::lower_bound(map.begin(), map.end(), key, [](const auto& entry, const auto& k) { return entry.first < k; });
    if (it == map.end() || it->first != key)
        return fail(on_the_fly_recurrence_integrity_error(
            fmt::format("persisted {} references no current defined at its stage", role)));
    return it->second;
}

// Gives access to the amplitudes of the last execution without copying them. The slices refer to
// the workspace's arena, so they must be used before a later validation replaces the family or
// enlarges the workspace.
Result<PersistedExecutionView> PersistedHelicityState::check_last_execution(std::uint32_t points) const {
    if (!layout_) return fail(on_the_fly_recurrence_integrity_error("persisted helicity layout disappeared"));
    if (!family_) return fail(on_the_fly_recurrence_integrity_error("persisted helicity active family is absent"));
    // No execution is recorded as 0 points, which is never a successful tile.
    if (points == 0 || points != family_->workspace.last_executed_points())
        return fail(
            on_the_fly_recurrence_integrity_error("persisted helicity tile is not the last successful execution"));
    // The pitch comes from the arena and not from the point count, since a workspace may be larger
    // than the tile that was executed.
    const direct_arena::PersistedDirectArena& arena = family_->workspace.arena();
    return PersistedExecutionView{arena.amplitude_real.as_slice(),
                                  arena.amplitude_imaginary.as_slice(),
                                  arena.pitch,
                                  points,
                                  family_->workspace.shape().amplitude_count,
                                  static_cast<std::uint32_t>(family_->active_currents.size())};
}

Status PersistedHelicityState::invalidate_flagged_row_tables(
    std::span<recurrence::direct_backend::RecurrenceJitExecutor* const> jit_executors) {
    // Nothing to do without a family or while its flag is down, which makes repeated calls
    // harmless.
    if (!family_ || !family_->invalidate_row_tables) return {};
    CORVESTA_TRY(recurrence::direct_backend::invalidate_recurrence_tarnex_row_tables(jit_executors));
    // The flag is lowered only after the invalidation succeeded, so a failure leaves it raised and
    // the next call tries again.
    family_->invalidate_row_tables = false;
    return {};
}

// Brings the state in line with the requested plan, dispatch, helicity and point count, doing as
// little work as possible. Returns true when the active family was kept, even if its workspace had
// to grow, and false when a new family was built. A successful return guarantees a family for this
// helicity with room for the points.
Result<bool> validate_persisted_helicity_layout(PersistedHelicityState& state, const DirectRecurrencePlan& plan,
                                                const DirectHelicityDispatch& dispatch, std::uint32_t resolved_helicity,
                                                std::uint32_t points, const PersistedRuntimeExecutors& executors) {
    // The plan is compared by digest, so an equal plan in another object keeps the layout. The
    // dispatch is compared by address, so an equal dispatch elsewhere does not.
    const bool stale = !state.layout_ || state.layout_->runtime_layout_digest != plan.runtime_layout_digest() ||
                       state.layout_->dispatch != &dispatch || state.layout_->form != kPersistedLayoutForm;
    if (stale) {
        // The new pair is validated before anything is dropped; if it is refused, the previous
        // layout and family remain.
        CORVESTA_TRY(validate_helicity_dispatch_for_plan(dispatch, plan));
        // The flag lives in the family, so the tables have to be invalidated before the reset or
        // the request would be lost with it.
        CORVESTA_TRY(state.invalidate_flagged_row_tables(executors.jit_executors));
        state.family_.reset();
        // If establishing the new layout fails, the state is left empty; the next call then finds
        // no layout and starts from the beginning.
        state.layout_.reset();
        state.layout_ = CORVESTA_TRY(establish_layout(plan, dispatch));
    }
    const PersistedHelicityLayout& layout = *state.layout_;
    // An argument error and not an integrity one, because the helicity is the caller's choice.
    if (resolved_helicity >= layout.resolved_helicity_count)
        return fail(on_the_fly_recurrence_argument_error("persisted resolved helicity is outside the auxiliary plan"));
    if (state.family_ && state.family_->resolved_helicity == resolved_helicity) {
        PersistedActiveFamily& family = *state.family_;
        // A workspace is enlarged but never shrunk here: one for 16 points also serves a request
        // for 5, while a request for 32 allocates anew.
        if (points > family.workspace.tile_points()) {
            // The larger workspace is allocated first, from the shape of the old one, so a failed
            // allocation leaves the family usable at its former size.
            PersistedHelicityWorkspace grown =
                CORVESTA_TRY(allocate_persisted_helicity_workspace(family.workspace.shape(), points, points == 1));
            CORVESTA_TRY(state.invalidate_flagged_row_tables(executors.jit_executors));
            family.workspace = std::move(grown);
        }
        return true;
    }
    // Built beside the existing family, so both exist for a moment; if the build fails, the state
    // still holds the former helicity.
    PersistedActiveFamily family = CORVESTA_TRY(build_family(layout, dispatch, resolved_helicity, points, executors));
    // Must run while the old family is in place, since it reads that family's flag. On failure the
    // new family is discarded.
    CORVESTA_TRY(state.invalidate_flagged_row_tables(executors.jit_executors));
    state.family_ = std::move(family);
    return false;
}

}  // namespace corvesta::on_the_fly
