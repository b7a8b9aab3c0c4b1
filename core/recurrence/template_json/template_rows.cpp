/*
 * Converts one parsed record at a time into one template-input row, replacing its texts, digests,
 * factors, lists and references with ids found in the shared catalogues and identity indexes. Both
 * must be complete before the first call, because the converters take them as const and only look
 * values up. A list is resolved in two steps: each item becomes an id, and the resulting list of
 * ids is then found as a whole in a sequence catalogue. The first failure is returned at once, so
 * the order of the statements decides which fault a bad record reports. The converters share no
 * changing state, and a row's id comes from the position the caller passes.
 */
#include "core/recurrence/template_json/template_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <tuple>
#include <vector>

#include "core/foundations/diagnostics.hpp"
#include "core/recurrence/input/row_labels.hpp"

namespace corvesta::recurrence {
namespace {

Result<std::uint32_t> string_id(const TemplateInputCatalogues& c, std::string_view text) {
    return lookup_canonical_string_id(c.strings, text);
}

Result<std::uint32_t> digest_id(const TemplateInputCatalogues& c, std::string_view text) {
    return lookup_digest_catalog_id(c.digests, text);
}

// An absent digest is a valid value and becomes kMissingCatalogId, while a present digest goes
// through the ordinary lookup and can fail. The two cases must stay apart, or a bad digest would
// pass for one that was left out.
Result<std::uint32_t> optional_digest_id(const TemplateInputCatalogues& c, const std::optional<std::string>& text) {
    if (!text) return kMissingCatalogId;
    return digest_id(c, *text);
}

// Absent: u32::MAX; present and unknown: "unknown {label}" (the role only).
// Identity indexes and name catalogues are the same map type.
Result<std::uint32_t> optional_identity(const IdentityIndex& index, const std::optional<std::string>& text,
                                        std::string_view label) {
    // The optional is rebuilt around a view so that the text is not copied; the view borrows from
    // the record, which outlives the call.
    return canonical_name_id(text ? std::optional<std::string_view>(*text) : std::nullopt, index, label);
}
template <LabelWriter Label>
Result<std::uint32_t> optional_identity(const IdentityIndex& index, const std::optional<std::string>& text,
                                        Label&& label) {
    // The inner call passes a string_view and so picks the overload above, not this template
    // again. Callers can then give a label that needs formatting as a callable instead of a
    // finished string.
    return check_labelled([&](std::string_view l) { return optional_identity(index, text, l); }, label);
}

// The optional mass and width parameters a row names, each reported as
// "{role} mass parameter" / "{role} width parameter" when unknown.
template <class Row, class Json>
Status resolve_mass_and_width(Row& row, const TemplateIdentityIndexes& ids, const Json& r, std::string_view role) {
    // Mass is resolved before width, so a record with both unknown reports the mass. The role
    // completes the message: "current" gives "current mass parameter".
    row.mass_parameter_id = CORVESTA_TRY(
        optional_identity(ids.parameters, r.mass_parameter_id, [&] { return fmt::format("{} mass parameter", role); }));
    row.width_parameter_id = CORVESTA_TRY(optional_identity(ids.parameters, r.width_parameter_id,
                                                            [&] { return fmt::format("{} width parameter", role); }));
    return {};
}

// Keeps the pairs in the record's order and neither sorts nor merges them, so the catalogue must
// have been keyed by the same order for the lookup to match.
std::vector<QuantumNumberFlow> flow_key(std::span<const TextPairJson> pairs) {
    std::vector<QuantumNumberFlow> key;
    key.reserve(pairs.size());
    for (const TextPairJson& p : pairs) key.emplace_back(p[0], p[1]);
    return key;
}

// The ids of one list a row names, looked up as a sequence once the row's
// other members are resolved. Rows name short lists (a few states, labels,
// digests or factors), kept inline; a longer one moves to the heap. A
// vector for each was most of the allocations of turning a row into ids.
class IdList {
public:
    // The first 16 ids go into the inline array. The 17th finds it full, copies those 16 to the
    // heap and is appended there, and later ids follow it directly because heap_ is no longer
    // empty.
    void push_back(std::uint32_t id) {
        if (heap_.empty() && size_ < inline_.size()) {
            inline_[size_++] = id;
            return;
        }
        // The inline ids must be copied before the new one is added: once heap_ holds anything,
        // the span conversion returns heap_ alone, and the first 16 would be lost from the list.
        if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
        heap_.push_back(id);
        ++size_;
    }
    // The view points into this object, so it ends with the object and may be invalidated by
    // another push_back. The converters keep each list in a named local until its sequence lookup
    // has returned.
    operator std::span<const std::uint32_t>() const noexcept {
        if (!heap_.empty()) return heap_;
        return {inline_.data(), size_};
    }

private:
    std::array<std::uint32_t, 16> inline_{};
    // Empty while the ids fit inline_; otherwise it holds the complete list, not just the
    // overflow.
    std::vector<std::uint32_t> heap_;
    // Counts every id pushed, but is needed only while heap_ is empty, both to find the next
    // inline slot and to bound the inline view.
    std::size_t size_ = 0;
};

// The id of each item, in order; the first item that does not resolve is
// the fault.
template <class Item, class Lookup>
Result<IdList> ids_of(std::span<const Item> items, Lookup lookup) {
    // Nothing is dropped or merged: repeated items give repeated ids, and an empty input gives an
    // empty list, which is still looked up as a sequence afterwards.
    IdList ids;
    for (const Item& item : items) ids.push_back(CORVESTA_TRY(lookup(item)));
    return ids;
}

// "string {quoted} is absent from the canonical catalog" for the first miss.
Result<IdList> string_id_list(const TemplateInputCatalogues& c, std::span<const std::string> texts) {
    return ids_of(texts, [&](const std::string& t) { return lookup_canonical_string_id(c.strings, t); });
}

Result<IdList> digest_id_list(const TemplateInputCatalogues& c, std::span<const std::string> texts) {
    return ids_of(texts, [&](const std::string& t) { return digest_id(c, t); });
}

// Each factor is resolved to its catalogue id first, so a list of factors can be stored as an
// ordinary u32 sequence.
Result<IdList> factor_id_list(const TemplateInputCatalogues& c, std::span<const ExactFactorJson> factors) {
    return ids_of(factors, [&](const ExactFactorJson& f) { return read_json_exact_factor(c.exact_factors, f); });
}

// An absent factor becomes kMissingCatalogId and is not replaced by a factor of one, so a reader
// can tell that none was given.
Result<std::uint32_t> optional_factor_id(const TemplateInputCatalogues& c, const std::optional<ExactFactorJson>& f) {
    if (!f) return kMissingCatalogId;
    return read_json_exact_factor(c.exact_factors, *f);
}

// The rows of `texts` in `index`, then the id of that list as a u32 sequence.
Result<std::uint32_t> identity_sequence_id(const TemplateInputCatalogues& c, std::span<const std::string> texts,
                                           const IdentityIndex& index, std::string_view each, std::string_view whole) {
    // Two different faults are possible here, and each has its own label: a name missing from the
    // index is reported with `each`, a list of rows missing from the sequence catalogue with
    // `whole`. If the index maps two names to rows 0 and 2, the sequence looked up is [0, 2].
    const IdList rows =
        CORVESTA_TRY(ids_of(texts, [&](const std::string& t) { return lookup_template_identity(index, t, each); }));
    return canonical_sequence_id(rows, c.u32_sequences, whole);
}

Result<std::uint32_t> u32_sequence(const TemplateInputCatalogues& c, std::span<const std::uint32_t> values,
                                   std::string_view label) {
    return canonical_sequence_id(values, c.u32_sequences, label);
}

// Signed lists have a catalogue of their own, so an id from here means nothing in the u32
// sequences, even if the numbers in both lists are equal.
Result<std::uint32_t> i32_sequence(const TemplateInputCatalogues& c, std::span<const std::int32_t> values,
                                   std::string_view label) {
    return canonical_sequence_id(values, c.i32_sequences, label);
}

// The labels of a transition's or a closure's binding faults.
struct InteractionBindingLabels {
    // These are views that own no text; the callers pass string literals, which outlive the call.
    std::string_view color_contraction, output_factor_source;
};

// The binding members of a transition or closure row, in the record's order.
template <class Row>
Status convert_interaction_binding(const TemplateInputCatalogues& c, const TemplateIdentityIndexes& ids,
                                   const InteractionBindingJson& r, InteractionBindingLabels labels, Row& row) {
    // Shared by transitions and closures, whose rows must offer the same member names. The labels
    // are the only difference, so a fault still names the kind of record it came from.
    row.color_contraction_template_id = CORVESTA_TRY(
        lookup_template_identity(ids.color_contractions, r.color_contraction_template_id, labels.color_contraction));
    // The binding coupling and the exact factor are stored as two separate ids from the same
    // factor catalogue; they are not multiplied together here.
    row.binding_coupling_factor_id = CORVESTA_TRY(read_json_exact_factor(c.exact_factors, r.binding_coupling));
    row.exact_factor_id = CORVESTA_TRY(read_json_exact_factor(c.exact_factors, r.exact_factor));
    row.output_factor_source =
        CORVESTA_TRY(lookup_named_word(r.output_factor_source, kOutputFactorSources, labels.output_factor_source));
    row.equivalence_class_string_id = CORVESTA_TRY(string_id(c, r.equivalence_class));
    row.input_exchange_factor_id = CORVESTA_TRY(optional_factor_id(c, r.input_exchange_factor));
    return {};
}

}  // namespace

Result<ParameterRow> convert_parameter_row(const TemplateInputCatalogues& c, const TemplateIdentityIndexes& ids,
                                           std::uint64_t position, const ParameterJson& r) {
    ParameterRow row;
    // The id is the record's position narrowed to u32, so the caller must pass positions that
    // match the order in which the rows are stored.
    row.id = CORVESTA_TRY(checked_u32_index(position, "parameter row"));
    row.template_string_id = CORVESTA_TRY(string_id(c, r.template_id));
    row.name_string_id = CORVESTA_TRY(string_id(c, r.name));
    row.kind = CORVESTA_TRY(lookup_named_word(r.parameter_kind, kParameterKinds, "parameter kind"));
    row.value_type = CORVESTA_TRY(lookup_named_word(r.value_type, kParameterValueTypes, "parameter value type"));
    // A parameter without a default gets kMissingCatalogId, which differs from a default of zero:
    // that one is a real factor with an id of its own.
    if (r.default_value)
        row.default_factor_id = CORVESTA_TRY(read_json_exact_factor(c.exact_factors, *r.default_value));
    else row.default_factor_id = kMissingCatalogId;
    row.exact_expression_digest_id = CORVESTA_TRY(optional_digest_id(c, r.exact_expression_digest));
    // Dependencies become rows of the parameter index in the order listed. Only their existence is
    // checked here; cycles or a parameter naming itself are not looked for.
    row.dependency_sequence_id = CORVESTA_TRY(identity_sequence_id(
        c, r.dependency_parameter_ids, ids.parameters, "parameter dependency", "parameter dependency sequence"));
    // Copied as a number, with no lookup in a catalogue or index, so a wrong value is not noticed
    // at this point.
    row.prepared_parameter_id = r.prepared_parameter_id.value_or(kMissingCatalogId);
    row.mutable_ = r.mutable_ ? 1 : 0;
    row.semantic_digest_id = CORVESTA_TRY(digest_id(c, r.semantic_digest));
    return row;
}

Result<CurrentStateRow> convert_current_state_row(const TemplateInputCatalogues& c, const TemplateIdentityIndexes& ids,
                                                  std::uint64_t position, const CurrentStateJson& r) {
    // The tensor labels first: a label the string catalogue lacks is
    // reported before anything else about the record.
    const IdList labels = CORVESTA_TRY(string_id_list(c, r.tensor_ordering));
    CurrentStateRow row;
    row.id = CORVESTA_TRY(checked_u32_index(position, "current-state row"));
    row.template_string_id = CORVESTA_TRY(string_id(c, r.template_id));
    row.species_string_id = CORVESTA_TRY(string_id(c, r.species_id));
    row.orientation = CORVESTA_TRY(lookup_named_word(r.orientation, kCurrentOrientations, "current orientation"));
    row.statistics = CORVESTA_TRY(lookup_named_word(r.statistics, kParticleStatistics, "particle statistics"));
    row.basis_string_id = CORVESTA_TRY(string_id(c, r.basis));
    // The labels were resolved at the top; what can still fail here is the list as a whole, when
    // its ids do not form a known sequence.
    row.tensor_ordering_sequence_id =
        CORVESTA_TRY(canonical_sequence_id(labels, c.u32_sequences, "tensor-ordering sequence"));
    row.lc_color_shape_string_id = CORVESTA_TRY(string_id(c, r.lc_color_shape_kind));
    row.auxiliary_kind_string_id = CORVESTA_TRY(lookup_optional_string_id(c.strings, r.auxiliary_kind));
    CORVESTA_TRY(resolve_mass_and_width(row, ids, r, "current"));
    row.semantic_digest_id = CORVESTA_TRY(digest_id(c, r.semantic_digest));
    // These numbers are taken over as they stand, without a range check in this converter.
    row.particle_id = r.particle_id;
    row.anti_particle_id = r.anti_particle_id;
    row.color_representation = r.color_representation;
    row.dimension = r.dimension;
    row.chirality = r.chirality;
    return row;
}

Result<PropagatorRow> convert_propagator_row(const TemplateInputCatalogues& c, const TemplateIdentityIndexes& ids,
                                             std::uint64_t position, const PropagatorJson& r) {
    PropagatorRow row;
    row.id = CORVESTA_TRY(checked_u32_index(position, "propagator row"));
    row.template_string_id = CORVESTA_TRY(string_id(c, r.template_id));
    // The state is required, whereas the evaluator below is optional: a propagator without one
    // gets kMissingCatalogId, and one that names an unknown evaluator is an error.
    row.state_template_id =
        CORVESTA_TRY(lookup_template_identity(ids.current_states, r.state_template_id, "propagator state"));
    row.evaluator_binding_id =
        CORVESTA_TRY(optional_identity(ids.evaluator_bindings, r.evaluator_resolver_key, "propagator evaluator"));
    // Numerator and denominator are independent, so a row may have one digest and lack the other.
    row.numerator_expression_digest_id = CORVESTA_TRY(optional_digest_id(c, r.numerator_expression_digest));
    row.denominator_expression_digest_id = CORVESTA_TRY(optional_digest_id(c, r.denominator_expression_digest));
    CORVESTA_TRY(resolve_mass_and_width(row, ids, r, "propagator"));
    row.gauge_string_id = CORVESTA_TRY(lookup_optional_string_id(c.strings, r.gauge));
    row.linearity_proof_template_id = CORVESTA_TRY(
        optional_identity(ids.symmetry_proofs, r.linearity_proof_template_id, "propagator linearity proof"));
    row.semantic_digest_id = CORVESTA_TRY(digest_id(c, r.semantic_digest));
    row.applies_propagator = r.applies_propagator ? 1 : 0;
    return row;
}

// Compares entry by entry, first by name and then by order, and a list that is a prefix of another
// comes first. So [(a, 1), (b, 1)] precedes [(a, 2)], and [(a, 1)] precedes both. The same entries
// in a different order count as a different list, so lists must be put in one order before they
// are used as keys.
bool CouplingOrderListOrder::operator()(const std::vector<CouplingOrder>& a,
                                        const std::vector<CouplingOrder>& b) const noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return std::tie(x.name, x.order) < std::tie(y.name, y.order);
    });
}

Result<std::uint32_t> lookup_quantum_number_flow_id(const QuantumNumberFlowCatalog& catalog,
                                                    std::span<const TextPairJson> pairs, std::string_view label) {
    // The whole list of pairs is the key, so a flow that has only some of its pairs in common with
    // a known one is absent.
    const auto it = catalog.find(flow_key(pairs));
    if (it == catalog.end())
        return fail_invalid_argument(fmt::format("{} is absent from its canonical catalog", label));
    return it->second;
}

Result<std::uint32_t> lookup_coupling_order_set_id(const CouplingOrderSetCatalog& catalog,
                                                   std::span<const CouplingOrderJson> orders, std::string_view label) {
    // The key is built in the record's order without sorting, and each entry keeps both name and
    // order. Two records share an id only when their lists agree entry by entry.
    std::vector<CouplingOrder> key;
    key.reserve(orders.size());
    for (const CouplingOrderJson& o : orders) key.push_back({o.name, o.order});
    const auto it = catalog.find(key);
    if (it == catalog.end())
        return fail_invalid_argument(fmt::format("{} is absent from its canonical catalog", label));
    return it->second;
}

Result<SourceRow> convert_source_row(const TemplateInputCatalogues& c, const TemplateIdentityIndexes& ids,
                                     std::uint64_t position, const SourceJson& r) {
    const LCColorSourceSeedJson& seed = r.lc_color_seed;
    // The provenance texts are resolved before the row's own members, so an unknown text here is
    // reported ahead of a fault in the template id. The pairs are flattened, first text then
    // second, and two pairs give four ids.
    IdList provenance;
    for (const TextPairJson& pair : seed.provenance)
        for (const std::string& text : pair) provenance.push_back(CORVESTA_TRY(string_id(c, text)));
    SourceRow row;
    row.id = CORVESTA_TRY(checked_u32_index(position, "source row"));
    row.template_string_id = CORVESTA_TRY(string_id(c, r.template_id));
    row.state_template_id =
        CORVESTA_TRY(lookup_template_identity(ids.current_states, r.state_template_id, "source state"));
    row.crossing_string_id = CORVESTA_TRY(string_id(c, r.crossing));
    row.wavefunction_family_string_id = CORVESTA_TRY(string_id(c, r.wavefunction_family));
    // Flavour flows are signed lists with their own catalogue, separate from i32_sequences.
    // Looking one up in the other would give an id of the wrong table.
    row.flavour_flow_id =
        CORVESTA_TRY(canonical_i32_sequence_id(r.flavour_flow, c.flavour_flows, "source flavour flow"));
    row.quantum_number_flow_id = CORVESTA_TRY(
        lookup_quantum_number_flow_id(c.quantum_number_flows, r.quantum_number_flow, "source quantum-number flow"));
    // The operation, component kind and component role are stored as small codes from closed word
    // lists, and an unlisted word is an error. The shape is stored as a string id instead, so any
    // text in the string catalogue passes.
    row.lc_color_seed_operation =
        CORVESTA_TRY(lookup_named_word(seed.operation, kLcSeedOperations, "LC source-seed operation"));
    row.lc_color_seed_shape_string_id = CORVESTA_TRY(string_id(c, seed.output_shape_kind));
    row.lc_color_seed_component_kind =
        CORVESTA_TRY(parse_lc_shape_kind(seed.component_kind, "LC source-seed component kind"));
    row.lc_color_seed_component_role =
        CORVESTA_TRY(lookup_named_word(seed.component_role, kLcComponentRoles, "LC source-seed component role"));
    row.lc_color_seed_proof_digest_id = CORVESTA_TRY(digest_id(c, seed.proof_digest));
    row.lc_color_seed_provenance_sequence_id =
        CORVESTA_TRY(u32_sequence(c, provenance, "LC source provenance sequence"));
    row.wavefunction_expression_digest_id = CORVESTA_TRY(digest_id(c, r.wavefunction_expression_digest));
    // Unlike a propagator, a source must name an evaluator that exists.
    row.evaluator_binding_id =
        CORVESTA_TRY(lookup_template_identity(ids.evaluator_bindings, r.evaluator_resolver_key, "source evaluator"));
    CORVESTA_TRY(resolve_mass_and_width(row, ids, r, "source"));
    row.semantic_digest_id = CORVESTA_TRY(digest_id(c, r.semantic_digest));
    row.helicity = r.helicity;
    row.spin_state = r.spin_state;
    return row;
}

Result<QuantumFlowRow> convert_quantum_flow_row(const TemplateInputCatalogues& c, const TemplateIdentityIndexes& ids,
                                                std::uint64_t position, const QuantumFlowJson& r) {
    // Inputs with flavour lists go through two levels: each list becomes a flavour-flow id, and
    // the ids together form a u32 sequence. If the lists of two inputs have the ids 3 and 1, the
    // sequence looked up below is [3, 1], in input order.
    const IdList flavours =
        CORVESTA_TRY(ids_of(std::span(r.input_flavour_flows), [&](const std::vector<std::int32_t>& f) {
            return canonical_i32_sequence_id(f, c.flavour_flows, "input flavour flow");
        }));
    // The same two levels for quantum numbers, with each input's pairs looked up as one flow.
    IdList quanta;
    for (const std::vector<TextPairJson>& flow : r.input_quantum_number_flows)
        quanta.push_back(
            CORVESTA_TRY(lookup_quantum_number_flow_id(c.quantum_number_flows, flow, "input quantum-number flow")));
    QuantumFlowRow row;
    row.id = CORVESTA_TRY(checked_u32_index(position, "quantum-flow row"));
    row.template_string_id = CORVESTA_TRY(string_id(c, r.template_id));
    row.input_state_sequence_id =
        CORVESTA_TRY(identity_sequence_id(c, r.input_state_template_ids, ids.current_states, "quantum-flow input state",
                                          "quantum-flow input-state sequence"));
    // Spins are signed numbers and are looked up directly as an i32 sequence, unlike the flavour
    // and quantum-number lists, which are u32 sequences of ids.
    row.input_spin_sequence_id = CORVESTA_TRY(i32_sequence(c, r.input_spin_states, "quantum-flow spin sequence"));
    row.input_flavour_sequence_id = CORVESTA_TRY(u32_sequence(c, flavours, "quantum-flow flavour sequence"));
    row.input_quantum_sequence_id = CORVESTA_TRY(u32_sequence(c, quanta, "quantum-flow quantum-number sequence"));
    row.flavour_flow_operation_string_id = CORVESTA_TRY(string_id(c, r.flavour_flow_operation));
    row.quantum_number_flow_operation_string_id = CORVESTA_TRY(string_id(c, r.quantum_number_flow_operation));
    row.coupling_order_set_id = CORVESTA_TRY(
        lookup_coupling_order_set_id(c.coupling_order_sets, r.coupling_orders, "quantum-flow coupling orders"));
    row.result_state_template_id = CORVESTA_TRY(
        lookup_template_identity(ids.current_states, r.result_state_template_id, "quantum-flow result state"));
    row.result_spin_state = r.result_spin_state;
    // The result has a single flow of each kind, so the row holds the flow's id itself and not the
    // id of a sequence, as it does for the inputs.
    row.result_flavour_flow_id =
        CORVESTA_TRY(canonical_i32_sequence_id(r.result_flavour_flow, c.flavour_flows, "result flavour flow"));
    row.result_quantum_number_flow_id = CORVESTA_TRY(lookup_quantum_number_flow_id(
        c.quantum_number_flows, r.result_quantum_number_flow, "result quantum-number flow"));
    row.exact_coupling_factor_id = CORVESTA_TRY(read_json_exact_factor(c.exact_factors, r.exact_coupling));
    row.predicate_digest_id = CORVESTA_TRY(digest_id(c, r.predicate_digest));
    row.semantic_digest_id = CORVESTA_TRY(digest_id(c, r.semantic_digest));
    return row;
}

Result<TransitionRow> convert_transition_row(const TemplateInputCatalogues& c, const TemplateIdentityIndexes& ids,
                                             std::uint64_t position, const TransitionJson& r) {
    // Both lists are resolved before the row is begun, so a missing momentum text or step digest
    // is reported ahead of anything else in the record.
    const IdList momenta = CORVESTA_TRY(string_id_list(c, r.momentum_convention));
    const IdList step_digests = CORVESTA_TRY(digest_id_list(c, r.contact_orbit_step_semantic_digests));
    TransitionRow row;
    row.id = CORVESTA_TRY(checked_u32_index(position, "transition row"));
    row.template_string_id = CORVESTA_TRY(string_id(c, r.template_id));
    row.input_state_sequence_id =
        CORVESTA_TRY(identity_sequence_id(c, r.input_state_template_ids, ids.current_states, "transition input state",
                                          "transition input-state sequence"));
    row.result_state_template_id = CORVESTA_TRY(
        lookup_template_identity(ids.current_states, r.result_state_template_id, "transition result state"));
    row.quantum_flow_template_id = CORVESTA_TRY(
        lookup_template_identity(ids.quantum_flows, r.quantum_flow_template_id, "transition quantum flow"));
    row.evaluator_binding_id = CORVESTA_TRY(
        lookup_template_identity(ids.evaluator_bindings, r.evaluator_resolver_key, "transition evaluator"));
    // The order holds plain numbers, so it is looked up as it stands, while the momentum
    // convention below is a sequence of string ids.
    row.canonical_input_order_sequence_id =
        CORVESTA_TRY(u32_sequence(c, r.canonical_input_order, "transition canonical input order"));
    row.momentum_convention_sequence_id = CORVESTA_TRY(u32_sequence(c, momenta, "transition momentum convention"));
    row.coupling_parameter_sequence_id =
        CORVESTA_TRY(identity_sequence_id(c, r.coupling_parameter_ids, ids.parameters, "transition coupling parameter",
                                          "transition coupling parameters"));
    row.coupling_order_set_id = CORVESTA_TRY(
        lookup_coupling_order_set_id(c.coupling_order_sets, r.coupling_orders, "transition coupling orders"));
    CORVESTA_TRY(convert_interaction_binding(c, ids, r,
                                             {"transition color contraction", "transition output-factor source"}, row));
    row.output_projection_string_id = CORVESTA_TRY(string_id(c, r.output_projection));
    // The contact-orbit steps are stored twice, as rows of the step index here and as digest ids
    // below. Both sequences keep the record's order, so entries at the same place belong together
    // when the lists correspond.
    row.contact_orbit_step_sequence_id =
        CORVESTA_TRY(identity_sequence_id(c, r.contact_orbit_step_template_ids, ids.contact_orbit_steps,
                                          "transition contact-orbit step", "transition contact-orbit steps"));
    row.contact_orbit_step_semantic_digest_sequence_id =
        CORVESTA_TRY(u32_sequence(c, step_digests, "transition contact-orbit digests"));
    row.semantic_digest_id = CORVESTA_TRY(digest_id(c, r.semantic_digest));
    return row;
}

Result<ClosureRow> convert_closure_row(const TemplateInputCatalogues& c, const TemplateIdentityIndexes& ids,
                                       std::uint64_t position, const ClosureJson& r) {
    // Each coefficient is resolved to a factor id first; the list is looked up as a sequence
    // further down, with repeated coefficients kept so that each stays at its component's
    // position.
    const IdList coefficients = CORVESTA_TRY(factor_id_list(c, r.component_coefficients));
    ClosureRow row;
    row.id = CORVESTA_TRY(checked_u32_index(position, "closure row"));
    row.template_string_id = CORVESTA_TRY(string_id(c, r.template_id));
    row.input_state_sequence_id = CORVESTA_TRY(identity_sequence_id(c, r.input_state_template_ids, ids.current_states,
                                                                    "closure input state", "closure input states"));
    // A closure may have no result state and then gets kMissingCatalogId, while a transition must
    // have one.
    row.result_state_template_id =
        CORVESTA_TRY(optional_identity(ids.current_states, r.result_state_template_id, "closure result state"));
    row.evaluator_binding_id =
        CORVESTA_TRY(lookup_template_identity(ids.evaluator_bindings, r.evaluator_resolver_key, "closure evaluator"));
    row.canonical_input_order_sequence_id =
        CORVESTA_TRY(u32_sequence(c, r.canonical_input_order, "closure canonical input order"));
    row.coupling_parameter_sequence_id = CORVESTA_TRY(identity_sequence_id(
        c, r.coupling_parameter_ids, ids.parameters, "closure coupling parameter", "closure coupling parameters"));
    row.coupling_order_set_id =
        CORVESTA_TRY(lookup_coupling_order_set_id(c.coupling_order_sets, r.coupling_orders, "closure coupling orders"));
    // Stores every quantum flow the closure lists as a sequence of rows, where a transition refers
    // to exactly one flow.
    row.eligible_quantum_flow_sequence_id =
        CORVESTA_TRY(identity_sequence_id(c, r.eligible_quantum_flow_template_ids, ids.quantum_flows,
                                          "closure quantum flow", "closure eligible quantum flows"));
    CORVESTA_TRY(
        convert_interaction_binding(c, ids, r, {"closure color contraction", "closure output-factor source"}, row));
    row.projection_string_id = CORVESTA_TRY(string_id(c, r.projection));
    row.component_coefficient_sequence_id =
        CORVESTA_TRY(u32_sequence(c, coefficients, "closure component coefficients"));
    row.chirality_relation_string_id = CORVESTA_TRY(string_id(c, r.chirality_relation));
    // Optional, unlike the chirality relation above, which must be a known string.
    row.metric_signature_string_id = CORVESTA_TRY(lookup_optional_string_id(c.strings, r.metric_signature));
    row.semantic_digest_id = CORVESTA_TRY(digest_id(c, r.semantic_digest));
    return row;
}

Result<SymmetryProofRow> convert_symmetry_proof_row(const TemplateInputCatalogues& c, std::uint64_t position,
                                                    const SymmetryProofJson& r) {
    // The subjects are stored as string ids, not as rows of an identity index. This converter
    // takes no indexes, so it checks only that the text is catalogued, not that a record with that
    // id exists.
    const IdList subjects = CORVESTA_TRY(string_id_list(c, r.subject_template_ids));
    const IdList expressions = CORVESTA_TRY(digest_id_list(c, r.expression_digests));
    SymmetryProofRow row;
    row.id = CORVESTA_TRY(checked_u32_index(position, "symmetry-proof row"));
    row.template_string_id = CORVESTA_TRY(string_id(c, r.template_id));
    row.proof_algorithm_string_id = CORVESTA_TRY(string_id(c, r.proof_algorithm));
    row.subject_template_sequence_id = CORVESTA_TRY(u32_sequence(c, subjects, "symmetry-proof subjects"));
    // The permutation is kept as a full list of numbers, whatever its length; whether it really is
    // a permutation is not checked here.
    row.input_permutation_sequence_id =
        CORVESTA_TRY(u32_sequence(c, r.input_permutation, "symmetry-proof input permutation"));
    row.exact_phase_factor_id = CORVESTA_TRY(read_json_exact_factor(c.exact_factors, r.exact_phase));
    row.expression_digest_sequence_id = CORVESTA_TRY(u32_sequence(c, expressions, "symmetry-proof expressions"));
    row.witness_digest_id = CORVESTA_TRY(digest_id(c, r.witness_digest));
    row.semantic_digest_id = CORVESTA_TRY(digest_id(c, r.semantic_digest));
    return row;
}

Result<ContactOrbitCertificateRow> convert_contact_orbit_certificate_row(const TemplateInputCatalogues& c,
                                                                         std::uint64_t position,
                                                                         const ContactOrbitCertificateJson& r) {
    // Particle names become string ids in the order given, with repeats kept, so a vertex with the
    // same particle twice has that id twice.
    const IdList particles = CORVESTA_TRY(string_id_list(c, r.particles));
    ContactOrbitCertificateRow row;
    row.id = CORVESTA_TRY(checked_u32_index(position, "contact-orbit certificate row"));
    row.template_string_id = CORVESTA_TRY(string_id(c, r.template_id));
    row.algorithm_string_id = CORVESTA_TRY(string_id(c, r.algorithm));
    row.vertex_string_id = CORVESTA_TRY(string_id(c, r.vertex));
    row.particle_string_sequence_id = CORVESTA_TRY(u32_sequence(c, particles, "contact-orbit particle sequence"));
    row.evaluator_class_string_id = CORVESTA_TRY(string_id(c, r.evaluator_class));
    // Plain numbers, looked up directly without any translation to ids.
    row.physical_leg_equivalence_sequence_id =
        CORVESTA_TRY(u32_sequence(c, r.physical_leg_equivalence_classes, "contact-orbit equivalence sequence"));
    row.reconstruction_factor_id = CORVESTA_TRY(read_json_exact_factor(c.exact_factors, r.reconstruction_factor));
    row.semantic_digest_id = CORVESTA_TRY(digest_id(c, r.semantic_digest));
    // The version and the term are carried over unchanged and not compared with anything.
    row.algorithm_version = r.algorithm_version;
    row.term_id = r.term_id;
    return row;
}

Result<ContactOrbitStepRow> convert_contact_orbit_step_row(const TemplateInputCatalogues& c,
                                                           const TemplateIdentityIndexes& ids, std::uint64_t position,
                                                           const ContactOrbitStepJson& r) {
    ContactOrbitStepRow row;
    row.id = CORVESTA_TRY(checked_u32_index(position, "contact-orbit step row"));
    row.template_string_id = CORVESTA_TRY(string_id(c, r.template_id));
    // The step points up to its certificate by row, so the certificate index must be complete
    // before steps are converted. The certificate row itself holds no list of its steps.
    row.certificate_id = CORVESTA_TRY(lookup_template_identity(ids.contact_orbit_certificates,
                                                               r.certificate_template_id, "contact-orbit certificate"));
    row.stage = CORVESTA_TRY(lookup_named_word(r.stage, kContactOrbitStages, "contact-orbit stage"));
    row.left_covered_leg_sequence_id = CORVESTA_TRY(u32_sequence(c, r.left_covered_legs, "contact-orbit left legs"));
    row.right_covered_leg_sequence_id = CORVESTA_TRY(u32_sequence(c, r.right_covered_legs, "contact-orbit right legs"));
    // The source legs are signed and come from the i32 catalogue, unlike the covered legs above,
    // which are u32 lists.
    row.source_particle_leg_sequence_id =
        CORVESTA_TRY(i32_sequence(c, r.source_particle_legs, "contact-orbit source legs"));
    row.reconstruction_factor_id = CORVESTA_TRY(read_json_exact_factor(c.exact_factors, r.reconstruction_factor));
    row.semantic_digest_id = CORVESTA_TRY(digest_id(c, r.semantic_digest));
    row.result_leg = r.result_leg;
    return row;
}

Result<EvaluatorBindingRow> convert_evaluator_binding_row(const TemplateInputCatalogues& c,
                                                          const TemplateIdentityIndexes& ids, std::uint64_t position,
                                                          const EvaluatorBindingJson& r) {
    // All four lists are resolved before the row is begun, in this order, so an unknown
    // input-layout text is reported ahead of an unknown output-layout text or digest.
    const IdList inputs = CORVESTA_TRY(string_id_list(c, r.input_layout));
    const IdList outputs = CORVESTA_TRY(string_id_list(c, r.output_layout));
    const IdList expressions = CORVESTA_TRY(digest_id_list(c, r.exact_expression_digests));
    const IdList templates = CORVESTA_TRY(string_id_list(c, r.semantic_template_ids));
    EvaluatorBindingRow row;
    row.id = CORVESTA_TRY(checked_u32_index(position, "evaluator-binding row"));
    row.resolver_key_string_id = CORVESTA_TRY(string_id(c, r.resolver_key));
    // A binding without a prepared kernel gets kMissingCatalogId; a given number is copied without
    // a lookup.
    row.prepared_kernel_id = r.prepared_kernel_id.value_or(kMissingCatalogId);
    row.contract_kind =
        CORVESTA_TRY(lookup_named_word(r.contract_kind, kEvaluatorContractKinds, "evaluator contract kind"));
    // The callable signature is looked up among the digests, not the strings, so it must have been
    // gathered there.
    row.callable_signature_digest_id = CORVESTA_TRY(digest_id(c, r.callable_signature));
    row.input_state_sequence_id = CORVESTA_TRY(identity_sequence_id(c, r.input_state_template_ids, ids.current_states,
                                                                    "evaluator input state", "evaluator input states"));
    // The output state may be absent, but every input state must resolve.
    row.output_state_template_id =
        CORVESTA_TRY(optional_identity(ids.current_states, r.output_state_template_id, "evaluator output state"));
    row.input_layout_sequence_id = CORVESTA_TRY(u32_sequence(c, inputs, "evaluator input layout"));
    row.output_layout_sequence_id = CORVESTA_TRY(u32_sequence(c, outputs, "evaluator output layout"));
    row.exact_expression_digest_sequence_id = CORVESTA_TRY(u32_sequence(c, expressions, "evaluator expressions"));
    // The semantic templates are kept as string ids, so this reference does not depend on the
    // index of any one kind of record.
    row.semantic_template_sequence_id = CORVESTA_TRY(u32_sequence(c, templates, "evaluator semantic templates"));
    row.callable_kind =
        CORVESTA_TRY(lookup_named_word(r.callable_kind, kEvaluatorCallableKinds, "evaluator callable kind"));
    row.runtime_template_string_id = CORVESTA_TRY(lookup_optional_string_id(c.strings, r.runtime_template));
    row.semantic_digest_id = CORVESTA_TRY(digest_id(c, r.semantic_digest));
    return row;
}

}  // namespace corvesta::recurrence
