#include "core/recurrence/construct/program_finalization.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/foundations/checked.hpp"
#include "core/recurrence/construct/color_projection.hpp"
#include "core/recurrence/input/input_checks.hpp"

namespace corvesta::recurrence {

using namespace construct_detail;

namespace {

constexpr std::uint64_t kU32Domain = 0x100000000ull;
constexpr std::size_t kNoPosition = std::numeric_limits<std::size_t>::max();

bool is_zero(const ExactComplexRational& f) { return f.real.numerator == 0 && f.imag.numerator == 0; }

// Gives the pages of the heap's free blocks back to the system. The
// builder's millions of small blocks (keys, proofs, closure terms) are freed
// in bulk here, while the program's tables that follow are big blocks mapped
// on their own, which never reuse the freed ones: without this the process
// kept those pages to its end.
void release_free_heap_pages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

Result<std::vector<std::int32_t>> external_source_momentum_signs(const RecurrenceBuilderTables& process) {
    std::vector<std::int32_t> out;
    for (std::uint32_t slot = 0; slot < process.external_legs.size(); ++slot) {
        const BuilderExternalLegRow& leg = process.external_legs[slot];
        const CheckedRange r =
            CORVESTA_TRY(check_table_range(leg.source_state_start, leg.source_state_count, process.source_states.size(),
                                           "external source momentum signs"));
        if (r.end == r.start) return fail_invalid_argument(fmt::format("source slot {} has no source states", slot));
        std::int32_t sign = 0;
        for (std::uint64_t i = r.start; i < r.end; ++i) {
            const BuilderSourceStateRow& s = process.source_states[i];
            if (s.source_slot != slot || (s.momentum_sign != 1 && s.momentum_sign != -1))
                return fail_invalid_argument(fmt::format("source slot {} has an invalid momentum-sign contract", slot));
            if (sign != 0 && sign != s.momentum_sign)
                return fail_invalid_argument(
                    fmt::format("source slot {} has helicity-dependent momentum crossing", slot));
            sign = s.momentum_sign;
        }
        out.push_back(sign);
    }
    return out;
}

std::vector<std::uint64_t> selector_domain_words(std::uint32_t sector, std::optional<std::uint32_t> helicity,
                                                 const Ancestry& ancestry) {
    std::vector<std::uint64_t> words{sector, helicity ? std::uint64_t{*helicity} : kU64Max, ancestry.size()};
    for (const auto& [slot, index] : ancestry) words.insert(words.end(), {slot, index});
    return words;
}

// Three-line certificates compare field by field in their declared order.
struct ThreeLineOrder {
    static auto tie(const ThreeLineTraversalFields& f) {
        return std::tie(f.sector, f.kind, f.sink_block, f.reference_block_order, f.witness_block_order,
                        f.block_permutation, f.reference_source_order, f.witness_source_order,
                        f.source_position_permutation, f.closure_anchor_source_slot, f.pairing_rule);
    }
    bool operator()(const ThreeLineTraversalFields& a, const ThreeLineTraversalFields& b) const {
        return tie(a) < tie(b);
    }
};
using ThreeLineIndex = std::map<ThreeLineTraversalFields, std::pair<std::uint32_t, Sha256Digest>, ThreeLineOrder>;

// What the closure proofs read of a builder current.
struct ParentScalars {
    std::uint32_t current_state = 0, color_state = 0;
};

// The program current of each builder current that has one: the colour
// projection's classes, or else the live currents numbered in builder order
// (a flat table; a map node for each of a big build's millions of currents
// was 48 bytes held to the end).
struct RuntimeIds {
    const std::map<std::uint32_t, std::uint32_t>* classes = nullptr;
    std::span<const std::uint32_t> flat;  // kNone where a current has none

    [[nodiscard]] std::optional<std::uint32_t> find(std::uint32_t builder) const {
        if (classes) {
            const auto it = classes->find(builder);
            return it != classes->end() ? std::optional(it->second) : std::nullopt;
        }
        return builder < flat.size() && flat[builder] != kNone ? std::optional(flat[builder]) : std::nullopt;
    }
};

struct ProofContext {
    std::span<const ParentScalars> currents;
    std::span<const LcColorForest> colors;
    RuntimeIds runtime;  // builder -> program current
    std::vector<ClosureProofContribution> contributions;
    std::vector<ClosureProofGroup> groups;
    std::span<const FoldedReflectionCertificate> certificates;
    const ThreeLineIndex* three_lines = nullptr;
    // The two digests of a closure parent (its semantic and colour
    // identity), by builder current: every closure term names its two
    // parents, and a parent closes many terms.
    mutable std::vector<std::optional<std::pair<Sha256Digest, Sha256Digest>>> parent_digests = {};
};

Result<ClosureProofContributionFields> contribution_fields(const ProofContext& ctx, const ClosureGroupKey& key,
                                                           const ClosureTerm& term,
                                                           std::optional<std::uint32_t> destination,
                                                           std::optional<std::uint32_t> helicity, bool nonzero) {
    ClosureProofContributionFields f;
    f.target_sector = key.sector;
    f.target_destination = destination;
    f.target_helicity = helicity;
    f.template_id = key.closure_template;
    f.template_semantic_digest = term.closure_semantic_digest;
    f.quantum_flow = key.quantum_flow;
    f.builder_parent_ids = {term.builder_parents.first, term.builder_parents.second};
    for (std::uint32_t id : f.builder_parent_ids) {
        const std::optional<std::uint32_t> runtime = ctx.runtime.find(id);
        if (nonzero && !runtime)
            return fail_invalid_argument("nonzero closure proof contribution has a dead runtime parent");
        f.runtime_parent_ids.push_back(runtime);
        if (id >= ctx.currents.size()) return fail_invalid_argument("closure proof source parent is absent");
        if (ctx.parent_digests.size() != ctx.currents.size())
            ctx.parent_digests.assign(ctx.currents.size(), std::nullopt);
        auto& known = ctx.parent_digests[id];
        if (!known) {
            const ParentScalars& k = ctx.currents[id];
            const Sha256Digest semantic =
                CORVESTA_TRY(closure_parent_current_digest(id, k.current_state, k.color_state));
            if (k.color_state >= ctx.colors.size())
                return fail_invalid_argument("closure proof parent color state is absent");
            known.emplace(semantic, CORVESTA_TRY(dynamic_lc_color_identity_digest(ctx.colors[k.color_state])));
        }
        f.parent_semantic_digests.push_back(known->first);
        f.parent_color_digests.push_back(known->second);
    }
    f.construction_parent_permutation = {term.construction_permutation.first, term.construction_permutation.second};
    f.reconstruction_parent_permutation = {term.witness_permutation.first, term.witness_permutation.second};
    f.evaluator_parent_permutation = {term.evaluator_permutation.first, term.evaluator_permutation.second};
    f.color_witness_term = term.term_id;
    f.color_witness_proof_digest = term.witness_digest;
    f.pairing_certificates = term.realized_pairing_rules;
    f.reflection_certificate = term.reflection_certificate;
    if (term.three_line) f.three_line_certificate = ctx.three_lines->at(term.three_line->first).first;
    f.factor = term.factor;
    f.multiplicity = 1;
    return f;
}

// Appends the group's contributions, then its group row.
// `selector` is the digest of the group's selector-domain words when its
// candidates already took it (nullptr: derived here).
Status build_runtime_closure_proof(ProofContext& ctx, const ClosureGroupKey& key, const ClosureGroup& group,
                                   std::optional<std::uint32_t> destination, std::optional<std::uint32_t> helicity,
                                   std::optional<std::uint32_t> runtime_term, const Sha256Digest* selector) {
    if (is_zero(group.sum) == runtime_term.has_value())
        return fail_invalid_argument("closure proof runtime binding does not match its exact aggregate factor");
    if (runtime_term && !destination)
        return fail_invalid_argument("nonzero closure proof group has no amplitude destination");
    const std::uint64_t start = ctx.contributions.size();
    std::vector<ExactComplexRational> factors;
    for (const ClosureTerm& term : group.terms) {
        ClosureProofContributionFields f =
            CORVESTA_TRY(contribution_fields(ctx, key, term, destination, helicity, runtime_term.has_value()));
        if (ctx.contributions.size() >= kU32Domain)
            return fail_invalid_argument("closure proof contribution count exceeds u32");
        f.id = static_cast<std::uint32_t>(ctx.contributions.size());
        ctx.contributions.push_back(CORVESTA_TRY(ClosureProofContribution::create(std::move(f))));
        factors.push_back(term.factor);
    }
    if (ctx.groups.size() >= kU32Domain) return fail_invalid_argument("closure proof group count exceeds u32");
    ClosureProofGroupFields g;
    g.id = static_cast<std::uint32_t>(ctx.groups.size());
    g.runtime_term = runtime_term;
    g.contribution_start = start;
    g.contribution_count = group.terms.size();
    g.summed_factor = group.sum;
    g.component_factor_digest = CORVESTA_TRY(closure_component_factors_digest(factors));
    g.candidate_selector_digest =
        selector
            ? *selector
            : CORVESTA_TRY(closure_selector_domain_digest(selector_domain_words(key.sector, helicity, key.ancestry)));
    g.selector_domain_digest = g.candidate_selector_digest;
    ctx.groups.push_back(CORVESTA_TRY(ClosureProofGroup::create(g)));
    return {};
}

// The digest of a group's selector-domain words: one per group, shared by
// its candidates and its proof group.
Result<Sha256Digest> group_selector_digest(const ClosureGroupKey& key, std::optional<std::uint32_t> helicity) {
    return closure_selector_domain_digest(selector_domain_words(key.sector, helicity, key.ancestry));
}

Result<Sha256Digest> candidate_digest(const ProofContext& ctx, const ClosureGroupKey& key, const ClosureTerm& term,
                                      std::optional<std::uint32_t> helicity, const Sha256Digest& selector) {
    ClosureProofContributionFields f = CORVESTA_TRY(contribution_fields(ctx, key, term, std::nullopt, helicity, false));
    std::optional<Sha256Digest> reflection;
    if (term.reflection_certificate) {
        if (*term.reflection_certificate >= ctx.certificates.size())
            return fail_invalid_argument(fmt::format("closure candidate references absent reflection certificate {}",
                                                     *term.reflection_certificate));
        reflection = ctx.certificates[*term.reflection_certificate].digest;
    }
    std::sort(f.pairing_certificates.begin(), f.pairing_certificates.end());
    f.pairing_certificates.erase(std::unique(f.pairing_certificates.begin(), f.pairing_certificates.end()),
                                 f.pairing_certificates.end());
    std::optional<Sha256Digest> three_line;
    if (term.three_line) three_line = term.three_line->second;
    return closure_candidate_digest(selector, f, three_line, reflection);
}

}  // namespace

Result<std::vector<RecurrenceReplayTarget>> build_replay_targets(std::uint32_t strategy,
                                                                 const RecurrenceBuilderTables& process,
                                                                 const ProcessCatalogs& strings) {
    std::vector<RecurrenceReplayTarget> out;
    if (strategy == kAllFlowUnion || (strategy == kContractedColorUnion && process.replay_partitions.empty()))
        return out;
    const std::vector<std::int32_t> signs = CORVESTA_TRY(external_source_momentum_signs(process));
    std::set<std::uint32_t> selected;
    for (const BuilderPublicLcFlowRow& f : process.public_lc_flows) selected.insert(f.construction_sector_id);
    struct Entry {
        std::vector<std::uint32_t> permutation;
        std::uint32_t materialized = 0;
        ExactComplexRational phase = ExactComplexRational::one();
    };
    std::map<std::uint32_t, Entry> entries;
    for (const BuilderReplayPartitionRow& partition : process.replay_partitions) {
        const CheckedRange r =
            CORVESTA_TRY(check_table_range(partition.target_start, partition.target_count,
                                           process.replay_targets.size(), "recurrence replay targets"));
        for (std::uint64_t i = r.start; i < r.end; ++i) {
            const BuilderReplayTargetRow& row = process.replay_targets[i];
            if (!selected.contains(row.sector_id)) continue;
            if (row.amplitude_phase_factor_id >= strings.factors.size())
                return fail_invalid_argument(fmt::format("{} factor {} is absent", "recurrence replay amplitude phase",
                                                         row.amplitude_phase_factor_id));
            Entry e;
            e.phase = strings.factors[row.amplitude_phase_factor_id];
            if (row.fermion_sign == -1) e.phase = CORVESTA_TRY(ExactComplexRational::checked_neg(e.phase));
            const auto perm = CORVESTA_TRY(process_sequence(process, row.source_slot_permutation_sequence_id,
                                                            "recurrence replay source permutation"));
            e.permutation.assign(perm.begin(), perm.end());
            e.materialized = partition.materialized_sector_id;
            if (!entries.emplace(row.sector_id, std::move(e)).second)
                return fail_invalid_argument(
                    fmt::format("construction sector {} has multiple recurrence replay targets", row.sector_id));
        }
    }
    std::vector<std::uint32_t> identity(process.external_legs.size());
    for (std::uint32_t i = 0; i < identity.size(); ++i) identity[i] = i;
    for (std::uint32_t s : selected)
        if (!entries.contains(s)) entries.emplace(s, Entry{identity, s, ExactComplexRational::one()});
    for (std::size_t k = 0; k < process.public_lc_flows.size(); ++k) {
        const BuilderPublicLcFlowRow& flow = process.public_lc_flows[k];
        const Entry& e = entries.at(flow.construction_sector_id);
        const auto own = CORVESTA_TRY(
            process_sequence(process, flow.source_slot_permutation_sequence_id, "public LC flow source permutation"));
        if (own.size() != e.permutation.size())
            return fail_invalid_argument("public LC flow and construction replay permutations have different sizes");
        RecurrenceReplayTarget t;
        for (std::size_t l = 0; l < e.permutation.size(); ++l) {
            if (e.permutation[l] >= own.size())
                return fail_invalid_argument("construction replay permutation is out of range");
            const std::uint32_t composed = own[e.permutation[l]];
            if (l >= signs.size()) return fail_invalid_argument("representative source momentum sign is absent");
            if (composed >= signs.size()) return fail_invalid_argument("public source momentum sign is absent");
            t.source_permutation.push_back(composed);
            t.momentum_signs.push_back(signs[l] * signs[composed]);
        }
        if (k >= kU32Domain) return fail_invalid_argument("replay-target count exceeds u32");
        if (t.source_permutation.empty())
            return fail_invalid_argument("recurrence replay target requires a source permutation");
        if (is_zero(e.phase)) return fail_invalid_argument("recurrence replay target factor must not be zero");
        t.phase = e.phase;
        t.id = t.physical_sector = static_cast<std::uint32_t>(k);
        t.materialized_sector = e.materialized;
        out.push_back(std::move(t));
    }
    return out;
}

namespace {

// The owner partition names each visited sector once, and maps it to a
// visited owner no later than itself that owns itself.
Status check_closure_owner_partition(const std::map<std::uint32_t, std::uint32_t>& owner,
                                     const std::set<std::uint32_t>& visited) {
    std::set<std::uint32_t> keys;
    for (const auto& [s, o] : owner) keys.insert(s);
    bool ok = keys == visited;
    for (const auto& [s, o] : owner) ok = ok && visited.contains(o) && o <= s && owner.at(o) == o;
    if (!ok)
        return fail_invalid_argument("contracted closure target-domain certificate has an invalid owner partition");
    return {};
}

// The resolved helicities by their dense IDs.
Result<std::vector<const Ancestry*>> index_closure_domain_helicities(
    const std::map<Ancestry, std::uint32_t>& resolved, const ClosureMap& closures,
    std::span<const std::vector<Sha256Digest>> identities) {
    if (resolved.size() >= kU32Domain)
        return fail_invalid_argument("closure target-domain resolved-helicity count exceeds u32");
    const auto m = static_cast<std::uint32_t>(resolved.size());
    if (m == 0) return fail_invalid_argument("contracted closure target-domain certificate has no resolved helicities");
    if (identities.size() != closures.size())
        return fail_invalid_argument("closure target-domain candidate groups do not match pending closures");
    std::vector<const Ancestry*> by_id(m, nullptr);
    for (const auto& [ancestry, id] : resolved) {
        if (id >= m || by_id[id])
            return fail_invalid_argument("closure target-domain resolved-helicity IDs are not dense");
        by_id[id] = &ancestry;
    }
    return by_id;
}

// For each physical sector, the sector whose closures it takes and, for
// each resolved helicity, the owner's helicity it reads.
struct ClosureDomainMaps {
    std::vector<std::uint32_t> plan_owner;
    std::vector<std::vector<std::uint32_t>> helicity_map;
};

// Source states both ways: (slot, state) -> template and (slot, template) -> state.
struct ClosureDomainSourceStates {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> template_of;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> index_of;
    std::size_t slots = 0;
};

// One resolved helicity carried through a replay target's source
// permutation, each source state to the same template on its new slot.
Result<Ancestry> transport_closure_domain_helicity(const Ancestry& helicity, const RecurrenceReplayTarget& target,
                                                   const ClosureDomainSourceStates& states) {
    std::vector<std::optional<std::pair<std::uint32_t, std::uint32_t>>> moved(states.slots);
    for (const auto& [s, i] : helicity) {
        const auto tpl = states.template_of.find({s, i});
        if (tpl == states.template_of.end())
            return fail_invalid_argument("closure target-domain replay helicity has no source template");
        if (s >= target.source_permutation.size())
            return fail_invalid_argument("closure target-domain replay source permutation is out of bounds");
        const std::uint32_t to = target.source_permutation[s];
        const auto j = states.index_of.find({to, tpl->second});
        if (j == states.index_of.end())
            return fail_invalid_argument("closure target-domain replay cannot transport a source template");
        if (to >= states.slots)
            return fail_invalid_argument("closure target-domain replay target slot is out of bounds");
        if (moved[to]) return fail_invalid_argument("closure target-domain replay helicity mapping is not bijective");
        moved[to] = std::pair(to, j->second);
    }
    Ancestry transported;
    for (const auto& e : moved) {
        if (!e) return fail_invalid_argument("closure target-domain replay does not map every source state");
        transported.push_back(*e);
    }
    return transported;
}

// The helicity map of replay target t: a one-to-one map of the resolved
// helicities, each target helicity to the representative's that replays it.
Result<std::vector<std::uint32_t>> replay_closure_domain_helicity_map(std::size_t t,
                                                                      const RecurrenceReplayTarget& target,
                                                                      const std::set<std::uint32_t>& visited,
                                                                      std::span<const Ancestry* const> by_id,
                                                                      const std::map<Ancestry, std::uint32_t>& resolved,
                                                                      const ClosureDomainSourceStates& states) {
    if (target.id != t || target.physical_sector != t || !visited.contains(target.materialized_sector))
        return fail_invalid_argument("contracted closure target-domain replay targets are not canonical");
    std::vector<std::uint32_t> sorted = target.source_permutation;
    std::sort(sorted.begin(), sorted.end());
    bool bijective = sorted.size() == states.slots && target.momentum_signs.size() == states.slots;
    for (std::size_t i = 0; bijective && i < sorted.size(); ++i) bijective = sorted[i] == i;
    if (!bijective)
        return fail_invalid_argument("contracted closure target-domain replay source mapping is not bijective");
    const auto m = static_cast<std::uint32_t>(by_id.size());
    std::vector<std::optional<std::uint32_t>> map(m);
    for (std::uint32_t h = 0; h < m; ++h) {
        const Ancestry transported = CORVESTA_TRY(transport_closure_domain_helicity(*by_id[h], target, states));
        const auto found = resolved.find(transported);
        if (found == resolved.end())
            return fail_invalid_argument("closure target-domain replay maps outside retained helicity coverage");
        if (found->second >= m)
            return fail_invalid_argument("closure target-domain replay helicity ID is out of bounds");
        if (map[found->second])
            return fail_invalid_argument("closure target-domain replay helicity mapping is not one-to-one");
        map[found->second] = h;
    }
    for (const auto& e : map)
        if (!e) return fail_invalid_argument("closure target-domain replay helicity mapping is incomplete");
    std::vector<std::uint32_t> out;
    for (const auto& e : map) out.push_back(*e);
    return out;
}

// The domain maps where replay targets stand for every physical sector.
Result<ClosureDomainMaps> replayed_closure_domain_maps(const RecurrenceBuilderTables& process, std::uint32_t n,
                                                       const std::set<std::uint32_t>& visited,
                                                       const std::map<std::uint32_t, std::uint32_t>& owner,
                                                       std::span<const RecurrenceReplayTarget> targets,
                                                       std::span<const Ancestry* const> by_id,
                                                       const std::map<Ancestry, std::uint32_t>& resolved) {
    if (targets.size() != n)
        return fail_invalid_argument("contracted closure target-domain replay does not cover every physical sector");
    std::set<std::uint32_t> materialized;
    for (const RecurrenceReplayTarget& t : targets) materialized.insert(t.materialized_sector);
    if (materialized != visited)
        return fail_invalid_argument(
            "contracted closure target-domain replay representatives disagree with the exhaustive closure domain");
    ClosureDomainSourceStates states;
    for (const BuilderSourceStateRow& s : process.source_states)
        if (!states.template_of.emplace(std::pair(s.source_slot, s.state_index), s.source_template_id).second ||
            !states.index_of.emplace(std::pair(s.source_slot, s.source_template_id), s.state_index).second)
            return fail_invalid_argument("contracted closure target-domain replay source states are not bijective");
    states.slots = process.external_legs.size();
    ClosureDomainMaps maps{std::vector<std::uint32_t>(n), std::vector<std::vector<std::uint32_t>>(n)};
    for (std::size_t t = 0; t < targets.size(); ++t) {
        maps.helicity_map[t] =
            CORVESTA_TRY(replay_closure_domain_helicity_map(t, targets[t], visited, by_id, resolved, states));
        maps.plan_owner[t] = owner.at(targets[t].materialized_sector);
    }
    return maps;
}

// The domain maps where every physical sector was visited itself: each
// reads its owner's closures at the same helicity.
Result<ClosureDomainMaps> exhaustive_closure_domain_maps(std::uint32_t n, std::uint32_t m,
                                                         const std::set<std::uint32_t>& visited,
                                                         const std::map<std::uint32_t, std::uint32_t>& owner) {
    for (std::uint32_t s = 0; s < n; ++s)
        if (!visited.contains(s))
            return fail_invalid_argument(
                "contracted closure target-domain certificate lacks exhaustive physical-sector coverage");
    ClosureDomainMaps maps{std::vector<std::uint32_t>(n), std::vector<std::vector<std::uint32_t>>(n)};
    for (std::uint32_t s = 0; s < n; ++s) {
        maps.plan_owner[s] = owner.at(s);
        for (std::uint32_t k = 0; k < m; ++k) maps.helicity_map[s].push_back(k);
    }
    return maps;
}

void hash_closure_domain_ancestry(SemanticDigestWriter& sha, const Ancestry& ancestry) {
    for (const auto& [s, i] : ancestry) {
        sha.u32(s);
        sha.u32(i);
    }
}

// The certificate's inputs: sizes, owners, replay targets and the resolved helicities.
void hash_closure_domain_inputs(SemanticDigestWriter& sha, std::uint32_t n, const std::set<std::uint32_t>& visited,
                                const std::map<std::uint32_t, std::uint32_t>& owner,
                                std::span<const RecurrenceReplayTarget> targets,
                                std::span<const Ancestry* const> by_id) {
    const auto m = static_cast<std::uint32_t>(by_id.size());
    sha.u32(n);
    sha.u32(m);
    sha.u64(visited.size());
    for (std::uint32_t s : visited) {
        sha.u32(s);
        sha.u32(owner.at(s));
    }
    sha.u64(targets.size());
    for (const RecurrenceReplayTarget& t : targets) {
        sha.u32(t.id);
        sha.u32(t.materialized_sector);
        sha.u32(t.physical_sector);
        sha.u64(t.source_permutation.size());
        for (std::uint32_t v : t.source_permutation) sha.u32(v);
        for (std::int32_t v : t.momentum_signs) sha.i32(v);
        sha.factor(t.phase);
    }
    for (std::uint32_t h = 0; h < m; ++h) {
        sha.u32(h);
        sha.u64(by_id[h]->size());
        hash_closure_domain_ancestry(sha, *by_id[h]);
    }
}

// The pending closure groups in key order, and for each (sector,
// resolved helicity) cell the positions of the groups that fill it.
struct ClosureDomainCells {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint64_t>> cells;
    std::vector<const ClosureGroup*> groups;
};

Result<ClosureDomainCells> hash_closure_domain_groups(SemanticDigestWriter& sha,
                                                      const std::map<Ancestry, std::uint32_t>& resolved,
                                                      const ClosureMap& closures,
                                                      std::span<const std::vector<Sha256Digest>> identities) {
    sha.u64(closures.size());
    ClosureDomainCells out;
    std::uint64_t position = 0;
    for (const auto& [key, group] : closures) {
        const auto& ids = identities[position];
        if (ids.empty() || ids.size() != group.terms.size())
            return fail_invalid_argument("closure target-domain candidate identities do not match their proof group");
        sha.u32(key.sector);
        sha.u64(key.ancestry.size());
        hash_closure_domain_ancestry(sha, key.ancestry);
        sha.u32(key.closure_template);
        sha.optional_u32(key.quantum_flow);
        sha.u32_list(key.parents);
        sha.factor(group.sum);
        std::vector<Sha256Digest> sorted = ids;
        std::sort(sorted.begin(), sorted.end());
        sha.digest_list(sorted);
        if (const auto h = resolved.find(key.ancestry); h != resolved.end())
            out.cells[{key.sector, h->second}].push_back(position);
        else if (!is_zero(group.sum))
            return fail_invalid_argument("nonzero contracted closure group is outside the resolved-helicity domain");
        out.groups.push_back(&group);
        ++position;
    }
    return out;
}

// Hashes each sector's cells through the domain maps and returns the
// sectors all of whose cells hold only zero-sum groups.
std::vector<std::uint32_t> hash_closure_domain_sectors(SemanticDigestWriter& sha, std::uint32_t n, std::uint32_t m,
                                                       const ClosureDomainMaps& maps, const ClosureDomainCells& cells) {
    std::vector<std::uint32_t> zero_sectors;
    for (std::uint32_t s = 0; s < n; ++s) {
        bool nonzero = false;
        for (std::uint32_t k = 0; k < m; ++k) {
            const std::uint32_t o = maps.plan_owner[s], kk = maps.helicity_map[s][k];
            sha.u32(s);
            sha.u32(o);
            sha.u32(k);
            sha.u32(kk);
            const auto cell = cells.cells.find({o, kk});
            const std::vector<std::uint64_t> none;
            const auto& list = cell == cells.cells.end() ? none : cell->second;
            sha.u64_list(list);
            for (std::uint64_t g : list) nonzero = nonzero || !is_zero(cells.groups[g]->sum);
        }
        if (!nonzero) zero_sectors.push_back(s);
    }
    return zero_sectors;
}

}  // namespace

Result<std::optional<ClosureTargetDomainCertificate>> build_closure_target_domains(
    std::uint32_t strategy, const RecurrenceBuilderTables& process, std::uint32_t n,
    const std::set<std::uint32_t>& visited, std::span<const std::pair<std::uint32_t, std::uint32_t>> owner_pairs,
    std::span<const RecurrenceReplayTarget> targets, const std::map<Ancestry, std::uint32_t>& resolved,
    const ClosureMap& closures, std::span<const std::vector<Sha256Digest>> identities) {
    if (strategy != kContractedColorUnion) return std::optional<ClosureTargetDomainCertificate>();
    const std::map<std::uint32_t, std::uint32_t> owner(owner_pairs.begin(), owner_pairs.end());
    CORVESTA_TRY(check_closure_owner_partition(owner, visited));
    const std::vector<const Ancestry*> by_id =
        CORVESTA_TRY(index_closure_domain_helicities(resolved, closures, identities));
    const auto m = static_cast<std::uint32_t>(by_id.size());
    const ClosureDomainMaps maps = CORVESTA_TRY(
        targets.empty() ? exhaustive_closure_domain_maps(n, m, visited, owner)
                        : replayed_closure_domain_maps(process, n, visited, owner, targets, by_id, resolved));
    SemanticDigestWriter sha("pyvorantel-complete-recurrence-closure-target-domain-v1");
    hash_closure_domain_inputs(sha, n, visited, owner, targets, by_id);
    const ClosureDomainCells cells = CORVESTA_TRY(hash_closure_domain_groups(sha, resolved, closures, identities));
    std::vector<std::uint32_t> zero_sectors = hash_closure_domain_sectors(sha, n, m, maps, cells);
    const Sha256Digest digest = CORVESTA_TRY(sha.finish());
    return std::optional<ClosureTargetDomainCertificate>(
        CORVESTA_TRY(ClosureTargetDomainCertificate::make(n, m, std::move(zero_sectors), digest)));
}

namespace {

// Each pending reflection certificate: a dense id, two distinct orbit
// members with reciprocal phases, and a proof digest that is current.
Status check_pending_reflection_certificates(std::span<const FoldedReflectionCertificate> certificates) {
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        const FoldedReflectionCertificate& c = certificates[i];
        if (c.id != i)
            return fail_invalid_argument(
                fmt::format("pending reflection certificate row {} has non-dense id {}", i, c.id));
        if (c.canonical_current == c.reflected_current || c.canonical_identity == c.reflected_identity)
            return fail_invalid_argument(
                fmt::format("pending reflection certificate {} does not identify two orbit members", i));
        if (!(CORVESTA_TRY(ExactComplexRational::checked_mul(c.canonical_phase, c.reflected_phase)) ==
              ExactComplexRational::one()))
            return fail_invalid_argument(fmt::format("pending reflection certificate {} phases are not reciprocal", i));
        if (CORVESTA_TRY(pending_reflection_certificate_digest(c)) != c.digest)
            return fail_invalid_argument(fmt::format("pending reflection certificate {} proof digest is stale", i));
    }
    return {};
}

// The helicities the nonzero closures resolve, numbered in ancestry order
// and appended to `out`; the number of each ancestry.
Result<std::map<Ancestry, std::uint32_t>> resolve_closure_helicities(const RecurrenceBuilderTables& process,
                                                                     const ClosureMap& closures,
                                                                     std::vector<ResolvedHelicity>& out) {
    std::map<Ancestry, std::uint32_t> resolved;
    for (const auto& [key, group] : closures)
        if (!is_zero(group.sum) && !key.ancestry.empty()) resolved.emplace(key.ancestry, 0);
    std::uint32_t id = 0;
    for (auto& [ancestry, value] : resolved) {
        value = id++;
        ResolvedHelicity h;
        h.public_values = CORVESTA_TRY(resolve_ancestry_public_helicities(process, ancestry));
        h.source_states = ancestry;
        h.id = value;
        out.push_back(std::move(h));
    }
    return resolved;
}

// The builder currents a nonzero closure reaches through nonzero
// contributions: a mark per current and their ids in ascending order.
struct LiveCurrents {
    std::vector<std::uint8_t> marks;
    std::vector<std::uint32_t> ids;
};

Result<LiveCurrents> find_live_currents(std::span<const RecurrenceCurrent> currents, const ClosureMap& closures) {
    // An id past the table is queued once and refused when taken.
    LiveCurrents live;
    live.marks.assign(currents.size(), 0);
    std::set<std::uint32_t> live_absent;
    std::deque<std::uint32_t> queue;
    const auto visit = [&](std::uint32_t id) {
        if (id < live.marks.size() ? !std::exchange(live.marks[id], std::uint8_t{1}) : live_absent.insert(id).second)
            queue.push_back(id);
    };
    for (const auto& [key, group] : closures)
        if (!is_zero(group.sum))
            for (std::uint32_t p : key.parents) visit(p);
    while (!queue.empty()) {
        const std::uint32_t id = queue.front();
        queue.pop_front();
        if (id >= currents.size()) return fail_invalid_argument("live parent is absent");
        for (const auto& [key, factor] : currents[id].contributions)
            if (!is_zero(factor))
                for (std::uint32_t p : key.parents) visit(p);
    }
    for (std::size_t id = 0; id < live.marks.size(); ++id)
        if (live.marks[id]) live.ids.push_back(static_cast<std::uint32_t>(id));
    return live;
}

// The closures' three-line traversal certificates, deduplicated and
// numbered in field order.
Result<ThreeLineIndex> number_three_line_certificates(const ClosureMap& closures) {
    ThreeLineIndex three_lines;
    for (const auto& [key, group] : closures)
        for (const ClosureTerm& term : group.terms)
            if (term.three_line) three_lines.emplace(term.three_line->first, std::pair(0u, term.three_line->second));
    if (three_lines.size() >= kU32Domain) return fail_invalid_argument("three-line certificate count exceeds u32");
    std::uint32_t id = 0;
    for (auto& [fields, entry] : three_lines) entry.first = id++;
    return three_lines;
}

// The program's tables of distinct rows that contributions name (parent
// momenta, exact factors, coupling digests), each row stored once in order
// of first use, and the finalization of each non-source current.
class ProgramRows {
public:
    ProgramRows(RecurrenceProgram& program, const ConstructionCatalog& catalog, bool projected)
        : program_(program), catalog_(catalog), projected_(projected) {}

    Result<std::uint32_t> momentum_row(const std::vector<MomentumTerm>& momentum) {
        if (const auto it = momentum_rows_.find(momentum); it != momentum_rows_.end()) return it->second;
        if (program_.parent_momenta.size() >= kU32Domain)
            return fail_invalid_argument("recurrence parent-momentum count exceeds u32");
        const auto row = static_cast<std::uint32_t>(program_.parent_momenta.size());
        program_.parent_momenta.push_back(momentum);
        momentum_rows_.emplace(momentum, row);
        return row;
    }

    // The contributions' exact factors are keyed by their exact words, so
    // that each keeps its own.
    Result<std::uint32_t> factor_row(const ExactComplexRational& factor) {
        if (const auto it = factor_rows_.find(factor); it != factor_rows_.end()) return it->second;
        if (program_.contribution_factors.size() >= kU32Domain)
            return fail_invalid_argument("recurrence contribution exact-factor count exceeds u32");
        const auto row = static_cast<std::uint32_t>(program_.contribution_factors.size());
        program_.contribution_factors.push_back(factor);
        factor_rows_.emplace(factor, row);
        return row;
    }

    // The builder's currents share one factor pool: a pool row's program
    // row is looked up once, not the factor's words per contribution.
    Result<std::uint32_t> pooled_factor_row(const ExactFactorPool* pool, const PendingContributions::Entry& entry) {
        if (pool != rows_pool_) {
            rows_pool_ = pool;
            row_of_pooled_.assign(pool->size(), kNone);
        }
        if (entry.factor >= row_of_pooled_.size()) row_of_pooled_.resize(pool->size(), kNone);
        std::uint32_t& row = row_of_pooled_[entry.factor];
        if (row == kNone) row = CORVESTA_TRY(factor_row((*pool)[entry.factor]));
        return row;
    }

    // A contribution records the transition's quantum flow, its runtime
    // coupling digest, output projection and colour contraction, which the
    // lowering checks against the template catalogue.
    // The digests are stored once each and named by row (32 bytes a
    // contribution were a third of a big program); what a transition gives
    // is looked up once per transition, not by a scan per contribution.
    // A transition the catalogue lacks records zeros, the zero digest too.
    Status record_transition(ProgramContribution& c) {
        auto known = recorded_.find(c.transition);
        if (known == recorded_.end()) {
            const auto t = std::find_if(catalog_.transitions.begin(), catalog_.transitions.end(),
                                        [&](const PreparedTransition& p) { return p.id == c.transition; });
            Recorded r;
            if (t == catalog_.transitions.end()) {
                r.coupling = CORVESTA_TRY(coupling_row(Sha256Digest{}));
            } else {
                r = {t->quantum_flow_template, CORVESTA_TRY(coupling_row(t->quantum_flow_digest)), t->output_projection,
                     t->color_contraction};
            }
            known = recorded_.emplace(c.transition, r).first;
        }
        c.field1 = known->second.field1;
        c.coupling = known->second.coupling;
        c.field2 = known->second.field2;
        c.field3 = known->second.field3;
        return {};
    }

    Status add_finalization(ProgramCurrent& pc, const RecurrenceKey& key) {
        if (!key.non_source) return {};
        if (program_.finalizations.size() >= kU32Domain)
            return fail_invalid_argument(projected_ ? "projected recurrence finalization count exceeds u32"
                                                    : "recurrence finalization count exceeds u32");
        ProgramFinalization f;
        f.id = static_cast<std::uint32_t>(program_.finalizations.size());
        f.current = pc.id;
        if (key.propagator) f.propagator = key.propagator->propagator_template;
        pc.finalization = f.id;
        program_.finalizations.push_back(f);
        return {};
    }

private:
    Result<std::uint32_t> coupling_row(const Sha256Digest& digest) {
        if (const auto it = coupling_rows_.find(digest); it != coupling_rows_.end()) return it->second;
        if (program_.coupling_digests.size() >= kU32Domain)
            return fail_invalid_argument("recurrence coupling-digest count exceeds u32");
        const auto row = static_cast<std::uint32_t>(program_.coupling_digests.size());
        program_.coupling_digests.push_back(digest);
        coupling_rows_.emplace(digest, row);
        return row;
    }

    struct WordOrder {
        bool operator()(const ExactComplexRational& a, const ExactComplexRational& b) const {
            return std::tie(a.real.numerator, a.real.denominator, a.imag.numerator, a.imag.denominator) <
                   std::tie(b.real.numerator, b.real.denominator, b.imag.numerator, b.imag.denominator);
        }
    };
    struct Recorded {
        std::uint32_t field1 = 0, coupling = 0, field2 = 0, field3 = 0;
    };
    RecurrenceProgram& program_;
    const ConstructionCatalog& catalog_;
    bool projected_;
    std::map<std::vector<MomentumTerm>, std::uint32_t> momentum_rows_;
    std::map<ExactComplexRational, std::uint32_t, WordOrder> factor_rows_;
    const ExactFactorPool* rows_pool_ = nullptr;
    std::vector<std::uint32_t> row_of_pooled_;
    std::map<Sha256Digest, std::uint32_t> coupling_rows_;
    std::unordered_map<std::uint32_t, Recorded> recorded_;
};

// The program's currents of the colour projection's classes, each with the
// projected contributions into it.
Status add_projected_currents(const PendingCurrentProjection& projection, std::span<const RecurrenceCurrent> currents,
                              ProgramRows& rows, RecurrenceProgram& program) {
    if (projection.class_members.size() >= kU32Domain)
        return fail_invalid_argument("projected recurrence current count exceeds u32");
    // The tables are sized once: growing them by doubling held the old
    // and the new storage at once, the largest allocation of a big build.
    program.currents.reserve(projection.class_members.size());
    program.contributions.reserve(projection.contributions.size());
    for (std::size_t k = 0; k < projection.class_members.size(); ++k) {
        const auto& members = projection.class_members[k];
        if (members.empty()) return fail_invalid_argument("projected recurrence current class is empty");
        if (members[0] >= currents.size())
            return fail_invalid_argument("projected recurrence representative is absent");
        const RecurrenceCurrent& representative = currents[members[0]];
        ProgramCurrent pc;
        pc.id = static_cast<std::uint32_t>(k);
        pc.key = representative.key;
        pc.contribution_offset = program.contributions.size();
        if (representative.source_factor && is_zero(*representative.source_factor))
            return fail_invalid_argument("recurrence source factor must not be zero");
        pc.source_factor = representative.source_factor;
        for (const auto& [key, c] : projection.contributions) {
            if (key.destination_class != k) continue;
            for (std::uint32_t d : c.destination_members)
                if (projection.current_classes.at(d) != k)
                    return fail_invalid_argument("projected contribution destinations cross projection classes");
            if (program.contributions.size() >= kU32Domain)
                return fail_invalid_argument("projected recurrence contribution count exceeds u32");
            ProgramContribution pcn;
            pcn.parents.assign(key.parent_classes.begin(), key.parent_classes.end());
            pcn.factor = CORVESTA_TRY(rows.factor_row(ExactComplexRational{key.real, key.imag}));
            pcn.transition = key.transition;
            pcn.parent_states.assign(key.parent_states.begin(), key.parent_states.end());
            for (const std::vector<MomentumTerm>& momentum : key.parent_momenta)
                pcn.parent_momenta.push_back(CORVESTA_TRY(rows.momentum_row(momentum)));
            pcn.result_state = key.result_state;
            pcn.witness = c.witness;
            CORVESTA_TRY(rows.record_transition(pcn));
            if (pcn.parents.empty())
                return fail_invalid_argument("recurrence contribution requires at least one parent current");
            pcn.id = static_cast<std::uint32_t>(program.contributions.size());
            pcn.result = pc.id;
            program.contributions.push_back(std::move(pcn));
        }
        pc.contribution_count = program.contributions.size() - pc.contribution_offset;
        CORVESTA_TRY(rows.add_finalization(pc, representative.key));
        program.currents.push_back(std::move(pc));
    }
    return {};
}

// The program's currents of the live builder currents in builder order,
// each with the range of its nonzero contributions (counted here, made by
// add_live_contributions); a program-only build (`releasable`) moves each
// key into the program. The number of contributions.
Result<std::uint64_t> add_live_currents(std::span<const RecurrenceCurrent> currents,
                                        std::vector<RecurrenceCurrent>* releasable, std::span<const std::uint32_t> live,
                                        std::span<const std::uint32_t> runtime_of, ProgramRows& rows,
                                        RecurrenceProgram& program) {
    program.currents.reserve(live.size());
    program.finalizations.reserve(live.size());
    std::uint64_t contributions = 0;
    for (std::size_t id = 0; id < live.size(); ++id) {
        const std::uint32_t builder = live[id];
        const RecurrenceCurrent& cur = currents[builder];
        ProgramCurrent pc;
        pc.id = static_cast<std::uint32_t>(id);
        pc.contribution_offset = contributions;
        if (cur.source_factor && is_zero(*cur.source_factor))
            return fail_invalid_argument("recurrence source factor must not be zero");
        pc.source_factor = cur.source_factor;
        const ExactFactorPool* pool = cur.contributions.factor_pool();
        for (const PendingContributions::Entry& entry : cur.contributions.entries()) {
            if (is_zero((*pool)[entry.factor])) continue;
            for (std::uint32_t p : entry.key.parents)
                if (p >= runtime_of.size() || runtime_of[p] == kNone)
                    return fail_invalid_argument("live parent is absent");
            if (entry.key.parents.empty())
                return fail_invalid_argument("recurrence contribution requires at least one parent current");
            if (contributions >= kU32Domain) return fail_invalid_argument("recurrence contribution count exceeds u32");
            ++contributions;
        }
        pc.contribution_count = contributions - pc.contribution_offset;
        // A program-only build moves the key into the program.
        if (releasable) pc.key = std::move((*releasable)[builder].key);
        else pc.key = cur.key;
        CORVESTA_TRY(rows.add_finalization(pc, pc.key));
        program.currents.push_back(std::move(pc));
    }
    return contributions;
}

// The contributions of the live currents in program order, from the
// pending tables taken from a program-only build (`pending`, each emptied
// once taken) or else from the builder's table; each parent's momentum row
// is looked up once (`momentum_of`, by builder current).
Status add_live_contributions(std::span<const RecurrenceCurrent> currents, std::vector<PendingContributions>* pending,
                              std::span<const std::uint32_t> live, std::span<const std::uint32_t> runtime_of,
                              std::span<const ParentScalars> parent_scalars, std::vector<std::uint32_t>& momentum_of,
                              ProgramRows& rows, RecurrenceProgram& program) {
    for (std::size_t id = 0; id < live.size(); ++id) {
        const PendingContributions& table = pending ? (*pending)[id] : currents[live[id]].contributions;
        const std::uint32_t result_state = program.currents[id].key.current_state;
        const ExactFactorPool* pool = table.factor_pool();
        for (const PendingContributions::Entry& entry : table.entries()) {
            const RecurrenceContributionKey& key = entry.key;
            if (is_zero((*pool)[entry.factor])) continue;
            ProgramContribution c;
            for (std::uint32_t p : key.parents) {
                const std::uint32_t parent = runtime_of[p];
                c.parents.push_back(parent);
                c.parent_states.push_back(parent_scalars[p].current_state);
                if (momentum_of[p] == kNone)
                    momentum_of[p] = CORVESTA_TRY(rows.momentum_row(program.currents[parent].key.momentum));
                c.parent_momenta.push_back(momentum_of[p]);
            }
            c.factor = CORVESTA_TRY(rows.pooled_factor_row(pool, entry));
            c.transition = key.transition;
            c.result_state = result_state;
            c.witness = key.witness;
            CORVESTA_TRY(rows.record_transition(c));
            c.id = static_cast<std::uint32_t>(program.contributions.size());
            c.result = static_cast<std::uint32_t>(id);
            program.contributions.push_back(std::move(c));
        }
        if (pending) (*pending)[id].clear();
    }
    return {};
}

// The proof rows are sized once, to the terms of the groups the
// destinations and the cancelled groups prove: grown by doubling and then
// shrunk to fit, they were held twice at the builder's peak.
void reserve_proof_rows(ProofContext& ctx, const PendingCurrentProjection* projection, const ClosureMap& closures) {
    std::size_t terms = 0, groups = 0;
    if (projection)
        for (const auto& [key, closure] : projection->closures) {
            terms += closure.representative.terms.size();
            ++groups;
        }
    for (const auto& [key, group] : closures)
        if (!projection || is_zero(group.sum)) {
            terms += group.terms.size();
            ++groups;
        }
    ctx.contributions.reserve(terms);
    ctx.groups.reserve(groups);
}

// The candidate digests of the closures' terms, per group in map order,
// and each group's selector digest with the helicity it was taken for (the
// proof groups read it again).
struct ClosureCandidates {
    std::vector<std::vector<Sha256Digest>> identities;
    std::vector<Sha256Digest> candidates;
    std::vector<std::optional<std::pair<std::optional<std::uint32_t>, Sha256Digest>>> selectors;

    // The digest taken for the group at `position` under `helicity`, if any.
    [[nodiscard]] const Sha256Digest* known_selector(std::size_t position,
                                                     std::optional<std::uint32_t> helicity) const {
        if (position >= selectors.size() || !selectors[position] || selectors[position]->first != helicity)
            return nullptr;
        return &selectors[position]->second;
    }
};

Result<ClosureCandidates> digest_closure_candidates(const ProofContext& ctx, const ClosureMap& closures,
                                                    const std::map<Ancestry, std::uint32_t>& resolved) {
    ClosureCandidates out;
    out.selectors.reserve(closures.size());
    for (const auto& [key, group] : closures) {
        std::optional<std::uint32_t> helicity;
        if (const auto h = resolved.find(key.ancestry); h != resolved.end() && !key.ancestry.empty())
            helicity = h->second;
        auto& list = out.identities.emplace_back();
        auto& selector = out.selectors.emplace_back();
        for (const ClosureTerm& term : group.terms) {
            if (!selector) selector.emplace(helicity, CORVESTA_TRY(group_selector_digest(key, helicity)));
            list.push_back(CORVESTA_TRY(candidate_digest(ctx, key, term, helicity, selector->second)));
        }
        out.candidates.insert(out.candidates.end(), list.begin(), list.end());
    }
    return out;
}

// On the projection path the candidate list is the terms of the projected
// closures, then those of the cancelled groups.
Status list_projected_candidates(const ProofContext& ctx, const PendingCurrentProjection& projection,
                                 const ClosureMap& closures, const std::map<Ancestry, std::uint32_t>& resolved,
                                 ClosureCandidates& c) {
    c.candidates.clear();
    for (const auto& [key, closure] : projection.closures) {
        std::optional<std::uint32_t> helicity;
        if (const auto h = resolved.find(key.ancestry); h != resolved.end() && !key.ancestry.empty())
            helicity = h->second;
        std::optional<Sha256Digest> selector;
        for (const ClosureTerm& term : closure.representative.terms) {
            if (!selector) selector = CORVESTA_TRY(group_selector_digest(closure.representative_key, helicity));
            c.candidates.push_back(
                CORVESTA_TRY(candidate_digest(ctx, closure.representative_key, term, helicity, *selector)));
        }
    }
    std::size_t position = 0;
    for (const auto& [key, group] : closures) {
        if (is_zero(group.sum))
            c.candidates.insert(c.candidates.end(), c.identities[position].begin(), c.identities[position].end());
        ++position;
    }
    return {};
}

// A group's terms are spent once its proof rows are made: where the
// finalization owns the closures (their groups are its own, not const),
// the terms go as the proof rows grow instead of after them.
void spend_terms(const ClosureGroup& group, bool owned) {
    if (owned) std::vector<ClosureTerm>().swap(const_cast<ClosureGroup&>(group).terms);
}

using DestinationIds = std::map<std::pair<std::uint32_t, Ancestry>, std::uint32_t>;

// The amplitude destinations in (sector, ancestry) order, each with the
// closure terms of its groups in key order and their proofs; the id of each.
Result<DestinationIds> add_closure_destinations(ProofContext& ctx, const ClosureMap& closures,
                                                const PendingCurrentProjection* projection,
                                                const std::map<Ancestry, std::uint32_t>& resolved,
                                                const RuntimeIds& runtime_ids, const ClosureCandidates& candidates,
                                                bool owned, RecurrenceProgram& program) {
    DestinationIds destination_ids;
    std::set<std::pair<std::uint32_t, Ancestry>> prefixes;
    for (const auto& [key, group] : closures)
        if (!is_zero(group.sum)) prefixes.emplace(key.sector, key.ancestry);
    // The keyed walk over the nonzero groups, or the ordered walk over
    // the projected closures; both are in (sector, ancestry) order.
    struct Pending {
        const ClosureGroupKey* key;
        const ClosureGroup* group;
        // Program IDs, or builder IDs to map: the key's own list, lent (a
        // copy per group was an allocation each, held beside the proof
        // rows at a big build's peak).
        std::span<const std::uint32_t> parents;
        std::size_t position = kNoPosition;  // in the closures, for the keyed walk
    };
    std::vector<Pending> pending;
    if (projection) {
        for (const auto& [key, closure] : projection->closures)
            pending.push_back({&closure.representative_key, &closure.representative, key.parent_classes, kNoPosition});
    } else {
        std::size_t position = 0;
        for (const auto& [key, group] : closures) {
            if (!is_zero(group.sum)) pending.push_back({&key, &group, key.parents, position});
            ++position;
        }
    }
    // Sized once: grown by doubling, the terms and destinations held up
    // to twice their size at the builder's peak.
    program.closure_terms.reserve(program.closure_terms.size() + pending.size());
    program.destinations.reserve(program.destinations.size() + prefixes.size());
    auto walk = pending.begin();
    for (const auto& prefix : prefixes) {
        if (program.destinations.size() >= kU32Domain)
            return fail_invalid_argument("closure destination ID exceeds u32");
        AmplitudeDestination d;
        d.id = static_cast<std::uint32_t>(program.destinations.size());
        d.physical_sector = prefix.first;
        destination_ids.emplace(prefix, d.id);
        if (!prefix.second.empty()) {
            const auto h = resolved.find(prefix.second);
            if (h == resolved.end()) return fail_invalid_argument("resolved-helicity destination disappeared");
            d.resolved_helicity = h->second;
        }
        d.closure_offset = program.closure_terms.size();
        for (; walk != pending.end(); ++walk) {
            const ClosureGroupKey& key = *walk->key;
            const ClosureGroup& group = *walk->group;
            const std::pair<std::uint32_t, Ancestry> here{key.sector, key.ancestry};
            if (prefix < here) break;
            if (here < prefix) return fail_invalid_argument("ordered closure emission skipped a destination prefix");
            RuntimeClosureTerm term;
            if (projection) {
                term.parents.assign(walk->parents.begin(), walk->parents.end());
            } else {
                for (std::uint32_t p : walk->parents) {
                    const std::optional<std::uint32_t> id = runtime_ids.find(p);
                    if (!id) return fail_invalid_argument("closure parent is absent");
                    term.parents.push_back(*id);
                }
            }
            if (program.closure_terms.size() >= kU32Domain)
                return fail_invalid_argument("runtime closure-term count exceeds u32");
            term.id = static_cast<std::uint32_t>(program.closure_terms.size());
            term.destination = d.id;
            term.factor = group.sum;
            term.closure_template = key.closure_template;
            term.quantum_flow = key.quantum_flow;
            const std::uint32_t term_id = term.id;
            program.closure_terms.push_back(std::move(term));
            CORVESTA_TRY(build_runtime_closure_proof(ctx, key, group, d.id, d.resolved_helicity, term_id,
                                                     candidates.known_selector(walk->position, d.resolved_helicity)));
            if (!projection) spend_terms(group, owned);
        }
        d.closure_count = program.closure_terms.size() - d.closure_offset;
        if (d.closure_count == 0)
            return fail_invalid_argument("recurrence amplitude destination requires closure terms");
        program.destinations.push_back(d);
    }
    if (walk != pending.end())
        return fail_invalid_argument("ordered closure emission left a destination prefix unconsumed");
    return destination_ids;
}

// The proofs of the groups whose factors cancelled, under the destination
// of their prefix where there is one.
Status prove_cancelled_groups(ProofContext& ctx, const ClosureMap& closures,
                              const std::map<Ancestry, std::uint32_t>& resolved, const DestinationIds& destination_ids,
                              const ClosureCandidates& candidates, bool owned) {
    std::size_t position = 0;
    for (const auto& [key, group] : closures) {
        const std::size_t here = position++;
        if (!is_zero(group.sum)) continue;
        std::optional<std::uint32_t> destination, helicity;
        if (const auto d = destination_ids.find({key.sector, key.ancestry}); d != destination_ids.end())
            destination = d->second;
        if (const auto h = resolved.find(key.ancestry); h != resolved.end()) helicity = h->second;
        CORVESTA_TRY(build_runtime_closure_proof(ctx, key, group, destination, helicity, std::nullopt,
                                                 candidates.known_selector(here, helicity)));
        spend_terms(group, owned);
    }
    return {};
}

// The proof set: the reflection and three-line certificates and the proof
// rows, under the claimed candidate domain.
Result<ClosureProof> make_closure_proof_set(ProofContext& ctx,
                                            std::span<const FoldedReflectionCertificate> certificates,
                                            const ThreeLineIndex& three_lines,
                                            const ClosureCandidateDomainCertificate& claimed) {
    std::vector<ReflectionCertificate> reflections;
    for (const FoldedReflectionCertificate& c : certificates)
        reflections.push_back(CORVESTA_TRY(ReflectionCertificate::create(c.id, c.canonical_identity,
                                                                         c.reflected_identity, c.source_permutation,
                                                                         c.canonical_phase, false, 2, 1, c.digest)));
    std::vector<ThreeLineTraversalCertificate> three_line_rows;
    for (const auto& [fields, entry] : three_lines)
        three_line_rows.push_back(
            CORVESTA_TRY(ThreeLineTraversalCertificate::create(entry.first, fields, entry.second)));
    return ClosureProof::create(std::move(ctx.contributions), std::move(ctx.groups), std::move(reflections),
                                std::move(three_line_rows), claimed);
}

}  // namespace

Result<RecurrenceProgram> finalize_recurrence_program(ProgramFinalizationInputs in) {
    const ClosureMap& closures = in.borrowed_closures ? *in.borrowed_closures : in.closures;
    const RecurrenceBuilderTables& process = *in.process;
    CORVESTA_TRY(check_pending_reflection_certificates(in.certificates));
    RecurrenceProgram program;
    program.strategy = in.strategy;
    // Phase 3: the sector count.
    std::uint64_t sectors = process.physical_lc_sectors.size();
    if (in.strategy == kTopologyReplay) sectors = std::max<std::uint64_t>(sectors, in.replay_targets.size());
    if (sectors >= kU32Domain) return fail_invalid_argument("physical sector count exceeds u32");
    program.physical_sector_count = static_cast<std::uint32_t>(sectors);
    // Phase 4: resolved helicities.
    const std::map<Ancestry, std::uint32_t> resolved =
        CORVESTA_TRY(resolve_closure_helicities(process, closures, program.resolved_helicities));
    // Phase 5: live currents.
    const LiveCurrents live_currents = CORVESTA_TRY(find_live_currents(in.currents, closures));
    const std::vector<std::uint8_t>& live_mark = live_currents.marks;
    const std::vector<std::uint32_t>& live = live_currents.ids;
    // Phase 6: under topology replay, the colour projection of the pending
    // currents, when an exact one exists, numbers the program by its classes.
    std::optional<PendingCurrentProjection> projection;
    if (in.strategy == kTopologyReplay) {
        std::map<std::uint32_t, std::uint32_t> flows;
        for (const PreparedTransition& t : in.catalog->transitions) flows.emplace(t.id, t.result_quantum_flow);
        projection = CORVESTA_TRY(project_pending_currents(in.currents, closures, flows));
    }
    std::map<std::uint32_t, std::uint32_t> runtime;
    // `momentum_of` remembers the parent-momentum row of each builder current's.
    ProgramRows rows(program, *in.catalog, projection.has_value());
    std::vector<std::uint32_t> momentum_of(in.currents.size(), kNone);
    if (projection) {
        CORVESTA_TRY(add_projected_currents(*projection, in.currents, rows, program));
        runtime = projection->current_classes;
    } else {
        // Phase 7: renumbering by reachability: the live currents in builder order.
        if (live.size() >= kU32Domain) return fail_invalid_argument("live recurrence current count exceeds u32");
    }
    // The runtime id of each builder current, for the lookups per parent.
    std::vector<std::uint32_t> runtime_of(projection ? 0 : in.currents.size(), kNone);
    if (!projection)
        for (std::size_t id = 0; id < live.size(); ++id) runtime_of[live[id]] = static_cast<std::uint32_t>(id);
    const RuntimeIds runtime_ids =
        projection ? RuntimeIds{&runtime, {}} : RuntimeIds{nullptr, std::span<const std::uint32_t>(runtime_of)};
    if (in.releasable_currents &&
        (in.releasable_currents->data() != in.currents.data() || in.releasable_currents->size() != in.currents.size()))
        return fail_internal("releasable recurrence currents are not the finalized table");
    // The closure proofs read only two scalars of each builder current
    // (phase 9); they are taken before a program-only build frees the table.
    std::vector<ParentScalars> parent_scalars;
    parent_scalars.reserve(in.currents.size());
    for (const RecurrenceCurrent& c : in.currents) parent_scalars.push_back({c.key.current_state, c.key.color_state});
    // A program-only build makes its contributions from the pending tables
    // only after the closure proofs, once the closures are freed: the proof
    // rows grow to their full size while the closures are held, and the
    // pending tables are a third of the contributions they become, so the
    // contributions are never held beside both.
    std::uint64_t live_contributions = 0;
    std::vector<PendingContributions> pending;
    const bool released = !projection && in.releasable_currents != nullptr;
    if (!projection) {
        // Two passes: the program's currents first, each with its range of
        // nonzero contributions, and then the contributions themselves. In
        // between, a program-only build keeps only the pending tables of the
        // live currents and frees the builder's table (600 bytes a current,
        // its keys already moved into the program), so that the builder's
        // table and the program's contributions, the two largest allocations
        // of a big build, are never held at once.
        // What the program does not take goes first: the pending tables of
        // the currents no closure reaches (so that the entry chunks empty as
        // the program takes the rest), and the reflection proofs and pairing
        // supports that only the construction and the closures read.
        if (in.releasable_currents) {
            for (std::size_t id = 0; id < in.releasable_currents->size(); ++id) {
                RecurrenceCurrent& c = (*in.releasable_currents)[id];
                if (!live_mark[id]) c.contributions.clear();
                c.reflection_proof.reset();
                std::vector<std::uint32_t>().swap(c.pairing_support);
            }
            release_free_heap_pages();
        }
        live_contributions =
            CORVESTA_TRY(add_live_currents(in.currents, in.releasable_currents, live, runtime_of, rows, program));
        if (released) {
            pending.reserve(live.size());
            for (const std::uint32_t builder : live)
                pending.push_back(std::move((*in.releasable_currents)[builder].contributions));
            std::vector<RecurrenceCurrent>().swap(*in.releasable_currents);
            in.currents = {};
        } else {
            program.contributions.reserve(live_contributions);
            CORVESTA_TRY(add_live_contributions(in.currents, nullptr, live, runtime_of, parent_scalars, momentum_of,
                                                rows, program));
        }
    }
    // Phase 8: the three-line traversal certificates.
    ThreeLineIndex three_lines = CORVESTA_TRY(number_three_line_certificates(closures));
    // Phase 9: closure candidate digests, per group in map order.
    ProofContext ctx{parent_scalars, in.color_states, runtime_ids, {}, {}, in.certificates, &three_lines};
    reserve_proof_rows(ctx, projection ? &*projection : nullptr, closures);
    ClosureCandidates candidates = CORVESTA_TRY(digest_closure_candidates(ctx, closures, resolved));
    // Phase 10: target domains.
    const auto target_domain = CORVESTA_TRY(
        build_closure_target_domains(in.strategy, process, program.physical_sector_count, in.visited, in.owners,
                                     in.replay_targets, resolved, closures, candidates.identities));
    // Phase 11: the candidate list; on the projection path the terms of the
    // projected closures, then those of the cancelled groups.
    // Only the colour projection's certificate reads the callers' digests.
    std::vector<Sha256Digest> caller_digests;
    if (projection) {
        caller_digests = candidates.candidates;
        CORVESTA_TRY(list_projected_candidates(ctx, *projection, closures, resolved, candidates));
    }
    const ClosureCandidateDomainCertificate claimed =
        CORVESTA_TRY(closure_candidate_domain_digest(candidates.candidates));
    // The candidate digests are spent: the proof rows below are the peak of a big build.
    std::vector<Sha256Digest>().swap(candidates.candidates);
    std::vector<std::vector<Sha256Digest>>().swap(candidates.identities);
    release_free_heap_pages();
    const bool owned = in.borrowed_closures == nullptr;
    // Phase 12: destinations in (sector, ancestry) order, each with its groups in key order.
    DestinationIds destination_ids = CORVESTA_TRY(add_closure_destinations(
        ctx, closures, projection ? &*projection : nullptr, resolved, runtime_ids, candidates, owned, program));
    // Phase 13: the groups whose factors cancelled.
    CORVESTA_TRY(prove_cancelled_groups(ctx, closures, resolved, destination_ids, candidates, owned));
    // What only the proofs read goes with the closures.
    DestinationIds().swap(destination_ids);
    decltype(candidates.selectors)().swap(candidates.selectors);
    decltype(ctx.parent_digests)().swap(ctx.parent_digests);
    // Closures the finalization owns are spent (a borrowed table stays
    // with its caller): the proof set and the program's validation come last.
    if (owned) {
        ClosureMap().swap(in.closures);
        release_free_heap_pages();
    }
    if (released) {
        program.contributions.reserve(live_contributions);
        CORVESTA_TRY(
            add_live_contributions({}, &pending, live, runtime_of, parent_scalars, momentum_of, rows, program));
        std::vector<PendingContributions>().swap(pending);
    }
    // Phase 14: certificates and the proof set.
    program.proofs = CORVESTA_TRY(make_closure_proof_set(ctx, in.certificates, three_lines, claimed));
    // Phase 15: assembly.
    program.color_states = std::move(in.color_states);
    program.replay_targets = std::move(in.replay_targets);
    program.retained_public_helicity_count = in.retained_public_helicity_count;
    // The proofs were made from their rows just above (Phase 14).
    CORVESTA_TRY(validate_recurrence_program(program, ClosureProofRecheck::BindingOnly));
    if (target_domain) CORVESTA_TRY(attach_closure_target_domain_certificate(program, *target_domain));
    if (projection) {
        std::vector<std::uint8_t> body = CORVESTA_TRY(
            build_color_projection_certificates(*projection, in.currents, program.color_states, caller_digests));
        if (body.empty()) return fail_invalid_argument("recurrence color-projection certificate is empty");
        if (program.strategy != kTopologyReplay)
            return fail_invalid_argument("recurrence color projection is restricted to topology replay");
        program.color_projection_certificate = std::move(body);
    }
    return program;
}

}  // namespace corvesta::recurrence
