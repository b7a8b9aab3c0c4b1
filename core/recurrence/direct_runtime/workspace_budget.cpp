/*
 * Turns a workspace limit in MiB into bytes, picks how many points a tile holds, and refuses a
 * tile whose storage would pass the fixed cap. The tile is the smaller of two bounds, one derived
 * from the byte budget and one from a cache target. The chosen size then goes through the same
 * scalar check that callers can run on their own. No state is kept between calls.
 */
#include "core/recurrence/direct_runtime/workspace_budget.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "core/direct_arena/layout.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::recurrence::direct_runtime {

Result<std::uint64_t> direct_workspace_budget_bytes(std::uint32_t workspace_mib) {
    if (workspace_mib == 0) return fail_invalid_argument("workspace MiB must be positive");
    if (workspace_mib > kMaxDirectWorkspaceMib) {
        return fail_artifact(fmt::format("direct recurrence workspace of {} MiB exceeds the limit of {} MiB",
                                         workspace_mib, kMaxDirectWorkspaceMib));
    }
    // Widened before the shift: in 32 bits, 4096 MiB would already wrap to 0.
    return static_cast<std::uint64_t>(workspace_mib) << 20;
}

Result<std::uint32_t> direct_runtime_tile_points(std::uint32_t point_tile_size, std::uint32_t workspace_mib,
                                                 std::uint64_t per_point_planes, std::uint64_t momentum_planes,
                                                 std::uint64_t cache_resident_planes) {
    const std::uint64_t budget = CORVESTA_TRY(direct_workspace_budget_bytes(workspace_mib));
    const auto planes = checked_add(per_point_planes, momentum_planes);
    if (!planes) {
        return fail_invalid_argument("Direct-Arena per-point byte count overflows usize");
    }
    const std::uint64_t scalars = *planes;
    const std::uint32_t derived = CORVESTA_TRY(direct_arena::derive_direct_arena_tile_points(
        point_tile_size, budget, direct_arena::kNoByteBudget, scalars, scalars));
    const auto resident_bytes = checked_mul(cache_resident_planes, std::uint64_t{8});
    // Zero must stop here because the byte count is the divisor below.
    if (cache_resident_planes == 0 || !resident_bytes) {
        return fail_invalid_argument("split-complex per-point bytes overflow usize");
    }
    const std::uint64_t bytes = *resident_bytes;
    constexpr std::uint64_t kCacheBytes = 4194304;
    std::uint64_t tile = 8;
    if (bytes <= kCacheBytes) {
        // 30000 planes take 240000 bytes, so 17 points fit and round down to 16; 40000 planes fit
        // 13, which rounds to 8.
        const std::uint64_t fit = std::bit_floor(kCacheBytes / bytes);
        tile = fit >= 16 ? fit : 8;
    }
    const auto points = static_cast<std::uint32_t>(std::min<std::uint64_t>(derived, tile));
    // The derivation never goes below 8 points, whatever the budget, so a
    // plan with enough scalars per point would derive a workspace far past
    // the budget.  Account for the padded tile that is really allocated.
    CORVESTA_TRY(check_direct_workspace_scalars(points, scalars));
    return points;
}

Status check_direct_workspace_scalars(std::uint32_t points, std::uint64_t scalars_per_point) {
    // 9 points become 16; the 64-bit cast keeps the + 7 from wrapping near 2^32.
    const std::uint64_t padded = (static_cast<std::uint64_t>(points) + 7) / 8 * 8;
    const auto scalars = checked_mul(padded, scalars_per_point);
    // Comparing scalars, not bytes, avoids another overflowing product; exactly 2^31 scalars still
    // pass.
    if (!scalars || *scalars > kMaxDirectWorkspaceBytes / 8) {
        // Below 2^99 bytes: the MiB it rounds up to may pass 2^64, and is
        // told whole.
        const unsigned __int128 wanted = static_cast<unsigned __int128>(padded) * scalars_per_point * 8;
        // Rounding up makes 64 bytes over the cap read as 16385 MiB, not 16384.
        const unsigned __int128 mib = (wanted + ((1u << 20) - 1)) >> 20;
        return fail_artifact(fmt::format("direct recurrence workspace of {} MiB exceeds the limit of {} MiB", mib,
                                         kMaxDirectWorkspaceMib));
    }
    return {};
}

}  // namespace corvesta::recurrence::direct_runtime
