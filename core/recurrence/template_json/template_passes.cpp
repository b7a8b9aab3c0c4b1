/*
 * Turns nested colour-contraction and runtime-helicity records into flat tables whose rows hold
 * catalogue ids in place of text, digests and exact factors. Each pass walks its records in input
 * order and appends children to vectors shared by the whole pass, so a parent reaches its children
 * through a start noted before they were appended and a count. The catalogues must be filled
 * beforehand, since values are only looked up here and none is added. The first failed lookup or
 * narrowing ends the pass with that error and no tables.
 */
#include "core/recurrence/template_json/template_passes.hpp"

#include <fmt/format.h>

#include "core/recurrence/template_json/semantic_catalog.hpp"

namespace corvesta::recurrence {
namespace {

// Pairings, bindings and provenance all go to the one u32 catalogue, so equal lists share an id
// whatever they describe. The lookup is by content: a list flattened differently from the way it
// was gathered would not be found.
Result<std::uint32_t> witness_u32_sequence(const TemplateInputCatalogues& c, std::span<const std::uint32_t> values,
                                           std::string_view label) {
    return canonical_sequence_id(values, c.u32_sequences, label);
}

// The tables of a pass, in the order given.
template <class... Rows>
std::vector<RecurrenceTable> tables_of_rows(const std::vector<Rows>&... rows) {
    std::vector<RecurrenceTable> out;
    // The comma fold below runs left to right, so the order of the arguments is the order of the
    // tables the caller receives.
    out.reserve(sizeof...(Rows));
    (out.push_back(template_table_of_rows(rows)), ...);
    return out;
}

}  // namespace

// Writes one contraction row per record, with witness and Nc rows appended while the record is
// walked. The contraction's own row is pushed last, so a fault in a witness or term is reported
// before one in the contraction's template id, rule kind or digests.
Result<std::vector<RecurrenceTable>> convert_color_contractions(const TemplateInputCatalogues& c,
                                                                std::span<const ColorContractionJson> contractions) {
    std::vector<ColorContractionRow> rows;
    std::vector<LcColorTransitionWitnessRow> witnesses;
    std::vector<ColorNcTermRow> terms;
    for (std::size_t i = 0; i < contractions.size(); ++i) {
        const ColorContractionJson& r = contractions[i];
        const std::uint32_t id = CORVESTA_TRY(checked_u32_index(i, "color-contraction row"));
        // Must be read before the inner loop appends anything. With two witnesses on contraction 0
        // and three on contraction 1, the starts are 0 and 2 and the counts 2 and 3.
        const std::uint64_t witness_start = witnesses.size();
        for (std::size_t j = 0; j < r.transition_witnesses.size(); ++j) {
            const LCColorTransitionWitnessJson& x = r.transition_witnesses[j];
            const LCWitnessPorts ports = CORVESTA_TRY(check_lc_witness_port_fields(x));
            std::vector<std::uint32_t> pairings, bindings, provenance;
            // Each pairing becomes four consecutive numbers, both halves of the first port and
            // then both of the second: [[0, 1], [1, 0]] is stored as 0, 1, 1, 0. A reader recovers
            // the pairs from the position alone, so this order is part of the format.
            pairings.reserve(4 * ports.input_port_pairings.size());
            for (const PortPairingJson& p : ports.input_port_pairings)
                pairings.insert(pairings.end(), {p[0][0], p[0][1], p[1][0], p[1][1]});
            bindings.reserve(2 * ports.result_port_bindings.size());
            for (const PortJson& b : ports.result_port_bindings) bindings.insert(bindings.end(), {b[0], b[1]});
            // Each text pair becomes two string ids, first text then second, so three pairs give a
            // sequence of six ids.
            provenance.reserve(2 * x.provenance.size());
            for (const TextPairJson& pair : x.provenance)
                for (const std::string& text : pair)
                    provenance.push_back(CORVESTA_TRY(lookup_canonical_string_id(c.strings, text)));
            const auto& perm = x.input_permutation;
            LcColorTransitionWitnessRow w;
            // Two inputs have two orders, stored as 0 for [0, 1] and 1 for [1, 0]. Anything else,
            // such as [0, 0], is refused, because the row has no code for it.
            if (perm[0] == 0 && perm[1] == 1) w.input_permutation = 0;
            else if (perm[0] == 1 && perm[1] == 0) w.input_permutation = 1;
            else
                return fail_invalid_argument(
                    fmt::format("unsupported LC witness input permutation [{}, {}]", perm[0], perm[1]));
            w.color_contraction_id = id;
            // The ordinal restarts at 0 for each contraction, unlike witness_start, which counts
            // through the whole table.
            w.ordinal = CORVESTA_TRY(checked_u32_index(j, "color witness ordinal"));
            w.left_shape_string_id = CORVESTA_TRY(lookup_canonical_string_id(c.strings, x.input_shape_kinds[0]));
            w.right_shape_string_id = CORVESTA_TRY(lookup_canonical_string_id(c.strings, x.input_shape_kinds[1]));
            w.reverse_parent_mask = x.reverse_parent_mask;
            w.component_operation = CORVESTA_TRY(
                lookup_named_word(x.component_operation, kLcWitnessOperations, "LC witness component operation"));
            w.result_component_kind =
                CORVESTA_TRY(parse_lc_shape_kind(x.result_component_kind, "LC witness component kind"));
            w.result_component_role = CORVESTA_TRY(
                lookup_named_word(x.result_component_role, kLcComponentRoles, "LC witness component role"));
            w.result_shape_string_id = CORVESTA_TRY(lookup_optional_string_id(c.strings, x.result_shape_kind));
            w.exact_factor_id = CORVESTA_TRY(read_json_exact_factor(c.exact_factors, x.exact_factor));
            w.proof_digest_id = CORVESTA_TRY(lookup_digest_catalog_id(c.digests, x.proof_digest));
            w.input_port_pairing_sequence_id =
                CORVESTA_TRY(witness_u32_sequence(c, std::move(pairings), "LC witness port pairings"));
            w.result_port_binding_sequence_id =
                CORVESTA_TRY(witness_u32_sequence(c, std::move(bindings), "LC witness result bindings"));
            w.provenance_sequence_id =
                CORVESTA_TRY(witness_u32_sequence(c, std::move(provenance), "LC witness provenance"));
            witnesses.push_back(w);
        }
        // Read before this record's terms are appended, for the same reason as witness_start.
        const std::uint64_t nc_start = terms.size();
        for (const NcTermJson& term : r.nc_polynomial) {
            const std::uint32_t factor = CORVESTA_TRY(read_json_exact_factor(c.exact_factors, term.coefficient));
            terms.push_back({.color_contraction_id = id, .exponent = term.exponent, .factor_id = factor});
        }
        ColorContractionRow k;
        k.id = id;
        k.template_string_id = CORVESTA_TRY(lookup_canonical_string_id(c.strings, r.template_id));
        k.rule_kind_string_id = CORVESTA_TRY(lookup_canonical_string_id(c.strings, r.rule_kind));
        k.input_representation_sequence_id = CORVESTA_TRY(
            canonical_i32_sequence_id(r.input_representations, c.i32_sequences, "color input representations"));
        // The flag tells an absent representation from a present zero: absent gives 0 and 0, a
        // present 0 gives 1 and 0, a present 3 gives 1 and 3.
        k.has_output_representation = r.output_representation ? 1 : 0;
        k.output_representation = r.output_representation.value_or(0);
        k.ordered_open_string_arity = r.ordered_open_string_arity;
        k.exact_coefficient_factor_id = CORVESTA_TRY(read_json_exact_factor(c.exact_factors, r.exact_coefficient));
        k.witness_start = witness_start;
        // Equals the rows just appended, since the loop pushes one row per witness and any failure
        // has already returned.
        k.witness_count = r.transition_witnesses.size();
        k.nc_term_start = nc_start;
        k.nc_term_count = r.nc_polynomial.size();
        k.expression_digest_id = CORVESTA_TRY(lookup_digest_catalog_id(c.digests, r.expression_digest));
        k.semantic_digest_id = CORVESTA_TRY(lookup_digest_catalog_id(c.digests, r.semantic_digest));
        rows.push_back(k);
    }
    return tables_of_rows(rows, witnesses, terms);
}

// Works on three levels: a contract owns a run of variants, and each variant owns a run of
// embeddings and a run of projections. Ids and offsets count through the whole pass and do not
// restart with a contract, so the runs stay contiguous only while children are appended inside
// their parent's iteration.
Result<std::vector<RecurrenceTable>> convert_runtime_helicity_contracts(
    const TemplateInputCatalogues& c, const TemplateIdentityIndexes& ids,
    std::span<const RuntimeHelicityContractJson> contracts) {
    std::vector<RuntimeHelicityContractRow> rows;
    std::vector<RuntimeHelicityVariantRow> variants;
    std::vector<RuntimeHelicityEmbeddingRow> embeddings;
    std::vector<RuntimeHelicityProjectionRow> projections;
    for (std::size_t i = 0; i < contracts.size(); ++i) {
        const RuntimeHelicityContractJson& r = contracts[i];
        RuntimeHelicityContractRow k;
        k.id = CORVESTA_TRY(checked_u32_index(i, "runtime-helicity contract"));
        // The template input keeps offsets and counts as u32; every row
        // before this one is a variant already narrowed below.
        k.variant_offset = static_cast<std::uint32_t>(variants.size());
        k.variant_count = CORVESTA_TRY(checked_u32_index(r.variants.size(), "runtime-helicity variant"));
        for (const RuntimeHelicityVariantJson& x : r.variants) {
            RuntimeHelicityVariantRow v;
            // The variant is pushed at the end of this iteration, so the current size is the row
            // it will occupy. Its embeddings and projections can therefore carry the id before the
            // row exists.
            v.id = CORVESTA_TRY(checked_u32_index(variants.size(), "runtime-helicity variant"));
            v.contract_id = k.id;
            v.embedding_offset = CORVESTA_TRY(checked_u32_index(embeddings.size(), "runtime-helicity embedding"));
            // The shorter list bounds the loop, which keeps both subscripts by j in range.
            const std::size_t embedding_count =
                std::min(x.embedding_source_components.size(), x.embedding_factors.size());
            for (std::size_t j = 0; j < embedding_count; ++j) {
                const std::uint32_t full = CORVESTA_TRY(checked_u32_index(j, "full helicity component"));
                const std::uint32_t factor =
                    CORVESTA_TRY(read_json_exact_factor(c.exact_factors, x.embedding_factors[j]));
                // The row's full component is the position in the list and its source component is
                // the value there. A component without a source keeps its row and gets
                // kMissingCatalogId, so the position stays readable.
                embeddings.push_back({.variant_id = v.id,
                                      .full_component = full,
                                      .source_component = x.embedding_source_components[j].value_or(kMissingCatalogId),
                                      .factor_id = factor});
            }
            v.projection_offset = CORVESTA_TRY(checked_u32_index(projections.size(), "runtime-helicity projection"));
            for (std::size_t q = 0; q < x.projection_full_components.size(); ++q) {
                const std::uint32_t source = CORVESTA_TRY(checked_u32_index(q, "source helicity component"));
                // Runs the other way from the embeddings: here the position is the source
                // component and the value is the full one. A list [2, 0] gives the rows 0 to 2 and
                // 1 to 0.
                projections.push_back({.variant_id = v.id,
                                       .source_component = source,
                                       .full_component = x.projection_full_components[q]});
            }
            v.source_template_id =
                CORVESTA_TRY(lookup_template_identity(ids.sources, x.source_template_id, "runtime-helicity source"));
            v.source_state_template_id = CORVESTA_TRY(lookup_template_identity(
                ids.current_states, x.source_state_template_id, "runtime-helicity source state"));
            v.proof_digest_id = CORVESTA_TRY(lookup_digest_catalog_id(c.digests, x.proof_digest));
            v.embedding_count = static_cast<std::uint32_t>(embedding_count);  // at most the rows narrowed above
            // Every index of this list has passed the u32 check in the loop above.
            v.projection_count = static_cast<std::uint32_t>(x.projection_full_components.size());
            variants.push_back(v);
        }
        k.template_string_id = CORVESTA_TRY(lookup_canonical_string_id(c.strings, r.template_id));
        k.full_state_template_id = CORVESTA_TRY(
            lookup_template_identity(ids.current_states, r.full_state_template_id, "runtime-helicity full state"));
        k.proof_algorithm_string_id = CORVESTA_TRY(lookup_canonical_string_id(c.strings, r.proof_algorithm));
        k.proof_digest_id = CORVESTA_TRY(lookup_digest_catalog_id(c.digests, r.proof_digest));
        k.semantic_digest_id = CORVESTA_TRY(lookup_digest_catalog_id(c.digests, r.semantic_digest));
        rows.push_back(k);
    }
    return tables_of_rows(rows, variants, embeddings, projections);
}

}  // namespace corvesta::recurrence
