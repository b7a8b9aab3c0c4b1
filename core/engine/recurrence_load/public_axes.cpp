/*
 * Checks a plan's public colour flows and resolved helicities against the physics axes and turns
 * the agreement into index lists. The colour binding gives one target per public flow; under an
 * all-flow-union plan those targets are sectors, which a second step translates to amplitude
 * destination ids through a map the caller supplies. Helicities are matched separately, by
 * comparing their value vectors. The functions share no state, and the first mismatch ends each
 * with an error instead of a partial list.
 */
#include "core/engine/recurrence_load/public_axes.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta {

namespace {

// The sorted targets; a repeat makes the deduplicated list shorter.
bool sorted_distinct(std::vector<std::uint32_t>& values) {
    // The caller's vector is reordered in place so that equal values become neighbours: {3, 1, 3}
    // turns into {1, 3, 3} and yields false. An empty list counts as distinct.
    std::ranges::sort(values);
    return std::ranges::adjacent_find(values) == values.end();
}

}  // namespace

Result<std::vector<std::uint32_t>> bind_public_color_flows(const DirectRecurrencePlan& plan,
                                                           std::span<const RecurrencePublicColorFlow> flows,
                                                           std::span<const physics::ColorComponent> components) {
    const DirectRecurrencePlanParts& p = plan.parts();
    if (p.strategy == RecurrenceStrategy::ContractedColorUnion) {
        // The empty list is the successful answer here, because a contracted plan has no separate
        // flows to bind.
        if (flows.empty() && components.size() == 1 && physics::is_contracted(components.front()))
            return std::vector<std::uint32_t>();
        return fail_integrity(
            "contracted recurrence must expose exactly one contracted color component and no public flow bindings");
    }
    const bool union_plan = p.strategy == RecurrenceStrategy::AllFlowUnion;
    std::vector<std::uint32_t> targets;
    if (union_plan) {
        for (const AmplitudeDestination& d : p.amplitude_destinations) targets.push_back(d.sector);
        if (!sorted_distinct(targets))
            return fail_integrity("all-flow-union direct plan repeats a physical-flow destination");
    } else {
        for (const ReplayTarget& t : p.replay_targets) targets.push_back(t.public_flow);
        if (!sorted_distinct(targets)) return fail_integrity("recurrence direct plan repeats a public replay target");
    }
    const std::set<std::uint32_t> target_set(targets.begin(), targets.end());
    if (flows.size() != components.size())
        return fail_integrity("recurrence public color-flow bindings do not cover the physics axis");
    std::set<std::uint32_t> used;
    std::vector<std::uint32_t> bindings;
    bindings.reserve(flows.size());
    for (std::size_t k = 0; k < flows.size(); ++k) {
        if (flows[k].public_id != physics::color_component_id(components[k]))
            return fail_integrity("recurrence public color-flow binding order disagrees with physics.json");
        if (physics::is_contracted(components[k]))
            return fail_integrity("recurrence public color-flow binding references a non-LC component");
        // The field read must match the one the targets were collected from: sectors for a union
        // plan, public flows for a replay plan.
        const std::uint32_t target = union_plan ? flows[k].construction_sector_id : flows[k].target_sector_id;
        // Several public flows may share a sector in a union plan, but a replay target serves one
        // flow. With targets {0, 1}, flows naming 0, 1, 0 bind as [0, 1, 0] in a union plan and
        // fail at the third flow in a replay plan.
        const bool repeated = !union_plan && used.contains(target);
        if (target >= p.physical_lc_sectors || !target_set.contains(target) || repeated)
            return fail_integrity("recurrence public color-flow target is absent or repeated in the direct plan");
        used.insert(target);
        bindings.push_back(target);
    }
    // Each flow's target is already known to be in the set, so a difference here means a plan
    // target that no flow uses.
    if (used != target_set)
        return fail_integrity("recurrence direct-plan flow destinations do not match the public color-flow axis");
    return bindings;
}

Result<std::vector<std::uint32_t>> public_flow_amplitude_destinations(
    std::span<const std::uint32_t> bindings, const std::map<std::uint32_t, std::uint32_t>& destination_by_sector) {
    std::vector<std::uint32_t> out;
    out.reserve(bindings.size());
    for (const std::uint32_t sector : bindings) {
        // The output stays parallel to the bindings, so a sector bound twice gives its destination
        // id twice.
        const auto found = destination_by_sector.find(sector);
        if (found == destination_by_sector.end())
            return fail_integrity("all-flow-union public flow has no amplitude destination");
        out.push_back(found->second);
    }
    return out;
}

Result<std::vector<std::uint64_t>> map_resolved_helicities_to_physics(const DirectRecurrencePlan& plan,
                                                                      const physics::ProcessPhysics& physics) {
    const DirectRecurrencePlanParts& p = plan.parts();
    std::vector<std::uint64_t> mapping;
    std::set<std::uint64_t> seen;
    for (std::size_t d = 0; d < p.resolved_helicities.size(); ++d) {
        const ResolvedHelicity& h = p.resolved_helicities[d];
        // The result is indexed by position, so an id has to equal its position for a lookup by id
        // to find the right row.
        if (h.id != d) return fail_integrity("recurrence resolved-helicity IDs are not dense and ordered");
        // A wrapped sum could look like a small end and pass the bounds test, so overflow is
        // caught before the comparison and before the span is formed.
        const auto end = checked_add<std::uint64_t>(h.public_value_start, h.public_value_count);
        if (!end) return fail_artifact("recurrence public-helicity range overflows");
        if (*end > p.public_helicities.size())
            return fail_integrity("recurrence resolved-helicity public vector is outside the direct plan");
        if (h.public_value_count != physics.external_particles.size())
            return fail_integrity("recurrence resolved-helicity width disagrees with the physics axis");
        const std::span<const std::int32_t> vector(p.public_helicities.data() + h.public_value_start,
                                                   h.public_value_count);
        // All rows are scanned so that no match and several matches are both refused; the row kept
        // is used only when the count is one.
        std::uint64_t matches = 0;
        std::uint64_t row = 0;
        for (std::size_t r = 0; r < physics.helicities.size(); ++r)
            if (std::ranges::equal(physics.helicities[r].values, vector)) {
                ++matches;
                row = r;
            }
        if (matches != 1)
            return fail_integrity(
                fmt::format("recurrence resolved helicity {} maps to {} physics helicities", d, matches));
        // Two resolved helicities may not share a row, but physics rows that none of them uses are
        // accepted.
        if (!seen.insert(row).second) return fail_integrity("recurrence resolved helicities repeat a physics helicity");
        mapping.push_back(row);
    }
    return mapping;
}

}  // namespace corvesta
