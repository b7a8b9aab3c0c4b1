// The typed records of the semantic recurrence-template catalogue: one JSON
// document with a header and thirteen tables of template rows. Each record
// declares its members once, in a member table (json_record below), from
// which the reader's order of checks, its messages and the field lists of
// "unknown field" follow.
//
// The readers check only the JSON form: texts are kept as they stand, words,
// identities and digests are checked by the conversion into the template
// input. Optional members read a missing member and null alike, except the
// two port fields of an LC transition witness, which refuse null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"

namespace corvesta::recurrence {

// Adds no member to ExactFactorDecimals; being a type of this namespace gives the factor its own
// json_record overload below. It declares no comparison itself, so the defaulted operator== of
// each record that holds a factor rests on the comparison of the base.
struct ExactFactorJson : ExactFactorDecimals {};

// A (coupling name, power) pair, read as "a tuple of size 2".
struct CouplingOrderJson {
    std::string name;
    // Ends up as the power column of a coupling-order term row. The lists of these pairs keep
    // their order, so the same pairs written in another order are another value.
    std::uint32_t order = 0;
    friend bool operator==(const CouplingOrderJson&, const CouplingOrderJson&) = default;
};

// A (Nc exponent, coefficient) term of a colour contraction, "a tuple of size 2".
struct NcTermJson {
    // Signed, so that inverse powers can be written: an exponent of -1 stands for a term in 1/Nc.
    std::int32_t exponent = 0;
    ExactFactorJson coefficient;
    friend bool operator==(const NcTermJson&, const NcTermJson&) = default;
};

// (name, expression) and (key, value) text pairs: "an array of length 2".
using TextPairJson = std::array<std::string, 2>;

// The members every template row opens with: its kind, the digest of its
// meaning and the identity the other rows name it by.
struct TemplateRecordHead {
    std::string record_kind;
    // The conversion gathers this member from all thirteen tables through one generic lambda, so a
    // row type without the head, such as EvaluatorBindingJson, must declare it under the same
    // name.
    std::string semantic_digest;
    std::string template_id;
    // The defaulted operator== of a derived record compares its bases before its own members, so
    // it needs this one; without it those comparisons would be deleted.
    friend bool operator==(const TemplateRecordHead&, const TemplateRecordHead&) = default;
};

// The three ABI texts become string ids and the three digests digest ids in the header row. The
// digests are parsed once more at the end of the conversion and stored on the template input
// itself.
struct CatalogHeaderJson {
    std::string abi;
    std::string canonicalization_abi;
    std::string compiled_model_digest;
    std::string exact_scalar_abi;
    std::string prepared_kernel_pack_digest;
    std::string catalog_digest;
    friend bool operator==(const CatalogHeaderJson&, const CatalogHeaderJson&) = default;
};

struct ParameterJson : TemplateRecordHead {
    std::string name;
    std::string parameter_kind;
    std::string value_type;
    // The underscore is there because mutable is a C++ keyword.
    bool mutable_ = false;
    std::optional<ExactFactorJson> default_value;
    std::optional<std::string> exact_expression_digest;
    // Names rows of the same table. The conversion resolves the list against the parameter
    // identities and stores it as one sequence of ids, in the order given.
    std::vector<std::string> dependency_parameter_ids;
    // None is distinct from 0, so test for presence and not for a non-zero value.
    std::optional<std::uint32_t> prepared_parameter_id;
    friend bool operator==(const ParameterJson&, const ParameterJson&) = default;
};

// Sources, quantum flows, transitions, closures, propagators, evaluator bindings and helicity
// contracts all name rows of this table by template_id, so its identities must be indexed before
// those rows are converted.
struct CurrentStateJson : TemplateRecordHead {
    std::int32_t particle_id = 0;
    std::int32_t anti_particle_id = 0;
    std::string species_id;
    std::string orientation;
    std::string statistics;
    std::int32_t color_representation = 0;
    std::string basis;
    // Becomes a sequence of string ids in this order; reordering the entries gives a different
    // sequence.
    std::vector<std::string> tensor_ordering;
    std::uint32_t dimension = 0;
    std::int32_t chirality = 0;
    std::string lc_color_shape_kind;
    std::optional<std::string> auxiliary_kind;
    std::optional<std::string> mass_parameter_id;
    std::optional<std::string> width_parameter_id;
    friend bool operator==(const CurrentStateJson&, const CurrentStateJson&) = default;
};

struct PropagatorJson : TemplateRecordHead {
    std::string state_template_id;
    // The type does not tie this flag to the optional members that follow: each can be present or
    // absent whatever the flag says.
    bool applies_propagator = false;
    std::optional<std::string> evaluator_resolver_key;
    std::optional<std::string> numerator_expression_digest;
    std::optional<std::string> denominator_expression_digest;
    std::optional<std::string> mass_parameter_id;
    std::optional<std::string> width_parameter_id;
    std::optional<std::string> gauge;
    std::optional<std::string> linearity_proof_template_id;
    friend bool operator==(const PropagatorJson&, const PropagatorJson&) = default;
};

// Lives inside a source row and has no head of its own, so no other record can name it.
struct LCColorSourceSeedJson {
    std::string operation;
    std::string output_shape_kind;
    std::optional<std::string> component_kind;
    std::string component_role;
    std::string proof_digest;
    // Flattened by the conversion into one sequence of string ids, key and value in turn: two
    // pairs give four ids.
    std::vector<TextPairJson> provenance;
    friend bool operator==(const LCColorSourceSeedJson&, const LCColorSourceSeedJson&) = default;
};

struct SourceJson : TemplateRecordHead {
    std::string state_template_id;
    std::string crossing;
    std::string wavefunction_family;
    std::int32_t helicity = 0;
    std::int32_t spin_state = 0;
    // Goes into the flavour-flow catalogue, which is numbered apart from the other signed lists,
    // so its id must not be used with the i32 sequences.
    std::vector<std::int32_t> flavour_flow;
    // The whole list is one catalogue entry, compared pair by pair in order.
    std::vector<TextPairJson> quantum_number_flow;
    LCColorSourceSeedJson lc_color_seed;
    std::string wavefunction_expression_digest;
    std::string evaluator_resolver_key;
    std::optional<std::string> mass_parameter_id;
    std::optional<std::string> width_parameter_id;
    friend bool operator==(const SourceJson&, const SourceJson&) = default;
};

// The members that start with input_ are separate lists, and the type does not hold them to one
// length. Code that walks them side by side must compare their sizes first.
struct QuantumFlowJson : TemplateRecordHead {
    std::vector<std::string> input_state_template_ids;
    std::vector<std::int32_t> input_spin_states;
    // Each inner list is an entry of the flavour-flow catalogue; the outer list is then stored as
    // a sequence of the ids of those entries.
    std::vector<std::vector<std::int32_t>> input_flavour_flows;
    std::vector<std::vector<TextPairJson>> input_quantum_number_flows;
    std::string flavour_flow_operation;
    std::string quantum_number_flow_operation;
    std::vector<CouplingOrderJson> coupling_orders;
    std::string result_state_template_id;
    std::int32_t result_spin_state = 0;
    std::vector<std::int32_t> result_flavour_flow;
    std::vector<TextPairJson> result_quantum_number_flow;
    ExactFactorJson exact_coupling;
    std::string predicate_digest;
    friend bool operator==(const QuantumFlowJson&, const QuantumFlowJson&) = default;
};

// How a transition or a closure binds its interaction: the colour
// contraction, the coupling and exact factors, where the output factor comes
// from, its equivalence class and the factor of exchanged inputs. Both
// records' documents carry these members in this order, between their own.
struct InteractionBindingJson {
    std::string color_contraction_template_id;
    ExactFactorJson binding_coupling;
    ExactFactorJson exact_factor;
    std::string output_factor_source;
    std::string equivalence_class;
    // None is distinct from a factor of one that is written out.
    std::optional<ExactFactorJson> input_exchange_factor;
    friend bool operator==(const InteractionBindingJson&, const InteractionBindingJson&) = default;
};

// With two bases, aggregate initialisation takes the head first, then the binding, then the
// members below. That is not the order of the document, where the binding stands between the
// record's own members, so the order of reading has to come from the member table and not from
// this declaration.
struct TransitionJson : TemplateRecordHead, InteractionBindingJson {
    std::vector<std::string> input_state_template_ids;
    std::string result_state_template_id;
    std::string quantum_flow_template_id;
    std::string evaluator_resolver_key;
    std::vector<std::uint32_t> canonical_input_order;
    std::vector<std::string> momentum_convention;
    std::vector<std::string> coupling_parameter_ids;
    std::vector<CouplingOrderJson> coupling_orders;
    std::string output_projection;
    std::vector<std::string> contact_orbit_step_template_ids;
    // Resolved through the digest catalogue, while the ids above are resolved through the
    // identities of the contact-orbit steps. The type does not tie the lengths of the two lists
    // together.
    std::vector<std::string> contact_orbit_step_semantic_digests;
    friend bool operator==(const TransitionJson&, const TransitionJson&) = default;
};

// Differs from a transition in that the result state may be absent and in that it lists several
// eligible quantum flows where a transition names one.
struct ClosureJson : TemplateRecordHead, InteractionBindingJson {
    std::vector<std::string> input_state_template_ids;
    std::optional<std::string> result_state_template_id;
    std::string evaluator_resolver_key;
    std::vector<std::uint32_t> canonical_input_order;
    std::vector<std::string> coupling_parameter_ids;
    std::vector<CouplingOrderJson> coupling_orders;
    std::vector<std::string> eligible_quantum_flow_template_ids;
    std::string projection;
    // Stored as a sequence of exact-factor ids, one for each coefficient and in this order,
    // repeats included.
    std::vector<ExactFactorJson> component_coefficients;
    std::string chirality_relation;
    std::optional<std::string> metric_signature;
    friend bool operator==(const ClosureJson&, const ClosureJson&) = default;
};

using PortJson = std::array<std::uint32_t, 2>;
using PortPairingJson = std::array<PortJson, 2>;

// Nested in a colour contraction and without a head. Its proof digest, provenance and shape kinds
// still go into the shared catalogues along with those of the rows.
struct LCColorTransitionWitnessJson {
    std::string component_operation;
    ExactFactorJson exact_factor;
    // The braces zero the array, which would otherwise hold indeterminate values in a
    // default-initialised record. The result, 0 and 0, is not a permutation, so a real value has
    // to be read into it.
    std::array<std::uint8_t, 2> input_permutation{};
    std::array<std::string, 2> input_shape_kinds;
    std::string proof_digest;
    std::vector<TextPairJson> provenance;
    std::optional<std::string> result_component_kind;
    std::string result_component_role;
    std::optional<std::string> result_shape_kind;
    std::uint8_t reverse_parent_mask = 0;
    // None only when the member is missing (null is refused).
    std::optional<std::vector<PortPairingJson>> input_port_pairings;
    // An empty list is present and so differs from None. The conversion takes both port fields
    // through check_lc_witness_port_fields instead of opening the optionals itself.
    std::optional<std::vector<PortJson>> result_port_bindings;
    friend bool operator==(const LCColorTransitionWitnessJson&, const LCColorTransitionWitnessJson&) = default;
};

// One record holds lists of terms and of witnesses, so the conversion turns this table into a
// group of tables and not into a single row for each record.
struct ColorContractionJson : TemplateRecordHead {
    std::string rule_kind;
    std::vector<std::int32_t> input_representations;
    std::optional<std::int32_t> output_representation;
    std::uint32_t ordered_open_string_arity = 0;
    ExactFactorJson exact_coefficient;
    // Terms stay in document order, and nothing in the type merges two terms with the same
    // exponent.
    std::vector<NcTermJson> nc_polynomial;
    std::string expression_digest;
    std::vector<LCColorTransitionWitnessJson> transition_witnesses;
    friend bool operator==(const ColorContractionJson&, const ColorContractionJson&) = default;
};

struct SymmetryProofJson : TemplateRecordHead {
    std::string proof_algorithm;
    // Looked up as plain texts in the string catalogue and not in the identities of one table, so
    // the entry alone does not tell which table it names.
    std::vector<std::string> subject_template_ids;
    std::vector<std::uint32_t> input_permutation;
    ExactFactorJson exact_phase;
    std::vector<std::string> expression_digests;
    std::string witness_digest;
    friend bool operator==(const SymmetryProofJson&, const SymmetryProofJson&) = default;
};

struct ContactOrbitCertificateJson : TemplateRecordHead {
    std::string algorithm;
    std::uint32_t algorithm_version = 0;
    std::uint32_t term_id = 0;
    std::string vertex;
    std::vector<std::string> particles;
    std::string evaluator_class;
    std::vector<std::uint32_t> physical_leg_equivalence_classes;
    ExactFactorJson reconstruction_factor;
    friend bool operator==(const ContactOrbitCertificateJson&, const ContactOrbitCertificateJson&) = default;
};

// Names its certificate by identity; the certificate does not list its steps. Transitions name
// steps in turn.
struct ContactOrbitStepJson : TemplateRecordHead {
    std::string certificate_template_id;
    std::string stage;
    std::uint8_t result_leg = 0;
    // Kept as an ordered list and not as a set: legs 1, 2 and legs 2, 1 are two different
    // sequences after the conversion.
    std::vector<std::uint32_t> left_covered_legs;
    std::vector<std::uint32_t> right_covered_legs;
    std::array<std::int32_t, 3> source_particle_legs{};
    ExactFactorJson reconstruction_factor;
    friend bool operator==(const ContactOrbitStepJson&, const ContactOrbitStepJson&) = default;
};

struct RuntimeHelicityVariantJson {
    std::string source_template_id;
    std::string source_state_template_id;
    // An entry may be None, which keeps its place in the list and is distinct from component 0.
    std::vector<std::optional<std::uint32_t>> embedding_source_components;
    std::vector<ExactFactorJson> embedding_factors;
    std::vector<std::uint32_t> projection_full_components;
    std::string proof_digest;
    friend bool operator==(const RuntimeHelicityVariantJson&, const RuntimeHelicityVariantJson&) = default;
};

struct RuntimeHelicityContractJson : TemplateRecordHead {
    std::string full_state_template_id;
    std::vector<RuntimeHelicityVariantJson> variants;
    std::string proof_algorithm;
    std::string proof_digest;
    friend bool operator==(const RuntimeHelicityContractJson&, const RuntimeHelicityContractJson&) = default;
};

// Has no TemplateRecordHead: the row is named by its resolver_key and carries no template_id, so
// code written for the head does not fit it.
struct EvaluatorBindingJson {
    std::string record_kind;
    std::string semantic_digest;
    std::string resolver_key;
    std::optional<std::uint32_t> prepared_kernel_id;
    std::string contract_kind;
    // Holds a digest and not a readable signature; the conversion parses it like the other
    // digests.
    std::string callable_signature;
    std::vector<std::string> input_state_template_ids;
    std::optional<std::string> output_state_template_id;
    std::vector<std::string> input_layout;
    std::vector<std::string> output_layout;
    std::vector<std::string> exact_expression_digests;
    std::vector<std::string> semantic_template_ids;
    std::string callable_kind;
    std::optional<std::string> runtime_template;
    friend bool operator==(const EvaluatorBindingJson&, const EvaluatorBindingJson&) = default;
};

// Row order is part of the value. The conversion hands each record on with its position, and
// equality compares the tables row by row, so sorting a table gives a different catalogue.
struct SemanticCatalogJson {
    CatalogHeaderJson header;
    std::vector<ParameterJson> parameters;
    std::vector<CurrentStateJson> current_states;
    std::vector<SourceJson> sources;
    std::vector<QuantumFlowJson> quantum_flows;
    std::vector<ContactOrbitCertificateJson> contact_orbit_certificates;
    std::vector<ContactOrbitStepJson> contact_orbit_steps;
    std::vector<TransitionJson> transitions;
    std::vector<PropagatorJson> propagators;
    std::vector<ClosureJson> closures;
    std::vector<ColorContractionJson> color_contractions;
    std::vector<SymmetryProofJson> symmetry_proofs;
    std::vector<RuntimeHelicityContractJson> runtime_helicity_contracts;
    std::vector<EvaluatorBindingJson> evaluator_bindings;
    friend bool operator==(const SemanticCatalogJson&, const SemanticCatalogJson&) = default;
};

// Member tables (found by argument-dependent lookup from json::Tag<T>).
const json::Record<ExactFactorJson>& json_record(json::Tag<ExactFactorJson>);
// Each overload returns a reference, so the table behind it must outlive the call.
// TemplateRecordHead and InteractionBindingJson have no table declared here, so a record's own
// table must list the members it inherits.
const json::Record<CatalogHeaderJson>& json_record(json::Tag<CatalogHeaderJson>);
const json::Record<ParameterJson>& json_record(json::Tag<ParameterJson>);
const json::Record<CurrentStateJson>& json_record(json::Tag<CurrentStateJson>);
const json::Record<PropagatorJson>& json_record(json::Tag<PropagatorJson>);
const json::Record<LCColorSourceSeedJson>& json_record(json::Tag<LCColorSourceSeedJson>);
const json::Record<SourceJson>& json_record(json::Tag<SourceJson>);
const json::Record<QuantumFlowJson>& json_record(json::Tag<QuantumFlowJson>);
const json::Record<TransitionJson>& json_record(json::Tag<TransitionJson>);
const json::Record<ClosureJson>& json_record(json::Tag<ClosureJson>);
const json::Record<LCColorTransitionWitnessJson>& json_record(json::Tag<LCColorTransitionWitnessJson>);
const json::Record<ColorContractionJson>& json_record(json::Tag<ColorContractionJson>);
const json::Record<SymmetryProofJson>& json_record(json::Tag<SymmetryProofJson>);
const json::Record<ContactOrbitCertificateJson>& json_record(json::Tag<ContactOrbitCertificateJson>);
const json::Record<ContactOrbitStepJson>& json_record(json::Tag<ContactOrbitStepJson>);
const json::Record<RuntimeHelicityVariantJson>& json_record(json::Tag<RuntimeHelicityVariantJson>);
const json::Record<RuntimeHelicityContractJson>& json_record(json::Tag<RuntimeHelicityContractJson>);
const json::Record<EvaluatorBindingJson>& json_record(json::Tag<EvaluatorBindingJson>);
const json::Record<SemanticCatalogJson>& json_record(json::Tag<SemanticCatalogJson>);

}  // namespace corvesta::recurrence

namespace corvesta::json {

// The two-element tuples of the catalogue: a JSON array of exactly two
// elements, "a tuple of size 2".
template <>
struct Codec<recurrence::CouplingOrderJson> {
    // The specialisation must be declared before anything uses Codec for this type; otherwise the
    // primary template could be instantiated in its place. Keeping it beside the record ensures
    // that.
    static ReadStatus read(Deserializer& d, recurrence::CouplingOrderJson& out);
    static Value to_value(const recurrence::CouplingOrderJson& v);
};
template <>
struct Codec<recurrence::NcTermJson> {
    // The second element is itself an exact factor, so the reading of a term includes the reading
    // of a nested record.
    static ReadStatus read(Deserializer& d, recurrence::NcTermJson& out);
    static Value to_value(const recurrence::NcTermJson& v);
};

}  // namespace corvesta::json
