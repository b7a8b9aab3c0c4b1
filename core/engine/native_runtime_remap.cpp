/*
 * Rewrites a representative process's physics into the order of a selected alias. The selection's
 * permutation is checked first, because the later steps index with it unguarded; then particles,
 * helicities and colour flows are moved to the new order. Renaming helicities and colours yields a
 * map from old ids to new ones, and the reduction groups are rewritten last from these two maps.
 * An id that a map lacks ends the remap with an error, and the result is validated before it is
 * returned.
 */
#include "core/engine/native_runtime_remap.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace corvesta::engine {

namespace {

template <class T>
std::string bracketed(std::span<const T> items) {
    return fmt::format("[{}]", fmt::join(items, ", "));
}

// The sign is written for positive values and zero too, so {-1, 1, 0} becomes "h:-1,+1,+0".
std::string helicity_alias_id(std::span<const std::int32_t> values) {
    std::string id = "h:";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) id += ',';
        id += fmt::format("{:+d}", values[i]);
    }
    return id;
}

// Labels are joined without spaces, so {3, 2, 4} becomes "flow:3,2,4"; an empty word needs a name
// of its own.
std::string flow_alias_id(std::span<const std::uint64_t> word) {
    if (word.empty()) return "flow:singlet";
    return fmt::format("flow:{}", fmt::join(word, ","));
}

}  // namespace

Result<std::string> remap_alias_id(const AliasIdMap& map, std::string_view id, std::string_view label) {
    const auto it = map.find(id);
    if (it == map.end()) return fail_integrity(fmt::format("{} {} is absent from alias remapping", label, id));
    return it->second;
}

namespace {

// The selection's permutation is one of the representative's particles,
// keeps every particle on its side, and carries the representative's PDG
// codes into the selection's order.
Status check_selection_permutation(const std::vector<physics::ExternalParticle>& particles,
                                   const artifact::ProcessSelection& selection) {
    const std::size_t n = particles.size();
    const std::vector<std::uint64_t>& permutation = selection.external_permutation;
    std::vector<bool> seen(n, false);
    bool complete = permutation.size() == n && selection.external_pdgs.size() == n;
    // Stops at the first bad entry, and the range test precedes the lookup in `seen`. As there are
    // n entries, all in range and without repeats, each position is hit exactly once; the
    // unguarded indexing below and in the later steps relies on that.
    for (std::size_t i = 0; complete && i < n; ++i) {
        complete = permutation[i] < n && !seen[permutation[i]];
        if (complete) seen[permutation[i]] = true;
    }
    if (!complete)
        return fail_integrity(
            fmt::format("process selection {} does not define a complete particle permutation and PDG order",
                        selection.expression));
    for (std::size_t i = 0; i < n; ++i)
        if (particles[i].role != particles[permutation[i]].role)
            return fail_compatibility(fmt::format(
                "process selection {} moves a particle across the incoming/outgoing boundary", selection.expression));
    std::vector<std::int32_t> derived(n);
    // The permutation gives destinations, not sources. With [0, 2, 3, 1] and the codes {11, 22,
    // 21, 1}, the derived order is {11, 1, 22, 21}.
    for (std::size_t i = 0; i < n; ++i) derived[permutation[i]] = particles[i].pdg;
    if (derived != selection.external_pdgs)
        return fail_integrity(fmt::format(
            "process selection {} PDG order {} does not match the representative physics payload and permutation; "
            "expected {}",
            selection.expression, bracketed<std::int32_t>(selection.external_pdgs), bracketed<std::int32_t>(derived)));
    return {};
}

// Each particle at its permuted place, numbered by it.
void move_external_particles(physics::ProcessPhysics& alias, std::span<const std::uint64_t> permutation) {
    const std::size_t n = alias.external_particles.size();
    std::vector<physics::ExternalParticle> moved(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t p = permutation[i];
        moved[p] = alias.external_particles[i];
        // The index and momentum slot count from zero and the label from one, the same base that
        // the words of LC colour flows use.
        moved[p].index = p;
        moved[p].label = p + 1;
        moved[p].momentum_slot = p;
    }
    alias.external_particles = std::move(moved);
}

// Each helicity's values in the permuted order, named by them; the map from
// the old names to the new.
Result<AliasIdMap> remap_helicities(physics::ProcessPhysics& alias, std::span<const std::uint64_t> permutation) {
    // Takes two passes, because a helicity's representative may stand later in the list: the first
    // pass computes the new values and names, the second looks them up and writes them. With the
    // permutation [0, 2, 3, 1], the values {-1, +1, +1, -1} become {-1, -1, +1, +1}, named
    // "h:-1,-1,+1,+1".
    const std::size_t n = permutation.size();
    AliasIdMap helicity_ids;
    std::vector<std::vector<std::int32_t>> helicity_values;
    helicity_values.reserve(alias.helicities.size());
    for (const physics::Helicity& h : alias.helicities) {
        std::vector<std::int32_t> values(h.values.size());
        // Validation ties every helicity's values to the particle count.
        for (std::size_t i = 0; i < h.values.size() && i < n; ++i) values[permutation[i]] = h.values[i];
        helicity_ids.insert_or_assign(h.id, helicity_alias_id(values));
        helicity_values.push_back(std::move(values));
    }
    for (std::size_t k = 0; k < alias.helicities.size(); ++k) {
        physics::Helicity& h = alias.helicities[k];
        h.representative_id =
            CORVESTA_TRY(remap_alias_id(helicity_ids, h.representative_id, "helicity representative"));
        // Still the old name here, and the first pass entered each one, so at() finds it.
        h.id = helicity_ids.at(h.id);
        h.values = std::move(helicity_values[k]);
    }
    return helicity_ids;
}

// Each LC colour flow's word over the permuted labels, named by it (a
// contracted colour keeps its name); the map from the old names to the new.
Result<AliasIdMap> remap_color_components(physics::ProcessPhysics& alias, std::span<const std::uint64_t> permutation) {
    const std::size_t n = permutation.size();
    AliasIdMap color_ids;
    // One slot for each component, so that index k matches in both passes; the slot of a
    // contracted colour stays empty and is not read.
    std::vector<std::vector<std::uint64_t>> words(alias.color_components.size());
    for (std::size_t k = 0; k < alias.color_components.size(); ++k) {
        physics::ColorComponent& c = alias.color_components[k];
        if (auto* flow = std::get_if<physics::LcColorFlow>(&c)) {
            std::vector<std::uint64_t> word;
            word.reserve(flow->word.size());
            for (const std::uint64_t label : flow->word) {
                // Zero is tested first, since label - 1 would wrap around to a huge unsigned value
                // and be reported as too large instead.
                if (label == 0) return fail_artifact("LC color-flow labels must be one-based");
                if (label - 1 >= n) return fail_artifact("LC color-flow label exceeds alias permutation");
                // Labels are one-based and the permutation is zero-based, hence the shift down and
                // back up. With [0, 2, 3, 1], the word {2, 4, 3} becomes {3, 2, 4}; the sequence
                // of the word itself is kept.
                word.push_back(permutation[label - 1] + 1);
            }
            color_ids.insert_or_assign(flow->id, flow_alias_id(word));
            words[k] = std::move(word);
        } else {
            const std::string& id = std::get<physics::ContractedColor>(c).id;
            // The entry to itself lets representatives and reduction groups that name a contracted
            // colour go through the same lookup as flows.
            color_ids.insert_or_assign(id, id);
        }
    }
    for (std::size_t k = 0; k < alias.color_components.size(); ++k) {
        if (auto* flow = std::get_if<physics::LcColorFlow>(&alias.color_components[k])) {
            flow->representative_id =
                CORVESTA_TRY(remap_alias_id(color_ids, flow->representative_id, "color representative"));
            flow->id = color_ids.at(flow->id);
            flow->word = std::move(words[k]);
        }
    }
    return color_ids;
}

// Ids are rewritten in place and the first unknown one ends the loop, leaving earlier groups
// already renamed. That is harmless only because the caller then drops its working copy.
Status remap_reduction_groups(physics::ProcessPhysics& alias, const AliasIdMap& helicity_ids,
                              const AliasIdMap& color_ids) {
    for (physics::ReductionGroup& g : alias.reduction.groups) {
        g.representative_helicity_id = CORVESTA_TRY(
            remap_alias_id(helicity_ids, g.representative_helicity_id, "reduction representative helicity"));
        g.representative_color_id =
            CORVESTA_TRY(remap_alias_id(color_ids, g.representative_color_id, "reduction representative color"));
        for (std::string& id : g.physical_helicity_ids)
            id = CORVESTA_TRY(remap_alias_id(helicity_ids, id, "reduction physical helicity"));
        for (std::string& id : g.physical_color_ids)
            id = CORVESTA_TRY(remap_alias_id(color_ids, id, "reduction physical color"));
    }
    return {};
}

}  // namespace

Result<physics::ProcessPhysics> remap_process_selection(physics::ProcessPhysics representative,
                                                        const artifact::ProcessSelection& selection) {
    CORVESTA_TRY(representative.validate());
    // Taken before `representative` is moved from below; the final order check still needs it.
    const std::size_t n = representative.external_particles.size();
    CORVESTA_TRY(check_selection_permutation(representative.external_particles, selection));
    const std::span<const std::uint64_t> permutation = selection.external_permutation;

    physics::ProcessPhysics alias = std::move(representative);
    move_external_particles(alias, permutation);
    const AliasIdMap helicity_ids = CORVESTA_TRY(remap_helicities(alias, permutation));
    const AliasIdMap color_ids = CORVESTA_TRY(remap_color_components(alias, permutation));
    CORVESTA_TRY(remap_reduction_groups(alias, helicity_ids, color_ids));
    alias.process_id = selection.selected_id;
    alias.process = selection.expression;

    // Compares the moved particle records themselves with the public order, whereas the earlier
    // check worked on a list of codes derived from the permutation.
    bool public_order = alias.external_particles.size() == selection.external_pdgs.size();
    for (std::size_t k = 0; public_order && k < n; ++k)
        public_order = alias.external_particles[k].pdg == selection.external_pdgs[k];
    if (!public_order)
        return fail_integrity(
            fmt::format("process selection {} external particle metadata does not match its public PDG order",
                        selection.expression));
    // Validated again because ids, words, values and particle numbers have all been rewritten
    // since the first validation.
    CORVESTA_TRY(alias.validate());
    return alias;
}

}  // namespace corvesta::engine
