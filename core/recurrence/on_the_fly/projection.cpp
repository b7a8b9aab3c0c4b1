/*
 * Folds live currents whose keys agree in everything but the component into classes and rebuilds
 * contributions and closures over class indices. Contributions and closures are first gathered
 * into groups under keys written in classes, while each group keeps the original parent pairs it
 * came from. The groups are then tested for completeness, and only when all of them pass is the
 * new graph built. The input stays untouched; an empty answer means that the projection does not
 * apply, an error that the input is inconsistent or that a count or an allocation failed.
 */
#include "core/recurrence/on_the_fly/projection.hpp"

#include <map>
#include <tuple>
#include <unordered_map>

#include "core/foundations/checked.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"
#include "core/recurrence/on_the_fly/sweep.hpp"

namespace corvesta::on_the_fly {

namespace {

using ParentPair = std::pair<std::uint32_t, std::uint32_t>;

// A current's key but its colour state, read in place; source currents
// never share a class.
struct ClassIdentity {
    // Borrowed from the caller's currents, which must stay in place while the table is in use.
    const RecurrenceKey* key = nullptr;
    // Set only for a source current; its own ID then keeps it apart from every other current.
    std::optional<std::uint32_t> source_id;
};
struct ClassIdentityHash {
    std::size_t operator()(const ClassIdentity& c) const noexcept {
        // Passes 0 in place of the component, so that keys equal but for the component get the
        // same hash, as the equality below requires.
        const std::size_t h = QueryLocalKeyHash::with_component(*c.key, 0);
        return c.source_id ? QueryLocalKeyHash::mix(h, *c.source_id) : h;
    }
};
struct ClassIdentityEqual {
    bool operator()(const ClassIdentity& a, const ClassIdentity& b) const {
        return a.source_id == b.source_id && equal_except_component(*a.key, *b.key);
    }
};

// Everything of a contribution but its parents' IDs, with the classes and the factor.
struct ProjectedContributionKey {
    std::uint32_t transition = 0, witness = 0;
    std::uint32_t left_class = 0, right_class = 0, destination_class = 0;
    // Part of the key, so terms that agree in all else but carry different factors form separate
    // groups.
    ExactComplexRational factor;
    friend auto operator<=>(const ProjectedContributionKey&, const ProjectedContributionKey&) = default;
};
struct ProjectedContributionGroup {
    std::set<std::uint32_t> destinations;
    std::set<ParentPair> pairs;
};

struct ProjectedClosureKey {
    std::uint32_t closure_template_id = 0;
    std::optional<std::uint32_t> flow_tag;
    std::uint32_t left_class = 0, right_class = 0;
    ExactComplexRational factor;
    std::vector<ExactComplexRational> coefficients;
    friend auto operator<=>(const ProjectedClosureKey&, const ProjectedClosureKey&) = default;
};
// A closure's parents' keys, its slot and its contraction, compared in that order.
struct ClosureRepresentative {
    const RecurrenceKey* left = nullptr;
    const RecurrenceKey* right = nullptr;
    std::uint32_t slot = 0, contraction = 0;
    friend bool operator<(const ClosureRepresentative& a, const ClosureRepresentative& b) {
        // Dereferences the keys, so the order depends on their values and not on where they lie in
        // memory.
        return std::tie(*a.left, *a.right, a.slot, a.contraction) < std::tie(*b.left, *b.right, b.slot, b.contraction);
    }
};
struct ProjectedClosureGroup {
    ClosureRepresentative representative;
    std::vector<PairingLineage> owners;
    std::set<ParentPair> pairs;
};

// Pairs are distinct because they sit in a set, so a matching count plus membership of each pair
// in the two classes proves the full product. With left members {3, 5} and right members {7} the
// product is 2, and {(3, 7), (5, 7)} is complete; with (5, 7) missing the count already fails.
Result<bool> is_complete_parent_product(std::uint32_t left_class, std::uint32_t right_class,
                                        const std::set<ParentPair>& pairs,
                                        const std::map<std::uint32_t, std::uint32_t>& class_of,
                                        const std::vector<std::vector<std::uint32_t>>& members) {
    if (left_class >= members.size() || right_class >= members.size())
        return fail(on_the_fly_recurrence_integrity_error("projected parent class is absent"));
    const std::size_t l = members[left_class].size(), r = members[right_class].size();
    const auto product = checked_mul(l, r);
    if (!product) return fail(on_the_fly_recurrence_argument_error("projected parent-product count exceeds usize"));
    if (pairs.size() != *product) return false;
    for (const auto& [a, b] : pairs) {
        const auto ca = class_of.find(a), cb = class_of.find(b);
        if (ca == class_of.end() || ca->second != left_class || cb == class_of.end() || cb->second != right_class)
            return false;
    }
    return true;
}

}  // namespace

Result<std::optional<ProjectedQueryLocalGraph>> project_query_local_recurrence(
    std::span<const QueryLocalCurrent> currents, std::span<const QueryLocalClosure> closures,
    const std::set<std::uint32_t>& live) {
    using Answer = std::optional<ProjectedQueryLocalGraph>;
    try {
        // 1. Classes, in order of first appearance over the live IDs.
        std::unordered_map<ClassIdentity, std::uint32_t, ClassIdentityHash, ClassIdentityEqual> table;
        std::vector<std::vector<std::uint32_t>> members;
        std::map<std::uint32_t, std::uint32_t> class_of;
        // The live IDs ascend, so class numbers and the order of members do not depend on the hash
        // table. With live IDs 2, 4, 7 where 2 and 7 agree, class 0 is {2, 7} and class 1 is {4}.
        for (const std::uint32_t id : live) {
            if (id >= currents.size())
                return fail(on_the_fly_recurrence_integrity_error("live query-local current is absent"));
            const RecurrenceKey& key = currents[id].key;
            CORVESTA_TRY(recurrence::check_recurrence_key(key));
            auto [entry, fresh] =
                table.try_emplace(ClassIdentity{&key, key.non_source == 0 ? std::optional(id) : std::nullopt}, 0);
            if (fresh) {
                // The class was entered as 0 and gets its real number here, before its member list
                // is appended, so that number and list index agree.
                entry->second = CORVESTA_TRY(on_the_fly_checked_u32(members.size(), "query-local projection class"));
                members.emplace_back();
            }
            members[entry->second].push_back(id);
            class_of.emplace(id, entry->second);
        }
        // 2. Nothing to fold.
        bool folds = false;
        for (const auto& m : members) folds = folds || m.size() > 1;
        if (!folds) return Answer();
        // 3. Projected contributions.
        std::map<ProjectedContributionKey, ProjectedContributionGroup> groups;
        for (const auto& [id, klass] : class_of)
            for (const auto& [contribution, factor] : currents[id].contributions) {
                // Terms with a zero factor are dropped before their parents are looked at, so a
                // dead parent matters only for terms that contribute.
                if (!is_nonzero_factor(factor)) continue;
                if (contribution.parents.size() != 2)
                    return fail(on_the_fly_recurrence_integrity_error("projected contribution has a dead parent"));
                const auto l = class_of.find(contribution.parents[0]), r = class_of.find(contribution.parents[1]);
                if (l == class_of.end() || r == class_of.end())
                    return fail(on_the_fly_recurrence_integrity_error("projected contribution has a dead parent"));
                ProjectedContributionGroup& g =
                    groups[{contribution.transition, contribution.witness, l->second, r->second, klass, factor}];
                g.destinations.insert(id);
                // The pairs are shared by all destinations of the group, so a pair may feed only
                // one member. If members 8 and 9 both take (3, 7) with the same transition,
                // witness and factor, the second insert fails and the projection does not apply.
                if (!g.pairs.insert({contribution.parents[0], contribution.parents[1]}).second) return Answer();
            }
        // 4. Every member receives each group, from a complete parent product.
        for (const auto& [key, g] : groups) {
            const auto& m = members[key.destination_class];
            // A member missing here would gain a term it did not have once one current stands for
            // the whole class.
            if (g.destinations.size() != m.size()) return Answer();
            for (const std::uint32_t d : m)
                if (!g.destinations.contains(d)) return Answer();
            if (!CORVESTA_TRY(is_complete_parent_product(key.left_class, key.right_class, g.pairs, class_of, members)))
                return Answer();
        }
        // 5. Projected closures, each with its smallest representative.
        std::map<ProjectedClosureKey, ProjectedClosureGroup> closure_groups;
        for (const QueryLocalClosure& c : closures) {
            const auto l = class_of.find(c.identity.left_input), r = class_of.find(c.identity.right_input);
            if (l == class_of.end() || r == class_of.end())
                return fail(on_the_fly_recurrence_integrity_error("projected closure has a dead parent"));
            // Flow tag, factor and coefficients stay in the key, so closures that differ in one of
            // them are kept apart. Slot and contraction do not, and the group takes them from its
            // representative.
            ProjectedClosureKey key{c.identity.closure_template_id, c.identity.flow_tag, l->second, r->second, c.factor,
                                    c.component_coefficients};
            const ClosureRepresentative representative{&currents[c.identity.left_input].key,
                                                       &currents[c.identity.right_input].key, c.identity.closure_slot,
                                                       c.identity.color_contraction_id};
            auto [entry, fresh] = closure_groups.try_emplace(std::move(key));
            ProjectedClosureGroup& g = entry->second;
            if (fresh) {
                g.representative = representative;
                g.owners = CORVESTA_TRY(clone_pairing_lineage_set(c.lineages));
                g.pairs.insert({c.identity.left_input, c.identity.right_input});
                continue;
            }
            // The same two parents twice in one group would be two terms where the class product
            // counts one.
            if (!g.pairs.insert({c.identity.left_input, c.identity.right_input}).second) return Answer();
            // Taking the smallest makes the choice follow the keys and not the order of the
            // closures. The owners are replaced with those of the new representative and not
            // merged, unlike the lineages of a current in step 7.
            if (representative < g.representative) {
                g.representative = representative;
                g.owners = CORVESTA_TRY(clone_pairing_lineage_set(c.lineages));
            }
        }
        // 6. Every closure group closes a complete product.
        for (const auto& [key, g] : closure_groups)
            if (!CORVESTA_TRY(is_complete_parent_product(key.left_class, key.right_class, g.pairs, class_of, members)))
                return Answer();
        // 7. One current per class, with contributions over classes.
        ProjectedQueryLocalGraph out;
        out.currents.reserve(members.size());
        for (std::uint32_t k = 0; k < members.size(); ++k) {
            // The first member's key, stage and phase; lineages merged over
            // the members, no reflection, contributions over classes below.
            const QueryLocalCurrent& first = currents[members[k].front()];
            QueryLocalCurrent projected;
            projected.key = first.key;
            projected.stage = first.stage;
            projected.crossing_phase = first.crossing_phase;
            for (const std::uint32_t m : members[k])
                CORVESTA_TRY(merge_pairing_lineage_set(projected.pairing_lineages, currents[m].pairing_lineages));
            out.currents.push_back(std::move(projected));
        }
        for (const auto& [key, g] : groups) {
            RecurrenceContributionKey contribution{{key.left_class, key.right_class}, key.transition, key.witness};
            auto& map = out.currents[key.destination_class].contributions;
            // The factor is not part of this key, so two groups that differ only in it collide:
            // with 1/2 and 1/3 the first would be kept and the second lost, hence the error.
            const auto [entry, fresh] = map.try_emplace(std::move(contribution), key.factor);
            if (!fresh)
                return fail(
                    on_the_fly_recurrence_integrity_error("projected contribution key has conflicting exact factors"));
        }
        // 8. Closures over classes.
        for (auto& [key, g] : closure_groups) {
            QueryLocalClosure closure;
            closure.identity = {key.closure_template_id, key.flow_tag,          key.left_class,
                                key.right_class,         g.representative.slot, g.representative.contraction};
            closure.component_coefficients = key.coefficients;
            closure.factor = key.factor;
            closure.lineages = std::move(g.owners);
            out.closures.push_back(std::move(closure));
        }
        return Answer(std::move(out));
    } catch (const std::exception& e) {
        // Turns an exception from the work above, such as a failed allocation, into an error
        // result.
        return fail(query_local_allocation_error("query-local projection", e.what()));
    }
}

}  // namespace corvesta::on_the_fly
