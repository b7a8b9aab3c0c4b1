/*
 * Cuts one i32 row from a byte cursor, checking its full length before reading.
 */
#include "core/foundations/selector_lookups.hpp"

namespace corvesta {

std::optional<std::vector<std::int32_t>> next_fixed_width_row(ByteCursor& section, std::size_t width) {
    // Dividing avoids overflow in 4 x width: with 11 bytes left, 11 / 4 = 2 refuses width 3 before
    // any read.
    if (width == 0 || width > section.remaining() / 4) return std::nullopt;
    std::vector<std::int32_t> row;
    row.reserve(width);
    for (std::size_t k = 0; k < width; ++k) {
        const Result<std::int32_t> value = section.read_i32_le();
        if (!value) return std::nullopt;  // not reached: the whole row was checked above
        row.push_back(*value);
    }
    return row;
}

}  // namespace corvesta
