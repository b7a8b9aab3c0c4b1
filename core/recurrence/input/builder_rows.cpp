/*
 * Turns tables of named, typed columns into owned vectors of row records. Each read resolves a
 * table by its declared name, builds a view of column spans over it, and then either assembles one
 * record per row or copies a flat column whole. Plain rows are filled generically from the column
 * description shared by view and record, while rows with a digest or start/count pairs have a
 * builder function each. The fermion-pairing tables are gathered first and their digest is
 * recomputed, then the builder tables follow. The first failure ends the whole read, so the order
 * of the calls decides which error is reported.
 */
#include "core/recurrence/input/builder_rows.hpp"

#include <array>
#include <concepts>
#include <cstring>
#include <type_traits>
#include <utility>
#include <fmt/format.h>

namespace corvesta::recurrence {
namespace {

// A typed column of a table, with enough elements for every row (a table
// assembled in code, not by the bridge, could hold a short column).
template <class T>
Result<std::span<const T>> column_of(const RecurrenceTable& table, std::string_view name) {
    // Any element type other than the three unsigned ones goes to the i32 column lookup, so a new
    // element type needs its own branch here.
    std::span<const T> values;
    if constexpr (std::is_same_v<T, std::uint8_t>) values = CORVESTA_TRY(table.u8_column(name));
    else if constexpr (std::is_same_v<T, std::uint32_t>) values = CORVESTA_TRY(table.u32_column(name));
    else if constexpr (std::is_same_v<T, std::uint64_t>) values = CORVESTA_TRY(table.u64_column(name));
    else values = CORVESTA_TRY(table.i32_column(name));
    // Only a column that is too short is refused: 3 rows with 2 values fail, 3 rows with 5 values
    // pass. The span is returned at its full length, so readers must stop at row_count and not at
    // the end of the span.
    if (table.row_count > values.size())
        return fail_invalid_argument(
            fmt::format("recurrence builder column {}.{} row count changed after extraction", table.name, name));
    return values;
}

// The lookup of a table's declared columns: a one-value column as above; a
// digest column whole, its rows checked as they are read (DigestColumn).
struct BuilderColumnLookup {
    // Held by reference, so the lookup must not outlive the table; view_of uses it only as a
    // temporary for one call.
    const RecurrenceTable& table;
    template <class E>
    Status operator()(std::string_view name, std::span<const E>& column, std::uint64_t per_row) const {
        // The length test in column_of compares rows with elements, which says too little about a
        // column with several bytes per row. Two digest rows need 64 bytes, yet 40 bytes would
        // pass as 40 >= 2. Such a column is therefore handed on untested, and DigestColumn::at
        // refuses row 1 when it is read.
        if constexpr (std::is_same_v<E, std::uint8_t>) {
            if (per_row != 1) {
                column = CORVESTA_TRY(table.u8_column(name));
                return {};
            }
        }
        column = CORVESTA_TRY(column_of<E>(table, name));
        return {};
    }
};

// The view T of `table`, every column looked up in the declared order.
template <class T>
Result<T> view_of(const RecurrenceTable& table) {
    return read_table_view<T>(table.row_count, BuilderColumnLookup{table});
}

// A digest column read whole; row i is the 32 bytes from 32 i.
struct DigestColumn {
    std::span<const std::uint8_t> bytes;
    // Both messages are views. The columns built below pass string literals, which live for the
    // whole program; a message composed at run time would have to outlive the column.
    std::string_view offset_message;
    std::string_view truncated_message;

    Result<Sha256Digest> at(std::uint64_t row) const {
        if (row >= (std::uint64_t{1} << 59)) return fail_invalid_argument(std::string(offset_message));
        // The test is made per row against the byte length, without the table's row count: row 2
        // needs 96 bytes, so a column of 95 still yields rows 0 and 1 and fails on row 2.
        if (bytes.size() < 32 * row + 32) return fail_invalid_argument(std::string(truncated_message));
        Sha256Digest d;
        // The bytes are copied out, so the digest stays valid after the table's storage is gone.
        std::memcpy(d.data(), bytes.data() + 32 * row, 32);
        return d;
    }
};

// Header, endpoint, class and rule digests all come through here, so they fail with the same
// wording, which does not tell which of those tables was at fault.
DigestColumn pairing_digests(std::span<const std::uint8_t> bytes) {
    return {bytes, "fermion-pairing digest offset exceeds usize", "fermion-pairing digest row is truncated"};
}

// The rows of a view whose record is one value per column (one description
// declares both): the k-th column of the view fills the k-th member of each
// row.
template <template <template <class> class> class Columns, class View>
    requires std::derived_from<View, Columns<ColumnSpan>>
void append_rows(const View& view, std::vector<Columns<RowValue>>& out) {
    using Row = Columns<RowValue>;
    // The columns have different element types, so their addresses are kept untyped and the type
    // is recovered from the row member at the same position. This holds only because view and row
    // are instances of one column description, visited in the same order with the same element
    // types. The addresses point into `view`, which must stay alive and unchanged until the loop
    // ends.
    std::array<const void*, table_column_count<Row>()> columns{};
    std::size_t k = 0;
    const auto take = [&](std::string_view, const auto& column, std::uint64_t = 1) {
        columns[k++] = &column;
        return true;
    };
    View::columns(take, view);
    out.reserve(out.size() + view.rows);
    for (std::size_t i = 0; i < view.rows; ++i) {
        Row row{};
        // The column index starts again for each row. With 3 columns, row 0 uses entries 0 to 2,
        // and without the reset row 1 would read entry 3, past the end of the array.
        k = 0;
        const auto put = [&]<class E>(std::string_view, E& value, std::uint64_t = 1) {
            // The cast is unchecked: E comes from the row member, and entry k must really be a
            // span of const E. The per-row count is ignored, so a member receives exactly element
            // i, which is why digest columns cannot take this path.
            value = (*static_cast<const std::span<const E>*>(columns[k++]))[i];
            return true;
        };
        Row::columns(put, row);
        out.push_back(row);
    }
}

// The readers below find a table by its declared name through `find`, the
// builder input's or the fermion-pairing catalogue's table lookup.

// The rows of the table T, when it has any: its columns are looked up only
// then, the first missing or short one reported.
template <class T, class Find, class Row>
Status read_rows(const Find& find, std::vector<Row>& out) {
    // The pointer is used without a null test, so a successful `find` has to yield a table. This
    // applies to the other readers below as well.
    const RecurrenceTable* t = CORVESTA_TRY(find(T::name));
    if (t->row_count == 0) return {};
    append_rows(CORVESTA_TRY(view_of<T>(*t)), out);
    return {};
}

// The same with each row built by `make_row(view, i)`, which may refuse the
// row (a digest cell).
template <class T, class Find, class Row, class MakeRow>
Status read_rows_with(const Find& find, std::vector<Row>& out, MakeRow make_row) {
    const RecurrenceTable* t = CORVESTA_TRY(find(T::name));
    if (t->row_count == 0) return {};
    const T view = CORVESTA_TRY(view_of<T>(*t));
    out.reserve(t->row_count);
    // A refused row ends the read with the earlier rows already in `out`. The callers here fill a
    // local result and return the error, so a partial vector never reaches their own caller.
    for (std::size_t i = 0; i < t->row_count; ++i) out.push_back(CORVESTA_TRY(make_row(view, i)));
    return {};
}

// The values of the one-column table T copied whole, looked up even
// without rows.
template <class T, class Find, class E = typename decltype(T::value)::value_type>
Result<std::vector<E>> copy_values(const Find& find) {
    const RecurrenceTable* t = CORVESTA_TRY(find(T::name));
    const T view = CORVESTA_TRY(view_of<T>(*t));
    // Exactly row_count elements are copied, so a longer column is cut: 5 values with a row count
    // of 3 give 3. For a one-value column, view_of has already ensured that this many exist.
    return std::vector<E>(view.value.begin(), view.value.begin() + static_cast<std::ptrdiff_t>(t->row_count));
}

// The start/count rows of the range table T, when it has any.
template <class T, class Find>
Result<std::vector<TableRange>> range_rows(const Find& find) {
    std::vector<TableRange> rows;
    const RecurrenceTable* t = CORVESTA_TRY(find(T::name));
    if (t->row_count == 0) return rows;
    const T view = CORVESTA_TRY(view_of<T>(*t));
    rows.reserve(t->row_count);
    // Start and count are only paired here; whether the range lies inside the flat table it
    // addresses is not tested at this point.
    for (std::size_t i = 0; i < t->row_count; ++i) rows.push_back({view.start[i], view.count[i]});
    return rows;
}

// Needs its own builder because each of its two digest cells spans 32 bytes and may be refused.
// The counts are carried over as declared, without comparing them with the sizes of the other
// tables.
Result<FermionPairingHeaderRow> pairing_header_row(const FermionHeaderTable& v, std::size_t i) {
    FermionPairingHeaderRow r{};
    r.schema_version = v.schema_version[i];
    r.abi_string_id = v.abi_string_id[i];
    r.process_key_string_id = v.process_key_string_id[i];
    r.proof_algorithm_string_id = v.proof_algorithm_string_id[i];
    r.source_count = v.source_count[i];
    r.endpoint_count = v.endpoint_count[i];
    r.pairing_class_count = v.pairing_class_count[i];
    r.rule_count = v.rule_count[i];
    r.endpoint_state_template_count = v.endpoint_state_template_count[i];
    r.endpoint_anti_state_template_count = v.endpoint_anti_state_template_count[i];
    r.endpoint_basis_count = v.endpoint_basis_count[i];
    r.endpoint_color_representation_count = v.endpoint_color_representation_count[i];
    r.class_fundamental_slot_count = v.class_fundamental_slot_count[i];
    r.class_antifundamental_slot_count = v.class_antifundamental_slot_count[i];
    r.class_reference_pairing_count = v.class_reference_pairing_count[i];
    r.rule_class_pairing_index_count = v.rule_class_pairing_index_count[i];
    r.rule_endpoint_pairing_count = v.rule_endpoint_pairing_count[i];
    r.rule_source_permutation_count = v.rule_source_permutation_count[i];
    r.rule_lineage_count = v.rule_lineage_count[i];
    r.exact_integer_count = v.exact_integer_count[i];
    r.exact_integer_limb_count = v.exact_integer_limb_count[i];
    r.string_count = v.string_count[i];
    r.string_byte_count = v.string_byte_count[i];
    r.no_fermion_line = v.no_fermion_line[i];
    r.topology_digest = CORVESTA_TRY(pairing_digests(v.topology_digest).at(i));
    r.semantic_digest = CORVESTA_TRY(pairing_digests(v.semantic_digest).at(i));
    return r;
}

Result<FermionEndpointRow> endpoint_row(const FermionEndpointsTable& v, std::size_t i) {
    const Sha256Digest contract = CORVESTA_TRY(pairing_digests(v.contract_digest).at(i));
    // The record is filled by position, so the order must follow the members of
    // FermionEndpointRow. Many neighbours share the type std::uint32_t, and swapping two of them
    // would still compile.
    return FermionEndpointRow{v.endpoint_id[i],
                              v.source_slot[i],
                              v.public_label[i],
                              v.species_class_id[i],
                              v.species_string_id[i],
                              v.particle_orientation[i],
                              v.color_orientation[i],
                              {v.state_template_start[i], v.state_template_count[i]},
                              {v.anti_state_template_start[i], v.anti_state_template_count[i]},
                              {v.basis_start[i], v.basis_count[i]},
                              {v.color_representation_start[i], v.color_representation_count[i]},
                              contract};
}

Result<FermionPairingClassRow> pairing_class_row(const FermionPairingClassesTable& v, std::size_t i) {
    const Sha256Digest proof = CORVESTA_TRY(pairing_digests(v.proof_digest).at(i));
    // pairing_count is a column of its own, separate from the count inside the reference_pairing
    // range; both are carried over without being compared.
    return FermionPairingClassRow{v.class_id[i],
                                  v.species_class_id[i],
                                  v.species_string_id[i],
                                  {v.fundamental_slot_start[i], v.fundamental_slot_count[i]},
                                  {v.antifundamental_slot_start[i], v.antifundamental_slot_count[i]},
                                  {v.reference_pairing_start[i], v.reference_pairing_count[i]},
                                  v.pairing_count[i],
                                  proof};
}

Result<FermionRuleRow> rule_row(const FermionRulesTable& v, std::size_t i) {
    const Sha256Digest proof = CORVESTA_TRY(pairing_digests(v.proof_digest).at(i));
    // Filled by position as well: the four integer ids must stay in the order real numerator, real
    // denominator, imaginary numerator, imaginary denominator. They are kept as ids and not
    // resolved against the exact-integer table here.
    return FermionRuleRow{v.rule_id[i],
                          {v.class_pairing_index_start[i], v.class_pairing_index_count[i]},
                          {v.endpoint_pairing_start[i], v.endpoint_pairing_count[i]},
                          {v.source_permutation_start[i], v.source_permutation_count[i]},
                          {v.lineage_start[i], v.lineage_count[i]},
                          v.fermion_parity[i],
                          v.real_numerator_integer_id[i],
                          v.real_denominator_integer_id[i],
                          v.imag_numerator_integer_id[i],
                          v.imag_denominator_integer_id[i],
                          v.multiplicity[i],
                          v.proof_algorithm_string_id[i],
                          proof};
}

// This builder cannot fail; it returns a Result to fit read_rows_with. It exists because two
// columns, limb_start and limb_count, become the single member `limb`, which the
// one-column-per-member path cannot do.
Result<FermionExactIntegerRow> exact_integer_row(const FermionExactIntegersTable& v, std::size_t i) {
    return FermionExactIntegerRow{v.integer_id[i], v.sign[i], {v.limb_start[i], v.limb_count[i]}};
}

// Passes its own messages, so a bad cell here can be told from one in the fermion-pairing tables.
// The column object is rebuilt for each row, which costs little as it holds only views.
Result<BuilderDigestRow> digest_catalog_row(const DigestCatalogTable& v, std::size_t i) {
    const DigestColumn digests{v.value, "process digest catalog offset exceeds usize",
                               "process digest catalog row is truncated"};
    return BuilderDigestRow{CORVESTA_TRY(digests.at(i)), v.id[i]};
}

}  // namespace

Result<LcSectorKind> decode_lc_sector_kind(std::uint8_t code) {
    // One upper bound is enough because the enumerators run from 0 without gaps and SingleTrace is
    // the largest: 2 is accepted, 3 refused. A kind added after SingleTrace must move this bound,
    // and a gap would let an unnamed value through the cast.
    if (code > std::to_underlying(LcSectorKind::SingleTrace))
        return fail_invalid_argument(fmt::format("unsupported recurrence LC sector kind {}", code));
    return static_cast<LcSectorKind>(code);
}

Result<Sha256Digest> parse_semantic_digest_hex(std::string_view text, std::string_view label) {
    const auto digest = parse_lower_hex_sha256(text);
    if (!digest) return fail_invalid_argument(fmt::format("{} must be a lowercase SHA-256 digest", label));
    // Well-formed text can still be refused here; that error comes from the called function, which
    // is not given the label.
    return require_nonzero_semantic_digest(*digest);
}

Result<std::optional<FermionPairingColumnarInput>> read_fermion_pairing_input(const RecurrenceBuilderInput& in) {
    const bool has_tables = !in.fermion_pairing_tables.empty();
    const bool has_digest = in.fermion_pairing_digest.has_value();
    // Tables and digest come together or not at all. Having neither is a valid input without a
    // catalogue and gives an empty optional, while having just one of them is an error.
    if (!has_tables && !has_digest) return std::optional<FermionPairingColumnarInput>{};
    if (!has_digest) return fail_invalid_argument("recurrence fermion-pairing tables have no declared digest");
    if (!has_tables) return fail_invalid_argument("recurrence fermion-pairing digest has no fixed-width tables");

    FermionPairingColumnarInput out;
    // Set from the constant and not read from the input, unlike the builder tables' abi, which is
    // copied from it.
    out.abi = std::string(kFermionPairingAbi);
    const auto pairing = [&in](std::string_view name) { return in.fermion_pairing_table(name); };
    // These six tables are read before the digests are compared, so a missing or short column in
    // them is reported ahead of a mismatch.
    CORVESTA_TRY(read_rows_with<FermionHeaderTable>(pairing, out.header, pairing_header_row));
    CORVESTA_TRY(read_rows_with<FermionEndpointsTable>(pairing, out.endpoints, endpoint_row));
    CORVESTA_TRY(read_rows_with<FermionPairingClassesTable>(pairing, out.pairing_classes, pairing_class_row));
    CORVESTA_TRY(read_rows_with<FermionRulesTable>(pairing, out.rules, rule_row));
    CORVESTA_TRY(read_rows<FermionRuleClassPairingIndicesTable>(pairing, out.rule_class_pairing_indices));
    CORVESTA_TRY(read_rows_with<FermionExactIntegersTable>(pairing, out.exact_integers, exact_integer_row));
    // Parsing comes before the recomputation, so a malformed declared text is reported as such and
    // not as a mismatch.
    out.declared_digest =
        CORVESTA_TRY(parse_semantic_digest_hex(*in.fermion_pairing_digest, "recurrence fermion-pairing digest"));
    // The declared digest is the catalogue's only identity the process input
    // does not derive itself: it must cover exactly these tables.
    const std::string found = CORVESTA_TRY(compute_fermion_pairing_digest(in.fermion_pairing_tables));
    // The comparison is between texts, not bytes. The parse above has admitted only the lowercase
    // form, so a difference in letter case cannot show up here as a mismatch.
    if (found != *in.fermion_pairing_digest)
        return fail_invalid_argument(fmt::format("recurrence fermion-pairing digest mismatch: declared {}, found {}",
                                                 *in.fermion_pairing_digest, found));

    // The flat tables are copied from their first element in unchanged order, so positions given
    // by start/count pairs keep their meaning in the copies.
    out.endpoint_state_template_ids = CORVESTA_TRY(copy_values<FermionEndpointStateTemplateIdsTable>(pairing));
    out.endpoint_anti_state_template_ids = CORVESTA_TRY(copy_values<FermionEndpointAntiStateTemplateIdsTable>(pairing));
    out.endpoint_basis_ids = CORVESTA_TRY(copy_values<FermionEndpointBasisIdsTable>(pairing));
    out.endpoint_color_representations = CORVESTA_TRY(copy_values<FermionEndpointColorRepresentationsTable>(pairing));
    out.class_fundamental_slots = CORVESTA_TRY(copy_values<FermionClassFundamentalSlotsTable>(pairing));
    out.class_antifundamental_slots = CORVESTA_TRY(copy_values<FermionClassAntifundamentalSlotsTable>(pairing));
    // The two slot-pair tables have several columns per row, so they are read as records. Unlike
    // the flat copies around them, they may be empty without their columns being looked up.
    CORVESTA_TRY(read_rows<FermionClassReferencePairingsTable>(pairing, out.class_reference_pairings));
    CORVESTA_TRY(read_rows<FermionRuleEndpointPairingsTable>(pairing, out.rule_endpoint_pairings));
    out.rule_source_slot_permutations = CORVESTA_TRY(copy_values<FermionRuleSourceSlotPermutationsTable>(pairing));
    out.rule_lineages = CORVESTA_TRY(copy_values<FermionRuleLineagesTable>(pairing));
    out.exact_integer_limbs = CORVESTA_TRY(copy_values<FermionExactIntegerLimbsTable>(pairing));
    out.string_ranges = CORVESTA_TRY(range_rows<FermionStringRangesTable>(pairing));
    out.string_bytes = CORVESTA_TRY(copy_values<StringBytesTable>(pairing));
    // Moved into the optional, so the gathered vectors change owner without being copied.
    return std::optional<FermionPairingColumnarInput>(std::move(out));
}

Result<RecurrenceBuilderTables> read_builder_tables(const RecurrenceBuilderInput& in) {
    RecurrenceBuilderTables out;
    // Read before any builder table, so a fault in the fermion-pairing catalogue is reported
    // first.
    out.fermion_pairing = CORVESTA_TRY(read_fermion_pairing_input(in));
    // Resolves names among the builder tables only; the pairing tables have a separate lookup, and
    // the two must not be exchanged.
    const auto builder = [&in](std::string_view name) { return in.table(name); };
    CORVESTA_TRY(read_rows<BuilderBitsetRangesTable>(builder, out.bitset_ranges));
    CORVESTA_TRY(read_rows<BuilderCouplingLimitsTable>(builder, out.coupling_limits));
    // The one table of this group with a digest cell, hence the row builder; the other record
    // tables hold one value per column.
    CORVESTA_TRY(read_rows_with<DigestCatalogTable>(builder, out.digest_catalog, digest_catalog_row));
    CORVESTA_TRY(read_rows<ExactFactorsTable>(builder, out.exact_factors));
    CORVESTA_TRY(read_rows<BuilderExternalLegsTable>(builder, out.external_legs));
    CORVESTA_TRY(read_rows<BuilderHeaderTable>(builder, out.header));
    CORVESTA_TRY(read_rows<BuilderHeaderDigestsTable>(builder, out.header_digests));
    CORVESTA_TRY(read_rows<BuilderLcOpenStringsTable>(builder, out.lc_open_strings));
    CORVESTA_TRY(read_rows<BuilderNormalizationTable>(builder, out.normalization));
    CORVESTA_TRY(read_rows<BuilderParameterProjectionTable>(builder, out.parameter_projection));
    CORVESTA_TRY(read_rows<BuilderPhysicalLcSectorsTable>(builder, out.physical_lc_sectors));
    CORVESTA_TRY(read_rows<BuilderPublicLcFlowsTable>(builder, out.public_lc_flows));
    CORVESTA_TRY(read_rows<BuilderReplayPartitionsTable>(builder, out.replay_partitions));
    CORVESTA_TRY(read_rows<BuilderReplayTargetsTable>(builder, out.replay_targets));
    // copy_values looks up the column even when there are no rows. The guard lets an empty table
    // pass without it, as read_rows does for the record tables, and leaves the vector empty.
    if (CORVESTA_TRY(builder(BuilderSelectedPublicFlowCoverageTable::name))->row_count > 0)
        out.selected_public_flow_coverage = CORVESTA_TRY(copy_values<BuilderSelectedPublicFlowCoverageTable>(builder));
    CORVESTA_TRY(read_rows<BuilderSelectedSourceCoverageTable>(builder, out.selected_source_coverage));
    CORVESTA_TRY(read_rows<BuilderSemanticTemplateReferencesTable>(builder, out.semantic_template_references));
    CORVESTA_TRY(read_rows<BuilderSourceStatesTable>(builder, out.source_states));
    out.abi = in.abi;
    // The digest is only parsed and handed on here; this function does not compare it with the
    // tables it reads.
    out.input_digest = CORVESTA_TRY(parse_semantic_digest_hex(in.digest, "recurrence process input digest"));
    // No guard here: the flat word, byte and sequence-value tables must provide their column even
    // when empty, whereas the two range tables among them skip the lookup when they have no rows.
    out.bitset_words = CORVESTA_TRY(copy_values<BuilderBitsetWordsTable>(builder));
    out.string_ranges = CORVESTA_TRY(range_rows<BuilderStringRangesTable>(builder));
    out.string_bytes = CORVESTA_TRY(copy_values<BuilderStringBytesTable>(builder));
    out.u32_sequence_ranges = CORVESTA_TRY(range_rows<BuilderU32SequenceRangesTable>(builder));
    out.u32_sequence_values = CORVESTA_TRY(copy_values<U32SequenceValuesTable>(builder));
    return out;
}

}  // namespace corvesta::recurrence
