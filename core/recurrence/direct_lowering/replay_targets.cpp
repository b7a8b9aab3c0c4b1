/*
 * Derives the range of external source slots from the source currents and lowers a program's
 * replay targets into flat tables. lower_replay_targets first learns which template each pair of
 * slot and state uses, and the reverse, then carries every resolved helicity through each target's
 * slot permutation and looks up the helicity that results. Target rows refer to the shared vectors
 * by start and count, so the starts are recorded before the entries are appended. A program with
 * the all-flow-union strategy must carry no targets and yields empty tables.
 */
#include "core/recurrence/direct_lowering/replay_targets.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

namespace corvesta::recurrence {
namespace {

bool is_source(const ProgramCurrent& c) { return c.key.non_source == 0; }

}  // namespace

// The slot is the single entry of the support; an empty or longer support is an error, so callers
// can use the result without further tests.
Result<std::uint32_t> source_current_slot(const ProgramCurrent& current) {
    if (current.key.support.size() != 1)
        return fail(
            direct_lowering_error(fmt::format("source current {} does not cover exactly one source slot", current.id)));
    return current.key.support[0];
}

Result<std::uint32_t> external_source_domain_size(std::span<const ProgramCurrent> currents) {
    std::set<std::uint32_t> slots;
    // Several source currents may share a slot, for instance one for each state; the set counts
    // that slot once.
    for (const ProgramCurrent& c : currents)
        if (is_source(c)) slots.insert(CORVESTA_TRY(source_current_slot(c)));
    if (slots.empty() || *slots.rbegin() == kDirectAbsent)
        return fail(direct_lowering_error("semantic program contains no source currents"));
    // The set is ordered and free of duplicates, so it covers 0 up to its maximum exactly when its
    // size is the maximum plus one. Slots 0, 1 and 3 give size 3 against 4 and fail. The sum is
    // formed in 64 bits so that it cannot wrap.
    if (slots.size() != std::uint64_t{*slots.rbegin()} + 1)
        return fail(direct_lowering_error("source currents do not cover a contiguous external-source domain"));
    return *slots.rbegin() + 1;
}

Result<LoweredReplayTargets> lower_replay_targets(const RecurrenceProgram& program, const ExactFactorTable& factors,
                                                  std::span<const std::optional<std::uint32_t>> per_sector_domains) {
    LoweredReplayTargets out;
    if (program.strategy == kAllFlowUnion) {
        if (!program.replay_targets.empty())
            return fail(direct_lowering_error("non-replay recurrence program unexpectedly carries replay targets"));
        return out;
    }
    using Pair = std::pair<std::uint32_t, std::uint32_t>;
    // Transport goes from a state to its template and from there to a state at the new slot, so
    // both directions are needed and have to be inverse to each other within a slot.
    std::map<Pair, std::uint32_t> template_of_state;  // (slot, state) -> template
    std::map<Pair, std::uint32_t> state_of_template;  // (slot, template) -> state
    for (const ProgramCurrent& c : program.currents) {
        if (!is_source(c)) continue;
        const std::uint32_t slot = CORVESTA_TRY(source_current_slot(c));
        if (c.key.binding.kind != kSourceBindingFixedTemplate)
            return fail(direct_lowering_error(
                fmt::format("topology-replay source current {} has no fixed source template", c.id)));
        const auto& ancestry = c.key.helicity.ancestry;
        // The ancestry has to be one pair naming the current's own slot, because its second member
        // is taken as the state below.
        if (c.key.helicity.strategy == kAllFlowUnion || ancestry.size() != 1 || ancestry[0].first != slot)
            return fail(direct_lowering_error(
                fmt::format("topology-replay source current {} has invalid local source ancestry", c.id)));
        const std::uint32_t state = ancestry[0].second;
        const std::uint32_t templ = c.key.binding.source_template;
        // Repeating the same slot, state and template is accepted. Slot 0 with state 1 and
        // template 7, followed by slot 0 with state 2 and template 7, passes this test but fails
        // the next, since the way back from template 7 would be ambiguous.
        if (auto [it, fresh] = template_of_state.emplace(Pair{slot, state}, templ); !fresh && it->second != templ)
            return fail(direct_lowering_error(
                fmt::format("source slot {} state {} has inconsistent source templates", slot, state)));
        if (auto [it, fresh] = state_of_template.emplace(Pair{slot, templ}, state); !fresh && it->second != state)
            return fail(direct_lowering_error(
                fmt::format("source slot {} template {} is not a unique source state", slot, templ)));
    }
    std::map<Ancestry, std::uint32_t> helicity_of;
    for (const ResolvedHelicity& h : program.resolved_helicities) helicity_of.emplace(h.source_states, h.id);
    // emplace does not overwrite, so a repeated assignment shows up as a map smaller than the
    // list.
    if (helicity_of.size() != program.resolved_helicities.size())
        return fail(direct_lowering_error("topology-replay program repeats a resolved source-state assignment"));
    // The call also proves the slots contiguous from 0, which lets moved be indexed directly by
    // slot.
    const std::uint32_t n = CORVESTA_TRY(external_source_domain_size(program.currents));

    for (const RecurrenceReplayTarget& target : program.replay_targets) {
        const std::uint32_t flow = target.physical_sector;
        ReplayTarget row;
        row.public_flow = flow;
        row.representative = target.materialized_sector;
        row.permutation_start = out.source_permutations.size();
        row.helicity_map_start = out.helicity_map.size();
        out.source_permutations.insert(out.source_permutations.end(), target.source_permutation.begin(),
                                       target.source_permutation.end());
        out.momentum_signs.insert(out.momentum_signs.end(), target.momentum_signs.begin(), target.momentum_signs.end());
        for (const ResolvedHelicity& h : program.resolved_helicities) {
            // Example with permutation {1, 0}: slot 0 state 2 has template 7, and slot 1 knows
            // template 7 as state 4, so moved[1] becomes (1, 4). If slot 1 state 5 has template 9,
            // which slot 0 knows as state 3, moved[0] becomes (0, 3).
            std::vector<std::optional<Pair>> moved(n);
            for (const auto& [slot, state] : h.source_states) {
                auto t = template_of_state.find(Pair{slot, state});
                if (t == template_of_state.end())
                    return fail(direct_lowering_error(fmt::format(
                        "resolved helicity {} source slot {} state {} has no source template", h.id, slot, state)));
                if (slot >= target.source_permutation.size())
                    return fail(direct_lowering_error("replay source permutation is out of bounds"));
                const std::uint32_t to = target.source_permutation[slot];
                auto s = state_of_template.find(Pair{to, t->second});
                if (s == state_of_template.end())
                    return fail(direct_lowering_error(
                        fmt::format("replay target {} cannot transport source template {} from slot {} to slot {}",
                                    flow, t->second, slot, to)));
                // A state found at the new slot already means that a source current sits there, so
                // the case left to catch is two entries landing on one slot.
                if (to >= n || moved[to])
                    return fail(
                        direct_lowering_error(fmt::format("replay target {} source mapping is not bijective", flow)));
                moved[to] = Pair{to, s->second};
            }
            Ancestry transported;
            transported.reserve(n);
            // A gap remains when the helicity's source states leave out a slot. Entries are
            // collected in slot order, so the lookup below matches only source_states stored in
            // that same order.
            for (const auto& entry : moved) {
                if (!entry)
                    return fail(
                        direct_lowering_error(fmt::format("replay target {} does not map every source state", flow)));
                transported.push_back(*entry);
            }
            auto image = helicity_of.find(transported);
            if (image == helicity_of.end())
                return fail(direct_lowering_error(fmt::format(
                    "replay target {} maps resolved helicity {} outside retained source-state coverage", flow, h.id)));
            // One entry is written for each resolved helicity, in program order, so the position
            // within a target's range identifies the helicity being mapped.
            out.helicity_map.push_back(image->second);
        }
        row.permutation_count =
            CORVESTA_TRY(checked_u32_count("replay source permutation", target.source_permutation.size()));
        row.helicity_map_count =
            CORVESTA_TRY(checked_u32_count("replay helicity map", program.resolved_helicities.size()));
        // The factor table is const here, so the phase has to be in it already.
        row.phase_factor = CORVESTA_TRY(lookup_exact_factor(factors, target.phase));
        // The domain is that of the materialized sector, which stands in for the physical sector
        // stored as public_flow.
        if (target.materialized_sector >= per_sector_domains.size() || !per_sector_domains[target.materialized_sector])
            return fail(direct_lowering_error("replay representative selector domain is absent"));
        row.selector_domain = *per_sector_domains[target.materialized_sector];
        row.multiplicity = 1;
        out.targets.push_back(row);
    }
    return out;
}

}  // namespace corvesta::recurrence
