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
#include <exception>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/checked.hpp"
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
[[nodiscard]] Result<std::optional<CurrentReflectionProof>> source_color_reflection_proof(
    const LcColorForest& interned, std::uint32_t slot, const Sha256Digest& seed_proof);

// A result's reflection proof: present when both parents and the transition
// prove their reversal; phase the product of the three.
[[nodiscard]] Result<std::optional<CurrentReflectionProof>> derive_result_reflection_proof(
    const CurrentReflectionProof* left, const CurrentReflectionProof* right,
    const construct_detail::TransitionReflectionProof* reversal, const LcColorForest& result);
[[nodiscard]] inline Result<std::optional<CurrentReflectionProof>> derive_result_reflection_proof(
    const std::optional<CurrentReflectionProof>& left, const std::optional<CurrentReflectionProof>& right,
    const construct_detail::TransitionReflectionProof* reversal, const LcColorForest& result) {
    return derive_result_reflection_proof(left ? &*left : nullptr, right ? &*right : nullptr, reversal, result);
}

// A current reached again keeps its proof only when the new road proves the
// same phase and subject (lineages united); any other proof drops it.
[[nodiscard]] Status merge_current_reflection_proof(std::optional<CurrentReflectionProof>& kept,
                                                    const std::optional<CurrentReflectionProof>& proof);
[[nodiscard]] Status merge_current_reflection_proof(BoxedOptional<CurrentReflectionProof>& kept,
                                                    const std::optional<CurrentReflectionProof>& proof);

// "forward" when the smallest slot first appears before the largest slot last appears.
[[nodiscard]] bool forward_reflection_orientation(std::span<const std::uint32_t> word);

// The folded certificate of one reflection orbit: two distinct members with
// reciprocal phases whose colours are adjoint words of one length, and the
// source permutation that maps the canonical word onto the reflected one.
[[nodiscard]] Result<FoldedReflectionCertificate> make_folded_reflection_certificate(
    std::uint32_t id, std::uint32_t canonical_current, std::uint32_t reflected_current,
    const CurrentReflectionProof& canonical, const CurrentReflectionProof& reflected,
    const LcColorForest& canonical_color, const LcColorForest& reflected_color, std::uint32_t source_count);

// The faults of a stage's reflection fold. The builder and the on-the-fly
// sweep fold a stage alike; each reports these in its own words.
enum class ReflectionFoldFault : std::uint8_t {
    StageBeyondStorage,
    ColorDisappeared,
    MirrorColorDisappeared,
    ProofDisappeared,         // labelled "canonical" or "reflected"
    MemberColorDisappeared,   // labelled
    StaleIdentity,            // labelled
    CertificateColorDisappeared,  // labelled
    CanonicalIdExceedsU32,
    ReflectedIdExceedsU32,
    DependsOnStage,
    CurrentIdExceedsU32,
    DuplicateCurrent,
};

// Pairs every current of the stage that starts at `stage_start` with its
// colour reflection, folds each proven pair onto its forward member and
// renumbers the survivors densely in their old order. Kept and dropped
// proofs, certificates and IDs are the same for every caller; `hooks`
// supplies what differs: `fault(kind, label)` the error, `certificate_id(canonical ID)`
// the certificate's ID, `attach(canonical, certificate)` where it is kept,
// `allocation_failure(what)`, `index(map, key, ID)` (false for a key already
// there), `begin_reconciliation()`, `drop(current)` and `keep(ID, current)`.
template <class Current, class KeyIndex, class Hooks>
Status fold_stage_reflections(std::vector<Current>& currents, std::uint32_t stage_start,
                              DynamicLcColorStateInterner& interner, KeyIndex& index, std::uint32_t source_count,
                              Hooks& hooks) {
    using Fault = ReflectionFoldFault;
    if (currents.size() < stage_start) return fail(hooks.fault(Fault::StageBeyondStorage, {}));
    const std::size_t n = currents.size() - stage_start;
    std::vector<std::uint8_t> visited, folded;
    try {
        visited.assign(n, 0);
        folded.assign(n, 0);
    } catch (const std::exception& e) {
        return fail(hooks.allocation_failure(e.what()));
    }
    const auto eligible = [](const LcColorForest& s) { return reversible_adjoint_segment(s, 2); };
    for (std::size_t i = 0; i < n; ++i) {
        if (visited[i]) continue;
        const std::size_t c_id = stage_start + i;
        if (currents[c_id].key.color_state >= interner.size()) return fail(hooks.fault(Fault::ColorDisappeared, {}));
        if (!eligible(interner.state(currents[c_id].key.color_state))) continue;
        LcColorForest mirror = CORVESTA_TRY(interner.state(currents[c_id].key.color_state).reflect());
        const std::uint32_t mirror_id = CORVESTA_TRY(interner.intern(std::move(mirror)));
        Current& c = currents[c_id];
        if (mirror_id == c.key.color_state) {
            c.reflection_proof.reset();
            continue;
        }
        const auto partner = index.find(c.key.rebuild_with_component(mirror_id));
        if (partner == index.end() || partner->second < stage_start || partner->second >= currents.size()) {
            c.reflection_proof.reset();
            continue;
        }
        const std::size_t p_id = partner->second;
        visited[i] = visited[p_id - stage_start] = 1;
        Current& p = currents[p_id];
        if (mirror_id >= interner.size()) return fail(hooks.fault(Fault::MirrorColorDisappeared, {}));
        bool fold = eligible(interner.state(mirror_id)) && c.reflection_proof && p.reflection_proof;
        bool c_forward = false;
        if (fold) {
            const ExactComplexRational product =
                CORVESTA_TRY(ExactComplexRational::checked_mul(c.reflection_proof->phase, p.reflection_proof->phase));
            c_forward = forward_reflection_orientation(interner.state(c.key.color_state).components()[0].source_word());
            const bool m_forward =
                forward_reflection_orientation(interner.state(mirror_id).components()[0].source_word());
            fold = product == ExactComplexRational::one() && c_forward != m_forward;
        }
        if (!fold) {
            c.reflection_proof.reset();
            p.reflection_proof.reset();
            continue;
        }
        const std::size_t canonical_id = c_forward ? c_id : p_id;
        const std::size_t reflected_id = c_forward ? p_id : c_id;
        Current& canonical = currents[canonical_id];
        Current& reflected = currents[reflected_id];
        const std::pair<Current*, std::string_view> members[] = {{&canonical, "canonical"}, {&reflected, "reflected"}};
        for (const auto& [member, label] : members)
            if (!member->reflection_proof) return fail(hooks.fault(Fault::ProofDisappeared, label));
        for (const auto& [member, label] : members) {
            if (member->key.color_state >= interner.size())
                return fail(hooks.fault(Fault::MemberColorDisappeared, label));
            const Sha256Digest identity =
                CORVESTA_TRY(dynamic_lc_color_identity_digest(interner.state(member->key.color_state)));
            if (identity != member->reflection_proof->subject) return fail(hooks.fault(Fault::StaleIdentity, label));
        }
        const std::uint32_t certificate_id = CORVESTA_TRY(hooks.certificate_id(canonical_id));
        const std::uint32_t canonical_id32 =
            CORVESTA_TRY(narrow_u32_or(canonical_id, [&] { return hooks.fault(Fault::CanonicalIdExceedsU32, {}); }));
        const std::uint32_t reflected_id32 =
            CORVESTA_TRY(narrow_u32_or(reflected_id, [&] { return hooks.fault(Fault::ReflectedIdExceedsU32, {}); }));
        for (const auto& [member, label] : members)
            if (member->key.color_state >= interner.size())
                return fail(hooks.fault(Fault::CertificateColorDisappeared, label));
        FoldedReflectionCertificate certificate = CORVESTA_TRY(make_folded_reflection_certificate(
            certificate_id, canonical_id32, reflected_id32, *canonical.reflection_proof, *reflected.reflection_proof,
            interner.state(canonical.key.color_state), interner.state(reflected.key.color_state), source_count));
        CORVESTA_TRY(hooks.attach(canonical, std::move(certificate)));
        folded[reflected_id - stage_start] = 1;
    }
    // Reconciliation: folded members leave, the others move down in their
    // old order (in place, so that nothing is allocated) and are renumbered.
    for (std::size_t i = 0; i < n; ++i) index.erase(currents[stage_start + i].key);
    CORVESTA_TRY(hooks.begin_reconciliation());
    std::size_t next = stage_start;
    for (std::size_t i = 0; i < n; ++i) {
        Current& c = currents[stage_start + i];
        if (folded[i]) {
            CORVESTA_TRY(hooks.drop(c));
            continue;
        }
        for (const auto& [contribution, factor] : c.contributions)
            for (const std::uint32_t parent : contribution.parents)
                if (parent >= stage_start) return fail(hooks.fault(Fault::DependsOnStage, {}));
        const std::uint32_t id =
            CORVESTA_TRY(narrow_u32_or(next, [&] { return hooks.fault(Fault::CurrentIdExceedsU32, {}); }));
        if (!CORVESTA_TRY(hooks.index(index, c.key, id))) return fail(hooks.fault(Fault::DuplicateCurrent, {}));
        CORVESTA_TRY(hooks.keep(id, c));
        if (next != stage_start + i) currents[next] = std::move(c);
        ++next;
    }
    currents.erase(currents.begin() + static_cast<std::ptrdiff_t>(next), currents.end());
    return {};
}

// A candidate's factor before its colour witness: the transition's factor
// times the exchange its input order costs, the coupling witness its binding
// selects and the external-fermion ordering sign, in that order.
[[nodiscard]] Result<ExactComplexRational> transition_base_factor(const construct_detail::PreparedTransition& t,
                                                                  const OrderedTransitionInputs& ordered,
                                                                  const ExactComplexRational& sign);

// The parents' colours for one reflection mask (bit 0 the left parent, bit
// 1 the right): a reflected parent enters reversed at its proof's phase.
// The unreflected colours are read in place, so `left` and `right` must stay
// put while the result is used.
struct MaskedParentColors {
    const LcColorForest* left = nullptr;
    const LcColorForest* right = nullptr;
    std::optional<LcColorForest> left_reflected, right_reflected;
    ExactComplexRational phase = ExactComplexRational::one();
};
[[nodiscard]] Status mask_parent_colors(std::uint8_t mask, const LcColorForest& left, const LcColorForest& right,
                                        const CurrentReflectionProof* left_proof,
                                        const CurrentReflectionProof* right_proof, MaskedParentColors& out);
[[nodiscard]] inline Status mask_parent_colors(std::uint8_t mask, const LcColorForest& left, const LcColorForest& right,
                                               const std::optional<CurrentReflectionProof>& left_proof,
                                               const std::optional<CurrentReflectionProof>& right_proof,
                                               MaskedParentColors& out) {
    return mask_parent_colors(mask, left, right, left_proof ? &*left_proof : nullptr,
                              right_proof ? &*right_proof : nullptr, out);
}

// The key of a transition's result over two parents, assembled in `key`
// (a buffer the caller may keep, so that a lookup that finds its current
// allocates nothing): result state and colour, merged support, momentum and
// helicity ancestry, the result's flavour and quantum flows, the coupling
// orders and, below the last stage, the result state's propagator.
void assemble_transition_result_key(RecurrenceKey& key, const construct_detail::ConstructionCatalog& catalog,
                                    const construct_detail::PreparedTransition& t, const RecurrenceKey& left,
                                    const RecurrenceKey& right, std::uint32_t color_id, bool all_flow_union,
                                    std::span<const std::uint32_t> coupling_orders, bool before_last_stage);

// The coupling orders of a candidate: the element-wise sum left + right +
// transition into `sum`, false when an order passes its cap (the first order
// over its cap prunes; later orders are not examined). InvalidArgument
// "coupling-order vectors have inconsistent dimensions" when the lengths
// differ, "coupling order exceeds u32" when a sum does.
[[nodiscard]] Result<bool> add_coupling_order_vectors_into(std::vector<std::uint32_t>& sum,
                                                           std::span<const std::uint32_t> left,
                                                           std::span<const std::uint32_t> right,
                                                           std::span<const std::uint32_t> transition,
                                                           std::span<const std::optional<std::uint32_t>> caps);

// The same sum as a new vector, or none when pruned.
[[nodiscard]] Result<std::optional<std::vector<std::uint32_t>>> add_coupling_order_vectors(
    std::span<const std::uint32_t> left, std::span<const std::uint32_t> right,
    std::span<const std::uint32_t> transition, std::span<const std::optional<std::uint32_t>> caps);

// A parent meets a transition's required helicity when its spin state is
// that helicity; a run-time dispatched source (strategy 1, unresolved spin) meets any.
[[nodiscard]] bool parent_meets_transition_helicity(std::int32_t required, const RecurrenceKey& parent);

[[nodiscard]] ParentSideView contact_orbit_side_view(const RecurrenceKey& key);
[[nodiscard]] ContactOrbitParentParts contact_orbit_parent_parts(const RecurrenceKey& key);

// The contact-orbit owners of the stage whose currents start at `first`:
// every contribution of a certified transition is ranked, one per contact
// term is kept and the others leave their currents; `resident` drops by
// the number removed. `Current` is any record with a `key` and an ordered
// `contributions` table of RecurrenceContributionKey to factor in key
// order (a map, or the builder's PendingContributions).
template <class Current>
Status select_stage_contact_orbit_owners(std::vector<Current>& currents, std::uint32_t first,
                                         const std::vector<construct_detail::PreparedTransition>& transitions,
                                         std::uint64_t& resident) {
    using construct_detail::PreparedTransition;
    using construct_detail::PreparedWitness;
    using construct_detail::TransitionContactOrbit;
    if (currents.size() < first)
        return fail_invalid_argument("contact-orbit stage current boundary exceeds current storage");
    std::map<std::uint32_t, const PreparedTransition*> by_id;
    for (const PreparedTransition& t : transitions)
        if (t.contact_orbit) by_id.emplace(t.id, &t);
    if (by_id.empty()) return {};
    std::uint64_t snapshot = 0;
    bool any = false;
    for (std::size_t id = first; id < currents.size(); ++id) {
        const auto& contributions = currents[id].contributions;
        const auto next = checked_add<std::uint64_t>(snapshot, contributions.size());
        if (!next) return fail_invalid_argument("contact-orbit staged contribution count exceeds usize");
        snapshot = *next;
        for (const auto& [key, factor] : contributions) any = any || by_id.contains(key.transition);
    }
    if (!any) return {};
    // Owners compare the currents by their keys: rank every current that a
    // candidate names in key order once.
    std::vector<std::uint32_t> named;
    for (std::size_t id = first; id < currents.size(); ++id)
        for (const auto& [key, factor] : currents[id].contributions) {
            if (!by_id.contains(key.transition)) continue;
            if (key.parents.size() != 2)
                return fail_invalid_argument("certified contact-orbit contribution is not binary");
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
                        if (witness) return fail_integrity("certified contact-orbit color witness is ambiguous");
                        witness = &w;
                    }
                if (!witness) return fail_integrity("certified contact-orbit color witness is absent");
                const ContactOrbitApplicationView application{t->second->factor,
                                                              witness->witness.exact_factor(),
                                                              orbit.binding_coupling,
                                                              orbit.exchange_factor,
                                                              orbit.coupling_parameters,
                                                              orbit.transition_digest,
                                                              key.witness};
                const auto parent = [&](std::uint32_t p) {
                    const RecurrenceKey& k = currents[p].key;
                    return ContactOrbitParentInput{k.support, contact_orbit_side_view(k), contact_orbit_parent_parts(k),
                                                   key_rank.at(p)};
                };
                c.owner = CORVESTA_TRY(certify_contact_orbit_owner(
                    orbit.step, t->second->left_state, t->second->right_state, application, currents[id].key.support,
                    key_rank.at(static_cast<std::uint32_t>(id)), parent(key.parents[0]), parent(key.parents[1])));
            }
            candidates.push_back(std::move(c));
        }
    }
    if (candidates.size() != snapshot)
        return fail_invalid_argument("contact-orbit staged contribution snapshot changed length");
    const auto kept = CORVESTA_TRY(select_contact_orbit_owners(candidates, snapshot));
    const std::uint64_t retained = kept.size();
    if (retained > snapshot) return fail_invalid_argument("contact-orbit retained contribution count exceeds snapshot");
    if (resident < snapshot - retained)
        return fail_invalid_argument("contact-orbit resident contribution count underflows");
    auto next = kept.begin();
    for (std::size_t id = first; id < currents.size(); ++id) {
        std::uint64_t position = 0;
        // In key order, each entry once: a map's or a sorted array's
        // entries go in one pass.
        using std::erase_if;
        erase_if(currents[id].contributions, [&](const auto&) {
            const bool keep =
                next != kept.end() && *next == std::pair<std::uint64_t, std::uint64_t>{id - first, position};
            ++position;
            if (keep) ++next;
            return !keep;
        });
    }
    resident -= snapshot - retained;
    return {};
}

}  // namespace corvesta::recurrence
