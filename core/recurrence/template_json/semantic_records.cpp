// The member tables of the catalogue records, in declaration order: the
// order of the positional form, of the "unknown field" list and of the
// missing-member check.
#include "core/recurrence/template_json/semantic_records.hpp"

#include <initializer_list>
#include <vector>

#include "core/recurrence/template_json/exact_factor_json.hpp"

namespace corvesta::recurrence {

using json::optional;
using json::optional_non_null;
using json::Record;
using json::required;
using json::Tag;

namespace {

// The head's members as fields of the record `R` (derived from the head),
// followed by `own`.
template <class R>
std::vector<json::Field<R>> with_template_record_head(std::initializer_list<json::Field<R>> own) {
    using H = TemplateRecordHead;
    // A member of the head named as a member of R, which the readers take.
    const auto member = []<class T>(T H::* m) -> T R::* { return m; };
    // The three head members go in first, so a record built through this helper has record_kind,
    // semantic_digest and template_id at positions 0, 1 and 2 of its positional form, and its own
    // members start at position 3. Changing the order of the pushes below would shift the
    // positional form of every such record at once.
    std::vector<json::Field<R>> fields;
    // Three is the number of head fields pushed below; change it with them. ParameterJson, with
    // eight members of its own, gets room for 11. A wrong count costs only a reallocation, not a
    // wrong table.
    fields.reserve(3 + own.size());
    fields.push_back(required("record_kind", member(&H::record_kind)));
    fields.push_back(required("semantic_digest", member(&H::semantic_digest)));
    fields.push_back(required("template_id", member(&H::template_id)));
    // The elements of an initializer_list are const and its backing array lives only as long as
    // the caller's full expression, so the fields are copied into the vector. The returned table
    // then owns everything it needs and can outlive the braces at the call.
    fields.insert(fields.end(), own.begin(), own.end());
    return fields;
}

// The fields of a record `R` that binds an interaction (derived from the
// head and the binding): the head's, `before`, the binding's, then `after`.
template <class R>
std::vector<json::Field<R>> with_interaction_binding(std::initializer_list<json::Field<R>> before,
                                                     std::initializer_list<json::Field<R>> after) {
    using B = InteractionBindingJson;
    // A pointer to a member of a base converts implicitly to a pointer to the same member of a
    // derived class. The conversion compiles only while B is an unambiguous, accessible and
    // non-virtual base of R, so a record that does not derive from the binding is refused at build
    // time.
    const auto member = []<class T>(T B::* m) -> T R::* { return m; };
    // The head helper is called with `before` as the record's own list, which yields the head and
    // then `before`. The binding members can therefore be appended directly, and they start at
    // position 3 + before.size().
    std::vector<json::Field<R>> fields = with_template_record_head<R>(before);
    // Six is the number of binding members pushed below. TransitionJson reserves 3 + 8 + 6 + 3 =
    // 20 fields and ClosureJson 3 + 7 + 6 + 4 = 20.
    fields.reserve(fields.size() + 6 + after.size());
    fields.push_back(required("color_contraction_template_id", member(&B::color_contraction_template_id)));
    fields.push_back(required("binding_coupling", member(&B::binding_coupling)));
    fields.push_back(required("exact_factor", member(&B::exact_factor)));
    fields.push_back(required("output_factor_source", member(&B::output_factor_source)));
    fields.push_back(required("equivalence_class", member(&B::equivalence_class)));
    // This is the one binding member a document may omit. In both records that use the helper a
    // required member follows it in `after`, so in the positional form its slot is in the middle
    // and not at the end that could simply be left off.
    fields.push_back(optional("input_exchange_factor", member(&B::input_exchange_factor)));
    fields.insert(fields.end(), after.begin(), after.end());
    return fields;
}

}  // namespace

// The Tag argument carries no data; its type alone selects the overload for a record, as in the
// overloads that follow. Each table is a function-local static: it is built on the first call, its
// initialisation is thread-safe under the language rules, and later calls return a reference to
// the same object, so callers may keep that reference but must not expect a fresh copy.
const Record<ExactFactorJson>& json_record(Tag<ExactFactorJson>) {
    // The field list comes from a shared template, instantiated here for the record itself, so a
    // change to the members of an exact factor belongs in that template and not in this table.
    static const Record<ExactFactorJson> r("ExactFactorJson", exact_factor_json_fields<ExactFactorJson>());
    return r;
}

// The header is not a row: it has no record kind, template id or semantic digest, so the table is
// written without the head helper. It demands that the six members be present but does not compare
// their values; the ABI texts and digests are checked by read_semantic_catalog_json. The member
// catalog_digest is the one left out when the catalogue digest is computed, since a digest cannot
// cover itself.
const Record<CatalogHeaderJson>& json_record(Tag<CatalogHeaderJson>) {
    static const Record<CatalogHeaderJson> r(
        "CatalogHeaderJson",
        {
            required("abi", &CatalogHeaderJson::abi),
            required("canonicalization_abi", &CatalogHeaderJson::canonicalization_abi),
            required("compiled_model_digest", &CatalogHeaderJson::compiled_model_digest),
            required("exact_scalar_abi", &CatalogHeaderJson::exact_scalar_abi),
            required("prepared_kernel_pack_digest", &CatalogHeaderJson::prepared_kernel_pack_digest),
            required("catalog_digest", &CatalogHeaderJson::catalog_digest),
        });
    return r;
}

// The JSON name "mutable" is a C++ keyword, so the struct member carries a trailing underscore
// while the text in the table stays as the document spells it. The string, not the C++ name, is
// what a document must match. Of the three optional members only prepared_parameter_id is last;
// default_value and exact_expression_digest come before a required member, so their positions
// still count in the positional form.
const Record<ParameterJson>& json_record(Tag<ParameterJson>) {
    using R = ParameterJson;
    static const Record<R> r("ParameterJson", with_template_record_head<R>({
                                                  required("name", &R::name),
                                                  required("parameter_kind", &R::parameter_kind),
                                                  required("value_type", &R::value_type),
                                                  required("mutable", &R::mutable_),
                                                  optional("default_value", &R::default_value),
                                                  optional("exact_expression_digest", &R::exact_expression_digest),
                                                  required("dependency_parameter_ids", &R::dependency_parameter_ids),
                                                  optional("prepared_parameter_id", &R::prepared_parameter_id),
                                              }));
    return r;
}

// Fourteen own members after the head make 17 in all. The three optional ones stand together at
// the end; a new required member placed after them would turn them into slots in the middle of the
// positional form.
const Record<CurrentStateJson>& json_record(Tag<CurrentStateJson>) {
    using R = CurrentStateJson;
    static const Record<R> r("CurrentStateJson", with_template_record_head<R>({
                                                     required("particle_id", &R::particle_id),
                                                     required("anti_particle_id", &R::anti_particle_id),
                                                     required("species_id", &R::species_id),
                                                     required("orientation", &R::orientation),
                                                     required("statistics", &R::statistics),
                                                     required("color_representation", &R::color_representation),
                                                     required("basis", &R::basis),
                                                     required("tensor_ordering", &R::tensor_ordering),
                                                     required("dimension", &R::dimension),
                                                     required("chirality", &R::chirality),
                                                     required("lc_color_shape_kind", &R::lc_color_shape_kind),
                                                     optional("auxiliary_kind", &R::auxiliary_kind),
                                                     optional("mass_parameter_id", &R::mass_parameter_id),
                                                     optional("width_parameter_id", &R::width_parameter_id),
                                                 }));
    return r;
}

// Only state_template_id and applies_propagator are required beyond the head; the other seven may
// be absent. The table ties none of them to the value of applies_propagator, so a record with that
// flag set and no evaluator_resolver_key still passes this stage, and code that uses these members
// must handle their absence.
const Record<PropagatorJson>& json_record(Tag<PropagatorJson>) {
    using R = PropagatorJson;
    static const Record<R> r("PropagatorJson",
                             with_template_record_head<R>({
                                 required("state_template_id", &R::state_template_id),
                                 required("applies_propagator", &R::applies_propagator),
                                 optional("evaluator_resolver_key", &R::evaluator_resolver_key),
                                 optional("numerator_expression_digest", &R::numerator_expression_digest),
                                 optional("denominator_expression_digest", &R::denominator_expression_digest),
                                 optional("mass_parameter_id", &R::mass_parameter_id),
                                 optional("width_parameter_id", &R::width_parameter_id),
                                 optional("gauge", &R::gauge),
                                 optional("linearity_proof_template_id", &R::linearity_proof_template_id),
                             }));
    return r;
}

// This record is not a row of any of the thirteen catalogue tables, so it has no head and its
// positional form starts at operation. Its component_kind may be absent although three required
// members follow it, which fixes component_role at position 3 whether or not a kind is given.
const Record<LCColorSourceSeedJson>& json_record(Tag<LCColorSourceSeedJson>) {
    using R = LCColorSourceSeedJson;
    static const Record<R> r("LCColorSourceSeedJson", {
                                                          required("operation", &R::operation),
                                                          required("output_shape_kind", &R::output_shape_kind),
                                                          optional("component_kind", &R::component_kind),
                                                          required("component_role", &R::component_role),
                                                          required("proof_digest", &R::proof_digest),
                                                          required("provenance", &R::provenance),
                                                      });
    return r;
}

// The head and twelve own members give 15 positions. Unlike a propagator, a source must name its
// evaluator_resolver_key; only the mass and width parameter ids at the end may be absent.
const Record<SourceJson>& json_record(Tag<SourceJson>) {
    using R = SourceJson;
    static const Record<R> r("SourceJson",
                             with_template_record_head<R>({
                                 required("state_template_id", &R::state_template_id),
                                 required("crossing", &R::crossing),
                                 required("wavefunction_family", &R::wavefunction_family),
                                 required("helicity", &R::helicity),
                                 required("spin_state", &R::spin_state),
                                 required("flavour_flow", &R::flavour_flow),
                                 required("quantum_number_flow", &R::quantum_number_flow),
                                 required("lc_color_seed", &R::lc_color_seed),
                                 required("wavefunction_expression_digest", &R::wavefunction_expression_digest),
                                 required("evaluator_resolver_key", &R::evaluator_resolver_key),
                                 optional("mass_parameter_id", &R::mass_parameter_id),
                                 optional("width_parameter_id", &R::width_parameter_id),
                             }));
    return r;
}

// All 16 members are required, so a flow with nothing to say for one of them must still write that
// member out. The four input_ members are read as separate fields, and the table does not compare
// their lengths with one another.
const Record<QuantumFlowJson>& json_record(Tag<QuantumFlowJson>) {
    using R = QuantumFlowJson;
    static const Record<R> r("QuantumFlowJson",
                             with_template_record_head<R>({
                                 required("input_state_template_ids", &R::input_state_template_ids),
                                 required("input_spin_states", &R::input_spin_states),
                                 required("input_flavour_flows", &R::input_flavour_flows),
                                 required("input_quantum_number_flows", &R::input_quantum_number_flows),
                                 required("flavour_flow_operation", &R::flavour_flow_operation),
                                 required("quantum_number_flow_operation", &R::quantum_number_flow_operation),
                                 required("coupling_orders", &R::coupling_orders),
                                 required("result_state_template_id", &R::result_state_template_id),
                                 required("result_spin_state", &R::result_spin_state),
                                 required("result_flavour_flow", &R::result_flavour_flow),
                                 required("result_quantum_number_flow", &R::result_quantum_number_flow),
                                 required("exact_coupling", &R::exact_coupling),
                                 required("predicate_digest", &R::predicate_digest),
                             }));
    return r;
}

// The binding members sit between two groups of own members, so their positions depend on the
// first group. Here the head takes 0 to 2, the first group 3 to 10, the binding 11 to 16 and the
// last group 17 to 19; exact_factor is thus at 13. Adding a member to the first braces moves
// everything behind it, while adding one at the end of the second leaves the existing positions
// alone.
const Record<TransitionJson>& json_record(Tag<TransitionJson>) {
    using R = TransitionJson;
    static const Record<R> r(
        "TransitionJson",
        with_interaction_binding<R>(
            {
                required("input_state_template_ids", &R::input_state_template_ids),
                required("result_state_template_id", &R::result_state_template_id),
                required("quantum_flow_template_id", &R::quantum_flow_template_id),
                required("evaluator_resolver_key", &R::evaluator_resolver_key),
                required("canonical_input_order", &R::canonical_input_order),
                required("momentum_convention", &R::momentum_convention),
                required("coupling_parameter_ids", &R::coupling_parameter_ids),
                required("coupling_orders", &R::coupling_orders),
            },
            {
                required("output_projection", &R::output_projection),
                required("contact_orbit_step_template_ids", &R::contact_orbit_step_template_ids),
                required("contact_orbit_step_semantic_digests", &R::contact_orbit_step_semantic_digests),
            }));
    return r;
}

// The layout follows that of TransitionJson, but the first group has seven members, which puts the
// binding at 10 to 15, exact_factor at 12 and projection at 16. The position of a binding member
// must therefore not be carried over from one record to the other. A closure may also lack
// result_state_template_id, which a transition must give.
const Record<ClosureJson>& json_record(Tag<ClosureJson>) {
    using R = ClosureJson;
    static const Record<R> r(
        "ClosureJson", with_interaction_binding<R>(
                           {
                               required("input_state_template_ids", &R::input_state_template_ids),
                               optional("result_state_template_id", &R::result_state_template_id),
                               required("evaluator_resolver_key", &R::evaluator_resolver_key),
                               required("canonical_input_order", &R::canonical_input_order),
                               required("coupling_parameter_ids", &R::coupling_parameter_ids),
                               required("coupling_orders", &R::coupling_orders),
                               required("eligible_quantum_flow_template_ids", &R::eligible_quantum_flow_template_ids),
                           },
                           {
                               required("projection", &R::projection),
                               required("component_coefficients", &R::component_coefficients),
                               required("chirality_relation", &R::chirality_relation),
                               optional("metric_signature", &R::metric_signature),
                           }));
    return r;
}

// The first ten members fix positions 0 to 9, so a positional witness has ten elements without
// ports and twelve with both. The two port members must stay last for the short form to work. The
// table treats them independently, so an object with only one of them passes here; the rule that
// they come together is enforced by check_lc_witness_port_fields.
const Record<LCColorTransitionWitnessJson>& json_record(Tag<LCColorTransitionWitnessJson>) {
    using R = LCColorTransitionWitnessJson;
    static const Record<R> r("LCColorTransitionWitnessJson",
                             {
                                 required("component_operation", &R::component_operation),
                                 required("exact_factor", &R::exact_factor),
                                 required("input_permutation", &R::input_permutation),
                                 required("input_shape_kinds", &R::input_shape_kinds),
                                 required("proof_digest", &R::proof_digest),
                                 required("provenance", &R::provenance),
                                 optional("result_component_kind", &R::result_component_kind),
                                 required("result_component_role", &R::result_component_role),
                                 optional("result_shape_kind", &R::result_shape_kind),
                                 required("reverse_parent_mask", &R::reverse_parent_mask),
                                 // Missing means no canonical ports; null is refused, and the
                                 // positional form may leave both off at its end.
                                 optional_non_null("input_port_pairings", &R::input_port_pairings),
                                 optional_non_null("result_port_bindings", &R::result_port_bindings),
                             });
    return r;
}

// Each contraction carries its transition_witnesses inside its own row, so the row's
// semantic_digest covers them too and a change to a witness changes the digest of the whole
// contraction. The optional output_representation lies between required members and keeps its
// position, 5, in the positional form.
const Record<ColorContractionJson>& json_record(Tag<ColorContractionJson>) {
    using R = ColorContractionJson;
    static const Record<R> r("ColorContractionJson",
                             with_template_record_head<R>({
                                 required("rule_kind", &R::rule_kind),
                                 required("input_representations", &R::input_representations),
                                 optional("output_representation", &R::output_representation),
                                 required("ordered_open_string_arity", &R::ordered_open_string_arity),
                                 required("exact_coefficient", &R::exact_coefficient),
                                 required("nc_polynomial", &R::nc_polynomial),
                                 required("expression_digest", &R::expression_digest),
                                 required("transition_witnesses", &R::transition_witnesses),
                             }));
    return r;
}

// The head and six own members, none of them optional. The table settles presence and order only;
// it does not check that input_permutation is a permutation or that its length fits the subjects.
const Record<SymmetryProofJson>& json_record(Tag<SymmetryProofJson>) {
    using R = SymmetryProofJson;
    static const Record<R> r("SymmetryProofJson", with_template_record_head<R>({
                                                      required("proof_algorithm", &R::proof_algorithm),
                                                      required("subject_template_ids", &R::subject_template_ids),
                                                      required("input_permutation", &R::input_permutation),
                                                      required("exact_phase", &R::exact_phase),
                                                      required("expression_digests", &R::expression_digests),
                                                      required("witness_digest", &R::witness_digest),
                                                  }));
    return r;
}

// Eight own members, none optional, give 11 positions. Both algorithm and algorithm_version must
// be written, so a certificate cannot leave its version to a default.
const Record<ContactOrbitCertificateJson>& json_record(Tag<ContactOrbitCertificateJson>) {
    using R = ContactOrbitCertificateJson;
    static const Record<R> r("ContactOrbitCertificateJson",
                             with_template_record_head<R>({
                                 required("algorithm", &R::algorithm),
                                 required("algorithm_version", &R::algorithm_version),
                                 required("term_id", &R::term_id),
                                 required("vertex", &R::vertex),
                                 required("particles", &R::particles),
                                 required("evaluator_class", &R::evaluator_class),
                                 required("physical_leg_equivalence_classes", &R::physical_leg_equivalence_classes),
                                 required("reconstruction_factor", &R::reconstruction_factor),
                             }));
    return r;
}

// Seven own members, none optional, bring the record to 10 positions. The left and right covered
// legs are read as independent fields: this table does not check that they are disjoint or how
// they relate to result_leg.
const Record<ContactOrbitStepJson>& json_record(Tag<ContactOrbitStepJson>) {
    using R = ContactOrbitStepJson;
    static const Record<R> r("ContactOrbitStepJson",
                             with_template_record_head<R>({
                                 required("certificate_template_id", &R::certificate_template_id),
                                 required("stage", &R::stage),
                                 required("result_leg", &R::result_leg),
                                 required("left_covered_legs", &R::left_covered_legs),
                                 required("right_covered_legs", &R::right_covered_legs),
                                 required("source_particle_legs", &R::source_particle_legs),
                                 required("reconstruction_factor", &R::reconstruction_factor),
                             }));
    return r;
}

// A variant is nested and not a catalogue row, so it has neither head nor template id. The table
// cannot express how its component and factor lists must agree, nor the order of variants within a
// contract; read_semantic_catalog_json checks order and shape once the records have been read.
const Record<RuntimeHelicityVariantJson>& json_record(Tag<RuntimeHelicityVariantJson>) {
    using R = RuntimeHelicityVariantJson;
    static const Record<R> r("RuntimeHelicityVariantJson",
                             {
                                 required("source_template_id", &R::source_template_id),
                                 required("source_state_template_id", &R::source_state_template_id),
                                 required("embedding_source_components", &R::embedding_source_components),
                                 required("embedding_factors", &R::embedding_factors),
                                 required("projection_full_components", &R::projection_full_components),
                                 required("proof_digest", &R::proof_digest),
                             });
    return r;
}

// The contract is the row, with the head in front of four own members. It has a proof_digest of
// its own, distinct from the semantic_digest in its head and from the proof_digest of each
// variant.
const Record<RuntimeHelicityContractJson>& json_record(Tag<RuntimeHelicityContractJson>) {
    using R = RuntimeHelicityContractJson;
    static const Record<R> r("RuntimeHelicityContractJson",
                             with_template_record_head<R>({
                                 required("full_state_template_id", &R::full_state_template_id),
                                 required("variants", &R::variants),
                                 required("proof_algorithm", &R::proof_algorithm),
                                 required("proof_digest", &R::proof_digest),
                             }));
    return r;
}

// This row is identified by resolver_key and has no template_id, so the head helper cannot be
// used: it would make template_id a required member. The first two members are written out by
// hand, and resolver_key takes position 2, where other rows hold their template id. The name must
// stay the same as the identity_key for "evaluator_bindings" in kSemanticCatalogTables.
const Record<EvaluatorBindingJson>& json_record(Tag<EvaluatorBindingJson>) {
    using R = EvaluatorBindingJson;
    static const Record<R> r("EvaluatorBindingJson",
                             {
                                 required("record_kind", &R::record_kind),
                                 required("semantic_digest", &R::semantic_digest),
                                 required("resolver_key", &R::resolver_key),
                                 optional("prepared_kernel_id", &R::prepared_kernel_id),
                                 required("contract_kind", &R::contract_kind),
                                 required("callable_signature", &R::callable_signature),
                                 required("input_state_template_ids", &R::input_state_template_ids),
                                 optional("output_state_template_id", &R::output_state_template_id),
                                 required("input_layout", &R::input_layout),
                                 required("output_layout", &R::output_layout),
                                 required("exact_expression_digests", &R::exact_expression_digests),
                                 required("semantic_template_ids", &R::semantic_template_ids),
                                 required("callable_kind", &R::callable_kind),
                                 optional("runtime_template", &R::runtime_template),
                             });
    return r;
}

// The thirteen tables follow the header in the same order as in kSemanticCatalogTables. A new
// table needs an entry in both places, or authentication and reading would cover different sets.
// Since each one is required, a catalogue with no rows of some kind must still carry that member
// as an empty list.
const Record<SemanticCatalogJson>& json_record(Tag<SemanticCatalogJson>) {
    using R = SemanticCatalogJson;
    static const Record<R> r("SemanticCatalogJson",
                             {
                                 required("header", &R::header),
                                 required("parameters", &R::parameters),
                                 required("current_states", &R::current_states),
                                 required("sources", &R::sources),
                                 required("quantum_flows", &R::quantum_flows),
                                 required("contact_orbit_certificates", &R::contact_orbit_certificates),
                                 required("contact_orbit_steps", &R::contact_orbit_steps),
                                 required("transitions", &R::transitions),
                                 required("propagators", &R::propagators),
                                 required("closures", &R::closures),
                                 required("color_contractions", &R::color_contractions),
                                 required("symmetry_proofs", &R::symmetry_proofs),
                                 required("runtime_helicity_contracts", &R::runtime_helicity_contracts),
                                 required("evaluator_bindings", &R::evaluator_bindings),
                             });
    return r;
}

}  // namespace corvesta::recurrence

namespace corvesta::json {

using recurrence::CouplingOrderJson;
using recurrence::NcTermJson;

// A coupling order is a bare two-element array and not an object, for example ["QCD", 2], which
// gives name "QCD" and order 2. The callback captures nothing and receives the target as a void
// pointer, so the type in its static_cast must match the `out` passed to read_fixed.
ReadStatus Codec<CouplingOrderJson>::read(Deserializer& d, CouplingOrderJson& out) {
    return detail::read_fixed(d, 2, "a tuple of size 2", &out, [](Deserializer& dd, void* self, std::size_t i) {
        auto& p = *static_cast<CouplingOrderJson*>(self);
        // Position 0 is the name and any other index falls to order, which is right only while the
        // size passed above is 2. Both parts are read straight into the target, so a failure on
        // the second leaves the name already written, and `out` should be used only after a
        // successful read.
        return i == 0 ? json::read_into(dd, p.name) : json::read_into(dd, p.order);
    });
}
Value Codec<CouplingOrderJson>::to_value(const CouplingOrderJson& v) {
    // The elements must be written in the order in which read takes them, or a round trip would
    // swap name and order. The cast selects the unsigned 64-bit integer form of Value whatever the
    // declared width of order.
    return Value(Array{Value(v.name), Value(static_cast<std::uint64_t>(v.order))});
}

// A term is the pair [exponent, coefficient], with the exponent first. The coefficient is read
// through read_into for its own type, so its format is decided there and a failure inside it
// becomes the failure of the whole term.
ReadStatus Codec<NcTermJson>::read(Deserializer& d, NcTermJson& out) {
    return detail::read_fixed(d, 2, "a tuple of size 2", &out, [](Deserializer& dd, void* self, std::size_t i) {
        auto& p = *static_cast<NcTermJson*>(self);
        return i == 0 ? json::read_into(dd, p.exponent) : json::read_into(dd, p.coefficient);
    });
}
Value Codec<NcTermJson>::to_value(const NcTermJson& v) {
    // The exponent is widened as a signed integer, unlike the order above, so a term with exponent
    // -1 is written as -1 and not as a huge unsigned number. The coefficient goes through
    // json::to_value, the counterpart of the read_into call that reads it.
    return Value(Array{Value(static_cast<std::int64_t>(v.exponent)), json::to_value(v.coefficient)});
}

}  // namespace corvesta::json
