// The little-endian bytes of an integer at its own width.
//
// Every writer of a binary format or a digest's fields lays integers out
// this way; spelling the shifts once keeps them from drifting apart (a
// sign-extended byte, a width taken from the wrong type).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace corvesta {

template <class T>
    requires(std::integral<T> || std::same_as<T, __int128>)
[[nodiscard]] constexpr std::array<std::uint8_t, sizeof(T)> le_bytes(T value) noexcept {
    std::array<std::uint8_t, sizeof(T)> bytes{};
    const auto raw = static_cast<unsigned __int128>(static_cast<std::make_unsigned_t<T>>(value));
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(raw >> (8 * i));
    return bytes;
}

}  // namespace corvesta
