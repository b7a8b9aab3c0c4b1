// The eager lowering input ("pyvorantel-eager-lowering-input-v1") as the core
// sees it: a borrowed hand-over of typed column slices, read and checked into
// owned row tables (`EagerLoweringTables`) that the lowering consumes.
//
//     EagerLoweringTables tables = CORVESTA_TRY(read_eager_lowering_input(view));
//
// Reading copies every slice, so the caller may drop what the view points at
// as soon as the call returns.  Every failure is InvalidArgument.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/foundations/error.hpp"

namespace corvesta {

// Counts the whole retained inventory, not the tables the lowering reads: the typed members of
// EagerLoweringInputView cover fewer tables, and the others are handed over as retained slices
// alone.
inline constexpr std::size_t kEagerInputTableCount = 64;

// The 64 table names of ABI v1, in their required (ascending byte) order.
[[nodiscard]] std::span<const std::string_view> eager_input_table_names() noexcept;

// The schema fingerprint ABI v1 fixes (64 lowercase hexadecimal characters)
// and the checked-in schema document it was computed from.
[[nodiscard]] std::string_view eager_input_schema_sha256() noexcept;
// The document and the fingerprint above form a pair. Any edit to the text, even to its
// whitespace, changes its SHA-256, so neither can change without the other.
[[nodiscard]] std::string_view eager_input_schema_document() noexcept;

// ---------------------------------------------------------------------------
// The borrowed hand-over.

using RetainedColumnSlice =
    std::variant<std::span<const std::uint8_t>, std::span<const std::uint32_t>, std::span<const std::uint64_t>,
                 std::span<const std::int32_t>, std::span<const double>>;

// Neither the name nor the elements are owned, so a view must not outlive the caller's buffers.
// Copying it copies pointers and lengths, not data.
struct RetainedColumnView {
    std::string_view name;
    // The active alternative is the element type, so no separate type tag is needed. A
    // default-constructed slice holds the first alternative, an empty u8 span, and so looks like a
    // u8 column with no elements.
    RetainedColumnSlice elements;
    // Widens a row beyond one scalar. With 2 elements per row, 5 rows need 10 elements and row 3
    // starts at element 6, so the span's size equals the row count only when this is 1.
    std::uint32_t elements_per_row = 1;
};

struct RetainedTableView {
    std::string_view name;
    // Stated instead of derived: a table without columns has nothing to count, and a column's
    // element count must first be divided by its elements_per_row. It is 64-bit, so multiplying it
    // by a row width can wrap unless the range is checked first.
    std::uint64_t row_count = 0;
    // The vector owns the column descriptors only; the names and elements inside them are still
    // borrowed.
    std::vector<RetainedColumnView> columns;
};

using U8Pair = std::array<std::uint8_t, 2>;

// A read-only, non-owning column with one element per row. This holds for pair columns too, since
// a U8Pair is a single element, so size() is the row count whatever T is. A default-constructed
// column is empty.
template <class T>
using Col = std::span<const T>;

// The consumed tables, each described once in the form of
// core/foundations/column_views.hpp: its name and its columns in reading
// order, from which the bridge reads them and the reader counts their rows.
// The u32 and i32 sequence ranges share one description under two names.

struct EagerCurrentColumns {
    // Static, so generic code can get the table name from the type alone, without an instance.
    static constexpr std::string_view name = "currents";
    Col<std::uint32_t> id, dimension;
    // Flags arrive as bytes and become bool in the row types. A check that accepts only 0 and 1
    // has to look at this column, because converting 2 to bool gives true and loses the
    // difference.
    Col<std::uint8_t> is_source;
    Col<std::uint32_t> momentum_mask_bitset_id, propagator_ir_id, propagator_kernel_id;
    // Pairs each column name with its field and passes both to the visitor v. S is deduced, so the
    // same description serves a mutable struct whose spans are being filled and a const one being
    // read. v is taken by reference and can therefore keep state between columns, such as a row
    // count to compare against.
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        // The && chain fixes the visiting order from left to right and stops at the first false.
        // If v rejects "dimension", is_source and the columns after it are not visited, and their
        // spans stay as they were. A new column needs both a field and an entry here; a field
        // alone is never visited.
        return v("id", s.id) && v("dimension", s.dimension) && v("is_source", s.is_source) &&
               v("momentum_mask_bitset_id", s.momentum_mask_bitset_id) && v("propagator_ir_id", s.propagator_ir_id) &&
               v("propagator_kernel_id", s.propagator_kernel_id);
    }
};
struct EagerSourceColumns {
    static constexpr std::string_view name = "sources";
    // All eight columns share one type, so the compiler cannot notice two of them being exchanged;
    // only the name strings in columns() keep them apart.
    Col<std::uint32_t> source_id, current_id, external_label, input_momentum_slot, source_ir_id, crossing_ir_id,
        crossing_factor_id, declared_state_index;
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        // Each string has to be matched to its field by hand. Pairing "crossing_ir_id" with
        // s.crossing_factor_id would compile and silently load the wrong ids.
        return v("source_id", s.source_id) && v("current_id", s.current_id) && v("external_label", s.external_label) &&
               v("input_momentum_slot", s.input_momentum_slot) && v("source_ir_id", s.source_ir_id) &&
               v("crossing_ir_id", s.crossing_ir_id) && v("crossing_factor_id", s.crossing_factor_id) &&
               v("declared_state_index", s.declared_state_index);
    }
};
struct EagerInteractionColumns {
    static constexpr std::string_view name = "interactions";
    // An interaction takes two currents, left and right, and names a third as its result. All
    // three are ids, not positions of operands within the row.
    Col<std::uint32_t> id, stage_subset_size, left_current_id, right_current_id, result_current_id, coupling_id,
        coupling_factor_id, color_factor_id, evaluation_factor_id, evaluation_group_id;
    // Visited like the other columns, so it must be supplied, but EagerInteractionRow has no field
    // for it: the value does not reach the owned tables.
    Col<std::uint8_t> full_tensor_network_ready;
    Col<std::uint32_t> kernel_id;
    // Both bytes of a row sit together, so three rows are laid out as a0 b0 a1 b1 a2 b2 and not as
    // two separate runs.
    Col<U8Pair> canonical_input_order;
    Col<std::uint32_t> kernel_normalization_factor_id;
    Col<std::uint8_t> output_factor_source;
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        // The order follows the table, with flags and pairs between the u32 columns, and does not
        // group columns by type. Sorting the entries by type would change the reading order.
        return v("id", s.id) && v("stage_subset_size", s.stage_subset_size) &&
               v("left_current_id", s.left_current_id) && v("right_current_id", s.right_current_id) &&
               v("result_current_id", s.result_current_id) && v("coupling_id", s.coupling_id) &&
               v("coupling_factor_id", s.coupling_factor_id) && v("color_factor_id", s.color_factor_id) &&
               v("evaluation_factor_id", s.evaluation_factor_id) && v("evaluation_group_id", s.evaluation_group_id) &&
               v("full_tensor_network_ready", s.full_tensor_network_ready) && v("kernel_id", s.kernel_id) &&
               v("canonical_input_order", s.canonical_input_order) &&
               v("kernel_normalization_factor_id", s.kernel_normalization_factor_id) &&
               v("output_factor_source", s.output_factor_source);
    }
};
struct EagerRootColumns {
    static constexpr std::string_view name = "roots";
    // Unlike an interaction, a root joins two currents without naming a result current; it carries
    // a coherent_group_id and a helicity weight factor instead.
    Col<std::uint32_t> id, left_current_id, right_current_id, color_factor_id, contraction_ir_id, coupling_id,
        coupling_factor_id, helicity_weight_factor_id, coherent_group_id, kernel_id;
    Col<U8Pair> canonical_input_order;
    Col<std::uint32_t> kernel_normalization_factor_id;
    Col<std::uint8_t> output_factor_source;
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("id", s.id) && v("left_current_id", s.left_current_id) && v("right_current_id", s.right_current_id) &&
               v("color_factor_id", s.color_factor_id) && v("contraction_ir_id", s.contraction_ir_id) &&
               v("coupling_id", s.coupling_id) && v("coupling_factor_id", s.coupling_factor_id) &&
               v("helicity_weight_factor_id", s.helicity_weight_factor_id) &&
               v("coherent_group_id", s.coherent_group_id) && v("kernel_id", s.kernel_id) &&
               v("canonical_input_order", s.canonical_input_order) &&
               v("kernel_normalization_factor_id", s.kernel_normalization_factor_id) &&
               v("output_factor_source", s.output_factor_source);
    }
};
struct EagerInteractionGroupColumns {
    static constexpr std::string_view name = "interaction_groups";
    Col<std::uint32_t> representative_interaction_id;
    // 64-bit, unlike the ids, because these are an offset and a length and not references to a
    // row.
    Col<std::uint64_t> member_start, member_count;
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("representative_interaction_id", s.representative_interaction_id) &&
               v("member_start", s.member_start) && v("member_count", s.member_count);
    }
};
struct EagerMomentumMaskColumns {
    static constexpr std::string_view name = "momentum_masks";
    Col<std::uint32_t> slot_id, bitset_id;
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("slot_id", s.slot_id) && v("bitset_id", s.bitset_id);
    }
};
struct EagerBitsetRangeColumns {
    static constexpr std::string_view name = "bitset_ranges";
    // bit_count is kept beside count because a number of 64-bit words does not tell how many bits
    // are meant: two words can stand for anything from 65 to 128 bits.
    Col<std::uint64_t> start, count, bit_count;
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("start", s.start) && v("count", s.count) && v("bit_count", s.bit_count);
    }
};
// Has no static name, unlike the other column descriptions, so generic code that reads S::name
// cannot take it. The table name has to be supplied where the struct is used.
struct EagerSequenceRangeColumns {
    Col<std::uint64_t> start, count;
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("start", s.start) && v("count", s.count);
    }
};
struct EagerExactFactorColumns {
    static constexpr std::string_view name = "exact_factors";
    // A double can only approximate a value such as 1/3, so the numeric parts travel with ids of a
    // string and of IR entries and do not stand alone.
    Col<double> real, imaginary;
    Col<std::uint32_t> canonical_string_id;
    Col<std::uint8_t> exact_source;
    Col<std::uint32_t> exact_ir_id, source_ir_id;
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("real", s.real) && v("imaginary", s.imaginary) && v("canonical_string_id", s.canonical_string_id) &&
               v("exact_source", s.exact_source) && v("exact_ir_id", s.exact_ir_id) &&
               v("source_ir_id", s.source_ir_id);
    }
};
struct EagerCouplingColumns {
    static constexpr std::string_view name = "couplings";
    // A list of any length fits a fixed-width row by being stored elsewhere as a sequence and
    // named here by its id.
    Col<std::uint32_t> constant_factor_id, parameter_name_ids_sequence_id;
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("constant_factor_id", s.constant_factor_id) &&
               v("parameter_name_ids_sequence_id", s.parameter_name_ids_sequence_id);
    }
};
struct EagerModelParameterColumns {
    static constexpr std::string_view name = "model_parameters";
    Col<std::uint32_t> name_string_id, kind_string_id;
    Col<double> default_value;
    Col<std::uint32_t> default_factor_id, runtime_name_string_id;
    // The one signed column among these descriptions, which leaves room for a negative value that
    // cannot be mistaken for a component index.
    Col<std::int32_t> complex_component;
    Col<std::uint8_t> derived;
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("name_string_id", s.name_string_id) && v("kind_string_id", s.kind_string_id) &&
               v("default_value", s.default_value) && v("default_factor_id", s.default_factor_id) &&
               v("runtime_name_string_id", s.runtime_name_string_id) && v("complex_component", s.complex_component) &&
               v("derived", s.derived);
    }
};
struct EagerContractionCoefficientColumns {
    static constexpr std::string_view name = "contraction_coefficients";
    Col<std::uint32_t> contraction_ir_id, component_index, factor_id;
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("contraction_ir_id", s.contraction_ir_id) && v("component_index", s.component_index) &&
               v("factor_id", s.factor_id);
    }
};
struct EagerCoherentGroupColumns {
    static constexpr std::string_view name = "coherent_groups";
    Col<std::uint32_t> id, helicity_weight_factor_id, all_sector_weight_factor_id;
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("id", s.id) && v("helicity_weight_factor_id", s.helicity_weight_factor_id) &&
               v("all_sector_weight_factor_id", s.all_sector_weight_factor_id);
    }
};
struct EagerHelicitySelectorColumns {
    static constexpr std::string_view name = "helicity_selectors";
    // This table has no id column, so a reference to a selector can only mean its row position.
    // Reordering or dropping rows would shift the selectors that existing references name.
    Col<std::uint32_t> values_sequence_id, representative_sequence_id, coefficient_factor_id;
    Col<std::uint8_t> computed, structural_zero;
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("values_sequence_id", s.values_sequence_id) &&
               v("representative_sequence_id", s.representative_sequence_id) &&
               v("coefficient_factor_id", s.coefficient_factor_id) && v("computed", s.computed) &&
               v("structural_zero", s.structural_zero);
    }
};
struct EagerColorSelectorColumns {
    static constexpr std::string_view name = "color_selectors";
    Col<std::uint32_t> word_sequence_id, representative_word_sequence_id, coefficient_factor_id;
    Col<std::uint8_t> computed;
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("word_sequence_id", s.word_sequence_id) &&
               v("representative_word_sequence_id", s.representative_word_sequence_id) &&
               v("coefficient_factor_id", s.coefficient_factor_id) && v("computed", s.computed);
    }
};
struct EagerReductionMemberColumns {
    static constexpr std::string_view name = "reduction_members";
    // Ties one coherent group to one helicity selector and one color selector. All three are u32,
    // so exchanging two of them is not a type error.
    Col<std::uint32_t> coherent_group_id, helicity_selector_id, color_selector_id;
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("coherent_group_id", s.coherent_group_id) && v("helicity_selector_id", s.helicity_selector_id) &&
               v("color_selector_id", s.color_selector_id);
    }
};
struct EagerColorContractionEntryColumns {
    static constexpr std::string_view name = "color_contraction_entries";
    Col<std::uint32_t> left_group_id, right_group_id, weight_factor_id, symmetry_factor_id;
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("left_group_id", s.left_group_id) && v("right_group_id", s.right_group_id) &&
               v("weight_factor_id", s.weight_factor_id) && v("symmetry_factor_id", s.symmetry_factor_id);
    }
};
// Holds plain values and no spans, so the same struct serves both the borrowed view and the owned
// tables, and a simple copy is enough. Its flags stay bytes here and are not turned into bool as
// in the row types.
struct EagerColorContractionMetadata {
    std::uint64_t group_count = 0;
    std::uint8_t present = 0;
    std::uint8_t supported = 0;
    std::uint8_t includes_color_factor = 0;
};

// The vectors own their lists of views, but the characters and column elements behind those views
// belong to the caller. Copying this struct does not extend their lifetime.
struct EagerLoweringInputView {
    std::string_view abi;
    std::string_view process_key;
    std::string_view model_name;
    std::vector<std::string_view> string_catalog;
    std::vector<std::string_view> canonical_ir_catalog;
    std::vector<std::string_view> semantic_limitations;
    std::vector<RetainedTableView> retained_tables;
    std::vector<std::string_view> unsupported_tables;

    EagerCurrentColumns currents;
    EagerSourceColumns sources;
    EagerInteractionColumns interactions;
    EagerRootColumns roots;
    EagerInteractionGroupColumns interaction_groups;
    // A table with a single column needs no description struct: the span is the table, and its
    // size is the row count. The bitset words and both sequence value tables are handled the same
    // way.
    Col<std::uint32_t> interaction_group_members;
    EagerMomentumMaskColumns momentum_masks;
    EagerBitsetRangeColumns bitset_ranges;
    Col<std::uint64_t> bitset_words;
    EagerSequenceRangeColumns u32_sequence_ranges;
    Col<std::uint32_t> u32_sequence_values;
    EagerSequenceRangeColumns i32_sequence_ranges;
    Col<std::int32_t> i32_sequence_values;
    EagerExactFactorColumns exact_factors;
    EagerCouplingColumns couplings;
    EagerModelParameterColumns model_parameters;
    EagerContractionCoefficientColumns contraction_coefficients;
    EagerCoherentGroupColumns coherent_groups;
    EagerHelicitySelectorColumns helicity_selectors;
    EagerColorSelectorColumns color_selectors;
    EagerReductionMemberColumns reduction_members;
    EagerColorContractionMetadata color_contraction;
    EagerColorContractionEntryColumns color_contraction_entries;
};

// ---------------------------------------------------------------------------
// The owned, validated tables.

struct EagerCurrentRow {
    // The fields do not follow the column order: is_source is the third column but the last field.
    // Filling a row positionally in column order would put values into the wrong fields, so assign
    // by name.
    std::uint32_t id = 0, dimension = 0, momentum_mask_bitset_id = 0, propagator_ir_id = 0;
    // Starts as absent and not as 0, since 0 would read as a reference to a real kernel. Compare
    // with kEagerAbsentId before using it as an index.
    std::uint32_t propagator_kernel_id = kEagerAbsentId;
    bool is_source = false;
};
struct EagerSourceRow {
    std::uint32_t source_id = 0, current_id = 0, external_label = 0, input_momentum_slot = 0, source_ir_id = 0,
                  crossing_ir_id = 0, crossing_factor_id = 0, declared_state_index = 0;
};
struct EagerInteractionRow {
    // The coupling and kernel ids default to 0 here, while in EagerRootRow they default to absent;
    // code shared between the two row types must allow for that.
    std::uint32_t id = 0, stage_subset_size = 0, left_current_id = 0, right_current_id = 0, result_current_id = 0,
                  coupling_id = 0, coupling_factor_id = 0, color_factor_id = 0, evaluation_factor_id = 0,
                  evaluation_group_id = 0, kernel_id = 0, kernel_normalization_factor_id = 0;
    // {0, 1} leaves the two inputs in place, while {1, 0} would exchange them. A zero-filled pair
    // would name input 0 twice, hence the explicit default.
    U8Pair canonical_input_order{0, 1};
    std::uint8_t output_factor_source = 0;
};
struct EagerRootRow {
    // A root can lack a coupling and a kernel, so both ids need a test against kEagerAbsentId
    // before any lookup.
    std::uint32_t id = 0, left_current_id = 0, right_current_id = 0, color_factor_id = 0, contraction_ir_id = 0,
                  coupling_id = kEagerAbsentId, coupling_factor_id = 0, helicity_weight_factor_id = 0,
                  coherent_group_id = 0, kernel_id = kEagerAbsentId, kernel_normalization_factor_id = 0;
    U8Pair canonical_input_order{0, 1};
    std::uint8_t output_factor_source = 0;
};
struct EagerInteractionGroupRow {
    // A bounds check written as start + count <= size can wrap in 64 bits: a start of 2^64 - 1
    // with a count of 2 sums to 1. Comparing start with size first, and then count with size -
    // start, avoids this.
    std::uint64_t member_start = 0, member_count = 0;
    std::uint32_t representative_interaction_id = 0;
};
struct EagerMomentumMaskRow {
    std::uint32_t slot_id = 0, bitset_id = 0;
};
struct EagerBitsetRange {
    std::uint64_t start = 0, count = 0, bit_count = 0;
};
struct EagerExactFactorRow {
    double real = 0.0, imaginary = 0.0;
    // Of these three ids only source_ir_id starts as absent.
    std::uint32_t canonical_string_id = 0, exact_ir_id = 0, source_ir_id = kEagerAbsentId;
    std::uint8_t exact_source = 0;
};
struct EagerCouplingRow {
    std::uint32_t constant_factor_id = 0, parameter_name_ids_sequence_id = 0;
};
struct EagerModelParameterRow {
    double default_value = 0.0;
    std::uint32_t name_string_id = 0, kind_string_id = 0, default_factor_id = 0,
                  runtime_name_string_id = kEagerAbsentId;
    // -1 means that no component is set; 0 could not serve, as it is a usable index.
    std::int32_t complex_component = -1;
    bool derived = false;
};
struct EagerContractionCoefficientRow {
    std::uint32_t contraction_ir_id = 0, component_index = 0, factor_id = 0;
};
struct EagerCoherentGroupRow {
    std::uint32_t id = 0, helicity_weight_factor_id = 0, all_sector_weight_factor_id = 0;
};
struct EagerHelicitySelectorRow {
    std::uint32_t values_sequence_id = 0, representative_sequence_id = 0, coefficient_factor_id = 0;
    bool computed = false, structural_zero = false;
};
struct EagerColorSelectorRow {
    std::uint32_t word_sequence_id = 0, representative_word_sequence_id = 0, coefficient_factor_id = 0;
    bool computed = false;
};
struct EagerReductionMemberRow {
    std::uint32_t coherent_group_id = 0, helicity_selector_id = 0, color_selector_id = 0;
};
struct EagerColorContractionEntryRow {
    // The symmetry factor is optional, unlike the weight factor, and must be tested for
    // kEagerAbsentId before it is looked up.
    std::uint32_t left_group_id = 0, right_group_id = 0, weight_factor_id = 0, symmetry_factor_id = kEagerAbsentId;
};

// Owns its rows, so it holds no pointers into the hand-over. Spans taken from its vectors stay
// valid only while the tables live and those vectors are not resized.
struct EagerLoweringTables : EagerPlanHead {
    std::vector<EagerCurrentRow> currents;
    std::vector<EagerSourceRow> sources;
    std::vector<EagerInteractionRow> interactions;
    std::vector<EagerRootRow> roots;
    std::vector<EagerInteractionGroupRow> interaction_groups;
    std::vector<std::uint32_t> interaction_group_members;
    std::vector<EagerMomentumMaskRow> momentum_masks;
    std::vector<EagerBitsetRange> bitset_ranges;
    std::vector<std::uint64_t> bitset_words;
    // Both sequence families use the same range type and plain u32 ids, so the compiler cannot
    // catch an i32 sequence id passed to u32_sequence_by_id; the column an id came from decides
    // which lookup is right.
    std::vector<EagerSequenceRange> u32_sequence_ranges;
    std::vector<std::uint32_t> u32_sequence_values;
    std::vector<EagerSequenceRange> i32_sequence_ranges;
    std::vector<std::int32_t> i32_sequence_values;
    std::vector<EagerExactFactorRow> exact_factors;
    std::vector<EagerCouplingRow> couplings;
    std::vector<EagerModelParameterRow> model_parameters;
    std::vector<EagerContractionCoefficientRow> contraction_coefficients;
    std::vector<EagerCoherentGroupRow> coherent_groups;
    std::vector<EagerHelicitySelectorRow> helicity_selectors;
    std::vector<EagerColorSelectorRow> color_selectors;
    std::vector<EagerReductionMemberRow> reduction_members;
    std::vector<EagerColorContractionEntryRow> color_contraction_entries;
    EagerColorContractionMetadata color_contraction;
    // Lets a string id be range-checked without the strings: with a count of 5, ids 0 to 4 are in
    // range. An optional id equal to kEagerAbsentId has to be excepted before that test.
    std::uint32_t string_catalog_count = 0;
    std::uint32_t canonical_ir_catalog_count = 0;
};

// Checks the hand-over, copies it and validates the copy (all InvalidArgument).
[[nodiscard]] Result<EagerLoweringTables> read_eager_lowering_input(const EagerLoweringInputView& input);

// The cross-table validation that the lowering relies on; run by the reader.
[[nodiscard]] Status validate_eager_lowering_tables(const EagerLoweringTables& tables);

// Checks and copies the 64 retained table views.
[[nodiscard]] Result<std::vector<RetainedEagerTable>> build_retained_table_inventory(
    std::span<const RetainedTableView> views);

// The slice of a u32 / i32 sequence (reference-checked against the ranges).
[[nodiscard]] Result<std::span<const std::uint32_t>> u32_sequence_by_id(const EagerLoweringTables& tables,
                                                                        std::uint32_t id);
// The span borrows from the tables' value vector and copies nothing: a range with start 4 and
// count 3 covers values 4, 5 and 6. Passing temporary tables leaves the span dangling once the
// full expression ends.
[[nodiscard]] Result<std::span<const std::int32_t>> i32_sequence_by_id(const EagerLoweringTables& tables,
                                                                       std::uint32_t id);

}  // namespace corvesta
