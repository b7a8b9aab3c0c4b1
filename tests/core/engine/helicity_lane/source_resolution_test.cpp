// Source resolution: the checks in their order with their exact messages,
// the form table, and the mass lookup (particle code, then antiparticle
// code, then zero).
#include <gtest/gtest.h>

#include <cmath>
#include <bit>
#include <limits>
#include <string>

#include "core/engine/helicity_lane/source_resolution.hpp"

namespace corvesta::helicity_lane {
namespace {

namespace gp = generic_plan;
using Family = gp::GenericWavefunctionFamily;
using Orientation = gp::GenericParticleOrientation;

// Builds the smallest record the resolver needs. The fixed numbers return in the expectations: id
// 7 is the number in the "generic source 7" messages, label 2 becomes leg 1, and codes 24 and -24
// are the keys looked up in the mass tables. Changing one of them here breaks those rows.
gp::GenericSourceRecordManifest record(Family family, std::uint64_t dimension,
                                       Orientation orientation = Orientation::Particle) {
    gp::GenericSourceRecordManifest r;
    r.source_id = 7;
    r.leg_label = 2;
    r.source_kind = "external-wavefunction";
    r.particle_id = 24;
    r.anti_particle_id = -24;
    r.source_orientation = orientation;
    r.source_ir.wavefunction_family = family;
    r.source_ir.component_dimension = dimension;
    return r;
}

// Has static storage so that its address is the same in each call; the second test compares the
// returned pointer with it.
const physics::GenericSourceState kState{1, 0, std::int32_t{1}};

TEST(GenericExternalSourceResolution, RefusalsInOrder) {
    struct Case {
        const char* name;
        gp::GenericSourceRecordManifest source;
        std::uint64_t slot_width;
        std::string message;
    };
    // The first row also sets this record's label to 0 and asks for a slot of width 9, so the kind
    // message appears only if the kind is checked before the label and the dimension.
    auto kind = record(Family::Vector, 4);
    kind.source_kind = "internal-current";
    auto label_zero = record(Family::Vector, 4);
    label_zero.leg_label = 0;
    label_zero.source_kind = "external-wavefunction";
    auto beyond = record(Family::Vector, 4);
    // One past the four legs passed to the resolver below, so this is the smallest label that must
    // be refused.
    beyond.leg_label = 5;
    const Case cases[] = {
        {"kind before everything",
         [&] {
             auto r = kind;
             r.leg_label = 0;
             return r;
         }(),
         9, "generic source kind internal-current is not implemented"},
        {"label zero", label_zero, 4, "generic source leg labels are one-based"},
        {"label beyond the legs", beyond, 4, "generic source 7 refers to unknown external label 5"},
        // The dimension check comes before the classification.
        {"scalar in a wide slot", record(Family::Scalar, 1), 2,
         "generic source 7 expected dimension 1 but slot has length 2"},
        {"ghost", record(Family::Ghost, 1), 1, "generic source kind ghost with dimension 1 is not implemented"},
        {"auxiliary", record(Family::Auxiliary, 4), 4,
         "generic source kind auxiliary with dimension 4 is not implemented"},
        {"vector of three", record(Family::Vector, 3), 3,
         "generic source kind vector with dimension 3 is not implemented"},
        {"fermion of one", record(Family::Fermion, 1), 1,
         "generic source kind fermion with dimension 1 is not implemented"},
        {"spin2 of four", record(Family::Spin2, 4), 4, "generic source kind spin2 with dimension 4 is not implemented"},
        {"self-conjugate fermion", record(Family::Fermion, 4, Orientation::SelfConjugate), 4,
         "generic source 7 uses an unsupported self-conjugate fermion wavefunction"},
        {"self-conjugate two-component fermion", record(Family::Fermion, 2, Orientation::SelfConjugate), 2,
         "generic source 7 uses an unsupported self-conjugate fermion wavefunction"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mass table is empty because these rows fail whatever the masses are. Width is passed
        // separately from the record's own dimension, which lets the scalar row ask for 2 against
        // 1.
        const auto r = resolve_generic_external_source(c.source, kState, 4, {}, c.slot_width);
        // The ASSERT guards the reads of error() below. It also leaves the test at the first
        // record that resolves by mistake, so later rows are then not run.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(GenericExternalSourceResolution, FormsAndMasses) {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        gp::GenericSourceRecordManifest source;
        physics::SourceMassTable masses;
        ExternalSourceForm form;
        bool antiparticle;
        double mass;
    };
    // Only -5 is listed in this row's table, so 4.7 can be found only by falling back from
    // particle code 5 to the antiparticle code.
    auto bottom = record(Family::Fermion, 4, Orientation::Antiparticle);
    bottom.particle_id = 5;
    bottom.anti_particle_id = -5;
    // Some rows list a mass that must not be used: the scalar has 3.0 under code 24 and still
    // expects 0.0. The vector with both 80.4 and 1.0 listed shows that the particle code wins over
    // the antiparticle code. A vector's form depends on its mass comparing equal to zero, so -0.0
    // gives the massless form and NaN, which equals nothing, gives the massive one.
    const Case cases[] = {
        {"scalar", record(Family::Scalar, 1), {{24, 3.0}}, ExternalSourceForm::Scalar, false, 0.0},
        {"vector without a mass",
         record(Family::Vector, 4),
         {{23, 91.2}},
         ExternalSourceForm::MasslessVector,
         false,
         0.0},
        {"vector with its particle's mass",
         record(Family::Vector, 4),
         {{24, 80.4}, {-24, 1.0}},
         ExternalSourceForm::MassiveVector,
         false,
         80.4},
        {"vector of mass -0.0 is massless",
         record(Family::Vector, 4),
         {{24, -0.0}},
         ExternalSourceForm::MasslessVector,
         false,
         -0.0},
        {"vector of mass NaN is massive",
         record(Family::Vector, 4),
         {{24, kNan}},
         ExternalSourceForm::MassiveVector,
         false,
         kNan},
        {"dirac antiparticle takes the antiparticle code's mass",
         bottom,
         {{-5, 4.7}},
         ExternalSourceForm::FourComponentFermion,
         true,
         4.7},
        {"dirac particle", record(Family::Fermion, 4), {}, ExternalSourceForm::FourComponentFermion, false, 0.0},
        // A two-component fermion is massless: no lookup even when a mass is listed.
        {"weyl antiparticle",
         record(Family::Fermion, 2, Orientation::Antiparticle),
         {{24, 80.4}},
         ExternalSourceForm::TwoComponentFermion,
         true,
         0.0},
        {"spin2", record(Family::Spin2, 16), {{-24, 2.5}}, ExternalSourceForm::Spin2, false, 2.5},
        {"self-conjugate vector is fine",
         record(Family::Vector, 4, Orientation::SelfConjugate),
         {},
         ExternalSourceForm::MasslessVector,
         false,
         0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two legs with label 2 tests the inclusive upper bound. The slot width is the record's
        // own dimension, so the dimension check cannot fail here.
        const auto r =
            resolve_generic_external_source(c.source, kState, 2, c.masses, c.source.source_ir.component_dimension);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->form, c.form);
        EXPECT_EQ(r->antiparticle, c.antiparticle);
        // NaN compares unequal to itself and needs its own test. Other masses are compared by
        // bits, because -0.0 == 0.0 would hide a lost sign in the -0.0 row.
        if (std::isnan(c.mass)) EXPECT_TRUE(std::isnan(r->mass));
        else EXPECT_EQ(std::bit_cast<std::uint64_t>(r->mass), std::bit_cast<std::uint64_t>(c.mass));
        // Labels are one-based and legs zero-based: label 2 gives leg 1.
        EXPECT_EQ(r->leg, 1u);
        // The result points at the caller's record and state instead of holding copies, so both
        // must outlive it.
        EXPECT_EQ(r->source, &c.source);
        EXPECT_EQ(r->state, &kState);
    }
}

}  // namespace
}  // namespace corvesta::helicity_lane
