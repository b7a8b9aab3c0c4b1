// The executors of a recurrence process bound to its plan's row groups, for
// the direct plan runtime the recurrence lane compiles: the executor pool of
// the process's Direct-Arena pack (built-in kernels and verified native
// entry points) and, for every source executor the rows use, the source
// wave functions of the process's source dispatch domains.
//
// The binding runs once per load, after the pack is bound and before the
// lane is prepared; the result owns (through its owner) everything the
// executors' contexts point into, the pool included.
#pragma once

#include <memory>

#include "core/engine/recurrence_load/executor_pool.hpp"
#include "core/engine/recurrence_load/source_domains.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "core/recurrence/direct_runtime/plan_runtime.hpp"

namespace corvesta::recurrence_lane {

namespace rd = recurrence::direct_runtime;

// The executors of the plan bound from the process's pool: every built-in
// kernel and every verified native entry the pool holds, and for every
// source executor the rows use, the source wave functions of the source
// domains. Integrity "recurrence row group references absent prepared
// executor {}", "prepared executor role is absent", "referenced prepared
// non-source executor {} has no loaded handle".
[[nodiscard]] Result<rd::DirectExecutorBinding> bind_prepared_catalogs_to_row_groups(
    const DirectRecurrencePlan& plan, std::shared_ptr<const PreparedExecutorPool> pool,
    const SourceDomainTable& source_domains);

}  // namespace corvesta::recurrence_lane
