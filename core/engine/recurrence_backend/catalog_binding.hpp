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
#include "core/recurrence/direct_runtime/intrinsic_executors.hpp"
#include "core/recurrence/direct_runtime/plan_runtime.hpp"

namespace corvesta::recurrence_lane {

namespace rd = recurrence::direct_runtime;

// The process's source domains as dispatch tables: at least one entry in
// all (a domain of a template no source row uses stays empty), each domain
// sorted by key, keys of one kind and none twice, and every entry's spin
// data possible for its spin kind (a scalar has helicity 0; a fermion is
// never self-conjugate and has helicity -1 or +1, a Weyl fermion also
// chirality -1 or +1; a vector has helicity -1, 0 or +1, a spin-2 source
// -2 to +2). The source kernels would otherwise evaluate an impossible
// state as a silent zero. Errors are InvalidArgument, naming the domain by
// its position.
[[nodiscard]] Result<SourceDomainTable> build_source_dispatch_domains(SourceDomainTable domains);

// The dispatch tables of a plan with `source_rows` source rows; a plan with
// none is refused (Integrity "process recurrence plan has no source rows").
[[nodiscard]] Result<SourceDomainTable> require_source_dispatch_domains(std::uint64_t source_rows,
                                                                        SourceDomainTable domains);

// The fused form of a pool's built-in contribution vertex (its context the
// vertex's scale), or none for any other executor.
[[nodiscard]] std::optional<rd::ContributionIntrinsicCapability> fused_contribution_capability(
    const PoolExecutorEntry& entry);

// The built-in source fill over the domains' spin-state keys (runtime-variant
// keys belong to the union dispatcher and are left out): the source executor
// every source row of a process with these domains runs.
[[nodiscard]] rd::IntrinsicExecutorSpec source_spec_from_domains(const SourceDomainTable& domains);

// The executors of the plan bound from the process's pool: every built-in
// kernel and every verified native entry the pool holds, and for every
// source executor the rows use, the source wave functions of the source
// domains, which are proved first (require_source_dispatch_domains). Integrity "recurrence row group references absent prepared
// executor {}", "prepared executor role is absent", "referenced prepared
// non-source executor {} has no loaded handle".
[[nodiscard]] Result<rd::DirectExecutorBinding> bind_prepared_catalogs_to_row_groups(
    const DirectRecurrencePlan& plan, std::shared_ptr<const PreparedExecutorPool> pool,
    const SourceDomainTable& source_domains);

}  // namespace corvesta::recurrence_lane
