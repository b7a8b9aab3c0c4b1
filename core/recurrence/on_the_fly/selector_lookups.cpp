/*
 * Reads a byte buffer as consecutive rows of little-endian signed 32-bit integers, each successful
 * call taking one row off the front of the caller's span.
 */
#include "core/recurrence/on_the_fly/selector_lookups.hpp"

namespace corvesta::on_the_fly {

std::optional<std::vector<std::int32_t>> next_fixed_width_row(std::span<const std::uint8_t>& remaining,
                                                              std::size_t width) {
    // Dividing the size by 4 instead of multiplying the width avoids overflow; on refusal the span
    // is left as it was.
    if (width == 0 || width > remaining.size() / 4) return std::nullopt;
    std::vector<std::int32_t> row;
    row.reserve(width);
    for (std::size_t k = 0; k < width; ++k) {
        const std::uint8_t* b = remaining.data() + 4 * k;
        const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                   (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        row.push_back(static_cast<std::int32_t>(bits));
    }
    remaining = remaining.subspan(4 * width);
    return row;
}

}  // namespace corvesta::on_the_fly
