/*
 * Compares the tables stored in a recipe with the physics and the recurrence plan they should
 * agree with. The four public checks only read their arguments, share no state and stop at the
 * first disagreement, so the order of tests inside each decides which refusal a caller sees. Where
 * a stored table should cover a set of the plan, the code rebuilds that set from the plan and
 * demands equality, so both missing and surplus entries are refused. Size and range tests stand
 * before the indexing that depends on them.
 */
#include "core/engine/recurrence_bootstrap/process_ready_checks.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/engine/recurrence_manifest/recurrence_manifest_checks.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"

namespace corvesta::recurrence_bootstrap {

namespace {

// A stored dispatch key, ordered as the plan's keys are: fixed keys first
// by their signed spin state, then union keys by their two values.
using StoredKey = std::tuple<std::uint8_t, std::int64_t, std::uint32_t>;

// Tuples compare from the left, so the leading 0 or 1 separates the two kinds of key. A fixed spin
// state of -1 gives (0, -1, 0), which sorts before (0, 1, 0), and both sort before any union key.
StoredKey stored_key(const RecurrenceReadySourceV1& s) {
    if (s.key_kind == ReadySourceKeyKind::Fixed) return {0, s.fixed_spin_state, 0};
    return {1, s.union_values[0], s.union_values[1]};
}

// The spin-semantics value an entry carries: its crossed spin state as an
// unsigned word.
std::uint32_t spin_value(const RecurrenceReadySourceV1& s) { return static_cast<std::uint32_t>(s.spin_state); }

// Checks each table for shape, then resolves the names against the runtime parameters. Empty
// tables pass.
Status check_mass_tables(const RecurrenceProcessReadyRecipeV1& recipe) {
    const auto& masses = recipe.metadata.particle_mass_values;
    for (std::size_t i = 0; i < masses.size(); ++i) {
        const double m = masses[i].second;
        // Strict order between neighbours also rules out duplicate keys: 5, 6, 6 fails at the
        // third entry. NaN needs the isfinite test, since it is not less than 0.0; a mass of zero
        // is accepted.
        if ((i > 0 && !(masses[i - 1].first < masses[i].first)) || !std::isfinite(m) || m < 0.0)
            return fail_integrity("process-ready recurrence particle mass entries are not canonical");
    }
    const auto& names = recipe.metadata.particle_masses;
    for (std::size_t i = 0; i < names.size(); ++i)
        if ((i > 0 && !(names[i - 1].first < names[i].first)) || names[i].second.empty())
            return fail_integrity("process-ready recurrence particle mass name entries are not canonical");
    for (const auto& [pdg, name] : names) {
        (void)pdg;
        const bool known = std::ranges::any_of(recipe.metadata.runtime_parameters,
                                               [&](const RecurrenceRuntimeParameter& p) { return p.name == name; });
        if (!known) return fail_integrity("process-ready particle mass references an absent runtime parameter");
    }
    return {};
}

}  // namespace

// The accuracy is settled first because the capability check takes it as input and the
// normalization must repeat it.
Status check_process_ready_recipe_metadata(const RecurrenceProcessReadyRecipeV1& recipe,
                                           const physics::ProcessPhysics& physics) {
    const std::string& accuracy = recipe.color_accuracy;
    if (accuracy != "lc" && accuracy != "nlc" && accuracy != "full")
        return fail_compatibility(
            fmt::format("process-ready recurrence has unsupported color accuracy {}", quoted_text(accuracy)));
    const auto& contraction = recipe.metadata.color_contraction;
    // Each link may be absent, and the short-circuit keeps a missing contraction or factorization
    // from being dereferenced; either one simply means false.
    const bool fourier =
        contraction && contraction->factorization && contraction->factorization->kind == "symmetric-group-fourier";
    CORVESTA_TRY(check_recurrence_runtime_capabilities(recipe.required_runtime_capabilities, accuracy, fourier,
                                                       recipe.companion.has_value(), "process-ready recurrence"));
    const std::vector<bool>& initial = recipe.metadata.external_is_initial;
    // A size mismatch makes roles false at once, so the loop never runs and cannot index past the
    // shorter list.
    bool roles = initial.size() == physics.external_particles.size();
    // Only the Initial role corresponds to true; every other role must be stored as false.
    for (std::size_t i = 0; roles && i < initial.size(); ++i)
        roles = initial[i] == (physics.external_particles[i].role == physics::ParticleRole::Initial);
    if (!roles) return fail_integrity("process-ready recurrence external roles disagree with authenticated physics");
    CORVESTA_TRY(check_mass_tables(recipe));
    const RecurrenceNormalization& n = recipe.metadata.normalization;
    // Zero is refused along with negative, infinite and NaN factors.
    const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
    if (n.color_accuracy != accuracy || !positive(n.average_factor) || !positive(n.identical_factor))
        return fail_integrity("process-ready recurrence normalization is inconsistent");
    return {};
}

// Rebuilds from the plan the keys each domain should hold, then compares the stored domains with
// them one by one.
Status check_process_ready_source_domains(const ReadySourceDomains& stored, const DirectRecurrencePlan& plan) {
    const DirectRecurrencePlanParts& p = plan.parts();
    const std::uint32_t count = p.source_templates_or_dispatch_domains;
    // After this test one index is valid for both stored and plan_keys.
    if (stored.size() != count)
        return fail_integrity("process-ready source-domain count disagrees with the recurrence plan");
    // Per domain, the plan's keys with the spin semantics each carries.
    std::vector<std::map<StoredKey, std::uint32_t>> plan_keys(count);
    // The plan may name a key several times in one domain. The first value is kept, and a repeat
    // is accepted only if it carries the same one. The caller must have checked the domain, which
    // is used as an index here.
    const auto insert = [&](std::uint32_t domain, const StoredKey& key, std::uint32_t value) -> Status {
        const auto [at, inserted] = plan_keys[domain].emplace(key, value);
        if (!inserted && at->second != value)
            return fail_integrity("process-ready union source key has inconsistent spin semantics");
        return {};
    };
    // Only this strategy dispatches by union keys; all others use the fixed keys of the source
    // rows.
    if (p.strategy == RecurrenceStrategy::AllFlowUnion) {
        for (const SourceDispatchVariant& v : p.source_dispatch_variants) {
            if (v.domain >= count) return fail_integrity("process-ready union source references an absent domain");
            CORVESTA_TRY(insert(v.domain, StoredKey{1, v.source_row, v.runtime_variant},
                                static_cast<std::uint32_t>(v.crossed_spin_state)));
        }
    } else {
        for (const DirectSourceRow& row : p.sources) {
            if (row.template_id >= count)
                return fail_integrity("process-ready fixed source references an absent domain");
            // Key and value come from the same spin state, so a repeated row cannot conflict here.
            // A state of -1 becomes 4294967295 as a value, the same word spin_value gives for a
            // stored entry.
            CORVESTA_TRY(
                insert(row.template_id, StoredKey{0, row.spin_state, 0}, static_cast<std::uint32_t>(row.spin_state)));
        }
    }
    // The keys of all domains together, needed only for the unused domains below. If two domains
    // share a key, insert keeps the value from the lower-numbered one.
    std::map<StoredKey, std::uint32_t> referenced;
    for (const auto& keys : plan_keys) referenced.insert(keys.begin(), keys.end());

    for (std::size_t d = 0; d < stored.size(); ++d) {
        const std::vector<RecurrenceReadySourceV1>& domain = stored[d];
        const auto& keys = plan_keys[d];
        // A domain no plan source dispatches into is derived empty (its
        // template is declared but unused); the builder stores it so, and
        // an empty domain dispatches nothing.
        if (domain.empty() && keys.empty()) continue;
        // An empty domain that gets this far has plan keys to serve, so it starts as false and is
        // refused.
        bool canonical = !domain.empty();
        for (std::size_t i = 0; canonical && i < domain.size(); ++i) {
            // Strict order makes the stored keys unique, which the cover test below relies on. A
            // missing mass slot is fine; a present one must lie below the plan's number of
            // parameter values.
            canonical = (i == 0 || stored_key(domain[i - 1]) < stored_key(domain[i])) &&
                        (!domain[i].mass_parameter_slot || *domain[i].mass_parameter_slot < p.parameter_values);
        }
        if (!canonical)
            return fail_integrity(fmt::format("process-ready source domain {} is non-canonical or out of bounds", d));
        if (!keys.empty()) {
            // Equal sizes, unique stored keys and every stored key found in the plan together mean
            // the two sets are the same. Size alone would not do: A, A has the size of A, B, but
            // it has already failed the order test.
            bool covers = domain.size() == keys.size();
            for (const RecurrenceReadySourceV1& entry : domain) {
                const auto found = keys.find(stored_key(entry));
                // The found test must come before the dereference. A fixed entry must also state
                // the same spin twice, as its key and as its crossed state; a union entry has no
                // such tie.
                covers = covers && found != keys.end() && found->second == spin_value(entry) &&
                         (entry.key_kind != ReadySourceKeyKind::Fixed || entry.fixed_spin_state == entry.spin_state);
            }
            if (!covers)
                return fail_integrity(
                    fmt::format("process-ready source domain {} does not exactly cover its plan keys", d));
            continue;
        }
        // Here the plan has no keys for the domain, yet entries are stored. One is tolerated, and
        // only if its key and spin value occur in some domain the plan does use.
        if (domain.size() != 1)
            return fail_integrity(fmt::format("process-ready unused source domain {} is not a singleton", d));
        const auto found = referenced.find(stored_key(domain.front()));
        if (found == referenced.end() || found->second != spin_value(domain.front()))
            return fail_integrity(
                fmt::format("process-ready unused source domain {} is not an inert referenced source", d));
    }
    return {};
}

// Checks three parallel lists, the mapping, the flow ids and the color components, against each
// other and then against the sectors the plan can reach.
Status check_process_ready_flow_mapping(const DirectRecurrencePlan& plan, std::span<const std::uint32_t> mapping,
                                        std::span<const std::string> flow_ids,
                                        std::span<const physics::ColorComponent> components) {
    const DirectRecurrencePlanParts& p = plan.parts();
    if (p.strategy == RecurrenceStrategy::ContractedColorUnion) {
        // A contracted plan has no flows to map, so both lists must be empty. The size test guards
        // the call to front().
        if (mapping.empty() && flow_ids.empty() && components.size() == 1 && physics::is_contracted(components.front()))
            return {};
        return fail_integrity("process-ready contracted recurrence has an invalid public color axis");
    }
    const bool topology = p.strategy == RecurrenceStrategy::TopologyReplay;
    // Sets, because several replay targets or amplitude destinations may name the same sector.
    std::set<std::uint32_t> targets;
    if (topology)
        for (const ReplayTarget& t : p.replay_targets) targets.insert(t.public_flow);
    else
        for (const AmplitudeDestination& d : p.amplitude_destinations) targets.insert(d.sector);
    const bool lc_axis =
        std::ranges::none_of(components, [](const physics::ColorComponent& c) { return physics::is_contracted(c); });
    // With all three sizes equal, one index serves all the lists in the loops below.
    if (components.size() != flow_ids.size() || flow_ids.size() != mapping.size() || !lc_axis)
        return fail_integrity("process-ready recurrence flow mapping does not cover the LC physics axis");
    for (std::size_t k = 0; k < flow_ids.size(); ++k)
        if (flow_ids[k] != physics::color_component_id(components[k]))
            return fail_integrity("process-ready recurrence flow IDs disagree with the physics axis");
    std::set<std::uint32_t> used;
    for (const std::uint32_t value : mapping) {
        // Under topology replay each sector may be claimed once; under the other strategies
        // several flows may share one. With targets 0 and 1, the mapping 0, 1, 1 is refused for
        // topology replay and accepted otherwise.
        const bool repeated = topology && used.contains(value);
        if (value >= p.physical_lc_sectors || !targets.contains(value) || repeated)
            return fail_integrity("process-ready recurrence flow mapping references an absent plan sector");
        used.insert(value);
    }
    // Every used value is known to be a target, so a difference can only be a target nobody maps
    // to: the mapping 0, 2 against the targets 0, 1, 2 leaves out 1.
    if (used != targets)
        return fail_integrity("process-ready recurrence flow mapping does not cover the plan destinations");
    return {};
}

// Requires each resolved helicity to point to its own physics row with identical values. The
// mapping is one-to-one but need not reach every row, so physics may list more helicities than the
// plan resolves.
Status check_process_ready_helicity_mapping(const DirectRecurrencePlan& plan, std::span<const std::uint64_t> mapping,
                                            std::span<const physics::Helicity> helicities) {
    const DirectRecurrencePlanParts& p = plan.parts();
    if (mapping.size() != p.resolved_helicities.size())
        return fail_integrity("process-ready helicity mapping has the wrong size");
    std::set<std::uint64_t> seen;
    for (std::size_t i = 0; i < mapping.size(); ++i) {
        const ResolvedHelicity& h = p.resolved_helicities[i];
        const std::uint64_t row = mapping[i];
        // Entry i of the mapping is taken to belong to the helicity with id i, which holds only if
        // ids equal positions.
        if (h.id != i) return fail_integrity("recurrence resolved-helicity IDs are not dense and ordered");
        if (!seen.insert(row).second)
            return fail_integrity("process-ready recurrence helicity mapping repeats a physics row");
        if (row >= helicities.size())
            return fail_integrity("process-ready recurrence helicity mapping is outside the physics axis");
        // A plain sum could wrap, and a huge start would then appear to end inside the table.
        const auto end = checked_add<std::uint64_t>(h.public_value_start, h.public_value_count);
        if (!end) return fail_artifact("public-helicity range overflows");
        // Tested before the comparison because subspan requires a range within the table: start 4
        // and count 4 need at least 8 stored values. The short-circuit below skips subspan when
        // the range does not fit.
        const bool inside = *end <= p.public_helicities.size();
        if (!inside ||
            !std::ranges::equal(
                helicities[row].values,
                std::span<const std::int32_t>(p.public_helicities).subspan(h.public_value_start, h.public_value_count)))
            return fail_integrity("process-ready recurrence helicity mapping disagrees with the direct plan");
    }
    return {};
}

}  // namespace corvesta::recurrence_bootstrap
