// The smallest plan that passes the executable layout: two source currents
// feed one vertex invocation whose single attachment builds current 2, which
// a copy finalization stores and a direct closure contracts with itself into
// amplitude 0 of coherent group 0. Tests mutate one field and expect the
// layout's exact refusal.
#pragma once

#include <vector>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/engine/eager_plan/executable_plan.hpp"

namespace corvesta::eager_plan_test {

// Builds a plan by filling its tables row by row, together with the one kernel its invocation
// names. Rows refer to each other by index and by start and count, so adding or removing a row
// means updating the ranges that cover it. A test takes the plan, edits a field and then asks for
// the layout inputs, which pair the kernels and couplings with a parameter count.
inline constexpr std::uint32_t kMissing = UINT32_MAX;

struct TinyPlan {
    EagerPlanV3 plan;
    std::vector<eager_plan::PreparedKernelSpec> kernels;

    // Call this after editing the kernels or couplings, so that the inputs reflect the edit.
    [[nodiscard]] eager_plan::EagerPlanLayoutInputs inputs(std::uint64_t parameter_count = 0) const {
        return {kernels, plan.couplings, parameter_count};
    }
};

// Lists nine inputs in order: components 0 to 3 of role 0, the same four of role 1, then a single
// component of role 4. The output arity 4 matches the width of current 2.
inline eager_plan::PreparedKernelSpec vertex_kernel(std::uint32_t id) {
    eager_plan::PreparedKernelSpec k;
    k.kernel_id = id;
    k.output_arity = 4;
    k.role = eager_plan::PreparedKernelRole::Vertex;
    for (std::uint32_t role : {0u, 1u})
        for (std::uint32_t c = 0; c < 4; ++c) k.inputs.push_back({role, c});
    k.inputs.push_back({4, 0});
    return k;
}

inline TinyPlan tiny_plan() {
    TinyPlan t;
    EagerPlanV3& p = t.plan;
    // Components are packed end to end, starting at 0, 4 and 8. The last field is 1 for the two
    // sources and 0 for the built current, in step with the slot kinds below.
    for (std::uint32_t c = 0; c < 3; ++c) p.currents.push_back({c, 4u * c, 4, 0, c < 2 ? 1u : 0u});
    p.values = {{0, 0, 0, 4, EagerValueSlotKind::Source},
                {1, 1, 4, 4, EagerValueSlotKind::Source},
                {2, 2, 8, 4, EagerValueSlotKind::Current}};
    p.momenta = {{0, 0, 0, 4}};
    // 0: 1, 1: 2, 2: 0.5, 3: -0.0
    p.exact_factors = {{0, 1.0, 0.0, 0, 0, kMissing, kMissing},
                       {1, 2.0, 0.0, 0, 0, kMissing, kMissing},
                       {2, 0.5, 0.0, 0, 0, kMissing, kMissing},
                       {3, -0.0, 0.0, 0, 0, kMissing, kMissing}};
    p.couplings = {{0, kMissing, kMissing, 0}};
    p.stages = {{1, 1, 0, 1, 0, 1, 0, 1}};
    p.invocations = {{0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1}};
    p.attachments = {{0, 2, 0, 1, 0, 1, 1}};
    p.finalizations = {{kMissing, 2, 2, kMissing, 0, 1, 0}};
    p.closures = {{0, kMissing, 2, 2, 0, 0, kMissing, 0, 0, 1, 0, 0, 4, 1}};
    // The closure's range 0, 4 covers these four rows. Component 0 takes factor 0, which is 1, and
    // components 1 to 3 take factor 3, which is -0.0.
    for (std::uint32_t c = 0; c < 4; ++c) p.direct_coefficients.push_back({0, c, c == 0 ? 0u : 3u});
    // Domain 0 is empty and domain 1 holds one membership, group 0.
    p.selector_domains = {{0, 0}, {0, 1}};
    p.selector_memberships = {0};
    p.reduction_groups = {{0, 0, 1, 1, 1, 0, 0}};
    p.reduction_entries = {{EagerReductionEntryKind::Root, 0, 0, 0, 0, 0},
                           {EagerReductionEntryKind::SelectorMember, 0, 0, 0, 0, 0},
                           {EagerReductionEntryKind::ColorContraction, 0, 0, 0, 0, kMissing}};
    // The contraction entry follows the root and the selector member, hence index 2; inserting an
    // entry before it shifts this start.
    p.color_contraction_entry_start = 2;
    p.color_contraction_entry_count = 1;
    t.kernels = {vertex_kernel(0)};
    return t;
}

}  // namespace corvesta::eager_plan_test
