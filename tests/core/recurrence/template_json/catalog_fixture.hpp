// A small semantic catalogue built member by member: one valid row of every
// record kind, each row's members listed in the order the record declares
// them (the order "unknown field" lists them in), and the sealing step that
// recomputes every row digest and the catalogue digest.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/recurrence/template_json/semantic_catalog.hpp"

namespace corvesta::recurrence::test {

// Supplies a JSON semantic catalogue for tests, kept as text samples so that a single field can be
// replaced, dropped or listed by name. A sample row is joined into an object text, parsed, and put
// into its table beside a fixed header. The digests in the samples are constants that do not
// follow the contents, so a test first builds the catalogue, then makes its changes, and seals it
// last. Sealing works from the inside out, rows before catalogue. The accessors expect a
// well-formed catalogue and do not check for missing members.
inline json::Value parse_json(std::string_view text) {
    auto v = json::parse_value(text);
    // A mistyped sample does not stop the test here. It comes back as a JSON string holding the
    // bad text, so the failure appears where an object was expected, with the text to look for.
    if (!v) return json::Value(std::string("unparsable fixture: ") + std::string(text));
    // The parsed value is local to this call, so it is moved out instead of copied.
    return std::move(*v);
}

// The exact complex number one: 1/1 for the real part and 0/1 for the imaginary part. The integers
// are written as strings, so no JSON number type limits their size.
inline constexpr std::string_view kFactor =
    R"({"real_numerator":"1","real_denominator":"1","imag_numerator":"0","imag_denominator":"1"})";
// The quotes belong to the constant, because it is pasted into JSON text as a complete value.
inline constexpr std::string_view kDigest = "\"1111111111111111111111111111111111111111111111111111111111111111\"";

// The value is raw JSON text, so a string sample carries its own quotes and null, numbers and
// lists stand bare. The key is a view and must point at text that outlives the sample, as a
// literal does.
struct FieldSample {
    std::string_view key;
    std::string json;  // the sample value
};

// The table name is the catalogue member that holds the row. Both names are views, so they too
// must come from literals or other lasting text.
struct RowSample {
    std::string_view table;
    std::string_view record;  // the record's type name
    std::vector<FieldSample> fields;
};

// Returns a std::string so that samples can be put together with +, which a string_view does not
// offer next to a literal.
inline std::string factor() { return std::string(kFactor); }
inline std::string digest() { return std::string(kDigest); }

// One row per table, in table order.
inline const std::vector<RowSample>& row_samples() {
    // Built on the first call and shared by later ones. The field order is part of the fixture,
    // because field_list copies it into the text it returns: a new record member has to be added
    // at its declared place. Rows name each other by template id, for example transition.ggg
    // refers to state.g, flow.ggg and color.f, so renaming an id means changing it wherever it is
    // used. The evaluator binding has a resolver_key in place of a template_id.
    static const std::vector<RowSample> rows = {
        {"parameters",
         "ParameterJson",
         {{"record_kind", "\"parameter\""},
          {"semantic_digest", digest()},
          {"template_id", "\"param.g\""},
          {"name", "\"g\""},
          {"parameter_kind", "\"external\""},
          {"value_type", "\"real\""},
          {"mutable", "false"},
          {"default_value", factor()},
          {"exact_expression_digest", "null"},
          {"dependency_parameter_ids", "[]"},
          {"prepared_parameter_id", "0"}}},
        {"current_states",
         "CurrentStateJson",
         {{"record_kind", "\"current-state\""},
          {"semantic_digest", digest()},
          {"template_id", "\"state.g\""},
          {"particle_id", "21"},
          {"anti_particle_id", "21"},
          {"species_id", "\"g\""},
          {"orientation", "\"self-conjugate\""},
          {"statistics", "\"boson\""},
          {"color_representation", "8"},
          {"basis", "\"lorentz\""},
          {"tensor_ordering", R"(["0","1","2","3"])"},
          {"dimension", "4"},
          {"chirality", "0"},
          {"lc_color_shape_kind", "\"adjoint-segment\""},
          {"auxiliary_kind", "null"},
          {"mass_parameter_id", "null"},
          {"width_parameter_id", "null"}}},
        {"sources",
         "SourceJson",
         {{"record_kind", "\"source\""},
          {"semantic_digest", digest()},
          {"template_id", "\"source.g\""},
          {"state_template_id", "\"state.g\""},
          {"crossing", "\"incoming\""},
          {"wavefunction_family", "\"vector\""},
          {"helicity", "1"},
          {"spin_state", "0"},
          {"flavour_flow", "[21]"},
          {"quantum_number_flow", R"([["charge","0"]])"},
          {"lc_color_seed",
           R"({"operation":"singleton","output_shape_kind":"adjoint-segment","component_kind":"adjoint-segment","component_role":"active","proof_digest":)" +
               digest() + R"(,"provenance":[["leg","1"]]})"},
          {"wavefunction_expression_digest", digest()},
          {"evaluator_resolver_key", "\"eval.source\""},
          {"mass_parameter_id", "null"},
          {"width_parameter_id", "null"}}},
        {"quantum_flows",
         "QuantumFlowJson",
         {{"record_kind", "\"quantum-flow\""},
          {"semantic_digest", digest()},
          {"template_id", "\"flow.ggg\""},
          {"input_state_template_ids", R"(["state.g","state.g"])"},
          {"input_spin_states", "[0,0]"},
          {"input_flavour_flows", "[[21],[21]]"},
          {"input_quantum_number_flows", "[[],[]]"},
          {"flavour_flow_operation", "\"constant-result\""},
          {"quantum_number_flow_operation", "\"particle-static-result\""},
          {"coupling_orders", R"([["QCD",1]])"},
          {"result_state_template_id", "\"state.g\""},
          {"result_spin_state", "0"},
          {"result_flavour_flow", "[21]"},
          {"result_quantum_number_flow", "[]"},
          {"exact_coupling", factor()},
          {"predicate_digest", digest()}}},
        {"contact_orbit_certificates",
         "ContactOrbitCertificateJson",
         {{"record_kind", "\"contact-orbit-certificate\""},
          {"semantic_digest", digest()},
          {"template_id", "\"cert.0\""},
          {"algorithm", "\"compiler-certified-contact-orbit\""},
          {"algorithm_version", "2"},
          {"term_id", "0"},
          {"vertex", "\"V_4\""},
          {"particles", R"(["g","g","g","g"])"},
          {"evaluator_class", "\"scalar-heft-colored-contact-tree\""},
          {"physical_leg_equivalence_classes", "[0,0,0,0]"},
          {"reconstruction_factor", factor()}}},
        {"contact_orbit_steps",
         "ContactOrbitStepJson",
         {{"record_kind", "\"contact-orbit-step\""},
          {"semantic_digest", digest()},
          {"template_id", "\"step.0\""},
          {"certificate_template_id", "\"cert.0\""},
          {"stage", "\"partial\""},
          {"result_leg", "4"},
          {"left_covered_legs", "[0]"},
          {"right_covered_legs", "[1]"},
          {"source_particle_legs", "[0,1,-1]"},
          {"reconstruction_factor", factor()}}},
        {"transitions",
         "TransitionJson",
         {{"record_kind", "\"transition\""},
          {"semantic_digest", digest()},
          {"template_id", "\"transition.ggg\""},
          {"input_state_template_ids", R"(["state.g","state.g"])"},
          {"result_state_template_id", "\"state.g\""},
          {"quantum_flow_template_id", "\"flow.ggg\""},
          {"evaluator_resolver_key", "\"eval.vertex\""},
          {"canonical_input_order", "[0,1]"},
          {"momentum_convention", R"(["p1","p2"])"},
          {"coupling_parameter_ids", R"(["param.g"])"},
          {"coupling_orders", R"([["QCD",1]])"},
          {"color_contraction_template_id", "\"color.f\""},
          {"binding_coupling", factor()},
          {"exact_factor", factor()},
          {"output_factor_source", "\"none\""},
          {"equivalence_class", "\"ggg\""},
          {"input_exchange_factor", "null"},
          {"output_projection", "\"full\""},
          {"contact_orbit_step_template_ids", "[]"},
          {"contact_orbit_step_semantic_digests", "[]"}}},
        {"propagators",
         "PropagatorJson",
         {{"record_kind", "\"propagator\""},
          {"semantic_digest", digest()},
          {"template_id", "\"prop.g\""},
          {"state_template_id", "\"state.g\""},
          {"applies_propagator", "true"},
          {"evaluator_resolver_key", "\"eval.prop\""},
          {"numerator_expression_digest", digest()},
          {"denominator_expression_digest", digest()},
          {"mass_parameter_id", "null"},
          {"width_parameter_id", "null"},
          {"gauge", "\"feynman\""},
          {"linearity_proof_template_id", "null"}}},
        {"closures",
         "ClosureJson",
         {{"record_kind", "\"closure\""},
          {"semantic_digest", digest()},
          {"template_id", "\"closure.gg\""},
          {"input_state_template_ids", R"(["state.g","state.g"])"},
          {"result_state_template_id", "\"state.g\""},
          {"evaluator_resolver_key", "\"eval.closure\""},
          {"canonical_input_order", "[0,1]"},
          {"coupling_parameter_ids", "[]"},
          {"coupling_orders", "[]"},
          {"eligible_quantum_flow_template_ids", R"(["flow.ggg"])"},
          {"color_contraction_template_id", "\"color.f\""},
          {"binding_coupling", factor()},
          {"exact_factor", factor()},
          {"output_factor_source", "\"none\""},
          {"equivalence_class", "\"gg\""},
          {"input_exchange_factor", "null"},
          {"projection", "\"full\""},
          {"component_coefficients", "[" + factor() + "]"},
          {"chirality_relation", "\"any\""},
          {"metric_signature", "null"}}},
        {"color_contractions",
         "ColorContractionJson",
         {{"record_kind", "\"color-contraction\""},
          {"semantic_digest", digest()},
          {"template_id", "\"color.f\""},
          {"rule_kind", "\"structure-constant\""},
          {"input_representations", "[8,8]"},
          {"output_representation", "8"},
          {"ordered_open_string_arity", "0"},
          {"exact_coefficient", factor()},
          {"nc_polynomial", "[[0," + factor() + "]]"},
          {"expression_digest", digest()},
          {"transition_witnesses",
           R"([{"component_operation":"concatenate-join","exact_factor":)" + factor() +
               R"(,"input_permutation":[0,1],"input_shape_kinds":["adjoint-segment","adjoint-segment"],"proof_digest":)" +
               digest() +
               R"(,"provenance":[],"result_component_kind":"adjoint-segment","result_component_role":"active","result_shape_kind":"adjoint-segment","reverse_parent_mask":0}])"}}},
        {"symmetry_proofs",
         "SymmetryProofJson",
         {{"record_kind", "\"symmetry-proof\""},
          {"semantic_digest", digest()},
          {"template_id", "\"proof.0\""},
          {"proof_algorithm", "\"exact-expression-identity-v1\""},
          {"subject_template_ids", R"(["prop.g"])"},
          {"input_permutation", "[0]"},
          {"exact_phase", factor()},
          {"expression_digests", "[" + digest() + "]"},
          {"witness_digest", digest()}}},
        {"runtime_helicity_contracts",
         "RuntimeHelicityContractJson",
         {{"record_kind", "\"runtime-helicity-contract\""},
          {"semantic_digest", digest()},
          {"template_id", "\"helicity.g\""},
          {"full_state_template_id", "\"state.g\""},
          {"variants",
           R"([{"source_template_id":"source.g","source_state_template_id":"state.g","embedding_source_components":[0,null],"embedding_factors":[)" +
               factor() + "," + factor() + R"(],"projection_full_components":[0],"proof_digest":)" + digest() + "}]"},
          {"proof_algorithm", "\"exact-expression-identity-v1\""},
          {"proof_digest", digest()}}},
        {"evaluator_bindings",
         "EvaluatorBindingJson",
         {{"record_kind", "\"evaluator-binding\""},
          {"semantic_digest", digest()},
          {"resolver_key", "\"eval.vertex\""},
          {"prepared_kernel_id", "0"},
          {"contract_kind", "\"vertex\""},
          {"callable_signature", digest()},
          {"input_state_template_ids", R"(["state.g","state.g"])"},
          {"output_state_template_id", "\"state.g\""},
          {"input_layout", R"(["vector"])"},
          {"output_layout", R"(["vector"])"},
          {"exact_expression_digests", "[]"},
          {"semantic_template_ids", R"(["transition.ggg"])"},
          {"callable_kind", "\"prepared-kernel\""},
          {"runtime_template", "null"}}},
    };
    // A reference to the shared constant list; a test that wants to change a sample has to copy
    // the row first.
    return rows;
}

// Joins the fields in their listed order into one object text, such as
// {"record_kind":"parameter","semantic_digest":...}. Nothing is escaped, so keys must be plain
// names and values must already be valid JSON. A copy of a row with a field changed or removed
// gives the matching damaged text.
inline std::string row_text(const RowSample& row) {
    std::string out = "{";
    for (std::size_t i = 0; i < row.fields.size(); ++i) {
        // The separator goes before each field but the first, so no trailing comma is left for the
        // parser to refuse.
        if (i) out += ',';
        out += '"';
        out += row.fields[i].key;
        out += "\":";
        // Pasted without added quotes, since the sample already has those it needs.
        out += row.fields[i].json;
    }
    return out + "}";
}

// "one of `a`, `b`, ..." in declaration order.
inline std::string field_list(const RowSample& row) {
    // Meant for comparison with the end of an "unknown field" message, so commas, backquotes and
    // order must match exactly. No "or" stands before the last name.
    std::string out = "one of ";
    for (std::size_t i = 0; i < row.fields.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += row.fields[i].key;
        out += '`';
    }
    return out;
}

// The adjacent raw literals join into one JSON text before it is parsed. Of the three digests,
// catalog_digest is the one seal_catalog replaces; the compiled-model and kernel-pack digests keep
// the values written here unless a test changes them.
inline json::Value header_value() {
    return parse_json(
        R"({"abi":"pyvorantel-recurrence-template-v1","canonicalization_abi":"pyvorantel-canonical-json-v1",)"
        R"("compiled_model_digest":"2222222222222222222222222222222222222222222222222222222222222222",)"
        R"("exact_scalar_abi":"pyvorantel-exact-complex-rational-v1",)"
        R"("prepared_kernel_pack_digest":"3333333333333333333333333333333333333333333333333333333333333333",)"
        R"("catalog_digest":"4444444444444444444444444444444444444444444444444444444444444444"})");
}

// The thirteen tables empty, or with one sample row each.
inline json::Value catalog_value(bool with_rows) {
    // The header goes in first and the tables follow in the order of row_samples.
    json::Object catalog;
    catalog.insert_or_assign("header", header_value());
    for (const RowSample& row : row_samples()) {
        // The array is added even when it stays empty, so the member is present in both forms of
        // the catalogue.
        json::Array rows;
        if (with_rows) rows.push_back(parse_json(row_text(row)));
        catalog.insert_or_assign(std::string(row.table), json::Value(std::move(rows)));
    }
    // Returned unsealed: the row digests and catalog_digest are still the fixed ones, and the
    // caller seals after its last edit.
    return json::Value(std::move(catalog));
}

// Gives access to a table's array inside the catalogue, so changes through the reference change
// the catalogue itself. The catalogue must be an object and the table present as an array, since
// none of the pointers is tested. Fetch the reference again after replacing the table or the
// catalogue.
inline json::Array& table_rows(json::Value& catalog, std::string_view table) {
    return *catalog.as_object()->find(table)->as_array();
}

// Writes a freshly computed digest into each row object of the known tables. insert_or_assign also
// adds the member where it is absent, so a test for a missing or wrong semantic_digest has to make
// that change after this call.
inline void seal_rows(json::Value& catalog) {
    for (const SemanticCatalogTable& t : kSemanticCatalogTables) {
        json::Value* rows = catalog.as_object()->find(t.member);
        // A table that a test has removed or turned into something else is passed over, so a
        // damaged catalogue can still be sealed. Rows that are not objects are skipped in the same
        // way below.
        if (rows == nullptr || !rows->is_array()) continue;
        for (json::Value& row : *rows->as_array())
            if (json::Object* o = row.as_object()) o->insert_or_assign("semantic_digest", semantic_row_digest(*o));
    }
}

// Touches the header alone and leaves the row digests as they are. Calling it without seal_rows
// gives a catalogue whose own digest is fresh while a changed row still carries its old one. The
// header must be present as an object.
inline void seal_catalog(json::Value& catalog) {
    // Kept in a local, so the digest is complete before the header is modified.
    const std::string digest = semantic_catalog_digest(*catalog.as_object());
    catalog.as_object()->find("header")->as_object()->insert_or_assign("catalog_digest", digest);
}

// The rows come first so that the catalogue digest is computed from rows that already hold their
// new digests. In the opposite order it would be taken from a catalogue that seal_rows then
// changes.
inline void seal(json::Value& catalog) {
    seal_rows(catalog);
    seal_catalog(catalog);
}

}  // namespace corvesta::recurrence::test
