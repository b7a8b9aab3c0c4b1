/*
 * Turns the external sources of a seed projection into validated source anchors, proving each
 * state against the template catalogue on the way. resolve_seed_template_catalog comes first and
 * gathers the catalogue views the builder needs; build_seed_source_anchors then walks anchors and
 * their states, checks ids before using them as row indexes, and copies the proven values and
 * catalogue digests into the result. check_seed_source_states repeats the comparison of crossed
 * values on finished anchors, starting from the catalogue alone. Both paths share
 * check_crossed_values, so a change to the crossing rules affects building and rechecking alike.
 * The first failure ends the call.
 */
#include "core/recurrence/on_the_fly/seed_builder/source_builder.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/foundations/color_representation.hpp"
#include "core/foundations/particle_statistics.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"
#include "core/recurrence/on_the_fly/fallible_reserve.hpp"
#include "core/recurrence/on_the_fly/source_masses.hpp"

namespace corvesta::on_the_fly {
namespace {

// Shared by the two reservations made per state list and per flavour flow, so both report the same
// wording.
CorvestaError source_state_allocation_error(std::string_view reason) {
    return on_the_fly_recurrence_argument_error(fmt::format("source-state allocation failed: {}", reason));
}

// The catalogue columns the builder proves a state against, read once per
// build; each dense id is bounded by the shortest column of its table.
Status check_source(const recurrence::SourcesTable& s, std::uint32_t id) {
    // The bound must be tested before the id column is read at that row.
    if (id >= s.rows) return fail(on_the_fly_recurrence_integrity_error("source template is absent"));
    // Later code uses the id directly as a row index, which holds only if row n carries id n. A
    // table whose row 3 has id 4 is refused when id 3 is asked for; only the rows asked for are
    // tested.
    if (s.id[id] != id) return fail(on_the_fly_recurrence_integrity_error("source-template catalog is not canonical"));
    return {};
}

// Same rule as check_source. It is needed for the state's own template and also for the one its
// source template names, since both serve as indexes into the current-state columns.
Status check_current(const recurrence::CurrentStatesTable& c, std::uint32_t id) {
    if (id >= c.rows) return fail(on_the_fly_recurrence_integrity_error("current-state template is absent"));
    if (c.id[id] != id) return fail(on_the_fly_recurrence_integrity_error("current-state catalog is not canonical"));
    return {};
}

// What a crossing contract does to a source template's values.
struct Crossing {
    // The defaults form the identity crossing, which check_crossed_values uses unchanged for a
    // final-state anchor.
    std::int32_t helicity_factor = 1, chirality_factor = 1, spin_factor = 1;
    std::int32_t momentum_sign = 1;
    ExactComplexRational phase = ExactComplexRational::one();
};

// Parses a contract text and narrows it to values that can be applied. A text that cannot be read,
// a factor other than 1 or -1, and a zero phase are integrity errors, while a malformed number
// inside the phase keeps the argument error of exact_complex_from_projection.
Result<Crossing> read_crossing(std::string_view text) {
    json::ReadResult<SourceCrossingProjection> read = read_source_crossing_projection(text);
    if (!read)
        return fail(on_the_fly_recurrence_integrity_error(
            fmt::format("source crossing contract is invalid: {}", read.error().to_string())));
    // Restricting the factors to 1 and -1 is also what lets crossed test a single overflow case.
    const auto is_sign = [](std::int32_t f) { return f == 1 || f == -1; };
    if (!is_sign(read->helicity_factor) || !is_sign(read->chirality_factor) || !is_sign(read->spin_state_factor))
        return fail(on_the_fly_recurrence_integrity_error("source crossing contract has a non-sign state factor"));
    Crossing c;
    c.helicity_factor = read->helicity_factor;
    c.chirality_factor = read->chirality_factor;
    c.spin_factor = read->spin_state_factor;
    c.phase = CORVESTA_TRY(exact_complex_from_projection(read->phase, "source crossing phase"));
    // A phase is refused only when both parts are zero; 0 + 1i passes.
    if (c.phase.real.is_zero() && c.phase.imag.is_zero())
        return fail(on_the_fly_recurrence_integrity_error("source crossing phase is zero"));
    c.momentum_sign = read->momentum_transform == MomentumTransform::Identity ? 1 : -1;
    return c;
}

// A sign times an i32 state value; only -1 times i32::MIN leaves the domain.
Result<std::int32_t> crossed(std::int32_t factor, std::int32_t value, std::string_view what) {
    // The i32 range is not symmetric: -1 times -2147483648 would be 2147483648, one above the
    // maximum, and signed overflow is undefined in C++. The test therefore has to come before the
    // product.
    if (factor == -1 && value == std::numeric_limits<std::int32_t>::min())
        return fail(on_the_fly_recurrence_integrity_error(fmt::format("source crossing overflows the {} state", what)));
    return factor * value;
}

// An id outside the digest list gives an invalid-argument error that names the label and the id,
// instead of an out-of-range read.
Result<Sha256Digest> catalogue_digest(const recurrence::TemplateCatalogues& cat, std::uint32_t id,
                                      std::string_view label) {
    if (id >= cat.digests.size()) return fail_invalid_argument(fmt::format("{} digest {} is absent", label, id));
    return cat.digests[id];
}

// Returns a view and no copy, so the result must not be used after the catalogue text it refers to
// is gone.
Result<std::string_view> catalogue_string(const recurrence::TemplateCatalogues& cat, std::uint32_t id,
                                          std::string_view label) {
    if (id >= cat.strings.size()) return fail_invalid_argument(fmt::format("{} string {} is absent", label, id));
    return cat.strings[id];
}

// The values a state stores that its source template's crossing contract
// fixes.
struct CrossedValues {
    // Both callers fill this struct by position, and five of its members share one type.
    // Reordering them would still compile and would compare, for example, a spin with a chirality.
    std::int32_t public_helicity = 0, source_helicity = 0, spin_state = 0, chirality = 0, momentum_sign = 1;
    ExactComplexRational phase = ExactComplexRational::one();
};

// The state's values against its source template crossed by the contract
// (the identity for a final-state anchor) and against the chirality of its
// current-state template. Both ids were checked against their tables.
Status check_crossed_values(bool is_initial, const recurrence::SourcesTable& sources,
                            const recurrence::CurrentStatesTable& currents, const recurrence::TemplateCatalogues& cat,
                            std::uint32_t t, std::uint32_t c, const CrossedValues& v) {
    Crossing crossing;
    // The contract text is looked up and parsed only for an initial-state anchor, so a malformed
    // contract goes unnoticed while its source template is used for final states only.
    if (is_initial) {
        const std::string_view text =
            CORVESTA_TRY(catalogue_string(cat, sources.crossing_string_id[t], "source crossing"));
        crossing = CORVESTA_TRY(read_crossing(text));
    }
    // This third id is used as an index without a test here; callers must have run check_current
    // on it as well.
    const std::uint32_t canonical = sources.state_template_id[t];
    // With a stored helicity of 1 and a factor of -1 the expected value is -1, and the state's
    // public and source helicity must both equal it.
    const std::int32_t helicity = CORVESTA_TRY(crossed(crossing.helicity_factor, sources.helicity[t], "helicity"));
    const std::int32_t spin = CORVESTA_TRY(crossed(crossing.spin_factor, sources.spin_state[t], "spin"));
    // The chirality to be crossed is that of the template named by the source, not that of the
    // state's own template c. If the former is 1 and the factor is -1, both the state and template
    // c must carry -1.
    const std::int32_t chirality =
        CORVESTA_TRY(crossed(crossing.chirality_factor, currents.chirality[canonical], "chirality"));
    if (v.public_helicity != helicity || v.source_helicity != helicity || v.spin_state != spin ||
        v.chirality != chirality || v.momentum_sign != crossing.momentum_sign || v.phase != crossing.phase ||
        currents.chirality[c] != chirality)
        return fail(on_the_fly_recurrence_integrity_error(
            "crossed source execution values disagree with their prepared source/current templates"));
    return {};
}

// Accepts only fixed combinations of family word, statistics and component count. A "fermion" with
// 2 components is Weyl and with 4 is Dirac, while a "vector" with 2 components matches no row and
// ends in the integrity error.
Result<SourceWavefunctionFamily> wavefunction_family(std::string_view word, std::uint8_t statistics,
                                                     std::uint32_t dimension) {
    const ParticleStatistics checked = CORVESTA_TRY(checked_particle_statistics(statistics));
    // Tested before the combinations so that these families get an argument error saying they are
    // unsupported, not the integrity error for disagreeing columns.
    if (word == "ghost" || word == "auxiliary")
        return fail(on_the_fly_recurrence_argument_error(
            "on-the-fly source execution does not support ghost or auxiliary external states"));
    const bool fermion = checked == ParticleStatistics::Fermion;
    if (word == "scalar" && !fermion && dimension == 1) return SourceWavefunctionFamily::Scalar;
    if (word == "fermion" && fermion && dimension == 2) return SourceWavefunctionFamily::WeylFermion;
    if (word == "fermion" && fermion && dimension == 4) return SourceWavefunctionFamily::DiracFermion;
    if (word == "vector" && !fermion && dimension == 4) return SourceWavefunctionFamily::Vector;
    if (word == "spin2" && !fermion && dimension == 16) return SourceWavefunctionFamily::Spin2;
    return fail(on_the_fly_recurrence_integrity_error("source family, statistics, and component dimension disagree"));
}

// The representation and the pairing endpoints must tell the same story. A singlet or adjoint
// source must have no endpoint at its slot, and a fundamental or antifundamental one must have an
// endpoint of the same role; a singlet with an endpoint therefore fails.
Result<SourceColorRole> color_role(std::int32_t representation, const SeedPairingEndpointMap& endpoints,
                                   std::uint32_t slot) {
    const auto e = endpoints.find(slot);
    const bool has = e != endpoints.end();
    if (representation == kColorSinglet && !has) return SourceColorRole::Colorless;
    if (representation == kColorAdjoint && !has) return SourceColorRole::Adjoint;
    if (representation == kColorFundamental && has && e->second.role == SourceColorRole::Fundamental)
        return SourceColorRole::Fundamental;
    if (representation == kColorAntifundamental && has && e->second.role == SourceColorRole::Antifundamental)
        return SourceColorRole::Antifundamental;
    return fail(on_the_fly_recurrence_integrity_error(
        "source color representation disagrees with the compact pairing endpoints"));
}

}  // namespace

Result<SeedTemplateCatalog> resolve_seed_template_catalog(const recurrence::RecurrenceTemplateCatalog& catalog) {
    SeedTemplateCatalog out;
    // Only the address is kept, so the caller's catalogue must outlive the returned object and
    // stay where it is; build_seed_source_anchors reads through this pointer.
    out.catalog = &catalog;
    out.catalogues = CORVESTA_TRY(recurrence::read_template_catalogs(catalog.input));
    out.records = CORVESTA_TRY(recurrence::construct_detail::read_construction_catalog(catalog));
    return out;
}

Result<Sha256Digest> parse_seed_digest_hex(std::string_view text, std::string_view label) {
    // Upper-case letters give -1 like any other foreign character, so one digest has exactly one
    // accepted spelling.
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Sha256Digest d{};
    // The length is settled before the loop, which does not start on a wrong one; that keeps the
    // indexes 2i and 2i + 1 inside the text.
    bool digest_form = text.size() == 2 * d.size();
    for (std::size_t i = 0; digest_form && i < d.size(); ++i) {
        const int hi = hex(text[2 * i]), lo = hex(text[2 * i + 1]);
        // Two digits make one byte, high half first: "1f" gives 1 * 16 + 15 = 31. A bad digit
        // clears the flag, which also stops the loop.
        if (hi < 0 || lo < 0) digest_form = false;
        else d[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (!digest_form)
        return fail(on_the_fly_recurrence_argument_error(fmt::format("{} must be a lowercase SHA-256 digest", label)));
    // A digest of zeros is well formed, so it gets an integrity error of its own rather than the
    // message about form.
    if (is_all_zero(d)) return fail_integrity("semantic digest must not be all zero");
    return d;
}

// Keeps the order of the projection for anchors and for the states within each. The catalogues and
// endpoints are only read, and anchors finished before a failure are dropped with the local
// vector.
Result<std::vector<SourceAnchor>> build_seed_source_anchors(std::span<const SourceAnchorProjection> external_sources,
                                                            std::span<const ParameterProjection> parameter_projection,
                                                            const SeedTemplateCatalog& templates,
                                                            const recurrence::DirectTemplateCatalog& direct,
                                                            const SeedPairingEndpointMap& endpoints) {
    std::vector<SourceAnchor> anchors;
    // With no external sources the template tables are not even read, so a fault in them does not
    // show up here.
    if (external_sources.empty()) return anchors;
    CORVESTA_TRY(reserve_fallibly(anchors, external_sources.size(), [](std::string_view e) {
        return on_the_fly_recurrence_argument_error(fmt::format("source-anchor allocation failed: {}", e));
    }));
    const recurrence::RecurrenceTemplateInput& in = templates.catalog->input;
    // Both tables are read once, ahead of the loops, and every state is checked against the same
    // columns.
    const auto sources = CORVESTA_TRY(recurrence::read_template_table_if_any<recurrence::SourcesTable>(in));
    const auto currents = CORVESTA_TRY(recurrence::read_template_table_if_any<recurrence::CurrentStatesTable>(in));
    for (const SourceAnchorProjection& anchor : external_sources) {
        if (anchor.states.empty()) return fail(on_the_fly_recurrence_integrity_error("source anchor is empty"));
        std::vector<SourceState> states;
        CORVESTA_TRY(reserve_fallibly(states, anchor.states.size(),
                                      [](std::string_view e) { return source_state_allocation_error(e); }));
        // The first state sets these three for the whole anchor, and each later state must agree
        // with it.
        std::optional<SourceColorRole> role;
        std::optional<bool> fermion;
        std::optional<Sha256Digest> contract;
        for (const SourceStateProjection& p : anchor.states) {
            const std::uint32_t t = p.source_template_id, c = p.current_state_template_id;
            CORVESTA_TRY(check_source(sources, t));
            CORVESTA_TRY(check_current(currents, c));
            // The source template names its own current-state template, which may differ from the
            // one the projection gives. It is an index from the catalogue and needs the same check
            // before the chirality column is read with it.
            const std::uint32_t canonical = sources.state_template_id[t];
            CORVESTA_TRY(check_current(currents, canonical));
            // Called for its verdict alone: the result is not kept, and an error ends the build.
            CORVESTA_TRY(recurrence::construct_detail::resolve_source_current_state_templates(
                anchor.is_initial, t, p.chirality, c, canonical, templates.records.states));

            // Converted once; the same exact value is compared with the contract and then stored
            // in the state.
            const ExactComplexRational phase =
                CORVESTA_TRY(exact_complex_from_projection(p.crossing_phase, "source crossing phase"));
            CORVESTA_TRY(check_crossed_values(
                anchor.is_initial, sources, currents, templates.catalogues, t, c,
                {p.public_helicity, p.source_helicity, p.spin_state, p.chirality, p.momentum_sign, phase}));

            // The executor is looked up and not stored. The lookup makes a source whose evaluator
            // binding cannot be resolved fail at this point.
            CORVESTA_TRY(
                direct.prepared.executor_for_binding(DirectExecutorRole::Source, sources.evaluator_binding_id[t]));
            const std::string_view word = CORVESTA_TRY(catalogue_string(
                templates.catalogues, sources.wavefunction_family_string_id[t], "source wavefunction family"));
            // The family word belongs to the source template, but statistics and dimension come
            // from the state's own current-state template c.
            const SourceWavefunctionFamily family =
                CORVESTA_TRY(wavefunction_family(word, currents.statistics[c], currents.dimension[c]));

            const SourceColorRole state_role =
                CORVESTA_TRY(color_role(currents.color_representation[c], endpoints, anchor.source_slot));
            const bool state_fermion = is_fermion_family(family);
            std::optional<Sha256Digest> state_contract;
            // at() relies on color_role, which returns a fundamental or antifundamental role only
            // after finding an endpoint for this slot. For the other roles the contract stays
            // empty.
            if (is_open_line_role(state_role)) state_contract = endpoints.at(anchor.source_slot).contract_digest;
            // The role marks the first state because it is always set by then; the contract cannot
            // serve, since it may rightly be empty after any number of states.
            if (!role) {
                role = state_role;
                fermion = state_fermion;
                contract = state_contract;
            } else if (*role != state_role) {
                return fail(on_the_fly_recurrence_integrity_error("one source anchor mixes color roles"));
            } else if (*fermion != state_fermion) {
                return fail(on_the_fly_recurrence_integrity_error("one source anchor mixes statistics"));
            } else if (contract != state_contract) {
                return fail(on_the_fly_recurrence_integrity_error("one source anchor mixes pairing contracts"));
            }

            // The construction records are a separate list from the sources table, so the earlier
            // bound on t does not cover this index.
            if (t >= templates.records.sources.size())
                return fail(on_the_fly_recurrence_integrity_error("source template is absent"));
            const recurrence::construct_detail::SourceRecord& record = templates.records.sources[t];

            SourceState s;
            s.state_index = p.state_index;
            s.public_helicity = p.public_helicity;
            s.source_helicity = p.source_helicity;
            s.source_template_id = t;
            s.current_state_template_id = c;
            // The table holds an id into the digest list, not the digest, hence the second bounded
            // lookup.
            s.source_semantic_digest =
                CORVESTA_TRY(catalogue_digest(templates.catalogues, sources.semantic_digest_id[t], "source semantic"));
            s.current_semantic_digest = CORVESTA_TRY(
                catalogue_digest(templates.catalogues, currents.semantic_digest_id[c], "current-state semantic"));
            s.momentum_sign = p.momentum_sign;
            s.crossing_phase = phase;
            s.spin_state = p.spin_state;
            s.chirality = p.chirality;
            // Space is reserved first so that a failed allocation becomes an error result. The
            // copy below keeps the bits: a stored 4294967295 becomes -1.
            CORVESTA_TRY(reserve_fallibly(s.flavour_flow, record.flavour_flow.size(),
                                          [](std::string_view e) { return source_state_allocation_error(e); }));
            // Flavour ids are signed; the builder's records keep their bits.
            for (std::uint32_t f : record.flavour_flow) s.flavour_flow.push_back(static_cast<std::int32_t>(f));
            s.quantum_number_flow_id = record.quantum_flow;
            s.color_seed_proof_digest = record.seed_proof;
            s.wavefunction_family = family;
            // Taken from the state's own template c; check_seed_source_states later compares the
            // stored value with this same column.
            s.orientation = CORVESTA_TRY(recurrence::current_state_orientation(currents.orientation[c]));
            s.prepared_mass_parameter_slot =
                CORVESTA_TRY(derive_source_mass_slot(*templates.catalog, t, c, parameter_projection));
            // The filled state is moved into create, whose error, if any, ends the build.
            states.push_back(CORVESTA_TRY(SourceState::create(std::move(s))));
        }
        // Reading *role and *fermion is sound because an anchor without states was refused above
        // and the first state sets both. The contract is passed on as an optional, since it may be
        // empty.
        anchors.push_back(CORVESTA_TRY(validate_source_anchor(
            anchor.source_slot, anchor.public_label, anchor.is_initial, *role, *fermion, contract, std::move(states))));
    }
    return anchors;
}

// Needs only the plain catalogue, not the resolved one, and reads its views itself. It covers ids,
// crossed values and orientation; colour roles, wavefunction families and mass slots are not
// tested again.
Status check_seed_source_states(std::span<const SourceAnchor> anchors,
                                const recurrence::RecurrenceTemplateCatalog& catalog) {
    const recurrence::RecurrenceTemplateInput& in = catalog.input;
    const recurrence::TemplateCatalogues catalogues = CORVESTA_TRY(recurrence::read_template_catalogs(in));
    const auto sources = CORVESTA_TRY(recurrence::read_template_table_if_any<recurrence::SourcesTable>(in));
    const auto currents = CORVESTA_TRY(recurrence::read_template_table_if_any<recurrence::CurrentStatesTable>(in));
    for (const SourceAnchor& anchor : anchors)
        for (const SourceState& state : anchor.states) {
            const std::uint32_t t = state.source_template_id, c = state.current_state_template_id;
            CORVESTA_TRY(check_source(sources, t));
            CORVESTA_TRY(check_current(currents, c));
            // check_crossed_values indexes the chirality column with this id, so the check must
            // precede it, as in the builder.
            CORVESTA_TRY(check_current(currents, sources.state_template_id[t]));
            CORVESTA_TRY(check_crossed_values(anchor.is_initial, sources, currents, catalogues, t, c,
                                              {state.public_helicity, state.source_helicity, state.spin_state,
                                               state.chirality, state.momentum_sign, state.crossing_phase}));
            const ParticleOrientation orientation =
                CORVESTA_TRY(recurrence::current_state_orientation(currents.orientation[c]));
            // Orientation is compared here because check_crossed_values does not cover it. The
            // message is the same as for a crossed value, so the text alone does not tell which
            // comparison failed.
            if (state.orientation != orientation)
                return fail(on_the_fly_recurrence_integrity_error(
                    "crossed source execution values disagree with their prepared source/current templates"));
        }
    // An empty anchor list also ends here, but only after the catalogue tables have been read, so
    // a fault in those is still reported.
    return {};
}

}  // namespace corvesta::on_the_fly
