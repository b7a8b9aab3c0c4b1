#include "core/recurrence/template_json/template_rows.hpp"

#include <fmt/format.h>

#include "core/foundations/diagnostics.hpp"

namespace corvesta::recurrence {
namespace {

Result<std::uint32_t> string_id(const TemplateConversionCatalogs& c, std::string_view text) {
    return lookup_canonical_string_id(c.strings, text);
}

Result<std::uint32_t> digest_id(const TemplateConversionCatalogs& c, std::string_view text) {
    return lookup_digest_catalog_id(c.digests, text);
}

Result<std::uint32_t> optional_digest_id(const TemplateConversionCatalogs& c, const std::optional<std::string>& text) {
    if (!text) return kMissingCatalogId;
    return digest_id(c, *text);
}

// Absent: u32::MAX; present and unknown: "unknown {label}" (the role only).
// Identity indexes and name catalogues are the same map type.
Result<std::uint32_t> optional_identity(const IdentityIndex& index, const std::optional<std::string>& text,
                                        std::string_view label) {
    return canonical_name_id(text ? std::optional<std::string_view>(*text) : std::nullopt, index, label);
}

// One column from one member of every row.
template <class Row, class T>
RecurrenceColumn column(std::string name, std::span<const Row> rows, T Row::*member) {
    std::vector<T> values;
    values.reserve(rows.size());
    for (const Row& r : rows) values.push_back(r.*member);
    return RecurrenceColumn::make(std::move(name), std::move(values));
}

}  // namespace

Result<ParameterRow> convert_parameter_row(const TemplateConversionCatalogs& c, const TemplateIdentityIndexes& ids,
                                           std::uint64_t position, const ParameterJson& r) {
    ParameterRow row;
    row.id = CORVESTA_TRY(checked_u32_index(position, "parameter row"));
    row.template_string_id = CORVESTA_TRY(string_id(c, r.template_id));
    row.name_string_id = CORVESTA_TRY(string_id(c, r.name));
    row.kind = CORVESTA_TRY(lookup_named_word(r.parameter_kind, kParameterKinds, "parameter kind"));
    row.value_type = CORVESTA_TRY(lookup_named_word(r.value_type, kParameterValueTypes, "parameter value type"));
    if (r.default_value) row.default_factor_id = CORVESTA_TRY(read_json_exact_factor(c.exact_factors, *r.default_value));
    row.exact_expression_digest_id = CORVESTA_TRY(optional_digest_id(c, r.exact_expression_digest));
    std::vector<std::uint32_t> dependencies =
        CORVESTA_TRY(resolve_template_id_list(r.dependency_parameter_ids, ids.parameters, "parameter dependency"));
    row.dependency_sequence_id = CORVESTA_TRY(
        canonical_u32_sequence_id(std::move(dependencies), c.u32_sequences, "parameter dependency sequence"));
    row.prepared_parameter_id = r.prepared_parameter_id.value_or(kMissingCatalogId);
    row.mutable_ = r.mutable_ ? 1 : 0;
    row.semantic_digest_id = CORVESTA_TRY(digest_id(c, r.semantic_digest));
    return row;
}

Result<CurrentStateRow> convert_current_state_row(const TemplateConversionCatalogs& c,
                                                  const TemplateIdentityIndexes& ids, std::uint64_t position,
                                                  const CurrentStateJson& r) {
    // The tensor labels first: a label the string catalogue lacks is
    // reported before anything else about the record.
    std::vector<std::uint32_t> labels = CORVESTA_TRY(resolve_string_id_list(r.tensor_ordering, c.strings));
    CurrentStateRow row;
    row.id = CORVESTA_TRY(checked_u32_index(position, "current-state row"));
    row.template_string_id = CORVESTA_TRY(string_id(c, r.template_id));
    row.species_string_id = CORVESTA_TRY(string_id(c, r.species_id));
    row.orientation = CORVESTA_TRY(lookup_named_word(r.orientation, kCurrentOrientations, "current orientation"));
    row.statistics = CORVESTA_TRY(lookup_named_word(r.statistics, kParticleStatistics, "particle statistics"));
    row.basis_string_id = CORVESTA_TRY(string_id(c, r.basis));
    row.tensor_ordering_sequence_id =
        CORVESTA_TRY(canonical_u32_sequence_id(std::move(labels), c.u32_sequences, "tensor-ordering sequence"));
    row.lc_color_shape_string_id = CORVESTA_TRY(string_id(c, r.lc_color_shape_kind));
    row.auxiliary_kind_string_id = CORVESTA_TRY(lookup_optional_string_id(c.strings, r.auxiliary_kind));
    row.mass_parameter_id = CORVESTA_TRY(optional_identity(ids.parameters, r.mass_parameter_id, "current mass parameter"));
    row.width_parameter_id =
        CORVESTA_TRY(optional_identity(ids.parameters, r.width_parameter_id, "current width parameter"));
    row.semantic_digest_id = CORVESTA_TRY(digest_id(c, r.semantic_digest));
    row.particle_id = r.particle_id;
    row.anti_particle_id = r.anti_particle_id;
    row.color_representation = r.color_representation;
    row.dimension = r.dimension;
    row.chirality = r.chirality;
    return row;
}

Result<PropagatorRow> convert_propagator_row(const TemplateConversionCatalogs& c, const TemplateIdentityIndexes& ids,
                                             std::uint64_t position, const PropagatorJson& r) {
    PropagatorRow row;
    row.id = CORVESTA_TRY(checked_u32_index(position, "propagator row"));
    row.template_string_id = CORVESTA_TRY(string_id(c, r.template_id));
    row.state_template_id = CORVESTA_TRY(lookup_template_identity(ids.current_states, r.state_template_id,
                                                                  "propagator state"));
    row.evaluator_binding_id =
        CORVESTA_TRY(optional_identity(ids.evaluator_bindings, r.evaluator_resolver_key, "propagator evaluator"));
    row.numerator_expression_digest_id = CORVESTA_TRY(optional_digest_id(c, r.numerator_expression_digest));
    row.denominator_expression_digest_id = CORVESTA_TRY(optional_digest_id(c, r.denominator_expression_digest));
    row.mass_parameter_id =
        CORVESTA_TRY(optional_identity(ids.parameters, r.mass_parameter_id, "propagator mass parameter"));
    row.width_parameter_id =
        CORVESTA_TRY(optional_identity(ids.parameters, r.width_parameter_id, "propagator width parameter"));
    row.gauge_string_id = CORVESTA_TRY(lookup_optional_string_id(c.strings, r.gauge));
    row.linearity_proof_template_id = CORVESTA_TRY(
        optional_identity(ids.symmetry_proofs, r.linearity_proof_template_id, "propagator linearity proof"));
    row.semantic_digest_id = CORVESTA_TRY(digest_id(c, r.semantic_digest));
    row.applies_propagator = r.applies_propagator ? 1 : 0;
    return row;
}

RecurrenceTable parameter_table(std::span<const ParameterRow> rows) {
    using R = ParameterRow;
    return RecurrenceTable("parameters", rows.size(),
                           {column("id", rows, &R::id), column("template_string_id", rows, &R::template_string_id),
                            column("name_string_id", rows, &R::name_string_id), column("kind", rows, &R::kind),
                            column("value_type", rows, &R::value_type), column("mutable", rows, &R::mutable_),
                            column("default_factor_id", rows, &R::default_factor_id),
                            column("exact_expression_digest_id", rows, &R::exact_expression_digest_id),
                            column("dependency_sequence_id", rows, &R::dependency_sequence_id),
                            column("prepared_parameter_id", rows, &R::prepared_parameter_id),
                            column("semantic_digest_id", rows, &R::semantic_digest_id)});
}

RecurrenceTable current_state_table(std::span<const CurrentStateRow> rows) {
    using R = CurrentStateRow;
    return RecurrenceTable(
        "current_states", rows.size(),
        {column("id", rows, &R::id), column("template_string_id", rows, &R::template_string_id),
         column("particle_id", rows, &R::particle_id), column("anti_particle_id", rows, &R::anti_particle_id),
         column("species_string_id", rows, &R::species_string_id), column("orientation", rows, &R::orientation),
         column("statistics", rows, &R::statistics), column("color_representation", rows, &R::color_representation),
         column("basis_string_id", rows, &R::basis_string_id),
         column("tensor_ordering_sequence_id", rows, &R::tensor_ordering_sequence_id),
         column("dimension", rows, &R::dimension), column("chirality", rows, &R::chirality),
         column("lc_color_shape_string_id", rows, &R::lc_color_shape_string_id),
         column("auxiliary_kind_string_id", rows, &R::auxiliary_kind_string_id),
         column("mass_parameter_id", rows, &R::mass_parameter_id),
         column("width_parameter_id", rows, &R::width_parameter_id),
         column("semantic_digest_id", rows, &R::semantic_digest_id)});
}

RecurrenceTable propagator_table(std::span<const PropagatorRow> rows) {
    using R = PropagatorRow;
    return RecurrenceTable(
        "propagators", rows.size(),
        {column("id", rows, &R::id), column("template_string_id", rows, &R::template_string_id),
         column("state_template_id", rows, &R::state_template_id),
         column("applies_propagator", rows, &R::applies_propagator),
         column("evaluator_binding_id", rows, &R::evaluator_binding_id),
         column("numerator_expression_digest_id", rows, &R::numerator_expression_digest_id),
         column("denominator_expression_digest_id", rows, &R::denominator_expression_digest_id),
         column("mass_parameter_id", rows, &R::mass_parameter_id),
         column("width_parameter_id", rows, &R::width_parameter_id),
         column("gauge_string_id", rows, &R::gauge_string_id),
         column("linearity_proof_template_id", rows, &R::linearity_proof_template_id),
         column("semantic_digest_id", rows, &R::semantic_digest_id)});
}

}  // namespace corvesta::recurrence
