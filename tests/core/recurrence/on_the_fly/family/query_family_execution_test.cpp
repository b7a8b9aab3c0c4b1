#include "core/recurrence/on_the_fly/family/query_family_execution.hpp"

#include <complex>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/recurrence/direct_runtime/executor_catalog.hpp"

namespace corvesta::on_the_fly {
namespace {

namespace intr = direct_arena::intrinsics;
using Terms = std::vector<recurrence::MomentumTerm>;

// Test kernels.  Rows are u32 amplitude destinations; the kernel writes
// destination d at every point as (component 0 of momentum form d) × the
// first parameter, and counts its calls through the context.
struct KernelContext {
    int calls = 0;
    bool fail = false;
};

std::uint32_t scale_momentum(const void* context, const void* rows, std::uint32_t row_count, std::uint32_t points,
                             intr::DirectArenaView view) {
    auto* k = const_cast<KernelContext*>(static_cast<const KernelContext*>(context));
    ++k->calls;
    if (k->fail) {
        recurrence::direct_runtime::record_direct_executor_error(CorvestaError::evaluation("kernel refused its rows"));
        return 1;
    }
    for (std::uint32_t r = 0; r < row_count; ++r) {
        std::uint32_t d;
        std::memcpy(&d, static_cast<const std::uint8_t*>(rows) + 4 * r, 4);
        const std::complex<double> parameter{view.parameter_real[0], view.parameter_imag[0]};
        for (std::uint32_t j = 0; j < points; ++j) {
            const std::complex<double> value =
                view.momentum[(std::uint64_t{d} * view.momentum_components) * view.momentum_pitch + j] * parameter;
            view.amplitude_real[d * view.pitch + j] += value.real();
            view.amplitude_imag[d * view.pitch + j] += value.imag();
        }
    }
    return 0;
}

QueryFamilyExecutionGroup group(DirectExecutorRole role, std::vector<std::uint32_t> destinations, std::uint32_t id) {
    QueryFamilyExecutionGroup g;
    g.role = role;
    g.rows.resize(4 * destinations.size());
    std::memcpy(g.rows.data(), destinations.data(), g.rows.size());
    g.row_count = destinations.size();
    g.executor_id = id;
    return g;
}

// Two destinations, each the first component of one external momentum.
QueryFamilyWorkspace family_workspace(KernelContext& kernel, std::uint32_t capacity) {
    auto shape = std::make_shared<QueryFamilyWorkspaceShape>();
    shape->external_slots = 2;
    shape->momentum_forms = {Terms{{0, 1}}, Terms{{1, 1}}};
    shape->components = 4;
    shape->exact_factors = {{*ExactRational::new_normalized(1, 1), *ExactRational::new_normalized(0, 1)}};
    shape->current_count = 1;
    shape->destination_count = 2;
    shape->parameter_count = 1;
    auto ws = allocate_query_family_workspace(shape, capacity, false);
    EXPECT_TRUE(ws) << ws.error().message;
    ws->program.groups = {group(DirectExecutorRole::Closure, {0}, 7), group(DirectExecutorRole::Closure, {1}, 8)};
    const QueryFamilyExecutorHandle handle{true, DirectExecutorRole::Closure, &kernel, &scale_momentum};
    ws->program.handles = {handle, handle};
    return std::move(*ws);
}

// Slot-plane momenta: component c of slot s at point j.
std::vector<double> momenta(std::uint32_t points, double scale) {
    std::vector<double> v(2 * 4 * points);
    for (std::uint32_t s = 0; s < 2; ++s)
        for (std::uint32_t c = 0; c < 4; ++c)
            for (std::uint32_t j = 0; j < points; ++j) v[(s * 4 + c) * points + j] = scale * (1 + s * 10 + c + j);
    return v;
}

struct Resets {
    int calls = 0;
    bool fail = false;
};

QueryFamilyArena arena_with(Resets& resets) {
    return QueryFamilyArena([&resets]() -> Status {
        ++resets.calls;
        if (resets.fail) return fail_internal("row tables in use");
        return {};
    });
}

TEST(QueryFamilyExecution, PendingCandidateRunsThenIsRetained) {
    Resets resets;
    QueryFamilyArena arena = arena_with(resets);
    std::vector<std::complex<double>> out(6);
    auto cold = execute_query_family(arena, {}, 3, out);
    ASSERT_FALSE(cold);
    EXPECT_EQ(cold.error().message, "on-the-fly recurrence: query-family execute requires a cold prepare");

    KernelContext kernel;
    arena.set_pending(family_workspace(kernel, 4));
    const std::vector<std::complex<double>> g{{0.5, 2.0}};
    ASSERT_TRUE(arena.load_query_family_parameters(g));
    auto counts = execute_query_family_counted(arena, momenta(3, 1.0), 3, out);
    ASSERT_TRUE(counts) << counts.error().message;
    EXPECT_EQ(*counts, (QueryFamilyExecutionCounts{0, 0, 0, 0, 0, 0, 2, 2}));
    for (std::uint32_t d = 0; d < 2; ++d)
        for (std::uint32_t j = 0; j < 3; ++j) EXPECT_EQ(out[d * 3 + j], (1.0 + d * 10 + j) * g[0]) << d << " " << j;
    EXPECT_FALSE(arena.has_pending());
    EXPECT_EQ(arena.retained().size(), 1u);
    EXPECT_EQ(arena.generation(), 1u);

    // The retained workspace runs again without a commit; fewer points read
    // only what this call wrote (the kernels add, so a stale row would show).
    std::vector<std::complex<double>> two(4);
    ASSERT_TRUE(execute_query_family(arena, momenta(2, 2.0), 2, two));
    EXPECT_EQ(arena.generation(), 1u);
    for (std::uint32_t d = 0; d < 2; ++d)
        for (std::uint32_t j = 0; j < 2; ++j) EXPECT_EQ(two[d * 2 + j], 2.0 * (1.0 + d * 10 + j) * g[0]);
    EXPECT_EQ(kernel.calls, 4);

    // Parameters are copied only when the lane's version moved.
    EXPECT_EQ(arena.retained()[0].parameter_version_seen, arena.parameter_version());
    const std::vector<std::complex<double>> h{{-1.0, 0.0}};
    ASSERT_TRUE(arena.load_query_family_parameters(h));
    ASSERT_TRUE(execute_query_family(arena, momenta(2, 1.0), 2, two));
    EXPECT_EQ(two[0], std::complex<double>(-1.0, 0.0));

    auto shape = execute_query_family(arena, momenta(2, 1.0), 2, out);
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error().message, "on-the-fly recurrence: query-family output has 6 complex values, expected 4");
}

TEST(QueryFamilyExecution, WalkStopsAtAnAbsentHandleAndChecksRoles) {
    Resets resets;
    KernelContext kernel;
    QueryFamilyArena arena = arena_with(resets);
    QueryFamilyWorkspace ws = family_workspace(kernel, 2);
    ws.program.handles[1].present = false;
    arena.set_pending(std::move(ws));
    ASSERT_TRUE(arena.load_query_family_parameters(std::vector<std::complex<double>>{{1.0, 0.0}}));
    std::vector<std::complex<double>> out(4);
    auto counts = execute_query_family_counted(arena, momenta(2, 1.0), 2, out);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->closure_calls, 1u);
    EXPECT_EQ(out[2], std::complex<double>(0.0, 0.0));  // destination 1 was never written

    QueryFamilyWorkspace mismatched = family_workspace(kernel, 2);
    mismatched.program.handles[0].role = DirectExecutorRole::Contribution;
    arena.set_pending(std::move(mismatched));
    auto refused = execute_query_family(arena, momenta(2, 1.0), 2, out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(refused.error().message,
              "on-the-fly recurrence: query-family resolved handle differs from its row storage");
    EXPECT_FALSE(arena.has_pending());
    EXPECT_EQ(arena.retained().size(), 1u);  // the earlier family stays
}

// A failed execution drops its candidate and reports its own error, also
// when resetting the row tables built on the candidate fails; the reset
// stays owed and runs before the next execution's executors.
TEST(QueryFamilyExecution, FailureKeepsTheExecutionsErrorAndDropsTheCandidate) {
    Resets resets;
    KernelContext kernel;
    kernel.fail = true;
    QueryFamilyArena arena = arena_with(resets);
    arena.set_pending(family_workspace(kernel, 2));
    ASSERT_TRUE(arena.load_query_family_parameters(std::vector<std::complex<double>>{{1.0, 0.0}}));
    resets.fail = true;
    std::vector<std::complex<double>> out(4);
    auto failed = execute_query_family(arena, momenta(2, 1.0), 2, out);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, CorvestaErrorKind::Evaluation);
    EXPECT_NE(failed.error().message.find("kernel refused its rows"), std::string::npos) << failed.error().message;
    EXPECT_FALSE(arena.has_pending());
    EXPECT_EQ(resets.calls, 1);

    kernel.fail = false;
    arena.set_pending(family_workspace(kernel, 2));
    auto owed = execute_query_family(arena, momenta(2, 1.0), 2, out);
    ASSERT_FALSE(owed);
    EXPECT_EQ(owed.error().message, "row tables in use");
    EXPECT_EQ(kernel.calls, 1);  // no executor ran over unreset row tables
    resets.fail = false;
    arena.set_pending(family_workspace(kernel, 2));
    ASSERT_TRUE(execute_query_family(arena, momenta(2, 1.0), 2, out));
    EXPECT_EQ(out[3], std::complex<double>(12.0, 0.0));
}

}  // namespace
}  // namespace corvesta::on_the_fly
