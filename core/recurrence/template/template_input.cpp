#include "core/recurrence/template/template_input.hpp"

#include <fmt/format.h>

#include "core/foundations/diagnostics.hpp"
#include "core/recurrence/input/input_checks.hpp"

namespace corvesta::recurrence {
namespace {

using K = RecurrenceColumnKind;

RecurrenceTableSpec spec(std::string_view name, std::initializer_list<RecurrenceColumnSpec> columns) {
    return {name, std::vector<RecurrenceColumnSpec>(columns)};
}

RecurrenceTableSpec id_range(std::string_view name) {
    return spec(name, {{"id", K::U32}, {"start", K::U64}, {"count", K::U64}});
}

template <class T>
Result<std::span<const T>> typed(const RecurrenceTable& table, std::string_view name, K kind) {
    const RecurrenceColumn* column = nullptr;
    for (const RecurrenceColumn& c : table.columns)
        if (c.name == name) column = &c;
    if (column == nullptr)
        return fail_invalid_argument(fmt::format("recurrence template table {} has no column {}", quoted_text(table.name),
                                                 quoted_text(name)));
    if (column->kind != kind)
        return fail_invalid_argument(fmt::format("{}.{} is not a {} recurrence template column", table.name, name,
                                                 recurrence_column_word(kind)));
    return std::span<const T>(std::get<std::vector<T>>(column->values));
}

}  // namespace

const std::vector<RecurrenceTableSpec>& template_table_inventory() {
    static const std::vector<RecurrenceTableSpec> inventory = {
        spec("catalog_header",
             {{"schema_version", K::U32}, {"abi_string_id", K::U32}, {"canonicalization_abi_string_id", K::U32},
              {"exact_scalar_abi_string_id", K::U32}, {"compiled_model_digest_id", K::U32},
              {"prepared_kernel_pack_digest_id", K::U32}, {"catalog_digest_id", K::U32}, {"parameter_count", K::U32},
              {"current_state_count", K::U32}, {"source_count", K::U32}, {"quantum_flow_count", K::U32},
              {"contact_orbit_certificate_count", K::U32}, {"contact_orbit_step_count", K::U32},
              {"transition_count", K::U32}, {"propagator_count", K::U32}, {"closure_count", K::U32},
              {"color_contraction_count", K::U32}, {"symmetry_proof_count", K::U32},
              {"runtime_helicity_contract_count", K::U32}, {"evaluator_binding_count", K::U32}}),
        spec("closures",
             {{"id", K::U32}, {"template_string_id", K::U32}, {"input_state_sequence_id", K::U32},
              {"result_state_template_id", K::U32}, {"evaluator_binding_id", K::U32},
              {"canonical_input_order_sequence_id", K::U32}, {"coupling_parameter_sequence_id", K::U32},
              {"coupling_order_set_id", K::U32}, {"eligible_quantum_flow_sequence_id", K::U32},
              {"color_contraction_template_id", K::U32}, {"binding_coupling_factor_id", K::U32},
              {"exact_factor_id", K::U32}, {"output_factor_source", K::U8}, {"equivalence_class_string_id", K::U32},
              {"input_exchange_factor_id", K::U32}, {"projection_string_id", K::U32},
              {"component_coefficient_sequence_id", K::U32}, {"chirality_relation_string_id", K::U32},
              {"metric_signature_string_id", K::U32}, {"semantic_digest_id", K::U32}}),
        spec("color_contractions",
             {{"id", K::U32}, {"template_string_id", K::U32}, {"rule_kind_string_id", K::U32},
              {"input_representation_sequence_id", K::U32}, {"has_output_representation", K::U8},
              {"output_representation", K::I32}, {"ordered_open_string_arity", K::U32},
              {"exact_coefficient_factor_id", K::U32}, {"witness_start", K::U64}, {"witness_count", K::U64},
              {"nc_term_start", K::U64}, {"nc_term_count", K::U64}, {"expression_digest_id", K::U32},
              {"semantic_digest_id", K::U32}}),
        spec("color_nc_terms", {{"color_contraction_id", K::U32}, {"exponent", K::I32}, {"factor_id", K::U32}}),
        spec("contact_orbit_certificates",
             {{"id", K::U32}, {"template_string_id", K::U32}, {"algorithm_string_id", K::U32},
              {"algorithm_version", K::U32}, {"term_id", K::U32}, {"vertex_string_id", K::U32},
              {"particle_string_sequence_id", K::U32}, {"evaluator_class_string_id", K::U32},
              {"physical_leg_equivalence_sequence_id", K::U32}, {"reconstruction_factor_id", K::U32},
              {"semantic_digest_id", K::U32}}),
        spec("contact_orbit_steps",
             {{"id", K::U32}, {"template_string_id", K::U32}, {"certificate_id", K::U32}, {"stage", K::U8},
              {"result_leg", K::U8}, {"left_covered_leg_sequence_id", K::U32},
              {"right_covered_leg_sequence_id", K::U32}, {"source_particle_leg_sequence_id", K::U32},
              {"reconstruction_factor_id", K::U32}, {"semantic_digest_id", K::U32}}),
        id_range("coupling_order_ranges"),
        spec("coupling_order_terms", {{"set_id", K::U32}, {"name_string_id", K::U32}, {"power", K::U32}}),
        spec("current_states",
             {{"id", K::U32}, {"template_string_id", K::U32}, {"particle_id", K::I32}, {"anti_particle_id", K::I32},
              {"species_string_id", K::U32}, {"orientation", K::U8}, {"statistics", K::U8},
              {"color_representation", K::I32}, {"basis_string_id", K::U32}, {"tensor_ordering_sequence_id", K::U32},
              {"dimension", K::U32}, {"chirality", K::I32}, {"lc_color_shape_string_id", K::U32},
              {"auxiliary_kind_string_id", K::U32}, {"mass_parameter_id", K::U32}, {"width_parameter_id", K::U32},
              {"semantic_digest_id", K::U32}}),
        spec("digest_catalog", {{"id", K::U32}, {"value", K::U8, 32}}),
        spec("evaluator_bindings",
             {{"id", K::U32}, {"resolver_key_string_id", K::U32}, {"prepared_kernel_id", K::U32},
              {"contract_kind", K::U8}, {"callable_signature_digest_id", K::U32}, {"input_state_sequence_id", K::U32},
              {"output_state_template_id", K::U32}, {"input_layout_sequence_id", K::U32},
              {"output_layout_sequence_id", K::U32}, {"exact_expression_digest_sequence_id", K::U32},
              {"semantic_template_sequence_id", K::U32}, {"callable_kind", K::U8},
              {"runtime_template_string_id", K::U32}, {"semantic_digest_id", K::U32}}),
        spec("exact_factors",
             {{"id", K::U32}, {"real_numerator_string_id", K::U32}, {"real_denominator_string_id", K::U32},
              {"imag_numerator_string_id", K::U32}, {"imag_denominator_string_id", K::U32}}),
        id_range("flavour_flow_ranges"),
        spec("flavour_flow_values", {{"value", K::I32}}),
        id_range("i32_sequence_ranges"),
        spec("i32_sequence_values", {{"value", K::I32}}),
        spec("lc_color_transition_witnesses",
             {{"color_contraction_id", K::U32}, {"ordinal", K::U32}, {"left_shape_string_id", K::U32},
              {"right_shape_string_id", K::U32}, {"input_permutation", K::U8}, {"reverse_parent_mask", K::U8},
              {"component_operation", K::U8}, {"result_component_kind", K::U8}, {"result_component_role", K::U8},
              {"result_shape_string_id", K::U32}, {"exact_factor_id", K::U32}, {"proof_digest_id", K::U32},
              {"input_port_pairing_sequence_id", K::U32}, {"result_port_binding_sequence_id", K::U32},
              {"provenance_sequence_id", K::U32}}),
        spec("parameters",
             {{"id", K::U32}, {"template_string_id", K::U32}, {"name_string_id", K::U32}, {"kind", K::U8},
              {"value_type", K::U8}, {"mutable", K::U8}, {"default_factor_id", K::U32},
              {"exact_expression_digest_id", K::U32}, {"dependency_sequence_id", K::U32},
              {"prepared_parameter_id", K::U32}, {"semantic_digest_id", K::U32}}),
        spec("propagators",
             {{"id", K::U32}, {"template_string_id", K::U32}, {"state_template_id", K::U32},
              {"applies_propagator", K::U8}, {"evaluator_binding_id", K::U32},
              {"numerator_expression_digest_id", K::U32}, {"denominator_expression_digest_id", K::U32},
              {"mass_parameter_id", K::U32}, {"width_parameter_id", K::U32}, {"gauge_string_id", K::U32},
              {"linearity_proof_template_id", K::U32}, {"semantic_digest_id", K::U32}}),
        spec("quantum_flows",
             {{"id", K::U32}, {"template_string_id", K::U32}, {"input_state_sequence_id", K::U32},
              {"input_spin_sequence_id", K::U32}, {"input_flavour_sequence_id", K::U32},
              {"input_quantum_sequence_id", K::U32}, {"flavour_flow_operation_string_id", K::U32},
              {"quantum_number_flow_operation_string_id", K::U32}, {"coupling_order_set_id", K::U32},
              {"result_state_template_id", K::U32}, {"result_spin_state", K::I32}, {"result_flavour_flow_id", K::U32},
              {"result_quantum_number_flow_id", K::U32}, {"exact_coupling_factor_id", K::U32},
              {"predicate_digest_id", K::U32}, {"semantic_digest_id", K::U32}}),
        id_range("quantum_number_flow_ranges"),
        spec("quantum_number_flow_terms",
             {{"flow_id", K::U32}, {"name_string_id", K::U32}, {"expression_string_id", K::U32}}),
        spec("runtime_helicity_contracts",
             {{"id", K::U32}, {"template_string_id", K::U32}, {"full_state_template_id", K::U32},
              {"variant_offset", K::U32}, {"variant_count", K::U32}, {"proof_algorithm_string_id", K::U32},
              {"proof_digest_id", K::U32}, {"semantic_digest_id", K::U32}}),
        spec("runtime_helicity_embeddings",
             {{"variant_id", K::U32}, {"full_component", K::U32}, {"source_component", K::U32}, {"factor_id", K::U32}}),
        spec("runtime_helicity_projections",
             {{"variant_id", K::U32}, {"source_component", K::U32}, {"full_component", K::U32}}),
        spec("runtime_helicity_variants",
             {{"id", K::U32}, {"contract_id", K::U32}, {"source_template_id", K::U32},
              {"source_state_template_id", K::U32}, {"embedding_offset", K::U32}, {"embedding_count", K::U32},
              {"projection_offset", K::U32}, {"projection_count", K::U32}, {"proof_digest_id", K::U32}}),
        spec("sources",
             {{"id", K::U32}, {"template_string_id", K::U32}, {"state_template_id", K::U32},
              {"crossing_string_id", K::U32}, {"wavefunction_family_string_id", K::U32}, {"helicity", K::I32},
              {"spin_state", K::I32}, {"flavour_flow_id", K::U32}, {"quantum_number_flow_id", K::U32},
              {"lc_color_seed_operation", K::U8}, {"lc_color_seed_shape_string_id", K::U32},
              {"lc_color_seed_component_kind", K::U8}, {"lc_color_seed_component_role", K::U8},
              {"lc_color_seed_proof_digest_id", K::U32}, {"lc_color_seed_provenance_sequence_id", K::U32},
              {"wavefunction_expression_digest_id", K::U32}, {"evaluator_binding_id", K::U32},
              {"mass_parameter_id", K::U32}, {"width_parameter_id", K::U32}, {"semantic_digest_id", K::U32}}),
        spec("string_bytes", {{"value", K::U8}}),
        spec("string_ranges", {{"start", K::U64}, {"count", K::U64}}),
        spec("symmetry_proofs",
             {{"id", K::U32}, {"template_string_id", K::U32}, {"proof_algorithm_string_id", K::U32},
              {"subject_template_sequence_id", K::U32}, {"input_permutation_sequence_id", K::U32},
              {"exact_phase_factor_id", K::U32}, {"expression_digest_sequence_id", K::U32},
              {"witness_digest_id", K::U32}, {"semantic_digest_id", K::U32}}),
        spec("transitions",
             {{"id", K::U32}, {"template_string_id", K::U32}, {"input_state_sequence_id", K::U32},
              {"result_state_template_id", K::U32}, {"quantum_flow_template_id", K::U32},
              {"evaluator_binding_id", K::U32}, {"canonical_input_order_sequence_id", K::U32},
              {"momentum_convention_sequence_id", K::U32}, {"coupling_parameter_sequence_id", K::U32},
              {"coupling_order_set_id", K::U32}, {"color_contraction_template_id", K::U32},
              {"binding_coupling_factor_id", K::U32}, {"exact_factor_id", K::U32}, {"output_factor_source", K::U8},
              {"equivalence_class_string_id", K::U32}, {"input_exchange_factor_id", K::U32},
              {"output_projection_string_id", K::U32}, {"contact_orbit_step_sequence_id", K::U32},
              {"contact_orbit_step_semantic_digest_sequence_id", K::U32}, {"semantic_digest_id", K::U32}}),
        id_range("u32_sequence_ranges"),
        spec("u32_sequence_values", {{"value", K::U32}}),
    };
    return inventory;
}

void RecurrenceTemplateInput::add_table(RecurrenceTable t) {
    index_.emplace(t.name, tables.size());
    tables.push_back(std::move(t));
}

Result<const RecurrenceTable*> RecurrenceTemplateInput::table(std::string_view name) const {
    auto it = index_.find(name);
    if (it == index_.end())
        return fail_invalid_argument(fmt::format("recurrence template input has no table {}", quoted_text(name)));
    return &tables[it->second];
}

Result<std::span<const std::uint8_t>> template_u8_column(const RecurrenceTable& t, std::string_view c) {
    return typed<std::uint8_t>(t, c, K::U8);
}
Result<std::span<const std::uint32_t>> template_u32_column(const RecurrenceTable& t, std::string_view c) {
    return typed<std::uint32_t>(t, c, K::U32);
}
Result<std::span<const std::uint64_t>> template_u64_column(const RecurrenceTable& t, std::string_view c) {
    return typed<std::uint64_t>(t, c, K::U64);
}
Result<std::span<const std::int32_t>> template_i32_column(const RecurrenceTable& t, std::string_view c) {
    return typed<std::int32_t>(t, c, K::I32);
}

Status check_template_column_length(const RecurrenceTable& t, std::string_view c, std::size_t values,
                                    std::uint64_t per_row) {
    if (values / per_row < t.row_count)
        return fail_invalid_argument(fmt::format("{}.{} has {} values, expected {}", t.name, c, values, t.row_count * per_row));
    return {};
}

namespace {

// The template input digest over the envelope and the 33 tables; the table
// list's limit errors pass unchanged (the direct lowering's wording).
Result<std::string> template_input_digest(const RecurrenceTemplateInput& input) {
    Sha256 sha;
    digest_update_length_prefixed(sha, input.abi);
    sha.update(input.catalog_digest);
    sha.update(input.compiled_model_digest);
    sha.update(input.prepared_kernel_pack_digest);
    CORVESTA_TRY(digest_recurrence_tables(sha, input.tables));
    return to_hex(sha.finish());
}

// The computed digest must equal both declared texts.
Result<std::string> compare_template_input_digest(const RecurrenceTemplateInput& input, std::string found) {
    if (found != input.digest || found != input.canonical_digest)
        return fail_invalid_argument(fmt::format("recurrence template input digest mismatch: declared {}, found {}",
                                                 input.digest, found));
    return found;
}

}  // namespace

Result<std::string> compute_template_input_digest(const RecurrenceTemplateInput& input) {
    auto digest = template_input_digest(input);
    if (!digest) {
        // The validation road names its limits after the template input.
        if (digest.error().message == "recurrence table column count exceeds u32")
            return fail_invalid_argument("recurrence template column count exceeds u32");
        return fail_invalid_argument("recurrence template column rank exceeds u8");
    }
    return digest;
}

Result<std::string> authenticate_template_input_for_direct_lowering(const RecurrenceTemplateInput& input) {
    return compare_template_input_digest(input, CORVESTA_TRY(template_input_digest(input)));
}

Result<std::string> authenticate_template_input(const RecurrenceTemplateInput& input) {
    return compare_template_input_digest(input, CORVESTA_TRY(compute_template_input_digest(input)));
}

}  // namespace corvesta::recurrence
