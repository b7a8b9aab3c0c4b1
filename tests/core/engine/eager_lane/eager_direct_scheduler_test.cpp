// The eager Direct-Arena backend end to end on a small executable plan run
// through a compiled native kernel: value v0 (an external input) feeds the
// kernel (2·v0) into current 0, a copy stores it in value v1, and a direct
// closure squares v1 into amplitude 0.  The expected total of a point is
// |(2x)²|² for input x, independent of tiling.
#include <cmath>
#include <functional>
#include <complex>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/eager_lane/eager_direct_scheduler.hpp"
#include "core/engine/eager_lane/eager_lane_state.hpp"
#include "tests/core/engine/eager_lane/native_fixture.hpp"

namespace corvesta::eager_lane {
namespace {

using namespace eager_lane_test;
using eager_plan::EagerExecutablePlan;

// `groups` coherent groups 0 .. groups − 1, all reducing amplitude 0; the
// vertex invocation is selected by any of them.
EagerExecutablePlan small_plan(std::uint32_t groups = 1) {
    // Slot ranges are a start and a width. The two values occupy components 0 and 1, and the
    // single momentum slot occupies four components.
    EagerExecutablePlan p;
    p.value_slots = {{0, 1}, {1, 1}};
    p.value_component_count = 2;
    p.momentum_slots = {{0, 4}};
    p.momentum_component_count = 4;
    p.current_slots = {{0, 1}};
    p.current_component_count = 1;
    // A constant coupling of 1: both parameter ids are missing, so no parameter change can affect
    // it.
    p.couplings = {{Complex(1.0, 0.0), eager_plan::kMissingId, eager_plan::kMissingId}};
    eager_plan::ExecutableStage stage;
    eager_plan::ExecutableInvocation inv;
    inv.selector = 0;
    inv.kernel_id = kKernelId;
    // The attachment range is half open, so this invocation owns attachment 0 only. A second
    // invocation would start at 1.
    inv.attachment_count = 1;
    inv.attachment_end = 1;
    inv.left_value = {0, 1};
    stage.invocations = {inv};
    eager_plan::ExecutableAttachment att;
    att.factor = Complex(1.0, 0.0);
    att.workspace = {0, 1};
    att.first_write = true;
    stage.attachments = {att};
    // The copy takes workspace component 0 into value component 1. It carries no selector, so it
    // does not depend on a particular selector domain.
    stage.unpropagated_finalizations = {{std::nullopt, {0, 1}, {1, 1}}};
    stage.workspace_width = 1;
    stage.stage_index = 1;
    p.stages = {stage};
    eager_plan::DirectClosure closure;
    closure.coefficients = {Complex(1.0, 0.0)};
    closure.factor = Complex(1.0, 0.0);
    // Both sides name slot 1, which is what makes the closure a square.
    closure.left_value_slot = 1;
    closure.right_value_slot = 1;
    closure.left_value = {1, 1};
    closure.right_value = {1, 1};
    closure.first_write = true;
    p.direct_closures = {closure};
    std::vector<std::uint32_t> ids;
    // Every group reduces the same amplitude, so the total over all groups is the group count
    // times the squared magnitude of that amplitude.
    for (std::uint32_t g = 0; g < groups; ++g) {
        p.reduction_groups.push_back({{0}, g});
        ids.push_back(g);
    }
    // The first part lists the members of each domain, the second the group ids the plan knows.
    // Domain 0, which the invocation selects, contains every group here.
    p.selector_domains = {{ids}, ids};
    p.amplitude_count = 1;
    p.kernels[kKernelId] = {{{0, 0}}, kKernelId, 1, 1, false, eager_plan::PreparedKernelRole::Vertex};
    return p;
}

// Real and imaginary parts repeat with periods 17 and 5, so the pair repeats only after 85 points
// and a value taken from a neighbouring point shows up. The imaginary part is at least 0.2, so no
// point is zero.
Complex input(std::uint64_t p) { return {0.1 * double(p % 17) - 0.7, 0.05 * double(p % 5) + 0.2}; }

// std::norm is the squared magnitude. For point 0 the input is (-0.7, 0.2) with squared magnitude
// 0.53; doubling makes it 2.12, and the total is 2.12 squared, about 4.4944.
double expected_total(std::uint64_t p) {
    const Complex x = 2.0 * input(p);
    return std::norm(x * x);
}

// Owns the buffers behind a view. The point count is half the number of values because small_plan
// has two value components per point.
struct Batch {
    std::vector<Complex> values;
    std::vector<double> momenta;
    std::vector<Complex> parameters;
    EagerBatchView view() const { return {values, momenta, parameters, values.size() / 2}; }
};

// Values are stored component by component: the first `points` entries are v0 and the next are v1.
// v1 starts as zero because the plan computes it. The parameters stay empty, as small_plan uses
// none.
Batch batch_of(std::uint64_t points) {
    Batch b;
    b.values.assign(2 * points, Complex{});
    for (std::uint64_t p = 0; p < points; ++p) b.values[p] = input(p);
    b.momenta.assign(4 * points, 1.0);
    return b;
}

// Binds only kernel kKernelId, whatever other kernels the plan lists, and then prepares the arena.
// CORVESTA_TRY returns a binding error to the caller, so tests see failures of both steps through
// the same result.
Result<EagerDirectArenaScheduler> prepare(Fixture& f, const EagerExecutablePlan& plan, std::uint64_t tile) {
    const std::vector<eager_v3::PreparedKernelSpec> specs{plan.kernels.at(kKernelId)};
    auto callables = CORVESTA_TRY(bind_eager_native_kernels(f.pack, f.context, specs));
    return prepare_eager_direct_arena(plan, std::move(callables), tile, std::uint64_t{1} << 26, 2, 4);
}

TEST(EagerDirectScheduler, TotalsAcrossTileBoundaries) {
    Fixture f("totals", {});
    const EagerExecutablePlan plan = small_plan();
    for (const std::uint64_t tile : {64u, 5u}) {
        auto scheduler = prepare(f, plan, tile);
        ASSERT_TRUE(scheduler) << scheduler.error().message;
        EXPECT_EQ(scheduler->binding.workspace.tile_capacity(), tile);
        // The counts lie on both sides of 8 and 64. With a tile of 64, 65 points leave a last tile
        // of one point; with a tile of 5 they fill 13 tiles exactly.
        for (const std::uint64_t points : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 1000u}) {
            SCOPED_TRACE(testing::Message() << "tile " << tile << ", points " << points);
            const Batch b = batch_of(points);
            // Totals are never negative, so a -1 that survives marks a point that was not written.
            std::vector<double> out(points, -1.0);
            ASSERT_TRUE(run_eager_direct_totals(*scheduler, b.view(), out));
            for (std::uint64_t p = 0; p < points; ++p) ASSERT_NEAR(out[p], expected_total(p), 1e-12) << p;
        }
    }
}

TEST(EagerDirectScheduler, AmplitudesAndTheSingleSetCache) {
    Fixture f("amplitudes", {});
    const EagerExecutablePlan plan = small_plan(2);
    auto scheduler = prepare(f, plan, 5);
    ASSERT_TRUE(scheduler) << scheduler.error().message;
    // Twelve points in tiles of five make tiles of 5, 5 and 2, so the last one is partial.
    const Batch b = batch_of(12);
    std::vector<double> out(12);
    std::vector<Complex> amplitudes(12);
    ASSERT_TRUE(run_eager_direct_amplitudes(*scheduler, b.view(), out, amplitudes));
    for (std::uint64_t p = 0; p < 12; ++p) {
        const Complex x = 2.0 * input(p);
        EXPECT_NEAR(std::abs(amplitudes[p] - x * x), 0.0, 1e-15) << p;
        EXPECT_NEAR(out[p], 2 * expected_total(p), 1e-12) << p;  // two groups share amplitude 0
    }
    // One entry short of the single amplitude for each of the 12 points.
    std::vector<Complex> short_amplitudes(11);
    EXPECT_EQ(run_eager_direct_amplitudes(*scheduler, b.view(), out, short_amplitudes).error().message,
              "eager direct amplitudes have length 11, expected 12");

    ASSERT_TRUE(select_eager_active_groups(*scheduler, {1}));
    // Kept so that the comparisons below can tell a reused schedule from a rebuilt one.
    const auto first = scheduler->active_group_cache->schedule;
    ASSERT_TRUE(select_eager_active_groups(*scheduler, {1}));
    EXPECT_EQ(scheduler->active_group_cache->schedule, first);  // the same key keeps its schedule
    EXPECT_EQ(select_eager_active_groups(*scheduler, {1, 0}).error().message,
              "eager direct active groups must be sorted and unique");
    EXPECT_EQ(scheduler->active_group_cache->schedule, first);  // a refused list keeps the cache
    // A different valid list replaces the entry, since this cache holds one set at a time.
    ASSERT_TRUE(select_eager_active_groups(*scheduler, {0, 1}));
    EXPECT_EQ(scheduler->active_group_cache->group_ids, (std::vector<std::uint32_t>{0, 1}));
}

TEST(EagerDirectScheduler, ProfiledRunsKeepTheValuesOfTheUntimedRuns) {
    Fixture f("profiled", {});
    const EagerExecutablePlan plan = small_plan(2);
    auto scheduler = prepare(f, plan, 5);
    ASSERT_TRUE(scheduler) << scheduler.error().message;
    const Batch b = batch_of(12);  // three tiles of at most five points
    std::vector<double> plain(12);
    std::vector<Complex> plain_amplitudes(12);
    ASSERT_TRUE(run_eager_direct_amplitudes(*scheduler, b.view(), plain, plain_amplitudes));

    // Filled with a value no total can have, so equality with the untimed run also proves that
    // every point was written.
    std::vector<double> out(12, -1.0);
    std::vector<Complex> amplitudes(12);
    // The first run after preparation writes the coupling rows, unless the
    // untimed run above already did: either way a repeat writes none.
    auto record = run_eager_direct_arena_profiled(*scheduler, b.view(), nullptr, out, amplitudes);
    ASSERT_TRUE(record) << record.error().message;
    // Exact equality, not a tolerance: timing must not change the order or the form of the
    // arithmetic.
    EXPECT_EQ(out, plain);
    EXPECT_EQ(amplitudes, plain_amplitudes);
    EXPECT_TRUE(check_eager_profile_phases(*record));
    // The untimed run on the same scheduler has already written the coupling rows, so this run has
    // none left to write.
    EXPECT_EQ(record->input_traffic, 0u);
    EXPECT_EQ(record->callable_calls, 3u);  // one vertex callable per tile
    EXPECT_GT(record->total.nanoseconds, 0u);

    // With groups: only amplitudes, no reduction, the outputs untouched.
    std::vector<double> untouched(12, -1.0);
    // The fill value differs from the expected amplitudes, so an entry left unwritten would fail
    // the comparison below.
    std::vector<Complex> selected(12, Complex(7.0, 7.0));
    const std::vector<std::uint32_t> one{1};
    record = run_eager_direct_arena_profiled(*scheduler, b.view(), &one, untouched, selected);
    ASSERT_TRUE(record) << record.error().message;
    // Group 1 alone still needs amplitude 0, which both groups share, so the amplitudes match
    // those of the full run.
    EXPECT_EQ(selected, plain_amplitudes);
    EXPECT_EQ(untouched, std::vector<double>(12, -1.0));
    EXPECT_EQ(record->reduction.nanoseconds, 0u);
    EXPECT_EQ(scheduler->active_group_cache->group_ids, (std::vector<std::uint32_t>{1}));

    std::vector<Complex> untimed(12);
    // Group 0 reads the same shared amplitude and so gives the same values as group 1 did.
    ASSERT_TRUE(run_eager_direct_selected_amplitudes(*scheduler, b.view(), {0}, untimed));
    EXPECT_EQ(untimed, plain_amplitudes);
    std::vector<Complex> short_buffer(11);
    EXPECT_EQ(run_eager_direct_selected_amplitudes(*scheduler, b.view(), {0}, short_buffer).error().message,
              "eager direct amplitudes have length 11, expected 12");
    EXPECT_EQ(run_eager_direct_selected_amplitudes(*scheduler, b.view(), {1, 0}, untimed).error().message,
              "eager direct active groups must be sorted and unique");
}

// small_plan with two groups that each square v1 into an amplitude of their
// own (group g into amplitude g, selected by domain g + 1); the vertex call
// is selected by both.
EagerExecutablePlan two_amplitude_plan() {
    EagerExecutablePlan p = small_plan(2);
    p.direct_closures.push_back(p.direct_closures[0]);
    // Selectors are indices of domains, not of groups: domain 0 holds both groups, domain 1 only
    // group 0 and domain 2 only group 1.
    p.direct_closures[0].selector = 1;
    p.direct_closures[1].selector = 2;
    // The copied closure keeps first_write, which is right because it is the first to write
    // amplitude 1.
    p.direct_closures[1].amplitude_index = 1;
    p.reduction_groups = {{{0}, 0}, {{1}, 1}};
    p.selector_domains = {{{0, 1}, {0}, {1}}, {0, 1}};
    p.amplitude_count = 2;
    return p;
}

TEST(EagerDirectScheduler, StructuralZeroGroupsAreLeftOutOfTheDefaultSchedule) {
    Fixture f("zeros", {});
    const EagerExecutablePlan plan = two_amplitude_plan();
    const Batch b = batch_of(12);  // three tiles of at most five points
    struct Case {
        const char* name;
        std::vector<std::uint32_t> zero;
        // Each group contributes the same squared magnitude, so two groups give 2.0 and one gives
        // 1.0.
        double share;                 // of the total of both groups
        std::vector<bool> computed;   // per amplitude
        std::uint64_t callable_calls;
    };
    // The vertex call is selected by both groups, so leaving out one still costs one call in each
    // of the three tiles. Only when both are left out does the count fall to zero.
    const Case cases[] = {
        {"none", {}, 2.0, {true, true}, 3},
        {"group 1", {1}, 1.0, {true, false}, 3},
        {"group 0", {0}, 1.0, {false, true}, 3},
        {"both", {0, 1}, 0.0, {false, false}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Prepared afresh for each case because the exclusion changes the scheduler's default
        // schedule.
        auto scheduler = prepare(f, plan, 5);
        ASSERT_TRUE(scheduler) << scheduler.error().message;
        const auto excluded = exclude_eager_structural_zero_groups(*scheduler, c.zero);
        ASSERT_TRUE(excluded) << excluded.error().message;
        // The result says whether the schedule was changed; an empty list of zero groups changes
        // nothing.
        EXPECT_EQ(*excluded, !c.zero.empty());
        std::vector<double> out(12, -1.0);
        // Two amplitudes of 12 points each, filled with a nonzero value: an excluded amplitude has
        // to be overwritten with zero, not merely skipped.
        std::vector<Complex> amplitudes(24, Complex(7.0, 7.0));
        auto record = run_eager_direct_arena_profiled(*scheduler, b.view(), nullptr, out, amplitudes);
        ASSERT_TRUE(record) << record.error().message;
        EXPECT_EQ(record->callable_calls, c.callable_calls);
        std::vector<double> totals(12, -1.0);
        ASSERT_TRUE(run_eager_direct_totals(*scheduler, b.view(), totals));
        // The untimed totals have to follow the reduced schedule as well, bit for bit.
        EXPECT_EQ(totals, out);
        for (std::uint64_t p = 0; p < 12; ++p) {
            EXPECT_NEAR(out[p], c.share * expected_total(p), 1e-12) << p;
            const Complex x = 2.0 * input(p);
            // Amplitudes are stored one after the other, so amplitude 1 of point 3 is at index 15.
            for (std::uint64_t a = 0; a < 2; ++a)
                EXPECT_EQ(amplitudes[a * 12 + p], c.computed[a] ? x * x : Complex()) << a << " " << p;
        }
    }
}

TEST(EagerDirectScheduler, StructuralZerosStayComputedWhereDomainsCannotTellTheirRows) {
    Fixture f("zeros-kept", {});
    struct Case {
        const char* name;
        // Changes a fresh two_amplitude_plan before it is prepared.
        std::function<void(EagerExecutablePlan&)> mutate;
    };
    const std::vector<Case> cases = {
        {"no selector domains", [](auto& p) { p.selector_domains = {}; }},
        {"a closure of a domain without groups",
         [](auto& p) {
             // The new domain has index 3 and no members, so the closure that selects it cannot be
             // assigned to any group.
             p.selector_domains.members.push_back({});
             p.direct_closures[0].selector = 3;
         }},
        {"a copy of a domain without groups",
         [](auto& p) {
             p.selector_domains.members.push_back({});
             // Here it is the copy into v1 that selects the empty domain, while both closures keep
             // theirs.
             p.stages[0].unpropagated_finalizations[0].selector = 3;
         }},
        {"a computed group the domains do not name", [](auto& p) { p.selector_domains.coherent_group_ids = {1}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EagerExecutablePlan plan = two_amplitude_plan();
        c.mutate(plan);
        auto scheduler = prepare(f, plan, 5);
        ASSERT_TRUE(scheduler) << scheduler.error().message;
        const auto before = scheduler->default_schedule;
        // Group 1 is a valid request in every case. The call must succeed, answer false and leave
        // the schedule as it was, so the values stay correct at the cost of computing zeros.
        const auto excluded = exclude_eager_structural_zero_groups(*scheduler, std::vector<std::uint32_t>{1});
        ASSERT_TRUE(excluded) << excluded.error().message;
        EXPECT_FALSE(*excluded);
        EXPECT_EQ(scheduler->default_schedule, before);
    }
}

TEST(EagerDirectScheduler, NativePacksZeroImaginaryMomentumAndCouplingRows) {
    Fixture f("zero-rows", {});
    const EagerExecutablePlan plan = small_plan();
    auto scheduler = prepare(f, plan, 5);
    ASSERT_TRUE(scheduler) << scheduler.error().message;
    auto& w = scheduler->binding.workspace;
    // Puts 9.0 in every imaginary entry first, so a zero found after the run must have been
    // written by it.
    std::fill_n(w.current_imaginary().as_mut_ptr(), w.current_imaginary().len(), 9.0);
    const Batch b = batch_of(3);
    std::vector<double> out(3);
    ASSERT_TRUE(run_eager_direct_totals(*scheduler, b.view(), out));
    const auto& r = scheduler->ranges;
    const auto& intervals = scheduler->value_layout.intervals;
    const double* im = w.current_imaginary().as_ptr();
    for (std::uint32_t k = 0; k < 4; ++k) {
        const std::uint32_t c = *eager_runtime::eager_direct_component(intervals, r.momenta(), k);
        // Only the three points of the batch are checked; the tile holds five, and nothing is
        // asserted about the unused entries.
        for (int p = 0; p < 3; ++p) EXPECT_EQ(im[c * w.pitch() + p], 0.0) << "momentum component " << k;
    }
    // Coupling 0 has one id for its real part and one for its imaginary part, and both rows need a
    // zero imaginary plane.
    for (const std::uint32_t id : {r.coupling_real(), r.coupling_imaginary()}) {
        const std::uint32_t c = *eager_runtime::eager_direct_component(intervals, id, 0);
        // Unlike the momentum rows, coupling rows are checked over the whole pitch, including
        // entries beyond the three points.
        for (std::uint32_t p = 0; p < w.pitch(); ++p) EXPECT_EQ(im[c * w.pitch() + p], 0.0) << "coupling id " << id;
    }
}

TEST(EagerDirectScheduler, PerPointSelectionsAndTheBoundedScheduleCache) {
    Fixture f("selection", {});
    // More distinct sets than the schedule cache can hold, so that evictions happen.
    const std::uint32_t groups = 70;
    const EagerExecutablePlan plan = small_plan(groups);
    auto scheduler = prepare(f, plan, 5);
    ASSERT_TRUE(scheduler) << scheduler.error().message;
    // Point p selects group p (70 distinct group sets) with weight p + 1;
    // point 70 selects nothing.
    const std::uint64_t points = groups + 1;
    const Batch b = batch_of(points);
    // Point p owns the ids and weights from offsets[p] up to, but not including, offsets[p + 1].
    // There is one more offset than there are points, and the first is 0.
    std::vector<std::uint64_t> offsets{0};
    std::vector<std::uint32_t> ids;
    std::vector<double> weights;
    for (std::uint32_t p = 0; p < groups; ++p) {
        ids.push_back(p);
        weights.push_back(p + 1.0);
        offsets.push_back(ids.size());
    }
    // Repeating the last offset gives point 70 an empty range, whose total must be written as 0.0
    // rather than left at -1.
    offsets.push_back(ids.size());
    std::vector<double> out(points, -1.0);
    ASSERT_TRUE(run_eager_direct_arena(*scheduler, b.view(), offsets, ids, weights, out));
    for (std::uint64_t p = 0; p < groups; ++p) ASSERT_NEAR(out[p], (p + 1.0) * expected_total(p), 1e-12) << p;
    EXPECT_EQ(out[groups], 0.0);
    // Seventy sets are seen and the cache ends up full, with sets 6 to 69 still in it.
    EXPECT_EQ(scheduler->schedule_cache.size(), kEagerScheduleCacheCapacity);
    // The most recently used set heads the cache; the first six were evicted.
    EXPECT_EQ(scheduler->schedule_cache.front().group_ids, std::vector<std::uint32_t>{groups - 1});
    EXPECT_EQ(scheduler->schedule_cache.back().group_ids, std::vector<std::uint32_t>{6});

    // New weights with the same rows reuse the grouping.
    for (double& w : weights) w *= 2.0;
    ASSERT_TRUE(run_eager_direct_arena(*scheduler, b.view(), offsets, ids, weights, out));
    for (std::uint64_t p = 0; p < groups; ++p) ASSERT_NEAR(out[p], 2.0 * (p + 1.0) * expected_total(p), 1e-12) << p;

    // A cached set moves to the front; a new set then evicts the least recently used.
    const Batch one = batch_of(1);
    std::vector<double> single(1);
    const std::vector<std::uint64_t> one_offsets{0, 1};
    const std::vector<double> one_weight{1.0};
    // Set {10} is still cached, so this run only reorders the list.
    ASSERT_TRUE(run_eager_direct_arena(*scheduler, one.view(), one_offsets, std::vector<std::uint32_t>{10}, one_weight,
                                       single));
    EXPECT_EQ(scheduler->schedule_cache.front().group_ids, std::vector<std::uint32_t>{10});
    // Set {0} was among the first evicted, so its schedule is built again. That pushes out {6},
    // the set at the back, and leaves {7} last.
    ASSERT_TRUE(
        run_eager_direct_arena(*scheduler, one.view(), one_offsets, std::vector<std::uint32_t>{0}, one_weight, single));
    EXPECT_NEAR(single[0], expected_total(0), 1e-12);
    EXPECT_EQ(scheduler->schedule_cache.size(), kEagerScheduleCacheCapacity);
    EXPECT_EQ(scheduler->schedule_cache.front().group_ids, std::vector<std::uint32_t>{0});
    EXPECT_EQ(std::next(scheduler->schedule_cache.begin())->group_ids, std::vector<std::uint32_t>{10});
    EXPECT_EQ(scheduler->schedule_cache.back().group_ids, std::vector<std::uint32_t>{7});

    // Runs a two-point batch, for which a valid offset list has three entries, and returns the
    // error text.
    const auto refused = [&](std::vector<std::uint64_t> o, std::vector<std::uint32_t> i, std::vector<double> w) {
        std::vector<double> scratch(2);
        return run_eager_direct_arena(*scheduler, batch_of(2).view(), o, i, w, scratch).error().message;
    };
    // Two offsets for two points are one too few.
    EXPECT_EQ(refused({0, 1}, {0}, {1.0}), "eager direct per-point selector shape is invalid");
    // The length is right, but the list starts at 1 instead of 0.
    EXPECT_EQ(refused({1, 1, 1}, {0}, {1.0}), "eager direct per-point selector shape is invalid");
    // Point 0 names group 3 twice; a duplicate is refused in the same way as a wrong order.
    EXPECT_EQ(refused({0, 2, 2}, {3, 3}, {1.0, 1.0}),
              "eager direct selector groups for point 0 are not sorted and unique");
    // Point 0 is empty, so the message has to name point 1. The plan's groups end at 69.
    EXPECT_EQ(refused({0, 0, 1}, {500}, {1.0}), "eager direct point 1 references unknown group 500");
    EXPECT_EQ(refused({0, 1, 1}, {0}, {NAN}), "eager direct selector weights must be finite");
}

TEST(EagerDirectScheduler, CouplingRowsAreWrittenOnlyWhenTheirParametersChange) {
    Fixture f("couplings", {});
    EagerExecutablePlan plan = small_plan();
    plan.parameter_count = 2;
    // The real part of this coupling comes from parameter 1; the imaginary part has no parameter.
    plan.couplings.push_back({Complex(0.5, 0.0), 1, eager_plan::kMissingId});
    auto scheduler = prepare(f, plan, 8);
    ASSERT_TRUE(scheduler) << scheduler.error().message;
    // One row is a double of 8 bytes for each entry of the pitch.
    const std::uint64_t row_bytes = 8 * scheduler->binding.workspace.pitch();
    std::vector<Complex> parameters{{1.0, 0.0}, {2.0, 0.0}};
    ASSERT_TRUE(load_eager_direct_couplings(*scheduler, parameters));
    // Each coupling costs four rows and each parameter two, which makes 12 rows for the first
    // load. The counter adds up over calls, so the later expectations build on this number.
    EXPECT_EQ(scheduler->input_traffic_bytes, (4 + 4 + 2 + 2) * row_bytes);  // two couplings, two parameters
    ASSERT_TRUE(load_eager_direct_couplings(*scheduler, parameters));
    EXPECT_EQ(scheduler->input_traffic_bytes, 12 * row_bytes);  // unchanged: nothing written
    parameters[1] = {3.0, 0.0};
    ASSERT_TRUE(load_eager_direct_couplings(*scheduler, parameters));
    // Parameter 0 is unchanged and coupling 0 depends on no parameter, so neither is written
    // again. The sum becomes 18 rows.
    EXPECT_EQ(scheduler->input_traffic_bytes,
              (12 + 4 + 2) * row_bytes);  // the coupling of parameter 1 and the parameter
    const auto& intervals = scheduler->value_layout.intervals;
    const std::uint32_t c = *eager_runtime::eager_direct_component(intervals, scheduler->ranges.coupling_real() + 1, 0);
    // The row of coupling 1 holds the new parameter value 3.0, not the 0.5 the coupling was
    // declared with: the parameter replaces it.
    EXPECT_EQ(scheduler->binding.workspace.current_real().as_ptr()[c * scheduler->binding.workspace.pitch()], 3.0);
}

TEST(EagerDirectScheduler, PreparationRefusals) {
    Fixture f("prepare", {});
    EagerExecutablePlan plan = small_plan();
    EXPECT_EQ(prepare(f, plan, 0).error().message, "eager direct whole-plan point tile size must be positive");
    // 2^32 is one more than a u32 can hold. It is refused rather than reduced, unlike the tile of
    // 1000 below.
    EXPECT_EQ(prepare(f, plan, std::uint64_t{1} << 32).error().message, "eager direct point tile size exceeds u32");
    // A tile size that fits in u32 but is too large is lowered to 64 without an error.
    EXPECT_EQ(prepare(f, plan, 1000)->binding.workspace.tile_capacity(), 64u);
    // A closure reading a value no finalization stores before it... the copy of
    // stage 1 defines v1; reading v1 in the stage's invocation is a use before definition.
    EagerExecutablePlan early = small_plan();
    // The copy that defines v1 runs after the invocations of its stage, so this read comes too
    // early.
    early.stages[0].invocations[0].left_value_slot = 1;
    const auto e = prepare(f, early, 5).error();
    EXPECT_EQ(e.kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(e.message, "eager direct semantic value 1 is used before definition");
}

TEST(EagerLiveness, DefinitionsAndUses) {
    // One entry per semantic value id, here 0 to 11. An empty optional means not defined or not
    // used yet.
    EagerLivenessTables t{std::vector<std::optional<std::uint64_t>>(12), std::vector<std::optional<std::uint64_t>>(12)};
    EXPECT_EQ(note_eager_value_use(t, 4, 1).error().message, "eager direct semantic value 4 is used before definition");
    ASSERT_TRUE(note_eager_value_definition(t, 4, 0));
    ASSERT_TRUE(note_eager_value_use(t, 4, 3));
    // A smaller step after a larger one: the table stores whatever it is given and takes no
    // maximum, so callers have to report uses in execution order.
    ASSERT_TRUE(note_eager_value_use(t, 4, 2));
    EXPECT_EQ(t.definitions[4], 0u);
    EXPECT_EQ(t.last_uses[4], 2u);  // the last call wins
    const auto twice = note_eager_value_definition(t, 4, 5).error();
    EXPECT_EQ(twice.kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(twice.message, "eager direct semantic value 4 is defined more than once");

    ASSERT_TRUE(note_eager_value_definition(t, 10, 0));
    // Parameter ids start at 10 and end before 12. The input {6, 0} is parameter 0 and marks value
    // 10; {0, 5} is of another kind and must not mark value 5.
    const eager_plan::PreparedKernelSpec uses{{{6, 0}, {0, 5}}, 1, 1, 1, false, eager_plan::PreparedKernelRole::Vertex};
    ASSERT_TRUE(note_eager_parameter_uses(&uses, 10, 12, t, 7));
    EXPECT_EQ(t.last_uses[10], 7u);
    EXPECT_FALSE(t.last_uses[5].has_value());
    // Parameter 2 would be value 12, one past the end of the range.
    const eager_plan::PreparedKernelSpec beyond{{{6, 2}}, 1, 1, 1, false, eager_plan::PreparedKernelRole::Vertex};
    EXPECT_EQ(note_eager_parameter_uses(&beyond, 10, 12, t, 7).error().message,
              "eager direct parameter id 2 is out of bounds");
    // A null kernel has no inputs, so there is nothing to record and the call succeeds.
    EXPECT_TRUE(note_eager_parameter_uses(nullptr, 10, 12, t, 7));
}

TEST(EagerGroupSelection, ActiveListsAndSelectorRows) {
    EagerExecutablePlan plan = small_plan();
    // Domain 0 contains groups 2 and 7, while the plan's known groups are 3 and 5. Keeping them
    // apart shows that active lists are checked against the known groups and rows against the
    // domain members.
    plan.selector_domains = {{{2, 7}}, {3, 5}};
    const auto check = [&](std::vector<std::uint32_t> active) { return check_eager_active_groups(plan, &active); };
    EXPECT_EQ(check({5, 3}).error().message, "eager direct active groups must be sorted and unique");
    EXPECT_EQ(check({3, 3}).error().message, "eager direct active groups must be sorted and unique");
    EXPECT_EQ(check({3, 9}).error().message, "eager direct selector references unknown group 9");
    // An empty list is valid and selects nothing, whereas a null list means no restriction.
    EXPECT_TRUE(check({}));
    EXPECT_TRUE(check_eager_active_groups(plan, nullptr));

    const std::vector<std::uint32_t> seven_nine{7, 9}, three_nine{3, 9}, none{};
    // A row is active when its domain and the active list share a group: {2, 7} and {7, 9} share
    // 7, while {2, 7} and {3, 9} share none.
    EXPECT_TRUE(*eager_selector_ref_active(plan, 0, &seven_nine));
    EXPECT_FALSE(*eager_selector_ref_active(plan, 0, &three_nine));
    // A row without a selector is active for every non-empty list, but an empty list switches it
    // off too.
    EXPECT_TRUE(*eager_selector_ref_active(plan, std::nullopt, &three_nine));
    EXPECT_FALSE(*eager_selector_ref_active(plan, std::nullopt, &none));
    // Without a list the domain index is not looked up, so even index 5, which does not exist, is
    // accepted. The empty list in the next line is also decided before the lookup.
    EXPECT_TRUE(*eager_selector_ref_active(plan, 5, nullptr));
    EXPECT_FALSE(*eager_selector_ref_active(plan, 1, &none));
    // The same index 1 that passed with an empty list is an error once there are groups to look
    // for.
    const auto unknown = eager_selector_ref_active(plan, 1, &seven_nine).error();
    EXPECT_EQ(unknown.kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(unknown.message, "eager direct row references an unknown selector domain");

    plan.selector_domains = {};
    // Even an empty list is refused when the plan has no domains, because without them rows cannot
    // be told apart by group.
    const auto no_domains = check({}).error();
    EXPECT_EQ(no_domains.kind, CorvestaErrorKind::Compatibility);
    EXPECT_EQ(no_domains.message, "eager direct selector specialization requires selector domains");
}

TEST(EagerSchedule, SelectionsAccumulationAndRoles) {
    Fixture f("schedule", {});
    EagerExecutablePlan plan = small_plan(2);
    // A second invocation of the kernel writes current 0 again: it accumulates.
    plan.stages[0].attachments.push_back(plan.stages[0].attachments[0]);
    plan.stages[0].invocations.push_back(plan.stages[0].invocations[0]);
    // Moves the copied invocation to the second attachment; the two ranges are [0, 1) and [1, 2).
    plan.stages[0].invocations[1].attachment_start = 1;
    plan.stages[0].invocations[1].attachment_end = 2;
    auto scheduler = prepare(f, plan, 8);
    ASSERT_TRUE(scheduler) << scheduler.error().message;
    const auto& full = *scheduler->default_schedule;
    ASSERT_EQ(full.stages.size(), 1u);
    ASSERT_EQ(full.stages[0].invocation_callables.size(), 1u);  // one run of kernel 42
    EXPECT_EQ(full.stages[0].invocation_callables[0].invocation_rows.size(), 2u);
    const auto& rows = full.stages[0].invocation_callables[0].attachment_rows;
    ASSERT_EQ(rows.size(), 2u);
    // The flag is 0 for the row that overwrites and 1 for the row that adds. Both attachments
    // carry first_write, so the schedule works this out from the order of the writes.
    EXPECT_EQ(rows[0].second, 0u);
    EXPECT_EQ(rows[1].second, 1u);
    EXPECT_EQ(full.selected_group_indices, (std::vector<std::uint64_t>{0, 1}));
    // Both groups use amplitude 0, which is listed once.
    EXPECT_EQ(full.selected_amplitudes, std::vector<std::uint64_t>{0});
    EXPECT_EQ(full.direct_closures.size(), 1u);
    EXPECT_EQ(full.direct_closures[0].first_write, 1u);

    const EagerScheduleInputs inputs{plan, scheduler->ranges, scheduler->value_layout, scheduler->callables};
    // The finalization copies the current into its value slot; the bound
    // schedule renames the copy away, its closure reading the current.
    const auto built = build_eager_invocation_schedule(inputs, nullptr);
    ASSERT_TRUE(built) << built.error().message;
    const std::uint32_t current =
        *eager_runtime::eager_direct_component(scheduler->value_layout.intervals, scheduler->ranges.currents(), 0);
    // Semantic value id 1 is v1, the target of the copy.
    const std::uint32_t slot = *eager_runtime::eager_direct_component(scheduler->value_layout.intervals, 1, 0);
    EXPECT_EQ(built->stages[0].copies, (std::vector<eager_runtime::EagerComponentCopy>{{current, slot, 1}}));
    EXPECT_TRUE(full.stages[0].copies.empty());
    const auto reads = [](const eager_runtime::EagerDirectClosure& c) {
        return std::pair{c.left_component, c.right_component};
    };
    // Maps a component of the unbound schedule to its place after the copy is removed: the value
    // slot becomes the current, and anything else stays the same.
    const auto renamed = [&](std::uint32_t c) { return c == slot ? current : c; };
    EXPECT_EQ(reads(full.direct_closures[0]), std::pair(renamed(built->direct_closures[0].left_component),
                                                        renamed(built->direct_closures[0].right_component)));
    // A pointer to an empty list selects no group, unlike nullptr above. The stage itself remains,
    // with no work in it.
    const std::vector<std::uint32_t> none{};
    const auto empty = build_eager_invocation_schedule(inputs, &none);
    ASSERT_TRUE(empty) << empty.error().message;
    ASSERT_EQ(empty->stages.size(), 1u);
    EXPECT_TRUE(empty->stages[0].invocation_callables.empty());
    EXPECT_TRUE(empty->stages[0].copies.empty());
    EXPECT_TRUE(empty->direct_closures.empty());
    EXPECT_TRUE(empty->factors.empty());
    EXPECT_TRUE(empty->selected_group_indices.empty());
    EXPECT_TRUE(empty->selected_reduction_entries.empty());
    const std::vector<std::uint32_t> second{1};
    EXPECT_EQ(build_eager_invocation_schedule(inputs, &second)->selected_group_ids, std::vector<std::uint32_t>{1});

    // A propagated finalization whose kernel is a vertex kernel.
    EagerExecutablePlan vertex_final = small_plan();
    eager_plan::PropagatedFinalization pf;
    pf.value = eager_plan::SlotRange{1, 1};
    pf.workspace = {0, 1};
    pf.kernel_id = kKernelId;
    pf.propagated_value_slot = 1;
    vertex_final.stages[0].unpropagated_finalizations.clear();
    // The plain copy is removed first, so the propagated finalization is the only definition of v1
    // and the refusal can only be about the kernel's role.
    vertex_final.stages[0].propagated_finalizations = {pf};
    EXPECT_EQ(prepare(f, vertex_final, 8).error().message, "eager direct finalization kernel 42 has role Vertex");

    // Closure kernels: output width must be one, momenta are not closure inputs.
    EagerExecutablePlan closure = small_plan();
    // The third entry is the output width. It is 2 here, which a closure may not have, since it
    // adds a single number to an amplitude.
    closure.kernels[43] = {{{0, 0}, {1, 0}}, 43, 2, 1, false, eager_plan::PreparedKernelRole::Closure};
    eager_plan::KernelClosure kc;
    kc.kernel_id = 43;
    kc.left_value_slot = 1;
    kc.right_value_slot = 1;
    kc.coupling_id = eager_plan::kMissingId;
    closure.kernel_closures = {kc};
    const auto wide = prepare(f, closure, 8).error();
    EXPECT_EQ(wide.kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(wide.message, "eager direct closure output width must be one");
    // The width is now 1, so the check gets past it to the input {2, 0}, which is a momentum.
    closure.kernels[43] = {{{2, 0}}, 43, 1, 1, false, eager_plan::PreparedKernelRole::Closure};
    EXPECT_EQ(prepare(f, closure, 8).error().message, "eager direct closure has an invalid semantic input");

    // A copy wider than its value would write past it.
    EagerExecutablePlan wide_copy = small_plan();
    // The attachment and the copy both become two components wide, while v1 keeps one. Component 1
    // of the copy has no place in the value.
    wide_copy.stages[0].attachments[0].workspace = {0, 2};
    wide_copy.stages[0].unpropagated_finalizations[0].workspace = {0, 2};
    const auto copy = prepare(f, wide_copy, 8).error();
    EXPECT_EQ(copy.kind, CorvestaErrorKind::Integrity);
    EXPECT_TRUE(copy.message.ends_with("component 1 is out of bounds")) << copy.message;
}

// A vertex kernel's rows mark the imaginary planes of its momentum inputs,
// and only those, as planes of zeros (the JIT rows read them from one zero
// plane): the marked plane ids are the imaginary planes of the momentum
// slot's own components, for inputs that interleave both momenta with a
// current.
TEST(EagerSchedule, OnlyImaginaryMomentumPlanesAreMarkedAsZeros) {
    Fixture f("zero-planes", {});
    const EagerExecutablePlan small = small_plan();
    auto scheduler = prepare(f, small, 8);
    ASSERT_TRUE(scheduler) << scheduler.error().message;
    EagerExecutablePlan plan = small;
    // One component of each momentum with a current between them, so marking by position alone
    // would give the wrong planes.
    plan.kernels[kKernelId].inputs = {{2, 1}, {0, 0}, {3, 3}};
    // Made by hand with only an id and a row layout of three inputs and one output, because
    // building a schedule does not run the kernel.
    auto prepared = std::make_shared<eager_runtime::EagerPreparedTableCallable>();
    prepared->kernel_id = kKernelId;
    prepared->layout = *eager_runtime::EagerDirectRowLayout::create(3, 1);
    const eager_runtime::EagerPreparedCallables callables{{kKernelId, prepared}};
    const EagerScheduleInputs inputs{plan, scheduler->ranges, scheduler->value_layout, callables};
    const auto built = build_eager_invocation_schedule(inputs, nullptr);
    ASSERT_TRUE(built) << built.error().message;
    ASSERT_EQ(built->stages[0].invocation_callables.size(), 1u);
    const auto& callable = built->stages[0].invocation_callables[0];
    // Three inputs with a real and an imaginary plane each: input i has entries 2i and 2i + 1.
    ASSERT_EQ(callable.zero_input_planes.size(), 6u);
    const auto& intervals = scheduler->value_layout.intervals;
    const auto imaginary_momentum = [&](std::uint32_t k) {
        // A component's planes are numbered 2c for the real and 2c + 1 for the imaginary part.
        return 2 * *eager_runtime::eager_direct_component(intervals, scheduler->ranges.momenta(), k) + 1;
    };
    std::vector<std::uint32_t> marked;
    for (std::size_t b = 0; b < 6; ++b)
        if (callable.zero_input_planes[b] != 0) marked.push_back(callable.invocation_plane_ids[b]);
    EXPECT_EQ(marked, (std::vector<std::uint32_t>{imaginary_momentum(1), imaginary_momentum(3)}));
    const std::uint32_t current = *eager_runtime::eager_direct_component(intervals, scheduler->ranges.values(), 0);
    // Entry 3 is the imaginary plane of the middle input, the current. It may hold nonzero numbers
    // and must be read from its own plane.
    EXPECT_EQ(callable.invocation_plane_ids[3], 2 * current + 1);
    EXPECT_EQ(callable.zero_input_planes[3], 0u);
}

TEST(EagerLanePlain, OutputLengthSchedulerAndNormalization) {
    Fixture f("plain", {});
    // The plan is on the heap because the lane takes it over; moving the unique_ptr leaves the
    // plan at the address the scheduler was prepared with.
    auto plan = std::make_unique<EagerExecutablePlan>(small_plan());
    auto scheduler = prepare(f, *plan, 8);
    ASSERT_TRUE(scheduler) << scheduler.error().message;
    EagerLaneState lane = make_eager_lane_state(std::move(plan), std::move(*scheduler), {});
    EXPECT_EQ(lane.amplitude_count_per_point, 1u);
    EXPECT_TRUE(lane.selector_domains);
    // No sources: the value rows are zero, and so is every total.
    const std::vector<std::uint8_t> incoming{1, 1, 0, 0};
    const eager_plan::EagerInputLayout layout{{}, {}, incoming, 4, 2, 4, nullptr};
    // Three points of four momenta with four components each.
    const std::vector<double> momenta(3 * 4 * 4, 1.0);
    const auto batch = *engine::MomentumBatch::flat(momenta, 3, 4, std::nullopt);
    // The -1 entries show that the zeros expected below are written by the evaluation.
    std::vector<double> short_output(2), output(3, -1.0);
    const auto e = evaluate_eager_plain(lane, layout, batch, {}, 0.25, short_output).error();
    EXPECT_EQ(e.kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(e.message, "eager evaluation output has length 2, expected 3");
    ASSERT_TRUE(evaluate_eager_plain(lane, layout, batch, {}, 0.25, output));
    EXPECT_EQ(output, (std::vector<double>{0.0, 0.0, 0.0}));

    // The output has the right length now, so the evaluation gets as far as noticing the missing
    // scheduler. It reports this as an internal error, not as a bad argument.
    lane.scheduler.reset();
    const auto none = evaluate_eager_plain(lane, layout, batch, {}, 0.25, output).error();
    EXPECT_EQ(none.kind, CorvestaErrorKind::Internal);
    EXPECT_EQ(none.message, "production eager runtime has no Direct-Arena scheduler");
}

}  // namespace
}  // namespace corvesta::eager_lane
