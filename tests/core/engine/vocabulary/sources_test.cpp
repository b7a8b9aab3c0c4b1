// Generic source wave functions against the wave-function kernels and the
// defining properties of polarisation vectors; generic momentum slots.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/engine/vocabulary/sources.hpp"
#include "core/wavefunctions/wavefunctions.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::engine {
namespace {

// Evaluates source wave functions, plan records and momentum slots and holds the results against
// the kernels, hand-worked values or expected refusal messages. Small helpers build on-shell
// momenta and descriptors, and each test wraps its momenta in a view and passes it with a
// destination whose size must match the wave function. Success is asserted before the numbers are
// read, since a refusal carries an error instead. Finite results are mostly compared within a
// tolerance, hand-worked ones exactly, and NaN or infinite ones component by component. The record
// tests build on the same evaluation, adding crossing, mass lookup and leg selection.
constexpr double kC = 0.7071067811865476;

// Minkowski product with metric (+, -, -, -); `conj_b` conjugates b.
ComplexValue dot(std::span<const ComplexValue> a, std::span<const ComplexValue> b, bool conj_b) {
    // Without conjugation this is the bilinear product used for eps.p; with it, dot(eps, eps,
    // true) gives the norm, whose imaginary part must cancel.
    const auto bb = [&](int k) { return conj_b ? std::conj(b[k]) : b[k]; };
    return a[0] * bb(0) - a[1] * bb(1) - a[2] * bb(2) - a[3] * bb(3);
}

// The energy is computed from the mass shell, so E >= mass and p.p = mass^2 up to rounding; mass 0
// gives light-like momenta. The fixed seed makes each call with the same arguments return the same
// list, so a failure can be reproduced.
std::vector<FourMomentum> random_momenta(double mass, int count) {
    std::mt19937_64 rng(20261217);
    std::uniform_real_distribution<double> d(-50.0, 50.0);
    std::vector<FourMomentum> out;
    for (int i = 0; i < count; ++i) {
        const double px = d(rng), py = d(rng), pz = d(rng);
        out.push_back({std::sqrt(mass * mass + px * px + py * py + pz * pz), px, py, pz});
    }
    return out;
}

// The leg is named twice: leg_label is one-based and appears in messages, leg_index is the
// zero-based position that is read. Both point at the first leg here, so callers pass a list whose
// first entry is the momentum under test. The id 5 reappears in the expected refusal text.
GenericSourceDescriptor source(GenericSourceKind kind, std::int32_t h, std::int32_t chi = 0, double mass = 0.0) {
    GenericSourceDescriptor d;
    d.kind = kind;
    d.helicity = h;
    d.chirality = chi;
    d.mass = mass;
    d.source_id = 5;
    d.leg_label = 1;
    d.leg_index = 0;
    return d;
}

// The tolerance is relative for large components and absolute near zero: |b| = 9 allows 1e-11, b =
// 0 allows 1e-12. A NaN on either side fails, so non-finite results need expect_same instead. The
// size assertion leaves only this helper, not the calling test.
void expect_close(std::span<const ComplexValue> a, std::span<const ComplexValue> b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_NEAR(a[k].real(), b[k].real(), 1e-12 * (1 + std::abs(b[k]))) << k;
        EXPECT_NEAR(a[k].imag(), b[k].imag(), 1e-12 * (1 + std::abs(b[k]))) << k;
    }
}

TEST(GenericSources, VectorsAreTransverseAndNormalised) {
    // The mass selects the kind as well as the momenta, so each kind sees momenta on its own
    // shell. The exact comparison with 0.0 is sound because the values are these literals.
    for (const double mass : {0.0, 80.4}) {
        const auto kind = mass == 0.0 ? GenericSourceKind::MasslessVector : GenericSourceKind::MassiveVector;
        for (const auto& p : random_momenta(mass, 50))
            for (const std::int32_t h : {-1, 1}) {
                std::vector<ComplexValue> eps(4);
                const std::vector<FourMomentum> legs{p};
                ASSERT_TRUE(
                    evaluate_generic_source_wavefunction(source(kind, h, 0, mass), MomentumPointView::owned(legs), eps)
                        .has_value());
                const std::vector<ComplexValue> pc{p[0], p[1], p[2], p[3]};
                // The product cancels terms as large as the energy, so rounding grows with p[0]
                // and the bound scales with it.
                EXPECT_NEAR(std::abs(dot(eps, pc, false)), 0.0, 1e-12 * p[0]);
                const ComplexValue norm = dot(eps, eps, true);
                // A polarisation vector is space-like, hence -1 in this metric: (0, -kC, i kC, 0)
                // gives 0 - 1/2 - 1/2 - 0 = -1.
                EXPECT_NEAR(norm.real(), -1.0, 1e-12);
                EXPECT_NEAR(norm.imag(), 0.0, 1e-12);
            }
    }
}

TEST(GenericSources, AgreeWithTheWaveFunctionKernels) {
    for (const auto& p : random_momenta(0.0, 50)) {
        const std::vector<FourMomentum> legs{p};
        const auto view = MomentumPointView::owned(legs);
        for (const std::int32_t h : {-1, 1}) {
            std::vector<ComplexValue> got(4), want(4);
            ASSERT_TRUE(evaluate_generic_source_wavefunction(source(GenericSourceKind::MasslessVector, h), view, got)
                            .has_value());
            wavefunctions::massless_vector_polarization(p, h, std::span<ComplexValue, 4>(want));
            expect_close(got, want);
            // Chirality runs independently of helicity, so the pairs with h = -chi are compared
            // too, not just those with h = chi.
            for (const std::int32_t chi : {-1, 1}) {
                std::vector<ComplexValue> w(2), k(2);
                ASSERT_TRUE(evaluate_generic_source_wavefunction(source(GenericSourceKind::MasslessWeylFermion, h, chi),
                                                                 view, w)
                                .has_value());
                wavefunctions::weyl_particle_spinor(p, h, chi, std::span<ComplexValue, 2>(k));
                expect_close(w, k);
            }
            std::vector<ComplexValue> dirac(4), dk(4);
            auto d = source(GenericSourceKind::DiracFermion, h, 0, 0.0);
            // Orientation 1 selects the antiparticle spinor, which is why the reference below is
            // the antiparticle kernel.
            d.orientation = 1;
            ASSERT_TRUE(evaluate_generic_source_wavefunction(d, view, dirac).has_value());
            wavefunctions::dirac_antiparticle_spinor(p, h, 0.0, std::span<ComplexValue, 4>(dk));
            // Exact equality, with no tolerance: the Dirac source must reproduce the kernel's
            // doubles. Zeros of opposite sign still count as equal here.
            EXPECT_EQ(dirac, dk);
        }
    }
}

TEST(GenericSources, EdgeCasesOfTheRulesCrossingAndPhase) {
    const double e = 7.0;
    // Rule R on the negative z axis, h = chi = +1.
    std::vector<FourMomentum> legs{{e, 0.0, 0.0, -e}};
    std::vector<ComplexValue> w(2);
    ASSERT_TRUE(evaluate_generic_source_wavefunction(source(GenericSourceKind::MasslessWeylFermion, 1, 1),
                                                     MomentumPointView::owned(legs), w)
                    .has_value());
    // E + pz = 7 - 7 = 0, so the upper component vanishes and the lower one carries the full
    // weight, |w|^2 = 2E = 14. There px = py = 0 leaves no azimuth to fix the phase, so the rule
    // must choose it; this pins the choice to a real, negative component.
    EXPECT_EQ(w, (std::vector<ComplexValue>{{0.0, 0.0}, {-std::sqrt(2 * e), 0.0}}));
    // Rule V along +z, h = +1.
    legs = {{e, 0.0, 0.0, e}};
    std::vector<ComplexValue> v(4);
    ASSERT_TRUE(evaluate_generic_source_wavefunction(source(GenericSourceKind::MasslessVector, 1),
                                                     MomentumPointView::owned(legs), v)
                    .has_value());
    // Along z the vector has no time or z component, and its norm is -(1/2 + 1/2) = -1. The
    // comparison is exact, so kC must be the very double the rule produces.
    EXPECT_EQ(v, (std::vector<ComplexValue>{{0, 0}, {-kC, 0}, {0, kC}, {0, 0}}));
    // Crossing negates the momentum before the rule: the same as the kernel at -p.
    auto crossed = source(GenericSourceKind::MasslessVector, 1);
    crossed.negate_momentum = true;
    // Not light-like: 25 - 1 - 4 - 16 = 4. That is harmless here, because both sides apply the
    // same rule to the same numbers and no transversality is checked.
    legs = {{5.0, 1.0, 2.0, 4.0}};
    ASSERT_TRUE(evaluate_generic_source_wavefunction(crossed, MomentumPointView::owned(legs), v).has_value());
    std::vector<ComplexValue> want(4);
    wavefunctions::massless_vector_polarization({-5.0, -1.0, -2.0, -4.0}, 1, std::span<ComplexValue, 4>(want));
    expect_close(v, want);
    // A phase multiplies every component.
    auto scalar = source(GenericSourceKind::Scalar, 0);
    // The uncrossed scalar wave function is 1, so the result is the phase itself, i.
    scalar.phase = {0.0, 1.0};
    std::vector<ComplexValue> s(1);
    ASSERT_TRUE(evaluate_generic_source_wavefunction(scalar, MomentumPointView::owned(legs), s).has_value());
    EXPECT_EQ(s[0], ComplexValue(0.0, 1.0));
    // An absent leg.
    scalar.leg_index = 3;
    scalar.leg_label = 4;
    auto st = evaluate_generic_source_wavefunction(scalar, MomentumPointView::owned(legs), s);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), CorvestaError::invalid_argument("generic source 5 refers to absent external label 4"));
}

// Equal values, or both NaN (a NaN's sign and payload are not part of the
// result); zeros must agree in sign.
bool same_component(double a, double b) {
    // NaN compares unequal even to itself, so it must be settled before the == below.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    // 0.0 == -0.0 is true, so the sign bit is compared separately; for infinities == already tells
    // the signs apart.
    return a == b && std::signbit(a) == std::signbit(b);
}

// No tolerance is applied, since differences involving NaN or infinity say nothing about
// closeness. Real and imaginary parts are checked separately, so a failure shows which one moved.
void expect_same(std::span<const ComplexValue> got, std::span<const ComplexValue> want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_TRUE(same_component(got[k].real(), want[k].real())) << k << ": " << got[k] << " vs " << want[k];
        EXPECT_TRUE(same_component(got[k].imag(), want[k].imag())) << k << ": " << got[k] << " vs " << want[k];
    }
}

// A NaN or infinite component reaches the rules unrefused. The maxima of
// rule R return their other operand when one is NaN, as every max of the
// wave-function kernels does, so the rule still equals the Weyl kernel; and
// the crossing phase multiplies by (ac - bd) + i(ad + bc) exactly, without
// the infinity recovery of the C library's complex product.
TEST(GenericSources, NonFiniteComponentsFollowTheKernelsArithmetic) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        FourMomentum p;
        std::int32_t h, chi;
    };
    // The cases with positive energy use h = chi, those with negative or NaN energy use h = -chi.
    // The NaN sits in E for some and in pz for others, so it enters the rule by different
    // operands.
    const Case cases[] = {
        {"E > 0, pz NaN", {4.0, 1.0, 2.0, nan}, 1, 1},   {"E > 0, pz NaN, lower", {4.0, 1.0, 2.0, nan}, -1, -1},
        {"E NaN", {nan, 1.0, 2.0, 3.0}, -1, 1},          {"E NaN, lower", {nan, 1.0, 2.0, 3.0}, 1, -1},
        {"E < 0, pz NaN", {-4.0, 1.0, 2.0, nan}, -1, 1}, {"E = +inf", {inf, 1.0, 2.0, 3.0}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<FourMomentum> legs{c.p};
        std::vector<ComplexValue> got(2), want(2);
        ASSERT_TRUE(evaluate_generic_source_wavefunction(source(GenericSourceKind::MasslessWeylFermion, c.h, c.chi),
                                                         MomentumPointView::owned(legs), got)
                        .has_value());
        wavefunctions::weyl_particle_spinor(c.p, c.h, c.chi, std::span<ComplexValue, 2>(want));
        expect_same(got, want);
    }
    // By hand for the first case: s = sqrt(max(NaN, 0)) = 0, so a = (-sqrt(8), 0).
    {
        // The loop above would still pass if source and kernel changed together; this literal
        // result pins the value itself. The zeros must be positive, as expect_same also compares
        // signs.
        const std::vector<FourMomentum> legs{{4.0, 1.0, 2.0, nan}};
        std::vector<ComplexValue> got(2);
        ASSERT_TRUE(evaluate_generic_source_wavefunction(source(GenericSourceKind::MasslessWeylFermion, 1, 1),
                                                         MomentumPointView::owned(legs), got)
                        .has_value());
        expect_same(got, std::vector<ComplexValue>{{0.0, 0.0}, {-std::sqrt(8.0), 0.0}});
    }
    // Rule R at (1, inf, inf, 0), h = chi = +1: s = 1, a = (inf, -inf). Times
    // the phase i: (1, 0) i = (0, 1); (inf - i inf) i = (inf*0 - (-inf)*1,
    // inf*1 + (-inf)*0) = (NaN, NaN).
    {
        auto d = source(GenericSourceKind::MasslessWeylFermion, 1, 1);
        d.phase = {0.0, 1.0};
        const std::vector<FourMomentum> legs{{1.0, inf, inf, 0.0}};
        std::vector<ComplexValue> got(2);
        ASSERT_TRUE(evaluate_generic_source_wavefunction(d, MomentumPointView::owned(legs), got).has_value());
        // The first real part is 1*0 - 0*1 = 0 - 0 = +0, so a negative zero would be rejected. In
        // the second component each part contains inf*0, which is NaN.
        expect_same(got, std::vector<ComplexValue>{{0.0, 1.0}, {nan, nan}});
    }
}

// A plan record of a vector source on leg 2 whose applied crossing flips the
// helicity, negates the momentum and carries the phase i.
generic_plan::GenericSourceRecordManifest vector_record() {
    namespace gp = generic_plan;
    gp::GenericSourceRecordManifest r;
    r.source_id = 9;
    // One-based: label 2 reads legs[1] in the tests below.
    r.leg_label = 2;
    r.source_kind = "external-wavefunction";
    r.particle_id = 23;
    r.anti_particle_id = 23;
    r.source_orientation = gp::GenericParticleOrientation::SelfConjugate;
    r.source_ir.wavefunction_family = gp::GenericWavefunctionFamily::Vector;
    r.source_ir.component_dimension = 4;
    // These are the helicities before crossing. The factor -1 below maps -1, 0, 1 to 1, 0, -1, so
    // a physical helicity of 1 resolves to the declared state -1.
    for (const std::int32_t h : {-1, 0, 1}) {
        gp::GenericSourceStateIrManifest state;
        state.helicity = h;
        state.spin_state = gp::GenericSourceSpinStateManifest(h);
        r.source_ir.states.push_back(state);
    }
    r.applied_crossing.momentum_transform = gp::GenericMomentumTransform::NegateFourMomentum;
    r.applied_crossing.helicity_factor = -1;
    r.applied_crossing.chirality_factor = 1;
    r.applied_crossing.spin_state_factor = -1;
    r.applied_crossing.phase = {0.0, 1.0};
    r.source_helicity = 1;  // the physical, crossed helicity
    return r;
}

TEST(GenericSourceRecords, DefaultStateResolvedAndEvaluatedAtThePoint) {
    // Keyed by particle id; the entry for 23 matches the record's particle_id and makes the source
    // a massive vector.
    const physics::SourceMassTable masses{{23, 91.188}};
    // The neighbours of leg 2 hold different momenta, so reading a leg one position off would
    // change the result.
    const std::vector<FourMomentum> legs{{1.0, 0.0, 0.0, 0.0}, {100.0, 10.0, -20.0, 30.0}, {3.0, 0.0, 0.0, 3.0}};
    const auto view = MomentumPointView::owned(legs);
    const auto record = vector_record();

    // The record's helicity +1 is the declared -1 crossed; the massive kernel
    // at -p, times the phase i.
    std::vector<ComplexValue> got(4), want(4);
    ASSERT_TRUE(fill_generic_source_rows(record, 3, masses, view, got).has_value());
    // The crossing is applied by hand: the momentum is negated, but the helicity is already the
    // physical +1 and must not be flipped a second time.
    wavefunctions::massive_vector_polarization({-100.0, -10.0, 20.0, -30.0}, 1, 91.188,
                                               std::span<ComplexValue, 4>(want));
    for (auto& w : want) w *= ComplexValue(0.0, 1.0);
    expect_close(got, want);

    // The per-state fill with the legs as a list gives the same row.
    std::vector<ComplexValue> row(4);
    // The state is given by its declared helicity, -1, before crossing; the fill applies the
    // crossing and arrives at the same physical +1.
    ASSERT_TRUE(fill_generic_source_row(record, {1, 0, std::int32_t{-1}}, 3, masses, legs, row).has_value());
    EXPECT_EQ(row, got);
    // Without a mass the same record is a massless vector (rule V at -p).
    ASSERT_TRUE(fill_generic_source_row(record, {1, 0, std::int32_t{-1}}, 3, {}, legs, row).has_value());
    auto massless = source(GenericSourceKind::MasslessVector, 1);
    massless.negate_momentum = true;
    massless.phase = {0.0, 1.0};
    std::vector<ComplexValue> rule_v(4);
    // source() reads index 0, so leg 2's momentum is placed alone in a list of its own.
    const std::vector<FourMomentum> leg2{legs[1]};
    ASSERT_TRUE(evaluate_generic_source_wavefunction(massless, MomentumPointView::owned(leg2), rule_v).has_value());
    EXPECT_EQ(row, rule_v);
}

TEST(GenericSourceRecords, RefusalsOfTheStateTheResolutionAndTheLegs) {
    // The point holds one leg while the cases announce three, so label 2 is within the announced
    // count but has no momentum behind it.
    const std::vector<FourMomentum> legs{{1.0, 0.0, 0.0, 0.0}};
    const auto view = MomentumPointView::owned(legs);
    // A recognisable fill value, so that any write made before a refusal shows up in the final
    // check of each case.
    std::vector<ComplexValue> out(4, ComplexValue(7.0, 7.0));
    struct Case {
        const char* name;
        generic_plan::GenericSourceRecordManifest record;
        std::uint64_t leg_count;
        std::size_t width;
        std::string message;
        std::string row_message = {};  // the per-state fill's, when it differs
    };
    std::vector<Case> cases;
    {
        auto r = vector_record();
        // The declared states cross to 1, 0 and -1, so none of them can yield 2.
        r.source_helicity = 2;
        // The per-state fill needs no default state and reaches the legs.
        cases.push_back({"no declared state crosses to the default", r, 3, 4,
                         "generic source 9 default state is absent from its SourceIR",
                         "generic source 9 refers to absent external label 2"});
    }
    {
        auto r = vector_record();
        r.leg_label = 0;
        cases.push_back({"leg labels are one-based", r, 3, 4, "generic source leg labels are one-based"});
    }
    // Leg 2 is absent here as well, yet the message is about the width: the dimension check must
    // come before the leg lookup.
    cases.push_back(
        {"slot width", vector_record(), 3, 3, "generic source 9 expected dimension 4 but slot has length 3"});
    cases.push_back(
        {"leg beyond the view", vector_record(), 3, 4, "generic source 9 refers to absent external label 2"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For width 3 the span leaves the last element of out uncovered, while the check below
        // still compares all four.
        std::span<ComplexValue> destination(out.data(), c.width);
        const Status rows = fill_generic_source_rows(c.record, c.leg_count, {}, view, destination);
        ASSERT_FALSE(rows.has_value());
        EXPECT_EQ(rows.error(), CorvestaError::invalid_argument(c.message));
        const Status row =
            fill_generic_source_row(c.record, {1, 0, std::int32_t{-1}}, c.leg_count, {}, legs, destination);
        ASSERT_FALSE(row.has_value());
        EXPECT_EQ(row.error(), CorvestaError::invalid_argument(c.row_message.empty() ? c.message : c.row_message));
        EXPECT_EQ(out, std::vector<ComplexValue>(4, ComplexValue(7.0, 7.0))) << "nothing written";
    }
}

TEST(GenericMomentumSlots, SignedSumsAndTheirChecks) {
    const std::vector<FourMomentum> legs{{10, 1, 2, 3}, {20, -4, 5, 6}};
    // One flag per leg, in leg order: leg 1 enters sums negated, leg 2 as it is.
    const std::vector<std::uint8_t> negate{1, 0};
    std::vector<ComplexValue> dest(6, ComplexValue(9, 9));
    // Labels 1 and 2, slot id 3, half-open component range [1, 5), which is exactly the four
    // components of a momentum.
    const std::vector<GenericMomentumSlot> slots{{{1, 2}, 3, 1, 5}};
    ASSERT_TRUE(fill_generic_momentum_slots(slots, 1, 2, negate, dest, legs).has_value());
    // The base offset 1 shifts the range [1, 5) to elements 2 to 5, leaving the first two
    // untouched. The sum is -leg1 + leg2 = (-10 + 20, -1 - 4, -2 + 5, -3 + 6) = (10, -5, 3, 3).
    EXPECT_EQ(dest, (std::vector<ComplexValue>{{9, 9}, {9, 9}, {10, 0}, {-5, 0}, {3, 0}, {3, 0}}));
    // The plain view takes four consecutive doubles per leg, energy first.
    const std::vector<double> flat{10, 1, 2, 3, 20, -4, 5, 6};
    std::vector<ComplexValue> again(6, ComplexValue(9, 9));
    ASSERT_TRUE(
        fill_generic_momentum_slots_from_view(slots, 1, 2, negate, again, MomentumPointView::plain(flat)).has_value());
    EXPECT_EQ(again, dest);

    struct Case {
        GenericMomentumSlot slot;
        std::uint64_t leg_limit;
        std::string message;
    };
    // The first range is five wide; the second is four wide but ends at 8, past the six elements
    // available. The first case also has label 0, so the range must be checked before the labels.
    // In the last case leg 2 has a momentum, but the limit of 1 still makes its label unknown.
    const std::vector<Case> cases = {
        {{{0}, 7, 0, 5}, 2, "generic momentum slot 7 has an invalid component range"},
        {{{1}, 7, 4, 8}, 2, "generic momentum slot 7 has an invalid component range"},
        {{{0}, 7, 0, 4}, 2, "generic momentum labels are one-based"},
        {{{3}, 7, 0, 4}, 2, "generic momentum slot 7 refers to unknown external label 3"},
        {{{2}, 7, 0, 4}, 1, "generic momentum slot 7 refers to unknown external label 2"},
    };
    test_support::expect_refusals(
        cases,
        [&](const Case& c) {
            std::vector<ComplexValue> d(6);
            return fill_generic_momentum_slots(std::span(&c.slot, 1), 0, c.leg_limit, negate, d, legs);
        },
        CorvestaErrorKind::InvalidArgument);
    // Known to the plan but absent from the point.
    const std::vector<std::uint8_t> three{0, 0, 0};
    const GenericMomentumSlot slot{{3}, 7, 0, 4};
    std::vector<ComplexValue> d(4);
    auto st = fill_generic_momentum_slots(std::span(&slot, 1), 0, 3, three, d, legs);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "generic momentum slot 7 refers to absent external label 3");
}

}  // namespace
}  // namespace corvesta::engine
