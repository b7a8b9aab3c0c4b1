/*
 * Checks that a process whose colour sectors name the v4 anchor proof has a template catalogue
 * that supports it, and rotates cyclic words so that they start at an anchor. The proof first
 * looks for the algorithm name among the sectors, then derives the anchor state from the first
 * source state, then searches the closure rows for one that contracts two copies of that state
 * directly. Each row is joined by id to its sequences, coupling-order set, evaluator binding and
 * colour contraction, with ids tested against table sizes before they index a column. The rotation
 * is separate from the proof and works on a bare word of ids.
 */
#include "core/recurrence/construct/closure_anchors.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/foundations/color_representation.hpp"
#include "core/foundations/particle_statistics.hpp"
#include "core/recurrence/construct/construction_catalog.hpp"
#include "core/recurrence/input/input_checks.hpp"
#include "core/recurrence/template/template_catalog.hpp"
#include "core/recurrence/template/output_factor_source.hpp"

namespace corvesta::recurrence {
namespace {

// Matched exactly against each sector's algorithm string; other names ask for no proof here.
constexpr std::string_view kAnchorV4 = "canonical-lc-closure-anchor-v4";

// Resolves a string id with a bounds check: with three strings, ids 0 to 2 resolve and 3 fails,
// the label telling which table reference was bad. The result is a view, so the characters must
// outlive it.
Result<std::string_view> string_at(std::span<const std::string_view> strings, std::uint32_t id,
                                   std::string_view label) {
    if (id >= strings.size()) return fail_invalid_argument(fmt::format("{} string {} is absent", label, id));
    return strings[id];
}

// The anchor's current state: a non-auxiliary, bosonic, self-conjugate
// adjoint segment. Returns its template id.
Result<std::uint32_t> anchor_state(const RecurrenceBuilderTables& process, const RecurrenceTemplateInput& in,
                                   std::span<const std::string_view> strings) {
    // The front source state alone supplies the anchor candidate, so an empty list has to fail
    // before front() is called.
    if (process.source_states.empty()) return fail_invalid_argument("cyclic trace closure state contract is absent");
    const std::uint32_t state = process.source_states.front().current_state_template_id;
    using S = CurrentStatesTable;
    const TableColumns table = CORVESTA_TRY(TableColumns::of(in, S::name));
    // This bound covers all the column reads at [state] below.
    if (state >= table.rows()) return fail_invalid_argument("cyclic trace closure current state is absent");
    const S t = CORVESTA_TRY(table.columns<S>(&S::particle_id, &S::anti_particle_id, &S::color_representation,
                                              &S::lc_color_shape_string_id, &S::auxiliary_kind_string_id,
                                              &S::orientation, &S::statistics));
    const std::string_view shape_text = CORVESTA_TRY(
        string_at(strings, t.lc_color_shape_string_id[state], "cyclic trace closure current-state color shape"));
    const ParticleOrientation orientation = CORVESTA_TRY(current_state_orientation(t.orientation[state]));
    const bool self_conjugate = orientation == ParticleOrientation::SelfConjugate;
    // Statistics are decoded just for a self-conjugate state. For any other orientation bosonic
    // stays false and the row is refused by the general test below, whatever its statistics value.
    bool bosonic = false;
    if (self_conjugate) {
        bosonic = CORVESTA_TRY(checked_particle_statistics(t.statistics[state])) == ParticleStatistics::Boson;
    }
    // Self-conjugacy is required twice, by the orientation and by equal particle and antiparticle
    // ids, so a row where the two disagree is refused. A missing auxiliary-kind id is what marks
    // the state as non-auxiliary.
    if (!self_conjugate || t.particle_id[state] != t.anti_particle_id[state] || !bosonic ||
        t.color_representation[state] != kColorAdjoint || t.auxiliary_kind_string_id[state] != kMissingCatalogId ||
        shape_text != "adjoint-segment")
        return fail_invalid_argument(
            "cyclic trace closure anchoring requires one non-auxiliary, bosonic, self-conjugate adjoint state");
    return state;
}

}  // namespace

// Succeeds at once when no sector uses the v4 anchor, without reading the template catalogue;
// otherwise it succeeds at the first closure row that passes all the tests. Two string tables are
// in play: sector ids index process_strings, while ids found in template rows index the
// catalogue's own strings.
Status prove_closure_anchors(const RecurrenceBuilderTables& process, std::span<const std::string_view> process_strings,
                             const RecurrenceTemplateInput& in) {
    if (process.physical_lc_sectors.empty()) return {};
    bool anchored = false;
    for (const auto& sector : process.physical_lc_sectors) {
        const std::string_view algorithm = CORVESTA_TRY(
            string_at(process_strings, sector.closure_proof_algorithm_string_id, "closure-anchor proof algorithm"));
        // One v4 sector is enough to require the proof. The loop does not stop there, so a bad
        // string id in a later sector is still reported.
        anchored = anchored || algorithm == kAnchorV4;
    }
    if (!anchored) return {};

    const TemplateCatalogues catalogues = CORVESTA_TRY(read_template_catalogs(in));
    // A view into catalogues, which therefore has to stay alive for the rest of the function.
    const std::span<const std::string_view> strings = catalogues.strings;
    const std::uint32_t anchor = CORVESTA_TRY(anchor_state(process, in, strings));

    using C = ClosuresTable;
    using R = CouplingOrderRangesTable;
    using B = EvaluatorBindingsTable;
    using K = ColorContractionsTable;
    const TableColumns closures_table = CORVESTA_TRY(TableColumns::of(in, C::name));
    if (closures_table.rows() == 0)
        return fail_invalid_argument("cyclic trace closure anchoring requires an exact direct binary adjoint closure");
    const TableColumns coupling_sets = CORVESTA_TRY(TableColumns::of(in, R::name));
    const TableColumns bindings_table = CORVESTA_TRY(TableColumns::of(in, B::name));
    const TableColumns contractions_table = CORVESTA_TRY(TableColumns::of(in, K::name));
    const C closures = CORVESTA_TRY(closures_table.columns<C>(
        &C::input_state_sequence_id, &C::result_state_template_id, &C::evaluator_binding_id,
        &C::coupling_parameter_sequence_id, &C::coupling_order_set_id, &C::eligible_quantum_flow_sequence_id,
        &C::color_contraction_template_id, &C::output_factor_source, &C::equivalence_class_string_id));
    // Columns of an empty table are not read and their spans stay empty. That is sound because the
    // loop tests each id against rows() first, and with zero rows any id fails that test before a
    // span is indexed.
    const auto set_count = coupling_sets.rows() > 0 ? CORVESTA_TRY(coupling_sets.columns<R>(&R::count)).count
                                                    : std::span<const std::uint64_t>{};
    const B bindings =
        bindings_table.rows() > 0 ? CORVESTA_TRY(bindings_table.columns<B>(&B::callable_kind, &B::contract_kind)) : B{};
    const K contractions = contractions_table.rows() > 0
                               ? CORVESTA_TRY(contractions_table.columns<K>(&K::input_representation_sequence_id,
                                                                            &K::has_output_representation))
                               : K{};

    // A closure that does not fit is passed over; a reference it cannot
    // resolve ends the proof, since the catalogue itself is then unsound.
    for (std::size_t i = 0; i < closures_table.rows(); ++i) {
        const auto states = CORVESTA_TRY(construct_detail::template_u32_sequence(
            in, closures.input_state_sequence_id[i], "cyclic trace closure input states"));
        // Tested ahead of the filters, so a bad coupling-order id fails the proof even on a row
        // that would be passed over. The evaluator and colour ids are tested further down, and
        // just for rows that got that far.
        if (closures.coupling_order_set_id[i] >= coupling_sets.rows())
            return fail_invalid_argument("cyclic trace closure coupling-order set is absent");
        // Both inputs must be the anchor itself and the closure must produce no current. With
        // anchor 5, inputs (5, 5) go on, while (5, 6) or a single 5 are passed over.
        if (states.size() != 2 || states[0] != anchor || states[1] != anchor ||
            closures.result_state_template_id[i] != kMissingCatalogId)
            continue;
        const auto couplings = CORVESTA_TRY(construct_detail::template_u32_sequence(
            in, closures.coupling_parameter_sequence_id[i], "cyclic trace closure coupling parameters"));
        // The closure must carry no coupling: no parameters, and an order set whose count is zero.
        if (!couplings.empty() || set_count[closures.coupling_order_set_id[i]] != 0) continue;
        const auto flows = CORVESTA_TRY(construct_detail::template_u32_sequence(
            in, closures.eligible_quantum_flow_sequence_id[i], "cyclic trace closure quantum flows"));
        if (!flows.empty()) continue;
        // An unknown code yields an empty optional and is an error, unlike a known factor other
        // than None, which just passes the row over.
        const std::optional<OutputFactorSource> source = output_factor_source_from(closures.output_factor_source[i]);
        if (!source)
            return fail_invalid_argument(
                fmt::format("unsupported output-factor source {}", closures.output_factor_source[i]));
        if (*source != OutputFactorSource::None) continue;
        const std::string_view kind = CORVESTA_TRY(
            string_at(strings, closures.equivalence_class_string_id[i], "cyclic trace closure equivalence class"));
        if (kind != "direct-contraction") continue;
        if (closures.evaluator_binding_id[i] >= bindings_table.rows())
            return fail_invalid_argument("cyclic trace closure evaluator is absent");
        const std::uint32_t b = closures.evaluator_binding_id[i];
        // An evaluator kind that cannot be decoded fails the proof; a valid kind other than the
        // wanted one moves on to the next row.
        if (CORVESTA_TRY(require_evaluator_callable_kind(bindings.callable_kind[b])) !=
            EvaluatorCallableKind::CorvestaTemplate)
            continue;
        if (CORVESTA_TRY(require_evaluator_contract_kind(bindings.contract_kind[b])) != EvaluatorContractKind::Closure)
            continue;
        if (closures.color_contraction_template_id[i] >= contractions_table.rows())
            return fail_invalid_argument("cyclic trace closure color contract is absent");
        const std::uint32_t c = closures.color_contraction_template_id[i];
        // Representations may be negative (antifundamental), so they live in
        // the signed pool.
        const auto reps = CORVESTA_TRY(construct_detail::template_i32_sequence(
            in, contractions.input_representation_sequence_id[c], "cyclic trace closure input representations"));
        // The contraction must take two adjoints and leave no output representation, matching the
        // missing result state required above.
        if (reps.size() != 2 || reps[0] != kColorAdjoint || reps[1] != kColorAdjoint ||
            contractions.has_output_representation[c] != 0)
            continue;
        // One fitting row settles the proof, so rows after it are not examined and a bad reference
        // in them goes unreported.
        return {};
    }
    // Reached when each row was passed over; the message is the same as for an empty closure
    // table.
    return fail_invalid_argument("cyclic trace closure anchoring requires an exact direct binary adjoint closure");
}

// Returns a rotated copy that starts at the anchor and keeps the cyclic order: word {3, 1, 2} with
// anchor 1 becomes {1, 2, 3}. The anchor must occur exactly once, so an empty word fails as well.
Result<std::vector<std::uint32_t>> rotate_cyclic_trace_word_to_anchor(std::span<const std::uint32_t> word,
                                                                      std::uint32_t anchor) {
    const auto it = std::find(word.begin(), word.end(), anchor);
    if (it == word.end()) return fail_invalid_argument("v4 cyclic trace word omits its closure anchor");
    // A repeated anchor would leave the start ambiguous: {1, 2, 1, 3} could be read as itself or
    // as {1, 3, 1, 2}. Stepping to it + 1 is valid because the end was ruled out above.
    if (std::find(it + 1, word.end(), anchor) != word.end())
        return fail_invalid_argument("v4 cyclic trace word repeats its closure anchor");
    // The tail from the anchor comes first, then the part before it, which is empty when the word
    // already starts at the anchor.
    std::vector<std::uint32_t> out(it, word.end());
    out.insert(out.end(), word.begin(), it);
    return out;
}

}  // namespace corvesta::recurrence
