/*
 * Carries pairing lineages through the recursion, finds the currents that a set of closures needs
 * and counts what is left. Joining two parents runs through pairing_lineage_product, which asks
 * pair_pairing_lineage_endpoints whether two open endpoints may close; that function resolves each
 * endpoint against the seed. Lineage sets leave both the product and the merge sorted and free of
 * duplicates, so equal sets compare equal. The live set built by collect_live_query_local_currents
 * fits selected_graph_counts as input, and both pass over contributions whose factor is zero.
 */
#include "core/recurrence/on_the_fly/query_local.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "core/foundations/checked.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {

namespace {

// Short lists sort by insertion, as they are nearly always short.
template <class T>
void sort_short(std::vector<T>& v) {
    // Both branches are stable: the insertion loop swaps only on a strict less-than, so equal
    // elements keep their order. It also works in place, while std::stable_sort may ask for a
    // scratch buffer.
    if (v.size() <= 20) {
        for (std::size_t i = 1; i < v.size(); ++i)
            for (std::size_t j = i; j > 0 && v[j] < v[j - 1]; --j) std::swap(v[j], v[j - 1]);
    } else {
        std::stable_sort(v.begin(), v.end());
    }
}

}  // namespace

CorvestaError query_local_allocation_error(std::string_view what, std::string_view reason) {
    return on_the_fly_recurrence_argument_error(fmt::format("{} allocation failed: {}", what, reason));
}

Result<std::uint32_t> on_the_fly_checked_u32(std::uint64_t value, std::string_view name) {
    return narrow_u32_or(value, [&] { return on_the_fly_recurrence_u32_overflow_error(name); });
}

// ---------------------------------------------------------------------------
// Pairing lineages

Result<PairingEndpointClass> resolve_pairing_lineage_endpoint(const CompactProcessSeed& seed, std::uint32_t slot) {
    if (slot >= seed.source_anchors.size())
        return fail(on_the_fly_recurrence_integrity_error("pairing-lineage endpoint is outside the source domain"));
    const SourceAnchor& anchor = seed.source_anchors[slot];
    if (!anchor.pairing_contract_digest)
        return fail(on_the_fly_recurrence_integrity_error("pairing-lineage endpoint lacks its source contract"));
    // The first class that lists the slot decides, with its fundamental list searched before its
    // antifundamental one. Which list held the slot is not reported: the role returned further
    // down is the anchor's.
    for (const PairingClass& c : seed.pairing_classes) {
        const auto find = [&](const std::vector<PairingEndpoint>& list) -> const PairingEndpoint* {
            for (const PairingEndpoint& e : list)
                if (e.source_slot == slot) return &e;
            return nullptr;
        };
        const PairingEndpoint* entry = find(c.fundamental_endpoints);
        if (!entry) entry = find(c.antifundamental_endpoints);
        if (!entry) continue;
        // A digest mismatch ends the search with an integrity error instead of moving on to the
        // next class. The dereference relies on the check above that the anchor has a contract
        // digest.
        if (entry->source_contract_digest != *anchor.pairing_contract_digest)
            return fail(on_the_fly_recurrence_integrity_error(
                "pairing-lineage endpoint source contract differs from its class"));
        return PairingEndpointClass{anchor.color_role, c.class_digest};
    }
    return fail(on_the_fly_recurrence_integrity_error("pairing-lineage endpoint lacks its compact class"));
}

// Puts two endpoints into (fundamental, antifundamental) order, whichever way round they arrive.
// With slot 3 fundamental and slot 5 antifundamental in one class, both (3, 5) and (5, 3) give {3,
// 5}. Different classes or equal roles give an empty optional, which means "cannot pair" and is
// not an error; an endpoint that fails to resolve is one.
Result<std::optional<std::pair<std::uint32_t, std::uint32_t>>> pair_pairing_lineage_endpoints(
    const CompactProcessSeed& seed, std::uint32_t a, std::uint32_t b) {
    using Pair = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    const PairingEndpointClass ca = CORVESTA_TRY(resolve_pairing_lineage_endpoint(seed, a));
    const PairingEndpointClass cb = CORVESTA_TRY(resolve_pairing_lineage_endpoint(seed, b));
    if (ca.class_digest != cb.class_digest) return Pair();
    if (ca.role == SourceColorRole::Fundamental && cb.role == SourceColorRole::Antifundamental) return Pair({a, b});
    if (ca.role == SourceColorRole::Antifundamental && cb.role == SourceColorRole::Fundamental) return Pair({b, a});
    return Pair();
}

// Judges completeness by count first and by content second. With four open-line anchors a lineage
// needs two pairs, as 2 * 2 = 4; a single pair gives 2 and is rejected before any endpoint is
// resolved. A seed without open-line anchors is complete with no pairs at all. False means
// incomplete, while an error means that the seed could not resolve an endpoint.
Result<bool> is_complete_pairing_lineage(const CompactProcessSeed& seed, const PairingLineage& lineage) {
    if (lineage.open_endpoint) return false;
    std::uint64_t endpoints = 0;
    for (const SourceAnchor& a : seed.source_anchors) endpoints += is_open_line_role(a.color_role) ? 1 : 0;
    if (2 * static_cast<std::uint64_t>(lineage.completed_pairs.size()) != endpoints) return false;
    // No endpoint in two pairs; a scan of the earlier pairs allocates nothing.
    const auto& pairs = lineage.completed_pairs;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto [f, a] = pairs[i];
        const auto pair = CORVESTA_TRY(pair_pairing_lineage_endpoints(seed, f, a));
        // The pair must come back unchanged, so one stored as (antifundamental, fundamental) makes
        // the lineage incomplete, just as a pair across two classes does.
        if (!pair || *pair != std::pair(f, a)) return false;
        for (std::size_t j = 0; j < i; ++j)
            for (const std::uint32_t used : {pairs[j].first, pairs[j].second})
                if (used == f || used == a) return false;
    }
    return true;
}

// Joins each left lineage with each right one and drops the combinations that do not fit
// keep_open. An empty list on either side gives an empty result, so a parent without any pairing
// history must bring one empty lineage, not an empty list, to leave the other side's lineages in
// play.
Result<std::vector<PairingLineage>> pairing_lineage_product(const CompactProcessSeed& seed,
                                                            std::span<const PairingLineage> left,
                                                            std::span<const PairingLineage> right, bool keep_open) {
    // The product is an upper bound, since combinations may be dropped or merged later. It is
    // checked because a wrapped value would reserve too little without notice.
    const auto product = checked_mul(left.size(), right.size());
    if (!product) return fail(on_the_fly_recurrence_argument_error("pairing-lineage product exceeds usize"));
    std::vector<PairingLineage> out;
    try {
        out.reserve(*product);
        for (const PairingLineage& l : left)
            for (const PairingLineage& r : right) {
                PairingLineage candidate;
                // Room for the pairs of both sides plus the one pair that may close below.
                candidate.completed_pairs.reserve(l.completed_pairs.size() + r.completed_pairs.size() + 1);
                candidate.completed_pairs = l.completed_pairs;
                candidate.completed_pairs.insert(candidate.completed_pairs.end(), r.completed_pairs.begin(),
                                                 r.completed_pairs.end());
                const bool lo = l.open_endpoint.has_value(), ro = r.open_endpoint.has_value();
                // A closed result accepts two cases: both sides open with endpoints that pair,
                // which adds that pair, or neither side open, which only concatenates the pairs.
                // One open side would leave an endpoint dangling and is dropped.
                if (!keep_open) {
                    if (lo && ro) {
                        const auto pair =
                            CORVESTA_TRY(pair_pairing_lineage_endpoints(seed, *l.open_endpoint, *r.open_endpoint));
                        if (!pair) continue;
                        candidate.completed_pairs.push_back(*pair);
                    } else if (lo || ro) {
                        continue;
                    }
                } else {
                    // An open result needs exactly one open side. Two open endpoints do not fit
                    // into the single open_endpoint field, and with none there is nothing to carry
                    // on.
                    if (lo == ro) continue;
                    candidate.open_endpoint = lo ? l.open_endpoint : r.open_endpoint;
                }
                // Sorting makes the value independent of the joining order: {(1, 2)} with {(3, 4)}
                // and {(3, 4)} with {(1, 2)} become the same lineage. The neighbour test below and
                // the final removal of duplicates both depend on it.
                sort_short(candidate.completed_pairs);
                // Only identical pairs are caught here. Two different pairs that share an
                // endpoint, such as (1, 2) and (1, 4), are left for is_complete_pairing_lineage to
                // reject.
                for (std::size_t i = 1; i < candidate.completed_pairs.size(); ++i)
                    if (candidate.completed_pairs[i] == candidate.completed_pairs[i - 1])
                        return fail(
                            on_the_fly_recurrence_integrity_error("pairing lineage repeats a completed endpoint pair"));
                out.push_back(std::move(candidate));
            }
    } catch (const std::exception& e) {
        return fail(query_local_allocation_error("pairing-lineage", e.what()));
    }
    // Different left and right choices can lead to the same lineage. std::unique drops only
    // adjacent equals, so the sort has to come first.
    sort_short(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<std::vector<PairingLineage>> clone_pairing_lineage_set(std::span<const PairingLineage> lineages) {
    try {
        return std::vector<PairingLineage>(lineages.begin(), lineages.end());
    } catch (const std::exception& e) {
        return fail(query_local_allocation_error("pairing-lineage set", e.what()));
    }
}

Status merge_pairing_lineage_set(std::vector<PairingLineage>& target, std::span<const PairingLineage> lineages) {
    try {
        // Growing to at least twice the capacity keeps a series of small merges from reallocating
        // each time. With size 3, capacity 4 and 2 new lineages, the request is max(5, 8, 4) = 8.
        // Since this may move the storage, lineages must not be a view into target.
        if (target.capacity() < target.size() + lineages.size())
            target.reserve(std::max({target.size() + lineages.size(), 2 * target.capacity(), std::size_t{4}}));
        target.insert(target.end(), lineages.begin(), lineages.end());
    } catch (const std::exception& e) {
        return fail(query_local_allocation_error("pairing-lineage merge", e.what()));
    }
    sort_short(target);
    target.erase(std::unique(target.begin(), target.end()), target.end());
    return {};
}

// ---------------------------------------------------------------------------
// Liveness and counts

Result<std::set<std::uint32_t>> collect_live_query_local_currents(std::span<const QueryLocalCurrent> currents,
                                                                  std::span<const QueryLocalClosure> closures) {
    // Walks breadth-first from both inputs of each closure. The set doubles as the visited mark:
    // an id is queued only when its insertion succeeds, so shared parents are expanded once and
    // the walk ends. Without closures the result is empty.
    std::set<std::uint32_t> live;
    std::deque<std::uint32_t> queue;
    try {
        const auto visit = [&](std::uint32_t id) {
            if (live.insert(id).second) queue.push_back(id);
        };
        for (const QueryLocalClosure& c : closures) {
            visit(c.identity.left_input);
            visit(c.identity.right_input);
        }
        while (!queue.empty()) {
            const std::uint32_t id = queue.front();
            queue.pop_front();
            // Ids are checked when they leave the queue, so one test covers those named by
            // closures and those named by contributions.
            if (id >= currents.size())
                return fail(on_the_fly_recurrence_integrity_error("liveness queue references an absent current"));
            for (const auto& [contribution, factor] : currents[id].contributions) {
                // A parent reached only through cancelled contributions stays out of the live set.
                if (!is_nonzero_factor(factor)) continue;
                for (const std::uint32_t parent : contribution.parents) visit(parent);
            }
        }
    } catch (const std::exception& e) {
        return fail(query_local_allocation_error("live query-local current", e.what()));
    }
    return live;
}

Result<SelectedGraphCounts> selected_graph_counts(std::span<const QueryLocalCurrent> currents,
                                                  std::size_t closure_count, const std::set<std::uint32_t>& live) {
    std::uint64_t total = 0;
    for (const std::uint32_t id : live) {
        if (id >= currents.size())
            return fail(on_the_fly_recurrence_integrity_error("selected graph current is absent"));
        for (const auto& [contribution, factor] : currents[id].contributions) {
            if (!is_nonzero_factor(factor)) continue;
            // Tested before the increment, so the counter cannot wrap to zero.
            if (total == kU64Max)
                return fail(on_the_fly_recurrence_argument_error("selected graph contribution count exceeds usize"));
            ++total;
        }
    }
    SelectedGraphCounts out;
    // Counting is done in 64 bits and narrowed only here. One value above the u32 range fails the
    // whole call, so no partly filled counts are returned.
    out.current_count = CORVESTA_TRY(on_the_fly_checked_u32(live.size(), "selected graph current count"));
    out.contribution_count = CORVESTA_TRY(on_the_fly_checked_u32(total, "selected graph contribution count"));
    out.closure_count = CORVESTA_TRY(on_the_fly_checked_u32(closure_count, "selected graph closure count"));
    return out;
}

// Merges two supports that must each be in ascending order, because a shared slot is noticed only
// when it stands at both heads at once. {0, 3} with {1, 2} gives {0, 1, 2, 3}; {0, 3} with {3, 4}
// takes 0, then meets 3 on both sides and fails.
Result<std::vector<std::uint32_t>> union_query_local_parent_support(std::span<const std::uint32_t> a,
                                                                    std::span<const std::uint32_t> b) {
    std::vector<std::uint32_t> out;
    out.reserve(a.size() + b.size());
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (i < a.size() && j < b.size() && a[i] == b[j])
            return fail(on_the_fly_recurrence_argument_error("query-local parents have overlapping source support"));
        // The test for an exhausted b comes first, so b[j] is not read past its end. Once a is
        // exhausted the condition is false and the rest of b is taken.
        if (j == b.size() || (i < a.size() && a[i] < b[j])) out.push_back(a[i++]);
        else out.push_back(b[j++]);
    }
    return out;
}

// The recorded match flag is tested before the shared witness check, so a mismatch is reported in
// this lane's words and the coupling is not evaluated. The closure variant below follows the same
// order.
Result<ExactComplexRational> resolve_transition_output_factor(const recurrence::TransitionBinding& binding) {
    if (!binding.binding_matches_quantum_flow_coupling)
        return fail(on_the_fly_recurrence_argument_error(
            "transition binding coupling does not match its quantum-flow coupling witness"));
    return recurrence::check_transition_coupling_witness(binding, "on-the-fly transition");
}

Result<ExactComplexRational> resolve_closure_output_factor(
    const recurrence::construct_detail::ClosureBinding& binding) {
    if (!binding.coupling_match)
        return fail(on_the_fly_recurrence_argument_error(
            "closure binding coupling does not match its quantum-flow coupling witness"));
    return recurrence::check_closure_binding_coupling(binding, "on-the-fly closure quantum flow");
}

}  // namespace corvesta::on_the_fly
