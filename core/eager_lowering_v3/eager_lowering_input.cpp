/*
 * Turns a borrowed, column-wise eager lowering input into owned row tables and refuses it at the
 * first broken rule. read_eager_lowering_input checks the header fields, copies the catalogues,
 * the retained tables, the row tables and the flat value arrays, and then runs
 * validate_eager_lowering_tables on the result. The readers test what one row can show by itself,
 * such as flags and finite numbers, while references between tables wait until the tables are
 * filled. Failures travel as Result or Status values through CORVESTA_TRY; they are
 * invalid-argument errors, except that the two sequence lookups can also report an internal one.
 */
#include "core/eager_lowering_v3/eager_lowering_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <new>
#include <optional>
#include <type_traits>
#include <set>
#include <utility>

#include "core/eager_runtime/eager_container_writer.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/huge_pages.hpp"
#include "core/recurrence/template/output_factor_source.hpp"
#include "eager_input_schema_v1.hpp"  // generated from eager_input_schema_v1.json

namespace corvesta {
namespace {

// Sorted by byte value and matched by position: build_retained_table_inventory compares entry i of
// the incoming inventory with kTableNames[i], so moving or renaming an entry changes which inputs
// are accepted. Underscore sorts before s, which puts coupling_orders ahead of couplings.
// expected_retained_rows spells some of these names again and has to follow a rename.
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
Status reserve_input_rows(std::vector<T>& out, std::size_t count, std::string_view label) {
    // std::length_error, for a count beyond max_size, and std::bad_alloc both derive from
    // std::exception, so either becomes a returned error naming the table and its size. The
    // callers then add no more than count elements, so the vector does not have to grow again
    // outside this try block.
    try {
        out.reserve(count);
    } catch (const std::exception& e) {
        return fail_invalid_argument(fmt::format("could not reserve {} ({} rows): {}", label, count, e.what()));
    }
    // Every reserved table is filled whole, most of them at once.
    advise_huge_pages(out);
    return {};
}

// A failed string allocation becomes an error that carries the row and the byte count. Callers
// with a single text and no table, such as the one for the process key, pass row 0.
Result<std::string> copy_text_checked(std::string_view text, std::string_view label, std::size_t row) {
    try {
        return std::string(text);
    } catch (const std::exception& e) {
        return fail_invalid_argument(
            fmt::format("could not reserve {} row {} ({} bytes): {}", label, row, text.size(), e.what()));
    }
}

// Copies a flat column whose elements are taken as they are. The reserve comes first so that
// running out of memory is reported under the label; the assign then fits in the reserved
// capacity. An empty span gives an empty vector.
template <class T>
Result<std::vector<T>> copy_slice(std::span<const T> values, std::string_view label) {
    std::vector<T> out;
    CORVESTA_TRY(reserve_input_rows(out, values.size(), label));
    out.assign(values.begin(), values.end());
    return out;
}

// The row count of a table is the length of its first column; every column
// must have it.
template <class Columns>
Result<std::uint32_t> table_rows(const Columns& columns, std::string_view table = Columns::name) {
    // The first column the callback sees sets rows, and the others are measured against it:
    // lengths 4, 4, 3 fail at the third column with "has 3 rows, expected 4". The optional lets a
    // first column of length 0 count as a real length and not as unset.
    std::optional<std::size_t> rows;
    std::optional<CorvestaError> fault;
    // The unnamed third argument is optional and ignored, as this check needs just the name and
    // the length of a column.
    const auto same_length = [&](std::string_view name, const auto& column, std::uint64_t = 1) {
        if (!rows) rows = column.size();
        if (column.size() == *rows) return true;
        fault = CorvestaError::invalid_argument(
            fmt::format("{}.{} has {} rows, expected {}", table, name, column.size(), *rows));
        return false;
    };
    // The fault is filled just before the callback returns false, so it can be dereferenced here
    // as long as columns() reports false only when a callback did. The row loops later index all
    // columns of a table with one r and depend on this equality.
    if (!Columns::columns(same_length, columns)) return fail(std::move(*fault));
    // Row numbers are used as u32 ids from here on, so a length that does not fit is refused
    // instead of being cut off.
    return narrow_u32_or(
        *rows, [&] { return CorvestaError::invalid_argument(fmt::format("{} row count exceeds u32", table)); });
}

// The message is built out of line so that flag_at, inlined into the row loops, keeps just a
// compare and a branch.
[[gnu::cold, gnu::noinline]] std::unexpected<CorvestaError> not_a_flag(std::string_view qualified, std::size_t row) {
    return fail_invalid_argument(fmt::format("{}[{}] must be zero or one", qualified, row));
}
// Reads a byte column as a strict boolean: 0 gives false, 1 gives true, and 2 or more is an error
// instead of counting as true. The row is not bound-checked here; callers take it from a loop over
// the count that table_rows returned for the same table.
[[gnu::always_inline]] inline Result<bool> flag_at(std::span<const std::uint8_t> column, std::string_view qualified,
                                                   std::size_t row) {
    const std::uint8_t v = column[row];
    if (v > 1) [[unlikely]]
        return not_a_flag(qualified, row);
    return v == 1;
}

// Copies a text catalogue in order, so that an entry's index stays its id. check_distinct picks
// one of two rules: when set, a repeated text is an error and an empty one is not; when clear, an
// empty entry is an error and repeats are kept.
Result<std::vector<std::string>> copy_catalog(std::span<const std::string_view> entries, std::string_view label,
                                              bool check_distinct) {
    if (check_distinct) {
        // The set holds views into the caller's text, which stays in place for the length of this
        // call. It runs ahead of the copying, so a duplicate is found before a string is
        // allocated.
        std::set<std::string_view> seen;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (!seen.insert(entries[i]).second)
                return fail_invalid_argument(fmt::format("{} contains duplicate value at row {}", label, i));
    }
    std::vector<std::string> out;
    CORVESTA_TRY(reserve_input_rows(out, entries.size(), label));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!check_distinct && entries[i].empty())
            return fail_invalid_argument(fmt::format("{} row {} must not be empty", label, i));
        out.push_back(CORVESTA_TRY(copy_text_checked(entries[i], label, i)));
    }
    return out;
}

// The rows of a table, `make(r)` giving row r (a Row, or a Result<Row> where
// the row is checked).
template <class Row, class Make>
Result<std::vector<Row>> read_rows(std::uint32_t rows, std::string_view label, Make&& make) {
    // Row r of the output is make(r), so positions in the source columns carry over as row
    // numbers, which dense() later compares with the stored ids. The first error from make ends
    // the loop and drops the rows gathered so far.
    std::vector<Row> out;
    CORVESTA_TRY(reserve_input_rows(out, rows, label));
    for (std::uint32_t r = 0; r < rows; ++r) {
        // Decided at compile time from make's return type: a plain Row is appended directly, and
        // another return type is unwrapped as a Result<Row>. A lambda that can fail therefore has
        // to spell out its Result return type, or CORVESTA_TRY and the error returns inside it
        // would not fit the deduced one.
        if constexpr (std::is_same_v<std::invoke_result_t<Make&, std::uint32_t>, Row>) out.push_back(make(r));
        else out.push_back(CORVESTA_TRY(make(r)));
    }
    return out;
}

// The tables of the recursion: currents, sources, interactions, roots and
// the interaction groups.
Status read_dag_tables(const EagerLoweringInputView& in, EagerLoweringTables& t) {
    // The braced rows here and in the other readers are filled by position. Where neighbouring
    // fields have the same type, swapping two of them still compiles and puts values in the wrong
    // field, so the order has to follow the row type's declaration.
    const auto& cu = in.currents;
    const auto current_rows = CORVESTA_TRY(table_rows(cu));
    t.currents = CORVESTA_TRY(
        read_rows<EagerCurrentRow>(current_rows, "currents", [&](std::uint32_t r) -> Result<EagerCurrentRow> {
            return EagerCurrentRow{cu.id[r],
                                   cu.dimension[r],
                                   cu.momentum_mask_bitset_id[r],
                                   cu.propagator_ir_id[r],
                                   cu.propagator_kernel_id[r],
                                   CORVESTA_TRY(flag_at(cu.is_source, "currents.is_source", r))};
        }));
    // No row is tested here. The ids, the momentum slot and the rule of one source per current
    // need other rows or tables and are tested in check_dense_ids and check_sources.
    const auto& so = in.sources;
    const auto source_rows = CORVESTA_TRY(table_rows(so));
    t.sources = CORVESTA_TRY(read_rows<EagerSourceRow>(source_rows, "sources", [&](std::uint32_t r) {
        return EagerSourceRow{so.source_id[r],           so.current_id[r],          so.external_label[r],
                              so.input_momentum_slot[r], so.source_ir_id[r],        so.crossing_ir_id[r],
                              so.crossing_factor_id[r],  so.declared_state_index[r]};
    }));
    const auto& ia = in.interactions;
    const auto interaction_rows = CORVESTA_TRY(table_rows(ia));
    t.interactions = CORVESTA_TRY(read_rows<EagerInteractionRow>(
        interaction_rows, "interactions", [&](std::uint32_t r) -> Result<EagerInteractionRow> {
            // A row with the flag clear refuses the whole input. Skipping the row instead would
            // shift the positions of those after it, and they would no longer match their ids. The
            // flag itself is not stored.
            if (!CORVESTA_TRY(flag_at(ia.full_tensor_network_ready, "interactions.full_tensor_network_ready", r)))
                return fail_invalid_argument(fmt::format("interaction {} is not ready for tensor-network lowering", r));
            // Filled by name, unlike the neighbouring tables, so this block does not depend on the
            // order of the fields. A field added to the row type needs a line here to be taken
            // from the input.
            EagerInteractionRow row;
            row.id = ia.id[r];
            row.stage_subset_size = ia.stage_subset_size[r];
            row.left_current_id = ia.left_current_id[r];
            row.right_current_id = ia.right_current_id[r];
            row.result_current_id = ia.result_current_id[r];
            row.coupling_id = ia.coupling_id[r];
            row.coupling_factor_id = ia.coupling_factor_id[r];
            row.color_factor_id = ia.color_factor_id[r];
            row.evaluation_factor_id = ia.evaluation_factor_id[r];
            row.evaluation_group_id = ia.evaluation_group_id[r];
            row.kernel_id = ia.kernel_id[r];
            row.kernel_normalization_factor_id = ia.kernel_normalization_factor_id[r];
            row.canonical_input_order = ia.canonical_input_order[r];
            row.output_factor_source = ia.output_factor_source[r];
            return row;
        }));
    // Roots may leave coupling_id and kernel_id at kEagerAbsentId. The values are copied as they
    // come, and check_roots decides which combinations hold.
    const auto& ro = in.roots;
    const auto root_rows = CORVESTA_TRY(table_rows(ro));
    t.roots = CORVESTA_TRY(read_rows<EagerRootRow>(root_rows, "roots", [&](std::uint32_t r) {
        return EagerRootRow{ro.id[r],
                            ro.left_current_id[r],
                            ro.right_current_id[r],
                            ro.color_factor_id[r],
                            ro.contraction_ir_id[r],
                            ro.coupling_id[r],
                            ro.coupling_factor_id[r],
                            ro.helicity_weight_factor_id[r],
                            ro.coherent_group_id[r],
                            ro.kernel_id[r],
                            ro.kernel_normalization_factor_id[r],
                            ro.canonical_input_order[r],
                            ro.output_factor_source[r]};
    }));
    // Start and count are taken as given. check_interaction_groups later proves that the groups
    // tile interaction_group_members, which is copied only after the readers have run.
    const auto& gr = in.interaction_groups;
    const auto group_rows = CORVESTA_TRY(table_rows(gr));
    t.interaction_groups =
        CORVESTA_TRY(read_rows<EagerInteractionGroupRow>(group_rows, "interaction groups", [&](std::uint32_t r) {
            return EagerInteractionGroupRow{gr.member_start[r], gr.member_count[r],
                                            gr.representative_interaction_id[r]};
        }));
    return {};
}

// The catalogues the recursion's rows point into: momentum masks, bitset and
// sequence ranges, exact factors, couplings and model parameters.
Status read_catalogue_tables(const EagerLoweringInputView& in, EagerLoweringTables& t) {
    const auto& mm = in.momentum_masks;
    const auto mask_rows = CORVESTA_TRY(table_rows(mm));
    t.momentum_masks = CORVESTA_TRY(read_rows<EagerMomentumMaskRow>(mask_rows, "momentum masks", [&](std::uint32_t r) {
        return EagerMomentumMaskRow{mm.slot_id[r], mm.bitset_id[r]};
    }));
    // A range points into bitset_words, which has not been copied yet at this point, so start,
    // count and bit_count cannot be tested until check_range_catalogs.
    const auto& br = in.bitset_ranges;
    const auto bitset_rows = CORVESTA_TRY(table_rows(br));
    t.bitset_ranges = CORVESTA_TRY(read_rows<EagerBitsetRange>(bitset_rows, "bitset ranges", [&](std::uint32_t r) {
        return EagerBitsetRange{br.start[r], br.count[r], br.bit_count[r]};
    }));
    // Both sequence catalogues share one column type, so the type cannot say which table a message
    // is about and the name is passed to table_rows explicitly. The out pointers refer to members
    // of t and let one loop fill both.
    const struct {
        const EagerSequenceRangeColumns* columns;
        std::string_view table, label;
        std::vector<EagerSequenceRange>* out;
    } sequences[] = {{&in.u32_sequence_ranges, "u32_sequence_ranges", "u32 sequences", &t.u32_sequence_ranges},
                     {&in.i32_sequence_ranges, "i32_sequence_ranges", "i32 sequences", &t.i32_sequence_ranges}};
    for (const auto& s : sequences) {
        const auto& c = *s.columns;
        const auto rows = CORVESTA_TRY(table_rows(c, s.table));
        *s.out = CORVESTA_TRY(read_rows<EagerSequenceRange>(
            rows, s.label, [&](std::uint32_t r) { return EagerSequenceRange{c.start[r], c.count[r]}; }));
    }
    // Non-finite factors are stopped here, before input_factor_is_zero and the parameter defaults
    // compare against them. A NaN compares unequal to zero and would otherwise pass for a live
    // factor.
    const auto& ef = in.exact_factors;
    const auto factor_rows = CORVESTA_TRY(table_rows(ef));
    t.exact_factors = CORVESTA_TRY(read_rows<EagerExactFactorRow>(
        factor_rows, "exact factors", [&](std::uint32_t r) -> Result<EagerExactFactorRow> {
            if (!std::isfinite(ef.real[r]) || !std::isfinite(ef.imaginary[r]))
                return fail_invalid_argument(fmt::format("exact factor {} is not finite", r));
            return EagerExactFactorRow{ef.real[r],        ef.imaginary[r],    ef.canonical_string_id[r],
                                       ef.exact_ir_id[r], ef.source_ir_id[r], ef.exact_source[r]};
        }));
    const auto& co = in.couplings;
    const auto coupling_rows = CORVESTA_TRY(table_rows(co));
    t.couplings = CORVESTA_TRY(read_rows<EagerCouplingRow>(coupling_rows, "couplings", [&](std::uint32_t r) {
        return EagerCouplingRow{co.constant_factor_id[r], co.parameter_name_ids_sequence_id[r]};
    }));
    // A parameter's default is stored twice, as default_value and through default_factor_id. This
    // step tests that the number is finite; the agreement of the two is tested in
    // check_factor_tables.
    const auto& mp = in.model_parameters;
    const auto parameter_rows = CORVESTA_TRY(table_rows(mp));
    t.model_parameters = CORVESTA_TRY(read_rows<EagerModelParameterRow>(
        parameter_rows, "model parameters", [&](std::uint32_t r) -> Result<EagerModelParameterRow> {
            const bool derived = CORVESTA_TRY(flag_at(mp.derived, "model_parameters.derived", r));
            if (!std::isfinite(mp.default_value[r]))
                return fail_invalid_argument(fmt::format("model parameter {} has a non-finite default", r));
            return EagerModelParameterRow{mp.default_value[r],
                                          mp.name_string_id[r],
                                          mp.kind_string_id[r],
                                          mp.default_factor_id[r],
                                          mp.runtime_name_string_id[r],
                                          mp.complex_component[r],
                                          derived};
        }));
    return {};
}

// The tables of the amplitude's reduction: contraction coefficients,
// coherent groups, helicity and colour selectors, reduction members and the
// colour contraction's entries.
Status read_reduction_tables(const EagerLoweringInputView& in, EagerLoweringTables& t) {
    // Rows keep the order of the input, and check_contraction_coefficients relies on that when it
    // compares neighbours.
    const auto& cc = in.contraction_coefficients;
    const auto coefficient_rows = CORVESTA_TRY(table_rows(cc));
    t.contraction_coefficients = CORVESTA_TRY(
        read_rows<EagerContractionCoefficientRow>(coefficient_rows, "contraction coefficients", [&](std::uint32_t r) {
            return EagerContractionCoefficientRow{cc.contraction_ir_id[r], cc.component_index[r], cc.factor_id[r]};
        }));
    const auto& cg = in.coherent_groups;
    const auto group_rows = CORVESTA_TRY(table_rows(cg));
    t.coherent_groups =
        CORVESTA_TRY(read_rows<EagerCoherentGroupRow>(group_rows, "coherent groups", [&](std::uint32_t r) {
            return EagerCoherentGroupRow{cg.id[r], cg.helicity_weight_factor_id[r], cg.all_sector_weight_factor_id[r]};
        }));
    const auto& hs = in.helicity_selectors;
    const auto helicity_rows = CORVESTA_TRY(table_rows(hs));
    t.helicity_selectors = CORVESTA_TRY(read_rows<EagerHelicitySelectorRow>(
        helicity_rows, "helicity selectors", [&](std::uint32_t r) -> Result<EagerHelicitySelectorRow> {
            return EagerHelicitySelectorRow{
                hs.values_sequence_id[r], hs.representative_sequence_id[r], hs.coefficient_factor_id[r],
                CORVESTA_TRY(flag_at(hs.computed, "helicity_selectors.computed", r)),
                CORVESTA_TRY(flag_at(hs.structural_zero, "helicity_selectors.structural_zero", r))};
        }));
    const auto& cs = in.color_selectors;
    const auto color_rows = CORVESTA_TRY(table_rows(cs));
    t.color_selectors = CORVESTA_TRY(read_rows<EagerColorSelectorRow>(
        color_rows, "color selectors", [&](std::uint32_t r) -> Result<EagerColorSelectorRow> {
            return EagerColorSelectorRow{cs.word_sequence_id[r], cs.representative_word_sequence_id[r],
                                         cs.coefficient_factor_id[r],
                                         CORVESTA_TRY(flag_at(cs.computed, "color_selectors.computed", r))};
        }));
    const auto& rm = in.reduction_members;
    const auto member_rows = CORVESTA_TRY(table_rows(rm));
    t.reduction_members =
        CORVESTA_TRY(read_rows<EagerReductionMemberRow>(member_rows, "reduction members", [&](std::uint32_t r) {
            return EagerReductionMemberRow{rm.coherent_group_id[r], rm.helicity_selector_id[r],
                                           rm.color_selector_id[r]};
        }));
    // Read whether or not the contraction is marked present. The metadata is copied later, and
    // check_color_contraction refuses entries that come with an absent contraction.
    const auto& ce = in.color_contraction_entries;
    const auto entry_rows = CORVESTA_TRY(table_rows(ce));
    t.color_contraction_entries = CORVESTA_TRY(
        read_rows<EagerColorContractionEntryRow>(entry_rows, "color contraction entries", [&](std::uint32_t r) {
            return EagerColorContractionEntryRow{ce.left_group_id[r], ce.right_group_id[r], ce.weight_factor_id[r],
                                                 ce.symmetry_factor_id[r]};
        }));
    return {};
}

// Fills the tables that are stored as rows; the flat value arrays and the colour contraction's
// metadata are copied by read_eager_lowering_input afterwards. The three readers write separate
// members of t and do not read one another's, so their order decides just which error is met
// first.
Status read_consumed_tables(const EagerLoweringInputView& in, EagerLoweringTables& t) {
    CORVESTA_TRY(read_dag_tables(in, t));
    CORVESTA_TRY(read_catalogue_tables(in, t));
    return read_reduction_tables(in, t);
}

// ---------------------------------------------------------------------------
// Validation helpers.

// Formed out of line, so that the checks, run several times a row, inline.
[[gnu::cold, gnu::noinline]] std::unexpected<CorvestaError> absent_row(std::string_view label, std::uint64_t id,
                                                                       std::uint64_t count) {
    return fail_invalid_argument(fmt::format("{} ID {} references an absent row (count {})", label, id, count));
}
// Ids count from zero, so id must be below count: with 5 rows, 4 passes and 5 fails, and an empty
// table refuses every id. Both are taken as u64, so a size_t count is compared without narrowing.
// Callers rely on this having passed before they index with the id.
[[gnu::always_inline]] inline Status reference(std::string_view label, std::uint64_t id, std::uint64_t count) {
    if (id >= count) [[unlikely]]
        return absent_row(label, id, count);
    return {};
}
// kEagerAbsentId means that the row names nothing, and it passes whatever the count; other ids get
// the same bound as in reference. Code that uses such an id must test for the sentinel before
// indexing, as check_roots does for coupling_id.
[[gnu::always_inline]] inline Status optional_reference(std::string_view label, std::uint32_t id, std::uint64_t count) {
    if (id == kEagerAbsentId) return {};
    return reference(label, id, count);
}
[[gnu::cold, gnu::noinline]] std::unexpected<CorvestaError> not_dense(std::string_view label, std::uint32_t id,
                                                                      std::size_t row) {
    return fail_invalid_argument(fmt::format("{} IDs must be dense: found {}, expected {}", label, id, row));
}
// Requires the stored id to be the row number, so ids 0, 1, 3 fail at row 2. This is what lets
// other checks use an id directly as an index, with no lookup table between.
[[gnu::always_inline]] inline Status dense(std::string_view label, std::uint32_t id, std::size_t row) {
    if (id != row) [[unlikely]]
        return not_dense(label, id, row);
    return {};
}
// These overloads give range_catalog one way to read start and count from three row types, widened
// to u64 so that its running sum has a single width.
std::uint64_t range_start(const EagerBitsetRange& r) { return r.start; }
std::uint64_t range_start(const EagerSequenceRange& r) { return r.start; }
std::uint64_t range_start(const EagerInteractionGroupRow& r) { return r.member_start; }
std::uint64_t range_count(const EagerBitsetRange& r) { return r.count; }
std::uint64_t range_count(const EagerSequenceRange& r) { return r.count; }
std::uint64_t range_count(const EagerInteractionGroupRow& r) { return r.member_count; }

// Requires the ranges to tile the values in order: each begins where the one before ended, and the
// last ends at the value count. Counts 2, 0, 3 need starts 0, 2, 2 and exactly 5 values. One pass
// thus rules out gaps, overlaps and slices past the end. A zero count is accepted, so a caller
// that needs non-empty ranges tests for that itself.
template <class Range>
Status range_catalog(std::string_view label, const std::vector<Range>& ranges, std::size_t values) {
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        if (range_start(ranges[k]) != offset)
            return fail_invalid_argument(
                fmt::format("{} range {} starts at {}, expected {}", label, k, range_start(ranges[k]), offset));
        // Added with an overflow check, since a wrapped sum could land on a later start and look
        // right.
        const auto next = checked_add<std::uint64_t>(offset, range_count(ranges[k]));
        if (!next) return fail_invalid_argument(fmt::format("{} range {} exceeds u64", label, k));
        offset = *next;
    }
    // With no ranges the offset stays 0, so the value array must be empty too.
    if (offset != values)
        return fail_invalid_argument(fmt::format("{} ranges cover {} rows, expected {}", label, offset, values));
    return {};
}
// For the single flags in the colour contraction metadata, which have no column and row for
// flag_at to read.
Status flag(std::string_view label, std::uint8_t value) {
    if (value > 1) return fail_invalid_argument(fmt::format("{} must be zero or one", label));
    return {};
}
// Both signs of zero count, as -0.0 == 0.0. Both parts have to be zero; a purely imaginary factor
// is live.
bool input_factor_is_zero(const EagerExactFactorRow& f) { return f.real == 0.0 && f.imaginary == 0.0; }

// -1, 0, 1 as a < b, equal, a > b (population, then word count, then words
// from the most significant one).
int compare_bitsets(const EagerLoweringTables& t, std::uint32_t a, std::uint32_t b) {
    // The one-word sets 8 and 3 order as 8 before 3, because one set bit comes before two; 3 and 5
    // both have two bits and order by value. A longer set can stand for a larger value because
    // check_range_catalogs has already refused zero top words.
    const EagerBitsetRange& x = t.bitset_ranges[a];
    const EagerBitsetRange& y = t.bitset_ranges[b];
    if (x.bit_count != y.bit_count) return x.bit_count < y.bit_count ? -1 : 1;
    if (x.count != y.count) return x.count < y.count ? -1 : 1;
    // The decrement inside the condition lets the unsigned k run from count - 1 down to 0 without
    // a wrapped value reaching the body. A count of 0 skips the loop, and two empty sets compare
    // equal.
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
    // With nonzero top words the union is exactly as long as the longer parent, so a different
    // length settles the answer before any word is read.
    if (r.count != std::max(a.count, b.count)) return false;
    for (std::uint64_t k = 0; k < r.count; ++k) {
        // The shorter parent is padded with zero words. The parents' words must share no bit and
        // combine to the result's word: 0011 and 0100 give 0111, while 0011 and 0110 fail because
        // both hold bit 1.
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
    // Repeats the tests of check_kernel_binding one at a time to find the message, so the two must
    // be changed together. A condition added there alone would fall through to the success at the
    // end of this function.
    if (kernel_id == kEagerAbsentId && !direct_allowed)
        return fail_invalid_argument(fmt::format("{} {} has no prepared kernel", kind, index));
    if (!((order[0] == 0 && order[1] == 1) || (order[0] == 1 && order[1] == 0)))
        return fail_invalid_argument(fmt::format("{} {} canonical input order is not a permutation", kind, index));
    const std::optional<OutputFactorSource> source = output_factor_source_from(output_factor_source);
    if (!source)
        return fail_invalid_argument(
            fmt::format("{} {} has unsupported output factor source {}", kind, index, output_factor_source));
    if (kernel_id == kEagerAbsentId && *source != OutputFactorSource::None)
        return fail_invalid_argument(
            fmt::format("direct {} {} cannot use a prepared-kernel output factor", kind, index));
    return {};
}
[[gnu::always_inline]] inline Status check_kernel_binding(std::uint32_t kernel_id, U8Pair order,
                                                          std::uint8_t output_factor_source, bool direct_allowed,
                                                          std::string_view kind, std::uint64_t index) {
    // An absent kernel id marks a direct row. check_interactions passes false for direct_allowed
    // and check_roots passes true. A direct row has no prepared kernel to supply an output factor,
    // so its source must be None.
    const bool direct = kernel_id == kEagerAbsentId;
    const std::optional<OutputFactorSource> source = output_factor_source_from(output_factor_source);
    // The input order may be 0, 1 or 1, 0; repeats such as 0, 0 and larger values are refused.
    // has_value() stands before the last term because that term dereferences source.
    const bool fine = (!direct || direct_allowed) &&
                      ((order[0] == 0 && order[1] == 1) || (order[0] == 1 && order[1] == 0)) && source.has_value() &&
                      (!direct || *source == OutputFactorSource::None);
    if (fine) [[likely]]
        return {};
    return kernel_binding_fault(kernel_id, order, output_factor_source, direct_allowed, kind, index);
}

// Looks up how many rows the retained copy of a named table must have. has turns false for a table
// without an expectation, and the 0 returned with it carries no meaning; without the flag it could
// not be told from a consumed table that is really empty.
std::uint64_t expected_retained_rows(const EagerLoweringTables& t, std::string_view name, bool& has) {
    has = true;
    for (std::string_view single : {"metadata", "lc_replay_metadata", "helicity_proof_metadata",
                                    "helicity_materialization_metadata", "color_contraction_metadata"})
        if (name == single) return 1;
    // These sizes come from the tables as they were read. A newly consumed table needs an entry
    // here for its retained copy to be compared.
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

// ---------------------------------------------------------------------------
// The cross-table checks, in the order whose first failure is reported.

// Every retained copy of a consumed table has its rows; a one-row table one.
Status check_retained_row_counts(const EagerLoweringTables& t) {
    // Tables for which has comes back false, such as color_sectors, are passed over. For the
    // others a mismatch means that the retained copy and the rows used for lowering do not
    // describe the same table.
    for (const RetainedEagerTable& table : t.retained_tables) {
        bool has = false;
        const std::uint64_t expected = expected_retained_rows(t, table.name, has);
        if (has && table.row_count != expected)
            return fail_invalid_argument(
                fmt::format("retained table {} has {} rows, expected {}", table.name, table.row_count, expected));
    }
    return {};
}

// At least one current and one root; every table with ids numbers its rows.
Status check_dense_ids(const EagerLoweringTables& t) {
    // The emptiness tests stand apart because the later checks are mostly loops over rows, which
    // an empty table would pass without a complaint.
    if (t.currents.empty()) return fail_invalid_argument("eager lowering input has no currents");
    if (t.roots.empty()) return fail_invalid_argument("eager lowering input has no amplitude roots");
    for (std::size_t i = 0; i < t.currents.size(); ++i) CORVESTA_TRY(dense("current", t.currents[i].id, i));
    for (std::size_t i = 0; i < t.interactions.size(); ++i) CORVESTA_TRY(dense("interaction", t.interactions[i].id, i));
    for (std::size_t i = 0; i < t.roots.size(); ++i) CORVESTA_TRY(dense("root", t.roots[i].id, i));
    for (std::size_t i = 0; i < t.sources.size(); ++i) CORVESTA_TRY(dense("source", t.sources[i].source_id, i));
    // Momentum slots are numbered rows as well; their ids are tested in check_momentum_masks.
    for (std::size_t i = 0; i < t.coherent_groups.size(); ++i)
        CORVESTA_TRY(dense("coherent group", t.coherent_groups[i].id, i));
    return {};
}

// The bitset and sequence catalogues tile their values; each bitset counts
// its bits and ends in a nonzero word.
Status check_range_catalogs(const EagerLoweringTables& t) {
    // The tiling has to hold before the loop below, which indexes bitset_words by start and count
    // with no bound check of its own.
    CORVESTA_TRY(range_catalog("bitset catalog", t.bitset_ranges, t.bitset_words.size()));
    for (std::size_t i = 0; i < t.bitset_ranges.size(); ++i) {
        const EagerBitsetRange& b = t.bitset_ranges[i];
        std::uint64_t bits = 0;
        for (std::uint64_t k = 0; k < b.count; ++k)
            bits += static_cast<std::uint64_t>(std::popcount(t.bitset_words[b.start + k]));
        // The declared count is the first sort key in compare_bitsets, so a wrong one would upset
        // the order of the momentum masks. A bitset with the words 5 and 1 has 2 + 1 = 3 bits.
        if (bits != b.bit_count)
            return fail_invalid_argument(fmt::format("bitset {} declares {} set bits, found {}", i, b.bit_count, bits));
        // A zero top word would give one set several spellings, for example the words {3} and {3,
        // 0}, and the length tests in compare_bitsets and is_disjoint_union would then tell equal
        // sets apart. The empty set is accordingly a range with no words.
        if (b.count > 0 && t.bitset_words[b.start + b.count - 1] == 0)
            return fail_invalid_argument(fmt::format("bitset {} has a noncanonical trailing zero word", i));
    }
    // Once both sequence catalogues tile their values, u32_sequence_by_id and i32_sequence_by_id
    // can fail on these tables only for an id out of range.
    CORVESTA_TRY(range_catalog("u32 sequence catalog", t.u32_sequence_ranges, t.u32_sequence_values.size()));
    CORVESTA_TRY(range_catalog("i32 sequence catalog", t.i32_sequence_ranges, t.i32_sequence_values.size()));
    return {};
}

// One slot per distinct momentum bitset, in population-then-value order;
// the slot of each bitset (kEagerAbsentId for none).
Result<std::vector<std::uint32_t>> check_momentum_masks(const EagerLoweringTables& t) {
    const std::size_t bitsets = t.bitset_ranges.size();
    // Indexed by bitset id and not by slot, so that check_currents can go straight from a
    // current's mask to its slot. A bitset need not be a momentum mask; those that are not keep
    // the sentinel.
    std::vector<std::uint32_t> slot(bitsets, kEagerAbsentId);
    for (std::size_t m = 0; m < t.momentum_masks.size(); ++m) {
        const EagerMomentumMaskRow& row = t.momentum_masks[m];
        CORVESTA_TRY(dense("momentum slot", row.slot_id, m));
        CORVESTA_TRY(reference("momentum bitset", row.bitset_id, bitsets));
        // Catches one bitset id used by two slots. The id was bounded just before, as it indexes
        // slot here.
        if (slot[row.bitset_id] != kEagerAbsentId)
            return fail_invalid_argument(fmt::format("momentum bitset {} is assigned more than once", row.bitset_id));
        // Strict order between neighbours carries over to the whole table, so no two masks in it
        // have equal content, even under different bitset ids. A comparison result of 0 is refused
        // for that reason.
        if (m > 0 && compare_bitsets(t, t.momentum_masks[m - 1].bitset_id, row.bitset_id) >= 0)
            return fail_invalid_argument("momentum masks must be unique and ordered by population then value");
        slot[row.bitset_id] = static_cast<std::uint32_t>(m);
    }
    return slot;
}

// Each source names a source current of its own; which currents are listed.
Result<std::vector<bool>> check_sources(const EagerLoweringTables& t) {
    const std::size_t factors = t.exact_factors.size();
    const std::uint32_t irs = t.canonical_ir_catalog_count;
    // Marks the currents that a source row names. This function refuses a row that names a
    // non-source current, and check_currents uses the marks for the other direction, a source
    // current that has no row.
    std::vector<bool> listed(t.currents.size(), false);
    for (std::size_t s = 0; s < t.sources.size(); ++s) {
        const EagerSourceRow& row = t.sources[s];
        CORVESTA_TRY(reference("source current", row.current_id, t.currents.size()));
        if (!t.currents[row.current_id].is_source)
            return fail_invalid_argument(fmt::format("source {} references non-source current {}", s, row.current_id));
        // One row per current: if two sources name current 4, the second one fails. The mark is
        // set only after this test.
        if (listed[row.current_id])
            return fail_invalid_argument(fmt::format("source current {} is listed more than once", row.current_id));
        listed[row.current_id] = true;
        CORVESTA_TRY(reference("source IR", row.source_ir_id, irs));
        CORVESTA_TRY(reference("source crossing IR", row.crossing_ir_id, irs));
        CORVESTA_TRY(reference("source crossing factor", row.crossing_factor_id, factors));
        // Copied into the plan as is, where it must name a momentum row.
        CORVESTA_TRY(reference("source input momentum slot", row.input_momentum_slot, t.momentum_masks.size()));
    }
    return listed;
}

// Dimensions within bounds, a momentum slot for every current, and the
// source flag agreeing with the source table.
Status check_currents(const EagerLoweringTables& t, std::span<const std::uint32_t> slot,
                      const std::vector<bool>& listed) {
    const std::size_t bitsets = t.bitset_ranges.size();
    const std::uint32_t irs = t.canonical_ir_catalog_count;
    for (std::size_t c = 0; c < t.currents.size(); ++c) {
        const EagerCurrentRow& row = t.currents[c];
        if (row.dimension == 0) return fail_invalid_argument(fmt::format("current {} has zero dimension", c));
        // The component layout and every buffer of a batch are sized by the
        // dimensions: none may be wider than the widest current there is.
        if (row.dimension > kMaxCurrentDimension)
            return fail_invalid_argument(
                fmt::format("current {} dimension {} exceeds {}", c, row.dimension, kMaxCurrentDimension));
        CORVESTA_TRY(reference("current momentum bitset", row.momentum_mask_bitset_id, bitsets));
        // slot is the map built by check_momentum_masks. A mask that is in range of the bitset
        // catalogue is not enough; it must also have been given a momentum slot.
        if (slot[row.momentum_mask_bitset_id] == kEagerAbsentId)
            return fail_invalid_argument(
                fmt::format("current {} momentum bitset {} has no momentum slot", c, row.momentum_mask_bitset_id));
        CORVESTA_TRY(reference("current propagator IR", row.propagator_ir_id, irs));
        // A listed current is known to be a source, as check_sources refused the other rows. What
        // fails here is therefore a current flagged as a source that no source row names.
        if (row.is_source != listed[c])
            return fail_invalid_argument(fmt::format("current {} source flag disagrees with the source table", c));
    }
    return {};
}

// Exact factors, model parameters and couplings: references in range,
// defaults agreeing with their factors.
Status check_factor_tables(const EagerLoweringTables& t) {
    const std::size_t factors = t.exact_factors.size();
    const std::uint32_t strings = t.string_catalog_count;
    const std::uint32_t irs = t.canonical_ir_catalog_count;
    for (std::size_t f = 0; f < factors; ++f) {
        const EagerExactFactorRow& row = t.exact_factors[f];
        CORVESTA_TRY(reference("exact factor canonical string", row.canonical_string_id, strings));
        CORVESTA_TRY(reference("exact factor IR", row.exact_ir_id, irs));
        // An exact factor may do without a source IR, while its canonical string and exact IR are
        // required.
        CORVESTA_TRY(optional_reference("exact factor source IR", row.source_ir_id, irs));
        if (row.exact_source > 1)
            return fail_invalid_argument(
                fmt::format("exact factor {} has unsupported provenance {}", f, row.exact_source));
    }
    for (std::size_t p = 0; p < t.model_parameters.size(); ++p) {
        const EagerModelParameterRow& row = t.model_parameters[p];
        CORVESTA_TRY(reference("parameter name", row.name_string_id, strings));
        CORVESTA_TRY(reference("parameter kind", row.kind_string_id, strings));
        CORVESTA_TRY(optional_reference("parameter runtime name", row.runtime_name_string_id, strings));
        CORVESTA_TRY(reference("parameter default factor", row.default_factor_id, factors));
        const EagerExactFactorRow& d = t.exact_factors[row.default_factor_id];
        // The real parts are compared bit for bit, so they must be identical and not merely equal:
        // 0.0 against -0.0 fails. The imaginary part may be either zero, and the negated == would
        // refuse a NaN as well.
        if (std::bit_cast<std::uint64_t>(row.default_value) != std::bit_cast<std::uint64_t>(d.real) ||
            !(d.imaginary == 0.0))
            return fail_invalid_argument(fmt::format("model parameter {} default disagrees with its exact factor", p));
        if (!parameter_complex_component(row.complex_component))
            return fail_invalid_argument(
                fmt::format("model parameter {} has invalid complex component {}", p, row.complex_component));
    }
    for (std::size_t k = 0; k < t.couplings.size(); ++k) {
        const EagerCouplingRow& row = t.couplings[k];
        CORVESTA_TRY(reference("coupling constant factor", row.constant_factor_id, factors));
        // The names are held as a sequence of string ids. None, one or two are accepted, and an
        // entry may be the absent sentinel in place of a string. The lookup also bounds the
        // sequence id itself.
        const auto names = CORVESTA_TRY(u32_sequence_by_id(t, row.parameter_name_ids_sequence_id));
        if (names.size() > 2)
            return fail_invalid_argument(fmt::format("coupling {} has more than two parameter names", k));
        for (std::uint32_t name : names) CORVESTA_TRY(optional_reference("coupling parameter name", name, strings));
    }
    return {};
}

// The interactions: references in range, disjoint parent momenta, DAG
// stage order, one stage per produced current, and a producer for every
// non-source current.
Status check_interactions(const EagerLoweringTables& t) {
    const std::size_t factors = t.exact_factors.size();
    // What is known of a current's producer while the interactions are walked in table order. The
    // first interaction that writes a current fixes its stage.
    struct Producer {
        bool produced = false;
        std::uint32_t stage = 0;
    };
    std::vector<Producer> producer(t.currents.size());
    for (std::size_t i = 0; i < t.interactions.size(); ++i) {
        const EagerInteractionRow& row = t.interactions[i];
        const std::uint32_t stage = row.stage_subset_size;
        if (stage == 0) return fail_invalid_argument(fmt::format("interaction {} has zero stage subset size", i));
        // The three current ids are bounded first because the source test and the mask test below
        // index currents with them. The mask ids found there were bounded earlier, in
        // check_currents.
        CORVESTA_TRY(reference("interaction left current", row.left_current_id, t.currents.size()));
        CORVESTA_TRY(reference("interaction right current", row.right_current_id, t.currents.size()));
        CORVESTA_TRY(reference("interaction result current", row.result_current_id, t.currents.size()));
        // A source current has its row in the source table, so an interaction that wrote to it
        // would give it a second origin.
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
        // Several interactions may feed one result current, provided they agree on its stage. With
        // stage 3 recorded, another producer in stage 3 passes and one in stage 4 fails.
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
        // The factor id is stored in the interaction as well as in its coupling, and the two
        // copies must name the same row. Both ids were bounded above, which this lookup needs.
        if (row.coupling_factor_id != t.couplings[row.coupling_id].constant_factor_id)
            return fail_invalid_argument(
                fmt::format("interaction {} coupling factor disagrees with coupling {}", i, row.coupling_id));
        // direct_allowed is false, so an interaction without a prepared kernel is refused.
        CORVESTA_TRY(check_kernel_binding(row.kernel_id, row.canonical_input_order, row.output_factor_source, false,
                                          "interaction", i));
    }
    // Runs after the loop, when the producers of the whole table are known. Source currents are
    // exempt, as the loop has refused interactions that write to them.
    for (std::size_t c = 0; c < t.currents.size(); ++c)
        if (!t.currents[c].is_source && !producer[c].produced)
            return fail_invalid_argument(fmt::format("non-source current {} has no producing interaction", c));
    return {};
}

// The interaction groups partition the interactions, each led by its
// representative, within one stage, no zero factor before a live member.
Status check_interaction_groups(const EagerLoweringTables& t) {
    CORVESTA_TRY(range_catalog("interaction groups", t.interaction_groups, t.interaction_group_members.size()));
    // Equal sizes, ids in range and no interaction placed twice together leave none out: 5 members
    // drawn from 5 interactions without a repeat must name all 5. That is why no final scan over
    // placed is needed.
    if (t.interaction_group_members.size() != t.interactions.size())
        return fail_invalid_argument("interaction groups must contain every interaction exactly once");
    std::vector<bool> placed(t.interactions.size(), false);
    for (std::size_t g = 0; g < t.interaction_groups.size(); ++g) {
        const EagerInteractionGroupRow& group = t.interaction_groups[g];
        // range_catalog accepts a zero count, so an empty group is refused here, before members[0]
        // is read. The tiling it did prove keeps the subspan inside the member list.
        if (group.member_count == 0) return fail_invalid_argument(fmt::format("interaction group {} is empty", g));
        const auto members =
            std::span<const std::uint32_t>(t.interaction_group_members).subspan(group.member_start, group.member_count);
        if (members[0] != group.representative_interaction_id)
            return fail_invalid_argument(fmt::format("interaction group {} representative is not its first member", g));
        // The comparison above proved just that the id equals the first member, so it is still
        // bounded here before it is used as an index.
        CORVESTA_TRY(
            reference("interaction group representative", group.representative_interaction_id, t.interactions.size()));
        const EagerInteractionRow& rep = t.interactions[group.representative_interaction_id];
        if (rep.evaluation_group_id != g)
            return fail_invalid_argument(
                fmt::format("interaction group {} representative has a different group ID", g));
        // Becomes true once a member with a nonzero evaluation factor is found. The representative
        // is one of the members and counts as well.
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
            // Comparing the members with the representative is enough to show that the whole group
            // shares one stage.
            if (row.stage_subset_size != rep.stage_subset_size)
                return fail_invalid_argument(fmt::format("interaction group {} crosses recursion stages", g));
            // evaluation_factor_id was bounded in check_interactions, which therefore has to run
            // before this check.
            if (!input_factor_is_zero(t.exact_factors[row.evaluation_factor_id])) live_member = true;
        }
        // The representative's factor may be zero only when the whole group's factors are. Factors
        // 0, 0 pass and 2, 0 pass, while 0, 2 fails.
        if (input_factor_is_zero(t.exact_factors[rep.evaluation_factor_id]) && live_member)
            return fail_invalid_argument(
                fmt::format("interaction group {} places a zero evaluation factor before a live member", g));
    }
    return {};
}

// The amplitude roots: references in range and a sound kernel binding.
Status check_roots(const EagerLoweringTables& t) {
    const std::size_t factors = t.exact_factors.size();
    const std::uint32_t irs = t.canonical_ir_catalog_count;
    for (std::size_t r = 0; r < t.roots.size(); ++r) {
        const EagerRootRow& row = t.roots[r];
        // A root row names two currents to read and no result current, so there is no bookkeeping
        // of producers or stages here.
        CORVESTA_TRY(reference("root left current", row.left_current_id, t.currents.size()));
        CORVESTA_TRY(reference("root right current", row.right_current_id, t.currents.size()));
        CORVESTA_TRY(reference("root color factor", row.color_factor_id, factors));
        CORVESTA_TRY(reference("root contraction IR", row.contraction_ir_id, irs));
        CORVESTA_TRY(reference("root coupling factor", row.coupling_factor_id, factors));
        CORVESTA_TRY(reference("root helicity weight", row.helicity_weight_factor_id, factors));
        CORVESTA_TRY(reference("root kernel normalization", row.kernel_normalization_factor_id, factors));
        CORVESTA_TRY(reference("root coherent group", row.coherent_group_id, t.coherent_groups.size()));
        // A root may have no coupling. Its coupling factor id has been bounded above either way;
        // the agreement with the coupling's constant factor can be tested only when there is one.
        if (row.coupling_id != kEagerAbsentId) {
            CORVESTA_TRY(reference("root coupling", row.coupling_id, t.couplings.size()));
            if (row.coupling_factor_id != t.couplings[row.coupling_id].constant_factor_id)
                return fail_invalid_argument(
                    fmt::format("root {} coupling factor disagrees with coupling {}", r, row.coupling_id));
        }
        // direct_allowed is true here: a root may leave its kernel id absent, and must then have
        // None as its output factor source.
        CORVESTA_TRY(
            check_kernel_binding(row.kernel_id, row.canonical_input_order, row.output_factor_source, true, "root", r));
    }
    return {};
}

// Contraction coefficients ordered by IR, each IR's components counted
// from zero.
Status check_contraction_coefficients(const EagerLoweringTables& t) {
    const std::size_t factors = t.exact_factors.size();
    const std::uint32_t irs = t.canonical_ir_catalog_count;
    // One pass over neighbours proves the order. The (IR, component) pairs (2,0), (2,1), (5,0)
    // pass, while (2,0), (2,2) and (2,0), (5,1) fail. An IR without coefficients simply has no
    // rows.
    for (std::size_t k = 0; k < t.contraction_coefficients.size(); ++k) {
        const EagerContractionCoefficientRow& row = t.contraction_coefficients[k];
        CORVESTA_TRY(reference("contraction coefficient IR", row.contraction_ir_id, irs));
        CORVESTA_TRY(reference("contraction coefficient factor", row.factor_id, factors));
        // Row 0 has no predecessor to compare with, so its component is tested apart.
        if (k == 0) {
            if (row.component_index != 0)
                return fail_invalid_argument(fmt::format("contraction IR {} starts at component {}",
                                                         row.contraction_ir_id, row.component_index));
            continue;
        }
        const EagerContractionCoefficientRow& p = t.contraction_coefficients[k - 1];
        // An IR that comes back after a larger one fails here, which keeps the rows of one IR next
        // to each other.
        if (row.contraction_ir_id < p.contraction_ir_id)
            return fail_invalid_argument(fmt::format("contraction coefficient row {} is not canonically ordered", k));
        if (row.contraction_ir_id == p.contraction_ir_id) {
            // The 1ull makes the sum 64 bits wide, so a previous index at the top of the 32-bit
            // range cannot wrap to 0 and match.
            if (row.component_index != p.component_index + 1ull)
                return fail_invalid_argument(
                    fmt::format("contraction coefficient row {} is not canonically ordered", k));
        } else if (row.component_index != 0) {
            return fail_invalid_argument(
                fmt::format("contraction IR {} starts at component {}", row.contraction_ir_id, row.component_index));
        }
    }
    return {};
}

// Coherent groups and the helicity and colour selectors.
Status check_selectors(const EagerLoweringTables& t) {
    const std::size_t factors = t.exact_factors.size();
    for (const EagerCoherentGroupRow& row : t.coherent_groups) {
        CORVESTA_TRY(reference("coherent-group helicity weight", row.helicity_weight_factor_id, factors));
        CORVESTA_TRY(reference("coherent-group all-sector weight", row.all_sector_weight_factor_id, factors));
    }
    for (std::size_t h = 0; h < t.helicity_selectors.size(); ++h) {
        const EagerHelicitySelectorRow& row = t.helicity_selectors[h];
        // A selector and its representative are given as sequence ids, which may name the same
        // sequence. The lengths have to agree; the values are not compared.
        const auto values = CORVESTA_TRY(i32_sequence_by_id(t, row.values_sequence_id));
        const auto representative = CORVESTA_TRY(i32_sequence_by_id(t, row.representative_sequence_id));
        if (values.size() != representative.size())
            return fail_invalid_argument(fmt::format("helicity selector {} alias has a different width", h));
        CORVESTA_TRY(reference("helicity selector coefficient", row.coefficient_factor_id, factors));
        if (row.computed && row.structural_zero)
            return fail_invalid_argument(fmt::format("helicity selector {} is both computed and structural zero", h));
        // The rule runs from the flag to the factor and not back: a selector with a zero
        // coefficient need not be marked as a structural zero. The factor is looked up after its
        // id was bounded above.
        if (row.structural_zero && !input_factor_is_zero(t.exact_factors[row.coefficient_factor_id]))
            return fail_invalid_argument(
                fmt::format("structural-zero helicity selector {} has a nonzero coefficient", h));
    }
    for (std::size_t c = 0; c < t.color_selectors.size(); ++c) {
        const EagerColorSelectorRow& row = t.color_selectors[c];
        // Colour selectors carry no structural-zero flag, so the equal widths and the coefficient
        // id are what this loop tests.
        const auto words = CORVESTA_TRY(u32_sequence_by_id(t, row.word_sequence_id));
        const auto representative = CORVESTA_TRY(u32_sequence_by_id(t, row.representative_word_sequence_id));
        if (words.size() != representative.size())
            return fail_invalid_argument(fmt::format("color selector {} alias has a different width", c));
        CORVESTA_TRY(reference("color selector coefficient", row.coefficient_factor_id, factors));
    }
    return {};
}

// Distinct selector pairs covering every coherent group.
Status check_reduction_members(const EagerLoweringTables& t) {
    std::vector<bool> covered(t.coherent_groups.size(), false);
    // The set spans the whole table, so a helicity and colour pair may appear once, even if the
    // second row names a different coherent group. The pair (1, 2) thus belongs to at most one
    // group.
    std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const EagerReductionMemberRow& row : t.reduction_members) {
        CORVESTA_TRY(reference("reduction coherent group", row.coherent_group_id, t.coherent_groups.size()));
        CORVESTA_TRY(reference("reduction helicity selector", row.helicity_selector_id, t.helicity_selectors.size()));
        CORVESTA_TRY(reference("reduction color selector", row.color_selector_id, t.color_selectors.size()));
        if (!pairs.emplace(row.helicity_selector_id, row.color_selector_id).second)
            return fail_invalid_argument("duplicate selector reduction member");
        covered[row.coherent_group_id] = true;
    }
    // During a full validation check_roots has already required a coherent group for each root,
    // and there is at least one root. The list of groups is then not empty, and a table without
    // reduction members is refused here.
    if (std::find(covered.begin(), covered.end(), false) != covered.end())
        return fail_invalid_argument("every coherent group must have reduction metadata");
    return {};
}

// The colour contraction: absent and empty, or supported over every
// coherent group with entries in range.
Status check_color_contraction(const EagerLoweringTables& t) {
    const std::size_t factors = t.exact_factors.size();
    const EagerColorContractionMetadata& cc = t.color_contraction;
    // The metadata is copied from the input as it stands, without passing through flag_at, so its
    // flags are tested before they steer the branches below.
    CORVESTA_TRY(flag("color contraction present", cc.present));
    CORVESTA_TRY(flag("color contraction supported", cc.supported));
    CORVESTA_TRY(flag("color contraction includes-color-factor", cc.includes_color_factor));
    // Three cases: an absent contraction must also be empty, one that is present but unsupported
    // is refused outright, and one that is present and supported is checked in full. For an absent
    // contraction the other two flags are held to 0 or 1 and otherwise ignored.
    if (!cc.present) {
        if (cc.group_count != 0 || !t.color_contraction_entries.empty())
            return fail_invalid_argument("absent color contraction has entries or a nonzero group count");
    } else if (!cc.supported) {
        return fail_invalid_argument("unsupported color contraction cannot be lowered");
    } else {
        // group_count repeats the number of coherent groups. Once the two agree, bounding the
        // entries' group ids by the table size bounds them by group_count as well.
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
    return {};
}

}  // namespace

// The names live in static storage, so the span stays valid for the whole program. Their order is
// the one build_retained_table_inventory expects.
std::span<const std::string_view> eager_input_table_names() noexcept { return kTableNames; }
std::string_view eager_input_schema_sha256() noexcept { return eager_schema::kSchemaSha256; }
std::string_view eager_input_schema_document() noexcept { return eager_schema::kSchemaDocument; }

// Resolves a sequence id to its values without copying. The span points into t and holds only
// while u32_sequence_values is neither changed nor destroyed. A bad id is an invalid-argument
// error; a range outside the values is an internal one, as check_range_catalogs rules that out for
// validated tables.
Result<std::span<const std::uint32_t>> u32_sequence_by_id(const EagerLoweringTables& t, std::uint32_t id) {
    CORVESTA_TRY(reference("u32 sequence", id, t.u32_sequence_ranges.size()));
    const EagerSequenceRange& r = t.u32_sequence_ranges[id];
    // Written with a subtraction so that start + count cannot overflow, and the first test keeps
    // the subtraction from going below zero. With 10 values and start 8, a count of 2 passes and a
    // count of 3 fails.
    if (r.start > t.u32_sequence_values.size() || r.count > t.u32_sequence_values.size() - r.start)
        return fail_internal("u32 sequence range lies outside its values");
    return std::span<const std::uint32_t>(t.u32_sequence_values).subspan(r.start, r.count);
}

// The i32 counterpart of u32_sequence_by_id, with the same bounds, errors and span lifetime.
// check_selectors uses it for the helicity values.
Result<std::span<const std::int32_t>> i32_sequence_by_id(const EagerLoweringTables& t, std::uint32_t id) {
    CORVESTA_TRY(reference("i32 sequence", id, t.i32_sequence_ranges.size()));
    const EagerSequenceRange& r = t.i32_sequence_ranges[id];
    if (r.start > t.i32_sequence_values.size() || r.count > t.i32_sequence_values.size() - r.start)
        return fail_internal("i32 sequence range lies outside its values");
    return std::span<const std::int32_t>(t.i32_sequence_values).subspan(r.start, r.count);
}

// Makes owned copies of the retained tables, which must arrive complete and in the order of
// kTableNames. Their row counts are not compared with the consumed tables here, as those have not
// been read yet; check_retained_row_counts does that during validation.
Result<std::vector<RetainedEagerTable>> build_retained_table_inventory(std::span<const RetainedTableView> views) {
    // Tested first so that kTableNames[i] stays in range in the loop and a shorter inventory does
    // not pass as a partial match.
    if (views.size() != kEagerInputTableCount)
        return fail_invalid_argument(fmt::format("eager lowering retained table inventory has {} entries, expected {}",
                                                 views.size(), kEagerInputTableCount));
    std::vector<RetainedEagerTable> out;
    CORVESTA_TRY(reserve_input_rows(out, views.size(), "retained eager tables"));
    for (std::size_t i = 0; i < views.size(); ++i) {
        const RetainedTableView& view = views[i];
        if (view.name != kTableNames[i])
            return fail_invalid_argument(
                fmt::format("eager lowering retained table {} is {}, expected {}", i, view.name, kTableNames[i]));
        if (!fits_u32(view.row_count))
            return fail_invalid_argument(fmt::format("retained table {} row count exceeds u32", view.name));
        RetainedEagerTable table;
        table.row_count = view.row_count;
        CORVESTA_TRY(reserve_input_rows(table.columns, view.columns.size(), "retained eager columns"));
        // Holds views into the input text and starts empty for each table: two tables may share a
        // column name, but one table may not repeat it.
        std::set<std::string_view> names;
        for (std::size_t j = 0; j < view.columns.size(); ++j) {
            const RetainedColumnView& column = view.columns[j];
            if (column.name.empty())
                return fail_invalid_argument(
                    fmt::format("retained table {} column {} has an empty name", view.name, j));
            if (!names.insert(column.name).second)
                return fail_invalid_argument(
                    fmt::format("retained table {} repeats column {}", view.name, column.name));
            // A zero width would make the expected length 0 whatever the row count, and an empty
            // column would then pass for a table that has rows.
            if (column.elements_per_row == 0)
                return fail_invalid_argument(
                    fmt::format("retained column {}.{} has zero elements per row", view.name, column.name));
            // The expected length is rows times elements per row: 3 rows of 2 elements need 6. A
            // table with no rows gives 0 and so needs empty columns.
            const std::optional<std::uint64_t> wide =
                checked_mul<std::uint64_t>(view.row_count, column.elements_per_row);
            if (!wide)
                return fail_invalid_argument(
                    fmt::format("retained column {}.{} shape exceeds u64", view.name, column.name));
            const std::uint64_t expected = *wide;
            RetainedEagerColumn copy;
            copy.elements_per_row = column.elements_per_row;
            // The visitor is compiled once for each element type the column can hold. A return
            // inside it leaves just the lambda, so its Status is kept and passed on after the
            // visit, before the copy is added to the table.
            Status copied = std::visit(
                [&](auto slice) -> Status {
                    using T = typename decltype(slice)::element_type;
                    using V = std::remove_const_t<T>;
                    if (slice.size() != expected)
                        return fail_invalid_argument(fmt::format("retained column {}.{} has {} elements, expected {}",
                                                                 view.name, column.name, slice.size(), expected));
                    // f64 is the fallback of this chain, so a further element type would need a
                    // branch of its own to be named correctly in an error.
                    constexpr std::string_view label = std::is_same_v<V, std::uint8_t>    ? "retained u8 column"
                                                       : std::is_same_v<V, std::uint32_t> ? "retained u32 column"
                                                       : std::is_same_v<V, std::uint64_t> ? "retained u64 column"
                                                       : std::is_same_v<V, std::int32_t>  ? "retained i32 column"
                                                                                          : "retained f64 column";
                    std::vector<V> values;
                    CORVESTA_TRY(reserve_input_rows(values, slice.size(), label));
                    // Floating-point columns are copied one element at a time because each value
                    // must be finite, and the message names the first that is not. Integer columns
                    // have nothing to test and are copied as a block.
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

// Returns either a fully validated set of tables or the first error. The texts, rows and flat
// arrays in the result are copies, so they do not depend on the storage behind the view.
Result<EagerLoweringTables> read_eager_lowering_input(const EagerLoweringInputView& in) {
    // Tested before the other fields, so an input with a different ABI is refused before its
    // contents are interpreted.
    if (in.abi != kEagerLoweringInputAbi)
        return fail_invalid_argument(fmt::format("unsupported eager lowering input ABI {}", in.abi));
    if (in.process_key.empty()) return fail_invalid_argument("eager lowering process key must not be empty");
    if (in.model_name.empty()) return fail_invalid_argument("eager lowering model name must not be empty");
    if (in.semantic_limitations.empty())
        return fail_invalid_argument("eager lowering exact-factor limitations must not be empty");
    // The names are joined into one message, so the caller sees the full list at once and not just
    // the first entry.
    if (!in.unsupported_tables.empty()) {
        std::string names;
        for (std::size_t i = 0; i < in.unsupported_tables.size(); ++i) {
            if (i) names += ", ";
            names += in.unsupported_tables[i];
        }
        return fail_invalid_argument(fmt::format("eager lowering input contains unsupported tables: {}", names));
    }
    EagerLoweringTables t;
    // Rows refer to the first two catalogues by index, and distinct entries give each text a
    // single id. The limitations are plain text, where an empty entry is refused and a repeated
    // one is not.
    t.string_catalog = CORVESTA_TRY(copy_catalog(in.string_catalog, "string catalog", true));
    t.canonical_ir_catalog = CORVESTA_TRY(copy_catalog(in.canonical_ir_catalog, "canonical IR catalog", true));
    t.semantic_limitations = CORVESTA_TRY(copy_catalog(in.semantic_limitations, "semantic limitations", false));
    t.retained_tables = CORVESTA_TRY(build_retained_table_inventory(in.retained_tables));
    // The validation bounds string and IR ids with these two counts and does not look at the
    // catalogues themselves, so they have to be set before it runs.
    t.string_catalog_count = CORVESTA_TRY(narrow_u32_or(
        t.string_catalog.size(), [] { return CorvestaError::invalid_argument("string catalog count exceeds u32"); }));
    t.canonical_ir_catalog_count = CORVESTA_TRY(narrow_u32_or(t.canonical_ir_catalog.size(), [] {
        return CorvestaError::invalid_argument("canonical IR catalog count exceeds u32");
    }));
    CORVESTA_TRY(read_consumed_tables(in, t));
    t.process_key = CORVESTA_TRY(copy_text_checked(in.process_key, "process key", 0));
    t.model_name = CORVESTA_TRY(copy_text_checked(in.model_name, "model name", 0));
    // The flat arrays are copied as they come. The ranges that slice them are already in t, and
    // the two are first compared during validation.
    t.interaction_group_members = CORVESTA_TRY(copy_slice(in.interaction_group_members, "interaction group members"));
    t.bitset_words = CORVESTA_TRY(copy_slice(in.bitset_words, "bitset words"));
    t.u32_sequence_values = CORVESTA_TRY(copy_slice(in.u32_sequence_values, "u32 sequence values"));
    t.i32_sequence_values = CORVESTA_TRY(copy_slice(in.i32_sequence_values, "i32 sequence values"));
    t.color_contraction = in.color_contraction;
    // Comes last because the checks read across all the tables filled above; t is returned only if
    // they pass.
    CORVESTA_TRY(validate_eager_lowering_tables(t));
    return t;
}

// The order carries dependencies. check_range_catalogs comes before the checks that read bitset
// words or sequences, check_momentum_masks and check_sources build what check_currents takes,
// check_currents bounds the mask ids that check_interactions reads, and check_interactions bounds
// the factor ids that check_interaction_groups looks up. Moving a check earlier can make it index
// with ids not yet bounded, and it also changes which fault is reported for an input with several.
Status validate_eager_lowering_tables(const EagerLoweringTables& t) {
    CORVESTA_TRY(check_retained_row_counts(t));
    CORVESTA_TRY(check_dense_ids(t));
    CORVESTA_TRY(check_range_catalogs(t));
    const std::vector<std::uint32_t> slot = CORVESTA_TRY(check_momentum_masks(t));
    const std::vector<bool> listed = CORVESTA_TRY(check_sources(t));
    CORVESTA_TRY(check_currents(t, slot, listed));
    CORVESTA_TRY(check_factor_tables(t));
    CORVESTA_TRY(check_interactions(t));
    CORVESTA_TRY(check_interaction_groups(t));
    CORVESTA_TRY(check_roots(t));
    CORVESTA_TRY(check_contraction_coefficients(t));
    CORVESTA_TRY(check_selectors(t));
    CORVESTA_TRY(check_reduction_members(t));
    return check_color_contraction(t);
}

}  // namespace corvesta
