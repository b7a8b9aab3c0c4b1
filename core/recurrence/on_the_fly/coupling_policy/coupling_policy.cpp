/*
 * Resolves the coupling caps of a process. An explicit policy returns the seed's limits at once;
 * otherwise source states are registered in a topology table, merged pairwise into larger supports
 * stage by stage, and closed into amplitudes whose best coupling-order vectors set the caps. The
 * table maps a topology key to a frontier of minimal vectors, and each merge or closure combines
 * the frontiers of its two parents. Stages must run in ascending support size, since a stage reads
 * what the smaller ones registered. Supports stay sorted throughout, which the overlap test and
 * key equality rely on. Failures come back as results and end the resolution.
 */
#include "core/recurrence/on_the_fly/coupling_policy/coupling_policy.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/color_representation.hpp"
#include "core/foundations/hash_position_index.hpp"
#include "core/foundations/particle_statistics.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"
#include "core/recurrence/on_the_fly/fallible_reserve.hpp"

namespace corvesta::on_the_fly {
namespace {

// Tests before incrementing, so a full counter is reported as an error under its label and never
// wraps to zero.
Status count_one(std::uint64_t& counter, std::string_view label) {
    if (counter == kU64Max) return fail(on_the_fly_recurrence_argument_error(fmt::format("{} exceeds u64", label)));
    ++counter;
    return {};
}

// Componentwise a <= b. Equal vectors dominate each other, which is what lets a frontier drop
// repeats; (1,0) and (0,1) do not dominate either way, nor do vectors of different length.
bool dominates(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] > b[i]) return false;
    return true;
}

// One distinct current with the coupling-order vectors it can be reached by. The frontier starts
// with one vector and afterwards changes only through insert_minimal_coupling_order, so it is
// never empty and no entry dominates another.
struct GlobalTopology {
    GlobalTopologyKey key;
    std::vector<std::vector<std::uint32_t>> frontier;
};

// The key's hash, to find a topology again; the table's order stays the
// order topologies were first registered in.
struct TopologyKeyHash {
    // Folds the running hash into each step, so the result depends on the order of the values and
    // not just on which values occur.
    static std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
        h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
    std::size_t operator()(const GlobalTopologyKey& k) const noexcept {
        std::uint64_t h = k.support.size();
        for (std::uint32_t s : k.support) h = mix(h, s);
        h = mix(h, k.current_state_template_id);
        // The cast to 32 bits makes a negative value enter as its unsigned pattern: -1 is mixed as
        // 4294967295, not as a 64-bit sign extension.
        h = mix(h, static_cast<std::uint32_t>(k.spin_state));
        for (std::int32_t f : k.flavour_flow) h = mix(h, static_cast<std::uint32_t>(f));
        h = mix(h, k.quantum_number_flow_id);
        h = mix(h, k.color.shape);
        h = mix(h, k.color.state);
        for (const auto& [a, b] : k.pairing_lineage.pairs) h = mix(mix(h, a), b);
        // Shifting the slot by one keeps an endpoint at slot 0 (mixed as 1) apart from no endpoint
        // (mixed as 0). The sum is formed in 64 bits, so the largest slot cannot wrap.
        h = mix(h, k.pairing_lineage.open_endpoint ? std::uint64_t{*k.pairing_lineage.open_endpoint} + 1 : 0);
        return static_cast<std::size_t>(h);
    }
};

// Topologies in registration order plus a hash index of their positions. Registering a known key
// merges the vector into its frontier; a new key is appended. Positions stay valid because entries
// are never removed or reordered.
struct TopologyTable {
    std::vector<GlobalTopology> topologies;

    // True when a new topology was appended.
    Result<bool> register_topology(const GlobalTopologyKey& key, std::vector<std::uint32_t> vector) {
        const std::size_t hash = TopologyKeyHash{}(key);
        // The hash only preselects candidates; comparing the full key decides, so two keys with
        // the same hash remain separate topologies.
        if (const auto found = index_.find(hash, [&](std::size_t p) { return topologies[p].key == key; })) {
            CORVESTA_TRY(insert_minimal_coupling_order(topologies[*found].frontier, std::move(vector)));
            return false;
        }
        // Grows by hand so that running out of memory becomes an error result: 16 places at first,
        // then 32, 64 and so on. It also ensures that the append at the end needs no reallocation.
        if (topologies.size() == topologies.capacity())
            CORVESTA_TRY(
                reserve_fallibly(topologies, std::max<std::size_t>(16, 2 * topologies.size()), [](std::string_view e) {
                    return on_the_fly_recurrence_argument_error(
                        fmt::format("global topology allocation failed: {}", e));
                }));
        GlobalTopology topology;
        topology.key = key;
        CORVESTA_TRY(reserve_fallibly(topology.frontier, 1, [](std::string_view e) {
            return on_the_fly_recurrence_argument_error(fmt::format("global coupling-order allocation failed: {}", e));
        }));
        topology.frontier.push_back(std::move(vector));
        try {
            // The current size is the position the new topology is about to take, so nothing may
            // be appended between this insert and the push_back below. If the insert throws, the
            // table itself has not changed.
            index_.insert(hash, topologies.size());
        } catch (const std::bad_alloc& e) {
            return fail(
                on_the_fly_recurrence_argument_error(fmt::format("global topology allocation failed: {}", e.what())));
        }
        topologies.push_back(std::move(topology));
        return true;
    }

    void release_index() { index_.clear(); }

private:
    HashPositionIndex index_;
};

// Walks both lists in step, advancing the side with the smaller slot, so both must be ascending.
// For {0,3} and {1,3} it passes 0 and 1 and then meets 3 on both sides. An empty list shares
// nothing.
bool share_slot(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) return true;
        if (a[i] < b[j]) ++i;
        else ++j;
    }
    return false;
}

// The orientation of a transition or closure over two parents: (first,
// second) = (L, R) or, only for distinct templates, (R, L); none otherwise.
template <class T>
std::optional<std::pair<const GlobalTopology*, const GlobalTopology*>> orient(const T& t, const GlobalTopology& l,
                                                                              const GlobalTopology& r) {
    // The returned pointers refer to the caller's two topologies, which must outlive the result.
    // With equal templates only the given order is tried, so a pair is not counted twice.
    const std::uint32_t ls = l.key.current_state_template_id, rs = r.key.current_state_template_id;
    if (t.left_state == ls && t.right_state == rs) return std::pair{&l, &r};
    if (ls != rs && t.left_state == rs && t.right_state == ls) return std::pair{&r, &l};
    return std::nullopt;
}

// Gives both orders of a state pair the same map key: (5,2) and (2,5) become (2,5).
std::pair<std::uint32_t, std::uint32_t> unordered(std::uint32_t a, std::uint32_t b) {
    return a < b ? std::pair{a, b} : std::pair{b, a};
}

// The positions of a topology list grouped by support size, each group
// ascending, so that a pair sweep visits only partners of the size it needs,
// in the order a sweep over every later position would meet them.
class SupportSizeIndex {
public:
    template <class Sizes>
    explicit SupportSizeIndex(const Sizes& sizes) {
        // Positions are visited in ascending order, so each group is sorted as it is built; the
        // binary search in `after` depends on that.
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::size_t size = sizes[i];
            if (size >= by_size_.size()) by_size_.resize(size + 1);
            by_size_[size].push_back(i);
        }
    }

    // The positions after `i` whose support has `size` slots.
    std::span<const std::size_t> after(std::size_t i, std::size_t size) const {
        // A size beyond the largest one seen yields an empty span. For sizes {1,1,2,1}, after(0,
        // 1) gives positions 1 and 3, and after(2, 1) gives only 3. The span points into this
        // index and must not outlive it.
        if (size >= by_size_.size()) return {};
        const std::vector<std::size_t>& group = by_size_[size];
        const auto first = std::upper_bound(group.begin(), group.end(), i);
        return {first, group.end()};
    }

private:
    std::vector<std::vector<std::size_t>> by_size_;
};

std::vector<std::size_t> support_sizes(std::span<const GlobalTopology> topologies) {
    std::vector<std::size_t> sizes;
    sizes.reserve(topologies.size());
    for (const GlobalTopology& t : topologies) sizes.push_back(t.key.support.size());
    return sizes;
}

}  // namespace

Status insert_minimal_coupling_order(std::vector<std::vector<std::uint32_t>>& frontier,
                                     std::vector<std::uint32_t> vector) {
    // An equal entry counts as dominating, so inserting the same vector twice leaves one copy.
    for (const std::vector<std::uint32_t>& entry : frontier)
        if (dominates(entry, vector)) return {};
    // From {(0,2),(2,0)}, inserting (1,1) removes nothing and gives three entries; inserting (0,1)
    // after that removes (0,2) and (1,1) and leaves {(0,1),(2,0)}.
    std::erase_if(frontier, [&](const std::vector<std::uint32_t>& entry) { return dominates(vector, entry); });
    CORVESTA_TRY(reserve_fallibly(frontier, frontier.size() + 1, [](std::string_view e) {
        return on_the_fly_recurrence_argument_error(fmt::format("global coupling-order allocation failed: {}", e));
    }));
    frontier.push_back(std::move(vector));
    // Sorting makes the stored order independent of the order in which the vectors arrived.
    std::sort(frontier.begin(), frontier.end());
    return {};
}

// With orders (2,1) and hierarchies (1,2) the degree is 2*1 + 1*2 = 4. Both spans must have the
// same length, and two empty ones give 0. Each product fits in 64 bits, so only the running sum
// needs a check.
Result<std::uint64_t> hierarchy_weighted_degree(std::span<const std::uint32_t> vector,
                                                std::span<const std::uint32_t> hierarchies) {
    if (vector.size() != hierarchies.size())
        return fail(on_the_fly_recurrence_integrity_error("global coupling order and hierarchy dimensions disagree"));
    std::uint64_t degree = 0;
    for (std::size_t i = 0; i < vector.size(); ++i) {
        const std::uint64_t term = std::uint64_t{vector[i]} * hierarchies[i];  // both below 2^32
        const auto next = checked_add(degree, term);
        if (!next) return fail(on_the_fly_recurrence_argument_error("hierarchy-weighted coupling degree exceeds u64"));
        degree = *next;
    }
    return degree;
}

Result<std::vector<std::uint32_t>> dense_coupling_order_vector(std::span<const std::int32_t> powers) {
    std::vector<std::uint32_t> out;
    CORVESTA_TRY(reserve_fallibly(out, powers.size(), [](std::string_view e) {
        return on_the_fly_recurrence_argument_error(fmt::format("coupling-order allocation failed: {}", e));
    }));
    // One negative power refuses the whole vector; otherwise the output keeps the length and order
    // of the input.
    for (std::int32_t p : powers) {
        if (p < 0) return fail_invalid_argument(fmt::format("coupling order {} is negative", p));
        out.push_back(static_cast<std::uint32_t>(p));
    }
    return out;
}

Result<std::optional<std::uint32_t>> coupling_order_cap(std::optional<std::int32_t> power) {
    // An absent power stays absent and means no cap, which differs from a cap of 0.
    if (!power) return std::optional<std::uint32_t>();
    if (*power < 0) return fail_invalid_argument(fmt::format("coupling order {} is negative", *power));
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*power));
}

namespace {

// Does the whole resolution: sources, merging stages, closures, then caps. The order in which
// topologies are registered follows the seed and grammar order, not hash order.
Result<OnTheFlyResolvedCouplingPolicyV1> resolve_policy(const CompactProcessSeed& seed,
                                                        const GlobalCouplingGrammar& grammar) {
    OnTheFlyResolvedCouplingPolicyV1 policy;
    policy.seed_digest = seed.semantic_digest;
    if (seed.coupling_order_policy == CouplingOrderPolicy::Explicit) {
        policy.coupling_limits = seed.coupling_limits;
        return policy;
    }
    // Dereferenced only after the explicit policy has returned, so a non-null services pointer is
    // a precondition of the sweep alone.
    const GlobalCouplingServices& services = *grammar.services;
    const std::size_t n = seed.source_anchors.size();
    // Sources start with zero in every coupling order; later orders come from the transitions and
    // closures applied to them.
    const std::vector<std::uint32_t> zero(seed.coupling_limits.size(), 0);
    TopologyTable table;

    // The prepared transitions and closures by unordered input-state pair.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::size_t>> transitions, closures;
    // Each rule is filed once under its unordered state pair, so a pair of topologies looks only
    // at rules that can accept its templates. Indices within a list ascend, which keeps the sweep
    // in grammar order.
    for (std::size_t i = 0; i < grammar.transitions.size(); ++i)
        transitions[unordered(grammar.transitions[i].left_state, grammar.transitions[i].right_state)].push_back(i);
    for (std::size_t i = 0; i < grammar.closures.size(); ++i)
        closures[unordered(grammar.closures[i].left_state, grammar.closures[i].right_state)].push_back(i);

    for (const SourceAnchor& anchor : seed.source_anchors)
        for (const SourceState& state : anchor.states) {
            const std::optional<GlobalColorState> color =
                CORVESTA_TRY(services.source_color(state, anchor.source_slot));
            if (!color)
                return fail(on_the_fly_recurrence_integrity_error("global source has no prepared source contract"));
            GlobalTopologyKey key;
            key.support = {anchor.source_slot};
            key.current_state_template_id = state.current_state_template_id;
            key.spin_state = state.spin_state;
            key.flavour_flow = state.flavour_flow;
            key.quantum_number_flow_id = state.quantum_number_flow_id;
            key.color = *color;
            if (is_open_line_role(anchor.color_role)) key.pairing_lineage.open_endpoint = anchor.source_slot;
            // States that yield the same key collapse into one topology and are counted once; the
            // repeated zero vector is dropped by the frontier.
            if (CORVESTA_TRY(table.register_topology(key, zero)))
                CORVESTA_TRY(count_one(policy.source_topology_count, "source topology count"));
        }

    // Stage k builds the topologies with exactly k slots. For n = 4, k = 2 joins 1+1 and k = 3
    // joins 1+2; all n slots are reached only by the closures further down.
    for (std::size_t k = 2; n > 2 && k < n; ++k) {
        // The stage reads a snapshot of the smaller topologies; topologies
        // it creates all have k slots.
        std::vector<GlobalTopology> snapshot;
        // Registering can move the table's storage, so the parents are copies rather than
        // references into it. Their frontiers are already final, because this stage registers only
        // keys with k slots.
        for (const GlobalTopology& t : table.topologies)
            if (t.key.support.size() < k) snapshot.push_back(t);
        const SupportSizeIndex sizes(support_sizes(snapshot));
        // Taking partners only from later positions visits each unordered pair once. Snapshot
        // supports are smaller than k, so the subtraction gives at least 1.
        for (std::size_t i = 0; i < snapshot.size(); ++i)
            for (const std::size_t j : sizes.after(i, k - snapshot[i].key.support.size())) {
                const GlobalTopology& l = snapshot[i];
                const GlobalTopology& r = snapshot[j];
                if (share_slot(l.key.support, r.key.support)) continue;
                const auto listed =
                    transitions.find(unordered(l.key.current_state_template_id, r.key.current_state_template_id));
                if (listed == transitions.end()) continue;
                for (std::size_t index : listed->second) {
                    const GlobalTransition& t = grammar.transitions[index];
                    const auto oriented = orient(t, l, r);
                    if (!oriented) continue;
                    const GlobalTopology& first = *oriented->first;
                    const GlobalTopology& second = *oriented->second;
                    // Spins are compared after orientation, so left and right refer to the
                    // transition's own inputs and not to table positions.
                    if (first.key.spin_state != t.left_spin || second.key.spin_state != t.right_spin) continue;
                    if (t.has_contact_orbit &&
                        !CORVESTA_TRY(services.contact_orbit_applies(t, index, first.key, second.key)))
                        continue;
                    // Placed after the template, spin and contact tests, so a refusal here can
                    // only come from a transition that some pair of topologies really reaches.
                    CORVESTA_TRY(services.check_transition_output_factor(index));
                    std::vector<std::uint32_t> support;
                    // Both supports are sorted and disjoint, so the merge is sorted and free of
                    // repeats: {0,3} and {1} give {0,1,3}. Equal slot sets therefore always
                    // compare equal as keys.
                    std::merge(first.key.support.begin(), first.key.support.end(), second.key.support.begin(),
                               second.key.support.end(), std::back_inserter(support));
                    if (support.size() >= n) continue;
                    if (t.result_state >= grammar.current_states.size())
                        return fail(on_the_fly_recurrence_integrity_error("global topology result state is absent"));
                    const GlobalCurrentStateTemplate& result = grammar.current_states[t.result_state];
                    // The open endpoint may continue only through a coloured fermion result; for a
                    // boson or a colour singlet the lineage product is asked not to keep it.
                    const bool keep_open =
                        is_fermion_code(result.statistics) && result.color_representation != kColorSinglet;
                    const std::vector<GlobalPairingLineage> lineages = CORVESTA_TRY(services.pairing_lineage_product(
                        first.key.pairing_lineage, second.key.pairing_lineage, keep_open));
                    if (lineages.empty()) continue;
                    const std::vector<std::int32_t> flavour =
                        services.apply_flavour_flow_operation(index, first.key.flavour_flow, second.key.flavour_flow);
                    for (std::size_t w = 0; w < t.witnesses.size(); ++w) {
                        if (t.witnesses[w].left_shape != first.key.color.shape ||
                            t.witnesses[w].right_shape != second.key.color.shape)
                            continue;
                        // Counted once the shapes match but before the result colour is known, so
                        // attempts that yield no colour are included.
                        CORVESTA_TRY(count_one(policy.transition_witness_attempt_count,
                                               "global transition witness-attempt count"));
                        const std::optional<GlobalColorState> color =
                            CORVESTA_TRY(services.result_color_shape(index, w, first.key.color, second.key.color));
                        if (!color) continue;
                        for (const GlobalPairingLineage& lineage : lineages) {
                            GlobalTopologyKey key{
                                support, t.result_state, t.result_spin, flavour, t.result_quantum_number_flow_id,
                                *color,  lineage};
                            // Tries every pairing of the parents' minimal vectors. A pairing
                            // without a sum under the seed's limits registers nothing, so a key
                            // with no admissible vector never enters the table.
                            for (const std::vector<std::uint32_t>& a : first.frontier)
                                for (const std::vector<std::uint32_t>& b : second.frontier) {
                                    std::optional<std::vector<std::uint32_t>> sum = CORVESTA_TRY(
                                        add_coupling_order_vectors(a, b, t.coupling_orders, seed.coupling_limits));
                                    if (sum) CORVESTA_TRY(table.register_topology(key, std::move(*sum)));
                                }
                        }
                    }
                }
            }
    }
    // Includes the source topologies as well as those built by transitions.
    policy.global_topology_count = table.topologies.size();
    // The closing pass reads topologies by position only, so the key lookup has no further use
    // once the last one is registered.
    table.release_index();

    std::vector<std::vector<std::uint32_t>> amplitudes;
    const std::vector<GlobalTopology>& all = table.topologies;
    const SupportSizeIndex all_sizes(support_sizes(all));
    for (std::size_t a = 0; a < all.size(); ++a) {
        const std::size_t size_a = all[a].key.support.size();
        // A closure joins a single source with a topology covering the other n - 1 slots. For n =
        // 4, sizes 1 and 3 take part and size 2 is skipped. Excluding sizes above n keeps the
        // subtraction below from wrapping.
        if ((size_a != 1 && size_a + 1 != n) || size_a > n) continue;
        for (const std::size_t b : all_sizes.after(a, n - size_a)) {
            const GlobalTopology& A = all[a];
            const GlobalTopology& B = all[b];
            if (share_slot(A.key.support, B.key.support)) continue;
            const auto listed =
                closures.find(unordered(A.key.current_state_template_id, B.key.current_state_template_id));
            if (listed == closures.end()) continue;
            for (std::size_t index : listed->second) {
                const GlobalClosure& closure = grammar.closures[index];
                const auto oriented = orient(closure, A, B);
                if (!oriented) continue;
                const GlobalTopology& first = *oriented->first;
                const GlobalTopology& second = *oriented->second;
                const std::vector<GlobalPairingLineage> lineages = CORVESTA_TRY(
                    services.pairing_lineage_product(first.key.pairing_lineage, second.key.pairing_lineage, false));
                bool complete = false;
                // One complete lineage is enough to let the pair close; which one it was does not
                // matter afterwards.
                for (const GlobalPairingLineage& lineage : lineages)
                    if (CORVESTA_TRY(services.is_complete_pairing_lineage(lineage))) {
                        complete = true;
                        break;
                    }
                if (!complete) continue;
                for (std::size_t f = 0; f < closure.bindings.size(); ++f) {
                    const GlobalClosureBinding& binding = closure.bindings[f];
                    // A binding with neither constraint accepts any parents. With both, states and
                    // spins must match in the closure's orientation. With only one of the two it
                    // is neither unconstrained nor matching and is skipped.
                    const bool unconstrained = !binding.input_states && !binding.input_spins;
                    const bool matches = binding.input_states && binding.input_spins &&
                                         *binding.input_states == std::pair{first.key.current_state_template_id,
                                                                            second.key.current_state_template_id} &&
                                         *binding.input_spins == std::pair{first.key.spin_state, second.key.spin_state};
                    if (!unconstrained && !matches) continue;
                    CORVESTA_TRY(services.check_closure_output_factor(index, f));
                    for (std::size_t w = 0; w < closure.witnesses.size(); ++w) {
                        if (closure.witnesses[w].left_shape != first.key.color.shape ||
                            closure.witnesses[w].right_shape != second.key.color.shape)
                            continue;
                        CORVESTA_TRY(
                            count_one(policy.closure_witness_attempt_count, "global closure witness-attempt count"));
                        const std::optional<std::uint32_t> slot =
                            CORVESTA_TRY(services.closing_slot(index, w, first.key.color, second.key.color));
                        if (!slot) continue;
                        // The slot reported by the service must be that of a single-source parent,
                        // on either side; otherwise the witness adds no amplitude.
                        const bool a_closes = A.key.support.size() == 1 && A.key.support[0] == *slot;
                        const bool b_closes = B.key.support.size() == 1 && B.key.support[0] == *slot;
                        if (!a_closes && !b_closes) continue;
                        for (const std::vector<std::uint32_t>& x : A.frontier)
                            for (const std::vector<std::uint32_t>& y : B.frontier) {
                                std::optional<std::vector<std::uint32_t>> sum = CORVESTA_TRY(
                                    add_coupling_order_vectors(x, y, closure.coupling_orders, seed.coupling_limits));
                                if (sum) CORVESTA_TRY(insert_minimal_coupling_order(amplitudes, std::move(*sum)));
                            }
                    }
                }
            }
        }
    }

    policy.minimal_coupling_order_count = amplitudes.size();
    // Without any amplitude there is no lowest degree to choose from, so the seed's own limits are
    // kept and the order count stays 0.
    if (amplitudes.empty()) {
        policy.coupling_limits = seed.coupling_limits;
        return policy;
    }
    std::vector<std::uint64_t> degrees;
    for (const std::vector<std::uint32_t>& v : amplitudes)
        degrees.push_back(CORVESTA_TRY(hierarchy_weighted_degree(v, seed.coupling_hierarchies)));
    // The early return above guarantees at least one degree, so the iterator can be dereferenced.
    const std::uint64_t lowest = *std::min_element(degrees.begin(), degrees.end());
    // With hierarchies (1,2), amplitudes (2,0) and (0,1) both have degree 2 and give caps (2,1),
    // while (1,1) would have been dominated. The indexing is in range because the degree
    // computation refuses vectors of any other length.
    std::vector<std::uint32_t> caps(seed.coupling_hierarchies.size(), 0);
    for (std::size_t i = 0; i < amplitudes.size(); ++i)
        if (degrees[i] == lowest)
            for (std::size_t m = 0; m < caps.size(); ++m) caps[m] = std::max(caps[m], amplitudes[i][m]);
    // Every order receives a cap here; one that no chosen amplitude uses is capped at 0 rather
    // than left open.
    policy.coupling_limits.assign(caps.begin(), caps.end());
    return policy;
}

}  // namespace

Result<OnTheFlyResolvedCouplingPolicyV1> resolve_global_coupling_policy(const CompactProcessSeed& seed,
                                                                        const GlobalCouplingGrammar& grammar) {
    // The tables grow with the process's topologies: running out of memory
    // anywhere in the sweep is the topology table's allocation failure.
    return guard_allocation(
        [&] { return resolve_policy(seed, grammar); },
        [](std::string_view e) {
            return on_the_fly_recurrence_argument_error(fmt::format("global topology allocation failed: {}", e));
        });
}

}  // namespace corvesta::on_the_fly
