/*
 * Bounds, order, permutation and digest checks for recurrence input tables, each reporting the
 * first problem it finds as an error. The range checks build on one another: an end computed
 * without overflow, a bound against the table, then packing across a whole column. ID checks share
 * the rule that an ID is valid only below the length of its target. No state is kept between
 * calls, and only the reader of process digest roles changes its argument.
 */
#include "core/recurrence/input/input_checks.hpp"

#include <fmt/format.h>
#include <set>

#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/recurrence/input/row_labels.hpp"

namespace corvesta::recurrence {
namespace {

CorvestaError reference_error(std::string_view label, std::uint64_t id, std::uint64_t target_length) {
    return CorvestaError::invalid_argument(
        fmt::format("{} references id {}, target length is {}", label, id, target_length));
}

}  // namespace

CorvestaError range_end_overflow_error(std::uint64_t start, std::uint64_t count, std::string_view label) {
    return CorvestaError::invalid_argument(
        fmt::format("{} range start {} plus count {} exceeds u64", label, start, count));
}

Result<std::uint64_t> checked_range_end(std::uint64_t start, std::uint64_t count, std::string_view label) {
    const auto end = checked_add(start, count);
    if (!end) return fail(range_end_overflow_error(start, count, label));
    return *end;
}

// The range is half open, so an empty range may start right at the table's end: start 5 with count
// 0 fits length 5, while start 4 with count 2 ends at 6 and fails. The end is checked for overflow
// first, since a wrapped sum could be small enough to pass.
Result<CheckedRange> check_table_range(std::uint64_t start, std::uint64_t count, std::uint64_t table_length,
                                       std::string_view label) {
    const std::uint64_t end = CORVESTA_TRY(checked_range_end(start, count, label));
    if (end > table_length)
        return fail_invalid_argument(
            fmt::format("{} range {}..{} exceeds table length {}", label, start, end, table_length));
    return CheckedRange{start, end};
}

Result<std::uint32_t> checked_u32_length(std::uint64_t length, std::string_view label) {
    return narrow_u32_or(length, [&] {
        return CorvestaError::invalid_argument(fmt::format("{} length {} exceeds u32", label, length));
    });
}

// The first column sets the expected length and is named in the error when another differs. A
// table without columns is an error because it has no length to return.
Result<std::uint32_t> check_table_column_lengths(std::string_view label, std::span<const NamedLength> columns) {
    if (columns.empty()) return fail_invalid_argument(fmt::format("{} has no columns", label));
    const NamedLength& first = columns.front();
    const std::uint32_t length =
        CORVESTA_TRY(checked_u32_length(first.length, [&] { return fmt::format("{}.{}", label, first.name); }));
    for (std::size_t i = 1; i < columns.size(); ++i) {
        const NamedLength& column = columns[i];
        // Testing the u32 limit before equality reports an oversized column as too long rather
        // than as a mismatch.
        CORVESTA_TRY(checked_u32_length(column.length, [&] { return fmt::format("{}.{}", label, column.name); }));
        if (column.length != first.length)
            return fail_invalid_argument(fmt::format("{} column {} has length {}, expected {} from {}", label,
                                                     column.name, column.length, first.length, first.name));
    }
    return length;
}

// Checks bounds only, so ranges may overlap, leave gaps or come in any order. Use
// validate_packed_ranges where each value must belong to one range.
Status check_packed_range_bounds(std::string_view label, std::span<const TableRange> ranges,
                                 std::uint64_t value_length) {
    CORVESTA_TRY(checked_u32_length(ranges.size(), [&] { return fmt::format("{} ranges", label); }));
    for (std::size_t i = 0; i < ranges.size(); ++i)
        CORVESTA_TRY(check_table_range(ranges[i].start, ranges[i].count, value_length,
                                       [&] { return fmt::format("{} {}", label, i); }));
    return {};
}

// Walks the ranges with a running offset that each start must equal. Empty ranges are allowed and
// leave the offset where it is. Without any ranges, the value column must be empty too.
Status validate_packed_ranges(std::string_view label, std::span<const TableRange> ranges, std::uint64_t value_length) {
    CORVESTA_TRY(check_packed_range_bounds(label, ranges, value_length));
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].start != offset)
            return fail_invalid_argument(
                fmt::format("{} range {} starts at {}, expected packed offset {}", label, i, ranges[i].start, offset));
        offset = CORVESTA_TRY(
            checked_range_end(ranges[i].start, ranges[i].count, [&] { return fmt::format("{} {}", label, i); }));
    }
    // Catches values after the last range: ranges of 2 and 3 values over a table of 6 cover only
    // 5.
    if (offset != value_length)
        return fail_invalid_argument(
            fmt::format("{} packed ranges cover {} values, table contains {}", label, offset, value_length));
    return {};
}

// With an empty target every ID fails, including 0. The ID is returned so that the check can be
// used inside an expression.
Result<std::uint64_t> check_reference_id(std::uint64_t id, std::uint64_t target_length, std::string_view label) {
    if (id >= target_length) return fail(reference_error(label, id, target_length));
    return id;
}

// A different text is a Compatibility error, since it means an unsupported format or algorithm; a
// failed lookup returns its own error instead.
Status require_referenced_string(std::span<const std::string_view> strings, std::uint64_t id, std::string_view expected,
                                 std::string_view label) {
    const std::string_view* text = CORVESTA_TRY(lookup_referenced_row(strings, id, label));
    if (*text != expected)
        return fail(CorvestaError(CorvestaErrorKind::Compatibility,
                                  fmt::format("unsupported {} {}; expected {}", label, *text, expected)));
    return {};
}

// Allows repeats and any order, unlike check_strict_canonical_rows. The target length itself must
// fit u32.
Status validate_row_references(std::span<const std::uint32_t> values, std::uint64_t target_length,
                               std::string_view label) {
    CORVESTA_TRY(checked_u32_length(target_length, [&] { return fmt::format("{} target", label); }));
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] >= target_length)
            return fail_invalid_argument(
                fmt::format("{} row {} references id {}, target length is {}", label, i, values[i], target_length));
    return {};
}

// Comparing each value with its neighbor is enough to rule out repeats anywhere in the list. An
// empty list passes, so callers that need entries must test for that.
Status check_strict_canonical_rows(std::span<const std::uint32_t> values, std::uint64_t target_length,
                                   std::string_view label) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] >= target_length) return fail(reference_error(label, values[i], target_length));
        if (i >= 1 && !(values[i - 1] < values[i]))
            return fail_invalid_argument(fmt::format("{} are not in strict canonical order at row {}", label, i));
    }
    return {};
}

// As many entries as slots, all in range and none repeated, can only be a permutation: for three
// slots 2, 0, 1 passes and 0, 2, 2 fails.
Status check_source_slot_list(std::span<const std::uint32_t> slots, std::uint64_t expected_count,
                              std::string_view label) {
    const std::uint64_t n = slots.size();
    if (n != expected_count)
        return fail_invalid_argument(fmt::format("{} has {} entries, expected {}", label, n, expected_count));
    std::vector<bool> seen(slots.size(), false);
    for (std::uint32_t s : slots) {
        // The range test must come before the lookup, because indexing the vector does no bounds
        // check.
        if (s >= n) return fail(reference_error(label, s, n));
        if (seen[s]) return fail_invalid_argument(fmt::format("{} repeats source slot {}", label, s));
        seen[s] = true;
    }
    return {};
}

// Accepts a selection of slots in any order, not necessarily all of them. The set grows with the
// slots listed rather than with the target length.
Status check_external_source_slots(std::span<const std::uint32_t> slots, std::uint64_t target_length,
                                   std::string_view label) {
    std::set<std::uint32_t> seen;
    for (std::uint32_t s : slots) {
        if (s >= target_length) return fail(reference_error(label, s, target_length));
        if (!seen.insert(s).second)
            return fail_invalid_argument(fmt::format("{} repeats external source slot {}", label, s));
    }
    return {};
}

// Applies the same permutation rule as check_source_slot_list, but its errors also name the row.
Status validate_slot_permutation(std::string_view label, std::span<const std::uint32_t> values,
                                 std::uint64_t expected_length) {
    const std::uint64_t n = values.size();
    if (n != expected_length)
        return fail_invalid_argument(fmt::format("{} has length {}, expected {}", label, n, expected_length));
    std::vector<bool> seen(values.size(), false);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] >= n)
            return fail_invalid_argument(fmt::format("{} row {} references out-of-range slot {}", label, i, values[i]));
        if (seen[values[i]])
            return fail_invalid_argument(fmt::format("{} repeats slot {} at row {}", label, values[i], i));
        seen[values[i]] = true;
    }
    return {};
}

// Sends each entry of the source word through the map and compares it with the target at the same
// position. The map {1, 2, 0} takes the word 2, 0 to 0, 1. Map entries that the word does not use
// are not examined.
Status check_replay_word_map(std::string_view label, std::span<const std::uint32_t> source_word,
                             std::span<const std::uint32_t> map, std::span<const std::uint32_t> target_word) {
    if (source_word.size() != target_word.size())
        return fail_invalid_argument(
            fmt::format("{} maps a word of length {} onto length {}", label, source_word.size(), target_word.size()));
    for (std::size_t i = 0; i < source_word.size(); ++i) {
        const std::uint32_t e = source_word[i];
        if (e >= map.size()) return fail(reference_error(fmt::format("{} source word", label), e, map.size()));
        if (map[e] != target_word[i])
            return fail_invalid_argument(
                fmt::format("{} maps word position {} to {}, expected {}", label, i, map[e], target_word[i]));
    }
    return {};
}

// Requires each ID to equal its row number, so that an ID can serve directly as an index.
Status check_dense_ids(std::span<const std::uint32_t> ids, std::string_view label) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!fits_u32(i)) return fail_invalid_argument(fmt::format("{} row index exceeds u32", label));
        if (ids[i] != i) return fail(dense_id_error(label, i, ids[i]));
    }
    return {};
}

CorvestaError dense_id_error(std::string_view label, std::uint64_t row, std::uint64_t id) {
    return CorvestaError::invalid_argument(fmt::format("{} row {} contains id {}, expected {}", label, row, id, row));
}

Status check_process_bitset_catalog_ids(std::span<const std::uint32_t> ids) {
    return check_dense_ids(ids, "process bitset catalog");
}
Status check_process_exact_factor_catalog_ids(std::span<const std::uint32_t> ids) {
    return check_dense_ids(ids, "process exact-factor catalog");
}
Status check_process_digest_catalog_ids(std::span<const std::uint32_t> ids) {
    return check_dense_ids(ids, "process digest catalog");
}

Status check_recurrence_input_abi_kind(std::string_view builder_input_abi, std::string_view template_input_abi) {
    if (builder_input_abi != kBuilderInputAbi)
        return fail(CorvestaError(CorvestaErrorKind::Compatibility,
                                  fmt::format("unsupported {} ABI {}", "recurrence builder input", builder_input_abi)));
    if (template_input_abi != kTemplateInputAbi)
        return fail(
            CorvestaError(CorvestaErrorKind::Compatibility,
                          fmt::format("unsupported {} ABI {}", "recurrence template input", template_input_abi)));
    return {};
}

// Values above 1 are rejected instead of being read as true, so each flag has one encoding.
Result<bool> check_zero_or_one_flag(std::uint8_t value, std::string_view label) {
    if (value > 1) return fail_invalid_argument(fmt::format("{} must be zero or one, found {}", label, value));
    return value == 1;
}

// The label is fixed, so errors name external_legs.is_fermionic whatever value is passed.
Result<bool> check_zero_or_one_column(std::uint8_t value) {
    return check_zero_or_one_flag(value, "external_legs.is_fermionic");
}

Result<Sha256Digest> require_nonzero_semantic_digest(const Sha256Digest& digest) {
    if (is_all_zero(digest)) return fail_invalid_argument("semantic digest must not be all zero");
    return digest;
}

// These texts are the keys that read_process_digest_roles looks up, so changing one changes which
// headers are accepted.
std::string_view process_digest_role_text(ProcessDigestRole role) noexcept {
    switch (role) {
        case ProcessDigestRole::Process: return "process";
        case ProcessDigestRole::ModelCatalog: return "model-catalog";
        case ProcessDigestRole::PreparedCatalog: return "prepared-catalog";
        case ProcessDigestRole::ColorPlan: return "color-plan";
        case ProcessDigestRole::Other: break;
    }
    return "";
}

// Takes the role out of the map as it reads it. A second read of the same role therefore fails as
// missing, and what is left in the map are the roles not yet read.
Result<Sha256Digest> read_process_digest_roles(std::map<std::string, Sha256Digest>& roles, ProcessDigestRole role) {
    const std::string_view text = process_digest_role_text(role);
    auto it = roles.find(std::string(text));
    if (it == roles.end())
        return fail_invalid_argument(fmt::format("recurrence process header is missing semantic digest role {}", text));
    // The digest is copied before the erase, which destroys the entry that the iterator points to.
    const Sha256Digest digest = it->second;
    roles.erase(it);
    return digest;
}

}  // namespace corvesta::recurrence
