// Crossing of generic source states and the helpers that choose a source's
// wave-function kernel.
#include <gtest/gtest.h>

#include <limits>

#include "core/physics/source_state.hpp"

namespace corvesta::physics {
namespace {

// Two's complement has no positive counterpart for this value: -1 times it would be 2147483648,
// one more than the int32 maximum, so a crossing factor of -1 overflows on it.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

GenericSourceView source(std::span<const GenericSourceState> states, std::int32_t hf, std::int32_t cf,
                         std::int32_t sf) {
    GenericSourceView v;
    v.source_id = 17;
    // The view holds a span, so the caller's vector has to outlive it; the tests keep each state
    // list in a named local for that reason.
    v.states = states;
    v.helicity_factor = hf;
    v.chirality_factor = cf;
    v.spin_state_factor = sf;
    return v;
}

TEST(ApplySourceCrossing, MultipliesTheDeclaredState) {
    // States are addressed from zero, so index 3 below is the first one past the end. A declared
    // state lists helicity, chirality and spin state, while the crossed result lists the spin
    // state first.
    const std::vector<GenericSourceState> states{{1, -1, 3}, {-1, 1, std::vector<std::int32_t>{1, 2}}, {kMin, 1, 0}};
    const std::complex<double> phase(0.0, -1.0);

    // A factor of 1 leaves the structured spin state of entry 1 intact; the same entry with a spin
    // factor of -1 is rejected further down.
    auto same = apply_source_crossing(source(states, 1, 1, 1), 1, phase);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(*same, (CrossedSourceState{std::vector<std::int32_t>{1, 2}, -1, 1, phase}));

    auto flipped = apply_source_crossing(source(states, -1, -1, -1), 0, {1.0, 0.0});
    ASSERT_TRUE(flipped.has_value());
    // Entry 0 is {1, -1, 3}: times -1 it gives helicity -1, chirality 1 and spin state -3, and the
    // phase comes back as passed.
    EXPECT_EQ(*flipped, (CrossedSourceState{-3, -1, 1, {1.0, 0.0}}));

    struct Case {
        const char* label;
        GenericSourceView view;
        std::uint64_t state;
        std::string message;
    };
    const Case cases[] = {
        {"no such state", source(states, 1, 1, 1), 3, "generic source 17 has no declared state 3"},
        {"helicity overflow", source(states, -1, 1, 1), 2,
         "generic source 17 runtime state is invalid: source crossing overflows the helicity state"},
        {"structured spin state", source(states, 1, 1, -1), 1,
         "generic source 17 runtime state is invalid: crossing cannot multiply a structured source spin state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = apply_source_crossing(c.view, c.state, {1.0, 0.0});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message, c.message);
    }
    // Just the field under test holds the minimum and gets the factor -1, so the message has to
    // name that field.
    const std::vector<GenericSourceState> chiral{{1, kMin, 0}};
    EXPECT_EQ(apply_source_crossing(source(chiral, 1, -1, 1), 0, {}).error().message,
              "generic source 17 runtime state is invalid: source crossing overflows the chirality state");
    const std::vector<GenericSourceState> spin{{1, 1, kMin}};
    EXPECT_EQ(apply_source_crossing(source(spin, 1, 1, -1), 0, {}).error().message,
              "generic source 17 runtime state is invalid: source crossing overflows the spin state");
}

TEST(DefaultSourceState, IsTheFirstStateThatCrossesToIt) {
    // With factors of -1 the last two entries cross to (1, 1, -4) and (1, 1, -6). Both have the
    // wanted helicity and chirality, so declaration order decides between them.
    const std::vector<GenericSourceState> states{
        {1, 1, std::vector<std::int32_t>{5}}, {kMin, 1, 0}, {-1, -1, 4}, {-1, -1, 6}};
    GenericSourceView v = source(states, -1, -1, -1);
    v.source_helicity = 1;
    v.chirality = 1;
    // The structured state cannot be multiplied and the overflowing one is
    // skipped: the crossed third state is the default.
    auto state = resolve_generic_source_default_state(v);
    ASSERT_TRUE(state.has_value());
    // The result carries crossed values, hence spin state -4 and not the declared 4.
    EXPECT_EQ(*state, (GenericSourceState{1, 1, -4}));

    v.source_helicity = 2;
    auto missing = resolve_generic_source_default_state(v);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "generic source 17 default state is absent from its SourceIR");
    v.states = {};
    EXPECT_FALSE(resolve_generic_source_default_state(v).has_value());
}

TEST(SourceKernelHelpers, MassesOrientationsAndUnimplementedKinds) {
    // The first key wins when both are listed (6 before -6), the second is the fallback (-5 is
    // absent, so -6 gives 172.5), and two absent keys give a mass of 0.
    const SourceMassTable masses{{6, 173.0}, {-6, 172.5}, {23, 91.188}};
    EXPECT_EQ(lookup_source_mass(masses, 6, -6), 173.0);
    EXPECT_EQ(lookup_source_mass(masses, -5, -6), 172.5);
    EXPECT_EQ(lookup_source_mass(masses, 21, 21), 0.0);

    GenericSourceView v;
    v.source_id = 4;
    v.orientation = GenericSourceOrientation::Particle;
    EXPECT_FALSE(*fermion_source_is_antiparticle(v));
    v.orientation = GenericSourceOrientation::Antiparticle;
    EXPECT_TRUE(*fermion_source_is_antiparticle(v));
    // A self-conjugate source is neither particle nor antiparticle, so the helper returns an error
    // instead of a bool.
    v.orientation = GenericSourceOrientation::SelfConjugate;
    EXPECT_EQ(fermion_source_is_antiparticle(v).error().message,
              "generic source 4 uses an unsupported self-conjugate fermion wavefunction");

    v.wavefunction_family = WavefunctionFamily::Fermion;
    v.component_dimension = 3;
    // This helper returns the error itself, not a result wrapping one; its text is built from the
    // family and the dimension, and the source id 4 does not appear.
    const CorvestaError e = unimplemented_generic_source_kind_error(v);
    EXPECT_EQ(e.kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(e.message, "generic source kind fermion with dimension 3 is not implemented");
    v.wavefunction_family = WavefunctionFamily::Ghost;
    v.component_dimension = 1;
    EXPECT_EQ(unimplemented_generic_source_kind_error(v).message,
              "generic source kind ghost with dimension 1 is not implemented");
}

}  // namespace
}  // namespace corvesta::physics
