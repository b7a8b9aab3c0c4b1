// The momentum batch the per-point selection tests group and gather: three
// legs a point, every component distinct enough that a point read from the
// wrong place shows.
#pragma once

#include <cstdint>
#include <vector>

namespace corvesta::engine::testing {

inline constexpr std::uint64_t kLegs = 3;

inline std::vector<double> momenta(std::uint64_t points) {
    std::vector<double> v(points * kLegs * 4);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = 0.5 + static_cast<double>((i * 7) % 11) - 0.125 * static_cast<double>(i % 3);
    return v;
}

}  // namespace corvesta::engine::testing
