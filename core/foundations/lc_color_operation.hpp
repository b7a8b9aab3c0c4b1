// The operation of one leading-colour (LC) component, as the LC witness
// records store it in one byte.  The construction stages decode it when they
// prepare witness ports; the colour wiring consumes it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/foundations/error.hpp"

namespace corvesta {

enum class LcColorComponentOperation : std::uint8_t {
    ConcatenateJoin = 0,
    ConcatenateKeep = 1,
    InheritLeft = 2,
    InheritRight = 3,
    Empty = 4,
    Close = 5,
};

inline constexpr std::array<std::string_view, 6> kLcColorComponentOperationNames = {
    "ConcatenateJoin", "ConcatenateKeep", "InheritLeft", "InheritRight", "Empty", "Close"};

// Bytes 0 to 5; any other byte fails with InvalidArgument
// "unsupported LC color component operation {}" (the byte in decimal).
[[nodiscard]] Result<LcColorComponentOperation> decode_lc_color_component_operation(std::uint8_t byte);

// The same operation under the shorter name some callers use.
[[nodiscard]] inline Result<LcColorComponentOperation> decode_lc_component_operation(std::uint8_t byte) {
    return decode_lc_color_component_operation(byte);
}

}  // namespace corvesta
