#include "core/eager_lowering_v3/eager_lowering_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <new>
#include <set>
#include <utility>

#include "core/eager_runtime/eager_container_writer.hpp"
#include "core/foundations/checked.hpp"
#include "eager_input_schema_v1.hpp"  // generated from eager_input_schema_v1.json

namespace corvesta {
namespace {

constexpr std::string_view kTableNames[kEagerInputTableCount] = {
    "bitset_ranges",
    "bitset_words",
    "coherent_groups",
    "color_contraction_entries",
    "color_contraction_metadata",
    "color_open_lines",
    "color_plan_diagnostics",
    "color_replay_contraction_component_groups",
    "color_replay_contraction_entries",
    "color_replay_contraction_metadata",
    "color_replay_mappings",
    "color_replay_metadata",
    "color_replay_permutations",
    "color_replay_physical_groups",
    "color_replay_routes",
    "color_sectors",
    "color_selectors",
    "contraction_coefficients",
    "coupling_orders",
    "couplings",
    "currents",
    "exact_factors",
    "helicity_amplitude_classes",
    "helicity_amplitude_member_domains",
    "helicity_amplitude_members",
    "helicity_domain_states",
    "helicity_domains",
    "helicity_materialization_metadata",
    "helicity_materialized_amplitude_domains",
    "helicity_materialized_amplitude_routes",
    "helicity_materialized_current_map",
    "helicity_materialized_schedules",
    "helicity_materialized_source_routes",
    "helicity_proof_diagnostics",
    "helicity_proof_metadata",
    "helicity_recurrence_classes",
    "helicity_recurrence_members",
    "helicity_residual_currents",
    "helicity_residual_roots",
    "helicity_selectors",
    "helicity_source_mappings",
    "helicity_structural_zero_domains",
    "i32_sequence_ranges",
    "i32_sequence_values",
    "interaction_group_members",
    "interaction_groups",
    "interactions",
    "lc_replay_diagnostics",
    "lc_replay_members",
    "lc_replay_metadata",
    "lc_replay_partitions",
    "lc_replay_permutations",
    "lc_replay_residual_sectors",
    "metadata",
    "model_parameters",
    "momentum_masks",
    "quantum_flows",
    "reduction_members",
    "roots",
    "selected_color_sectors",
    "selected_source_helicities",
    "sources",
    "u32_sequence_ranges",
    "u32_sequence_values",
};

// A spin-2 tensor (or a spin-3/2 vector-spinor) has 16 components.
constexpr std::uint32_t kMaxCurrentDimension = 16;

// Reserves `count` elements; exhaustion is an ordinary error.
template <class T>
Status reserve_rows(std::vector<T>& out, std::size_t count, std::string_view label) {
    try {
        out.reserve(count);
    } catch (const std::exception& e) {
        return fail_invalid_argument(fmt::format("could not reserve {} ({} rows): {}", label, count, e.what()));
    }
    return {};
}

Result<std::string> copy_text_checked(std::string_view text, std::string_view label, std::size_t row) {
    try {
        return std::string(text);
    } catch (const std::exception& e) {
        return fail_invalid_argument(
            fmt::format("could not reserve {} row {} ({} bytes): {}", label, row, text.size(), e.what()));
    }
}

template <class T>
Result<std::vector<T>> copy_slice(std::span<const T> values, std::string_view label) {
    std::vector<T> out;
    CORVESTA_TRY(reserve_rows(out, values.size(), label));
    out.assign(values.begin(), values.end());
    return out;
}

struct ColumnLength {
    std::string_view name;
    std::size_t length;
};

// The row count of a table is the length of its first column; every column
// must have it.
Result<std::uint32_t> table_rows(std::string_view table, std::initializer_list<ColumnLength> columns) {
    const std::size_t rows = columns.begin()->length;
    for (const ColumnLength& c : columns)
        if (c.length != rows)
            return fail_invalid_argument(fmt::format("{}.{} has {} rows, expected {}", table, c.name, c.length, rows));
    if (rows > kU32Max) return fail_invalid_argument(fmt::format("{} row count exceeds u32", table));
    return static_cast<std::uint32_t>(rows);
}

[[gnu::cold, gnu::noinline]] std::unexpected<CorvestaError> not_a_flag(std::string_view qualified, std::size_t row) {
    return fail_invalid_argument(fmt::format("{}[{}] must be zero or one", qualified, row));
}
[[gnu::always_inline]] inline Result<bool> flag_at(std::span<const std::uint8_t> column, std::string_view qualified,
                                                   std::size_t row) {
    const std::uint8_t v = column[row];
    if (v > 1) [[unlikely]]
        return not_a_flag(qualified, row);
    return v == 1;
}

#define ROWS(table, ...) CORVESTA_TRY(table_rows(table, {__VA_ARGS__}))
#define LEN(cols, name) \
    ColumnLength { #name, (cols).name.size() }

Result<std::vector<std::string>> copy_catalog(std::span<const std::string_view> entries, std::string_view label,
                                              bool check_distinct) {
    if (check_distinct) {
        std::set<std::string_view> seen;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (!seen.insert(entries[i]).second)
                return fail_invalid_argument(fmt::format("{} contains duplicate value at row {}", label, i));
    }
    std::vector<std::string> out;
    CORVESTA_TRY(reserve_rows(out, entries.size(), label));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!check_distinct && entries[i].empty())
            return fail_invalid_argument(fmt::format("{} row {} must not be empty", label, i));
        out.push_back(CORVESTA_TRY(copy_text_checked(entries[i], label, i)));
    }
    return out;
}

template <class Row, class Fill>
Result<std::vector<Row>> read_rows(std::uint32_t rows, std::string_view label, Fill&& fill) {
    std::vector<Row> out;
    CORVESTA_TRY(reserve_rows(out, rows, label));
    for (std::uint32_t r = 0; r < rows; ++r) {
        Row row;
        CORVESTA_TRY(fill(row, r));
        out.push_back(row);
    }
    return out;
}

Status read_consumed_tables(const EagerLoweringInputView& in, EagerLoweringTables& t) {
    {
        const auto& c = in.currents;
        const auto rows = ROWS("currents", LEN(c, id), LEN(c, dimension), LEN(c, is_source),
                               LEN(c, momentum_mask_bitset_id), LEN(c, propagator_ir_id), LEN(c, propagator_kernel_id));
        t.currents = CORVESTA_TRY(
            read_rows<EagerCurrentRow>(rows, "currents", [&](EagerCurrentRow& row, std::uint32_t r) -> Status {
                row = {c.id[r],
                       c.dimension[r],
                       c.momentum_mask_bitset_id[r],
                       c.propagator_ir_id[r],
                       c.propagator_kernel_id[r],
                       CORVESTA_TRY(flag_at(c.is_source, "currents.is_source", r))};
                return {};
            }));
    }
    {
        const auto& c = in.sources;
        const auto rows = ROWS("sources", LEN(c, source_id), LEN(c, current_id), LEN(c, external_label),
                               LEN(c, input_momentum_slot), LEN(c, source_ir_id), LEN(c, crossing_ir_id),
                               LEN(c, crossing_factor_id), LEN(c, declared_state_index));
        t.sources = CORVESTA_TRY(
            read_rows<EagerSourceRow>(rows, "sources", [&](EagerSourceRow& row, std::uint32_t r) -> Status {
                row = {c.source_id[r],    c.current_id[r],     c.external_label[r],     c.input_momentum_slot[r],
                       c.source_ir_id[r], c.crossing_ir_id[r], c.crossing_factor_id[r], c.declared_state_index[r]};
                return {};
            }));
    }
    {
        const auto& c = in.interactions;
        const auto rows =
            ROWS("interactions", LEN(c, id), LEN(c, stage_subset_size), LEN(c, left_current_id),
                 LEN(c, right_current_id), LEN(c, result_current_id), LEN(c, coupling_id), LEN(c, coupling_factor_id),
                 LEN(c, color_factor_id), LEN(c, evaluation_factor_id), LEN(c, evaluation_group_id),
                 LEN(c, full_tensor_network_ready), LEN(c, kernel_id), LEN(c, canonical_input_order),
                 LEN(c, kernel_normalization_factor_id), LEN(c, output_factor_source));
        t.interactions = CORVESTA_TRY(read_rows<EagerInteractionRow>(
            rows, "interactions", [&](EagerInteractionRow& row, std::uint32_t r) -> Status {
                if (!CORVESTA_TRY(flag_at(c.full_tensor_network_ready, "interactions.full_tensor_network_ready", r)))
                    return fail_invalid_argument(
                        fmt::format("interaction {} is not ready for tensor-network lowering", r));
                row.id = c.id[r];
                row.stage_subset_size = c.stage_subset_size[r];
                row.left_current_id = c.left_current_id[r];
                row.right_current_id = c.right_current_id[r];
                row.result_current_id = c.result_current_id[r];
                row.coupling_id = c.coupling_id[r];
                row.coupling_factor_id = c.coupling_factor_id[r];
                row.color_factor_id = c.color_factor_id[r];
                row.evaluation_factor_id = c.evaluation_factor_id[r];
                row.evaluation_group_id = c.evaluation_group_id[r];
                row.kernel_id = c.kernel_id[r];
                row.kernel_normalization_factor_id = c.kernel_normalization_factor_id[r];
                row.canonical_input_order = c.canonical_input_order[r];
                row.output_factor_source = c.output_factor_source[r];
                return {};
            }));
    }
    {
        const auto& c = in.roots;
        const auto rows =
            ROWS("roots", LEN(c, id), LEN(c, left_current_id), LEN(c, right_current_id), LEN(c, color_factor_id),
                 LEN(c, contraction_ir_id), LEN(c, coupling_id), LEN(c, coupling_factor_id),
                 LEN(c, helicity_weight_factor_id), LEN(c, coherent_group_id), LEN(c, kernel_id),
                 LEN(c, canonical_input_order), LEN(c, kernel_normalization_factor_id), LEN(c, output_factor_source));
        t.roots =
            CORVESTA_TRY(read_rows<EagerRootRow>(rows, "roots", [&](EagerRootRow& row, std::uint32_t r) -> Status {
                row = {c.id[r],
                       c.left_current_id[r],
                       c.right_current_id[r],
                       c.color_factor_id[r],
                       c.contraction_ir_id[r],
                       c.coupling_id[r],
                       c.coupling_factor_id[r],
                       c.helicity_weight_factor_id[r],
                       c.coherent_group_id[r],
                       c.kernel_id[r],
                       c.kernel_normalization_factor_id[r],
                       c.canonical_input_order[r],
                       c.output_factor_source[r]};
                return {};
            }));
    }
    {
        const auto& c = in.interaction_groups;
        const auto rows = ROWS("interaction_groups", LEN(c, representative_interaction_id), LEN(c, member_start),
                               LEN(c, member_count));
        t.interaction_groups = CORVESTA_TRY(read_rows<EagerInteractionGroupRow>(
            rows, "interaction groups", [&](EagerInteractionGroupRow& row, std::uint32_t r) -> Status {
                row = {c.member_start[r], c.member_count[r], c.representative_interaction_id[r]};
                return {};
            }));
    }
    {
        const auto& c = in.momentum_masks;
        const auto rows = ROWS("momentum_masks", LEN(c, slot_id), LEN(c, bitset_id));
        t.momentum_masks = CORVESTA_TRY(read_rows<EagerMomentumMaskRow>(
            rows, "momentum masks", [&](EagerMomentumMaskRow& row, std::uint32_t r) -> Status {
                row = {c.slot_id[r], c.bitset_id[r]};
                return {};
            }));
    }
    {
        const auto& c = in.bitset_ranges;
        const auto rows = ROWS("bitset_ranges", LEN(c, start), LEN(c, count), LEN(c, bit_count));
        t.bitset_ranges = CORVESTA_TRY(
            read_rows<EagerBitsetRange>(rows, "bitset ranges", [&](EagerBitsetRange& row, std::uint32_t r) -> Status {
                row = {c.start[r], c.count[r], c.bit_count[r]};
                return {};
            }));
    }
    const struct {
        const EagerSequenceRangeColumns* columns;
        std::string_view table, label;
        std::vector<EagerSequenceRange>* out;
    } sequences[] = {{&in.u32_sequence_ranges, "u32_sequence_ranges", "u32 sequences", &t.u32_sequence_ranges},
                     {&in.i32_sequence_ranges, "i32_sequence_ranges", "i32 sequences", &t.i32_sequence_ranges}};
    for (const auto& s : sequences) {
        const auto& c = *s.columns;
        const auto rows = ROWS(s.table, LEN(c, start), LEN(c, count));
        *s.out = CORVESTA_TRY(
            read_rows<EagerSequenceRange>(rows, s.label, [&](EagerSequenceRange& row, std::uint32_t r) -> Status {
                row = {c.start[r], c.count[r]};
                return {};
            }));
    }
    {
        const auto& c = in.exact_factors;
        const auto rows = ROWS("exact_factors", LEN(c, real), LEN(c, imaginary), LEN(c, canonical_string_id),
                               LEN(c, exact_source), LEN(c, exact_ir_id), LEN(c, source_ir_id));
        t.exact_factors = CORVESTA_TRY(read_rows<EagerExactFactorRow>(
            rows, "exact factors", [&](EagerExactFactorRow& row, std::uint32_t r) -> Status {
                if (!std::isfinite(c.real[r]) || !std::isfinite(c.imaginary[r]))
                    return fail_invalid_argument(fmt::format("exact factor {} is not finite", r));
                row = {c.real[r],        c.imaginary[r],    c.canonical_string_id[r],
                       c.exact_ir_id[r], c.source_ir_id[r], c.exact_source[r]};
                return {};
            }));
    }
    {
        const auto& c = in.couplings;
        const auto rows = ROWS("couplings", LEN(c, constant_factor_id), LEN(c, parameter_name_ids_sequence_id));
        t.couplings = CORVESTA_TRY(
            read_rows<EagerCouplingRow>(rows, "couplings", [&](EagerCouplingRow& row, std::uint32_t r) -> Status {
                row = {c.constant_factor_id[r], c.parameter_name_ids_sequence_id[r]};
                return {};
            }));
    }
    {
        const auto& c = in.model_parameters;
        const auto rows =
            ROWS("model_parameters", LEN(c, name_string_id), LEN(c, kind_string_id), LEN(c, default_value),
                 LEN(c, default_factor_id), LEN(c, runtime_name_string_id), LEN(c, complex_component), LEN(c, derived));
        t.model_parameters = CORVESTA_TRY(read_rows<EagerModelParameterRow>(
            rows, "model parameters", [&](EagerModelParameterRow& row, std::uint32_t r) -> Status {
                const bool derived = CORVESTA_TRY(flag_at(c.derived, "model_parameters.derived", r));
                if (!std::isfinite(c.default_value[r]))
                    return fail_invalid_argument(fmt::format("model parameter {} has a non-finite default", r));
                row = {c.default_value[r],
                       c.name_string_id[r],
                       c.kind_string_id[r],
                       c.default_factor_id[r],
                       c.runtime_name_string_id[r],
                       c.complex_component[r],
                       derived};
                return {};
            }));
    }
    {
        const auto& c = in.contraction_coefficients;
        const auto rows =
            ROWS("contraction_coefficients", LEN(c, contraction_ir_id), LEN(c, component_index), LEN(c, factor_id));
        t.contraction_coefficients = CORVESTA_TRY(read_rows<EagerContractionCoefficientRow>(
            rows, "contraction coefficients", [&](EagerContractionCoefficientRow& row, std::uint32_t r) -> Status {
                row = {c.contraction_ir_id[r], c.component_index[r], c.factor_id[r]};
                return {};
            }));
    }
    {
        const auto& c = in.coherent_groups;
        const auto rows =
            ROWS("coherent_groups", LEN(c, id), LEN(c, helicity_weight_factor_id), LEN(c, all_sector_weight_factor_id));
        t.coherent_groups = CORVESTA_TRY(read_rows<EagerCoherentGroupRow>(
            rows, "coherent groups", [&](EagerCoherentGroupRow& row, std::uint32_t r) -> Status {
                row = {c.id[r], c.helicity_weight_factor_id[r], c.all_sector_weight_factor_id[r]};
                return {};
            }));
    }
    {
        const auto& c = in.helicity_selectors;
        const auto rows = ROWS("helicity_selectors", LEN(c, values_sequence_id), LEN(c, representative_sequence_id),
                               LEN(c, coefficient_factor_id), LEN(c, computed), LEN(c, structural_zero));
        t.helicity_selectors = CORVESTA_TRY(read_rows<EagerHelicitySelectorRow>(
            rows, "helicity selectors", [&](EagerHelicitySelectorRow& row, std::uint32_t r) -> Status {
                row = {c.values_sequence_id[r], c.representative_sequence_id[r], c.coefficient_factor_id[r],
                       CORVESTA_TRY(flag_at(c.computed, "helicity_selectors.computed", r)),
                       CORVESTA_TRY(flag_at(c.structural_zero, "helicity_selectors.structural_zero", r))};
                return {};
            }));
    }
    {
        const auto& c = in.color_selectors;
        const auto rows = ROWS("color_selectors", LEN(c, word_sequence_id), LEN(c, representative_word_sequence_id),
                               LEN(c, coefficient_factor_id), LEN(c, computed));
        t.color_selectors = CORVESTA_TRY(read_rows<EagerColorSelectorRow>(
            rows, "color selectors", [&](EagerColorSelectorRow& row, std::uint32_t r) -> Status {
                row = {c.word_sequence_id[r], c.representative_word_sequence_id[r], c.coefficient_factor_id[r],
                       CORVESTA_TRY(flag_at(c.computed, "color_selectors.computed", r))};
                return {};
            }));
    }
    {
        const auto& c = in.reduction_members;
        const auto rows = ROWS("reduction_members", LEN(c, coherent_group_id), LEN(c, helicity_selector_id),
                               LEN(c, color_selector_id));
        t.reduction_members = CORVESTA_TRY(read_rows<EagerReductionMemberRow>(
            rows, "reduction members", [&](EagerReductionMemberRow& row, std::uint32_t r) -> Status {
                row = {c.coherent_group_id[r], c.helicity_selector_id[r], c.color_selector_id[r]};
                return {};
            }));
    }
    {
        const auto& c = in.color_contraction_entries;
        const auto rows = ROWS("color_contraction_entries", LEN(c, left_group_id), LEN(c, right_group_id),
                               LEN(c, weight_factor_id), LEN(c, symmetry_factor_id));
        t.color_contraction_entries = CORVESTA_TRY(read_rows<EagerColorContractionEntryRow>(
            rows, "color contraction entries", [&](EagerColorContractionEntryRow& row, std::uint32_t r) -> Status {
                row = {c.left_group_id[r], c.right_group_id[r], c.weight_factor_id[r], c.symmetry_factor_id[r]};
                return {};
            }));
    }
    return {};
}

#undef ROWS
#undef LEN

// ---------------------------------------------------------------------------
// Validation helpers.

// Formed out of line, so that the checks, run several times a row, inline.
[[gnu::cold, gnu::noinline]] std::unexpected<CorvestaError> absent_row(std::string_view label, std::uint64_t id,
                                                                       std::uint64_t count) {
    return fail_invalid_argument(fmt::format("{} ID {} references an absent row (count {})", label, id, count));
}
[[gnu::always_inline]] inline Status reference(std::string_view label, std::uint64_t id, std::uint64_t count) {
    if (id >= count) [[unlikely]]
        return absent_row(label, id, count);
    return {};
}
[[gnu::always_inline]] inline Status optional_reference(std::string_view label, std::uint32_t id, std::uint64_t count) {
    if (id == kEagerAbsentId) return {};
    return reference(label, id, count);
}
[[gnu::cold, gnu::noinline]] std::unexpected<CorvestaError> not_dense(std::string_view label, std::uint32_t id,
                                                                      std::size_t row) {
    return fail_invalid_argument(fmt::format("{} IDs must be dense: found {}, expected {}", label, id, row));
}
[[gnu::always_inline]] inline Status dense(std::string_view label, std::uint32_t id, std::size_t row) {
    if (id != row) [[unlikely]]
        return not_dense(label, id, row);
    return {};
}
std::uint64_t range_start(const EagerBitsetRange& r) { return r.start; }
std::uint64_t range_start(const EagerSequenceRange& r) { return r.start; }
std::uint64_t range_start(const EagerInteractionGroupRow& r) { return r.member_start; }
std::uint64_t range_count(const EagerBitsetRange& r) { return r.count; }
std::uint64_t range_count(const EagerSequenceRange& r) { return r.count; }
std::uint64_t range_count(const EagerInteractionGroupRow& r) { return r.member_count; }

template <class Range>
Status range_catalog(std::string_view label, const std::vector<Range>& ranges, std::size_t values) {
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        if (range_start(ranges[k]) != offset)
            return fail_invalid_argument(
                fmt::format("{} range {} starts at {}, expected {}", label, k, range_start(ranges[k]), offset));
        const auto next = checked_add<std::uint64_t>(offset, range_count(ranges[k]));
        if (!next) return fail_invalid_argument(fmt::format("{} range {} exceeds u64", label, k));
        offset = *next;
    }
    if (offset != values)
        return fail_invalid_argument(fmt::format("{} ranges cover {} rows, expected {}", label, offset, values));
    return {};
}
Status flag(std::string_view label, std::uint8_t value) {
    if (value > 1) return fail_invalid_argument(fmt::format("{} must be zero or one", label));
    return {};
}
bool is_zero_factor(const EagerExactFactorRow& f) { return f.real == 0.0 && f.imaginary == 0.0; }

// -1, 0, 1 as a < b, equal, a > b (population, then word count, then words
// from the most significant one).
int compare_bitsets(const EagerLoweringTables& t, std::uint32_t a, std::uint32_t b) {
    const EagerBitsetRange& x = t.bitset_ranges[a];
    const EagerBitsetRange& y = t.bitset_ranges[b];
    if (x.bit_count != y.bit_count) return x.bit_count < y.bit_count ? -1 : 1;
    if (x.count != y.count) return x.count < y.count ? -1 : 1;
    for (std::uint64_t k = x.count; k-- > 0;) {
        const std::uint64_t wx = t.bitset_words[x.start + k];
        const std::uint64_t wy = t.bitset_words[y.start + k];
        if (wx != wy) return wx < wy ? -1 : 1;
    }
    return 0;
}

// Whether bitset `result` is the union of the disjoint bitsets `left` and
// `right` (all three canonical, so the union has the longer one's length).
bool is_disjoint_union(const EagerLoweringTables& t, std::uint32_t result, std::uint32_t left, std::uint32_t right) {
    const EagerBitsetRange& r = t.bitset_ranges[result];
    const EagerBitsetRange& a = t.bitset_ranges[left];
    const EagerBitsetRange& b = t.bitset_ranges[right];
    if (r.count != std::max(a.count, b.count)) return false;
    for (std::uint64_t k = 0; k < r.count; ++k) {
        const std::uint64_t wa = k < a.count ? t.bitset_words[a.start + k] : 0;
        const std::uint64_t wb = k < b.count ? t.bitset_words[b.start + k] : 0;
        if ((wa & wb) != 0 || t.bitset_words[r.start + k] != (wa | wb)) return false;
    }
    return true;
}

// The row is named "`kind` `index`" in the messages; formed only on failure,
// as this runs once per interaction.
[[gnu::cold, gnu::noinline]] Status kernel_binding_fault(std::uint32_t kernel_id, U8Pair order,
                                                         std::uint8_t output_factor_source, bool direct_allowed,
                                                         std::string_view kind, std::uint64_t index) {
    if (kernel_id == kEagerAbsentId && !direct_allowed)
        return fail_invalid_argument(fmt::format("{} {} has no prepared kernel", kind, index));
    if (!((order[0] == 0 && order[1] == 1) || (order[0] == 1 && order[1] == 0)))
        return fail_invalid_argument(fmt::format("{} {} canonical input order is not a permutation", kind, index));
    if (output_factor_source > 2)
        return fail_invalid_argument(
            fmt::format("{} {} has unsupported output factor source {}", kind, index, output_factor_source));
    if (kernel_id == kEagerAbsentId && output_factor_source != 0)
        return fail_invalid_argument(
            fmt::format("direct {} {} cannot use a prepared-kernel output factor", kind, index));
    return {};
}
[[gnu::always_inline]] inline Status check_kernel_binding(std::uint32_t kernel_id, U8Pair order,
                                                          std::uint8_t output_factor_source, bool direct_allowed,
                                                          std::string_view kind, std::uint64_t index) {
    const bool direct = kernel_id == kEagerAbsentId;
    const bool fine = (!direct || direct_allowed) &&
                      ((order[0] == 0 && order[1] == 1) || (order[0] == 1 && order[1] == 0)) &&
                      output_factor_source <= 2 && (!direct || output_factor_source == 0);
    if (fine) [[likely]]
        return {};
    return kernel_binding_fault(kernel_id, order, output_factor_source, direct_allowed, kind, index);
}

std::uint64_t expected_retained_rows(const EagerLoweringTables& t, std::string_view name, bool& has) {
    has = true;
    for (std::string_view single : {"metadata", "lc_replay_metadata", "helicity_proof_metadata",
                                    "helicity_materialization_metadata", "color_contraction_metadata"})
        if (name == single) return 1;
    const std::pair<std::string_view, std::size_t> consumed[] = {
        {"currents", t.currents.size()},
        {"sources", t.sources.size()},
        {"interactions", t.interactions.size()},
        {"roots", t.roots.size()},
        {"interaction_groups", t.interaction_groups.size()},
        {"interaction_group_members", t.interaction_group_members.size()},
        {"momentum_masks", t.momentum_masks.size()},
        {"bitset_ranges", t.bitset_ranges.size()},
        {"bitset_words", t.bitset_words.size()},
        {"u32_sequence_ranges", t.u32_sequence_ranges.size()},
        {"u32_sequence_values", t.u32_sequence_values.size()},
        {"i32_sequence_ranges", t.i32_sequence_ranges.size()},
        {"i32_sequence_values", t.i32_sequence_values.size()},
        {"exact_factors", t.exact_factors.size()},
        {"couplings", t.couplings.size()},
        {"model_parameters", t.model_parameters.size()},
        {"contraction_coefficients", t.contraction_coefficients.size()},
        {"coherent_groups", t.coherent_groups.size()},
        {"helicity_selectors", t.helicity_selectors.size()},
        {"color_selectors", t.color_selectors.size()},
        {"reduction_members", t.reduction_members.size()},
        {"color_contraction_entries", t.color_contraction_entries.size()},
    };
    for (const auto& [table, rows] : consumed)
        if (name == table) return rows;
    has = false;
    return 0;
}

}  // namespace

std::span<const std::string_view> eager_input_table_names() noexcept { return kTableNames; }
std::string_view eager_input_schema_sha256() noexcept { return eager_schema::kSchemaSha256; }
std::string_view eager_input_schema_document() noexcept { return eager_schema::kSchemaDocument; }

Result<std::span<const std::uint32_t>> u32_sequence_by_id(const EagerLoweringTables& t, std::uint32_t id) {
    CORVESTA_TRY(reference("u32 sequence", id, t.u32_sequence_ranges.size()));
    const EagerSequenceRange& r = t.u32_sequence_ranges[id];
    if (r.start > t.u32_sequence_values.size() || r.count > t.u32_sequence_values.size() - r.start)
        return fail_internal("u32 sequence range lies outside its values");
    return std::span<const std::uint32_t>(t.u32_sequence_values).subspan(r.start, r.count);
}

Result<std::span<const std::int32_t>> i32_sequence_by_id(const EagerLoweringTables& t, std::uint32_t id) {
    CORVESTA_TRY(reference("i32 sequence", id, t.i32_sequence_ranges.size()));
    const EagerSequenceRange& r = t.i32_sequence_ranges[id];
    if (r.start > t.i32_sequence_values.size() || r.count > t.i32_sequence_values.size() - r.start)
        return fail_internal("i32 sequence range lies outside its values");
    return std::span<const std::int32_t>(t.i32_sequence_values).subspan(r.start, r.count);
}

Result<std::vector<RetainedEagerTable>> build_retained_table_inventory(std::span<const RetainedTableView> views) {
    if (views.size() != kEagerInputTableCount)
        return fail_invalid_argument(fmt::format("eager lowering retained table inventory has {} entries, expected {}",
                                                 views.size(), kEagerInputTableCount));
    std::vector<RetainedEagerTable> out;
    CORVESTA_TRY(reserve_rows(out, views.size(), "retained eager tables"));
    for (std::size_t i = 0; i < views.size(); ++i) {
        const RetainedTableView& view = views[i];
        if (view.name != kTableNames[i])
            return fail_invalid_argument(
                fmt::format("eager lowering retained table {} is {}, expected {}", i, view.name, kTableNames[i]));
        if (view.row_count > kU32Max)
            return fail_invalid_argument(fmt::format("retained table {} row count exceeds u32", view.name));
        RetainedEagerTable table;
        table.row_count = view.row_count;
        CORVESTA_TRY(reserve_rows(table.columns, view.columns.size(), "retained eager columns"));
        std::set<std::string_view> names;
        for (std::size_t j = 0; j < view.columns.size(); ++j) {
            const RetainedColumnView& column = view.columns[j];
            if (column.name.empty())
                return fail_invalid_argument(
                    fmt::format("retained table {} column {} has an empty name", view.name, j));
            if (!names.insert(column.name).second)
                return fail_invalid_argument(
                    fmt::format("retained table {} repeats column {}", view.name, column.name));
            if (column.elements_per_row == 0)
                return fail_invalid_argument(
                    fmt::format("retained column {}.{} has zero elements per row", view.name, column.name));
            const unsigned __int128 wide = static_cast<unsigned __int128>(view.row_count) * column.elements_per_row;
            if (wide > kU64Max)
                return fail_invalid_argument(
                    fmt::format("retained column {}.{} shape exceeds u64", view.name, column.name));
            const std::uint64_t expected = static_cast<std::uint64_t>(wide);
            RetainedEagerColumn copy;
            copy.elements_per_row = column.elements_per_row;
            Status copied = std::visit(
                [&](auto slice) -> Status {
                    using T = typename decltype(slice)::element_type;
                    using V = std::remove_const_t<T>;
                    if (slice.size() != expected)
                        return fail_invalid_argument(fmt::format("retained column {}.{} has {} elements, expected {}",
                                                                 view.name, column.name, slice.size(), expected));
                    constexpr std::string_view label = std::is_same_v<V, std::uint8_t>    ? "retained u8 column"
                                                       : std::is_same_v<V, std::uint32_t> ? "retained u32 column"
                                                       : std::is_same_v<V, std::uint64_t> ? "retained u64 column"
                                                       : std::is_same_v<V, std::int32_t>  ? "retained i32 column"
                                                                                          : "retained f64 column";
                    std::vector<V> values;
                    CORVESTA_TRY(reserve_rows(values, slice.size(), label));
                    if constexpr (std::is_same_v<V, double>) {
                        for (std::size_t e = 0; e < slice.size(); ++e) {
                            if (!std::isfinite(slice[e]))
                                return fail_invalid_argument(fmt::format(
                                    "retained column {}.{} element {} is not finite", view.name, column.name, e));
                            values.push_back(slice[e]);
                        }
                    } else {
                        values.assign(slice.begin(), slice.end());
                    }
                    copy.values = std::move(values);
                    return {};
                },
                column.elements);
            CORVESTA_TRY(std::move(copied));
            copy.name = CORVESTA_TRY(copy_text_checked(column.name, "retained column name", j));
            table.columns.push_back(std::move(copy));
        }
        table.name = CORVESTA_TRY(copy_text_checked(view.name, "retained table name", i));
        out.push_back(std::move(table));
    }
    return out;
}

Result<EagerLoweringTables> read_eager_lowering_input(const EagerLoweringInputView& in) {
    if (in.abi != kEagerLoweringInputAbi)
        return fail_invalid_argument(fmt::format("unsupported eager lowering input ABI {}", in.abi));
    if (in.process_key.empty()) return fail_invalid_argument("eager lowering process key must not be empty");
    if (in.model_name.empty()) return fail_invalid_argument("eager lowering model name must not be empty");
    if (in.semantic_limitations.empty())
        return fail_invalid_argument("eager lowering exact-factor limitations must not be empty");
    if (!in.unsupported_tables.empty()) {
        std::string names;
        for (std::size_t i = 0; i < in.unsupported_tables.size(); ++i) {
            if (i) names += ", ";
            names += in.unsupported_tables[i];
        }
        return fail_invalid_argument(fmt::format("eager lowering input contains unsupported tables: {}", names));
    }
    EagerLoweringTables t;
    t.string_catalog = CORVESTA_TRY(copy_catalog(in.string_catalog, "string catalog", true));
    t.canonical_ir_catalog = CORVESTA_TRY(copy_catalog(in.canonical_ir_catalog, "canonical IR catalog", true));
    t.semantic_limitations = CORVESTA_TRY(copy_catalog(in.semantic_limitations, "semantic limitations", false));
    t.retained_tables = CORVESTA_TRY(build_retained_table_inventory(in.retained_tables));
    if (t.string_catalog.size() > kU32Max) return fail_invalid_argument("string catalog count exceeds u32");
    if (t.canonical_ir_catalog.size() > kU32Max) return fail_invalid_argument("canonical IR catalog count exceeds u32");
    t.string_catalog_count = static_cast<std::uint32_t>(t.string_catalog.size());
    t.canonical_ir_catalog_count = static_cast<std::uint32_t>(t.canonical_ir_catalog.size());
    CORVESTA_TRY(read_consumed_tables(in, t));
    t.process_key = CORVESTA_TRY(copy_text_checked(in.process_key, "process key", 0));
    t.model_name = CORVESTA_TRY(copy_text_checked(in.model_name, "model name", 0));
    t.interaction_group_members = CORVESTA_TRY(copy_slice(in.interaction_group_members, "interaction group members"));
    t.bitset_words = CORVESTA_TRY(copy_slice(in.bitset_words, "bitset words"));
    t.u32_sequence_values = CORVESTA_TRY(copy_slice(in.u32_sequence_values, "u32 sequence values"));
    t.i32_sequence_values = CORVESTA_TRY(copy_slice(in.i32_sequence_values, "i32 sequence values"));
    t.color_contraction = in.color_contraction;
    CORVESTA_TRY(validate_eager_lowering_tables(t));
    return t;
}

Status validate_eager_lowering_tables(const EagerLoweringTables& t) {
    // 1. Retained row counts.
    for (const RetainedEagerTable& table : t.retained_tables) {
        bool has = false;
        const std::uint64_t expected = expected_retained_rows(t, table.name, has);
        if (has && table.row_count != expected)
            return fail_invalid_argument(
                fmt::format("retained table {} has {} rows, expected {}", table.name, table.row_count, expected));
    }
    // 2.
    if (t.currents.empty()) return fail_invalid_argument("eager lowering input has no currents");
    if (t.roots.empty()) return fail_invalid_argument("eager lowering input has no amplitude roots");
    // 3. Dense ids.
    for (std::size_t i = 0; i < t.currents.size(); ++i) CORVESTA_TRY(dense("current", t.currents[i].id, i));
    for (std::size_t i = 0; i < t.interactions.size(); ++i) CORVESTA_TRY(dense("interaction", t.interactions[i].id, i));
    for (std::size_t i = 0; i < t.roots.size(); ++i) CORVESTA_TRY(dense("root", t.roots[i].id, i));
    for (std::size_t i = 0; i < t.sources.size(); ++i) CORVESTA_TRY(dense("source", t.sources[i].source_id, i));
    for (std::size_t i = 0; i < t.coherent_groups.size(); ++i)
        CORVESTA_TRY(dense("coherent group", t.coherent_groups[i].id, i));
    // 4. Bitsets.
    CORVESTA_TRY(range_catalog("bitset catalog", t.bitset_ranges, t.bitset_words.size()));
    for (std::size_t i = 0; i < t.bitset_ranges.size(); ++i) {
        const EagerBitsetRange& b = t.bitset_ranges[i];
        std::uint64_t bits = 0;
        for (std::uint64_t k = 0; k < b.count; ++k)
            bits += static_cast<std::uint64_t>(std::popcount(t.bitset_words[b.start + k]));
        if (bits != b.bit_count)
            return fail_invalid_argument(fmt::format("bitset {} declares {} set bits, found {}", i, b.bit_count, bits));
        if (b.count > 0 && t.bitset_words[b.start + b.count - 1] == 0)
            return fail_invalid_argument(fmt::format("bitset {} has a noncanonical trailing zero word", i));
    }
    // 5.
    CORVESTA_TRY(range_catalog("u32 sequence catalog", t.u32_sequence_ranges, t.u32_sequence_values.size()));
    CORVESTA_TRY(range_catalog("i32 sequence catalog", t.i32_sequence_ranges, t.i32_sequence_values.size()));
    const std::size_t bitsets = t.bitset_ranges.size();
    const std::size_t factors = t.exact_factors.size();
    const std::uint32_t strings = t.string_catalog_count;
    const std::uint32_t irs = t.canonical_ir_catalog_count;
    // 6. Momentum masks.
    std::vector<std::uint32_t> slot(bitsets, kEagerAbsentId);
    for (std::size_t m = 0; m < t.momentum_masks.size(); ++m) {
        const EagerMomentumMaskRow& row = t.momentum_masks[m];
        CORVESTA_TRY(dense("momentum slot", row.slot_id, m));
        CORVESTA_TRY(reference("momentum bitset", row.bitset_id, bitsets));
        if (slot[row.bitset_id] != kEagerAbsentId)
            return fail_invalid_argument(fmt::format("momentum bitset {} is assigned more than once", row.bitset_id));
        if (m > 0 && compare_bitsets(t, t.momentum_masks[m - 1].bitset_id, row.bitset_id) >= 0)
            return fail_invalid_argument("momentum masks must be unique and ordered by population then value");
        slot[row.bitset_id] = static_cast<std::uint32_t>(m);
    }
    // 7. Sources.
    std::vector<bool> listed(t.currents.size(), false);
    for (std::size_t s = 0; s < t.sources.size(); ++s) {
        const EagerSourceRow& row = t.sources[s];
        CORVESTA_TRY(reference("source current", row.current_id, t.currents.size()));
        if (!t.currents[row.current_id].is_source)
            return fail_invalid_argument(fmt::format("source {} references non-source current {}", s, row.current_id));
        if (listed[row.current_id])
            return fail_invalid_argument(fmt::format("source current {} is listed more than once", row.current_id));
        listed[row.current_id] = true;
        CORVESTA_TRY(reference("source IR", row.source_ir_id, irs));
        CORVESTA_TRY(reference("source crossing IR", row.crossing_ir_id, irs));
        CORVESTA_TRY(reference("source crossing factor", row.crossing_factor_id, factors));
        // Copied into the plan as is, where it must name a momentum row.
        CORVESTA_TRY(reference("source input momentum slot", row.input_momentum_slot, t.momentum_masks.size()));
    }
    // 8. Currents.
    for (std::size_t c = 0; c < t.currents.size(); ++c) {
        const EagerCurrentRow& row = t.currents[c];
        if (row.dimension == 0) return fail_invalid_argument(fmt::format("current {} has zero dimension", c));
        // The component layout and every buffer of a batch are sized by the
        // dimensions: none may be wider than the widest current there is.
        if (row.dimension > kMaxCurrentDimension)
            return fail_invalid_argument(
                fmt::format("current {} dimension {} exceeds {}", c, row.dimension, kMaxCurrentDimension));
        CORVESTA_TRY(reference("current momentum bitset", row.momentum_mask_bitset_id, bitsets));
        if (slot[row.momentum_mask_bitset_id] == kEagerAbsentId)
            return fail_invalid_argument(
                fmt::format("current {} momentum bitset {} has no momentum slot", c, row.momentum_mask_bitset_id));
        CORVESTA_TRY(reference("current propagator IR", row.propagator_ir_id, irs));
        if (row.is_source != listed[c])
            return fail_invalid_argument(fmt::format("current {} source flag disagrees with the source table", c));
    }
    // 9. Exact factors.
    for (std::size_t f = 0; f < factors; ++f) {
        const EagerExactFactorRow& row = t.exact_factors[f];
        CORVESTA_TRY(reference("exact factor canonical string", row.canonical_string_id, strings));
        CORVESTA_TRY(reference("exact factor IR", row.exact_ir_id, irs));
        CORVESTA_TRY(optional_reference("exact factor source IR", row.source_ir_id, irs));
        if (row.exact_source > 1)
            return fail_invalid_argument(
                fmt::format("exact factor {} has unsupported provenance {}", f, row.exact_source));
    }
    // 10. Model parameters.
    for (std::size_t p = 0; p < t.model_parameters.size(); ++p) {
        const EagerModelParameterRow& row = t.model_parameters[p];
        CORVESTA_TRY(reference("parameter name", row.name_string_id, strings));
        CORVESTA_TRY(reference("parameter kind", row.kind_string_id, strings));
        CORVESTA_TRY(optional_reference("parameter runtime name", row.runtime_name_string_id, strings));
        CORVESTA_TRY(reference("parameter default factor", row.default_factor_id, factors));
        const EagerExactFactorRow& d = t.exact_factors[row.default_factor_id];
        if (std::bit_cast<std::uint64_t>(row.default_value) != std::bit_cast<std::uint64_t>(d.real) ||
            !(d.imaginary == 0.0))
            return fail_invalid_argument(fmt::format("model parameter {} default disagrees with its exact factor", p));
        if (row.complex_component < -1 || row.complex_component > 1)
            return fail_invalid_argument(
                fmt::format("model parameter {} has invalid complex component {}", p, row.complex_component));
    }
    // 11. Couplings.
    for (std::size_t k = 0; k < t.couplings.size(); ++k) {
        const EagerCouplingRow& row = t.couplings[k];
        CORVESTA_TRY(reference("coupling constant factor", row.constant_factor_id, factors));
        const auto names = CORVESTA_TRY(u32_sequence_by_id(t, row.parameter_name_ids_sequence_id));
        if (names.size() > 2)
            return fail_invalid_argument(fmt::format("coupling {} has more than two parameter names", k));
        for (std::uint32_t name : names) CORVESTA_TRY(optional_reference("coupling parameter name", name, strings));
    }
    // 12. Interactions.
    struct Producer {
        bool produced = false;
        std::uint32_t stage = 0;
    };
    std::vector<Producer> producer(t.currents.size());
    for (std::size_t i = 0; i < t.interactions.size(); ++i) {
        const EagerInteractionRow& row = t.interactions[i];
        const std::uint32_t stage = row.stage_subset_size;
        if (stage == 0) return fail_invalid_argument(fmt::format("interaction {} has zero stage subset size", i));
        CORVESTA_TRY(reference("interaction left current", row.left_current_id, t.currents.size()));
        CORVESTA_TRY(reference("interaction right current", row.right_current_id, t.currents.size()));
        CORVESTA_TRY(reference("interaction result current", row.result_current_id, t.currents.size()));
        if (t.currents[row.result_current_id].is_source)
            return fail_invalid_argument(
                fmt::format("interaction {} writes source current {}", i, row.result_current_id));
        // A produced current carries the momentum of its two parents, whose
        // external legs are disjoint.
        if (!is_disjoint_union(t, t.currents[row.result_current_id].momentum_mask_bitset_id,
                               t.currents[row.left_current_id].momentum_mask_bitset_id,
                               t.currents[row.right_current_id].momentum_mask_bitset_id))
            return fail_invalid_argument(
                fmt::format("interaction {} result current {} momentum mask is not the disjoint union of its "
                            "parents' masks",
                            i, row.result_current_id));
        for (std::uint32_t input : {row.left_current_id, row.right_current_id})
            if (!t.currents[input].is_source && producer[input].produced && producer[input].stage >= stage)
                return fail_invalid_argument(fmt::format("interaction {} does not follow DAG stage order", i));
        Producer& p = producer[row.result_current_id];
        if (!p.produced) {
            p = {true, stage};
        } else if (p.stage != stage) {
            return fail_invalid_argument(
                fmt::format("current {} is produced in multiple stages", row.result_current_id));
        }
        CORVESTA_TRY(reference("interaction coupling", row.coupling_id, t.couplings.size()));
        CORVESTA_TRY(reference("coupling", row.coupling_factor_id, factors));
        CORVESTA_TRY(reference("color", row.color_factor_id, factors));
        CORVESTA_TRY(reference("evaluation", row.evaluation_factor_id, factors));
        CORVESTA_TRY(reference("kernel normalization", row.kernel_normalization_factor_id, factors));
        if (row.coupling_factor_id != t.couplings[row.coupling_id].constant_factor_id)
            return fail_invalid_argument(
                fmt::format("interaction {} coupling factor disagrees with coupling {}", i, row.coupling_id));
        CORVESTA_TRY(check_kernel_binding(row.kernel_id, row.canonical_input_order, row.output_factor_source, false,
                                          "interaction", i));
    }
    // 13.
    for (std::size_t c = 0; c < t.currents.size(); ++c)
        if (!t.currents[c].is_source && !producer[c].produced)
            return fail_invalid_argument(fmt::format("non-source current {} has no producing interaction", c));
    // 14. Interaction groups.
    CORVESTA_TRY(range_catalog("interaction groups", t.interaction_groups, t.interaction_group_members.size()));
    if (t.interaction_group_members.size() != t.interactions.size())
        return fail_invalid_argument("interaction groups must contain every interaction exactly once");
    std::vector<bool> placed(t.interactions.size(), false);
    for (std::size_t g = 0; g < t.interaction_groups.size(); ++g) {
        const EagerInteractionGroupRow& group = t.interaction_groups[g];
        if (group.member_count == 0) return fail_invalid_argument(fmt::format("interaction group {} is empty", g));
        const auto members =
            std::span<const std::uint32_t>(t.interaction_group_members).subspan(group.member_start, group.member_count);
        if (members[0] != group.representative_interaction_id)
            return fail_invalid_argument(fmt::format("interaction group {} representative is not its first member", g));
        CORVESTA_TRY(
            reference("interaction group representative", group.representative_interaction_id, t.interactions.size()));
        const EagerInteractionRow& rep = t.interactions[group.representative_interaction_id];
        if (rep.evaluation_group_id != g)
            return fail_invalid_argument(
                fmt::format("interaction group {} representative has a different group ID", g));
        bool live_member = false;
        for (std::uint32_t member : members) {
            CORVESTA_TRY(reference("group member", member, t.interactions.size()));
            if (placed[member])
                return fail_invalid_argument(fmt::format("interaction {} appears in more than one group", member));
            placed[member] = true;
            const EagerInteractionRow& row = t.interactions[member];
            if (row.evaluation_group_id != g)
                return fail_invalid_argument(
                    fmt::format("interaction {} has group {}, expected {}", member, row.evaluation_group_id, g));
            if (row.stage_subset_size != rep.stage_subset_size)
                return fail_invalid_argument(fmt::format("interaction group {} crosses recursion stages", g));
            if (!is_zero_factor(t.exact_factors[row.evaluation_factor_id])) live_member = true;
        }
        if (is_zero_factor(t.exact_factors[rep.evaluation_factor_id]) && live_member)
            return fail_invalid_argument(
                fmt::format("interaction group {} places a zero evaluation factor before a live member", g));
    }
    // 15. Roots.
    for (std::size_t r = 0; r < t.roots.size(); ++r) {
        const EagerRootRow& row = t.roots[r];
        CORVESTA_TRY(reference("root left current", row.left_current_id, t.currents.size()));
        CORVESTA_TRY(reference("root right current", row.right_current_id, t.currents.size()));
        CORVESTA_TRY(reference("root color factor", row.color_factor_id, factors));
        CORVESTA_TRY(reference("root contraction IR", row.contraction_ir_id, irs));
        CORVESTA_TRY(reference("root coupling factor", row.coupling_factor_id, factors));
        CORVESTA_TRY(reference("root helicity weight", row.helicity_weight_factor_id, factors));
        CORVESTA_TRY(reference("root kernel normalization", row.kernel_normalization_factor_id, factors));
        CORVESTA_TRY(reference("root coherent group", row.coherent_group_id, t.coherent_groups.size()));
        if (row.coupling_id != kEagerAbsentId) {
            CORVESTA_TRY(reference("root coupling", row.coupling_id, t.couplings.size()));
            if (row.coupling_factor_id != t.couplings[row.coupling_id].constant_factor_id)
                return fail_invalid_argument(
                    fmt::format("root {} coupling factor disagrees with coupling {}", r, row.coupling_id));
        }
        CORVESTA_TRY(
            check_kernel_binding(row.kernel_id, row.canonical_input_order, row.output_factor_source, true, "root", r));
    }
    // 16. Contraction coefficients.
    for (std::size_t k = 0; k < t.contraction_coefficients.size(); ++k) {
        const EagerContractionCoefficientRow& row = t.contraction_coefficients[k];
        CORVESTA_TRY(reference("contraction coefficient IR", row.contraction_ir_id, irs));
        CORVESTA_TRY(reference("contraction coefficient factor", row.factor_id, factors));
        if (k == 0) {
            if (row.component_index != 0)
                return fail_invalid_argument(fmt::format("contraction IR {} starts at component {}",
                                                         row.contraction_ir_id, row.component_index));
            continue;
        }
        const EagerContractionCoefficientRow& p = t.contraction_coefficients[k - 1];
        if (row.contraction_ir_id < p.contraction_ir_id)
            return fail_invalid_argument(fmt::format("contraction coefficient row {} is not canonically ordered", k));
        if (row.contraction_ir_id == p.contraction_ir_id) {
            if (row.component_index != p.component_index + 1ull)
                return fail_invalid_argument(
                    fmt::format("contraction coefficient row {} is not canonically ordered", k));
        } else if (row.component_index != 0) {
            return fail_invalid_argument(
                fmt::format("contraction IR {} starts at component {}", row.contraction_ir_id, row.component_index));
        }
    }
    // 17. Coherent groups.
    for (const EagerCoherentGroupRow& row : t.coherent_groups) {
        CORVESTA_TRY(reference("coherent-group helicity weight", row.helicity_weight_factor_id, factors));
        CORVESTA_TRY(reference("coherent-group all-sector weight", row.all_sector_weight_factor_id, factors));
    }
    // 18. Helicity selectors.
    for (std::size_t h = 0; h < t.helicity_selectors.size(); ++h) {
        const EagerHelicitySelectorRow& row = t.helicity_selectors[h];
        const auto values = CORVESTA_TRY(i32_sequence_by_id(t, row.values_sequence_id));
        const auto representative = CORVESTA_TRY(i32_sequence_by_id(t, row.representative_sequence_id));
        if (values.size() != representative.size())
            return fail_invalid_argument(fmt::format("helicity selector {} alias has a different width", h));
        CORVESTA_TRY(reference("helicity selector coefficient", row.coefficient_factor_id, factors));
        if (row.computed && row.structural_zero)
            return fail_invalid_argument(fmt::format("helicity selector {} is both computed and structural zero", h));
        if (row.structural_zero && !is_zero_factor(t.exact_factors[row.coefficient_factor_id]))
            return fail_invalid_argument(
                fmt::format("structural-zero helicity selector {} has a nonzero coefficient", h));
    }
    // 19. Colour selectors.
    for (std::size_t c = 0; c < t.color_selectors.size(); ++c) {
        const EagerColorSelectorRow& row = t.color_selectors[c];
        const auto words = CORVESTA_TRY(u32_sequence_by_id(t, row.word_sequence_id));
        const auto representative = CORVESTA_TRY(u32_sequence_by_id(t, row.representative_word_sequence_id));
        if (words.size() != representative.size())
            return fail_invalid_argument(fmt::format("color selector {} alias has a different width", c));
        CORVESTA_TRY(reference("color selector coefficient", row.coefficient_factor_id, factors));
    }
    // 20. Reduction members.
    std::vector<bool> covered(t.coherent_groups.size(), false);
    std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const EagerReductionMemberRow& row : t.reduction_members) {
        CORVESTA_TRY(reference("reduction coherent group", row.coherent_group_id, t.coherent_groups.size()));
        CORVESTA_TRY(reference("reduction helicity selector", row.helicity_selector_id, t.helicity_selectors.size()));
        CORVESTA_TRY(reference("reduction color selector", row.color_selector_id, t.color_selectors.size()));
        if (!pairs.emplace(row.helicity_selector_id, row.color_selector_id).second)
            return fail_invalid_argument("duplicate selector reduction member");
        covered[row.coherent_group_id] = true;
    }
    if (std::find(covered.begin(), covered.end(), false) != covered.end())
        return fail_invalid_argument("every coherent group must have reduction metadata");
    // 21. Colour contraction.
    const EagerColorContractionMetadata& cc = t.color_contraction;
    CORVESTA_TRY(flag("color contraction present", cc.present));
    CORVESTA_TRY(flag("color contraction supported", cc.supported));
    CORVESTA_TRY(flag("color contraction includes-color-factor", cc.includes_color_factor));
    if (!cc.present) {
        if (cc.group_count != 0 || !t.color_contraction_entries.empty())
            return fail_invalid_argument("absent color contraction has entries or a nonzero group count");
    } else if (!cc.supported) {
        return fail_invalid_argument("unsupported color contraction cannot be lowered");
    } else {
        if (cc.group_count != t.coherent_groups.size())
            return fail_invalid_argument("color contraction group count disagrees with coherent groups");
        if (t.color_contraction_entries.empty())
            return fail_invalid_argument("present color contraction has no entries");
        for (const EagerColorContractionEntryRow& row : t.color_contraction_entries) {
            CORVESTA_TRY(reference("color contraction left group", row.left_group_id, t.coherent_groups.size()));
            CORVESTA_TRY(reference("color contraction right group", row.right_group_id, t.coherent_groups.size()));
            CORVESTA_TRY(reference("color contraction weight", row.weight_factor_id, factors));
            CORVESTA_TRY(reference("color contraction symmetry", row.symmetry_factor_id, factors));
        }
    }
    return {};
}

}  // namespace corvesta
