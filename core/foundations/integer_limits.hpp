// The integer bounds every overflow check and every u32 wire field names.
//
// Kept apart from checked.hpp so that a header which only declares a
// sentinel of its format (an absent index, an unowned sector) names the
// shared value without pulling in the checked steps and their containers.
#pragma once

#include <cstdint>
#include <limits>

namespace corvesta {

inline constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The u32 a binary record stores for "no value" (an absent index,
// identifier, row or owner): all bits set, so that no valid position of a
// table the u32 domain can count ever equals it.
inline constexpr std::uint32_t kAbsentU32 = 0xFFFFFFFFu;

}  // namespace corvesta
