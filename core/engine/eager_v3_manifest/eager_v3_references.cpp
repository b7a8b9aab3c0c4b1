// The reference checks of a decoded eager plan. Each member was checked on
// its own when it was read; here the tables are checked against one another,
// in a fixed order, the first failure ending the walk. Only a few scratch
// sets are allocated, sized by the tables already held in memory.
#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "core/engine/eager_v3_manifest/eager_v3_plan.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::eager_v3 {

namespace {

// An ID is valid when it is strictly below the table length: against a length of 3, ID 2 passes
// and ID 3 fails, and an empty table refuses every ID. kEagerAbsentId gets no special treatment
// here, so a field that may be left out has to go through optional_reference instead.
Status reference(std::string_view label, std::uint32_t value, std::size_t length) {
    if (value < length) return {};
    return fail_integrity(fmt::format("{} {} is outside a catalog of length {}", label, value, length));
}

// The absent marker is accepted before any bound is looked at, so it passes even for an empty
// table. Success therefore does not mean the value can be used as an index; code that indexes with
// such a field must test for kEagerAbsentId itself.
Status optional_reference(std::string_view label, std::uint32_t value, std::size_t length) {
    if (value == kEagerAbsentId) return {};
    return reference(label, value, length);
}

// Takes the ID column as a pointer to member, so one loop serves every row type. Requiring ID i at
// position i rules out gaps, duplicates and reordering at once, which is what lets other tables
// use the ID directly as an index. IDs 0, 1, 3 fail at position 2; an empty table passes.
template <class Row, class Id>
Status dense_ids(std::string_view label, std::span<const Row> rows, Id id) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Tested before the comparison so that a table too long for 32-bit IDs is reported as an
        // artifact error; the comparison below would otherwise report it as a density fault.
        if (!fits_u32(i)) return fail_artifact(fmt::format("{} ID exceeds u32", label));
        if (rows[i].*id != i) return fail_integrity(fmt::format("{} IDs are not dense", label));
    }
    return {};
}

// Bounds a start and count against a table and hands back that part of it. The end is exclusive:
// start 3 with count 2 fits a table of length 5 and fails for length 4. A zero count is accepted
// for any start up to and including the table length.
template <class Row>
Result<std::span<const Row>> range_slice(std::string_view label, std::span<const Row> table, std::uint64_t start,
                                         std::uint64_t count) {
    // The sum has to be checked before it is compared: a start near the 64-bit maximum plus a
    // small count would wrap to a small end and pass the length test.
    const auto end = checked_add<std::uint64_t>(start, count);
    if (!end) return fail_artifact(fmt::format("{} range exceeds usize", label));
    if (*end > table.size())
        return fail_integrity(fmt::format("{} range {}..{} exceeds length {}", label, start, *end, table.size()));
    // Neither cast can lose bits, since start and count are both at most the end, and the end was
    // just shown to be at most table.size().
    return table.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(count));
}

// Guards only the addition and knows nothing of a table. Callers chain it into a running total and
// compare the final total with the table size themselves.
Result<std::uint64_t> range_end(std::string_view label, std::uint64_t start, std::uint64_t count) {
    const auto end = checked_add<std::uint64_t>(start, count);
    if (!end) return fail_artifact(fmt::format("{} range exceeds u64", label));
    return *end;
}

std::string_view role_name(PreparedKernelRole role) {
    switch (role) {
        case PreparedKernelRole::Vertex: return "Vertex";
        case PreparedKernelRole::Finalization: return "Finalization";
        case PreparedKernelRole::Closure: return "Closure";
    }
    // Reached only when the enum holds a value without a case above; it keeps the mismatch message
    // in kernel_role printable.
    return "Unknown";
}

using KernelRoles = std::map<std::uint32_t, PreparedKernelRole>;

// Tells an ID with no kernel spec apart from a kernel used in the wrong role. It does not accept
// kEagerAbsentId as a missing kernel, so callers whose kernel is optional branch on the marker
// first.
Status kernel_role(const KernelRoles& kernels, std::uint32_t id, PreparedKernelRole expected) {
    const auto found = kernels.find(id);
    if (found == kernels.end())
        return fail_integrity(fmt::format("eager plan references missing prepared kernel {}", id));
    if (found->second != expected)
        return fail_integrity(fmt::format("prepared kernel {} has role {}, expected {}", id, role_name(found->second),
                                          role_name(expected)));
    return {};
}

// Decodes the raw byte first, so an unknown value is refused whatever the coupling is. None needs
// no coupling, while any other source must come with one. Whether the coupling ID is in range is
// left to the callers, which run optional_reference on it beforehand.
Status output_factor_source(std::uint8_t source, std::uint32_t coupling) {
    const std::optional<OutputFactorSource> decoded = output_factor_source_from(source);
    if (decoded && (*decoded == OutputFactorSource::None || coupling != kEagerAbsentId)) return {};
    return fail_compatibility("unsupported eager output-factor source");
}

// Rows numbered by their position whose component ranges follow each other
// from 0 without gaps and add up to the metadata's total.
template <class Row, class Id>
Status component_layout(std::string_view label, std::span<const Row> rows, Id id, std::uint64_t declared_total) {
    // Holds the start that the next row must declare. Component counts 4, 2, 4 demand starts 0, 4,
    // 6 and a declared total of 10.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!fits_u32(i)) return fail_artifact(fmt::format("{} ID exceeds u32", label));
        const Row& row = rows[i];
        // A zero count is refused because the row would share its start with the next one; with
        // counts of at least 1, the starts strictly increase and each component belongs to one
        // row.
        if (row.*id != i || row.component_start != total || row.component_count == 0)
            return fail_integrity(fmt::format("{} component layout is not dense and contiguous", label));
        // Without the overflow check a wrapped total could match a small declared total, or an
        // earlier start, and hide overlapping ranges.
        const auto next = checked_add<std::uint64_t>(total, row.component_count);
        if (!next) return fail_artifact(fmt::format("{} components exceed u64", label));
        total = *next;
    }
    // Also covers the empty table, which is accepted only with a declared total of 0.
    if (total != declared_total)
        return fail_integrity(fmt::format("{} component layout total disagrees with metadata", label));
    return {};
}

// The stages cut the invocation, attachment and finalization tables into consecutive pieces. Three
// running totals give the start each stage must declare, and at the end each total must equal its
// table size, so every row of the three tables falls into exactly one stage.
Status check_stages(const EagerPlanV3& p) {
    std::uint64_t invocations = 0, attachments = 0, finalizations = 0;
    std::uint32_t previous_subset = 0;
    for (std::size_t i = 0; i < p.stages.size(); ++i) {
        const EagerPlanStageRow& s = p.stages[i];
        // Stage numbers begin at 1, so position i needs i + 1 to fit in 32 bits. That is why the
        // limit is one position tighter than the fits_u32 test used for IDs that begin at 0.
        if (i >= kU32Max) return fail_artifact("stage index exceeds u32");
        // Subset sizes must strictly increase, and since the previous size begins at 0 the first
        // stage needs at least 1. Sizes 2, 3, 5 pass and 2, 2 fails.
        if (s.stage_index != i + 1 || s.stage_subset_size <= previous_subset || s.invocation_start != invocations ||
            s.attachment_start != attachments || s.finalization_start != finalizations)
            return fail_integrity("eager stage descriptors are not canonical and contiguous");
        previous_subset = s.stage_subset_size;
        // The totals may be used in place of the stage's own starts because the test above has
        // just shown them equal.
        invocations = CORVESTA_TRY(range_end("stage invocations", invocations, s.invocation_count));
        attachments = CORVESTA_TRY(range_end("stage attachments", attachments, s.attachment_count));
        finalizations = CORVESTA_TRY(range_end("stage finalizations", finalizations, s.finalization_count));
    }
    // No stage is bounded on its own inside the loop. Since the totals only grow without wrapping,
    // matching the table sizes here proves that every earlier range was inside its table too. With
    // no stages at all, the three tables must be empty.
    if (invocations != p.invocations.size() || attachments != p.attachments.size() ||
        finalizations != p.finalizations.size())
        return fail_integrity("eager stage ranges do not cover their complete tables");
    return {};
}

// Makes two passes: the group IDs of the whole table first, then the references of each row. An
// ordering fault in a late row is therefore reported ahead of a bad reference in an early one.
Status check_invocations(const EagerPlanV3& p, std::uint64_t evaluation_group_bound, const KernelRoles& kernels) {
    constexpr std::string_view kGroup = "invocation evaluation group";
    // Group ID 0 is legal for the first row. Without this flag it would be compared with the
    // initial previous value of 0 and refused as not increasing.
    bool first = true;
    std::uint32_t previous = 0;
    for (const EagerPlanInvocationRow& inv : p.invocations) {
        // The bound is exclusive. The absent marker is refused separately so that it cannot count
        // as a group even if the caller's bound lies above it.
        if (inv.group_id == kEagerAbsentId || inv.group_id >= evaluation_group_bound)
            return fail_integrity(fmt::format("{} ID {} is outside its authenticated domain", kGroup, inv.group_id));
        if (!first && inv.group_id <= previous)
            return fail_integrity(fmt::format("{} IDs are not strictly increasing and unique", kGroup));
        first = false;
        previous = inv.group_id;
    }
    for (const EagerPlanInvocationRow& inv : p.invocations) {
        CORVESTA_TRY(kernel_role(kernels, inv.kernel_id, PreparedKernelRole::Vertex));
        CORVESTA_TRY(reference("invocation left value", inv.first_input_slot, p.values.size()));
        CORVESTA_TRY(reference("invocation right value", inv.second_input_slot, p.values.size()));
        CORVESTA_TRY(reference("invocation left momentum", inv.first_momentum_slot, p.momenta.size()));
        CORVESTA_TRY(reference("invocation right momentum", inv.second_momentum_slot, p.momenta.size()));
        CORVESTA_TRY(optional_reference("invocation coupling", inv.coupling_id, p.couplings.size()));
        CORVESTA_TRY(output_factor_source(inv.output_factor_source, inv.coupling_id));
        // Only the bounds matter here, so the returned slice is dropped.
        CORVESTA_TRY(range_slice<EagerPlanAttachmentRow>("invocation attachments", p.attachments, inv.attachment_start,
                                                         inv.attachment_count));
        CORVESTA_TRY(reference("invocation selector", inv.selector_domain_id, p.selector_domains.size()));
    }
    return {};
}

// The rows of both tables are checked in full from start to end, without going through the stages
// or invocations that refer to them; coverage by stages was settled in check_stages.
Status check_attachments_and_finalizations(const EagerPlanV3& p, const KernelRoles& kernels) {
    const std::size_t factors = p.exact_factors.size(), domains = p.selector_domains.size();
    for (const EagerPlanAttachmentRow& a : p.attachments) {
        CORVESTA_TRY(reference("attachment result current", a.result_current_id, p.currents.size()));
        CORVESTA_TRY(reference("attachment color factor", a.color_factor_id, factors));
        CORVESTA_TRY(reference("attachment evaluation factor", a.evaluation_factor_id, factors));
        CORVESTA_TRY(reference("attachment normalization factor", a.kernel_normalization_factor_id, factors));
        CORVESTA_TRY(reference("attachment representative factor", a.representative_evaluation_factor_id, factors));
        CORVESTA_TRY(reference("attachment selector", a.selector_domain_id, domains));
    }
    for (const EagerPlanFinalizationRow& f : p.finalizations) {
        CORVESTA_TRY(reference("finalization current", f.current_id, p.currents.size()));
        // Either value slot may be left out, but both selector domains are required even then.
        CORVESTA_TRY(optional_reference("finalization unpropagated value", f.current_value_slot, p.values.size()));
        CORVESTA_TRY(optional_reference("finalization propagated value", f.propagated_value_slot, p.values.size()));
        CORVESTA_TRY(reference("finalization momentum", f.momentum_slot, p.momenta.size()));
        CORVESTA_TRY(reference("finalization unpropagated selector", f.current_domain_id, domains));
        CORVESTA_TRY(reference("finalization propagated selector", f.propagated_domain_id, domains));
        // A propagated value has to come from a kernel, so a row without one must leave that slot
        // absent. A row that names a kernel needs one whose role is Finalization; a Vertex or
        // Closure kernel with the same ID is refused.
        if (f.propagator_kernel_id == kEagerAbsentId) {
            if (f.propagated_value_slot != kEagerAbsentId)
                return fail_integrity("propagated finalization lacks a prepared kernel");
        } else {
            CORVESTA_TRY(kernel_role(kernels, f.propagator_kernel_id, PreparedKernelRole::Finalization));
        }
    }
    return {};
}

// Closure roots are numbered by position, whereas amplitude IDs may repeat across roots. Those are
// collected during the loop and judged as a set once all rows are seen.
Status check_closures(const EagerPlanV3& p, const KernelRoles& kernels) {
    CORVESTA_TRY(dense_ids<EagerPlanClosureRow>("closure root", p.closures, &EagerPlanClosureRow::root_id));
    const std::size_t factors = p.exact_factors.size();
    std::set<std::uint32_t> amplitudes;
    for (const EagerPlanClosureRow& c : p.closures) {
        CORVESTA_TRY(reference("closure left value", c.first_value_slot, p.values.size()));
        CORVESTA_TRY(reference("closure right value", c.second_value_slot, p.values.size()));
        // Several closures may feed the same amplitude; the set keeps one copy, so repeats do not
        // count against density.
        amplitudes.insert(c.amplitude_root_id);
        CORVESTA_TRY(optional_reference("closure coupling", c.coupling_id, p.couplings.size()));
        CORVESTA_TRY(reference("closure coupling factor", c.coupling_factor_id, factors));
        CORVESTA_TRY(reference("closure color factor", c.color_factor_id, factors));
        CORVESTA_TRY(reference("closure normalization factor", c.kernel_normalization_factor_id, factors));
        CORVESTA_TRY(output_factor_source(c.output_factor_source, c.coupling_id));
        CORVESTA_TRY(range_slice<EagerPlanDirectCoefficientRow>("closure direct coefficients", p.direct_coefficients,
                                                                c.coefficient_start, c.coefficient_count));
        // A closure takes one of two forms, and mixing them is refused: without a kernel it must
        // have at least one direct coefficient, with a kernel it must have none. The coefficient
        // range was bounded above for both forms, so an empty range still needs a start within the
        // table.
        if (c.kernel_id == kEagerAbsentId) {
            if (c.coefficient_count == 0) return fail_integrity("direct eager closure has no coefficients");
        } else {
            CORVESTA_TRY(kernel_role(kernels, c.kernel_id, PreparedKernelRole::Closure));
            if (c.coefficient_count != 0) return fail_integrity("prepared eager closure also has direct coefficients");
        }
        CORVESTA_TRY(reference("closure selector", c.selector_domain_id, p.selector_domains.size()));
    }
    // The IDs are 32-bit but their number may be one more than the largest 32-bit value, so the
    // count needs its own test.
    if (!fits_u32(amplitudes.size())) return fail_artifact("amplitude count exceeds u32");
    // An ordered set of distinct values is 0..n-1 exactly when its largest is n - 1.
    if (!amplitudes.empty() && *amplitudes.rbegin() != amplitudes.size() - 1)
        return fail_integrity("closure amplitude indices are not dense");
    // Walks the whole coefficient table instead of each closure's range, so a row is checked once
    // even if closures share it, and also if none uses it.
    for (const EagerPlanDirectCoefficientRow& d : p.direct_coefficients) {
        CORVESTA_TRY(reference("direct coefficient IR", d.contraction_ir_id, p.canonical_ir_catalog.size()));
        CORVESTA_TRY(reference("direct coefficient factor", d.factor_id, factors));
    }
    return {};
}

// The entries of the reduction groups and of the colour-contraction range.
// Each entry belongs to exactly one range: a second range's kind or owner
// check refuses an entry that a first one already took. With selector
// counts, a selector entry's helicity and colour selectors are checked too.
struct ReductionEntryRanges {
    std::uint64_t color_contraction_entry_start = 0;
    std::uint64_t color_contraction_entry_count = 0;
    // Number of exact factors, the bound for the group weights and for the factor operands of
    // contraction entries.
    std::size_t factors = 0;
    std::span<const EagerPlanReductionGroupRow> reduction_groups;
    std::span<const EagerPlanReductionEntryRow> entries;
    // Held by reference, so the set must outlive this struct. Both callers pass a local set that
    // lives until the check returns.
    const std::unordered_set<std::uint32_t>& groups;
    // When empty, the operands of selector entries are not bounded. Otherwise the first number
    // bounds operand_0 and the second operand_1.
    std::optional<std::pair<std::size_t, std::size_t>> selector_counts;  // helicity, colour
};

// Proves that the ranges cover the entry table by marking each entry as its range is walked. With
// 5 entries, a group with roots 0..2 and members 2..4 plus a contraction range 4..5 marks them
// all; shrinking any of these ranges leaves an unmarked entry and fails.
Status check_reduction_entry_ranges(const ReductionEntryRanges& r) {
    const std::span<const EagerPlanReductionEntryRow> entries = r.entries;
    std::vector<bool> owned(entries.size(), false);  // one per entry held in memory
    // Handles one range of one group: bound it, compare every entry's tag and owner, then mark it.
    // The owner test separates groups only because both callers have already refused repeated
    // group IDs; the kind test separates the root and member ranges within a group.
    const auto take = [&](std::string_view label, std::uint64_t start, std::uint64_t count,
                          EagerReductionEntryKind kind, std::uint32_t owner) -> Status {
        const auto range = CORVESTA_TRY(range_slice(label, entries, start, count));
        for (std::size_t k = 0; k < range.size(); ++k) {
            if (range[k].kind != kind || range[k].group_id != owner)
                return fail_integrity(fmt::format("{} have inconsistent tags/owners", label));
            if (kind == EagerReductionEntryKind::SelectorMember && r.selector_counts) {
                CORVESTA_TRY(reference("reduction helicity selector", range[k].operand_0, r.selector_counts->first));
                CORVESTA_TRY(reference("reduction color selector", range[k].operand_1, r.selector_counts->second));
            }
            // The index stays inside the flags because range_slice has already bounded start plus
            // count by the entry count.
            owned[static_cast<std::size_t>(start) + k] = true;
        }
        return {};
    };
    for (const EagerPlanReductionGroupRow& g : r.reduction_groups) {
        // A failure inside the lambda returns only from the lambda; this outer CORVESTA_TRY is
        // what ends the whole check.
        CORVESTA_TRY(take("amplitude reduction entries", g.root_entry_start, g.root_entry_count,
                          EagerReductionEntryKind::Root, g.group_id));
        CORVESTA_TRY(take("selector reduction entries", g.member_entry_start, g.member_entry_count,
                          EagerReductionEntryKind::SelectorMember, g.group_id));
        CORVESTA_TRY(reference("reduction helicity weight", g.helicity_weight_factor_id, r.factors));
        CORVESTA_TRY(reference("reduction all-sector weight", g.all_sector_weight_factor_id, r.factors));
    }
    const auto contraction = CORVESTA_TRY(range_slice(
        "color contraction entries", entries, r.color_contraction_entry_start, r.color_contraction_entry_count));
    for (std::size_t k = 0; k < contraction.size(); ++k) {
        const EagerPlanReductionEntryRow& e = contraction[k];
        if (e.kind != EagerReductionEntryKind::ColorContraction)
            return fail_integrity("color contraction range contains another entry kind");
        owned[static_cast<std::size_t>(r.color_contraction_entry_start) + k] = true;
        // The first two operands are coherent-group IDs, not positions, so they are looked up in
        // the set. Comparing them with the number of groups would be wrong, as group IDs need not
        // be dense.
        if (!r.groups.contains(e.operand_0) || !r.groups.contains(e.operand_1))
            return fail_integrity("color contraction references an unknown coherent group");
        CORVESTA_TRY(reference("color contraction factor", e.operand_2, r.factors));
        CORVESTA_TRY(optional_reference("color contraction symmetry factor", e.operand_3, r.factors));
    }
    // Ranges may come in any order, so gaps can be seen only after all of them are marked. An
    // empty entry table has no flags and passes.
    if (std::ranges::find(owned, false) != owned.end())
        return fail_integrity("reduction entry catalog contains unowned rows");
    return {};
}

Status check_reductions(const EagerPlanV3& p) {
    // Group IDs must be unique but may have gaps, hence a set of the IDs themselves. It is filled
    // first because the selector memberships and the contraction entries below are both looked up
    // in it.
    std::unordered_set<std::uint32_t> groups;
    groups.reserve(p.reduction_groups.size());
    for (const EagerPlanReductionGroupRow& g : p.reduction_groups)
        if (!groups.insert(g.group_id).second) return fail_integrity("reduction groups repeat coherent-group IDs");

    // Domains must follow one another without gaps: member counts 2, 0, 3 need starts 0, 2, 2 and
    // a membership catalog of 5. A domain without members is allowed.
    std::uint64_t end = 0;
    for (const EagerPlanSelectorDomainRow& d : p.selector_domains) {
        if (d.member_start != end) return fail_integrity("selector-domain ranges are not contiguous");
        end = CORVESTA_TRY(range_end("selector-domain memberships", d.member_start, d.member_count));
    }
    if (end != p.selector_memberships.size())
        return fail_integrity("selector-domain ranges do not cover the membership catalog");
    for (const std::uint32_t member : p.selector_memberships)
        if (!groups.contains(member)) return fail_integrity("selector domain references an unknown coherent group");

    const std::size_t factors = p.exact_factors.size();
    CORVESTA_TRY(dense_ids<EagerPlanHelicitySelectorRow>("helicity selector", p.helicity_selectors,
                                                         &EagerPlanHelicitySelectorRow::id));
    for (const EagerPlanHelicitySelectorRow& h : p.helicity_selectors) {
        // Helicity sequences are bounded by the i32 table and color sequences further down by the
        // u32 table. The two number their rows separately, so swapping the tables would accept
        // wrong IDs.
        CORVESTA_TRY(reference("helicity values sequence", h.values_sequence_id, p.i32_sequence_ranges.size()));
        CORVESTA_TRY(
            reference("helicity representative sequence", h.representative_sequence_id, p.i32_sequence_ranges.size()));
        CORVESTA_TRY(reference("helicity coefficient factor", h.coefficient_factor_id, factors));
    }
    CORVESTA_TRY(
        dense_ids<EagerPlanColorSelectorRow>("color selector", p.color_selectors, &EagerPlanColorSelectorRow::id));
    for (const EagerPlanColorSelectorRow& c : p.color_selectors) {
        CORVESTA_TRY(reference("color word sequence", c.word_sequence_id, p.u32_sequence_ranges.size()));
        CORVESTA_TRY(reference("color representative sequence", c.representative_word_sequence_id,
                               p.u32_sequence_ranges.size()));
        CORVESTA_TRY(reference("color coefficient factor", c.coefficient_factor_id, factors));
    }

    // The initializer is positional and must follow the field order of ReductionEntryRanges: the
    // first three values are all integers, so a swap could go unnoticed.
    return check_reduction_entry_ranges({p.color_contraction_entry_start, p.color_contraction_entry_count,
                                         p.exact_factors.size(), p.reduction_groups, p.reduction_entries, groups,
                                         std::nullopt});
}

}  // namespace

// Runs the checks so that later ones can lean on earlier ones, and stops at the first failure. The
// evaluation group bound and the kernel specs come from the caller; everything else is compared
// within the plan. Moving a section changes which error a plan with several faults reports.
Status check_eager_plan_references(const EagerPlanV3& p, std::uint64_t evaluation_group_bound,
                                   std::span<const PreparedKernelSpec> kernel_specs) {
    CORVESTA_TRY(component_layout<EagerPlanCurrentRow>("current", p.currents, &EagerPlanCurrentRow::id,
                                                       p.current_component_count));
    CORVESTA_TRY(
        component_layout<EagerPlanValueRow>("value", p.values, &EagerPlanValueRow::slot, p.value_component_count));
    CORVESTA_TRY(component_layout<EagerPlanMomentumRow>("momentum", p.momenta, &EagerPlanMomentumRow::slot_id,
                                                        p.momentum_component_count));
    for (const EagerPlanCurrentRow& c : p.currents) {
        CORVESTA_TRY(reference("current momentum slot", c.momentum_slot, p.momenta.size()));
        // The flag is a raw number in which only 0 and 1 are defined.
        if (c.is_source > 1) return fail_compatibility("unknown eager current flags");
    }
    for (const EagerPlanValueRow& v : p.values) {
        CORVESTA_TRY(reference("value current", v.current_id, p.currents.size()));
        // Indexing p.currents is valid only because the reference check directly above has bounded
        // current_id; keep the two in this order.
        if (p.currents[v.current_id].component_count != v.component_count)
            return fail_integrity("value/current component counts disagree");
    }
    for (const EagerPlanMomentumRow& m : p.momenta)
        CORVESTA_TRY(reference("momentum bitset", m.bitset_id, p.bitset_ranges.size()));

    const std::size_t factors = p.exact_factors.size(), ir = p.canonical_ir_catalog.size();
    CORVESTA_TRY(dense_ids<EagerPlanSourceRow>("source", p.sources, &EagerPlanSourceRow::source_id));
    for (const EagerPlanSourceRow& s : p.sources) {
        CORVESTA_TRY(reference("source current", s.current_id, p.currents.size()));
        CORVESTA_TRY(reference("source value slot", s.value_slot, p.values.size()));
        CORVESTA_TRY(reference("source input momentum", s.input_momentum_slot, p.momenta.size()));
        CORVESTA_TRY(reference("source exact IR", s.source_ir_id, ir));
        CORVESTA_TRY(reference("source crossing IR", s.crossing_ir_id, ir));
        CORVESTA_TRY(reference("source crossing factor", s.crossing_factor_id, factors));
        // Both ends must agree that this is a source: the current carries the flag and the value
        // slot has kind Source. Both lookups rely on the reference checks above.
        if ((p.currents[s.current_id].is_source & 1) == 0 || p.values[s.value_slot].kind != EagerValueSlotKind::Source)
            return fail_integrity("source row does not reference source current/value slots");
    }

    const std::size_t strings = p.string_catalog.size();
    CORVESTA_TRY(dense_ids<EagerPlanParameterRow>("parameter", p.parameters, &EagerPlanParameterRow::id));
    for (const EagerPlanParameterRow& r : p.parameters) {
        CORVESTA_TRY(reference("parameter name", r.name_string_id, strings));
        CORVESTA_TRY(reference("parameter kind", r.kind_string_id, strings));
        CORVESTA_TRY(optional_reference("parameter runtime name", r.runtime_name_string_id, strings));
        CORVESTA_TRY(reference("parameter default factor", r.default_factor_id, factors));
        if (!parameter_complex_component(r.complex_component) || r.derived > 1)
            return fail_compatibility("unsupported eager parameter component or flags");
    }

    CORVESTA_TRY(check_stages(p));
    CORVESTA_TRY(dense_ids<EagerPlanCouplingRow>("coupling", p.couplings, &EagerPlanCouplingRow::id));
    for (const EagerPlanCouplingRow& c : p.couplings) {
        // Both parameters may be absent, but the constant factor is always required.
        CORVESTA_TRY(optional_reference("coupling real parameter", c.real_parameter_id, p.parameters.size()));
        CORVESTA_TRY(optional_reference("coupling imaginary parameter", c.imaginary_parameter_id, p.parameters.size()));
        CORVESTA_TRY(reference("coupling constant factor", c.constant_factor_id, factors));
    }

    KernelRoles kernels;
    // emplace keeps the first role given for an ID and ignores a later one, so a repeat shows up
    // only as a smaller map. Specs with IDs 4, 7, 4 give 2 entries against 3 specs and are refused
    // below, before any role is looked up.
    for (const PreparedKernelSpec& spec : kernel_specs) kernels.emplace(spec.kernel_id, spec.role);
    if (kernels.size() != kernel_specs.size()) return fail_integrity("prepared kernel specs repeat a kernel ID");

    CORVESTA_TRY(check_invocations(p, evaluation_group_bound, kernels));
    CORVESTA_TRY(check_attachments_and_finalizations(p, kernels));
    CORVESTA_TRY(check_closures(p, kernels));
    CORVESTA_TRY(check_reductions(p));

    // The factor rows come last, although many sections above refer to them: those need only the
    // table's length, not the contents of its rows.
    CORVESTA_TRY(dense_ids<EagerPlanExactFactorRow>("exact factor", p.exact_factors, &EagerPlanExactFactorRow::id));
    for (const EagerPlanExactFactorRow& f : p.exact_factors) {
        CORVESTA_TRY(reference("exact factor canonical string", f.canonical_string_id, strings));
        CORVESTA_TRY(optional_reference("exact factor IR", f.exact_ir_id, ir));
        CORVESTA_TRY(optional_reference("exact factor source IR", f.source_ir_id, ir));
    }
    return {};
}

// The reduction half of the plan check for a loader that holds only the
// selector and reduction members, with sequence references resolved against
// the projected sequence maps and the selector entries' selectors checked.
Status check_eager_reduction_references(const EagerReductionReferences& r) {
    const std::size_t factors = static_cast<std::size_t>(r.exact_factor_count);
    // Looks the ID up as a key, because a projection may hold only some of the catalog's
    // sequences. With only sequences 2 and 9 present, ID 9 is valid and ID 0 is not, which a
    // length test would get backwards.
    const auto projected = [](std::string_view label, std::uint32_t id, const auto& keys) -> Status {
        if (keys.contains(id)) return {};
        return fail_integrity(fmt::format("{} {} is absent from the referenced catalog projection", label, id));
    };
    CORVESTA_TRY(dense_ids<EagerPlanHelicitySelectorRow>("helicity selector", r.helicity_selectors,
                                                         &EagerPlanHelicitySelectorRow::id));
    for (const EagerPlanHelicitySelectorRow& h : r.helicity_selectors) {
        CORVESTA_TRY(projected("helicity values sequence", h.values_sequence_id, r.i32_sequence_ids));
        CORVESTA_TRY(projected("helicity representative sequence", h.representative_sequence_id, r.i32_sequence_ids));
        CORVESTA_TRY(reference("helicity coefficient factor", h.coefficient_factor_id, factors));
    }
    CORVESTA_TRY(
        dense_ids<EagerPlanColorSelectorRow>("color selector", r.color_selectors, &EagerPlanColorSelectorRow::id));
    for (const EagerPlanColorSelectorRow& c : r.color_selectors) {
        CORVESTA_TRY(projected("color word sequence", c.word_sequence_id, r.u32_sequence_ids));
        CORVESTA_TRY(projected("color representative sequence", c.representative_word_sequence_id, r.u32_sequence_ids));
        CORVESTA_TRY(reference("color coefficient factor", c.coefficient_factor_id, factors));
    }
    std::unordered_set<std::uint32_t> groups;
    groups.reserve(r.reduction_groups.size());
    for (const EagerPlanReductionGroupRow& g : r.reduction_groups) groups.insert(g.group_id);
    // Inserting a repeated ID leaves the set unchanged, so any repeat makes it smaller than the
    // table. This has to be settled before the entry check, whose owner test depends on unique
    // group IDs.
    if (groups.size() < r.reduction_groups.size()) return fail_integrity("reduction groups repeat coherent-group IDs");

    // Counts are enough to check the selector operands because both selector tables were shown
    // dense above, so an ID below the count names an existing row. With 4 helicity and 3 color
    // selectors, operand_0 may reach 3 and operand_1 may reach 2.
    return check_reduction_entry_ranges({r.color_contraction_entry_start, r.color_contraction_entry_count, factors,
                                         r.reduction_groups, r.reduction_entries, groups,
                                         std::pair{r.helicity_selectors.size(), r.color_selectors.size()}});
}

}  // namespace corvesta::eager_v3
