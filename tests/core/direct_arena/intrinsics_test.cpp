// Argument and index checks of the built-in Direct-Arena kernels: every
// kernel's status table, the no-write-before-check rule, the propagator pole
// and the bounds of the complex store helpers.
#include "core/direct_arena/intrinsics.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/direct_arena_view.hpp"

namespace corvesta::direct_arena::intrinsics {
namespace {

// Feeds kernel entry points one valid call plus variants with a single broken input, and pins the
// exact status code and what memory holds afterwards. Arena owns the storage, view() lends it out
// as a DirectArenaView, and a mutation then alters the view, point count, context or rows just
// before the call. run_table drives this for the contribution and finalization kernels, while the
// closure, pole and store-helper tests build their own inputs. Status 2 and status 4 are kept
// apart throughout, so moving a check from one group to the other inside a kernel breaks these
// tables.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// A small arena: 16 current components, 2 amplitude components, 2 momenta,
// 2 parameters and 4 factors, pitch 3.
struct Arena {
    // Every plane is laid out as component * kPitch + point, so the 16 current components fill
    // indices 0 to 47 and component 15 occupies 45 to 47. The row numbers and shortened lengths in
    // the tests below are derived from these sizes; changing the pitch or a component count shifts
    // which cases sit exactly on a boundary.
    static constexpr std::uint32_t kPitch = 3;
    std::vector<double> cr, ci, ar, ai, mom, pr, pi, fr, fi;
    // The amplitude planes are left value-initialised to zero, so a closure test can read the
    // result of one call directly as the sum that call added.
    Arena()
        : cr(16 * kPitch),
          ci(16 * kPitch),
          ar(2 * kPitch),
          ai(2 * kPitch),
          mom(8 * kPitch),
          pr{2.0, 3.0},
          pi{0.5, -1.0},
          fr{1.0, 0.0, -2.0, 0.5},
          fi{0.0, 1.0, 0.25, -0.5} {
        for (std::size_t i = 0; i < cr.size(); ++i) {
            // The periods 11 and 7 share no factor with the pitch of 3, so neighbouring components
            // and points get different values and a wrong index shows up. The imaginary part runs
            // from 0.25 to 0.625 and is not zero anywhere, which the pole test relies on for a
            // non-finite result.
            cr[i] = 0.125 * static_cast<double>(i % 11) - 0.5;
            ci[i] = 0.0625 * static_cast<double>(i % 7) + 0.25;
        }
        // Massive-like timelike momenta: E = 3, 5; p = (1, 1, 1), (0, 2, 1).
        const double p[2][4] = {{3.0, 1.0, 1.0, 1.0}, {5.0, 0.0, 2.0, 1.0}};
        // Adding 0.5 * q to all four components makes the points differ while keeping them off the
        // light cone. For momentum 0 the square is 9 - 3 = 6 at point 0, 12.25 - 6.75 = 5.5 at
        // point 1 and 16 - 12 = 4 at point 2.
        for (int m = 0; m < 2; ++m)
            for (int c = 0; c < 4; ++c)
                for (std::uint32_t q = 0; q < kPitch; ++q) mom[(4 * m + c) * kPitch + q] = p[m][c] + 0.5 * q;
    }
    // The view points into this Arena's vectors, so the Arena has to outlive it and the vectors
    // must not reallocate while it is in use. The amplitude fields are filled in here because
    // arena_view is not given those planes.
    DirectArenaView view() {
        DirectArenaView v = test_support::arena_view(kPitch, cr, ci, mom, pr, pi, fr, fi);
        v.amplitude_real = ar.data();
        v.amplitude_imag = ai.data();
        v.amplitude_len = ar.size();
        return v;
    }
};

FinalizationRow frow(std::uint32_t component, std::uint16_t count, std::uint32_t momentum, std::uint32_t factor) {
    FinalizationRow row;
    row.component = component;
    row.component_count = count;
    row.momentum_index = momentum;
    row.factor_index = factor;
    return row;
}

using Mutate = void (*)(DirectArenaView&, std::uint32_t& points, const void*& context, const void*& rows,
                        std::uint32_t& row_count);

// mutate is a plain function pointer, so the lambdas in the tables cannot capture. Replacement
// rows and scales are therefore function-local statics: run_table reads them through the stored
// pointer after the lambda has returned.
struct StatusCase {
    std::string name;
    std::uint32_t expected;
    Mutate mutate;
};

// Runs a kernel on a default row (as given) after one mutation and checks
// the status and that a failing call leaves the current planes untouched.
void run_table(DirectExecutorEntry entry, const void* row, const void* context, const std::vector<StatusCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Arena arena;
        // The snapshot is taken before the call and the arena is rebuilt for each case, so a write
        // made by one case cannot hide or cause a mismatch in the next.
        const auto before = arena.cr;
        DirectArenaView v = arena.view();
        std::uint32_t points = Arena::kPitch;
        const void* ctx = context;
        const void* rows = row;
        std::uint32_t row_count = 1;
        // The mutation comes after the defaults are set and changes only the view and the local
        // arguments, so a nulled pointer or shortened length leaves the Arena's real storage
        // intact for the comparison below.
        c.mutate(v, points, ctx, rows, row_count);
        EXPECT_EQ(entry(ctx, rows, row_count, points, v), c.expected);
        if (c.expected != 0) {
            EXPECT_EQ(arena.cr, before);
        }
    }
}

const std::vector<StatusCase> kCommonArgumentCases = {
    {"valid", 0, [](DirectArenaView&, std::uint32_t&, const void*&, const void*&, std::uint32_t&) {}},
    {"point_count zero", 2,
     [](DirectArenaView&, std::uint32_t& p, const void*&, const void*&, std::uint32_t&) { p = 0; }},
    {"point_count pitch+1", 2,
     [](DirectArenaView&, std::uint32_t& p, const void*&, const void*&, std::uint32_t&) { p = Arena::kPitch + 1; }},
    {"null rows", 2,
     [](DirectArenaView&, std::uint32_t&, const void*&, const void*& r, std::uint32_t&) { r = nullptr; }},
    {"null current", 2,
     [](DirectArenaView& v, std::uint32_t&, const void*&, const void*&, std::uint32_t&) { v.current_imag = nullptr; }},
    {"null factor", 2,
     [](DirectArenaView& v, std::uint32_t&, const void*&, const void*&, std::uint32_t&) { v.factor_real = nullptr; }},
    {"current plane one short", 4,
     [](DirectArenaView& v, std::uint32_t&, const void*&, const void*&, std::uint32_t&) {
         // The length becomes 17, one less than components 0 to 5 need. A row ending at component
         // 5 misses by exactly its last point (index 17), while the contribution row fails because
         // its right current starts at index 18.
         v.current_len = 6 * Arena::kPitch - 1;
     }},
};

// Works on a copy of the common list, so cases added for one kernel do not reach another. An empty
// row list counts as an argument error for the kernels tabled this way, unlike the closure kernel,
// which returns 0 for it.
std::vector<StatusCase> with(std::vector<StatusCase> extra, bool rows_zero_is_error = true) {
    std::vector<StatusCase> all = kCommonArgumentCases;
    if (rows_zero_is_error)
        all.push_back({"row_count zero", 2,
                       [](DirectArenaView&, std::uint32_t&, const void*&, const void*&, std::uint32_t& n) { n = 0; }});
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

TEST(DirectArenaIntrinsicsTest, ContributionStatusTables) {
    // A first field of 0 uses the constants 1.5 and -0.5 directly, which is why the default
    // context does not need the parameter planes. The cases that set it to 1 make the second field
    // an index into them.
    const IntrinsicScale scale{0, 0, 1.5, -0.5};
    // left 0, right 6, momenta 0/1, destination 10: every current fits 6.
    const ContributionRow row{0, 6, 0, 1, 10, 1, 0, 0};
    const std::vector<StatusCase> contribution_cases = {
        {"null context", 1,
         [](DirectArenaView& v, std::uint32_t& p, const void*& c, const void*& r, std::uint32_t&) {
             // Everything else is broken as well, to pin the order of checks: a null context has
             // to win with status 1 over the null rows, zero points and null plane that would each
             // give 2.
             c = nullptr;
             r = nullptr;
             p = 0;
             v.current_real = nullptr;
         }},
        {"right u32::MAX", 2,
         [](DirectArenaView&, std::uint32_t&, const void*&, const void*& r, std::uint32_t&) {
             static ContributionRow bad{0, kMax, 0, 1, 10, 1, 0, 0};
             r = &bad;
         }},
        {"left u32::MAX", 4,
         [](DirectArenaView&, std::uint32_t&, const void*&, const void*& r, std::uint32_t&) {
             // The same value in the left slot gives 4, where the right slot above gives 2: the
             // right index is refused as an argument, the left one only by the bounds check.
             static ContributionRow bad{kMax, 6, 0, 1, 10, 1, 0, 0};
             r = &bad;
         }},
        {"last factor + 1", 4,
         [](DirectArenaView&, std::uint32_t&, const void*&, const void*& r, std::uint32_t&) {
             static ContributionRow bad{0, 6, 0, 1, 10, 4, 0, 0};
             r = &bad;
         }},
        {"destination past the plane", 4,
         [](DirectArenaView&, std::uint32_t&, const void*&, const void*& r, std::uint32_t&) {
             // Component 15 itself fits at indices 45 to 47, but the next one would start at 48.
             // The case fails only if the kernel checks the full width of its destination rather
             // than its first component.
             static ContributionRow bad{0, 6, 0, 1, 15, 1, 0, 0};
             r = &bad;
         }},
        {"parameter scale without parameters", 4,
         [](DirectArenaView& v, std::uint32_t&, const void*& c, const void*&, std::uint32_t&) {
             // A missing parameter plane reports 4, not the 2 used for null current and factor
             // planes, since it matters only once the scale asks for a parameter.
             static IntrinsicScale s{1, 0, 1.0, 0.0};
             c = &s;
             v.parameter_real = nullptr;
         }},
        {"parameter index = count", 4,
         [](DirectArenaView&, std::uint32_t&, const void*& c, const void*&, std::uint32_t&) {
             static IntrinsicScale s{1, 2, 1.0, 0.0};
             c = &s;
         }},
    };
    // The momenta flag marks kernels that read the momentum planes; the momentum cases are added
    // only for those, since the others are not expected to report them.
    struct Kernel {
        const char* name;
        DirectExecutorEntry entry;
        bool momenta;
    };
    for (const Kernel& k : {Kernel{"weyl a", &weyl_vector_to_weyl_a_kernel, false},
                            Kernel{"weyl b", &weyl_vector_to_weyl_b_kernel, false},
                            Kernel{"tensor-vector", &antisymmetric_tensor_vector_kernel, false},
                            Kernel{"wedge", &vector_wedge_vector_kernel, false},
                            Kernel{"three-vector", &color_ordered_three_vector_kernel, true}}) {
        SCOPED_TRACE(k.name);
        auto cases = with(contribution_cases);
        if (k.momenta) {
            cases.push_back({"null momentum", 2,
                             [](DirectArenaView& v, std::uint32_t&, const void*&, const void*&, std::uint32_t&) {
                                 v.momentum = nullptr;
                             }});
            cases.push_back({"momentum pitch differs", 2,
                             [](DirectArenaView& v, std::uint32_t&, const void*&, const void*&, std::uint32_t&) {
                                 v.momentum_pitch = 8;
                             }});
            cases.push_back({"right momentum u32::MAX", 2,
                             [](DirectArenaView&, std::uint32_t&, const void*&, const void*& r, std::uint32_t&) {
                                 static ContributionRow bad{0, 6, 0, kMax, 10, 1, 0, 0};
                                 r = &bad;
                             }});
            cases.push_back({"momentum index = count", 4,
                             [](DirectArenaView&, std::uint32_t&, const void*&, const void*& r, std::uint32_t&) {
                                 // Left momentum 2 equals the count, as valid indices are 0 and 1,
                                 // and is an out-of-bounds result. The u32 maximum in the right
                                 // slot just above is refused earlier, with 2.
                                 static ContributionRow bad{0, 6, 2, 1, 10, 1, 0, 0};
                                 r = &bad;
                             }});
            cases.push_back({"momentum plane one short", 4,
                             [](DirectArenaView& v, std::uint32_t&, const void*&, const void*&, std::uint32_t&) {
                                 // The row's momentum 1 uses components 4 to 7, whose last point
                                 // is index 7 * 3 + 2 = 23. Shortening the plane from 24 to 23
                                 // removes just that value.
                                 v.momentum_len -= 1;
                             }});
        }
        run_table(k.entry, &row, &scale, cases);
    }
}

TEST(DirectArenaIntrinsicsTest, TensorVectorLeftNearU32MaxWrapsToOutOfBounds) {
    Arena arena;
    const IntrinsicScale scale{0, 0, 1.0, 0.0};
    // kMax - 4 is the smallest left index for which a component offset of 5 leaves the 32-bit
    // range: kMax - 4 + 5 is 2^32, which would wrap to component 0.
    const ContributionRow row{kMax - 4, 6, 0, 0, 10, 0, 0, 0};
    arena.cr.resize(1);  // the plane bound alone would not catch it: the wrap must
    DirectArenaView v = arena.view();
    // The largest possible length lets any index pass the plane check, so the expected status has
    // to come from the component arithmetic itself, before anything is read from the shrunken
    // vector.
    v.current_len = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(antisymmetric_tensor_vector_kernel(&scale, &row, 1, 1, v), kStatusOutOfBounds);
}

TEST(DirectArenaIntrinsicsTest, FinalizationStatusTables) {
    const FinalizationRow weyl = frow(4, 2, 1, 2);
    const FinalizationRow vector = frow(4, 4, 1, 2);
    const FinalizationRow identity = frow(5, 1, 0, 2);
    // These cases shrink the view instead of replacing the row, so one list serves kernels whose
    // rows differ in component count. With factor_count 2 the row's factor 2 becomes the first
    // invalid index, and with momentum_count 1 so does its momentum 1.
    const std::vector<StatusCase> propagator_cases = {
        {"null momentum", 2,
         [](DirectArenaView& v, std::uint32_t&, const void*&, const void*&, std::uint32_t&) { v.momentum = nullptr; }},
        {"three momentum components", 2,
         [](DirectArenaView& v, std::uint32_t&, const void*&, const void*&, std::uint32_t&) {
             v.momentum_components = 3;
         }},
        {"momentum plane one short", 4,
         [](DirectArenaView& v, std::uint32_t&, const void*&, const void*&, std::uint32_t&) { v.momentum_len -= 1; }},
        {"momentum index = count", 4,
         [](DirectArenaView& v, std::uint32_t&, const void*&, const void*&, std::uint32_t&) { v.momentum_count = 1; }},
        {"last factor + 1", 4,
         [](DirectArenaView& v, std::uint32_t&, const void*&, const void*&, std::uint32_t&) { v.factor_count = 2; }},
    };
    run_table(&weyl_propagator_a_kernel, &weyl, nullptr, with(propagator_cases));
    run_table(&weyl_propagator_b_kernel, &weyl, nullptr, with(propagator_cases));
    run_table(&vector_propagator_feynman_kernel, &vector, nullptr, with(propagator_cases));
    // The identity kernel only scales by a factor, so a null momentum plane has to be accepted
    // with status 0; a shared check added for all finalization kernels would break this case.
    run_table(&identity_finalize_kernel, &identity, nullptr,
              with({{"null momentum is not read", 0,
                     [](DirectArenaView& v, std::uint32_t&, const void*&, const void*&, std::uint32_t&) {
                         v.momentum = nullptr;
                     }},
                    {"last factor + 1", 4,
                     [](DirectArenaView& v, std::uint32_t&, const void*&, const void*&, std::uint32_t&) {
                         v.factor_count = 2;
                     }}}));

    struct RowCase {
        const char* name;
        DirectExecutorEntry entry;
        FinalizationRow row;
    };
    // A component count the kernel does not handle is reported as out of bounds, not as a bad
    // argument. The two large indices are chosen so the last component wraps: kMax + 1 for two
    // components, and kMax - 2 + 3 for four, both 2^32.
    for (const RowCase& c :
         {RowCase{"weyl with 4 components", &weyl_propagator_a_kernel, frow(4, 4, 1, 2)},
          RowCase{"vector with 2 components", &vector_propagator_feynman_kernel, frow(4, 2, 1, 2)},
          RowCase{"weyl component u32::MAX", &weyl_propagator_b_kernel, frow(kMax, 2, 1, 2)},
          RowCase{"vector component u32::MAX - 2", &vector_propagator_feynman_kernel, frow(kMax - 2, 4, 1, 2)},
          RowCase{"identity with 0 components", &identity_finalize_kernel, frow(4, 0, 0, 2)}}) {
        SCOPED_TRACE(c.name);
        Arena arena;
        const auto before = arena.cr;
        EXPECT_EQ(c.entry(nullptr, &c.row, 1, Arena::kPitch, arena.view()), kStatusOutOfBounds);
        EXPECT_EQ(arena.cr, before);
    }
}

TEST(DirectArenaIntrinsicsTest, IdentityKeepsComponentsScaledBeforeTheFailingOne) {
    Arena arena;
    // Scaling happens in place and each result needs both old parts, so both planes are copied
    // before the call.
    const auto re = arena.cr;
    const auto im = arena.ci;
    // Components 14 and 15 fit; 16 does not.  Factor 1 is i: (a, b) → (−b, a).
    const FinalizationRow row = frow(14, 3, 0, 1);
    // Unlike the table cases, this failure keeps earlier work: the kernel checks component by
    // component and does not roll back. At index 42 the value (0.625, 0.25) becomes (-0.25,
    // 0.625).
    EXPECT_EQ(identity_finalize_kernel(nullptr, &row, 1, Arena::kPitch, arena.view()), kStatusOutOfBounds);
    for (std::size_t at = 14 * Arena::kPitch; at < 16 * Arena::kPitch; ++at) {
        EXPECT_EQ(arena.cr[at], 0.0 * re[at] - 1.0 * im[at]);
        EXPECT_EQ(arena.ci[at], re[at] * 1.0 + im[at] * 0.0);
    }
    for (std::size_t at = 0; at < 14 * Arena::kPitch; ++at) EXPECT_EQ(arena.cr[at], re[at]);
}

TEST(DirectArenaIntrinsicsTest, ClosureStatusTable) {
    // left 0, right 4 with 2 terms, amplitude 1, row factor 1, terms 2..3.
    ClosureReduceRow row{};
    row.left_component = 0;
    row.right_component = 4;
    row.amplitude_component = 1;
    row.row_factor = 1;
    row.term_factor = 2;
    row.term_count = 2;
    struct Case {
        const char* name;
        std::uint32_t expected;
        std::uint32_t points;
        ClosureReduceRow row;
        bool null_amplitude;
        std::uint32_t row_count;
    };
    // Each case starts from a copy of the valid row and changes one field, so the expected status
    // can be traced to that field alone.
    auto R = [&](auto f) {
        ClosureReduceRow r = row;
        f(r);
        return r;
    };
    // A bad row factor gives 2, but a bad term factor gives 4, as term factors are checked as a
    // range: start 3 with two terms reaches 4, one past the last factor. The starts at kMax guard
    // against a 32-bit sum wrapping back to a valid small index.
    const Case cases[] = {
        {"valid", 0, 3, row, false, 1},
        {"no rows", 0, 3, row, false, 0},
        {"point_count pitch+1", 2, 4, row, false, 1},
        {"null amplitude", 2, 3, row, true, 1},
        {"right u32::MAX", 2, 3, R([](auto& r) { r.right_component = kMax; }), false, 1},
        {"term_count 0", 2, 3, R([](auto& r) { r.term_count = 0; }), false, 1},
        {"row factor = count", 2, 3, R([](auto& r) { r.row_factor = 4; }), false, 1},
        {"last term factor + 1", 4, 3, R([](auto& r) { r.term_factor = 3; }), false, 1},
        {"term factor wraps u32", 4, 3, R([](auto& r) { r.term_factor = kMax; }), false, 1},
        {"amplitude component = count", 4, 3, R([](auto& r) { r.amplitude_component = 2; }), false, 1},
        {"right term past the plane", 4, 3, R([](auto& r) { r.right_component = 15; }), false, 1},
        {"left u32::MAX, 64-bit term index", 4, 3, R([](auto& r) { r.left_component = kMax; }), false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arena arena;
        DirectArenaView v = arena.view();
        if (c.null_amplitude) v.amplitude_imag = nullptr;
        EXPECT_EQ(closure_reduce_kernel(nullptr, &c.row, c.row_count, c.points, v), c.expected);
    }
}

// A closure row whose later terms read past the current planes adds the
// terms before the first that does not fit, as a row of just those terms
// would, and then fails; which terms fit depends on the point count when
// the last component is short.
TEST(DirectArenaIntrinsicsTest, ClosureRowsAddTheirFittingTermsBeforeFailing) {
    // In the short-plane pair, component 15 begins at 45 and the length is 47. Two points read 45
    // and 46, so all three terms fit; a third point would read 47, so only two do.
    const struct {
        const char* name;
        std::uint32_t left, right, terms, points, fitting;
        std::uint64_t current_len;
    } cases[] = {
        {"left runs out", 14, 4, 3, 3, 2, 48},
        {"right runs out", 0, 15, 2, 3, 1, 48},
        {"short last component, 2 points", 13, 2, 3, 2, 3, 47},
        {"short last component, 3 points", 13, 2, 3, 3, 2, 47},
        {"nothing fits", 16, 2, 2, 3, 0, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClosureReduceRow row{};
        row.left_component = c.left;
        row.right_component = c.right;
        row.amplitude_component = 1;
        // Three terms starting at factor 1 use factors 1 to 3, all valid, so a failure can come
        // only from the current planes.
        row.row_factor = 2;
        row.term_factor = 1;
        row.term_count = static_cast<std::uint16_t>(c.terms);
        Arena got;
        DirectArenaView v = got.view();
        v.current_len = c.current_len;
        const std::uint32_t want_status = c.fitting < c.terms ? kStatusOutOfBounds : kStatusSuccess;
        EXPECT_EQ(closure_reduce_kernel(nullptr, &row, 1, c.points, v), want_status);
        Arena want;
        // A term count of 0 is itself rejected with status 2, so no reference call is made when
        // nothing fits; the untouched zero amplitudes are then the expected result.
        if (c.fitting > 0) {
            ClosureReduceRow shorter = row;
            shorter.term_count = static_cast<std::uint16_t>(c.fitting);
            ASSERT_EQ(closure_reduce_kernel(nullptr, &shorter, 1, c.points, want.view()), kStatusSuccess);
        }
        for (std::size_t i = 0; i < want.ar.size(); ++i) {
            // Comparing bit patterns is stricter than ==: it separates -0.0 from +0.0 and catches
            // a different summation order or rounding between the partial row and the shorter one.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got.ar[i]), std::bit_cast<std::uint64_t>(want.ar[i])) << i;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got.ai[i]), std::bit_cast<std::uint64_t>(want.ai[i])) << i;
        }
    }
}

TEST(DirectArenaIntrinsicsTest, PropagatorPoleIsNonFiniteOnlyAtItsPoint) {
    for (const auto& [name, entry, count] :
         {std::tuple{"weyl a", &weyl_propagator_a_kernel, 2}, std::tuple{"weyl b", &weyl_propagator_b_kernel, 2},
          std::tuple{"vector", &vector_propagator_feynman_kernel, 4}}) {
        SCOPED_TRACE(name);
        Arena arena;
        // Point 1 of momentum 0 on the light cone: (2, 0, 0, 2).
        const double pole[4] = {2.0, 0.0, 0.0, 2.0};
        // Only point 1 is overwritten, giving 4 - 4 = 0 for the momentum square. Points 0 and 2
        // keep 6 and 4, so they show whether the pole spreads to its neighbours.
        for (int c = 0; c < 4; ++c) arena.mom[c * Arena::kPitch + 1] = pole[c];
        const FinalizationRow row = frow(0, static_cast<std::uint16_t>(count), 0, 0);
        // Hitting the pole is not an error status; the kernel succeeds and the caller sees the
        // problem only in the values.
        ASSERT_EQ(entry(nullptr, &row, 1, Arena::kPitch, arena.view()), kStatusSuccess);
        for (int c = 0; c < count; ++c) {
            for (std::uint32_t q = 0; q < Arena::kPitch; ++q) {
                const std::size_t at = c * Arena::kPitch + q;
                // Both parts must be finite to count, so an infinity or NaN in either plane is
                // enough to mark the pole point.
                const bool finite = std::isfinite(arena.cr[at]) && std::isfinite(arena.ci[at]);
                EXPECT_EQ(finite, q != 1) << "component " << c << " point " << q;
            }
        }
    }
}

TEST(DirectArenaIntrinsicsTest, StoreHelpersBoundsAndZeroEntries) {
    std::vector<double> re(8, -1.0), im(8, -1.0);
    // Eight values at pitch 4 give two components. The -1 fill makes a stored zero distinguishable
    // from a slot that was not written.
    const DestinationPlaneView view{re.data(), im.data(), re.size(), 4};
    const double two[4] = {1.0, 2.0, 3.0, 4.0};
    // Components 1 and 2 at point 3: index 7 fits, index 11 does not.
    EXPECT_EQ(store_scaled_components2(view, 1, 3, two, 1.0, 0.0), kStatusOutOfBounds);
    // The first component stays stored even though the second one failed, so callers cannot treat
    // a failing store as having left the planes alone.
    EXPECT_EQ(re[7], 1.0);
    EXPECT_EQ(store_scaled_components2(view, kMax, 0, two, 1.0, 0.0), kStatusOutOfBounds);
    const std::array<double, 32> sixteen{};
    EXPECT_EQ(store_scaled_components16(view, 0, 0, sixteen, 1.0, 0.0), kStatusOutOfBounds);  // 16 > 2 components
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double src_re[2] = {nan, 2.0};
    const double src_im[2] = {nan, -1.0};
    const SourcePlanes source{src_re, src_im, 2};
    const double factors[4] = {1.0, 0.0, 0.0, 2.0};
    // A null entry table is accepted as long as its count is 0.
    EXPECT_EQ(store_projected_components2(view, 0, 0, factors, nullptr, 0, 1.0, 0.0, source), kStatusSuccess);
    const ProjectionEntry entries[3] = {{0, kNoFactor, 0}, {1, 1, 1}, {1, 0, 1}};
    // The call fails, yet the checks below find the first two entries' results already in place.
    EXPECT_EQ(store_projected_components2(view, 0, 0, factors, entries, 3, 1.0, 0.0, source), kStatusOutOfBounds);
    // The source holds NaN here, so a zero made by multiplying would come out as NaN. An entry
    // with kNoFactor has to store a plain positive zero without using the source value.
    EXPECT_EQ(re[0], 0.0);
    EXPECT_FALSE(std::signbit(re[0]));
    EXPECT_EQ(im[0], 0.0);
    // Factor (0, 2) turns (2, −1) into (2, 4).
    EXPECT_EQ(re[4], 2.0);
    EXPECT_EQ(im[4], 4.0);
    // The four doubles form two complex factors, (1, 0) and (0, 2), so index 2 is one past the
    // end.
    const ProjectionEntry past_table[1] = {{0, 2, 1}};
    EXPECT_EQ(store_projected_components2(view, 0, 0, factors, past_table, 1, 1.0, 0.0, source), kStatusOutOfBounds);
    const ProjectionEntry scalar_bad[1] = {{0, 1, 1}};
    EXPECT_EQ(store_projected_scalar_components(view, 0, 0, scalar_bad, 1, source, 1.0, 0.0), kStatusOutOfBounds);
    // c·x with an infinite imaginary part: the ti·0 term makes the real part NaN.
    const double inf_re[1] = {0.0};
    const double inf_im[1] = {std::numeric_limits<double>::infinity()};
    const ProjectionEntry scalar_ok[1] = {{0, 0, 0}};
    EXPECT_EQ(store_projected_scalar_components(view, 0, 0, scalar_ok, 1, SourcePlanes{inf_re, inf_im, 1}, 1.0, 0.0),
              kStatusSuccess);
    // With scale (1, 0) the real part is 1 * 0 - 0 * inf, which is NaN. Skipping the
    // multiplication when the imaginary scale is zero would store 0 instead and change the result.
    EXPECT_TRUE(std::isnan(re[0]));
}

}  // namespace
}  // namespace corvesta::direct_arena::intrinsics
