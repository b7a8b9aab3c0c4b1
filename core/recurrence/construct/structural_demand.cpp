/*
 * Works out, by slot sets and (state, spin) pairs, which intermediate states are reachable and
 * which of them a closure can use. The forward pass grows supports from the seeds by size,
 * recording each disjoint split it joins. The backward pass needs that result for the same n: it
 * roots demand at the complement of each sector's anchor, then walks the recorded splits from
 * large supports to small. Supports are bit sets used as map keys, so both passes meet on
 * identical keys. The full set of n slots is not built; a closure joins the anchor to the other n
 * - 1.
 */
#include "core/recurrence/construct/structural_demand.hpp"

#include <fmt/format.h>

#include <bit>

#include "core/foundations/checked.hpp"

namespace corvesta::recurrence {
namespace {

// The wildcard works on the parent side only. A row spin equal to kUnconstrainedSpin is compared
// as a plain value, so it matches just a parent carrying that same value.
bool spin_fits(std::int32_t parent, std::int32_t row) { return parent == kUnconstrainedSpin || parent == row; }

std::uint64_t size_of(const TransientSupportKey& k) {
    std::uint64_t n = 0;
    for (std::uint64_t w : k.words) n += static_cast<std::uint64_t>(std::popcount(w));
    return n;
}

// Slot s becomes bit s % 64 of word s / 64, so slot 70 is bit 6 of word 1. The range check must
// come before the word access, and a repeated slot is refused because setting its bit twice would
// quietly shrink the support.
Result<TransientSupportKey> support_of(std::uint32_t n, std::span<const std::uint32_t> slots) {
    TransientSupportKey key = TransientSupportKey::of(n, {});
    for (std::uint32_t s : slots) {
        if (s >= n) return fail_invalid_argument("transient support references an absent source slot");
        std::uint64_t& word = key.words[s / 64];
        const std::uint64_t bit = std::uint64_t{1} << (s % 64);
        if ((word & bit) != 0) return fail_invalid_argument("transient support contains a duplicate source slot");
        word |= bit;
    }
    return key;
}

}  // namespace

bool structural_row_matches(const StructuralTransitionRow& k, const StructuralState& l,
                            const StructuralState& r) noexcept {
    const auto direct = [&](const StructuralState& a, const StructuralState& b) {
        return k.first_state == a.state && spin_fits(a.spin, k.first_spin) && k.second_state == b.state &&
               spin_fits(b.spin, k.second_spin);
    };
    return direct(l, r) || direct(r, l);
}

Result<StructuralFeasibility> build_structural_feasibility(std::uint32_t n,
                                                           std::span<const StructuralTransitionRow> rows,
                                                           std::span<const StructuralSeedCurrent> currents) {
    StructuralFeasibility out;
    out.domain = n;
    for (const StructuralSeedCurrent& c : currents) {
        if (c.composite) continue;
        out.states[CORVESTA_TRY(support_of(n, c.support))].insert({c.state, c.spin});
    }
    // Reached when the list is empty or holds only composite currents; without a seed no support
    // could ever grow.
    if (out.states.empty())
        return fail_invalid_argument("recurrence structural-demand construction has no source states");
    // With fewer than three slots the complement of an anchor has at most one slot, so the seeds
    // already hold what the closures look up.
    if (n < 3) return out;
    // Supports are completed in order of size. For n = 4, k = 2 joins {0} and {1}, then k = 3 can
    // join {0,1} with {2}, relying on the states the earlier step stored.
    for (std::uint64_t k = 2; k < n; ++k) {
        std::vector<std::pair<TransientSupportKey, std::vector<StructuralState>>> snapshot;
        for (const auto& [support, states] : out.states)
            if (size_of(support) < k)
                snapshot.emplace_back(support, std::vector<StructuralState>(states.begin(), states.end()));
        std::map<TransientSupportKey, std::set<StructuralState>> pending;
        // Starting j after i visits an unordered pair once, which is enough because the row match
        // tries both parent orders. A pair also passes the size test for one k only, so a split is
        // not recorded twice.
        for (std::size_t i = 0; i < snapshot.size(); ++i)
            for (std::size_t j = i + 1; j < snapshot.size(); ++j) {
                const auto& [si, li] = snapshot[i];
                const auto& [sj, lj] = snapshot[j];
                if (size_of(si) + size_of(sj) != k) continue;
                if (!CORVESTA_TRY(transient_supports_disjoint(si, sj))) continue;
                const TransientSupportKey u = CORVESTA_TRY(union_transient_supports(si, sj));
                // The split is stored before the rows are tried, so its presence does not prove
                // that a transition exists. The backward pass therefore has to match rows again.
                out.decompositions[u].emplace_back(si, sj);
                for (const StructuralState& l : li)
                    for (const StructuralState& r : lj)
                        for (const StructuralTransitionRow& row : rows) {
                            // Tested before the increment so the counter cannot wrap. One probe is
                            // one (left, right, row) triple: 2 left states, 3 right states and 10
                            // rows add 60.
                            if (out.forward_probe_count == kU64Max)
                                return fail_invalid_argument("structural forward transition-probe count exceeds usize");
                            ++out.forward_probe_count;
                            if (structural_row_matches(row, l, r))
                                pending[u].insert({row.result_state, row.result_spin});
                        }
            }
        // Merging by insert keeps seed states already stored on a support of this size. A support
        // whose splits matched no row gets no entry, so later lookups treat it as infeasible.
        for (auto& [support, states] : pending) out.states[support].insert(states.begin(), states.end());
    }
    return out;
}

// Returns the demanded states for the union of the sectors in `group`. One sector without an
// accepted closure fails the whole call, even if the others found roots.
Result<StructuralDemand> derive_structural_demand(std::uint32_t n, std::span<const std::uint32_t> anchors,
                                                  std::span<const StructuralClosureRow> closures,
                                                  std::span<const StructuralQuantumFlow> flows,
                                                  std::span<const StructuralTransitionRow> rows,
                                                  const StructuralFeasibility& feasibility,
                                                  std::span<const std::uint32_t> group) {
    if (feasibility.domain != n)
        return fail_invalid_argument("structural-demand source domain disagrees with forward feasibility");
    StructuralDemand demand;
    const auto feasible = [&](const TransientSupportKey& s) -> const std::set<StructuralState>* {
        const auto it = feasibility.states.find(s);
        return it == feasibility.states.end() ? nullptr : &it->second;
    };
    for (std::uint32_t g : group) {
        if (g >= anchors.size()) return fail_invalid_argument("structural-demand LC sector is absent");
        const std::uint32_t a = anchors[g];
        const std::uint32_t anchor_slot[1] = {a};
        const TransientSupportKey anchor = CORVESTA_TRY(support_of(n, anchor_slot));
        std::vector<std::uint32_t> rest;
        for (std::uint32_t s = 0; s < n; ++s)
            if (s != a) rest.push_back(s);
        const TransientSupportKey complement = CORVESTA_TRY(support_of(n, rest));
        const auto* fa = feasible(anchor);
        // A single-slot support can only come from a seed, since joined supports have at least two
        // slots. This fails when no seed sits on exactly the anchor slot.
        if (!fa) return fail_invalid_argument("structural-demand closure anchor is infeasible");
        const auto* fc = feasible(complement);
        if (!fc) return fail_invalid_argument("structural-demand closure complement is infeasible");
        bool rooted = false;
        for (const StructuralState& as : *fa)
            for (const StructuralState& cs : *fc)
                for (const StructuralClosureRow& row : closures) {
                    if (row.input_states.size() != 2)
                        return fail_invalid_argument("direct recurrence requires binary prepared closures");
                    StructuralState first, second;
                    // Which side fills the first input decides which spin is later compared with
                    // which entry of a quantum flow, so the states are bound in row order here.
                    if (row.input_states[0] == cs.state && row.input_states[1] == as.state) {
                        first = cs;
                        second = as;
                    } else if (row.input_states[0] == as.state && row.input_states[1] == cs.state) {
                        first = as;
                        second = cs;
                    } else {
                        continue;
                    }
                    // An empty flow list accepts at once; otherwise one matching flow is enough
                    // and the loop stops there.
                    bool accepted = row.quantum_flows.empty();
                    for (std::uint32_t f : row.quantum_flows) {
                        if (accepted) break;
                        if (f >= flows.size())
                            return fail_invalid_argument("structural-demand closure quantum flow is absent");
                        const StructuralQuantumFlow& q = flows[f];
                        if (q.input_states.size() != 2 || q.input_spins.size() != 2)
                            return fail_invalid_argument("direct recurrence requires binary quantum-flow contracts");
                        accepted = q.input_states[0] == first.state && q.input_states[1] == second.state &&
                                   spin_fits(first.spin, q.input_spins[0]) && spin_fits(second.spin, q.input_spins[1]);
                    }
                    if (!accepted) continue;
                    // Only the complement is entered. An anchor slot gets demand only if the walk
                    // back from another sector's complement reaches it.
                    demand[complement].insert(cs);
                    rooted = true;
                }
        if (!rooted)
            return fail_invalid_argument(
                fmt::format("recurrence structural-demand grammar found no closure root for LC sector {}", g));
    }
    if (n < 3) return demand;
    // Descending size matters: both parts of a split are smaller than t, so demand added here is
    // expanded in a later step. The guard above also keeps n - 1 from wrapping at n = 0.
    for (std::uint64_t t = n - 1; t >= 2; --t) {
        std::vector<std::pair<TransientSupportKey, StructuralState>> snapshot;
        for (const auto& [support, states] : demand)
            if (size_of(support) == t)
                for (const StructuralState& s : states) snapshot.emplace_back(support, s);
        for (const auto& [support, target] : snapshot) {
            const auto splits = feasibility.decompositions.find(support);
            // A support known only from a seed has no recorded split and ends its branch of the
            // walk.
            if (splits == feasibility.decompositions.end()) continue;
            for (const auto& [l, r] : splits->second) {
                const auto* fl = feasible(l);
                const auto* fr = feasible(r);
                // Parts were taken from the feasible states when the split was recorded, so a miss
                // means the two tables are inconsistent, not that the input is bad.
                if (!fl || !fr)
                    return fail(
                        CorvestaError{CorvestaErrorKind::Internal, "structural decomposition has an infeasible part"});
                // A parent pair is kept only if a row yields exactly the target's state and spin;
                // the result spin has no wildcard.
                for (const StructuralState& ls : *fl)
                    for (const StructuralState& rs : *fr)
                        for (const StructuralTransitionRow& row : rows)
                            if (row.result_state == target.state && row.result_spin == target.spin &&
                                structural_row_matches(row, ls, rs)) {
                                demand[l].insert(ls);
                                demand[r].insert(rs);
                            }
            }
        }
    }
    return demand;
}

// An unknown support gives false. The spin is compared exactly, so kUnconstrainedSpin finds only
// an entry stored with that value.
bool structural_demand_contains(const StructuralDemand& demand, const TransientSupportKey& support, std::uint32_t state,
                                std::int32_t spin) {
    const auto it = demand.find(support);
    return it != demand.end() && it->second.contains({state, spin});
}

}  // namespace corvesta::recurrence
