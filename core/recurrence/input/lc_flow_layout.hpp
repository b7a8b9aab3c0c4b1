// How a recurrence program lays out its leading-colour flows: the one
// enum of that wire field, read from the builder's process header (a u8)
// and from the execution manifest (by name).
#pragma once

#include <cstdint>
#include <utility>

namespace corvesta::recurrence {

enum class LcFlowLayout : std::uint8_t { TopologyReplay = 0, AllFlowUnion = 1, ContractedColorUnion = 2 };

// The highest stored code: a header's layout above it names no layout.
inline constexpr std::uint8_t kLastLcFlowLayoutCode = std::to_underlying(LcFlowLayout::ContractedColorUnion);

}  // namespace corvesta::recurrence
