// Where semantic values live in the current planes, and how many points a
// tile holds.
//
// `assign_direct_arena_intervals` places every value (a block of consecutive
// components live from its first through its last position) at a base
// component such that values live at the same position never share a
// component, reusing freed components by best fit (smallest sufficient free
// range, lowest base among equals).  It runs once per prepared execution.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/foundations/error.hpp"

namespace corvesta::direct_arena {

struct DirectArenaValueLifetime {
    std::uint64_t first = 0;  // produced at
    std::uint64_t last = 0;   // last read at (inclusive)
    std::uint32_t value_id = 0;
    std::uint32_t width = 0;
};

struct DirectArenaInterval {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint32_t value_id = 0;
    std::uint32_t base = 0;
    std::uint32_t width = 0;
    friend bool operator==(const DirectArenaInterval&, const DirectArenaInterval&) = default;
};

struct DirectArenaLayout {
    std::vector<DirectArenaInterval> intervals;  // indexed by value id
    std::uint64_t semantic_component_count = 0;
    std::uint64_t component_reuse_count = 0;
    std::uint32_t physical_component_count = 0;
};

// The free components below the high-water mark, in two indexes that always
// hold the same ranges; free ranges never touch (a release merges).
class DirectArenaFreeRanges {
public:
    [[nodiscard]] Status release(std::uint32_t base, std::uint32_t length);
    [[nodiscard]] Status take(std::uint32_t base, std::uint32_t length);
    // The smallest range of at least `width` components, lowest base first.
    [[nodiscard]] const std::pair<std::uint32_t, std::uint32_t>* best_fit(std::uint32_t width) const;
    [[nodiscard]] const std::map<std::uint32_t, std::uint32_t>& by_base() const noexcept { return by_base_; }

private:
    std::map<std::uint32_t, std::uint32_t> by_base_;            // base → length
    std::set<std::pair<std::uint32_t, std::uint32_t>> by_size_;  // (length, base)
};

[[nodiscard]] Result<DirectArenaLayout> assign_direct_arena_intervals(std::span<const DirectArenaValueLifetime> values);

// Largest value of a budget meaning "no budget".
inline constexpr std::uint64_t kNoByteBudget = UINT64_MAX;

// Points per tile from a request, a workspace byte budget and a cache budget
// (never below 8 points on account of the workspace budget; a power of two
// that fits the cache budget).  Not rounded: the workspace pads the pitch.
[[nodiscard]] Result<std::uint32_t> derive_direct_arena_tile_points(std::uint32_t requested_points,
                                                                    std::uint64_t workspace_bytes,
                                                                    std::uint64_t cache_bytes,
                                                                    std::uint64_t physical_scalars_per_point,
                                                                    std::uint64_t cache_scalars_per_point);

}  // namespace corvesta::direct_arena
