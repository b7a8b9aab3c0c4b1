// Ordering, uniqueness and membership tests that loaders and builders apply
// before they trust a list, a table or a set.
//
// None of these tests reports an error: each answers yes or no, or returns
// the first element found, and the caller turns a broken rule into its own
// message.  Every test walks its input once, front to back (ordered sets and
// maps in ascending order), and stops at the first element that decides.
//
// Lists are read-only ranges of the keys a test compares; callers project
// records with std::views::transform.  Texts compare byte by byte as unsigned
// bytes, a proper prefix first (std::string_view order, which is code-point
// order for UTF-8).  A list of fewer than two elements has no adjacent pairs,
// so every adjacent-pair test is false for it.  Optional sets and maps are
// passed as pointers, null when absent.  Ids, indices and table entries
// read as one integer type accept only element types it holds unchanged
// (integer_ranges.hpp).  Indices that name table entries must have been
// validated by the caller; they are asserted, not checked.
#pragma once

#include <algorithm>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>
#include <utility>

#include "core/foundations/integer_ranges.hpp"

namespace corvesta {

inline constexpr std::string_view kCompiledRuntimeSelectorsCapability = "corvesta.compiled.runtime-selectors.v1";
inline constexpr std::string_view kCompiledPlaneArenaCapability = "compiled-plane-arena-v1";

// ---------------------------------------------------------------------------
// Generic adjacent-pair tests

// True when `broken(a, b)` holds for some adjacent pair of the list.
template <std::ranges::forward_range R, class Broken>
[[nodiscard]] bool any_adjacent_pair(const R& list, Broken&& broken) {
    auto it = std::ranges::begin(list);
    const auto end = std::ranges::end(list);
    if (it == end) return false;
    for (auto next = std::next(it); next != end; ++it, ++next)
        if (broken(*it, *next)) return true;
    return false;
}

// Some adjacent a >= b (the list is not strictly ascending).
template <std::ranges::forward_range R>
[[nodiscard]] bool not_strictly_ascending(const R& list) {
    return any_adjacent_pair(list, [](const auto& a, const auto& b) { return !(a < b); });
}
// Some adjacent b < a (the list is not ascending; equal neighbours allowed).
template <std::ranges::forward_range R>
[[nodiscard]] bool not_ascending(const R& list) {
    return any_adjacent_pair(list, [](const auto& a, const auto& b) { return b < a; });
}
// Some adjacent a == b.
template <std::ranges::forward_range R>
[[nodiscard]] bool has_adjacent_duplicates(const R& list) {
    return any_adjacent_pair(list, [](const auto& a, const auto& b) { return a == b; });
}

template <class R>
concept TextRange =
    std::ranges::forward_range<R> && std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>;

// Texts strictly ascending in byte order.
template <TextRange R>
[[nodiscard]] bool texts_not_strictly_ascending(const R& texts) {
    return any_adjacent_pair(texts,
                             [](const auto& a, const auto& b) { return !(std::string_view(a) < std::string_view(b)); });
}

// ---------------------------------------------------------------------------
// Capability lookups

template <TextRange R>
[[nodiscard]] bool has_capability(const R& capabilities, std::string_view identifier) {
    return std::ranges::any_of(capabilities, [identifier](const auto& c) { return std::string_view(c) == identifier; });
}
template <TextRange R>
[[nodiscard]] bool has_compiled_runtime_selectors_capability(const R& capabilities) {
    return has_capability(capabilities, kCompiledRuntimeSelectorsCapability);
}
template <TextRange R>
[[nodiscard]] bool has_compiled_plane_arena_capability(const R& capabilities) {
    return has_capability(capabilities, kCompiledPlaneArenaCapability);
}

// ---------------------------------------------------------------------------
// The ordering and uniqueness rules of the loaders and builders (true when broken)

// Proof classes of one prepared kernel.
template <TextRange R>
[[nodiscard]] bool strings_not_strictly_ascending_eager_load(const R& proof_classes) {
    return texts_not_strictly_ascending(proof_classes);
}
// CPU feature names of a prepared target.
template <TextRange R>
[[nodiscard]] bool strings_not_strictly_ascending_eager_load_2(const R& cpu_features) {
    return texts_not_strictly_ascending(cpu_features);
}
// Direct-Arena semantic template IDs of an eager manifest.
template <TextRange R>
[[nodiscard]] bool strings_not_strictly_ascending_eager_manifest(const R& template_ids) {
    return texts_not_strictly_ascending(template_ids);
}
// CPU feature names of a native compiled DirectApplication.
template <TextRange R>
[[nodiscard]] bool strings_not_strictly_ascending_evaluator_payload(const R& cpu_features) {
    return texts_not_strictly_ascending(cpu_features);
}
// Proof texts of one helicity recurrence class; that each is non-empty is
// the caller's separate check.
template <TextRange R>
[[nodiscard]] bool strings_not_strictly_ascending_runtime_load(const R& proofs) {
    return texts_not_strictly_ascending(proofs);
}
// Source-state variants of an all-flow-union source slot, sorted by the caller.
template <std::ranges::forward_range R>
[[nodiscard]] bool has_adjacent_duplicate_ids(const R& ids) {
    return has_adjacent_duplicates(ids);
}
// Numerical evidence mappings keyed by their current id.
template <std::ranges::forward_range R>
[[nodiscard]] bool ids_not_strictly_ascending(const R& ids) {
    return not_strictly_ascending(ids);
}
// Species identities of a pairing class, sorted by the caller.
template <TextRange R>
[[nodiscard]] bool has_adjacent_duplicate_strings(const R& texts) {
    return any_adjacent_pair(texts,
                             [](const auto& a, const auto& b) { return std::string_view(a) == std::string_view(b); });
}
// Contact-orbit owner tokens (pairs, both halves compared), sorted by the caller.
template <std::ranges::forward_range R>
[[nodiscard]] bool has_adjacent_duplicate_pairs(const R& pairs) {
    return has_adjacent_duplicates(pairs);
}
// Entries of an eager physical selector keyed by their coherent group, sorted by the caller.
template <std::ranges::forward_range R>
[[nodiscard]] bool has_adjacent_duplicate_u32(const R& values) {
    return has_adjacent_duplicates(values);
}
// An offsets list that must not decrease.
template <std::ranges::forward_range R>
[[nodiscard]] bool u32_values_not_ascending(const R& values) {
    return not_ascending(values);
}

// Whether some range remap[offsets[i]] .. remap[offsets[i+1] - 1] is not
// exactly 0, 1, 2, ... or there are more ranges than `count` slots.  The
// running range position is the caller's: it is advanced once per range
// examined and left advanced.  Offsets that decrease or run past the remap
// table are answered as broken rather than read.
[[nodiscard]] bool range_not_dense_identity(std::span<const std::uint32_t> offsets,
                                            std::span<const std::uint32_t> remap, std::uint64_t count,
                                            std::uint64_t& position);

// ---------------------------------------------------------------------------
// Searches over listed indices and ordered sets

// What the helicity lane's position filter reads of the runtime and the call.
struct HelicityLaneState {
    std::span<const std::uint8_t> materialization_mask;  // one byte per helicity position
    bool color_selection_given = false;
    bool single_marker_physics = false;  // see is_single_marker_component_ids
    bool color_topology_replay = false;
    bool lc_topology_replay = false;
};

inline constexpr std::uint64_t kSingleMarkerComponentId = 18446744073709551615ull;

// The resolved physics is in its single-marker form when its component ids
// are exactly the one id 18446744073709551615.
[[nodiscard]] inline bool is_single_marker_component_ids(std::span<const std::uint64_t> component_ids) noexcept {
    return component_ids.size() == 1 && component_ids[0] == kSingleMarkerComponentId;
}

// Whether a helicity position may be evaluated: a position within the mask
// whose byte is set always; one whose byte is clear only without a colour
// selection, without the single-marker physics and with both replay flags
// clear; no position, or one beyond the mask, never.
[[nodiscard]] bool helicity_lane_position_filter(std::optional<std::uint64_t> position, const HelicityLaneState& state);

// Some listed index names an occupied slot.
template <U64Range Indices, std::ranges::random_access_range Occupied>
[[nodiscard]] bool any_indexed_slot_occupied(const Indices& indices, const Occupied& occupied) {
    for (const std::uint64_t index : indices) {
        assert(index < std::ranges::size(occupied));
        if (static_cast<bool>(std::ranges::begin(occupied)[static_cast<std::ptrdiff_t>(index)])) return true;
    }
    return false;
}

// Some listed index names a record whose group differs from the reference.
template <U64Range Indices, IntegerTableOf<std::uint32_t> Groups>
[[nodiscard]] bool find_index_with_different_group(const Indices& indices, const Groups& groups,
                                                   std::uint32_t reference_group) {
    for (const std::uint64_t index : indices) {
        assert(index < std::ranges::size(groups));
        if (std::ranges::begin(groups)[static_cast<std::ptrdiff_t>(index)] != reference_group) return true;
    }
    return false;
}

// Some listed index is in the set; false when the set is absent.
template <U64Range Indices, class Set>
[[nodiscard]] bool find_first_index_in_set(const Indices& indices, const Set* set) {
    if (set == nullptr) return false;
    for (const std::uint64_t index : indices)
        if (set->contains(index)) return true;
    return false;
}

// The first listed id not in the set (with the set absent, the first listed
// id); nothing when every id is in the set or the list is empty.
template <U32Range Ids, class Set>
[[nodiscard]] std::optional<std::uint32_t> find_first_id_not_in_set(const Ids& ids, const Set* set) {
    for (const std::uint32_t id : ids)
        if (set == nullptr || !set->contains(id)) return id;
    return std::nullopt;
}

// Some pair at a position other than `excluded_position` equals the
// reference (both halves); positions count the pairs from 0.
template <std::ranges::input_range Pairs>
[[nodiscard]] bool find_other_matching_pair(const Pairs& pairs, std::uint64_t excluded_position,
                                            const std::pair<std::uint32_t, std::uint32_t>& reference) {
    std::uint64_t position = 0;
    for (const auto& pair : pairs) {
        if (position != excluded_position && pair.first == reference.first && pair.second == reference.second)
            return true;
        ++position;
    }
    return false;
}

// One (index, tag) item of find_entry_with_equal_set.
struct IndexTag {
    std::uint64_t index = 0;
    std::uint8_t tag = 0;

    friend bool operator==(const IndexTag&, const IndexTag&) = default;
};

// The first item whose table entry holds exactly the members of the
// reference set (an empty entry equals an empty reference), as (index, tag);
// nothing otherwise.  This form continues from `first` and leaves it just
// after the item found (at `last` when nothing is found), so that a second
// call can go on with the same items.
// An (index, tag) item: a pair whose halves IndexTag holds unchanged.
template <class T>
concept IndexTagItem =
    requires(const T& item) {
        item.first;
        item.second;
    } && LosslessIntegerConversion<std::remove_cvref_t<decltype(std::declval<const T&>().first)>, std::uint64_t> &&
    LosslessIntegerConversion<std::remove_cvref_t<decltype(std::declval<const T&>().second)>, std::uint8_t>;

template <std::input_iterator It, std::sentinel_for<It> End, std::ranges::random_access_range Table, class Set>
    requires IndexTagItem<std::remove_cvref_t<std::iter_reference_t<It>>>
[[nodiscard]] std::optional<IndexTag> find_entry_with_equal_set(It& first, End last, const Table& table,
                                                                const Set& reference) {
    while (first != last) {
        const IndexTag item{(*first).first, (*first).second};
        ++first;
        assert(item.index < std::ranges::size(table));
        const auto& entry = std::ranges::begin(table)[static_cast<std::ptrdiff_t>(item.index)];
        if (std::ranges::equal(entry, reference)) return item;
    }
    return std::nullopt;
}

// The same over a whole list of (index, tag) pairs.
template <std::ranges::input_range Items, std::ranges::random_access_range Table, class Set>
    requires IndexTagItem<range_element_t<const Items>>
[[nodiscard]] std::optional<IndexTag> find_entry_with_equal_set(const Items& items, const Table& table,
                                                                const Set& reference) {
    auto first = std::ranges::begin(items);
    return find_entry_with_equal_set(first, std::ranges::end(items), table, reference);
}

// Some member of the first set is in the second; false when the second is absent.
template <class SetA, class SetB>
[[nodiscard]] bool any_member_in_optional_set(const SetA& members, const SetB* other) {
    if (other == nullptr) return false;
    for (const auto& member : members)
        if (other->contains(member)) return true;
    return false;
}

// Some id names an entry whose flag is clear.
template <U64Range IdSet, IntegerTableOf<std::uint8_t> Flags>
[[nodiscard]] bool find_id_with_clear_flag(const IdSet& ids, const Flags& flags) {
    for (const std::uint64_t id : ids) {
        assert(id < std::ranges::size(flags));
        if (std::ranges::begin(flags)[static_cast<std::ptrdiff_t>(id)] == 0) return true;
    }
    return false;
}

// The smallest member of the first set that is not in the second (with the
// second absent, the smallest member); nothing otherwise.
template <U32Range SetA, class SetB>
[[nodiscard]] std::optional<std::uint32_t> first_id_outside_optional_set(const SetA& ids, const SetB* other) {
    for (const std::uint32_t id : ids)
        if (other == nullptr || !other->contains(id)) return id;
    return std::nullopt;
}

// The smallest id whose record's owner equals the given one.
template <U32Range IdSet, IntegerTableOf<std::uint32_t> Owners>
[[nodiscard]] std::optional<std::uint32_t> find_id_with_matching_owner(const IdSet& ids, const Owners& owners,
                                                                       std::uint32_t owner) {
    for (const std::uint32_t id : ids) {
        assert(id < std::ranges::size(owners));
        if (std::ranges::begin(owners)[static_cast<std::ptrdiff_t>(id)] == owner) return id;
    }
    return std::nullopt;
}

// Some id is missing from the map or maps to another value than expected;
// with the map absent, exactly when the set is not empty.
template <U32Range IdSet, class Map>
    requires std::integral<typename Map::mapped_type>
[[nodiscard]] bool find_id_with_other_mapped_value(const IdSet& ids, const Map* map, std::uint32_t expected) {
    for (const std::uint32_t id : ids) {
        if (map == nullptr) return true;
        const auto it = map->find(id);
        if (it == map->end() || std::cmp_not_equal(it->second, expected)) return true;
    }
    return false;
}

// A name a C linker exports unmangled and every platform accepts: an ASCII
// letter or "_" first, then ASCII letters, digits and "_".
[[nodiscard]] bool is_portable_c_identifier(std::string_view name) noexcept;

}  // namespace corvesta
