// Fused fanout steps: factor application, program ranges, and the proof of
// every representative, destination and momentum index at the step.
#include "core/recurrence/direct_backend/fused_fanout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace corvesta::recurrence::direct_backend {
namespace {
namespace intr = direct_arena::intrinsics;

TEST(FusedFanoutTest, FactorApplication) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double fr, fi, re, im;
    };
    for (const Case& c :
         {Case{1, 0, 3, -5}, Case{-1, 0, -3, 5}, Case{0.5, 0, 1.5, -2.5}, Case{0, 2, 10, 6}, Case{1, 1, 8, -2}}) {
        double re, im;
        apply_direct_factor(3, -5, c.fr, c.fi, re, im);
        EXPECT_EQ(re, c.re);
        EXPECT_EQ(im, c.im);
    }
    double re, im;
    apply_direct_factor(3, -5, nan, 0.0, re, im);  // NaN is neither ±1 nor 0
    EXPECT_TRUE(std::isnan(re) && std::isnan(im));
}

struct Arena {
    std::vector<double> cr = std::vector<double>(12, 0.0), ci = std::vector<double>(12, 0.0);
    std::vector<double> fr{1.0, -1.0, 0.0}, fi{0.0, 0.0, 2.0};
    intr::DirectArenaView view() {
        intr::DirectArenaView v;
        v.current_real = cr.data();
        v.current_imag = ci.data();
        v.current_len = cr.size();
        v.pitch = 1;
        v.factor_real = fr.data();
        v.factor_imag = fi.data();
        v.factor_count = 3;
        return v;
    }
};

TEST(FusedFanoutTest, WedgeScatterAndFailures) {
    const intr::IntrinsicScale scale{0, 0, 1.0, 0.0};
    Arena a;
    for (int k = 0; k < 8; ++k) {
        a.cr[k] = 1.0 + k;
        a.ci[k] = 0.5 * k;
    }
    // Wedge of components 0..3 and 4..7: destination 6 (overwrite, factor −1)
    // then 6 again (accumulate, factor 1) leaves zero.
    const std::vector<intr::ContributionRow> rows = {{0, 4, 0, 0, 6, 1, 0, 1}, {0, 4, 0, 0, 6, 0, 0, 0}};
    auto program = build_fused_fanout_program(rows, intr::FusedVertex::Wedge);
    ASSERT_EQ(program.runs.size(), 1u);
    ASSERT_EQ(program.bundles.size(), 2u);
    ASSERT_TRUE(fused_vector_wedge_fanout(scale, a.view(), program).has_value());
    for (int k = 6; k < 12; ++k) EXPECT_EQ(a.cr[k], 0.0) << k;

    struct Case {
        const char* name;
        void (*mutate)(FusedFanoutProgram&);
        const char* message;
    };
    for (const Case& c : {
             Case{"no representative",
                  [](FusedFanoutProgram& p) {
                      p.runs[0].row_count = 0;
                      p.runs[0].bundle_count = 0;
                  },
                  "fused fanout run has no representative row"},
             Case{"row range", [](FusedFanoutProgram& p) { p.runs[0].row_count = 3; },
                  "fused fanout row range is out of bounds"},
             Case{"row range wraps", [](FusedFanoutProgram& p) { p.runs[0].first_row = UINT64_MAX; },
                  "fused fanout row range overflows usize"},
             Case{"bundle range", [](FusedFanoutProgram& p) { p.runs[0].bundle_count = 3; },
                  "fused fanout bundle range is out of bounds"},
             Case{"bundle range wraps", [](FusedFanoutProgram& p) { p.runs[0].first_bundle = UINT64_MAX; },
                  "fused fanout bundle range overflows usize"},
             Case{"bundle rows", [](FusedFanoutProgram& p) { p.bundles[1].row_count = 2; },
                  "fused fanout bundle row range is out of bounds"},
             Case{"bundle rows wrap", [](FusedFanoutProgram& p) { p.bundles[0].first_row = UINT64_MAX; },
                  "fused fanout bundle row range overflows usize"},
             Case{"absent factor", [](FusedFanoutProgram& p) { p.bundles[1].factor_index = 0xFFFFFFFFu; },
                  "fused contribution fanout requires an explicit destination factor"},
             Case{"factor past catalog", [](FusedFanoutProgram& p) { p.bundles[0].factor_index = 3; },
                  "fused contribution fanout factor is out of bounds"},
             Case{"destination past the arena", [](FusedFanoutProgram& p) { p.rows[1].destination = 7; },
                  "fused fanout destination is outside the arena"},
             Case{"representative past the arena", [](FusedFanoutProgram& p) { p.rows[0].right = 0xFFFFFFFFu; },
                  "fused fanout representative row is outside the arena"},
         }) {
        SCOPED_TRACE(c.name);
        auto p = program;
        c.mutate(p);
        Arena fresh;
        const auto r = fused_vector_wedge_fanout(scale, fresh.view(), p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), CorvestaError::integrity(c.message));
    }
}

TEST(FusedFanoutTest, ThreeVectorNeedsMomentaInsideTheArena) {
    const intr::IntrinsicScale scale{0, 0, 1.0, 0.0};
    Arena a;
    std::vector<double> mom(8, 1.0);
    auto v = a.view();
    const std::vector<intr::ContributionRow> rows = {{0, 4, 0, 2, 8, 0, 0, 1}};
    const auto program = build_fused_fanout_program(rows, intr::FusedVertex::ThreeVector);
    EXPECT_EQ(fused_three_vector_fanout(scale, v, program).error().kind, CorvestaErrorKind::Evaluation);
    v.momentum = mom.data();
    v.momentum_len = mom.size();
    v.momentum_count = 2;
    v.momentum_components = 4;
    v.momentum_pitch = 1;
    EXPECT_EQ(fused_three_vector_fanout(scale, v, program).error(),
              CorvestaError::integrity("fused fanout representative row is outside the arena"));
    const intr::IntrinsicScale parameter{1, 0, 1.0, 0.0};
    EXPECT_EQ(fused_three_vector_fanout(parameter, v, program).error(),
              CorvestaError::evaluation("fused contribution fanout scale is unavailable"));
}

}  // namespace
}  // namespace corvesta::recurrence::direct_backend
