/*
 * Builds a table that gives, for each public (helicity, colour) slot, the weighted values to be
 * summed from evaluations under different leg relabellings, and plans single evaluations from it.
 * lc_topology_replay_coherent_groups first binds the materialized sectors to their computed
 * colours and weights. build_lc_topology_replay then indexes the physics in a BuildState, checks
 * each mapping, moves the helicities along it and lets each route append its targets.
 * LcTopologyReplay::select reads the finished table and regroups the chosen slots by mapping, so
 * that mappings needing the same components share one group. The first failed check ends the call,
 * and a partly filled state is dropped.
 */
#include "core/physics/lc_topology_replay.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/selector_lookups.hpp"
#include "core/physics/number_text.hpp"

namespace corvesta::physics {
namespace {

// Infinity and NaN are refused along with zero and negative numbers. Values that pass can be used
// as divisors, though a sum or quotient of them still needs its own check.
bool finite_positive(double x) noexcept { return std::isfinite(x) && x > 0; }

// H: every helicity position named by a reduction group, ascending.
Result<std::set<std::uint64_t>> reduction_helicities(const ResolvedPhysics& resolved) {
    // A set, because several reduction groups may name the same helicity, which must be moved only
    // once per mapping.
    std::set<std::uint64_t> out;
    for (const auto& [key, group] : resolved.reduction_groups_by_evaluator_id) {
        for (const std::string& id : group.physical_helicity_ids) {
            const auto it = resolved.helicity_index_by_id.find(id);
            if (it == resolved.helicity_index_by_id.end())
                return fail_artifact(
                    fmt::format("resolved reduction group {} references unknown helicity {}", group.id, id));
            out.insert(it->second);
        }
    }
    return out;
}

// Working state of one build. It holds references to the physics and the sector map, so both must
// outlive it. build_lc_topology_replay initialises it by position, so a field added or moved here
// changes what those braces mean.
struct BuildState {
    const ResolvedPhysics& resolved;
    const LcMaterializedSectorMap& sectors;
    std::uint64_t color_count;
    std::set<std::uint64_t> reduction_helicity_set;
    // Reverse index from a helicity's values to its position. It finds the public helicity after a
    // move, which works only because the build refuses two helicities with equal values.
    std::map<std::vector<std::int32_t>, std::uint64_t> helicity_by_values;
    std::map<std::vector<std::uint64_t>, std::uint64_t> flow_by_word;
    std::map<std::uint64_t, std::int64_t> sector_of_color;  // every colour reached, by its physical sector
    std::vector<std::vector<LcReplayTarget>> targets;
    // Targets placed so far. Sound routes place at most one per (replayed
    // helicity, colour) pair, as every colour belongs to one sector and every
    // sector to one route; the total is bounded by the slots.
    std::uint64_t target_count = 0;
};

// Every helicity of the reduction groups, moved along the mapping: the
// public helicity h2 that the materialized helicity h stands for.
Result<std::map<std::uint64_t, std::uint64_t>> replay_helicities(const BuildState& s,
                                                                 const PublicLabelMapping& mapping) {
    const auto& helicities = s.resolved.physics.helicities;
    std::map<std::uint64_t, std::uint64_t> out;
    for (std::uint64_t h : s.reduction_helicity_set) {
        const std::vector<std::int32_t>& v = helicities[h].values;
        // Values are read from v and written to the copy, so a swap works. With values {-1, 1} and
        // pairs 0 to 1 and 1 to 0 the result is {1, -1}; moving in place would give {-1, -1}.
        std::vector<std::int32_t> moved = v;
        for (const PublicLabelPair& pair : mapping) {
            // A checked mapping keeps its labels below the leg count, which
            // validation ties to the length of every helicity's values.
            if (pair.representative_label >= v.size() || pair.sector_label >= v.size())
                return fail_artifact("LC topology replay public-label mapping references an out-of-range external leg");
            moved[pair.sector_label] = v[pair.representative_label];
        }
        const auto it = s.helicity_by_values.find(moved);
        if (it == s.helicity_by_values.end())
            return fail_compatibility(fmt::format(
                "resolved physics is missing replayed helicity vector {}; regenerate the artifact with complete "
                "topology-replay reductions",
                integer_list_text(std::span<const std::int32_t>(moved))));
        const std::uint64_t h2 = it->second;
        // Compared bit for bit, so there is no rounding tolerance, and 0.0 and -0.0 count as
        // different.
        if (std::bit_cast<std::uint64_t>(helicities[h].coefficient) !=
            std::bit_cast<std::uint64_t>(helicities[h2].coefficient))
            return fail_artifact(
                fmt::format("LC topology replay maps helicity {} to {} with a different reduction coefficient",
                            helicities[h].id, helicities[h2].id));
        // A checked mapping permutes the legs and helicity values are unique, so different h give
        // different h2. One route therefore never places two of its helicities in the same public
        // slot.
        out.emplace(h, h2);
    }
    return out;
}

// Adds the targets of one route. The materialized word is relabelled and expanded into one or two
// public flows, and the route's weight w is shared among them in proportion to their coefficients.
// With w = 2 and coefficients 1 and 3 the shares are 0.5 and 1.5. All checks come before the
// target lists grow, but sector_of_color may already have new entries when a later check fails.
Status replay_route(BuildState& s, std::uint64_t mapping_index, const PublicLabelMapping& mapping,
                    const std::map<std::uint64_t, std::uint64_t>& helicity_map, const LcReplaySectorRoute& route) {
    const auto& components = s.resolved.physics.color_components;
    const auto sector = s.sectors.find(route.materialized_sector_id);
    // A colour index outside the physics is a sector map made for other
    // physics; it is refused like a sector without a component.
    if (sector == s.sectors.end() || sector->second.color_index >= components.size())
        return fail_artifact(fmt::format("LC topology replay materialized sector {} has no computed physics component",
                                         route.materialized_sector_id));
    const std::uint64_t cv = sector->second.color_index;
    const LcColorFlow& materialized = std::get<LcColorFlow>(components[cv]);  // contracted ones were refused
    // The public flows reached below are matched by their representative_id against this flow's
    // id, so the materialized flow must be its own representative.
    if (!materialized.computed || materialized.representative_id != materialized.id)
        return fail_artifact(
            fmt::format("LC topology replay sector {} is not bound to a self-representing computed color component",
                        route.materialized_sector_id));

    const std::vector<std::uint64_t> relabelled = relabel_lc_flow_word(materialized.word, mapping);
    // The real part of factor already carries the sign, so multiplying by sign again cancels it:
    // sign -1 with factor -2 gives w = 2. A representative route takes the weight of the
    // materialized sector instead.
    const double w =
        route.is_representative ? sector->second.weight : static_cast<double>(route.sign) * route.factor.real();
    // Only weights of one or two, within the tolerance, get past this call, so w is positive from
    // here on.
    const auto words = CORVESTA_TRY(expand_lc_sector_weight(w, relabelled));

    std::map<std::uint64_t, double> coefficients;  // public colour -> its reduction coefficient
    for (const std::vector<std::uint64_t>& word : words) {
        const auto found = s.flow_by_word.find(word);
        if (found == s.flow_by_word.end())
            return fail_compatibility(
                fmt::format("resolved physics is missing replayed LC flow word {}; regenerate the artifact with "
                            "replay-to-public-flow reductions",
                            integer_list_text(std::span<const std::uint64_t>(word))));
        const std::uint64_t c = found->second;
        const LcColorFlow& flow = std::get<LcColorFlow>(components[c]);
        if (!finite_positive(flow.coefficient))
            return fail_artifact(fmt::format("replayed LC flow {} has no positive reduction coefficient", flow.id));
        if (flow.representative_id != materialized.id)
            return fail_artifact(
                fmt::format("LC topology replay physical sector {} targets color {} represented by {}, expected {}",
                            route.sector_id, flow.id, flow.representative_id, materialized.id));
        // emplace keeps the first sector recorded for a colour. The same physical sector may
        // arrive again and passes; a different one is an overlap and is refused.
        const auto [recorded, inserted] = s.sector_of_color.emplace(c, route.sector_id);
        if (!inserted && recorded->second != route.sector_id)
            return fail_artifact(fmt::format("LC topology replay physical sectors {} and {} overlap color {}",
                                             recorded->second, route.sector_id, flow.id));
        coefficients[c] = flow.coefficient;
    }
    double total = 0.0;
    for (const auto& [c, coefficient] : coefficients) total += coefficient;
    // Each coefficient is finite and positive, but the sum of two large ones can still overflow to
    // infinity, which would turn the weights below into zeros.
    if (!finite_positive(total))
        return fail_artifact("LC topology replay has no positive public-flow reduction weight");

    // Routes come from a file: a route repeated (or two routes of one
    // sector) would place its targets again, so the lists are bounded
    // before they grow.
    const std::uint64_t added = static_cast<std::uint64_t>(helicity_map.size()) * coefficients.size();
    // Subtracting avoids an overflow in target_count + added, and cannot wrap because target_count
    // never exceeds the number of slots. With 12 slots and 10 targets placed, 4 more are refused
    // because only 2 remain.
    if (added > s.targets.size() - s.target_count)
        return fail_artifact(fmt::format(
            "LC topology replay target lists would hold {} entries, more than the {} slots of {} helicities x {} "
            "color components",
            s.target_count + added, s.targets.size(), s.resolved.physics.helicities.size(), s.color_count));
    s.target_count += added;
    // The public slot uses the moved helicity h2 and the public colour c, the source slot the
    // materialized pair h and cv. With three colours, h = 0, h2 = 2, cv = 1 and c = 2, public slot
    // 8 receives a target that reads source slot 1.
    for (const auto& [h, h2] : helicity_map) {
        for (const auto& [c, coefficient] : coefficients) {
            // Slots are below helicity count * colour count, whose product
            // was checked when `targets` was sized.
            s.targets[h2 * s.color_count + c].push_back(
                {mapping_index, h * s.color_count + cv, coefficient * w / total});
        }
    }
    return {};
}

}  // namespace

// Narrows the colours of each group's reduction group to the single computed one, then binds all
// sectors of the group to it. Groups may share a sector if they agree on colour and weight.
Result<LcMaterializedSectorMap> lc_topology_replay_coherent_groups(
    const std::set<std::int64_t>& materialized_sector_ids, const ResolvedPhysics& resolved,
    std::span<const LcReplayCoherentGroup> groups) {
    const auto& components = resolved.physics.color_components;
    LcMaterializedSectorMap sectors;
    for (const LcReplayCoherentGroup& group : groups) {
        // Skipped before the id is looked up, so a group without sectors needs neither a reduction
        // group nor positive weights.
        if (group.color_sector_ids.empty()) continue;
        const std::int64_t id = group.coherent_group_id;
        const auto reduction = resolved.reduction_groups_by_evaluator_id.find(id);
        if (reduction == resolved.reduction_groups_by_evaluator_id.end())
            return fail_artifact(fmt::format("LC topology replay is missing physics reduction group {}", id));
        std::set<std::uint64_t> computed;
        for (const std::string& color : reduction->second.physical_color_ids) {
            const auto index = resolved.color_index_by_id.find(color);
            // resolve_physics binds every id to a component; one that is not
            // is no computed colour of this physics.
            if (index == resolved.color_index_by_id.end() || index->second >= components.size()) continue;
            const auto* flow = std::get_if<LcColorFlow>(&components[index->second]);
            // A contracted component counts as computed here, although build_lc_topology_replay
            // later refuses physics that contains one. The set makes ids that resolve to the same
            // position count once.
            if (flow == nullptr || flow->computed) computed.insert(index->second);
        }
        if (computed.size() != 1)
            return fail_artifact(
                fmt::format("LC topology replay coherent group {} has {} computed color representatives, expected one",
                            id, computed.size()));
        const std::uint64_t color = *computed.begin();
        if (!finite_positive(group.helicity_weight) || !finite_positive(group.all_sector_weight))
            return fail_artifact(
                fmt::format("LC topology replay coherent group {} has no positive helicity/color weight", id));
        // Two finite positive weights can still give an unusable quotient: 1e-200 / 1e200
        // underflows to zero and 1e200 / 1e-200 overflows to infinity. Both are refused below.
        const double weight = group.all_sector_weight / group.helicity_weight;
        if (weight == 0.0 || std::isinf(weight))
            return fail_artifact(
                fmt::format("LC topology replay coherent group {} has no positive color-only weight", id));
        for (const std::int64_t sector : group.color_sector_ids) {
            // emplace leaves an existing binding as it is, so a repeated sector is compared with
            // the first one. The weights must match bit for bit, not just closely.
            const auto [it, inserted] = sectors.emplace(sector, LcMaterializedSector{color, weight});
            if (!inserted && (it->second.color_index != color ||
                              std::bit_cast<std::uint64_t>(it->second.weight) != std::bit_cast<std::uint64_t>(weight)))
                return fail_artifact(fmt::format(
                    "LC topology replay materialized sector {} maps to inconsistent computed colors or weights",
                    sector));
        }
    }
    // The check goes one way only: the map may also hold sectors that materialized_sector_ids does
    // not list.
    for (const std::int64_t sector : materialized_sector_ids)
        if (!sectors.contains(sector))
            return fail_artifact(
                fmt::format("LC topology replay materialized sector {} is absent from the amplitude groups", sector));
    return sectors;
}

Status lc_topology_replay_public_label_map(const PublicLabelMapping& mapping, std::uint64_t leg_count) {
    std::set<std::uint64_t> from;
    std::set<std::uint64_t> to;
    for (const PublicLabelPair& pair : mapping) {
        if (pair.representative_label >= leg_count || pair.sector_label >= leg_count)
            return fail_artifact("LC topology replay public-label mapping references an out-of-range external leg");
        if (!from.insert(pair.representative_label).second || !to.insert(pair.sector_label).second)
            return fail_artifact("LC topology replay public-label mapping is not one-to-one");
    }
    // Being one-to-one is not enough. The single pair 0 to 1 would copy leg 0 onto leg 1, leave
    // leg 0 as it was and lose the old value of leg 1. The cycle 0 to 1, 1 to 2, 2 to 0 passes,
    // and so does a leg mapped to itself.
    if (from != to) return fail_artifact("LC topology replay public-label mapping is not a permutation of its support");
    return {};
}

// Looks up each letter once by its original value, so moves do not chain. Swapping legs 0 and 1
// turns the word 1 3 2 into 2 3 1.
std::vector<std::uint64_t> relabel_lc_flow_word(std::span<const std::uint64_t> word,
                                                const PublicLabelMapping& mapping) {
    std::map<std::uint64_t, std::uint64_t> moved;
    for (const PublicLabelPair& pair : mapping) moved.emplace(pair.representative_label, pair.sector_label);
    std::vector<std::uint64_t> out(word.begin(), word.end());
    if (moved.empty()) return out;
    for (std::uint64_t& letter : out) {
        if (letter == 0) continue;  // not a label; kept as it stands
        // Letters are one-based and mapping labels zero-based, hence the step down here and the
        // step up when the letter is written. Zero was skipped above, so the subtraction cannot
        // wrap.
        const auto it = moved.find(letter - 1);
        if (it != moved.end()) letter = it->second + 1;
    }
    return out;
}

// A weight that is NaN fails both comparisons and ends in the error at the bottom, like any other
// weight away from one and two.
Result<std::vector<std::vector<std::uint64_t>>> expand_lc_sector_weight(double weight,
                                                                        std::span<const std::uint64_t> word) {
    std::vector<std::uint64_t> self(word.begin(), word.end());
    if (std::fabs(weight - 1.0) <= kLcSectorWeightTolerance)
        return std::vector<std::vector<std::uint64_t>>{std::move(self)};
    if (std::fabs(weight - 2.0) <= kLcSectorWeightTolerance) {
        // The reflection below reads the first letter and counts down from size - 1, which would
        // wrap for an empty word. A single letter is its own reflection.
        if (self.size() < 2) return std::vector<std::vector<std::uint64_t>>{std::move(self)};
        // The word 1 4 2 3 gives 1 3 2 4.
        std::vector<std::uint64_t> reflected;
        reflected.reserve(self.size());
        reflected.push_back(self[0]);
        for (std::size_t k = self.size() - 1; k >= 1; --k) reflected.push_back(self[k]);
        // A word such as 1 2 reads the same reflected and is returned once. In replay_route that
        // one flow then receives the whole weight of two.
        if (reflected == self) return std::vector<std::vector<std::uint64_t>>{std::move(self)};
        return std::vector<std::vector<std::uint64_t>>{std::move(self), std::move(reflected)};
    }
    return fail_compatibility(fmt::format(
        "resolved LC topology replay cannot expand sector weight {}; schema-v3 replay metadata defines public-flow "
        "expansion only for unit sectors and folded trace-reflection weight two",
        plain_shortest_text(weight)));
}

// The order of steps matters: the lookup indexes and the slot table must be complete before the
// first route runs, because replay_route searches the indexes and appends to the table. Coverage
// of the colours can be judged only after the last route.
Result<LcTopologyReplay> build_lc_topology_replay(const ResolvedPhysics& resolved,
                                                  std::span<const PublicLabelMapping> mappings,
                                                  std::span<const std::vector<LcReplaySectorRoute>> routes,
                                                  const LcMaterializedSectorMap& sectors) {
    const ProcessPhysics& physics = resolved.physics;
    if (physics.color_accuracy != ColorAccuracy::Lc)
        return fail_artifact("LC topology replay requires LC resolved physics metadata");
    if (mappings.size() != routes.size())
        return fail_artifact("LC topology replay mappings and sector routes have inconsistent lengths");
    // Without reduction groups there would be no helicities to move, and every target list would
    // stay empty.
    if (resolved.reduction_groups_by_evaluator_id.empty())
        return fail_artifact("LC topology replay has no materialized resolved members");

    BuildState s{resolved, sectors, physics.color_components.size(), {}, {}, {}, {}, {}};
    s.reduction_helicity_set = CORVESTA_TRY(reduction_helicities(resolved));
    // With two positions for the same values, a moved helicity would have no single public
    // position, so duplicates are refused. The flow words below follow the same rule.
    for (std::size_t h = 0; h < physics.helicities.size(); ++h)
        if (!s.helicity_by_values.emplace(physics.helicities[h].values, h).second)
            return fail_artifact("resolved physics contains duplicate helicity vectors");
    for (std::size_t c = 0; c < physics.color_components.size(); ++c) {
        const auto* flow = std::get_if<LcColorFlow>(&physics.color_components[c]);
        // Refusing contracted components here is what allows replay_route to call std::get on any
        // component without testing its kind.
        if (flow == nullptr) return fail_artifact("LC topology replay encountered a contracted color component");
        if (!s.flow_by_word.emplace(flow->word, c).second)
            return fail_artifact("resolved physics contains duplicate LC flow words");
    }
    const auto slots = checked_mul(static_cast<std::uint64_t>(physics.helicities.size()), std::uint64_t{s.color_count});
    if (!slots) return fail_invalid_argument("resolved shape overflows usize");
    const std::uint64_t slot_count = *slots;
    // One list per public slot: the product of two record counts, bounded
    // before the table exists (overcommitted memory makes a refused
    // reservation no safeguard).
    if (slot_count > kMaxResolvedHelicityColorEntries)
        return fail_artifact(fmt::format(
            "LC topology replay target table would hold {} slots ({} helicities x {} color components), more than "
            "the {} allowed",
            slot_count, physics.helicities.size(), s.color_count, kMaxResolvedHelicityColorEntries));
    // resize reports a failed allocation by throwing; it is turned into an error result like the
    // other failures.
    try {
        s.targets.resize(slot_count);
    } catch (const std::exception& e) {
        return fail_invalid_argument(
            fmt::format("could not reserve LC topology replay targets for {} slots: {}", slot_count, e.what()));
    }

    const std::uint64_t leg_count = physics.external_particles.size();
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        // This check must come first, since replay_helicities relies on the mapping being a
        // permutation. The helicity map depends on the mapping alone, so it is made once and
        // shared by all its routes.
        CORVESTA_TRY(lc_topology_replay_public_label_map(mappings[i], leg_count));
        const auto helicity_map = CORVESTA_TRY(replay_helicities(s, mappings[i]));
        if (routes[i].empty()) return fail_artifact("LC topology replay mapping contains no resolved component routes");
        for (const LcReplaySectorRoute& route : routes[i])
            CORVESTA_TRY(replay_route(s, i, mappings[i], helicity_map, route));
    }
    // The keys are positions found through flow_by_word, all below color_count, so equal sizes
    // mean that every colour was reached by some route.
    if (s.sector_of_color.size() != s.color_count)
        return fail_artifact(fmt::format("LC topology replay covers {} of {} physical color components",
                                         s.sector_of_color.size(), s.color_count));
    return LcTopologyReplay{std::move(s.targets), s.color_count};
}

// Gives each chosen public slot an output position, gathers the slots' targets by mapping, and
// renumbers their source slots to the components the mapping really needs. A chosen slot without
// targets adds no entry and is not an error.
Result<LcTopologyReplaySelection> LcTopologyReplay::select(const ResolvedPhysics& resolved,
                                                           const LcReplaySelectionFilter& filter) const {
    const ProcessPhysics& physics = resolved.physics;
    LcTopologyReplaySelection out;
    // A given list is taken as it stands, neither sorted nor stripped of repeats, and its order
    // sets the order of the output.
    const auto list_or_all = [](const std::optional<std::vector<std::uint64_t>>& given, std::size_t count) {
        if (given) return *given;
        std::vector<std::uint64_t> all(count);
        for (std::size_t i = 0; i < count; ++i) all[i] = i;
        return all;
    };
    out.helicity_indices = list_or_all(filter.selected_helicities, physics.helicities.size());
    out.color_indices = list_or_all(filter.selected_colors, physics.color_components.size());
    // An empty choice succeeds with no groups; both index lists are still returned.
    if (out.helicity_indices.empty() || out.color_indices.empty()) return out;

    // The product itself is not kept. The test ensures that the output positions computed below
    // cannot overflow.
    if (!checked_mul(static_cast<std::uint64_t>(out.helicity_indices.size()),
                     static_cast<std::uint64_t>(out.color_indices.size())))
        return fail_invalid_argument("resolved shape overflows usize");
    const auto outside = [] { return fail_integrity("LC topology replay target index is outside its route index"); };

    // Public slot -> output position; a slot listed twice keeps the later position.
    std::map<std::uint64_t, std::uint64_t> position_of_slot;
    const std::uint64_t color_list_size = out.color_indices.size();
    for (std::size_t i = 0; i < out.helicity_indices.size(); ++i) {
        for (std::size_t j = 0; j < out.color_indices.size(); ++j) {
            const auto slot = checked_mul_add(std::uint64_t{out.helicity_indices[i]}, std::uint64_t{color_count},
                                              std::uint64_t{out.color_indices[j]});
            if (!slot) return outside();
            // Positions follow the order of the request, not the slot numbers. With three colours,
            // helicities {2, 0} and colour {1}, slot 7 gets position 0 and slot 1 gets position 1.
            position_of_slot[*slot] = i * color_list_size + j;
        }
    }

    // Entries per mapping, first field still the source slot.
    std::map<std::uint64_t, std::vector<LcReplaySelectionEntry>> entries_by_mapping;
    // The map yields slots in ascending order, which gives each mapping's entries the order by
    // public slot that LcReplaySelectionGroup promises.
    for (const auto& [slot, position] : position_of_slot) {
        if (slot >= targets.size()) return outside();
        for (const LcReplayTarget& t : targets[slot])
            entries_by_mapping[t.mapping_index].push_back({t.source_slot, position, t.weight});
    }

    struct MappingPlan {
        std::uint64_t mapping;
        std::vector<LcReplaySelectionEntry> entries;
    };
    using Key = std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>;
    // Keyed by the exact sorted helicity and colour lists, so only mappings with identical needs
    // are joined. Mappings arrive in ascending order, which keeps mapping_indices ascending within
    // a group.
    std::map<Key, std::vector<MappingPlan>> by_components;
    // A replay built by build_lc_topology_replay has targets only when it
    // has colours; one without colours but with targets is not a replay of
    // this physics.
    if (!entries_by_mapping.empty() && color_count == 0) return outside();
    for (auto& [mapping, entries] : entries_by_mapping) {
        // The sets drop repeats and sort, so a value's place in the list made from them is its
        // rank.
        std::set<std::uint64_t> helicity_set, color_set;
        for (const LcReplaySelectionEntry& e : entries) {
            helicity_set.insert(e.local_slot / color_count);
            color_set.insert(e.local_slot % color_count);
        }
        std::vector<std::uint64_t> helicities(helicity_set.begin(), helicity_set.end());
        std::vector<std::uint64_t> colors(color_set.begin(), color_set.end());
        const auto rank = [](const std::vector<std::uint64_t>& sorted, std::uint64_t v) {
            return static_cast<std::uint64_t>(std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin());
        };
        // Replaces the global source slot by one within the group. With four colours, source slots
        // 5 and 14 are (helicity 1, colour 1) and (3, 2); the lists become {1, 3} and {1, 2}, and
        // the local slots 0 and 3.
        for (LcReplaySelectionEntry& e : entries)
            e.local_slot =
                rank(helicities, e.local_slot / color_count) * colors.size() + rank(colors, e.local_slot % color_count);
        // The two lists are moved away here, so this must follow the loop that ranks against them.
        by_components[Key{std::move(helicities), std::move(colors)}].push_back({mapping, std::move(entries)});
    }

    // Groups come out in the order of their keys, not of their mappings. Within a group,
    // mapping_indices and entries are filled together and stay parallel.
    for (auto& [key, plans] : by_components) {
        LcReplaySelectionGroup group;
        for (MappingPlan& plan : plans) {
            group.mapping_indices.push_back(plan.mapping);
            group.entries.push_back(std::move(plan.entries));
        }
        // Source slots of a replay built from this physics name its own
        // helicities and colours; anything else is a replay of other physics.
        for (std::uint64_t h : key.first) {
            if (h >= physics.helicities.size()) return outside();
            group.helicity_ids.insert(physics.helicities[h].id);
        }
        for (std::uint64_t c : key.second) {
            if (c >= physics.color_components.size()) return outside();
            group.color_ids.insert(color_component_id(physics.color_components[c]));
        }
        // Counts the full product of helicities and colours, including pairs that no entry reads.
        // Every local slot lies below it: the example with slots 0 and 3 has a count of 4.
        group.local_slot_count = key.second.size() * key.first.size();
        out.groups.push_back(std::move(group));
    }
    return out;
}

Result<std::set<std::int64_t>> lc_topology_replay_flow_selection(const ResolvedPhysics& resolved,
                                                                 const LcMaterializedSectorMap& sectors,
                                                                 const std::set<std::string>& color_ids) {
    // The map walks sectors in ascending order, so among the sectors of one
    // colour the last, the largest, is kept.
    std::map<std::uint64_t, std::int64_t> sector_of_color;
    // insert_or_assign overwrites, where emplace would keep the smallest sector. If sectors 3 and
    // 7 both map to colour 0, sector 7 remains.
    for (const auto& [sector, entry] : sectors) sector_of_color.insert_or_assign(entry.color_index, sector);
    std::set<std::int64_t> selected;
    // The first id whose lookup fails ends the call with that error. An empty color_ids gives an
    // empty set, not all sectors.
    for (const std::string& id : color_ids)
        selected.insert(CORVESTA_TRY(replay_flow_color_sector(resolved.color_index_by_id, sector_of_color, id)));
    return selected;
}

}  // namespace corvesta::physics
