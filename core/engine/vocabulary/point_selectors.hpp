// Per-point selections: one helicity and/or colour-component index per point
// turns a batch into groups of points that share one selection. The facade
// (NativeRuntime::evaluate, and profiled_selectors.hpp for profiles)
// evaluates each group through the lane dispatch with its selection and puts
// the results back in point order; here are the plan, the gather and the
// scatter it does that with.
//
// One key for every point is a single lane call on the whole batch; keys that
// form contiguous runs become sub-batches evaluated in place; only a key that
// comes back after another key costs a gather of momenta and a scatter of
// results. Every table lives in a per-runtime scratch that is cleared, never
// freed, so repeated calls stop allocating once their sizes are reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/vocabulary/evaluation_request.hpp"
#include "core/engine/vocabulary/momentum.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/resolved_physics.hpp"

namespace corvesta::engine {

// A whole-call selection of one axis: a sorted set of distinct ids.
using IdSet = std::set<std::string>;

// The selection of an evaluation request as a lane receives it for one group
// of points: the facade has checked the request's id lists and per-point
// indices and made them one id set per axis (null: the whole axis), so every
// entry point of a lane takes the request's selection in this one shape.
struct LaneSelection {
    const IdSet* helicities = nullptr;
    const IdSet* colors = nullptr;

    // Neither axis restricted: the lane's own unselected road.
    [[nodiscard]] bool whole() const noexcept { return helicities == nullptr && colors == nullptr; }
};

struct SelectionKey {
    std::optional<std::uint32_t> helicity;
    std::optional<std::uint32_t> color;
    friend bool operator==(const SelectionKey&, const SelectionKey&) = default;
};

struct SelectionKeyHash {
    std::size_t operator()(const SelectionKey& key) const noexcept {
        const std::uint64_t h = key.helicity ? (std::uint64_t{*key.helicity} << 1 | 1) : 0;
        const std::uint64_t c = key.color ? (std::uint64_t{*key.color} << 1 | 1) : 0;
        return std::hash<std::uint64_t>{}(h * 0x9E3779B97F4A7C15ULL ^ c);
    }
};

enum class PointGroupKind : std::uint8_t { Contiguous = 0, Indexed = 1 };

// Contiguous: points start..end-1 of the batch. Indexed: the points listed in
// point_order[start..end].
struct PointSelectorGroup {
    SelectionKey key;
    PointGroupKind kind = PointGroupKind::Contiguous;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const PointSelectorGroup&, const PointSelectorGroup&) = default;
};

enum class PointSelectionPlanKind : std::uint8_t { Absent = 0, Uniform = 1, Grouped = 2 };

struct PointSelectionPlan {
    PointSelectionPlanKind kind = PointSelectionPlanKind::Absent;
    SelectionKey uniform_key;  // Uniform only
};

// Whole-call id lists already turned into sets: at most 64 entries, oldest
// first, keyed by the list exactly as the caller gave it.
struct SelectionSetCache {
    static constexpr std::size_t kCapacity = 64;
    struct Entry {
        std::vector<std::string> ids;
        IdSet set;
    };
    std::deque<Entry> entries;
};

struct PointSelectorScratch {
    std::vector<PointSelectorGroup> groups;
    std::vector<std::uint64_t> group_counts;
    std::vector<std::uint64_t> group_offsets;
    std::vector<std::uint64_t> point_order;
    std::unordered_map<SelectionKey, std::uint64_t, SelectionKeyHash> key_map;
    std::vector<std::vector<FourMomentum>> gathered_rows;
    std::vector<double> group_output;
    std::vector<double> output_accumulator;
    SelectionSetCache helicity_selection_cache;
    SelectionSetCache color_selection_cache;
    std::vector<IdSet> helicity_singletons;
    std::vector<IdSet> color_singletons;
};

// No list gives none; Selector "resolved {label} selection must not be
// empty" or "resolved {label} selection contains duplicate ids"; else the
// ids as a set. Ids are not tested against any map.
[[nodiscard]] Result<std::optional<IdSet>> collect_distinct_selection_ids(
    const std::optional<std::vector<std::string>>& ids, std::string_view label);

// No list: nothing. An empty list is Selector "resolved {label} selection
// must not be empty"; a list with a repeated id Selector "resolved {label}
// selection contains duplicate ids" (and is not cached). The returned set
// lives in the cache until the cache drops it.
[[nodiscard]] Result<const IdSet*> resolve_cached_selection_set(SelectionSetCache& cache,
                                                                const std::optional<std::vector<std::string>>& ids,
                                                                std::string_view label);

// The selection that a call's id sets make: indices into the physics lists,
// ascending; a null set selects every index. Selector "unknown resolved {}
// id {}" for an id the map lacks.
[[nodiscard]] Status resolve_selected_ids(const IdSet* ids, const std::map<std::string, std::uint64_t>& id_map,
                                          std::string_view label, std::vector<std::uint64_t>& out);

// Checks both per-point arrays (helicities first) and groups the points.
[[nodiscard]] Result<PointSelectionPlan> plan_point_selections(
    PointSelectorScratch& scratch, std::uint64_t point_count,
    std::optional<std::span<const std::uint32_t>> helicity_by_point,
    std::optional<std::span<const std::uint32_t>> color_flow_by_point, std::uint64_t helicity_count,
    std::uint64_t color_count);

// The general grouping: Indexed groups in order of first appearance of their
// key, points increasing inside a group. The arrays are already checked.
void group_points_by_selection(PointSelectorScratch& scratch, std::uint64_t point_count,
                               std::optional<std::span<const std::uint32_t>> helicity_by_point,
                               std::optional<std::span<const std::uint32_t>> color_flow_by_point);

[[nodiscard]] std::span<const std::uint64_t> group_point_indices(std::span<const std::uint64_t> point_order,
                                                                 const PointSelectorGroup& group) noexcept;

// What a call leaves for the next: the per-point buffers of a large batch
// are freed down to those of kRetainedSelectorPoints points, so a runtime
// does not keep a batch-sized copy of its last request.
inline constexpr std::size_t kRetainedSelectorPoints = 4096;
void trim_point_selector_scratch(PointSelectorScratch& scratch) noexcept;

// Copies the momenta of the listed points (read through the batch's crossing
// when it has one) into rows[0..indices.size()).
[[nodiscard]] Result<std::span<const std::vector<FourMomentum>>> gather_group_momenta(
    std::vector<std::vector<FourMomentum>>& rows, const MomentumBatch& batch, std::span<const std::uint64_t> indices);

// The same copy from per-point row lists; the indices are in range.
[[nodiscard]] std::span<const std::vector<FourMomentum>> gather_point_rows(
    std::vector<std::vector<FourMomentum>>& rows, std::span<const std::vector<FourMomentum>> points,
    std::span<const std::uint64_t> indices);

void scatter_group_output(std::span<double> destination, std::span<const double> values,
                          const PointSelectorGroup& group, std::span<const std::uint64_t> point_order);

}  // namespace corvesta::engine
