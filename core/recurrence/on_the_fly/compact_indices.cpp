#include "core/recurrence/on_the_fly/compact_indices.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/recurrence/on_the_fly/fallible_reserve.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"
#include "core/recurrence/template/template_input.hpp"

namespace corvesta::on_the_fly {
namespace {

using recurrence::TableColumns;
using recurrence::construct_detail::template_i32_sequence;
using recurrence::construct_detail::template_u32_sequence;

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

CorvestaError integrity(std::string_view text) { return on_the_fly_recurrence_integrity_error(text); }
std::unexpected<CorvestaError> refuse(std::string text) { return fail(CorvestaErrorKind::InvalidArgument, std::move(text)); }

Result<std::string_view> string_at(std::span<const std::string_view> strings, std::uint32_t id, std::string_view label) {
    if (id >= strings.size()) return refuse(fmt::format("{} string {} is absent", label, id));
    return strings[id];
}

}  // namespace

Result<std::vector<ContactOrbitTransitionEntry>> build_contact_orbit_transition_index(
    const recurrence::construct_detail::ConstructionCatalog& catalog) {
    std::size_t certified = 0, total = 0;
    for (const auto& [key, positions] : catalog.transition_index) {
        total += positions.size();
        for (const std::size_t p : positions) certified += catalog.transitions.at(p).contact_orbit.has_value();
    }
    std::vector<ContactOrbitTransitionEntry> index;
    if (certified == 0) return index;
    const auto allocation = [](std::string_view e) {
        return on_the_fly_recurrence_argument_error(fmt::format("contact-orbit transition-index allocation failed: {}", e));
    };
    std::vector<std::uint32_t> ids;
    CORVESTA_TRY(reserve_fallibly(ids, total, allocation));
    CORVESTA_TRY(reserve_fallibly(index, certified, allocation));
    for (const auto& [key, positions] : catalog.transition_index)
        for (std::size_t i = 0; i < positions.size(); ++i) {
            const auto& t = catalog.transitions.at(positions[i]);
            ids.push_back(t.id);
            if (t.contact_orbit) index.push_back({key.first, key.second, i, t.id});
        }
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end())
        return fail(integrity("contact-orbit transition index contains duplicate IDs"));
    std::sort(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.transition < b.transition; });
    return index;
}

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
    if (states.size() != 1) return none;
    const std::uint32_t q = *states.begin();
    const std::span<const std::string_view> strings = shared.strings;
    {
        const TableColumns t = CORVESTA_TRY(TableColumns::of(in, "current_states"));
        if (q >= t.rows()) return fail(integrity("cyclic-anchor current-state template is absent"));
        if (CORVESTA_TRY(t.u32("id"))[q] != q) return none;
        const std::uint8_t orientation = CORVESTA_TRY(t.u8("orientation"))[q];
        const std::uint8_t statistics = CORVESTA_TRY(t.u8("statistics"))[q];
        if (orientation > 2) return refuse(fmt::format("unsupported current orientation {}", orientation));
        if (statistics > 1) return refuse(fmt::format("unsupported particle statistics {}", statistics));
        if (orientation != 2 || statistics != 0 || CORVESTA_TRY(t.i32("particle_id"))[q] != CORVESTA_TRY(t.i32("anti_particle_id"))[q] ||
            CORVESTA_TRY(t.i32("color_representation"))[q] != 8)
            return none;
        const std::string_view shape = CORVESTA_TRY(
            string_at(strings, CORVESTA_TRY(t.u32("lc_color_shape_string_id"))[q], "cyclic-anchor current-state color shape"));
        if (shape != "adjoint-segment" || CORVESTA_TRY(t.u32("auxiliary_kind_string_id"))[q] != kNone) return none;
    }
    const TableColumns closures = CORVESTA_TRY(TableColumns::of(in, "closures"));
    if (closures.rows() == 0) return none;
    const TableColumns sets = CORVESTA_TRY(TableColumns::of(in, "coupling_order_ranges"));
    const TableColumns bindings = CORVESTA_TRY(TableColumns::of(in, "evaluator_bindings"));
    const TableColumns contractions = CORVESTA_TRY(TableColumns::of(in, "color_contractions"));
    const auto inputs = CORVESTA_TRY(closures.u32("input_state_sequence_id"));
    const auto result = CORVESTA_TRY(closures.u32("result_state_template_id"));
    const auto parameters = CORVESTA_TRY(closures.u32("coupling_parameter_sequence_id"));
    const auto set = CORVESTA_TRY(closures.u32("coupling_order_set_id"));
    const auto flows = CORVESTA_TRY(closures.u32("eligible_quantum_flow_sequence_id"));
    const auto output = CORVESTA_TRY(closures.u8("output_factor_source"));
    const auto equivalence = CORVESTA_TRY(closures.u32("equivalence_class_string_id"));
    const auto evaluator = CORVESTA_TRY(closures.u32("evaluator_binding_id"));
    const auto contraction = CORVESTA_TRY(closures.u32("color_contraction_template_id"));
    const auto set_count = sets.rows() > 0 ? CORVESTA_TRY(sets.u64("count")) : std::span<const std::uint64_t>{};
    for (std::size_t i = 0; i < closures.rows(); ++i) {
        if (set[i] >= sets.rows()) return fail(integrity("cyclic-anchor coupling-order set is absent"));
        const auto in_states = CORVESTA_TRY(template_u32_sequence(in, inputs[i], "cyclic-anchor closure input states"));
        if (in_states.size() != 2 || in_states[0] != q || in_states[1] != q || result[i] != kNone) continue;
        const auto couplings = CORVESTA_TRY(template_u32_sequence(in, parameters[i], "cyclic-anchor closure coupling parameters"));
        if (!couplings.empty() || set_count[set[i]] != 0) continue;
        if (!CORVESTA_TRY(template_u32_sequence(in, flows[i], "cyclic-anchor closure quantum flows")).empty()) continue;
        if (output[i] > 2) return refuse(fmt::format("unsupported output-factor source {}", output[i]));
        if (output[i] != 0) continue;
        if (CORVESTA_TRY(string_at(strings, equivalence[i], "cyclic-anchor closure equivalence class")) != "direct-contraction")
            continue;
        const std::uint32_t b = evaluator[i];
        if (b >= bindings.rows()) return fail(integrity("cyclic-anchor closure evaluator is absent"));
        if (CORVESTA_TRY(bindings.u32("id"))[b] != b) continue;
        const std::uint8_t callable = CORVESTA_TRY(bindings.u8("callable_kind"))[b];
        if (callable > 1) return refuse(fmt::format("unsupported evaluator callable kind {}", callable));
        if (callable != 1) continue;
        const std::uint8_t contract = CORVESTA_TRY(bindings.u8("contract_kind"))[b];
        if (contract > 4) return refuse(fmt::format("unsupported evaluator contract kind {}", contract));
        if (contract != 3) continue;
        const auto evaluator_states = CORVESTA_TRY(template_u32_sequence(
            in, CORVESTA_TRY(bindings.u32("input_state_sequence_id"))[b], "cyclic-anchor evaluator input states"));
        if (evaluator_states.size() != 2 || evaluator_states[0] != q || evaluator_states[1] != q ||
            CORVESTA_TRY(bindings.u32("output_state_template_id"))[b] != kNone)
            continue;
        const std::uint32_t c = contraction[i];
        if (c >= contractions.rows()) return fail(integrity("cyclic-anchor color contraction is absent"));
        if (CORVESTA_TRY(contractions.u32("id"))[c] != c || CORVESTA_TRY(contractions.u8("has_output_representation"))[c] != 0)
            continue;
        const auto reps = CORVESTA_TRY(template_i32_sequence(
            in, CORVESTA_TRY(contractions.u32("input_representation_sequence_id"))[c], "cyclic-anchor color input representations"));
        if (reps.size() != 2 || reps[0] != 8 || reps[1] != 8) continue;
        std::uint32_t smallest = kNone;
        for (const SourceAnchor& a : seed.source_anchors) smallest = std::min(smallest, a.source_slot);
        return std::optional<std::uint32_t>(smallest);
    }
    return none;
}

}  // namespace corvesta::on_the_fly
