// The range and length checks of input_checks.hpp with a label that a loop
// writes for each row ("string 7"), given as the writer
// `[&] { return fmt::format("string {}", i); }`: a row that passes formats
// nothing, and a failing row's message is the one the written text gives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/foundations/error.hpp"
#include "core/recurrence/input/input_checks.hpp"

namespace corvesta::recurrence {

template <class F>
concept LabelWriter = std::is_invocable_r_v<std::string, F&>;

// `check(label)` with an empty label and, only when that fails, again with
// the written label for the message; the checks are pure functions, so both
// runs decide alike.
template <class Check, LabelWriter Label>
[[nodiscard]] auto check_labelled(Check&& check, Label& label) {
    auto result = check(std::string_view{});
    if (result) return result;
    const std::string text = label();
    return check(std::string_view(text));
}

template <LabelWriter Label>
[[nodiscard]] Result<std::uint64_t> checked_range_end(std::uint64_t start, std::uint64_t count, Label&& label) {
    return check_labelled([&](std::string_view l) { return checked_range_end(start, count, l); }, label);
}
template <LabelWriter Label>
[[nodiscard]] Result<CheckedRange> check_table_range(std::uint64_t start, std::uint64_t count,
                                                     std::uint64_t table_length, Label&& label) {
    return check_labelled([&](std::string_view l) { return check_table_range(start, count, table_length, l); }, label);
}
template <LabelWriter Label>
[[nodiscard]] Result<std::uint32_t> checked_u32_length(std::uint64_t length, Label&& label) {
    return check_labelled([&](std::string_view l) { return checked_u32_length(length, l); }, label);
}

}  // namespace corvesta::recurrence
