// The stage operations that the recursion builder and the on-the-fly query
// construction share, so that both reach the same currents, factors, proofs
// and messages: reflection proofs of sources and results, the helicity and
// contact-orbit side tests of a candidate, and the selection of one owner per
// contact term among a stage's contributions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/color/color.hpp"
#include "core/recurrence/construct/construction_catalog.hpp"
#include "core/recurrence/construct/contact_orbit.hpp"
#include "core/recurrence/construct/recurrence_construction.hpp"

namespace corvesta::recurrence {

// One colour line whose two result ports sit at opposite ends of one adjoint
// segment of at least `minimum_length` slots: the states a reversal applies to.
[[nodiscard]] bool reversible_adjoint_segment(const LcColorForest& state, std::size_t minimum_length);

// A source's reflection proof: unit phase, its root digest (slot, colour-seed
// proof and colour identity) as lineage; none unless the source's colour is
// a reversible segment.
[[nodiscard]] Result<std::optional<CurrentReflectionProof>> source_color_reflection_proof(const LcColorForest& interned,
                                                                                        std::uint32_t slot,
                                                                                        const Sha256Digest& seed_proof);

// A result's reflection proof: present when both parents and the transition
// prove their reversal; phase the product of the three.
[[nodiscard]] Result<std::optional<CurrentReflectionProof>> derive_result_reflection_proof(
    const std::optional<CurrentReflectionProof>& left, const std::optional<CurrentReflectionProof>& right,
    const construct_detail::TransitionReflectionProof* reversal, const LcColorForest& result);

// A current reached again keeps its proof only when the new road proves the
// same phase and subject (lineages united); any other proof drops it.
[[nodiscard]] Status merge_current_reflection_proof(std::optional<CurrentReflectionProof>& kept,
                                                    const std::optional<CurrentReflectionProof>& proof);

// "forward" when the smallest slot first appears before the largest slot last appears.
[[nodiscard]] bool forward_reflection_orientation(std::span<const std::uint32_t> word);

// A parent meets a transition's required helicity when its spin state is
// that helicity; a run-time dispatched source (strategy 1, unresolved spin) meets any.
[[nodiscard]] bool parent_meets_transition_helicity(std::int32_t required, const RecurrenceKey& parent);

[[nodiscard]] ParentSideView contact_orbit_side_view(const RecurrenceKey& key);
[[nodiscard]] ContactOrbitParentParts contact_orbit_parent_parts(const RecurrenceKey& key);

// The contact-orbit owners of the stage whose currents start at `first`:
// every contribution of a certified transition is ranked, one per contact
// term is kept and the others leave their currents; `resident` drops by
// the number removed. `Current` is any record with a `key` and an ordered
// `contributions` map of RecurrenceContributionKey to factor.
template <class Current>
Status select_stage_contact_orbit_owners(std::vector<Current>& currents, std::uint32_t first,
                                         const std::vector<construct_detail::PreparedTransition>& transitions,
                                         std::uint64_t& resident) {
    using construct_detail::PreparedTransition;
    using construct_detail::PreparedWitness;
    using construct_detail::TransitionContactOrbit;
    constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
    if (currents.size() < first) return fail_invalid_argument("contact-orbit stage current boundary exceeds current storage");
    std::map<std::uint32_t, const PreparedTransition*> by_id;
    for (const PreparedTransition& t : transitions)
        if (t.contact_orbit) by_id.emplace(t.id, &t);
    if (by_id.empty()) return {};
    std::uint64_t snapshot = 0;
    bool any = false;
    for (std::size_t id = first; id < currents.size(); ++id) {
        const auto& contributions = currents[id].contributions;
        if (contributions.size() > kU64Max - snapshot)
            return fail_invalid_argument("contact-orbit staged contribution count exceeds usize");
        snapshot += contributions.size();
        for (const auto& [key, factor] : contributions) any = any || by_id.contains(key.transition);
    }
    if (!any) return {};
    // Owners compare the currents by their keys: rank every current that a
    // candidate names in key order once.
    std::vector<std::uint32_t> named;
    for (std::size_t id = first; id < currents.size(); ++id)
        for (const auto& [key, factor] : currents[id].contributions) {
            if (!by_id.contains(key.transition)) continue;
            if (key.parents.size() != 2) return fail_invalid_argument("certified contact-orbit contribution is not binary");
            if (key.parents[0] >= currents.size()) return fail_invalid_argument("contact-orbit left parent is absent");
            if (key.parents[1] >= currents.size()) return fail_invalid_argument("contact-orbit right parent is absent");
            named.insert(named.end(), {static_cast<std::uint32_t>(id), key.parents[0], key.parents[1]});
        }
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    std::vector<std::uint32_t> by_key = named;
    std::sort(by_key.begin(), by_key.end(),
              [&](std::uint32_t a, std::uint32_t b) { return currents[a].key < currents[b].key; });
    std::map<std::uint32_t, std::uint64_t> key_rank;
    for (std::size_t i = 0; i < by_key.size(); ++i) key_rank.emplace(by_key[i], i);
    std::vector<ContactOrbitOwnerCandidate> candidates;
    candidates.reserve(snapshot);
    for (std::size_t id = first; id < currents.size(); ++id) {
        std::uint64_t position = 0;
        for (const auto& [key, factor] : currents[id].contributions) {
            ContactOrbitOwnerCandidate c;
            c.token = {id - first, position++};
            if (const auto t = by_id.find(key.transition); t != by_id.end()) {
                const TransitionContactOrbit& orbit = *t->second->contact_orbit;
                const PreparedWitness* witness = nullptr;
                for (const PreparedWitness& w : t->second->witnesses)
                    if (w.ordinal == key.witness) {
                        if (witness) return fail(CorvestaError::integrity("certified contact-orbit color witness is ambiguous"));
                        witness = &w;
                    }
                if (!witness) return fail(CorvestaError::integrity("certified contact-orbit color witness is absent"));
                const ContactOrbitApplicationView application{
                    t->second->factor,          witness->witness.exact_factor(), orbit.binding_coupling,
                    orbit.exchange_factor,      orbit.coupling_parameters,       orbit.transition_digest,
                    key.witness};
                const auto parent = [&](std::uint32_t p) {
                    const RecurrenceKey& k = currents[p].key;
                    return ContactOrbitParentInput{k.support, contact_orbit_side_view(k), contact_orbit_parent_parts(k), key_rank.at(p)};
                };
                c.owner = CORVESTA_TRY(certify_contact_orbit_owner(
                    orbit.step, t->second->left_state, t->second->right_state, application, currents[id].key.support,
                    key_rank.at(static_cast<std::uint32_t>(id)), parent(key.parents[0]), parent(key.parents[1])));
            }
            candidates.push_back(std::move(c));
        }
    }
    if (candidates.size() != snapshot) return fail_invalid_argument("contact-orbit staged contribution snapshot changed length");
    const auto kept = CORVESTA_TRY(select_contact_orbit_owners(candidates, snapshot));
    const std::uint64_t retained = kept.size();
    if (retained > snapshot) return fail_invalid_argument("contact-orbit retained contribution count exceeds snapshot");
    if (resident < snapshot - retained) return fail_invalid_argument("contact-orbit resident contribution count underflows");
    auto next = kept.begin();
    for (std::size_t id = first; id < currents.size(); ++id) {
        auto& contributions = currents[id].contributions;
        std::uint64_t position = 0;
        for (auto it = contributions.begin(); it != contributions.end(); ++position) {
            if (next != kept.end() && *next == std::pair<std::uint64_t, std::uint64_t>{id - first, position}) {
                ++next;
                ++it;
            } else {
                it = contributions.erase(it);
            }
        }
    }
    resident -= snapshot - retained;
    return {};
}

}  // namespace corvesta::recurrence
