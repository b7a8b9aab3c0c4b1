// The shared source checks: slot references, positive JSON integers, the
// identity crossing, the typed source IR against the flattened members, and
// the canonical source IR per momentum slot and oriented particle.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/engine/generic_plan/source_checks.hpp"
#include "core/json/json.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::generic_plan {
namespace {

// The typed half of a source that passes the checks. The tests start from it and change single
// members, so its parts have to agree with each other and with the flattened members set in
// electron().
GenericSourceIrManifest electron_ir() {
    GenericSourceIrManifest ir;
    ir.identity = {"e-", "electron", "e+", "e-", "e+", 11, -11, GenericParticleOrientation::Particle, false};
    ir.statistics = GenericSourceStatistics::Fermion;
    ir.wavefunction_family = GenericWavefunctionFamily::Fermion;
    ir.component_dimension = 4;
    // The explicit std::int32_t makes this an integer spin state; a vector in its place would give
    // the structured form, which a later case relies on.
    ir.states = {{1, 0, std::int32_t{1}}};
    // The order is momentum transform, helicity, chirality and spin-state factor, then the phase
    // as real and imaginary part. With all factors 1 and phase 1 this is the identity crossing.
    ir.crossing = {GenericMomentumTransform::Identity, 1, 1, 1, {1.0, 0.0}};
    ir.basis = "dirac";
    return ir;
}

// Repeats the typed values in flattened members: id 11, dimension 4, basis dirac, helicity 1 and
// spin state 1. Members not set here keep their defaults, among them momentum slot 0, which
// CanonicalSourceIrs counts on.
GenericSourceRecordManifest electron() {
    GenericSourceRecordManifest s;
    s.source_ir = electron_ir();
    // The copy has to follow the assignment of source_ir. A test that changes the declared
    // crossing later must copy it again if the two are meant to agree.
    s.applied_crossing = s.source_ir.crossing;
    s.particle_id = 11;
    s.anti_particle_id = -11;
    s.source_orientation = GenericParticleOrientation::Particle;
    s.wavefunction_kind = "fermion";
    s.dimension = 4;
    s.source_basis = "dirac";
    s.crossing = "identity";
    s.side = "final";
    s.source_helicity = 1;
    s.spin_state = json::Value(std::int64_t{1});
    return s;
}

TEST(GenericSourceChecks, PositiveJsonIntegers) {
    struct Case {
        // The text is a JSON document, so 12 is a number while the same digits inside escaped
        // quotes are a JSON string. Both forms are accepted.
        const char* text;
        bool positive;
    };
    // A bare number need not be whole, as 0.5 passes. A text may be decimal or hexadecimal with 0x
    // or 0X, so 0x1F is 31 and 0X0a is 10, but it needs a digit after the prefix, a value above
    // zero, and no sign or leading blank.
    const Case cases[] = {{"12", true},      {"\"12\"", true}, {"\"0x1F\"", true},  {"\"0X0a\"", true},
                          {"0.5", true},     {"0", false},     {"\"0x00\"", false}, {"\"0x\"", false},
                          {"\"-3\"", false}, {"\"\"", false},  {"\" 1\"", false},   {"-1", false},
                          {"null", false},   {"[1]", false},   {"true", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_positive_json_integer(json::parse_value(c.text).value()), c.positive);
    }
}

TEST(GenericSourceChecks, ValueSlotReference) {
    GenericValueSlotManifest slot;
    slot.value_slot_id = 0;
    slot.current_id = 2;
    slot.variant = "source";
    slot.component_start = 4;
    slot.component_stop = 8;
    slot.dimension = 4;
    const std::vector<GenericValueSlotManifest> slots{slot};
    // The members are slot id, current id, variant, start, stop and dimension; these values repeat
    // the stored slot exactly.
    const GenericValueSlotRefManifest ok{0, 2, "source", 4, 8, 4};
    EXPECT_TRUE(check_value_slot_reference(ok, 2, "source", slots).has_value());
    struct Case {
        const char* name;
        GenericValueSlotRefManifest reference;
        std::string message;
    };
    // Each row breaks one rule. A range of 4 to 9 has length 5, not 4; slot id 1 lies past a list
    // of one slot; and 0 to 4 is coherent by itself but differs from the stored 4 to 8.
    const Case cases[] = {
        {"variant before slot id", {9, 2, "source", 4, 8, 4}, ""},
        {"inconsistent", {0, 2, "source", 4, 9, 4}, "generic value slot reference for current 2 is inconsistent"},
        {"outside",
         {1, 2, "source", 4, 8, 4},
         "generic value slot reference for current 2 points outside value storage"},
        {"mismatch",
         {0, 2, "source", 0, 4, 4},
         "generic value slot reference for current 2 does not match value storage"},
    };
    // The first row is used with another expected variant, and its slot id 9 is out of range as
    // well. The variant message shows that the variant is compared before the slot is looked up.
    const auto variant = check_value_slot_reference(cases[0].reference, 2, "propagated", slots);
    ASSERT_FALSE(variant.has_value());
    EXPECT_EQ(variant.error().message,
              "generic value slot reference for current 2 uses variant source, expected propagated");
    // The first row is skipped because it has its own check above and carries no message.
    for (const Case& c : std::span(cases).subspan(1)) {
        SCOPED_TRACE(c.name);
        const auto r = check_value_slot_reference(c.reference, 2, "source", slots);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
}

// The phase is compared exactly (so -0.0 is zero), and every factor and the
// momentum transform must be the identity's.
TEST(GenericSourceChecks, IdentityCrossing) {
    // The momentum transform is not set, so the first expectation also depends on its default
    // being the identity.
    GenericCrossingIrManifest x;
    x.helicity_factor = x.chirality_factor = x.spin_state_factor = 1;
    x.phase = {1.0, -0.0};
    EXPECT_TRUE(is_identity_crossing(x));
    x.helicity_factor = -1;
    EXPECT_FALSE(is_identity_crossing(x));
    // The factor goes back to 1 first, so the next refusal can come only from the momentum
    // transform.
    x.helicity_factor = 1;
    x.momentum_transform = GenericMomentumTransform::NegateFourMomentum;
    EXPECT_FALSE(is_identity_crossing(x));
}

TEST(GenericSourceChecks, TypedIrAgainstFlattenedMembers) {
    // The unchanged source has to pass; otherwise a refusal below would say nothing about the
    // member its case changes.
    EXPECT_TRUE(read_generic_source_kind(0, electron()).has_value());
    struct Case {
        const char* name;
        std::function<void(GenericSourceRecordManifest&)> mutate;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"zero phase", [](auto& s) { s.source_ir.crossing.phase = {0.0, 0.0}; },
         "generic source 3 has invalid declared CrossingIR metadata"},
        {"final state flips helicity",
         [](auto& s) {
             // The helicity follows the factor, 1 * -1 = -1, so the pair is coherent and only the
             // rule that a final state takes the identity crossing refuses it.
             s.applied_crossing.helicity_factor = -1;
             s.source_helicity = -1;
         },
         "generic source 3 final-state applied crossing is not identity"},
        {"initial state with another phase",
         [](auto& s) {
             // An initial state may have a crossing other than the identity, but it has to equal
             // the declared one, whose phase is still 1.
             s.side = "initial";
             s.applied_crossing.phase = {-1.0, 0.0};
         },
         "generic source 3 applied crossing does not match its declared SourceIR crossing"},
        {"flattened crossing text",
         [](auto& s) {
             // Declared and applied crossing change together, which leaves the flattened text as
             // the only disagreement. The transform's own JSON name is not what that member is
             // expected to hold.
             s.side = "initial";
             s.source_ir.crossing.momentum_transform = GenericMomentumTransform::NegateFourMomentum;
             s.applied_crossing = s.source_ir.crossing;
             s.crossing = "negate-four-momentum";
         },
         "generic source 3 flattened field crossing disagrees with typed metadata"},
        {"self-conjugate fermion",
         [](auto& s) {
             // Ids, labels, orientation and flag all change, so the identity is self-conjugate
             // throughout and the refusal is about the fermion, not about a half-changed identity.
             auto& id = s.source_ir.identity;
             id.anti_canonical_id = id.canonical_id;
             id.anti_pdg_label = id.pdg_label;
             id.orientation = GenericParticleOrientation::SelfConjugate;
             id.self_conjugate = true;
         },
         "generic source 3 is an unsupported self-conjugate fermion source"},
        {"spin state text", [](auto& s) { s.spin_state = json::Value("1"); },
         "generic source 3 has an invalid flattened spin state"},
        {"state not declared", [](auto& s) { s.source_helicity = -1; },
         "generic source 3 current state is not declared by its typed SourceIR"},
        {"structured spin state crossed by -1",
         [](auto& s) {
             // The side is initial because a final state would already be refused for its
             // crossing. The list form is then refused because the factor -1 has no meaning for
             // it; the state index in the message counts from 0.
             s.side = "initial";
             s.source_ir.crossing.spin_state_factor = -1;
             s.applied_crossing = s.source_ir.crossing;
             s.source_ir.states[0].spin_state = std::vector<std::int32_t>{1};
         },
         "generic source 3 SourceIR state 0 is invalid: crossing cannot multiply a structured source spin state"},
        {"vector of dimension 3",
         [](auto& s) {
             // The flattened members still say fermion and dimension 4, yet the message names
             // vector and 3, so kind and dimension are taken from the typed IR.
             s.source_ir.statistics = GenericSourceStatistics::Boson;
             s.source_ir.wavefunction_family = GenericWavefunctionFamily::Vector;
             s.source_ir.component_dimension = 3;
         },
         "generic source 3 has unsupported wavefunction kind vector with dimension 3"},
    };
    test_support::expect_refusals(
        cases,
        [](const Case& c) {
            // Each case starts from a new electron, so no change carries over to the next. The
            // index 3 is arbitrary and only has to reappear in the messages.
            auto s = electron();
            c.mutate(s);
            return read_generic_source_kind(3, s);
        },
        CorvestaErrorKind::Artifact);
}

// One canonical object is shared by all calls, and each source is compared with what earlier ones
// left in it, so the order of the calls is part of the test.
TEST(GenericSourceChecks, CanonicalSourceIrs) {
    GenericCanonicalSourceIrs canonical;
    auto first = electron();
    ASSERT_TRUE(build_generic_source_records(canonical, 0, first).has_value());
    // This source keeps momentum slot 0, where the first one already left its IR; any difference,
    // here the basis, is refused.
    auto same_slot = electron();
    same_slot.source_ir.basis = "chiral";
    const auto slot = build_generic_source_records(canonical, 1, same_slot);
    ASSERT_FALSE(slot.has_value());
    EXPECT_EQ(slot.error().message, "generic source 1 disagrees with canonical SourceIR metadata for momentum slot 0");
    auto other_slot = electron();
    // A momentum slot not used so far gets past the slot comparison, so the changed mass parameter
    // is caught by the comparison per oriented particle.
    other_slot.input_momentum_slot = 1;
    other_slot.source_ir.mass_parameter = "ME";
    const auto particle = build_generic_source_records(canonical, 2, other_slot);
    ASSERT_FALSE(particle.has_value());
    EXPECT_EQ(particle.error().message,
              "generic source 2 disagrees with canonical SourceIR metadata for oriented particle e-");
    auto positron = electron();
    positron.input_momentum_slot = 2;
    // Labels and signs are mirrored, but the species is spelled with a capital, which breaks the
    // relation to the electron. Only the typed identity changes: the flattened members still
    // describe the electron, and the last call passes all the same, so this function does not hold
    // them against the identity.
    positron.source_ir.identity = {
        "e+", "Electron", "e-", "e+", "e-", -11, 11, GenericParticleOrientation::Antiparticle, false};
    const auto mirror = build_generic_source_records(canonical, 3, positron);
    ASSERT_FALSE(mirror.has_value());
    EXPECT_EQ(mirror.error().message,
              "generic source 3 has a non-involutive particle/antiparticle identity relation for e+");
    // The failed source left its IR under its momentum slot; a mirrored
    // positron on a fresh slot passes.
    positron.source_ir.identity.species_id = "electron";
    positron.input_momentum_slot = 3;
    // The corrected species would clash with the earlier spelling if the refused source had also
    // been recorded as the canonical e+; passing shows it was not.
    EXPECT_TRUE(build_generic_source_records(canonical, 4, positron).has_value());
}

}  // namespace
}  // namespace corvesta::generic_plan
