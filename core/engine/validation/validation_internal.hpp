// Shared by the validation steps of this folder only.
#pragma once

#include <cstdint>

namespace corvesta::validation::detail {

// stop - start == dimension, dimension non-zero, without an addition that
// could wrap on crafted counts.
[[nodiscard]] inline bool is_exact_range(std::uint64_t start, std::uint64_t stop, std::uint64_t dimension) noexcept {
    return dimension != 0 && stop >= start && stop - start == dimension;
}

}  // namespace corvesta::validation::detail
