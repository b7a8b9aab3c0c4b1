/*
 * Turns the typed semantic catalogue into the numeric tables of a template input, where texts,
 * digests, exact factors and lists are replaced by ids. Each kind of value is first gathered from
 * all the records that use it, sorted, and numbered by rank; only then are rows written, by
 * looking those ids up. The catalogues build on each other: factors feed the strings, and the
 * number sequences hold ids of strings, digests, factors and flows, so the order of assembly is
 * fixed. The public functions at the end chain reading, building and the final check. The first
 * error found ends the conversion, so the order of the walks also decides which error is reported.
 */
#include "core/recurrence/template_json/template_conversion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/recurrence/input/input_checks.hpp"
#include "core/recurrence/template_json/semantic_catalog.hpp"
#include "core/recurrence/template_json/template_passes.hpp"

namespace corvesta::recurrence {
namespace {

// Numbers an ordered set by rank; "{label} exceeds u32" past 2^32 entries.
template <class Map, class Set>
Result<Map> number(const Set& set, std::string_view label) {
    // The set must be ascending and free of repeats, and Map must sort its keys the same way. Then
    // ids are dense and follow the key order: the keys a, b, d get 0, 1, 2. A repeated key would
    // be refused by the map yet still use up a rank, leaving a gap in the ids.
    Map out;
    std::uint64_t rank = 0;
    for (const auto& key : set) {
        const std::uint32_t id = CORVESTA_TRY(checked_u32_index(rank++, label));
        // Keys arrive in ascending order, so the end is the right hint and each insertion takes
        // constant time.
        out.emplace_hint(out.end(), key, id);
    }
    return out;
}

// Keeps the order of the pairs and any repeats, so two flows with the same pairs in another order
// become two catalogue entries.
std::vector<QuantumNumberFlow> flow_of(std::span<const TextPairJson> pairs) {
    std::vector<QuantumNumberFlow> out;
    out.reserve(pairs.size());
    for (const TextPairJson& p : pairs) out.emplace_back(p[0], p[1]);
    return out;
}

// Like flow_of, this neither sorts nor merges: a coupling named twice stays two terms.
std::vector<CouplingOrder> orders_of(std::span<const CouplingOrderJson> orders) {
    std::vector<CouplingOrder> out;
    out.reserve(orders.size());
    for (const CouplingOrderJson& o : orders) out.push_back({o.name, o.order});
    return out;
}

// The texts of the string catalogue, gathered as views of the records'
// texts (every one of them, repeats included) and then sorted and made
// unique: the catalogue is built from them once, in byte order, instead of
// through a set of copies.
using StringViews = std::vector<std::string_view>;

// The views point into the records' own strings, so the catalogue must outlive the gathered list
// and must not change while it is in use.
void add_texts(StringViews& s, std::span<const std::string> texts) { s.insert(s.end(), texts.begin(), texts.end()); }
void add_pairs(StringViews& s, std::span<const TextPairJson> pairs) {
    for (const TextPairJson& p : pairs) s.insert(s.end(), p.begin(), p.end());
}
// None adds nothing, while a text that is present but empty is added. The optional is taken by
// reference because the view points into it; a by-value parameter would leave the view dangling.
void add_optional(StringViews& s, const std::optional<std::string>& text) {
    if (text) s.push_back(*text);
}
void add_coupling_names(StringViews& s, std::span<const CouplingOrderJson> orders) {
    for (const CouplingOrderJson& o : orders) s.push_back(o.name);
}

// Sorted in byte order (std::string_view's, the catalogue's), each text once.
StringViews collect_strings(const SemanticCatalogJson& c, const ExactFactorSet& factors) {
    // The template input's own ABI text comes from no record, so it is added by hand. Any text
    // that a later step turns into a string id has to be gathered in this function: a new string
    // column needs its line here too, or the lookup will have no entry to find.
    StringViews s{kTemplateInputAbi, c.header.abi, c.header.canonicalization_abi, c.header.exact_scalar_abi};
    for (const ParameterJson& r : c.parameters) {
        s.push_back(r.template_id);
        s.push_back(r.name);
        add_texts(s, r.dependency_parameter_ids);
    }
    for (const CurrentStateJson& r : c.current_states) {
        // The braced list is a list of string_view, so the strings are viewed in place and not
        // copied.
        s.insert(s.end(), {r.template_id, r.species_id, r.basis, r.lc_color_shape_kind});
        add_texts(s, r.tensor_ordering);
        add_optional(s, r.auxiliary_kind);
        add_optional(s, r.mass_parameter_id);
        add_optional(s, r.width_parameter_id);
    }
    for (const SourceJson& r : c.sources) {
        s.insert(s.end(), {r.template_id, r.crossing, r.wavefunction_family, r.evaluator_resolver_key,
                           r.lc_color_seed.output_shape_kind});
        add_pairs(s, r.lc_color_seed.provenance);
        add_pairs(s, r.quantum_number_flow);
    }
    for (const QuantumFlowJson& r : c.quantum_flows) {
        s.insert(s.end(), {r.template_id, r.flavour_flow_operation, r.quantum_number_flow_operation});
        // Both halves of each pair are gathered, since the term rows look up the name and the
        // expression separately.
        for (const auto& flow : r.input_quantum_number_flows) add_pairs(s, flow);
        add_pairs(s, r.result_quantum_number_flow);
        add_coupling_names(s, r.coupling_orders);
    }
    for (const ContactOrbitCertificateJson& r : c.contact_orbit_certificates) {
        s.insert(s.end(), {r.template_id, r.algorithm, r.vertex, r.evaluator_class});
        add_texts(s, r.particles);
    }
    for (const ContactOrbitStepJson& r : c.contact_orbit_steps)
        s.insert(s.end(), {r.template_id, r.certificate_template_id, r.stage});
    for (const TransitionJson& r : c.transitions) {
        s.insert(s.end(), {r.template_id, r.evaluator_resolver_key, r.output_factor_source, r.equivalence_class,
                           r.output_projection});
        add_texts(s, r.momentum_convention);
        add_coupling_names(s, r.coupling_orders);
    }
    for (const PropagatorJson& r : c.propagators) {
        s.push_back(r.template_id);
        add_optional(s, r.evaluator_resolver_key);
        add_optional(s, r.gauge);
    }
    for (const ClosureJson& r : c.closures) {
        s.insert(s.end(), {r.template_id, r.evaluator_resolver_key, r.output_factor_source, r.equivalence_class,
                           r.projection, r.chirality_relation});
        add_coupling_names(s, r.coupling_orders);
        add_optional(s, r.metric_signature);
    }
    for (const ColorContractionJson& r : c.color_contractions) {
        s.insert(s.end(), {r.template_id, r.rule_kind});
        for (const LCColorTransitionWitnessJson& w : r.transition_witnesses) {
            s.insert(s.end(), w.input_shape_kinds.begin(), w.input_shape_kinds.end());
            add_pairs(s, w.provenance);
            add_optional(s, w.result_shape_kind);
        }
    }
    for (const SymmetryProofJson& r : c.symmetry_proofs) {
        s.insert(s.end(), {r.template_id, r.proof_algorithm});
        // These identities are needed as texts because collect_sequences stores the list as string
        // ids, not as row numbers. The semantic_template_ids of the evaluator bindings are
        // gathered for the same reason.
        add_texts(s, r.subject_template_ids);
    }
    for (const RuntimeHelicityContractJson& r : c.runtime_helicity_contracts) {
        s.insert(s.end(), {r.template_id, r.full_state_template_id, r.proof_algorithm});
        for (const RuntimeHelicityVariantJson& v : r.variants)
            s.insert(s.end(), {v.source_template_id, v.source_state_template_id});
    }
    for (const EvaluatorBindingJson& r : c.evaluator_bindings) {
        s.push_back(r.resolver_key);
        add_texts(s, r.input_layout);
        add_texts(s, r.output_layout);
        add_texts(s, r.semantic_template_ids);
        add_optional(s, r.runtime_template);
    }
    // The four parts of a factor are texts as well, and the exact-factor rows are later converted
    // with the help of the string catalogue. The views point into the factor set, which the caller
    // therefore has to keep alive until the strings are numbered.
    for (const CanonicalExactFactor& f : factors)
        s.insert(s.end(), {f.real_numerator, f.real_denominator, f.imag_numerator, f.imag_denominator});
    // std::unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a,
    // b, b and then a, b. The numbering relies on both steps.
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
}

// Parses and gathers the digests in three passes: the header, then the semantic digest of every
// row in all thirteen tables, then the digests particular to each table. The label names the first
// one that fails. A bad semantic digest in the last table is thus reported before a bad expression
// digest in the first, and moving a line changes which message appears.
Result<DigestSet> collect_digests(const SemanticCatalogJson& c) {
    DigestSet d;
    CORVESTA_TRY(collect_catalog_digest(d, c.header.catalog_digest, "catalog digest"));
    CORVESTA_TRY(collect_catalog_digest(d, c.header.compiled_model_digest, "compiled-model digest"));
    CORVESTA_TRY(collect_catalog_digest(d, c.header.prepared_kernel_pack_digest, "prepared-kernel-pack digest"));
    // The return type has to be spelled out, because the empty braces at the end give the compiler
    // nothing to deduce it from.
    const auto semantic = [&](const auto& rows) -> Status {
        for (const auto& r : rows) CORVESTA_TRY(collect_catalog_digest(d, r.semantic_digest, "record semantic digest"));
        return {};
    };
    CORVESTA_TRY(semantic(c.parameters));
    CORVESTA_TRY(semantic(c.current_states));
    CORVESTA_TRY(semantic(c.sources));
    CORVESTA_TRY(semantic(c.quantum_flows));
    CORVESTA_TRY(semantic(c.contact_orbit_certificates));
    CORVESTA_TRY(semantic(c.contact_orbit_steps));
    CORVESTA_TRY(semantic(c.transitions));
    CORVESTA_TRY(semantic(c.propagators));
    CORVESTA_TRY(semantic(c.closures));
    CORVESTA_TRY(semantic(c.color_contractions));
    CORVESTA_TRY(semantic(c.symmetry_proofs));
    CORVESTA_TRY(semantic(c.runtime_helicity_contracts));
    CORVESTA_TRY(semantic(c.evaluator_bindings));
    // An absent digest is skipped here; only one that is present has to parse.
    for (const ParameterJson& r : c.parameters)
        CORVESTA_TRY(collect_optional_catalog_digest(d, r.exact_expression_digest, "parameter expression digest"));
    for (const SourceJson& r : c.sources) {
        CORVESTA_TRY(collect_catalog_digest(d, r.wavefunction_expression_digest, "source expression digest"));
        CORVESTA_TRY(collect_catalog_digest(d, r.lc_color_seed.proof_digest, "source color proof digest"));
    }
    for (const QuantumFlowJson& r : c.quantum_flows)
        CORVESTA_TRY(collect_catalog_digest(d, r.predicate_digest, "quantum predicate digest"));
    // These digests come from the transition's own list and not from the step rows, so they are
    // gathered separately for the lookup in collect_sequences.
    for (const TransitionJson& r : c.transitions)
        for (const std::string& t : r.contact_orbit_step_semantic_digests)
            CORVESTA_TRY(collect_catalog_digest(d, t, "contact-orbit step digest"));
    for (const PropagatorJson& r : c.propagators) {
        CORVESTA_TRY(collect_optional_catalog_digest(d, r.numerator_expression_digest, "propagator numerator digest"));
        CORVESTA_TRY(
            collect_optional_catalog_digest(d, r.denominator_expression_digest, "propagator denominator digest"));
    }
    for (const ColorContractionJson& r : c.color_contractions) {
        CORVESTA_TRY(collect_catalog_digest(d, r.expression_digest, "color expression digest"));
        for (const LCColorTransitionWitnessJson& w : r.transition_witnesses)
            CORVESTA_TRY(collect_catalog_digest(d, w.proof_digest, "color witness proof digest"));
    }
    for (const SymmetryProofJson& r : c.symmetry_proofs) {
        CORVESTA_TRY(collect_catalog_digest(d, r.witness_digest, "symmetry witness digest"));
        for (const std::string& t : r.expression_digests)
            CORVESTA_TRY(collect_catalog_digest(d, t, "symmetry expression digest"));
    }
    for (const RuntimeHelicityContractJson& r : c.runtime_helicity_contracts) {
        CORVESTA_TRY(collect_catalog_digest(d, r.proof_digest, "helicity proof digest"));
        for (const RuntimeHelicityVariantJson& v : r.variants)
            CORVESTA_TRY(collect_catalog_digest(d, v.proof_digest, "helicity variant proof digest"));
    }
    // The signature is stored as a digest, so it is parsed here and does not appear among the
    // strings.
    for (const EvaluatorBindingJson& r : c.evaluator_bindings) {
        CORVESTA_TRY(collect_catalog_digest(d, r.callable_signature, "callable signature digest"));
        for (const std::string& t : r.exact_expression_digests)
            CORVESTA_TRY(collect_catalog_digest(d, t, "evaluator expression digest"));
    }
    return d;
}

// The list fields as sequences of numbers, in the walk order whose first
// failure is reported.
struct SequenceSets {
    // Lists of different meaning share this one pool: the list 3, 5 is a single entry whether its
    // numbers are string ids, parameter ids or legs. Only the column that refers to a sequence
    // tells how to read it. Order is lexicographic with a prefix first, so the empty list precedes
    // 0, which precedes 0, 1 and then 1.
    std::set<std::vector<std::uint32_t>> u32;
    std::set<std::vector<std::int32_t>> i32;
};

// Flattens the pairs into name, value, name, value. If a, b, x, y have the ids 0, 1, 2, 3, the
// pairs (a, x) and (b, y) give 0, 2, 1, 3. The result always has even length, and a reader
// recovers the pairs by taking two ids at a time.
Result<std::vector<std::uint32_t>> pair_ids(const NameCatalog& strings, std::span<const TextPairJson> pairs) {
    std::vector<std::uint32_t> out;
    out.reserve(2 * pairs.size());
    for (const TextPairJson& p : pairs)
        for (const std::string& t : p) out.push_back(CORVESTA_TRY(lookup_canonical_string_id(strings, t)));
    return out;
}

// One id for each text, in the given order and with repeats kept, so a position in the result
// matches the position in the record's list.
Result<std::vector<std::uint32_t>> digest_ids(const DigestCatalog& digests, std::span<const std::string> texts) {
    std::vector<std::uint32_t> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) out.push_back(CORVESTA_TRY(lookup_digest_catalog_id(digests, t)));
    return out;
}

// Needs the strings, digests, exact factors, flavour flows and quantum-number flows of k already
// numbered, because the sequences are made of their ids. The two sequence catalogues of k are
// still empty at this point and must not be read here.
Result<SequenceSets> collect_sequences(const SemanticCatalogJson& c, const TemplateIdentityIndexes& ids,
                                       const TemplateInputCatalogues& k) {
    SequenceSets s;
    // Takes the result whole, so that each call below can wrap a resolver directly: an error is
    // passed on unchanged, and a good list is moved into the set, where a repeat adds nothing.
    const auto u = [&](Result<std::vector<std::uint32_t>> r) -> Status {
        if (!r) return fail(r.error());
        s.u32.insert(std::move(*r));
        return {};
    };
    // For lists that are stored as they stand, with no lookup, and so cannot fail.
    const auto plain = [&](std::span<const std::uint32_t> v) { s.u32.emplace(v.begin(), v.end()); };
    for (const ParameterJson& r : c.parameters)
        CORVESTA_TRY(u(resolve_template_id_list(r.dependency_parameter_ids, ids.parameters, "parameter dependency")));
    for (const CurrentStateJson& r : c.current_states)
        CORVESTA_TRY(u(resolve_string_id_list(r.tensor_ordering, k.strings)));
    for (const SourceJson& r : c.sources) CORVESTA_TRY(u(pair_ids(k.strings, r.lc_color_seed.provenance)));
    for (const QuantumFlowJson& r : c.quantum_flows) {
        CORVESTA_TRY(
            u(resolve_template_id_list(r.input_state_template_ids, ids.current_states, "quantum-flow input state")));
        // A list of flows becomes a list of flow ids: inputs whose flows have the ids 4 and 1 give
        // the sequence 4, 1.
        CORVESTA_TRY(u(resolve_flavour_flow_id_list(r.input_flavour_flows, k.flavour_flows)));
        std::vector<std::uint32_t> quanta;
        quanta.reserve(r.input_quantum_number_flows.size());
        for (const auto& flow : r.input_quantum_number_flows)
            quanta.push_back(
                CORVESTA_TRY(lookup_quantum_number_flow_id(k.quantum_number_flows, flow, "input quantum-number flow")));
        // The ids of all input flows of the row form one sequence, so the insertion waits until
        // the inner loop has finished.
        s.u32.insert(std::move(quanta));
        s.i32.insert(r.input_spin_states);
    }
    for (const TransitionJson& r : c.transitions) {
        CORVESTA_TRY(
            u(resolve_template_id_list(r.input_state_template_ids, ids.current_states, "transition input state")));
        plain(r.canonical_input_order);
        CORVESTA_TRY(u(resolve_string_id_list(r.momentum_convention, k.strings)));
        CORVESTA_TRY(
            u(resolve_template_id_list(r.coupling_parameter_ids, ids.parameters, "transition coupling parameter")));
        CORVESTA_TRY(u(resolve_template_id_list(r.contact_orbit_step_template_ids, ids.contact_orbit_steps,
                                                "transition contact-orbit step")));
        CORVESTA_TRY(u(digest_ids(k.digests, r.contact_orbit_step_semantic_digests)));
    }
    for (const ContactOrbitCertificateJson& r : c.contact_orbit_certificates) {
        CORVESTA_TRY(u(resolve_string_id_list(r.particles, k.strings)));
        plain(r.physical_leg_equivalence_classes);
    }
    for (const ContactOrbitStepJson& r : c.contact_orbit_steps) {
        plain(r.left_covered_legs);
        plain(r.right_covered_legs);
        // The fixed array is copied through iterators into a vector, the key type of the set.
        s.i32.emplace(r.source_particle_legs.begin(), r.source_particle_legs.end());
    }
    for (const ClosureJson& r : c.closures) {
        CORVESTA_TRY(
            u(resolve_template_id_list(r.input_state_template_ids, ids.current_states, "closure input state")));
        plain(r.canonical_input_order);
        CORVESTA_TRY(
            u(resolve_template_id_list(r.coupling_parameter_ids, ids.parameters, "closure coupling parameter")));
        CORVESTA_TRY(u(
            resolve_template_id_list(r.eligible_quantum_flow_template_ids, ids.quantum_flows, "closure quantum flow")));
        // The factors were numbered earlier, so each coefficient is reduced to its factor id.
        // Equal coefficients at different components repeat the same id and keep their places.
        std::vector<std::uint32_t> coefficients;
        coefficients.reserve(r.component_coefficients.size());
        for (const ExactFactorJson& f : r.component_coefficients)
            coefficients.push_back(CORVESTA_TRY(read_json_exact_factor(k.exact_factors, f)));
        s.u32.insert(std::move(coefficients));
    }
    for (const ColorContractionJson& r : c.color_contractions) {
        s.i32.insert(r.input_representations);
        for (const LCColorTransitionWitnessJson& w : r.transition_witnesses) {
            // Works on the checked port lists and not on the optional members of the witness, so a
            // failed port check ends the walk before anything from these fields is stored.
            const LCWitnessPorts ports = CORVESTA_TRY(check_lc_witness_port_fields(w));
            std::vector<std::uint32_t> pairings, bindings;
            // Four numbers for each pairing: the pairing of port (0, 1) with port (1, 0) is stored
            // as 0, 1, 1, 0. The bindings below take two numbers each.
            pairings.reserve(4 * ports.input_port_pairings.size());
            for (const PortPairingJson& p : ports.input_port_pairings)
                pairings.insert(pairings.end(), {p[0][0], p[0][1], p[1][0], p[1][1]});
            bindings.reserve(2 * ports.result_port_bindings.size());
            for (const PortJson& b : ports.result_port_bindings) bindings.insert(bindings.end(), {b[0], b[1]});
            // Empty lists are inserted too, so that the empty sequence has an id whenever a
            // witness has no pairings or bindings.
            s.u32.insert(std::move(pairings));
            s.u32.insert(std::move(bindings));
            CORVESTA_TRY(u(pair_ids(k.strings, w.provenance)));
        }
    }
    for (const SymmetryProofJson& r : c.symmetry_proofs) {
        CORVESTA_TRY(u(resolve_string_id_list(r.subject_template_ids, k.strings)));
        plain(r.input_permutation);
        CORVESTA_TRY(u(digest_ids(k.digests, r.expression_digests)));
    }
    for (const EvaluatorBindingJson& r : c.evaluator_bindings) {
        CORVESTA_TRY(
            u(resolve_template_id_list(r.input_state_template_ids, ids.current_states, "evaluator input state")));
        CORVESTA_TRY(u(resolve_string_id_list(r.input_layout, k.strings)));
        CORVESTA_TRY(u(resolve_string_id_list(r.output_layout, k.strings)));
        CORVESTA_TRY(u(digest_ids(k.digests, r.exact_expression_digests)));
        CORVESTA_TRY(u(resolve_string_id_list(r.semantic_template_ids, k.strings)));
    }
    return s;
}

// Position i of the result holds the key with id i. The callers depend on this when they use a
// loop index as an id; it holds only for maps filled by number.
template <class Map>
std::vector<typename Map::key_type> keys_in_id_order(const Map& map) {
    std::vector<typename Map::key_type> out;
    out.reserve(map.size());
    for (const auto& [key, id] : map) out.push_back(key);  // ids are ranks: map order is id order
    return out;
}

// The name is passed in because the sequence, flow and coupling-order ranges share one row type
// and differ only by table. A row with start 2 and count 3 covers the pool entries 2, 3 and 4.
template <class T>
void add_ranges(RecurrenceTemplateInput& in, std::string_view name, const CanonicalSequenceCatalog<T>& cat) {
    std::vector<TemplateIdRangeRow> rows;
    rows.reserve(cat.ranges.size());
    for (const CatalogRange& r : cat.ranges) rows.push_back({.id = r.id, .start = r.start, .count = r.count});
    in.add_table(template_table_of_rows(rows, name));
}

void add_values(RecurrenceTemplateInput& in, std::string_view name, std::vector<std::int32_t> values) {
    // Read before the move in the next statement. Function arguments are evaluated in no fixed
    // order, so calling size() inside that call could see an emptied vector.
    const std::uint64_t rows = values.size();
    in.add_table(template_table_of_columns<TemplateI32ValueTable>(name, rows, std::move(values)));
}

// Row i comes from record i, and the first record that fails ends the conversion. Row cannot be
// deduced from the arguments, so callers name it and leave the other two types to the compiler.
template <class Row, class Record, class Convert>
Result<std::vector<Row>> convert_all(const std::vector<Record>& records, Convert convert) {
    std::vector<Row> rows;
    rows.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) rows.push_back(CORVESTA_TRY(convert(i, records[i])));
    return rows;
}

}  // namespace

// Fills the catalogues in order of dependence: factors, strings, digests, the flows and coupling
// orders, and last the sequences. The identity indexes are needed only for that last step, to turn
// template ids into row references.
Result<TemplateInputCatalogues> assemble_template_input_catalogs(const SemanticCatalogJson& c,
                                                                 const TemplateIdentityIndexes& ids) {
    TemplateInputCatalogues k;
    // Collected first because the texts of the factors belong in the string catalogue. Kept in a
    // local because the gathered string views point into it and because it is numbered itself two
    // lines below.
    const ExactFactorSet factors = CORVESTA_TRY(collect_catalog_exact_factors(c));
    k.strings = CORVESTA_TRY((number<NameCatalog>(collect_strings(c, factors), "string catalog")));
    k.digests = CORVESTA_TRY((number<DigestCatalog>(CORVESTA_TRY(collect_digests(c)), "digest catalog")));
    k.exact_factors = CORVESTA_TRY((number<ExactFactorCatalog>(factors, "factor catalog")));

    std::set<std::vector<std::int32_t>> flavours;
    std::set<std::vector<QuantumNumberFlow>> quanta;
    // This set has an order of its own. The catalogue it fills must use the same one, or the ids
    // would no longer follow the map's order and keys_in_id_order would return the entries in the
    // wrong places.
    std::set<std::vector<CouplingOrder>, CouplingOrderListOrder> couplings;
    for (const SourceJson& r : c.sources) {
        flavours.insert(r.flavour_flow);
        quanta.insert(flow_of(r.quantum_number_flow));
    }
    // Input and result flows go into the same sets as those of the sources, so equal flows share
    // an id whichever record they come from.
    for (const QuantumFlowJson& r : c.quantum_flows) {
        flavours.insert(r.input_flavour_flows.begin(), r.input_flavour_flows.end());
        flavours.insert(r.result_flavour_flow);
        for (const auto& flow : r.input_quantum_number_flows) quanta.insert(flow_of(flow));
        quanta.insert(flow_of(r.result_quantum_number_flow));
        couplings.insert(orders_of(r.coupling_orders));
    }
    for (const TransitionJson& r : c.transitions) couplings.insert(orders_of(r.coupling_orders));
    for (const ClosureJson& r : c.closures) couplings.insert(orders_of(r.coupling_orders));
    // Uses the same map type as the i32 sequences but a separate numbering: id 0 here and id 0
    // there are unrelated entries, and the compiler will not notice if the two are mixed up.
    k.flavour_flows = CORVESTA_TRY((number<I32SequenceCatalog>(flavours, "flavour-flow catalog")));
    k.quantum_number_flows = CORVESTA_TRY((number<QuantumNumberFlowCatalog>(quanta, "quantum-number-flow catalog")));
    k.coupling_order_sets = CORVESTA_TRY((number<CouplingOrderSetCatalog>(couplings, "coupling-order catalog")));

    // Must stay after all the catalogues above, since the sequences contain their ids.
    const SequenceSets sequences = CORVESTA_TRY(collect_sequences(c, ids, k));
    k.u32_sequences = CORVESTA_TRY((number<U32SequenceCatalog>(sequences.u32, "u32 sequence catalog")));
    k.i32_sequences = CORVESTA_TRY((number<I32SequenceCatalog>(sequences.i32, "i32 sequence catalog")));
    return k;
}

namespace {

// The shared catalogues as tables: strings as ranges over one byte pool,
// digests, exact factors and the id-range pools of the flavour flows and of
// the i32 and u32 sequences.
Status add_catalogue_tables(RecurrenceTemplateInput& in, const TemplateInputCatalogues& k) {
    // Strings: ranges over one byte pool.
    {
        // Row i describes string id i, so no id column is needed. The texts ab and c give starts 0
        // and 2, counts 2 and 1, and the bytes a, b, c. Offsets and counts are in bytes, there is
        // no terminator, and an empty text has count 0.
        std::vector<std::uint64_t> start, count;
        std::vector<std::uint8_t> bytes;
        start.reserve(k.strings.size());
        count.reserve(k.strings.size());
        for (const auto& [text, id] : k.strings) {
            start.push_back(bytes.size());
            count.push_back(text.size());
            bytes.insert(bytes.end(), text.begin(), text.end());
        }
        // Both sizes are taken here because the vectors are moved away in the next two statements.
        const std::uint64_t rows = start.size(), byte_count = bytes.size();
        in.add_table(template_table_of_columns<StringRangesTable>(rows, std::move(start), std::move(count)));
        in.add_table(template_table_of_columns<StringBytesTable>(byte_count, std::move(bytes)));
    }
    {
        // Each digest takes 32 bytes of one flat column, so row 2 occupies bytes 64 to 95. The id
        // written is the row number, which equals the id in the map because ids are ranks.
        std::vector<std::uint32_t> id;
        std::vector<std::uint8_t> value;
        id.reserve(k.digests.size());
        value.reserve(32 * k.digests.size());
        std::uint64_t row = 0;
        for (const auto& [digest, digest_id] : k.digests) {
            id.push_back(CORVESTA_TRY(checked_u32_index(row++, "digest catalog row")));
            value.insert(value.end(), digest.begin(), digest.end());
        }
        const std::uint64_t rows = id.size();
        in.add_table(template_table_of_columns<DigestCatalogTable>(rows, std::move(id), std::move(value)));
    }
    {
        // The rows refer to the parts of a factor by string id, hence the string catalogue as
        // second argument.
        const std::vector<CanonicalExactFactor> entries = keys_in_id_order(k.exact_factors);
        const std::vector<ExactFactorRow> rows = CORVESTA_TRY(convert_exact_factor_rows(entries, k.strings));
        in.add_table(template_table_of_rows(rows));
    }
    {
        const auto flows = keys_in_id_order(k.flavour_flows);
        // Not const, so that the pool can be moved into its table after the ranges have been
        // written.
        auto cat = CORVESTA_TRY(intern_i32_sequences(flows, "flavour-flow"));
        add_ranges(in, FlavourFlowRangesTable::name, cat);
        add_values(in, FlavourFlowValuesTable::name, std::move(cat.pool));
    }
    {
        const auto seqs = keys_in_id_order(k.i32_sequences);
        auto cat = CORVESTA_TRY(intern_i32_sequences(seqs, "i32 sequence"));
        add_ranges(in, I32SequenceRangesTable::name, cat);
        add_values(in, I32SequenceValuesTable::name, std::move(cat.pool));
    }
    {
        const auto seqs = keys_in_id_order(k.u32_sequences);
        auto cat = CORVESTA_TRY(intern_u32_sequences(seqs));
        add_ranges(in, U32SequenceRangesTable::name, cat);
        // The unsigned pool is added directly, since add_values is made for the i32 value table.
        // As there, the size is read before the pool is moved.
        const std::uint64_t rows = cat.pool.size();
        in.add_table(template_table_of_columns<U32SequenceValuesTable>(rows, std::move(cat.pool)));
    }
    return {};
}

// The coupling-order sets and quantum-number flows: id ranges over term rows.
Status add_term_tables(RecurrenceTemplateInput& in, const TemplateInputCatalogues& k) {
    {
        const auto sets = keys_in_id_order(k.coupling_order_sets);
        const auto cat = CORVESTA_TRY(intern_coupling_orders(sets));
        add_ranges(in, CouplingOrderRangesTable::name, cat);
        std::vector<CouplingOrderTermRow> rows;
        for (std::size_t i = 0; i < sets.size(); ++i) {
            // The loop index serves as the set id, which is right because the sets come in id
            // order. Set 0 with two terms and set 1 with one give rows with the set ids 0, 0, 1.
            // An empty set adds no term row and shows up only in the ranges.
            const std::uint32_t sid = CORVESTA_TRY(checked_u32_index(i, "coupling-order set"));
            for (const CouplingOrder& o : sets[i]) {
                // The name was gathered by add_coupling_names from the same three tables that
                // supply the sets, so it has an entry in the string catalogue.
                const std::uint32_t name = CORVESTA_TRY(lookup_canonical_string_id(k.strings, o.name));
                rows.push_back({.set_id = sid, .name_string_id = name, .power = o.order});
            }
        }
        in.add_table(template_table_of_rows(rows));
    }
    {
        const auto flows = keys_in_id_order(k.quantum_number_flows);
        const auto cat = CORVESTA_TRY(intern_quantum_number_flows(flows));
        add_ranges(in, QuantumNumberFlowRangesTable::name, cat);
        std::vector<QuantumNumberFlowTermRow> rows;
        for (std::size_t i = 0; i < flows.size(); ++i) {
            // Works like the set id above: the position of the flow is its catalogue id, repeated
            // on each of its term rows.
            const std::uint32_t fid = CORVESTA_TRY(checked_u32_index(i, "quantum-number flow"));
            for (const QuantumNumberFlow& term : flows[i]) {
                const std::uint32_t name = CORVESTA_TRY(lookup_canonical_string_id(k.strings, term.first));
                const std::uint32_t expression = CORVESTA_TRY(lookup_canonical_string_id(k.strings, term.second));
                rows.push_back({.flow_id = fid, .name_string_id = name, .expression_string_id = expression});
            }
        }
        in.add_table(template_table_of_rows(rows));
    }

    return {};
}

// The header row: the ABI texts and digests as catalogue ids, and the row
// count of every record table.
Result<CatalogHeaderRow> catalog_header_row(const SemanticCatalogJson& c, const TemplateInputCatalogues& k) {
    const CatalogHeaderJson& h = c.header;
    using H = CatalogHeaderRow;
    H row;
    // Set here and not taken from the catalogue, whose header has no such member.
    row.schema_version = 2;
    row.abi_string_id = CORVESTA_TRY(lookup_canonical_string_id(k.strings, h.abi));
    row.canonicalization_abi_string_id = CORVESTA_TRY(lookup_canonical_string_id(k.strings, h.canonicalization_abi));
    row.exact_scalar_abi_string_id = CORVESTA_TRY(lookup_canonical_string_id(k.strings, h.exact_scalar_abi));
    row.compiled_model_digest_id = CORVESTA_TRY(lookup_digest_catalog_id(k.digests, h.compiled_model_digest));
    row.prepared_kernel_pack_digest_id =
        CORVESTA_TRY(lookup_digest_catalog_id(k.digests, h.prepared_kernel_pack_digest));
    row.catalog_digest_id = CORVESTA_TRY(lookup_digest_catalog_id(k.digests, h.catalog_digest));
    // Pairs each count column with its table and its label, so a new record table needs one more
    // line here. The order decides which oversized table is reported first.
    const struct {
        std::uint32_t H::* column;
        std::size_t size;
        std::string_view label;
    } counts[] = {
        {&H::parameter_count, c.parameters.size(), "parameter count"},
        {&H::current_state_count, c.current_states.size(), "current-state count"},
        {&H::source_count, c.sources.size(), "source count"},
        {&H::quantum_flow_count, c.quantum_flows.size(), "quantum-flow count"},
        {&H::contact_orbit_certificate_count, c.contact_orbit_certificates.size(), "contact-orbit certificate count"},
        {&H::contact_orbit_step_count, c.contact_orbit_steps.size(), "contact-orbit step count"},
        {&H::transition_count, c.transitions.size(), "transition count"},
        {&H::propagator_count, c.propagators.size(), "propagator count"},
        {&H::closure_count, c.closures.size(), "closure count"},
        {&H::color_contraction_count, c.color_contractions.size(), "color-contraction count"},
        {&H::symmetry_proof_count, c.symmetry_proofs.size(), "symmetry-proof count"},
        {&H::runtime_helicity_contract_count, c.runtime_helicity_contracts.size(), "runtime-helicity contract count"},
        {&H::evaluator_binding_count, c.evaluator_bindings.size(), "evaluator-binding count"}};
    // The member access n.column binds tighter than the pointer-to-member operator, so this writes
    // the column of row that the entry selects. A count that does not fit the column is refused
    // and not cut short.
    for (const auto& n : counts) row.*n.column = CORVESTA_TRY(checked_u32_index(n.size, n.label));
    return row;
}

// Takes the result of convert_all unopened, so that conversion and adding fit in one call. On
// failure the error is passed on and no table is added.
template <class Row>
Status add_rows(RecurrenceTemplateInput& in, Result<std::vector<Row>> rows) {
    if (!rows) return fail(std::move(rows).error());
    in.add_table(template_table_of_rows(*rows));
    return {};
}

// The record tables, in the order whose first failure is reported.
Status add_record_tables(RecurrenceTemplateInput& in, const SemanticCatalogJson& c, const TemplateInputCatalogues& k,
                         const TemplateIdentityIndexes& ids) {
    // Adapts a row converter that takes the catalogues, the identities, the index and the record
    // to the two arguments convert_all supplies. The converter is captured by copy because it is a
    // parameter of the outer lambda and would be gone by the time the inner one runs.
    const auto with_ids = [&](auto convert) {
        return [&, convert](std::size_t i, const auto& r) { return convert(k, ids, i, r); };
    };
    // The same for converters that need no identities of other rows.
    const auto without_ids = [&](auto convert) {
        return [&, convert](std::size_t i, const auto& r) { return convert(k, i, r); };
    };
    CORVESTA_TRY(add_rows(in, convert_all<ParameterRow>(c.parameters, with_ids(convert_parameter_row))));
    CORVESTA_TRY(add_rows(in, convert_all<CurrentStateRow>(c.current_states, with_ids(convert_current_state_row))));
    CORVESTA_TRY(add_rows(in, convert_all<SourceRow>(c.sources, with_ids(convert_source_row))));
    CORVESTA_TRY(add_rows(in, convert_all<QuantumFlowRow>(c.quantum_flows, with_ids(convert_quantum_flow_row))));
    CORVESTA_TRY(add_rows(in, convert_all<ContactOrbitCertificateRow>(
                                  c.contact_orbit_certificates, without_ids(convert_contact_orbit_certificate_row))));
    CORVESTA_TRY(add_rows(
        in, convert_all<ContactOrbitStepRow>(c.contact_orbit_steps, with_ids(convert_contact_orbit_step_row))));
    CORVESTA_TRY(add_rows(in, convert_all<TransitionRow>(c.transitions, with_ids(convert_transition_row))));
    CORVESTA_TRY(add_rows(in, convert_all<PropagatorRow>(c.propagators, with_ids(convert_propagator_row))));
    CORVESTA_TRY(add_rows(in, convert_all<ClosureRow>(c.closures, with_ids(convert_closure_row))));
    // Yields several tables in one call, so these are added as they come and do not go through
    // convert_all and add_rows.
    for (RecurrenceTable& t : CORVESTA_TRY(convert_color_contractions(k, c.color_contractions)))
        in.add_table(std::move(t));
    CORVESTA_TRY(
        add_rows(in, convert_all<SymmetryProofRow>(c.symmetry_proofs, without_ids(convert_symmetry_proof_row))));
    // Also a group of tables, but one whose conversion needs the identities, since the contracts
    // and their variants name states and sources.
    for (RecurrenceTable& t : CORVESTA_TRY(convert_runtime_helicity_contracts(k, ids, c.runtime_helicity_contracts)))
        in.add_table(std::move(t));
    return add_rows(in,
                    convert_all<EvaluatorBindingRow>(c.evaluator_bindings, with_ids(convert_evaluator_binding_row)));
}

}  // namespace

// Works in two phases: the identities and catalogues are completed first and stay const, then the
// tables are written from them. The tables are added in a fixed order: shared catalogues, term
// tables, header, records. On an error the partly filled input is discarded with the function's
// locals.
Result<RecurrenceTemplateInput> build_template_input(const SemanticCatalogJson& c) {
    const TemplateIdentityIndexes ids = CORVESTA_TRY(build_template_identity_indexes(c));
    const TemplateInputCatalogues k = CORVESTA_TRY(assemble_template_input_catalogs(c, ids));
    RecurrenceTemplateInput in;
    CORVESTA_TRY(add_catalogue_tables(in, k));
    CORVESTA_TRY(add_term_tables(in, k));
    // A table with exactly one row.
    in.add_table(template_table_of_rows(std::vector<CatalogHeaderRow>{CORVESTA_TRY(catalog_header_row(c, k))}));
    CORVESTA_TRY(add_record_tables(in, c, k, ids));
    in.abi = std::string(kTemplateInputAbi);
    // The header row holds only digest ids, while these members hold the parsed digests
    // themselves, so the same texts are parsed a second time.
    in.catalog_digest = CORVESTA_TRY(parse_semantic_digest_text(c.header.catalog_digest, "catalog digest"));
    in.compiled_model_digest =
        CORVESTA_TRY(parse_semantic_digest_text(c.header.compiled_model_digest, "compiled-model digest"));
    in.prepared_kernel_pack_digest =
        CORVESTA_TRY(parse_semantic_digest_text(c.header.prepared_kernel_pack_digest, "prepared-kernel-pack digest"));
    return in;
}

// Building alone does not give a usable catalogue: the finished input is handed over by move to
// check_recurrence_template_input, and only what that returns reaches the caller.
Result<RecurrenceTemplateCatalog> convert_semantic_catalog_to_template_input(const SemanticCatalogJson& catalog) {
    RecurrenceTemplateInput input = CORVESTA_TRY(build_template_input(catalog));
    return check_recurrence_template_input(std::move(input));
}

// Takes the document by value so that it can be released before the conversion, which keeps the
// JSON tree and the tables from being in memory together. That works only if the caller moves its
// value in; a caller that passes a copy still holds the original.
Result<RecurrenceTemplateCatalog> parse_semantic_catalog_json(json::Value value) {
    const SemanticCatalogJson catalog = CORVESTA_TRY(read_semantic_catalog_json(value));
    value = json::Value();  // the typed records own everything from here on
    return convert_semantic_catalog_to_template_input(catalog);
}

// Runs authenticate_semantic_catalog_json on the JSON value before any record is read, so a
// failure there comes ahead of every error of form or content. The value is borrowed, so the
// caller's document stays in memory throughout the conversion.
Result<RecurrenceTemplateCatalog> load_semantic_catalog_json(const json::Value& value) {
    CORVESTA_TRY(authenticate_semantic_catalog_json(value));
    return convert_semantic_catalog_to_template_input(CORVESTA_TRY(read_semantic_catalog_json(value)));
}

}  // namespace corvesta::recurrence
