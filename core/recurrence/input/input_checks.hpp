// The shared checks of the recurrence build inputs: ranges, packed range
// tables, references, slot lists and permutations, dense catalogue ids, the
// input ABIs, flags, digests and the strict decimal parser of exact-rational
// components.
//
// Every check is a pure function over borrowed, read-only sequences; the
// first failing condition ends it with one InvalidArgument error (the ABI and
// expected-string mismatches are Compatibility). Each takes a label naming
// the table, column or range under test; the label fills the first
// placeholder of its messages. The builder input, the fermion-pairing
// catalogue and the template input all validate with these, and so do the
// later stages that share their row and range vocabulary.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/utf8.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/exact/exact_rational.hpp"

namespace corvesta::recurrence {

inline constexpr std::string_view kBuilderInputAbi = "pyvorantel-recurrence-builder-input-v2";
inline constexpr std::string_view kTemplateInputAbi = "pyvorantel-recurrence-template-input-v1";
inline constexpr std::string_view kFermionPairingAbi = "pyvorantel-recurrence-fermion-pairing-columnar-v1";
inline constexpr std::string_view kFermionPairingProofAlgorithm = "canonical-external-fermion-pairing-v1";

// A (start, count) row range of a value table.
struct TableRange {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
};

// start..end of a checked range.
struct CheckedRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// "{} range start {} plus count {} exceeds u64"
[[nodiscard]] CorvestaError range_end_overflow_error(std::uint64_t start, std::uint64_t count, std::string_view label);
[[nodiscard]] Result<std::uint64_t> checked_range_end(std::uint64_t start, std::uint64_t count, std::string_view label);
[[nodiscard]] Result<CheckedRange> check_table_range(std::uint64_t start, std::uint64_t count,
                                                     std::uint64_t table_length, std::string_view label);
[[nodiscard]] Result<std::uint32_t> checked_u32_length(std::uint64_t length, std::string_view label);

struct NamedLength {
    std::string_view name;
    std::uint64_t length = 0;
};
[[nodiscard]] Result<std::uint32_t> check_table_column_lengths(std::string_view label,
                                                               std::span<const NamedLength> columns);

[[nodiscard]] Status check_packed_range_bounds(std::string_view label, std::span<const TableRange> ranges,
                                               std::uint64_t value_length);
[[nodiscard]] Status validate_packed_ranges(std::string_view label, std::span<const TableRange> ranges,
                                            std::uint64_t value_length);

[[nodiscard]] Result<std::uint64_t> check_reference_id(std::uint64_t id, std::uint64_t target_length,
                                                       std::string_view label);
template <class Row>
[[nodiscard]] Result<const Row*> lookup_referenced_row(std::span<const Row> rows, std::uint64_t id,
                                                       std::string_view label) {
    CORVESTA_TRY(check_reference_id(id, rows.size(), label));
    return &rows[static_cast<std::size_t>(id)];
}
// The string with that id, required to equal `expected` (Compatibility otherwise).
[[nodiscard]] Status require_referenced_string(std::span<const std::string_view> strings, std::uint64_t id,
                                               std::string_view expected, std::string_view label);
[[nodiscard]] Status validate_row_references(std::span<const std::uint32_t> values, std::uint64_t target_length,
                                             std::string_view label);
[[nodiscard]] Status check_strict_canonical_rows(std::span<const std::uint32_t> values, std::uint64_t target_length,
                                                 std::string_view label);

[[nodiscard]] Status check_source_slot_list(std::span<const std::uint32_t> slots, std::uint64_t expected_count,
                                            std::string_view label);
[[nodiscard]] Status check_external_source_slots(std::span<const std::uint32_t> slots, std::uint64_t target_length,
                                                 std::string_view label);
[[nodiscard]] Status validate_slot_permutation(std::string_view label, std::span<const std::uint32_t> values,
                                               std::uint64_t expected_length);
[[nodiscard]] Status check_replay_word_map(std::string_view label, std::span<const std::uint32_t> source_word,
                                           std::span<const std::uint32_t> map,
                                           std::span<const std::uint32_t> target_word);

// Dense ids of a catalogue table: row i must carry id i.
[[nodiscard]] Status check_dense_ids(std::span<const std::uint32_t> ids, std::string_view label);
// "{} row {} contains id {}, expected {}"
[[nodiscard]] CorvestaError dense_id_error(std::string_view label, std::uint64_t row, std::uint64_t id);
// The same over the id member of decoded rows.
template <class Row>
[[nodiscard]] Status check_dense_row_ids(std::span<const Row> rows, std::uint32_t Row::* id, std::string_view label) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].*id != i) return fail(dense_id_error(label, i, rows[i].*id));
    return {};
}
[[nodiscard]] Status check_process_bitset_catalog_ids(std::span<const std::uint32_t> ids);
[[nodiscard]] Status check_process_exact_factor_catalog_ids(std::span<const std::uint32_t> ids);
[[nodiscard]] Status check_process_digest_catalog_ids(std::span<const std::uint32_t> ids);

// The two input ABIs that a recurrence execution manifest declares.
[[nodiscard]] Status check_recurrence_input_abi_kind(std::string_view builder_input_abi,
                                                     std::string_view template_input_abi);

// A u8 flag read with its column label: 0 false, 1 true.
[[nodiscard]] Result<bool> check_zero_or_one_flag(std::uint8_t value, std::string_view label);
[[nodiscard]] Result<bool> check_zero_or_one_column(std::uint8_t value);  // external_legs.is_fermionic
[[nodiscard]] Result<Sha256Digest> require_nonzero_semantic_digest(const Sha256Digest& digest);

// The roles of the builder input's header digests.
enum class ProcessDigestRole : std::uint8_t {
    Process = 0,
    ModelCatalog = 1,
    PreparedCatalog = 2,
    ColorPlan = 3,
    Other = 4
};
[[nodiscard]] std::string_view process_digest_role_text(ProcessDigestRole role) noexcept;
// Removes the digest of a required role from the role map (keyed by role text).
[[nodiscard]] Result<Sha256Digest> read_process_digest_roles(std::map<std::string, Sha256Digest>& roles,
                                                             ProcessDigestRole role);

// The one decimal grammar of exact-rational components.
using corvesta::parse_exact_rational_decimal;

[[nodiscard]] inline std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace corvesta::recurrence
