/*
 * Turns the source states selected for one leg into runtime sources in two steps. Grouping looks
 * up, for each state, the single helicity variant whose source template matches, and collects
 * states by contract ID. Building then takes one such group, verifies that its entries agree with
 * each other and with the catalog, and emits one variant per state. Both steps stop at the first
 * inconsistency with an error, so a caller gets either a complete result or none.
 */
#include "core/recurrence/construct/runtime_sources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "core/recurrence/input/input_checks.hpp"

namespace corvesta::recurrence::construct_detail {

// Works in two passes over a sorted copy of the entries: the first validates every entry and
// gathers spins, the second fills in the variants. Grouping has already tested some of these
// conditions, but they are tested again here because the group arrives as a plain struct.
Result<RuntimeSource> build_runtime_source(const RuntimeSourceGroup& group, const ConstructionCatalog& catalog,
                                           const ProcessCatalogs& strings) {
    const std::uint32_t c = group.contract.id;
    std::vector<RuntimeSourceGroupEntry> entries = group.entries;
    // The order set here fixes both the order of the output variants and which entry serves as the
    // reference. With state indices 5 and 2, the entry with index 2 comes first and supplies the
    // template and momentum sign.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const RuntimeSourceGroupEntry& a, const RuntimeSourceGroupEntry& b) {
                         return a.state->state_index < b.state->state_index;
                     });
    // Sorting has made equal state indices adjacent, so comparing neighbours finds every
    // duplicate. Starting at 1 also lets an empty list pass through to the next check.
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].state->state_index == entries[i - 1].state->state_index)
            return fail_invalid_argument(
                fmt::format("runtime-helicity contract {} has an ambiguous process source-state mapping", c));
    // Must come before the front() calls below, which are undefined on an empty vector.
    if (entries.empty())
        return fail_invalid_argument(fmt::format("runtime-helicity contract {} has no full-state spin class", c));
    if (group.contract.full_state >= catalog.states.size())
        return fail_invalid_argument("runtime-helicity full state is absent");
    const CurrentStateRecord& full = catalog.states[group.contract.full_state];
    const std::uint32_t first_template = entries.front().state->source_template_id;
    const std::int32_t sign = entries.front().state->momentum_sign;
    std::set<std::int32_t> spins;
    for (const RuntimeSourceGroupEntry& e : entries) {
        const BuilderSourceStateRow& state = *e.state;
        const std::uint32_t t = state.source_template_id;
        // In the first iteration t equals first_template, so this bound also covers the later
        // lookups of the reference template.
        if (t >= catalog.sources.size()) return fail_invalid_argument("source template is absent");
        if (e.variant.contract != c || e.variant.source_template != t ||
            e.variant.source_state != catalog.sources[t].state)
            return fail_invalid_argument(
                fmt::format("runtime-helicity variant {} is inconsistent with source template {}", e.variant.id, t));
        if (state.current_state_template_id >= catalog.states.size())
            return fail_invalid_argument("runtime source effective state is absent");
        const CurrentStateRecord& effective = catalog.states[state.current_state_template_id];
        // The process state may have a different ID from the full state, but must match it in all
        // of these properties. Spin is not compared here; it is gathered separately below and may
        // vary within the group.
        if (full.particle != effective.particle || full.anti_particle != effective.anti_particle ||
            full.species != effective.species || full.orientation != effective.orientation ||
            full.statistics != effective.statistics || full.color_representation != effective.color_representation ||
            full.shape != effective.shape || full.auxiliary != effective.auxiliary || full.mass != effective.mass ||
            full.width != effective.width)
            return fail_invalid_argument(
                fmt::format("runtime-helicity full state {} is not crossing-compatible with process state {}",
                            group.contract.full_state, state.current_state_template_id));
        if (!source_templates_share_semantics(catalog.sources[first_template], catalog.sources[t]) ||
            catalog.sources[first_template].flavour_flow != catalog.sources[t].flavour_flow)
            return fail_invalid_argument(
                fmt::format("runtime-helicity contract {} mixes incompatible source semantics", c));
        if (state.momentum_sign != sign)
            return fail_invalid_argument(fmt::format("runtime-helicity contract {} mixes source momentum signs", c));
        spins.insert(state.spin_state);
    }
    if (spins.empty())
        return fail_invalid_argument(fmt::format("runtime-helicity contract {} has no full-state spin class", c));
    // The sentinel marks a source with several spins in the result, so a real spin of that value
    // would be indistinguishable from the mixed case.
    if (spins.contains(kDynamicSourceSpin))
        return fail_invalid_argument(
            fmt::format("runtime-helicity contract {} contains the reserved dynamic source-spin sentinel", c));
    RuntimeSource out;
    // The template indices used here without a bound check were validated in the first pass.
    for (const RuntimeSourceGroupEntry& e : entries) {
        const BuilderSourceStateRow& state = *e.state;
        if (state.crossing_phase_factor_id >= strings.factors.size())
            return fail_invalid_argument(
                fmt::format("{} factor {} is absent", "runtime source crossing phase", state.crossing_phase_factor_id));
        RuntimeSourceVariant v;
        v.crossing_factor = strings.factors[state.crossing_phase_factor_id];
        v.process_source_state = state.state_index;
        v.public_helicity = state.public_helicity;
        v.runtime_helicity_variant_id = e.variant.id;
        v.source_template_id = state.source_template_id;
        v.source_state_template_id = catalog.sources[state.source_template_id].state;
        v.effective_state_template_id = state.current_state_template_id;
        v.spin_class = state.spin_state;
        // An ID equal to kNone would read as missing to anything that tests for the sentinel.
        if (v.effective_state_template_id == kNone || v.runtime_helicity_variant_id == kNone ||
            v.source_template_id == kNone || v.source_state_template_id == kNone)
            return fail_invalid_argument("runtime source variant reserves the u32 missing-value sentinel");
        // Fails only when both parts vanish: a purely imaginary factor such as 0 + i passes.
        if (v.crossing_factor.real.numerator == 0 && v.crossing_factor.imag.numerator == 0)
            return fail_invalid_argument("runtime source variant requires a nonzero crossing factor");
        out.variants.push_back(std::move(v));
    }
    out.source_template = first_template;
    out.contract = c;
    out.full_state = group.contract.full_state;
    // Spins {1, 1} collapse to one set element and give 1, while {-1, 1} gives kDynamicSourceSpin.
    out.spin_class = spins.size() == 1 ? *spins.begin() : kDynamicSourceSpin;
    out.momentum_sign = sign;
    return out;
}

// Each group entry keeps the caller's state pointer, so the rows must outlive the returned groups;
// contract and variant records are copied. No states gives an empty vector.
Result<std::vector<RuntimeSourceGroup>> group_runtime_sources(std::span<const BuilderSourceStateRow* const> states,
                                                              const ConstructionCatalog& catalog) {
    std::map<std::uint32_t, RuntimeSourceGroup> groups;  // by contract id
    const std::size_t variant_rows = catalog.runtime_helicity_variants.size();
    for (const BuilderSourceStateRow* state : states) {
        const std::uint32_t t = state->source_template_id;
        if (t >= catalog.sources.size()) return fail_invalid_argument("source template is absent");
        std::optional<std::pair<std::size_t, std::size_t>> match;  // (contract position, variant row)
        // The scan goes on after a hit, since only a full pass can show that the match is unique.
        for (std::size_t k = 0; k < catalog.runtime_helicity_contracts.size(); ++k) {
            const RuntimeHelicityContractRecord& contract = catalog.runtime_helicity_contracts[k];
            const CheckedRange r = CORVESTA_TRY(check_table_range(contract.variant_offset, contract.variant_count,
                                                                  variant_rows, "runtime-helicity variants"));
            for (std::uint64_t v = r.start; v < r.end; ++v) {
                if (catalog.runtime_helicity_variants[v].source_template != t) continue;
                // A second hit fails even when it lies in the same contract, or is the same row
                // reached through overlapping contract ranges.
                if (match)
                    return fail_invalid_argument(
                        fmt::format("source template {} belongs to ambiguous runtime-helicity variants", t));
                match = std::pair(k, static_cast<std::size_t>(v));
            }
        }
        if (!match)
            return fail_invalid_argument(
                fmt::format("source template {} has no certified runtime-helicity variant", t));
        const RuntimeHelicityVariantRecord& variant = catalog.runtime_helicity_variants[match->second];
        // The lookup matched on the template alone, so the variant's source state still has to be
        // compared with the one the template names.
        if (variant.source_state != catalog.sources[t].state)
            return fail_invalid_argument(
                fmt::format("runtime-helicity variant {} source-state contract is stale", variant.id));
        const RuntimeHelicityContractRecord& contract = catalog.runtime_helicity_contracts[match->first];
        RuntimeSourceGroup& group = groups[contract.id];
        group.contract = contract;
        group.entries.push_back({state, variant});
    }
    std::vector<RuntimeSourceGroup> out;
    // Map iteration runs in ascending key order, which gives the output its order by contract ID.
    for (auto& [id, group] : groups) out.push_back(std::move(group));
    return out;
}

}  // namespace corvesta::recurrence::construct_detail
