/*
 * Turns selections of helicities and colour components into id sets, index lists and groups of
 * points, and moves momenta and results between batch order and group order.
 * plan_point_selections() checks the per-point arrays and fills the scratch tables; an Indexed
 * group then goes through group_point_indices() and a gather before evaluation and through
 * scatter_group_output() after it. The scratch is shared by these steps, so a group is valid only
 * together with the point_order of the same plan. Trimming belongs after the last use of those
 * tables.
 */
#include "core/engine/vocabulary/point_selectors.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/foundations/selector_lookups.hpp"

namespace corvesta::engine {
namespace {

using PerPoint = std::optional<std::span<const std::uint32_t>>;

// An axis without an array stays unset in the key, which is distinct from index 0. p is not
// checked here, so the arrays must already have been found long enough.
SelectionKey key_of(std::uint64_t p, PerPoint h, PerPoint c) {
    SelectionKey key;
    if (h) key.helicity = (*h)[p];
    if (c) key.color = (*c)[p];
    return key;
}

Status check_per_point(PerPoint values, std::string_view name, std::uint64_t n, std::uint64_t limit) {
    if (!values) return {};
    // The length comes first because the loop below indexes up to n. A limit of 0 rejects whatever
    // index is present.
    if (values->size() != n)
        return fail_selector(fmt::format("{} contains {} entries, expected one selector for each of {} points", name,
                                         values->size(), n));
    for (std::uint64_t p = 0; p < n; ++p)
        if ((*values)[p] >= limit)
            return fail_selector(
                fmt::format("{}[{}]={} is out of range; the artifact exposes {} selectors on this axis", name, p,
                            (*values)[p], limit));
    return {};
}

}  // namespace

Result<std::optional<IdSet>> collect_distinct_selection_ids(const std::optional<std::vector<std::string>>& ids,
                                                            std::string_view label) {
    if (!ids) return std::optional<IdSet>();
    if (ids->empty()) return fail_selector(fmt::format("resolved {} selection must not be empty", label));
    // The set drops repeats, so a smaller size than the list's reveals them: {a, b, a} gives 2
    // against 3.
    IdSet set(ids->begin(), ids->end());
    if (set.size() != ids->size())
        return fail_selector(fmt::format("resolved {} selection contains duplicate ids", label));
    return std::optional<IdSet>(std::move(set));
}

Result<const IdSet*> resolve_cached_selection_set(SelectionSetCache& cache,
                                                  const std::optional<std::vector<std::string>>& ids,
                                                  std::string_view label) {
    if (!ids) return static_cast<const IdSet*>(nullptr);
    // The comparison is by exact list, order included, so {a, b} and {b, a} occupy two entries
    // with equal sets. An empty list skips the scan and gets its error from the collecting call
    // below.
    if (!ids->empty())
        for (const auto& entry : cache.entries)
            if (entry.ids == *ids) return &entry.set;
    // Runs before the eviction, so a rejected list costs no cached entry.
    std::optional<IdSet> set = CORVESTA_TRY(collect_distinct_selection_ids(ids, label));
    // Drops the entry inserted first, even if it was hit recently, since a hit does not reorder
    // the deque. Pointers to the dropped set end here.
    if (cache.entries.size() >= SelectionSetCache::kCapacity) cache.entries.pop_front();
    cache.entries.push_back({*ids, std::move(*set)});
    // A deque does not move its other elements when one is added at the back or removed at the
    // front, so sets returned earlier stay valid until their own entry is dropped.
    return &cache.entries.back().set;
}

// Tries the cheapest plan first: no arrays, then one key for the whole batch, then contiguous
// runs, and only then the general grouping. The groups are left in the scratch; the returned plan
// carries just the kind and the uniform key.
Result<PointSelectionPlan> plan_point_selections(PointSelectorScratch& scratch, std::uint64_t n, PerPoint h, PerPoint c,
                                                 std::uint64_t helicity_count, std::uint64_t color_count) {
    // Cleared before the early returns, so an Absent, Uniform or failed plan leaves no groups from
    // the previous call.
    scratch.key_map.clear();
    scratch.groups.clear();
    scratch.group_counts.clear();
    scratch.group_offsets.clear();
    scratch.point_order.clear();
    if (!h && !c) return PointSelectionPlan{};
    CORVESTA_TRY(check_per_point(h, "helicity_by_point", n, helicity_count));
    CORVESTA_TRY(check_per_point(c, "color_flow_by_point", n, color_count));
    // Has to precede key_of(0, ...), which would read past empty arrays. The result is a Grouped
    // plan with no groups.
    if (n == 0) return PointSelectionPlan{PointSelectionPlanKind::Grouped, {}};
    const SelectionKey first = key_of(0, h, c);
    bool uniform = true;
    // Stops at the first point that differs from point 0; a single point is uniform without
    // entering the loop.
    for (std::uint64_t p = 1; p < n && uniform; ++p) uniform = key_of(p, h, c) == first;
    if (uniform) return PointSelectionPlan{PointSelectionPlanKind::Uniform, first};

    std::uint64_t start = 0;
    while (start < n) {
        const SelectionKey key = key_of(start, h, c);
        // Extends the run while the key stays the same: keys A A B give the runs [0, 2) and [2,
        // 3).
        std::uint64_t end = start + 1;
        while (end < n && key_of(end, h, c) == key) ++end;
        // Runs already recorded are discarded at this point, because the regrouping clears the
        // groups and starts again from point 0.
        if (scratch.key_map.contains(key)) {
            // The key came back after another one: runs cannot express this.
            group_points_by_selection(scratch, n, h, c);
            return PointSelectionPlan{PointSelectionPlanKind::Grouped, {}};
        }
        // The group's index is taken before the push, so the map points at the entry added next.
        scratch.key_map.emplace(key, scratch.groups.size());
        scratch.groups.push_back({key, PointGroupKind::Contiguous, start, end});
        start = end;
    }
    return PointSelectionPlan{PointSelectionPlanKind::Grouped, {}};
}

// A counting sort in two passes over the points: the first numbers the keys and counts their
// points, the second places each point in its group's range. Keys A B A give counts 2 and 1,
// ranges [0, 2) and [2, 3), and point_order 0, 2, 1.
void group_points_by_selection(PointSelectorScratch& scratch, std::uint64_t n, PerPoint h, PerPoint c) {
    scratch.key_map.clear();
    scratch.groups.clear();
    scratch.group_counts.clear();
    for (std::uint64_t p = 0; p < n; ++p) {
        const SelectionKey key = key_of(p, h, c);
        // try_emplace leaves a known key's group number alone, so numbering follows first
        // appearance.
        auto [it, inserted] = scratch.key_map.try_emplace(key, scratch.groups.size());
        if (inserted) {
            scratch.groups.push_back({key, PointGroupKind::Indexed, 0, 0});
            scratch.group_counts.push_back(0);
        }
        ++scratch.group_counts[it->second];
    }
    scratch.group_offsets.resize(scratch.groups.size());
    std::uint64_t sum = 0;
    for (std::size_t g = 0; g < scratch.groups.size(); ++g) {
        scratch.groups[g].start = sum;
        scratch.groups[g].end = sum + scratch.group_counts[g];
        scratch.group_offsets[g] = sum;
        sum += scratch.group_counts[g];
    }
    scratch.point_order.resize(n);
    for (std::uint64_t p = 0; p < n; ++p) {
        const std::uint64_t g = scratch.key_map.find(key_of(p, h, c))->second;
        // The offset serves as the group's write cursor and moves on with each point, so after the
        // loop it equals the group's end. Read the start from groups, not from group_offsets.
        scratch.point_order[scratch.group_offsets[g]++] = p;
    }
}

std::span<const std::uint64_t> group_point_indices(std::span<const std::uint64_t> point_order,
                                                   const PointSelectorGroup& group) noexcept {
    // An empty span here does not mean a group without points: a Contiguous group is described by
    // start and end alone.
    if (group.kind != PointGroupKind::Indexed) return {};
    return point_order.subspan(group.start, group.end - group.start);
}

namespace {
// Shrinking never allocates more than it frees; a failed shrink keeps the buffer.
template <class T>
void release_above(std::vector<T>& v, std::size_t kept) noexcept {
    if (v.capacity() <= kept) return;
    // The size has to drop first, since shrink_to_fit cannot release storage that elements still
    // occupy. A buffer of 10000 values is cut to 4096; one with large capacity but fewer elements
    // keeps them all.
    if (v.size() > kept) v.resize(kept);
    v.shrink_to_fit();
}
}  // namespace

// Cuts contents as well as capacity, so it must wait until the order, rows and outputs have been
// consumed. The id-set caches are not touched and keep their entries across calls.
void trim_point_selector_scratch(PointSelectorScratch& scratch) noexcept {
    constexpr std::size_t kept = kRetainedSelectorPoints;
    release_above(scratch.point_order, kept);
    release_above(scratch.gathered_rows, kept);
    release_above(scratch.group_output, kept);
    release_above(scratch.output_accumulator, kept);
}

Result<std::span<const std::vector<FourMomentum>>> gather_group_momenta(std::vector<std::vector<FourMomentum>>& rows,
                                                                        const MomentumBatch& batch,
                                                                        std::span<const std::uint64_t> indices) {
    // Rows are only added, never removed, so the inner lists keep their storage for the next
    // group.
    if (rows.size() < indices.size()) rows.resize(indices.size());
    const std::uint64_t legs = batch.leg_count();
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const std::uint64_t p = indices[i];
        if (p >= batch.point_count())
            return fail_integrity("point-selector gather references an out-of-range input row");
        auto& row = rows[i];
        row.clear();
        // The rows form has no crossing to apply, so its legs are copied as they are.
        if (!batch.is_flat()) {
            const auto& source = batch.points()[p];
            if (source.size() < legs)
                return fail_integrity("validated momentum view is missing an external leg during selector gather");
            row.assign(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(legs));
            continue;
        }
        const auto values = batch.values().subspan(p * legs * 4, legs * 4);
        const auto crossing = batch.crossing();
        for (std::uint64_t j = 0; j < legs; ++j) {
            std::uint64_t source = j;
            double factor = 1.0;
            if (crossing) {
                source = (*crossing)[j].target;
                factor = (*crossing)[j].factor;
                // The target is tested against the legs of this point; a larger one would read
                // past the point's values.
                if (source >= legs)
                    return fail_integrity("validated momentum view is missing an external leg during selector gather");
            }
            FourMomentum leg;
            // Without a crossing the value is copied and not multiplied by 1.0.
            for (int k = 0; k < 4; ++k) leg[k] = crossing ? values[source * 4 + k] * factor : values[source * 4 + k];
            row.push_back(leg);
        }
    }
    // Covers just this group's rows, though the buffer may hold more from a larger one. It views
    // `rows`, so the next gather into the same buffer overwrites it.
    return std::span<const std::vector<FourMomentum>>(rows.data(), indices.size());
}

std::span<const std::vector<FourMomentum>> gather_point_rows(std::vector<std::vector<FourMomentum>>& rows,
                                                             std::span<const std::vector<FourMomentum>> points,
                                                             std::span<const std::uint64_t> indices) {
    if (rows.size() < indices.size()) rows.resize(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) rows[i] = points[indices[i]];
    return {rows.data(), indices.size()};
}

// Puts one value per point back where the point came from. With point_order 0, 2, 1 and an Indexed
// group [0, 2), the values 10 and 20 go to destination[0] and destination[2].
void scatter_group_output(std::span<double> destination, std::span<const double> values,
                          const PointSelectorGroup& group, std::span<const std::uint64_t> point_order) {
    const std::uint64_t size = group.end - group.start;
    if (group.kind == PointGroupKind::Contiguous) {
        if (values.size() != size || group.end > destination.size()) return;
        std::copy(values.begin(), values.end(), destination.begin() + static_cast<std::ptrdiff_t>(group.start));
        return;
    }
    const std::uint64_t count = std::min<std::uint64_t>(size, values.size());
    for (std::uint64_t i = 0; i < count; ++i) destination[point_order[group.start + i]] = values[i];
}

Status resolve_selected_ids(const IdSet* ids, const std::map<std::string, std::uint64_t>& id_map,
                            std::string_view label, std::vector<std::uint64_t>& out) {
    out.clear();
    // Null and empty differ: null takes the whole map, while an empty set selects nothing.
    if (ids == nullptr) {
        for (const auto& [id, index] : id_map) out.push_back(index);
    } else {
        for (const auto& id : *ids) out.push_back(CORVESTA_TRY(resolve_named_id(id_map, id, label)));
    }
    // Both branches walk in the order of the id strings, which need not follow the indices: ids a
    // and b mapped to 2 and 0 arrive as 2, 0 and leave as 0, 2.
    std::ranges::sort(out);
    return {};
}

}  // namespace corvesta::engine
