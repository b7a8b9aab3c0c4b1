// The per-helicity schedules of a materialised helicity recurrence, built
// from small manifests: replay domains share their primary's schedule, a
// source takes its route's state or its one declared state of the domain's
// helicity (inactive: the default state with factor 0), the refusals in
// their order, and the route-domain table of replay routes.
#include <gtest/gtest.h>

#include <complex>
#include <string>
#include <vector>

#include "core/engine/helicity_lane/materialization.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::helicity_lane {
namespace {

namespace gp = generic_plan;

// Makes a computed helicity that is its own representative with coefficient 1. The values are
// given per leg, leg 1 first. The representative id is copied from h.id and not from the
// parameter, which has already been moved from by then.
physics::Helicity helicity(std::string id, std::uint64_t index, std::vector<std::int32_t> values) {
    physics::Helicity h;
    h.id = std::move(id);
    h.index = index;
    h.values = std::move(values);
    h.computed = true;
    h.representative_id = h.id;
    h.coefficient = 1.0;
    return h;
}

// Each pair is an external leg label, counted from one, and the helicity of that leg. Completeness
// is only a flag here: it is stored as given and not worked out from the states.
HelicitySelectorDomainManifest domain(std::uint64_t id, std::vector<std::pair<std::uint64_t, std::int32_t>> states,
                                      bool complete = true) {
    HelicitySelectorDomainManifest d{id, complete, {}};
    for (auto [label, h] : states) d.source_states.push_back({label, h});
    return d;
}

// The first domain in the list is the route's primary and the later ones replay it, so the order
// matters. The route's factor is 1.
HelicityMaterializedAmplitudeRouteManifest route(std::uint64_t root, std::vector<std::uint64_t> domains) {
    return {root, std::move(domains), {1.0, 0.0}, false};
}

// Two legs, one source on each (currents 0 and 1) declaring both
// helicities, a route for leg 1 at -1 with factor i; two roots.
struct Fixture {
    HelicityRecurrenceManifest recurrence;
    std::vector<SelectorScheduleChunks> chunks;
    std::vector<gp::GenericSourceRecordManifest> records;
    std::vector<physics::Helicity> helicities;
    std::optional<std::vector<std::uint64_t>> alias;

    Fixture() {
        // Domain 0 is (-1, -1) and domain 1 is (+1, -1), which match physical helicities 0 and 1.
        // Domain 2 is flagged incomplete and has no schedule until a refusal case points one at
        // it.
        recurrence.selector_domains = {domain(0, {{1, -1}, {2, -1}}), domain(1, {{1, 1}, {2, -1}}),
                                       domain(2, {{1, -1}}, false)};
        HelicityRecurrenceMaterializationManifest m;
        // Root 0 belongs to domain 0 and root 1 to domain 1. The schedules and chunks below must
        // name the same roots, because a mismatch between routes and active roots is refused.
        m.amplitude_routes = {route(0, {0}), route(1, {1})};
        m.source_routes = {{0, 1, -1, 0, {}, 0, 2, {0.0, 1.0}}};
        m.selector_schedules = {{0, {0, 1}, {0}, false}, {1, {0, 1}, {1}, false}};
        recurrence.materialization = m;
        chunks = {{0, {0, 1}, {0}, false, {{0}}, {0}}, {1, {0, 1}, {1}, false, {{0}}, {1}}};
        // Leg 1 becomes source 11 on current 0 and leg 2 source 12 on current 1; the refusal
        // messages further down quote these source ids. The default helicity of both is -1.
        for (std::uint64_t leg : {1, 2}) {
            gp::GenericSourceRecordManifest r;
            r.source_id = 10 + leg;
            r.current_id = leg - 1;
            r.leg_label = leg;
            r.source_helicity = -1;
            r.applied_crossing.helicity_factor = 1;
            r.applied_crossing.chirality_factor = 1;
            r.applied_crossing.spin_state_factor = 1;
            // The order fixes the indices: state 0 has helicity -1 and state 1 has +1. Refusal
            // cases that erase or copy the first state rely on this.
            for (std::int32_t h : {-1, 1}) {
                gp::GenericSourceStateIrManifest state;
                state.helicity = h;
                // The cast reaches the variant beneath spin_state, so the assignment picks its
                // single-integer alternative and not the vector one.
                static_cast<std::variant<std::int32_t, std::vector<std::int32_t>>&>(state.spin_state) = h;
                r.source_ir.states.push_back(state);
            }
            records.push_back(r);
        }
        // All four sign combinations are listed, but the fixture's domains serve only the first
        // two. A build without further domains therefore ends in the coverage refusal.
        helicities = {helicity("hmm", 0, {-1, -1}), helicity("hpm", 1, {1, -1}), helicity("hmp", 2, {-1, 1}),
                      helicity("hpp", 3, {1, 1})};
    }

    // Sources are derived from the records on each call, so edits made to the fixture beforehand
    // take effect. The inputs hold a pointer to the recurrence, which has to stay in place during
    // the build. On success the result has one schedule pointer per physical helicity, in helicity
    // order.
    Result<std::vector<std::shared_ptr<const MaterializedHelicitySchedule>>> build() {
        const auto sources = materialization_sources(records);
        HelicityMaterializationInputs in;
        in.recurrence = &recurrence;
        in.schedules = chunks;
        in.sources = sources;
        // Valid root ids are 0 and 1; the stale-root case uses 2, the first id outside the range.
        in.root_count = 2;
        in.helicities = helicities;
        in.alias_permutation = alias;
        return build_materialized_helicity_schedules(in);
    }
};

// The two helicities the fixture lacks, served as replays of domain 0 and 1
// by two more complete domains.
void cover_every_helicity(Fixture& f) {
    // Domain 3 is (-1, +1), physical helicity 2, and domain 4 is (+1, +1), physical helicity 3.
    // With them all four helicities are covered.
    f.recurrence.selector_domains.push_back(domain(3, {{1, -1}, {2, 1}}));
    f.recurrence.selector_domains.push_back(domain(4, {{1, 1}, {2, 1}}));
    auto& m = *f.recurrence.materialization;
    // Domain 3 comes second in root 0's list and so replays domain 0; domain 4 replays domain 1 in
    // the same way. The schedules and chunks added below name the same root as their primary's.
    m.amplitude_routes = {route(0, {0, 3}), route(1, {1, 4})};
    m.selector_schedules.push_back({3, {0, 1}, {0}, false});
    m.selector_schedules.push_back({4, {0, 1}, {1}, false});
    f.chunks.push_back({3, {0, 1}, {0}, false, {{0}}, {0}});
    f.chunks.push_back({4, {0, 1}, {1}, false, {{0}}, {1}});
}

TEST(HelicityMaterialization, ReplayDomainsShareTheirPrimarysScheduleAndSourcesTakeTheirStates) {
    Fixture f;
    cover_every_helicity(f);
    const auto schedules = f.build();
    ASSERT_TRUE(schedules) << schedules.error().message;
    ASSERT_EQ(schedules->size(), 4u);
    // -1 +1 (index 2) replays domain 0, +1 +1 (index 3) domain 1.
    EXPECT_EQ((*schedules)[2], (*schedules)[0]);
    // These compare shared pointers, so equality means one shared schedule object and not two with
    // equal contents.
    EXPECT_EQ((*schedules)[3], (*schedules)[1]);
    EXPECT_NE((*schedules)[0], (*schedules)[1]);
    const MaterializedHelicitySchedule& s0 = *(*schedules)[0];
    EXPECT_EQ(s0.representative_helicity, 0u);
    EXPECT_EQ(s0.representative_helicity_ids, std::set<std::string>{"hmm"});
    // Leg 1 at -1 through its route (factor i), leg 2 by its one declared state.
    ASSERT_EQ(s0.source_states.size(), 2u);
    EXPECT_EQ(s0.source_states[0].factor, std::complex<double>(0.0, 1.0));
    EXPECT_EQ(s0.source_states[0].helicity, -1);
    EXPECT_EQ(s0.source_states[1].factor, std::complex<double>(1.0, 0.0));
    // Leg 1 at +1: no route of that helicity, the declared state at index 1.
    const MaterializedHelicitySchedule& s1 = *(*schedules)[1];
    EXPECT_EQ(s1.source_states[0].helicity, 1);
    EXPECT_EQ(s1.source_states[0].factor, std::complex<double>(1.0, 0.0));
    // Domain 1 is routed to root 1 alone. The other root holds no factor at all, which is distinct
    // from a factor of zero.
    EXPECT_EQ(s1.root_factors[1], std::complex<double>(1.0, 0.0));
    EXPECT_FALSE(s1.root_factors[0].has_value());
}

TEST(HelicityMaterialization, AnInactiveSourceTakesItsDefaultStateWithFactorZero) {
    Fixture f;
    cover_every_helicity(f);
    // Current 0 carries the source on leg 1, so this makes source 11 inactive in domain 0 and
    // leaves source 12 active.
    f.chunks[0].active_current_ids = {1};
    const auto schedules = f.build();
    ASSERT_TRUE(schedules) << schedules.error().message;
    // With the source active, its route would give the factor i here. The helicity alone could not
    // show the difference, since the default state is also -1.
    EXPECT_EQ((*schedules)[0]->source_states[0].factor, std::complex<double>(0.0, 0.0));
    EXPECT_EQ((*schedules)[0]->source_states[0].helicity, -1);
}

TEST(HelicityMaterialization, AnAliasPermutationLooksTheDomainUpInAliasLegOrder) {
    Fixture f;
    cover_every_helicity(f);
    // The permutation swaps the two legs. Domain 0 is unchanged by it, domain 3 (-1, +1) now
    // matches helicity 1, and domain 4 is unchanged, so coverage is still complete.
    f.alias = std::vector<std::uint64_t>{1, 0};
    const auto schedules = f.build();
    ASSERT_TRUE(schedules) << schedules.error().message;
    // Domain 1 (+1 -1) is helicity -1 +1 (index 2) in the alias's order.
    EXPECT_EQ((*schedules)[2]->selector_domain_id, 1u);
    EXPECT_EQ((*schedules)[2]->representative_helicity, 2u);
}

// Each edit breaks one thing in a fresh fixture that does not cover helicities 2 and 3. An edited
// case must still give its own message, which shows that those checks come before the coverage
// check. The last row edits nothing and reaches the coverage refusal itself.
TEST(HelicityMaterialization, RefusalsInOrder) {
    struct Case {
        const char* name;
        void (*edit)(Fixture&);
        CorvestaErrorKind kind;
        const char* message;
    };
    using K = CorvestaErrorKind;
    const Case cases[] = {
        {"unknown domain", [](Fixture& f) { f.chunks[0].selector_domain_id = 9; }, K::Integrity,
         "helicity schedule references unknown selector domain 9"},
        {"incomplete domain", [](Fixture& f) { f.chunks[0].selector_domain_id = 2; }, K::Integrity,
         "helicity schedule domain 2 is not complete"},
        {"no helicity axis", [](Fixture& f) { f.helicities.clear(); }, K::Artifact,
         "physics metadata has no helicity axis"},
        {"stale label", [](Fixture& f) { f.recurrence.selector_domains[0].source_states[1].external_label = 3; },
         K::Integrity, "helicity selector domain has a stale external label"},
        {"repeated label", [](Fixture& f) { f.recurrence.selector_domains[0].source_states[1].external_label = 1; },
         K::Integrity, "helicity selector domain repeats an external label"},
        {"incomplete values", [](Fixture& f) { f.recurrence.selector_domains[0].source_states.pop_back(); },
         K::Integrity, "helicity selector domain is incomplete"},
        {"alias", [](Fixture& f) { f.alias = std::vector<std::uint64_t>{0, 0}; }, K::Integrity,
         "process alias does not define a complete helicity-label permutation"},
        {"no physical helicity", [](Fixture& f) { f.helicities.erase(f.helicities.begin()); }, K::Artifact,
         "helicity selector domain 0 has no physical metadata entry"},
        {"two schedules", [](Fixture& f) { f.chunks[1].selector_domain_id = 0; }, K::Integrity,
         "helicity selector domain 0 has multiple recurrence schedules"},
        {"zero label", [](Fixture& f) { f.records[0].leg_label = 0; }, K::Integrity,
         "runtime source labels must be one-based"},
        {"leg outside the domain", [](Fixture& f) { f.records[1].leg_label = 3; }, K::Integrity,
         "active materialized source 12 has no state in its complete helicity domain"},
        {"two routes",
         [](Fixture& f) {
             // Copying the only source route gives leg 1 two routes at helicity -1, so the build
             // cannot choose between them and names source 11.
             auto& routes = f.recurrence.materialization->source_routes;
             routes.push_back(routes.front());
         },
         K::Artifact, "active materialized source 11 has multiple routes for helicity -1"},
        {"no state", [](Fixture& f) { f.records[1].source_ir.states.erase(f.records[1].source_ir.states.begin()); },
         K::Artifact,
         "active materialized source 12 has neither a recurrence route nor a declared state for helicity -1"},
        {"two declared states",
         [](Fixture& f) { f.records[1].source_ir.states.push_back(f.records[1].source_ir.states[0]); }, K::Artifact,
         "generic source 12 declares multiple runtime states for helicity -1"},
        {"stale root", [](Fixture& f) { f.recurrence.materialization->amplitude_routes[0].materialized_root_id = 2; },
         K::Integrity, "helicity amplitude route has a stale materialized root"},
        {"root twice", [](Fixture& f) { f.recurrence.materialization->amplitude_routes[1] = route(0, {0}); },
         K::Artifact, "materialized amplitude root 0 has multiple routes for selector domain 0"},
        {"routes and active roots", [](Fixture& f) { f.chunks[0].active_root_ids = {1}; }, K::Artifact,
         "selector domain 0 amplitude routes do not match its active-root closure"},
        {"uncovered helicity", [](Fixture&) {}, K::Integrity,
         "helicity recurrence schedules do not cover every physical helicity"},
    };
    // Cases must not share a fixture, because an edit would carry over into the next one and could
    // trigger the wrong refusal.
    test_support::expect_refusals(cases, [](const Case& c) {
        Fixture f;
        c.edit(f);
        return f.build();
    });
}

TEST(HelicityAmplitudeRouteDomains, PrimariesReplaysAndRefusals) {
    // The result maps each of the four domains to the one that executes it. Domain 3 replays 1 and
    // maps to 1, domain 2 appears in no route and maps to itself, and a primary repeated in its
    // own list, as in {0, 0}, is accepted.
    const auto primary = check_helicity_amplitude_route_domains(4, std::vector{route(0, {0, 0}), route(1, {1, 3})});
    ASSERT_TRUE(primary) << primary.error().message;
    EXPECT_EQ(*primary, (std::vector<std::uint64_t>{0, 1, 2, 1}));
    struct Case {
        std::vector<HelicityMaterializedAmplitudeRouteManifest> routes;
        CorvestaErrorKind kind;
        const char* message;
    };
    using K = CorvestaErrorKind;
    // With four domains the valid ids are 0 to 3, so 4 is the first stale one. A domain may not
    // replay two different primaries, as 2 does under 0 and 1. Nor may it be a primary in one
    // route and a replay in another: in the last row, 1 replays 0 but also leads its own route.
    const Case cases[] = {
        {{route(0, {})}, K::Artifact, "helicity materialized amplitude route has no selector domains"},
        {{route(0, {4})}, K::Integrity, "helicity amplitude route references stale primary domain 4"},
        {{route(0, {0, 5})}, K::Integrity, "helicity amplitude route references stale replay domain 5"},
        {{route(0, {0, 2}), route(1, {1, 2})},
         K::Artifact,
         "helicity replay domain 2 maps to inconsistent execution domains 0 and 1"},
        {{route(0, {0, 1}), route(1, {1, 2})},
         K::Artifact,
         "helicity selector domain 1 is both a primary and replay-only domain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = check_helicity_amplitude_route_domains(4, c.routes);
        // A fatal assertion is needed here, since error() is read straight afterwards and a
        // successful result has no error to compare.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
}

}  // namespace
}  // namespace corvesta::helicity_lane
