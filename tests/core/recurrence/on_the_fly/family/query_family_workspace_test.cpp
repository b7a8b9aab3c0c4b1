/*
 * Checks the numeric planes behind a query family and the arena that keeps such workspaces between
 * calls. A workspace is used in a fixed order: loading momenta sets the active points and clears
 * stale rows, an execution fills the amplitude planes and is marked, and only then can amplitudes
 * be read for that same point count. The arena holds a pending workspace until a commit moves it
 * into the retained set under a new generation, and handles pair that generation with an index.
 * Row-table marks on workspaces decide whether dropping or replacing one must first run the reset
 * callback.
 */
#include "core/recurrence/on_the_fly/family/query_family_workspace.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvesta::on_the_fly {
namespace {

using Terms = std::vector<recurrence::MomentumTerm>;

// The default imaginary part 0/1 makes a two-argument call purely real. Both results are
// dereferenced unchecked, so callers must pass pairs that normalize, with nonzero denominators.
ExactComplexRational exact(Int128 rn, Int128 rd, Int128 in = 0, Int128 id = 1) {
    return {*ExactRational::new_normalized(rn, rd), *ExactRational::new_normalized(in, id)};
}

// Two external slots; forms p0, p0 − p1 and an empty one.
QueryFamilyWorkspaceShape small_shape() {
    // The sizes differ where possible, so that a mixed-up count shows in a plane length: 3 forms
    // of 4 components give 12 momentum rows, against 5 current rows and 2 amplitude rows. The
    // empty form is a valid one and still takes its 4 rows.
    QueryFamilyWorkspaceShape shape;
    shape.external_slots = 2;
    shape.momentum_forms = {Terms{{0, 1}}, Terms{{0, 1}, {1, -1}}, Terms{}};
    shape.components = 4;
    shape.exact_factors = {exact(1, 1), exact(1, 3, -2, 7)};
    shape.current_count = 5;
    shape.destination_count = 2;
    shape.parameter_count = 2;
    return shape;
}

// Takes the shape by value and freezes it behind a pointer to const, so a test can go on editing
// its own copy without touching a workspace built earlier.
std::shared_ptr<const QueryFamilyWorkspaceShape> shared(QueryFamilyWorkspaceShape shape) {
    return std::make_shared<const QueryFamilyWorkspaceShape>(std::move(shape));
}

// Capacity is counted in points. The pitch, the distance between rows in a plane, is derived from
// it and can be larger, so tests must index planes by pitch() and not by capacity.
QueryFamilyWorkspace workspace(std::uint32_t capacity, bool single = false) {
    auto ws = allocate_query_family_workspace(shared(small_shape()), capacity, single);
    EXPECT_TRUE(ws) << ws.error().message;
    return std::move(*ws);
}

// The answer of a call that must succeed.
bool answer(const Result<bool>& r) {
    // A Result<bool> carries both success and a value. A failed call is recorded here and then
    // reads as false, without dereferencing the missing value.
    EXPECT_TRUE(r) << r.error().message;
    return r && *r;
}

// Adds the common prefix, so the texts in the tests leave it out. It does not fit errors that the
// tests' own row-table callback produces, which carry no prefix.
void expect_error(const CorvestaError& e, CorvestaErrorKind kind, const std::string& text) {
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.message, "on-the-fly recurrence: " + text);
}

// Slot-plane layout: component c of slot s at point j is [(s × 4 + c) × points + j].
std::vector<double> momenta(std::uint32_t points, double p0 = 1.0, double p1 = 10.0) {
    // The input is packed by the number of points loaded, unlike the workspace planes, which are
    // spaced by pitch.
    std::vector<double> v(2 * 4 * points);
    for (std::uint32_t c = 0; c < 4; ++c)
        for (std::uint32_t j = 0; j < points; ++j) {
            // The values vary with slot, component and point, so a swapped index gives a different
            // sum. With 3 points, c = 1 and j = 2, slot 0 puts 1 × 2 + 2 = 4 at index 5 and slot 1
            // puts 10 × 2 − 2 = 18 at index 17.
            v[(0 * 4 + c) * points + j] = p0 * (c + 1) + j;
            v[(1 * 4 + c) * points + j] = p1 * (c + 1) - j;
        }
    return v;
}

// In these cases the pitch is the capacity rounded up to a multiple of 8, so 9 becomes 16 and 16
// stays. The exception is a single workspace of capacity 1, which keeps pitch 1; the flag alone
// does not remove the padding, as capacity 9 shows.
TEST(QueryFamilyWorkspace, PitchAndPlaneSizes) {
    struct Case {
        std::uint32_t capacity;
        bool single;
        std::uint32_t pitch;
    };
    for (const Case c :
         {Case{1, true, 1}, Case{1, false, 8}, Case{9, false, 16}, Case{16, false, 16}, Case{9, true, 16}}) {
        SCOPED_TRACE(testing::Message() << c.capacity << (c.single ? " single" : ""));
        QueryFamilyWorkspace ws = workspace(c.capacity, c.single);
        EXPECT_EQ(ws.pitch(), c.pitch);
        EXPECT_EQ(ws.point_capacity(), c.capacity);
        EXPECT_EQ(ws.active_points(), 0u);
        // The largest value stands for "no parameters loaded yet", so it must not be a version the
        // arena can hand out as a normal one.
        EXPECT_EQ(ws.parameter_version_seen, UINT64_MAX);
        const auto& p = ws.planes();
        EXPECT_EQ(p.current_real.len(), 5u * c.pitch);
        EXPECT_EQ(p.current_imaginary.len(), 5u * c.pitch);
        EXPECT_EQ(p.amplitude_real.len(), 2u * c.pitch);
        EXPECT_EQ(p.amplitude_imaginary.len(), 2u * c.pitch);
        // The factor 3 counts the empty form too: its rows exist and must read as zero.
        EXPECT_EQ(p.momentum.len(), 3u * 4u * c.pitch);
        // Parameters and factors are the same for all points, so they hold one value per entry and
        // do not scale with the pitch.
        EXPECT_EQ(p.parameter_real.len(), 2u);
        EXPECT_EQ(p.factor_real.len(), 2u);
    }
    // Exact factors are converted part by part, each integer rounded first.
    QueryFamilyWorkspace ws = workspace(4);
    EXPECT_EQ(ws.planes().factor_real.as_slice()[1], 1.0 / 3.0);
    EXPECT_EQ(ws.planes().factor_imaginary.as_slice()[1], -2.0 / 7.0);
}

TEST(QueryFamilyWorkspace, MalformedShapesAreRefused) {
    const std::string empty = "query-family has an empty authenticated workspace shape";
    struct Case {
        const char* name;
        // A plain function pointer is enough because the edits capture nothing. Each one breaks a
        // single property of a fresh small shape, so the expected error has one cause.
        void (*edit)(QueryFamilyWorkspaceShape&);
        CorvestaErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"no slots", [](QueryFamilyWorkspaceShape& s) { s.external_slots = 0; }, CorvestaErrorKind::Integrity, empty},
        {"no components", [](QueryFamilyWorkspaceShape& s) { s.components = 0; }, CorvestaErrorKind::Integrity, empty},
        {"no forms", [](QueryFamilyWorkspaceShape& s) { s.momentum_forms.clear(); }, CorvestaErrorKind::Integrity,
         empty},
        {"no factors", [](QueryFamilyWorkspaceShape& s) { s.exact_factors.clear(); }, CorvestaErrorKind::Integrity,
         empty},
        {"no currents", [](QueryFamilyWorkspaceShape& s) { s.current_count = 0; }, CorvestaErrorKind::Integrity, empty},
        {"no destinations", [](QueryFamilyWorkspaceShape& s) { s.destination_count = 0; }, CorvestaErrorKind::Integrity,
         empty},
        {"slot outside", [](QueryFamilyWorkspaceShape& s) { s.momentum_forms[1][1].source_slot = 2; },
         CorvestaErrorKind::Integrity, "query-family momentum source slot is out of bounds"},
        {"momentum rows",
         [](QueryFamilyWorkspaceShape& s) {
             // The row count is forms × components, and 65537 × 65535 is exactly 4294967295, the
             // largest u32. One more form, 65538, is therefore the smallest count that overflows
             // with these components. The added forms are empty, so the slot check has nothing to
             // object to.
             s.components = 65535;
             s.momentum_forms.resize(65538);
         },
         CorvestaErrorKind::InvalidArgument, "query-family momentum plane count exceeds u32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueryFamilyWorkspaceShape shape = small_shape();
        c.edit(shape);
        auto ws = allocate_query_family_workspace(shared(shape), 4, false);
        ASSERT_FALSE(ws);
        expect_error(ws.error(), c.kind, c.text);
    }
    // A zero capacity is reported with the same text as an empty shape, although the shape itself
    // is well formed.
    auto zero = allocate_query_family_workspace(shared(small_shape()), 0, false);
    ASSERT_FALSE(zero);
    expect_error(zero.error(), CorvestaErrorKind::Integrity, empty);
    // A parameter-free family is valid.
    QueryFamilyWorkspaceShape shape = small_shape();
    // Zero is accepted here, in contrast to the current and destination counts above, which must
    // be positive.
    shape.parameter_count = 0;
    EXPECT_TRUE(allocate_query_family_workspace(shared(shape), 1, true));
}

TEST(QueryFamilyWorkspace, MomentumFormsAreWeightedSumsOfSlots) {
    const std::uint32_t points = 3;
    // Capacity 5 gives pitch 8 while only 3 points are loaded, so the input stride and the plane
    // stride differ and confusing them would be noticed.
    QueryFamilyWorkspace ws = workspace(5);
    std::vector<double> in = momenta(points);
    ASSERT_TRUE(ws.load_momenta(in, points));
    const double* plane = ws.planes().momentum.as_ptr();
    const std::uint32_t pitch = ws.pitch();
    for (std::uint32_t c = 0; c < 4; ++c)
        for (std::uint32_t j = 0; j < points; ++j) {
            // For c = 1 and j = 2 the inputs are 4 at index 5 and 18 at index 17. Form p0 − p1
            // must then hold −14 in row 5, at plane index 5 × 8 + 2 = 42.
            const double p0 = in[c * points + j];
            const double p1 = in[(4 + c) * points + j];
            EXPECT_EQ(plane[(0 * 4 + c) * pitch + j], p0);
            EXPECT_EQ(plane[(1 * 4 + c) * pitch + j], p0 - p1);
            // The sum over no terms is zero, and the load has to write it.
            EXPECT_EQ(plane[(2 * 4 + c) * pitch + j], 0.0);
        }
    // A first product of −0.0 gives +0.0.
    std::vector<double> negative_zero(in.size(), -0.0);
    // The sum starts from +0.0, and +0.0 + (−0.0) is +0.0. The pointer taken before this second
    // load is used again, so the test also relies on a load leaving the planes where they are.
    ASSERT_TRUE(ws.load_momenta(negative_zero, points));
    // An equality check would not do here, since −0.0 == 0.0 holds; only the sign bit tells them
    // apart.
    EXPECT_FALSE(std::signbit(plane[0]));
}

TEST(QueryFamilyWorkspace, MomentumLoadRefusalsLeaveTheWorkspaceUnreadable) {
    QueryFamilyWorkspace ws = workspace(4);
    ASSERT_TRUE(ws.load_momenta(momenta(2), 2));
    ws.mark_executed(2);
    struct Case {
        std::uint32_t points;
        std::size_t values;
        std::string text;
    };
    // The first two cases pass the value count that fits their points, 0 and 2 × 4 × 5 = 40, so
    // just the point count is wrong for a capacity of 4. The third has a valid point count but
    // needs 2 × 4 × 2 = 16 values.
    for (const Case& c : {Case{0, 0, "query-family active point count is outside the workspace"},
                          Case{5, 40, "query-family active point count is outside the workspace"},
                          Case{2, 15, "query-family received 15 momentum scalars, expected 16"}}) {
        SCOPED_TRACE(c.text);
        // Marked anew for each case, because the refusal in the case before has left the workspace
        // unreadable.
        ws.mark_executed(2);
        std::vector<double> in(c.values, 1.0);
        auto loaded = ws.load_momenta(in, c.points);
        ASSERT_FALSE(loaded);
        expect_error(loaded.error(), CorvestaErrorKind::InvalidArgument, c.text);
        EXPECT_EQ(ws.active_points(), 0u);
        // Four values are the right size for 2 destinations of 2 points, so the read below is
        // refused for the lost execution and not for its shape.
        std::vector<std::complex<double>> out(4);
        EXPECT_FALSE(ws.read_amplitudes(2, 2, out));
    }
}

// Nothing may read an amplitude that this execution did not write: a load
// clears what an earlier, larger execution left in the rows.
TEST(QueryFamilyWorkspace, AmplitudesOfAnEarlierExecutionAreNeverRead) {
    // Capacity 6 gives pitch 8: row d starts at d × 8 in the planes but at d × points in the
    // packed output.
    QueryFamilyWorkspace ws = workspace(6);
    ASSERT_TRUE(ws.load_momenta(momenta(6), 6));
    double* real = ws.planes().amplitude_real.as_mut_ptr();
    double* imaginary = ws.planes().amplitude_imaginary.as_mut_ptr();
    for (std::uint32_t d = 0; d < 2; ++d)
        for (std::uint32_t j = 0; j < 6; ++j) {
            // Destination and point can both be read off the value. Row 1, point 4 sits at plane
            // index 12 and holds 14, and must come out at output index 1 × 6 + 4 = 10.
            real[d * ws.pitch() + j] = 10.0 * d + j;
            imaginary[d * ws.pitch() + j] = -(10.0 * d + j);
        }
    ws.mark_executed(6);
    std::vector<std::complex<double>> out(12);
    ASSERT_TRUE(ws.read_amplitudes(2, 6, out));
    EXPECT_EQ(out[1 * 6 + 4], std::complex<double>(14.0, -14.0));

    // Ten values suit 2 destinations of 5 points, so the request is consistent in itself. It fails
    // because the last execution covered 6 points, and even a smaller count is not served from it.
    std::vector<std::complex<double>> five(10);
    auto stale = ws.read_amplitudes(2, 5, five);
    ASSERT_FALSE(stale);
    expect_error(stale.error(), CorvestaErrorKind::Integrity,
                 "query-family outputs do not belong to the last successful execution");

    // The next execution writes only row 1, point 0; every other value read
    // back is the cleared one.
    ASSERT_TRUE(ws.load_momenta(momenta(3), 3));
    // Row 1, point 0 lands at output index 1 × 3 + 0 = 3. Its neighbour at index 4 would show the
    // old 11 if the load had not cleared the row.
    real[ws.pitch()] = 7.0;
    ws.mark_executed(3);
    std::vector<std::complex<double>> three(6);
    ASSERT_TRUE(ws.read_amplitudes(2, 3, three));
    for (std::size_t i = 0; i < three.size(); ++i)
        EXPECT_EQ(three[i], std::complex<double>(i == 3 ? 7.0 : 0.0, 0.0)) << i;

    std::vector<std::complex<double>> wrong(5);
    auto shape = ws.read_amplitudes(2, 3, wrong);
    ASSERT_FALSE(shape);
    expect_error(shape.error(), CorvestaErrorKind::InvalidArgument,
                 "query-family output has 5 complex values, expected 6");
    // The buffer would hold the last valid result, so it is the destination count of zero that is
    // refused.
    EXPECT_FALSE(ws.read_amplitudes(0, 3, three));
}

// Contributions add into their destination current: a current must start
// every execution at zero, whatever an earlier one left in it.
TEST(QueryFamilyWorkspace, CurrentsStartEveryExecutionAtZero) {
    // NaN is the strictest leftover: adding to it gives NaN again, and NaN never equals 0.0, so an
    // active value that was not cleared cannot pass.
    QueryFamilyWorkspace ws = workspace(6);
    double* real = ws.planes().current_real.as_mut_ptr();
    double* imaginary = ws.planes().current_imaginary.as_mut_ptr();
    const std::size_t rows = ws.planes().current_real.len() / ws.pitch();
    ASSERT_EQ(rows, 5u);
    for (std::size_t i = 0; i < ws.planes().current_real.len(); ++i) {
        real[i] = std::numeric_limits<double>::quiet_NaN();
        imaginary[i] = std::numeric_limits<double>::quiet_NaN();
    }
    ASSERT_TRUE(ws.load_momenta(momenta(4), 4));
    // Only the 4 loaded points of each row are checked; the test claims nothing about the padding
    // up to the pitch.
    for (std::size_t r = 0; r < rows; ++r)
        for (std::uint32_t j = 0; j < 4; ++j) {
            EXPECT_EQ(real[r * ws.pitch() + j], 0.0) << r << " " << j;
            EXPECT_EQ(imaginary[r * ws.pitch() + j], 0.0) << r << " " << j;
        }
}

TEST(QueryFamilyWorkspace, OutputShapeCheck) {
    // The expected length is the product of the first two arguments, 2 × 2 = 4, and must match
    // exactly.
    auto mismatch = check_query_family_output_shape(2, 2, 3);
    ASSERT_FALSE(mismatch);
    expect_error(mismatch.error(), CorvestaErrorKind::InvalidArgument,
                 "query-family output has 3 complex values, expected 4");
    // Length 0 equals 0 × 2 and would pass a plain comparison, while length 4 would be a mismatch.
    // Both give the same "empty" error, so emptiness is tested first.
    for (std::uint64_t length : {0ull, 4ull}) {
        auto empty = check_query_family_output_shape(0, 2, length);
        ASSERT_FALSE(empty);
        expect_error(empty.error(), CorvestaErrorKind::Integrity, "query-family output shape is empty");
    }
    EXPECT_TRUE(check_query_family_output_shape(2, 2, 4));
}

TEST(QueryFamilyWorkspace, ParameterLoads) {
    QueryFamilyWorkspace ws = workspace(2);
    const std::vector<std::complex<double>> one{{1.0, 2.0}};
    auto count = ws.load_parameters(one);
    ASSERT_FALSE(count);
    expect_error(count.error(), CorvestaErrorKind::InvalidArgument, "query-family received 1 parameters, expected 2");
    // The first value is finite and the second is not, which shows how far a refused load gets.
    const std::vector<std::complex<double>> bad{{3.0, 4.0}, {std::numeric_limits<double>::infinity(), 0.0}};
    auto finite = ws.load_parameters(bad);
    ASSERT_FALSE(finite);
    expect_error(finite.error(), CorvestaErrorKind::InvalidArgument, "query-family parameter value is not finite");
    EXPECT_EQ(ws.planes().parameter_real.as_slice()[0], 3.0);  // written before the refusal
    const std::vector<std::complex<double>> good{{3.0, 4.0}, {5.0, -6.0}};
    ASSERT_TRUE(ws.load_parameters(good));
    EXPECT_EQ(ws.planes().parameter_imaginary.as_slice()[1], -6.0);

    // The workspace above writes as it goes, whereas the arena compares with the values it holds
    // and raises its version only on a change. The repeated load below therefore leaves the
    // version at 1.
    QueryFamilyArena arena;
    ASSERT_TRUE(arena.load_query_family_parameters(good));
    ASSERT_TRUE(arena.load_query_family_parameters(good));
    EXPECT_EQ(arena.parameter_version(), 1u);
    // Equal means numerically equal: −0.0 changes nothing.
    const std::vector<std::complex<double>> zero{{0.0, 4.0}, {5.0, -6.0}};
    const std::vector<std::complex<double>> negative_zero{{-0.0, 4.0}, {5.0, -6.0}};
    ASSERT_TRUE(arena.load_query_family_parameters(zero));
    ASSERT_TRUE(arena.load_query_family_parameters(negative_zero));
    EXPECT_EQ(arena.parameter_version(), 2u);
    auto nonfinite = arena.load_query_family_parameters(bad);
    ASSERT_FALSE(nonfinite);
    // The rejected list began with 3 + 4i, so finding the old first value shows that the arena
    // checks the whole list before it stores anything.
    EXPECT_EQ(arena.parameter_state()[0], zero[0]);
    // No version follows the largest one. The load of a single value differs from the two held
    // values and so needs a new version; it must fail before the state is replaced.
    arena.set_parameter_version_for_testing(UINT64_MAX);
    auto version = arena.load_query_family_parameters(one);
    ASSERT_FALSE(version);
    expect_error(version.error(), CorvestaErrorKind::InvalidArgument, "query-family parameter version exceeds u64");
    EXPECT_EQ(arena.parameter_state().size(), 2u);
}

// An arena whose row-table resets succeed or fail on demand and are counted.
struct Invalidations {
    // Counts attempts, including the failing ones, because it is raised before the failure is
    // decided.
    int calls = 0;
    bool fail = false;
    QueryFamilyRowTableInvalidator invalidator() {
        // The callback keeps a pointer to this object, which must therefore outlive the arena. The
        // tests declare it first, so it is destroyed last.
        return [this]() -> Status {
            ++calls;
            // The namespace is needed: inside this struct the plain name finds the bool member.
            if (fail) return corvesta::fail(CorvestaError::internal("row tables in use"));
            return {};
        };
    }
};

TEST(QueryFamilyArena, CommitRetainsThePendingWorkspaceInANewGeneration) {
    QueryFamilyArena arena;
    auto none = arena.commit_pending_query_family_candidate();
    ASSERT_FALSE(none);
    expect_error(none.error(), CorvestaErrorKind::Integrity, "query-family commit has no pending candidate");
    EXPECT_EQ(arena.executing_workspace(), nullptr);

    // The second call replaces the first pending workspace, so the commit retains one workspace
    // and not two.
    arena.set_pending(workspace(4));
    arena.set_pending(workspace(4));
    ASSERT_TRUE(arena.commit_pending_query_family_candidate());
    EXPECT_EQ(arena.retained().size(), 1u);
    EXPECT_EQ(arena.active_index(), std::optional<std::size_t>{0});
    EXPECT_EQ(arena.generation(), 1u);
    EXPECT_FALSE(arena.has_pending());
    EXPECT_EQ(arena.executing_workspace(), &arena.retained()[0]);

    // A new commit replaces the retained set.
    arena.set_pending(workspace(8));
    ASSERT_TRUE(arena.commit_pending_query_family_candidate());
    EXPECT_EQ(arena.retained().size(), 1u);
    EXPECT_EQ(arena.retained()[0].point_capacity(), 8u);
    EXPECT_EQ(arena.generation(), 2u);

    arena.set_pending(workspace(4));
    // With no generation left, the commit must be refused before it takes the pending workspace,
    // and the clear below before it empties the retained set. Otherwise old handles could match a
    // reused number.
    arena.set_generation_for_testing(UINT64_MAX);
    auto exhausted = arena.commit_pending_query_family_candidate();
    ASSERT_FALSE(exhausted);
    expect_error(exhausted.error(), CorvestaErrorKind::InvalidArgument, "query-family generation exceeds u64");
    EXPECT_TRUE(arena.has_pending());
    auto cleared = arena.next_query_family_generation();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(arena.retained().size(), 1u);
}

TEST(QueryFamilyArena, HandlesGrowAndGoStale) {
    QueryFamilyArena arena;
    // There is neither a pending nor a retained workspace to grow, and a resize does not create
    // one.
    auto cold = arena.resize_query_family(4);
    ASSERT_FALSE(cold);
    expect_error(cold.error(), CorvestaErrorKind::InvalidArgument, "query-family resize requires a cold prepare");

    arena.set_pending(workspace(4));
    // A resize acts on the pending workspace here and answers false; after the commit the same
    // call grows the retained one and answers true. Capacity 20 rounds up to pitch 24.
    EXPECT_EQ(answer(arena.resize_query_family(20)), false);
    EXPECT_EQ(arena.pending()->point_capacity(), 20u);
    EXPECT_EQ(arena.pending()->pitch(), 24u);
    ASSERT_TRUE(arena.commit_pending_query_family_candidate());
    const std::uint64_t generation = arena.generation();

    QueryFamilyWorkspace& retained = *arena.executing_workspace();
    // An arbitrary mark that tells kept planes from newly allocated ones: it survives a request
    // for 10 points and is lost when 33 points force new planes.
    retained.parameter_version_seen = 3;
    EXPECT_EQ(answer(arena.reactivate_query_family_handle(generation, 0, 10)), true);
    EXPECT_EQ(arena.retained()[0].point_capacity(), 20u);  // large enough: untouched
    EXPECT_EQ(arena.retained()[0].parameter_version_seen, 3u);
    EXPECT_EQ(answer(arena.resize_query_family(33)), true);
    EXPECT_EQ(arena.retained()[0].point_capacity(), 33u);
    EXPECT_EQ(arena.retained()[0].pitch(), 40u);
    EXPECT_EQ(arena.retained()[0].parameter_version_seen, UINT64_MAX);  // new planes reload them

    // The generation is current, so the index alone is wrong: one workspace is retained, at index
    // 0.
    auto absent = arena.reactivate_query_family_handle(generation, 1, 4);
    ASSERT_FALSE(absent);
    expect_error(absent.error(), CorvestaErrorKind::Integrity, "query-family handle index is absent");
    // Moving to the next generation empties the retained set. Index 0 is then absent as well, yet
    // the error below names the generation, so that is compared first.
    ASSERT_TRUE(arena.next_query_family_generation());
    EXPECT_TRUE(arena.retained().empty());
    auto stale = arena.reactivate_query_family_handle(generation, 0, 4);
    ASSERT_FALSE(stale);
    expect_error(stale.error(), CorvestaErrorKind::Integrity,
                 "query-family handle belongs to a replaced or cleared arena");
}

TEST(QueryFamilyArena, RowTableResetFailuresChangeNothing) {
    Invalidations resets;
    QueryFamilyArena arena(resets.invalidator());
    arena.set_pending(workspace(4));
    // Nothing is marked yet, so this commit does not call the reset, which the count at the end
    // depends on.
    ASSERT_TRUE(arena.commit_pending_query_family_candidate());
    arena.set_pending(workspace(4));
    arena.pending()->row_tables_marked = true;

    // Activating the retained workspace drops a marked pending one: the
    // reset must run first, and its failure keeps the pending workspace.
    resets.fail = true;
    auto refused = arena.lookup_query_family_handle(0, 64);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "row tables in use");
    EXPECT_TRUE(arena.has_pending());
    EXPECT_EQ(arena.retained()[0].point_capacity(), 4u);
    // Clearing also drops the marked pending workspace and so needs the reset. When it fails, the
    // generation and the retained set must stay as they were.
    auto clear = arena.next_query_family_generation();
    ASSERT_FALSE(clear);
    EXPECT_EQ(arena.generation(), 1u);
    EXPECT_EQ(arena.retained().size(), 1u);

    resets.fail = false;
    EXPECT_EQ(answer(arena.lookup_query_family_handle(0, 64)), true);
    EXPECT_FALSE(arena.has_pending());
    EXPECT_EQ(arena.retained()[0].point_capacity(), 64u);
    // The refused lookup, the refused clear and the successful lookup each made one attempt.
    EXPECT_EQ(resets.calls, 3);

    // Unmarked planes need no reset.
    ASSERT_TRUE(arena.next_query_family_generation());
    EXPECT_EQ(resets.calls, 3);
}

// Dropping a failed candidate never fails to drop it: a reset that fails is
// returned for the caller and stays owed until the next execution settles it.
TEST(QueryFamilyArena, DroppingAPendingWorkspaceAlwaysDropsIt) {
    Invalidations resets;
    QueryFamilyArena arena(resets.invalidator());
    // With nothing pending and nothing marked, a drop succeeds and has nothing to do.
    EXPECT_TRUE(arena.drop_pending());
    arena.set_pending(workspace(4));
    arena.pending()->row_tables_marked = true;
    resets.fail = true;
    auto dropped = arena.drop_pending();
    ASSERT_FALSE(dropped);
    EXPECT_FALSE(arena.has_pending());
    // The mark went away with the dropped workspace, so the arena has to remember the owed reset
    // itself. Each settling tries again until one succeeds; after that, settling makes no more
    // calls.
    EXPECT_FALSE(arena.settle_row_tables());
    resets.fail = false;
    ASSERT_TRUE(arena.settle_row_tables());
    const int settled = resets.calls;
    ASSERT_TRUE(arena.settle_row_tables());
    EXPECT_EQ(resets.calls, settled);

    // A retained workspace's mark asks for the reset too, whatever the
    // pending one's, and the reset clears every mark.
    arena.set_pending(workspace(4));
    ASSERT_TRUE(arena.commit_pending_query_family_candidate());
    // Only the retained workspace is marked. Dropping the unmarked pending one must still run the
    // reset once, and the second drop finds no mark left.
    arena.executing_workspace()->row_tables_marked = true;
    arena.set_pending(workspace(4));
    ASSERT_TRUE(arena.drop_pending());
    EXPECT_EQ(resets.calls, settled + 1);
    EXPECT_FALSE(arena.retained()[0].row_tables_marked);
    arena.set_pending(workspace(4));
    ASSERT_TRUE(arena.drop_pending());
    EXPECT_EQ(resets.calls, settled + 1);
}

}  // namespace
}  // namespace corvesta::on_the_fly
