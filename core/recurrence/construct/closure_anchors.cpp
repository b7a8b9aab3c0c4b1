#include "core/recurrence/construct/closure_anchors.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/recurrence/construct/construction_catalog.hpp"
#include "core/recurrence/input/input_checks.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::recurrence {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::string_view kAnchorV4 = "canonical-lc-closure-anchor-v4";

Result<std::string_view> string_at(std::span<const std::string_view> strings, std::uint32_t id,
                                   std::string_view label) {
    if (id >= strings.size()) return fail_invalid_argument(fmt::format("{} string {} is absent", label, id));
    return strings[id];
}

// The anchor's current state: a non-auxiliary, bosonic, self-conjugate
// adjoint segment. Returns its template id.
Result<std::uint32_t> anchor_state(const RecurrenceBuilderTables& process, const RecurrenceTemplateInput& in,
                                   std::span<const std::string_view> strings) {
    if (process.source_states.empty()) return fail_invalid_argument("cyclic trace closure state contract is absent");
    const std::uint32_t state = process.source_states.front().current_state_template_id;
    TableColumns t = CORVESTA_TRY(TableColumns::of(in, "current_states"));
    if (state >= t.rows()) return fail_invalid_argument("cyclic trace closure current state is absent");
    const auto particle = CORVESTA_TRY(t.i32("particle_id"));
    const auto anti = CORVESTA_TRY(t.i32("anti_particle_id"));
    const auto representation = CORVESTA_TRY(t.i32("color_representation"));
    const auto shape = CORVESTA_TRY(t.u32("lc_color_shape_string_id"));
    const auto auxiliary = CORVESTA_TRY(t.u32("auxiliary_kind_string_id"));
    const auto orientation = CORVESTA_TRY(t.u8("orientation"));
    const auto statistics = CORVESTA_TRY(t.u8("statistics"));
    const std::string_view shape_text =
        CORVESTA_TRY(string_at(strings, shape[state], "cyclic trace closure current-state color shape"));
    if (orientation[state] > 2)
        return fail_invalid_argument(fmt::format("unsupported current orientation {}", orientation[state]));
    const bool self_conjugate = orientation[state] == 2;
    bool bosonic = false;
    if (self_conjugate) {
        if (statistics[state] > 1)
            return fail_invalid_argument(fmt::format("unsupported particle statistics {}", statistics[state]));
        bosonic = statistics[state] == 0;
    }
    if (!self_conjugate || particle[state] != anti[state] || !bosonic || representation[state] != 8 ||
        auxiliary[state] != kNone || shape_text != "adjoint-segment")
        return fail_invalid_argument(
            "cyclic trace closure anchoring requires one non-auxiliary, bosonic, self-conjugate adjoint state");
    return state;
}

}  // namespace

Status prove_closure_anchors(const RecurrenceBuilderTables& process, std::span<const std::string_view> process_strings,
                             const RecurrenceTemplateInput& in) {
    if (process.physical_lc_sectors.empty()) return {};
    bool anchored = false;
    for (const auto& sector : process.physical_lc_sectors) {
        const std::string_view algorithm = CORVESTA_TRY(
            string_at(process_strings, sector.closure_proof_algorithm_string_id, "closure-anchor proof algorithm"));
        anchored = anchored || algorithm == kAnchorV4;
    }
    if (!anchored) return {};

    const TemplateCatalogues catalogues = CORVESTA_TRY(read_template_catalogs(in));
    const std::span<const std::string_view> strings = catalogues.strings;
    const std::uint32_t anchor = CORVESTA_TRY(anchor_state(process, in, strings));

    TableColumns closures = CORVESTA_TRY(TableColumns::of(in, "closures"));
    if (closures.rows() == 0)
        return fail_invalid_argument("cyclic trace closure anchoring requires an exact direct binary adjoint closure");
    TableColumns coupling_sets = CORVESTA_TRY(TableColumns::of(in, "coupling_order_ranges"));
    TableColumns bindings = CORVESTA_TRY(TableColumns::of(in, "evaluator_bindings"));
    TableColumns contractions = CORVESTA_TRY(TableColumns::of(in, "color_contractions"));
    const auto inputs = CORVESTA_TRY(closures.u32("input_state_sequence_id"));
    const auto result = CORVESTA_TRY(closures.u32("result_state_template_id"));
    const auto evaluator = CORVESTA_TRY(closures.u32("evaluator_binding_id"));
    const auto parameters = CORVESTA_TRY(closures.u32("coupling_parameter_sequence_id"));
    const auto coupling_set = CORVESTA_TRY(closures.u32("coupling_order_set_id"));
    const auto eligible = CORVESTA_TRY(closures.u32("eligible_quantum_flow_sequence_id"));
    const auto contraction = CORVESTA_TRY(closures.u32("color_contraction_template_id"));
    const auto output_source = CORVESTA_TRY(closures.u8("output_factor_source"));
    const auto equivalence = CORVESTA_TRY(closures.u32("equivalence_class_string_id"));
    const auto set_count =
        coupling_sets.rows() > 0 ? CORVESTA_TRY(coupling_sets.u64("count")) : std::span<const std::uint64_t>{};
    const auto callable =
        bindings.rows() > 0 ? CORVESTA_TRY(bindings.u8("callable_kind")) : std::span<const std::uint8_t>{};
    const auto contract =
        bindings.rows() > 0 ? CORVESTA_TRY(bindings.u8("contract_kind")) : std::span<const std::uint8_t>{};
    const auto representations = contractions.rows() > 0
                                     ? CORVESTA_TRY(contractions.u32("input_representation_sequence_id"))
                                     : std::span<const std::uint32_t>{};
    const auto has_output = contractions.rows() > 0 ? CORVESTA_TRY(contractions.u8("has_output_representation"))
                                                    : std::span<const std::uint8_t>{};

    // A closure that does not fit is passed over; a reference it cannot
    // resolve ends the proof, since the catalogue itself is then unsound.
    for (std::size_t i = 0; i < closures.rows(); ++i) {
        const auto states =
            CORVESTA_TRY(construct_detail::template_u32_sequence(in, inputs[i], "cyclic trace closure input states"));
        if (coupling_set[i] >= coupling_sets.rows())
            return fail_invalid_argument("cyclic trace closure coupling-order set is absent");
        if (states.size() != 2 || states[0] != anchor || states[1] != anchor || result[i] != kNone) continue;
        const auto couplings = CORVESTA_TRY(
            construct_detail::template_u32_sequence(in, parameters[i], "cyclic trace closure coupling parameters"));
        if (!couplings.empty() || set_count[coupling_set[i]] != 0) continue;
        const auto flows = CORVESTA_TRY(
            construct_detail::template_u32_sequence(in, eligible[i], "cyclic trace closure quantum flows"));
        if (!flows.empty()) continue;
        if (output_source[i] > 2)
            return fail_invalid_argument(fmt::format("unsupported output-factor source {}", output_source[i]));
        if (output_source[i] != 0) continue;
        const std::string_view kind =
            CORVESTA_TRY(string_at(strings, equivalence[i], "cyclic trace closure equivalence class"));
        if (kind != "direct-contraction") continue;
        if (evaluator[i] >= bindings.rows()) return fail_invalid_argument("cyclic trace closure evaluator is absent");
        const std::uint32_t b = evaluator[i];
        if (callable[b] > 1)
            return fail_invalid_argument(fmt::format("unsupported evaluator callable kind {}", callable[b]));
        if (callable[b] != 1) continue;
        if (contract[b] > 4)
            return fail_invalid_argument(fmt::format("unsupported evaluator contract kind {}", contract[b]));
        if (contract[b] != 3) continue;
        if (contraction[i] >= contractions.rows())
            return fail_invalid_argument("cyclic trace closure color contract is absent");
        const std::uint32_t c = contraction[i];
        // Representations may be negative (antifundamental), so they live in
        // the signed pool.
        const auto reps = CORVESTA_TRY(construct_detail::template_i32_sequence(
            in, representations[c], "cyclic trace closure input representations"));
        if (reps.size() != 2 || reps[0] != 8 || reps[1] != 8 || has_output[c] != 0) continue;
        return {};
    }
    return fail_invalid_argument("cyclic trace closure anchoring requires an exact direct binary adjoint closure");
}

Result<std::vector<std::uint32_t>> rotate_cyclic_trace_word_to_anchor(std::span<const std::uint32_t> word,
                                                                      std::uint32_t anchor) {
    const auto it = std::find(word.begin(), word.end(), anchor);
    if (it == word.end()) return fail_invalid_argument("v4 cyclic trace word omits its closure anchor");
    if (std::find(it + 1, word.end(), anchor) != word.end())
        return fail_invalid_argument("v4 cyclic trace word repeats its closure anchor");
    std::vector<std::uint32_t> out(it, word.end());
    out.insert(out.end(), word.begin(), it);
    return out;
}

}  // namespace corvesta::recurrence
