/*
 * Checks that a list is a permutation of its row numbers and that a start/count pair lies inside a
 * table, returning failures as InvalidArgument values; check_table_range takes its end from
 * checked_range_end, so an overflow is reported before lengths are compared.
 */
#include "core/recurrence/checks/recurrence_checks.hpp"

#include <vector>

#include <fmt/format.h>

namespace corvesta {

Status validate_slot_permutation(std::string_view name, std::span<const std::uint32_t> values,
                                 std::uint64_t expected_length) {
    if (values.size() != expected_length)
        return fail(CorvestaError::invalid_argument(
            fmt::format("{} has length {}, expected {}", name, values.size(), expected_length)));
    std::vector<bool> seen(values.size(), false);
    for (std::size_t row = 0; row < values.size(); ++row) {
        const std::uint32_t value = values[row];
        // Must come before seen[value] is read, as the value is used as an index. With the length
        // fixed, no out-of-range value and no repeat together mean that each slot occurs once.
        if (value >= values.size())
            return fail(CorvestaError::invalid_argument(
                fmt::format("{} row {} references out-of-range slot {}", name, row, value)));
        if (seen[value])
            return fail(CorvestaError::invalid_argument(fmt::format("{} repeats slot {} at row {}", name, value, row)));
        seen[value] = true;
    }
    return {};
}

CorvestaError range_end_overflow_error(std::string_view label, std::uint64_t start, std::uint64_t count) {
    return CorvestaError::invalid_argument(fmt::format("{} range start {} plus count {} exceeds u64", label, start, count));
}

Result<std::uint64_t> checked_range_end(std::string_view label, std::uint64_t start, std::uint64_t count) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(start, count, &end)) return fail(range_end_overflow_error(label, start, count));
    return end;
}

Result<std::pair<std::uint64_t, std::uint64_t>> check_table_range(std::uint64_t start, std::uint64_t count,
                                                                  std::uint64_t table_length, std::string_view label) {
    const std::uint64_t end = CORVESTA_TRY(checked_range_end(label, start, count));
    // An end equal to the table length passes: for 4 rows, start 4 with count 0 is accepted, while
    // start 3 with count 2 fails as 3..5.
    if (end > table_length)
        return fail(CorvestaError::invalid_argument(
            fmt::format("{} range {}..{} exceeds table length {}", label, start, end, table_length)));
    return std::pair{start, end};
}

}  // namespace corvesta
