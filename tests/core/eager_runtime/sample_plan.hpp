// A deterministic eager plan whose every record field has a distinct value
// given by a formula of (table number, row, field), so that a reader that
// knows only the record layouts (tests/python/test_qelbin_eager.py) can check
// each field of the written container without sharing code with the writer.
//
// Table numbers follow the plan view: 1 currents, 2 values, 3 momenta,
// 4 sources, 5 parameters, 6 stages, 7 couplings, 8 invocations,
// 9 attachments, 10 finalizations, 11 closures, 12 direct coefficients,
// 13 selector domains, 14 selector memberships, 15 helicity selectors,
// 16 colour selectors, 17 reduction groups, 18 reduction entries, 19 exact
// factors, 20 bitset ranges, 21 bitset populations, 22 bitset words, 23 u32
// sequence ranges, 24 u32 sequence values, 25 i32 sequence ranges, 26 i32
// sequence values.  Keep the formulas in step with the Python test.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/eager_runtime/eager_plan_v3.hpp"

namespace corvesta::eager_test {

// Builds an EagerPlanV3 whose row tables are filled by formula, so a mismatch in a written
// container points back to its table, row and field. sample_table makes one FieldValues per row
// and hands it to a lambda, which builds the record by passing field indices 0, 1, 2 and on in
// member order. The integer and floating accessors derive their values from u32 or from the same
// three numbers, so changing one formula changes every table that uses it. The catalogs, retained
// tables and scalar counts in sample_plan are literals instead.
struct FieldValues {
    std::uint32_t table;
    std::uint32_t row;

    [[nodiscard]] std::uint32_t u32(std::uint32_t k) const {
        // Each part has its own byte: table, row, field, then the constant 0x5A. Table 2, row 1,
        // field 3 gives 0x0201035A. Row and field must stay below 256, or they carry into the next
        // byte.
        return 0x01000000u * table + 0x10000u * row + 0x100u * k + 0x5Au;
    }
    [[nodiscard]] std::uint64_t u64(std::uint32_t k) const {
        // The upper word names the table again and the lower word is u32(k), so table 2, row 0,
        // field 2 gives 0xC0FFEE020200025A and a reader that swaps or truncates the halves gets a
        // different number.
        return (std::uint64_t{0xC0FFEE00u + table} << 32) | u32(k);
    }
    // The cast keeps only the low eight bits: table 8, row 0, field 7 gives 135, while table 16,
    // row 0, field 4 gives 260, stored as 4.
    [[nodiscard]] std::uint8_t u8(std::uint32_t k) const { return static_cast<std::uint8_t>(table * 16 + row * 4 + k); }
    [[nodiscard]] std::int32_t i32(std::uint32_t k) const {
        // Masking off the table byte keeps the value within 24 bits, so the negation cannot
        // overflow, and the final -1 makes the result negative for every input. Table 26, row 0,
        // field 0 masks to 90 and gives -91.
        return -static_cast<std::int32_t>(u32(k) & 0x00ffffffu) - 1;
    }
    [[nodiscard]] double f64(std::uint32_t k) const {
        // Odd rows are negative. A 32-bit integer plus a quarter is exact in a double, so the
        // reader can compare for equality without a tolerance.
        return (row % 2 ? -1.0 : 1.0) * (static_cast<double>(u32(k)) + 0.25);
    }
};

// Rows of table `table`: 0 for direct coefficients and u32 sequence values
// (empty members), else 1 to 3.
inline std::uint32_t sample_rows(std::uint32_t table) { return (table == 12 || table == 24) ? 0 : 1 + table % 3; }

// Row must be named by the caller because it cannot be deduced from the lambda. The lambda is
// called once per row in ascending order.
template <class Row, class Fill>
std::vector<Row> sample_table(std::uint32_t table, Fill fill) {
    // Stays empty for a table with no rows; fill is then compiled but not called.
    std::vector<Row> rows;
    for (std::uint32_t r = 0; r < sample_rows(table); ++r) rows.push_back(fill(FieldValues{table, r}));
    return rows;
}

inline EagerPlanV3 sample_plan() {
    EagerPlanV3 p;
    p.process_key = "p p > e+ e-";
    p.model_name = "sm";
    // The catalog covers a plain, an empty and a multi-byte entry. The last literal is split
    // because a hex escape takes every hex digit that follows, so an unsplit \xb2eta would swallow
    // the e. The joined entry has five bytes but four characters.
    p.string_catalog = {"alpha", "",
                        "\xce\xb2"
                        "eta"};
    p.canonical_ir_catalog = {"(ir 1)"};
    p.semantic_limitations = {};

    RetainedEagerTable currents{.name = "currents", .row_count = 5, .columns = {}};
    currents.columns.push_back(
        {.name = "particle_id", .values = std::vector<std::uint32_t>{11, 22, 33, 44, 55}, .elements_per_row = 1});
    currents.columns.push_back(
        {.name = "spin_state", .values = std::vector<std::uint32_t>{7, 8, 9}, .elements_per_row = 3});
    // Together with the u32 columns of the table above, these columns cover the element types u8,
    // u64, i32 and double, as well as a column with no values.
    RetainedEagerTable metadata{.name = "metadata", .row_count = 1, .columns = {}};
    metadata.columns.push_back({.name = "flags", .values = std::vector<std::uint8_t>{1, 255}, .elements_per_row = 2});
    metadata.columns.push_back({.name = "nothing", .values = std::vector<std::uint64_t>{}, .elements_per_row = 1});
    metadata.columns.push_back(
        {.name = "masks", .values = std::vector<std::uint64_t>{0xfedcba9876543210ull}, .elements_per_row = 1});
    metadata.columns.push_back({.name = "signs", .values = std::vector<std::int32_t>{-1, 2}, .elements_per_row = 2});
    // These doubles need a bitwise check: -0.0 compares equal to 0.0, and a NaN compares unequal
    // even to itself. The bit_cast sets the NaN's payload bits exactly.
    metadata.columns.push_back({.name = "weights",
                                .values = std::vector<double>{-0.0, std::bit_cast<double>(0x7ff4000000000abcull), 1.5},
                                .elements_per_row = 3});
    // A table with neither rows nor columns; its name and zero count are all there is to write.
    RetainedEagerTable empty{.name = "coherent_groups", .row_count = 0, .columns = {}};
    p.retained_tables = {currents, metadata, empty};

    p.currents = sample_table<EagerPlanCurrentRow>(
        1, [](FieldValues g) { return EagerPlanCurrentRow{g.u32(0), g.u64(1), g.u32(2), g.u32(3), g.u32(4)}; });
    p.values = sample_table<EagerPlanValueRow>(2, [](FieldValues g) {
        // The kind comes from the formula, not from a named enumerator: field 4 of rows 0, 1 and 2
        // is 36, 40 and 44. A reader has to take it as a raw number.
        return EagerPlanValueRow{g.u32(0), g.u32(1), g.u64(2), g.u32(3), static_cast<EagerValueSlotKind>(g.u8(4))};
    });
    p.momenta = sample_table<EagerPlanMomentumRow>(
        3, [](FieldValues g) { return EagerPlanMomentumRow{g.u32(0), g.u32(1), g.u64(2), g.u32(3)}; });
    p.sources = sample_table<EagerPlanSourceRow>(4, [](FieldValues g) {
        return EagerPlanSourceRow{g.u32(0), g.u32(1), g.u32(2), g.u32(3), g.u32(4),
                                  g.u32(5), g.u32(6), g.u32(7), g.u32(8)};
    });
    p.parameters = sample_table<EagerPlanParameterRow>(5, [](FieldValues g) {
        return EagerPlanParameterRow{g.u32(0), g.u32(1), g.u32(2), g.u32(3), g.u32(4), g.i32(5), g.u32(6)};
    });
    p.stages = sample_table<EagerPlanStageRow>(6, [](FieldValues g) {
        return EagerPlanStageRow{g.u32(0), g.u32(1), g.u64(2), g.u64(3), g.u64(4), g.u64(5), g.u64(6), g.u64(7)};
    });
    p.couplings = sample_table<EagerPlanCouplingRow>(
        7, [](FieldValues g) { return EagerPlanCouplingRow{g.u32(0), g.u32(1), g.u32(2), g.u32(3)}; });
    p.invocations = sample_table<EagerPlanInvocationRow>(8, [](FieldValues g) {
        // A single byte sits between 32-bit and 64-bit fields here, so a wrong offset or padding
        // assumption shifts the fields after it. Its values in the three rows are 135, 139 and
        // 143.
        return EagerPlanInvocationRow{g.u32(0), g.u32(1), g.u32(2), g.u32(3), g.u32(4), g.u32(5),
                                      g.u32(6), g.u8(7),  g.u64(8), g.u64(9), g.u32(10)};
    });
    p.attachments = sample_table<EagerPlanAttachmentRow>(9, [](FieldValues g) {
        return EagerPlanAttachmentRow{g.u32(0), g.u32(1), g.u32(2), g.u32(3), g.u32(4), g.u32(5), g.u32(6)};
    });
    p.finalizations = sample_table<EagerPlanFinalizationRow>(10, [](FieldValues g) {
        return EagerPlanFinalizationRow{g.u32(0), g.u32(1), g.u32(2), g.u32(3), g.u32(4), g.u32(5), g.u32(6)};
    });
    p.closures = sample_table<EagerPlanClosureRow>(11, [](FieldValues g) {
        return EagerPlanClosureRow{g.u32(0), g.u32(1), g.u32(2), g.u32(3),  g.u32(4),  g.u32(5),  g.u32(6),
                                   g.u32(7), g.u8(8),  g.u32(9), g.u32(10), g.u64(11), g.u64(12), g.u32(13)};
    });
    // Table 12 has zero rows, so this lambda never runs and the member stays empty.
    p.direct_coefficients = sample_table<EagerPlanDirectCoefficientRow>(
        12, [](FieldValues g) { return EagerPlanDirectCoefficientRow{g.u32(0), g.u32(1), g.u32(2)}; });
    p.selector_domains = sample_table<EagerPlanSelectorDomainRow>(
        13, [](FieldValues g) { return EagerPlanSelectorDomainRow{g.u64(0), g.u64(1)}; });
    // The rows of this table are bare numbers rather than records, so field index 0 is the only
    // one used.
    p.selector_memberships = sample_table<std::uint32_t>(14, [](FieldValues g) { return g.u32(0); });
    p.helicity_selectors = sample_table<EagerPlanHelicitySelectorRow>(15, [](FieldValues g) {
        return EagerPlanHelicitySelectorRow{g.u32(0), g.u32(1), g.u32(2), g.u32(3), g.u8(4), g.u8(5)};
    });
    p.color_selectors = sample_table<EagerPlanColorSelectorRow>(
        16, [](FieldValues g) { return EagerPlanColorSelectorRow{g.u32(0), g.u32(1), g.u32(2), g.u32(3), g.u8(4)}; });
    p.reduction_groups = sample_table<EagerPlanReductionGroupRow>(17, [](FieldValues g) {
        return EagerPlanReductionGroupRow{g.u32(0), g.u64(1), g.u64(2), g.u64(3), g.u64(4), g.u32(5), g.u32(6)};
    });
    p.reduction_entries = sample_table<EagerPlanReductionEntryRow>(18, [](FieldValues g) {
        return EagerPlanReductionEntryRow{
            static_cast<EagerReductionEntryKind>(g.u8(0)), g.u32(1), g.u32(2), g.u32(3), g.u32(4), g.u32(5)};
    });
    p.exact_factors = sample_table<EagerPlanExactFactorRow>(19, [](FieldValues g) {
        // The two doubles take fields 1 and 2. Table 19 has two rows, so both signs of f64 occur.
        return EagerPlanExactFactorRow{g.u32(0), g.f64(1), g.f64(2), g.u32(3), g.u8(4), g.u32(5), g.u32(6)};
    });
    // Starts and counts are formula values too, far larger than the sequences in this plan. The
    // ranges are there to be written and read back, not followed.
    p.bitset_ranges =
        sample_table<EagerSequenceRange>(20, [](FieldValues g) { return EagerSequenceRange{g.u64(0), g.u64(1)}; });
    p.bitset_populations = sample_table<std::uint64_t>(21, [](FieldValues g) { return g.u64(0); });
    p.bitset_words = sample_table<std::uint64_t>(22, [](FieldValues g) { return g.u64(0); });
    p.u32_sequence_ranges =
        sample_table<EagerSequenceRange>(23, [](FieldValues g) { return EagerSequenceRange{g.u64(0), g.u64(1)}; });
    p.u32_sequence_values = sample_table<std::uint32_t>(24, [](FieldValues g) { return g.u32(0); });
    p.i32_sequence_ranges =
        sample_table<EagerSequenceRange>(25, [](FieldValues g) { return EagerSequenceRange{g.u64(0), g.u64(1)}; });
    p.i32_sequence_values = sample_table<std::int32_t>(26, [](FieldValues g) { return g.i32(0); });

    // Five different values, so a writer that swaps two of the counts is noticed.
    p.current_component_count = 11;
    p.value_component_count = 12;
    p.momentum_component_count = 13;
    p.color_contraction_entry_start = 14;
    p.color_contraction_entry_count = 15;
    return p;
}

}  // namespace corvesta::eager_test
