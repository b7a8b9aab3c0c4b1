/*
 * Builds composite currents by joining pairs of smaller ones, in stages set by how many sources a
 * current's support covers. Each stage pairs live parents with disjoint supports, gathers results
 * with equal keys into one current, selects contact-orbit owners, optionally folds reflections,
 * and then records the remaining currents as parents for later stages. A current's ID is its
 * position in the shared list, and the key index and colour interner must stay in step with that
 * list. A separate lookup picks out the currents whose support equals a given closure complement.
 */
#include "core/recurrence/on_the_fly/sweep.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/foundations/particle_statistics.hpp"
#include "core/recurrence/construct/stage_operations.hpp"
#include "core/recurrence/construct/transition_binding.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {

namespace {

using recurrence::construct_detail::PreparedTransition;
using recurrence::construct_detail::PreparedWitness;

// The live parents of each stage, by support size.
struct ForwardSourceDomain {
    // Indexed by current ID, in step with `live`. Only the closure-anchor current is not live; it
    // is left out of the buckets and so is not used as a parent.
    std::vector<std::size_t> support_size;
    std::vector<bool> live;
    std::vector<std::vector<std::uint32_t>> buckets;  // bucket s: live currents of support size s
};

// IDs must arrive in ascending order without gaps, which keeps each bucket sorted for the search
// in Sweep::run. Size zero is refused, as are sizes from the bucket count upwards.
Status record_forward_support_size(ForwardSourceDomain& d, std::size_t id, std::size_t size, bool live) {
    if (id != d.support_size.size() || id != d.live.size())
        return fail(on_the_fly_recurrence_integrity_error("query-local support-size index lost current-ID order"));
    if (size < 1 || size >= d.buckets.size())
        return fail(on_the_fly_recurrence_integrity_error("query-local current has invalid forward support size"));
    CORVESTA_TRY(reserve_one_more(d.support_size, "query-local support-size index"));
    d.support_size.push_back(size);
    try {
        d.live.push_back(live);
    } catch (const std::exception& e) {
        return fail(query_local_allocation_error("query-local support-size index", e.what()));
    }
    if (live) {
        CORVESTA_TRY(reserve_one_more(d.buckets[size], "query-local support bucket"));
        d.buckets[size].push_back(static_cast<std::uint32_t>(id));
    }
    return {};
}

// A merge walk that needs both lists sorted ascending. For {1, 4} and {2, 4}, 1 is passed, then 2,
// and the two 4s meet, giving false. An empty list is disjoint from any other.
bool supports_disjoint(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) return false;
        if (a[i] < b[j]) ++i;
        else ++j;
    }
    return true;
}

// Works on the caller's interner, index and current list by reference, so it must not outlive
// them. The list can reallocate as it grows, so code here looks parents up by ID and does not hold
// a reference to one across an insertion.
class Sweep {
public:
    Sweep(const QueryLocalSweepInputs& in, DynamicLcColorStateInterner& interner, QueryLocalKeyIndex& index,
          std::vector<QueryLocalCurrent>& currents)
        : in_(in), catalog_(in.templates->catalog), interner_(interner), index_(index), currents_(currents) {}

    Status run();

private:
    Status join(std::uint32_t a, std::uint32_t c);
    Status candidate(const PreparedTransition& t, std::uint32_t left, std::uint32_t right);
    Status fold_reflections(std::uint32_t s0);

    const QueryLocalSweepInputs& in_;
    const recurrence::construct_detail::ConstructionCatalog& catalog_;
    DynamicLcColorStateInterner& interner_;
    QueryLocalKeyIndex& index_;
    std::vector<QueryLocalCurrent>& currents_;
    ForwardSourceDomain domain_;
    std::uint64_t resident_ = 0;  // contributions staged, for the owner selection's bookkeeping
    // A candidate's coupling orders and result key, rebuilt in place for
    // each: their lists keep their room from one candidate to the next.
    std::vector<std::uint32_t> orders_;
    RecurrenceKey key_;
};

// Validates the initial currents and files them by support size, then runs the stages in
// increasing order, because a stage draws its parents from the sizes below it.
Status Sweep::run() {
    const std::uint32_t n = in_.source_count, a = in_.closure_anchor;
    if (a >= n)
        return fail(on_the_fly_recurrence_argument_error("query closure anchor is outside the forward source domain"));
    try {
        // The source count is at least 1 here, as it exceeds the anchor index. Bucket 0 stays
        // empty because size zero is refused.
        domain_.buckets.resize(n);
        domain_.support_size.reserve(currents_.size());
        domain_.live.reserve(currents_.size());
    } catch (const std::exception& e) {
        return fail(query_local_allocation_error("query-local support-size index", e.what()));
    }
    std::size_t anchors = 0;
    for (std::size_t id = 0; id < currents_.size(); ++id) {
        const RecurrenceKey& key = currents_[id].key;
        // The binary search relies on each support being sorted ascending.
        const bool holds_anchor = std::binary_search(key.support.begin(), key.support.end(), a);
        if (holds_anchor) {
            if (key.support.size() != 1 || key.non_source != 0)
                return fail(on_the_fly_recurrence_integrity_error(
                    "initial forward domain contains a non-singleton closure-anchor current"));
            ++anchors;
        }
        CORVESTA_TRY(record_forward_support_size(domain_, id, key.support.size(), !holds_anchor));
        // Contributions that the initial currents already hold count towards the total handed to
        // the owner selection.
        resident_ += currents_[id].contributions.size();
    }
    if (anchors != 1)
        return fail(on_the_fly_recurrence_integrity_error(
            "initial forward domain must contain exactly one singleton closure-anchor source"));
    // With fewer than three sources there is no stage to run, and the initial currents, once
    // checked, are the whole result.
    if (n < 3) return {};
    // With four sources the stages are 2 and 3, made from sizes 1 + 1 and then 1 + 2. Size n - 1
    // is the largest because the anchor takes no part in the joins.
    for (std::uint32_t k = 2; k < n; ++k) {
        // Fixes the prefix of possible parents. Currents appended while joining get IDs from `s0`
        // upwards and cannot be parents within the same stage.
        const std::size_t s0 = currents_.size();
        if (s0 != domain_.support_size.size() || s0 != domain_.live.size())
            return fail(on_the_fly_recurrence_integrity_error(
                "query-local support-size schedule differs from its current prefix"));
        for (std::size_t first = 0; first < s0; ++first) {
            const std::size_t s = domain_.support_size[first];
            // A parent of size `k` or more leaves no room for a partner, and skipping it keeps the
            // subtraction below from wrapping.
            if (!domain_.live[first] || s >= k) continue;
            if (k - s >= domain_.buckets.size())
                return fail(on_the_fly_recurrence_integrity_error("query-local right support-size bucket is absent"));
            const std::vector<std::uint32_t>& partners = domain_.buckets[k - s];
            // Starting after `first` visits each unordered pair once: for size-1 currents 0, 1 and
            // 2 the pairs are (0,1), (0,2) and (1,2). With unequal sizes, a pair is reached from
            // whichever parent has the lower ID.
            for (auto it = std::upper_bound(partners.begin(), partners.end(), static_cast<std::uint32_t>(first));
                 it != partners.end(); ++it) {
                if (*it >= s0) break;
                if (!supports_disjoint(currents_[first].key.support, currents_[*it].key.support)) continue;
                CORVESTA_TRY(join(CORVESTA_TRY(on_the_fly_checked_u32(first, "query-local parent ID")), *it));
            }
        }
        // The stage's currents are filed as parents only after this selection and the fold, since
        // the fold may drop some of them and index the others again under new IDs.
        CORVESTA_TRY(recurrence::select_stage_contact_orbit_owners(currents_, static_cast<std::uint32_t>(s0),
                                                                   catalog_.transitions, resident_));
        if (in_.fold_reflections) CORVESTA_TRY(fold_reflections(static_cast<std::uint32_t>(s0)));
        if (s0 != domain_.support_size.size() || s0 != domain_.live.size() || s0 > currents_.size())
            return fail(
                on_the_fly_recurrence_integrity_error("query-local support-size index differs from the stage prefix"));
        // Size and absence of the anchor are checked before a current is filed, because later
        // stages rely on both when they choose partners.
        for (std::size_t id = s0; id < currents_.size(); ++id) {
            const RecurrenceKey& key = currents_[id].key;
            if (key.support.size() != k)
                return fail(on_the_fly_recurrence_integrity_error(
                    "query-local sweep produced a current in the wrong support-size stage"));
            if (std::binary_search(key.support.begin(), key.support.end(), a))
                return fail(on_the_fly_recurrence_integrity_error(
                    "query-local sweep produced a composite containing the closure anchor"));
            CORVESTA_TRY(record_forward_support_size(domain_, id, k, true));
        }
    }
    return {};
}

// Looks transitions up by the unordered pair of parent states, smaller one first, and hands each
// the parents in the order its sides require. With states 7 and 3 the lookup key is {3, 7}, and a
// transition with left state 3 and right state 7 receives `c` as its left parent. A pair without
// an entry simply yields nothing.
Status Sweep::join(std::uint32_t a, std::uint32_t c) {
    const std::uint32_t ka = currents_[a].key.current_state, kc = currents_[c].key.current_state;
    const auto found = catalog_.transition_index.find({std::min(ka, kc), std::max(ka, kc)});
    if (found == catalog_.transition_index.end()) return {};
    for (const std::size_t position : found->second) {
        const PreparedTransition& t = catalog_.transitions[position];
        // A transition gives at most one candidate per pair: equal states match here, and the
        // swapped branch is for distinct states.
        if (t.left_state == ka && t.right_state == kc) CORVESTA_TRY(candidate(t, a, c));
        else if (ka != kc && t.left_state == kc && t.right_state == ka) CORVESTA_TRY(candidate(t, c, a));
    }
    return {};
}

// Tries one transition on one oriented pair of parents. Pairs that do not fit return success with
// nothing added; errors are for inconsistent data, overflow or failed allocation. What remains is
// expanded over the matching witnesses and reversal masks, each of which can add a factor to a new
// or existing current.
Status Sweep::candidate(const PreparedTransition& t, std::uint32_t left, std::uint32_t right) {
    // The parents are read by ID: a new current below may move the list.
    const auto L = [&]() -> const QueryLocalCurrent& { return currents_[left]; };
    const auto R = [&]() -> const QueryLocalCurrent& { return currents_[right]; };
    if (!recurrence::parent_meets_transition_helicity(t.left_spin, L().key) ||
        !recurrence::parent_meets_transition_helicity(t.right_spin, R().key))
        return {};
    if (t.contact_orbit) {
        // The outer result reports a fault, while an empty mapping only means these parents do not
        // fit the contact orbit's sides.
        const auto mapping = CORVESTA_TRY(recurrence::map_contact_orbit_parents_to_sides(
            t.contact_orbit->step, recurrence::contact_orbit_side_view(L().key),
            recurrence::contact_orbit_side_view(R().key), t.left_state, t.right_state));
        if (!mapping) return {};
    }
    // Coupling orders: the first order over its limit prunes the candidate.
    std::vector<std::uint32_t>& orders = orders_;
    // This fills `orders_`, which must stay unchanged until the result key is assembled from it.
    if (!CORVESTA_TRY(recurrence::add_coupling_order_vectors_into(
            orders, L().key.coupling_orders, R().key.coupling_orders, t.coupling_orders, in_.coupling_limits)))
        return {};
    std::vector<std::uint32_t> support =
        CORVESTA_TRY(union_query_local_parent_support(L().key.support, R().key.support));
    // A composite may cover at most one source fewer than the total; with four sources, a support
    // of four is dropped.
    if (support.size() >= in_.source_count) return {};
    if (L().key.helicity.strategy != R().key.helicity.strategy)
        return fail(CorvestaErrorKind::InvalidArgument,
                    "cannot merge recurrence helicity identities from different strategies");
    // Both colour IDs are bounded here because the mask and witness steps below read the states
    // behind them.
    if (L().key.color_state >= interner_.size())
        return fail(on_the_fly_recurrence_integrity_error("left query-local color state disappeared"));
    if (R().key.color_state >= interner_.size())
        return fail(on_the_fly_recurrence_integrity_error("right query-local color state disappeared"));
    // The parent order stored in the contribution key comes from the transition's binding, not
    // from the order in which the sweep met the parents.
    const recurrence::OrderedTransitionInputs ordered = recurrence::order_transition_inputs(t.binding, left, right);
    const ExactComplexRational sign = CORVESTA_TRY(recurrence::external_fermion_ordering_sign(
        in_.templates->ordering_states, L().key.current_state, R().key.current_state, L().key.support, R().key.support,
        in_.templates->ordering_flags));
    if (t.result_state >= catalog_.states.size())
        return fail(on_the_fly_recurrence_integrity_error("pairing-lineage result state is absent"));
    const auto& result_state = catalog_.states[t.result_state];
    // The pairing stays open only when the result is both a fermion and not a colour singlet.
    const bool keep_open =
        is_fermion_code(result_state.statistics) && result_state.color_representation != kColorSinglet;
    const std::vector<PairingLineage> lineages =
        CORVESTA_TRY(pairing_lineage_product(*in_.seed, L().pairing_lineages, R().pairing_lineages, keep_open));
    // An empty product drops the join before any colour is interned for it.
    if (lineages.empty()) return {};
    // Holds the part of the factor shared by all witnesses and masks of this candidate; the loops
    // multiply in only the witness factor and the phase.
    const ExactComplexRational base = CORVESTA_TRY(recurrence::transition_base_factor(t, ordered, sign));
    const std::uint32_t left_shape = catalog_.states[L().key.current_state].shape;
    const std::uint32_t right_shape = catalog_.states[R().key.current_state].shape;
    // With folding off, the end iterator stands for having no reversal proof, and the single mask
    // 0 below gives one pass per witness.
    const auto reversal = in_.fold_reflections ? catalog_.reversal_proofs.find(t.id) : catalog_.reversal_proofs.end();
    const std::vector<std::uint8_t> masks =
        in_.fold_reflections ? recurrence::parent_reversal_masks(
                                   interner_.state(L().key.color_state), interner_.state(R().key.color_state),
                                   L().reflection_proof.has_value(), R().reflection_proof.has_value())
                             : std::vector<std::uint8_t>{0};
    for (const PreparedWitness& w : t.witnesses) {
        // Several witnesses can match the parents' shapes; each keeps its own ordinal in the
        // contribution key.
        if (w.left_shape != left_shape || w.right_shape != right_shape) continue;
        for (const std::uint8_t mask : masks) {
            // The parents' colours are read in place until the interning below.
            recurrence::MaskedParentColors colors;
            CORVESTA_TRY(recurrence::mask_parent_colors(mask, interner_.state(L().key.color_state),
                                                        interner_.state(R().key.color_state), L().reflection_proof,
                                                        R().reflection_proof, colors));
            // Copied because it is needed for the factor after the interning, when the colours
            // that `colors` points to must no longer be read.
            const ExactComplexRational phase = colors.phase;
            std::optional<LcColorForest> result =
                CORVESTA_TRY(w.witness.result_color_shape(*colors.left, *colors.right));
            // A witness that yields no result colour for this mask is skipped, not treated as an
            // error.
            if (!result) continue;
            const std::uint32_t color_id = CORVESTA_TRY(interner_.intern(std::move(*result)));
            // A null reversal means that folding is off or that the catalogue has no reversal
            // proof for this transition.
            std::optional<CurrentReflectionProof> proof = CORVESTA_TRY(recurrence::derive_result_reflection_proof(
                L().reflection_proof, R().reflection_proof,
                reversal != catalog_.reversal_proofs.end() ? &reversal->second : nullptr, interner_.state(color_id)));
            RecurrenceKey& key = key_;  // every field is set anew
            // The last argument is false only in the final stage: with five sources, supports of 2
            // and 3 pass true and a support of 4 passes false.
            recurrence::assemble_transition_result_key(key, catalog_, t, L().key, R().key, color_id, false, orders,
                                                       support.size() + 1 < in_.source_count);
            CORVESTA_TRY(recurrence::check_recurrence_key(key));
            std::uint32_t id;
            // A known key means another route to the same current, so the two reflection proofs
            // are reconciled; otherwise the new current takes the next list position as its ID.
            if (const auto it = index_.find(key); it != index_.end()) {
                id = it->second;
                CORVESTA_TRY(recurrence::merge_current_reflection_proof(currents_[id].reflection_proof, proof));
            } else {
                id = CORVESTA_TRY(on_the_fly_checked_u32(currents_.size(), "query-local current count"));
                // The stored stage is the support size less one, so a two-source current has stage
                // 1.
                const std::uint32_t stage =
                    CORVESTA_TRY(on_the_fly_checked_u32(support.size() - 1, "query-local current stage"));
                // Room in the list, the key copy and the lineages are all settled before the key
                // enters the index, so that the index does not name a current whose construction
                // failed.
                CORVESTA_TRY(reserve_one_more(currents_, "query-local current"));
                QueryLocalCurrent current;
                current.key = key;
                current.stage = stage;
                current.reflection_proof = std::move(proof);
                current.pairing_lineages = CORVESTA_TRY(clone_pairing_lineage_set(lineages));
                try {
                    // Moving from `key_` is fine because `current` already has its own copy and
                    // the next candidate sets each field anew.
                    index_.emplace(std::move(key), id);
                } catch (const std::exception& e) {
                    return fail(query_local_allocation_error("query-local current index", e.what()));
                }
                currents_.push_back(std::move(current));
            }
            // A new current has just received a clone of these lineages; the merge matters when
            // the current already existed.
            CORVESTA_TRY(merge_pairing_lineage_set(currents_[id].pairing_lineages, lineages));
            ExactComplexRational factor =
                CORVESTA_TRY(ExactComplexRational::checked_mul(base, w.witness.exact_factor()));
            // A product by one is exactly the reduced value itself, and most
            // phases are one.
            if (phase != ExactComplexRational::one())
                factor = CORVESTA_TRY(ExactComplexRational::checked_mul(factor, phase));
            try {
                // The key holds the ordered parents, the transition and the witness, but not the
                // mask, so masks leading to the same current add into one entry. Two factors of
                // 1/2 give a single contribution of 1, and `resident_` rises once.
                auto [entry, fresh] = currents_[id].contributions.try_emplace(
                    RecurrenceContributionKey{{ordered.first, ordered.second}, t.id, w.ordinal},
                    ExactComplexRational::zero());
                if (fresh) ++resident_;
                CORVESTA_TRY(ExactComplexRational::checked_add_assign(entry->second, factor));
            } catch (const std::exception& e) {
                return fail(query_local_allocation_error("query-local contribution", e.what()));
            }
        }
    }
    return {};
}

// The builder's stage fold, reporting in the query construction's words;
// the certificate is kept on its canonical member under that member's ID.
Status Sweep::fold_reflections(std::uint32_t s0) {
    // Adapts the shared stage fold to query-local currents: the fold drives the steps and calls
    // back for errors, certificate IDs, attachment and indexing.
    struct Hooks {
        // `label` appears only in the messages about a particular member; the other cases ignore
        // it.
        static CorvestaError fault(recurrence::ReflectionFoldFault f, std::string_view label) {
            using Fault = recurrence::ReflectionFoldFault;
            switch (f) {
                case Fault::StageBeyondStorage:
                    return on_the_fly_recurrence_argument_error(
                        "query-local reflection stage starts beyond current storage");
                case Fault::ColorDisappeared:
                    return on_the_fly_recurrence_integrity_error("query-local reflection color disappeared");
                case Fault::MirrorColorDisappeared:
                    return on_the_fly_recurrence_integrity_error("query-local reversed reflection color disappeared");
                case Fault::ProofDisappeared:
                    return on_the_fly_recurrence_integrity_error(
                        fmt::format("{} query-local reflection proof disappeared", label));
                case Fault::MemberColorDisappeared:
                    return on_the_fly_recurrence_integrity_error(
                        fmt::format("{} query-local color disappeared", label));
                case Fault::StaleIdentity:
                    return on_the_fly_recurrence_integrity_error(
                        fmt::format("{} query-local reflection proof has a stale color identity", label));
                case Fault::CertificateColorDisappeared:
                    return on_the_fly_recurrence_integrity_error(
                        fmt::format("{} query-local reflection color disappeared", label));
                case Fault::CanonicalIdExceedsU32:
                    return on_the_fly_recurrence_u32_overflow_error("canonical query-local reflection current ID");
                case Fault::ReflectedIdExceedsU32:
                    return on_the_fly_recurrence_u32_overflow_error("reflected query-local reflection current ID");
                case Fault::DependsOnStage:
                    return on_the_fly_recurrence_integrity_error(
                        "query-local reflection stage depends on another current in the same stage");
                case Fault::CurrentIdExceedsU32:
                    return on_the_fly_recurrence_u32_overflow_error("query-local reflected current ID");
                case Fault::DuplicateCurrent:
                    return on_the_fly_recurrence_integrity_error(
                        "query-local reflection reconciliation produced a duplicate current");
            }
            // Each case returns, so this is reached only by a value not listed above.
            return on_the_fly_recurrence_integrity_error("unknown query-local reflection fault");
        }
        static CorvestaError allocation_failure(std::string_view what) {
            return query_local_allocation_error("query-local reflection stage", what);
        }
        static Result<std::uint32_t> certificate_id(std::size_t canonical) {
            return on_the_fly_checked_u32(canonical, "query-local reflection certificate ID");
        }
        // Moves the certificate into the canonical current, replacing any it held before.
        static Status attach(QueryLocalCurrent& canonical, FoldedReflectionCertificate&& cert) {
            canonical.folded_reflection = std::move(cert);
            return {};
        }
        // Returns false when the key is already present, in which case the entry keeps its earlier
        // ID; a failed allocation is an error instead.
        static Result<bool> index(QueryLocalKeyIndex& index, const RecurrenceKey& key, std::uint32_t id) {
            try {
                return index.emplace(key, id).second;
            } catch (const std::exception& e) {
                return fail(query_local_allocation_error("query-local current index", e.what()));
            }
        }
        // These three steps need no work for query-local currents and report success so that the
        // fold goes on.
        static Status begin_reconciliation() { return {}; }
        static Status drop(const QueryLocalCurrent&) { return {}; }
        static Status keep(std::uint32_t, const QueryLocalCurrent&) { return {}; }
    };
    Hooks hooks;
    return recurrence::fold_stage_reflections(currents_, s0, interner_, index_, in_.source_count, hooks);
}

}  // namespace

// The inputs' `templates` and `seed` are dereferenced without a null test, so both must be set.
// Results are left in the caller's interner, index and list; a failure partway does not roll back
// what was already added.
Status sweep_query_local_currents(const QueryLocalSweepInputs& inputs, DynamicLcColorStateInterner& interner,
                                  QueryLocalKeyIndex& index, std::vector<QueryLocalCurrent>& currents) {
    Sweep sweep(inputs, interner, index, currents);
    return sweep.run();
}

// Returns the matching IDs in ascending order, or an empty list when none match. Supports are
// compared element by element, so `complement` must be in the same sorted order: a support {1, 2,
// 3} matches {1, 2, 3} but not {2, 1, 3}.
Result<std::vector<std::uint32_t>> collect_closure_complement_currents(std::span<const QueryLocalCurrent> currents,
                                                                       std::span<const std::uint32_t> complement) {
    std::vector<std::uint32_t> out;
    for (std::size_t id = 0; id < currents.size(); ++id) {
        const auto& support = currents[id].key.support;
        if (!std::equal(support.begin(), support.end(), complement.begin(), complement.end())) continue;
        CORVESTA_TRY(reserve_one_more(out, "closure complement current"));
        out.push_back(CORVESTA_TRY(on_the_fly_checked_u32(id, "closure complement current ID")));
    }
    return out;
}

}  // namespace corvesta::on_the_fly
