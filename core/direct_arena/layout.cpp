/*
 * Places value lifetimes at component bases and derives the number of points per tile. Placement
 * walks the values by first position while a second list, ordered by last position, feeds ended
 * intervals back into the free ranges; each value then takes the best-fitting free range or raises
 * the high-water mark. Free ranges sit in two indexes, so changes go through release and take,
 * which update both. Tile derivation is separate integer arithmetic that checks its result against
 * the padded pitch.
 */
#include "core/direct_arena/layout.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "core/direct_arena/storage.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::direct_arena {

namespace {

CorvestaError ranges_overlap() { return CorvestaError::invalid_argument("released direct-arena ranges overlap"); }
CorvestaError free_range_overflow() { return CorvestaError::invalid_argument("direct-arena free range overflows u32"); }
CorvestaError merged_range_overflow() {
    return CorvestaError::invalid_argument("direct-arena merged range overflows u32");
}

}  // namespace

// Merges with the neighbour below, then the one above, taking each out before the joined range
// goes in. With 0..4 and 6..8 free (ends exclusive), releasing base 4, length 2 joins to 0..6,
// then to 0..8, leaving one entry. Overlap with either neighbour, as when a range is released
// twice, is an error.
Status DirectArenaFreeRanges::release(std::uint32_t base, std::uint32_t length) {
    if (length == 0) return fail_invalid_argument("cannot release an empty direct-arena range");
    std::uint32_t new_base = base;
    std::uint32_t new_length = length;
    auto next = by_base_.lower_bound(base);
    if (next != by_base_.begin()) {
        const auto previous = std::prev(next);
        const auto previous_end = checked_add<std::uint32_t>(previous->first, previous->second);
        if (!previous_end) return fail(free_range_overflow());
        if (*previous_end > base) return fail(ranges_overlap());
        if (*previous_end == base) {
            const auto merged = checked_add<std::uint32_t>(previous->second, new_length);
            if (!merged) return fail(merged_range_overflow());
            new_base = previous->first;
            new_length = *merged;
            CORVESTA_TRY(take(previous->first, previous->second));
        }
    }
    const auto new_end = checked_add<std::uint32_t>(new_base, new_length);
    if (!new_end) return fail(free_range_overflow());
    // Looked up again from the merged base once the lower neighbour is gone; were that entry still
    // present, it would be found here and reported as an overlap.
    const auto successor = by_base_.lower_bound(new_base);
    if (successor != by_base_.end()) {
        if (successor->first < *new_end) return fail(ranges_overlap());
        if (successor->first == *new_end) {
            const auto merged = checked_add<std::uint32_t>(new_length, successor->second);
            if (!merged) return fail(merged_range_overflow());
            const std::uint32_t successor_base = successor->first;
            const std::uint32_t successor_length = successor->second;
            new_length = *merged;
            CORVESTA_TRY(take(successor_base, successor_length));
        }
    }
    if (!by_base_.emplace(new_base, new_length).second || !by_size_.emplace(new_length, new_base).second)
        return fail_invalid_argument("released direct-arena range repeats its base");
    return {};
}

// Removes a whole range, matched by base and exact length; a caller that needs only part of it
// releases the remainder afterwards.
Status DirectArenaFreeRanges::take(std::uint32_t base, std::uint32_t length) {
    const auto found = by_base_.find(base);
    if (found == by_base_.end() || found->second != length)
        return fail_invalid_argument("direct-arena free-range indexes disagree");
    by_base_.erase(found);
    if (by_size_.erase({length, base}) == 0) return fail_invalid_argument("direct-arena free-range indexes disagree");
    return {};
}

const std::pair<std::uint32_t, std::uint32_t>* DirectArenaFreeRanges::best_fit(std::uint32_t width) const {
    // Pairs order by length, then base, so no range of this length sorts before {width, 0}. With
    // lengths 2, 4 and 4 at bases 10, 20 and 6, a width of 3 finds length 4 at base 6.
    const auto found = by_size_.lower_bound({width, 0});
    return found == by_size_.end() ? nullptr : &*found;
}

// Take value 0 live 0..1 with width 4, value 1 live 1..2 with width 2, and value 2 live 2..3 with
// width 3. They get bases 0, 4 and 0: value 2 reuses the range of value 0 and gives component 3
// back. That makes 9 semantic components, 6 physical and 3 reused.
Result<DirectArenaLayout> assign_direct_arena_intervals(std::span<const DirectArenaValueLifetime> values) {
    DirectArenaLayout layout;
    if (values.empty()) return layout;
    std::vector<DirectArenaValueLifetime> placement(values.begin(), values.end());
    std::vector<DirectArenaValueLifetime> releases = placement;
    std::ranges::stable_sort(placement, {}, [](const auto& v) { return std::pair{v.first, v.value_id}; });
    std::ranges::stable_sort(releases, {}, [](const auto& v) { return std::pair{v.last, v.value_id}; });

    std::vector<bool> seen(values.size(), false);
    for (const auto& v : placement) {
        // Among n values, IDs below n without repeats must cover 0 to n-1, so they can index the
        // intervals directly.
        if (v.value_id >= values.size() || seen[v.value_id])
            return fail_invalid_argument("direct-arena semantic value IDs must be dense and unique");
        seen[v.value_id] = true;
        if (v.width == 0 || v.first > v.last)
            return fail_invalid_argument(
                fmt::format("direct-arena value {} has invalid width or liveness", v.value_id));
    }

    layout.intervals.resize(values.size());
    DirectArenaFreeRanges free;
    std::uint32_t high_water = 0;
    std::uint64_t semantic = 0;
    std::size_t cursor = 0;
    for (const auto& v : placement) {
        // A value whose last read is at v.first is still live there.
        while (cursor < releases.size() && releases[cursor].last < v.first) {
            // This interval is already filled in: the value ended before v starts, so it also
            // started earlier and was placed earlier.
            const DirectArenaInterval& done = layout.intervals[releases[cursor].value_id];
            CORVESTA_TRY(free.release(done.base, done.width));
            ++cursor;
        }
        std::uint32_t base = 0;
        if (const auto* fit = free.best_fit(v.width)) {
            // Copies the pair, because fit points into the size index and take erases that
            // element.
            const auto [length, fit_base] = *fit;
            CORVESTA_TRY(free.take(fit_base, length));
            base = fit_base;
            if (length > v.width) {
                const auto rest = checked_add<std::uint32_t>(fit_base, v.width);
                if (!rest) return fail(free_range_overflow());
                CORVESTA_TRY(free.release(*rest, length - v.width));
            }
        } else {
            const auto grown = checked_add<std::uint32_t>(high_water, v.width);
            if (!grown) return fail_invalid_argument("direct-arena physical component count exceeds u32");
            base = high_water;
            high_water = *grown;
        }
        layout.intervals[v.value_id] = DirectArenaInterval{v.first, v.last, v.value_id, base, v.width};
        const auto sum = checked_add<std::uint64_t>(semantic, v.width);
        if (!sum) return fail_invalid_argument("direct-arena semantic component count exceeds u64");
        semantic = *sum;
    }
    layout.semantic_component_count = semantic;
    // Cannot wrap: high_water grows only by widths that semantic also counts.
    layout.component_reuse_count = semantic - high_water;
    layout.physical_component_count = high_water;
    return layout;
}

// For 1000 requested points, 1048576 workspace bytes at 100 scalars per point and 32768 cache
// bytes at 10, the workspace holds 1310 points, cut to 1304; the cache holds 409, cut to 256. The
// tile is the smallest of 1000, 1304 and 256.
Result<std::uint32_t> derive_direct_arena_tile_points(std::uint32_t requested_points, std::uint64_t workspace_bytes,
                                                      std::uint64_t cache_bytes,
                                                      std::uint64_t physical_scalars_per_point,
                                                      std::uint64_t cache_scalars_per_point) {
    if (requested_points == 0 || physical_scalars_per_point == 0 || cache_scalars_per_point == 0)
        return fail_invalid_argument(
            "Direct-Arena tiling requires positive points and physical/cache per-point shapes");
    const auto bytes_per_point = checked_mul<std::uint64_t>(physical_scalars_per_point, 8);
    if (!bytes_per_point) return fail_invalid_argument("Direct-Arena per-point byte count overflows usize");
    const auto cache_bytes_per_point = checked_mul<std::uint64_t>(cache_scalars_per_point, 8);
    if (!cache_bytes_per_point) return fail_invalid_argument("Direct-Arena cache footprint overflows usize");
    const auto minimum_bytes = checked_mul<std::uint64_t>(*bytes_per_point, 8);
    if (!minimum_bytes) return fail_invalid_argument("minimum aligned Direct-Arena tile byte count overflows usize");
    const std::uint64_t budget = std::max(workspace_bytes, *minimum_bytes);
    // The cap is the largest multiple of 8 that fits u32. The budget covers at least 8 points, so
    // rounding down cannot reach zero.
    std::uint64_t budget_points = std::min<std::uint64_t>(budget / *bytes_per_point, 4294967288u);
    budget_points &= ~std::uint64_t{7};
    // The floor of 1 keeps the tile from becoming zero when a single point exceeds the cache
    // budget.
    const std::uint64_t cache_points = std::max<std::uint64_t>(cache_bytes / *cache_bytes_per_point, 1);
    const std::uint64_t cache_limit = std::bit_floor(cache_points);
    std::uint64_t tile = std::min<std::uint64_t>(requested_points, budget_points);
    if (cache_limit < (std::uint64_t{1} << 32)) tile = std::min(tile, cache_limit);
    const std::uint32_t padded = CORVESTA_TRY(aligned_direct_arena_pitch(static_cast<std::uint32_t>(tile)));
    const auto padded_bytes = checked_mul<std::uint64_t>(padded, *bytes_per_point);
    if (!padded_bytes) return fail_invalid_argument("padded Direct-Arena tile byte count overflows usize");
    // Compared with the raised budget, not with workspace_bytes, which may be smaller than the
    // 8-point minimum.
    if (*padded_bytes > budget)
        return fail_invalid_argument(
            fmt::format("padded Direct-Arena tile accounting mismatch: {} bytes exceeds derived workspace size {}",
                        *padded_bytes, budget));
    return static_cast<std::uint32_t>(tile);
}

}  // namespace corvesta::direct_arena
