// The row converters of the semantic catalogue's conversion into the
// template input, one per record table but the colour contractions and
// runtime-helicity contracts (whose passes write several tables). Each turns one
// record into one fixed-width row of its template-input table, every text,
// digest, factor and list becoming an id in a shared catalogue or the row of
// another record; the first text, word or reference that does not resolve
// stops the conversion. Rules tying columns together are left to the
// template-input reader, which reads the finished tables.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/input/recurrence_tables.hpp"
#include "core/recurrence/template_json/conversion_helpers.hpp"

namespace corvesta::recurrence {

// Coupling-order lists by name bytes, then power, a prefix first.
struct CouplingOrderListOrder {
    bool operator()(const std::vector<CouplingOrder>& a, const std::vector<CouplingOrder>& b) const noexcept;
};
using QuantumNumberFlowCatalog = std::map<std::vector<QuantumNumberFlow>, std::uint32_t>;
using CouplingOrderSetCatalog = std::map<std::vector<CouplingOrder>, std::uint32_t, CouplingOrderListOrder>;

// The shared catalogues the converters read: each entry's id is its rank.
struct TemplateInputCatalogues {
    NameCatalog strings;
    DigestCatalog digests;
    ExactFactorCatalog exact_factors;
    I32SequenceCatalog flavour_flows;
    QuantumNumberFlowCatalog quantum_number_flows;
    CouplingOrderSetCatalog coupling_order_sets;
    U32SequenceCatalog u32_sequences;
    I32SequenceCatalog i32_sequences;
};

// "{label} is absent from its canonical catalog" for a list the catalogue
// lacks; the pairs are taken as written, in order.
[[nodiscard]] Result<std::uint32_t> lookup_quantum_number_flow_id(const QuantumNumberFlowCatalog& catalog,
                                                                  std::span<const TextPairJson> pairs,
                                                                  std::string_view label);
[[nodiscard]] Result<std::uint32_t> lookup_coupling_order_set_id(const CouplingOrderSetCatalog& catalog,
                                                                 std::span<const CouplingOrderJson> orders,
                                                                 std::string_view label);

inline constexpr std::pair<std::string_view, std::uint8_t> kParameterKinds[] = {
    {"external", 0}, {"derived", 1}, {"constant", 2}};
inline constexpr std::pair<std::string_view, std::uint8_t> kParameterValueTypes[] = {{"real", 0}, {"complex", 1}};
inline constexpr std::pair<std::string_view, std::uint8_t> kCurrentOrientations[] = {
    {"particle", 0}, {"antiparticle", 1}, {"self-conjugate", 2}};
inline constexpr std::pair<std::string_view, std::uint8_t> kParticleStatistics[] = {{"boson", 0}, {"fermion", 1}};
inline constexpr std::pair<std::string_view, std::uint8_t> kLcSeedOperations[] = {{"empty", 0}, {"singleton", 1}};
inline constexpr std::pair<std::string_view, std::uint8_t> kOutputFactorSources[] = {
    {"none", 0}, {"coupling-real", 1}, {"coupling-imag", 2}};
inline constexpr std::pair<std::string_view, std::uint8_t> kContactOrbitStages[] = {{"partial", 0}, {"final", 1}};
inline constexpr std::pair<std::string_view, std::uint8_t> kEvaluatorContractKinds[] = {
    {"source", 0}, {"vertex", 1}, {"propagator", 2}, {"closure", 3}, {"model-parameter", 4}};
inline constexpr std::pair<std::string_view, std::uint8_t> kEvaluatorCallableKinds[] = {{"prepared-kernel", 0},
                                                                                        {"corvesta-template", 1}};

struct ParameterRow {
    std::uint32_t id = 0;
    std::uint32_t template_string_id = 0;
    std::uint32_t name_string_id = 0;
    std::uint8_t kind = 0;
    std::uint8_t value_type = 0;
    std::uint8_t mutable_ = 0;
    std::uint32_t default_factor_id = kMissingCatalogId;
    std::uint32_t exact_expression_digest_id = kMissingCatalogId;
    std::uint32_t dependency_sequence_id = 0;
    std::uint32_t prepared_parameter_id = kMissingCatalogId;
    std::uint32_t semantic_digest_id = 0;
    friend bool operator==(const ParameterRow&, const ParameterRow&) = default;
};

struct CurrentStateRow {
    std::uint32_t id = 0;
    std::uint32_t template_string_id = 0;
    std::int32_t particle_id = 0;
    std::int32_t anti_particle_id = 0;
    std::uint32_t species_string_id = 0;
    std::uint8_t orientation = 0;
    std::uint8_t statistics = 0;
    std::int32_t color_representation = 0;
    std::uint32_t basis_string_id = 0;
    std::uint32_t tensor_ordering_sequence_id = 0;
    std::uint32_t dimension = 0;
    std::int32_t chirality = 0;
    std::uint32_t lc_color_shape_string_id = 0;
    std::uint32_t auxiliary_kind_string_id = kMissingCatalogId;
    std::uint32_t mass_parameter_id = kMissingCatalogId;
    std::uint32_t width_parameter_id = kMissingCatalogId;
    std::uint32_t semantic_digest_id = 0;
    friend bool operator==(const CurrentStateRow&, const CurrentStateRow&) = default;
};

struct PropagatorRow {
    std::uint32_t id = 0;
    std::uint32_t template_string_id = 0;
    std::uint32_t state_template_id = 0;
    std::uint8_t applies_propagator = 0;
    std::uint32_t evaluator_binding_id = kMissingCatalogId;
    std::uint32_t numerator_expression_digest_id = kMissingCatalogId;
    std::uint32_t denominator_expression_digest_id = kMissingCatalogId;
    std::uint32_t mass_parameter_id = kMissingCatalogId;
    std::uint32_t width_parameter_id = kMissingCatalogId;
    std::uint32_t gauge_string_id = kMissingCatalogId;
    std::uint32_t linearity_proof_template_id = kMissingCatalogId;
    std::uint32_t semantic_digest_id = 0;
    friend bool operator==(const PropagatorRow&, const PropagatorRow&) = default;
};

// `position` is the record's index in its array; InvalidArgument on the
// first member that does not resolve.
[[nodiscard]] Result<ParameterRow> convert_parameter_row(const TemplateInputCatalogues& catalogs,
                                                         const TemplateIdentityIndexes& identities,
                                                         std::uint64_t position, const ParameterJson& record);
[[nodiscard]] Result<CurrentStateRow> convert_current_state_row(const TemplateInputCatalogues& catalogs,
                                                                const TemplateIdentityIndexes& identities,
                                                                std::uint64_t position, const CurrentStateJson& record);
[[nodiscard]] Result<PropagatorRow> convert_propagator_row(const TemplateInputCatalogues& catalogs,
                                                           const TemplateIdentityIndexes& identities,
                                                           std::uint64_t position, const PropagatorJson& record);

// The rows as the template-input table of that name, columns in the
// inventory's order.
[[nodiscard]] RecurrenceTable parameter_table(std::span<const ParameterRow> rows);
[[nodiscard]] RecurrenceTable current_state_table(std::span<const CurrentStateRow> rows);
[[nodiscard]] RecurrenceTable propagator_table(std::span<const PropagatorRow> rows);

struct SourceRow {
    std::uint32_t id = 0;
    std::uint32_t template_string_id = 0;
    std::uint32_t state_template_id = 0;
    std::uint32_t crossing_string_id = 0;
    std::uint32_t wavefunction_family_string_id = 0;
    std::int32_t helicity = 0;
    std::int32_t spin_state = 0;
    std::uint32_t flavour_flow_id = 0;
    std::uint32_t quantum_number_flow_id = 0;
    std::uint8_t lc_color_seed_operation = 0;
    std::uint32_t lc_color_seed_shape_string_id = 0;
    std::uint8_t lc_color_seed_component_kind = 0;
    std::uint8_t lc_color_seed_component_role = 0;
    std::uint32_t lc_color_seed_proof_digest_id = 0;
    std::uint32_t lc_color_seed_provenance_sequence_id = 0;
    std::uint32_t wavefunction_expression_digest_id = 0;
    std::uint32_t evaluator_binding_id = 0;
    std::uint32_t mass_parameter_id = 0;
    std::uint32_t width_parameter_id = 0;
    std::uint32_t semantic_digest_id = 0;
    friend bool operator==(const SourceRow&, const SourceRow&) = default;
};

// Columns in the inventory's order.
[[nodiscard]] RecurrenceTable source_table(std::span<const SourceRow> rows);
struct QuantumFlowRow {
    std::uint32_t id = 0;
    std::uint32_t template_string_id = 0;
    std::uint32_t input_state_sequence_id = 0;
    std::uint32_t input_spin_sequence_id = 0;
    std::uint32_t input_flavour_sequence_id = 0;
    std::uint32_t input_quantum_sequence_id = 0;
    std::uint32_t flavour_flow_operation_string_id = 0;
    std::uint32_t quantum_number_flow_operation_string_id = 0;
    std::uint32_t coupling_order_set_id = 0;
    std::uint32_t result_state_template_id = 0;
    std::int32_t result_spin_state = 0;
    std::uint32_t result_flavour_flow_id = 0;
    std::uint32_t result_quantum_number_flow_id = 0;
    std::uint32_t exact_coupling_factor_id = 0;
    std::uint32_t predicate_digest_id = 0;
    std::uint32_t semantic_digest_id = 0;
    friend bool operator==(const QuantumFlowRow&, const QuantumFlowRow&) = default;
};

// Columns in the inventory's order.
[[nodiscard]] RecurrenceTable quantum_flow_table(std::span<const QuantumFlowRow> rows);
struct TransitionRow {
    std::uint32_t id = 0;
    std::uint32_t template_string_id = 0;
    std::uint32_t input_state_sequence_id = 0;
    std::uint32_t result_state_template_id = 0;
    std::uint32_t quantum_flow_template_id = 0;
    std::uint32_t evaluator_binding_id = 0;
    std::uint32_t canonical_input_order_sequence_id = 0;
    std::uint32_t momentum_convention_sequence_id = 0;
    std::uint32_t coupling_parameter_sequence_id = 0;
    std::uint32_t coupling_order_set_id = 0;
    std::uint32_t color_contraction_template_id = 0;
    std::uint32_t binding_coupling_factor_id = 0;
    std::uint32_t exact_factor_id = 0;
    std::uint8_t output_factor_source = 0;
    std::uint32_t equivalence_class_string_id = 0;
    std::uint32_t input_exchange_factor_id = 0;
    std::uint32_t output_projection_string_id = 0;
    std::uint32_t contact_orbit_step_sequence_id = 0;
    std::uint32_t contact_orbit_step_semantic_digest_sequence_id = 0;
    std::uint32_t semantic_digest_id = 0;
    friend bool operator==(const TransitionRow&, const TransitionRow&) = default;
};

// Columns in the inventory's order.
[[nodiscard]] RecurrenceTable transition_table(std::span<const TransitionRow> rows);
struct ClosureRow {
    std::uint32_t id = 0;
    std::uint32_t template_string_id = 0;
    std::uint32_t input_state_sequence_id = 0;
    std::uint32_t result_state_template_id = 0;
    std::uint32_t evaluator_binding_id = 0;
    std::uint32_t canonical_input_order_sequence_id = 0;
    std::uint32_t coupling_parameter_sequence_id = 0;
    std::uint32_t coupling_order_set_id = 0;
    std::uint32_t eligible_quantum_flow_sequence_id = 0;
    std::uint32_t color_contraction_template_id = 0;
    std::uint32_t binding_coupling_factor_id = 0;
    std::uint32_t exact_factor_id = 0;
    std::uint8_t output_factor_source = 0;
    std::uint32_t equivalence_class_string_id = 0;
    std::uint32_t input_exchange_factor_id = 0;
    std::uint32_t projection_string_id = 0;
    std::uint32_t component_coefficient_sequence_id = 0;
    std::uint32_t chirality_relation_string_id = 0;
    std::uint32_t metric_signature_string_id = 0;
    std::uint32_t semantic_digest_id = 0;
    friend bool operator==(const ClosureRow&, const ClosureRow&) = default;
};

// Columns in the inventory's order.
[[nodiscard]] RecurrenceTable closure_table(std::span<const ClosureRow> rows);
struct SymmetryProofRow {
    std::uint32_t id = 0;
    std::uint32_t template_string_id = 0;
    std::uint32_t proof_algorithm_string_id = 0;
    std::uint32_t subject_template_sequence_id = 0;
    std::uint32_t input_permutation_sequence_id = 0;
    std::uint32_t exact_phase_factor_id = 0;
    std::uint32_t expression_digest_sequence_id = 0;
    std::uint32_t witness_digest_id = 0;
    std::uint32_t semantic_digest_id = 0;
    friend bool operator==(const SymmetryProofRow&, const SymmetryProofRow&) = default;
};

// Columns in the inventory's order.
[[nodiscard]] RecurrenceTable symmetry_proof_table(std::span<const SymmetryProofRow> rows);
struct ContactOrbitCertificateRow {
    std::uint32_t id = 0;
    std::uint32_t template_string_id = 0;
    std::uint32_t algorithm_string_id = 0;
    std::uint32_t algorithm_version = 0;
    std::uint32_t term_id = 0;
    std::uint32_t vertex_string_id = 0;
    std::uint32_t particle_string_sequence_id = 0;
    std::uint32_t evaluator_class_string_id = 0;
    std::uint32_t physical_leg_equivalence_sequence_id = 0;
    std::uint32_t reconstruction_factor_id = 0;
    std::uint32_t semantic_digest_id = 0;
    friend bool operator==(const ContactOrbitCertificateRow&, const ContactOrbitCertificateRow&) = default;
};

// Columns in the inventory's order.
[[nodiscard]] RecurrenceTable contact_orbit_certificate_table(std::span<const ContactOrbitCertificateRow> rows);
struct ContactOrbitStepRow {
    std::uint32_t id = 0;
    std::uint32_t template_string_id = 0;
    std::uint32_t certificate_id = 0;
    std::uint8_t stage = 0;
    std::uint8_t result_leg = 0;
    std::uint32_t left_covered_leg_sequence_id = 0;
    std::uint32_t right_covered_leg_sequence_id = 0;
    std::uint32_t source_particle_leg_sequence_id = 0;
    std::uint32_t reconstruction_factor_id = 0;
    std::uint32_t semantic_digest_id = 0;
    friend bool operator==(const ContactOrbitStepRow&, const ContactOrbitStepRow&) = default;
};

// Columns in the inventory's order.
[[nodiscard]] RecurrenceTable contact_orbit_step_table(std::span<const ContactOrbitStepRow> rows);
struct EvaluatorBindingRow {
    std::uint32_t id = 0;
    std::uint32_t resolver_key_string_id = 0;
    std::uint32_t prepared_kernel_id = 0;
    std::uint8_t contract_kind = 0;
    std::uint32_t callable_signature_digest_id = 0;
    std::uint32_t input_state_sequence_id = 0;
    std::uint32_t output_state_template_id = 0;
    std::uint32_t input_layout_sequence_id = 0;
    std::uint32_t output_layout_sequence_id = 0;
    std::uint32_t exact_expression_digest_sequence_id = 0;
    std::uint32_t semantic_template_sequence_id = 0;
    std::uint8_t callable_kind = 0;
    std::uint32_t runtime_template_string_id = 0;
    std::uint32_t semantic_digest_id = 0;
    friend bool operator==(const EvaluatorBindingRow&, const EvaluatorBindingRow&) = default;
};

// Columns in the inventory's order.
[[nodiscard]] RecurrenceTable evaluator_binding_table(std::span<const EvaluatorBindingRow> rows);

// The converters of these rows; `position` is the record's index in its array.
[[nodiscard]] Result<SourceRow> convert_source_row(const TemplateInputCatalogues& catalogs,
                                                   const TemplateIdentityIndexes& identities, std::uint64_t position,
                                                   const SourceJson& record);
[[nodiscard]] Result<QuantumFlowRow> convert_quantum_flow_row(const TemplateInputCatalogues& catalogs,
                                                              const TemplateIdentityIndexes& identities,
                                                              std::uint64_t position, const QuantumFlowJson& record);
[[nodiscard]] Result<TransitionRow> convert_transition_row(const TemplateInputCatalogues& catalogs,
                                                           const TemplateIdentityIndexes& identities,
                                                           std::uint64_t position, const TransitionJson& record);
[[nodiscard]] Result<ClosureRow> convert_closure_row(const TemplateInputCatalogues& catalogs,
                                                     const TemplateIdentityIndexes& identities, std::uint64_t position,
                                                     const ClosureJson& record);
[[nodiscard]] Result<SymmetryProofRow> convert_symmetry_proof_row(const TemplateInputCatalogues& catalogs,
                                                                  std::uint64_t position,
                                                                  const SymmetryProofJson& record);
[[nodiscard]] Result<ContactOrbitCertificateRow> convert_contact_orbit_certificate_row(
    const TemplateInputCatalogues& catalogs, std::uint64_t position, const ContactOrbitCertificateJson& record);
[[nodiscard]] Result<ContactOrbitStepRow> convert_contact_orbit_step_row(const TemplateInputCatalogues& catalogs,
                                                                         const TemplateIdentityIndexes& identities,
                                                                         std::uint64_t position,
                                                                         const ContactOrbitStepJson& record);
[[nodiscard]] Result<EvaluatorBindingRow> convert_evaluator_binding_row(const TemplateInputCatalogues& catalogs,
                                                                        const TemplateIdentityIndexes& identities,
                                                                        std::uint64_t position,
                                                                        const EvaluatorBindingJson& record);

}  // namespace corvesta::recurrence
