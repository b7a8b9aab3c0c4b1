#include "core/recurrence/input/builder_rows.hpp"

#include <cstring>
#include <utility>
#include <fmt/format.h>

namespace corvesta::recurrence {
namespace {

// A typed column of a table, with enough elements for every row (a table
// assembled in code, not by the bridge, could hold a short column).
template <class T>
Result<std::span<const T>> column_of(const RecurrenceTable& table, std::string_view name, std::uint64_t per_row = 1) {
    std::span<const T> values;
    if constexpr (std::is_same_v<T, std::uint8_t>) values = CORVESTA_TRY(table.u8_column(name));
    else if constexpr (std::is_same_v<T, std::uint32_t>) values = CORVESTA_TRY(table.u32_column(name));
    else if constexpr (std::is_same_v<T, std::uint64_t>) values = CORVESTA_TRY(table.u64_column(name));
    else values = CORVESTA_TRY(table.i32_column(name));
    if (table.row_count > values.size() / per_row)
        return fail_invalid_argument(
            fmt::format("recurrence builder column {}.{} row count changed after extraction", table.name, name));
    return values;
}

// A digest column read whole; row i is the 32 bytes from 32 i.
struct DigestColumn {
    std::span<const std::uint8_t> bytes;
    std::string_view offset_message;
    std::string_view truncated_message;

    Result<Sha256Digest> at(std::uint64_t row) const {
        if (row >= (std::uint64_t{1} << 59)) return fail_invalid_argument(std::string(offset_message));
        if (bytes.size() < 32 * row + 32) return fail_invalid_argument(std::string(truncated_message));
        Sha256Digest d;
        std::memcpy(d.data(), bytes.data() + 32 * row, 32);
        return d;
    }
};

struct RangeColumns {
    std::span<const std::uint64_t> start, count;
    TableRange at(std::size_t i) const { return {start[i], count[i]}; }
};

Result<RangeColumns> range_of(const RecurrenceTable& table, std::string_view prefix) {
    RangeColumns r;
    r.start = CORVESTA_TRY(column_of<std::uint64_t>(table, fmt::format("{}_start", prefix)));
    r.count = CORVESTA_TRY(column_of<std::uint64_t>(table, fmt::format("{}_count", prefix)));
    return r;
}

Result<DigestColumn> fermion_digest_of(const RecurrenceTable& table, std::string_view name) {
    return DigestColumn{CORVESTA_TRY(table.u8_column(name)), "fermion-pairing digest offset exceeds usize",
                        "fermion-pairing digest row is truncated"};
}

// The columns of a row table, each looked up once and then read at a row:
// a typed column, a range over its `_start`/`_count` pair, or a fermion
// digest of 32 bytes a row (the one reading that can fail at a row).
template <class T>
struct RowColumn {
    std::string_view name;
    Result<std::span<const T>> lookup(const RecurrenceTable& table) const { return column_of<T>(table, name); }
};
template <class T>
constexpr RowColumn<T> column(std::string_view name) {
    return {name};
}
struct RowRange {
    std::string_view prefix;
    Result<RangeColumns> lookup(const RecurrenceTable& table) const { return range_of(table, prefix); }
};
struct RowFermionDigest {
    std::string_view name;
    Result<DigestColumn> lookup(const RecurrenceTable& table) const { return fermion_digest_of(table, name); }
};

template <class T>
T cell(std::span<const T> values, std::size_t i) {
    return values[i];
}
inline TableRange cell(const RangeColumns& range, std::size_t i) { return range.at(i); }
inline Sha256Digest cell(const DigestColumn& digests, std::size_t i) { return *digests.at(i); }
template <class V>
Status check_cell(const V&, std::size_t) {
    return {};
}
inline Status check_cell(const DigestColumn& digests, std::size_t i) {
    CORVESTA_TRY(digests.at(i));
    return {};
}

template <class C, class V>
Status look_up_column(const RecurrenceTable& table, const C& column, V& out) {
    out = CORVESTA_TRY(column.lookup(table));
    return {};
}

// The rows of `table`, each built from the columns in the row's member
// order.  The columns are looked up in that order, the first missing or
// short one reported, and only when the table has rows; a row's digest is
// checked before the row is kept.
template <class Row, class... C>
Status read_rows(Result<const RecurrenceTable*> table, std::vector<Row>& out, C... columns) {
    const RecurrenceTable* t = CORVESTA_TRY(std::move(table));
    if (t->row_count == 0) return {};
    const std::tuple<C...> described{columns...};
    std::tuple<std::remove_cvref_t<decltype(*columns.lookup(*t))>...> values;
    Status status;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((status = look_up_column(*t, std::get<I>(described), std::get<I>(values)), status.has_value()) && ...);
        for (std::size_t i = 0; status && i < t->row_count; ++i) {
            (void)((status = check_cell(std::get<I>(values), i), status.has_value()) && ...);
            if (status) out.push_back({cell(std::get<I>(values), i)...});
        }
    }(std::index_sequence_for<C...>{});
    return status;
}

#define COL(T, name) auto name = CORVESTA_TRY(column_of<T>(*t, #name))

Result<std::vector<TableRange>> collect_range_rows(const RecurrenceTable& table) {
    std::vector<TableRange> rows;
    if (table.row_count == 0) return rows;
    const auto start = CORVESTA_TRY(column_of<std::uint64_t>(table, "start"));
    const auto count = CORVESTA_TRY(column_of<std::uint64_t>(table, "count"));
    rows.reserve(table.row_count);
    for (std::size_t i = 0; i < table.row_count; ++i) rows.push_back({start[i], count[i]});
    return rows;
}

template <class T>
Result<std::vector<T>> copy_column(const RecurrenceTable& table, std::string_view name) {
    const auto values = CORVESTA_TRY(column_of<T>(table, name));
    return std::vector<T>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(table.row_count));
}

Result<std::vector<FermionSlotPair>> slot_pairs(const RecurrenceTable* t) {
    std::vector<FermionSlotPair> rows;
    if (t->row_count == 0) return rows;
    COL(std::uint32_t, fundamental_source_slot);
    COL(std::uint32_t, antifundamental_source_slot);
    for (std::size_t i = 0; i < t->row_count; ++i)
        rows.push_back({fundamental_source_slot[i], antifundamental_source_slot[i]});
    return rows;
}

}  // namespace

Result<LcSectorKind> decode_lc_sector_kind(std::uint8_t code) {
    if (code > std::to_underlying(LcSectorKind::SingleTrace))
        return fail_invalid_argument(fmt::format("unsupported recurrence LC sector kind {}", code));
    return static_cast<LcSectorKind>(code);
}

Result<Sha256Digest> parse_semantic_digest_hex(std::string_view text, std::string_view label) {
    const auto digest = parse_lower_hex_sha256(text);
    if (!digest) return fail_invalid_argument(fmt::format("{} must be a lowercase SHA-256 digest", label));
    return require_nonzero_semantic_digest(*digest);
}

Result<std::optional<FermionPairingColumnarInput>> read_fermion_pairing_input(const RecurrenceBuilderInput& in) {
    const bool has_tables = !in.fermion_pairing_tables.empty();
    const bool has_digest = in.fermion_pairing_digest.has_value();
    if (!has_tables && !has_digest) return std::optional<FermionPairingColumnarInput>{};
    if (!has_digest) return fail_invalid_argument("recurrence fermion-pairing tables have no declared digest");
    if (!has_tables) return fail_invalid_argument("recurrence fermion-pairing digest has no fixed-width tables");

    FermionPairingColumnarInput out;
    out.abi = std::string(kFermionPairingAbi);
    {
        const RecurrenceTable* t = CORVESTA_TRY(in.fermion_pairing_table("header"));
        if (t->row_count > 0) {
            COL(std::uint32_t, schema_version);
            COL(std::uint32_t, abi_string_id);
            COL(std::uint32_t, process_key_string_id);
            COL(std::uint32_t, proof_algorithm_string_id);
            COL(std::uint32_t, source_count);
            COL(std::uint32_t, endpoint_count);
            COL(std::uint32_t, pairing_class_count);
            COL(std::uint32_t, rule_count);
            COL(std::uint64_t, endpoint_state_template_count);
            COL(std::uint64_t, endpoint_anti_state_template_count);
            COL(std::uint64_t, endpoint_basis_count);
            COL(std::uint64_t, endpoint_color_representation_count);
            COL(std::uint64_t, class_fundamental_slot_count);
            COL(std::uint64_t, class_antifundamental_slot_count);
            COL(std::uint64_t, class_reference_pairing_count);
            COL(std::uint64_t, rule_class_pairing_index_count);
            COL(std::uint64_t, rule_endpoint_pairing_count);
            COL(std::uint64_t, rule_source_permutation_count);
            COL(std::uint64_t, rule_lineage_count);
            COL(std::uint32_t, exact_integer_count);
            COL(std::uint64_t, exact_integer_limb_count);
            COL(std::uint32_t, string_count);
            COL(std::uint64_t, string_byte_count);
            COL(std::uint32_t, no_fermion_line);
            const DigestColumn topology = CORVESTA_TRY(fermion_digest_of(*t, "topology_digest"));
            const DigestColumn semantic = CORVESTA_TRY(fermion_digest_of(*t, "semantic_digest"));
            for (std::size_t i = 0; i < t->row_count; ++i) {
                FermionPairingHeaderRow r{};
                r.schema_version = schema_version[i];
                r.abi_string_id = abi_string_id[i];
                r.process_key_string_id = process_key_string_id[i];
                r.proof_algorithm_string_id = proof_algorithm_string_id[i];
                r.source_count = source_count[i];
                r.endpoint_count = endpoint_count[i];
                r.pairing_class_count = pairing_class_count[i];
                r.rule_count = rule_count[i];
                r.endpoint_state_template_count = endpoint_state_template_count[i];
                r.endpoint_anti_state_template_count = endpoint_anti_state_template_count[i];
                r.endpoint_basis_count = endpoint_basis_count[i];
                r.endpoint_color_representation_count = endpoint_color_representation_count[i];
                r.class_fundamental_slot_count = class_fundamental_slot_count[i];
                r.class_antifundamental_slot_count = class_antifundamental_slot_count[i];
                r.class_reference_pairing_count = class_reference_pairing_count[i];
                r.rule_class_pairing_index_count = rule_class_pairing_index_count[i];
                r.rule_endpoint_pairing_count = rule_endpoint_pairing_count[i];
                r.rule_source_permutation_count = rule_source_permutation_count[i];
                r.rule_lineage_count = rule_lineage_count[i];
                r.exact_integer_count = exact_integer_count[i];
                r.exact_integer_limb_count = exact_integer_limb_count[i];
                r.string_count = string_count[i];
                r.string_byte_count = string_byte_count[i];
                r.no_fermion_line = no_fermion_line[i];
                r.topology_digest = CORVESTA_TRY(topology.at(i));
                r.semantic_digest = CORVESTA_TRY(semantic.at(i));
                out.header.push_back(r);
            }
        }
    }
    CORVESTA_TRY(read_rows(in.fermion_pairing_table("endpoints"), out.endpoints, column<std::uint32_t>("endpoint_id"),
                           column<std::uint32_t>("source_slot"), column<std::uint32_t>("public_label"),
                           column<std::uint32_t>("species_class_id"), column<std::uint32_t>("species_string_id"),
                           column<std::uint8_t>("particle_orientation"), column<std::uint8_t>("color_orientation"),
                           RowRange{"state_template"}, RowRange{"anti_state_template"}, RowRange{"basis"},
                           RowRange{"color_representation"}, RowFermionDigest{"contract_digest"}));
    CORVESTA_TRY(read_rows(in.fermion_pairing_table("pairing_classes"), out.pairing_classes,
                           column<std::uint32_t>("class_id"), column<std::uint32_t>("species_class_id"),
                           column<std::uint32_t>("species_string_id"), RowRange{"fundamental_slot"},
                           RowRange{"antifundamental_slot"}, RowRange{"reference_pairing"},
                           column<std::uint64_t>("pairing_count"), RowFermionDigest{"proof_digest"}));
    CORVESTA_TRY(read_rows(
        in.fermion_pairing_table("rules"), out.rules, column<std::uint32_t>("rule_id"), RowRange{"class_pairing_index"},
        RowRange{"endpoint_pairing"}, RowRange{"source_permutation"}, RowRange{"lineage"},
        column<std::int32_t>("fermion_parity"), column<std::uint32_t>("real_numerator_integer_id"),
        column<std::uint32_t>("real_denominator_integer_id"), column<std::uint32_t>("imag_numerator_integer_id"),
        column<std::uint32_t>("imag_denominator_integer_id"), column<std::uint64_t>("multiplicity"),
        column<std::uint32_t>("proof_algorithm_string_id"), RowFermionDigest{"proof_digest"}));
    CORVESTA_TRY(read_rows(in.fermion_pairing_table("rule_class_pairing_indices"), out.rule_class_pairing_indices,
                           column<std::uint32_t>("class_id"), column<std::uint64_t>("pairing_index")));
    CORVESTA_TRY(read_rows(in.fermion_pairing_table("exact_integers"), out.exact_integers,
                           column<std::uint32_t>("integer_id"), column<std::int32_t>("sign"), RowRange{"limb"}));
    out.declared_digest =
        CORVESTA_TRY(parse_semantic_digest_hex(*in.fermion_pairing_digest, "recurrence fermion-pairing digest"));
    // The declared digest is the catalogue's only identity the process input
    // does not derive itself: it must cover exactly these tables.
    const std::string found = CORVESTA_TRY(compute_fermion_pairing_digest(in.fermion_pairing_tables));
    if (found != *in.fermion_pairing_digest)
        return fail_invalid_argument(fmt::format("recurrence fermion-pairing digest mismatch: declared {}, found {}",
                                                 *in.fermion_pairing_digest, found));

    const auto single = [&]<class T>(std::vector<T>& target, std::string_view table,
                                     std::string_view column) -> Status {
        const RecurrenceTable* t = CORVESTA_TRY(in.fermion_pairing_table(table));
        target = CORVESTA_TRY(copy_column<T>(*t, column));
        return {};
    };
    CORVESTA_TRY(single(out.endpoint_state_template_ids, "endpoint_state_template_ids", "string_id"));
    CORVESTA_TRY(single(out.endpoint_anti_state_template_ids, "endpoint_anti_state_template_ids", "string_id"));
    CORVESTA_TRY(single(out.endpoint_basis_ids, "endpoint_basis_ids", "string_id"));
    CORVESTA_TRY(single(out.endpoint_color_representations, "endpoint_color_representations", "value"));
    CORVESTA_TRY(single(out.class_fundamental_slots, "class_fundamental_slots", "source_slot"));
    CORVESTA_TRY(single(out.class_antifundamental_slots, "class_antifundamental_slots", "source_slot"));
    out.class_reference_pairings =
        CORVESTA_TRY(slot_pairs(CORVESTA_TRY(in.fermion_pairing_table("class_reference_pairings"))));
    out.rule_endpoint_pairings =
        CORVESTA_TRY(slot_pairs(CORVESTA_TRY(in.fermion_pairing_table("rule_endpoint_pairings"))));
    CORVESTA_TRY(single(out.rule_source_slot_permutations, "rule_source_slot_permutations", "source_slot"));
    CORVESTA_TRY(single(out.rule_lineages, "rule_lineages", "line_id"));
    CORVESTA_TRY(single(out.exact_integer_limbs, "exact_integer_limbs", "value"));
    out.string_ranges = CORVESTA_TRY(collect_range_rows(*CORVESTA_TRY(in.fermion_pairing_table("string_ranges"))));
    CORVESTA_TRY(single(out.string_bytes, "string_bytes", "value"));
    return std::optional<FermionPairingColumnarInput>(std::move(out));
}

Result<RecurrenceBuilderTables> read_builder_tables(const RecurrenceBuilderInput& in) {
    RecurrenceBuilderTables out;
    out.fermion_pairing = CORVESTA_TRY(read_fermion_pairing_input(in));
    CORVESTA_TRY(read_rows(in.table("bitset_ranges"), out.bitset_ranges, column<std::uint32_t>("id"),
                           column<std::uint64_t>("start"), column<std::uint64_t>("count"),
                           column<std::uint64_t>("bit_count")));
    CORVESTA_TRY(read_rows(in.table("coupling_limits"), out.coupling_limits, column<std::uint32_t>("name_string_id"),
                           column<std::uint32_t>("minimum"), column<std::uint32_t>("maximum")));
    {
        const RecurrenceTable* t = CORVESTA_TRY(in.table("digest_catalog"));
        const DigestColumn value{CORVESTA_TRY(t->u8_column("value")), "process digest catalog offset exceeds usize",
                                 "process digest catalog row is truncated"};
        if (t->row_count > 0) {
            for (std::size_t i = 0; i < t->row_count; ++i) {
                const Sha256Digest d = CORVESTA_TRY(value.at(i));
                const auto id = CORVESTA_TRY(column_of<std::uint32_t>(*t, "id"));
                out.digest_catalog.push_back({d, id[i]});
            }
        }
    }
    CORVESTA_TRY(read_rows(
        in.table("exact_factors"), out.exact_factors, column<std::uint32_t>("id"),
        column<std::uint32_t>("real_numerator_string_id"), column<std::uint32_t>("real_denominator_string_id"),
        column<std::uint32_t>("imag_numerator_string_id"), column<std::uint32_t>("imag_denominator_string_id")));
    CORVESTA_TRY(read_rows(in.table("external_legs"), out.external_legs, column<std::uint32_t>("source_slot"),
                           column<std::uint32_t>("public_label"), column<std::int32_t>("physical_pdg"),
                           column<std::int32_t>("outgoing_pdg"), column<std::uint8_t>("is_initial"),
                           column<std::uint8_t>("is_fermionic"), column<std::uint64_t>("source_state_start"),
                           column<std::uint64_t>("source_state_count"), column<std::uint32_t>("momentum_mask_id"),
                           column<std::uint32_t>("support_mask_id")));
    CORVESTA_TRY(read_rows(
        in.table("header"), out.header, column<std::uint32_t>("schema_version"), column<std::uint32_t>("abi_string_id"),
        column<std::uint32_t>("process_id_string_id"), column<std::uint8_t>("layout"),
        column<std::uint8_t>("selected_flow_mode"), column<std::uint8_t>("selected_source_mode"),
        column<std::uint32_t>("external_leg_count"), column<std::uint32_t>("physical_sector_count"),
        column<std::uint32_t>("public_flow_count"), column<std::uint32_t>("replay_partition_count"),
        column<std::uint32_t>("coupling_limit_count"), column<std::uint32_t>("parameter_projection_count"),
        column<std::uint32_t>("process_support_mask_id")));
    CORVESTA_TRY(read_rows(in.table("header_digests"), out.header_digests, column<std::uint32_t>("role_string_id"),
                           column<std::uint32_t>("digest_id")));
    CORVESTA_TRY(read_rows(in.table("lc_open_strings"), out.lc_open_strings, column<std::uint32_t>("sector_id"),
                           column<std::uint32_t>("ordinal"), column<std::uint32_t>("fundamental_source_slot"),
                           column<std::uint32_t>("antifundamental_source_slot"),
                           column<std::uint32_t>("adjoint_sequence_id"), column<std::uint32_t>("singlet_sequence_id")));
    CORVESTA_TRY(read_rows(in.table("normalization"), out.normalization, column<std::uint32_t>("factor_id"),
                           column<std::uint32_t>("convention_string_id"), column<std::uint32_t>("semantic_digest_id")));
    CORVESTA_TRY(read_rows(in.table("parameter_projection"), out.parameter_projection,
                           column<std::uint32_t>("runtime_slot"), column<std::uint32_t>("runtime_name_string_id"),
                           column<std::uint32_t>("parameter_template_id"),
                           column<std::uint32_t>("prepared_parameter_id"), column<std::uint32_t>("component")));
    CORVESTA_TRY(read_rows(in.table("physical_lc_sectors"), out.physical_lc_sectors, column<std::uint32_t>("sector_id"),
                           column<std::uint32_t>("public_id_string_id"), column<std::uint8_t>("kind"),
                           column<std::uint32_t>("closure_source_slot"),
                           column<std::uint32_t>("closure_proof_algorithm_string_id"),
                           column<std::uint32_t>("closure_proof_digest_id"), column<std::uint64_t>("open_string_start"),
                           column<std::uint64_t>("open_string_count"), column<std::uint32_t>("trace_sequence_id"),
                           column<std::uint32_t>("singlet_sequence_id"), column<std::uint32_t>("word_sequence_id"),
                           column<std::uint32_t>("support_mask_id")));
    CORVESTA_TRY(read_rows(in.table("public_lc_flows"), out.public_lc_flows, column<std::uint32_t>("flow_id"),
                           column<std::uint32_t>("public_id_string_id"),
                           column<std::uint32_t>("construction_sector_id"), column<std::uint32_t>("word_sequence_id"),
                           column<std::uint32_t>("source_slot_permutation_sequence_id"),
                           column<std::uint32_t>("reduction_weight_factor_id")));
    CORVESTA_TRY(read_rows(in.table("replay_partitions"), out.replay_partitions, column<std::uint32_t>("partition_id"),
                           column<std::uint32_t>("representative_sector_id"),
                           column<std::uint32_t>("materialized_sector_id"), column<std::uint64_t>("target_start"),
                           column<std::uint64_t>("target_count"), column<std::uint32_t>("proof_algorithm_string_id"),
                           column<std::uint32_t>("proof_digest_id")));
    CORVESTA_TRY(read_rows(in.table("replay_targets"), out.replay_targets, column<std::uint32_t>("partition_id"),
                           column<std::uint32_t>("sector_id"),
                           column<std::uint32_t>("external_permutation_sequence_id"),
                           column<std::uint32_t>("source_slot_permutation_sequence_id"),
                           column<std::uint32_t>("amplitude_phase_factor_id"), column<std::int32_t>("fermion_sign")));
    {
        const RecurrenceTable* t = CORVESTA_TRY(in.table("selected_public_flow_coverage"));
        if (t->row_count > 0)
            out.selected_public_flow_coverage = CORVESTA_TRY(copy_column<std::uint32_t>(*t, "flow_id"));
    }
    CORVESTA_TRY(read_rows(in.table("selected_source_coverage"), out.selected_source_coverage,
                           column<std::uint32_t>("source_slot"), column<std::uint32_t>("source_state_index")));
    CORVESTA_TRY(read_rows(in.table("semantic_template_references"), out.semantic_template_references,
                           column<std::uint32_t>("kind_string_id"), column<std::uint32_t>("template_id"),
                           column<std::uint32_t>("semantic_digest_id"), column<std::uint32_t>("prepared_kernel_id")));
    CORVESTA_TRY(read_rows(in.table("source_states"), out.source_states, column<std::uint32_t>("source_slot"),
                           column<std::uint32_t>("state_index"), column<std::int32_t>("public_helicity"),
                           column<std::int32_t>("chirality"), column<std::int32_t>("spin_state"),
                           column<std::uint32_t>("current_state_template_id"),
                           column<std::uint32_t>("source_template_id"), column<std::int32_t>("momentum_sign"),
                           column<std::uint32_t>("crossing_phase_factor_id")));
    out.abi = in.abi;
    out.input_digest = CORVESTA_TRY(parse_semantic_digest_hex(in.digest, "recurrence process input digest"));
    out.bitset_words = CORVESTA_TRY(copy_column<std::uint64_t>(*CORVESTA_TRY(in.table("bitset_words")), "value"));
    out.string_ranges = CORVESTA_TRY(collect_range_rows(*CORVESTA_TRY(in.table("string_ranges"))));
    out.string_bytes = CORVESTA_TRY(copy_column<std::uint8_t>(*CORVESTA_TRY(in.table("string_bytes")), "value"));
    out.u32_sequence_ranges = CORVESTA_TRY(collect_range_rows(*CORVESTA_TRY(in.table("u32_sequence_ranges"))));
    out.u32_sequence_values =
        CORVESTA_TRY(copy_column<std::uint32_t>(*CORVESTA_TRY(in.table("u32_sequence_values")), "value"));
    return out;
}

#undef COL

}  // namespace corvesta::recurrence
