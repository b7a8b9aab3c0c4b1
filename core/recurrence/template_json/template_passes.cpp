#include "core/recurrence/template_json/template_passes.hpp"

#include <fmt/format.h>

#include "core/recurrence/template_json/semantic_catalog.hpp"

namespace corvesta::recurrence {
namespace {

template <class T>
RecurrenceColumn col(std::string name, std::vector<T>& values) {
    return RecurrenceColumn::make(std::move(name), std::move(values));
}

Result<std::uint32_t> u32_sequence(const TemplateInputCatalogues& c, std::vector<std::uint32_t> values,
                                   std::string_view label) {
    return canonical_u32_sequence_id(std::move(values), c.u32_sequences, label);
}

}  // namespace

Result<std::vector<RecurrenceTable>> convert_color_contractions(const TemplateInputCatalogues& c,
                                                                std::span<const ColorContractionJson> contractions) {
    struct {
        std::vector<std::uint32_t> id, name, rule, inputs, arity, coefficient, expression, semantic;
        std::vector<std::uint8_t> has_output;
        std::vector<std::int32_t> output;
        std::vector<std::uint64_t> w_start, w_count, n_start, n_count;
    } k;
    struct {
        std::vector<std::uint32_t> contraction, ordinal, left, right, shape, factor, proof, pairings, bindings,
            provenance;
        std::vector<std::uint8_t> permutation, mask, operation, kind, role;
    } w;
    struct {
        std::vector<std::uint32_t> contraction, factor;
        std::vector<std::int32_t> exponent;
    } n;
    for (std::size_t i = 0; i < contractions.size(); ++i) {
        const ColorContractionJson& r = contractions[i];
        const std::uint32_t id = CORVESTA_TRY(checked_u32_index(i, "color-contraction row"));
        const std::uint64_t witness_start = w.contraction.size();
        for (std::size_t j = 0; j < r.transition_witnesses.size(); ++j) {
            const LCColorTransitionWitnessJson& x = r.transition_witnesses[j];
            const LCWitnessPorts ports = CORVESTA_TRY(check_lc_witness_port_fields(x));
            std::vector<std::uint32_t> pairings, bindings, provenance;
            pairings.reserve(4 * ports.input_port_pairings.size());
            for (const PortPairingJson& p : ports.input_port_pairings)
                pairings.insert(pairings.end(), {p[0][0], p[0][1], p[1][0], p[1][1]});
            bindings.reserve(2 * ports.result_port_bindings.size());
            for (const PortJson& b : ports.result_port_bindings) bindings.insert(bindings.end(), {b[0], b[1]});
            provenance.reserve(2 * x.provenance.size());
            for (const TextPairJson& pair : x.provenance)
                for (const std::string& text : pair)
                    provenance.push_back(CORVESTA_TRY(lookup_canonical_string_id(c.strings, text)));
            const auto& perm = x.input_permutation;
            std::uint8_t permutation = 0;
            if (perm[0] == 0 && perm[1] == 1) permutation = 0;
            else if (perm[0] == 1 && perm[1] == 0) permutation = 1;
            else
                return fail_invalid_argument(
                    fmt::format("unsupported LC witness input permutation [{}, {}]", perm[0], perm[1]));
            const std::uint32_t ordinal = CORVESTA_TRY(checked_u32_index(j, "color witness ordinal"));
            const std::uint32_t left = CORVESTA_TRY(lookup_canonical_string_id(c.strings, x.input_shape_kinds[0]));
            const std::uint32_t right = CORVESTA_TRY(lookup_canonical_string_id(c.strings, x.input_shape_kinds[1]));
            const std::uint8_t operation = CORVESTA_TRY(
                lookup_named_word(x.component_operation, kLcWitnessOperations, "LC witness component operation"));
            const std::uint8_t kind =
                CORVESTA_TRY(parse_lc_shape_kind(x.result_component_kind, "LC witness component kind"));
            const std::uint8_t role = CORVESTA_TRY(
                lookup_named_word(x.result_component_role, kLcComponentRoles, "LC witness component role"));
            const std::uint32_t shape = CORVESTA_TRY(lookup_optional_string_id(c.strings, x.result_shape_kind));
            const std::uint32_t factor = CORVESTA_TRY(read_json_exact_factor(c.exact_factors, x.exact_factor));
            const std::uint32_t proof = CORVESTA_TRY(lookup_digest_catalog_id(c.digests, x.proof_digest));
            w.pairings.push_back(CORVESTA_TRY(u32_sequence(c, std::move(pairings), "LC witness port pairings")));
            w.bindings.push_back(CORVESTA_TRY(u32_sequence(c, std::move(bindings), "LC witness result bindings")));
            w.provenance.push_back(CORVESTA_TRY(u32_sequence(c, std::move(provenance), "LC witness provenance")));
            w.contraction.push_back(id);
            w.ordinal.push_back(ordinal);
            w.left.push_back(left);
            w.right.push_back(right);
            w.permutation.push_back(permutation);
            w.mask.push_back(x.reverse_parent_mask);
            w.operation.push_back(operation);
            w.kind.push_back(kind);
            w.role.push_back(role);
            w.shape.push_back(shape);
            w.factor.push_back(factor);
            w.proof.push_back(proof);
        }
        const std::uint64_t nc_start = n.contraction.size();
        for (const NcTermJson& term : r.nc_polynomial) {
            n.factor.push_back(CORVESTA_TRY(read_json_exact_factor(c.exact_factors, term.coefficient)));
            n.contraction.push_back(id);
            n.exponent.push_back(term.exponent);
        }
        k.name.push_back(CORVESTA_TRY(lookup_canonical_string_id(c.strings, r.template_id)));
        k.rule.push_back(CORVESTA_TRY(lookup_canonical_string_id(c.strings, r.rule_kind)));
        k.inputs.push_back(CORVESTA_TRY(
            canonical_i32_sequence_id(r.input_representations, c.i32_sequences, "color input representations")));
        k.has_output.push_back(r.output_representation ? 1 : 0);
        k.output.push_back(r.output_representation.value_or(0));
        k.arity.push_back(r.ordered_open_string_arity);
        k.coefficient.push_back(CORVESTA_TRY(read_json_exact_factor(c.exact_factors, r.exact_coefficient)));
        k.expression.push_back(CORVESTA_TRY(lookup_digest_catalog_id(c.digests, r.expression_digest)));
        k.semantic.push_back(CORVESTA_TRY(lookup_digest_catalog_id(c.digests, r.semantic_digest)));
        k.id.push_back(id);
        k.w_start.push_back(witness_start);
        k.w_count.push_back(r.transition_witnesses.size());
        k.n_start.push_back(nc_start);
        k.n_count.push_back(r.nc_polynomial.size());
    }
    std::vector<RecurrenceTable> out;
    const std::uint64_t rows = k.id.size(), witnesses = w.contraction.size(), terms = n.contraction.size();
    out.push_back(template_table_of_columns<ColorContractionsTable>(
        rows, std::move(k.id), std::move(k.name), std::move(k.rule), std::move(k.inputs), std::move(k.has_output),
        std::move(k.output), std::move(k.arity), std::move(k.coefficient), std::move(k.w_start), std::move(k.w_count),
        std::move(k.n_start), std::move(k.n_count), std::move(k.expression), std::move(k.semantic)));
    out.push_back(template_table_of_columns<LcColorTransitionWitnessesTable>(
        witnesses, std::move(w.contraction), std::move(w.ordinal), std::move(w.left), std::move(w.right),
        std::move(w.permutation), std::move(w.mask), std::move(w.operation), std::move(w.kind), std::move(w.role),
        std::move(w.shape), std::move(w.factor), std::move(w.proof), std::move(w.pairings), std::move(w.bindings),
        std::move(w.provenance)));
    out.push_back(template_table_of_columns<ColorNcTermsTable>(terms, std::move(n.contraction), std::move(n.exponent),
                                                               std::move(n.factor)));
    return out;
}

Result<std::vector<RecurrenceTable>> convert_runtime_helicity_contracts(
    const TemplateInputCatalogues& c, const TemplateIdentityIndexes& ids,
    std::span<const RuntimeHelicityContractJson> contracts) {
    struct {
        std::vector<std::uint32_t> id, name, full, offset, count, algorithm, proof, semantic;
    } k;
    struct {
        std::vector<std::uint32_t> id, contract, source, state, e_offset, e_count, p_offset, p_count, proof;
    } v;
    struct {
        std::vector<std::uint32_t> variant, full, source, factor;
    } e;
    struct {
        std::vector<std::uint32_t> variant, source, full;
    } p;
    for (std::size_t i = 0; i < contracts.size(); ++i) {
        const RuntimeHelicityContractJson& r = contracts[i];
        const std::uint32_t id = CORVESTA_TRY(checked_u32_index(i, "runtime-helicity contract"));
        // The template input keeps offsets and counts as u32; every row
        // before this one is a variant already narrowed below.
        const std::uint32_t variant_offset = static_cast<std::uint32_t>(v.id.size());
        const std::uint32_t variant_count =
            CORVESTA_TRY(checked_u32_index(r.variants.size(), "runtime-helicity variant"));
        for (const RuntimeHelicityVariantJson& x : r.variants) {
            const std::uint32_t vid = CORVESTA_TRY(checked_u32_index(v.id.size(), "runtime-helicity variant"));
            const std::uint32_t e_offset =
                CORVESTA_TRY(checked_u32_index(e.variant.size(), "runtime-helicity embedding"));
            const std::size_t embeddings = std::min(x.embedding_source_components.size(), x.embedding_factors.size());
            for (std::size_t j = 0; j < embeddings; ++j) {
                const std::uint32_t full = CORVESTA_TRY(checked_u32_index(j, "full helicity component"));
                const std::uint32_t source = x.embedding_source_components[j].value_or(kMissingCatalogId);
                const std::uint32_t factor =
                    CORVESTA_TRY(read_json_exact_factor(c.exact_factors, x.embedding_factors[j]));
                e.variant.push_back(vid);
                e.full.push_back(full);
                e.source.push_back(source);
                e.factor.push_back(factor);
            }
            const std::uint32_t p_offset =
                CORVESTA_TRY(checked_u32_index(p.variant.size(), "runtime-helicity projection"));
            for (std::size_t q = 0; q < x.projection_full_components.size(); ++q) {
                const std::uint32_t source = CORVESTA_TRY(checked_u32_index(q, "source helicity component"));
                p.variant.push_back(vid);
                p.source.push_back(source);
                p.full.push_back(x.projection_full_components[q]);
            }
            v.source.push_back(
                CORVESTA_TRY(lookup_template_identity(ids.sources, x.source_template_id, "runtime-helicity source")));
            v.state.push_back(CORVESTA_TRY(lookup_template_identity(ids.current_states, x.source_state_template_id,
                                                                    "runtime-helicity source state")));
            v.proof.push_back(CORVESTA_TRY(lookup_digest_catalog_id(c.digests, x.proof_digest)));
            v.id.push_back(vid);
            v.contract.push_back(id);
            v.e_offset.push_back(e_offset);
            v.e_count.push_back(static_cast<std::uint32_t>(embeddings));  // at most the rows narrowed above
            v.p_offset.push_back(p_offset);
            v.p_count.push_back(static_cast<std::uint32_t>(x.projection_full_components.size()));
        }
        k.name.push_back(CORVESTA_TRY(lookup_canonical_string_id(c.strings, r.template_id)));
        k.full.push_back(CORVESTA_TRY(
            lookup_template_identity(ids.current_states, r.full_state_template_id, "runtime-helicity full state")));
        k.algorithm.push_back(CORVESTA_TRY(lookup_canonical_string_id(c.strings, r.proof_algorithm)));
        k.proof.push_back(CORVESTA_TRY(lookup_digest_catalog_id(c.digests, r.proof_digest)));
        k.semantic.push_back(CORVESTA_TRY(lookup_digest_catalog_id(c.digests, r.semantic_digest)));
        k.id.push_back(id);
        k.offset.push_back(variant_offset);
        k.count.push_back(variant_count);
    }
    std::vector<RecurrenceTable> out;
    const std::uint64_t rows = k.id.size(), variants = v.id.size(), embeddings = e.variant.size(),
                        projections = p.variant.size();
    out.push_back(template_table_of_columns<RuntimeHelicityContractsTable>(
        rows, std::move(k.id), std::move(k.name), std::move(k.full), std::move(k.offset), std::move(k.count),
        std::move(k.algorithm), std::move(k.proof), std::move(k.semantic)));
    out.push_back(template_table_of_columns<RuntimeHelicityVariantsTable>(
        variants, std::move(v.id), std::move(v.contract), std::move(v.source), std::move(v.state),
        std::move(v.e_offset), std::move(v.e_count), std::move(v.p_offset), std::move(v.p_count), std::move(v.proof)));
    out.push_back(template_table_of_columns<RuntimeHelicityEmbeddingsTable>(
        embeddings, std::move(e.variant), std::move(e.full), std::move(e.source), std::move(e.factor)));
    out.push_back(template_table_of_columns<RuntimeHelicityProjectionsTable>(projections, std::move(p.variant),
                                                                             std::move(p.source), std::move(p.full)));
    return out;
}

}  // namespace corvesta::recurrence
