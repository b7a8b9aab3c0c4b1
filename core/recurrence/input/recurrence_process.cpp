/*
 * Turns the flat builder tables of a recurrence process into a summary, refusing input whose rows
 * disagree with one another. The catalogues (strings, integer sequences, masks, digests, exact
 * factors) are decoded first into a shared lookup object, and the process rows then refer to them
 * by id. The header and the template references come next, because later steps need the layout,
 * the mode flags and the sorted reference list. Legs, colour sectors, public flows and replay rows
 * follow in that order, since each step indexes rows that an earlier one has checked. A failing
 * step returns its error at once, so no partly filled summary reaches the caller.
 */
#include "core/recurrence/input/recurrence_process.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>

#include "core/foundations/checked.hpp"
#include "core/foundations/dense_code.hpp"
#include "core/foundations/utf8.hpp"
#include "core/json/json.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/input/detail/fermion_pairing_reader.hpp"
#include "core/recurrence/input/input_checks.hpp"
#include "core/recurrence/input/multiword_mask.hpp"
#include "core/recurrence/input/row_labels.hpp"

namespace corvesta::recurrence {
namespace {

// These names are compared byte for byte with a sector's algorithm string. The v2 rule is settled
// within check_lc_sector_shape, while v3 and v4 go on to a check of their own.
constexpr std::string_view kClosureAnchorV2 = "canonical-lc-closure-anchor-v2";
// This text is also written into the proof object that check_v3_closure_anchor hashes, so changing
// it changes the digest expected of a v3 sector.
constexpr std::string_view kClosureAnchorV3 = "canonical-lc-closure-anchor-v3";
constexpr std::string_view kClosureAnchorV4 = "canonical-lc-closure-anchor-v4";

// The decoded catalogues that the later steps look values up in.
struct Catalogues {
    // Views into the string bytes of the input tables, indexed by string id. They hold while those
    // tables stay in place, so text that must outlive the read has to be copied, as the process id
    // is.
    std::vector<std::string_view> strings;
    // Backing storage for the spans in `masks`. Growing this vector or the next one after
    // read_masks has set those spans could leave them dangling, and a copy of the struct would
    // still point at the original's storage.
    std::vector<TableRange> bitset_ranges;
    std::vector<std::uint64_t> bitset_populations;
    MultiwordMaskCatalog masks;
    // Strictly ascending, hence free of duplicates: two rows that name the same digest value must
    // also name the same digest id.
    std::vector<Sha256Digest> digests;
    // A bare count is enough here, because the later steps hold factor ids to the catalogue size
    // and do not read the factor values.
    std::size_t factor_count = 0;
    // The sequences themselves are not kept; lookup_process_u32_sequence cuts them out of the
    // input tables again when a row names one.
    std::size_t sequence_count = 0;
};

// The callback appends to the output itself, so it decides what a row contributes. The reservation
// assumes one value per row, which is what the callers below push.
template <class Row, class F>
std::vector<std::uint32_t> gather(const std::vector<Row>& rows, F&& field) {
    std::vector<std::uint32_t> out;
    out.reserve(rows.size());
    for (const Row& r : rows) field(r, out);
    return out;
}

// The name of row `i` of a table whose names rise strictly: looked up
// (refused as `label`), refused as "{disorder} at row {i}" unless it is
// above `previous`, and then kept there for the next row.
Result<std::string_view> next_strictly_ordered_name(std::span<const std::string_view> strings, std::uint64_t name_id,
                                                    std::string_view label, std::size_t i, std::string_view& previous,
                                                    std::string_view disorder) {
    // The name is resolved before the order is tested, so a bad id is reported under its own label
    // and not as an ordering error.
    const std::string_view name = *CORVESTA_TRY(lookup_referenced_row(strings, name_id, label));
    // Row 0 has no predecessor and passes. The comparison is strict, so a repeated name fails as
    // well as a descending one: "QCD" after "QCD" is refused at the second row.
    if (i >= 1 && !(previous < name)) return fail_invalid_argument(fmt::format("{} at row {}", disorder, i));
    previous = name;
    return name;
}

// Fills the string catalogue that the other readers resolve names in. Strict order makes the text
// of a row unique, so string ids can stand for their texts.
Status read_strings(const RecurrenceBuilderTables& in, Catalogues& cat) {
    CORVESTA_TRY(validate_packed_ranges("recurrence process strings", in.string_ranges, in.string_bytes.size()));
    const std::string_view bytes = as_text(in.string_bytes);
    for (std::size_t i = 0; i < in.string_ranges.size(); ++i) {
        const TableRange range = in.string_ranges[i];
        // The row is turned into a start and an end within the byte block before the substring is
        // cut. The label is given as a lambda, so its text is not formatted up front for each row.
        const CheckedRange r = CORVESTA_TRY(check_table_range(range.start, range.count, bytes.size(),
                                                              [&] { return fmt::format("process string {}", i); }));
        const std::string_view text = bytes.substr(r.start, r.end - r.start);
        // In an ordered catalogue just row 0 could be empty, since the empty text sorts below the
        // others. The order test cannot catch that row, so it needs this test.
        if (text.empty())
            return fail_invalid_argument(fmt::format("recurrence process string catalog row {} is empty", i));
        // At this point the vector holds exactly the rows before i, so its back is row i - 1, and
        // the guard keeps back() off an empty vector. Characters compare as unsigned bytes, so "z"
        // (0x7A) sorts below a text that starts with the UTF-8 lead byte 0xC3.
        if (i >= 1 && !(cat.strings.back() < text))
            return fail_invalid_argument(
                fmt::format("recurrence process string catalog is not in strict canonical byte order at row {}", i));
        if (!is_valid_utf8(text))
            return fail_invalid_argument(fmt::format("recurrence process string catalog row {} is not UTF-8: {}", i,
                                                     utf8_error_description(text)));
        cat.strings.push_back(text);
    }
    return {};
}

// Checks the sequence catalogue as a whole and keeps its size alone. Strict order makes the
// sequences distinct, so one content has one id.
Status read_sequences(const RecurrenceBuilderTables& in, Catalogues& cat) {
    CORVESTA_TRY(validate_packed_ranges("recurrence process u32 sequences", in.u32_sequence_ranges,
                                        in.u32_sequence_values.size()));
    // A view of the preceding row inside the input's value array, so comparing neighbours copies
    // nothing.
    std::span<const std::uint32_t> previous;
    const std::span<const std::uint32_t> values(in.u32_sequence_values);
    for (std::size_t i = 0; i < in.u32_sequence_ranges.size(); ++i) {
        const TableRange range = in.u32_sequence_ranges[i];
        const CheckedRange r = CORVESTA_TRY(check_table_range(
            range.start, range.count, values.size(), [&] { return fmt::format("process u32 sequence {}", i); }));
        const auto sequence = values.subspan(r.start, r.end - r.start);
        // A proper prefix sorts below the longer sequence, so {}, {0}, {0, 1}, {1} is a valid run
        // of rows. An empty sequence can therefore stand at row 0 and nowhere else, and a second
        // {1} would be refused.
        if (i >= 1 && !std::lexicographical_compare(previous.begin(), previous.end(), sequence.begin(), sequence.end()))
            return fail_invalid_argument(
                fmt::format("recurrence process u32-sequence catalog is not in strict canonical order at row {}", i));
        previous = sequence;
    }
    cat.sequence_count = in.u32_sequence_ranges.size();
    return {};
}

// Splits the mask rows into the separate columns that the shared mask catalogue reader expects,
// then lets that reader do the checking.
Status read_masks(const RecurrenceBuilderTables& in, Catalogues& cat) {
    // The ids are checked here and then dropped. From now on a mask id is used directly as an
    // index into the two columns built below.
    CORVESTA_TRY(check_process_bitset_catalog_ids(
        gather(in.bitset_ranges, [](const BuilderBitsetRange& r, auto& out) { out.push_back(r.id); })));
    for (const BuilderBitsetRange& r : in.bitset_ranges) {
        cat.bitset_ranges.push_back({r.start, r.count});
        cat.bitset_populations.push_back(r.bit_count);
    }
    // Set after the loop on purpose: the spans point into the two vectors, and a push_back could
    // still move their storage.
    cat.masks = {cat.bitset_ranges, cat.bitset_populations, in.bitset_words};
    return read_multiword_mask_catalog(cat.masks, true);
}

// Copies the digest values out so that later steps can index them by id, with the same strict
// ordering as the other catalogues.
Status read_digests(const RecurrenceBuilderTables& in, Catalogues& cat) {
    CORVESTA_TRY(check_process_digest_catalog_ids(
        gather(in.digest_catalog, [](const BuilderDigestRow& r, auto& out) { out.push_back(r.id); })));
    for (std::size_t i = 0; i < in.digest_catalog.size(); ++i) {
        const Sha256Digest& value = in.digest_catalog[i].value;
        // The inner check knows nothing of the table, so its message is wrapped again to add the
        // row number.
        if (auto ok = require_nonzero_semantic_digest(value); !ok)
            return fail_invalid_argument(
                fmt::format("recurrence process digest catalog row {} is invalid: {}", i, ok.error().message));
        // The back of the vector is row i - 1, as one value is appended per accepted row. Equal
        // neighbours fail too, which rules out duplicates.
        if (i >= 1 && !(cat.digests.back() < value))
            return fail_invalid_argument(
                fmt::format("recurrence process digest catalog is not in strict canonical order at row {}", i));
        cat.digests.push_back(value);
    }
    return {};
}

// Needs the string catalogue, because a factor is stored as four string ids: numerator and
// denominator of the real part, then of the imaginary part.
Status read_factors(const RecurrenceBuilderTables& in, Catalogues& cat) {
    CORVESTA_TRY(check_process_exact_factor_catalog_ids(
        gather(in.exact_factors, [](const BuilderExactFactorRow& r, auto& out) { out.push_back(r.id); })));
    const std::span<const std::string_view> strings(cat.strings);
    // The zero start value is not compared with a row, because the order test begins at row 1.
    std::array<Int128, 4> previous{};
    for (std::size_t i = 0; i < in.exact_factors.size(); ++i) {
        const BuilderExactFactorRow& row = in.exact_factors[i];
        const std::string_view rn =
            *CORVESTA_TRY(lookup_referenced_row(strings, row.real_numerator_string_id, "process exact real numerator"));
        const std::string_view rd = *CORVESTA_TRY(
            lookup_referenced_row(strings, row.real_denominator_string_id, "process exact real denominator"));
        const std::string_view in_ = *CORVESTA_TRY(
            lookup_referenced_row(strings, row.imag_numerator_string_id, "process exact imaginary numerator"));
        const std::string_view id = *CORVESTA_TRY(
            lookup_referenced_row(strings, row.imag_denominator_string_id, "process exact imaginary denominator"));
        auto parsed = ExactComplexRational::from_decimal_parts(rn, rd, in_, id);
        if (!parsed)
            return fail_invalid_argument(
                fmt::format("recurrence process exact factor {} is invalid: {}", i, parsed.error().message));
        // The order of these four entries is also the sort order of the catalogue, and it has to
        // match the order of `texts` below for the round trip.
        const std::array<Int128, 4> components = {parsed->real.numerator, parsed->real.denominator,
                                                  parsed->imag.numerator, parsed->imag.denominator};
        const std::string_view texts[4] = {rn, rd, in_, id};
        // The parsed numbers are printed again and must give back the stored text, so each value
        // has one accepted spelling. A text "07" that the parser took as 7 would print as "7" and
        // be refused here.
        for (int k = 0; k < 4; ++k)
            if (exact_decimal_text(components[k]) != texts[k])
                return fail_invalid_argument(
                    fmt::format("recurrence process exact factor {} is not in canonical reduced decimal form", i));
        // The order is that of the four integers in turn and not of the numeric value: 1/2 as {1,
        // 2, 0, 1} comes before 1/3 as {1, 3, 0, 1}, although it is the larger number.
        if (i >= 1 && !(previous < components))
            return fail_invalid_argument(
                fmt::format("recurrence process exact-factor catalog is not in strict canonical order at row {}", i));
        previous = components;
    }
    cat.factor_count = in.exact_factors.size();
    return {};
}

// ---------------------------------------------------------------------------
// Header, digest roles and template references

struct ReferenceKey {
    ProcessTemplateKind kind;
    std::uint32_t id;
};

// Binary search over the reference list, which must already be sorted by kind and template id.
// read_semantic_template_references leaves it so, and thus has to run before the callers of this
// function.
bool has_reference(const std::vector<ProcessTemplateReference>& refs, ProcessTemplateKind kind, std::uint32_t id) {
    return std::binary_search(refs.begin(), refs.end(), ProcessTemplateReference{kind, id, {}, {}},
                              [](const ProcessTemplateReference& a, const ProcessTemplateReference& b) {
                                  // Digest and kernel id play no part, so the probe can leave them
                                  // blank. This order has to stay the same as the one used for
                                  // sorting, or present references would be missed.
                                  return std::pair(a.kind, a.template_id) < std::pair(b.kind, b.template_id);
                              });
}

// Returns the plain error and not a failed result, so callers can wrap it with fail() after
// putting their own row into the label.
CorvestaError absent_template_error(std::string_view label, ProcessTemplateKind kind, std::uint32_t id) {
    return CorvestaError::invalid_argument(
        fmt::format("{} references absent semantic template ({}, {})", label, process_template_kind_text(kind), id));
}

// The row count is narrowed with a check before it is compared. A plain cast could wrap, so that a
// table of 2^32 + 3 rows would match a declared count of 3.
Status check_declared_count(std::string_view label, std::uint32_t declared, std::size_t rows) {
    const std::uint32_t found = CORVESTA_TRY(checked_u32_length(rows, label));
    if (declared != found)
        return fail_invalid_argument(
            fmt::format("recurrence process header declares {} {}, found {}", declared, label, found));
    return {};
}

// Runs before the tables are joined, because later steps use a source slot or a sector id straight
// as a row index, for instance in.external_legs[row.source_slot].
Status read_process_id_columns(const RecurrenceBuilderTables& in) {
    // Takes a pointer to member, so one lambda serves row types that share no base. The values
    // come out in row order, which the density check depends on.
    const auto column = [](const auto& rows, auto field) {
        std::vector<std::uint32_t> out;
        for (const auto& r : rows) out.push_back(r.*field);
        return out;
    };
    CORVESTA_TRY(
        check_dense_ids(column(in.external_legs, &BuilderExternalLegRow::source_slot), "external source slots"));
    CORVESTA_TRY(check_dense_ids(column(in.physical_lc_sectors, &BuilderPhysicalLcSectorRow::sector_id),
                                 "physical LC sector IDs"));
    CORVESTA_TRY(check_dense_ids(column(in.public_lc_flows, &BuilderPublicLcFlowRow::flow_id), "public LC flow IDs"));
    CORVESTA_TRY(check_dense_ids(column(in.replay_partitions, &BuilderReplayPartitionRow::partition_id),
                                 "replay partition IDs"));
    CORVESTA_TRY(check_dense_ids(column(in.parameter_projection, &BuilderParameterProjectionRow::runtime_slot),
                                 "runtime parameter slots"));
    return {};
}

// ---------------------------------------------------------------------------
// Catalogue references, coverage, coupling limits and parameter projection

Status read_process_references(const RecurrenceBuilderTables& in, const Catalogues& cat) {
    // Gathers the ids that point into one catalogue, holds them to its size, then clears the list
    // for the next catalogue. A new id column in these tables belongs in the group of the
    // catalogue it refers to. Source slots and template ids are tested elsewhere, by the steps
    // that use them.
    const std::uint64_t strings = cat.strings.size();
    std::vector<std::uint32_t> ids;
    for (const auto& r : in.coupling_limits) ids.push_back(r.name_string_id);
    CORVESTA_TRY(validate_row_references(ids, strings, "coupling-limit names"));
    ids.clear();
    for (const auto& r : in.physical_lc_sectors) {
        ids.push_back(r.public_id_string_id);
        ids.push_back(r.closure_proof_algorithm_string_id);
    }
    for (const auto& r : in.public_lc_flows) ids.push_back(r.public_id_string_id);
    for (const auto& r : in.replay_partitions) ids.push_back(r.proof_algorithm_string_id);
    for (const auto& r : in.normalization) ids.push_back(r.convention_string_id);
    for (const auto& r : in.parameter_projection) ids.push_back(r.runtime_name_string_id);
    CORVESTA_TRY(validate_row_references(ids, strings, "process string references"));
    // Without clearing, string ids would be held to the digest count: string id 40 is fine among
    // 50 strings but would be refused where there are 10 digests.
    ids.clear();
    for (const auto& r : in.physical_lc_sectors) ids.push_back(r.closure_proof_digest_id);
    CORVESTA_TRY(validate_row_references(ids, cat.digests.size(), "physical LC closure proof digests"));
    ids.clear();
    // Covers the sequence ids of five tables in one pass. The label is common to them, so a
    // failure here does not tell which table the id came from; the later lookups carry row labels.
    for (const auto& r : in.lc_open_strings) {
        ids.push_back(r.adjoint_sequence_id);
        ids.push_back(r.singlet_sequence_id);
    }
    for (const auto& r : in.physical_lc_sectors) {
        ids.push_back(r.trace_sequence_id);
        ids.push_back(r.singlet_sequence_id);
        ids.push_back(r.word_sequence_id);
    }
    for (const auto& r : in.public_lc_flows) {
        ids.push_back(r.word_sequence_id);
        ids.push_back(r.source_slot_permutation_sequence_id);
    }
    for (const auto& r : in.replay_targets) {
        ids.push_back(r.external_permutation_sequence_id);
        ids.push_back(r.source_slot_permutation_sequence_id);
    }
    CORVESTA_TRY(validate_row_references(ids, cat.sequence_count, "process u32-sequence references"));
    ids.clear();
    // read_recurrence_process_external_legs indexes the population column by momentum_mask_id, so
    // this bound has to hold before that step runs.
    for (const auto& r : in.external_legs) {
        ids.push_back(r.momentum_mask_id);
        ids.push_back(r.support_mask_id);
    }
    for (const auto& r : in.physical_lc_sectors) ids.push_back(r.support_mask_id);
    CORVESTA_TRY(validate_row_references(ids, cat.bitset_ranges.size(), "process bitset references"));
    ids.clear();
    // Four tables share the factor catalogue: source states, flows, replay targets and the
    // normalization row.
    for (const auto& r : in.source_states) ids.push_back(r.crossing_phase_factor_id);
    for (const auto& r : in.public_lc_flows) ids.push_back(r.reduction_weight_factor_id);
    for (const auto& r : in.replay_targets) ids.push_back(r.amplitude_phase_factor_id);
    for (const auto& r : in.normalization) ids.push_back(r.factor_id);
    CORVESTA_TRY(validate_row_references(ids, cat.factor_count, "process exact-factor references"));
    ids.clear();
    // A second pass against the digest catalogue. The sector proof digests were held to it above,
    // under a label of their own.
    for (const auto& r : in.normalization) ids.push_back(r.semantic_digest_id);
    for (const auto& r : in.replay_partitions) ids.push_back(r.proof_digest_id);
    CORVESTA_TRY(validate_row_references(ids, cat.digests.size(), "process semantic-digest references"));
    return {};
}

// Checks which public flows and which source states were selected. The flow flag is not consulted,
// as read_process_header has already matched both flags to whether their tables hold rows.
Status read_process_coverage(const RecurrenceBuilderTables& in, bool /*selected_flow_mode*/,
                             bool selected_source_mode) {
    const auto& flows = in.selected_public_flow_coverage;
    // Starts at row 1, so an empty or one-row list counts as ordered. Strict order also excludes a
    // flow selected twice.
    for (std::size_t i = 1; i < flows.size(); ++i)
        if (!(flows[i - 1] < flows[i]))
            return fail_invalid_argument(
                fmt::format("{} is not in strict ascending order at row {}", "selected public-flow coverage", i));
    CORVESTA_TRY(validate_row_references(flows, in.public_lc_flows.size(), "selected public-flow coverage"));
    // Collects the distinct slots, because a slot with several selected states fills several rows.
    std::set<std::uint32_t> slots;
    const auto& sources = in.selected_source_coverage;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto& row = sources[i];
        // Rows are ordered by slot first and by state within it: (0, 0), (0, 1), (1, 0) is
        // accepted, while a repeated (0, 1) is not.
        if (i >= 1 && !(std::pair(sources[i - 1].source_slot, sources[i - 1].source_state_index) <
                        std::pair(row.source_slot, row.source_state_index)))
            return fail_invalid_argument(
                fmt::format("selected source coverage is not in strict canonical order at row {}", i));
        // Has to come before the leg is indexed on the next line.
        CORVESTA_TRY(check_reference_id(row.source_slot, in.external_legs.size(), "selected source slot"));
        const auto& leg = in.external_legs[row.source_slot];
        // The state index counts within its leg and not within the whole state table. A leg with
        // two states accepts 0 and 1, wherever its run begins.
        if (row.source_state_index >= leg.source_state_count)
            return fail_invalid_argument(
                fmt::format("selected source coverage row {} references absent state {} for source slot {}", i,
                            row.source_state_index, row.source_slot));
        slots.insert(row.source_slot);
    }
    // The slots in the set are distinct and in range, so equal sizes mean full coverage. With two
    // legs, rows (0, 0) and (0, 1) give one slot and fail; adding (1, 0) gives two and passes.
    if (selected_source_mode && slots.size() != in.external_legs.size())
        return fail_invalid_argument(
            "selected source coverage must retain at least one state for every external source slot");
    return {};
}

// Needs the reference list sorted, since the parameter rows are looked up in it by binary search.
Status read_coupling_limits_and_parameters(const RecurrenceBuilderTables& in, const Catalogues& cat,
                                           const std::vector<ProcessTemplateReference>& refs) {
    const std::span<const std::string_view> strings(cat.strings);
    std::string_view previous;
    for (std::size_t i = 0; i < in.coupling_limits.size(); ++i) {
        const auto& row = in.coupling_limits[i];
        const std::string_view name =
            CORVESTA_TRY(next_strictly_ordered_name(strings, row.name_string_id, "coupling-limit name", i, previous,
                                                    "coupling limits are not in strict canonical name order"));
        // Equal bounds pass and fix the coupling to one value; a crossed pair is refused.
        if (row.minimum > row.maximum)
            return fail_invalid_argument(
                fmt::format("coupling limit {} minimum {} exceeds maximum {}", name, row.minimum, row.maximum));
    }
    // A runtime name may recur as long as its component differs, so the key is the pair. (name, 0)
    // and (name, 1) can stand together, but a second (name, 0) fails.
    std::set<std::pair<std::string_view, std::uint32_t>> seen;
    for (std::size_t n = 0; n < in.parameter_projection.size(); ++n) {
        const auto& row = in.parameter_projection[n];
        const std::string_view name =
            *CORVESTA_TRY(lookup_referenced_row(strings, row.runtime_name_string_id, "runtime parameter name"));
        if (!seen.emplace(name, row.component).second)
            return fail_invalid_argument(fmt::format(
                "parameter projection row {} repeats runtime parameter component ({}, {})", n, name, row.component));
        if (!has_reference(refs, ProcessTemplateKind::Parameter, row.parameter_template_id))
            return fail(absent_template_error(fmt::format("parameter projection row {}", n),
                                              ProcessTemplateKind::Parameter, row.parameter_template_id));
    }
    return {};
}

// ---------------------------------------------------------------------------
// External legs and source states

Status read_recurrence_process_external_legs(const RecurrenceBuilderTables& in, const Catalogues& cat,
                                             const std::vector<ProcessTemplateReference>& refs) {
    // Checks each leg together with its run of source states. Colour sectors, flows and replay
    // rows read those states later without repeating these tests, so this step has to come before
    // them.
    if (in.external_legs.empty())
        return fail_invalid_argument("recurrence process input requires at least one external leg");
    // The runs of the legs are validated together against the size of the state table, before a
    // single run is walked. source_crossing_contract later relies on these bounds.
    std::vector<TableRange> runs;
    for (const auto& leg : in.external_legs) runs.push_back({leg.source_state_start, leg.source_state_count});
    CORVESTA_TRY(validate_packed_ranges("external source states", runs, in.source_states.size()));
    std::set<std::uint32_t> labels;
    for (std::size_t r = 0; r < in.external_legs.size(); ++r) {
        const auto& leg = in.external_legs[r];
        CORVESTA_TRY(check_zero_or_one_flag(leg.is_initial, "external_legs.is_initial"));
        CORVESTA_TRY(check_zero_or_one_flag(leg.is_fermionic, "external_legs.is_fermionic"));
        if (!labels.insert(leg.public_label).second)
            return fail_invalid_argument(fmt::format("external leg {} repeats public label {}", r, leg.public_label));
        if (leg.source_state_count == 0)
            return fail_invalid_argument(fmt::format("external leg {} retains no source states", r));
        // The slot number is the row index, so it has to fit the 32-bit fields it is compared with
        // and later stored in.
        if (!fits_u32(r)) return fail_invalid_argument("external source slot exceeds u32");
        const auto words = CORVESTA_TRY(lookup_multiword_mask(cat.masks, leg.momentum_mask_id));
        // A population of one together with bit r set means that the mask is exactly {r}. For leg
        // 65 that is bit 1 of the second word and nothing else.
        if (cat.bitset_populations[leg.momentum_mask_id] != 1 || !multiword_mask_bit(words, r))
            return fail_invalid_argument(
                fmt::format("external leg {} momentum mask must contain exactly its source slot", r));
        const CheckedRange run =
            CORVESTA_TRY(check_table_range(leg.source_state_start, leg.source_state_count, in.source_states.size(),
                                           [&] { return fmt::format("external leg {} source states", r); }));
        // Both sets start empty for each leg, so a helicity or a template must be distinct within
        // its leg but may recur on another one.
        std::set<std::int32_t> helicities;
        std::set<std::uint32_t> sources;
        for (std::uint64_t j = run.start; j < run.end; ++j) {
            const auto& state = in.source_states[j];
            // j is the row in the whole table and k the position within the leg. A leg whose run
            // starts at 4 with two states has rows 4 and 5, whose state_index must read 0 and 1.
            const std::uint64_t k = j - run.start;
            // The link between leg and state is stored on both sides, as a run here and as a slot
            // in the row, and the two have to agree.
            if (state.source_slot != r)
                return fail_invalid_argument(
                    fmt::format("source-state row {} belongs to source slot {}, expected {}", j, state.source_slot, r));
            if (!fits_u32(k)) return fail_invalid_argument("source-state index exceeds u32");
            if (state.state_index != k)
                return fail_invalid_argument(
                    fmt::format("source-state row {} has local index {}, expected {}", j, state.state_index, k));
            if (!helicities.insert(state.public_helicity).second)
                return fail_invalid_argument(
                    fmt::format("external leg {} repeats public helicity {}", r, state.public_helicity));
            // source_crossing_contract keys a map by this template. Without the distinctness a
            // second state would be dropped there silently.
            if (!sources.insert(state.source_template_id).second)
                return fail_invalid_argument(
                    fmt::format("external leg {} repeats source template {}", r, state.source_template_id));
            // The lowest 32-bit value is reserved as a marker, so a concrete state that carried it
            // could be mistaken for one without a fixed spin.
            if (state.spin_state == std::numeric_limits<std::int32_t>::min())
                return fail_invalid_argument(fmt::format("{} uses the reserved dynamic-union source-spin sentinel",
                                                         fmt::format("source-state row {} spin state", j)));
            // Zero is excluded as well, so the sign can be used as a factor without making a
            // momentum vanish.
            if (state.momentum_sign != -1 && state.momentum_sign != 1)
                return fail_invalid_argument(fmt::format("source-state row {} momentum sign must be -1 or 1", j));
            // Both template lookups go by kind as well as id. A source template with the same
            // number does not satisfy a current-state reference.
            if (!has_reference(refs, ProcessTemplateKind::CurrentState, state.current_state_template_id))
                return fail(absent_template_error(fmt::format("source-state row {} current state", j),
                                                  ProcessTemplateKind::CurrentState, state.current_state_template_id));
            if (!has_reference(refs, ProcessTemplateKind::Source, state.source_template_id))
                return fail(absent_template_error(fmt::format("source-state row {} source template", j),
                                                  ProcessTemplateKind::Source, state.source_template_id));
            CORVESTA_TRY(
                check_reference_id(state.crossing_phase_factor_id, cat.factor_count, "source-state crossing phase"));
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// Physical LC sectors

json::Value slot_array(std::span<const std::uint32_t> slots) {
    // Keeps the order of the slots, which matters because the result becomes part of hashed text.
    // The values are widened to 64 bits to suit the JSON number type.
    json::Array a;
    for (std::uint32_t s : slots) a.emplace_back(static_cast<std::uint64_t>(s));
    return a;
}

// Gives an array of arrays, so the boundaries between blocks survive in the hashed text: {0, 2}
// and {3, 1} differ from {0, 2, 3, 1}.
json::Value block_array(const std::vector<std::vector<std::uint32_t>>& blocks) {
    json::Array a;
    for (const auto& b : blocks) a.push_back(slot_array(b));
    return a;
}

// A sector's closure anchor inputs: its source slots as the public word,
// trace and singlets name them.
struct LcSectorSlots {
    // The order of these members is relied on twice: read_physical_lc_sector fills them by
    // position and check_v4_closure_anchor unpacks them by position. Having one type, swapped
    // members would still compile.
    std::span<const std::uint32_t> trace, singlets, word;
};

// The shape the sector kind asks of the word, the trace and the open
// strings, and the closure slot at the word's end under the v2 (and, outside
// open lines, v3) anchoring.
Status check_lc_sector_shape(std::size_t i, const BuilderPhysicalLcSectorRow& sector, LcSectorKind kind,
                             std::string_view algorithm, const LcSectorSlots& slots) {
    // Runs before the algorithm checks, which build on its result that a non-singlet sector has a
    // word. The closure slot of a v3 open-line sector and of a v4 sector is not compared here, as
    // their own checks derive it in other ways.
    const std::uint32_t c = sector.closure_source_slot;
    const bool v2 = algorithm == kClosureAnchorV2, v3 = algorithm == kClosureAnchorV3;
    // Shared by the two ways a singlet sector can get here, with an empty word or with a filled
    // one.
    const auto colorless_check = [&]() -> Status {
        if (!slots.trace.empty() || sector.open_string_count != 0)
            return fail_invalid_argument(fmt::format("singlet LC sector {} carries colored strings", i));
        return {};
    };
    // Has to be settled first, because back() on an empty span is undefined. Without a word there
    // is no endpoint to compare, and that is accepted for singlet sectors alone.
    if (slots.word.empty()) {
        if (kind != LcSectorKind::Singlet)
            return fail_invalid_argument(
                fmt::format("non-singlet LC sector {} has no color word for its closure anchor", i));
        return colorless_check();
    }
    const std::uint32_t e = slots.word.back();
    // For the word {2, 0, 1} the endpoint is 1, so a closure slot of 1 passes and 2 is refused.
    if (v2 && e != c)
        return fail_invalid_argument(fmt::format(
            "physical LC sector {} v2 closure source slot {} does not match terminal color-word endpoint {}", i, c, e));
    // Open lines are exempt because their v3 endpoint is that of the rotated blocks, which can
    // differ from the end of the word.
    if (v3 && kind != LcSectorKind::OpenLines && e != c)
        return fail_invalid_argument(
            fmt::format("physical LC sector {} v3 non-open-line closure source slot {} does not "
                        "match terminal color-word endpoint {}",
                        i, c, e));
    // An open-line sector describes its colour by open strings and a single trace by its trace.
    // Each must have its own part filled and the other one empty.
    if (kind == LcSectorKind::OpenLines) {
        if (sector.open_string_count == 0)
            return fail_invalid_argument(fmt::format("open-lines LC sector {} has no open strings", i));
        if (!slots.trace.empty())
            return fail_invalid_argument(fmt::format("open-lines LC sector {} unexpectedly carries a trace", i));
        return {};
    }
    if (kind == LcSectorKind::SingleTrace) {
        if (slots.trace.empty())
            return fail_invalid_argument(fmt::format("single-trace LC sector {} has an empty trace", i));
        if (sector.open_string_count != 0)
            return fail_invalid_argument(fmt::format("single-trace LC sector {} carries open strings", i));
        return {};
    }
    // Reached with a filled word by a kind that is neither open lines nor a single trace. Having a
    // word does not entitle it to a trace or to open strings.
    return colorless_check();
}

// The sector's open strings as blocks of source slots (fundamental,
// adjoints, antifundamental), each row checked to be the sector's next.
Result<std::vector<std::vector<std::uint32_t>>> read_lc_open_string_blocks(const RecurrenceBuilderTables& in,
                                                                           std::size_t i,
                                                                           const BuilderPhysicalLcSectorRow& sector) {
    // Builds the blocks that the v3 check matches against the word. A row with fundamental 0,
    // adjoints {2, 3} and antifundamental 1 gives {0, 2, 3, 1}. A sector without open strings
    // gives an empty list.
    const std::uint64_t legs = in.external_legs.size();
    const CheckedRange run =
        CORVESTA_TRY(check_table_range(sector.open_string_start, sector.open_string_count, in.lc_open_strings.size(),
                                       [&] { return fmt::format("physical LC sector {} open strings", i); }));
    std::vector<std::vector<std::uint32_t>> blocks;
    for (std::uint64_t r = run.start; r < run.end; ++r) {
        const std::uint64_t k = r - run.start;
        if (!fits_u32(k)) return fail_invalid_argument("LC open-string ordinal exceeds u32");
        const auto& open = in.lc_open_strings[r];
        // Each row names its sector and its place within it, and both must agree with the run. If
        // the run of sector 2 starts at row 5, then row 6 must read (2, 1).
        if (open.sector_id != i || open.ordinal != k)
            return fail_invalid_argument(
                fmt::format("LC open-string row {} has parent/ordinal ({}, {}), expected ({}, {})", r, open.sector_id,
                            open.ordinal, i, k));
        // The end slots are stored directly in the row and not in a catalogue, so this is where
        // they are held to the number of legs.
        CORVESTA_TRY(check_reference_id(open.fundamental_source_slot, legs, "LC fundamental source slot"));
        CORVESTA_TRY(check_reference_id(open.antifundamental_source_slot, legs, "LC antifundamental source slot"));
        const std::string adjoint_label = fmt::format("LC open-string row {} adjoints", r);
        const std::string open_singlet_label = fmt::format("LC open-string row {} singlets", r);
        const auto adjoints = CORVESTA_TRY(lookup_process_u32_sequence(in, open.adjoint_sequence_id, adjoint_label));
        const auto open_singlets =
            CORVESTA_TRY(lookup_process_u32_sequence(in, open.singlet_sequence_id, open_singlet_label));
        // The singlets of the string are range-checked with the adjoints but are left out of the
        // block, since the block holds the coloured slots in line order.
        CORVESTA_TRY(check_external_source_slots(adjoints, legs, adjoint_label));
        CORVESTA_TRY(check_external_source_slots(open_singlets, legs, open_singlet_label));
        std::vector<std::uint32_t> block;
        block.push_back(open.fundamental_source_slot);
        block.insert(block.end(), adjoints.begin(), adjoints.end());
        block.push_back(open.antifundamental_source_slot);
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// The order in which the blocks spell the public word: each position
// matched by exactly one unused block, every block used once.
Result<std::vector<std::size_t>> lc_block_traversal(std::size_t i, std::span<const std::uint32_t> word,
                                                    const std::vector<std::vector<std::uint32_t>>& blocks) {
    // Walks the word from left to right and notes which block fits at each position. For the word
    // {3, 1, 0, 2} with blocks {0, 2} and {3, 1}, block 1 fits at position 0 and block 0 at
    // position 2, which gives the traversal {1, 0}.
    std::vector<bool> used(blocks.size(), false);
    std::vector<std::size_t> traversal;
    std::size_t p = 0;
    // The loop ends because a block from read_lc_open_string_blocks holds at least its two end
    // slots, so p grows with each match.
    while (p < word.size()) {
        std::size_t matches = 0, match = 0;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            // The length test keeps std::equal from running past the end of the word. The
            // subtraction cannot wrap, as p is below the word size inside the loop.
            if (used[b] || blocks[b].size() > word.size() - p) continue;
            if (std::equal(blocks[b].begin(), blocks[b].end(), word.begin() + static_cast<std::ptrdiff_t>(p))) {
                ++matches;
                match = b;
            }
        }
        // No match means that the word has a slot no free block begins with. Several matches mean
        // that the split is ambiguous, as with blocks {0, 1} and {0, 1, 2} at the start of {0, 1,
        // 2}, and taking the last one found would be a guess.
        if (matches != 1)
            return fail_invalid_argument(
                fmt::format("physical LC sector {} v3 public word has {} open-line block matches at source position {}",
                            i, matches, p));
        used[match] = true;
        traversal.push_back(match);
        p += blocks[match].size();
    }
    // The word can end while blocks are left over, which the loop does not notice, so leftovers
    // are looked for here.
    if (std::find(used.begin(), used.end(), false) != used.end())
        return fail_invalid_argument(
            fmt::format("physical LC sector {} v3 public word is not an exact complete-open-line block traversal", i));
    return traversal;
}

// The v3 closure anchor: the open-line blocks in word order, rotated to
// start at the one block holding the minimum coloured slot; the rotation's
// last slot is the closure slot, and the proof object rebuilt from them
// hashes to the stored proof digest.
Status check_v3_closure_anchor(const RecurrenceBuilderTables& in, std::size_t i,
                               const BuilderPhysicalLcSectorRow& sector, LcSectorKind kind, const LcSectorSlots& slots,
                               const std::vector<std::vector<std::uint32_t>>& blocks,
                               const Sha256Digest& proof_digest) {
    // Tested first because the steps below presume an open-line sector; for such a sector
    // check_lc_sector_shape has already refused an empty word, so the minimum and the final back()
    // have an element to work on.
    if (kind != LcSectorKind::OpenLines)
        return fail_invalid_argument(
            fmt::format("physical LC sector {} uses v3 closure anchoring outside an open-line sector", i));
    const std::uint32_t c = sector.closure_source_slot;
    const std::vector<std::size_t> traversal = CORVESTA_TRY(lc_block_traversal(i, slots.word, blocks));
    // The smallest slot is taken from the word, so singlet slots that stand outside it cannot be
    // chosen.
    const std::uint32_t m = *std::min_element(slots.word.begin(), slots.word.end());
    // Counts blocks and not occurrences, and `first` is a position in the traversal rather than a
    // block number. The rotation below needs that position.
    std::size_t holders = 0, first = 0;
    for (std::size_t t = 0; t < traversal.size(); ++t) {
        const auto& b = blocks[traversal[t]];
        if (std::find(b.begin(), b.end(), m) != b.end()) {
            if (holders == 0) first = t;
            ++holders;
        }
    }
    // A slot shared by two blocks would leave the starting block open to choice, and then the
    // rotation would not be unique.
    if (holders != 1)
        return fail_invalid_argument(fmt::format(
            "physical LC sector {} v3 minimum coloured source slot belongs to {} open-line blocks", i, holders));
    // Two orders of the same blocks: `physical` follows the word, `rotated` starts at the block
    // that holds the minimum slot. Both go into the proof.
    std::vector<std::vector<std::uint32_t>> rotated, physical;
    std::vector<std::uint32_t> closure_traversal;
    for (std::size_t t = 0; t < traversal.size(); ++t) {
        physical.push_back(blocks[traversal[t]]);
        // The index wraps round the traversal. With word {3, 1, 0, 2}, blocks {0, 2} and {3, 1}
        // and minimum 0, the holder is at position 1, so the rotated order is {0, 2}, {3, 1}.
        rotated.push_back(blocks[traversal[(first + t) % traversal.size()]]);
        closure_traversal.insert(closure_traversal.end(), rotated.back().begin(), rotated.back().end());
    }
    // In that example the closure traversal is {0, 2, 3, 1}, so the closure slot must be 1,
    // whereas the word itself ends in 2.
    if (closure_traversal.back() != c)
        return fail_invalid_argument(
            fmt::format("physical LC sector {} v3 closure source slot {} does not match independently reconstructed "
                        "minimum-coloured-source block rotation endpoint {}",
                        i, c, closure_traversal.back()));
    // Both lists are filled in slot order: ascending slot numbers of the fermionic legs, and the
    // public label of every leg. They tie the proof to this process and not just to the colour
    // word.
    std::vector<std::uint32_t> fermionic, labels;
    for (std::size_t s = 0; s < in.external_legs.size(); ++s) {
        if (in.external_legs[s].is_fermionic == 1) fermionic.push_back(static_cast<std::uint32_t>(s));
        labels.push_back(in.external_legs[s].public_label);
    }
    // The digest covers the serialised text, so key names, key order and value types are part of
    // the contract. The keys are appended in alphabetical order; a new, renamed or moved entry can
    // change the digest of otherwise identical sectors.
    json::Object proof;
    proof.push_back("algorithm", json::Value(kClosureAnchorV3));
    proof.push_back("closure_block_source_slots", block_array(rotated));
    proof.push_back("closure_source_slot", json::Value(static_cast<std::uint64_t>(c)));
    proof.push_back("closure_traversal_source_slots", slot_array(closure_traversal));
    // With fewer than two blocks there is nothing to permute, so the components count as ordered.
    proof.push_back(
        "component_order_policy",
        json::Value(blocks.size() < 2 ? "exact-ordered-components" : "independent-open-string-block-permutation"));
    // The front block holds the minimum slot. The back block, written further down as the selected
    // one, ends in the closure slot.
    proof.push_back("distinguished_source_block", slot_array(rotated.front()));
    proof.push_back("distinguished_source_slot", json::Value(static_cast<std::uint64_t>(m)));
    proof.push_back("external_source_count", json::Value(static_cast<std::uint64_t>(in.external_legs.size())));
    proof.push_back("fermionic_source_slots", slot_array(fermionic));
    proof.push_back("open_string_count", json::Value(static_cast<std::uint64_t>(blocks.size())));
    proof.push_back("physical_block_source_slots", block_array(physical));
    proof.push_back("policy", json::Value("minimum-coloured-source-slot-open-line-block-rotation"));
    proof.push_back("process_source_label_order", slot_array(labels));
    proof.push_back("sector_id", json::Value(static_cast<std::uint64_t>(sector.sector_id)));
    proof.push_back("sector_kind", json::Value("open-lines"));
    proof.push_back("selected_closure_block", slot_array(rotated.back()));
    proof.push_back("singlet_source_slots", slot_array(slots.singlets));
    proof.push_back("word_source_slots", slot_array(slots.word));
    const std::string text = json::to_json(json::Value(std::move(proof)));
    // This ties the stored digest to values recomputed from the tables. A sector whose blocks,
    // labels or slots were altered without a new digest fails here even if its shape is valid.
    if (sha256(text) != proof_digest)
        return fail_invalid_argument(
            fmt::format("physical LC sector {} v3 closure proof digest does not match the "
                        "independently reconstructed minimum-coloured-source block rotation",
                        i));
    return {};
}

// The v4 closure anchor: one cyclic single trace over every external source
// exactly once, closed at its minimum source, all sources of one
// nonfermionic current-state template.
Status check_v4_closure_anchor(const RecurrenceBuilderTables& in, std::size_t i,
                               const BuilderPhysicalLcSectorRow& sector, LcSectorKind kind,
                               const LcSectorSlots& slots) {
    // Checks in the order that later steps need: first that trace and word are the same cycle,
    // then that it covers the legs, then the closure slot, and last the source states.
    const std::uint64_t legs = in.external_legs.size();
    const std::uint32_t c = sector.closure_source_slot;
    const auto& [trace, singlets, word] = slots;
    // The sizes are compared before the contents, because std::equal is given no end for the word
    // and would read beyond a shorter one.
    if (kind != LcSectorKind::SingleTrace || trace.size() != word.size() || sector.open_string_count != 0 ||
        !singlets.empty() || !std::equal(trace.begin(), trace.end(), word.begin()))
        return fail_invalid_argument(fmt::format(
            "physical LC sector {} v4 closure anchoring requires one complete cyclic single-trace source domain", i));
    // Works on a sorted copy, as the trace order carries meaning. Having the right length and
    // sorted[s] == s throughout means a permutation of the legs: {2, 0, 1} passes for three legs,
    // while {0, 0, 2} fails at position 1.
    std::vector<std::uint32_t> sorted(trace.begin(), trace.end());
    std::sort(sorted.begin(), sorted.end());
    bool covers = sorted.size() == legs;
    for (std::size_t s = 0; covers && s < sorted.size(); ++s) covers = sorted[s] == s;
    if (!covers)
        return fail_invalid_argument(
            fmt::format("physical LC sector {} v4 trace does not cover every external source exactly once", i));
    // After the coverage test the sorted list runs from 0 upwards, so the minimum, and with it the
    // closure slot, is slot 0.
    const std::uint32_t minimum = sorted.front();
    if (c != minimum)
        return fail_invalid_argument(
            fmt::format("physical LC sector {} v4 closure source slot {} is not the minimum cyclic trace source {}", i,
                        c, minimum));
    // Collects the templates over the states of all legs, not per leg, because one common template
    // is asked for.
    std::set<std::uint32_t> current_states;
    bool fermionic = false;
    for (std::size_t j = 0; j < in.external_legs.size(); ++j) {
        const auto& leg = in.external_legs[j];
        const CheckedRange states = CORVESTA_TRY(
            check_table_range(leg.source_state_start, leg.source_state_count, in.source_states.size(),
                              [&] { return fmt::format("physical LC sector {} v4 source {} states", i, j); }));
        // An empty run would add no template to the set, and the leg would then pass the final
        // test without having been compared.
        if (states.start == states.end)
            return fail_invalid_argument(
                fmt::format("physical LC sector {} v4 source {} has no current-state contract", i, j));
        for (std::uint64_t s = states.start; s < states.end; ++s)
            current_states.insert(in.source_states[s].current_state_template_id);
        fermionic = fermionic || leg.is_fermionic == 1;
    }
    // A set of size one means that each state of each leg names the same current-state template.
    // One fermionic leg is enough to refuse the sector.
    if (fermionic || current_states.size() != 1)
        return fail_invalid_argument(
            fmt::format("physical LC sector {} v4 closure anchoring requires one nonfermionic "
                        "current-state template across every source",
                        i));
    return {};
}

// One sector: a distinct public id, a known kind and closure-anchor
// algorithm, its slot sequences within the external legs, then the checks
// of its kind and algorithm.
Status read_physical_lc_sector(const RecurrenceBuilderTables& in, const Catalogues& cat, std::size_t i,
                               std::set<std::string_view>& identifiers) {
    // The steps run from general to specific: names and slots first, then the shape, then the
    // blocks, then the anchor check of the algorithm. An early return leaves the later ones out.
    const std::span<const std::string_view> strings(cat.strings);
    const std::uint64_t legs = in.external_legs.size();
    const auto& sector = in.physical_lc_sectors[i];
    const std::string_view public_id =
        *CORVESTA_TRY(lookup_referenced_row(strings, sector.public_id_string_id, "physical LC sector public ID"));
    // The set belongs to the caller and is carried across the sectors, which is what makes the
    // public id unique in the whole table.
    if (!identifiers.insert(public_id).second)
        return fail_invalid_argument(fmt::format("physical LC sector {} repeats public identifier {}", i, public_id));
    const LcSectorKind sector_kind = CORVESTA_TRY(decode_lc_sector_kind(sector.kind));
    CORVESTA_TRY(check_reference_id(sector.closure_source_slot, legs, "physical LC closure source slot"));
    const std::string_view algorithm = *CORVESTA_TRY(lookup_referenced_row(
        strings, sector.closure_proof_algorithm_string_id, "physical LC closure-anchor proof algorithm"));
    // Unknown names are refused here, so a sector that matches neither v3 nor v4 further down is
    // known to be v2.
    if (algorithm != kClosureAnchorV2 && algorithm != kClosureAnchorV3 && algorithm != kClosureAnchorV4)
        return fail_invalid_argument(
            fmt::format("physical LC sector {} uses unsupported closure-anchor proof algorithm {}", i, algorithm));
    CORVESTA_TRY(check_reference_id(sector.closure_proof_digest_id, cat.digests.size(),
                                    "physical LC closure-anchor proof digest"));
    const Sha256Digest proof_digest = cat.digests[sector.closure_proof_digest_id];
    const std::string trace_label = fmt::format("physical LC sector {} trace", i);
    const std::string singlet_label = fmt::format("physical LC sector {} singlets", i);
    const std::string word_label = fmt::format("physical LC sector {} word", i);
    // Filled by position as trace, singlets, word. The spans point into the input tables, so
    // passing this struct on copies no slots.
    const LcSectorSlots slots{CORVESTA_TRY(lookup_process_u32_sequence(in, sector.trace_sequence_id, trace_label)),
                              CORVESTA_TRY(lookup_process_u32_sequence(in, sector.singlet_sequence_id, singlet_label)),
                              CORVESTA_TRY(lookup_process_u32_sequence(in, sector.word_sequence_id, word_label))};
    CORVESTA_TRY(check_external_source_slots(slots.trace, legs, trace_label));
    CORVESTA_TRY(check_external_source_slots(slots.singlets, legs, singlet_label));
    CORVESTA_TRY(check_external_source_slots(slots.word, legs, word_label));
    CORVESTA_TRY(check_lc_sector_shape(i, sector, sector_kind, algorithm, slots));
    // The blocks are read whatever the algorithm, so the open-string rows are validated for v2 and
    // v4 as well, although v3 alone uses the result.
    const std::vector<std::vector<std::uint32_t>> blocks = CORVESTA_TRY(read_lc_open_string_blocks(in, i, sector));
    if (algorithm == kClosureAnchorV3)
        return check_v3_closure_anchor(in, i, sector, sector_kind, slots, blocks, proof_digest);
    if (algorithm == kClosureAnchorV4) return check_v4_closure_anchor(in, i, sector, sector_kind, slots);
    // Under v2 the closure slot was already compared with the end of the word by the shape check,
    // so nothing is left to do.
    return {};
}

// Validates how the open strings are divided among the sectors before looking at single sectors,
// and holds the set of public ids that they share.
Status read_physical_lc_sectors(const RecurrenceBuilderTables& in, const Catalogues& cat) {
    if (in.physical_lc_sectors.empty())
        return fail_invalid_argument("recurrence process input requires at least one physical LC sector");
    // Collects the open-string runs in sector order, so that they can be checked as one division
    // of the open-string table.
    std::vector<TableRange> runs;
    for (const auto& s : in.physical_lc_sectors) runs.push_back({s.open_string_start, s.open_string_count});
    CORVESTA_TRY(validate_packed_ranges("physical LC open strings", runs, in.lc_open_strings.size()));
    std::set<std::string_view> identifiers;
    for (std::size_t i = 0; i < in.physical_lc_sectors.size(); ++i) {
        // The index is compared with the 32-bit sector id in the open-string rows, so it has to be
        // representable there.
        if (!fits_u32(i)) return fail_invalid_argument("physical LC sector index exceeds u32");
        CORVESTA_TRY(read_physical_lc_sector(in, cat, i, identifiers));
    }
    return {};
}

// ---------------------------------------------------------------------------
// Public LC flows and topology replay

struct CrossingEntry {
    // The crossing data of one source template on a leg. Two legs may be exchanged if these
    // entries agree for the same templates.
    std::int32_t momentum_sign;
    // Comparing ids is enough to compare phases: the factor catalogue is strictly ordered, so
    // equal values cannot sit under two ids.
    std::uint32_t crossing_phase_factor_id;
    friend bool operator==(const CrossingEntry&, const CrossingEntry&) = default;
};

// Keyed by source template, so the order of the states within a leg does not affect a comparison.
// The run is not checked here; that was done by read_recurrence_process_external_legs, which must
// have passed first.
std::map<std::uint32_t, CrossingEntry> source_crossing_contract(const RecurrenceBuilderTables& in,
                                                                const BuilderExternalLegRow& leg) {
    std::map<std::uint32_t, CrossingEntry> contract;
    for (std::uint64_t s = leg.source_state_start; s < leg.source_state_start + leg.source_state_count; ++s) {
        const auto& state = in.source_states[s];
        // emplace keeps the first entry for a key. Nothing is lost by that, since templates are
        // already known to be distinct within a leg.
        contract.emplace(state.source_template_id, CrossingEntry{state.momentum_sign, state.crossing_phase_factor_id});
    }
    return contract;
}

// Accepts a permutation only if it exchanges legs that cross alike. The entries of `s` are used as
// row indices without a test, so callers first run check_source_slot_list on it. For {1, 0, 2},
// leg 0 is compared with leg 1, leg 1 with leg 0, and leg 2 with itself.
Status check_source_permutation_crossing(const RecurrenceBuilderTables& in, std::span<const std::uint32_t> s,
                                         std::string_view label) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const std::uint32_t j = s[i];
        const auto& a = in.external_legs[i];
        const auto& b = in.external_legs[j];
        if (a.is_initial != b.is_initial)
            return fail_invalid_argument(
                fmt::format("{} maps source slot {} across the initial/final crossing boundary", label, i));
        // Compares whole maps, so the legs must offer the same set of templates with the same sign
        // and phase. A template present on one leg alone makes them differ.
        if (source_crossing_contract(in, a) != source_crossing_contract(in, b))
            return fail_invalid_argument(fmt::format(
                "{} maps source slot {} onto slot {} with a different source crossing contract", label, i, j));
    }
    return {};
}

// Ties each public flow to the sector it is built from: the flow's word has to follow from the
// sector's word by the flow's permutation, with one exception for reflected traces.
Status read_public_lc_flows(const RecurrenceBuilderTables& in, const Catalogues& cat) {
    if (in.public_lc_flows.empty())
        return fail_invalid_argument("recurrence process input requires at least one public LC flow");
    const std::span<const std::string_view> strings(cat.strings);
    std::set<std::string_view> identifiers;
    for (std::size_t f = 0; f < in.public_lc_flows.size(); ++f) {
        const auto& flow = in.public_lc_flows[f];
        const std::string_view id =
            *CORVESTA_TRY(lookup_referenced_row(strings, flow.public_id_string_id, "public LC flow identifier"));
        if (!identifiers.insert(id).second)
            return fail_invalid_argument(fmt::format("public LC flow {} repeats identifier {}", f, id));
        // The sector table is indexed by this id on the next statement, so its range is tested
        // first.
        CORVESTA_TRY(check_reference_id(flow.construction_sector_id, in.physical_lc_sectors.size(),
                                        "public-flow construction sector"));
        const auto& sector = in.physical_lc_sectors[flow.construction_sector_id];
        const std::string permutation_label = fmt::format("public LC flow {} source permutation", f);
        const auto p =
            CORVESTA_TRY(lookup_process_u32_sequence(in, flow.source_slot_permutation_sequence_id, permutation_label));
        // Has to precede the crossing check, which indexes the legs with these entries.
        CORVESTA_TRY(check_source_slot_list(p, in.external_legs.size(), permutation_label));
        const std::string flow_label = fmt::format("public LC flow {}", f);
        CORVESTA_TRY(check_source_permutation_crossing(in, p, flow_label));
        const auto construction = CORVESTA_TRY(lookup_process_u32_sequence(
            in, sector.word_sequence_id, fmt::format("public LC flow {} construction word", f)));
        const auto word = CORVESTA_TRY(
            lookup_process_u32_sequence(in, flow.word_sequence_id, fmt::format("public LC flow {} word", f)));
        const LcSectorKind sector_kind = CORVESTA_TRY(decode_lc_sector_kind(sector.kind));
        // The reflection exception below is limited to flows that leave the source slots where
        // they are.
        bool identity = true;
        for (std::size_t s = 0; s < p.size(); ++s) identity = identity && p[s] == s;
        const std::size_t n = construction.size();
        // A trace read backwards from the same first slot is accepted as well. This is a different
        // word from three slots on; with two, {0, 1} reflected is {0, 1} again, and the ordinary
        // check below handles it.
        if (sector_kind == LcSectorKind::SingleTrace && n >= 3 && identity && word.size() == n &&
            word[0] == construction[0]) {
            bool reflected = true;
            // Compares position k with position n - k. For the construction word {0, 1, 2, 3} the
            // accepted reflection is {0, 3, 2, 1}: at k = 1, word[1] = 3 equals construction[3].
            for (std::size_t k = 1; k < n; ++k) reflected = reflected && word[k] == construction[n - k];
            // Skips the word-map check, because a reversed word is not the image of the
            // construction word under the identity permutation. A flow that is not reflected falls
            // through to that check.
            if (reflected) continue;
        }
        CORVESTA_TRY(check_replay_word_map(flow_label, construction, p, word));
    }
    return {};
}

// Checks the replay tables against the layout taken from the header. The permutation, crossing and
// word tests on the targets build on the leg and sector checks, which therefore have to run first.
Status read_topology_replay_rows(const RecurrenceBuilderTables& in, LcFlowLayout layout) {
    // This layout has no use for replay rows, so it must come without them and there is nothing
    // further to check.
    if (layout == LcFlowLayout::AllFlowUnion) {
        if (!in.replay_partitions.empty() || !in.replay_targets.empty())
            return fail_invalid_argument("non-replay recurrence input must not carry topology-replay rows");
        return {};
    }
    std::vector<TableRange> runs;
    for (const auto& p : in.replay_partitions) runs.push_back({p.target_start, p.target_count});
    CORVESTA_TRY(validate_packed_ranges("replay partition targets", runs, in.replay_targets.size()));
    const std::uint64_t sectors = in.physical_lc_sectors.size();
    const std::uint64_t legs = in.external_legs.size();
    // Lives across the partitions, so a sector can be the target of at most one of them, and once
    // at most.
    std::set<std::uint32_t> claimed;
    for (std::size_t p = 0; p < in.replay_partitions.size(); ++p) {
        const auto& partition = in.replay_partitions[p];
        CORVESTA_TRY(check_reference_id(partition.representative_sector_id, sectors, "replay representative sector"));
        CORVESTA_TRY(check_reference_id(partition.materialized_sector_id, sectors, "replay materialized sector"));
        // The targets' permutations start from the representative's word: a
        // partition that evaluates another sector would replay it under maps
        // meant for the representative and publish wrong flows.
        if (partition.materialized_sector_id != partition.representative_sector_id)
            return fail_invalid_argument(
                fmt::format("replay partition {} materializes sector {}, not its representative sector {}", p,
                            partition.materialized_sector_id, partition.representative_sector_id));
        if (partition.target_count == 0)
            return fail_invalid_argument(fmt::format("replay partition {} has no targets", p));
        const auto& representative = in.physical_lc_sectors[partition.representative_sector_id];
        // The word from which the targets of this partition are derived. It is looked up once,
        // before the loop over them.
        const auto r = CORVESTA_TRY(lookup_process_u32_sequence(
            in, representative.word_sequence_id, fmt::format("replay partition {} representative word", p)));
        const std::uint32_t anchor = representative.closure_source_slot;
        const CheckedRange run =
            CORVESTA_TRY(check_table_range(partition.target_start, partition.target_count, in.replay_targets.size(),
                                           [&] { return fmt::format("replay partition {} targets", p); }));
        // Set when the representative turns up among the targets, and tested after the loop, as it
        // may stand in any of the rows.
        bool has_representative = false;
        for (std::uint64_t t = run.start; t < run.end; ++t) {
            const auto& target = in.replay_targets[t];
            if (!fits_u32(p)) return fail_invalid_argument("replay partition index exceeds u32");
            // As with source states and open strings, the row's own parent id has to agree with
            // the run that contains it.
            if (target.partition_id != p)
                return fail_invalid_argument(fmt::format("replay target row {} belongs to partition {}, expected {}", t,
                                                         target.partition_id, p));
            CORVESTA_TRY(check_reference_id(target.sector_id, sectors, "replay target sector"));
            if (!claimed.insert(target.sector_id).second)
                return fail_invalid_argument(
                    fmt::format("physical LC sector {} belongs to multiple replay partitions", target.sector_id));
            if (target.fermion_sign != -1 && target.fermion_sign != 1)
                return fail_invalid_argument(fmt::format("replay target row {} fermion sign must be -1 or 1", t));
            if (target.sector_id == partition.representative_sector_id) has_representative = true;
            const std::string x_label = fmt::format("replay target row {} external permutation", t);
            const std::string s_label = fmt::format("replay target row {} source permutation", t);
            const auto x =
                CORVESTA_TRY(lookup_process_u32_sequence(in, target.external_permutation_sequence_id, x_label));
            const auto s =
                CORVESTA_TRY(lookup_process_u32_sequence(in, target.source_slot_permutation_sequence_id, s_label));
            // Both lists are validated before they are compared or used as indices into the legs.
            CORVESTA_TRY(check_source_slot_list(x, legs, x_label));
            CORVESTA_TRY(check_source_slot_list(s, legs, s_label));
            // The table stores the permutation twice, by external leg and by source slot. The two
            // must be equal here, so the steps below go on with `s` alone.
            if (!std::equal(x.begin(), x.end(), s.begin(), s.end()))
                return fail_invalid_argument(
                    fmt::format("replay target row {} external and source permutations differ", t));
            const std::string row_label = fmt::format("replay target row {}", t);
            CORVESTA_TRY(check_source_permutation_crossing(in, s, row_label));
            const auto& target_sector = in.physical_lc_sectors[target.sector_id];
            const auto word = CORVESTA_TRY(lookup_process_u32_sequence(
                in, target_sector.word_sequence_id, fmt::format("replay target row {} target word", t)));
            // Applies the source permutation to the representative's word and holds the result to
            // the word of the target sector.
            CORVESTA_TRY(check_replay_word_map(row_label, r, s, word));
            // Guards the index on the next line: the anchor comes from the representative sector
            // and not from the permutation.
            if (anchor >= s.size())
                return fail_invalid_argument("replay representative closure anchor is out of range");
            // The closure slot has to travel with the permutation. With anchor 2 and s = {0, 2,
            // 1}, s[2] is 1, so the target sector must close at slot 1.
            if (s[anchor] != target_sector.closure_source_slot)
                return fail_invalid_argument(
                    fmt::format("replay target row {} maps representative closure anchor {} to {}, expected {}", t,
                                anchor, s[anchor], target_sector.closure_source_slot));
        }
        // The representative has to be listed as a target of its own partition, or its own flow
        // would be left out of the replay.
        if (!has_representative)
            return fail_invalid_argument(
                fmt::format("replay partition {} does not contain its representative sector", p));
    }
    return {};
}

// The one header row: the ABI and schema it was written for, the process's
// name and strategy, and the row counts every later table is held to.
Status read_process_header(const RecurrenceBuilderTables& in, const Catalogues& cat,
                           RecurrenceProcessSummary& summary) {
    // Fills the layout, the mode flags and the process id of the summary. It needs the string and
    // mask catalogues but reads no process row beyond the table sizes.
    const std::span<const std::string_view> strings(cat.strings);
    if (in.header.size() != 1)
        return fail_invalid_argument(
            fmt::format("recurrence process header must contain one row, found {}", in.header.size()));
    const BuilderHeaderRow& header = in.header.front();
    // A version mismatch is reported as a compatibility error, while malformed content in this
    // function is reported as an invalid argument, so callers can tell the two apart.
    if (header.schema_version != 1)
        return fail_compatibility(
            fmt::format("unsupported recurrence process input schema {}; expected {}", header.schema_version, 1));
    CORVESTA_TRY(require_referenced_string(strings, header.abi_string_id, kBuilderInputAbi, "recurrence process ABI"));
    // Copied into an owned string, because the catalogue holds just a view into the input's bytes.
    summary.process_id = std::string(
        *CORVESTA_TRY(lookup_referenced_row(strings, header.process_id_string_id, "recurrence process ID")));
    // The stored number is converted through a checked decoder; a number without a matching layout
    // gives no value, where a plain cast would yield an invalid enum.
    const std::optional<LcFlowLayout> layout = dense_code<LcFlowLayout::ContractedColorUnion>(header.layout);
    if (!layout)
        return fail_invalid_argument(fmt::format("unknown recurrence strategy discriminant {}", header.layout));
    summary.layout = *layout;
    summary.selected_flow_mode =
        CORVESTA_TRY(check_zero_or_one_flag(header.selected_flow_mode, "header.selected_flow_mode"));
    summary.selected_source_mode =
        CORVESTA_TRY(check_zero_or_one_flag(header.selected_source_mode, "header.selected_source_mode"));
    CORVESTA_TRY(check_declared_count("external legs", header.external_leg_count, in.external_legs.size()));
    CORVESTA_TRY(
        check_declared_count("physical LC sectors", header.physical_sector_count, in.physical_lc_sectors.size()));
    CORVESTA_TRY(check_declared_count("public LC flows", header.public_flow_count, in.public_lc_flows.size()));
    CORVESTA_TRY(check_declared_count("replay partitions", header.replay_partition_count, in.replay_partitions.size()));
    CORVESTA_TRY(check_declared_count("coupling limits", header.coupling_limit_count, in.coupling_limits.size()));
    CORVESTA_TRY(check_declared_count("parameter projections", header.parameter_projection_count,
                                      in.parameter_projection.size()));
    // The mask id is held to the catalogue size; the contents of the mask are not looked at in
    // this step.
    CORVESTA_TRY(check_reference_id(header.process_support_mask_id, cat.bitset_ranges.size(), "process support mask"));
    // The flag must say exactly whether the table has rows. Flag 1 with an empty table fails, and
    // so does flag 0 with a selected flow.
    if (summary.selected_flow_mode != !in.selected_public_flow_coverage.empty())
        return fail_invalid_argument("selected-flow header mode disagrees with process coverage rows");
    if (summary.selected_source_mode != !in.selected_source_coverage.empty())
        return fail_invalid_argument("selected-source header mode disagrees with process coverage rows");
    return {};
}

// The header's semantic digests, keyed by role in strict canonical order;
// the four roles every process names are taken out, the rest kept as they stand.
Status read_header_digest_roles(const RecurrenceBuilderTables& in, const Catalogues& cat,
                                RecurrenceProcessSummary& summary) {
    const std::span<const std::string_view> strings(cat.strings);
    // Four roles are required by name below, so a shorter table cannot be complete and is refused
    // before it is read.
    if (in.header_digests.size() < 4)
        return fail_invalid_argument("recurrence process header has too few semantic digest roles");
    // Owned keys rather than views, because what remains of this map moves into the summary.
    std::map<std::string, Sha256Digest> roles;
    std::string_view previous_role;
    for (std::size_t i = 0; i < in.header_digests.size(); ++i) {
        const auto& row = in.header_digests[i];
        const std::string_view role = CORVESTA_TRY(
            next_strictly_ordered_name(strings, row.role_string_id, "process semantic digest role", i, previous_role,
                                       "process semantic digest roles are not in strict canonical order"));
        if (role.empty()) return fail_invalid_argument("process semantic digest role must not be empty");
        CORVESTA_TRY(check_reference_id(row.digest_id, cat.digests.size(), "process semantic digest"));
        // The roles rise strictly, so emplace does not meet a key that is already present and no
        // digest is dropped.
        roles.emplace(std::string(role), cat.digests[row.digest_id]);
    }
    // These four reads work on the same map, one after the other, and a missing role ends the
    // function before the remainder is handed over.
    summary.process_digest = CORVESTA_TRY(read_process_digest_roles(roles, ProcessDigestRole::Process));
    summary.model_catalog_digest = CORVESTA_TRY(read_process_digest_roles(roles, ProcessDigestRole::ModelCatalog));
    summary.prepared_catalog_digest =
        CORVESTA_TRY(read_process_digest_roles(roles, ProcessDigestRole::PreparedCatalog));
    summary.color_plan_digest = CORVESTA_TRY(read_process_digest_roles(roles, ProcessDigestRole::ColorPlan));
    // Has to stay the last step, because the map is moved from here. The fermion pairing reader is
    // later given these remaining roles.
    summary.extra_digest_roles = std::move(roles);
    return {};
}

// The semantic-template references in strict (kind text, template) order,
// each digest used once; the summary holds them ordered by kind.
Status read_semantic_template_references(const RecurrenceBuilderTables& in, const Catalogues& cat,
                                         RecurrenceProcessSummary& summary) {
    // Two orders are involved: the table must be sorted by the text of the kind, whereas the
    // summary is sorted by the enum value, which has_reference searches by.
    const std::span<const std::string_view> strings(cat.strings);
    std::set<Sha256Digest> used_digests;
    std::pair<std::string_view, std::uint32_t> previous_reference;
    for (std::size_t i = 0; i < in.semantic_template_references.size(); ++i) {
        const auto& row = in.semantic_template_references[i];
        const std::string_view kind_text =
            *CORVESTA_TRY(lookup_referenced_row(strings, row.kind_string_id, "process semantic-template kind"));
        const std::pair<std::string_view, std::uint32_t> key(kind_text, row.template_id);
        // Sorted by text, "closure" comes before "current-state", and the template ids rise within
        // a kind. Since the order is strict, a (kind, template) pair can occur once.
        if (i >= 1 && !(previous_reference < key))
            return fail_invalid_argument(
                fmt::format("process semantic-template references are not in strict canonical order at row {}", i));
        previous_reference = key;
        const auto kind = parse_process_template_kind(kind_text);
        if (!kind)
            return fail_invalid_argument(fmt::format("unsupported process semantic-template kind {}", kind_text));
        CORVESTA_TRY(check_reference_id(row.semantic_digest_id, cat.digests.size(), "semantic-template digest"));
        const Sha256Digest& digest = cat.digests[row.semantic_digest_id];
        // Two references with one digest would claim that different templates have the same
        // meaning, so reuse is refused even across kinds.
        if (!used_digests.insert(digest).second)
            return fail_invalid_argument(
                fmt::format("process semantic-template reference row {} reuses semantic digest {}", i, to_hex(digest)));
        ProcessTemplateReference ref{*kind, row.template_id, digest, std::nullopt};
        // The missing-id marker of the table becomes an empty optional, so users of the summary
        // need not know the marker.
        if (row.prepared_kernel_id != kMissingCatalogId) ref.prepared_kernel_id = row.prepared_kernel_id;
        summary.template_references.push_back(ref);
    }
    // The order of the kind texts need not be that of the enum, so a sort is needed. The
    // comparison has to match the one in has_reference.
    std::stable_sort(summary.template_references.begin(), summary.template_references.end(),
                     [](const ProcessTemplateReference& a, const ProcessTemplateReference& b) {
                         return std::pair(a.kind, a.template_id) < std::pair(b.kind, b.template_id);
                     });
    return {};
}

// Asks for exactly one row and holds its three ids to their catalogues. The factor value and the
// convention text are not interpreted here.
Status read_process_normalization(const RecurrenceBuilderTables& in, const Catalogues& cat) {
    if (in.normalization.size() != 1)
        return fail_invalid_argument(
            fmt::format("recurrence process normalization must contain one row, found {}", in.normalization.size()));
    const auto& normalization = in.normalization.front();
    CORVESTA_TRY(check_reference_id(normalization.factor_id, cat.factor_count, "process normalization factor"));
    CORVESTA_TRY(
        check_reference_id(normalization.convention_string_id, cat.strings.size(), "process normalization convention"));
    CORVESTA_TRY(check_reference_id(normalization.semantic_digest_id, cat.digests.size(),
                                    "process normalization semantic digest"));
    return {};
}

// The summary's counts, each table's length held to u32.
Status count_process_rows(const RecurrenceBuilderTables& in, RecurrenceProcessSummary& summary) {
    // Each length is narrowed through a check, so a table with more rows than 32 bits can count is
    // an error and not a wrapped number.
    summary.external_leg_count = CORVESTA_TRY(checked_u32_length(in.external_legs.size(), "process external legs"));
    summary.source_state_count = CORVESTA_TRY(checked_u32_length(in.source_states.size(), "process source states"));
    summary.physical_sector_count =
        CORVESTA_TRY(checked_u32_length(in.physical_lc_sectors.size(), "physical LC sectors"));
    summary.public_flow_count = CORVESTA_TRY(checked_u32_length(in.public_lc_flows.size(), "public LC flows"));
    summary.replay_partition_count = CORVESTA_TRY(checked_u32_length(in.replay_partitions.size(), "replay partitions"));
    summary.replay_target_count = CORVESTA_TRY(checked_u32_length(in.replay_targets.size(), "replay targets"));
    summary.template_reference_count =
        CORVESTA_TRY(checked_u32_length(in.semantic_template_references.size(), "semantic-template references"));
    return {};
}

}  // namespace

// These texts are the spelling used in the input tables and in error messages, and
// parse_process_template_kind matches against them. Changing one changes which inputs are
// accepted.
std::string_view process_template_kind_text(ProcessTemplateKind kind) noexcept {
    switch (kind) {
        case ProcessTemplateKind::Parameter: return "parameter";
        case ProcessTemplateKind::CurrentState: return "current-state";
        case ProcessTemplateKind::Source: return "source";
        case ProcessTemplateKind::QuantumFlow: return "quantum-flow";
        case ProcessTemplateKind::Transition: return "transition";
        case ProcessTemplateKind::Propagator: return "propagator";
        case ProcessTemplateKind::Closure: return "closure";
        case ProcessTemplateKind::ColorContraction: return "color-contraction";
        case ProcessTemplateKind::SymmetryProof: return "symmetry-proof";
    }
    // Reached for a value outside the named kinds. The switch has no default, so a compiler can
    // warn when a new kind is not handled.
    return "";
}

// Tries the kinds in turn and compares their texts, so the spellings live in one place. The match
// is exact, including case. The loop bound has to grow along with the enum, or a new kind would
// not be recognised.
std::optional<ProcessTemplateKind> parse_process_template_kind(std::string_view text) noexcept {
    for (std::uint8_t k = 0; k <= 8; ++k) {
        const auto kind = static_cast<ProcessTemplateKind>(k);
        if (process_template_kind_text(kind) == text) return kind;
    }
    return std::nullopt;
}

// Finds a sequence by id in two steps, first the range row and then the values. The label names
// the referring row in the error, so callers build one for each lookup.
Result<std::span<const std::uint32_t>> lookup_process_u32_sequence(const RecurrenceBuilderTables& in, std::uint32_t id,
                                                                   std::string_view label) {
    CORVESTA_TRY(check_reference_id(id, in.u32_sequence_ranges.size(), label));
    const TableRange range = in.u32_sequence_ranges[id];
    const CheckedRange r =
        CORVESTA_TRY(check_table_range(range.start, range.count, in.u32_sequence_values.size(), label));
    // A view into the input tables, valid as long as they are neither moved nor changed. A
    // sequence without values gives an empty span and not an error.
    return std::span<const std::uint32_t>(in.u32_sequence_values).subspan(r.start, r.end - r.start);
}

// Runs the readers in the order of their dependencies. Reordering them needs care, because several
// index tables with ids that an earlier reader has bounded.
Result<RecurrenceProcessSummary> read_recurrence_builder_input_v2(const RecurrenceBuilderTables& in) {
    // Comes before the tables are read, so an input of another format is refused as such and does
    // not show up as a confusing row error. The header row names the ABI once more and is checked
    // separately.
    if (in.abi != kBuilderInputAbi)
        return fail_compatibility(
            fmt::format("unsupported recurrence process input ABI {}; expected {}", in.abi, kBuilderInputAbi));
    // Lives for this call alone and holds views into `in`, so the summary must not keep its string
    // views.
    Catalogues cat;
    // Strings come first because the exact factors are spelled in them. The other catalogues do
    // not look at one another.
    CORVESTA_TRY(read_strings(in, cat));
    CORVESTA_TRY(read_sequences(in, cat));
    CORVESTA_TRY(read_masks(in, cat));
    CORVESTA_TRY(read_digests(in, cat));
    CORVESTA_TRY(read_factors(in, cat));

    RecurrenceProcessSummary summary;
    CORVESTA_TRY(read_process_header(in, cat, summary));
    CORVESTA_TRY(read_header_digest_roles(in, cat, summary));
    // Leaves the sorted reference list in the summary, which the leg and parameter readers search
    // further down.
    CORVESTA_TRY(read_semantic_template_references(in, cat, summary));

    // Id columns and catalogue references are settled before the tables are joined, since the
    // readers below use such ids as indices.
    CORVESTA_TRY(read_process_id_columns(in));
    CORVESTA_TRY(read_process_references(in, cat));
    // Legs come before sectors, flows and replay: the v4 anchor and the crossing checks read the
    // source states that are validated here.
    CORVESTA_TRY(read_recurrence_process_external_legs(in, cat, summary.template_references));
    CORVESTA_TRY(read_physical_lc_sectors(in, cat));
    CORVESTA_TRY(read_public_lc_flows(in, cat));
    // Takes the layout from the summary, so the header must have been read.
    CORVESTA_TRY(read_topology_replay_rows(in, summary.layout));
    CORVESTA_TRY(read_process_coverage(in, summary.selected_flow_mode, summary.selected_source_mode));
    CORVESTA_TRY(read_coupling_limits_and_parameters(in, cat, summary.template_references));
    CORVESTA_TRY(read_process_normalization(in, cat));

    // Uses the process id and the digest roles left after the four named ones were read, so it
    // cannot move above the header steps.
    summary.fermion_pairing =
        CORVESTA_TRY(detail::read_fermion_pairing_catalog(in, summary.process_id, summary.extra_digest_roles));
    CORVESTA_TRY(count_process_rows(in, summary));
    // Taken over from the input as it stands; this function does not compute it.
    summary.input_digest = in.input_digest;
    return summary;
}

// Takes the tables by value, so the finished process owns them. A caller that no longer needs its
// copy can move it in.
Result<RecurrenceProcess> build_recurrence_process(RecurrenceBuilderTables input) {
    RecurrenceProcessSummary summary = CORVESTA_TRY(read_recurrence_builder_input_v2(input));
    // The summary is complete before the tables are moved. Moving them earlier would leave the
    // reader with emptied tables.
    return RecurrenceProcess{std::move(input), std::move(summary)};
}

}  // namespace corvesta::recurrence
