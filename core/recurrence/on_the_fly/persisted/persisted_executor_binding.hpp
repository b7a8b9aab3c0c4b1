// The binding of a persisted helicity family's row groups to the direct
// executors loaded with the runtime.
//
// Every executor index of the runtime carries an authenticated role (source,
// contribution, finalization, closure) or none.  A family group is bound to
// the executor it names only when that executor has exactly the group's
// role and is loaded; a source group is bound to the runtime's source-domain
// binding and the built-in source kernel.  A contribution group without an
// executor is admitted only when every row of it is a certified reuse (a
// copy the runtime performs itself) and it stores nothing but contributions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_backend/contribution_capability.hpp"

namespace corvesta::on_the_fly {

inline constexpr std::uint16_t kNoAuthenticatedRole = 0xFFFF;
inline constexpr std::int32_t kNoPersistedExecutor = -1;
inline constexpr std::uint32_t kCertifiedReuseRow = 2;  // row flag bit

struct LoadedDirectExecutor {
    direct_arena::intrinsics::DirectExecutorEntry entry = nullptr;
    const void* context = nullptr;
};

struct DirectExecutorContext {
    std::vector<std::uint16_t> roles;  // per executor index; kNoAuthenticatedRole for none
    std::vector<std::optional<LoadedDirectExecutor>> executors;  // per executor index
    const void* source_binding = nullptr;  // the source-domain binding, when the runtime has one
    // Per executor index: a contribution executor's authenticated metadata
    // and the fused form of its built-in vertex (what the one-point road of
    // a family reads); shorter lists mean none.
    std::vector<std::optional<recurrence::direct_backend::ContributionMetadata>> metadata;
    std::vector<std::optional<recurrence::direct_backend::ContributionIntrinsicCapability>> capabilities;
};

enum class ResolvedExecutorKind : std::uint8_t { SourceBinding, Loaded };

struct ResolvedDirectExecutor {
    ResolvedExecutorKind kind = ResolvedExecutorKind::Loaded;
    const void* handle = nullptr;
    direct_arena::intrinsics::DirectExecutorEntry entry = nullptr;
    std::uint32_t index = 0;
    std::uint16_t role = 0;
    std::optional<recurrence::direct_backend::ContributionMetadata> metadata;
    std::optional<recurrence::direct_backend::ContributionIntrinsicCapability> capability;
};

struct PersistedRowGroup {
    std::uint16_t role = 0;
    std::int32_t executor = kNoPersistedExecutor;
    std::uint64_t non_contribution_rows = 0;  // rows kept in other storage
    std::span<const std::uint32_t> row_flags;
};

// Integrity "persisted direct executor {} has no authenticated role", "...
// has role {}, expected {}", "... is not loaded"; "on-the-fly source-domain
// binding is absent".
[[nodiscard]] Result<ResolvedDirectExecutor> resolve_persisted_direct_executor(const DirectExecutorContext& context,
                                                                               std::uint32_t index, std::uint16_t role);

// Per group, its resolved executor, or none for a certified-reuse group.
// Integrity "on-the-fly recurrence: certified-reuse persisted group has
// non-contribution storage", "... missing-executor persisted group is not
// certified reuse", "... persisted family executor binding differs from its
// direct row group", and the resolution's errors.
[[nodiscard]] Result<std::vector<std::optional<ResolvedDirectExecutor>>> check_persisted_reuse_groups(
    std::span<const PersistedRowGroup> groups, const DirectExecutorContext& context);

}  // namespace corvesta::on_the_fly
