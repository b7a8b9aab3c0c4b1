// The eager Direct-Arena's load-time records and the tile execution steps
// that run without a kernel library: row layouts, plane catalogues, the arena
// binding, callables decoded from row tables, tile sizing, the batch checks,
// the input fill, the factor planes, copies, closures and the reduction.
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/eager_runtime/direct_execution_arena.hpp"
#include "core/eager_runtime/direct_invocation_arena.hpp"

namespace corvesta::eager_runtime {
namespace {

// Both the kind and the full message text must match, so rewording a message in the runtime breaks
// the tests that quote it, even when the kind of error stays the same.
void expect_error(const CorvestaError& e, CorvestaErrorKind kind, const std::string& message) {
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.message, message);
}

// Each word is pushed least significant byte first, by shifting it right 0, 8, 16 and 24 bits, so
// the word 3 becomes the bytes 3, 0, 0, 0. The tables do not depend on the byte order of the host.
std::vector<std::uint8_t> rows(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t w : words)
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    return out;
}

// A row is one u32 per real or imaginary plane plus two more words, so a width of w takes 8w + 8
// bytes: 3 inputs give 6 planes and 32 bytes, 2 outputs give 4 planes and 24 bytes.
TEST(EagerDirectRowLayout, Strides) {
    EXPECT_EQ(*EagerDirectRowLayout::create(1, 1), (EagerDirectRowLayout{2, 2, 1, 1, 16, 16}));
    EXPECT_EQ(*EagerDirectRowLayout::create(3, 2), (EagerDirectRowLayout{6, 4, 3, 2, 32, 24}));
    // The widest input whose row still fits u32: 8 × (2^29 − 2) + 8 = 2^32 − 8. One input more
    // gives exactly 2^32, the first case of the table below.
    EXPECT_EQ(EagerDirectRowLayout::create((1u << 29) - 2, 1)->invocation_stride, 4294967288u);
    struct Bad {
        std::uint32_t in, out;
        const char* message;
    };
    // Doubling a width and sizing a row overflow separately, and each has its own message: 2^31
    // already fails when it is doubled to planes, while 2^29 − 1 doubles without trouble and fails
    // only on the row's byte size.
    for (const Bad b : {Bad{(1u << 29) - 1, 1, "eager direct-table invocation row overflows"},
                        Bad{1u << 31, 1, "eager direct-table input width overflows"},
                        Bad{1, 1u << 31, "eager direct-table output width overflows"},
                        Bad{1, (1u << 29) - 1, "eager direct-table attachment row overflows"},
                        Bad{0, 5, "eager direct-table input and output widths must be positive"},
                        Bad{5, 0, "eager direct-table input and output widths must be positive"}}) {
        SCOPED_TRACE(b.message);
        expect_error(EagerDirectRowLayout::create(b.in, b.out).error(), CorvestaErrorKind::InvalidArgument, b.message);
    }
}

TEST(EagerDirectPlaneCatalog, NumberingAndBinding) {
    const auto catalog = *build_eager_direct_plane_catalog(2, 1);
    // Each entry is a plane kind and an index. Kinds 0 and 1 are the real and imaginary current
    // planes, alternating component by component, and kinds 2 and 3 do the same for amplitudes
    // after them. With 2 components, component c has ids 2c and 2c + 1, and amplitude a has 4 + 2a
    // and 5 + 2a.
    EXPECT_EQ(catalog, (std::vector<EagerDirectPlaneRef>{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {3, 0}}));
    expect_error(build_eager_direct_plane_catalog(1, std::uint64_t{1} << 32).error(),
                 CorvestaErrorKind::InvalidArgument, "eager direct amplitude planes count exceeds u32");
    // Each count fits u32 on its own, but two planes for each of 2^30 components and 2^30
    // amplitudes make 2^32 entries, one more than u32 can hold.
    expect_error(build_eager_direct_plane_catalog(1u << 30, 1u << 30).error(), CorvestaErrorKind::InvalidArgument,
                 "eager direct plane catalog overflows");
    // An empty catalogue can be built; it is the table binding further down that refuses one.
    EXPECT_TRUE(build_eager_direct_plane_catalog(0, 0)->empty());

    // The defaults give one valid factor pair, so each call below varies only the shared-zero
    // choice or the factor lengths.
    auto bind = [&](bool zero, std::uint32_t plane, std::vector<double> re = {0.0}, std::vector<double> im = {0.0}) {
        return build_eager_direct_table_catalogs(2, 1, 5, catalog, zero, plane, {}, std::move(re), std::move(im));
    };
    // Plane 3 is the imaginary plane of current component 1, the kind of plane that may serve as
    // the shared zero.
    auto bound = bind(true, 3);
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_EQ(bound->workspace.active_points(), 5u);
    // Plane id 5 is the imaginary plane of amplitude 0: component 0 of that plane.
    EXPECT_EQ(bound->plane_addresses[5].base, bound->workspace.amplitude_imaginary().as_ptr());
    // Plane 2 is the real plane of component 1. It starts 8 doubles in, not 5, because rows are
    // spaced by a pitch that is larger than the 5 active points.
    EXPECT_EQ(bound->plane_addresses[2].base, bound->workspace.current_real().as_ptr() + 8);
    // Plane 4 exists but belongs to an amplitude, so it fails on its kind; plane 6 below is one
    // past the last id and fails on the range instead.
    expect_error(bind(true, 4).error(), CorvestaErrorKind::InvalidArgument,
                 "eager direct-table shared-zero plane 4 is not an imaginary current plane");
    expect_error(bind(true, 6).error(), CorvestaErrorKind::InvalidArgument,
                 "eager direct-table shared-zero plane 6 exceeds catalog size 6");
    // The real and imaginary factor lists are parallel, so unequal lengths are refused. Two empty
    // lists do match in length and are refused all the same.
    expect_error(bind(false, 0, {0.0, 0.0}, {0.0, 0.0, 0.0}).error(), CorvestaErrorKind::InvalidArgument,
                 "eager direct-table factors must be nonempty split-complex pairs");
    expect_error(bind(false, 0, {}, {}).error(), CorvestaErrorKind::InvalidArgument,
                 "eager direct-table factors must be nonempty split-complex pairs");
    expect_error(build_eager_direct_table_catalogs(0, 0, 5, {}, false, 0, {}, {0.0}, {0.0}).error(),
                 CorvestaErrorKind::InvalidArgument, "eager direct-table plane catalog must not be empty");
    expect_error(build_eager_direct_table_catalogs(2, 1, 0, catalog, false, 0, {}, {0.0}, {0.0}).error(),
                 CorvestaErrorKind::InvalidArgument, "Direct-Arena workspace tile capacity must be positive");
    // A catalogue is resolved plane by plane: a kind no plane selector names
    // stops the binding, wherever it stands.
    const std::vector<EagerDirectPlaneRef> unknown_kind{{0, 0}, {4, 0}};
    expect_error(build_eager_direct_table_catalogs(2, 1, 5, unknown_kind, false, 0, {}, {0.0}, {0.0}).error(),
                 CorvestaErrorKind::InvalidArgument, "direct arena plane selector 4 is unknown");
}

// The map key and kernel_id must name the same kernel, 7 here. The row strides come from the real
// layout code, so the byte counts in the tests below follow from the widths passed in.
EagerPreparedCallables prepared_with_widths(std::uint32_t in, std::uint32_t out) {
    auto p = std::make_shared<EagerPreparedTableCallable>();
    p->label = "kernel";
    p->kernel_id = 7;
    p->layout = *EagerDirectRowLayout::create(in, out);
    return {{7, p}};
}

TEST(EagerDirectCallable, DecodesRowTables) {
    // Two inputs mean 4 plane ids and two attachment words, 24 bytes a row, so the 48 zero bytes
    // below decode to two rows.
    const auto two_inputs = prepared_with_widths(2, 1);
    auto callable = bind_eager_direct_callable(two_inputs, 7, std::vector<std::uint8_t>(48, 0), {});
    ASSERT_TRUE(callable) << callable.error().message;
    EXPECT_EQ(callable->invocation_rows.size(), 2u);
    // Plane ids of successive rows are stored end to end: row 0 takes entries 0 to 3, so row 1
    // starts at 4.
    EXPECT_EQ(callable->invocation_rows[1].plane_id_offset, 4u);
    expect_error(bind_eager_direct_callable(two_inputs, 7, std::vector<std::uint8_t>(40, 0), {}).error(),
                 CorvestaErrorKind::Integrity,
                 "eager Direct-Arena invocation table has 40 bytes, not a whole number of 24-byte rows");
    expect_error(bind_eager_direct_callable(two_inputs, 7, {}, {}).error(), CorvestaErrorKind::Integrity,
                 "eager Direct-Arena invocation table must not be empty");
    // The table is empty here too, yet the error names the kernel: the callable is looked up
    // before the row bytes are checked.
    expect_error(bind_eager_direct_callable(two_inputs, 8, {}, {}).error(), CorvestaErrorKind::Compatibility,
                 "eager direct execution has no prepared table callable for kernel 8");

    const auto one = prepared_with_widths(1, 1);
    // One output gives an attachment row of 16 bytes, so n is the number of attachment rows in the
    // table.
    const auto attachments = [](int n) { return std::vector<std::uint8_t>(16 * n, 0); };
    // The row reads as plane ids 0 and 1, then first attachment 3 and count 2. That is the
    // half-open range 3..5, which ends exactly at the fifth and last attachment.
    EXPECT_TRUE(bind_eager_direct_callable(one, 7, rows({0, 1, 3, 2}), attachments(5)));
    expect_error(bind_eager_direct_callable(one, 7, rows({0, 1, 3, 2}), attachments(4)).error(),
                 CorvestaErrorKind::Integrity, "eager invocation 0 attachment range 3..5 exceeds 4");
    // The end of the range, 4294967295 + 1, does not fit u32. It has to be caught as an overflow,
    // because a wrapped end of 0 would pass a plain bounds check.
    expect_error(bind_eager_direct_callable(one, 7, rows({0, 1, 4294967295u, 1}), attachments(1)).error(),
                 CorvestaErrorKind::Integrity, "eager invocation attachment range overflows");
    // An invocation with no attachments is valid, and then an empty attachment table is accepted
    // as well.
    EXPECT_TRUE(bind_eager_direct_callable(one, 7, rows({0, 1, 0, 0}), {}));
}

TEST(EagerDirectComponent, Lookup) {
    // The last three numbers of an interval are the semantic value, its first component and its
    // width. Value 0 holds components 4 and 5, value 1 starts at the largest u32, and value 2 has
    // no components.
    const std::vector<DirectArenaInterval> intervals{{0, 1, 0, 4, 2}, {0, 1, 1, 4294967295u, 2}, {0, 1, 2, 0, 0}};
    EXPECT_EQ(*eager_direct_component(intervals, 0, 1), 5u);
    expect_error(eager_direct_component(intervals, 0, 2).error(), CorvestaErrorKind::Integrity,
                 "eager direct semantic value 0 component 2 is out of bounds");
    // Value 2 is found but has width 0, so even component 0 is out of bounds; value 3 has no
    // interval at all and gets a different message.
    expect_error(eager_direct_component(intervals, 2, 0).error(), CorvestaErrorKind::Integrity,
                 "eager direct semantic value 2 component 0 is out of bounds");
    expect_error(eager_direct_component(intervals, 3, 0).error(), CorvestaErrorKind::Integrity,
                 "eager direct layout lost semantic value 3");
    // Component 1 lies within the width of 2, so the bounds check passes and the addition
    // 4294967295 + 1 is what fails.
    expect_error(eager_direct_component(intervals, 1, 1).error(), CorvestaErrorKind::InvalidArgument,
                 "eager direct component assignment overflows");
    expect_error(eager_direct_count_u32(std::uint64_t{1} << 32, "amplitude planes").error(),
                 CorvestaErrorKind::InvalidArgument, "eager direct amplitude planes count exceeds u32");
}

TEST(EagerTileFit, Examples) {
    // With these sizes a point costs 288, so 28000 leaves room for 97 points, rounded down to 96,
    // a multiple of 8.
    EXPECT_EQ(*fit_eager_direct_tile_points(100, 28000, 10, 4, 2, 3), 96u);
    // 1000 pays for only 3 points, but the result does not drop below one group of 8.
    EXPECT_EQ(*fit_eager_direct_tile_points(100, 1000, 10, 4, 2, 3), 8u);
    // The tile is never larger than the batch: the minimum of 8 gives way to the 5 points there
    // are, even with a budget of 0.
    EXPECT_EQ(*fit_eager_direct_tile_points(5, 0, 10, 4, 2, 3), 5u);
    // A budget of exactly 64 points, to pin the boundary: 64 points fit in one tile, and a batch
    // of 65 still gets a tile of 64.
    const std::uint64_t fits64 = 288 * 64;
    EXPECT_EQ(*fit_eager_direct_tile_points(64, fits64, 10, 4, 2, 3), 64u);
    EXPECT_EQ(*fit_eager_direct_tile_points(65, fits64, 10, 4, 2, 3), 64u);
    expect_error(fit_eager_direct_tile_points(5, 0, 1u << 31, 0, 0, 0).error(), CorvestaErrorKind::InvalidArgument,
                 "eager direct workspace planes overflow");
}

TEST(EagerScheduleCopies, SharedZeroComponentIsReadOnly) {
    EagerInvocationSchedule schedule;
    schedule.stages.push_back({});
    // A copy is source, destination and width, so this one writes components 2 and 3. Plane 7
    // below is the imaginary plane of component 3, and writing there would destroy the zeros that
    // other readers share.
    schedule.stages[0].copies = {{0, 2, 2}};
    expect_error(check_eager_schedule_copies(schedule, true, 7).error(), CorvestaErrorKind::Integrity,
                 "eager direct copy destination range 2..4 overlaps read-only shared-zero component 3");
    schedule.stages[0].copies = {{0, 4, 2}};
    EXPECT_TRUE(check_eager_schedule_copies(schedule, true, 7));
    schedule.stages[0].copies = {{0, 4294967295u, 1}};
    expect_error(check_eager_schedule_copies(schedule, true, 7).error(), CorvestaErrorKind::InvalidArgument,
                 "eager direct copy destination range overflows");
    // The schedule still holds the copy whose range overflows. Without a shared zero there is
    // nothing to protect, and the destination ranges are not examined here.
    EXPECT_TRUE(check_eager_schedule_copies(schedule, false, 7));
}

TEST(EagerClosureFactor, Classification) {
    struct Case {
        double re, im;
        EagerClosureFactorKind kind;
        double a, b;
    };
    // The kinds with a unit factor leave a and b at zero, since the kind alone says what to do.
    // Zero itself satisfies both the purely real and the purely imaginary form; it must come out
    // as RealScale with a = 0.
    for (const Case c :
         {Case{1, 0, EagerClosureFactorKind::One, 0, 0}, Case{-1, 0, EagerClosureFactorKind::MinusOne, 0, 0},
          Case{0, 1, EagerClosureFactorKind::I, 0, 0}, Case{0, -1, EagerClosureFactorKind::MinusI, 0, 0},
          Case{2.5, 0, EagerClosureFactorKind::RealScale, 2.5, 0},
          Case{0, -3, EagerClosureFactorKind::ImaginaryScale, -3, 0}, Case{1, 1, EagerClosureFactorKind::Complex, 1, 1},
          Case{0, 0, EagerClosureFactorKind::RealScale, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.re << "+" << c.im << "i");
        const EagerDirectClosure k = classify_eager_closure_factor(c.re, c.im);
        EXPECT_EQ(k.factor_kind, c.kind);
        EXPECT_EQ(k.factor_a, c.a);
        EXPECT_EQ(k.factor_b, c.b);
    }
}

TEST(EagerBatchInputs, ShapeChecks) {
    // Per point the shape asks for 2 initial values, 4 momentum values and 3 amplitudes, plus 1
    // model parameter for the whole batch. Three points therefore need lengths 6, 12 and 9, and 3
    // reduced values.
    const EagerBatchShape shape{2, 4, 1, 3};
    const std::vector<Complex> one_parameter{{1.0, 0.0}};
    EXPECT_TRUE(check_eager_batch_inputs(shape, 3, 6, 12, one_parameter, 9, 3));
    expect_error(check_eager_batch_inputs(shape, 3, 5, 12, one_parameter, {}, {}).error(),
                 CorvestaErrorKind::InvalidArgument, "eager direct initial values has length 5, expected 6");
    // All lengths agree with zero points, so only the separate check on the point count can refuse
    // this call.
    expect_error(check_eager_batch_inputs(shape, 0, 0, 0, one_parameter, {}, {}).error(),
                 CorvestaErrorKind::InvalidArgument, "eager direct evaluation requires at least one point");
    // A parameter is refused when just one of its parts is not finite; here the real part is an
    // ordinary 1.
    const std::vector<Complex> infinite{{1.0, INFINITY}};
    expect_error(check_eager_batch_inputs(shape, 3, 6, 12, infinite, {}, {}).error(),
                 CorvestaErrorKind::InvalidArgument, "eager direct model parameters have an invalid shape or value");
    // The last two arguments are the lengths of optional outputs. An absent one is not checked, as
    // the calls above show, but one that is given must match exactly.
    expect_error(check_eager_batch_inputs(shape, 3, 6, 12, one_parameter, 8, {}).error(),
                 CorvestaErrorKind::InvalidArgument, "eager direct amplitudes have length 8, expected 9");
    expect_error(check_eager_batch_inputs(shape, 3, 6, 12, one_parameter, {}, 2).error(),
                 CorvestaErrorKind::InvalidArgument, "eager direct reduced output has the wrong length");
}

// One value slot of 2 components, one momentum slot of 1 component, one
// coupling and one model parameter, each with its own arena components.
struct FillArena {
    // These are boundaries between runs of semantic ids: 0 is the value slot, 1 the momentum, 2
    // and 3 the real and imaginary parts of the coupling, 4 the model parameter. The intervals
    // must use the same ids, and together they fill the 6 components of the workspace.
    EagerSemanticIdRanges ranges{{0, 1, 1, 2, 3, 4, 5}};
    std::vector<DirectArenaInterval> intervals{
        {0, 9, 0, 0, 2}, {0, 9, 1, 2, 1}, {0, 9, 2, 3, 1}, {0, 9, 3, 4, 1}, {0, 9, 4, 5, 1}};
    DirectArenaWorkspace workspace = *DirectArenaWorkspace::create(6, 1, 2);
};

TEST(EagerTileFill, InitialValuesAndMomenta) {
    FillArena arena;
    // A batch of 10 points, the tile holds points 8 and 9; the slot's range starts at component 4.
    std::vector<Complex> initial(6 * 10);
    // Each value equals its own index, with the negated index as imaginary part, so a wrong row or
    // point shows up directly in the number read back.
    for (std::size_t i = 0; i < initial.size(); ++i) initial[i] = Complex(double(i), -double(i));
    std::vector<double> momenta(1 * 10);
    for (std::size_t i = 0; i < momenta.size(); ++i) momenta[i] = 100.0 + double(i);
    const std::vector<std::uint32_t> loaded{0};
    const std::vector<EagerSlotRows> value_rows{{4, 2}};
    const std::vector<EagerSlotRows> momentum_rows{{0, 1}};
    double* im = arena.workspace.current_imaginary().as_mut_ptr();
    std::fill_n(im, 6 * 8, 7.0);  // stale values of an earlier tile
    // The arguments 10, 8 and 2 are the batch size, the first point of the tile and its number of
    // points. Input rows are spaced by the batch size, arena rows by the pitch of 8.
    ASSERT_TRUE(fill_eager_tile_inputs(arena.ranges, arena.intervals, arena.workspace, loaded, value_rows,
                                       momentum_rows, false, 10, 8, 2, initial, momenta));
    const double* re = arena.workspace.current_real().as_ptr();
    EXPECT_EQ(re[8], 58.0);  // component 1 of the slot: initial value 5 × 10 + 8
    EXPECT_EQ(re[9], 59.0);
    EXPECT_EQ(im[8], -58.0);
    EXPECT_EQ(re[2 * 8], 108.0);
    // Native packs keep no shared zero plane: the imaginary momentum row is zeroed.
    EXPECT_EQ(im[2 * 8], 0.0);
    EXPECT_EQ(im[2 * 8 + 1], 0.0);

    // The stale values are put back so that the next call shows whether it writes the row. With a
    // shared zero plane the imaginary momentum row is left alone, and the 7.0 survives.
    std::fill_n(im, 6 * 8, 7.0);
    ASSERT_TRUE(fill_eager_tile_inputs(arena.ranges, arena.intervals, arena.workspace, loaded, value_rows,
                                       momentum_rows, true, 10, 8, 2, initial, momenta));
    EXPECT_EQ(im[2 * 8], 7.0);
}

TEST(EagerTileFill, CouplingRowsAndFactorPlanes) {
    FillArena arena;
    double* im = arena.workspace.current_imaginary().as_mut_ptr();
    std::fill_n(im, 6 * 8, 7.0);
    // The first two fields are constant real and imaginary parts, the last two the parameters that
    // replace them. UINT32_MAX means none, so the real part stays 2.0, while the imaginary part
    // takes parameter 0 instead of 0.5.
    const std::vector<EagerCouplingRecord> couplings{{2.0, 0.5, UINT32_MAX, 0}};
    const std::vector<Complex> parameters{{4.0, 7.0}};
    const auto written =
        write_eager_coupling_rows(arena.ranges, arena.intervals, arena.workspace, couplings, parameters, false);
    ASSERT_TRUE(written) << written.error().message;
    // Three components are written, two for the coupling and one for the parameter, each with a
    // real and an imaginary row.
    EXPECT_EQ(*written, 6u);
    const double* re = arena.workspace.current_real().as_ptr();
    // The workspace was made for 2 points, yet the whole pitch of 8 is checked: these rows hold
    // the same value at every point and are filled to the end.
    for (int p = 0; p < 8; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(re[3 * 8 + p], 2.0);
        EXPECT_EQ(re[4 * 8 + p], 4.0);  // the imaginary part comes from the parameter's real part
        EXPECT_EQ(im[3 * 8 + p], 0.0);  // every coupling imaginary row is zeroed for native packs
        EXPECT_EQ(im[4 * 8 + p], 0.0);
        EXPECT_EQ(re[5 * 8 + p], 4.0);
        EXPECT_EQ(im[5 * 8 + p], 7.0);
    }

    auto catalog = *build_eager_direct_plane_catalog(1, 1);
    // The two factor pairs passed here fix how many factors the binding can hold; later writes
    // fill these entries in place.
    auto binding = *build_eager_direct_table_catalogs(1, 1, 1, catalog, false, 0, {}, {0.0, 0.0}, {0.0, 0.0});
    const std::vector<EagerCouplingRecord> scaled{{1.0, 0.5, UINT32_MAX, 3}};
    const std::vector<Complex> four{{0, 0}, {0, 0}, {0, 0}, {4.0, 7.0}};
    using enum OutputFactorSource;
    using enum EagerDirectFactorKind;
    // The first factor is (2 + 0.5i) times the imaginary part of coupling 0. That part comes from
    // the real part of parameter 3, which is 4, giving 8 + 2i. The constant is stored as it
    // stands.
    const std::vector<EagerDirectFactor> factors{{CouplingScaled, 0, 2.0, 0.5, CouplingImaginary},
                                                 {Constant, 0, 3.0, -1.0, None}};
    ASSERT_TRUE(write_eager_factor_planes(scaled, factors, binding, four));
    EXPECT_EQ(binding.factor_real, (std::vector<double>{8.0, 3.0}));
    EXPECT_EQ(binding.factor_imaginary, (std::vector<double>{2.0, -1.0}));
    const std::vector<EagerDirectFactor> dynamic_constant{{Constant, 0, 1.0, 0.0, CouplingReal}};
    expect_error(write_eager_factor_planes(scaled, dynamic_constant, binding, four).error(),
                 CorvestaErrorKind::Integrity, "constant eager direct factor has a dynamic source");
    const std::vector<EagerDirectFactor> lost{{CouplingScaled, 5, 1.0, 0.0, None}};
    expect_error(write_eager_factor_planes(scaled, lost, binding, four).error(), CorvestaErrorKind::Internal,
                 "eager direct factor lost its coupling");
    // The binding holds two factors, so a list of three must be refused rather than written past
    // the end or allowed to grow the planes.
    const std::vector<EagerDirectFactor> three(3);
    expect_error(write_eager_factor_planes(scaled, three, binding, four).error(), CorvestaErrorKind::Internal,
                 "eager direct selected factors exceed the persistent catalog");
}

TEST(EagerStages, CopiesAndClosures) {
    auto workspace = *DirectArenaWorkspace::create(10, 2, 5);
    double* re = workspace.current_real().as_mut_ptr();
    double* im = workspace.current_imaginary().as_mut_ptr();
    for (int i = 0; i < 64; ++i) {
        re[i] = i;
        im[i] = -i;
    }
    const std::vector<EagerComponentCopy> copies{{3, 7, 2}};
    copy_eager_current_components(copies, workspace, 5);
    // Width 2 from component 3 to 7, pitch 8, 5 points: 24..28 onto 56..60 and 32..36 onto 64..68.
    for (int p = 0; p < 5; ++p) {
        EXPECT_EQ(re[56 + p], 24.0 + p);
        EXPECT_EQ(im[56 + p], -(24.0 + p));
        EXPECT_EQ(re[64 + p], 32.0 + p);
    }
    // Entry 61 is in the destination row but past the 5 points copied, so it keeps its old value;
    // entry 29 is in the source row, which a copy must not change.
    EXPECT_EQ(re[61], 61.0);
    EXPECT_EQ(re[29], 29.0);

    // A closure of kind minus i, width 1, coefficient 2, left 1 + i and right 3: 6 − 6i.
    re[0] = 1.0;
    im[0] = 1.0;
    re[8] = 3.0;
    im[8] = 0.0;
    std::vector<Complex> scratch(8);
    // Classification settles only the factor; the coefficients, width, components, amplitude and
    // write mode have to be filled in by the caller.
    EagerDirectClosure first = classify_eager_closure_factor(0.0, -1.0);
    first.coefficients = {{2.0, 0.0}};
    first.coefficient_count = 1;
    first.width = 1;
    first.left_component = 0;
    first.right_component = 1;
    first.amplitude_id = 1;
    first.first_write = 1;
    // The same product without the factor −i is 6 + 6i. With first_write cleared it is added to
    // what the earlier closure stored, so the two must run in this order.
    EagerDirectClosure second = first;
    second.factor_kind = EagerClosureFactorKind::One;
    second.first_write = 0;
    EagerDirectClosure empty = classify_eager_closure_factor(1.0, 0.0);
    empty.amplitude_id = 0;
    empty.first_write = 1;
    // A leftover value that the closure without terms has to overwrite; if it were skipped for
    // having no terms, 9.0 would remain.
    workspace.amplitude_real().as_mut_ptr()[0] = 9.0;
    const std::vector<EagerDirectClosure> first_only{first};
    run_eager_direct_closures(first_only, workspace, scratch, 1);
    EXPECT_EQ(workspace.amplitude_real().as_ptr()[8], 6.0);
    EXPECT_EQ(workspace.amplitude_imaginary().as_ptr()[8], -6.0);
    const std::vector<EagerDirectClosure> more{second, empty};
    run_eager_direct_closures(more, workspace, scratch, 1);
    EXPECT_EQ(workspace.amplitude_real().as_ptr()[8], 12.0);  // 6 − 6i + (6 + 6i)
    EXPECT_EQ(workspace.amplitude_imaginary().as_ptr()[8], 0.0);
    EXPECT_EQ(workspace.amplitude_real().as_ptr()[0], 0.0);  // width 0, first write: zero
}

TEST(EagerReduction, GroupSumsAndEntries) {
    auto workspace = *DirectArenaWorkspace::create(1, 2, 2);
    double* are = workspace.amplitude_real().as_mut_ptr();
    double* aim = workspace.amplitude_imaginary().as_mut_ptr();
    are[0] = 1;
    aim[0] = 2;   // A0 = 1 + 2i
    are[8] = 3;
    aim[8] = -1;  // A1 = 3 − i
    std::vector<Complex> scratch(3 * 8);
    std::vector<double> values(2);
    const std::vector<EagerReductionGroup> singles{{{0}, 0}, {{1}, 1}};
    // An entry holds a weight and the left and right groups, and contributes Re(w · L · conj(R)).
    // With weight 1 and both groups A0 this is |1 + 2i|² = 5.
    const std::vector<EagerReductionEntry> square{{{1, 0}, 0, 0}};
    reduce_eager_amplitudes(singles, square, workspace, scratch, values, 1);
    EXPECT_EQ(values[0], 5.0);
    const std::vector<EagerReductionEntry> cross{{{2, 0}, 0, 1}};
    // The values buffer still holds 5 from the previous call. The expected 2 shows that a
    // reduction replaces the value and does not add to it.
    reduce_eager_amplitudes(singles, cross, workspace, scratch, values, 1);
    EXPECT_EQ(values[0], 2.0 * (1 * 3 + 2 * -1));  // 2·Re(A0·conj(A1))
    // One group sums both amplitudes to 4 + i before the product. Its squared modulus 17 is real,
    // so the weight i makes the term purely imaginary and the reduced value 0.
    const std::vector<EagerReductionGroup> both{{{0, 1}, 0}};
    const std::vector<EagerReductionEntry> imaginary{{{0, 1}, 0, 0}};
    reduce_eager_amplitudes(both, imaginary, workspace, scratch, values, 1);
    EXPECT_EQ(values[0], 0.0);

    // N = 10, F = 8, T = 2: amplitude 1 lands at 18 and 19.
    std::vector<Complex> out(2 * 10, Complex(-1, -1));
    // The target index is amplitude × N + F + point, with the batch size as row spacing instead of
    // the arena's pitch of 8. Entries outside the tile's points belong to other tiles.
    copy_eager_amplitudes_out(workspace, 2, 10, 8, 2, out);
    EXPECT_EQ(out[18], Complex(3, -1));
    EXPECT_EQ(out[8], Complex(1, 2));
    std::vector<Complex> selected(2 * 10, Complex(-1, -1));
    const std::vector<std::uint64_t> only_one{1};
    // A selected amplitude keeps the row of its own id and is not packed to the front: amplitude 1
    // still lands at 18, and the row of amplitude 0 keeps its −1 − i.
    copy_selected_eager_amplitudes_out(workspace, only_one, 10, 8, 2, selected);
    EXPECT_EQ(selected[18], Complex(3, -1));
    EXPECT_EQ(selected[8], Complex(-1, -1));
}

}  // namespace
}  // namespace corvesta::eager_runtime
