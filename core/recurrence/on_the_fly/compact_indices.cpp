/*
 * Derives two small facts from the recurrence catalogues without changing them. The first function
 * flattens the catalogue's keyed transition index into a list of the transitions that carry a
 * contact orbit, ordered by transition ID. The second decides whether all source anchors of a
 * process share one suitable adjoint state and whether some closure directly contracts two such
 * states, and if so names the smallest source slot. The two share no state; both report broken
 * references as errors and keep an empty result for the case that simply does not apply.
 */
#include "core/recurrence/on_the_fly/compact_indices.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/foundations/color_representation.hpp"
#include "core/foundations/particle_statistics.hpp"
#include "core/recurrence/on_the_fly/fallible_reserve.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"
#include "core/recurrence/template/output_factor_source.hpp"
#include "core/recurrence/template/template_input.hpp"

namespace corvesta::on_the_fly {
namespace {

using recurrence::EvaluatorCallableKind;
using recurrence::EvaluatorContractKind;
using recurrence::kMissingCatalogId;
using recurrence::require_evaluator_callable_kind;
using recurrence::require_evaluator_contract_kind;
using recurrence::TableColumns;
using recurrence::construct_detail::template_i32_sequence;
using recurrence::construct_detail::template_u32_sequence;

// The label is used only in the message, and the returned view borrows the text behind the strings
// table.
Result<std::string_view> string_at(std::span<const std::string_view> strings, std::uint32_t id,
                                   std::string_view label) {
    if (id >= strings.size()) return fail_invalid_argument(fmt::format("{} string {} is absent", label, id));
    return strings[id];
}

}  // namespace

// Works in two passes: the first counts, so that both vectors can be reserved at full size, and
// the second fills them. Without any contact orbit the result is empty and the duplicate check is
// not run.
Result<std::vector<ContactOrbitTransitionEntry>> build_contact_orbit_transition_index(
    const recurrence::construct_detail::ConstructionCatalog& catalog) {
    std::size_t certified = 0, total = 0;
    for (const auto& [key, positions] : catalog.transition_index) {
        total += positions.size();
        // Adds 0 or 1 for each listed transition; at() throws for a position outside the
        // catalogue.
        for (const std::size_t p : positions) certified += catalog.transitions.at(p).contact_orbit.has_value();
    }
    std::vector<ContactOrbitTransitionEntry> index;
    if (certified == 0) return index;
    const auto allocation = [](std::string_view e) {
        return on_the_fly_recurrence_argument_error(
            fmt::format("contact-orbit transition-index allocation failed: {}", e));
    };
    // Collects the IDs of all listed transitions, not just those with a contact orbit, so that a
    // clash between one of each sort is found too.
    std::vector<std::uint32_t> ids;
    CORVESTA_TRY(reserve_fallibly(ids, total, allocation));
    CORVESTA_TRY(reserve_fallibly(index, certified, allocation));
    for (const auto& [key, positions] : catalog.transition_index)
        for (std::size_t i = 0; i < positions.size(); ++i) {
            const auto& t = catalog.transitions.at(positions[i]);
            ids.push_back(t.id);
            // The third field, i, is the place within this key's list, not the position in the
            // catalogue: with positions {7, 4} and a contact orbit only on transition 4, the entry
            // records 1.
            if (t.contact_orbit) index.push_back({key.first, key.second, i, t.id});
        }
    // Sorting brings equal IDs together for adjacent_find: 5, 3, 5 becomes 3, 5, 5. A transition
    // listed under two keys also counts as a duplicate.
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end())
        return fail(on_the_fly_recurrence_integrity_error("contact-orbit transition index contains duplicate IDs"));
    // The IDs are known to be distinct by now, so the order is fully determined although std::sort
    // is not stable.
    std::sort(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.transition < b.transition; });
    return index;
}

// An empty optional means that the process does not qualify; an error means that the template
// tables refer to something absent or hold an unsupported code. The cheap tests on the seed come
// first, so most of the tables are read only for a process that passed them.
Result<std::optional<std::uint32_t>> find_cyclic_anchor_slot(const recurrence::RecurrenceTemplateInput& in,
                                                             const recurrence::TemplateCatalogues& shared,
                                                             const CompactProcessSeed& seed) {
    const std::optional<std::uint32_t> none;
    if (!seed.pairing_classes.empty()) return none;
    std::set<std::uint32_t> states;
    for (const SourceAnchor& a : seed.source_anchors) {
        if (a.is_fermion || a.color_role != SourceColorRole::Adjoint) return none;
        for (const SourceState& s : a.states) states.insert(s.current_state_template_id);
    }
    // Anchors whose states all name template 4 leave the set {4}; a single 5 among them makes it
    // two and ends the search. A seed without any state gives zero, so past this point there is a
    // state and at least one anchor.
    if (states.size() != 1) return none;
    const std::uint32_t q = *states.begin();
    const std::span<const std::string_view> strings = shared.strings;
    {
        const TableColumns table = CORVESTA_TRY(TableColumns::of(in, recurrence::CurrentStatesTable::name));
        // The state ID serves directly as a row number, hence the bound here and the test below
        // that row q really carries ID q.
        if (q >= table.rows())
            return fail(on_the_fly_recurrence_integrity_error("cyclic-anchor current-state template is absent"));
        const auto t = CORVESTA_TRY(table.view<recurrence::CurrentStatesTable>());
        if (t.id[q] != q) return none;
        const ParticleOrientation orientation = CORVESTA_TRY(recurrence::current_state_orientation(t.orientation[q]));
        const ParticleStatistics statistics = CORVESTA_TRY(checked_particle_statistics(t.statistics[q]));
        // The state must be its own antiparticle by orientation and by particle ID, a boson, and
        // adjoint in colour; failing any of these is an ordinary "no", not an error.
        if (orientation != ParticleOrientation::SelfConjugate || statistics != ParticleStatistics::Boson ||
            t.particle_id[q] != t.anti_particle_id[q] || t.color_representation[q] != kColorAdjoint)
            return none;
        const std::string_view shape =
            CORVESTA_TRY(string_at(strings, t.lc_color_shape_string_id[q], "cyclic-anchor current-state color shape"));
        if (shape != "adjoint-segment" || t.auxiliary_kind_string_id[q] != kMissingCatalogId) return none;
    }
    const TableColumns closures_table = CORVESTA_TRY(TableColumns::of(in, recurrence::ClosuresTable::name));
    if (closures_table.rows() == 0) return none;
    const TableColumns sets_table = CORVESTA_TRY(TableColumns::of(in, recurrence::CouplingOrderRangesTable::name));
    const TableColumns bindings_table = CORVESTA_TRY(TableColumns::of(in, recurrence::EvaluatorBindingsTable::name));
    const TableColumns contractions_table =
        CORVESTA_TRY(TableColumns::of(in, recurrence::ColorContractionsTable::name));
    const auto closures = CORVESTA_TRY(closures_table.view<recurrence::ClosuresTable>());
    const auto sets = CORVESTA_TRY(sets_table.view_if_any<recurrence::CouplingOrderRangesTable>());
    const auto bindings = CORVESTA_TRY(bindings_table.view_if_any<recurrence::EvaluatorBindingsTable>());
    const auto contractions = CORVESTA_TRY(contractions_table.view_if_any<recurrence::ColorContractionsTable>());
    // The first closure that passes every test decides, and which one it is does not affect the
    // slot returned. An unsuitable closure is skipped, but a broken reference met on the way ends
    // the whole search, even if a later closure would fit.
    for (std::size_t i = 0; i < closures.rows; ++i) {
        const std::uint32_t set = closures.coupling_order_set_id[i];
        if (set >= sets.rows)
            return fail(on_the_fly_recurrence_integrity_error("cyclic-anchor coupling-order set is absent"));
        const auto in_states = CORVESTA_TRY(
            template_u32_sequence(in, closures.input_state_sequence_id[i], "cyclic-anchor closure input states"));
        // Wanted is a closure of exactly two inputs, both q, that produces no result state; the
        // size test must precede the element accesses.
        if (in_states.size() != 2 || in_states[0] != q || in_states[1] != q ||
            closures.result_state_template_id[i] != kMissingCatalogId)
            continue;
        const auto couplings = CORVESTA_TRY(template_u32_sequence(in, closures.coupling_parameter_sequence_id[i],
                                                                  "cyclic-anchor closure coupling parameters"));
        // Only a closure free of coupling parameters and coupling orders qualifies, and the next
        // test asks the same of its quantum flows.
        if (!couplings.empty() || sets.count[set] != 0) continue;
        if (!CORVESTA_TRY(template_u32_sequence(in, closures.eligible_quantum_flow_sequence_id[i],
                                                "cyclic-anchor closure quantum flows"))
                 .empty())
            continue;
        const std::uint8_t output = closures.output_factor_source[i];
        const std::optional<OutputFactorSource> source = output_factor_source_from(output);
        // An unknown code is an error, whereas a known source other than None merely rules this
        // closure out.
        if (!source) return fail_invalid_argument(fmt::format("unsupported output-factor source {}", output));
        if (*source != OutputFactorSource::None) continue;
        if (CORVESTA_TRY(string_at(strings, closures.equivalence_class_string_id[i],
                                   "cyclic-anchor closure equivalence class")) != "direct-contraction")
            continue;
        const std::uint32_t b = closures.evaluator_binding_id[i];
        if (b >= bindings.rows)
            return fail(on_the_fly_recurrence_integrity_error("cyclic-anchor closure evaluator is absent"));
        if (bindings.id[b] != b) continue;
        if (CORVESTA_TRY(require_evaluator_callable_kind(bindings.callable_kind[b])) !=
            EvaluatorCallableKind::CorvestaTemplate)
            continue;
        if (CORVESTA_TRY(require_evaluator_contract_kind(bindings.contract_kind[b])) != EvaluatorContractKind::Closure)
            continue;
        // The evaluator's own input and output states are tested separately, since the binding is
        // another table and might not agree with the closure that refers to it.
        const auto evaluator_states = CORVESTA_TRY(
            template_u32_sequence(in, bindings.input_state_sequence_id[b], "cyclic-anchor evaluator input states"));
        if (evaluator_states.size() != 2 || evaluator_states[0] != q || evaluator_states[1] != q ||
            bindings.output_state_template_id[b] != kMissingCatalogId)
            continue;
        const std::uint32_t c = closures.color_contraction_template_id[i];
        if (c >= contractions.rows)
            return fail(on_the_fly_recurrence_integrity_error("cyclic-anchor color contraction is absent"));
        // The contraction must sit in the row of its own ID and leave no open colour
        // representation, matching a closure without a result state.
        if (contractions.id[c] != c || contractions.has_output_representation[c] != 0) continue;
        const auto reps = CORVESTA_TRY(template_i32_sequence(in, contractions.input_representation_sequence_id[c],
                                                             "cyclic-anchor color input representations"));
        if (reps.size() != 2 || reps[0] != 8 || reps[1] != 8) continue;
        // Starting from the largest u32 lets any slot replace it: slots 3, 1, 2 give 1. At least
        // one anchor exists here, so the starting value is not returned in place of a slot.
        std::uint32_t smallest = std::numeric_limits<std::uint32_t>::max();
        for (const SourceAnchor& a : seed.source_anchors) smallest = std::min(smallest, a.source_slot);
        return std::optional<std::uint32_t>(smallest);
    }
    // The anchors qualified, but no closure passed all the tests.
    return none;
}

}  // namespace corvesta::on_the_fly
