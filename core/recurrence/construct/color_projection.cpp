/*
 * Merges live currents that agree in all but colour into classes, and proves that the recurrence
 * can be written in terms of those classes. `project_pending_currents` finds the sectors each
 * current feeds, groups the currents, regroups contributions and closures by parent class, and has
 * `check_rectangular_parent_product` confirm that each group covers every combination of parent
 * members. An empty result means that no useful or valid projection exists, while an error means
 * that the inputs contradict each other. `build_color_projection_certificates` then encodes a
 * successful projection, with a digest for every class, contribution and closure.
 */
#include "core/recurrence/construct/color_projection.hpp"

#include <algorithm>
#include <deque>
#include <limits>

#include "core/foundations/checked.hpp"

namespace corvesta::recurrence {

using namespace construct_detail;

namespace {

// The first value that no longer fits 32 bits, hence the `>=` in the checks against it.
constexpr std::uint64_t kProjectionIdDomain = 0x100000000ull;

// Both parts must vanish; a purely imaginary factor is not zero. Zero terms are skipped at every
// step below, so they neither keep a current alive nor enter a proof.
bool factor_is_zero(const ExactComplexRational& f) { return f.real.numerator == 0 && f.imag.numerator == 0; }

// The class key of a live current: colour-projected key, selector domain,
// and the current's own ID for a source current.
struct ClassKey {
    RecurrenceKey key;
    std::vector<std::uint32_t> domain;
    // Empty for non-source currents, which lets them share a class. A source current carries its
    // own ID here and so always ends up in a class of one.
    std::optional<std::uint32_t> distinguisher;
    friend auto operator<=>(const ClassKey&, const ClassKey&) = default;
};

// The count goes first, so that the end of this list cannot be confused with the start of the next
// field.
void absorb_pairs(SemanticDigestWriter& w, std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs) {
    w.u64(pairs.size());
    for (const auto& [a, b] : pairs) {
        w.u32(a);
        w.u32(b);
    }
}

void absorb_momentum(SemanticDigestWriter& w, std::span<const MomentumTerm> terms) {
    w.u64(terms.size());
    for (const MomentumTerm& t : terms) {
        w.u32(t.source_slot);
        w.i32(t.coefficient);
    }
}

// The order of writes defines the digest, so moving, adding or dropping a field changes every
// digest made here. The key's `color_state` is not written.
Result<Sha256Digest> projected_current_digest(const RecurrenceKey& key, std::span<const std::uint32_t> domain,
                                              std::uint32_t distinguisher) {
    SemanticDigestWriter w("pyvorantel-recurrence-color-projected-current-v1");
    w.digest(key.catalog_block);
    w.u32(key.non_source);
    w.u32(key.current_state);
    w.u32_list(key.support);
    absorb_momentum(w, key.momentum);
    w.u32(key.helicity.strategy);
    w.i32(key.helicity.value);
    // Under this strategy the ancestry is replaced by a zero count, so keys that differ only in
    // ancestry get the same digest.
    if (key.helicity.strategy == kAllFlowUnion) w.u64(0);
    else absorb_pairs(w, key.helicity.ancestry);
    w.u32_list(key.flavour_flow);
    w.u32(key.quantum_flow);
    w.u32_list(key.coupling_orders);
    w.u32(key.binding.kind);
    // Only the binding fields that belong to the kind are written. The kind itself comes first, so
    // two kinds cannot be mistaken for each other.
    if (key.binding.kind == kSourceBindingFixedTemplate) w.u32(key.binding.source_template);
    if (key.binding.kind == kSourceBindingRuntimeDispatch) {
        w.u32(key.binding.dispatch_domain);
        w.u32_list(key.binding.source_template_ids);
        w.u64(key.binding.variants.size());
        for (const RuntimeSourceVariant& v : key.binding.variants) absorb_runtime_source_variant(w, v);
    }
    // A propagator that does not apply is written exactly like a missing one.
    w.u32(key.propagator && key.propagator->applies == 1 ? key.propagator->propagator_template : kAbsentU32);
    w.u32_list(domain);
    w.u32(distinguisher);
    return w.finish();
}

// Covers the grouping key alone. The witness, the quantum flow and the member tuples belong to the
// grouped record and do not affect this digest.
Result<Sha256Digest> projected_contribution_digest(const ProjectedContributionKey& k) {
    SemanticDigestWriter w("pyvorantel-recurrence-color-projected-contribution-v1");
    w.u32(k.destination_class);
    w.u32(k.transition);
    w.u32_list(k.parent_classes);
    w.u32_list(k.parent_states);
    w.u64(k.parent_momenta.size());
    for (const auto& terms : k.parent_momenta) absorb_momentum(w, terms);
    w.u32(k.result_state);
    w.u32(k.field3);
    w.digest(k.value);
    w.u32(k.field2);
    w.factor({k.real, k.imag});
    return w.finish();
}

Result<Sha256Digest> projected_closure_digest(const ProjectedClosureKey& k) {
    SemanticDigestWriter w("pyvorantel-recurrence-color-projected-closure-v1");
    w.u32(k.sector);
    absorb_pairs(w, k.ancestry);
    w.u32(k.closure_template);
    w.u32(k.quantum_flow.value_or(kAbsentU32));
    w.u32_list(k.parent_classes);
    w.factor({k.real, k.imag});
    return w.finish();
}

}  // namespace

// Tells whether `tuples` is the full product of the parent classes. The tuples are distinct, so if
// their number equals the product of the class sizes and each entry lies in the class for its
// place, none can be missing. Classes of 2 and 3 members need 6 tuples; a class of 2 used for both
// parents needs 4, including those that pair a member with itself. Without parents the product is
// 1, met by the single empty tuple.
Result<bool> check_rectangular_parent_product(std::span<const std::uint32_t> parent_classes,
                                              const std::set<std::vector<std::uint32_t>>& tuples,
                                              const std::map<std::uint32_t, std::uint32_t>& current_classes,
                                              const std::vector<std::vector<std::uint32_t>>& class_members) {
    std::uint64_t product = 1;
    for (std::uint32_t c : parent_classes) {
        if (c >= class_members.size())
            return fail_invalid_argument("rectangular proof references an absent projection class");
        const std::uint64_t size = class_members[c].size();
        const auto next = checked_mul(product, size);
        if (!next) return fail_invalid_argument("rectangular parent-product count exceeds usize");
        product = *next;
    }
    // The cheap count test comes first; the walk below is needed only when the counts agree. A
    // mismatch is an ordinary "no", while a tuple of the wrong length is an error.
    if (product != tuples.size()) return false;
    for (const auto& t : tuples) {
        if (t.size() != parent_classes.size())
            return fail_invalid_argument("rectangular proof parent tuple has inconsistent arity");
        for (std::size_t j = 0; j < t.size(); ++j) {
            const auto it = current_classes.find(t[j]);
            if (it == current_classes.end() || it->second != parent_classes[j]) return false;
        }
    }
    return true;
}

// Needs the finished closures, since currents are live only through them. Every `None` below gives
// up the whole projection, never just one class.
Result<std::optional<PendingCurrentProjection>> project_pending_currents(
    std::span<const RecurrenceCurrent> currents, const ClosureMap& closures,
    const std::map<std::uint32_t, std::uint32_t>& quantum_flows) {
    using None = std::optional<PendingCurrentProjection>;
    // Selector domains: the sectors every current feeds, seeded by the
    // closures and carried back through the contributions.
    std::vector<std::set<std::uint32_t>> domains(currents.size());
    // A worklist of currents whose domain has grown. If a closure of sector 4 takes currents 8 and
    // 9, and 8 is built from 2 and 3, then 4 reaches 8 and 9 first, and 2 and 3 when 8 is taken
    // from the queue.
    std::deque<std::uint32_t> queue;
    for (const auto& [key, group] : closures) {
        if (factor_is_zero(group.sum)) continue;
        for (std::uint32_t p : key.parents) {
            if (p >= currents.size()) return fail_invalid_argument("closure references an absent pending current");
            if (domains[p].insert(key.sector).second) queue.push_back(p);
        }
    }
    while (!queue.empty()) {
        const std::uint32_t c = queue.front();
        queue.pop_front();
        if (c >= currents.size()) return fail_invalid_argument("selector-domain queue references an absent current");
        // Copied so that the range being inserted stays independent of the set being changed, even
        // if a current were its own parent.
        const std::set<std::uint32_t> snapshot = domains[c];
        for (const auto& [key, factor] : currents[c].contributions) {
            if (factor_is_zero(factor)) continue;
            for (std::uint32_t p : key.parents) {
                if (p >= currents.size())
                    return fail_invalid_argument("contribution references an absent pending parent");
                const std::size_t before = domains[p].size();
                domains[p].insert(snapshot.begin(), snapshot.end());
                // A parent is queued again only if its domain grew. Domains never shrink and hold
                // only sectors named by closures, so the loop ends.
                if (domains[p].size() != before) queue.push_back(p);
            }
        }
    }
    PendingCurrentProjection out;
    std::map<ClassKey, std::uint32_t> classes;
    for (std::size_t i = 0; i < currents.size(); ++i) {
        // A current that feeds no closure gets no class, and its contributions are not looked at
        // again.
        if (domains[i].empty()) continue;
        if (i >= kProjectionIdDomain) return fail_invalid_argument("pending current ID exceeds u32");
        const auto id = static_cast<std::uint32_t>(i);
        // Comparing domains as well keeps apart currents that agree in the rebuilt key but feed
        // different sectors.
        ClassKey k{currents[i].key.rebuild_with_component(0),
                   {domains[i].begin(), domains[i].end()},
                   currents[i].key.non_source ? std::nullopt : std::optional<std::uint32_t>(id)};
        auto it = classes.find(k);
        if (it == classes.end()) {
            if (out.class_members.size() >= kProjectionIdDomain)
                return fail_invalid_argument("projected current count exceeds u32");
            // The key is moved into the map, so the domain is read back from the map entry below.
            // Class IDs follow first appearance, and `class_members` and `class_selector_domains`
            // must grow together because both are indexed by class ID.
            it = classes.emplace(std::move(k), static_cast<std::uint32_t>(out.class_members.size())).first;
            out.class_members.emplace_back();
            out.class_selector_domains.push_back(it->first.domain);
        }
        // Currents are visited in ascending order, so the members are sorted and the first one is
        // the lowest ID. The certificates use that one as the representative.
        out.class_members[it->second].push_back(id);
        out.current_classes.emplace(id, it->second);
    }
    // If every class has a single member, nothing would be merged.
    if (std::none_of(out.class_members.begin(), out.class_members.end(), [](const auto& m) { return m.size() > 1; }))
        return None();
    for (const auto& [d, cls] : out.current_classes) {
        for (const auto& [key, factor] : currents[d].contributions) {
            if (factor_is_zero(factor)) continue;
            ProjectedContributionKey pk;
            pk.destination_class = cls;
            pk.transition = key.transition;
            for (std::uint32_t p : key.parents) {
                const auto c = out.current_classes.find(p);
                // Cannot fail while the domain pass above holds: a live current hands its domain
                // to every parent of a nonzero contribution. Both loops must therefore skip the
                // same zero factors.
                if (c == out.current_classes.end())
                    return fail_invalid_argument("projected contribution has a dead parent");
                pk.parent_classes.push_back(c->second);
                pk.parent_states.push_back(currents[p].key.current_state);
                pk.parent_momenta.push_back(currents[p].key.momentum);
            }
            pk.result_state = currents[d].key.current_state;
            // The factor is part of the key, so members that contribute with different factors are
            // split. If parent classes {1, 2} and {3} give tuple (1, 3) factor 1 and tuple (2, 3)
            // factor 2, each key holds one tuple where the product asks for two, and the
            // projection is given up.
            pk.real = factor.real;
            pk.imag = factor.imag;
            auto it = out.contributions.find(pk);
            if (it != out.contributions.end()) {
                it->second.destination_members.insert(d);
                // The set cannot record that a tuple occurred twice. If two members of one
                // destination class arise from the same parents with the same transition and
                // factor, the projection is given up rather than lose one of them.
                if (!it->second.member_parent_tuples.emplace(key.parents.begin(), key.parents.end()).second)
                    return None();
                continue;
            }
            ProjectedContribution pc;
            pc.key = pk;
            if (const auto q = quantum_flows.find(key.transition); q != quantum_flows.end()) pc.field1 = q->second;
            // Taken from the first contribution met under this key. It is not part of the key, so
            // later members may carry another witness. Destinations are visited in ascending
            // order, which makes the representative the lowest ID with this contribution.
            pc.witness = key.witness;
            pc.destination_members = {d};
            pc.member_parent_tuples = {std::vector<std::uint32_t>(key.parents.begin(), key.parents.end())};
            pc.representative_destination = d;
            out.contributions.emplace(std::move(pk), std::move(pc));
        }
    }
    // Waits until all contributions are grouped, since a tuple set is complete only then.
    for (const auto& [key, c] : out.contributions)
        if (!CORVESTA_TRY(check_rectangular_parent_product(key.parent_classes, c.member_parent_tuples,
                                                           out.current_classes, out.class_members)))
            return None();
    // Closures go through the same grouping, with the group's summed factor in the key. Sector and
    // ancestry are in the key too, so closures of different sectors are never merged.
    for (const auto& [key, group] : closures) {
        if (factor_is_zero(group.sum)) continue;
        ProjectedClosureKey pk{key.sector, key.ancestry,   key.closure_template, key.quantum_flow,
                               {},         group.sum.real, group.sum.imag};
        for (std::uint32_t p : key.parents) {
            const auto c = out.current_classes.find(p);
            if (c == out.current_classes.end()) return fail_invalid_argument("projected closure has a dead parent");
            pk.parent_classes.push_back(c->second);
        }
        auto it = out.closures.find(pk);
        if (it != out.closures.end()) {
            if (!it->second.member_parent_tuples.emplace(key.parents.begin(), key.parents.end()).second) return None();
            continue;
        }
        // Keeps the first closure key in map order, with its group, as the representative of all
        // closures that share the projected key.
        out.closures.emplace(pk, ProjectedClosure{key, group, pk, {key.parents}});
    }
    for (const auto& [key, c] : out.closures)
        if (!CORVESTA_TRY(check_rectangular_parent_product(key.parent_classes, c.member_parent_tuples,
                                                           out.current_classes, out.class_members)))
            return None();
    return std::optional<PendingCurrentProjection>(std::move(out));
}

// Expects a projection made from these same `currents`, whose class tables run in parallel.
// Records follow class IDs and the order of the ordered maps and sets, so equal projections are
// encoded in the same order.
Result<std::vector<std::uint8_t>> build_color_projection_certificates(const PendingCurrentProjection& projection,
                                                                      std::span<const RecurrenceCurrent> currents,
                                                                      std::span<const LcColorForest> colors,
                                                                      std::span<const Sha256Digest> caller_digests) {
    ColorProjectionBody body;
    body.live_current_count = projection.current_classes.size();
    body.class_count = projection.class_members.size();
    body.contribution_count = projection.contributions.size();
    body.closure_count = projection.closures.size();
    const auto tuples = [](const std::set<std::vector<std::uint32_t>>& set) {
        std::vector<ProjectionParentTuple> out;
        out.reserve(set.size());
        for (const auto& t : set) out.push_back({t});
        return out;
    };
    body.classes.reserve(projection.class_members.size());
    for (std::size_t k = 0; k < projection.class_members.size(); ++k) {
        if (k >= kProjectionIdDomain) return fail_invalid_argument("projection-certificate current ID exceeds u32");
        ProjectionClassRecord& record = body.classes.emplace_back();
        record.id = static_cast<std::uint32_t>(k);
        const auto& members = projection.class_members[k];
        if (members.empty()) return fail_invalid_argument("projection-certificate current class is empty");
        if (members[0] >= currents.size())
            return fail_invalid_argument("projection-certificate current representative is absent");
        const RecurrenceKey& representative = currents[members[0]].key;
        // A source current's class is its own: its ID distinguishes it.
        const std::uint32_t distinguisher = representative.non_source ? kAbsentU32 : members[0];
        // Any member would give the same digest, because members of a class share the rebuilt key
        // and the domain.
        record.semantic_digest = CORVESTA_TRY(projected_current_digest(
            representative.rebuild_with_component(0), projection.class_selector_domains[k], distinguisher));
        record.selector_domain = projection.class_selector_domains[k];
        record.members.reserve(members.size());
        for (std::uint32_t m : members) {
            if (m >= currents.size()) return fail_invalid_argument("projection-certificate current member is absent");
            if (currents[m].key.color_state >= colors.size())
                return fail_invalid_argument("projection-certificate color state is absent");
            // Pairs each member with the digest of its own colour state, the part that the class
            // digest above leaves out.
            record.members.push_back(
                {m, CORVESTA_TRY(dynamic_lc_color_identity_digest(colors[currents[m].key.color_state]))});
        }
    }
    body.contributions.reserve(projection.contributions.size());
    for (const auto& [key, c] : projection.contributions)
        body.contributions.push_back({
            .semantic_digest = CORVESTA_TRY(projected_contribution_digest(key)),
            .destination_class = key.destination_class,
            .representative_destination = c.representative_destination,
            .quantum_flow = c.field1,
            .witness = c.witness,
            .parent_classes = key.parent_classes,
            .destination_members = {c.destination_members.begin(), c.destination_members.end()},
            .member_parent_tuples = tuples(c.member_parent_tuples),
            .factor = {key.real, key.imag},
        });
    body.closures.reserve(projection.closures.size());
    for (const auto& [key, c] : projection.closures)
        body.closures.push_back({
            .semantic_digest = CORVESTA_TRY(projected_closure_digest(key)),
            .sector = key.sector,
            .closure_template = key.closure_template,
            .quantum_flow = key.quantum_flow,
            .parent_classes = key.parent_classes,
            .representative_parents = c.representative_key.parents,
            .member_parent_tuples = tuples(c.member_parent_tuples),
            .factor = {key.real, key.imag},
        });
    body.caller_digests.assign(caller_digests.begin(), caller_digests.end());
    // Sorted so that the order in which the caller lists its digests does not affect the encoded
    // body. Repeated digests are kept.
    std::sort(body.caller_digests.begin(), body.caller_digests.end());
    return encode_color_projection_body(body);
}

}  // namespace corvesta::recurrence
