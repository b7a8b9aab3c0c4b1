// The external-source domain and topology-replay targets on a small
// two-slot program: two source states per slot (templates 2s and 2s + 1),
// four resolved helicities, an identity target and a swap of the slots.
#include <functional>

#include <gtest/gtest.h>

#include "core/recurrence/direct_lowering/replay_targets.hpp"

namespace corvesta::recurrence {
namespace {

// Checks how replay targets are lowered into flat tables and which programs are refused. The
// helper source builds one source current, program joins four of them with the four helicities and
// the two targets, and the tests pass the result to external_source_domain_size and
// lower_replay_targets. Each refusal case edits a fresh program, so one broken rule cannot leak
// into the next case. The expected tables hold one run per target, the identity first and the swap
// second.
ProgramCurrent source(std::uint32_t id, std::uint32_t slot, std::uint32_t state, std::uint32_t templ) {
    ProgramCurrent c;
    c.id = id;
    c.key.support = {slot};
    c.key.binding = {1, templ};
    c.key.helicity.ancestry = {{slot, state}};
    return c;
}

RecurrenceProgram program() {
    RecurrenceProgram p;
    p.strategy = kTopologyReplay;
    // Slot 0 and slot 1 each carry states 0, 1 with the same two templates,
    // so a swap of the slots can carry every state along.
    p.currents = {source(0, 0, 0, 7), source(1, 0, 1, 8), source(2, 1, 0, 7), source(3, 1, 1, 8)};
    for (std::uint32_t a = 0; a < 2; ++a)
        for (std::uint32_t b = 0; b < 2; ++b) {
            ResolvedHelicity h;
            // The id equals the position in the list: a = 1, b = 0 gives 2. The helicity maps
            // expected below rely on this numbering.
            h.id = 2 * a + b;
            h.source_states = {{0, a}, {1, b}};
            p.resolved_helicities.push_back(h);
        }
    RecurrenceReplayTarget identity;
    identity.source_permutation = {0, 1};
    identity.momentum_signs = {1, 1};
    identity.physical_sector = 0;
    RecurrenceReplayTarget swap;
    swap.source_permutation = {1, 0};
    swap.momentum_signs = {1, 1};
    // The phase of -1 gives the swap a factor of its own, which the test below places at index 1.
    swap.phase = {ExactRational::new_normalized(-1, 1).value(), ExactRational::zero()};
    swap.physical_sector = 1;
    p.replay_targets = {identity, swap};
    return p;
}

TEST(ExternalSourceDomain, ContiguousSlotsFromZero) {
    // The size counts slots, not currents: four currents on slots 0 and 1 give 2.
    EXPECT_EQ(external_source_domain_size(program().currents).value(), 2u);
    // Slots 0, 1 and 3 leave slot 2 without a source, so neither the count of slots nor the
    // highest slot would be a valid size.
    std::vector<ProgramCurrent> gap = {source(0, 0, 0, 1), source(1, 1, 0, 1), source(2, 3, 0, 1)};
    EXPECT_EQ(external_source_domain_size(gap).error().message,
              "recurrence direct lowering: source currents do not cover a contiguous external-source domain");
    EXPECT_EQ(external_source_domain_size({}).error().message,
              "recurrence direct lowering: semantic program contains no source currents");
}

TEST(ReplayTargets, HelicityMapsFollowThePermutation) {
    RecurrenceProgram p = program();
    ExactFactorTable factors;
    factors.factors = {ExactComplexRational::one(), p.replay_targets[1].phase};
    // The interner must map each factor to its position in factors, because a lowered target
    // stores that index and not the phase itself.
    factors.interner.emplace(ExactComplexRational::one(), 0);
    factors.interner.emplace(p.replay_targets[1].phase, 1);
    const std::vector<std::optional<std::uint32_t>> domains = {5u, 6u};
    auto lowered = lower_replay_targets(p, factors, domains);
    ASSERT_TRUE(lowered.has_value()) << lowered.error().message;
    ASSERT_EQ(lowered->targets.size(), 2u);
    // Identity: 0 1 2 3; swap: (a, b) -> (b, a), so 1 <-> 2.
    EXPECT_EQ(lowered->helicity_map, (std::vector<std::uint32_t>{0, 1, 2, 3, 0, 2, 1, 3}));
    EXPECT_EQ(lowered->targets[1].helicity_map_start, 4u);
    EXPECT_EQ(lowered->targets[1].phase_factor, 1u);
    EXPECT_EQ(lowered->targets[1].public_flow, 1u);
    // This is domains[0]. The swap's physical sector 1 becomes its public flow, but it does not
    // pick the selector domain, which would then be 6.
    EXPECT_EQ(lowered->targets[1].selector_domain, 5u);
    EXPECT_EQ(lowered->source_permutations, (std::vector<std::uint32_t>{0, 1, 1, 0}));

    struct Case {
        const char* name;
        std::function<void(RecurrenceProgram&)> edit;
        const char* message;
    };
    // Each edit breaks one rule. In the coverage case, erasing entry 2 removes (1, 0), which the
    // swap needs as the image of helicity 1 = (0, 1), while the identity still maps onto what is
    // left. In the unique-state case slot 0 gets two sources with template 7, so a state carried
    // over by template would have two candidates.
    const Case cases[] = {
        {"not bijective", [](RecurrenceProgram& q) { q.replay_targets[1].source_permutation = {1, 1}; },
         "replay target 1 source mapping is not bijective"},
        {"unique state", [](RecurrenceProgram& q) { q.currents[1].key.binding.source_template = 7; },
         "source slot 0 template 7 is not a unique source state"},
        {"repeated assignment", [](RecurrenceProgram& q) { q.resolved_helicities[1].source_states = {{0, 0}, {1, 0}}; },
         "topology-replay program repeats a resolved source-state assignment"},
        {"coverage", [](RecurrenceProgram& q) { q.resolved_helicities.erase(q.resolved_helicities.begin() + 2); },
         "replay target 1 maps resolved helicity 1 outside retained source-state coverage"},
        {"ancestry", [](RecurrenceProgram& q) { q.currents[0].key.helicity.ancestry = {{1, 0}}; },
         "topology-replay source current 0 has invalid local source ancestry"},
        {"union with targets", [](RecurrenceProgram& q) { q.strategy = kAllFlowUnion; },
         "non-replay recurrence program unexpectedly carries replay targets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecurrenceProgram q = program();
        c.edit(q);
        auto r = lower_replay_targets(q, factors, domains);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, std::string("recurrence direct lowering: ") + c.message);
    }
}

}  // namespace
}  // namespace corvesta::recurrence
