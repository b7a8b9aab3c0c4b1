// The executable layout of a small plan: what it resolves (slot ranges,
// combined factors, workspaces, first writes, kernel order) and the exact
// refusal of each broken reference, one mutation per row.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/core/engine/eager_plan/tiny_plan.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::eager_plan_test {
namespace {

using namespace corvesta::eager_plan;

// The unmodified tiny plan must lay out, since the refusal table changes this same plan and relies
// on each refusal coming from its own mutation.
TEST(EagerExecutablePlan, TinyPlanResolvesEveryReference) {
    const TinyPlan t = tiny_plan();
    const auto r = lay_out_eager_plan_v3(t.plan, t.inputs());
    // The streamed error is evaluated only when the assertion fails, so r.error() is not touched
    // on a successful result.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Three value slots of four components each: the two source slots at 0 and 4, and the
    // finalized one at 8.
    EXPECT_EQ(r->value_component_count, 12u);
    EXPECT_EQ(r->amplitude_count, 1u);
    // The sizes are asserted before an element is taken, here and below, so a wrong count ends the
    // test instead of indexing past the end.
    ASSERT_EQ(r->stages.size(), 1u);
    const ExecutableStage& s = r->stages[0];
    ASSERT_EQ(s.attachments.size(), 1u);
    // colour 1 x evaluation 2 x normalization 1 / representative 2
    EXPECT_EQ(s.attachments[0].factor, Complex(1.0, 0.0));
    // The stage has a single attachment, so it must be the one that writes first into the
    // workspace.
    EXPECT_TRUE(s.attachments[0].first_write);
    EXPECT_EQ(s.attachments[0].workspace, (SlotRange{0, 4}));
    EXPECT_EQ(s.workspace_width, 4u);
    ASSERT_EQ(s.unpropagated_finalizations.size(), 1u);
    EXPECT_EQ(s.unpropagated_finalizations[0].value, (SlotRange{8, 4}));
    ASSERT_EQ(r->direct_closures.size(), 1u);
    EXPECT_EQ(r->direct_closures[0].factor, Complex(2.0, 0.0));
    EXPECT_TRUE(r->direct_closures[0].first_write);
    // The two source value slots are never stored by a finalization.
    EXPECT_EQ(r->initial_value_slots, (std::vector<SlotRange>{{0, 4}, {4, 4}}));
    ASSERT_EQ(r->color_contraction_terms.size(), 1u);
    // The plan's start and count pairs come out as explicit member lists: domain 0 is empty and
    // domain 1 holds only member 0.
    EXPECT_EQ(r->selector_domains.members, (std::vector<std::vector<std::uint32_t>>{{}, {0}}));
}

// Three invocations of kernels 7, 3, 7 feeding two currents: the stage lists
// them 3, 7, 7 and the first attachment met in that order writes first.
TEST(EagerExecutablePlan, InvocationsRunInKernelOrderAndMarkFirstWrites) {
    TinyPlan t = tiny_plan();
    EagerPlanV3& p = t.plan;
    // The ids are neither dense nor sorted, with kernel 7 at position 0, so the layout has to find
    // kernels by id and not by position.
    t.kernels = {vertex_kernel(7), vertex_kernel(3)};
    // The stage's counts must grow with the tables replaced below, because they tell the layout
    // how many of the rows belong to the stage.
    p.stages[0].invocation_count = 3;
    p.stages[0].attachment_count = 3;
    p.invocations = {
        {0, 7, 0, 1, 0, 0, 0, 0, 0, 1, 1}, {0, 3, 0, 1, 0, 0, 0, 0, 1, 1, 1}, {0, 7, 1, 0, 0, 0, 0, 0, 2, 1, 1}};
    p.attachments = {{0, 2, 0, 1, 0, 1, 1}, {1, 2, 2, 0, 0, 0, 1}, {2, 2, 0, 0, 0, 0, 1}};
    const auto r = lay_out_eager_plan_v3(p, t.inputs());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const ExecutableStage& s = r->stages[0];
    ASSERT_EQ(s.invocations.size(), 3u);
    EXPECT_EQ(s.invocations[0].kernel_id, 3u);
    // Sorting moves the invocations but not the attachments, so the start still points at the row
    // from the plan: kernel 3 was the second invocation and keeps attachment 1. The two
    // invocations of kernel 7 keep their relative order, with starts 0 and 2.
    EXPECT_EQ(s.invocations[0].attachment_start, 1u);
    EXPECT_EQ(s.invocations[1].attachment_start, 0u);
    EXPECT_EQ(s.invocations[2].attachment_start, 2u);
    // Attachment 0 comes first in the table, yet its invocation runs after that of kernel 3, so
    // first_write follows the run order and not the table position.
    EXPECT_FALSE(s.attachments[0].first_write);
    EXPECT_TRUE(s.attachments[1].first_write);
    EXPECT_FALSE(s.attachments[2].first_write);
    EXPECT_EQ(s.attachments[1].factor, Complex(0.5, 0.0));
}

// One mutation of a valid plan, with the text its refusal must carry.
struct Refusal {
    const char* name;
    std::function<void(TinyPlan&)> mutate;
    std::string message;
};

TEST(EagerExecutablePlan, RefusalsNameTheBrokenReference) {
    // A row should break one thing and keep the rest consistent, because one message comes back
    // and a second defect could hide the one under test. This is why several mutations below also
    // add rows, counts or kernels.
    const Refusal cases[] = {
        {"bad kernel role", [](TinyPlan& t) { t.kernels[0].role = PreparedKernelRole::Closure; },
         "eager invocation kernel 0 has role Closure, expected Vertex"},
        {"unknown kernel", [](TinyPlan& t) { t.plan.invocations[0].kernel_id = 9; },
         "eager invocation references unknown kernel 9"},
        {"closure with coefficients and a kernel", [](TinyPlan& t) { t.plan.closures[0].kernel_id = 0; },
         "eager kernel closure 0 also has direct coefficients"},
        {"zero representative factor",
         [](TinyPlan& t) { t.plan.attachments[0].representative_evaluation_factor_id = 3; },
         "eager attachment representative evaluation factor is zero"},
        {"non-contiguous attachments",
         [](TinyPlan& t) {
             // The two invocations claim attachments 1 and 0 in that order. A second attachment
             // row is added so that both ranges lie inside the table and only their order is
             // wrong.
             auto& p = t.plan;
             p.stages[0].invocation_count = 2;
             p.stages[0].attachment_count = 2;
             p.invocations = {{0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1}, {0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1}};
             p.attachments.push_back(p.attachments[0]);
         },
         "eager invocation 0 has an empty or noncontiguous attachment range"},
        {"finalization aliasing",
         [](TinyPlan& t) {
             // Both outputs now name one slot, so storing the propagated value would overwrite the
             // current value.
             auto& f = t.plan.finalizations[0];
             f.propagated_value_slot = f.current_value_slot;
             f.propagated_domain_id = 1;
         },
         "eager finalization 0 aliases its outputs"},
        {"coupling without a constant", [](TinyPlan& t) { t.plan.couplings[0].constant_factor_id = kMissing; },
         "eager coupling constant uses the reserved missing ID"},
        {"coupling parameter beyond the prepared slots", [](TinyPlan& t) { t.plan.couplings[0].real_parameter_id = 0; },
         "eager coupling 0 real parameter index 0 is outside 0..0"},
        {"invocation without coupling", [](TinyPlan& t) { t.plan.invocations[0].coupling_id = kMissing; },
         "eager invocation coupling uses the reserved missing ID"},
        {"current flags",
         [](TinyPlan& t) {
             // The id is changed too, yet the message still says current 1: it reports the row's
             // position, not its id.
             t.plan.currents[1].is_source = 2;
             t.plan.currents[1].id = 7;
         },
         "eager current 1 has unsupported flags"},
        {"value without its current", [](TinyPlan& t) { t.plan.values[2].current_id = 3; },
         "eager value current index 3 is outside 0..3"},
        {"non-finite factor", [](TinyPlan& t) { t.plan.exact_factors[1].imaginary = std::nan(""); },
         "eager exact factor 1 is not finite"},
        {"no closures", [](TinyPlan& t) { t.plan.closures.clear(); }, "eager execution plan has no amplitude outputs"},
        {"gap in amplitudes", [](TinyPlan& t) { t.plan.closures[0].amplitude_root_id = 1; },
         "eager closure amplitude indices are not dense"},
        {"repeated input descriptor",
         [](TinyPlan& t) {
             // The two inputs agree in the first number and differ in the second, 3 against 9, and
             // still count as a repeat.
             t.kernels[0].inputs.push_back({5, 3});
             t.kernels[0].inputs.push_back({5, 9});
         },
         "eager kernel 0 repeats an input descriptor"},
        {"block of four with a momentum",
         [](TinyPlan& t) {
             t.kernels[0].block_size = 4;
             t.kernels[0].inputs.push_back({2, 0});
         },
         "eager kernel 0 has an invalid independent block contract"},
        {"duplicate coherent group",
         [](TinyPlan& t) {
             // A second group under the same id claims its own entries, so
             // only the repeated id can refuse it.
             auto& p = t.plan;
             p.reduction_groups.push_back({0, 3, 1, 0, 0, 0, 0});
             p.reduction_entries.push_back({EagerReductionEntryKind::Root, 0, 0, 0, 0, 0});
         },
         "eager reduction groups repeat coherent group IDs"},
        {"two empty domains", [](TinyPlan& t) { t.plan.selector_domains = {{0, 0}, {0, 0}, {0, 1}}; },
         "eager selector domain 1 duplicates an earlier domain"},
        {"closure domain wider than its group",
         [](TinyPlan& t) {
             // Domain 1 now spans members 0 and 1, while a second root and group are added beside
             // the first. The copied closure moves to root 1, amplitude 1 and group 1, so the
             // amplitude indices 0 and 1 stay dense and the check on domains is the one that
             // answers.
             auto& p = t.plan;
             p.selector_memberships = {0, 1};
             p.selector_domains = {{0, 0}, {0, 2}};
             p.reduction_groups.push_back({1, 3, 1, 4, 0, 0, 0});
             p.reduction_entries.push_back({EagerReductionEntryKind::Root, 1, 1, 0, 0, 0});
             p.closures.push_back(p.closures[0]);
             p.closures[1].root_id = 1;
             p.closures[1].amplitude_root_id = 1;
             p.closures[1].coherent_group_id = 1;
         },
         "eager closure 0 selector domain does not match its dependency closure"},
        {"attachment feeding a current another stage finalizes",
         [](TinyPlan& t) { t.plan.attachments[0].result_current_id = 1; },
         "eager stage 1 attachment 0 has no finalized current"},
        {"unowned reduction entry",
         [](TinyPlan& t) { t.plan.reduction_entries.push_back({EagerReductionEntryKind::Root, 0, 0, 0, 0, 0}); },
         "eager reduction entry catalog contains unowned rows"},
        {"missing propagated output with a nonempty domain",
         [](TinyPlan& t) { t.plan.finalizations[0].propagated_domain_id = 1; },
         "eager stage 1 propagated finalization 0 selector domain does not match its dependency closure"},
        {"propagated output without a kernel",
         [](TinyPlan& t) {
             auto& p = t.plan;
             // The new slot 3 starts at component 12, right behind the existing twelve, so the
             // propagated output names a real slot and only the kernel is lacking.
             p.values.push_back({3, 2, 12, 4, EagerValueSlotKind::Propagated});
             p.finalizations[0].propagated_value_slot = 3;
             p.finalizations[0].propagated_domain_id = 0;
         },
         "eager finalization 0 has a propagated output but no kernel"},
        {"finalization kernel reading a coupling",
         [](TinyPlan& t) {
             auto& p = t.plan;
             p.values.push_back({3, 2, 12, 4, EagerValueSlotKind::Propagated});
             p.finalizations[0].propagated_value_slot = 3;
             p.finalizations[0].propagator_kernel_id = 5;
             // The kernel exists, has the Finalization role and puts out four components like the
             // slot it would fill. That leaves its last input, {4, 0}, which the message calls
             // CouplingReal, as the reason for the refusal.
             PreparedKernelSpec k;
             k.kernel_id = 5;
             k.output_arity = 4;
             k.role = PreparedKernelRole::Finalization;
             k.inputs = {{0, 0}, {2, 0}, {4, 0}};
             t.kernels.push_back(k);
         },
         "eager Finalization kernel 5 cannot use input descriptor CouplingReal"},
        {"stage indices not increasing",
         [](TinyPlan& t) {
             auto& p = t.plan;
             // The second stage repeats the index of the first; strictly increasing means that an
             // equal index is refused as well.
             p.stages.push_back({1, 1, 1, 0, 1, 0, 1, 0});
         },
         "eager stage indices must be strictly increasing"},
        {"direct closure with a coupling", [](TinyPlan& t) { t.plan.closures[0].coupling_id = 0; },
         "eager direct closure 0 has inconsistent kernel metadata"},
        {"direct coefficients out of order",
         [](TinyPlan& t) { std::swap(t.plan.direct_coefficients[1], t.plan.direct_coefficients[2]); },
         "eager direct closure 0 coefficients are not component ordered"},
    };
    // The last argument is the error kind expected for the whole table, so a row whose refusal has
    // another kind needs a table of its own.
    test_support::expect_refusals(
        cases,
        [](const Refusal& c) {
            // The plan is rebuilt for each row, so a mutation cannot leak into the next one.
            TinyPlan t = tiny_plan();
            c.mutate(t);
            return lay_out_eager_plan_v3(t.plan, t.inputs());
        },
        CorvestaErrorKind::Artifact);
}

// With twelve values, a block of 6 and 2 points, the sums are 0 + ... + 5 = 15 and 6 + ... + 11 =
// 51. Small integers add exactly in doubles, so equality is a fair test. Empty input with block
// size 0 still yields one zero per point.
TEST(EagerExecutablePlan, ResolvedPointTotalsSumEachBlock) {
    const std::vector<double> values{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(sum_resolved_point_totals(values, 6, 2), (std::vector<double>{15, 51}));
    EXPECT_EQ(sum_resolved_point_totals({}, 0, 2), (std::vector<double>{0.0, 0.0}));
}

}  // namespace
}  // namespace corvesta::eager_plan_test
