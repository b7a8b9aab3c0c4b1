// The JIT plane-application branch of the eager kernel call: a plain
// attachment (overwrite, factor exactly 1 + 0i) receives the kernel's output
// directly and leaves the traffic counter alone; every other row computes
// into scratch and scatters through its attachments with their factors and
// accumulate flags.
#include <gtest/gtest.h>

#include "core/eager_runtime/direct_execution_arena.hpp"
#include "core/evaluator/tarnex_plane_application.hpp"

namespace corvesta::eager_runtime {
namespace {

constexpr std::uint32_t kPoints = 5;

void put(std::vector<std::uint8_t>& t, std::initializer_list<std::uint32_t> v) {
    for (std::uint32_t x : v)
        for (int b = 0; b < 4; ++b) t.push_back(static_cast<std::uint8_t>(x >> (8 * b)));
}

struct Arena {
    EagerDirectArenaBinding binding;
    EagerPreparedCallables callables;
    double* re = nullptr;
    double* im = nullptr;
    std::uint32_t pitch = 0;

    Arena() {
        // out0 = in0: the kernel's output is its input.
        auto image = evaluator::translate_symbolica_plane_application(
            "([('mul', ('out', 0), [('param', 0), ('const', 0)], 0)], 0, [1])", 1, 1, 2, false);
        EXPECT_TRUE(image) << image.error().message;
        auto app = evaluator::load_storage_v3_plane_application(*image, "copy", {1, 1, true});
        EXPECT_TRUE(app) << app.error().message;
        auto prepared = std::make_shared<EagerPreparedTableCallable>();
        prepared->label = "copy";
        prepared->kernel_id = 3;
        prepared->layout = *EagerDirectRowLayout::create(1, 1);
        prepared->plane_kernel = *app;
        callables.emplace(3, prepared);
        auto catalog = *build_eager_direct_plane_catalog(3, 1);
        // Factors: 2, i, 1 + 0i, 1 - 0i.
        binding = *build_eager_direct_table_catalogs(3, 1, kPoints, catalog, false, 0, {}, {2.0, 0.0, 1.0, 1.0},
                                                     {0.0, 1.0, 0.0, -0.0});
        re = binding.workspace.current_real().as_mut_ptr();
        im = binding.workspace.current_imaginary().as_mut_ptr();
        pitch = binding.workspace.pitch();
        for (std::uint32_t p = 0; p < kPoints; ++p) {
            re[p] = 3.0 + p;
            im[p] = 4.0;
            re[2 * pitch + p] = 1.0;
            im[2 * pitch + p] = 1.0;
        }
    }

    // One callable of a single row, kept by the caller so that it can be
    // called again.
    std::vector<EagerDirectCallable> bind(std::initializer_list<std::uint32_t> invocation,
                                          std::initializer_list<std::uint32_t> attachment) {
        std::vector<std::uint8_t> invocations, attachments;
        put(invocations, invocation);
        put(attachments, attachment);
        auto callable = bind_eager_direct_callable(callables, 3, invocations, attachments);
        EXPECT_TRUE(callable) << callable.error().message;
        return {std::move(*callable)};
    }

    Status call(std::initializer_list<std::uint32_t> invocation, std::initializer_list<std::uint32_t> attachment_a,
                std::initializer_list<std::uint32_t> attachment_b = {}) {
        std::vector<std::uint8_t> invocations, attachments;
        put(invocations, invocation);
        put(attachments, attachment_a);
        if (attachment_b.size() != 0) put(attachments, attachment_b);
        auto callable = bind_eager_direct_callable(callables, 3, invocations, attachments);
        if (!callable) return fail(callable.error());
        const std::vector<EagerDirectCallable> list{std::move(*callable)};
        return call_eager_direct_callable(list, binding, kPoints);
    }
};

TEST(EagerTarnexCall, TwoAttachmentsScatterWithFactorsAndFlags) {
    Arena a;
    // Overwrite current 1 with 2 × out; add i × out to current 2.
    ASSERT_TRUE(a.call({0, 1, 0, 2}, {2, 3, 0, 0}, {4, 5, 1, 1}));
    for (std::uint32_t p = 0; p < kPoints; ++p) {
        SCOPED_TRACE(p);
        const double x = 3.0 + p;
        EXPECT_EQ(a.re[a.pitch + p], 2 * x);
        EXPECT_EQ(a.im[a.pitch + p], 8.0);
        EXPECT_EQ(a.re[2 * a.pitch + p], 1.0 - 4.0);  // i (x + 4i) = -4 + x i
        EXPECT_EQ(a.im[2 * a.pitch + p], 1.0 + x);
    }
    EXPECT_EQ(a.binding.traffic_counter, 2u * kPoints * 8 * 3);
}

TEST(EagerTarnexCall, OnlyAnExactUnitFactorWritesDirectly) {
    Arena a;
    ASSERT_TRUE(a.call({0, 1, 0, 1}, {2, 3, 2, 0}));
    EXPECT_EQ(a.binding.traffic_counter, 0u);
    EXPECT_EQ(a.re[a.pitch + 4], 7.0);
    EXPECT_EQ(a.im[a.pitch + 4], 4.0);
    // 1 - 0i is not the plain factor: scratch, then scatter.
    ASSERT_TRUE(a.call({0, 1, 0, 1}, {4, 5, 3, 0}));
    EXPECT_EQ(a.binding.traffic_counter, 2u * kPoints * 8 * 2);
    EXPECT_EQ(a.re[2 * a.pitch + 4], 7.0);
    EXPECT_EQ(a.im[2 * a.pitch + 4], 4.0);
    // An accumulating unit factor goes through scratch too.
    ASSERT_TRUE(a.call({0, 1, 0, 1}, {4, 5, 2, 1}));
    EXPECT_EQ(a.re[2 * a.pitch + 4], 14.0);
    EXPECT_EQ(a.binding.traffic_counter, 2u * kPoints * 8 * 4);
}

TEST(EagerTarnexCall, RowsNamingPlanesOutsideTheCatalogAreRefused) {
    Arena a;
    auto bad = a.call({0, 99, 0, 1}, {2, 3, 0, 0});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, CorvestaErrorKind::Integrity);
    auto bad_output = a.call({0, 1, 0, 1}, {2, 77, 0, 0});
    ASSERT_FALSE(bad_output);
}

// The rows are read once and reused by later calls; each call still takes
// the factor as it is then (a plain row goes through scratch while its
// factor is not exactly 1), and a callable run on another binding writes
// that binding's planes.
TEST(EagerTarnexCall, RowsReusedAcrossCallsFollowTheFactorsAndTheBinding) {
    Arena a;
    const std::vector<EagerDirectCallable> list = a.bind({0, 1, 0, 1}, {2, 3, 2, 0});
    ASSERT_TRUE(call_eager_direct_callable(list, a.binding, kPoints));
    EXPECT_EQ(a.re[a.pitch + 4], 7.0);
    EXPECT_EQ(a.binding.traffic_counter, 0u);
    a.binding.factor_real[2] = 2.0;
    ASSERT_TRUE(call_eager_direct_callable(list, a.binding, kPoints));
    EXPECT_EQ(a.re[a.pitch + 4], 14.0);
    EXPECT_EQ(a.im[a.pitch + 4], 8.0);
    EXPECT_EQ(a.binding.traffic_counter, 2u * kPoints * 8 * 2);
    a.binding.factor_real[2] = 1.0;
    a.re[4] = 9.0;
    ASSERT_TRUE(call_eager_direct_callable(list, a.binding, kPoints));
    EXPECT_EQ(a.re[a.pitch + 4], 9.0);
    EXPECT_EQ(a.binding.traffic_counter, 2u * kPoints * 8 * 2);

    Arena b;
    b.re[4] = -5.0;
    a.re[a.pitch + 4] = 0.5;
    ASSERT_TRUE(call_eager_direct_callable(list, b.binding, kPoints));
    EXPECT_EQ(b.re[b.pitch + 4], -5.0);
    EXPECT_EQ(a.re[a.pitch + 4], 0.5);
    // Fewer points than before: only those are written.
    b.re[0] = 11.0;
    b.re[1] = 12.0;
    b.re[b.pitch + 1] = 0.25;
    ASSERT_TRUE(call_eager_direct_callable(list, b.binding, 1));
    EXPECT_EQ(b.re[b.pitch], 11.0);
    EXPECT_EQ(b.re[b.pitch + 1], 0.25);
}

}  // namespace
}  // namespace corvesta::eager_runtime
