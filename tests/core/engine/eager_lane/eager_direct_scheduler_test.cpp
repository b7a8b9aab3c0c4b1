// The eager Direct-Arena backend end to end on a small executable plan run
// through a compiled native kernel: value v0 (an external input) feeds the
// kernel (2·v0) into current 0, a copy stores it in value v1, and a direct
// closure squares v1 into amplitude 0.  The expected total of a point is
// |(2x)²|² for input x, independent of tiling.
#include <cmath>
#include <complex>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/eager_lane/eager_direct_scheduler.hpp"
#include "tests/core/engine/eager_lane/native_fixture.hpp"

namespace corvesta::eager_lane {
namespace {

using namespace eager_lane_test;
using eager_plan::EagerExecutablePlan;

// `groups` coherent groups 0 .. groups − 1, all reducing amplitude 0; the
// vertex invocation is selected by any of them.
EagerExecutablePlan small_plan(std::uint32_t groups = 1) {
    EagerExecutablePlan p;
    p.value_slots = {{0, 1}, {1, 1}};
    p.value_component_count = 2;
    p.momentum_slots = {{0, 4}};
    p.momentum_component_count = 4;
    p.current_slots = {{0, 1}};
    p.current_component_count = 1;
    p.couplings = {{Complex(1.0, 0.0), eager_plan::kMissingId, eager_plan::kMissingId}};
    eager_plan::ExecutableStage stage;
    eager_plan::ExecutableInvocation inv;
    inv.selector = 0;
    inv.kernel_id = kKernelId;
    inv.attachment_count = 1;
    inv.attachment_end = 1;
    inv.left_value = {0, 1};
    stage.invocations = {inv};
    eager_plan::ExecutableAttachment att;
    att.factor = Complex(1.0, 0.0);
    att.workspace = {0, 1};
    att.first_write = true;
    stage.attachments = {att};
    stage.unpropagated_finalizations = {{std::nullopt, {0, 1}, {1, 1}}};
    stage.workspace_width = 1;
    stage.stage_index = 1;
    p.stages = {stage};
    eager_plan::DirectClosure closure;
    closure.coefficients = {Complex(1.0, 0.0)};
    closure.factor = Complex(1.0, 0.0);
    closure.left_value_slot = 1;
    closure.right_value_slot = 1;
    closure.left_value = {1, 1};
    closure.right_value = {1, 1};
    closure.first_write = true;
    p.direct_closures = {closure};
    std::vector<std::uint32_t> ids;
    for (std::uint32_t g = 0; g < groups; ++g) {
        p.reduction_groups.push_back({{0}, g});
        ids.push_back(g);
    }
    p.selector_domains = {{ids}, ids};
    p.amplitude_count = 1;
    p.kernels[kKernelId] = {{{0, 0}}, kKernelId, 1, 1, false, eager_plan::PreparedKernelRole::Vertex};
    return p;
}

Complex input(std::uint64_t p) { return {0.1 * double(p % 17) - 0.7, 0.05 * double(p % 5) + 0.2}; }

double expected_total(std::uint64_t p) {
    const Complex x = 2.0 * input(p);
    return std::norm(x * x);
}

struct Batch {
    std::vector<Complex> values;
    std::vector<double> momenta;
    std::vector<Complex> parameters;
    EagerBatchView view() const { return {values, momenta, parameters, values.size() / 2}; }
};

Batch batch_of(std::uint64_t points) {
    Batch b;
    b.values.assign(2 * points, Complex{});
    for (std::uint64_t p = 0; p < points; ++p) b.values[p] = input(p);
    b.momenta.assign(4 * points, 1.0);
    return b;
}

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
        for (const std::uint64_t points : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 1000u}) {
            SCOPED_TRACE(testing::Message() << "tile " << tile << ", points " << points);
            const Batch b = batch_of(points);
            std::vector<double> out(points, -1.0);
            ASSERT_TRUE(run_eager_direct_totals(*scheduler, b.view(), out));
            for (std::uint64_t p = 0; p < points; ++p) ASSERT_NEAR(out[p], expected_total(p), 1e-12) << p;
        }
    }
}

TEST(EagerDirectScheduler, NativePacksZeroImaginaryMomentumAndCouplingRows) {
    Fixture f("zero-rows", {});
    const EagerExecutablePlan plan = small_plan();
    auto scheduler = prepare(f, plan, 5);
    ASSERT_TRUE(scheduler) << scheduler.error().message;
    auto& w = scheduler->binding.workspace;
    std::fill_n(w.current_imaginary().as_mut_ptr(), w.current_imaginary().len(), 9.0);
    const Batch b = batch_of(3);
    std::vector<double> out(3);
    ASSERT_TRUE(run_eager_direct_totals(*scheduler, b.view(), out));
    const auto& r = scheduler->ranges;
    const auto& intervals = scheduler->value_layout.intervals;
    const double* im = w.current_imaginary().as_ptr();
    for (std::uint32_t k = 0; k < 4; ++k) {
        const std::uint32_t c = *eager_runtime::eager_direct_component(intervals, r.momenta(), k);
        for (int p = 0; p < 3; ++p) EXPECT_EQ(im[c * w.pitch() + p], 0.0) << "momentum component " << k;
    }
    for (const std::uint32_t id : {r.coupling_real(), r.coupling_imaginary()}) {
        const std::uint32_t c = *eager_runtime::eager_direct_component(intervals, id, 0);
        for (std::uint32_t p = 0; p < w.pitch(); ++p) EXPECT_EQ(im[c * w.pitch() + p], 0.0) << "coupling id " << id;
    }
}

TEST(EagerDirectScheduler, PerPointSelectionsAndTheBoundedScheduleCache) {
    Fixture f("selection", {});
    const std::uint32_t groups = 70;
    const EagerExecutablePlan plan = small_plan(groups);
    auto scheduler = prepare(f, plan, 5);
    ASSERT_TRUE(scheduler) << scheduler.error().message;
    // Point p selects group p (70 distinct group sets) with weight p + 1;
    // point 70 selects nothing.
    const std::uint64_t points = groups + 1;
    const Batch b = batch_of(points);
    std::vector<std::uint64_t> offsets{0};
    std::vector<std::uint32_t> ids;
    std::vector<double> weights;
    for (std::uint32_t p = 0; p < groups; ++p) {
        ids.push_back(p);
        weights.push_back(p + 1.0);
        offsets.push_back(ids.size());
    }
    offsets.push_back(ids.size());
    std::vector<double> out(points, -1.0);
    ASSERT_TRUE(run_eager_direct_arena(*scheduler, b.view(), offsets, ids, weights, out));
    for (std::uint64_t p = 0; p < groups; ++p) ASSERT_NEAR(out[p], (p + 1.0) * expected_total(p), 1e-12) << p;
    EXPECT_EQ(out[groups], 0.0);
    EXPECT_EQ(scheduler->schedule_cache.size(), kEagerScheduleCacheCapacity);
    // The most recently used set heads the cache; the first six were evicted.
    EXPECT_EQ(scheduler->schedule_cache.front().group_ids, std::vector<std::uint32_t>{groups - 1});
    EXPECT_EQ(scheduler->schedule_cache.back().group_ids, std::vector<std::uint32_t>{6});

    // New weights with the same rows reuse the grouping.
    for (double& w : weights) w *= 2.0;
    ASSERT_TRUE(run_eager_direct_arena(*scheduler, b.view(), offsets, ids, weights, out));
    for (std::uint64_t p = 0; p < groups; ++p) ASSERT_NEAR(out[p], 2.0 * (p + 1.0) * expected_total(p), 1e-12) << p;

    const auto refused = [&](std::vector<std::uint64_t> o, std::vector<std::uint32_t> i, std::vector<double> w) {
        std::vector<double> one(2);
        return run_eager_direct_arena(*scheduler, batch_of(2).view(), o, i, w, one).error().message;
    };
    EXPECT_EQ(refused({0, 1}, {0}, {1.0}), "eager direct per-point selector shape is invalid");
    EXPECT_EQ(refused({1, 1, 1}, {0}, {1.0}), "eager direct per-point selector shape is invalid");
    EXPECT_EQ(refused({0, 2, 2}, {3, 3}, {1.0, 1.0}), "eager direct selector groups for point 0 are not sorted and unique");
    EXPECT_EQ(refused({0, 0, 1}, {500}, {1.0}), "eager direct point 1 references unknown group 500");
    EXPECT_EQ(refused({0, 1, 1}, {0}, {NAN}), "eager direct selector weights must be finite");
}

TEST(EagerDirectScheduler, PreparationRefusals) {
    Fixture f("prepare", {});
    EagerExecutablePlan plan = small_plan();
    EXPECT_EQ(prepare(f, plan, 0).error().message, "eager direct whole-plan point tile size must be positive");
    EXPECT_EQ(prepare(f, plan, std::uint64_t{1} << 32).error().message, "eager direct point tile size exceeds u32");
    EXPECT_EQ(prepare(f, plan, 1000)->binding.workspace.tile_capacity(), 64u);
    // A closure reading a value no finalization stores before it... the copy of
    // stage 1 defines v1; reading v1 in the stage's invocation is a use before definition.
    EagerExecutablePlan early = small_plan();
    early.stages[0].invocations[0].left_value_slot = 1;
    const auto e = prepare(f, early, 5).error();
    EXPECT_EQ(e.kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(e.message, "eager direct semantic value 1 is used before definition");
}

}  // namespace
}  // namespace corvesta::eager_lane
