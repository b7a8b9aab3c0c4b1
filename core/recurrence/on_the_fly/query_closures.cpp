/*
 * Joins the anchor current with each complement through the prepared closures of the catalog and
 * keeps those whose colour result equals the query's components, directly or after a certified
 * reflection. A first walk reads only currents and templates and lists candidates with partial
 * factors; a selection then compares them with one query, completes the factors and merges equal
 * identities. Candidates share lineage sets by index and point at witness factors owned by the
 * templates, so the templates must outlive them. The selection needs the same currents and
 * interner as the walk, because parents are stored as positions in currents.
 */
#include "core/recurrence/on_the_fly/query_closures.hpp"

#include <algorithm>
#include <map>

#include "core/recurrence/construct/closure_search.hpp"
#include "core/recurrence/construct/fermion_ordering.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {

namespace {

using recurrence::construct_detail::ClosureBinding;
using recurrence::construct_detail::ClosureColorWitness;
using recurrence::construct_detail::PreparedClosure;

// Orders by kind first, then by source word, where a prefix sorts before the longer word: 0 1,
// then 0 1 2, then 0 2. The walk sorts closed components with it so that the order in which a
// contraction yields them does not matter.
bool component_less(const LcColorComponent& a, const LcColorComponent& b) {
    if (a.kind() != b.kind()) return a.kind() < b.kind();
    return std::lexicographical_compare(a.source_word().begin(), a.source_word().end(), b.source_word().begin(),
                                        b.source_word().end());
}

// The phase at which a certified parent's reflection closes the query's
// trace, or none when the reflection does not give the query's trace.
Result<std::optional<ExactComplexRational>> reflected_closure_phase(const QueryClosureInputs& in,
                                                                    std::span<const QueryLocalCurrent> currents,
                                                                    const DynamicLcColorStateInterner& interner,
                                                                    std::uint32_t left, std::uint32_t right,
                                                                    std::span<const LcColorComponent> closed) {
    using Phase = std::optional<ExactComplexRational>;
    // An empty phase means "no match, skip the candidate", while an error means that the
    // certificate data contradict each other. Keep the two apart: the selection goes on after the
    // first and stops at the second.
    if (left >= currents.size() || right >= currents.size())
        return fail(on_the_fly_recurrence_integrity_error("query-local closure reflection parent is absent"));
    const QueryLocalCurrent& l = currents[left];
    const QueryLocalCurrent& r = currents[right];
    // Only one parent may carry a certificate, since a single permutation and a single phase are
    // applied to the whole closure.
    if (l.folded_reflection && r.folded_reflection)
        return fail(on_the_fly_recurrence_integrity_error(
            "one query-local closure references multiple folded reflection orbits"));
    const QueryLocalCurrent* certified = l.folded_reflection ? &l : r.folded_reflection ? &r : nullptr;
    if (!certified) return Phase();
    const FoldedReflectionCertificate& cert = *certified->folded_reflection;
    if (!certified->reflection_proof)
        return fail(
            on_the_fly_recurrence_integrity_error("certified query-local closure parent has no reflection lineage"));
    // The phase returned at the end comes from the proof, but the permutation comes from the
    // certificate, so the digests must tie the two together first.
    if (certified->reflection_proof->digest != cert.canonical_proof)
        return fail(on_the_fly_recurrence_integrity_error(
            "query-local closure reflection lineage differs from its certificate"));
    if (certified->key.color_state >= interner.size())
        return fail(on_the_fly_recurrence_integrity_error("query-local closure reflection color is absent"));
    // The identity is recomputed from the interned state, so a certificate attached to a current
    // of another colour is caught here.
    if (CORVESTA_TRY(recurrence::dynamic_lc_color_identity_digest(interner.state(certified->key.color_state))) !=
        cert.canonical_identity)
        return fail(
            on_the_fly_recurrence_integrity_error("query-local closure reflection color differs from its certificate"));
    // A reflection that maps the colour to itself has no separate mirror image for this current to
    // stand in for.
    if (cert.canonical_identity == cert.reflected_identity)
        return fail(on_the_fly_recurrence_integrity_error(
            "query-local closure reflection certificate is not a reciprocal two-cycle"));
    const auto& query = in.query->selector.components;
    const std::size_t n = in.query->source_helicity_states.size();
    // The reflection is defined here only for one trace over all n sources, on both sides. Below
    // three sources a reversed trace is just a rotation of itself: 1 0 is 0 1 read from the other
    // letter.
    if (n < 3 || closed.size() != 1 || query.size() != 1 || closed[0].kind() != LcComponentKind::Trace ||
        query[0].kind() != LcComponentKind::Trace || closed[0].source_word().size() != n ||
        query[0].source_word().size() != n)
        return Phase();
    // Both bijection checks come before any lookup: they keep each letter of the word and the
    // anchor's image within 0 to n - 1, so the permutation can be indexed by them.
    CORVESTA_TRY(checked_bijection_u32("query-local reflected closure word", closed[0].source_word(), n));
    CORVESTA_TRY(checked_bijection_u32("query-local closure reflection permutation", cert.source_permutation, n));
    const std::uint32_t anchor = in.query->selector.closure_anchor;
    if (anchor >= n || cert.source_permutation[anchor] != anchor)
        return fail(
            on_the_fly_recurrence_integrity_error("query-local closure reflection does not fix its certified anchor"));
    std::vector<std::uint32_t> word;
    // Relabels each source in place. With the permutation 0 3 2 1, which fixes anchor 0, the
    // closed word 0 1 2 3 becomes 0 3 2 1.
    for (const std::uint32_t s : closed[0].source_word()) word.push_back(cert.source_permutation[s]);
    const LcColorComponent reflected = CORVESTA_TRY(LcColorComponent::create(LcComponentKind::Trace, std::move(word)));
    if (reflected == closed[0])
        return fail(on_the_fly_recurrence_integrity_error(
            "query-local closure reflection maps a trace to a cyclic fixed point"));
    // A valid reflection that leads to some other trace is an ordinary mismatch, not an error.
    if (!(reflected == query[0])) return Phase();
    return Phase(certified->reflection_proof->phase);
}

}  // namespace

namespace {

// The walk over the complement currents in closure order, up to its first failure.
Status collect_closure_candidates(const QueryClosureInputs& in, std::span<const QueryLocalCurrent> currents,
                                  const DynamicLcColorStateInterner& interner, std::uint32_t anchor,
                                  std::span<const std::uint32_t> complements, QueryLocalClosureCandidates& out) {
    // The anchor and the complements must be valid positions in `currents`. Candidates are
    // appended in walk order, and those found before a failure stay in `out`.
    const auto& catalog = in.templates->catalog;
    try {
        for (const std::uint32_t complement : complements) {
            const std::uint32_t sa = currents[anchor].key.current_state, sc = currents[complement].key.current_state;
            // The catalog is keyed with the lower state first, so states 9 and 4 are looked up as
            // {4, 9}. A pair without prepared closures simply cannot close and is passed over.
            const auto found = catalog.closures.find({std::min(sa, sc), std::max(sa, sc)});
            if (found == catalog.closures.end()) continue;
            for (const PreparedClosure& p : found->second) {
                // The sorted key has lost which state belongs to which current; this step decides
                // which of the two is the closure's left input and which its right.
                const auto [left, right] =
                    CORVESTA_TRY(recurrence::orient_closure_inputs(p, anchor, sa, complement, sc));
                const QueryLocalCurrent& f = currents[left];
                const QueryLocalCurrent& g = currents[right];
                std::vector<PairingLineage> complete;
                for (PairingLineage& lineage :
                     CORVESTA_TRY(pairing_lineage_product(*in.seed, f.pairing_lineages, g.pairing_lineages, false)))
                    if (CORVESTA_TRY(is_complete_pairing_lineage(*in.seed, lineage))) {
                        CORVESTA_TRY(reserve_one_more(complete, "complete pairing-lineage"));
                        complete.push_back(std::move(lineage));
                    }
                // Without a complete pairing the closure can contribute nothing, so it is dropped
                // before its sign and colour are worked out.
                if (complete.empty()) continue;
                if (f.key.color_state >= interner.size())
                    return fail(on_the_fly_recurrence_integrity_error("closure left color state disappeared"));
                if (g.key.color_state >= interner.size())
                    return fail(on_the_fly_recurrence_integrity_error("closure right color state disappeared"));
                // The sign depends on the states and supports of the two parents, not on binding
                // or witness, so one computation serves the whole prepared closure.
                const ExactComplexRational sign = CORVESTA_TRY(recurrence::external_fermion_ordering_sign(
                    in.templates->ordering_states, f.key.current_state, g.key.current_state, f.key.support,
                    g.key.support, in.templates->ordering_flags));
                const std::uint32_t left_shape = catalog.states[f.key.current_state].shape;
                const std::uint32_t right_shape = catalog.states[g.key.current_state].shape;
                // The index that this closure's lineages will get. If two sets are stored already
                // it is 2, and each further binding or witness of the same closure refers to set 2
                // as well.
                const std::size_t lineage_set = out.lineage_sets.size();
                bool lineages_kept = false;
                for (const ClosureBinding& b : p.bindings) {
                    if (!recurrence::closure_binding_applies(b, f.key, g.key)) continue;
                    const ExactComplexRational coupling = CORVESTA_TRY(resolve_closure_output_factor(b));
                    // The evaluation order; with an exchange factor the lower ID goes first.
                    std::pair<std::uint32_t, std::uint32_t> evaluation =
                        p.canonical_input_order[0] == 0 ? std::pair(left, right) : std::pair(right, left);
                    ExactComplexRational exchange = ExactComplexRational::one();
                    // Say left is 7, right is 4 and the canonical order starts with 0: the pair is
                    // (7, 4). With an exchange factor it becomes (4, 7) and the factor enters the
                    // product; without one it stays (7, 4). The colour contraction below keeps
                    // using left and right unswapped.
                    if (evaluation.first > evaluation.second && p.input_exchange_factor) {
                        std::swap(evaluation.first, evaluation.second);
                        exchange = *p.input_exchange_factor;
                    }
                    // Collects the factors that are fixed for this binding. The witness factor and
                    // a possible reflection phase are left out, because the first varies per
                    // witness and the second depends on the query.
                    ExactComplexRational base = ExactComplexRational::one();
                    for (const ExactComplexRational* m : std::initializer_list<const ExactComplexRational*>{
                             &p.exact_factor, &exchange, &p.color_factor, &coupling, &sign})
                        base = CORVESTA_TRY(ExactComplexRational::checked_mul(base, *m));
                    for (const ClosureColorWitness& w : p.witnesses) {
                        // A witness applies only to the pair of state shapes it was made for, in
                        // left-right order.
                        if (w.left_shape != left_shape || w.right_shape != right_shape) continue;
                        std::vector<LcColorComponent> closed = CORVESTA_TRY(w.witness.closed_components(
                            interner.state(f.key.color_state), interner.state(g.key.color_state)));
                        std::sort(closed.begin(), closed.end(), component_less);
                        // The set is stored with the first candidate, so a closure that yields
                        // none leaves no unused set behind. `complete` has been moved from
                        // afterwards, and the flag prevents a second move.
                        if (!lineages_kept) {
                            out.lineage_sets.push_back(std::move(complete));
                            lineages_kept = true;
                        }
                        QueryLocalClosureCandidate& c = out.candidates.emplace_back();
                        c.closed = std::move(closed);
                        c.left = left;
                        c.right = right;
                        c.identity = {p.template_id, b.quantum_flow, evaluation.first, evaluation.second, 0,
                                      w.term_offset};
                        c.base = base;
                        c.witness_factor = &w.witness.exact_factor();
                        c.lineage_set = lineage_set;
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        return fail(query_local_allocation_error("query-local closure", e.what()));
    }
    return {};
}

}  // namespace

// Returns a value even when the walk fails: the error becomes a last candidate with only `failure`
// filled in, behind those already found. An error comes back directly only when that marker cannot
// be stored.
Result<QueryLocalClosureCandidates> prepare_query_local_closure_candidates(const QueryClosureInputs& in,
                                                                           std::span<const QueryLocalCurrent> currents,
                                                                           const DynamicLcColorStateInterner& interner,
                                                                           std::uint32_t anchor,
                                                                           std::span<const std::uint32_t> complements) {
    QueryLocalClosureCandidates out;
    const Status walked = collect_closure_candidates(in, currents, interner, anchor, complements, out);
    if (!walked) {
        // A failure ends every query's walk at the place it was reached.
        try {
            out.candidates.emplace_back().failure = walked.error();
        } catch (const std::exception& e) {
            return fail(query_local_allocation_error("query-local closure", e.what()));
        }
    }
    return out;
}

Result<std::vector<QueryLocalClosure>> select_prepared_query_local_closures(
    const QueryClosureInputs& in, std::span<const QueryLocalCurrent> currents,
    const DynamicLcColorStateInterner& interner, const QueryLocalClosureCandidates& prepared) {
    std::map<QueryLocalClosureIdentity, QueryLocalClosure> closures;
    try {
        for (const QueryLocalClosureCandidate& c : prepared.candidates) {
            // Must be tested before the other fields, since a failure marker has no witness factor
            // to point at. Errors raised by earlier candidates are reported ahead of it.
            if (c.failure) return fail(*c.failure);
            ExactComplexRational phase = ExactComplexRational::one();
            // The comparison goes position by position, so the query's components must be in the
            // same sorted order as the closed ones. The reflection is tried only after a direct
            // match fails.
            if (!(c.closed == in.query->selector.components)) {
                if (!in.single_trace) continue;
                const auto reflected =
                    CORVESTA_TRY(reflected_closure_phase(in, currents, interner, c.left, c.right, c.closed));
                if (!reflected) continue;
                phase = *reflected;
            }
            ExactComplexRational factor = CORVESTA_TRY(ExactComplexRational::checked_mul(c.base, *c.witness_factor));
            factor = CORVESTA_TRY(ExactComplexRational::checked_mul(factor, phase));
            const std::vector<PairingLineage>& complete = prepared.lineage_sets[c.lineage_set];
            // The closed colour is not part of the identity, so several witnesses, or a direct and
            // a reflected match, can land on one entry.
            auto [entry, fresh] = closures.try_emplace(c.identity);
            if (fresh) {
                const auto coefficients =
                    in.templates->executors.closure_coefficients.find(c.identity.closure_template_id);
                if (coefficients == in.templates->executors.closure_coefficients.end())
                    return fail(on_the_fly_recurrence_integrity_error("prepared live closure disappeared"));
                entry->second.identity = c.identity;
                entry->second.component_coefficients = coefficients->second;
                entry->second.factor = factor;
                // The prepared sets are shared between candidates and between queries, so the
                // entry takes its own copy, which later merges may change.
                entry->second.lineages = CORVESTA_TRY(clone_pairing_lineage_set(complete));
            } else {
                // Equal identities add their factors: 1/3 and 1/6 give 1/2. A sum of zero does not
                // remove the entry.
                CORVESTA_TRY(ExactComplexRational::checked_add_assign(entry->second.factor, factor));
                CORVESTA_TRY(merge_pairing_lineage_set(entry->second.lineages, complete));
            }
        }
    } catch (const std::exception& e) {
        return fail(query_local_allocation_error("query-local closure", e.what()));
    }
    std::vector<QueryLocalClosure> out;
    try {
        // Reserving here means that the push_back calls in the loop below, which stands outside
        // the try block, never have to allocate.
        out.reserve(closures.size());
    } catch (const std::exception& e) {
        return fail(query_local_allocation_error("query-local closure", e.what()));
    }
    for (auto& [identity, closure] : closures) {
        // Must come before the resize, which would otherwise turn an empty set into one default
        // lineage and hide the missing owner.
        if (closure.lineages.empty())
            return fail(on_the_fly_recurrence_integrity_error("physical closure has no complete Wick-lineage owner"));
        // Lineage sets are kept sorted and unique: the first is the smallest.
        closure.lineages.resize(1);
        out.push_back(std::move(closure));
    }
    return out;
}

Result<std::vector<QueryLocalClosure>> select_query_local_closures(const QueryClosureInputs& in,
                                                                   std::span<const QueryLocalCurrent> currents,
                                                                   const DynamicLcColorStateInterner& interner,
                                                                   std::uint32_t anchor,
                                                                   std::span<const std::uint32_t> complements) {
    // Only the second step reads the query. For several queries over the same currents, call the
    // first step once and the second for each query.
    const QueryLocalClosureCandidates prepared =
        CORVESTA_TRY(prepare_query_local_closure_candidates(in, currents, interner, anchor, complements));
    return select_prepared_query_local_closures(in, currents, interner, prepared);
}

}  // namespace corvesta::on_the_fly
