/*
 * Checks a process seed against the loaded recurrence catalogue and packs what query-local
 * recursions need into one OnTheFlyGrammar. prepare_on_the_fly_grammar has the seed's identity
 * checked first, passes the catalogue resolved by that check to
 * build_on_the_fly_compact_templates, and then reads the selector shape off the seed's anchors
 * alone. The build step moves the resolved catalogue into its result and completes it there, so
 * the closure bindings must be filled in before the executor contracts are read from the same
 * records. Template ids double as positions in the tables and record lists, which is why bounds
 * are tested before an id is used as an index.
 */
#include "core/recurrence/on_the_fly/templates.hpp"

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"
#include "core/recurrence/on_the_fly/seed_identity.hpp"
#include "core/recurrence/template/template_input.hpp"

namespace corvesta::on_the_fly {

namespace {

using recurrence::TableColumns;

// Digest and chirality columns copied out of the template tables. current_states and chirality are
// both indexed by current-state template id, sources by source template id.
struct TemplateDigests {
    std::vector<Sha256Digest> current_states, sources;
    std::vector<std::int32_t> chirality;
};

Result<TemplateDigests> read_template_digests(const recurrence::RecurrenceTemplateInput& in,
                                              const recurrence::TemplateCatalogues& shared) {
    TemplateDigests out;
    // The label only names the table in the error text: label "source semantic" with id 7 gives
    // "source semantic digest 7 is absent".
    const auto digest_of = [&](std::uint32_t id, std::string_view label) -> Result<Sha256Digest> {
        if (id >= shared.digests.size())
            return fail(CorvestaErrorKind::InvalidArgument, fmt::format("{} digest {} is absent", label, id));
        return shared.digests[id];
    };
    {
        const auto t = CORVESTA_TRY(recurrence::read_template_table_if_any<recurrence::CurrentStatesTable>(in));
        for (std::size_t i = 0; i < t.rows; ++i) {
            out.current_states.push_back(CORVESTA_TRY(digest_of(t.semantic_digest_id[i], "current-state semantic")));
            out.chirality.push_back(t.chirality[i]);
        }
    }
    {
        const auto t = CORVESTA_TRY(recurrence::read_template_table_if_any<recurrence::SourcesTable>(in));
        for (std::size_t i = 0; i < t.rows; ++i)
            out.sources.push_back(CORVESTA_TRY(digest_of(t.semantic_digest_id[i], "source semantic")));
    }
    return out;
}

// The closures' eligible quantum flows, prepared as the lane prepares them.
Status prepare_closure_quantum_flows(const recurrence::RecurrenceTemplateInput& in,
                                     const recurrence::TemplateCatalogues& shared,
                                     recurrence::construct_detail::ConstructionCatalog& catalog) {
    const auto t = CORVESTA_TRY(recurrence::read_template_table_if_any<recurrence::ClosuresTable>(in));
    for (std::size_t i = 0; i < t.rows; ++i) {
        const auto flows = CORVESTA_TRY(recurrence::construct_detail::template_u32_sequence(
            in, t.eligible_quantum_flow_sequence_id[i], "closure eligible quantum flows"));
        // A closure without eligible flows keeps the bindings it already had, and its coupling id
        // is not looked at.
        if (flows.empty()) continue;
        const std::uint32_t coupling = t.binding_coupling_factor_id[i];
        if (coupling >= shared.exact_factors.size())
            return fail(CorvestaErrorKind::InvalidArgument,
                        fmt::format("{} factor {} is absent", "closure binding coupling", coupling));
        std::vector<recurrence::construct_detail::ClosureBinding> bindings;
        // One binding per flow, in sequence order. All of them share the closure's binding
        // coupling and output factor source; what differs is the flow's states, spins and its own
        // coupling.
        for (const std::uint32_t f : flows)
            bindings.push_back(CORVESTA_TRY(prepare_on_the_fly_closure_quantum_flow(
                in, shared, f, shared.exact_factors[coupling], t.output_factor_source[i])));
        // The map is keyed by states and not by template id, so all lists are searched. Each
        // record with this id gets its own copy of the bindings, replacing what it held.
        for (auto& [states, list] : catalog.closures)
            for (auto& closure : list)
                if (closure.template_id == t.id[i]) closure.bindings = bindings;
    }
    return {};
}

}  // namespace

Result<recurrence::construct_detail::ClosureBinding> prepare_on_the_fly_closure_quantum_flow(
    const recurrence::RecurrenceTemplateInput& in, const recurrence::TemplateCatalogues& shared,
    std::uint32_t quantum_flow, const ExactComplexRational& binding_coupling, std::uint8_t output_factor_source) {
    TableColumns table = CORVESTA_TRY(TableColumns::of(in, recurrence::QuantumFlowsTable::name));
    // The flow id is also the row read from the columns below, so this bound has to hold before
    // any of them is indexed.
    if (quantum_flow >= table.rows())
        return fail(on_the_fly_recurrence_argument_error("closure quantum flow is absent"));
    const auto t = CORVESTA_TRY(table.view<recurrence::QuantumFlowsTable>());
    const auto states = CORVESTA_TRY(recurrence::construct_detail::template_u32_sequence(
        in, t.input_state_sequence_id[quantum_flow], "closure quantum states"));
    // The states and the spins are stored as pairs, so a sequence of one or three entries has no
    // place in the binding and is refused, here and again for the spins.
    if (states.size() != 2) return fail(on_the_fly_recurrence_argument_error("closure quantum flow must be binary"));
    const auto spins = CORVESTA_TRY(recurrence::construct_detail::template_i32_sequence(
        in, t.input_spin_sequence_id[quantum_flow], "closure quantum spins"));
    if (spins.size() != 2) return fail(on_the_fly_recurrence_argument_error("closure quantum flow must be binary"));
    const std::uint32_t coupling = t.exact_coupling_factor_id[quantum_flow];
    if (coupling >= shared.exact_factors.size())
        return fail(CorvestaErrorKind::InvalidArgument,
                    fmt::format("{} factor {} is absent", "closure quantum coupling", coupling));
    recurrence::construct_detail::ClosureBinding b;
    b.quantum_flow = quantum_flow;
    b.input_states = std::pair(states[0], states[1]);
    b.input_helicities = std::pair(spins[0], spins[1]);
    // Both parts are kept as purely real numbers. A binding coupling of 2 + 3i gives coupling_real
    // = 2 and coupling_imag = 3, not 3i, so whoever combines them has to supply the imaginary
    // unit.
    b.coupling_real = ExactComplexRational{binding_coupling.real, ExactRational::zero()};
    b.coupling_imag = ExactComplexRational{binding_coupling.imag, ExactRational::zero()};
    b.output_factor_source = output_factor_source;
    // The comparison is between exact rationals, so there is no tolerance. A flow with a different
    // coupling is not an error; it is returned with the flag false.
    b.coupling_match = shared.exact_factors[coupling] == binding_coupling;
    return b;
}

Result<recurrence::FermionOrderingSourceFlags> order_external_fermion_slots(std::span<const SourceAnchor> anchors) {
    recurrence::FermionOrderingSourceFlags out;
    out.flags.assign(anchors.size(), 0);
    for (std::size_t n = 0; n < anchors.size(); ++n) {
        if (!fits_u32(n)) return fail(on_the_fly_recurrence_argument_error("fermion-ordering source slot exceeds u32"));
        const SourceAnchor& anchor = anchors[n];
        // The flags are indexed by position, so an anchor has to name its own place in the list.
        // Two anchors with slots 0 and 2 fail at the second one.
        if (anchor.source_slot != n)
            return fail(
                on_the_fly_recurrence_integrity_error("fermion-ordering source anchor disagrees with its slot"));
        const bool open_line = is_open_line_role(anchor.color_role);
        if (!anchor.is_fermion && open_line)
            return fail(
                on_the_fly_recurrence_integrity_error("fermion-ordering endpoint role belongs to a bosonic source"));
        // A colour-octet fermion would need an ordering the sign does not define.
        if (anchor.is_fermion && anchor.color_role == SourceColorRole::Adjoint)
            return fail(on_the_fly_recurrence_argument_error(
                "external-fermion ordering does not support adjoint fermion sources"));
        // Open-line fermions pass the checks but get flag 0. A colourless fermion, an open-line
        // fermion and an adjoint boson, in that order, give flags 1, 0, 0 and any = true.
        const bool ordered = anchor.is_fermion && anchor.color_role == SourceColorRole::Colorless;
        out.flags[n] = ordered ? 1 : 0;
        out.any = out.any || ordered;
    }
    return out;
}

Result<OnTheFlyCompactTemplates> build_on_the_fly_compact_templates(
    const recurrence::RecurrenceTemplateCatalog& catalog, const CompactProcessSeed& seed,
    recurrence::construct_detail::ConstructionCatalog resolved) {
    const recurrence::RecurrenceTemplateInput& in = catalog.input;
    OnTheFlyCompactTemplates out;
    out.catalog = std::move(resolved);
    out.parameter_count = catalog.summary.parameter_count;
    {
        const auto t = CORVESTA_TRY(recurrence::read_template_table_if_any<recurrence::CurrentStatesTable>(in));
        // Only the first t.rows entries are taken, so the vector's size is the number of
        // current-state templates and an id can be tested against it.
        out.component_counts.assign(t.dimension.begin(), t.dimension.begin() + static_cast<std::ptrdiff_t>(t.rows));
    }
    // Filled in the order of catalog.states, so one current-state id indexes both lists.
    for (const auto& s : out.catalog.states)
        out.ordering_states.push_back({s.color_representation, s.orientation, s.statistics});

    const recurrence::TemplateCatalogues shared = CORVESTA_TRY(recurrence::read_template_catalogs(in));
    CORVESTA_TRY(prepare_closure_quantum_flows(in, shared, out.catalog));
    const TemplateDigests digests = CORVESTA_TRY(read_template_digests(in, shared));
    const auto& sources = out.catalog.sources;
    const auto& states = out.catalog.states;
    for (const SourceAnchor& anchor : seed.source_anchors) {
        for (const SourceState& state : anchor.states) {
            // Both ids index the resolved records from here on, so their bounds are tested before
            // the source record or the digest columns are read.
            if (state.source_template_id >= sources.size())
                return fail(on_the_fly_recurrence_integrity_error("compact source template is absent"));
            if (state.current_state_template_id >= states.size())
                return fail(on_the_fly_recurrence_integrity_error("compact current-state template is absent"));
            const recurrence::construct_detail::SourceRecord& source = sources[state.source_template_id];
            if (source.quantum_flow != state.quantum_number_flow_id ||
                digests.chirality[state.current_state_template_id] != state.chirality)
                return fail(on_the_fly_recurrence_integrity_error("compact source-state contract is stale"));
            // The sizes are compared first, and the loop stops at the first difference, so the
            // index stays inside both lists. The cast compares a negative seed entry by its
            // unsigned value: -1 would match 4294967295.
            bool same = source.flavour_flow.size() == state.flavour_flow.size();
            for (std::size_t i = 0; same && i < source.flavour_flow.size(); ++i)
                same = source.flavour_flow[i] == static_cast<std::uint32_t>(state.flavour_flow[i]);
            same = same && digests.sources[state.source_template_id] == state.source_semantic_digest &&
                   digests.current_states[state.current_state_template_id] == state.current_semantic_digest &&
                   source.seed_proof == state.color_seed_proof_digest;
            if (!same)
                return fail(on_the_fly_recurrence_integrity_error(
                    "compact source-state semantic evidence differs from the template catalog"));
            CompactSourceContract contract{state.source_template_id, state.current_state_template_id,
                                           states[source.state].color_representation, source.seed, source.seed_proof};
            // Several slots may carry the same source and state templates. The first one inserts
            // the contract, and later ones must agree with it in every compared field, so the
            // result does not depend on which slot came first.
            const auto [it, fresh] =
                out.sources.try_emplace({state.source_template_id, state.current_state_template_id}, contract);
            if (!fresh && !(it->second == contract))
                return fail(on_the_fly_recurrence_integrity_error(
                    "equal compact source identities have different prepared contracts"));
        }
    }
    out.ordering_flags = CORVESTA_TRY(order_external_fermion_slots(seed.source_anchors));
    // Reads the catalogue held in `out`, whose closures have their bindings by now; the moved-from
    // `resolved` must not be used here.
    out.executors = CORVESTA_TRY(read_on_the_fly_executor_contracts(in, out.catalog, seed));
    out.contact_orbit_transitions = CORVESTA_TRY(build_contact_orbit_transition_index(out.catalog));
    out.cyclic_anchor_slot = CORVESTA_TRY(find_cyclic_anchor_slot(in, shared, seed));
    return out;
}

Result<OnTheFlyGrammar> prepare_on_the_fly_grammar(const recurrence::RecurrenceTemplateCatalog& catalog,
                                                   const CompactProcessSeed& seed) {
    OnTheFlyGrammar grammar;
    // The seed must have been built against this very catalogue before any
    // of its template ids means anything.
    recurrence::construct_detail::ConstructionCatalog resolved =
        CORVESTA_TRY(check_compact_seed_identity(catalog, seed));
    grammar.templates = CORVESTA_TRY(build_on_the_fly_compact_templates(catalog, seed, std::move(resolved)));
    // Mode 1 needs at least one anchor, no pairing class and the adjoint role throughout. Four
    // adjoint slots give 1; the same four with one colourless slot added give 0, and so does an
    // empty seed.
    bool adjoint = !seed.source_anchors.empty() && seed.pairing_classes.empty();
    for (const SourceAnchor& a : seed.source_anchors) adjoint = adjoint && a.color_role == SourceColorRole::Adjoint;
    grammar.selector_shape_mode = adjoint ? 1 : 0;
    // Picks the first slot that carries colour: roles Colorless, Adjoint, Adjoint give slot 1.
    // When all sources are colourless the field stays 0, so a 0 alone does not prove that slot 0
    // is coloured.
    for (const SourceAnchor& a : seed.source_anchors)
        if (a.color_role != SourceColorRole::Colorless) {
            grammar.reference_anchor_slot = a.source_slot;
            break;
        }
    return grammar;
}

}  // namespace corvesta::on_the_fly
