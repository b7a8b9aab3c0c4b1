// Cold-bound union sources: the inline massless forms against the shared
// wave functions, the projections, and the shape checks.
#include "core/recurrence/direct_backend/cold_bound_sources.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "core/wavefunctions/wavefunctions.hpp"

namespace corvesta::recurrence::direct_backend {
namespace {
namespace intr = direct_arena::intrinsics;
using C = std::complex<double>;

// Draws random massless momenta from a fixed seed, so a failure repeats, and compares each inline
// form component by component with the shared function. Odd trials flip the sign of all four
// components to cover negative energies, which only the vector form is compared on.
TEST(ColdBoundSourcesTest, InlineFormsEqualTheSharedWaveFunctions) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> n;
    for (int trial = 0; trial < 200; ++trial) {
        const double x = n(rng), y = n(rng), z = n(rng);
        const double sign = trial % 2 == 0 ? 1.0 : -1.0;
        // Taking the energy as the length of the three-momentum makes the momentum massless, as
        // both inline forms assume.
        const double e = std::sqrt(x * x + y * y + z * z);
        const double p[4] = {sign * e, sign * x, sign * y, sign * z};
        const wavefunctions::FourMomentum fm{p[0], p[1], p[2], p[3]};
        for (int h : {-1, 1}) {
            double vec[8];
            cold_bound_massless_vector(p, h, vec);
            std::array<C, 4> want;
            wavefunctions::massless_vector_polarization(fm, h, want);
            // The inline forms write flat pairs, real part at 2k and imaginary part at 2k + 1.
            // Polarization components are of order one, so an absolute bound is enough here; the
            // spinor bound below also grows with the reference, whose size depends on the energy.
            for (int k = 0; k < 4; ++k) EXPECT_LE(std::abs(C(vec[2 * k], vec[2 * k + 1]) - want[k]), 1e-15);
            if (sign < 0) continue;  // the shared spinor takes its own form for E ≤ 0
            for (int c : {-1, 1}) {
                double w[4];
                cold_bound_massless_weyl(p, h, c, w);
                std::array<C, 2> ref;
                wavefunctions::weyl_particle_spinor(fm, h, c, ref);
                for (int k = 0; k < 2; ++k)
                    EXPECT_LE(std::abs(C(w[2 * k], w[2 * k + 1]) - ref[k]), 1e-15 * (1 + std::abs(ref[k])));
            }
        }
    }
    // Edge cases: along +z with h = 1; (E, 0, 0, −E) gives s = 0, x = −√(2E).
    double vec[8];
    // With no transverse momentum there is no azimuth to divide out, so the result is pinned to
    // fixed numbers: component 1 has real part -1/√2 and component 2 has imaginary part 1/√2.
    cold_bound_massless_vector({2.0, 0.0, 0.0, 2.0}, 1, vec);
    EXPECT_EQ(vec[2], -0.7071067811865476);
    EXPECT_EQ(vec[5], 0.7071067811865476);
    EXPECT_EQ(vec[6], 0.0);
    double w[4];
    // Here E + pz = 0, where a form that divides by its root would give 0/0. The second component
    // is -√(2 × 2) = -2.
    cold_bound_massless_weyl({2.0, 0.0, 0.0, -2.0}, 1, 1, w);
    EXPECT_EQ(w[0], 0.0);
    EXPECT_EQ(w[2], -2.0);
    cold_bound_massless_weyl({2.0, 1.0, 0.0, 1.0}, 1, -1, w);
    EXPECT_EQ(w[0] + w[1] + w[2] + w[3], 0.0);
}

// Six components at two points, all preset to 9.0 so that an unwritten slot can be told from a
// written one. Momenta are stored component by component with pitch 2: point 0 reads (3, 0, 0, 3).
struct Warm {
    std::vector<double> cr = std::vector<double>(6 * 2, 9.0), ci = std::vector<double>(6 * 2, 9.0);
    std::vector<double> mom{3.0, 1.0, 0.0, 1.0, 0.0, 2.0, 3.0, -1.0};
    std::vector<double> pr{0.0}, pi{0.0};
    intr::DirectArenaView view() {
        intr::DirectArenaView v;
        v.current_real = cr.data();
        v.current_imag = ci.data();
        v.current_len = cr.size();
        v.pitch = 2;
        v.momentum = mom.data();
        v.momentum_len = mom.size();
        v.momentum_count = 1;
        v.momentum_components = 4;
        v.momentum_pitch = 2;
        v.parameter_real = pr.data();
        v.parameter_imag = pi.data();
        v.parameter_count = 1;
        return v;
    }
};

TEST(ColdBoundSourcesTest, ProjectionsAndShapeChecks) {
    ColdBoundUnionSourceEvaluator ev;
    ev.current_component_count = 6;
    ev.momentum_form_count = 1;
    ev.parameter_count = 1;
    // A scalar (coefficient 2 − 3i) into 0; a vector with a zero mass
    // parameter into 1..3 (components 1, u32::MAX, 3).
    ev.source_rows = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 1, 0, 0, 3, 1, 0, 1, 3}};
    // Each projection is a complex coefficient and the wave component it multiplies. Entry 0
    // serves the scalar row and entries 1 to 3 the vector row; the index 0xFFFFFFFF selects no
    // component and yields zero.
    ev.projections = {{2.0, -3.0, 0}, {1.0, 0.0, 1}, {1.0, 0.0, 0xFFFFFFFFu}, {0.0, 1.0, 3}};
    Warm warm;
    ASSERT_TRUE(evaluate_cold_bound_union_sources(ev, warm.view(), 2).has_value());
    for (int q = 0; q < 2; ++q) {
        EXPECT_EQ(warm.cr[q], 2.0);
        EXPECT_EQ(warm.ci[q], -3.0);
        EXPECT_EQ(warm.cr[2 * 2 + q], 0.0);
        EXPECT_EQ(warm.ci[2 * 2 + q], 0.0);
        double p[4] = {warm.mom[q], warm.mom[2 + q], warm.mom[4 + q], warm.mom[6 + q]};
        double e[8];
        cold_bound_massless_vector(p, 1, e);
        EXPECT_EQ(warm.cr[1 * 2 + q], e[2]);
        // The last coefficient is i, so (a + ib) becomes -b + ia: the real part takes -e[7] and
        // the imaginary part e[6].
        EXPECT_EQ(warm.cr[3 * 2 + q], 0.0 * e[6] - 1.0 * e[7]);
        EXPECT_EQ(warm.ci[3 * 2 + q], 0.0 * e[7] + 1.0 * e[6]);
        EXPECT_EQ(warm.cr[4 * 2 + q], 9.0);  // untouched
    }
    const CorvestaError views = CorvestaError::integrity(
        "cold-bound recurrence union source: warm Direct-Arena views disagree with the cold-bound shape");
    // Zero points and three points on a pitch of 2 are both refused, as is a component count of 5
    // below, since the arena holds 12 / 2 = 6.
    EXPECT_EQ(evaluate_cold_bound_union_sources(ev, warm.view(), 0).error(), views);
    EXPECT_EQ(evaluate_cold_bound_union_sources(ev, warm.view(), 3).error(), views);
    auto wrong = ev;
    wrong.current_component_count = 5;
    EXPECT_EQ(evaluate_cold_bound_union_sources(wrong, warm.view(), 2).error(), views);
    struct Bad {
        const char* name;
        void (*mutate)(ColdBoundUnionSourceEvaluator&);
    };
    // Each change goes one past a limit. For example, 4 projections starting at entry 1 need 5
    // where 4 exist, and 3 components starting at 4 would end at 7 of 6.
    for (const Bad& b : {Bad{"projection range", [](auto& e) { e.source_rows[1].projection_count = 4; }},
                         Bad{"wave component", [](auto& e) { e.projections[3].component = 4; }},
                         Bad{"scalar wave component", [](auto& e) { e.projections[0].component = 1; }},
                         Bad{"spin kind", [](auto& e) { e.source_rows[0].kind = 5; }},
                         Bad{"destination", [](auto& e) { e.source_rows[1].first_component = 4; }},
                         Bad{"momentum form", [](auto& e) { e.source_rows[0].momentum_form = 1; }},
                         Bad{"mass parameter", [](auto& e) { e.source_rows[1].mass_parameter = 1; }}}) {
        SCOPED_TRACE(b.name);
        auto e = ev;
        b.mutate(e);
        Warm fresh;
        EXPECT_EQ(evaluate_cold_bound_union_sources(e, fresh.view(), 2).error().message,
                  "cold-bound recurrence union source: source rows do not fit the cold-bound shape");
        // Several cases break only the second row, yet the scalar row before it has not written
        // its 2.0. The rows are checked before any of them is evaluated, unlike a reuse group,
        // which keeps its earlier rows.
        EXPECT_EQ(fresh.cr[0], 9.0);
    }
    auto weyl = ev;
    weyl.source_rows[0].kind = 1;
    weyl.source_rows[0].orientation = 2;
    EXPECT_EQ(evaluate_cold_bound_union_sources(weyl, warm.view(), 2).error().message,
              "cold-bound recurrence union source: Weyl source has self-conjugate orientation");
    auto spin2 = ev;
    // This row passes the shape checks and fails while its wave is computed, so the error is of
    // the evaluation kind and not an integrity error.
    spin2.source_rows[0].kind = 4;
    spin2.source_rows[0].helicity = 1;
    EXPECT_EQ(evaluate_cold_bound_union_sources(spin2, warm.view(), 2).error(),
              CorvestaError::evaluation("cold-bound recurrence spin-2 source evaluation failed"));
}

}  // namespace
}  // namespace corvesta::recurrence::direct_backend
