// The computational part of the plan: stages and interactions, amplitude
// roots, the symmetric-group FFT diagnostic, the serialized stage evaluators
// and the sector mappings of an enabled LC topology replay.
#include <algorithm>
#include <fmt/format.h>
#include <cmath>
#include <set>
#include <vector>

#include "core/engine/generic_plan/source_checks.hpp"
#include "core/engine/vocabulary/replay_contracts.hpp"
#include "core/engine/validation/generic_dag_validation.hpp"
#include "core/engine/validation/validation_internal.hpp"
#include "core/evaluator/serialized_tree.hpp"
#include "core/foundations/checked.hpp"
#include "core/recurrence/color/color_contraction.hpp"

namespace corvesta::validation {

namespace {

using namespace generic_plan;
using evaluator::GenericSerializedStageEvaluatorManifest;

// The variant in which a current is read as an interaction input. None is the starting value for a
// current with no usable slot, and input_value_variant turns it into an error.
enum class InputVariant : std::uint8_t { None, Source, Propagated, Unpropagated };

// None yields an empty view, but input_value_variant refuses None before it calls this. The other
// results are string literals, so the returned view never dangles.
std::string_view variant_text(InputVariant v) {
    switch (v) {
        case InputVariant::Source: return "source";
        case InputVariant::Propagated: return "propagated";
        case InputVariant::Unpropagated: return "unpropagated";
        case InputVariant::None: break;
    }
    return {};
}

// Value slots name existing currents (the value storage passed before).
std::vector<InputVariant> input_value_variants(const ExecutionManifest& m) {
    const auto& currents = m.runtime_schema.current_storage.current_slots;
    std::vector<InputVariant> variants(currents.size(), InputVariant::None);
    // Sources are marked from the current slot alone, without looking for a value slot. The later
    // value slot reference check compares the interaction's reference with the storage.
    for (std::size_t c = 0; c < currents.size(); ++c)
        if (currents[c].is_source) variants[c] = InputVariant::Source;
    for (const auto& slot : m.runtime_schema.value_storage.value_slots) {
        // Sources keep their mark whatever variants their value slots name, and the range test
        // keeps the index into `variants` valid.
        if (slot.current_id >= currents.size() || currents[slot.current_id].is_source) continue;
        InputVariant& v = variants[slot.current_id];
        // "propagated" wins whatever the slot order: a current with slots "unpropagated" then
        // "propagated", or the reverse, ends as Propagated. The guard on the second branch stops a
        // later unpropagated slot from downgrading it. Other variant names leave the entry as it
        // was.
        if (slot.variant == "propagated") v = InputVariant::Propagated;
        else if (slot.variant == "unpropagated" && v != InputVariant::Propagated) v = InputVariant::Unpropagated;
    }
    return variants;
}

// Gives the one variant in which an interaction must read this current. Failing on None means that
// an input no value slot can supply is reported here, before any reference is compared with an
// empty variant name.
Result<std::string_view> input_value_variant(std::span<const InputVariant> variants, std::uint64_t current) {
    if (current >= variants.size() || variants[current] == InputVariant::None) {
        return fail_artifact(
            fmt::format("generic input value references current {} without an input value slot", current));
    }
    return variant_text(variants[current]);
}

// A linear search, so the stage lists need not be sorted.
bool contains(std::span<const std::uint64_t> list, std::uint64_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// Tests the shape of the record and its agreement with the nested lowering, with no access to the
// plan's tables. All failures collapse into one false, which check_interaction reports as a single
// metadata error.
bool lowering_is_consistent(const GenericInteractionManifest& x) {
    const GenericLoweringManifest& l = x.lowering;
    if (x.vertex_particles.size() != 3 || x.coupling.size() != 2 || x.color_weight.size() != 2) return false;
    if (x.accumulation != "sum-into-result-current" || l.kind != x.vertex_kind) return false;
    // Only agreement of the two flags is tested here. A record where both are false passes this
    // function and is refused later in check_interaction with its own message.
    if (l.full_tensor_network_ready != x.full_tensor_network_ready) return false;
    if (l.backend.empty() || l.expression_head.empty() || l.kernel.empty() || l.output_role.empty() ||
        l.coupling_mode.empty() || l.input_roles.size() != 2 || l.description.empty()) {
        return false;
    }
    // An empty list of tensor names passes; only an empty name inside the list fails.
    return std::none_of(l.tensor_names.begin(), l.tensor_names.end(), [](const std::string& n) { return n.empty(); });
}

// Checks one full interaction record. The order matters: ids are bounded first, then slot
// references are compared with the storage, and only then are metadata and stage membership
// tested. `variants` must come from input_value_variants for the same manifest.
Status check_interaction(const ExecutionManifest& m, const GenericStageManifest& stage,
                         const GenericInteractionManifest& x, std::span<const InputVariant> variants) {
    const auto& p = m.runtime_schema;
    const auto& currents = p.current_storage.current_slots;
    const auto& values = p.value_storage.value_slots;
    const std::uint64_t id = x.interaction_id;
    // All three currents are bounded before any of them is handed to the slot reference checks or
    // looked up in `variants`.
    for (std::uint64_t c : {x.left_current_id, x.right_current_id, x.result_current_id})
        if (c >= currents.size())
            return fail_artifact(fmt::format("generic interaction {} references invalid current {}", id, c));
    for (std::uint64_t s : {x.momentum_slots.left, x.momentum_slots.right, x.momentum_slots.result})
        if (s >= p.momentum_slots.size())
            return fail_artifact(fmt::format("generic interaction {} references invalid momentum slot {}", id, s));
    CORVESTA_TRY(check_slot_reference(x.left_slot, x.left_current_id, currents));
    CORVESTA_TRY(check_slot_reference(x.right_slot, x.right_current_id, currents));
    CORVESTA_TRY(check_slot_reference(x.result_slot, x.result_current_id, currents));
    // An input has exactly one acceptable variant: "source" for a source current, otherwise
    // "propagated" when such a slot exists, and "unpropagated" as the fallback. A reference to the
    // unpropagated slot of a current that also has a propagated one is therefore expected to
    // mismatch. The right input follows the same rule.
    const std::string_view left_variant = CORVESTA_TRY(input_value_variant(variants, x.left_current_id));
    CORVESTA_TRY(check_value_slot_reference(x.left_value_slot, x.left_current_id, left_variant, values));
    const std::string_view right_variant = CORVESTA_TRY(input_value_variant(variants, x.right_current_id));
    CORVESTA_TRY(check_value_slot_reference(x.right_value_slot, x.right_current_id, right_variant, values));
    // Needed as a separate test, because the loop below would accept an empty list without
    // checking anything.
    if (x.result_value_slots.empty())
        return fail_artifact(fmt::format("generic interaction {} has no result value slots", id));
    for (const auto& result : x.result_value_slots) {
        // Results are matched without a fixed variant, since one interaction may feed both the
        // propagated and the unpropagated slot of its result current. The test that follows limits
        // the choice to those two, so a "source" value can never be a result.
        CORVESTA_TRY(check_value_slot_reference(result, x.result_current_id, std::nullopt, values));
        if (result.variant != "propagated" && result.variant != "unpropagated")
            return fail_artifact(
                fmt::format("generic interaction {} has invalid result value variant {}", id, result.variant));
    }
    if (x.vertex_kind < 0)
        return fail_artifact(fmt::format("generic interaction {} has invalid vertex kind {}", id, x.vertex_kind));
    if (!lowering_is_consistent(x))
        return fail_artifact(fmt::format("generic interaction {} has inconsistent model/lowering metadata", id));
    auto has_result_variant = [&](std::string_view v) {
        return std::any_of(x.result_value_slots.begin(), x.result_value_slots.end(),
                           [&](const GenericValueSlotRefManifest& r) { return r.variant == v; });
    };
    // The requirement flags work in one direction only: a required variant must be present, but a
    // result slot whose flag is not set is still accepted.
    if (x.result_requires_propagated_value && !has_result_variant("propagated"))
        return fail_artifact(
            fmt::format("generic interaction {} declares a propagated result without a propagated slot", id));
    if (x.result_requires_unpropagated_value && !has_result_variant("unpropagated"))
        return fail_artifact(
            fmt::format("generic interaction {} declares an unpropagated result without an unpropagated slot", id));
    // Placed after the lowering check, which has already shown that the lowering's own flag has
    // the same value.
    if (!x.full_tensor_network_ready)
        return fail_artifact(fmt::format("generic interaction {} is not ready for tensor-network lowering", id));
    // The stage lists are what the serialized evaluators are later compared with, so an
    // interaction may only touch currents that its stage declares: both inputs among the inputs,
    // the result among the outputs.
    if (!contains(stage.input_current_ids, x.left_current_id) ||
        !contains(stage.input_current_ids, x.right_current_id) ||
        !contains(stage.output_current_ids, x.result_current_id)) {
        return fail_artifact(fmt::format("generic interaction {} is not listed in its stage inputs/outputs", id));
    }
    // The same membership rule, now for value slots. A listed current is not enough, because one
    // current can own several value slots, and the stage must name the very slot that is read or
    // written.
    bool values_listed = contains(stage.input_value_slot_ids, x.left_value_slot.value_slot_id) &&
                         contains(stage.input_value_slot_ids, x.right_value_slot.value_slot_id);
    for (const auto& result : x.result_value_slots)
        values_listed = values_listed && contains(stage.output_value_slot_ids, result.value_slot_id);
    if (!values_listed)
        return fail_artifact(
            fmt::format("generic interaction {} value slots are not listed in its stage inputs/outputs", id));
    return {};
}

// Accepts a contraction only if it is named, has a basis on each side, and has finite coefficients
// that are not all zero. Coefficients are pairs: {0,0} with {0,1} passes, while {0,0} alone fails,
// as the contraction would vanish.
bool contraction_ir_is_valid(const GenericContractionIrManifest& ir) {
    if (ir.name.empty() || ir.left_basis.empty() || ir.right_basis.empty() || ir.coefficients.empty()) return false;
    // The signature may be absent, but one that is present may not be empty.
    if (ir.metric_signature && ir.metric_signature->empty()) return false;
    bool non_zero = false;
    for (const auto& c : ir.coefficients) {
        // The finite test has to come before the zero test, because a NaN compares unequal to 0.0
        // and would otherwise count as a non-zero coefficient.
        if (!std::isfinite(c[0]) || !std::isfinite(c[1])) return false;
        if (c[0] != 0.0 || c[1] != 0.0) non_zero = true;
    }
    return non_zero;
}

// Checks one amplitude root, with `i` its position in the root list. The common part covers ids,
// slots and the typed contraction; the two kinds then part, with vertex closures returning early
// and direct contractions going on to compare value slots and chiralities.
Status check_root(const ExecutionManifest& m, std::size_t i, const GenericAmplitudeRootManifest& root) {
    const auto& p = m.runtime_schema;
    const auto& currents = p.current_storage.current_slots;
    const auto& values = p.value_storage.value_slots;
    // Both numbers must equal the position, so root i produces output i and no lookup table is
    // needed between them.
    if (root.output_index != i || root.root_id != i)
        return fail_artifact(fmt::format("generic amplitude root index mismatch at output {}", i));
    if (root.left_current_id >= currents.size() || root.right_current_id >= currents.size())
        return fail_artifact(fmt::format("generic amplitude root {} references invalid current", i));
    // Only two kinds exist, so once the next test has passed, a false `direct` means
    // "vertex-closure" throughout the function.
    const bool direct = root.kind == "direct-contraction";
    if (!direct && root.kind != "vertex-closure")
        return fail_artifact(fmt::format("generic amplitude root {} has unsupported kind {}", i, root.kind));
    if (root.coupling.size() != 2 || root.color_weight.size() != 2 || root.contraction.empty() ||
        !std::isfinite(root.helicity_weight)) {
        return fail_artifact(fmt::format("generic amplitude root {} has inconsistent physics metadata", i));
    }
    const auto& left = currents[root.left_current_id];
    const auto& right = currents[root.right_current_id];
    if (direct) {
        // Vertex fields belong to closures alone; even one of the two being set fails a direct
        // root.
        if (root.vertex_kind || root.vertex_particles)
            return fail_artifact(fmt::format("generic direct-contraction root {} carries vertex metadata", i));
    } else {
        // Stricter than for interactions, where a vertex kind of 0 is accepted: a closure needs a
        // value of at least 1.
        if (!root.vertex_kind || *root.vertex_kind <= 0)
            return fail_artifact(fmt::format("generic vertex-closure root {} has an invalid vertex kind", i));
        // Must precede the element access below. Only the first two particles are then compared,
        // in the order left, right; swapping the input currents without swapping the particles
        // fails unless both are the same.
        if (!root.vertex_particles || root.vertex_particles->size() != 3)
            return fail_artifact(fmt::format("generic vertex-closure root {} is missing vertex particles", i));
        if ((*root.vertex_particles)[0] != left.particle_id || (*root.vertex_particles)[1] != right.particle_id)
            return fail_artifact(fmt::format(
                "generic vertex-closure root {} vertex {} does not match its input currents", i, *root.vertex_kind));
    }
    CORVESTA_TRY(check_slot_reference(root.left_slot, root.left_current_id, currents));
    CORVESTA_TRY(check_slot_reference(root.right_slot, root.right_current_id, currents));
    // Roots read a non-source current in its "unpropagated" variant, even when a propagated slot
    // exists. This is the opposite preference to that of interaction inputs, so
    // input_value_variants is deliberately not consulted here.
    CORVESTA_TRY(check_value_slot_reference(root.left_value_slot, root.left_current_id,
                                            std::string_view(left.is_source ? "source" : "unpropagated"), values));
    CORVESTA_TRY(check_value_slot_reference(root.right_value_slot, root.right_current_id,
                                            std::string_view(right.is_source ? "source" : "unpropagated"), values));
    const auto& ir = root.contraction_ir;
    if (!contraction_ir_is_valid(ir))
        return fail_artifact(fmt::format("generic amplitude root {} has invalid typed contraction metadata", i));
    // The root repeats the contraction's name as plain text, and the two copies must not drift
    // apart.
    if (root.contraction != ir.name)
        return fail_artifact(
            fmt::format("generic amplitude root {} contraction projection does not match ContractionIR", i));
    if (!direct) {
        // A closure ends in a single scalar, so it has one coefficient, which the validity check
        // above has shown to be non-zero. The early return is needed because the comparisons
        // further down, one coefficient per component and matching bases, apply only to direct
        // contractions.
        if (ir.coefficients.size() != 1 || ir.left_basis != "scalar" || ir.right_basis != "scalar" ||
            ir.chirality_relation != GenericChiralityRelation::Any) {
            return fail_artifact(fmt::format("generic vertex-closure root {} does not declare a scalar projection", i));
        }
        return {};
    }
    // The value slot references matched the storage above, so their ids are in range.
    const auto& left_value = values[root.left_value_slot.value_slot_id];
    const auto& right_value = values[root.right_value_slot.value_slot_id];
    // A direct contraction has one coefficient per component, so both sides must have the same
    // dimension: two four-component values need exactly 4 coefficients. The bases are compared
    // with the propagator basis recorded in the value storage.
    if (ir.coefficients.size() != root.left_value_slot.dimension ||
        ir.coefficients.size() != root.right_value_slot.dimension || left_value.propagator.basis != ir.left_basis ||
        right_value.propagator.basis != ir.right_basis) {
        return fail_artifact(fmt::format("generic amplitude root {} ContractionIR does not match its value slots", i));
    }
    // Opposite means equal size and opposite sign, so -1 pairs with 1, and 0 with 0 satisfies both
    // Equal and Opposite. Negating in 64 bits keeps the smallest value of a narrower type from
    // overflowing.
    const bool relation_holds =
        ir.chirality_relation == GenericChiralityRelation::Any ||
        (ir.chirality_relation == GenericChiralityRelation::Equal && left.chirality == right.chirality) ||
        (ir.chirality_relation == GenericChiralityRelation::Opposite &&
         static_cast<std::int64_t>(left.chirality) == -static_cast<std::int64_t>(right.chirality));
    if (!relation_holds)
        return fail_artifact(fmt::format("generic amplitude root {} violates its ContractionIR chirality relation", i));
    return {};
}

}  // namespace

// Walks the stages in order, bounding each stage's id lists before checking its interactions, and
// adds up the counts for the comparison with the DAG summary at the end.
Status read_generic_interactions(const ExecutionManifest& m) {
    const auto& p = m.runtime_schema;
    const std::size_t current_count = p.current_storage.current_slots.size();
    const std::size_t value_count = p.value_storage.value_slots.size();
    // Built once for the whole plan, since building it scans every current and value slot.
    const std::vector<InputVariant> variants = input_value_variants(m);
    // Shared by all stages, so an interaction id must be unique in the entire plan and not merely
    // within its stage. Compact and full stages insert into the same set.
    std::set<std::uint64_t> interaction_ids;
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < p.stages.size(); ++k) {
        const auto& stage = p.stages[k];
        // Stages are numbered from 1: the stage at position 0 must have index 1. Index 0 is what
        // the evaluator checks use for the amplitude stage. A stage combines currents, so its
        // subset size is at least 2.
        if (stage.stage_index != k + 1 || stage.stage_kind != "current-combine" || stage.subset_size < 2)
            return fail_artifact(fmt::format("generic stage {} is inconsistent", stage.stage_index));
        // A stage has one of two forms. A compact one keeps only interaction ids, a full one only
        // interaction records, and the list of the other form must be empty, so that there is a
        // single place to take the ids from. The stored count must match whichever list is used.
        if (stage.interactions_compacted) {
            if (!stage.interactions.empty() || stage.interaction_ids.size() != stage.interaction_count)
                return fail_artifact(
                    fmt::format("generic compact stage {} has inconsistent interaction metadata", stage.stage_index));
            for (std::uint64_t id : stage.interaction_ids)
                if (!interaction_ids.insert(id).second)
                    return fail_artifact(
                        fmt::format("generic compact stage {} repeats interaction {}", stage.stage_index, id));
        } else if (stage.interactions.size() != stage.interaction_count || !stage.interaction_ids.empty()) {
            return fail_artifact(fmt::format("generic stage {} is inconsistent", stage.stage_index));
        }
        // These bounds apply to both forms of stage. For a compact stage they are the only test of
        // its current and value slot ids in this function, as it has no records to pass to
        // check_interaction.
        for (const auto* ids : {&stage.input_current_ids, &stage.output_current_ids})
            for (std::uint64_t c : *ids)
                if (c >= current_count)
                    return fail_artifact(
                        fmt::format("generic stage {} references invalid current {}", stage.stage_index, c));
        for (const auto* ids : {&stage.input_value_slot_ids, &stage.output_value_slot_ids})
            for (std::uint64_t v : *ids)
                if (v >= value_count)
                    return fail_artifact(
                        fmt::format("generic stage {} references invalid value slot {}", stage.stage_index, v));
        if (!stage.interactions_compacted) {
            for (const auto& x : stage.interactions) {
                // The id is claimed before the record is checked, so a repeated id is reported as
                // a repeat even if the record also has other faults.
                if (!interaction_ids.insert(x.interaction_id).second)
                    return fail_artifact(
                        fmt::format("generic stage {} repeats interaction {}", stage.stage_index, x.interaction_id));
                CORVESTA_TRY(check_interaction(m, stage, x, variants));
            }
        }
        // A crafted count may not wrap the total into agreement.
        const auto next = checked_add<std::uint64_t>(total, stage.interaction_count);
        if (!next) return fail_artifact("generic stage interaction count does not match DAG summary");
        total = *next;
    }
    // Reached only when every stage count agreed with its own list, so this compares the real
    // number of interactions with the summary. A plan with no stages must have a summary count of
    // 0.
    if (total != m.dag_summary.interaction_count)
        return fail_artifact("generic stage interaction count does not match DAG summary");
    return {};
}

// The declared output count must match both the root list and the DAG summary before single roots
// are looked at. read_stage_evaluator_artifacts later compares the amplitude evaluator's output
// length with this same count.
Status read_generic_amplitude_roots(const ExecutionManifest& m) {
    const auto& stage = m.runtime_schema.amplitude_stage;
    if (stage.stage_kind != "amplitude-roots" || stage.output_count != stage.roots.size() ||
        stage.output_count != m.dag_summary.amplitude_root_count) {
        return fail_artifact("generic amplitude stage output count is inconsistent");
    }
    for (std::size_t i = 0; i < stage.roots.size(); ++i) CORVESTA_TRY(check_root(m, i, stage.roots[i]));
    return {};
}

Status check_fft_diagnostic_payload_path(const ExecutionManifest& m) {
    // A manifest without the payload has nothing to check here, whatever its other settings.
    if (!m.color_contraction_payload) return {};
    if (m.color_contraction_payload->path.empty())
        return fail_compatibility("compiled symmetric-group FFT payload has an empty path");
    const auto& stage = m.runtime_schema.amplitude_stage;
    // The optional parts are tested for presence, not for being enabled. A topology replay that is
    // present but disabled is thus refused next to this payload, although read_lc_replay_mappings
    // would pass it over.
    if (m.color_accuracy != "full" || m.helicity_sum_execution || !m.helicity_selector_executions.empty() ||
        !m.color_selector_executions.empty() || m.runtime_schema.helicity_recurrence || m.compiled.lc_topology_replay ||
        m.compiled.color_topology_replay || stage.color_topology_replay) {
        return fail_compatibility(fmt::format(
            "compiled symmetric-group FFT diagnostic supports only selected-helicity FullColour total execution without "
            "selector or topology-replay lanes"));
    }
    if (!stage.color_contraction) return std::unexpected(fft_payload_without_contraction_metadata_error());
    const auto& c = *stage.color_contraction;
    // With this payload, the amplitude stage's contraction may hold only metadata: it must be
    // marked supported and have at least one group, while inline entries or a repeated block would
    // give a second description of the same contraction.
    if (!c.supported || c.group_count == 0 || !c.entries.empty() || c.repeated_block)
        return fail_integrity(
            "compiled symmetric-group FFT diagnostic requires a compact payload-only amplitude contraction");
    return {};
}

// Checks the output slots against the evaluator's declared length. The comparison of that length
// with the serialized evaluator itself happens later, in check_serialized_stage_evaluators.
Status check_evaluator_output_slots(const GenericSerializedStageEvaluatorManifest& e) {
    if (e.output_slots.empty())
        return fail_artifact(
            fmt::format("generic serialized stage evaluator {} has no output slots", e.evaluator_label));
    const bool amplitude = e.stage_kind == "amplitude-roots";
    // The highest output index reached by any slot, taken as a maximum so that the slots may be
    // listed in any order.
    std::uint64_t largest_stop = 0;
    for (const auto& slot : e.output_slots) {
        // The output range must hold at least one element, whereas start and stop of the component
        // range may be equal. Stops are exclusive, so output_stop may equal output_length.
        if (slot.variant.empty() || slot.component_start > slot.component_stop ||
            slot.output_start >= slot.output_stop || slot.output_stop > e.output_length) {
            return fail_artifact(
                fmt::format("generic serialized stage evaluator {} has invalid output slot", e.evaluator_label));
        }
        if (amplitude) {
            // Amplitude outputs belong to no current or value slot, which the signed id fields
            // express as -1. The other stages need the reverse: ids of 0 or more and any variant
            // but "amplitude-root".
            if (slot.value_slot_id != -1 || slot.current_id != -1 || slot.variant != "amplitude-root")
                return fail_artifact("generic serialized amplitude evaluator has invalid output slot metadata");
        } else if (slot.value_slot_id < 0 || slot.current_id < 0 || slot.variant == "amplitude-root") {
            return fail_artifact(fmt::format(
                "generic serialized stage evaluator {} has invalid current output slot metadata", e.evaluator_label));
        }
        largest_stop = std::max(largest_stop, slot.output_stop);
    }
    // No slot can pass the end, as tested above, so this asks that some slot reaches it: stops of
    // 4 and 8 fit an output length of 8, but not one of 9.
    if (largest_stop != e.output_length)
        return fail_artifact(fmt::format(
            "generic serialized stage evaluator {} output slots do not cover evaluator outputs", e.evaluator_label));
    return {};
}

// Checks the map from global components to the evaluator's own parameters. `total` is the global
// input count, while the evaluator's parameter_count bounds the local side; the caller afterwards
// ties that count to the serialized evaluator's input length.
Status check_local_input_components(const GenericSerializedStageEvaluatorManifest& e, std::uint64_t total) {
    if (e.input_components.empty())
        return fail_artifact(
            fmt::format("generic serialized stage evaluator {} has no local input components", e.evaluator_label));
    std::set<std::uint64_t> seen;
    std::vector<std::uint64_t> real_indices;
    for (const auto& c : e.input_components) {
        // Momenta and model parameters are the kinds that may be marked as real. A "value" input
        // is complex, so a real mark on it is refused below.
        const bool real_kind = c.kind == "momentum" || c.kind == "model_parameter";
        if (c.kind != "value" && !real_kind)
            return fail_artifact(fmt::format("generic serialized stage evaluator {} has invalid local input kind {}",
                                             e.evaluator_label, c.kind));
        // The insertion stands last, so an index enters `seen` only after the range tests have
        // passed, and a repeated parameter index fails.
        if (c.global_component >= total || c.parameter_index >= e.parameter_count || c.source_id >= total ||
            c.component >= total || !seen.insert(c.parameter_index).second) {
            return fail_artifact(fmt::format(
                "generic serialized stage evaluator {} has invalid local input component map", e.evaluator_label));
        }
        if (c.real_valued && !real_kind)
            return fail_artifact(fmt::format(
                "generic serialized stage evaluator {} marks a complex local input as real", e.evaluator_label));
        if (c.real_valued) real_indices.push_back(c.parameter_index);
    }
    // The indices are distinct and below parameter_count, so an equal count proves that each
    // parameter is filled once. With 3 parameters, the indices 2, 0, 1 pass in that order, while 0
    // and 1 alone fail here.
    if (seen.size() != e.parameter_count)
        return fail_artifact(
            fmt::format("generic serialized stage evaluator {} local input map is not dense", e.evaluator_label));
    // The comparison is sensitive to order: the recorded list must follow the order of
    // input_components, not ascending parameter index. Real components with parameters 5 and then
    // 3 need the list 5, 3.
    if (real_indices != e.real_valued_inputs)
        return fail_artifact(fmt::format(
            "generic serialized stage evaluator {} local real-input metadata is inconsistent", e.evaluator_label));
    return {};
}

// Checks one evaluator from the outside in: its header, its output slots, its inputs against the
// shape of the serialized evaluator, and last its ids against the plan stage. `total` is the
// number of global inputs: values, momenta and model parameters together.
Status check_serialized_stage_evaluators(const GenericSerializedStageEvaluatorManifest& e, std::uint64_t expected_index,
                                         std::string_view expected_kind, std::optional<std::uint64_t> expected_subset,
                                         std::uint64_t total, const GenericStageManifest* plan_stage,
                                         const GenericAmplitudeStageManifest& amplitude_stage) {
    const bool global = e.parameter_layout == "global-value-momentum";
    const bool local = e.parameter_layout == "stage-local-value-momentum";
    // For the amplitude stage expected_subset is empty, and an empty optional equals only another
    // empty one, so that evaluator must not carry a subset size.
    if (e.stage_index != expected_index || e.stage_kind != expected_kind || e.subset_size != expected_subset ||
        !(global || local) || !e.expression_ready || !e.blockers.empty() || e.evaluator_label.empty() ||
        e.output_length == 0) {
        return fail_artifact(fmt::format("generic serialized stage evaluator {} is inconsistent", e.evaluator_label));
    }
    CORVESTA_TRY(check_evaluator_output_slots(e));
    // The shape is taken from the serialized evaluator, and the declared lengths are held against
    // it, so a manifest cannot declare sizes that its evaluator lacks.
    const evaluator::EvaluatorShape shape = CORVESTA_TRY(evaluator::serialized_evaluator_shape(e.evaluator));
    if (global && shape.input_len != total)
        return fail_artifact(fmt::format(
            "generic serialized stage evaluator {} has inconsistent global evaluator input length", e.evaluator_label));
    if (local) {
        // Local evaluators see only the inputs they need, so their input length is checked against
        // their own component map and not against `total`.
        CORVESTA_TRY(check_local_input_components(e, total));
        const std::uint64_t i = shape.input_len;
        // The order of the terms keeps the unsigned subtractions from wrapping. With 10 inputs, 6
        // values and 3 momenta, the model parameters must number exactly 1; with 11 values the
        // first term fails before 10 - 11 is computed.
        const bool counts_agree = e.value_parameter_count <= i &&
                                  e.momentum_parameter_count <= i - e.value_parameter_count &&
                                  e.model_parameter_count == i - e.value_parameter_count - e.momentum_parameter_count;
        const bool real_in_range = std::all_of(e.real_valued_inputs.begin(), e.real_valued_inputs.end(),
                                               [i](std::uint64_t r) { return r < i; });
        // Ties the dense map checked above to the evaluator itself: parameter_count, the number of
        // components and the sum of the three kinds must all equal the input length.
        if (i != e.parameter_count || i != e.input_components.size() || !counts_agree || !real_in_range)
            return fail_artifact(
                fmt::format("generic serialized stage evaluator {} has inconsistent local evaluator input metadata",
                            e.evaluator_label));
    }
    if (shape.output_len != e.output_length)
        return fail_artifact(
            fmt::format("generic serialized stage evaluator {} has inconsistent evaluator IO", e.evaluator_label));
    if (plan_stage != nullptr) {
        // The ids of a compact stage are already stored as a list; for a full stage they are
        // gathered from its records. Either way the order counts, because the lists below are
        // compared element by element.
        std::vector<std::uint64_t> ids = plan_stage->interaction_ids;
        if (!plan_stage->interactions_compacted) {
            ids.clear();
            for (const auto& x : plan_stage->interactions) ids.push_back(x.interaction_id);
        }
        if (e.input_value_slot_ids != plan_stage->input_value_slot_ids ||
            e.output_value_slot_ids != plan_stage->output_value_slot_ids || e.interaction_ids != ids) {
            return fail_artifact(fmt::format("generic serialized stage evaluator {} does not match runtime stage slots",
                                             e.evaluator_label));
        }
    } else if (!e.output_value_slot_ids.empty() || !e.interaction_ids.empty() ||
               e.output_length != amplitude_stage.output_count) {
        return fail_artifact("generic serialized amplitude evaluator does not match amplitude stage");
    }
    return {};
}

// Checks the shared header against the runtime schema first, then each stage evaluator, then the
// amplitude evaluator. The per-evaluator checks rely on the header check, which guarantees one
// evaluator for every plan stage.
Status read_stage_evaluator_artifacts(const ExecutionManifest& m) {
    const auto& p = m.runtime_schema;
    if (!m.compiled.stage_evaluators)  // refused earlier by the manifest-level checks
        return fail_artifact(
            "schema-v3 execution manifest has no serialized stage evaluators; regenerate the artifact");
    const auto& a = *m.compiled.stage_evaluators;
    const auto& layout = p.parameter_layout;
    const std::uint64_t v = layout.value_component_count;
    const std::uint64_t mo = layout.momentum_parameter_count;
    const std::uint64_t pm = layout.model_parameter_count;
    // The three counts come from the document: a sum that wraps cannot be a
    // real input count.
    const auto input_count = checked_add(v, mo).and_then([pm](std::uint64_t s) { return checked_add(s, pm); });
    if (!input_count)
        return fail_artifact("generic stage evaluator artifact header is inconsistent with runtime schema");
    const std::uint64_t total = *input_count;
    // stage_count includes the amplitude stage, while `stages` does not: a plan of 3 stages needs
    // a stage_count of 4 and 3 entries. The size comparison also keeps a.stages[k] in range in the
    // loop below.
    bool header = a.kind == "generic-dag-stage-evaluator-artifacts" && a.stage_count == p.stages.size() + 1 &&
                  a.stages.size() == p.stages.size() && a.runtime_available && !a.runtime_unavailable_message;
    if (a.parameter_layout == "global-value-momentum") {
        // In the global layout the complex values come first and everything after them is real, so
        // the real inputs must be exactly the indices from v to total - 1. With 8 values, 4
        // momenta and 2 model parameters these are 8 to 13. `total` is a checked sum containing v,
        // so the subtraction cannot wrap.
        bool real_ok = a.real_valued_inputs.size() == total - v;
        for (std::size_t k = 0; real_ok && k < a.real_valued_inputs.size(); ++k)
            real_ok = a.real_valued_inputs[k] == v + k;
        header = header && a.parameter_count == total && a.value_parameter_count == v &&
                 a.momentum_parameter_count == mo && a.model_parameter_count == pm && real_ok;
    } else if (a.parameter_layout == "stage-local-value-momentum") {
        // In the local layout each evaluator has its own counts and real inputs, which
        // check_serialized_stage_evaluators tests, so the shared header must leave all of them at
        // zero or empty.
        header = header && a.parameter_count == 0 && a.value_parameter_count == 0 && a.momentum_parameter_count == 0 &&
                 a.model_parameter_count == 0 && a.real_valued_inputs.empty();
    } else {
        header = false;
    }
    if (!header) return fail_artifact("generic stage evaluator artifact header is inconsistent with runtime schema");
    // Evaluators and plan stages are paired by position, and the evaluator must also repeat the
    // index and subset size of its stage.
    for (std::size_t k = 0; k < p.stages.size(); ++k) {
        const auto& stage = p.stages[k];
        CORVESTA_TRY(check_serialized_stage_evaluators(a.stages[k], stage.stage_index, "current-combine",
                                                       stage.subset_size, total, &stage, p.amplitude_stage));
    }
    // Index 0 is free for the amplitude evaluator because plan stages count from 1. The null plan
    // stage selects the branch that allows no output value slots or interactions and wants one
    // output per amplitude root.
    return check_serialized_stage_evaluators(a.amplitude_stage, 0, "amplitude-roots", std::nullopt, total, nullptr,
                                             p.amplitude_stage);
}

Status read_lc_replay_mappings(const ExecutionManifest& m) {
    // A missing replay and a disabled one are treated alike, and the contents of a disabled replay
    // are not read here.
    if (!m.compiled.lc_topology_replay || !m.compiled.lc_topology_replay->enabled) return {};
    const engine::LcTopologyReplayContract contract =
        CORVESTA_TRY(engine::read_lc_topology_replay_contract(&*m.compiled.lc_topology_replay));
    // Without this test an enabled replay with no mappings would pass, since the loop below would
    // have nothing to check.
    if (contract.label_permutations.empty())
        return fail_artifact("enabled LC topology replay contains no sector mappings");
    // Labels count from 0, so a process with 5 external legs accepts labels 0 to 4 on both sides
    // of a pair.
    const std::size_t legs = m.external_pdg_order.size();
    for (const auto& mapping : contract.label_permutations) {
        // Created anew for each mapping: a representative label may appear once in every sector's
        // mapping, but not twice within one, where it would be assigned two sector labels.
        std::set<std::uint64_t> representatives;
        for (const auto& pair : mapping) {
            if (pair.representative_label >= legs || pair.sector_label >= legs)
                return fail_artifact("LC topology replay mapping references an out-of-range external leg");
            if (!representatives.insert(pair.representative_label).second)
                return fail_artifact("LC topology replay mapping contains a duplicate representative label");
        }
    }
    return {};
}

}  // namespace corvesta::validation
