// Element-type constraints for the generic list helpers.
//
// A helper that reads the ids, indices, counts or codes of a range as one
// fixed integer type must not accept an element type that the conversion
// would change: a u64 id read as u32 compares its low half, a negative
// signed index read as u64 names an entry far beyond any table.  The
// concepts below admit exactly the element types every value of which the
// target type holds unchanged, so a wrong caller does not compile; callers
// with wider values narrow them first through the checked helpers
// (checked.hpp), which refuse with the narrowing message.
#pragma once

#include <concepts>
#include <cstdint>
#include <ranges>
#include <type_traits>

namespace corvesta {

// Every value of the integer type From is a value of the integer type To.
// bool is not an integer here: a flag read as an id is a fault, not a value.
template <class From, class To>
concept LosslessIntegerConversion =
    std::integral<From> && std::integral<To> && !std::same_as<std::remove_cv_t<From>, bool> &&
    !std::same_as<std::remove_cv_t<To>, bool> &&
    ((std::is_signed_v<From> == std::is_signed_v<To> && sizeof(From) <= sizeof(To)) ||
     (std::is_unsigned_v<From> && std::is_signed_v<To> && sizeof(From) < sizeof(To)));

// The element type a range yields, without reference and qualifiers.
template <class R>
using range_element_t = std::remove_cvref_t<std::ranges::range_reference_t<R>>;

// An input range whose elements the integer type To holds unchanged.
template <class R, class To>
concept IntegerRangeOf = std::ranges::input_range<R> && LosslessIntegerConversion<range_element_t<R>, To>;

// A random-access table of such elements, read by position.
template <class R, class To>
concept IntegerTableOf = std::ranges::random_access_range<R> && std::ranges::sized_range<R> &&
                         LosslessIntegerConversion<range_element_t<R>, To>;

template <class R>
concept U64Range = IntegerRangeOf<R, std::uint64_t>;
template <class R>
concept U32Range = IntegerRangeOf<R, std::uint32_t>;

}  // namespace corvesta
