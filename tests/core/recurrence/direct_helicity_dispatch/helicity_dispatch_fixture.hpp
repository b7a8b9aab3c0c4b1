// The helicity dispatch that fits the all-flow-union fixture plan
// (tests/core/recurrence/direct_plan/direct_plan_fixture.hpp).
#pragma once

#include <utility>

#include "core/recurrence/direct_helicity_dispatch/helicity_dispatch.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta::test {

// Sources on two slots, one contribution (currents 0 and 1 into current 2),
// its finalization and one closure, all at stage 1, for one resolved
// helicity; that helicity's dispatch runs the contribution, finalization and
// closure groups.
inline DirectHelicityDispatchParts all_flow_union_dispatch_parts(const DirectRecurrencePlan& plan) {
    DirectHelicityDispatchParts d;
    d.runtime_layout_digest = plan.runtime_layout_digest();
    d.source_row_count = 2;
    d.contribution_row_count = 1;
    d.finalization_row_count = 1;
    d.closure_row_count = 1;
    d.amplitude_destination_count = 1;
    d.direct_executor_count = 4;
    d.resolved_helicity_count = 1;
    d.support_domains = {{0, 1}};
    d.support_words = {1};
    d.split_row_groups = {{1, DirectExecutorRole::Contribution, 1, 0, 1, 0},
                          {1, DirectExecutorRole::Finalization, 2, 0, 1, 0},
                          {1, DirectExecutorRole::Closure, 3, 0, 1, 0}};
    d.dispatches = {{0, 0, 3}};
    d.dispatch_group_ids = {0, 1, 2};
    return d;
}

inline DirectHelicityDispatch all_flow_union_dispatch(const DirectRecurrencePlan& plan) {
    return validate_helicity_dispatch(all_flow_union_dispatch_parts(plan)).value();
}

}  // namespace corvesta::test
