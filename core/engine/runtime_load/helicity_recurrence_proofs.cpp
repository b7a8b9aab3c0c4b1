/*
 * Checks a helicity recurrence manifest against the runtime plan it belongs to, stopping at the
 * first disagreement. The plan's sources are first decoded into a lookup by current id, then a
 * Checker validates selector domains, current classes, source mappings and amplitude classes. Each
 * stage fills tables that later stages index, so a stage may rely on what an earlier one has
 * bounded or proved unique. Without a materialization, proof ids are runtime ids and the two sides
 * are compared directly. With one, proof and runtime ids are separate spaces, and the comparison
 * goes through the materialization's current map, source routes and amplitude routes.
 */
#include "core/engine/runtime_load/helicity_recurrence_proofs.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/digest.hpp"
#include "core/json/value.hpp"
#include "core/physics/source_state.hpp"

namespace corvesta::runtime_load {
namespace {

namespace hl = helicity_lane;
using Complex = std::complex<double>;
using SpinState = physics::GenericSourceSpinState;

// Both the manifest as a whole and each class proof must name this algorithm.
constexpr std::string_view kProofAlgorithm = "canonical-source-transition-dependency-shape-v1";

// The cast views the manifest type as its plain scalar-or-list variant, the form SpinState is
// built from.
SpinState spin(const generic_plan::GenericSourceSpinStateManifest& s) {
    return SpinState(static_cast<const std::variant<std::int32_t, std::vector<std::int32_t>>&>(s));
}

// A record's own spin state is kept undecoded: a 32-bit signed integer or a
// list of them.
std::optional<std::int32_t> as_i32(const json::Value& v) {
    // An unsigned value needs just the upper bound; 2147483648 is refused instead of being
    // narrowed to a negative number.
    if (const auto* u = v.as_u64())
        return *u <= std::uint64_t{INT32_MAX} ? std::optional(static_cast<std::int32_t>(*u)) : std::nullopt;
    if (const auto* i = v.as_i64())
        return *i >= INT32_MIN && *i <= INT32_MAX ? std::optional(static_cast<std::int32_t>(*i)) : std::nullopt;
    return std::nullopt;
}

// Tries the scalar form before the list form. One element that is not a 32-bit integer rejects the
// whole list, while an empty list decodes to an empty list state.
std::optional<SpinState> decode_spin(const json::Value& v) {
    if (const auto scalar = as_i32(v)) return SpinState(*scalar);
    const auto* list = v.as_array();
    if (list == nullptr) return std::nullopt;
    std::vector<std::int32_t> out;
    for (const json::Value& x : *list) {
        const auto e = as_i32(x);
        if (!e) return std::nullopt;
        out.push_back(*e);
    }
    return SpinState(std::move(out));
}

// Element 0 is the real part and element 1 the imaginary part.
Complex complex_of(const hl::ComplexFactor& f) { return {f[0], f[1]}; }

// Compares bit patterns, not values: 0.0 and -0.0 differ here although == calls them equal. Used
// where a factor must be repeated exactly, in contrast to the tolerance in factor_close.
bool same_bits(Complex a, Complex b) {
    return std::bit_cast<std::uint64_t>(a.real()) == std::bit_cast<std::uint64_t>(b.real()) &&
           std::bit_cast<std::uint64_t>(a.imag()) == std::bit_cast<std::uint64_t>(b.imag());
}

// Exact to the bit, so (1.0, -0.0) is not the identity and neither is a real part one rounding
// step away from 1.
bool is_identity(Complex f) { return same_bits(f, Complex(1.0, 0.0)); }

// The final plan as the proofs compare with it.
using RuntimeSource = HelicityRuntimeSource;
using RuntimeSchema = HelicityRuntimeSchema;

// Requiring strictly increasing ids below `bound` excludes duplicates and stale ids in one pass.
// With bound 5, {1, 3, 4} passes while {1, 1}, {3, 2} and {5} fail. An empty list passes.
Status check_id_list(const std::vector<std::uint64_t>& ids, std::uint64_t bound, std::string_view label) {
    for (std::size_t k = 0; k < ids.size(); ++k)
        if (ids[k] >= bound || (k > 0 && ids[k] <= ids[k - 1]))
            return fail_artifact(fmt::format("{} contain stale, duplicate, or unordered ids", label));
    return {};
}

// The residual ids of one side of the proof DAG (its currents or its
// amplitude roots): ordered ids of the DAG, none a member of a proven
// class, and with the members exactly the DAG's `count` ids. `item` names
// an id ("current", "root"), `classes` the side's classes ("recurrence",
// "amplitude").
template <class Members>
Status check_residual_cover(const std::vector<std::uint64_t>& residual, const Members& members, std::uint64_t count,
                            std::string_view item, std::string_view classes) {
    // Runs first because the count below proves coverage just when the residual ids are distinct
    // and in range.
    CORVESTA_TRY(check_id_list(residual, count, fmt::format("helicity recurrence residual {} ids", item)));
    for (std::uint64_t r : residual)
        if (members.contains(r))
            return fail_artifact(fmt::format("helicity residual {} {} overlaps a proven {} class", item, r, classes));
    // Callers have already bounded the members by `count`, and the two sets are now known to be
    // disjoint, so equal totals mean each id lies on exactly one side. For count 5, members {0, 1,
    // 3} and residual {2, 4} give 3 + 2 = 5.
    if (members.size() + residual.size() != count)
        return fail_artifact(
            fmt::format("helicity {} classes and residual {}s do not cover the proof DAG", classes, item));
    return {};
}

// External labels count from 1, so label 0 is invalid and label `legs` is valid. With 4 legs, {1,
// 4} passes while {0, 1}, {2, 2} and {5} fail. An empty list passes.
Status check_labels(const std::vector<std::uint64_t>& labels, std::uint64_t legs, std::string_view label) {
    for (std::size_t k = 0; k < labels.size(); ++k)
        if (labels[k] == 0 || labels[k] > legs || (k > 0 && labels[k] <= labels[k - 1]))
            return fail_artifact(fmt::format("{} contains invalid, duplicate, or unordered external labels", label));
    return {};
}

// Ties a class to its proof by requiring the class id to be the prefix followed by the proof's
// digest. Transition contract ids must be non-empty strings in strictly ascending order, which
// also excludes repeats; a proof listing none is accepted.
Status check_class_proof(const std::string& class_id, std::string_view prefix,
                         const hl::HelicityRecurrenceProofManifest& p) {
    CORVESTA_TRY(check_lowercase_sha256_digest(p.digest, class_id));
    bool ok = p.status == "proven" && p.algorithm == kProofAlgorithm && class_id == std::string(prefix) + p.digest;
    for (std::size_t k = 0; ok && k < p.transition_contract_ids.size(); ++k)
        ok = !p.transition_contract_ids[k].empty() &&
             (k == 0 || p.transition_contract_ids[k - 1] < p.transition_contract_ids[k]);
    if (!ok) return fail_artifact(fmt::format("helicity recurrence class {} has invalid proof metadata", class_id));
    return {};
}

// Stricter than check_id_list: an empty list fails, and each named domain must be complete. The
// range test has to stay first in the chain because the next operand indexes selector_domains with
// the same id.
Status check_selector_domain_list(const hl::HelicityRecurrenceManifest& m, const std::vector<std::uint64_t>& ids,
                                  std::string_view label) {
    bool ok = !ids.empty();
    for (std::size_t k = 0; ok && k < ids.size(); ++k)
        ok = ids[k] < m.selector_domains.size() && m.selector_domains[ids[k]].complete &&
             (k == 0 || ids[k - 1] < ids[k]);
    if (!ok) return fail_artifact(fmt::format("{} requires distinct ordered complete selector domains", label));
    return {};
}

// A runtime current matches a class: same source flag, and no labels or
// exactly the class's.
bool matches(const RuntimeSchema& rt, std::uint64_t current, const hl::HelicityRecurrenceClassManifest& c) {
    // The index is not tested here. Both callers pass ids that materialization() has bounded by
    // the runtime current count.
    const auto& slot = (*rt.currents)[current];
    return slot.is_source == c.source_class &&
           (slot.external_labels.empty() || slot.external_labels == c.external_labels);
}

// Carries the tables from one stage to the next. An instance is good for one run: the tables are
// only added to, so a second run would find currents already claimed by a class.
struct Checker {
    const hl::HelicityRecurrenceManifest& m;
    const RuntimeSchema& rt;
    // True when the manifest has a materialization. A proof id must then not be used to index rt,
    // and the stages skip their direct runtime comparisons.
    bool materialized;
    std::vector<std::set<std::pair<std::uint64_t, std::int32_t>>> domain_states;  // (label, helicity)
    // Indexed by selector domain id like domain_states, with the labels in ascending order so that
    // they compare directly with a class's external_labels.
    std::vector<std::vector<std::uint64_t>> domain_labels;
    // Sets of selector domain ids: those assigning a state to every leg, those named by an
    // amplitude class member, and those declared structurally zero. The last two end up as
    // disjoint subsets of the first.
    std::set<std::uint64_t> complete, covered, zeros;
    // Keyed by proof current id, giving the member's factor, class index and selector domain. Once
    // current_classes() has passed, an id missing here is residual or out of range.
    HelicityCurrentClassTable current_class;
    // Roots claimed by an amplitude class; together with the residual roots they must make up the
    // whole root range.
    std::set<std::uint64_t> amplitude_members;

    Status run() {
        if (m.kind != "pyvorantel-helicity-recurrence")
            return fail_artifact(fmt::format("unsupported helicity recurrence kind {}", m.kind));
        // A contract version mismatch is reported as a compatibility error that asks for
        // regeneration, whereas the neighbouring mismatches are artifact errors.
        if (m.contract_version != 1)
            return fail_compatibility(fmt::format(
                "unsupported helicity recurrence contract version {}; regenerate the artifact", m.contract_version));
        if (m.proof_algorithm != kProofAlgorithm)
            return fail_artifact(fmt::format("unsupported helicity recurrence proof algorithm {}", m.proof_algorithm));
        // Without a materialization the later stages index the runtime currents and roots with
        // proof ids that were bounded by the manifest's counts, so those counts have to equal the
        // runtime sizes first.
        if (!materialized && (m.current_count != rt.currents->size() || m.amplitude_root_count != rt.roots->size()))
            return fail_artifact("helicity recurrence counts do not match the final runtime schema");
        // The order is fixed by the tables: current_classes() reads domain_labels, mappings()
        // reads current_class and domain_states, amplitude_side() reads complete and
        // domain_states, and materialization() needs the finished current_class, complete and
        // zeros.
        CORVESTA_TRY(domains());
        CORVESTA_TRY(current_classes());
        CORVESTA_TRY(mappings());
        CORVESTA_TRY(amplitude_side());
        if (materialized) CORVESTA_TRY(materialization());
        return {};
    }

    // Validates the selector domains and builds the tables indexed by their ids. A domain assigns
    // helicities to some or all external legs.
    Status domains() {
        std::set<std::vector<std::pair<std::uint64_t, std::int32_t>>> seen;
        for (std::uint64_t i = 0; i < m.selector_domains.size(); ++i) {
            const auto& d = m.selector_domains[i];
            // An id equal to its position lets the rest of the checks use a domain id directly as
            // a vector index.
            if (d.id != i)
                return fail_artifact(
                    fmt::format("helicity selector domain ids must be contiguous; expected {}, got {}", i, d.id));
            std::vector<std::uint64_t> labels;
            std::vector<std::pair<std::uint64_t, std::int32_t>> states;
            for (const auto& s : d.source_states) {
                labels.push_back(s.external_label);
                states.emplace_back(s.external_label, s.helicity);
            }
            CORVESTA_TRY(check_labels(labels, rt.legs, fmt::format("helicity selector domain {}", d.id)));
            // The labels are already distinct and within 1..legs, so having as many labels as legs
            // means that each leg is assigned. With 4 legs, {1, 2, 3, 4} must be flagged complete
            // and {1, 3} must not; a wrong flag fails either way.
            if (d.complete != (labels.size() == rt.legs))
                return fail_artifact(
                    fmt::format("helicity selector domain {} has inconsistent complete coverage", d.id));
            // The states are in ascending label order, so two domains with the same assignment
            // yield equal vectors and the second insertion fails.
            if (!seen.insert(states).second)
                return fail_artifact("helicity selector domains repeat a source-state assignment");
            if (d.complete) complete.insert(i);
            domain_states.emplace_back(states.begin(), states.end());
            domain_labels.push_back(std::move(labels));
        }
        return {};
    }

    // Builds current_class from the recurrence classes and proves that classes and residual ids
    // split the proof currents without overlap.
    Status current_classes() {
        std::set<std::string> ids;
        for (std::uint64_t k = 0; k < m.recurrence_classes.size(); ++k) {
            const auto& c = m.recurrence_classes[k];
            CORVESTA_TRY(check_class_proof(c.class_id, "helicity-current-sha256:", c.proof));
            if (!ids.insert(c.class_id).second) return fail_artifact("helicity recurrence class ids must be unique");
            if (c.members.empty())
                return fail_artifact(fmt::format("helicity recurrence class {} has no members", c.class_id));
            CORVESTA_TRY(
                check_labels(c.external_labels, rt.legs, fmt::format("helicity recurrence class {}", c.class_id)));
            // A source current belongs to one external leg, which mappings() then pairs with one
            // helicity state.
            if (c.source_class && c.external_labels.size() != 1)
                return fail_artifact(fmt::format(
                    "helicity source recurrence class {} must cover exactly one external label", c.class_id));
            bool representative = false;
            for (const auto& member : c.members) {
                const std::uint64_t id = member.current_id, d = member.selector_domain_id;
                const Complex f = complex_of(member.factor);
                CORVESTA_TRY(check_recurrence_factor(f, fmt::format("helicity recurrence current {}", id)));
                // This test and the next must precede the lookups below, which index domain_labels
                // and the runtime currents without bounds checks.
                if (id >= m.current_count)
                    return fail_artifact(
                        fmt::format("helicity recurrence class {} references stale current id {}", c.class_id, id));
                if (d >= m.selector_domains.size())
                    return fail_artifact(
                        fmt::format("helicity recurrence current {} references unknown selector domain {}", id, d));
                // The member's domain must assign exactly the legs the class spans: a class over
                // {1, 2} refuses a domain over {1} as well as one over {1, 2, 3}.
                bool matches = domain_labels[d] == c.external_labels;
                // Here a proof id is also a runtime id, so the runtime current itself can be
                // compared. Empty runtime labels count as unspecified and match any class.
                if (!materialized && matches) {
                    const auto& current = (*rt.currents)[id];
                    matches = current.is_source == c.source_class &&
                              (current.external_labels.empty() || current.external_labels == c.external_labels);
                }
                if (!matches)
                    return fail_artifact(
                        fmt::format("helicity recurrence current {} does not match class {}", id, c.class_id));
                // The insertion fails for an id seen before, whether it is repeated inside this
                // class or was claimed by an earlier one.
                if (!current_class.emplace(id, HelicityClassMember{f, k, d}).second)
                    return fail_artifact(fmt::format("helicity recurrence current {} belongs to multiple classes", id));
                // Member factors are taken relative to the representative, so its own factor must
                // be exactly 1. The quotient source routes later multiply by this factor.
                if (id == c.representative_current_id) {
                    if (!is_identity(f))
                        return fail_artifact(fmt::format(
                            "helicity recurrence representative current {} must carry the identity factor", id));
                    representative = true;
                }
            }
            // Membership also bounds the representative id, which has no range test of its own,
            // and check_helicity_proof_current_map later indexes the current map with it.
            if (!representative)
                return fail_artifact(
                    fmt::format("helicity recurrence representative current {} is not a member of class {}",
                                c.representative_current_id, c.class_id));
        }
        CORVESTA_TRY(
            check_residual_cover(m.residual_current_ids, current_class, m.current_count, "current", "recurrence"));
        // A residual current cannot have a source mapping, because mappings() accepts just class
        // members, so a runtime source left residual would have no state assigned to it.
        if (!materialized)
            for (std::uint64_t r : m.residual_current_ids)
                if ((*rt.currents)[r].is_source)
                    return fail_artifact("helicity recurrence leaves a final runtime source current residual");
        return {};
    }

    // Proves that the members of source classes and the source-state mappings correspond one to
    // one, and that each mapping repeats what the class tables say about its current.
    Status mappings() {
        std::set<std::uint64_t> proven_sources, mapped;
        for (const auto& c : m.recurrence_classes)
            if (c.source_class)
                for (const auto& member : c.members) proven_sources.insert(member.current_id);
        for (const auto& s : m.source_state_mappings) {
            const std::uint64_t id = s.current_id;
            const std::string label = fmt::format("helicity source mapping for current {}", id);
            const Complex f = complex_of(s.factor);
            CORVESTA_TRY(check_recurrence_factor(f, label));
            CORVESTA_TRY(check_lowercase_sha256_digest(s.source_contract_digest, label));
            if (!mapped.insert(id).second)
                return fail_artifact(fmt::format("helicity source current {} has multiple state mappings", id));
            const auto member = current_class.find(id);
            // A residual or out-of-range current has no table entry, and the class lookup below
            // would have nothing to dereference.
            if (member == current_class.end())
                return fail_artifact(
                    fmt::format("helicity source mapping references residual or stale current {}", id));
            if (s.selector_domain_id >= m.selector_domains.size())
                return fail_artifact(
                    fmt::format("helicity source mapping current {} references unknown selector domain {}", id,
                                s.selector_domain_id));
            const auto& c = m.recurrence_classes[member->second.class_index];
            // The mapping restates facts held by the class table, so they must agree exactly, the
            // factor to the bit. Its leg and helicity must also be one of the pairs its selector
            // domain assigns.
            const bool consistent = c.source_class && s.recurrence_class_id == c.class_id &&
                                    s.selector_domain_id == member->second.domain &&
                                    s.representative_current_id == c.representative_current_id &&
                                    same_bits(f, member->second.factor) &&
                                    domain_states[s.selector_domain_id].contains({s.external_label, s.helicity});
            if (!consistent)
                return fail_artifact(fmt::format(
                    "helicity source mapping current {} is inconsistent with its recurrence class, selector domain, or SourceIR",
                    id));
            // With a materialization this current id may not exist in the runtime plan;
            // check_materialized_source_routes() compares the mapped states with the runtime
            // sources instead.
            if (materialized) continue;
            const auto source = rt.sources.find(id);
            if (source == rt.sources.end())
                return fail_artifact(fmt::format("helicity source mapping current {} is not a runtime source", id));
            const RuntimeSource& r = source->second;
            // A stale index is caught here because declared_states is indexed unchecked right
            // after.
            if (s.declared_state_index >= r.declared_states.size())
                return fail_artifact(fmt::format("helicity source mapping current {} has stale declared state index {}",
                                                 id, s.declared_state_index));
            const auto& declared = r.declared_states[s.declared_state_index];
            const SpinState state = spin(s.spin_state);
            // The mapping must equal both the state the source is filled with and the declared
            // state at its index, so the index has to select the state in use. If the declared
            // helicities are {+1, -1} and the source runs at -1, index 0 fails, and index 1 passes
            // when chirality and spin state agree too.
            if (s.external_label != r.leg_label || s.helicity != r.helicity || s.chirality != r.chirality ||
                state != r.spin_state || s.helicity != declared.helicity || s.chirality != declared.chirality ||
                state != declared.spin_state)
                return fail_artifact(
                    fmt::format("helicity source mapping current {} is inconsistent with its SourceIR", id));
        }
        // Every mapped current has been shown to belong to a source class, so a difference here
        // means that some source-class member has no mapping.
        if (mapped != proven_sources)
            return fail_artifact("helicity source-state mappings do not exactly cover proven source-class currents");
        return {};
    }

    // The class pass fills covered and amplitude_members, and the residual pass checks against
    // both and fills zeros; the anchor and cover checks need the finished sets. Anchors are
    // skipped with a materialization, whose amplitude routes must name the nonzero domains
    // themselves.
    Status amplitude_side() {
        CORVESTA_TRY(amplitude_classes());
        CORVESTA_TRY(residual_roots_and_zero_domains());
        if (!materialized) CORVESTA_TRY(replay_anchors());
        CORVESTA_TRY(domain_cover());
        return proof_counts();
    }

    // Each amplitude class: its proof, its members' roots, factors and
    // selector domains, and (unmaterialized) each root's weight and currents.
    Status amplitude_classes() {
        std::set<std::string> ids;
        // Residual currents have no proven class, so a root claimed as proven may not read one.
        std::set<std::uint64_t> residual(m.residual_current_ids.begin(), m.residual_current_ids.end());
        for (const auto& c : m.amplitude_classes) {
            CORVESTA_TRY(check_class_proof(c.class_id, "helicity-amplitude-sha256:", c.proof));
            if (!ids.insert(c.class_id).second)
                return fail_artifact("helicity amplitude recurrence class ids must be unique");
            if (c.members.empty())
                return fail_artifact(fmt::format("helicity amplitude class {} has no members", c.class_id));
            bool representative = false;
            for (const auto& member : c.members) {
                const std::uint64_t r = member.root_id;
                const std::string label = fmt::format("helicity amplitude root {}", r);
                CORVESTA_TRY(check_recurrence_factor(complex_of(member.factor), label));
                // Together with the uniqueness test below, this bound is what lets
                // check_residual_cover() prove coverage by counting.
                if (r >= m.amplitude_root_count)
                    return fail_artifact(
                        fmt::format("helicity amplitude class {} references stale root id {}", c.class_id, r));
                if (!amplitude_members.insert(r).second)
                    return fail_artifact(fmt::format("helicity amplitude root {} belongs to multiple classes", r));
                CORVESTA_TRY(check_selector_domain_list(m, member.selector_domain_ids, label));
                covered.insert(member.selector_domain_ids.begin(), member.selector_domain_ids.end());
                if (!materialized) {
                    const auto& root = (*rt.roots)[r];
                    const double w = root.helicity_weight;
                    // A root's weight counts the selector domains it stands for: a member listing
                    // 2 domains needs weight 2 within 1e-12. The finiteness test is needed because
                    // a NaN difference compares false with the tolerance and would pass.
                    if (!std::isfinite(w) ||
                        std::abs(w - static_cast<double>(member.selector_domain_ids.size())) > 1e-12)
                        return fail_artifact(fmt::format(
                            "helicity amplitude root {} selector coverage disagrees with its final runtime helicity weight",
                            r));
                    if (residual.contains(root.left_current_id) || residual.contains(root.right_current_id))
                        return fail_artifact(
                            fmt::format("proven helicity amplitude root {} depends on a residual current", r));
                }
                // Unlike a current representative, an amplitude representative need not have the
                // identity factor here; it just has to be a member.
                representative = representative || r == c.representative_root_id;
            }
            if (!representative)
                return fail_artifact(
                    fmt::format("helicity amplitude representative root {} is not a member of class {}",
                                c.representative_root_id, c.class_id));
        }
        return {};
    }

    Status residual_roots_and_zero_domains() {
        // Needs amplitude_members complete, so it cannot move ahead of amplitude_classes().
        CORVESTA_TRY(
            check_residual_cover(m.residual_root_ids, amplitude_members, m.amplitude_root_count, "root", "amplitude"));
        CORVESTA_TRY(check_id_list(m.structural_zero_selector_domain_ids, m.selector_domains.size(),
                                   "structural-zero helicity selector domain ids"));
        for (std::uint64_t d : m.structural_zero_selector_domain_ids) {
            // A zero claim on a domain that an amplitude class also covers would be contradictory,
            // and a partial domain does not fix a helicity for each leg.
            if (!complete.contains(d) || covered.contains(d))
                return fail_artifact(
                    "structural-zero helicity domains must be complete and disjoint from amplitude coverage");
            zeros.insert(d);
        }
        return {};
    }

    // Every complete domain not proven zero is directly executable from the
    // source-state anchors or covered by a certified replay group.
    Status replay_anchors() const {
        // The (leg, helicity) pairs for which a source mapping exists.
        std::set<std::pair<std::uint64_t, std::int32_t>> anchors;
        for (const auto& s : m.source_state_mappings) anchors.emplace(s.external_label, s.helicity);
        // A domain is direct when each of its pairs is an anchor. With anchors (1, +1), (2, -1)
        // and (2, +1), the domain {1: +1, 2: -1} is direct, and {1: -1, 2: +1} is not because (1,
        // -1) is missing.
        const auto direct = [&](std::uint64_t d) {
            for (const auto& s : domain_states[d])
                if (!anchors.contains(s)) return false;
            return true;
        };
        std::set<std::uint64_t> replay_covered;
        for (const auto& c : m.amplitude_classes)
            for (const auto& member : c.members) {
                // One direct domain is enough to carry the other domains of the same member: if a
                // member lists {0, 3} and just 0 is direct, both count as replay-covered. The
                // front() in the error is valid because empty lists were refused in
                // amplitude_classes().
                bool any = false;
                for (std::uint64_t d : member.selector_domain_ids) any = any || direct(d);
                if (!any)
                    return fail_artifact(
                        fmt::format("helicity selector domain {} has no directly executable source-state anchor "
                                    "in its certified amplitude replay group",
                                    member.selector_domain_ids.front()));
                replay_covered.insert(member.selector_domain_ids.begin(), member.selector_domain_ids.end());
            }
        for (std::uint64_t d : complete)
            if (!zeros.contains(d) && !direct(d) && !replay_covered.contains(d))
                return fail_artifact(fmt::format(
                    "helicity selector domain {} is neither directly executable nor covered by a certified amplitude replay group",
                    d));
        return {};
    }

    // Both sets hold complete domains alone by now, so inequality means that a complete domain is
    // neither covered by an amplitude class nor declared zero. Residual roots add nothing to this
    // cover.
    Status domain_cover() const {
        std::set<std::uint64_t> served = covered;
        served.insert(zeros.begin(), zeros.end());
        if (served != complete)
            return fail_artifact(
                "helicity amplitude and structural-zero domains do not cover every complete selector domain");
        return {};
    }

    // Recomputes the summary counts from the validated contents and requires the stored ones to
    // equal them.
    Status proof_counts() const {
        // A class counts as optimized from two members up, since a single member shares nothing.
        // Class sizes 1, 2 and 3 give 2 optimized classes and, for currents, 5 optimized members.
        const auto optimized = [](const auto& classes) {
            std::uint64_t n = 0;
            for (const auto& c : classes) n += c.members.size() >= 2;
            return n;
        };
        std::uint64_t optimized_members = 0;
        for (const auto& c : m.recurrence_classes)
            if (c.members.size() >= 2) optimized_members += c.members.size();
        // The values are matched to fields by position, so this order must follow the struct's
        // declaration; the entries are plain counts, and a swap would not stand out.
        const hl::HelicityRecurrenceProofCountsManifest counts{m.recurrence_classes.size(),
                                                               optimized(m.recurrence_classes),
                                                               optimized_members,
                                                               m.residual_current_ids.size(),
                                                               m.amplitude_classes.size(),
                                                               optimized(m.amplitude_classes),
                                                               m.residual_root_ids.size(),
                                                               m.source_state_mappings.size(),
                                                               complete.size(),
                                                               m.structural_zero_selector_domain_ids.size()};
        if (!(counts == m.proof_counts))
            return fail_artifact("helicity recurrence proof counts do not match validated manifest contents");
        return {};
    }

    // Requires m.materialization to be set, which run() ensures by testing `materialized` first.
    // The counts and the map are bounded before the context is passed on, because the functions it
    // calls index with them unchecked.
    Status materialization() const {
        const hl::HelicityRecurrenceMaterializationManifest& mat = *m.materialization;
        if (mat.kind != "pyvorantel-helicity-recurrence-materialization")
            return fail_artifact(fmt::format("unsupported helicity recurrence materialization kind {}", mat.kind));
        if (mat.contract_version != 1)
            return fail_compatibility(fmt::format(
                "unsupported helicity recurrence materialization contract version {}; regenerate the artifact",
                mat.contract_version));
        // Two id spaces are pinned here: the proof side to the manifest's own counts, and just
        // below, the materialized side to the runtime schema.
        if (mat.proof_current_count != m.current_count || mat.proof_root_count != m.amplitude_root_count)
            return fail_artifact("helicity materialization proof counts do not match the recurrence proof DAG");
        if (mat.materialized_current_count != rt.currents->size() || mat.materialized_root_count != rt.roots->size())
            return fail_artifact("helicity materialization counts do not match the final runtime schema");
        // One entry per proof current makes every proof id that passed current_classes() a valid
        // index into the map.
        if (mat.proof_to_materialized_current.size() != mat.proof_current_count)
            return fail_artifact("helicity proof-to-materialized current map has a stale id or incorrect length");
        // Bounding the targets makes them valid indexes into the runtime currents, whose size was
        // matched above.
        for (std::uint64_t target : mat.proof_to_materialized_current)
            if (target >= mat.materialized_current_count)
                return fail_artifact("helicity proof-to-materialized current map has a stale id or incorrect length");
        // Filled by position: complete and zeros have the same type, so exchanging them would
        // still compile.
        const HelicityProofContext context{m, rt, current_class, complete, zeros};
        // The result holds runtime ids of residual currents, not proof ids. The amplitude check
        // uses it to refuse proven roots that read such a current. Any strategy other than
        // Quotient is checked as a retained graph.
        const std::set<std::uint64_t> residual =
            CORVESTA_TRY(mat.strategy == hl::HelicityMaterializationStrategy::Quotient
                             ? check_helicity_proof_current_map(context, mat)
                             : check_retained_helicity_currents(context, mat));
        CORVESTA_TRY(check_materialized_source_routes(context, mat));
        return check_materialized_amplitude_routes(context, mat, residual);
    }
};

}  // namespace

// In a quotient, the members of a class collapse onto one runtime current and each residual
// current keeps one of its own. With classes {0, 1} and {2, 3} and residual 4, the map [0, 0, 1,
// 1, 2] passes and the result is {2}. The map's length and targets must have been bounded
// beforehand, as materialization() does.
Result<std::set<std::uint64_t>> check_helicity_proof_current_map(
    const HelicityProofContext& context, const hl::HelicityRecurrenceMaterializationManifest& mat) {
    const auto& m = context.manifest;
    const auto& rt = context.runtime;
    const auto& map = mat.proof_to_materialized_current;
    const std::uint64_t count = rt.currents->size();
    std::vector<bool> used(count, false);
    std::set<std::uint64_t> residual;
    for (const auto& c : m.recurrence_classes) {
        // The representative's target is the reference that the other members must share.
        const std::uint64_t target = map[c.representative_current_id];
        for (const auto& member : c.members)
            if (map[member.current_id] != target)
                return fail_artifact(
                    fmt::format("helicity recurrence class {} is split across materialized currents", c.class_id));
        // Two classes on one runtime current would merge values that no proof relates.
        if (used[target])
            return fail_artifact(
                fmt::format("helicity materialized current {} is shared by distinct proof classes", target));
        used[target] = true;
        if (!matches(rt, target, c))
            return fail_artifact(
                fmt::format("helicity materialized current {} does not match proof class {}", target, c.class_id));
    }
    for (std::uint64_t r : m.residual_current_ids) {
        const std::uint64_t target = map[r];
        // Catches a target taken by a class as well as one already taken by another residual
        // current.
        if (used[target])
            return fail_artifact(
                fmt::format("helicity residual proof current {} overlaps another materialized current", r));
        // Source routes are built from mappings, and those exist for class members alone, so a
        // source reached this way would have no route.
        if ((*rt.currents)[target].is_source)
            return fail_artifact(
                fmt::format("helicity residual proof current {} materializes as an unrouted source", r));
        used[target] = true;
        residual.insert(target);
    }
    // Classes and residuals have marked their targets; an unmarked current would be computed at
    // run time without any proof current behind it.
    for (bool u : used)
        if (!u) return fail_artifact("helicity proof-to-materialized current map does not cover every final current");
    return residual;
}

// A retained graph keeps each proof current and root, so proof ids and runtime ids coincide and
// the returned residual set equals the manifest's residual ids.
Result<std::set<std::uint64_t>> check_retained_helicity_currents(
    const HelicityProofContext& context, const hl::HelicityRecurrenceMaterializationManifest& mat) {
    const auto& m = context.manifest;
    const auto& rt = context.runtime;
    const auto& map = mat.proof_to_materialized_current;
    const std::uint64_t count = rt.currents->size();
    std::vector<bool> used(count, false);
    std::set<std::uint64_t> residual;
    if (mat.materialized_current_count != m.current_count || mat.materialized_root_count != m.amplitude_root_count)
        return fail_artifact("retained helicity materialization must preserve every proof current and root");
    // An identity map is what allows the loops below to use proof ids directly on the runtime
    // currents.
    for (std::uint64_t i = 0; i < map.size(); ++i)
        if (map[i] != i) return fail_artifact("retained helicity materialization requires an identity current map");
    for (const auto& c : m.recurrence_classes)
        for (const auto& member : c.members) {
            const std::uint64_t id = member.current_id;
            // Compares each member with its own runtime current, whereas a quotient compares one
            // target per class.
            if (used[id] || !matches(rt, id, c))
                return fail_artifact(
                    fmt::format("retained helicity current {} does not match proof class {}", id, c.class_id));
            used[id] = true;
        }
    for (std::uint64_t r : m.residual_current_ids) {
        if (used[r])
            return fail_artifact(
                fmt::format("retained helicity residual current {} overlaps another proof current", r));
        if ((*rt.currents)[r].is_source)
            return fail_artifact(fmt::format("retained helicity residual current {} is an unrouted source", r));
        used[r] = true;
        residual.insert(r);
    }
    for (bool u : used)
        if (!u) return fail_artifact("retained helicity materialization does not cover every proof current");
    return residual;
}

// Checks that each proof source mapping is carried to a runtime source holding the same state, and
// that no runtime source is left without a route.
Status check_materialized_source_routes(const HelicityProofContext& context,
                                        const hl::HelicityRecurrenceMaterializationManifest& mat) {
    const auto& m = context.manifest;
    const auto& rt = context.runtime;
    const auto& current_class = context.current_class;
    const auto& routes = mat.source_routes;
    // Routes and mappings are paired by position below, so equal lengths are needed both for
    // coverage and for valid indexing.
    if (routes.size() != m.source_state_mappings.size())
        return fail_artifact("helicity materialized source routes do not cover every proof source mapping");
    std::set<std::uint64_t> targets;
    // Several proof currents may share one runtime source, so the target id alone cannot reveal a
    // repeat; the selector domain and the state are part of the key.
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int32_t, std::int32_t, std::uint64_t>> states;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const auto& route = routes[i];
        const auto& mapping = m.source_state_mappings[i];
        const std::uint64_t c = mapping.current_id, target = route.materialized_current_id;
        const Complex f = complex_of(route.factor);
        CORVESTA_TRY(
            check_recurrence_factor(f, fmt::format("helicity materialized source route for proof current {}", c)));
        const auto member = current_class.find(c);
        if (member == current_class.end())
            return fail_artifact(fmt::format("helicity materialized source route references unproven current {}", c));
        const auto& cls = m.recurrence_classes[member->second.class_index];
        const auto representative = current_class.find(cls.representative_current_id);
        if (representative == current_class.end() || representative->second.class_index != member->second.class_index)
            return fail_artifact(fmt::format("helicity source class {} has no representative factor", cls.class_id));
        // A retained graph keeps each source as its own current, so its route may not rescale. In
        // a quotient, the route factor times the representative's factor must give the mapping's
        // factor: with a representative of 1 and a mapping factor of -1, the route needs -1 within
        // the tolerance of factor_close.
        const bool accepted = mat.strategy == hl::HelicityMaterializationStrategy::RetainedProofGraph
                                  ? is_identity(f)
                                  : factor_close(f, representative->second.factor, complex_of(mapping.factor));
        // The target must be the one the current map gives for this proof current; otherwise the
        // route would fill a different current from the one its class was matched to.
        if (target != mat.proof_to_materialized_current[c] || route.external_label != mapping.external_label ||
            route.helicity != mapping.helicity || route.chirality != mapping.chirality ||
            spin(route.spin_state) != spin(mapping.spin_state) ||
            route.declared_state_index != mapping.declared_state_index ||
            route.selector_domain_id != mapping.selector_domain_id || !accepted)
            return fail_artifact(
                fmt::format("helicity materialized source route for proof current {} is inconsistent", c));
        const auto source = rt.sources.find(target);
        if (source == rt.sources.end())
            return fail_artifact(
                fmt::format("helicity materialized source route targets non-source current {}", target));
        const RuntimeSource& r = source->second;
        if (route.declared_state_index >= r.declared_states.size())
            return fail_artifact(
                fmt::format("helicity materialized source route for current {} has stale declared state index {}",
                            target, route.declared_state_index));
        const auto& declared = r.declared_states[route.declared_state_index];
        // The route is compared with the declared state at its index, not with the helicity the
        // source itself is filled with, because one merged source can serve routes with different
        // states.
        if (r.leg_label != route.external_label || declared.helicity != route.helicity ||
            declared.chirality != route.chirality || declared.spin_state != spin(route.spin_state))
            return fail_artifact(
                fmt::format("helicity materialized source route for current {} disagrees with SourceIR", target));
        if (!states
                 .emplace(target, route.selector_domain_id, route.external_label, route.helicity, route.chirality,
                          route.declared_state_index)
                 .second)
            return fail_artifact("helicity materialized source routes contain a duplicate physical state");
        targets.insert(target);
    }
    std::set<std::uint64_t> runtime_sources;
    for (const auto& [id, s] : rt.sources) runtime_sources.insert(id);
    // Each target was found among the runtime sources, so a difference means that a runtime source
    // has no route.
    if (targets != runtime_sources)
        return fail_artifact("helicity materialized source routes do not cover every final runtime source");
    return {};
}

namespace {

// A final runtime root reads known currents, writes an output no other
// root writes, and has a finite helicity weight.
bool root_is_consistent(const HelicityProofContext& context, std::uint64_t i, std::set<std::uint64_t>& outputs) {
    const auto& roots = *context.runtime.roots;
    const std::uint64_t currents = context.runtime.currents->size();
    const auto& root = roots[i];
    // The call records the root's output in `outputs`, so it must run once per root with a set
    // shared over the pass. As the indexes are distinct and below the root count, a full pass
    // proves that they form a permutation: 2, 0, 1 passes for three roots, while 0, 0, 1 fails at
    // the second.
    return root.left_current_id < currents && root.right_current_id < currents && root.output_index < roots.size() &&
           outputs.insert(root.output_index).second && std::isfinite(root.helicity_weight);
}

// A quotient's routes: one a proof class member, each at its class's
// representative factor, then one identity route a residual root.
Status check_quotient_amplitude_routes(const HelicityProofContext& context,
                                       const hl::HelicityRecurrenceMaterializationManifest& mat,
                                       const std::set<std::uint64_t>& residual,
                                       const std::set<std::uint64_t>& nonzero) {
    const auto& m = context.manifest;
    const auto& routes = mat.amplitude_routes;
    std::uint64_t expected = 0;
    for (const auto& c : m.amplitude_classes) expected += c.members.size();
    // The sum is compared with the route count below, so an overflow is reported instead of
    // wrapping to a small number that might match.
    const auto route_count = checked_add<std::uint64_t>(expected, m.residual_root_ids.size());
    if (!route_count) return fail_artifact("helicity materialized route count overflows usize");
    expected = *route_count;
    // One runtime root per class or residual root, but one route per class member or residual
    // root. Classes of 3 and 2 members plus 1 residual root need 3 runtime roots and 6 routes.
    if (mat.materialized_root_count != m.amplitude_classes.size() + m.residual_root_ids.size() ||
        routes.size() != expected)
        return fail_artifact("helicity materialized amplitude routes do not match proof class and residual coverage");
    const auto& roots = *context.runtime.roots;
    std::set<std::uint64_t> outputs;
    // A quotient root must weigh 1, unlike an unmaterialized root, whose weight is its number of
    // domains; here the domains are listed on the routes.
    for (std::uint64_t i = 0; i < roots.size(); ++i)
        if (!root_is_consistent(context, i, outputs) || std::abs(roots[i].helicity_weight - 1.0) > 1e-12)
            return fail_artifact(fmt::format(
                "helicity materialized amplitude root {} is inconsistent with the final runtime schema", i));
    std::set<std::uint64_t> named;
    // Runs through the routes across both loops: class members in manifest order first, then the
    // residual roots. The size test above keeps it in range.
    std::uint64_t k = 0;
    for (std::uint64_t d = 0; d < m.amplitude_classes.size(); ++d) {
        const auto& c = m.amplitude_classes[d];
        // The representative's factor can differ from 1 on the amplitude side, so it has to be
        // looked up before the route factors can be compared.
        std::optional<Complex> representative;
        for (const auto& member : c.members)
            if (member.root_id == c.representative_root_id) representative = complex_of(member.factor);
        if (!representative)
            return fail_artifact(fmt::format("helicity amplitude class {} has no representative factor", c.class_id));
        // Class d owns runtime root d, as the routes below also require, so its inputs can be
        // checked once per class. The residual ids are runtime ids, matching those stored on the
        // root.
        if (!residual.empty() &&
            (residual.contains(roots[d].left_current_id) || residual.contains(roots[d].right_current_id)))
            return fail_artifact(
                fmt::format("proven helicity materialized amplitude root {} depends on a residual current", d));
        for (const auto& member : c.members) {
            const auto& route = routes[k];
            const std::string label = fmt::format("helicity materialized amplitude route {}", k);
            CORVESTA_TRY(check_recurrence_factor(complex_of(route.factor), label));
            CORVESTA_TRY(check_selector_domain_list(m, route.selector_domain_ids, label));
            // The route factor times the representative's factor must reproduce the member's
            // factor: with a representative of 2 and a member of -1, the route must carry -0.5.
            if (route.materialized_root_id != d || route.selector_domain_ids != member.selector_domain_ids ||
                route.residual || !factor_close(complex_of(route.factor), *representative, complex_of(member.factor)))
                return fail_artifact(
                    fmt::format("helicity materialized amplitude route {} disagrees with its proof member", k));
            named.insert(route.selector_domain_ids.begin(), route.selector_domain_ids.end());
            ++k;
        }
    }
    for (std::uint64_t j = 0; j < m.residual_root_ids.size(); ++j, ++k) {
        const auto& route = routes[k];
        CORVESTA_TRY(check_selector_domain_list(m, route.selector_domain_ids,
                                                fmt::format("helicity residual materialized amplitude route {}", k)));
        // Residual roots are numbered after the classes, so with 2 classes the first residual root
        // is runtime root 2. Its route is unscaled and serves exactly one domain.
        if (route.materialized_root_id != m.amplitude_classes.size() + j || route.selector_domain_ids.size() != 1 ||
            !route.residual || !is_identity(complex_of(route.factor)))
            return fail_artifact(fmt::format("helicity residual materialized amplitude route {} is inconsistent", k));
        named.insert(route.selector_domain_ids.begin(), route.selector_domain_ids.end());
    }
    // Equality works both ways: a nonzero domain left out fails, and so does a route that names a
    // structurally zero domain.
    if (named != nonzero)
        return fail_artifact(
            "helicity materialized amplitude routes do not cover exactly the nonzero complete selector domains");
    return {};
}

// A retained proof graph's routes: one a proof root, at the inverse square
// root of its helicity weight.
Status check_retained_amplitude_routes(const HelicityProofContext& context,
                                       const hl::HelicityRecurrenceMaterializationManifest& mat,
                                       const std::set<std::uint64_t>& residual,
                                       const std::set<std::uint64_t>& nonzero) {
    const auto& m = context.manifest;
    const auto& routes = mat.amplitude_routes;
    const auto& roots = *context.runtime.roots;
    if (mat.materialized_root_count != m.amplitude_root_count || routes.size() != m.amplitude_root_count)
        return fail_artifact("retained helicity amplitude routes must cover every proof root");
    // What the proof expects of one root. A residual root has no domain list in the manifest, so
    // `domains` stays empty for it and is not compared.
    struct Assignment {
        std::vector<std::uint64_t> domains;
        bool residual = false;
    };
    std::map<std::uint64_t, Assignment> assigned;
    for (const auto& c : m.amplitude_classes)
        for (const auto& member : c.members)
            if (!assigned.emplace(member.root_id, Assignment{member.selector_domain_ids, false}).second)
                return fail_artifact(
                    fmt::format("retained helicity amplitude root {} is covered more than once", member.root_id));
    for (std::uint64_t r : m.residual_root_ids)
        if (!assigned.emplace(r, Assignment{{}, true}).second)
            return fail_artifact(fmt::format("retained helicity residual root {} overlaps another proof root", r));
    // The root ids were bounded by amplitude_root_count earlier, so this many distinct keys are
    // exactly 0 to count - 1, and assigned.at(i) below cannot throw.
    if (assigned.size() != m.amplitude_root_count)
        return fail_artifact("retained helicity amplitude routes do not cover the proof root space");
    std::set<std::uint64_t> outputs, named;
    // Route i belongs to root i. Indexing roots with i is valid because materialization() matched
    // the materialized root count to the runtime roots.
    for (std::uint64_t i = 0; i < routes.size(); ++i) {
        const double w = roots[i].helicity_weight;
        // A weight of zero or below must be refused before the division and square root below.
        if (!root_is_consistent(context, i, outputs) || !(w > 0.0))
            return fail_artifact(
                fmt::format("retained helicity amplitude root {} is inconsistent with the final runtime schema", i));
        const auto& route = routes[i];
        const Assignment& a = assigned.at(i);
        CORVESTA_TRY(check_selector_domain_list(m, route.selector_domain_ids,
                                                fmt::format("retained helicity amplitude route {}", i)));
        // A root of weight 4 needs the factor 0.5, and one of weight 1 needs 1.
        const double real = 1.0 / std::sqrt(w);
        if (route.materialized_root_id != i || route.residual != a.residual ||
            (!a.residual && route.selector_domain_ids != a.domains) ||
            std::bit_cast<std::uint64_t>(route.factor[0]) != std::bit_cast<std::uint64_t>(real) ||
            std::bit_cast<std::uint64_t>(route.factor[1]) != std::bit_cast<std::uint64_t>(0.0))
            return fail_artifact(fmt::format("retained helicity amplitude route {} disagrees with its proof root", i));
        // Residual roots may read residual currents; a proven one may not, since its proof would
        // then rest on a current without a class.
        if (!a.residual && !residual.empty() &&
            (residual.contains(roots[i].left_current_id) || residual.contains(roots[i].right_current_id)))
            return fail_artifact(
                fmt::format("proven retained helicity amplitude root {} depends on a residual current", i));
        named.insert(route.selector_domain_ids.begin(), route.selector_domain_ids.end());
    }
    // Residual routes count towards this cover too, through the domains they name themselves.
    if (named != nonzero)
        return fail_artifact(
            "retained helicity amplitude routes do not cover exactly the nonzero complete selector domains");
    return {};
}

}  // namespace

// Works out the domains the routes must name, complete minus structurally zero, and leaves the
// rest to the strategy's own check. With complete {0, 1, 2, 5} and zeros {2}, the routes must name
// exactly {0, 1, 5}.
Status check_materialized_amplitude_routes(const HelicityProofContext& context,
                                           const hl::HelicityRecurrenceMaterializationManifest& mat,
                                           const std::set<std::uint64_t>& residual) {
    std::set<std::uint64_t> nonzero;
    for (std::uint64_t d : context.complete)
        if (!context.structural_zeros.contains(d)) nonzero.insert(d);
    if (mat.strategy == hl::HelicityMaterializationStrategy::Quotient)
        return check_quotient_amplitude_routes(context, mat, residual, nonzero);
    return check_retained_amplitude_routes(context, mat, residual, nonzero);
}

Status check_lowercase_sha256_digest(std::string_view text, std::string_view label) {
    if (!is_lower_hex_sha256(text)) return fail_artifact(fmt::format("{} requires a lowercase SHA-256 digest", label));
    return {};
}

// Accepts a finite factor with at least one non-zero part, so (0, 1) passes. A -0.0 part counts as
// zero. A zero representative factor could not be scaled to any non-zero member, which the factor
// products rely on.
Status check_recurrence_factor(Complex f, std::string_view label) {
    if (!std::isfinite(f.real()) || !std::isfinite(f.imag()) || (f.real() == 0.0 && f.imag() == 0.0))
        return fail_artifact(fmt::format("{} has an invalid recurrence factor", label));
    return {};
}

// Tests whether a * b equals e, with real and imaginary parts judged separately. The tolerance is
// relative for parts above 1 in size and absolute below: an expected 4 allows about 5.7e-14, an
// expected 0.5 about 1.4e-14. A NaN in the product makes the comparison false, so it is refused.
bool factor_close(Complex a, Complex b, Complex e) {
    constexpr double tolerance = 1.4210854715202004e-14;  // 2^-46
    const Complex p = a * b;
    return std::abs(p.real() - e.real()) <= std::max(std::abs(e.real()), 1.0) * tolerance &&
           std::abs(p.imag() - e.imag()) <= std::max(std::abs(e.imag()), 1.0) * tolerance;
}

// Entry point: decodes the plan's sources into a RuntimeSchema, then runs the Checker if the plan
// has a recurrence manifest.
Status cross_helicity_recurrence_sources(const manifest_records::ExecutionManifest& manifest) {
    const auto& plan = manifest.runtime_schema;
    RuntimeSchema rt;
    // Currents and roots are borrowed from the manifest, not copied, so the manifest must stay
    // alive and unchanged during the checks.
    rt.currents = &plan.current_storage.current_slots;
    rt.roots = &plan.amplitude_stage.roots;
    rt.legs = plan.external_particles.size();
    for (const auto& s : plan.source_fill.sources) {
        RuntimeSource r;
        const auto& crossing = s.applied_crossing;
        for (const auto& state : s.source_ir.states) {
            physics::CrossedSourceState out;
            const physics::GenericSourceState declared{state.helicity, state.chirality, spin(state.spin_state)};
            // Declared states are stored after crossing, so the later comparisons with a mapping's
            // helicity, chirality and spin state use crossed values. A returned reason means that
            // the state could not be crossed.
            if (const auto reason = physics::cross_source_state(
                    declared, crossing.helicity_factor, crossing.chirality_factor, crossing.spin_state_factor, out))
                return fail_artifact(fmt::format(
                    "helicity recurrence source current {} has an invalid declared state: {}", s.current_id, *reason));
            r.declared_states.push_back(std::move(out));
        }
        // The source's own spin state arrives as raw JSON, unlike the typed declared states, and
        // has to be decoded before the two can be compared.
        const auto decoded = decode_spin(s.spin_state);
        if (!decoded)
            return fail_artifact(
                fmt::format("helicity recurrence source current {} has an invalid spin state", s.current_id));
        r.spin_state = *decoded;
        r.leg_label = s.leg_label;
        r.helicity = s.source_helicity;
        r.chirality = s.chirality;
        // The map is keyed by current id; a second source for the same current would otherwise be
        // dropped silently by emplace.
        if (!rt.sources.emplace(s.current_id, std::move(r)).second)
            return fail_artifact(
                fmt::format("helicity recurrence runtime schema repeats source current {}", s.current_id));
    }
    // Comes after the loop, so invalid or repeated sources are reported even for a plan without a
    // recurrence manifest.
    if (!plan.helicity_recurrence) return {};
    // The first three members are inputs; the tables start empty and are filled by run().
    Checker checker{*plan.helicity_recurrence,
                    rt,
                    plan.helicity_recurrence->materialization.has_value(),
                    {},
                    {},
                    {},
                    {},
                    {},
                    {},
                    {}};
    return checker.run();
}

}  // namespace corvesta::runtime_load
