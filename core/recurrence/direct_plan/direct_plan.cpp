/*
 * Builds plans from loose parts, decodes stored enum codes and answers which rows a physical
 * sector uses. from_parts is the one way to a plan and keeps the parts together with the digest
 * computed from them. Sector queries resolve a row's selector domain to a range of shared words
 * and test one bit; the census repeats that test over the currents and five row tables. The parent
 * permutation at the end stands apart and needs no plan.
 */
#include "core/recurrence/direct_plan/direct_plan.hpp"

#include <map>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta {

std::string_view recurrence_strategy_name(RecurrenceStrategy strategy) noexcept {
    switch (strategy) {
        case RecurrenceStrategy::TopologyReplay: return "topology-replay";
        case RecurrenceStrategy::AllFlowUnion: return "all-flow-union";
        case RecurrenceStrategy::ContractedColorUnion: return "contracted-color-union";
    }
    // Reached only for a value outside the three enumerators, such as one made by an unchecked
    // cast.
    return "unknown";
}

CorvestaError direct_plan_error(std::string_view text) {
    return CorvestaError(CorvestaErrorKind::InvalidArgument, fmt::format("recurrence direct plan: {}", text));
}

// The enumerators run from 0 to 2 without a gap, so one upper bound is enough for the cast to
// yield a named value; a new enumerator needs the bound raised with it.
Result<RecurrenceStrategy> decode_recurrence_strategy(std::uint32_t code) {
    if (code <= 2) return static_cast<RecurrenceStrategy>(code);
    return fail_invalid_argument(fmt::format("unknown recurrence strategy discriminant {}", code));
}

Result<DirectNodeKind> decode_node_kind(std::uint16_t code) {
    if (code <= 1) return static_cast<DirectNodeKind>(code);
    return fail(direct_plan_error(fmt::format("unknown node-kind discriminant {}", code)));
}

Result<DirectExecutorRole> decode_direct_executor_role(std::uint16_t code) {
    if (code <= 3) return static_cast<DirectExecutorRole>(code);
    return fail(direct_plan_error(fmt::format("unknown direct-executor-role discriminant {}", code)));
}

Result<DestinationOperation> decode_destination_operation(std::uint16_t code) {
    if (code <= 3) return static_cast<DestinationOperation>(code);
    return fail(direct_plan_error(fmt::format("unknown destination-operation discriminant {}", code)));
}

Result<bool> selector_domain_contains(const DirectRecurrencePlanParts& parts, std::uint32_t domain,
                                      std::uint32_t sector) {
    if (sector >= parts.physical_lc_sectors)
        return fail(direct_plan_error("physical selector sector is out of bounds"));
    if (domain >= parts.selector_domains.size()) return fail(direct_plan_error("selector domain is absent"));
    const SelectorDomain& d = parts.selector_domains[domain];
    // word_start is a full 64-bit value, so a plain sum could wrap and slip past the size check
    // below. An end equal to the table size is allowed.
    const auto end = checked_add(d.word_start, std::uint64_t{d.word_count});
    if (!end) return fail(direct_plan_error("selector-domain word range overflows usize"));
    if (*end > parts.selector_words.size())
        return fail(direct_plan_error("selector-domain word range is out of bounds"));
    // Tested before the word lookup, since this single word must also admit sectors from 64 up,
    // which the lookup would reject.
    if (d.word_count == 1 && parts.selector_words[d.word_start] == ~std::uint64_t{0}) return true;
    // Sector 70 falls in word 70 / 64 = 1 at bit 70 % 64 = 6. A domain that stores one ordinary
    // word has no word 1, so the answer is false and not an error: missing high words count as
    // zeros.
    const std::uint32_t word = sector / 64;
    if (word >= d.word_count) return false;
    return ((parts.selector_words[d.word_start + word] >> (sector % 64)) & 1u) != 0;
}

Result<DirectSelectorCensus> DirectRecurrencePlan::selector_census(std::uint32_t sector) const {
    // Checked here as well as in selector_domain_contains, because with empty tables that function
    // is never called and a bad sector would yield a census of zeros.
    if (sector >= parts_.physical_lc_sectors)
        return fail(direct_plan_error("physical selector sector is out of bounds"));
    DirectSelectorCensus census;
    census.sector_id = sector;
    for (const DirectCurrent& current : parts_.currents) {
        if (!CORVESTA_TRY(selector_domain_contains(current.selector_domain, sector))) continue;
        if (census.current_count == kU64Max) return fail(direct_plan_error("selector current count overflows u64"));
        ++census.current_count;
        const auto components = checked_add(census.semantic_component_count, std::uint64_t{current.component_count});
        if (!components) return fail(direct_plan_error("selector semantic component count overflows u64"));
        census.semantic_component_count = *components;
    }
    // In this and the following loops the bool result adds 0 or 1 per row, and a failed lookup
    // ends the census with its error.
    for (const auto& row : parts_.sources)
        census.source_row_count += CORVESTA_TRY(selector_domain_contains(row.selector_domain, sector));
    for (const auto& row : parts_.contributions)
        census.contribution_count += CORVESTA_TRY(selector_domain_contains(row.selector_domain, sector));
    for (const auto& row : parts_.finalizations)
        census.finalization_count += CORVESTA_TRY(selector_domain_contains(row.selector_domain, sector));
    for (const auto& row : parts_.closures)
        census.closure_count += CORVESTA_TRY(selector_domain_contains(row.selector_domain, sector));
    for (const auto& row : parts_.amplitude_destinations)
        census.amplitude_destination_count += CORVESTA_TRY(selector_domain_contains(row.selector_domain, sector));
    return census;
}

namespace {

// First contribution row reaching each destination gets the initialisation
// flag when none of its rows carries it.  Rows out of range or without a
// destination are left alone; validation reports them.
void normalize_contribution_initialization(DirectRecurrencePlanParts& parts) {
    // A row gives its destination as a component base and takes its stage from the group, hence
    // the pair as key. The value is the current's semantic ID, under which rows from several
    // groups are tallied together. Source currents are left out, so they can't match.
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint32_t> destinations;
    for (const DirectCurrent& current : parts.currents)
        if (current.node_kind == DirectNodeKind::Propagated)
            destinations.emplace(std::pair{current.stage, current.component_base}, current.semantic_id);
    struct Seen {
        std::size_t first_row;
        std::uint64_t initializing;
    };
    std::map<std::uint32_t, Seen> reached;
    for (const DirectRowGroup& group : parts.row_groups) {
        if (group.role != DirectExecutorRole::Contribution || group.row_count == 0) continue;
        const auto end = checked_add(group.row_start, std::uint64_t{group.row_count});
        // This runs before validation, so the range has to be checked here to keep the row
        // accesses below in bounds.
        if (!end || *end > parts.contributions.size()) continue;
        for (std::uint64_t r = group.row_start; r < *end; ++r) {
            const auto found = destinations.find({group.stage, parts.contributions[r].destination});
            if (found == destinations.end()) continue;
            // try_emplace leaves an existing entry alone, so first_row stays the row met first in
            // group order while the tally goes on. If rows 4 and 6 reach one current and neither
            // has the flag, row 4 gets it below; if row 6 has it, neither changes.
            auto [entry, inserted] = reached.try_emplace(found->second, Seen{static_cast<std::size_t>(r), 0});
            if ((parts.contributions[r].flags & kContributionInitializes) != 0) ++entry->second.initializing;
        }
    }
    // Flags are set after the full scan because a later row may already carry one.
    for (const auto& [id, seen] : reached)
        if (seen.initializing == 0) parts.contributions[seen.first_row].flags |= kContributionInitializes;
}

}  // namespace

Result<DirectRecurrencePlan> DirectRecurrencePlan::from_parts(DirectRecurrencePlanParts parts) {
    // Comes first so that validation and the digest both work on the final flags.
    normalize_contribution_initialization(parts);
    CORVESTA_TRY(validate_direct_plan(parts));
    const Sha256Digest digest = CORVESTA_TRY(compute_runtime_layout_digest(parts));
    return DirectRecurrencePlan(std::move(parts), digest);
}

DirectRecurrencePlanParts DirectRecurrencePlan::into_parts() && {
    // Plans are rebound before they are compacted; a compacted plan handed
    // back would come out without its proof rows and fail from_parts.
    return std::move(parts_);
}

DirectRecurrencePlan DirectRecurrencePlan::compact_for_runtime() && {
    parts_.closure_proof_contributions = {};
    parts_.closure_proof_groups = {};
    parts_.reflection_certificates = {};
    parts_.three_line_certificates = {};
    // Marks the plan as compacted, which empty tables alone would not show. encode_direct_plan
    // refuses on it, and equality compares it, so a compacted plan differs from its complete form.
    closure_proof_rows_present_ = false;
    return std::move(*this);
}

// Each momentum moves with its parent so the pairs stay matched: (7, 9, 2, 3) under {1, 0} becomes
// (9, 7, 3, 2). An absent second parent is accepted under {0, 1} but not under the swap.
Result<ContributionParents> permute_contribution_parents(const ContributionParents& parents,
                                                         std::pair<std::uint8_t, std::uint8_t> permutation) {
    if (permutation == std::pair<std::uint8_t, std::uint8_t>{0, 1}) return parents;
    if (permutation == std::pair<std::uint8_t, std::uint8_t>{1, 0}) {
        if (parents.parent1 == kDirectAbsent)
            return fail_invalid_argument(
                "recurrence direct lowering: binary contribution parent permutation references an absent second parent");
        return ContributionParents{parents.parent1, parents.parent0, parents.momentum1, parents.momentum0};
    }
    return fail_invalid_argument("recurrence direct lowering: direct contribution has an invalid parent permutation");
}

}  // namespace corvesta
