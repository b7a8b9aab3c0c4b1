/*
 * Turns the executor index and role stored in a persisted row group into a callable entry with its
 * context. The group check walks the groups in order and resolves each through the single-executor
 * function, so the result has one element per group at the same position. The first failure ends
 * the walk and no partial list is returned.
 */
#include "core/recurrence/on_the_fly/persisted/persisted_executor_binding.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/integer_limits.hpp"
#include "core/recurrence/direct_backend/source_kernels.hpp"
#include "core/recurrence/input/direct_executor_role.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {

Result<ResolvedDirectExecutor> resolve_persisted_direct_executor(const DirectExecutorContext& context,
                                                                 std::uint32_t index, std::uint16_t role) {
    // The bounds test comes first, so an index past the role table gets the same error as one
    // marked as having no role.
    if (index >= context.roles.size() || context.roles[index] == kNoAuthenticatedRole)
        return fail_integrity(fmt::format("persisted direct executor {} has no authenticated role", index));
    if (context.roles[index] != role)
        return fail_integrity(
            fmt::format("persisted direct executor {} has role {}, expected {}", index, context.roles[index], role));
    ResolvedDirectExecutor out;
    out.index = index;
    out.role = role;
    // Source executors skip this branch: they need a matching role but no entry in the executor
    // table, and their metadata and capability stay empty.
    if (role != std::to_underlying(DirectExecutorRole::Source)) {
        if (index >= context.executors.size() || !context.executors[index])
            return fail_integrity(fmt::format("persisted direct executor {} is not loaded", index));
        out.kind = ResolvedExecutorKind::Loaded;
        out.handle = context.executors[index]->context;
        out.entry = context.executors[index]->entry;
        // These two lists may be shorter than the executor table, so an index past their end
        // leaves the field empty instead of failing.
        if (index < context.metadata.size()) out.metadata = context.metadata[index];
        if (index < context.capabilities.size()) out.capability = context.capabilities[index];
        return out;
    }
    if (context.source_binding == nullptr) return fail_integrity("on-the-fly source-domain binding is absent");
    out.kind = ResolvedExecutorKind::SourceBinding;
    out.handle = context.source_binding;
    out.entry = &recurrence::direct_backend::source_wavefunction_kernel;
    return out;
}

Result<std::vector<std::optional<ResolvedDirectExecutor>>> check_persisted_reuse_groups(
    std::span<const PersistedRowGroup> groups, const DirectExecutorContext& context) {
    std::vector<std::optional<ResolvedDirectExecutor>> out;
    out.reserve(groups.size());
    for (const PersistedRowGroup& group : groups) {
        const bool contribution = group.role == std::to_underlying(DirectExecutorRole::Contribution);
        if (contribution && group.executor == kNoPersistedExecutor) {
            // A reuse group has no executor to call, so it may hold contribution rows alone.
            if (group.non_contribution_rows != 0)
                return fail(on_the_fly_recurrence_integrity_error(
                    "certified-reuse persisted group has non-contribution storage"));
            // Each row must have the reuse bit: flags 3 pass because 3 & 2 is 2, flags 1 fail. A
            // group with no rows passes.
            if (!std::all_of(group.row_flags.begin(), group.row_flags.end(),
                             [](std::uint32_t flags) { return (flags & kCertifiedReuseRow) != 0; }))
                return fail(
                    on_the_fly_recurrence_integrity_error("missing-executor persisted group is not certified reuse"));
            // The empty element keeps later results aligned with their groups.
            out.emplace_back(std::nullopt);
            continue;
        }
        // A negative index other than "none" names no executor at all.
        const std::uint32_t index = group.executor < 0 ? kAbsentU32 : static_cast<std::uint32_t>(group.executor);
        const ResolvedDirectExecutor resolved =
            CORVESTA_TRY(resolve_persisted_direct_executor(context, index, group.role));
        if (resolved.role != group.role || resolved.index != index)
            return fail(on_the_fly_recurrence_integrity_error(
                "persisted family executor binding differs from its direct row group"));
        out.emplace_back(resolved);
    }
    return out;
}

}  // namespace corvesta::on_the_fly
