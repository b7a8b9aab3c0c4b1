// One-point interaction stages against the plain contribution rows and the
// closure, and the tests of every index they read or write.
#include "core/recurrence/direct_backend/interactions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tests/support/direct_arena_view.hpp"

namespace corvesta::recurrence::direct_backend {
namespace {
namespace intr = direct_arena::intrinsics;

// Pitch 1: A 0..3, B 4..7, T1 8..13, T2 14..19, output 20..23, closing
// current 24..27, tensor output 28..33; momenta 0 and 1.
struct Stage {
    // Real and imaginary parts sit in separate arrays, and at pitch 1 a component index is
    // directly the array index. The length 34 is the end of the tensor output, 28 + 6.
    std::vector<double> cr = std::vector<double>(34), ci = std::vector<double>(34);
    std::vector<double> ar = std::vector<double>(1), ai = std::vector<double>(1);
    std::vector<double> mom = std::vector<double>(8);
    std::vector<double> pr{1.1}, pi{0.2};
    // 0..2 output factors, 3..6 the metric, 7 one.
    std::vector<double> fr{0.5, -1.0, 0.0, 1.0, -1.0, -1.0, -1.0, 1.0}, fi{0.25, 0.0, 2.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    // The seed fixes the whole content, so two stages built from the same seed start identical and
    // can be compared after different kernels ran on them. Components 20..23 are filled too: a
    // stage that added to the vector output instead of overwriting it would show up as a
    // difference. The tensor output 28..33 and the amplitude start at zero.
    explicit Stage(std::uint64_t seed) {
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> n;
        for (std::size_t i = 0; i < 28; ++i) {
            cr[i] = n(rng);
            ci[i] = n(rng);
        }
        for (auto& m : mom) m = n(rng);
    }
    // The view borrows the vectors, so the stage has to outlive it. Kernels write through it, and
    // the tests then read the results back from cr, ci, ar and ai.
    intr::DirectArenaView view() {
        intr::DirectArenaView v = test_support::arena_view(1, cr, ci, mom, pr, pi, fr, fi);
        v.amplitude_real = ar.data();
        v.amplitude_imag = ai.data();
        v.amplitude_len = ar.size();
        return v;
    }
};

// Builds a one-row program whose indexes all fit the arena of Stage; the tests damage single
// fields of it. The counts at the end must agree with the sizes in Stage, since a program that
// declares more than the view holds is refused.
InteractionProgram program(std::uint32_t shape, bool terminal) {
    InteractionProgram p;
    InteractionRow row;
    // 8 and 14 are where T1 and T2 start, 4 is where B starts, and word 7 is the second momentum.
    // Words 8..9 and 10..11 select the single vector output and the single tensor output, so a 2
    // in word 9 already runs past the list.
    const std::uint32_t w[12] = {8, shape, 14, 0, 0, 4, 0, 1, 0, 1, 0, 1};
    std::copy(std::begin(w), std::end(w), row.words);
    p.rows = {row};
    p.vector_outputs = {{20, 0, 1, 2, 1}};
    p.tensor_outputs = {{28, 2, 1}};
    if (terminal) {
        // The closure pairs output 20 with the closing current at 24 and puts the result into
        // amplitude 0. Factor 3 is the first of the four metric entries, and factor 7 is one, so
        // the row adds no scaling of its own.
        p.terminal_rows = {{20, 0, 7}};
        p.closure_component = 24;
        p.closure_factor = 3;
    }
    p.amplitude_components = 1;
    p.current_components = 34;
    p.momentum_count = 2;
    p.parameter_count = 1;
    p.factor_count = 8;
    return p;
}

double norm(double re, double im) { return std::hypot(re, im); }

TEST(DirectInteractionTest, EqualsThePlainRowsAtOnePoint) {
    // The three scales differ, so swapping two contexts in the bundle would change the results.
    // Only color has kind 1, which brings in parameter 0 of the stage.
    const intr::IntrinsicScale color{1, 0, 0.7, -0.1}, tensor{0, 0, 0.3, 0.4}, wedge{0, 0, -0.6, 0.2};
    const InteractionBundle bundle{&color, &wedge, &tensor};
    for (std::uint32_t shape : {2u, 3u, 4u, 5u}) {
        for (bool terminal : {false, true}) {
            // The trace number joins both loop variables: shape 4 with a terminal row prints 41.
            SCOPED_TRACE(shape * 10 + terminal);
            Stage fused(shape), plain(shape);
            ASSERT_TRUE(run_direct_interaction(bundle, fused.view(), program(shape, terminal)).has_value());
            if (terminal) {
                ASSERT_TRUE(run_terminal_interaction(fused.view(), program(shape, terminal)).has_value());
            }
            // The plain road: three-vector into 20 (overwrite), tensor–vector rows added, the wedge, a closure.
            const auto v = plain.view();
            const intr::ContributionRow three{0, 4, 0, 1, 20, 0, 0, 1};
            ASSERT_EQ(intr::color_ordered_three_vector_kernel(&color, &three, 1, 1, v), 0u);
            std::vector<intr::ContributionRow> tv;
            // Shape 2 has no tensor term and leaves tv empty. Shape 3 has one, T2 with A, and it
            // takes output factor 1 although shapes 4 and 5 use factor 2 for T2.
            if (shape == 3) tv.push_back({14, 0, 0, 0, 20, 1, 0, 0});
            if (shape != 2 && shape != 3) {
                // Here T1 takes factor 1 and T2 factor 2. The low bit of the shape picks the
                // vector that T1 meets: 4 gives A at 0, 5 gives B at 4.
                tv.push_back({8, (shape & 1u) ? 4u : 0u, 0, 0, 20, 1, 0, 0});
                tv.push_back({14, 0, 0, 0, 20, 2, 0, 0});
            }
            if (!tv.empty()) {
                ASSERT_EQ(intr::antisymmetric_tensor_vector_kernel(&tensor, tv.data(),
                                                                   static_cast<std::uint32_t>(tv.size()), 1, v),
                          0u);
            }
            const intr::ContributionRow wr{0, 4, 0, 0, 28, 2, 0, 1};
            ASSERT_EQ(intr::vector_wedge_vector_kernel(&wedge, &wr, 1, 1, v), 0u);
            // The bound is absolute near zero and relative for large values: a plain result of
            // size 99 allows 1e-12. The tensor output is compared with and without a terminal row.
            for (std::uint32_t k = 28; k < 34; ++k)
                EXPECT_LE(norm(fused.cr[k] - plain.cr[k], fused.ci[k] - plain.ci[k]),
                          1e-14 * (1 + norm(plain.cr[k], plain.ci[k])));
            // Without a terminal row the vector output itself is compared; with one, only the
            // amplitude closed from it is.
            if (!terminal) {
                for (std::uint32_t k = 20; k < 24; ++k)
                    EXPECT_LE(norm(fused.cr[k] - plain.cr[k], fused.ci[k] - plain.ci[k]),
                              1e-14 * (1 + norm(plain.cr[k], plain.ci[k])));
            } else {
                intr::ClosureReduceRow close{};
                close.left_component = 24;
                close.right_component = 20;
                close.row_factor = 7;
                close.term_factor = 3;
                // Four terms from factor 3 on pair 24..27 with 20..23 under the metric 1, -1, -1,
                // -1, matching the closure fields set in program().
                close.term_count = 4;
                ASSERT_EQ(intr::closure_reduce_kernel(nullptr, &close, 1, 1, v), 0u);
                EXPECT_LE(norm(fused.ar[0] - plain.ar[0], fused.ai[0] - plain.ai[0]),
                          1e-14 * (1 + norm(plain.ar[0], plain.ai[0])));
            }
        }
    }
}

// Each case breaks one field of a valid program and expects the exact error for that field, so a
// check that fires for the wrong reason fails too.
TEST(DirectInteractionTest, IndexesOutsideTheArenaAreRefused) {
    const intr::IntrinsicScale s{0, 0, 1.0, 0.0};
    const InteractionBundle bundle{&s, &s, &s};
    struct Case {
        const char* name;
        void (*mutate)(InteractionProgram&);
        CorvestaError error;
    };
    // Most bad components are themselves inside the 34, and only their span leaves it: a tensor at
    // 30 would reach 35, a vector at 31 would reach 34. A check of the first index alone would let
    // them through.
    for (const Case& c : {
             Case{"tensor", [](InteractionProgram& p) { p.rows[0].words[2] = 30; },
                  CorvestaError::integrity("direct interaction row current index is outside the arena")},
             Case{"momentum", [](InteractionProgram& p) { p.rows[0].words[7] = 2; },
                  CorvestaError::integrity("direct interaction row momentum index is outside the arena")},
             Case{"vector output", [](InteractionProgram& p) { p.vector_outputs[0].component = 31; },
                  CorvestaError::integrity("direct interaction vector output index is outside the arena")},
             Case{"tensor output", [](InteractionProgram& p) { p.tensor_outputs[0].component = 29; },
                  CorvestaError::integrity("direct interaction tensor output index is outside the arena")},
             Case{"output factor", [](InteractionProgram& p) { p.vector_outputs[0].factor_second_tensor = 8; },
                  CorvestaError::integrity("direct interaction output factor index is outside the arena")},
             Case{"output range", [](InteractionProgram& p) { p.rows[0].words[9] = 2; },
                  CorvestaError::integrity("interaction output range is out of bounds")},
             Case{"closing current",
                  [](InteractionProgram& p) {
                      p.terminal_rows = {{20, 0, 7}};
                      p.closure_component = 31;
                  },
                  CorvestaError::integrity("direct interaction closing current index is outside the arena")},
             Case{"declared momenta", [](InteractionProgram& p) { p.momentum_count = 3; },
                  CorvestaError::evaluation("direct interaction momentum arena does not cover its cold program")},
         }) {
        SCOPED_TRACE(c.name);
        // Stage and program are rebuilt for each case, so no mutation carries over into the next
        // one.
        Stage st(1);
        auto p = program(4, false);
        c.mutate(p);
        const auto r = run_direct_interaction(bundle, st.view(), p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
    Stage st(2);
    auto p = program(4, true);
    // The stage holds one amplitude, so 1 is the first index past the end. This index is tested
    // through the terminal stage, while the closing current above is already refused by the direct
    // one.
    p.terminal_rows[0].amplitude_component = 1;
    EXPECT_EQ(run_terminal_interaction(st.view(), p).error(),
              CorvestaError::integrity("direct interaction terminal amplitude index is outside the arena"));
    // The view is empty as well, yet the bundle error is expected: the contexts have to be checked
    // before the arena.
    const InteractionBundle no_wedge{&s, nullptr, &s};
    EXPECT_EQ(run_direct_interaction(no_wedge, intr::DirectArenaView{}, program(2, false)).error(),
              CorvestaError::evaluation("direct interaction bundle has a null intrinsic context"));
}

// Random words in every row, output and terminal field: refused or run, and
// under the sanitizers never outside the planes.
TEST(DirectInteractionTest, FuzzedProgramsStayInsideTheArena) {
    const intr::IntrinsicScale s{0, 0, 1.0, 0.0};
    const InteractionBundle bundle{&s, &s, &s};
    std::mt19937_64 rng(99);
    int refused = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        auto p = program(2 + static_cast<std::uint32_t>(rng() % 4), rng() % 2 == 0);
        // A quarter of the draws lie within 8 of the 32-bit maximum, where a start plus a span
        // wraps: 0xFFFFFFFD + 4 gives 1. Another quarter, 0..39, straddles the real limits, and
        // the rest are arbitrary words.
        const auto noise = [&]() -> std::uint32_t {
            switch (rng() % 4) {
                case 0: return 0xFFFFFFFFu - static_cast<std::uint32_t>(rng() % 8);
                case 1: return static_cast<std::uint32_t>(rng() % 40);
                default: return static_cast<std::uint32_t>(rng());
            }
        };
        // Both changes may hit the same field, and the last choice does nothing without a terminal
        // row, so some programs can stay valid and run.
        for (int i = 0; i < 2; ++i) {
            switch (rng() % 6) {
                case 0: p.rows[0].words[rng() % 12] = noise(); break;
                case 1: p.vector_outputs[0].component = noise(); break;
                case 2: p.vector_outputs[0].factor_first_tensor = noise(); break;
                case 3: p.tensor_outputs[0].component = noise(); break;
                case 4: p.closure_component = noise(); break;
                default:
                    if (!p.terminal_rows.empty()) p.terminal_rows[0].current_component = noise();
            }
        }
        Stage st(static_cast<std::uint64_t>(trial));
        const auto r = run_direct_interaction(bundle, st.view(), p);
        if (!r) {
            ++refused;
            continue;
        }
        // The result is dropped because a refusal is as acceptable as a run; what matters is which
        // memory is touched.
        if (!p.terminal_rows.empty()) (void)run_terminal_interaction(st.view(), p);
    }
    // Guards against a fuzz loop whose noise never reaches a check.
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace corvesta::recurrence::direct_backend
