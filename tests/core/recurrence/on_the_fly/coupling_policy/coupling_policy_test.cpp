// The global coupling policy: its frontier and vector rules, the explicit
// policy, and the minimal policy's sweep over a small e+ e- -> mu+ mu-
// grammar whose amplitudes are known by hand (one photon exchange: QED 2).
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <new>

#include "core/recurrence/on_the_fly/coupling_policy/coupling_policy.hpp"
#include "core/recurrence/on_the_fly/query_local.hpp"
#include "tests/support/replaced_allocation.hpp"

namespace {
// Largest request in bytes that is still granted. The initial value is the maximum of size_t,
// which no size can exceed, so nothing is refused until a test lowers it.
std::size_t g_refuse_above = static_cast<std::size_t>(-1);
}

// Refusal depends on the size of a request and not on how many came before, so a test can single
// out one large table without counting allocations.
void* replaced_allocate(std::size_t size) {
    if (size > g_refuse_above) throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

namespace corvesta::on_the_fly {
namespace {

using Vec = std::vector<std::uint32_t>;
using Caps = std::vector<std::optional<std::uint32_t>>;

// A transition's and a closure binding's output factor: the selected part
// of the binding coupling 2i, or the lane's own refusal.
TEST(CouplingPolicy, OutputFactorsOfTransitionsAndClosuresInTheLanesWords) {
    // Each pair is a numerator and a denominator, real part first: 2/1 + (0/1)i. Source 2 picks
    // the imaginary part of 2i, which is the plain real number 2.
    const ExactComplexRational two{{2, 1}, {0, 1}};
    struct Case {
        std::uint8_t source;
        bool matches;
        std::optional<ExactComplexRational> value;
        const char* transition;  // the refusals, when no value
        const char* closure;
    };
    // Source 0 ignores the coupling and gives one, source 1 picks the real part, which is zero
    // here and therefore refused, and source 2 picks the imaginary part. The last row repeats
    // source 2, which succeeds above, so only the cleared match flag can cause its refusal.
    const Case cases[] = {
        {0, true, ExactComplexRational::one(), "", ""},
        {2, true, two, "", ""},
        {1,
         true,
         {},
         "on-the-fly transition selects a zero binding-coupling component",
         "on-the-fly closure quantum flow selects a zero binding-coupling component"},
        {3, true, {}, "unsupported output-factor source 3", "unsupported output-factor source 3"},
        {2,
         false,
         {},
         "on-the-fly recurrence: transition binding coupling does not match its quantum-flow coupling witness",
         "on-the-fly recurrence: closure binding coupling does not match its quantum-flow coupling witness"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.source));
        recurrence::TransitionBinding t;
        // Both bindings carry the same coupling 0 + 2i in different layouts: the transition as one
        // complex number, the closure as separate values for the real and the imaginary part.
        t.binding_coupling = {{0, 1}, {2, 1}};
        t.output_factor_source = c.source;
        t.binding_matches_quantum_flow_coupling = c.matches;
        recurrence::construct_detail::ClosureBinding b;
        b.coupling_real = ExactComplexRational::zero();
        b.coupling_imag = two;
        b.output_factor_source = c.source;
        b.coupling_match = c.matches;
        const Result<ExactComplexRational> of_transition = resolve_transition_output_factor(t);
        const Result<ExactComplexRational> of_closure = resolve_closure_output_factor(b);
        if (c.value) {
            ASSERT_TRUE(of_transition && of_closure);
            EXPECT_EQ(*of_transition, *c.value);
            EXPECT_EQ(*of_closure, *c.value);
            continue;
        }
        ASSERT_FALSE(of_transition);
        ASSERT_FALSE(of_closure);
        EXPECT_EQ(of_transition.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(of_closure.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(of_transition.error().message, c.transition);
        EXPECT_EQ(of_closure.error().message, c.closure);
    }
}

// A vector is dominated when another of the same length is no larger in any component. Equality
// counts as dominated, which keeps duplicates out.
TEST(CouplingPolicy, FrontierKeepsOnlyParetoMinimalVectorsInOrder) {
    struct Case {
        const char* name;
        std::vector<Vec> frontier;
        Vec candidate;
        std::vector<Vec> expected;
    };
    // In the third row {1,2} evicts {2,2} but not {0,5}, which is smaller in the first component
    // and larger in the second. The survivors stay in lexicographic order, so {0,5} comes before
    // {1,2} although the candidate was added last.
    const Case cases[] = {
        {"equal vector dropped", {{1, 2}}, {1, 2}, {{1, 2}}},
        {"dominated vector dropped", {{1, 2}}, {2, 2}, {{1, 2}}},
        {"strictly below replaces", {{2, 2}, {0, 5}}, {1, 2}, {{0, 5}, {1, 2}}},
        {"incomparable coexist, sorted", {{2, 0}}, {0, 2}, {{0, 2}, {2, 0}}},
        {"other length never compared", {{0}}, {1, 1}, {{0}, {1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The insertion edits the frontier in place, so it works on a copy of the constant row.
        std::vector<Vec> frontier = c.frontier;
        ASSERT_TRUE(insert_minimal_coupling_order(frontier, c.candidate));
        EXPECT_EQ(frontier, c.expected);
    }
}

TEST(CouplingPolicy, VectorSumsDegreesAndSignedOrders) {
    // An empty entry means that this order has no cap.
    const Caps none{std::nullopt, std::nullopt};
    // All three vectors are added per component: 1+0+1 = 2 and 0+1+1 = 2.
    EXPECT_EQ(*add_coupling_order_vectors(Vec{1, 0}, Vec{0, 1}, Vec{1, 1}, none), (Vec{2, 2}));
    // The second sum is 2, above its cap of 1. That is not an error: the call succeeds with an
    // empty optional, so a sweep can drop the combination and go on.
    EXPECT_FALSE(add_coupling_order_vectors(Vec{1, 0}, Vec{0, 1}, Vec{1, 1}, Caps{std::nullopt, 1})->has_value());
    EXPECT_EQ(add_coupling_order_vectors(Vec{1}, Vec{0, 1}, Vec{1, 1}, none).error().message,
              "coupling-order vectors have inconsistent dimensions");
    const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
    // The largest u32 plus 1 has to be reported instead of wrapping round to 0, which would pass
    // for a very low order.
    EXPECT_EQ(add_coupling_order_vectors(Vec{big, 0}, Vec{1, 0}, Vec{0, 0}, none).error().message,
              "coupling order exceeds u32");

    // 2*1 + 1*3 = 5.
    EXPECT_EQ(*hierarchy_weighted_degree(Vec{2, 1}, Vec{1, 3}), 5u);
    EXPECT_EQ(*hierarchy_weighted_degree(Vec{}, Vec{}), 0u);
    const auto dims = hierarchy_weighted_degree(Vec{1}, Vec{1, 1});
    EXPECT_EQ(dims.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(dims.error().message, "on-the-fly recurrence: global coupling order and hierarchy dimensions disagree");
    // One product of two largest u32 values, 2^64 - 2^33 + 1, still fits in u64. It is the sum of
    // two such products that overflows, so the addition has to be checked as well as the
    // multiplication.
    EXPECT_EQ(hierarchy_weighted_degree(Vec{big, big}, Vec{big, big}).error().message,
              "on-the-fly recurrence: hierarchy-weighted coupling degree exceeds u64");

    const std::vector<std::int32_t> powers{2, 0};
    EXPECT_EQ(*dense_coupling_order_vector(powers), (Vec{2, 0}));
    const std::vector<std::int32_t> negative{1, -1};
    const auto refused = dense_coupling_order_vector(negative);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().message, "coupling order -1 is negative");
    // A missing cap passes through as missing and is not turned into zero, which would forbid the
    // order altogether.
    EXPECT_EQ(*coupling_order_cap(std::nullopt), std::nullopt);
    EXPECT_EQ(*coupling_order_cap(3), 3u);
    EXPECT_EQ(coupling_order_cap(-2).error().message, "coupling order -2 is negative");
}

// States: 0 electron, 1 muon (fermions, colourless), 2 photon.
constexpr std::uint32_t kElectron = 0, kMuon = 1, kPhoton = 2;

class SingletServices : public GlobalCouplingServices {
public:
    explicit SingletServices(std::uint32_t closing) : closing_(closing) {}
    Result<std::optional<GlobalColorState>> source_color(const SourceState&, std::uint32_t) const override {
        return std::optional<GlobalColorState>(GlobalColorState{});
    }
    Result<bool> contact_orbit_applies(const GlobalTransition&, std::size_t, const GlobalParent&,
                                       const GlobalParent&) const override {
        return true;
    }
    Status check_transition_output_factor(std::size_t) const override { return {}; }
    Status check_closure_output_factor(std::size_t, std::size_t) const override { return {}; }
    // Exactly one lineage comes back whatever the parents are, so pairing never multiplies or
    // removes a topology.
    Result<std::vector<GlobalPairingLineage>> pairing_lineage_product(const GlobalPairingLineage&,
                                                                      const GlobalPairingLineage&,
                                                                      bool) const override {
        return std::vector<GlobalPairingLineage>{GlobalPairingLineage{}};
    }
    Result<bool> is_complete_pairing_lineage(const GlobalPairingLineage&) const override { return true; }
    // Copies the flow of the first operand and ignores the second, so the result depends on
    // operand order. The grammar below lists the fermion before the photon, which lets a line keep
    // its own flow when it absorbs one.
    std::vector<std::int32_t> apply_flavour_flow_operation(std::size_t, std::span<const std::int32_t> first,
                                                           std::span<const std::int32_t>) const override {
        return {first.begin(), first.end()};
    }
    Result<std::optional<GlobalColorState>> result_color_shape(std::size_t, std::size_t, const GlobalColorState&,
                                                               const GlobalColorState&) const override {
        return std::optional<GlobalColorState>(GlobalColorState{});
    }
    // The same slot is returned for each closure. With four sources numbered 0 to 3, a value of 3
    // closes on the last source.
    Result<std::optional<std::uint32_t>> closing_slot(std::size_t, std::size_t, const GlobalColorState&,
                                                      const GlobalColorState&) const override {
        return std::optional<std::uint32_t>(closing_);
    }

private:
    std::uint32_t closing_;
};

// Slots 0 and 1 are the electron line, 2 and 3 the muon line. By default each order has weight 1
// and no cap, and the tests overwrite these fields as needed.
CompactProcessSeed qed_seed(std::size_t orders, CouplingOrderPolicy policy) {
    CompactProcessSeed seed;
    // A nonzero fill, so that a digest copied into the policy can be told from one left at zero.
    seed.semantic_digest.fill(0x5A);
    const std::uint32_t states[] = {kElectron, kElectron, kMuon, kMuon};
    for (std::uint32_t slot = 0; slot < 4; ++slot) {
        SourceAnchor anchor;
        anchor.source_slot = slot;
        anchor.is_fermion = true;
        SourceState s;
        s.current_state_template_id = states[slot];
        s.flavour_flow = {static_cast<std::int32_t>(states[slot])};
        anchor.states.push_back(s);
        seed.source_anchors.push_back(anchor);
    }
    seed.coupling_order_policy = policy;
    // Hierarchies, limits and the grammar's coupling vectors need the same length, `orders`,
    // because vectors of unequal dimensions are refused.
    seed.coupling_hierarchies.assign(orders, 1);
    seed.coupling_limits.assign(orders, std::nullopt);
    return seed;
}

// The photon couples to either line with each of `orders` (one at a time):
// the vertex of a fermion pair, and the fermion-photon vertex.
struct QedGrammar {
    // The position in this list is the state id, so the rows have to follow the order of
    // kElectron, kMuon and kPhoton.
    std::vector<GlobalCurrentStateTemplate> states{{1, 1}, {1, 1}, {0, 1}};
    std::vector<GlobalTransition> transitions;
    std::vector<GlobalClosure> closures;
    SingletServices services{3};

    // Each order adds four transitions, two per line: one order gives 4, two orders give 8.
    explicit QedGrammar(std::size_t orders) {
        for (std::size_t o = 0; o < orders; ++o) {
            // A unit vector: each vertex raises a single order by one. With two orders, the two
            // vertices of an exchange can therefore give (2,0), (1,1) or (0,2).
            Vec c(orders, 0);
            c[o] = 1;
            for (std::uint32_t line : {kElectron, kMuon}) {
                transitions.push_back({line, line, 0, 0, kPhoton, 0, 0, c, {{0, 0}}, false});
                transitions.push_back({line, kPhoton, 0, 0, line, 0, 0, c, {{0, 0}}, false});
            }
        }
        // The closures carry a zero vector, so the total order of an amplitude comes from its
        // vertices alone.
        for (std::uint32_t line : {kElectron, kMuon})
            closures.push_back({line, line, {GlobalClosureBinding{}}, Vec(orders, 0), {{0, 0}}});
    }
    // The view holds the address of `services`, so the grammar has to outlive it.
    GlobalCouplingGrammar view() const { return {states, transitions, closures, &services}; }
};

TEST(CouplingPolicy, MinimalPolicyOfOnePhotonExchangeCapsQedAtTwo) {
    const QedGrammar grammar(1);
    const CompactProcessSeed seed = qed_seed(1, CouplingOrderPolicy::Minimal);
    const auto policy = resolve_global_coupling_policy(seed, grammar.view());
    ASSERT_TRUE(policy) << policy.error().message;
    EXPECT_EQ(policy->seed_digest, seed.semantic_digest);
    // Sources 0 and 1 make a photon at order 1, which joins source 2 into a muon current at order
    // 2. The closure with source 3 adds nothing, so the cap is 2.
    EXPECT_EQ(policy->coupling_limits, (Caps{2}));
    // Four sources; two photons of two slots; four fermion currents of three.
    EXPECT_EQ(policy->source_topology_count, 4u);
    EXPECT_EQ(policy->global_topology_count, 10u);
    EXPECT_EQ(policy->minimal_coupling_order_count, 1u);
    // Two attempts make the photons, from slots 0,1 and from slots 2,3. Four more join each photon
    // to either source of the other line.
    EXPECT_EQ(policy->transition_witness_attempt_count, 6u);
}

TEST(CouplingPolicy, CapsAreTheMaximumOverTheLowestWeightedDegree) {
    const QedGrammar grammar(2);
    CompactProcessSeed seed = qed_seed(2, CouplingOrderPolicy::Minimal);
    // (2,0), (1,1) and (0,2) are all Pareto-minimal.
    auto equal = resolve_global_coupling_policy(seed, grammar.view());
    ASSERT_TRUE(equal) << equal.error().message;
    // All three vectors have weighted degree 2. The caps are the maximum per component, so {2,2}
    // is none of these vectors but admits each of them.
    EXPECT_EQ(equal->coupling_limits, (Caps{2, 2}));
    EXPECT_EQ(equal->minimal_coupling_order_count, 3u);
    // The degrees are now 2 for (2,0), 3 for (1,1) and 4 for (0,2). Only the first is lowest, so
    // the second order is capped at 0.
    seed.coupling_hierarchies = {1, 2};
    EXPECT_EQ(resolve_global_coupling_policy(seed, grammar.view())->coupling_limits, (Caps{2, 0}));
    // A seed cap prunes during the sweep without error.
    seed.coupling_limits = {std::nullopt, 0};
    // These weights alone would favour (0,2), with degree 2 against 4 for (2,0). The zero cap has
    // already removed each vector that uses the second order, so (2,0) is what remains.
    seed.coupling_hierarchies = {2, 1};
    EXPECT_EQ(resolve_global_coupling_policy(seed, grammar.view())->coupling_limits, (Caps{2, 0}));
}

TEST(CouplingPolicy, ExplicitOrClosureFreePoliciesReturnTheSeedCaps) {
    const QedGrammar grammar(1);
    CompactProcessSeed seed = qed_seed(1, CouplingOrderPolicy::Explicit);
    seed.coupling_limits = {7};
    const auto explicit_policy = resolve_global_coupling_policy(seed, grammar.view());
    ASSERT_TRUE(explicit_policy);
    // The zero counters show that an explicit policy returns the seed's caps without running a
    // sweep.
    EXPECT_EQ(*explicit_policy, (OnTheFlyResolvedCouplingPolicyV1{seed.semantic_digest, {7}, 0, 0, 0, 0, 0}));

    // No closure closes at a single slot it covers: no amplitude.
    QedGrammar open(1);
    // Slot 9 does not exist among slots 0 to 3, so no closure can match it.
    open.services = SingletServices(9);
    // The seed is reused from the explicit case above. Without this switch the sweep would not run
    // and the topology count below would be 0.
    seed.coupling_order_policy = CouplingOrderPolicy::Minimal;
    seed.coupling_limits = {std::nullopt};
    const auto none = resolve_global_coupling_policy(seed, open.view());
    ASSERT_TRUE(none);
    EXPECT_EQ(none->coupling_limits, (Caps{std::nullopt}));
    EXPECT_EQ(none->minimal_coupling_order_count, 0u);
    // The sweep still builds all ten topologies. Only the closures fail, and that leaves the
    // seed's caps as they were instead of raising an error.
    EXPECT_EQ(none->global_topology_count, 10u);

    QedGrammar broken(1);
    // The grammar has states 0 to 2 only, so a result state of 40 has to be caught before it is
    // used as an index.
    broken.transitions[0].result_state = 40;
    const auto absent = resolve_global_coupling_policy(seed, broken.view());
    EXPECT_EQ(absent.error().message, "on-the-fly recurrence: global topology result state is absent");
}

TEST(CouplingPolicy, RefusedTopologyReservationIsAnOrdinaryError) {
    // The topology table is the sweep's one table that grows by many rows at
    // once; every other allocation of this small sweep is below the bound.
    const QedGrammar grammar(1);
    const CompactProcessSeed seed = qed_seed(1, CouplingOrderPolicy::Minimal);
    // Lowered only after the grammar and the seed are built, so that the refusal can fall on
    // nothing but the call under test.
    g_refuse_above = 16 * sizeof(GlobalTopologyKey);
    const auto refused = resolve_global_coupling_policy(seed, grammar.view());
    // Restored before the first assertion: a failing ASSERT leaves the test at once, and the low
    // bound would then also hit gtest's messages and later tests.
    g_refuse_above = static_cast<std::size_t>(-1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().message, "on-the-fly recurrence: global topology allocation failed: std::bad_alloc");
}

}  // namespace
}  // namespace corvesta::on_the_fly
