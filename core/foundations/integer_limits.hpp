// The integer bounds every overflow check and every u32 wire field names.
//
// Kept apart from checked.hpp so that a header which only declares a
// sentinel of its format (an absent index, an unowned sector) names the
// shared value without pulling in the checked steps and their containers.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>

namespace corvesta {

inline constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The u32 a binary record stores for "no value" (an absent index,
// identifier, row or owner): all bits set, so that no valid position of a
// table the u32 domain can count ever equals it.
inline constexpr std::uint32_t kAbsentU32 = 0xFFFFFFFFu;

// Whether the exact value of an integer of at most 64 bits lies in the u32
// range: the range check of a count or index that is kept wider (narrowing
// it is narrow_u32 in checked.hpp). A negative value never fits. Floating
// values and wider integers do not convert here: each would be cut down on
// its way in.
template <std::integral T>
    requires(sizeof(T) <= sizeof(std::uint64_t))
[[nodiscard]] constexpr bool fits_u32(T value) noexcept {
    if constexpr (std::signed_integral<T>)
        if (value < 0) return false;
    return static_cast<std::uint64_t>(value) <= kU32Max;
}

// Whether `value` can be given out as a u32 ID: in the u32 range and below
// kAbsentU32, the value no position ever takes. A table that numbers its
// entries by its size checks its size with this before it grows.
template <std::integral T>
    requires(sizeof(T) <= sizeof(std::uint64_t))
[[nodiscard]] constexpr bool fits_u32_id(T value) noexcept {
    if constexpr (std::signed_integral<T>)
        if (value < 0) return false;
    return static_cast<std::uint64_t>(value) < kAbsentU32;
}

}  // namespace corvesta
