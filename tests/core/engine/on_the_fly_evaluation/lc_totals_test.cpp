/*
 * Exercises the total, resolved, profiled and chunked evaluation of LC query families on a lane
 * whose only kernel is a small one defined here. A helper puts a workspace into the lane's arena
 * and a matching record into its pending slot; an evaluation then runs the kernel, projects the
 * amplitudes through the query weights and, on success, moves the family to the retained list.
 * Expected values are recomputed with the same grouping of operations, so most comparisons are
 * exact to the bit. The lane refers to the kernel context and the reset counter by address, so
 * tests declare both before the lane and they outlive it.
 */
#include "core/engine/on_the_fly_evaluation/lc_totals.hpp"
#include "core/engine/on_the_fly_evaluation/request_chunks.hpp"
#include "core/engine/on_the_fly_evaluation/projection_kernels.hpp"

#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "core/recurrence/direct_runtime/executor_catalog.hpp"

// Every steady-clock reading of this executable passes here, so a test can
// count the readings of one call; the time itself comes from the kernel.
namespace {
// Relaxed increments are enough because the number is only compared before and after a call and
// orders no other memory.
std::atomic<long> clock_readings{0};
}  // namespace

// Defining the C library's function in the executable makes calls resolved by the dynamic linker
// land here. The raw system call fetches the time without going back through this symbol, which
// would recurse without end. Readings of any clock id are counted, not only those of the steady
// clock.
extern "C" int clock_gettime(clockid_t clock, struct timespec* time) noexcept {
    clock_readings.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(syscall(SYS_clock_gettime, clock, time));
}

namespace corvesta::on_the_fly_evaluation {

using on_the_fly_lane::LcFamilyRecord;
using on_the_fly_lane::OnTheFlyLaneState;
namespace {

namespace intr = direct_arena::intrinsics;
using Terms = std::vector<recurrence::MomentumTerm>;

// The test kernel adds, for each row destination d, (energy of leg d) ×
// (1 + i) × the first parameter into amplitude d at every point.
struct KernelContext {
    // Counts invocations, including those that fail, so tests can tell how often a family was
    // executed and make a chosen call fail.
    int calls = 0;
    bool fail = false;
    int fail_from_call = 0;  // nonzero: this call and every later one fail
};

// A nonzero return marks the failure, while its text travels separately through the recorded
// executor error. The refusal comes before any amplitude is written.
std::uint32_t energy_kernel(const void* context, const void* rows, std::uint32_t row_count, std::uint32_t points,
                            intr::DirectArenaView view) {
    // The handle carries a const pointer, but the contexts in these tests are non-const objects,
    // so casting the const away to count calls is well defined.
    auto* k = const_cast<KernelContext*>(static_cast<const KernelContext*>(context));
    ++k->calls;
    if (k->fail || (k->fail_from_call != 0 && k->calls >= k->fail_from_call)) {
        recurrence::direct_runtime::record_direct_executor_error(CorvestaError::evaluation("kernel refused its rows"));
        return 1;
    }
    for (std::uint32_t r = 0; r < row_count; ++r) {
        std::uint32_t d;
        // Rows arrive as raw bytes with one 32-bit destination each, so row r starts at byte 4 ×
        // r. Copying avoids any demand on the alignment of the buffer.
        std::memcpy(&d, static_cast<const std::uint8_t*>(rows) + 4 * r, 4);
        const std::complex<double> g{view.parameter_real[0], view.parameter_imag[0]};
        for (std::uint32_t j = 0; j < points; ++j) {
            // Momenta are stored as one plane per form and component, each momentum_pitch values
            // long. Energy is component 0, so with four components and a pitch of 4 the energies
            // of leg 1 start at 1 × 4 × 4 = 16. The index is widened to 64 bits before the
            // products.
            const std::complex<double> value =
                view.momentum[(std::uint64_t{d} * view.momentum_components) * view.momentum_pitch + j] *
                std::complex<double>(1.0, 1.0) * g;
            // The kernel adds and never assigns, so the amplitude planes must be cleared before
            // each run. Without that, a second evaluation on a retained workspace would include
            // the first one's amplitudes.
            view.amplitude_real[d * view.pitch + j] += value.real();
            view.amplitude_imag[d * view.pitch + j] += value.imag();
        }
    }
    return 0;
}

// Builds a workspace with two destinations and a single closure group that writes both. The number
// of currents does not affect the result and serves only to make a point larger in the chunk size
// cases.
on_the_fly::QueryFamilyWorkspace family_workspace(KernelContext& kernel, std::uint32_t capacity,
                                                  std::uint32_t currents = 1) {
    auto shape = std::make_shared<on_the_fly::QueryFamilyWorkspaceShape>();
    shape->external_slots = 2;
    // Each form is a single external slot with coefficient 1, so form d is simply the momentum of
    // leg d. The kernel relies on this when it uses the destination number to find an energy.
    shape->momentum_forms = {Terms{{0, 1}}, Terms{{1, 1}}};
    shape->components = 4;
    shape->exact_factors = {{*ExactRational::new_normalized(1, 1), *ExactRational::new_normalized(0, 1)}};
    shape->current_count = currents;
    shape->destination_count = 2;
    shape->parameter_count = 1;
    auto ws = on_the_fly::allocate_query_family_workspace(shape, capacity, false);
    EXPECT_TRUE(ws) << ws.error().message;
    on_the_fly::QueryFamilyExecutionGroup group;
    group.role = DirectExecutorRole::Closure;
    const std::uint32_t destinations[2] = {0, 1};
    // Two destinations of four bytes each, the packed layout that the kernel reads back.
    group.rows.resize(8);
    std::memcpy(group.rows.data(), destinations, 8);
    group.row_count = 2;
    ws->program.groups = {group};
    // The handle stores the address of the context and not a copy, so the caller's object has to
    // live as long as the workspace.
    ws->program.handles = {{true, DirectExecutorRole::Closure, &kernel, &energy_kernel}};
    return std::move(*ws);
}

// All weights go to helicity 0 and colour 0, one target per weight. A total adds them up, while an
// empty list gives a query without targets.
on_the_fly::LcQueryWithTargets query(std::vector<double> weights) {
    on_the_fly::LcQueryWithTargets q;
    for (double w : weights) q.targets.push_back({0, 0, w});
    return q;
}

// Observes the arena's reset hook, which runs when a family is dropped, and can make that hook
// fail.
struct Resets {
    int calls = 0;
    bool fail = false;
};

// A lane with one runtime parameter g (the real part of prepared parameter
// 0) and a pending family of three queries: query 0 (weights 0.5 + 0.25)
// reads destination 0, query 1 is structurally zero, query 2 (weight 2)
// reads destination 1.
std::unique_ptr<OnTheFlyLaneState> lane_with_family(KernelContext& kernel, Resets& resets, std::uint32_t capacity = 4) {
    auto lane = std::make_unique<OnTheFlyLaneState>();
    // The hook captures the counter by reference, so a test can still change whether it fails
    // after the lane has been built.
    lane->families = on_the_fly::QueryFamilyArena([&resets]() -> Status {
        ++resets.calls;
        if (resets.fail) return fail_internal("row tables in use");
        return {};
    });
    // The default of the parameter is zero, so a run that ignored the value passed in would yield
    // zero totals and not pass unnoticed.
    lane->prepared_parameter_defaults =
        std::make_shared<const std::vector<std::array<double, 2>>>(std::vector<std::array<double, 2>>{{0.0, 0.0}});
    lane->runtime_parameter_projection =
        std::make_shared<const std::vector<recurrence_lane::PreparedParameterProjection>>(
            std::vector<recurrence_lane::PreparedParameterProjection>{{0, 0, 0}});
    lane->seed.external_gather_permutation = {0, 1};
    lane->families.set_pending(family_workspace(kernel, capacity));
    LcFamilyRecord record;
    record.queries = {query({0.5, 0.25}), query({1.0}), query({2.0})};
    // One entry per query in the same order. The entry without a value marks the structurally zero
    // query, whose weight of 1 must never reach a total.
    record.projection = {0, std::nullopt, 1};
    record.has_executable_family = true;
    record.point_capacity = capacity;
    lane->lc.pending = std::move(record);
    lane->pending_bindings.emplace();  // the family's authenticated executors, none needed here
    return lane;
}

// Point-major momenta: leg w of point p has energy (p + 1) × (w + 2).
std::vector<double> momenta(std::uint32_t points) {
    // Only the energy is nonzero. For point 1 and leg 1 the index is (1 × 2 + 1) × 4 = 12 and the
    // value 2 × 3 = 6, so each point and leg can be told apart in the result.
    std::vector<double> v(points * 2 * 4, 0.0);
    for (std::uint32_t p = 0; p < points; ++p)
        for (std::uint32_t w = 0; w < 2; ++w) v[(p * 2 + w) * 4] = (p + 1.0) * (w + 2.0);
    return v;
}

// The total written out: A_d = E_d (1 + i) g, |A|² = fma(re, re, im × im).
double expected_total(std::uint32_t p, double g, double normalization) {
    double total = 0.0;
    // Weights are summed first and scaled afterwards, starting from -0.0, which leaves any addend
    // unchanged, its sign of zero included. With a normalization of 2.5 the first is 0.75 × 2.5 =
    // 1.875 and the second 5.
    const double weights[2] = {(-0.0 + 0.5 + 0.25) * normalization, (-0.0 + 2.0) * normalization};
    for (std::uint32_t d = 0; d < 2; ++d) {
        const std::complex<double> a =
            (p + 1.0) * (d + 2.0) * std::complex<double>(1.0, 1.0) * std::complex<double>(g, 0.0);
        // The fused form rounds the square once, as the projection does. For g = 1 and point 0,
        // destination 0 has the amplitude 2 + 2i, so its square is 8.
        total = total + std::fma(a.real(), a.real(), a.imag() * a.imag()) * weights[d];
    }
    return total;
}

// Follows one family through three calls: the first runs it and retains it, the second reuses it
// with fewer points, and the third enlarges it while changing both the parameter and the
// normalization.
TEST(OnTheFlyLcTotals, FamilyRunsOnceAndIsRetained) {
    KernelContext kernel;
    Resets resets;
    auto lane = lane_with_family(kernel, resets);
    const std::vector<double> g{0.3};
    // The filler value would show up in the result if the evaluation added to the output instead
    // of replacing it.
    std::vector<double> totals(3, 99.0);
    ASSERT_TRUE(evaluate_on_the_fly_lc_total(*lane, momenta(3), 3, g, 2.5, totals));
    for (std::uint32_t p = 0; p < 3; ++p) EXPECT_EQ(totals[p], expected_total(p, 0.3, 2.5)) << p;
    EXPECT_FALSE(lane->lc.pending);
    ASSERT_EQ(lane->lc.retained.size(), 1u);
    EXPECT_EQ(lane->lc.selected, std::optional<std::size_t>{0});
    EXPECT_EQ(lane->lc.retained[0].arena_handle, (std::optional<std::pair<std::uint64_t, std::uint64_t>>{{1, 0}}));
    // Remembered so that the next call, which passes the same parameter value, can be shown not to
    // have raised it.
    const std::uint64_t version = lane->families.parameter_version();

    // Again with fewer points: nothing is built or committed, the
    // parameters are not projected again, and the totals use only this
    // call's amplitudes.
    std::vector<double> two(2);
    ASSERT_TRUE(evaluate_on_the_fly_lc_total(*lane, momenta(2), 2, g, 2.5, two));
    EXPECT_EQ(two[1], expected_total(1, 0.3, 2.5));
    EXPECT_EQ(lane->families.generation(), 1u);
    EXPECT_EQ(lane->families.parameter_version(), version);
    // One kernel call for each evaluation so far, so reusing the family still executes it and no
    // earlier amplitudes are served again.
    EXPECT_EQ(kernel.calls, 2);

    // More points than the capacity grow the retained workspace.
    std::vector<double> nine(9);
    // Nine points exceed the initial capacity of 4. The record and the workspace each hold a
    // capacity of their own, and both have to move to 9 together.
    ASSERT_TRUE(evaluate_on_the_fly_lc_total(*lane, momenta(9), 9, std::vector<double>{-0.5}, 1.0, nine));
    EXPECT_EQ(nine[8], expected_total(8, -0.5, 1.0));
    EXPECT_EQ(lane->lc.retained[0].point_capacity, 9u);
    EXPECT_EQ(lane->families.retained()[0].point_capacity(), 9u);
}

TEST(OnTheFlyLcTotals, OnlyAProfiledRunReadsTheClock) {
    KernelContext kernel;
    Resets resets;
    auto lane = lane_with_family(kernel, resets);
    const std::vector<double> g{0.3};
    std::vector<double> totals(3);
    // The first call commits the pending family; the plain calls after it,
    // retained and grown, read no clock.
    ASSERT_TRUE(evaluate_on_the_fly_lc_total(*lane, momenta(3), 3, g, 2.5, totals));
    // Three points fit the capacity of 4, and nine force the retained workspace to grow, so both
    // plain paths are measured.
    for (const std::uint32_t points : {3u, 9u}) {
        SCOPED_TRACE(points);
        std::vector<double> out(points);
        const long before = clock_readings.load();
        ASSERT_TRUE(evaluate_on_the_fly_lc_total(*lane, momenta(points), points, g, 2.5, out));
        EXPECT_EQ(clock_readings.load(), before);
        EXPECT_EQ(out[points - 1], expected_total(points - 1, 0.3, 2.5));
    }
    const long before = clock_readings.load();
    ASSERT_TRUE(profile_on_the_fly_lc_total(*lane, momenta(3), 3, g, 2.5, totals));
    // Without this check the two equalities above would also hold if the replaced clock function
    // were never reached.
    EXPECT_GT(clock_readings.load(), before);
}

// Refusals must come before the family is touched, which is why it has to be pending still after
// each of them. The accepted case stands last because it consumes the pending family that the
// others look for.
TEST(OnTheFlyLcTotals, ShapeAndNormalizationAreCheckedBeforeAnything) {
    KernelContext kernel;
    Resets resets;
    auto lane = lane_with_family(kernel, resets);
    struct Case {
        std::size_t totals;
        double normalization;
        bool accepted;
    };
    // The smallest sign of a negative value is enough for refusal, as with -1e-300, while -0.0
    // compares equal to zero and passes.
    for (const Case c :
         {Case{2, 1.0, false}, Case{3, std::nan(""), false}, Case{3, std::numeric_limits<double>::infinity(), false},
          Case{3, -1e-300, false}, Case{3, -0.0, true}}) {
        SCOPED_TRACE(testing::Message() << c.totals << " " << c.normalization);
        std::vector<double> totals(c.totals);
        auto r = evaluate_on_the_fly_lc_total(*lane, momenta(3), 3, std::vector<double>{1.0}, c.normalization, totals);
        EXPECT_EQ(r.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(r.error().message, "on-the-fly total output shape or normalization is invalid");
            EXPECT_TRUE(lane->lc.pending);
        }
    }
}

// A failed execution of a pending family discards it and reports the
// failure itself, also when resetting the row tables built on its
// workspace fails as it is dropped.
TEST(OnTheFlyLcTotals, FailedPendingFamilyIsDiscardedWithItsOwnError) {
    KernelContext kernel;
    // Kernel and reset hook both fail here. The first failure is the one the caller needs, so the
    // error of the cleanup must not replace it.
    kernel.fail = true;
    Resets resets;
    resets.fail = true;
    auto lane = lane_with_family(kernel, resets);
    std::vector<double> totals(3);
    auto failed = evaluate_on_the_fly_lc_total(*lane, momenta(3), 3, std::vector<double>{1.0}, 1.0, totals);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, CorvestaErrorKind::Evaluation);
    EXPECT_NE(failed.error().message.find("kernel refused its rows"), std::string::npos) << failed.error().message;
    // The hook was reached exactly once, so the drop did try to reset the row tables even though
    // its failure is not reported.
    EXPECT_EQ(resets.calls, 1);
    EXPECT_FALSE(lane->lc.pending);
    EXPECT_FALSE(lane->families.has_pending());
    // With the family gone there is nothing to run, so the same request now asks for preparation
    // instead of repeating the kernel's error.
    auto unprepared = evaluate_on_the_fly_lc_total(*lane, momenta(3), 3, std::vector<double>{1.0}, 1.0, totals);
    ASSERT_FALSE(unprepared);
    EXPECT_EQ(unprepared.error().message, "on-the-fly evaluation requires prepared LC queries");

    KernelContext fine;
    // The hook still fails for this second lane. A request for zero points also discards the
    // pending family, unlike a refused output shape or normalization, which keeps it.
    auto zero_points = lane_with_family(fine, resets);
    std::vector<double> none;
    auto empty = evaluate_on_the_fly_lc_total(*zero_points, {}, 0, std::vector<double>{1.0}, 1.0, none);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "on-the-fly evaluation requires at least one point");
    EXPECT_FALSE(zero_points->lc.pending);
}

// Growing the family that runs next: zero points are refused with nothing
// changed, and a pending family too large to grow leaves the lane with the
// resize's own error.
TEST(OnTheFlyLcTotals, GrowingRefusesZeroPointsAndDropsAFamilyThatCannotGrow) {
    KernelContext kernel;
    Resets resets;
    auto lane = lane_with_family(kernel, resets);
    // Growing directly to zero points changes nothing, in contrast to evaluating zero points,
    // which drops the family.
    const Status zero = grow_lc_family_for_points(*lane, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(zero.error().message, "on-the-fly LC preparation requires a nonzero point capacity");
    ASSERT_TRUE(lane->lc.pending);
    EXPECT_TRUE(lane->families.has_pending());
    // From a capacity of 4 to 6. The family stays pending and its record takes the new number.
    EXPECT_TRUE(grow_lc_family_for_points(*lane, 6));
    EXPECT_EQ(lane->lc.pending->point_capacity, 6u);
    // The largest 32-bit count cannot be padded and strided within 32 bits, so the resize fails
    // before a workspace of that size exists.
    const Status huge = grow_lc_family_for_points(*lane, std::numeric_limits<std::uint32_t>::max());
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().message.find("point stride exceeds u32"), std::string::npos) << huge.error().message;
    // Record, workspace and executor bindings describe the same family and have to disappear
    // together. One left behind would describe a family that no longer exists.
    EXPECT_FALSE(lane->lc.pending);
    EXPECT_FALSE(lane->families.has_pending());
    EXPECT_FALSE(lane->pending_bindings);
}

// When every query is structurally zero there is no workspace to run, yet the call succeeds,
// writes zeros and still retains the record.
TEST(OnTheFlyLcTotals, AllZeroFamilyYieldsZerosWithoutExecuting) {
    KernelContext kernel;
    Resets resets;
    auto lane = lane_with_family(kernel, resets);
    lane->families.set_pending(family_workspace(kernel, 4));
    (void)lane->families.drop_pending();
    // Record and arena are brought into agreement by hand: no destination for any query, and no
    // executable family.
    lane->lc.pending->projection = {std::nullopt, std::nullopt, std::nullopt};
    lane->lc.pending->has_executable_family = false;
    std::vector<double> totals(3, 7.0);
    ASSERT_TRUE(evaluate_on_the_fly_lc_total(*lane, momenta(3), 3, std::vector<double>{1.0}, 1.0, totals));
    // The output started at 7, so the zeros were written and not merely left in place.
    EXPECT_EQ(totals, std::vector<double>(3, 0.0));
    EXPECT_EQ(kernel.calls, 0);
    // An empty scratch buffer shows that the momenta were not even gathered, as nothing would read
    // them.
    EXPECT_TRUE(lane->lc.momentum_workspace.empty());
    EXPECT_EQ(lane->families.generation(), 1u);
    // The retained record has no handle, which is how later calls can tell that no arena family
    // belongs to it.
    EXPECT_FALSE(lane->lc.retained[0].arena_handle);
}

// Calls the projection directly with hand-made amplitudes to reach its limits on destinations,
// which a well-formed family does not touch.
TEST(OnTheFlyLcTotals, ProjectionChecksEveryDestination) {
    const std::vector<on_the_fly::LcQueryWithTargets> queries{query({1.0}), query({})};
    // Two destinations of two points each: destination d fills the entries from 2 × d up to 2 × d
    // + 2. The squares for destination 1 are 1 and 8.
    const std::vector<std::complex<double>> amplitudes{{1.0, 2.0}, {3.0, 0.0}, {0.0, -1.0}, {2.0, 2.0}};
    std::vector<double> out{5.0, 6.0};
    // Destination 1 of two points ends exactly at the buffer's end; an
    // empty weight list adds −0.0 × scale and changes nothing.
    const std::vector<std::optional<std::uint64_t>> fits{1, 0};
    // The projection adds to what the output already holds: 5 + 1 × 3 = 8 and 6 + 8 × 3 = 30.
    ASSERT_TRUE(project_on_the_fly_amplitudes(queries, fits, amplitudes, 3.0, 2, out));
    EXPECT_EQ(out[0], 5.0 + 1.0 * 3.0);
    EXPECT_EQ(out[1], 6.0 + 8.0 * 3.0);
    // Destination 2 would start at entry 4, just past the end of the buffer.
    const std::vector<std::optional<std::uint64_t>> beyond{2, std::nullopt};
    auto absent = project_on_the_fly_amplitudes(queries, beyond, amplitudes, 1.0, 2, out);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message, "on-the-fly amplitude destination is absent");
    auto count =
        project_on_the_fly_amplitudes(queries, std::vector<std::optional<std::uint64_t>>{0}, amplitudes, 1.0, 2, out);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().message, "on-the-fly amplitude projection has the wrong request count");
    // The offset is the destination times two points, which does not fit 64 bits here. The product
    // has to be checked before it is compared with the buffer size, or a wrapped value could
    // appear to lie inside.
    const std::vector<std::optional<std::uint64_t>> huge{UINT64_MAX, std::nullopt};
    auto offset = project_on_the_fly_amplitudes(queries, huge, amplitudes, 1.0, 2, out);
    ASSERT_FALSE(offset);
    EXPECT_EQ(offset.error().message, "on-the-fly amplitude destination offset exceeds usize");
}

// Every variant the host runs rounds |A|² once: three amplitudes whose
// exactly rounded re² + im² (Python's fractions) differs from the two-step
// sum, in the vector body and the scalar tail, strided and not; and on mixed
// values every variant writes the baseline's bits.
TEST(OnTheFlyLcTotals, ProjectionKernelsRoundTheSquareOnce) {
    // The last member is the correctly rounded sum of both squares, given in hexadecimal so that
    // no decimal conversion can alter its last bit.
    struct Case {
        double re, im, fused;
    };
    const Case cases[] = {{-0x1.0c5300342457cp+0, 0x1.6a5368858d8d0p-3, 0x1.21412351687dcp+0},
                          {0x1.34216dc9d82d0p+0, -0x1.c5aa1024c49c0p-3, 0x1.7f7041c39b923p+0},
                          {0x1.b5e5b2a7cf94cp-1, -0x1.27ceda2efaa56p+0, 0x1.0888713f528f7p+1}};
    // The active kernels are added only if they differ from the baseline, so a host without a
    // special variant does not check the same one twice.
    std::vector<const ProjectionKernels*> variants{baseline_projection_kernels()};
    if (&active_projection_kernels() != variants[0]) variants.push_back(&active_projection_kernels());
    for (const ProjectionKernels* k : variants) {
        // With seven values and four lanes, position 1 falls in the vector body and position 5 in
        // the scalar tail.
        for (const std::size_t at : {std::size_t{1}, std::size_t{5}}) {
            for (const std::size_t stride : {std::size_t{1}, std::size_t{3}}) {
                for (const Case& c : cases) {
                    std::vector<std::complex<double>> a(7, {0.5, -0.25});
                    a[at] = {c.re, c.im};
                    std::vector<double> out(7 * stride, 0.0);
                    // A scale of 1 and a zeroed output leave the square itself in the result, with
                    // no further rounding to hide a difference in the last bit.
                    k->add_squares(a.data(), a.size(), 1.0, out.data(), stride);
                    EXPECT_EQ(out[at * stride], c.fused) << k->name << " at " << at << " stride " << stride;
                    // Confirms that the chosen amplitudes do tell the two roundings apart. If the
                    // plain sum gave the same bits, the equality above would prove nothing.
                    EXPECT_NE(out[at * stride], c.re * c.re + c.im * c.im);
                    if (stride > 1) {
                        EXPECT_EQ(out[1], 0.0) << k->name;  // between two strided values
                    }
                }
            }
        }
    }
    std::vector<std::complex<double>> mixed;
    for (int i = 0; i < 11; ++i)
        mixed.emplace_back(std::ldexp(1.0 + i / 7.0, i - 5) * (i % 2 ? -1 : 1), std::ldexp(1.0 / (i + 3), 2 - i));
    // The square of this subnormal underflows to zero. Together with the infinity below it covers
    // values on which a vector and a scalar path could easily part ways.
    mixed[4] = {-0.0, 0x1p-1070};
    mixed[9] = {std::numeric_limits<double>::infinity(), 1.0};
    // An empty input, a tail alone, one full group of four lanes, and two groups followed by a
    // tail of three.
    for (const std::size_t count : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{11}}) {
        std::vector<double> want(count, -0.0);
        variants[0]->add_squares(mixed.data(), count, 0.3, want.data(), 1);
        for (const ProjectionKernels* k : variants) {
            std::vector<double> got(count, -0.0);
            k->add_squares(mixed.data(), count, 0.3, got.data(), 1);
            // Comparing bytes also tells -0.0 from 0.0 and accepts equal NaN patterns, which a
            // comparison of doubles would not do.
            EXPECT_EQ(0, std::memcmp(got.data(), want.data(), count * sizeof(double))) << k->name << " " << count;
        }
    }
}

// Takes full targets, each a helicity, a colour and a weight, for the resolved tests where
// contributions must land in different cells.
on_the_fly::LcQueryWithTargets targeted(std::vector<on_the_fly::ReductionTarget> targets) {
    on_the_fly::LcQueryWithTargets q;
    q.targets = std::move(targets);
    return q;
}

// The square of one destination's amplitude without any weight, so a resolved test can apply the
// weight of each target separately.
double squared(std::uint32_t p, std::uint32_t d, double g) {
    const std::complex<double> a =
        (p + 1.0) * (d + 2.0) * std::complex<double>(1.0, 1.0) * std::complex<double>(g, 0.0);
    return std::fma(a.real(), a.real(), a.imag() * a.imag());
}

// Two queries share one cell while another query spreads over two, so contributions must be added
// by target and not by query. The structurally zero query names a cell of its own, which must stay
// zero despite its weight of 9.
TEST(OnTheFlyLcTotals, ResolvedValuesLandOnTheirTargets) {
    KernelContext kernel;
    Resets resets;
    auto lane = lane_with_family(kernel, resets);
    // H = 2, C = 2: query 0 names (0, 1) and (1, 0); query 2 names (0, 1) again.
    lane->lc.pending->queries = {targeted({{0, 1, 0.5}, {1, 0, 0.25}}), targeted({{1, 1, 9.0}}),
                                 targeted({{0, 1, 2.0}})};
    const std::uint32_t points = 3;
    // Four cells for each point, helicity first and then colour, so the cell (h, c) of point j
    // lies at j × 4 + h × 2 + c. The filler shows that cells without a contribution are cleared
    // too.
    std::vector<double> values(points * 4, 42.0);
    auto resolved =
        evaluate_on_the_fly_lc_resolved(*lane, momenta(points), points, std::vector<double>{0.7}, 1.5, 2, 2, values);
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(resolved->words, (LcExecutionWords{0, 0, 0, 0, 0, 0, 1, 2, 0}));
    for (std::uint32_t j = 0; j < points; ++j) {
        const double* v = values.data() + j * 4;
        EXPECT_EQ(v[0 * 2 + 0], 0.0);
        // Each weight is multiplied by the normalization before it meets the square, 0.5 × 1.5 =
        // 0.75 and 2 × 1.5 = 3, and the queries are added in order. Another grouping could change
        // the last bit.
        EXPECT_EQ(v[0 * 2 + 1], (0.0 + squared(j, 0, 0.7) * (0.5 * 1.5)) + squared(j, 1, 0.7) * (2.0 * 1.5));
        EXPECT_EQ(v[1 * 2 + 0], squared(j, 0, 0.7) * (0.25 * 1.5));
        EXPECT_EQ(v[1 * 2 + 1], 0.0);  // the structurally zero query adds nothing
    }
    auto again =
        evaluate_on_the_fly_lc_resolved(*lane, momenta(points), points, std::vector<double>{0.7}, 1.5, 2, 2, values);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->words[8], 1u);  // the retained workspace ran
}

TEST(OnTheFlyLcTotals, ResolvedRequestsAreCheckedBeforeAnythingRuns) {
    KernelContext kernel;
    Resets resets;
    auto lane = lane_with_family(kernel, resets);
    // Colour 2 lies outside an axis of two but inside one of three. The first case therefore fails
    // on the target, and those with three colours get past it to the fault they are meant to show.
    lane->lc.pending->queries[2] = targeted({{0, 2, 1.0}});
    struct Case {
        std::size_t h, c, values;
        double normalization;
        CorvestaErrorKind kind;
        std::string message;
    };
    // Sizes follow from three points: 3 × 2 × 2 = 12 and 3 × 2 × 3 = 18, so 17 is one short. The
    // last case needs an overflow check on the product of the axes before any size is compared.
    for (const Case& c :
         {Case{2, 2, 12, 1.0, CorvestaErrorKind::Integrity,
               "on-the-fly resolved target is outside the selected public axes"},
          Case{0, 2, 0, 1.0, CorvestaErrorKind::InvalidArgument, "resolved LC output shape is empty"},
          Case{2, 3, 17, 1.0, CorvestaErrorKind::InvalidArgument, "on-the-fly resolved output has the wrong size"},
          Case{2, 3, 18, -1.0, CorvestaErrorKind::InvalidArgument, "on-the-fly resolved normalization is invalid"},
          Case{SIZE_MAX, 2, 0, 1.0, CorvestaErrorKind::InvalidArgument, "resolved LC output shape overflows"}}) {
        SCOPED_TRACE(c.message);
        std::vector<double> values(c.values);
        auto refused = evaluate_on_the_fly_lc_resolved(*lane, momenta(3), 3, std::vector<double>{1.0}, c.normalization,
                                                       c.h, c.c, values);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(refused.error().message, c.message);
    }
    // No refusal ran the kernel or used up the pending family, so a corrected request could still
    // be served by it.
    EXPECT_EQ(kernel.calls, 0);
    EXPECT_TRUE(lane->lc.pending);
}

// One helicity and one colour: the resolved value is the total (each query
// has a single weight here, so both round alike); the profiled total agrees.
TEST(OnTheFlyLcTotals, SingleTargetResolvedEqualsTheTotal) {
    KernelContext kernel;
    Resets resets;
    auto lane = lane_with_family(kernel, resets);
    lane->lc.pending->queries = {targeted({{0, 0, 0.5}}), targeted({{0, 0, 1.0}}), targeted({{0, 0, 2.0}})};
    std::vector<double> resolved(4);
    // This first call promotes the family, and the total and the profile after it run on the same
    // retained workspace. That is why the last execution word of the profile is 1.
    ASSERT_TRUE(evaluate_on_the_fly_lc_resolved(*lane, momenta(4), 4, std::vector<double>{0.2}, 3.0, 1, 1, resolved));
    std::vector<double> totals(4);
    ASSERT_TRUE(evaluate_on_the_fly_lc_total(*lane, momenta(4), 4, std::vector<double>{0.2}, 3.0, totals));
    EXPECT_EQ(resolved, totals);
    std::vector<double> profiled(4);
    auto profile = profile_on_the_fly_lc_total(*lane, momenta(4), 4, std::vector<double>{0.2}, 3.0, profiled);
    ASSERT_TRUE(profile) << profile.error().message;
    EXPECT_EQ(profiled, totals);
    EXPECT_EQ(profile->words, (LcExecutionWords{0, 0, 0, 0, 0, 0, 1, 2, 1}));
}

// A request is cut into chunks of the artifact's tile, shrunk to keep a
// chunk's current and amplitude planes (16 bytes per row and point) within
// 4 MiB of cache: 2 × (currents + 2) rows, at least 8 points.
TEST(OnTheFlyLcChunks, ChunkFollowsTheTileAndTheCache) {
    // The currents and two destinations cost 16 bytes each per point. With 6000 currents that is
    // 6002 × 16 = 96,032 bytes; 4,194,304 / 96,032 allows 43 points, which is rounded down to 32.
    struct Case {
        const char* name;
        std::uint32_t tile, currents;
        bool family;
        std::uint32_t chunk;
    };
    // The floor of 8 does not raise a smaller tile, so a tile of 5 stays 5. Without a family there
    // are no planes to fit in the cache, and the chunk is 4096 whatever the tile says.
    for (const Case& c : {
             Case{"the artifact's tile", 64, 1, true, 64},
             Case{"a tile below 8", 5, 1, true, 5},
             Case{"no tile: the cache alone (48 bytes a point)", 0, 1, true, 65536},
             Case{"96,032 bytes a point: 43 fit, a power of two", 64, 6000, true, 32},
             Case{"320,032 bytes a point: 13 fit, and below 16 a chunk is 8", 64, 20000, true, 8},
             Case{"no executable family", 64, 1, false, 4096},
         }) {
        SCOPED_TRACE(c.name);
        KernelContext kernel;
        Resets resets;
        auto lane = lane_with_family(kernel, resets);
        lane->point_tile_size = c.tile;
        (void)lane->families.drop_pending();
        // The default workspace was dropped first, so the chunk is computed from the one with the
        // requested number of currents, or from an arena with no family at all.
        if (c.family) lane->families.set_pending(family_workspace(kernel, 4, c.currents));
        const Result<std::uint32_t> chunk = on_the_fly_chunk_points(*lane);
        ASSERT_TRUE(chunk) << chunk.error().message;
        EXPECT_EQ(*chunk, c.chunk);
    }
}

// 1001 points in chunks of 8: every total is the one of the point alone,
// the family ran once per chunk, and what the lane keeps afterwards (the
// family's workspace and its amplitude and momentum scratch) holds one
// chunk, not the request.
TEST(OnTheFlyLcChunks, LargeRequestKeepsOneChunk) {
    // The first chunk promotes the family and the later ones reuse it. Since the kernel adds to
    // its planes, correct totals also show that nothing leaks from one chunk into the next.
    KernelContext kernel;
    Resets resets;
    auto lane = lane_with_family(kernel, resets);
    lane->point_tile_size = 8;
    constexpr std::uint32_t kPoints = 1001;
    const std::vector<double> p = momenta(kPoints);
    const Result<engine::MomentumBatch> batch = engine::MomentumBatch::flat(p, kPoints, 2, std::nullopt);
    ASSERT_TRUE(batch);
    std::vector<double> totals(kPoints, 99.0);
    const Status done = evaluate_on_the_fly_lc_chunked_total(*lane, *batch, 2, std::vector<double>{0.3}, 2.5, totals);
    ASSERT_TRUE(done) << done.error().message;
    for (std::uint32_t j = 0; j < kPoints; ++j) ASSERT_EQ(totals[j], expected_total(j, 0.3, 2.5)) << j;
    // 1001 = 125 × 8 + 1, so 125 full chunks are followed by one with a single point.
    EXPECT_EQ(kernel.calls, 126);
    ASSERT_EQ(lane->lc.retained.size(), 1u);
    // The capacity rose from 4 to the chunk of 8 and stayed there, unaffected by the short last
    // chunk.
    EXPECT_EQ(lane->lc.retained[0].point_capacity, 8u);
    ASSERT_EQ(lane->families.retained().size(), 1u);
    EXPECT_EQ(lane->families.retained()[0].point_capacity(), 8u);
    // Two destinations of eight points for the amplitudes, and two legs of four components and
    // eight points for either momentum buffer.
    EXPECT_EQ(lane->lc.amplitude_workspace.size(), 2u * 8);
    EXPECT_EQ(lane->lc.momentum_workspace.size(), 2u * 4 * 8);
    EXPECT_EQ(lane->lc.point_major_momenta.size(), 2u * 4 * 8);
}

// The first chunk promotes the family; a later chunk that fails must leave
// the selection that names it retained with it, or the next request of that
// selection would run another family.
TEST(OnTheFlyLcChunks, FailingLaterChunkKeepsTheSelectionWithItsFamily) {
    KernelContext kernel;
    // Twenty points are cut into 8, 8 and 4. The first chunk succeeds and promotes the family, and
    // the second one fails.
    kernel.fail_from_call = 2;
    Resets resets;
    auto lane = lane_with_family(kernel, resets);
    lane->point_tile_size = 8;
    lane->selections.retained.reserve(1);
    // The count serves as a mark by which this selection can be recognised once it has moved to
    // the retained list.
    lane->selections.pending.emplace().query_count = 3;
    const std::vector<double> p = momenta(20);
    const Result<engine::MomentumBatch> batch = engine::MomentumBatch::flat(p, 20, 2, std::nullopt);
    ASSERT_TRUE(batch);
    std::vector<double> totals(20);
    const Status failed = evaluate_on_the_fly_lc_chunked_total(*lane, *batch, 2, std::vector<double>{1.0}, 1.0, totals);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("kernel refused its rows"), std::string::npos) << failed.error().message;
    // A family that has already been promoted is not discarded by a later failure, unlike one that
    // fails while it is still pending.
    EXPECT_FALSE(lane->lc.pending);
    ASSERT_EQ(lane->lc.retained.size(), 1u);
    EXPECT_FALSE(lane->selections.pending);
    // Selection and family both sit at position 0 of their retained lists, and the last selection
    // points there, so the next request with it finds the family it was prepared for.
    ASSERT_EQ(lane->selections.retained.size(), 1u);
    EXPECT_EQ(lane->selections.retained[0].query_count, 3u);
    EXPECT_EQ(lane->selections.last, std::optional<std::size_t>{0});
}

}  // namespace
}  // namespace corvesta::on_the_fly_evaluation
