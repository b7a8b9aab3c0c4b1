/*
 * Tests remap ranges, helicity positions and C names; the three share no state, but the range test
 * advances the caller's `position`, so successive calls continue one numbering.
 */
#include "core/foundations/predicates.hpp"

namespace corvesta {

bool range_not_dense_identity(std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> remap,
                              std::uint64_t count, std::uint64_t& position) {
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
        const std::uint64_t before = position;
        ++position;
        const std::uint32_t begin = offsets[i];
        const std::uint32_t end = offsets[i + 1];
        // The caller has checked the offsets; should it not have, a range
        // that decreases or leaves the table is broken, never read.
        if (begin > end || end > remap.size()) return true;
        // Each range restarts at 0: offsets {0, 2, 5} need remap {0, 1, 0, 1, 2}.
        for (std::uint32_t k = begin; k < end; ++k)
            if (remap[k] != k - begin) return true;
        // Compares the position before the increment: with `count` 2 and a start of 0, a third
        // range sees 2 and is broken, even when empty.
        if (before >= count) return true;
    }
    return false;
}

bool helicity_lane_position_filter(std::optional<std::uint64_t> position, const HelicityLaneState& state) {
    if (!position.has_value() || *position >= state.materialization_mask.size()) return false;
    if (state.materialization_mask[static_cast<std::size_t>(*position)] != 0) return true;
    return !state.color_selection_given && !state.single_marker_physics && !state.color_topology_replay &&
           !state.lc_topology_replay;
}

bool is_portable_c_identifier(std::string_view name) noexcept {
    // Spelled-out ranges keep the answer independent of the locale, and bytes outside ASCII fail.
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (name.empty() || !letter(name.front())) return false;
    return std::ranges::all_of(name, [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

}  // namespace corvesta
