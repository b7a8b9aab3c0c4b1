/*
 * Turns the materialisation of a helicity recurrence into runtime schedules, one shared pointer
 * per physical helicity. Source records first become views with their declared states; the builder
 * then takes each scheduled selector domain, finds its physical helicity, and fills in the source
 * states and root factors. The amplitude routes decide which domain is executed for which, so a
 * replayed helicity ends up sharing the schedule of its primary domain. That last step needs all
 * domain schedules to be built already. A failed check ends the build with an error, and no
 * partial list is returned.
 */
#include "core/engine/helicity_lane/materialization.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace corvesta::helicity_lane {
namespace {

// A domain's source states in runtime form: (leg position, helicity). A
// label of 0 wraps to a position no process has, so it reads as stale.
using LegStates = std::vector<std::pair<std::uint64_t, std::int32_t>>;

// Keeps the order and any repeats, and checks nothing: labels 1 and 2 with helicities -1 and +1
// give (0, -1) and (1, +1). Ranges and repeats are checked later, when the builder fills its
// slots.
LegStates leg_states(const HelicitySelectorDomainManifest& domain) {
    LegStates out;
    out.reserve(domain.source_states.size());
    for (const auto& s : domain.source_states) out.emplace_back(s.external_label - 1, s.helicity);
    return out;
}

// Crosses the declared state at `index` and repacks the result for the schedule. The factor stored
// is the one the crossing returns, not the one passed in.
Result<ScheduleSourceState> crossed(const MaterializationSource& s, std::uint64_t index, std::complex<double> factor) {
    const physics::CrossedSourceState c = CORVESTA_TRY(physics::apply_source_crossing(s.view, index, factor));
    return ScheduleSourceState{c.spin_state, c.helicity, c.chirality, c.factor};
}

// The source's state in a domain whose helicity on the source's leg is `h`:
// its one matching route, else its one declared state of that crossed helicity.
Result<ScheduleSourceState> active_source_state(const MaterializationSource& s, std::uint64_t leg, std::int32_t h,
                                                const HelicityRecurrenceManifest& recurrence, const LegStates& domain) {
    const auto& domains = recurrence.selector_domains;
    const HelicityMaterializedSourceRouteManifest* match = nullptr;
    // The scan does not stop at the first hit, because a second matching route must be reported
    // and not silently ignored.
    for (const auto& route : recurrence.materialization->source_routes) {
        // The domain bound is tested here because the id is used as an index just below. A route
        // with a stale domain id is passed over, not reported.
        if (route.materialized_current_id != s.current_id || route.external_label - 1 != leg || route.helicity != h ||
            route.selector_domain_id >= domains.size())
            continue;
        // A route applies when every leg state of its own domain also occurs in the active one. A
        // route domain {(0, -1)} fits {(0, -1), (1, +1)} and {(0, -1), (1, -1)}, but not {(0, +1),
        // (1, +1)}. An empty route domain fits any.
        bool inside = true;
        for (const auto& pair : leg_states(domains[route.selector_domain_id]))
            inside = inside && std::find(domain.begin(), domain.end(), pair) != domain.end();
        if (!inside) continue;
        // Two matches are an error even if they name the same state and factor.
        if (match != nullptr)
            return fail_artifact(
                fmt::format("active materialized source {} has multiple routes for helicity {}", s.source_id, h));
        match = &route;
    }
    // A route takes precedence over the declared states, since only it carries a replay factor.
    if (match != nullptr)
        return crossed(s, match->declared_state_index, std::complex<double>(match->factor[0], match->factor[1]));
    std::optional<std::uint64_t> found;
    bool several = false;
    for (std::uint64_t k = 0; k < s.declared_states.size(); ++k) {
        physics::CrossedSourceState out;
        if (physics::cross_source_state(s.declared_states[k], s.view.helicity_factor, s.view.chirality_factor,
                                        s.view.spin_state_factor, out))
            continue;  // a state the crossing cannot take is no candidate
        // The comparison uses the helicity after crossing, because `h` comes from the domain and
        // not from the source's own declaration.
        if (out.helicity != h) continue;
        // Must run before `found` is set: the first hit then leaves `several` false and the second
        // makes it true.
        several = several || found.has_value();
        if (!found) found = k;
    }
    if (!found)
        return fail_artifact(fmt::format(
            "active materialized source {} has neither a recurrence route nor a declared state for helicity {}",
            s.source_id, h));
    if (several)
        return fail_artifact(
            fmt::format("generic source {} declares multiple runtime states for helicity {}", s.source_id, h));
    // Without a route there is nothing to rescale, so the crossing starts from a factor of one.
    return crossed(s, *found, std::complex<double>(1.0, 0.0));
}

}  // namespace

// Fills everything except the declared states, which the overload below adds. The wavefunction
// family is carried over by number without a check, so the two enumerations must number their
// families alike.
physics::GenericSourceView generic_source_view(const generic_plan::GenericSourceRecordManifest& source) {
    physics::GenericSourceView view;
    view.source_id = source.source_id;
    view.helicity_factor = source.applied_crossing.helicity_factor;
    view.chirality_factor = source.applied_crossing.chirality_factor;
    view.spin_state_factor = source.applied_crossing.spin_state_factor;
    view.source_helicity = source.source_helicity;
    view.chirality = source.chirality;
    view.particle_id = source.particle_id;
    view.antiparticle_id = source.anti_particle_id;
    view.orientation = source.source_orientation;
    view.wavefunction_family = static_cast<physics::WavefunctionFamily>(source.source_ir.wavefunction_family);
    view.component_dimension = source.source_ir.component_dimension;
    return view;
}

// Clears `states` first, so a reused vector keeps nothing from an earlier source, and fills it
// completely before the view is given it.
physics::GenericSourceView generic_source_view(const generic_plan::GenericSourceRecordManifest& source,
                                               std::vector<physics::GenericSourceState>& states) {
    states.clear();
    states.reserve(source.source_ir.states.size());
    // The order is kept, because routes pick a declared state by its index. The spin state is
    // either one integer or a list of integers, and the variant keeps whichever form it had.
    for (const generic_plan::GenericSourceStateIrManifest& s : source.source_ir.states)
        states.push_back(
            {s.helicity, s.chirality,
             physics::GenericSourceSpinState(
                 static_cast<const std::variant<std::int32_t, std::vector<std::int32_t>>&>(s.spin_state))});
    physics::GenericSourceView view = generic_source_view(source);
    view.states = states;
    return view;
}

// The output has the order of the input records. Each source lives in its own heap object, so its
// address stays the same when the outer vector is moved.
std::vector<std::unique_ptr<MaterializationSource>> materialization_sources(
    std::span<const generic_plan::GenericSourceRecordManifest> sources) {
    std::vector<std::unique_ptr<MaterializationSource>> out;
    out.reserve(sources.size());
    for (const auto& record : sources) {
        auto s = std::make_unique<MaterializationSource>();
        s->source_id = record.source_id;
        s->current_id = record.current_id;
        s->leg_label = record.leg_label;
        s->view = generic_source_view(record, s->declared_states);
        out.push_back(std::move(s));
    }
    return out;
}

// Returns, for each domain, the domain whose schedule it executes. Four domains with routes {0,
// 2}, {0, 3} and {1} give [0, 1, 0, 0]. A domain that no route replays maps to itself.
Result<std::vector<std::uint64_t>> check_helicity_amplitude_route_domains(
    std::uint64_t domain_count, std::span<const HelicityMaterializedAmplitudeRouteManifest> routes) {
    // The count is the length of a domain list already read into memory.
    std::vector<std::uint64_t> primary;
    primary.reserve(domain_count);
    // Starting from the identity makes `primary[r] == r` mean that no other domain has claimed r
    // yet.
    for (std::uint64_t d = 0; d < domain_count; ++d) primary.push_back(d);
    std::set<std::uint64_t> primaries;
    for (const auto& route : routes) {
        if (route.selector_domain_ids.empty())
            return fail_artifact("helicity materialized amplitude route has no selector domains");
        const std::uint64_t p = route.selector_domain_ids.front();
        if (p >= domain_count)
            return fail_integrity(fmt::format("helicity amplitude route references stale primary domain {}", p));
        primaries.insert(p);
        for (std::size_t k = 1; k < route.selector_domain_ids.size(); ++k) {
            const std::uint64_t r = route.selector_domain_ids[k];
            if (r >= domain_count)
                return fail_integrity(fmt::format("helicity amplitude route references stale replay domain {}", r));
            // Repeating the same pair is fine, as several roots may share it. After {0, 2}, a
            // route {1, 2} fails, because domain 2 cannot execute both 0 and 1.
            if (primary[r] != r && primary[r] != p)
                return fail_artifact(fmt::format(
                    "helicity replay domain {} maps to inconsistent execution domains {} and {}", r, primary[r], p));
            primary[r] = p;
        }
    }
    // Can only run after all routes: {0, 1} followed by {2, 0} looks sound until the second route
    // sends domain 0 to 2. Passing this check means one lookup always reaches the executed domain,
    // with no chains to follow.
    for (std::uint64_t p : primaries)
        if (primary[p] != p)
            return fail_artifact(
                fmt::format("helicity selector domain {} is both a primary and replay-only domain", p));
    return primary;
}

// Expects `in.schedules` to hold one entry per selector schedule and each domain at most once. The
// result is indexed like `in.helicities`, and every entry is set on success.
Result<std::vector<std::shared_ptr<const MaterializedHelicitySchedule>>> build_materialized_helicity_schedules(
    const HelicityMaterializationInputs& in) {
    if (in.recurrence == nullptr || !in.recurrence->materialization)
        return fail_internal("helicity materialization was asked without a materialization");
    const HelicityRecurrenceManifest& recurrence = *in.recurrence;
    const HelicityRecurrenceMaterializationManifest& m = *recurrence.materialization;
    // Compares the lengths only; the domain ids are taken from the chunks.
    if (in.schedules.size() != m.selector_schedules.size())
        return fail_internal("helicity selector schedule chunks are not parallel to the schedules");
    const std::uint64_t domain_count = recurrence.selector_domains.size();
    const std::uint64_t physical_count = in.helicities.size();
    // Keyed by domain: the domain count is the document's, the schedules are
    // what the document holds.
    std::map<std::uint64_t, std::shared_ptr<const MaterializedHelicitySchedule>> domain_schedule;
    std::map<std::uint64_t, std::uint64_t> domain_physical;
    for (const SelectorScheduleChunks& chunks : in.schedules) {
        const std::uint64_t d = chunks.selector_domain_id;
        if (d >= domain_count)
            return fail_integrity(fmt::format("helicity schedule references unknown selector domain {}", d));
        const HelicitySelectorDomainManifest& domain = recurrence.selector_domains[d];
        if (!domain.complete) return fail_integrity(fmt::format("helicity schedule domain {} is not complete", d));
        // Has to come before `front()` below, which is undefined on an empty list.
        if (physical_count == 0) return fail_artifact("physics metadata has no helicity axis");
        const std::uint64_t n = in.helicities.front().values.size();
        const LegStates states = leg_states(domain);
        // One slot per leg; the optional tells a leg without a state from one with helicity 0.
        std::vector<std::optional<std::int32_t>> slots(n);
        for (const auto& [leg, h] : states) {
            // Also catches a label of 0, whose wrapped position is far above n, before it can be
            // used as an index.
            if (leg >= n) return fail_integrity("helicity selector domain has a stale external label");
            if (slots[leg]) return fail_integrity("helicity selector domain repeats an external label");
            slots[leg] = h;
        }
        // Puts the helicities in leg order: (2, +1), (0, -1), (1, +1) become [-1, +1, +1].
        std::vector<std::int32_t> values;
        for (const auto& slot : slots) {
            if (!slot) return fail_integrity("helicity selector domain is incomplete");
            values.push_back(*slot);
        }
        // Reorders the values for the search in the physical helicities only; the source states
        // below still use the unpermuted legs.
        if (in.alias_permutation) {
            const auto& perm = *in.alias_permutation;
            std::vector<std::uint64_t> sorted = perm;
            std::sort(sorted.begin(), sorted.end());
            bool complete = perm.size() == n;
            // Sorted, a permutation of n legs reads 0, 1, ..., n-1. Testing `complete` first keeps
            // the loop from reading past a list that is too short.
            for (std::uint64_t i = 0; complete && i < n; ++i) complete = sorted[i] == i;
            if (!complete) return fail_integrity("process alias does not define a complete helicity-label permutation");
            std::vector<std::int32_t> permuted(n);
            // Entry i moves to position perm[i]: with perm [2, 0, 1], the values [-1, +1, 0]
            // become [+1, 0, -1].
            for (std::uint64_t i = 0; i < n; ++i) permuted[perm[i]] = values[i];
            values = std::move(permuted);
        }
        // The first equal entry wins.
        std::optional<std::uint64_t> ph;
        for (std::uint64_t k = 0; k < physical_count && !ph; ++k)
            if (in.helicities[k].values == values) ph = k;
        if (!ph) return fail_artifact(fmt::format("helicity selector domain {} has no physical metadata entry", d));
        // Rejects a second schedule for the same domain, so the later insertion into
        // `domain_schedule` cannot be dropped as a duplicate.
        if (!domain_physical.emplace(d, *ph).second)
            return fail_integrity(fmt::format("helicity selector domain {} has multiple recurrence schedules", d));

        auto schedule = std::make_shared<MaterializedHelicitySchedule>();
        // A structural zero gets no source states.
        if (!chunks.structural_zero) {
            const std::set<std::uint64_t> active(chunks.active_current_ids.begin(), chunks.active_current_ids.end());
            const std::map<std::uint64_t, std::int32_t> helicity_of(states.begin(), states.end());
            for (const auto& s : in.sources) {
                // An inactive source still takes its place, with its default state and a zero
                // factor, so that `source_states` stays parallel to `in.sources`.
                if (!active.contains(s->current_id)) {
                    const physics::GenericSourceState state =
                        CORVESTA_TRY(physics::resolve_generic_source_default_state(s->view));
                    schedule->source_states.push_back(
                        {state.spin_state, state.helicity, state.chirality, std::complex<double>(0.0, 0.0)});
                    continue;
                }
                if (s->leg_label == 0) return fail_integrity("runtime source labels must be one-based");
                const std::uint64_t p = s->leg_label - 1;
                // The domain covers every leg by now, so a failed lookup means that the source's
                // label exceeds the number of legs.
                const auto h = helicity_of.find(p);
                if (h == helicity_of.end())
                    return fail_integrity(fmt::format(
                        "active materialized source {} has no state in its complete helicity domain", s->source_id));
                schedule->source_states.push_back(
                    CORVESTA_TRY(active_source_state(*s, p, h->second, recurrence, states)));
            }
        }
        // Root factors, for structural zeros too: their routes must match
        // their (empty) active roots.
        std::map<std::uint64_t, std::complex<double>> factors;
        // Takes the routes that list this domain anywhere, as primary or as replay.
        for (const auto& route : m.amplitude_routes) {
            if (std::find(route.selector_domain_ids.begin(), route.selector_domain_ids.end(), d) ==
                route.selector_domain_ids.end())
                continue;
            const std::uint64_t r = route.materialized_root_id;
            if (r >= in.root_count) return fail_integrity("helicity amplitude route has a stale materialized root");
            if (!factors.emplace(r, std::complex<double>(route.factor[0], route.factor[1])).second)
                return fail_artifact(
                    fmt::format("materialized amplitude root {} has multiple routes for selector domain {}", r, d));
        }
        // The map yields roots in ascending order, so the active roots must be ascending and
        // without repeats: for roots 1 and 4, {1, 4} matches and {4, 1} does not. The size test
        // comes first because `std::equal` is given no end for the second list.
        const bool matches = factors.size() == chunks.active_root_ids.size() &&
                             std::equal(factors.begin(), factors.end(), chunks.active_root_ids.begin(),
                                        [](const auto& f, std::uint64_t r) { return f.first == r; });
        if (!matches)
            return fail_artifact(
                fmt::format("selector domain {} amplitude routes do not match its active-root closure", d));
        // An empty entry means that the root has no route here, which differs from a route with
        // factor zero. With five roots and routes for 1 and 4, entries 0, 2 and 3 stay empty.
        schedule->root_factors.assign(in.root_count, std::nullopt);
        for (const auto& [r, f] : factors) schedule->root_factors[r] = f;
        schedule->stage_chunks = chunks.stage_chunks;
        schedule->amplitude_chunks = chunks.amplitude_chunks;
        schedule->selector_domain_id = d;
        schedule->representative_helicity = *ph;
        schedule->representative_helicity_ids = {in.helicities[*ph].id};
        schedule->structural_zero = chunks.structural_zero;
        // The pointer is moved from here, so the schedule must be complete by this point.
        domain_schedule.emplace(d, std::move(schedule));
    }
    const std::vector<std::uint64_t> primary =
        CORVESTA_TRY(check_helicity_amplitude_route_domains(domain_count, m.amplitude_routes));
    std::vector<std::shared_ptr<const MaterializedHelicitySchedule>> physical(physical_count);
    for (const auto& [d, ph] : domain_physical) {
        const std::uint64_t q = primary[d];
        const auto executed = domain_schedule.find(q);
        // The primary domain needs a schedule of its own, even if the routes alone are consistent.
        if (executed == domain_schedule.end())
            return fail_integrity(fmt::format("helicity selector domain {} maps to absent execution domain {}", d, q));
        // Two different domains can describe the same physical helicity; the check on repeated
        // domains above does not see that.
        if (physical[ph])
            return fail_integrity(
                fmt::format("physical helicity {} has multiple recurrence schedules", in.helicities[ph].id));
        // Replayed helicities share the primary's object, so its domain id and representative
        // helicity are those of the primary and not of this entry.
        physical[ph] = executed->second;
    }
    // Without any schedules, this fails as soon as there is a physical helicity to cover.
    for (const auto& entry : physical)
        if (!entry) return fail_integrity("helicity recurrence schedules do not cover every physical helicity");
    return physical;
}

}  // namespace corvesta::helicity_lane
