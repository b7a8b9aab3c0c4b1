// The codes of leading-colour (LC) components as the template tables store
// them, each in one byte: the operation of a witness's component, the kind
// of a component and the operation of a source seed.  The template reader
// checks them, the construction stages decode them when they prepare seeds
// and witness ports, and the colour wiring consumes them.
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

// Template-catalogue vocabulary: "open-string", "adjoint-segment", "trace".
enum class LcComponentKind : std::uint8_t { OpenString = 0, AdjointSegment = 1, Trace = 2 };

// What a source seeds: no component (a colour singlet), or one.
enum class LcSourceSeedOperation : std::uint8_t { Empty = 0, Singleton = 1 };

// Bytes 0 and 1; any other byte fails with InvalidArgument
// "unsupported LC source seed operation {}".
[[nodiscard]] Result<LcSourceSeedOperation> decode_lc_source_seed_operation(std::uint8_t byte);

}  // namespace corvesta
