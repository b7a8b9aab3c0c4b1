// How a recurrence program lays out its leading-colour flows: the one
// enum of that wire field, read from the builder's process header (a u8)
// and from the execution manifest (by name).
#pragma once

#include <cstdint>

namespace corvesta::recurrence {

enum class LcFlowLayout : std::uint8_t { TopologyReplay = 0, AllFlowUnion = 1, ContractedColorUnion = 2 };

}  // namespace corvesta::recurrence
