// Number texts of the physics messages that are not JSON: binary64 values in
// the shortest decimal form that reads back to the same value, written
// without exponent (3 is "3", 0.5 is "0.5", 1e-9 is "0.000000001"), and
// lists of integers as "[1, -1, 2]".  The model-parameter update's messages
// write their values the same way.
#pragma once

#include <span>
#include <string>

#include <fmt/format.h>

namespace corvesta::physics {

[[nodiscard]] std::string plain_shortest_text(double value);

template <class T>
[[nodiscard]] std::string integer_list_text(std::span<const T> values) {
    return fmt::format("[{}]", fmt::join(values, ", "));
}

}  // namespace corvesta::physics
