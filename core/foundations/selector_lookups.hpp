// The small lookups other lanes make, element by element, while they build a
// selection or read a schedule: an id text to its resolved index, a replayed
// colour to its materialized sector, a source current to its metadata, a
// colour schedule by id, and fixed-width rows of i32 out of a byte section.
// The maps belong to the callers; each step fixes only the lookup and the
// message of its first failure, so every caller refuses the same way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/error.hpp"

namespace corvesta {

namespace selector_lookup_detail {

// Exact byte comparison through the map's own order: a transparent map is
// searched by the view, any other by an owned copy of the text.
template <class Map>
auto find_text(const Map& map, std::string_view text) {
    if constexpr (requires { map.find(text); }) return map.find(text);
    else return map.find(typename Map::key_type(text));
}

template <class ColorMap, class SectorMap>
[[nodiscard]] Result<typename SectorMap::mapped_type> replay_color_sector(const ColorMap& colors,
                                                                          const SectorMap& sectors, std::string_view id,
                                                                          std::string_view no_sector_format) {
    const auto color = find_text(colors, id);
    if (color == colors.end())
        return fail_integrity(fmt::format("LC topology replay selected unknown materialized color {}", id));
    const auto sector = sectors.find(color->second);
    if (sector == sectors.end()) return fail_integrity(fmt::format(fmt::runtime(no_sector_format), id));
    return sector->second;
}

}  // namespace selector_lookup_detail

// The index an id text names on a resolved axis ("helicity" or "color
// component"): Selector "unknown resolved {axis} id {id}".
template <class Map>
[[nodiscard]] Result<std::uint64_t> resolve_named_id(const Map& ids, std::string_view id, std::string_view axis) {
    const auto it = selector_lookup_detail::find_text(ids, id);
    if (it == ids.end()) return fail_selector(fmt::format("unknown resolved {} id {}", axis, id));
    return static_cast<std::uint64_t>(it->second);
}

// The sector of a colour id through its materialized colour, for the
// replay's resolved selection: Integrity "LC topology replay selected unknown
// materialized color {id}", "LC topology replay has no materialized sector
// for color {id}".
template <class ColorMap, class SectorMap>
[[nodiscard]] Result<typename SectorMap::mapped_type> replay_selected_color_sector(const ColorMap& colors,
                                                                                   const SectorMap& sectors,
                                                                                   std::string_view id) {
    return selector_lookup_detail::replay_color_sector(colors, sectors, id,
                                                       "LC topology replay has no materialized sector for color {}");
}

// The same for the replay's coherent-flow selection; the second refusal is
// "LC topology replay color {id} has no materialized sector".
template <class ColorMap, class SectorMap>
[[nodiscard]] Result<typename SectorMap::mapped_type> replay_flow_color_sector(const ColorMap& colors,
                                                                               const SectorMap& sectors,
                                                                               std::string_view id) {
    return selector_lookup_detail::replay_color_sector(colors, sectors, id,
                                                       "LC topology replay color {} has no materialized sector");
}

// The metadata value `value_of(record)` of a source current in a helicity
// selector schedule: Artifact "helicity selector schedule {schedule}
// references source current {current} without source metadata".
template <class Record, class ValueOf>
[[nodiscard]] Result<std::uint64_t> schedule_source_metadata(const std::map<std::uint64_t, Record>& metadata,
                                                             std::uint64_t schedule_id, std::uint64_t current_id,
                                                             ValueOf&& value_of) {
    const auto it = metadata.find(current_id);
    if (it == metadata.end())
        return fail_artifact(
            fmt::format("helicity selector schedule {} references source current {} without source metadata",
                        schedule_id, current_id));
    return static_cast<std::uint64_t>(value_of(it->second));
}

// A compiled Direct-Arena colour schedule by id, by reference: Integrity
// "compiled Direct-Arena colour schedule {id} is missing".
template <class Record>
[[nodiscard]] Result<const Record*> compiled_color_schedule(const std::map<std::uint64_t, Record>& schedules,
                                                            std::uint64_t id) {
    const auto it = schedules.find(id);
    if (it == schedules.end())
        return fail_integrity(fmt::format("compiled Direct-Arena colour schedule {} is missing", id));
    return &it->second;
}

// The next row of `width` little-endian i32 values of the section, moving
// the cursor past its 4 x width bytes; nothing once fewer bytes remain (and
// for a width of 0, which would never advance). Bytes after the last whole
// row are left unread for the caller, which checks the section's length.
[[nodiscard]] std::optional<std::vector<std::int32_t>> next_fixed_width_row(ByteCursor& section, std::size_t width);

}  // namespace corvesta
