/*
 * Turns the columnar tables of a recurrence template into one in-memory ConstructionCatalog and
 * resolves the strings and exact factors of a process. The readers replace ids stored in table
 * rows by the sequences, strings, digests and factors they point to, and a failed check ends the
 * whole reading with an error. Order matters in read_construction_catalog: states come first
 * because later rows are checked against them, and coupling-order names come before the
 * transitions that build vectors over them. Contractions, flows and contact steps are gathered in
 * CatalogReading, from which transitions and closures fetch them by position. Reversal proofs come
 * last, since they attach to transitions already read.
 */
#include "core/recurrence/construct/construction_catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "core/foundations/checked.hpp"
#include "core/foundations/lc_color_operation.hpp"
#include "core/recurrence/input/input_checks.hpp"
#include "core/recurrence/input/row_labels.hpp"

namespace corvesta::recurrence::construct_detail {
namespace {

// The entries of one packed pool row, range-checked.
template <class Ranges, class Values>
auto pooled(const RecurrenceTemplateInput& in, std::uint32_t id, std::string_view label)
    -> Result<decltype(Values::value)> {
    // Two tables work together: row `id` of the ranges table gives a start and a count, and these
    // select entries of the values table.
    TableColumns ranges_table = CORVESTA_TRY(TableColumns::of(in, Ranges::name));
    TableColumns values_table = CORVESTA_TRY(TableColumns::of(in, Values::name));
    // The id is tested before the columns are viewed, so an empty ranges table gives this labelled
    // error for any id.
    if (id >= ranges_table.rows()) return fail_invalid_argument(fmt::format("{} sequence {} is absent", label, id));
    const Ranges ranges = CORVESTA_TRY(ranges_table.view<Ranges>());
    const auto pool = CORVESTA_TRY(values_table.view<Values>()).value;
    // A start of 4 and a count of 3 give the range 4 to 7, that is entries 4, 5 and 6. The span
    // returned below copies nothing, so it must not be kept longer than the storage behind the
    // values table.
    const CheckedRange range = CORVESTA_TRY(check_table_range(ranges.start[id], ranges.count[id], pool.size(), label));
    return pool.subspan(range.start, range.end - range.start);
}

Result<std::span<const std::uint32_t>> sequence(const RecurrenceTemplateInput& in, std::uint32_t id,
                                                std::string_view label) {
    return pooled<U32SequenceRangesTable, U32SequenceValuesTable>(in, id, label);
}

Result<std::span<const std::int32_t>> i32_sequence(const RecurrenceTemplateInput& in, std::uint32_t id,
                                                   std::string_view label) {
    return pooled<I32SequenceRangesTable, I32SequenceValuesTable>(in, id, label);
}

// Returns an owned vector, unlike the two lookups above, because the entries change type. The cast
// works modulo 2^32: -1 becomes 4294967295 and therefore sorts after the non-negative ids.
Result<std::vector<std::uint32_t>> flavour_flow(const RecurrenceTemplateInput& in, std::uint32_t id,
                                                std::string_view label) {
    const auto values = CORVESTA_TRY((pooled<FlavourFlowRangesTable, FlavourFlowValuesTable>(in, id, label)));
    std::vector<std::uint32_t> out;
    out.reserve(values.size());
    // Flavour ids are signed on the wire; keys and digests order their bits as u32.
    for (std::int32_t v : values) out.push_back(static_cast<std::uint32_t>(v));
    return out;
}

// Bounds check for ids that are positions in a vector. Success gives a pointer into the pool, not
// a copy, so the pool must not grow or go away while the pointer is in use. Callers here either
// dereference it at once or look into pools that are already complete.
template <class T>
Result<const T*> at(const std::vector<T>& pool, std::uint32_t id, std::string_view what, std::string_view label) {
    if (id >= pool.size()) return fail_invalid_argument(fmt::format("{} {} {} is absent", label, what, id));
    return &pool[id];
}

// Colour contractions: their coefficient and prepared witnesses.
struct Contraction {
    ExactComplexRational coefficient;
    // This vector, `proofs` and `permutations` run in parallel: add_witness appends one entry to
    // each per witness row, and prepare_closure reads the three with the same index.
    std::vector<PreparedWitness> witnesses;
    std::vector<Sha256Digest> proofs;
    std::vector<std::uint8_t> permutations;
    // Position of the first witness in the table shared by the contractions, not in `witnesses`.
    // Closures take it over as their witness term base.
    std::uint64_t witness_start = 0;
};

// Quantum flows: the result flavour flow and quantum-number flow of a
// transition, its coupling witness and its flavour operation.
struct Flow {
    // Not empty once read_flows has accepted the row; bind_transition relies on this when it takes
    // the last entry.
    std::vector<std::uint32_t> flavour;
    std::uint32_t quantum_number = 0;
    // Used here for comparison only: transitions and closures record whether their own binding
    // coupling equals it, and it is not multiplied into a factor.
    ExactComplexRational coupling;
    QuantumFlowFlavourOperation operation = QuantumFlowFlavourOperation::ConstantResult;
    // The length of this list and of `input_spins` is not fixed on reading. Transitions and
    // closures take the values over only from a list that has exactly two entries.
    std::vector<std::uint32_t> input_states;
    std::vector<std::int32_t> input_spins;
    std::int32_t result_spin = 0;
    Sha256Digest semantic_digest{};
};

// What the transitions and closures are prepared from: the input, its
// decoded catalogues, and the tables read before them.
struct CatalogReading {
    // Both references must outlive this object; read_construction_catalog keeps their targets
    // alive until it returns.
    const RecurrenceTemplateInput& in;
    const TemplateCatalogues& cat;
    // This vector and the next two are indexed by row position, which is what the template ids in
    // transitions and closures mean. They must be complete before the first transition is
    // prepared, or valid ids would be reported as absent.
    std::vector<Contraction> contractions;
    std::vector<Flow> flows;
    std::vector<ResolvedContactOrbitStep> contact_steps;
};

Status check_state(const ConstructionCatalog& out, std::uint32_t id, std::string_view label) {
    // A state id is a position in `out.states`, so this check makes sense only after
    // read_current_states has filled that vector.
    if (id >= out.states.size()) return fail_invalid_argument(fmt::format("{} current state {} is absent", label, id));
    return {};
}

Status read_current_states(const RecurrenceTemplateInput& in, ConstructionCatalog& out) {
    out.states = CORVESTA_TRY(read_current_state_records(in));
    return {};
}

Result<SourceRecord> read_source(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                 const ConstructionCatalog& out, const SourcesTable& t, std::size_t i) {
    const std::uint8_t op = t.lc_color_seed_operation[i], kind = t.lc_color_seed_component_kind[i],
                       role = t.lc_color_seed_component_role[i];
    SourceRecord s;
    // These raw columns are kept together so that source_templates_share_semantics can compare
    // them as one value. The state id and the seed proof are left out: two sources that differ
    // only in those still count as sharing semantics.
    s.semantics = {t.crossing_string_id[i],
                   t.wavefunction_family_string_id[i],
                   t.flavour_flow_id[i],
                   t.quantum_number_flow_id[i],
                   t.mass_parameter_id[i],
                   t.width_parameter_id[i],
                   op,
                   kind,
                   role,
                   t.lc_color_seed_shape_string_id[i],
                   t.lc_color_seed_provenance_sequence_id[i]};
    s.state = t.state_template_id[i];
    CORVESTA_TRY(check_state(out, s.state, "source"));
    s.flavour_flow = CORVESTA_TRY(flavour_flow(in, t.flavour_flow_id[i], "source flavour flow"));
    s.quantum_flow = t.quantum_number_flow_id[i];
    s.seed.operation = CORVESTA_TRY(decode_lc_source_seed_operation(op));
    s.seed.output_shape_kind = t.lc_color_seed_shape_string_id[i];
    s.seed.component_kind = CORVESTA_TRY(decode_lc_component_kind(kind));
    // The seed's role is stored in the witnesses' role code.
    const LcWitnessRole seed_role = CORVESTA_TRY(require_lc_witness_role(role));
    // Any role other than Passive becomes Active here, None included. An empty seed passes the
    // checks below only with role None, so it carries Active without a component kind; test the
    // kind, not the role, to see whether there is a component.
    s.seed.component_role = seed_role == LcWitnessRole::Passive ? LcComponentRole::Passive : LcComponentRole::Active;
    s.seed_proof = *CORVESTA_TRY(at(cat.digests, t.lc_color_seed_proof_digest_id[i], "digest", "source color proof"));
    // Kind and role go together: a singleton needs both and an empty seed allows neither. A
    // singleton with a kind but role None fails here, and so does an empty seed with only a role.
    if (s.seed.operation == LcSourceSeedOperation::Singleton &&
        (!s.seed.component_kind || seed_role == LcWitnessRole::None))
        return fail_invalid_argument("a singleton LC source seed requires component kind and role");
    if (s.seed.operation == LcSourceSeedOperation::Empty && (s.seed.component_kind || seed_role != LcWitnessRole::None))
        return fail_invalid_argument("an empty LC source seed cannot declare a component");
    return s;
}

Status read_sources(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat, ConstructionCatalog& out) {
    const auto t = CORVESTA_TRY(read_template_table_if_any<SourcesTable>(in));
    for (std::size_t i = 0; i < t.rows; ++i) out.sources.push_back(CORVESTA_TRY(read_source(in, cat, out, t, i)));
    return {};
}

// Copies the contracts and variants in row order. The ids, offsets and counts are taken over as
// plain numbers and not resolved at this step.
Status read_runtime_helicity(const RecurrenceTemplateInput& in, ConstructionCatalog& out) {
    const auto c = CORVESTA_TRY(read_template_table_if_any<RuntimeHelicityContractsTable>(in));
    for (std::size_t i = 0; i < c.rows; ++i)
        out.runtime_helicity_contracts.push_back(
            {c.id[i], c.full_state_template_id[i], c.variant_offset[i], c.variant_count[i]});
    const auto v = CORVESTA_TRY(read_template_table_if_any<RuntimeHelicityVariantsTable>(in));
    for (std::size_t i = 0; i < v.rows; ++i)
        out.runtime_helicity_variants.push_back(
            {v.id[i], v.contract_id[i], v.source_template_id[i], v.source_state_template_id[i]});
    return {};
}

// The names of every coupling-order term, bytewise ascending.
Status read_coupling_order_names(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                 ConstructionCatalog& out) {
    const auto terms = CORVESTA_TRY(read_template_table_if_any<CouplingOrderTermsTable>(in));
    // The set both sorts the names and drops repeats, so terms named B, A, B give the list A, B.
    // The sorted order is what lets coupling_vector search by bisection, and a name's position
    // becomes its slot in the coupling-order vectors.
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < terms.rows; ++i)
        names.insert(*CORVESTA_TRY(at(cat.strings, terms.name_string_id[i], "string", "coupling-order name")));
    out.coupling_order_names.assign(names.begin(), names.end());
    return {};
}

// The powers of a coupling-order set, one per name of the catalogue.
Result<std::vector<std::uint32_t>> coupling_vector(const CatalogReading& r, std::span<const std::string_view> names,
                                                   std::uint32_t set_id) {
    TableColumns ranges_table = CORVESTA_TRY(TableColumns::of(r.in, CouplingOrderRangesTable::name));
    TableColumns terms_table = CORVESTA_TRY(TableColumns::of(r.in, CouplingOrderTermsTable::name));
    if (set_id >= ranges_table.rows())
        return fail_invalid_argument(fmt::format("coupling-order set {} is absent", set_id));
    const auto ranges = CORVESTA_TRY(ranges_table.view<CouplingOrderRangesTable>());
    const CheckedRange range = CORVESTA_TRY(
        check_table_range(ranges.start[set_id], ranges.count[set_id], terms_table.rows(), "coupling-order set"));
    // Starting from zeros gives power 0 to any order the set does not mention. With the names A,
    // B, C and a set that holds only C to the power 2, the result is 0, 0, 2; an empty set gives
    // zeros throughout.
    std::vector<std::uint32_t> v(names.size(), 0);
    // The term columns are viewed only when the range has entries, because an empty set needs
    // nothing from them.
    if (range.end > range.start) {
        const auto terms = CORVESTA_TRY(terms_table.view<CouplingOrderTermsTable>());
        for (std::uint64_t i = range.start; i < range.end; ++i) {
            // This id can index the strings directly: read_coupling_order_names has already passed
            // the name id of each row of this same table through the bounds check in `at`. The
            // search below relies on that earlier pass too, since it collected the names.
            const std::string_view n = r.cat.strings[terms.name_string_id[i]];
            const auto pos = std::lower_bound(names.begin(), names.end(), n);
            if (pos == names.end() || *pos != n) return fail_invalid_argument("coupling-order name disappeared");
            // The power is assigned, not added, so if one set lists the same name twice the later
            // row decides.
            v[static_cast<std::size_t>(pos - names.begin())] = terms.power[i];
        }
    }
    return v;
}

// One (parent, local port) reference of a pairing or a binding.
Status check_witness_port(std::uint32_t parent, std::uint32_t local) {
    // The u8 limits protect the narrowing casts in witness_ports. The parent index is then held to
    // the stricter rule of a binary vertex, so parent 300 gets the first message and parent 2 the
    // last, while a local port may go up to 255.
    if (parent > 255) return fail_invalid_argument("LC witness parent index exceeds u8");
    if (local > 255) return fail_invalid_argument("LC witness local port index exceeds u8");
    if (parent > 1) return fail_invalid_argument("LC color parent-port parent index must be zero or one");
    return {};
}

// The parent ports of a witness: its input-port pairings (four values each)
// and its result-port bindings (two values each).
Result<LcColorParentPorts> witness_ports(const RecurrenceTemplateInput& in, std::uint32_t pairings,
                                         std::uint32_t bindings, const std::array<std::uint8_t, 2>& order) {
    const auto pair_values = CORVESTA_TRY(sequence(in, pairings, "LC witness input-port pairings"));
    if (pair_values.size() % 4 != 0)
        return fail_invalid_argument("LC witness input-port pairing sequence is not divisible by four");
    std::vector<LcColorPortPairing> port_pairings;
    // Four values are one pairing, read as parent, port, parent, port: 0, 2, 1, 0 joins port 2 of
    // parent 0 to port 0 of parent 1. The divisibility check above keeps the reads at k + 3 inside
    // the sequence; an empty sequence passes it and gives no pairings.
    for (std::size_t k = 0; k < pair_values.size(); k += 4) {
        CORVESTA_TRY(check_witness_port(pair_values[k], pair_values[k + 1]));
        CORVESTA_TRY(check_witness_port(pair_values[k + 2], pair_values[k + 3]));
        port_pairings.push_back(
            {static_cast<std::uint8_t>(pair_values[k]), static_cast<std::uint8_t>(pair_values[k + 1]),
             static_cast<std::uint8_t>(pair_values[k + 2]), static_cast<std::uint8_t>(pair_values[k + 3])});
    }
    const auto bind_values = CORVESTA_TRY(sequence(in, bindings, "LC witness result-port bindings"));
    if (bind_values.size() % 2 != 0)
        return fail_invalid_argument("LC witness result-port binding sequence is not divisible by two");
    std::vector<LcColorPortBinding> port_bindings;
    // Here two values, a parent and its local port, make one entry, so 1, 3 binds port 3 of parent
    // 1. Sequence order is kept in the resulting list.
    for (std::size_t k = 0; k < bind_values.size(); k += 2) {
        CORVESTA_TRY(check_witness_port(bind_values[k], bind_values[k + 1]));
        port_bindings.push_back(
            {static_cast<std::uint8_t>(bind_values[k]), static_cast<std::uint8_t>(bind_values[k + 1])});
    }
    return LcColorParentPorts::create(order, std::move(port_pairings), std::move(port_bindings));
}

Status add_witness(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                   const LcColorTransitionWitnessesTable& w, std::uint64_t i, Contraction& contraction) {
    const std::uint8_t permutation = w.input_permutation[i], kind = w.result_component_kind[i],
                       role = w.result_component_role[i];
    if (permutation > 1) return fail_invalid_argument(fmt::format("invalid LC witness permutation {}", permutation));
    const std::optional<LcComponentKind> result_kind = CORVESTA_TRY(decode_lc_component_kind(kind));
    // Code 0 keeps the parents as (0, 1) and code 1 swaps them to (1, 0). Larger codes were
    // refused above, so the plain two-way choice covers what can arrive here.
    const std::array<std::uint8_t, 2> order =
        permutation == 0 ? std::array<std::uint8_t, 2>{0, 1} : std::array<std::uint8_t, 2>{1, 0};
    LcColorParentPorts ports = CORVESTA_TRY(
        witness_ports(in, w.input_port_pairing_sequence_id[i], w.result_port_binding_sequence_id[i], order));
    const LcColorComponentOperation op = CORVESTA_TRY(decode_lc_color_component_operation(w.component_operation[i]));
    const LcWitnessRole witness_role = CORVESTA_TRY(require_lc_witness_role(role));
    // Unlike the source seeds, a witness keeps role None visible: the optional stays empty instead
    // of turning into Active.
    std::optional<LcComponentRole> result_role;
    if (witness_role != LcWitnessRole::None)
        result_role = witness_role == LcWitnessRole::Passive ? LcComponentRole::Passive : LcComponentRole::Active;
    std::optional<std::uint32_t> shape;
    // kNone marks a witness without a result shape. It is turned into an empty optional so that
    // the marker cannot be mistaken for a string id.
    if (w.result_shape_string_id[i] != kNone) shape = w.result_shape_string_id[i];
    const ExactComplexRational f = *CORVESTA_TRY(at(cat.exact_factors, w.exact_factor_id[i], "factor", "LC witness"));
    const Sha256Digest p = *CORVESTA_TRY(at(cat.digests, w.proof_digest_id[i], "digest", "LC witness proof"));
    // The contract check sees the decoded row as a whole and can refuse it. The three appends
    // follow only after it succeeds, which keeps the parallel vectors of the contraction equally
    // long.
    LcColorWitness witness = CORVESTA_TRY(LcColorWitness::check_contract(
        order, w.reverse_parent_mask[i], op, result_kind, result_role, shape, std::move(ports), f, p));
    contraction.witnesses.push_back(
        {w.ordinal[i], w.left_shape_string_id[i], w.right_shape_string_id[i], std::move(witness)});
    contraction.proofs.push_back(p);
    contraction.permutations.push_back(permutation);
    return {};
}

Result<std::vector<Contraction>> read_contractions(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat) {
    TableColumns table = CORVESTA_TRY(TableColumns::of(in, ColorContractionsTable::name));
    TableColumns w_table = CORVESTA_TRY(TableColumns::of(in, LcColorTransitionWitnessesTable::name));
    std::vector<Contraction> contractions;
    // Without contractions the function returns before any columns are viewed.
    if (table.rows() == 0) return contractions;
    const auto t = CORVESTA_TRY(table.view<ColorContractionsTable>());
    for (std::size_t c = 0; c < t.rows; ++c) {
        Contraction contraction;
        contraction.coefficient =
            *CORVESTA_TRY(at(cat.exact_factors, t.exact_coefficient_factor_id[c], "factor", "color contraction"));
        // The witness list of a contraction starts again at 0, while this start counts in the
        // whole witness table. With a start of 12, witness 2 of this contraction is table row 14.
        contraction.witness_start = t.witness_start[c];
        const CheckedRange r =
            CORVESTA_TRY(check_table_range(t.witness_start[c], t.witness_count[c], w_table.rows(), "LC witnesses"));
        // A contraction may have no witnesses: it is still stored with its coefficient, so the
        // positions of later contractions do not shift.
        if (r.end > r.start) {
            const auto w = CORVESTA_TRY(w_table.view<LcColorTransitionWitnessesTable>());
            for (std::uint64_t i = r.start; i < r.end; ++i) CORVESTA_TRY(add_witness(in, cat, w, i, contraction));
        }
        contractions.push_back(std::move(contraction));
    }
    return contractions;
}

Result<std::vector<Flow>> read_flows(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                     ConstructionCatalog& out) {
    const auto t = CORVESTA_TRY(read_template_table_if_any<QuantumFlowsTable>(in));
    std::vector<Flow> flows;
    for (std::size_t i = 0; i < t.rows; ++i) {
        Flow f;
        f.semantic_digest = *CORVESTA_TRY(at(cat.digests, t.semantic_digest_id[i], "digest", "quantum-flow semantic"));
        const auto states = CORVESTA_TRY(sequence(in, t.input_state_sequence_id[i], "quantum-flow input states"));
        const auto spins = CORVESTA_TRY(i32_sequence(in, t.input_spin_sequence_id[i], "quantum-flow input spins"));
        f.input_states.assign(states.begin(), states.end());
        f.input_spins.assign(spins.begin(), spins.end());
        f.result_spin = t.result_spin_state[i];
        // Grows by one entry per row, in step with `flows`, so the same flow id indexes both
        // lists.
        out.quantum_flow_inputs.push_back({f.input_states, f.input_spins});
        f.flavour = CORVESTA_TRY(flavour_flow(in, t.result_flavour_flow_id[i], "quantum-flow result flavour"));
        if (f.flavour.empty()) return fail_invalid_argument("quantum-flow result flavour ancestry is empty");
        f.quantum_number = t.result_quantum_number_flow_id[i];
        f.coupling = *CORVESTA_TRY(
            at(cat.exact_factors, t.exact_coupling_factor_id[i], "factor", "transition quantum-flow coupling"));
        f.operation = CORVESTA_TRY(decode_quantum_flow_flavour_operation(*CORVESTA_TRY(
            at(cat.strings, t.flavour_flow_operation_string_id[i], "string", "quantum-flow flavour operation"))));
        flows.push_back(std::move(f));
    }
    return flows;
}

// Step i seen with its certificate.
Result<ResolvedContactOrbitStep> resolve_contact_step(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                                      const ContactOrbitCertificatesTable& c,
                                                      const ContactOrbitStepsTable& t, std::size_t i) {
    // Transitions use a step id directly as a position in the resolved list, so row i has to carry
    // id i. With the ids 0, 2, 1 the reading stops at row 1.
    if (t.id[i] != i) return fail_integrity("transition contact-orbit step is absent");
    const std::uint32_t k = t.certificate_id[i];
    // The bounds test comes first because the second half reads row k. That second half asks of
    // certificates what was asked of steps: the row's position and its stored id must agree.
    if (k >= c.rows || c.id[k] != k) return fail_integrity("contact-orbit certificate is absent");
    ResolvedContactOrbitStep s;
    s.certificate = k;
    const auto leg_classes = CORVESTA_TRY(
        sequence(in, c.physical_leg_equivalence_sequence_id[k], "contact-orbit physical-leg equivalence classes"));
    s.leg_classes.assign(leg_classes.begin(), leg_classes.end());
    // The sequence has one equivalence class per physical leg, so its length is the number of legs
    // in the contact vertex.
    if (s.leg_classes.size() != 4 && s.leg_classes.size() != 5)
        return fail_integrity("contact-orbit certificate does not describe four or five legs");
    // The three entries have fixed places: left input, right input, output. Their count must be
    // checked before they are read by index.
    const auto legs =
        CORVESTA_TRY(i32_sequence(in, t.source_particle_leg_sequence_id[i], "contact-orbit source-particle legs"));
    if (legs.size() != 3) return fail_integrity("contact-orbit step does not describe three source legs");
    // kNoContactSourceLeg on the wire reads as kAbsentU32 here.
    s.left_source_leg = static_cast<std::uint32_t>(legs[0]);
    s.right_source_leg = static_cast<std::uint32_t>(legs[1]);
    s.output_source_leg = static_cast<std::uint32_t>(legs[2]);
    s.certificate_digest =
        *CORVESTA_TRY(at(cat.digests, c.semantic_digest_id[k], "digest", "contact-orbit certificate semantic"));
    s.step_digest = *CORVESTA_TRY(at(cat.digests, t.semantic_digest_id[i], "digest", "contact-orbit step semantic"));
    s.stage = CORVESTA_TRY(decode_contact_orbit_stage(t.stage[i]));
    s.result_leg = t.result_leg[i];
    s.left_covered = CORVESTA_TRY(parse_contact_orbit_covered_legs(
        CORVESTA_TRY(sequence(in, t.left_covered_leg_sequence_id[i], "contact-orbit left covered legs"))));
    s.right_covered = CORVESTA_TRY(parse_contact_orbit_covered_legs(
        CORVESTA_TRY(sequence(in, t.right_covered_leg_sequence_id[i], "contact-orbit right covered legs"))));
    s.certificate_reconstruction = *CORVESTA_TRY(
        at(cat.exact_factors, c.reconstruction_factor_id[k], "factor", "contact-orbit certificate reconstruction"));
    s.step_reconstruction = *CORVESTA_TRY(
        at(cat.exact_factors, t.reconstruction_factor_id[i], "factor", "contact-orbit step reconstruction"));
    // Copied into an owned string, so the resolved step does not depend on the catalogue's string
    // storage.
    s.evaluator_class = std::string(
        *CORVESTA_TRY(at(cat.strings, c.evaluator_class_string_id[k], "string", "contact-orbit evaluator class")));
    // Runs last because it takes the finished record; a field filled after this call would escape
    // the check.
    CORVESTA_TRY(check_contact_orbit_lineage(s));
    return s;
}

Result<std::vector<ResolvedContactOrbitStep>> read_contact_steps(const RecurrenceTemplateInput& in,
                                                                 const TemplateCatalogues& cat) {
    TableColumns certificates = CORVESTA_TRY(TableColumns::of(in, ContactOrbitCertificatesTable::name));
    TableColumns steps = CORVESTA_TRY(TableColumns::of(in, ContactOrbitStepsTable::name));
    std::vector<ResolvedContactOrbitStep> out;
    // Certificates are looked at only through the steps that name them. A table with certificates
    // but no steps gives an empty list, and the certificate rows are not examined.
    if (steps.rows() == 0) return out;
    const auto c = CORVESTA_TRY(certificates.view<ContactOrbitCertificatesTable>());
    const auto t = CORVESTA_TRY(steps.view<ContactOrbitStepsTable>());
    for (std::size_t i = 0; i < t.rows; ++i) out.push_back(CORVESTA_TRY(resolve_contact_step(in, cat, c, t, i)));
    return out;
}

// The contact-orbit step a certified transition binds, when it binds one.
Status bind_transition_contact_orbit(const CatalogReading& r, const TransitionsTable& t, std::size_t i,
                                     PreparedTransition& p) {
    const auto bound =
        CORVESTA_TRY(sequence(r.in, t.contact_orbit_step_sequence_id[i], "transition contact-orbit steps"));
    const auto bound_digests = CORVESTA_TRY(
        sequence(r.in, t.contact_orbit_step_semantic_digest_sequence_id[i], "transition contact-orbit step digests"));
    // Step ids and digest ids are parallel lists. Comparing their lengths first guarantees that
    // `bound_digests[0]` exists whenever `bound[0]` does.
    if (bound.size() != bound_digests.size())
        return fail_integrity("transition contact-orbit step bindings are incomplete");
    // Two or more steps are an error, while none is accepted: the next line then returns success
    // and leaves `p.contact_orbit` unset.
    if (bound.size() > 1) return fail_integrity("certified transition must bind exactly one contact-orbit step");
    if (bound.size() == 0) return {};
    if (bound[0] >= r.contact_steps.size()) return fail_integrity("transition contact-orbit step is absent");
    // The transition names its step twice, by position and by digest. If the steps were reordered
    // without updating the transition, the position would still be in range, and only this
    // comparison would notice that it now points to another step.
    if (*CORVESTA_TRY(at(r.cat.digests, bound_digests[0], "digest", "contact-orbit step semantic")) !=
        r.contact_steps[bound[0]].step_digest)
        return fail_integrity("transition contact-orbit step digest binding is stale");
    TransitionContactOrbit orbit;
    orbit.step = r.contact_steps[bound[0]];
    orbit.binding_coupling = p.binding.binding_coupling;
    orbit.exchange_factor = p.binding.input_exchange_factor;
    const auto params =
        CORVESTA_TRY(sequence(r.in, t.coupling_parameter_sequence_id[i], "contact-orbit coupling parameters"));
    orbit.coupling_parameters.assign(params.begin(), params.end());
    orbit.transition_digest =
        *CORVESTA_TRY(at(r.cat.digests, t.semantic_digest_id[i], "digest", "contact-orbit transition semantic"));
    p.contact_orbit = std::move(orbit);
    return {};
}

// The canonical input order of a binary transition or closure (`kind`): the
// permutation (0, 1) or (1, 0).
Result<std::array<std::uint32_t, 2>> binary_input_order(const RecurrenceTemplateInput& in, std::uint32_t sequence_id,
                                                        std::string_view kind) {
    const auto canonical = CORVESTA_TRY(sequence(in, sequence_id, fmt::format("{} canonical input order", kind)));
    // The test against 1 must precede the subtraction, which is unsigned: for a first value of 2,
    // `1 - 2` wraps to 4294967295, and the pair (2, 4294967295) would pass. As written, only (0,
    // 1) and (1, 0) get through.
    if (canonical.size() != 2 || canonical[0] > 1 || canonical[1] != 1 - canonical[0])
        return fail_invalid_argument(fmt::format("{} canonical input order is not a binary permutation", kind));
    return std::array<std::uint32_t, 2>{canonical[0], canonical[1]};
}

// The factor applied when the inputs are exchanged, if the template has one.
Result<std::optional<ExactComplexRational>> exchange_factor(const TemplateCatalogues& cat, std::uint32_t factor_id,
                                                            std::string_view kind) {
    // No factor and a factor of one are different answers: kNone gives an empty optional, while
    // any other id must exist in the factor pool.
    if (factor_id == kNone) return std::optional<ExactComplexRational>{};
    return std::optional<ExactComplexRational>(
        *CORVESTA_TRY(at(cat.exact_factors, factor_id, "factor", fmt::format("{} input-exchange", kind))));
}

// How a transition binds its evaluator: couplings, factor source, input order.
Status bind_transition(const CatalogReading& r, const TransitionsTable& t, std::size_t i, const Flow& q,
                       TransitionBinding& b) {
    b.binding_coupling = *CORVESTA_TRY(
        at(r.cat.exact_factors, t.binding_coupling_factor_id[i], "factor", "transition binding coupling"));
    // The couplings are exact rationals, so this is plain equality without a tolerance. A mismatch
    // is recorded for later use and is not an error here.
    b.binding_matches_quantum_flow_coupling = b.binding_coupling == q.coupling;
    b.output_factor_source = t.output_factor_source[i];
    b.canonical_input_order =
        CORVESTA_TRY(binary_input_order(r.in, t.canonical_input_order_sequence_id[i], "transition"));
    b.input_exchange_factor = CORVESTA_TRY(exchange_factor(r.cat, t.input_exchange_factor_id[i], "transition"));
    b.flavour_operation = q.operation;
    // The last entry of the flow is the flavour of the result, so a flow of 5, 7, 9 gives 9.
    b.result_flavour = q.flavour.back();
    // Only a constant result can take its whole ancestry from the template. For other operations
    // the field keeps its default, and `flavour_operation` tells the two cases apart.
    if (q.operation == QuantumFlowFlavourOperation::ConstantResult) b.constant_ancestry = q.flavour;
    return {};
}

Result<PreparedTransition> prepare_transition(const CatalogReading& r, const ConstructionCatalog& out,
                                              const TransitionsTable& t, std::size_t i) {
    PreparedTransition p;
    p.id = t.id[i];
    const auto in_states = CORVESTA_TRY(sequence(r.in, t.input_state_sequence_id[i], "transition input states"));
    if (in_states.size() != 2)
        return fail_invalid_argument(fmt::format("recurrence transition {} is not binary", p.id));
    p.left_state = in_states[0];
    p.right_state = in_states[1];
    p.result_state = t.result_state_template_id[i];
    // The three states are checked here, before read_transitions files the transition under its
    // input states.
    CORVESTA_TRY(check_state(out, p.left_state, "transition input"));
    CORVESTA_TRY(check_state(out, p.right_state, "transition input"));
    CORVESTA_TRY(check_state(out, p.result_state, "transition result"));
    p.coupling_orders = CORVESTA_TRY(coupling_vector(r, out.coupling_order_names, t.coupling_order_set_id[i]));
    const std::uint32_t contraction = t.color_contraction_template_id[i];
    const Contraction* c = CORVESTA_TRY(at(r.contractions, contraction, "template", "transition color contraction"));
    const ExactComplexRational f = *CORVESTA_TRY(at(r.cat.exact_factors, t.exact_factor_id[i], "factor", "transition"));
    // Combines the row's own factor with the colour coefficient of its contraction: 1/2 and 3 give
    // 3/2. The binding coupling is not part of this product; it stays separate in `p.binding`. A
    // product that cannot be formed is returned as an error.
    p.factor = CORVESTA_TRY(ExactComplexRational::checked_mul(f, c->coefficient));
    p.witnesses = c->witnesses;
    const std::uint32_t flow = t.quantum_flow_template_id[i];
    const Flow* q = CORVESTA_TRY(at(r.flows, flow, "template", "transition quantum flow"));
    p.result_flavour_flow = q->flavour;
    p.result_quantum_flow = q->quantum_number;
    p.quantum_flow_template = flow;
    p.quantum_flow_digest = q->semantic_digest;
    p.output_projection = t.output_projection_string_id[i];
    p.color_contraction = contraction;
    // A flow with another number of input spins is not refused; the two spin fields then keep
    // their defaults.
    if (q->input_spins.size() == 2) {
        p.left_spin = q->input_spins[0];
        p.right_spin = q->input_spins[1];
    }
    p.result_spin = q->result_spin;
    // Must run before the contact orbit is bound, because that step copies the binding coupling
    // and the exchange factor out of `p.binding`. In the reverse order it would copy values not
    // yet set.
    CORVESTA_TRY(bind_transition(r, t, i, *q, p.binding));
    CORVESTA_TRY(bind_transition_contact_orbit(r, t, i, p));
    return p;
}

Status read_transitions(const CatalogReading& r, ConstructionCatalog& out) {
    const auto t = CORVESTA_TRY(read_template_table_if_any<TransitionsTable>(r.in));
    for (std::size_t i = 0; i < t.rows; ++i) {
        PreparedTransition p = CORVESTA_TRY(prepare_transition(r, out, t, i));
        // The key is the pair of input states in ascending order, so a transition with states 7
        // and 3 is filed under (3, 7) and found whichever parent comes first. The transition
        // itself keeps left and right as the row gave them. The stored value is the position it is
        // about to take, so this line has to precede the push below.
        out.transition_index[{std::min(p.left_state, p.right_state), std::max(p.left_state, p.right_state)}].push_back(
            out.transitions.size());
        out.transitions.push_back(std::move(p));
    }
    return {};
}

Status read_propagators(const RecurrenceTemplateInput& in, ConstructionCatalog& out) {
    const auto t = CORVESTA_TRY(read_template_table_if_any<PropagatorsTable>(in));
    // try_emplace keeps an existing entry and reports false, which turns a second row for the same
    // state into an error. A state without a row simply has no entry in the map.
    for (std::size_t i = 0; i < t.rows; ++i)
        if (!out.propagators.try_emplace(t.state_template_id[i], t.id[i], t.applies_propagator[i]).second)
            return fail_invalid_argument(
                fmt::format("current-state template {} has multiple propagators", t.state_template_id[i]));
    return {};
}

// Closure i prepared for the search over its binary inputs and eligible flows.
Result<PreparedClosure> prepare_closure(const CatalogReading& r, const ClosuresTable& t, std::size_t i,
                                        std::span<const std::uint32_t> states,
                                        std::span<const std::uint32_t> flows_of) {
    PreparedClosure c;
    c.template_id = t.id[i];
    // Reads two entries without a check of its own; read_closures refuses any closure that is not
    // binary before calling this function.
    c.input_states = {states[0], states[1]};
    c.canonical_input_order = CORVESTA_TRY(binary_input_order(r.in, t.canonical_input_order_sequence_id[i], "closure"));
    c.input_exchange_factor = CORVESTA_TRY(exchange_factor(r.cat, t.input_exchange_factor_id[i], "closure"));
    c.exact_factor = *CORVESTA_TRY(at(r.cat.exact_factors, t.exact_factor_id[i], "factor", "closure"));
    c.semantic_digest = *CORVESTA_TRY(at(r.cat.digests, t.semantic_digest_id[i], "digest", "closure semantic"));
    const Contraction* cc =
        CORVESTA_TRY(at(r.contractions, t.color_contraction_template_id[i], "template", "closure color contraction"));
    c.color_factor = cc->coefficient;
    c.witness_term_base = cc->witness_start;
    // Joins the three parallel lists of the contraction into one record per witness, in table
    // order, so that the witness term base plus w still names the table row.
    for (std::size_t w = 0; w < cc->witnesses.size(); ++w)
        c.witnesses.push_back({cc->witnesses[w].ordinal, cc->witnesses[w].left_shape, cc->witnesses[w].right_shape,
                               cc->permutations[w], cc->witnesses[w].witness, cc->proofs[w]});
    const ExactComplexRational coupling =
        *CORVESTA_TRY(at(r.cat.exact_factors, t.binding_coupling_factor_id[i], "factor", "closure binding coupling"));
    ClosureBinding base;
    // A coupling a + bi is split into two factors that are both purely real: 2 + 3i gives 2 here
    // and 3 below, not 3i. Code that joins them again has to supply the factor i for the second
    // one.
    base.coupling_real = ExactComplexRational{coupling.real, ExactRational::zero()};
    base.coupling_imag = ExactComplexRational{coupling.imag, ExactRational::zero()};
    base.output_factor_source = t.output_factor_source[i];
    // An empty list of eligible flows still gives one binding, with no quantum flow set. Without
    // this line such a closure would have no binding at all.
    if (flows_of.empty()) c.bindings.push_back(base);
    for (std::uint32_t f : flows_of) {
        const Flow* q = CORVESTA_TRY(at(r.flows, f, "template", "closure quantum flow"));
        ClosureBinding b = base;
        b.quantum_flow = f;
        // Flows with another number of inputs leave the pair unset, and the same holds for the
        // helicities on the next line. The binding is added in either case.
        if (q->input_states.size() == 2) b.input_states = std::pair(q->input_states[0], q->input_states[1]);
        if (q->input_spins.size() == 2) b.input_helicities = std::pair(q->input_spins[0], q->input_spins[1]);
        // Compares the complete complex coupling from before the split, so the real and the
        // imaginary part must both agree.
        b.coupling_match = coupling == q->coupling;
        c.bindings.push_back(b);
    }
    return c;
}

// Which states a closure takes, and each closure prepared for the search.
Status read_closures(const CatalogReading& r, ConstructionCatalog& out) {
    TableColumns table = CORVESTA_TRY(TableColumns::of(r.in, ClosuresTable::name));
    // One flag per state, so the states must have been read by now. The loop over the rows checks
    // all input states of a closure before it sets a flag, which keeps these writes in range.
    out.closure_input_states.assign(out.states.size(), false);
    out.has_closures = table.rows() > 0;
    out.closure_template_count = CORVESTA_TRY(narrow_u32_or(
        table.rows(), [] { return CorvestaError::invalid_argument("closure template count exceeds u32"); }));
    const auto t = CORVESTA_TRY(table.view_if_any<ClosuresTable>());
    for (std::size_t i = 0; i < t.rows; ++i) {
        const auto states = CORVESTA_TRY(sequence(r.in, t.input_state_sequence_id[i], "closure input states"));
        for (std::uint32_t s : states) CORVESTA_TRY(check_state(out, s, "closure input"));
        for (std::uint32_t s : states) out.closure_input_states[s] = true;
        const auto flows_of =
            CORVESTA_TRY(sequence(r.in, t.eligible_quantum_flow_sequence_id[i], "closure eligible quantum flows"));
        // Added before the test for two inputs, but a failure of that test ends the whole reading.
        // In a catalogue that is returned, the grammar therefore holds one entry per closure row,
        // each with two input states.
        out.closure_grammar.emplace_back(std::vector<std::uint32_t>(states.begin(), states.end()),
                                         std::vector<std::uint32_t>(flows_of.begin(), flows_of.end()));
        if (states.size() != 2) return fail_invalid_argument("direct recurrence requires binary prepared closures");
        PreparedClosure c = CORVESTA_TRY(prepare_closure(r, t, i, states, flows_of));
        // Uses the same ascending key as the transition index. `c.input_states` keeps the order of
        // the row, so a search that finds the closure by this key must still work out which parent
        // is which.
        out.closures[{std::min(states[0], states[1]), std::max(states[0], states[1])}].push_back(std::move(c));
    }
    return {};
}

// Proof i, when it is a word-reversal proof, united into its transition's.
Status add_reversal_proof(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                          const SymmetryProofsTable& t, std::size_t i,
                          const std::map<std::uint32_t, std::uint32_t>& by_id, ConstructionCatalog& out) {
    const std::string_view text =
        *CORVESTA_TRY(at(cat.strings, t.proof_algorithm_string_id[i], "string", "symmetry proof algorithm"));
    // Proofs by another algorithm are not errors. They are passed over before their other columns
    // are looked at, so the rules below bind only word-reversal proofs.
    if (text != "canonical-current-word-reversal-v1") return {};
    const auto subject =
        CORVESTA_TRY(sequence(in, t.subject_template_sequence_id[i], "current-word reversal proof subjects"));
    if (subject.size() != 1) return fail_invalid_argument("current-word reversal proof must reference one transition");
    if (!by_id.contains(subject[0]))
        return fail_invalid_argument("current-word reversal proof subject is not a transition");
    const auto perm =
        CORVESTA_TRY(sequence(in, t.input_permutation_sequence_id[i], "current-word reversal proof permutation"));
    // The permutation must be (1, 0), the exchange of the two inputs; the identity (0, 1) is
    // refused.
    if (perm.size() != 2 || perm[0] != 1 || perm[1] != 0)
        return fail_invalid_argument("current-word reversal proof must exchange two transition inputs");
    const ExactComplexRational phase =
        *CORVESTA_TRY(at(cat.exact_factors, t.exact_phase_factor_id[i], "factor", "current-word reversal proof"));
    const Sha256Digest sem =
        *CORVESTA_TRY(at(cat.digests, t.semantic_digest_id[i], "digest", "current-word reversal semantic proof"));
    const Sha256Digest wit =
        *CORVESTA_TRY(at(cat.digests, t.witness_digest_id[i], "digest", "current-word reversal witness proof"));
    if (phase.is_zero()) return fail_invalid_argument("transition reflection proof has zero phase");
    // Several rows may prove the same transition. The first creates the entry, and later ones must
    // repeat its phase and only add their digests. The key is the transition's id, not the string
    // id by which the proof names it.
    auto [it, fresh] = out.reversal_proofs.try_emplace(by_id.at(subject[0]));
    TransitionReflectionProof& proof = it->second;
    // A fresh entry is exempt because its phase is still the default value and has nothing to be
    // compared with.
    if (!fresh && !(proof.phase == phase))
        return fail_invalid_argument("transition has conflicting current-word reversal phases");
    proof.phase = phase;
    // Keeping the list sorted and free of repeats makes it independent of the order of the proof
    // rows: adding d2, d1, d2 leaves d1, d2.
    const auto unite = [](std::vector<Sha256Digest>& list, const Sha256Digest& d) {
        list.push_back(d);
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    };
    unite(proof.semantic_digests, sem);
    unite(proof.witness_digests, wit);
    // Computed anew after each added row, since the lists have changed. The value left after the
    // last row covers every proof of the transition, and thanks to the sorted lists it does not
    // depend on their order.
    proof.digest =
        CORVESTA_TRY(transition_reflection_proof_digest(proof.phase, proof.semantic_digests, proof.witness_digests));
    return {};
}

// The word-reversal proofs of binary transitions.
Status read_reversal_proofs(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                            ConstructionCatalog& out) {
    TableColumns table = CORVESTA_TRY(TableColumns::of(in, SymmetryProofsTable::name));
    if (table.rows() == 0) return {};
    const auto t = CORVESTA_TRY(table.view<SymmetryProofsTable>());
    // Proofs name their subject by its template (string) id.
    const auto transitions = CORVESTA_TRY(read_template_table_if_any<TransitionsTable>(in));
    std::map<std::uint32_t, std::uint32_t> by_id;
    // The transitions were prepared row for row from this same table, so index i means the same
    // one on both sides. If a template string id occurs twice, emplace keeps the first transition.
    for (std::size_t i = 0; i < out.transitions.size() && i < transitions.rows; ++i)
        by_id.emplace(transitions.template_string_id[i], out.transitions[i].id);
    for (std::size_t i = 0; i < t.rows; ++i) CORVESTA_TRY(add_reversal_proof(in, cat, t, i, by_id, out));
    return {};
}

}  // namespace

Result<std::vector<CurrentStateRecord>> read_current_state_records(const RecurrenceTemplateInput& in) {
    const auto t = CORVESTA_TRY(read_template_table_if_any<CurrentStatesTable>(in));
    std::vector<CurrentStateRecord> states;
    states.reserve(t.rows);
    // The position of a record is its state id. The braces fill the fields of CurrentStateRecord
    // by order, not by name, so a change to the order of the fields must be matched here; two
    // swapped columns of the same type would still compile.
    for (std::size_t i = 0; i < t.rows; ++i)
        states.push_back({t.particle_id[i], t.anti_particle_id[i], t.color_representation[i], t.chirality[i],
                          t.lc_color_shape_string_id[i], t.auxiliary_kind_string_id[i], t.orientation[i],
                          t.statistics[i], t.species_string_id[i], t.mass_parameter_id[i], t.width_parameter_id[i],
                          t.basis_string_id[i], t.tensor_ordering_sequence_id[i], t.dimension[i]});
    return states;
}

Result<Sha256Digest> transition_reflection_proof_digest(const ExactComplexRational& phase,
                                                        std::span<const Sha256Digest> semantic,
                                                        std::span<const Sha256Digest> witness) {
    // Both kinds of evidence are required, so no digest can be formed for a phase that nothing
    // supports.
    if (semantic.empty() || witness.empty())
        return fail_invalid_argument("transition reflection proof requires semantic and witness digests");
    // The leading text keeps this digest apart from other kinds, such as the one for currents
    // below, even when the phase is the same. The text and the order of the writes are part of the
    // result: changing either changes the digests produced.
    SemanticDigestWriter sha("pyvorantel-recurrence-transition-reflection-proof-v1");
    sha.factor(phase);
    // The lists are hashed in the order given. Callers that want a value independent of that order
    // must sort them first, as add_reversal_proof does.
    sha.digest_list(semantic);
    sha.digest_list(witness);
    return sha.finish();
}

Result<Sha256Digest> current_reflection_proof_digest(const ExactComplexRational& phase,
                                                     std::span<const Sha256Digest> lineage,
                                                     const Sha256Digest& subject) {
    SemanticDigestWriter sha("pyvorantel-recurrence-current-reflection-proof-v1");
    sha.factor(phase);
    // In contrast to the transition digest, an empty list is accepted here. The order of the
    // lineage is again the caller's responsibility.
    sha.digest_list(lineage);
    sha.digest(subject);
    return sha.finish();
}

// Compares the stored ids and codes, not what they refer to: equal contents filed under two
// different ids count as different.
bool source_templates_share_semantics(const SourceRecord& a, const SourceRecord& b) {
    return a.semantics == b.semantics;
}

Status resolve_source_current_state_templates(bool is_initial, std::uint32_t source_template_id,
                                              std::int32_t state_chirality, std::uint32_t effective_state_id,
                                              std::uint32_t canonical_state_id,
                                              std::span<const CurrentStateRecord> states) {
    // Both ids are checked before references to their records are taken below.
    if (canonical_state_id >= states.size())
        return fail_invalid_argument("source canonical current-state template is absent");
    if (effective_state_id >= states.size())
        return fail_invalid_argument("source effective current-state template is absent");
    // For an initial source the two records may be different states, but only their chirality may
    // differ. For other sources the ids must be equal. If states 4 and 5 agree except for
    // chiralities 1 and -1, then canonical 4 with effective 5 and a source chirality of -1 passes
    // when initial and fails otherwise.
    const CurrentStateRecord& canonical = states[canonical_state_id];
    const CurrentStateRecord& effective = states[effective_state_id];
    if (effective.chirality != state_chirality)
        return fail_invalid_argument(
            fmt::format("process source chirality {} does not match effective current-state chirality {}",
                        state_chirality, effective.chirality));
    // Chirality is what crossing may change; everything else names the particle.
    const bool compatible =
        canonical.particle == effective.particle && canonical.anti_particle == effective.anti_particle &&
        canonical.species == effective.species && canonical.color_representation == effective.color_representation &&
        canonical.basis == effective.basis && canonical.tensor_ordering == effective.tensor_ordering &&
        canonical.dimension == effective.dimension && canonical.shape == effective.shape &&
        canonical.auxiliary == effective.auxiliary && canonical.mass == effective.mass &&
        canonical.width == effective.width && canonical.orientation == effective.orientation &&
        canonical.statistics == effective.statistics && (is_initial || canonical_state_id == effective_state_id);
    if (!compatible)
        return fail_invalid_argument(
            fmt::format("source template {} and effective current-state template {} are not crossing-compatible",
                        source_template_id, effective_state_id));
    return {};
}

Result<ConstructionCatalog> read_construction_catalog(const RecurrenceTemplateCatalog& catalog) {
    const RecurrenceTemplateInput& in = catalog.input;
    const TemplateCatalogues cat = CORVESTA_TRY(read_template_catalogs(in));
    ConstructionCatalog out;
    out.block = in.catalog_digest;
    CORVESTA_TRY(read_current_states(in, out));
    CORVESTA_TRY(read_sources(in, cat, out));
    CORVESTA_TRY(read_runtime_helicity(in, out));
    CORVESTA_TRY(read_coupling_order_names(in, cat, out));
    // The three lists start empty and may be filled in any order among themselves, but they must
    // be ready before the transitions and closures that index them. Both references stay valid
    // because `in` and `cat` outlive `reading`.
    CatalogReading reading{in, cat, {}, {}, {}};
    reading.contractions = CORVESTA_TRY(read_contractions(in, cat));
    reading.flows = CORVESTA_TRY(read_flows(in, cat, out));
    reading.contact_steps = CORVESTA_TRY(read_contact_steps(in, cat));
    CORVESTA_TRY(read_transitions(reading, out));
    CORVESTA_TRY(read_propagators(in, out));
    CORVESTA_TRY(read_closures(reading, out));
    CORVESTA_TRY(read_reversal_proofs(in, cat, out));
    return out;
}

Result<ProcessCatalogs> resolve_process_catalogs(const RecurrenceBuilderTables& process) {
    ProcessCatalogs out;
    const auto& bytes = process.string_bytes;
    for (std::size_t i = 0; i < process.string_ranges.size(); ++i) {
        const TableRange& r = process.string_ranges[i];
        // The label is passed as a callable, so its text need not be formatted for each string
        // whose range is in order.
        const CheckedRange range = CORVESTA_TRY(check_table_range(
            r.start, r.count, bytes.size(), [&] { return fmt::format("recurrence process string {}", i); }));
        // The length comes from the range and not from a terminator, so an empty range gives an
        // empty string and still takes up its id.
        out.strings.emplace_back(reinterpret_cast<const char*>(bytes.data()) + range.start, range.end - range.start);
    }
    // Refers to `out.strings` and is therefore usable only after the loop above has filled it;
    // string ids are positions in that list.
    const auto text = [&](std::uint32_t id, std::string_view label) -> Result<std::string_view> {
        if (id >= out.strings.size()) return fail_invalid_argument(fmt::format("{} string {} is absent", label, id));
        return out.strings[id];
    };
    // A factor is stored as four decimal strings, numerator and denominator of the real and then
    // of the imaginary part: 1, 2, 0, 1 stands for 1/2. Row order is kept, so a factor id is its
    // position, and a row that cannot be converted ends the whole call.
    for (const BuilderExactFactorRow& row : process.exact_factors) {
        const auto rn = CORVESTA_TRY(text(row.real_numerator_string_id, "factor numerator"));
        const auto rd = CORVESTA_TRY(text(row.real_denominator_string_id, "factor denominator"));
        const auto in = CORVESTA_TRY(text(row.imag_numerator_string_id, "factor numerator"));
        const auto id = CORVESTA_TRY(text(row.imag_denominator_string_id, "factor denominator"));
        out.factors.push_back(CORVESTA_TRY(ExactComplexRational::from_decimal_parts(rn, rd, in, id)));
    }
    return out;
}

Result<std::span<const std::uint32_t>> process_sequence(const RecurrenceBuilderTables& process, std::uint32_t id,
                                                        std::string_view label) {
    // The builder's own lookup names an absent sequence as the template
    // catalogue's does; the range check is the shared one.
    if (id >= process.u32_sequence_ranges.size())
        return fail_invalid_argument(fmt::format("{} sequence {} is absent", label, id));
    return lookup_process_u32_sequence(process, id, label);
}

// Makes the file-local lookup available outside, so other code gets the same bounds checks and
// error texts. The span returned refers to the table's values and is not a copy.
Result<std::span<const std::uint32_t>> template_u32_sequence(const RecurrenceTemplateInput& in, std::uint32_t id,
                                                             std::string_view label) {
    return sequence(in, id, label);
}

// The signed counterpart, which reads its own pair of range and value tables; an id is therefore
// not interchangeable between this function and the one above.
Result<std::span<const std::int32_t>> template_i32_sequence(const RecurrenceTemplateInput& in, std::uint32_t id,
                                                            std::string_view label) {
    return i32_sequence(in, id, label);
}

}  // namespace corvesta::recurrence::construct_detail
