// The workspace budget and tile size of the direct recurrence backend.
//
// A plan states its workspace in MiB as a u32, so a crafted execution
// manifest could ask for up to 4 PiB; under memory overcommit such an
// allocation may even "succeed" and fail only when touched.  The backend
// therefore refuses a budget above kMaxDirectWorkspaceBytes (16 GiB), and
// also a derived workspace above it: a tile holds at least 8 points, so a
// plan with very many scalars per point can outgrow any budget.
#pragma once

#include <cstdint>

#include "core/foundations/error.hpp"

namespace corvesta::recurrence::direct_runtime {

inline constexpr std::uint64_t kMaxDirectWorkspaceMib = 16384;
inline constexpr std::uint64_t kMaxDirectWorkspaceBytes = kMaxDirectWorkspaceMib << 20;

// workspace_mib × 2^20.  InvalidArgument "workspace MiB must be positive";
// Artifact "direct recurrence workspace of {} MiB exceeds the limit of 16384 MiB".
[[nodiscard]] Result<std::uint64_t> direct_workspace_budget_bytes(std::uint32_t workspace_mib);

// Points per tile: the tile that the workspace budget holds for P + M
// scalars per point, shrunk to keep the R cache-resident scalars of one
// point's split-complex planes within 4 MiB (at least 8 points).
// InvalidArgument "split-complex per-point bytes overflow usize" for R = 0 or
// an overflow; the tile derivation's errors pass through; Artifact "direct
// recurrence workspace of {} MiB exceeds the limit of 16384 MiB" when the
// padded tile's P + M scalars per point take more than 16 GiB (MiB rounded up).
[[nodiscard]] Result<std::uint32_t> direct_runtime_tile_points(std::uint32_t point_tile_size,
                                                               std::uint32_t workspace_mib,
                                                               std::uint64_t per_point_planes,
                                                               std::uint64_t momentum_planes,
                                                               std::uint64_t cache_resident_planes);

// Artifact "direct recurrence workspace of {} MiB exceeds the limit of
// 16384 MiB" when a tile of `points`, padded to a multiple of 8, of
// `scalars_per_point` binary64 values takes more than 16 GiB.
[[nodiscard]] Status check_direct_workspace_scalars(std::uint32_t points, std::uint64_t scalars_per_point);

}  // namespace corvesta::recurrence::direct_runtime
