// The lane's pure pieces: the prepared parameter workspace (defaults, then
// the projected runtime values, every entry checked before anything is
// written), the public helicity of a replayed amplitude destination, and
// the source dispatch tables proved before any source kernel is bound.
#include "core/engine/recurrence_lane/recurrence_lane.hpp"

#include "core/engine/recurrence_backend/catalog_binding.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <functional>

#include "core/recurrence/direct_runtime/intrinsic_executors.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"
#include "tests/core/recurrence/direct_runtime/gluon_executor_specs.hpp"

namespace corvesta::recurrence_lane {
namespace {

using Pair = std::array<double, 2>;
// Both messages are compared whole, so rewording an error in the lane means changing it here too.
// This one belongs to output planes whose length differs from the number of defaults; the next
// belongs to a projection entry that points outside the values, the slots or the two parts of a
// slot.
constexpr const char* kSize = "prepared parameter workspace has the wrong size";
constexpr const char* kLayout = "runtime parameter projection is outside its prepared layout";

// Runs the same inputs through both entry points: first into two separate planes, then, for the
// accepted cases, into one freshly allocated complex workspace. The two must agree, so a change to
// one of them has to be carried over to the other.
TEST(PreparedParameterWorkspace, ProjectsDefaultsAndRuntimeValues) {
    struct Case {
        const char* name;
        std::vector<Pair> defaults;
        std::vector<PreparedParameterProjection> projection;
        std::vector<double> values;
        std::optional<std::vector<Pair>> expected;  // none: the layout error
    };
    // A projection entry reads {source value, target slot, part}, with part 0 the real and part 1
    // the imaginary half. {0, 0, 1} with values {7.0} puts 7.0 into the imaginary half of slot 0,
    // and 1.5 stays as the real default. Entries apply in order: {0, 0, 0} writes 3.0 and {1, 0,
    // 0} then overwrites it with 4.0. With one slot and one value, index 1 is already out of range
    // for either.
    const Case cases[] = {
        {"empty", {}, {}, {}, std::vector<Pair>{}},
        {"projection into no slots", {}, {{0, 0, 0}}, {1.0}, std::nullopt},
        {"imaginary part keeps the real default", {{1.5, -2.0}}, {{0, 0, 1}}, {7.0}, std::vector<Pair>{{1.5, 7.0}}},
        {"later entry wins", {{0.0, 0.0}}, {{0, 0, 0}, {1, 0, 0}}, {3.0, 4.0}, std::vector<Pair>{{4.0, 0.0}}},
        {"part 2", {{0.0, 0.0}}, {{0, 0, 2}}, {1.0}, std::nullopt},
        {"target at the slot count", {{0.0, 0.0}}, {{0, 1, 0}}, {1.0}, std::nullopt},
        {"source past the values", {{0.0, 0.0}}, {{1, 0, 0}}, {1.0}, std::nullopt},
        {"values copied as they are",
         {{0.0, 0.0}, {2.0, 3.0}},
         {{0, 0, 0}},
         {std::numeric_limits<double>::infinity()},
         std::vector<Pair>{{std::numeric_limits<double>::infinity(), 0.0}, {2.0, 3.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The planes start at -9.0, a value no case uses, so a slot that was left alone can be
        // told from one that received a default or a runtime value.
        std::vector<double> real(c.defaults.size(), -9.0), imaginary(c.defaults.size(), -9.0);
        const Status s = project_prepared_parameters(c.defaults, c.projection, c.values, real, imaginary);
        if (!c.expected) {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().kind, CorvestaErrorKind::Integrity);
            EXPECT_EQ(s.error().message, kLayout);
            // Nothing is written before every entry has been checked.
            for (std::size_t i = 0; i < real.size(); ++i) EXPECT_EQ(real[i], -9.0);
            continue;
        }
        ASSERT_TRUE(s.has_value()) << s.error().message;
        for (std::size_t i = 0; i < real.size(); ++i) {
            // The bits are compared because == would take -0.0 for 0.0. The projection is expected
            // to copy numbers, infinity included, without any arithmetic on them.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(real[i]), std::bit_cast<std::uint64_t>((*c.expected)[i][0]));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(imaginary[i]), std::bit_cast<std::uint64_t>((*c.expected)[i][1]));
        }
        // Reached by accepted cases alone, since the refused ones continue above. The allocating
        // form picks the workspace size itself, so the size is checked before the elements are
        // indexed.
        const auto workspace = allocate_prepared_parameter_workspace(c.defaults, c.projection, c.values);
        ASSERT_TRUE(workspace.has_value());
        ASSERT_EQ(workspace->size(), c.expected->size());
        for (std::size_t i = 0; i < workspace->size(); ++i)
            EXPECT_EQ((*workspace)[i], std::complex<double>((*c.expected)[i][0], (*c.expected)[i][1]));
    }
}

// The projection and the values are empty here, which leaves the plane lengths as the one thing
// that can be refused. There are two defaults, so a plane of one element is too short.
TEST(PreparedParameterWorkspace, PlanesOfAnotherLengthAreRefused) {
    const std::vector<Pair> defaults{{1.0, 0.0}, {2.0, 0.0}};
    std::vector<double> two(2), one(1);
    // Pointers let one loop try both orders: first the real plane is short, then the imaginary
    // one. A check that looked at one plane alone would let the other round through.
    for (const auto& [real, imaginary] : {std::pair{&one, &two}, std::pair{&two, &one}}) {
        const Status s = project_prepared_parameters(defaults, {}, {}, *real, *imaginary);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(s.error().message, kSize);
    }
}

// The lookup has two steps, resolved index to map entry to public table. Resolved 0 gives map[0] =
// 1 and table[1] = 3; resolved 1 gives map[1] = 0 and table[0] = 7. The steps fail with different
// messages: 3 is past the three map entries, while 2 is inside the map but yields 5, past the two
// table entries.
TEST(ReplayDestinationHelicity, MapsThroughTheReplayAndThePublicTable) {
    const std::vector<std::uint32_t> map{1, 0, 5};
    const std::vector<std::uint64_t> table{7, 3};
    struct Case {
        const char* name;
        std::uint32_t resolved;
        std::optional<std::uint64_t> expected;
        const char* message;
    };
    // The u32 maximum marks a destination without a resolved helicity and has its own message, so
    // it must be recognised before it is treated as an ordinary index past the map.
    const Case cases[] = {
        {"first", 0, 3, ""},
        {"second", 1, 7, ""},
        {"no resolved helicity", std::numeric_limits<std::uint32_t>::max(), std::nullopt,
         "topology-replay amplitude destination lacks a resolved helicity"},
        {"beyond the map", 3, std::nullopt, "recurrence amplitude destination helicity is not replay-mapped"},
        {"beyond the public table", 2, std::nullopt, "recurrence replay helicity has no public physics mapping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = map_replay_destination_helicity(map, table, c.resolved);
        if (c.expected) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, CorvestaErrorKind::Integrity);
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    // u32::MAX is refused even by a map long enough to hold it.
    std::vector<std::uint32_t> long_map;
    EXPECT_FALSE(
        map_replay_destination_helicity(long_map, table, std::numeric_limits<std::uint32_t>::max()).has_value());
}

// The replay target of each public flow over the direct plan fixture with a
// second replay target: the fixture's target replays flow 0 onto sector 0,
// which holds the one amplitude destination; every row belongs to both
// sectors (an all-ones selector word).
TEST(FlowReplayTargets, EachFlowHasOneTargetWhoseRepresentativeWrites) {
    // The first target stays as the fixture made it, and these fields overwrite a copy of it. The
    // expected values are indices into the plan's replay targets, one for each requested public
    // flow and in the order of the request.
    struct Case {
        const char* name;
        std::uint32_t flow, representative;  // of the second target
        std::vector<std::uint32_t> public_flows;
        std::optional<std::vector<std::uint32_t>> expected;
        const char* message;
    };
    // In the first case target 1 replays flow 1 and target 0 replays flow 0, so asking for {1, 0}
    // gives {1, 0}. The second case gives both targets flow 0, which leaves no single answer. The
    // third points the second target at sector 1, which owns no amplitude destination.
    const Case cases[] = {
        {"two flows", 1, 0, {1, 0}, std::vector<std::uint32_t>{1, 0}, ""},
        {"flow 0 twice", 0, 1, {0}, std::nullopt, "direct recurrence public flow 0 has multiple replay targets"},
        {"representative without destination",
         1,
         1,
         {0, 1},
         std::nullopt,
         "direct recurrence replay representative 1 has no amplitude destination"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The parts are built anew for each case because they are edited here and later moved into
        // the plan. Two sectors make 0 and 1 valid numbers, the values the cases use for flow and
        // representative.
        auto parts = test::topology_replay_parts();
        parts.physical_lc_sectors = 2;
        ReplayTarget second = parts.replay_targets[0];
        second.public_flow = c.flow;
        second.representative = c.representative;
        // The starts are the pool sizes before anything is appended, so they point at the entries
        // added just below. Taking them after the inserts would point past the end of the pools.
        second.permutation_start = parts.source_permutations.size();
        second.helicity_map_start = parts.replay_helicity_map.size();
        // The new target swaps its two sources, and two momentum signs are appended along with the
        // two permutation entries, which keeps both pools growing in step.
        parts.source_permutations.insert(parts.source_permutations.end(), {1, 0});
        parts.replay_momentum_signs.insert(parts.replay_momentum_signs.end(), {1, -1});
        parts.replay_helicity_map.push_back(0);
        parts.replay_targets.push_back(second);
        // The plan, the catalogue and the backend must accept all three cases, including the two
        // that end in an error. This shows that the refusal comes from build_flow_replay_targets
        // and not from an earlier stage.
        auto plan = DirectRecurrencePlan::from_parts(std::move(parts));
        ASSERT_TRUE(plan) << plan.error().message;
        // One executor set serves twice: its handles, metadata and capabilities describe the
        // catalogue, and the set itself is then given to the backend. Binding a different set in
        // the second place would break the match between the two.
        const auto set = *rd::IntrinsicExecutorSet::bind(test::gluon_executor_specs({}));
        auto catalog = rd::build_direct_executor_catalog(*plan, test::named_digest("direct-template catalog"),
                                                         set->handles(), set->metadata(), set->capabilities());
        ASSERT_TRUE(catalog) << catalog.error().message;
        // The catalogue is built from the plan by reference, so it has to exist before the plan is
        // moved away. Neither may be used after this call.
        const auto runtime = rd::compile_direct_backend(std::move(*plan), std::move(*catalog), 4, set);
        ASSERT_TRUE(runtime) << runtime.error().message;
        const auto got = build_flow_replay_targets(*runtime, c.public_flows);
        if (c.expected) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got);
            // The whole error is compared, which fixes its kind as well as its text.
            EXPECT_EQ(got.error(), CorvestaError::integrity(c.message));
        }
    }
}

// One dispatch entry: a spin key (the spin state) or, with `variant`, a
// runtime-variant key (source row, variant).
ReadySourceDomainEntry entry(SourceSpinClass spin, std::int32_t helicity, std::int32_t chirality = 0,
                             std::uint8_t orientation = 0, std::int32_t spin_state = 0,
                             std::optional<std::array<std::uint32_t, 2>> variant = std::nullopt) {
    // The spin state goes into the semantics for both kinds of key, while the key itself holds
    // either that state or the two words of the variant. Two entries with the default spin state
    // therefore collide under spin keys but can still differ under runtime-variant keys.
    ReadySourceDomainEntry e;
    if (variant) e.key.key = RecurrenceReadySourceKeyV1::Union{(*variant)[0], (*variant)[1]};
    else e.key.key = spin_state;
    e.semantics.spin_state = spin_state;
    e.semantics.helicity = helicity;
    e.semantics.chirality = chirality;
    e.semantics.identity = orientation;
    e.semantics.spin_class = spin;
    return e;
}

// The allowed helicities depend on the spin class: 0 for scalars, -1 to +1 for vectors, -2 to +2
// for spin-2, and -1 or +1 for fermions. Chirality 0 is accepted for a four-component fermion but
// refused for a Weyl one.
TEST(SourceDispatchDomains, EveryEntryMustBeAPossibleSourceState) {
    using S = SourceSpinClass;
    // Passed as the orientation of a fermion whose helicity 0 is wrong as well. The expected
    // message names the orientation, so that check has to come before the one on helicity.
    constexpr std::uint8_t kSelfConjugate = 2;
    struct Case {
        const char* name;
        SourceDomainTable domains;
        const char* message;  // empty: accepted
    };
    // The outer list holds domains and the inner ones their entries. An empty domain is accepted
    // as long as another has an entry. Keys need to be unique within a domain only: in the
    // repeated-key case domain 0 has states 0 and 5, domain 1 has 3 twice, and the message names
    // domain 1. Variant keys {0, 1} and {0, 0} differ in their second word and may stand together,
    // but not beside a spin key.
    const Case cases[] = {
        {"scalar of helicity 0", {{entry(S::Scalar, 0)}}, ""},
        {"scalar of helicity +1", {{entry(S::Scalar, 1)}}, "direct recurrence scalar source helicity must be zero"},
        {"vector of helicity 0", {{entry(S::Vector, 0)}}, ""},
        {"vector of helicity +2",
         {{entry(S::Vector, 2)}},
         "direct recurrence vector source helicity must be -1, 0, or +1"},
        {"spin-2 of helicity +2", {{entry(S::Spin2, 2)}}, ""},
        {"spin-2 of helicity +3",
         {{entry(S::Spin2, 3)}},
         "direct recurrence spin-2 source helicity must be between -2 and +2"},
        {"fermion of chirality 0", {{entry(S::FourComponentFermion, -1, 0)}}, ""},
        {"fermion of helicity 0",
         {{entry(S::FourComponentFermion, 0)}},
         "direct recurrence fermion source helicity must be -1 or +1"},
        {"self-conjugate fermion of helicity 0 names its orientation",
         {{entry(S::FourComponentFermion, 0, 0, kSelfConjugate)}},
         "direct recurrence SourceIR fermion cannot use self-conjugate orientation"},
        {"Weyl fermion of chirality 0",
         {{entry(S::TwoComponentFermion, 1, 0)}},
         "direct recurrence Weyl source chirality must be -1 or +1"},
        {"Weyl fermion of helicity 2",
         {{entry(S::TwoComponentFermion, 2, 1)}},
         "direct recurrence fermion source helicity must be -1 or +1"},
        {"Weyl fermion", {{entry(S::TwoComponentFermion, 1, -1, 1)}}, ""},
        {"the bad entry of a later domain",
         {{entry(S::Vector, 1)}, {entry(S::Vector, 1), entry(S::Scalar, 1, 0, 0, 1)}},
         "direct recurrence scalar source helicity must be zero"},
        {"a template slot no row uses", {{}, {entry(S::Vector, 1)}}, ""},
        {"no entry at all", {{}, {}}, "direct recurrence source catalog must contain at least one dispatch domain"},
        {"no domain", {}, "direct recurrence source catalog must contain at least one dispatch domain"},
        {"two spin keys of one state",
         {{entry(S::Vector, 1), entry(S::Vector, -1, 0, 0, 5)},
          {entry(S::Vector, 1, 0, 0, 3), entry(S::Vector, -1, 0, 0, 3)}},
         "direct recurrence source dispatch domain 1 repeats a dispatch key"},
        {"runtime-variant keys differing in the second word",
         {{entry(S::Vector, 1, 0, 0, 0, std::array<std::uint32_t, 2>{0, 1}),
           entry(S::Vector, -1, 0, 0, 0, std::array<std::uint32_t, 2>{0, 0})}},
         ""},
        {"spin and runtime-variant keys",
         {{entry(S::Vector, 1), entry(S::Vector, -1, 0, 0, 0, std::array<std::uint32_t, 2>{0, 0})}},
         "direct recurrence source dispatch domain 0 mixes spin and runtime-variant keys"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = build_source_dispatch_domains(c.domains);
        // An empty message stands for acceptance; the order of the resulting domains is left to
        // the next test.
        if (*c.message == '\0') {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message, c.message);
    }
}

// The input has state 1 before state -1, and the result must have them swapped, so keys are
// ordered as signed numbers. The same table, valid in itself, is then refused when the plan has
// zero source rows, with an Integrity error where a malformed table gives InvalidArgument.
TEST(SourceDispatchDomains, DomainsAreSortedByKeyAndAPlanWithoutSourcesIsRefused) {
    const SourceDomainTable input = {
        {entry(SourceSpinClass::Vector, 1, 0, 0, 1), entry(SourceSpinClass::Vector, -1, 0, 0, -1)}};
    const auto sorted = build_source_dispatch_domains(input);
    ASSERT_TRUE(sorted.has_value()) << sorted.error().message;
    EXPECT_EQ((*sorted)[0][0], input[0][1]);
    EXPECT_EQ((*sorted)[0][1], input[0][0]);
    const auto none = require_source_dispatch_domains(0, input);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(none.error().message, "process recurrence plan has no source rows");
}

// The union destinations of the all-flow fixture, widened to three physical
// flows (destinations 0, 1, 2 for sectors 2, 0, 1): each public flow takes
// its sector's destination, in the flows' order.
TEST(UnionColorDestinations, EachPublicFlowTakesItsSectorsDestination) {
    // The third field of a destination is its number, the fourth its sector and the fifth its
    // helicity, left absent. The order is shuffled on purpose: sector 0 belongs to destination 1,
    // sector 1 to destination 2 and sector 2 to destination 0. Flows {0, 1, 2} therefore give {1,
    // 2, 0}, which neither an identity mapping nor its inverse {2, 0, 1} would produce.
    auto three = [] {
        DirectRecurrencePlanParts p = test::all_flow_union_parts();
        p.physical_lc_sectors = 3;
        p.amplitude_destination_count = 3;
        p.amplitude_destinations = {
            {0, 0, 0, 2, kDirectAbsent, 0}, {0, 0, 1, 0, kDirectAbsent, 0}, {0, 0, 2, 1, kDirectAbsent, 0}};
        return p;
    };
    // The fixture before widening has a single flow, which maps to destination 0.
    const std::vector<std::uint32_t> one{0};
    EXPECT_EQ(build_union_color_destinations(test::all_flow_union_parts(), one).value(),
              (std::vector<std::uint32_t>{0}));
    struct Case {
        const char* name;
        std::function<void(DirectRecurrencePlanParts&)> edit;
        std::vector<std::uint32_t> flows;
        std::string message;
    };
    // Setting destination 2 to sector 2 makes it collide with destination 0. Flows {0, 3} fail on
    // the missing sector 3 before the unused destinations are counted, whereas {0, 1} finds both
    // of its sectors and fails because destination 0 is left over.
    const std::vector<Case> cases = {
        {"every flow", [](auto&) {}, {0, 1, 2}, ""},
        {"fixed helicity",
         [](auto& p) { p.amplitude_destinations[1].helicity = 0; },
         {0, 1, 2},
         "all-flow-union amplitude destination fixes a numerical helicity"},
        {"repeated sector",
         [](auto& p) { p.amplitude_destinations[2].sector = 2; },
         {0, 1, 2},
         "all-flow-union repeats a physical-flow destination"},
        {"absent flow", [](auto&) {}, {0, 3}, "all-flow-union public flow has no amplitude destination"},
        {"flow left out",
         [](auto&) {},
         {0, 1},
         "all-flow-union amplitude destinations do not match the public flow axis"},
        {"strategy",
         [](auto& p) { p.strategy = RecurrenceStrategy::ContractedColorUnion; },
         {0, 1, 2},
         "union destination mapping requires an all-flow-union plan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits its own copy. The parts go straight to the mapping without becoming a
        // plan, so the mapping has to find these faults by itself.
        DirectRecurrencePlanParts p = three();
        c.edit(p);
        const auto got = build_union_color_destinations(p, c.flows);
        if (c.message.empty()) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, (std::vector<std::uint32_t>{1, 2, 0}));
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(got.error().message, c.message);
    }
}

}  // namespace
}  // namespace corvesta::recurrence_lane
