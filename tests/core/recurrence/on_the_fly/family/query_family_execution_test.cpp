/*
 * Runs small query families through the arena, from pending candidate to retained workspace, with
 * test kernels as executors. A test installs a workspace, loads parameters and executes with a
 * momentum array; each group runs through the handle at its own index, and the amplitudes land in
 * the caller's output. Success moves the candidate to the retained list, while failure drops it.
 * The kernels count their calls, which shows the tests which road was taken and whether an
 * executor ran at all. The last test compares one-point runs with a batch bit for bit.
 */
#include "core/recurrence/on_the_fly/family/query_family_execution.hpp"

#include <complex>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/recurrence/direct_runtime/executor_catalog.hpp"
#include "core/recurrence/direct_runtime/singleton_fanout.hpp"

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
    // Executors receive their context as a pointer to const. The cast is valid because the tests
    // declare their KernelContext objects non-const.
    auto* k = const_cast<KernelContext*>(static_cast<const KernelContext*>(context));
    // Counted before the failure check, so a refused call shows up in the total as well.
    ++k->calls;
    if (k->fail) {
        // The return value only signals failure; the text travels through the recorded error,
        // which must therefore be set before returning 1.
        recurrence::direct_runtime::record_direct_executor_error(CorvestaError::evaluation("kernel refused its rows"));
        return 1;
    }
    for (std::uint32_t r = 0; r < row_count; ++r) {
        std::uint32_t d;
        std::memcpy(&d, static_cast<const std::uint8_t*>(rows) + 4 * r, 4);
        const std::complex<double> parameter{view.parameter_real[0], view.parameter_imag[0]};
        for (std::uint32_t j = 0; j < points; ++j) {
            // Momentum is stored as one row of momentum_pitch points per component, so form d
            // starts at row d * momentum_components. With 4 components and a pitch of 4, form 1
            // starts at 16. Only the first parameter is read.
            const std::complex<double> value =
                view.momentum[(std::uint64_t{d} * view.momentum_components) * view.momentum_pitch + j] * parameter;
            // Adding instead of assigning makes the result depend on cleared amplitudes: values
            // left by an earlier execution would be summed into this one.
            view.amplitude_real[d * view.pitch + j] += value.real();
            view.amplitude_imag[d * view.pitch + j] += value.imag();
        }
    }
    return 0;
}

// Packs the u32 values into the untyped row bytes. row_count is the number of values, which is
// right only for rows of one u32; a caller with wider rows has to set it again.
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
    // A term is a slot and its coefficient, so form 0 is the momentum of slot 0 and form 1 that of
    // slot 1.
    shape->momentum_forms = {Terms{{0, 1}}, Terms{{1, 1}}};
    shape->components = 4;
    shape->exact_factors = {{*ExactRational::new_normalized(1, 1), *ExactRational::new_normalized(0, 1)}};
    shape->current_count = 1;
    shape->destination_count = 2;
    shape->parameter_count = 1;
    auto ws = allocate_query_family_workspace(shape, capacity, false);
    EXPECT_TRUE(ws) << ws.error().message;
    // Groups and handles are parallel lists: handles[i] runs groups[i], and their roles must
    // agree. One group per destination gives two kernel calls per execution.
    ws->program.groups = {group(DirectExecutorRole::Closure, {0}, 7), group(DirectExecutorRole::Closure, {1}, 8)};
    // The handle keeps a bare pointer to the caller's kernel, which must stay alive for as long as
    // the workspace is executed.
    const QueryFamilyExecutorHandle handle{true, DirectExecutorRole::Closure, &kernel, &scale_momentum};
    ws->program.handles = {handle, handle};
    return std::move(*ws);
}

// Slot-plane momenta: component c of slot s at point j.
std::vector<double> momenta(std::uint32_t points, double scale) {
    // Planes are ordered by slot, then component, then point. For 3 points at scale 1, slot 1,
    // component 0, point 2 sits at (1 * 4 + 0) * 3 + 2 = 14 and holds 1 + 10 + 0 + 2 = 13.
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

// The callback stands for resetting the row tables. It holds resets by reference, so a test can
// switch the failure on or off after the arena is built, and resets must outlive the arena's use.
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
    // With neither a pending nor a retained workspace there is nothing to run, and the call is
    // refused.
    auto cold = execute_query_family(arena, {}, 3, out);
    ASSERT_FALSE(cold);
    EXPECT_EQ(cold.error().message, "on-the-fly recurrence: query-family execute requires a cold prepare");

    KernelContext kernel;
    // The capacity of 4 is larger than the 3 points executed, so a mix-up of row pitch and point
    // count would show in the output.
    arena.set_pending(family_workspace(kernel, 4));
    const std::vector<std::complex<double>> g{{0.5, 2.0}};
    ASSERT_TRUE(arena.load_query_family_parameters(g));
    auto counts = execute_query_family_counted(arena, momenta(3, 1.0), 3, out);
    ASSERT_TRUE(counts) << counts.error().message;
    // Both groups are closures of one row each, so only the closure part of the counts is nonzero.
    EXPECT_EQ(*counts, (QueryFamilyExecutionCounts{0, 0, 0, 0, 0, 0, 2, 2}));
    // The output is packed by the points of the call, not by the capacity. Destination 1, point 2
    // is out[5] = 13 * (0.5 + 2i) = 6.5 + 26i.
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
    // Two groups in each of two successful executions make 4; the refused cold call reached no
    // kernel.
    EXPECT_EQ(kernel.calls, 4);

    // Parameters are copied only when the lane's version moved.
    EXPECT_EQ(arena.retained()[0].parameter_version_seen, arena.parameter_version());
    const std::vector<std::complex<double>> h{{-1.0, 0.0}};
    // Loading new parameters moves the arena's version past the one the retained workspace has
    // seen, so the next execution must pick up -1: momentum 1 times -1 gives the -1 checked below.
    ASSERT_TRUE(arena.load_query_family_parameters(h));
    ASSERT_TRUE(execute_query_family(arena, momenta(2, 1.0), 2, two));
    EXPECT_EQ(two[0], std::complex<double>(-1.0, 0.0));

    // The output size must match exactly: 2 destinations at 2 points need 4 values, and the 6
    // offered are refused although they would suffice.
    auto shape = execute_query_family(arena, momenta(2, 1.0), 2, out);
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error().message, "on-the-fly recurrence: query-family output has 6 complex values, expected 4");
}

TEST(QueryFamilyExecution, WalkStopsAtAnAbsentHandleAndChecksRoles) {
    Resets resets;
    KernelContext kernel;
    QueryFamilyArena arena = arena_with(resets);
    QueryFamilyWorkspace ws = family_workspace(kernel, 2);
    // An absent handle ends the walk without an error: the first group has run, the call succeeds
    // and the candidate is retained.
    ws.program.handles[1].present = false;
    arena.set_pending(std::move(ws));
    ASSERT_TRUE(arena.load_query_family_parameters(std::vector<std::complex<double>>{{1.0, 0.0}}));
    std::vector<std::complex<double>> out(4);
    auto counts = execute_query_family_counted(arena, momenta(2, 1.0), 2, out);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->closure_calls, 1u);
    EXPECT_EQ(out[2], std::complex<double>(0.0, 0.0));  // destination 1 was never written

    QueryFamilyWorkspace mismatched = family_workspace(kernel, 2);
    // The group holds closure rows while its handle now claims the contribution role. Running it
    // would let a kernel read rows of another layout, so the execution is refused as an integrity
    // error.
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
    // Kernel and reset now fail in the same execution. The kernel's error is the one to report,
    // since it is the cause; the reset's message surfaces only in the next attempt.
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
    // The kernel would succeed this time, but the owed reset is tried first and still fails, so
    // its message comes back and the kernel count stays at 1.
    auto owed = execute_query_family(arena, momenta(2, 1.0), 2, out);
    ASSERT_FALSE(owed);
    EXPECT_EQ(owed.error().message, "row tables in use");
    EXPECT_EQ(kernel.calls, 1);  // no executor ran over unreset row tables
    resets.fail = false;
    arena.set_pending(family_workspace(kernel, 2));
    ASSERT_TRUE(execute_query_family(arena, momenta(2, 1.0), 2, out));
    // Destination 1, point 1 holds 1 + 10 + 1 = 12, so neither earlier failure left anything in
    // the amplitudes.
    EXPECT_EQ(out[3], std::complex<double>(12.0, 0.0));
}

// The one-point road of a family: a contribution group with a fanout
// program runs it in place of its handle (here a counting stand-in for the
// group's three-vector kernel), with the bits the kernel gives the same
// point in a batch; a batch runs the handle.
struct CountedKernel {
    int calls = 0;
};
// Both roads use this one object: the counting kernel passes it on and the fanout descriptor
// stores its address. A bit difference between them therefore cannot come from different scales.
const intr::IntrinsicScale kVertexScale{intr::kScaleFixed, 0, 0.75, -0.25};

std::uint32_t counted_three_vector(const void* context, const void* rows, std::uint32_t row_count, std::uint32_t points,
                                   intr::DirectArenaView view) {
    // Only calls through the handle pass here. The fanout descriptor names the intrinsic kernel
    // directly, so running the fanout leaves this count at 0.
    ++const_cast<CountedKernel*>(static_cast<const CountedKernel*>(context))->calls;
    return intr::color_ordered_three_vector_kernel(&kVertexScale, rows, row_count, points, view);
}

// Source rows u32 c: current c = momentum row c (imaginary part half of it);
// closure rows u32 pairs (c, d): amplitude d = current c.
std::uint32_t momenta_to_currents(const void*, const void* rows, std::uint32_t row_count, std::uint32_t points,
                                  intr::DirectArenaView view) {
    for (std::uint32_t r = 0; r < row_count; ++r) {
        std::uint32_t c;
        std::memcpy(&c, static_cast<const std::uint8_t*>(rows) + 4 * r, 4);
        for (std::uint32_t j = 0; j < points; ++j) {
            // Rows are counted across forms: with 4 components, row 5 is component 1 of form 1.
            // Values are assigned, so a repeated execution overwrites the earlier currents.
            view.current_real[c * view.pitch + j] = view.momentum[c * view.momentum_pitch + j];
            view.current_imag[c * view.pitch + j] = 0.5 * view.momentum[c * view.momentum_pitch + j];
        }
    }
    return 0;
}
std::uint32_t currents_to_amplitudes(const void*, const void* rows, std::uint32_t row_count, std::uint32_t points,
                                     intr::DirectArenaView view) {
    for (std::uint32_t r = 0; r < row_count; ++r) {
        // A row is two u32, hence the stride of 8 bytes: cd[0] is the current to read and cd[1]
        // the amplitude to write.
        std::uint32_t cd[2];
        std::memcpy(cd, static_cast<const std::uint8_t*>(rows) + 8 * r, 8);
        for (std::uint32_t j = 0; j < points; ++j) {
            view.amplitude_real[cd[1] * view.pitch + j] = view.current_real[cd[0] * view.pitch + j];
            view.amplitude_imag[cd[1] * view.pitch + j] = view.current_imag[cd[0] * view.pitch + j];
        }
    }
    return 0;
}

QueryFamilyWorkspace fanout_workspace(CountedKernel& kernel, std::uint32_t capacity) {
    namespace db = recurrence::direct_backend;
    auto shape = std::make_shared<QueryFamilyWorkspaceShape>();
    shape->external_slots = 2;
    shape->momentum_forms = {Terms{{0, 1}}, Terms{{0, 1}, {1, -1}}};
    shape->components = 4;
    shape->exact_factors = {{*ExactRational::new_normalized(1, 1), *ExactRational::new_normalized(0, 1)},
                            {*ExactRational::new_normalized(1, 2), *ExactRational::new_normalized(-1, 3)}};
    // Of the 20 currents, 0 to 7 are the two four-component parents and 8 to 19 the three
    // contribution destinations. The 12 amplitudes copy the latter one to one.
    shape->current_count = 20;
    shape->destination_count = 12;
    shape->parameter_count = 1;
    auto ws = allocate_query_family_workspace(shape, capacity, true);
    EXPECT_TRUE(ws) << ws.error().message;
    // Two rows of one vertex (a run) and a single, each initialising its destination.
    const std::vector<DirectContributionRow> rows = {
        {0, 4, 0, 1, 8, 0, 0, 1}, {0, 4, 0, 1, 12, 1, 0, 1}, {4, 0, 1, 0, 16, 1, 0, 1}};
    QueryFamilyExecutionGroup contribution;
    contribution.role = DirectExecutorRole::Contribution;
    contribution.rows.resize(rows.size() * sizeof(DirectContributionRow));
    std::memcpy(contribution.rows.data(), rows.data(), contribution.rows.size());
    contribution.row_count = rows.size();
    contribution.executor_id = 5;
    std::vector<std::uint32_t> closure;
    // Pairs current 8 + d with amplitude d; for d = 4 the row is (12, 4), the first component of
    // the second contribution.
    for (std::uint32_t d = 0; d < 12; ++d) closure.insert(closure.end(), {8 + d, d});
    QueryFamilyExecutionGroup copy = group(DirectExecutorRole::Closure, closure, 6);
    // group counted 24 single values, but a closure row here takes two of them.
    copy.row_count = 12;
    // The order carries the data: the source group fills currents 0 to 7, the contribution group
    // builds 8 to 19 from them, and the closure group copies those to the amplitudes.
    ws->program.groups = {group(DirectExecutorRole::Source, {0, 1, 2, 3, 4, 5, 6, 7}, 4), contribution, copy};
    ws->program.handles = {{true, DirectExecutorRole::Source, nullptr, &momenta_to_currents},
                           {true, DirectExecutorRole::Contribution, &kernel, &counted_three_vector},
                           {true, DirectExecutorRole::Closure, nullptr, &currents_to_amplitudes}};
    // One descriptor per group keeps the indices aligned with program.groups. Only entry 1 is
    // filled in, because the contribution group is the one meant to get a fanout.
    std::vector<db::RowGroupDescriptor> descriptors(3);
    descriptors[1].kind = db::kDescriptorContribution;
    descriptors[1].rows = rows;
    descriptors[1].handle_role = DirectExecutorRole::Contribution;
    descriptors[1].function = &intr::color_ordered_three_vector_kernel;
    descriptors[1].context = &kVertexScale;
    db::ContributionIntrinsicCapability cap;
    cap.context = &kVertexScale;
    cap.parent_component_counts[0] = cap.parent_component_counts[1] = 4;
    cap.vertex_kind = intr::kVertexThreeVector;
    cap.destination_component_count = 4;
    cap.kind = 1;
    descriptors[1].capability = cap;
    descriptors[1].metadata = db::ContributionMetadata{4, 0};
    auto fanouts = recurrence::direct_runtime::compile_fused_fanout_group(descriptors, 20, 2, 1, 2);
    EXPECT_TRUE(fanouts) << fanouts.error().message;
    // Without a compiled program for group 1, a one-point run would have no fanout to take and the
    // comparison of the two roads would lose its meaning.
    EXPECT_TRUE(fanouts->groups[1].has_value());
    ws->program.fanouts = std::move(*fanouts);
    return std::move(*ws);
}

TEST(QueryFamilyExecution, OnePointRunsTheFanoutWithTheBatchBits) {
    Resets resets;
    const std::vector<std::complex<double>> g{{1.0, 0.0}};
    CountedKernel batch_kernel;
    QueryFamilyArena batch = arena_with(resets);
    batch.set_pending(fanout_workspace(batch_kernel, 3));
    ASSERT_TRUE(batch.load_query_family_parameters(g));
    std::vector<double> three = momenta(3, 0.7);
    // The quadratic term, from 0 up to 0.01 * 23 * 23 = 5.29, breaks the even spacing of the
    // momenta, so rounding and mixed-up points have more chance to show.
    for (std::size_t i = 0; i < three.size(); ++i) three[i] += 0.01 * static_cast<double>(i * i);
    std::vector<std::complex<double>> batch_out(12 * 3);
    ASSERT_TRUE(execute_query_family(batch, three, 3, batch_out));
    // One call covers the three rows and three points of the contribution group.
    EXPECT_EQ(batch_kernel.calls, 1);

    CountedKernel one_kernel;
    QueryFamilyArena one = arena_with(resets);
    one.set_pending(fanout_workspace(one_kernel, 1));
    ASSERT_TRUE(one.load_query_family_parameters(g));
    for (std::uint32_t p = 0; p < 3; ++p) {
        std::vector<double> alone(8);
        // In the batch, plane k holds point p at k * 3 + p; with a single point each plane shrinks
        // to one value at index k.
        for (std::uint32_t k = 0; k < 8; ++k) alone[k] = three[k * 3 + p];
        std::vector<std::complex<double>> out(12);
        ASSERT_TRUE(execute_query_family(one, alone, 1, out));
        for (std::uint32_t d = 0; d < 12; ++d) {
            // Comparing bit patterns is stricter than comparing numbers: it also tells -0.0 from
            // 0.0.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out[d].real()),
                      std::bit_cast<std::uint64_t>(batch_out[d * 3 + p].real()))
                << p << " " << d;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out[d].imag()),
                      std::bit_cast<std::uint64_t>(batch_out[d * 3 + p].imag()))
                << p << " " << d;
        }
        // Guards against two roads that agree only because both wrote zeros. Index 4 is the first
        // component of the second contribution.
        EXPECT_NE(out[4], std::complex<double>(0.0, 0.0));
    }
    // Three executions, the first from the pending workspace and the next two from the retained
    // one, all bypassed the handle.
    EXPECT_EQ(one_kernel.calls, 0);
}
}  // namespace
}  // namespace corvesta::on_the_fly
