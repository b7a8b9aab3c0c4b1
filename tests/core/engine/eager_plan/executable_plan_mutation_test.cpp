// Every field of a small valid plan set to boundary and random values, one
// or several at a time: the layout either refuses the plan or returns one
// whose ranges lie inside its arenas. Run under the sanitizers, this catches
// any read or write the layout's checks let through.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "tests/core/engine/eager_plan/tiny_plan.hpp"

namespace corvesta::eager_plan_test {
namespace {

using namespace corvesta::eager_plan;

// One setter per scalar field of every table the layout reads.
std::vector<std::function<void(EagerPlanV3&, std::uint64_t)>> field_setters() {
    std::vector<std::function<void(EagerPlanV3&, std::uint64_t)>> out;
    // The generic lambda lets one body serve rows of different types. It receives two member
    // pointers, one from the plan to a table and one from the row type to a field, so a new table
    // or field needs only one more call below.
    const auto add = [&](auto table, auto member) {
        // The member pointers are captured by value because the stored setter outlives this call
        // of add; capturing them by reference would leave it reading dead parameters.
        out.push_back([table, member](EagerPlanV3& p, std::uint64_t v) {
            auto& rows = p.*table;
            // An empty table has no row to change, and the modulo below would divide by zero, so
            // the change is dropped and the round continues with its other changes.
            if (rows.empty()) return;
            // The low bits of v choose the row and the rest carry the new field value. With v =
            // (12 << 8) | 5 and three rows, row 5 % 3 = 2 receives 12.
            auto& row = rows[v % rows.size()];
            using Field = std::remove_reference_t<decltype(row.*member)>;
            // The cast narrows to the field's own type, so a value wider than the field keeps its
            // low bits: 2^56 - 1 becomes UINT32_MAX in a 32-bit unsigned field.
            row.*member = static_cast<Field>(v >> 8);
        });
    };
    using P = EagerPlanV3;
    add(&P::currents, &EagerPlanCurrentRow::id);
    add(&P::currents, &EagerPlanCurrentRow::component_start);
    add(&P::currents, &EagerPlanCurrentRow::component_count);
    add(&P::currents, &EagerPlanCurrentRow::is_source);
    add(&P::values, &EagerPlanValueRow::slot);
    add(&P::values, &EagerPlanValueRow::current_id);
    add(&P::values, &EagerPlanValueRow::component_start);
    add(&P::values, &EagerPlanValueRow::component_count);
    add(&P::values, &EagerPlanValueRow::kind);
    add(&P::momenta, &EagerPlanMomentumRow::component_count);
    add(&P::momenta, &EagerPlanMomentumRow::component_start);
    add(&P::couplings, &EagerPlanCouplingRow::real_parameter_id);
    add(&P::couplings, &EagerPlanCouplingRow::constant_factor_id);
    // The start and count of a range are separate setters, so a range can be moved without being
    // resized, or resized without being moved, and can end up reaching past the rows it should
    // cover.
    add(&P::stages, &EagerPlanStageRow::invocation_start);
    add(&P::stages, &EagerPlanStageRow::invocation_count);
    add(&P::stages, &EagerPlanStageRow::attachment_start);
    add(&P::stages, &EagerPlanStageRow::attachment_count);
    add(&P::stages, &EagerPlanStageRow::finalization_start);
    add(&P::stages, &EagerPlanStageRow::finalization_count);
    add(&P::invocations, &EagerPlanInvocationRow::kernel_id);
    add(&P::invocations, &EagerPlanInvocationRow::first_input_slot);
    add(&P::invocations, &EagerPlanInvocationRow::second_input_slot);
    add(&P::invocations, &EagerPlanInvocationRow::first_momentum_slot);
    add(&P::invocations, &EagerPlanInvocationRow::coupling_id);
    add(&P::invocations, &EagerPlanInvocationRow::attachment_start);
    add(&P::invocations, &EagerPlanInvocationRow::attachment_count);
    add(&P::invocations, &EagerPlanInvocationRow::selector_domain_id);
    add(&P::attachments, &EagerPlanAttachmentRow::result_current_id);
    add(&P::attachments, &EagerPlanAttachmentRow::color_factor_id);
    add(&P::attachments, &EagerPlanAttachmentRow::representative_evaluation_factor_id);
    add(&P::attachments, &EagerPlanAttachmentRow::selector_domain_id);
    add(&P::finalizations, &EagerPlanFinalizationRow::propagator_kernel_id);
    add(&P::finalizations, &EagerPlanFinalizationRow::current_id);
    add(&P::finalizations, &EagerPlanFinalizationRow::current_value_slot);
    add(&P::finalizations, &EagerPlanFinalizationRow::propagated_value_slot);
    add(&P::finalizations, &EagerPlanFinalizationRow::momentum_slot);
    add(&P::finalizations, &EagerPlanFinalizationRow::current_domain_id);
    add(&P::finalizations, &EagerPlanFinalizationRow::propagated_domain_id);
    add(&P::closures, &EagerPlanClosureRow::kernel_id);
    add(&P::closures, &EagerPlanClosureRow::first_value_slot);
    add(&P::closures, &EagerPlanClosureRow::second_value_slot);
    add(&P::closures, &EagerPlanClosureRow::amplitude_root_id);
    add(&P::closures, &EagerPlanClosureRow::coherent_group_id);
    add(&P::closures, &EagerPlanClosureRow::coupling_id);
    add(&P::closures, &EagerPlanClosureRow::color_factor_id);
    add(&P::closures, &EagerPlanClosureRow::coefficient_start);
    add(&P::closures, &EagerPlanClosureRow::coefficient_count);
    add(&P::closures, &EagerPlanClosureRow::selector_domain_id);
    add(&P::direct_coefficients, &EagerPlanDirectCoefficientRow::component_index);
    add(&P::direct_coefficients, &EagerPlanDirectCoefficientRow::factor_id);
    add(&P::selector_domains, &EagerPlanSelectorDomainRow::member_start);
    add(&P::selector_domains, &EagerPlanSelectorDomainRow::member_count);
    add(&P::reduction_groups, &EagerPlanReductionGroupRow::group_id);
    add(&P::reduction_groups, &EagerPlanReductionGroupRow::root_entry_start);
    add(&P::reduction_groups, &EagerPlanReductionGroupRow::root_entry_count);
    add(&P::reduction_groups, &EagerPlanReductionGroupRow::member_entry_start);
    add(&P::reduction_groups, &EagerPlanReductionGroupRow::member_entry_count);
    add(&P::reduction_entries, &EagerPlanReductionEntryRow::kind);
    add(&P::reduction_entries, &EagerPlanReductionEntryRow::group_id);
    add(&P::reduction_entries, &EagerPlanReductionEntryRow::operand_0);
    add(&P::reduction_entries, &EagerPlanReductionEntryRow::operand_1);
    add(&P::reduction_entries, &EagerPlanReductionEntryRow::operand_2);
    add(&P::reduction_entries, &EagerPlanReductionEntryRow::operand_3);
    // These two fields belong to the plan itself and not to a row, so the low byte of v goes
    // unused; the shift keeps the encoding shared with the table setters.
    out.push_back([](EagerPlanV3& p, std::uint64_t v) { p.color_contraction_entry_start = v >> 8; });
    out.push_back([](EagerPlanV3& p, std::uint64_t v) { p.color_contraction_entry_count = v >> 8; });
    // Memberships are bare integers with no member to point at, so add cannot build this setter
    // and the emptiness check is repeated here.
    out.push_back([](EagerPlanV3& p, std::uint64_t v) {
        if (!p.selector_memberships.empty())
            p.selector_memberships[v % p.selector_memberships.size()] = static_cast<std::uint32_t>(v >> 8);
    });
    return out;
}

// Packs a field value above a random low byte, the form the setters unpack. The list favours small
// indices around the sizes of a tiny plan and values next to the 32-bit limit, where start plus
// count would wrap.
std::uint64_t interesting(std::mt19937_64& rng) {
    static constexpr std::uint64_t kValues[] = {
        0, 1, 2, 3, 4, 7, 8, 12, UINT32_MAX, UINT32_MAX - 1, UINT64_MAX >> 8, (UINT64_MAX >> 8) - 3};
    // Twelve of the sixteen picks take a listed value; picks 12 to 15 fall through to a random
    // number from 0 to 63.
    const std::uint64_t pick = rng() % 16;
    const std::uint64_t value = pick < std::size(kValues) ? kValues[pick] : rng() % 64;
    // The listed values stop at UINT64_MAX >> 8, so this shift loses no bits and the setter's v >>
    // 8 gives the value back exactly.
    return (value << 8) | (rng() & 0xff);
}

TEST(EagerExecutablePlanMutation, MutatedPlansAreRefusedOrStayInsideTheirArenas) {
    const auto setters = field_setters();
    // The seed is constant and the standard specifies the output of mt19937_64, so a failing round
    // recurs on the next run.
    std::mt19937_64 rng(0x5eed19);
    for (int round = 0; round < 4000; ++round) {
        // A fresh plan for each round keeps changes from piling up, which would soon leave nothing
        // but refused plans.
        TinyPlan t = tiny_plan();
        // One to three changes; two of them may hit the same field, and then the later one wins.
        const int changes = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < changes; ++k) setters[rng() % setters.size()](t.plan, interesting(rng));
        const auto r = lay_out_eager_plan_v3(t.plan, t.inputs());
        // Any refusal is accepted here whatever its text; the exact messages are pinned in the
        // layout's own tests.
        if (!r) continue;
        // The width is compared first so that total - width cannot wrap, and start + width is
        // never formed because a huge start could wrap it back into range. For total 12, start 10
        // and width 4, the test 10 <= 8 fails.
        const auto inside = [](const SlotRange& s, std::uint64_t total) {
            return s.width <= total && s.start <= total - s.width;
        };
        for (const auto& stage : r->stages) {
            // Attachments write into their stage's own workspace, so they are bounded by that
            // stage's width and not by the plan-wide value count used for the operands below.
            for (const auto& a : stage.attachments) ASSERT_TRUE(inside(a.workspace, stage.workspace_width));
            for (const auto& i : stage.invocations) {
                ASSERT_TRUE(inside(i.left_value, r->value_component_count));
                ASSERT_TRUE(inside(i.right_value, r->value_component_count));
                // attachment_end is one past the last attachment, so it may equal the size.
                ASSERT_LE(i.attachment_end, stage.attachments.size());
            }
            for (const auto& f : stage.unpropagated_finalizations)
                ASSERT_TRUE(inside(f.value, r->value_component_count));
        }
        for (const auto& c : r->direct_closures) {
            ASSERT_TRUE(inside(c.left_value, r->value_component_count));
            // An amplitude index names a single element, so equality with the count is already
            // outside.
            ASSERT_LT(c.amplitude_index, r->amplitude_count);
        }
        for (const auto& term : r->color_contraction_terms) ASSERT_LT(term.left_group, r->reduction_groups.size());
    }
}

}  // namespace
}  // namespace corvesta::eager_plan_test
