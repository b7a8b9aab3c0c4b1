// Range and permutation checks shared by every recurrence table reader:
// builder and template input, recursion programs, closure proofs and direct
// plans all state their slot permutations and packed row ranges the same way
// and report them with the same messages (InvalidArgument, no prefix; each
// caller adds its own).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "core/foundations/error.hpp"

namespace corvesta {

// Succeeds when `values` has `expected_length` entries and holds every value
// 0 .. expected_length - 1 exactly once.  Messages, in this order of checks:
//   "{name} has length {length}, expected {n}"
//   "{name} row {row} references out-of-range slot {value}"
//   "{name} repeats slot {value} at row {row}"
[[nodiscard]] Status validate_slot_permutation(std::string_view name, std::span<const std::uint32_t> values,
                                               std::uint64_t expected_length);

// "{label} range start {start} plus count {count} exceeds u64".
[[nodiscard]] CorvestaError range_end_overflow_error(std::string_view label, std::uint64_t start, std::uint64_t count);

// start + count, or the overflow error above.
[[nodiscard]] Result<std::uint64_t> checked_range_end(std::string_view label, std::uint64_t start, std::uint64_t count);

// (start, start + count) when the range lies inside a table of
// `table_length` rows; else the overflow error or
// "{label} range {start}..{end} exceeds table length {table_length}".
[[nodiscard]] Result<std::pair<std::uint64_t, std::uint64_t>> check_table_range(std::uint64_t start,
                                                                                 std::uint64_t count,
                                                                                 std::uint64_t table_length,
                                                                                 std::string_view label);

}  // namespace corvesta
