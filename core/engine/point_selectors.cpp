/*
 * Evaluates a batch of momenta in which each point may choose its own helicity and colour flow.
 * The per-point choices are reduced to a plan: one dispatch for the whole batch when the choices
 * are absent or uniform, otherwise one dispatch per group of points that share a choice, with the
 * results put back in input order. The scratch object carries the plan's groups, the point order
 * and the reusable buffers between these steps, so planning must come before gathering and
 * scattering, and the next plan overwrites the last. Ids given for the whole call apply on an axis
 * that has no per-point choice.
 */
#include "core/engine/point_selectors.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/engine/native_runtime.hpp"

namespace corvesta::engine {
namespace {

using PerPoint = std::optional<std::span<const std::uint32_t>>;

// An axis without a per-point array leaves its key field unset, which later selects the whole-call
// set for that axis. The caller must keep p inside both arrays.
SelectionKey key_of(std::uint64_t p, PerPoint h, PerPoint c) {
    SelectionKey key;
    if (h) key.helicity = (*h)[p];
    if (c) key.color = (*c)[p];
    return key;
}

// The limit is exclusive: with 4 selectors, index 3 passes and 4 fails. Later steps index the
// singleton sets with these values unchecked, so this has to run before any key is used.
Status check_per_point(PerPoint values, std::string_view name, std::uint64_t n, std::uint64_t limit) {
    if (!values) return {};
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

// The id set of one axis for a group key: the singleton of the key's index,
// else the whole-call set.
const IdSet* axis_set(std::optional<std::uint32_t> index, const std::vector<IdSet>& singletons,
                      const IdSet* whole_call) {
    // The result points into the singleton vector or the selection cache, so neither may be
    // rebuilt while a dispatch still uses it. Null means the axis is unrestricted.
    return index ? &singletons[*index] : whole_call;
}

Status dispatch(NativeRuntime& runtime, const MomentumBatch& batch, const IdSet* h, const IdSet* c,
                std::span<double> output) {
    if (h == nullptr && c == nullptr) return dispatch_unselected_lane(runtime, batch, output);
    return dispatch_lane_evaluation(runtime, batch, h, c, output);
}

// The distinct ids a per-point array selects, in order of first use; the
// whole-call list when the axis has no per-point array.
std::optional<std::vector<std::string>> selected_ids(PerPoint per_point, const std::vector<IdSet>& singletons,
                                                     const std::optional<std::vector<std::string>>& whole_call) {
    if (!per_point) return whole_call;
    std::vector<std::string> ids;
    // Per-point values 2, 0, 2 yield the ids of 2 and then 0. The indices must already have passed
    // the plan's range check, as they address this vector directly.
    std::vector<bool> seen(singletons.size(), false);
    for (const std::uint32_t index : *per_point)
        if (!seen[index]) {
            seen[index] = true;
            ids.push_back(*singletons[index].begin());
        }
    return ids;
}

}  // namespace

// No list is a success with an empty optional, meaning no restriction, while an empty list is an
// error. Duplicates show up as a smaller set: a, b, a gives two ids for three entries.
Result<std::optional<IdSet>> collect_distinct_selection_ids(const std::optional<std::vector<std::string>>& ids,
                                                            std::string_view label) {
    if (!ids) return std::optional<IdSet>();
    if (ids->empty()) return fail_selector(fmt::format("resolved {} selection must not be empty", label));
    IdSet set(ids->begin(), ids->end());
    if (set.size() != ids->size())
        return fail_selector(fmt::format("resolved {} selection contains duplicate ids", label));
    return std::optional<IdSet>(std::move(set));
}

// The returned pointer refers to an entry inside the cache and lasts until a later miss evicts
// that entry. Lists are compared in order, so the same ids in another order take a second entry.
Result<const IdSet*> resolve_cached_selection_set(SelectionSetCache& cache,
                                                  const std::optional<std::vector<std::string>>& ids,
                                                  std::string_view label) {
    if (!ids) return static_cast<const IdSet*>(nullptr);
    // An empty list skips the lookup and falls through to the collection step, which produces its
    // error.
    if (!ids->empty())
        for (const auto& entry : cache.entries)
            if (entry.ids == *ids) return &entry.set;
    std::optional<IdSet> set = CORVESTA_TRY(collect_distinct_selection_ids(ids, label));
    // Eviction comes after validation, so a rejected list displaces nothing. The oldest insertion
    // goes first; a hit does not renew an entry.
    if (cache.entries.size() >= SelectionSetCache::kCapacity) cache.entries.pop_front();
    cache.entries.push_back({*ids, std::move(*set)});
    return &cache.entries.back().set;
}

// Looks for the cheapest form first: no arrays, then one key for all points, then contiguous runs,
// and an index-based grouping only when a key recurs. Groups are filled in only for the grouped
// kind; a uniform plan carries its key itself.
Result<PointSelectionPlan> plan_point_selections(PointSelectorScratch& scratch, std::uint64_t n, PerPoint h, PerPoint c,
                                                 std::uint64_t helicity_count, std::uint64_t color_count) {
    scratch.key_map.clear();
    scratch.groups.clear();
    scratch.group_counts.clear();
    scratch.group_offsets.clear();
    scratch.point_order.clear();
    if (!h && !c) return PointSelectionPlan{};
    CORVESTA_TRY(check_per_point(h, "helicity_by_point", n, helicity_count));
    CORVESTA_TRY(check_per_point(c, "color_flow_by_point", n, color_count));
    // There is no point 0 to read a key from, so this returns before key_of; the empty group list
    // makes callers loop zero times.
    if (n == 0) return PointSelectionPlan{PointSelectionPlanKind::Grouped, {}};
    const SelectionKey first = key_of(0, h, c);
    bool uniform = true;
    for (std::uint64_t p = 1; p < n && uniform; ++p) uniform = key_of(p, h, c) == first;
    if (uniform) return PointSelectionPlan{PointSelectionPlanKind::Uniform, first};

    // Keys A A B B B become the runs [0, 2) for A and [2, 5) for B, which can be evaluated as
    // slices of the input without copying.
    std::uint64_t start = 0;
    while (start < n) {
        const SelectionKey key = key_of(start, h, c);
        std::uint64_t end = start + 1;
        while (end < n && key_of(end, h, c) == key) ++end;
        // With keys A B A the third point finds A already mapped. The regrouping discards the runs
        // recorded so far and starts again, so one plan never mixes contiguous and indexed groups.
        if (scratch.key_map.contains(key)) {
            // The key came back after another one: runs cannot express this.
            group_points_by_selection(scratch, n, h, c);
            return PointSelectionPlan{PointSelectionPlanKind::Grouped, {}};
        }
        scratch.key_map.emplace(key, scratch.groups.size());
        scratch.groups.push_back({key, PointGroupKind::Contiguous, start, end});
        start = end;
    }
    return PointSelectionPlan{PointSelectionPlanKind::Grouped, {}};
}

// A stable counting sort of the points by key. Keys A B A give counts 2 and 1, starts 0 and 2, and
// the point order 0, 2, 1. Groups are numbered by first appearance and points keep ascending order
// within a group.
void group_points_by_selection(PointSelectorScratch& scratch, std::uint64_t n, PerPoint h, PerPoint c) {
    scratch.key_map.clear();
    scratch.groups.clear();
    scratch.group_counts.clear();
    for (std::uint64_t p = 0; p < n; ++p) {
        const SelectionKey key = key_of(p, h, c);
        auto [it, inserted] = scratch.key_map.try_emplace(key, scratch.groups.size());
        if (inserted) {
            scratch.groups.push_back({key, PointGroupKind::Indexed, 0, 0});
            scratch.group_counts.push_back(0);
        }
        ++scratch.group_counts[it->second];
    }
    // The offsets begin as copies of the group starts and serve as write cursors in the last pass,
    // where each ends up at its group's end. Read a group's range from its start and end fields,
    // not from here.
    scratch.group_offsets.resize(scratch.groups.size());
    std::uint64_t sum = 0;
    for (std::size_t g = 0; g < scratch.groups.size(); ++g) {
        scratch.groups[g].start = sum;
        scratch.groups[g].end = sum + scratch.group_counts[g];
        scratch.group_offsets[g] = sum;
        sum += scratch.group_counts[g];
    }
    // Old contents need no clearing: the counts add up to n, so the loop writes each slot exactly
    // once.
    scratch.point_order.resize(n);
    for (std::uint64_t p = 0; p < n; ++p) {
        const std::uint64_t g = scratch.key_map.find(key_of(p, h, c))->second;
        scratch.point_order[scratch.group_offsets[g]++] = p;
    }
}

// For an indexed group, start and end are positions in the point order. For a contiguous one they
// are input positions, so slicing the order with them would be meaningless and the result is
// empty.
std::span<const std::uint64_t> group_point_indices(std::span<const std::uint64_t> point_order,
                                                   const PointSelectorGroup& group) noexcept {
    if (group.kind != PointGroupKind::Indexed) return {};
    return point_order.subspan(group.start, group.end - group.start);
}

// The row buffer only grows, which keeps its allocations for later groups. The returned span
// covers just the rows for these indices; anything beyond it is left from an earlier gather, and
// the next gather overwrites the span's contents.
Result<std::span<const std::vector<FourMomentum>>> gather_group_momenta(std::vector<std::vector<FourMomentum>>& rows,
                                                                        const MomentumBatch& batch,
                                                                        std::span<const std::uint64_t> indices) {
    if (rows.size() < indices.size()) rows.resize(indices.size());
    const std::uint64_t legs = batch.leg_count();
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const std::uint64_t p = indices[i];
        if (p >= batch.point_count())
            return fail_integrity("point-selector gather references an out-of-range input row");
        auto& row = rows[i];
        row.clear();
        if (!batch.is_flat()) {
            const auto& source = batch.points()[p];
            if (source.size() < legs)
                return fail_integrity("validated momentum view is missing an external leg during selector gather");
            row.assign(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(legs));
            continue;
        }
        // Flat input stores four components per leg, point after point. With 5 legs, point 2
        // starts at value 40 and spans 20 values.
        const auto values = batch.values().subspan(p * legs * 4, legs * 4);
        const auto crossing = batch.crossing();
        for (std::uint64_t j = 0; j < legs; ++j) {
            std::uint64_t source = j;
            double factor = 1.0;
            // The group's batch is later built from these rows without a crossing, so the leg
            // exchange and factor have to be applied here. Output leg j takes its components from
            // the target leg, each multiplied by the factor.
            if (crossing) {
                source = (*crossing)[j].target;
                factor = (*crossing)[j].factor;
                if (source >= legs)
                    return fail_integrity("validated momentum view is missing an external leg during selector gather");
            }
            FourMomentum leg;
            for (int k = 0; k < 4; ++k) leg[k] = crossing ? values[source * 4 + k] * factor : values[source * 4 + k];
            row.push_back(leg);
        }
    }
    return std::span<const std::vector<FourMomentum>>(rows.data(), indices.size());
}

// Copies whole rows without a range check, so the indices must come from a plan made for this same
// number of points.
std::span<const std::vector<FourMomentum>> gather_point_rows(std::vector<std::vector<FourMomentum>>& rows,
                                                             std::span<const std::vector<FourMomentum>> points,
                                                             std::span<const std::uint64_t> indices) {
    if (rows.size() < indices.size()) rows.resize(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) rows[i] = points[indices[i]];
    return {rows.data(), indices.size()};
}

// With point order 0, 2, 1 and an indexed group [0, 2), the values 7 and 9 go to destinations 0
// and 2. A contiguous group whose value count does not match is not written at all, and an indexed
// one stops at the shorter length, so callers that need an error must compare sizes first.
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

Status evaluate_with_point_selectors(const EvaluationRequest& request, PointSelectorScratch& scratch,
                                     const physics::ResolvedPhysics& physics, NativeRuntime& runtime,
                                     const std::optional<physics::InputCrossingMap>& crossing,
                                     std::span<double> output) {
    const PerPoint helicity_by_point = request.helicity_by_point;
    const PerPoint color_flow_by_point = request.color_flow_by_point;
    const std::optional<std::vector<std::string>>& helicities = request.helicities;
    const std::optional<std::vector<std::string>>& color_flows = request.color_flows;
    const std::uint64_t point_count = request.point_count;
    const std::uint64_t helicity_count = physics.helicity_count();
    const std::uint64_t color_count = physics.color_count();
    if (helicity_by_point || color_flow_by_point) {
        // Entry i holds the id of configuration i, which lets a checked per-point index address
        // the sets directly. Calls without per-point arrays never build them.
        if (scratch.helicity_singletons.size() != helicity_count) {
            scratch.helicity_singletons.clear();
            for (const auto& helicity : physics.physics.helicities)
                scratch.helicity_singletons.push_back({helicity.id});
        }
        if (scratch.color_singletons.size() != color_count) {
            scratch.color_singletons.clear();
            for (const auto& component : physics.physics.color_components)
                scratch.color_singletons.push_back({physics::color_component_id(component)});
        }
    }
    // Whole-call ids are validated even on an axis that also has a per-point array; there the
    // point's own index then takes precedence over this set.
    const IdSet* helicity_set =
        CORVESTA_TRY(resolve_cached_selection_set(scratch.helicity_selection_cache, helicities, "helicity"));
    const IdSet* color_set =
        CORVESTA_TRY(resolve_cached_selection_set(scratch.color_selection_cache, color_flows, "color component"));
    std::optional<std::span<const physics::InputCrossingEntry>> crossing_view;
    if (crossing) crossing_view = std::span<const physics::InputCrossingEntry>(*crossing);
    const MomentumBatch batch =
        CORVESTA_TRY(MomentumBatch::flat(request.momenta, point_count, runtime.external_leg_count(), crossing_view));
    const PointSelectionPlan plan = CORVESTA_TRY(plan_point_selections(
        scratch, point_count, helicity_by_point, color_flow_by_point, helicity_count, color_count));

    if (plan.kind == PointSelectionPlanKind::Absent) return dispatch(runtime, batch, helicity_set, color_set, output);

    // The ids of the whole batch are gathered into one list per axis, so this check runs once for
    // the call and not once for each group.
    CORVESTA_TRY(resolved_evaluation_coverage_warnings(
        runtime, selected_ids(helicity_by_point, scratch.helicity_singletons, helicities),
        selected_ids(color_flow_by_point, scratch.color_singletons, color_flows)));

    if (plan.kind == PointSelectionPlanKind::Uniform) {
        const SelectionKey& key = plan.uniform_key;
        // One configuration on the axis: selecting it is no restriction.
        const IdSet* h =
            key.helicity ? (helicity_count == 1 ? nullptr : &scratch.helicity_singletons[*key.helicity]) : helicity_set;
        const IdSet* c = key.color ? (color_count == 1 ? nullptr : &scratch.color_singletons[*key.color]) : color_set;
        // When both axes end up null, dispatch takes the unselected lane, so a uniform choice on a
        // single-configuration axis costs no selection.
        return dispatch(runtime, batch, h, c, output);
    }

    // Groups write here and the output is filled only after the last one succeeds, so a failing
    // group leaves the caller's output untouched.
    scratch.output_accumulator.assign(point_count, 0.0);
    const std::span<double> accumulator(scratch.output_accumulator);
    for (const PointSelectorGroup& group : scratch.groups) {
        // A grouped plan has a per-point array on at least one axis, so at least one of these sets
        // is non-null and the unselected lane never applies in this loop.
        const IdSet* h = axis_set(group.key.helicity, scratch.helicity_singletons, helicity_set);
        const IdSet* c = axis_set(group.key.color, scratch.color_singletons, color_set);
        if (group.kind == PointGroupKind::Indexed) {
            const auto indices = group_point_indices(scratch.point_order, group);
            const auto rows = CORVESTA_TRY(gather_group_momenta(scratch.gathered_rows, batch, indices));
            // The buffer is shared by all indexed groups, so it is resized and zeroed for each one
            // before the lane writes to it.
            scratch.group_output.assign(group.end - group.start, 0.0);
            const MomentumBatch group_batch =
                CORVESTA_TRY(MomentumBatch::from_points(rows, runtime.external_leg_count()));
            CORVESTA_TRY(dispatch_lane_evaluation(runtime, group_batch, h, c, scratch.group_output));
            scatter_group_output(accumulator, scratch.group_output, group, scratch.point_order);
        } else {
            // A contiguous run is evaluated straight into its own slice of the accumulator and
            // needs neither gather nor scatter.
            const MomentumBatch sub = CORVESTA_TRY(batch.subview(group.start, group.end));
            CORVESTA_TRY(dispatch_lane_evaluation(runtime, sub, h, c,
                                                  accumulator.subspan(group.start, group.end - group.start)));
        }
    }
    std::copy(accumulator.begin(), accumulator.end(), output.begin());
    return {};
}

}  // namespace corvesta::engine
