/*
 * Proves that a stage's plane bindings describe the same inputs, outputs and leaves as its
 * evaluator, comparing two descriptions held in one manifest. load_compiled_plane_arena first
 * settles whether the contract is declared completely, then checks the momentum selection, then
 * runs check_stage on each stage with the amplitude stage last. check_stage confirms the ABI and
 * the table sizes before it calls the input, output and leaf checks, because those index one table
 * by the size of another. Nothing is modified or built: the first failure ends the load with an
 * error, and the leaf checks rely on facts proven by the earlier steps.
 */
#include "core/engine/evaluation/plane_arena_contract.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/evaluator/loaded_evaluator.hpp"
#include "core/evaluator/serialized_tree.hpp"
#include "core/evaluator/tarnex_plane.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::evaluation {

namespace {

using evaluator::CompiledComplex;
using evaluator::CompiledPlaneArenaStageManifest;
using evaluator::CompiledPlaneInputBindingManifest;
using evaluator::CompiledPlaneOutputBindingManifest;
using evaluator::GenericSerializedStageEvaluatorManifest;
using evaluator::TarnexApplication;

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A native leaf counts only when it carries its direct application, and check_leaves relies on
// this when it dereferences that optional untested. A TarnEx leaf counts even without a plane
// application, so that check_leaves can refuse it with the more precise request to regenerate.
bool direct_capable(const evaluator::EvaluatorManifest* node) {
    if (node == nullptr) return false;
    if (std::holds_alternative<TarnexApplication>(node->node())) return true;
    if (const auto* c = std::get_if<CompiledComplex>(&node->node())) return c->native_direct_application.has_value();
    return false;
}

// A layout that cannot be built gives false here and its own error is dropped, so the caller
// reports an incomplete contract instead. The test for an empty layout is needed because all_of is
// true on an empty range, which would let a stage without leaves pass as direct.
bool all_direct(const GenericSerializedStageEvaluatorManifest& stage) {
    auto layout = evaluator::build_evaluator_leaf_layout(stage.evaluator);
    if (!layout || layout->empty()) return false;
    return std::all_of(layout->begin(), layout->end(), [](const auto& leaf) { return direct_capable(leaf.node); });
}

// Accepts two ABI pairs, not any mixture of them: the plane kernel over TarnEx plane applications,
// or the native direct ABI on both sides. check_leaves later compares each leaf's own ABI with
// source_application_abi, so all leaves of a stage share one ABI.
bool supported_abi(const CompiledPlaneArenaStageManifest& p) {
    const bool jit =
        p.application_abi == kCompiledPlaneKernelAbi && p.source_application_abi == kTarnexPlaneApplicationAbi;
    const bool native = p.application_abi == evaluator::kNativeCompiledDirectApplicationAbi &&
                        p.source_application_abi == evaluator::kNativeCompiledDirectApplicationAbi;
    return p.schema_version == 1 && p.kind == "compiled-plane-arena-stage" && (jit || native) &&
           p.element_layout == "split-complex-component-major" && p.output_operation == "overwrite" &&
           p.output_factor == "identity" && p.input_output_aliasing == "forbidden" &&
           p.output_output_aliasing == "forbidden";
}

// Places each DAG component in the slot its parameter_index names, then compares slot k with
// binding k, so the bindings must be listed in parameter order. With three bindings, components
// numbered 0, 2, 0 fail as duplicates, while 0 and 2 alone leave slot 1 null and fail in the
// second loop.
Status check_input_bindings(const GenericSerializedStageEvaluatorManifest& stage,
                            const CompiledPlaneArenaStageManifest& p) {
    // One slot per binding: the table is bounded by the records read.
    std::vector<const generic_plan::GenericStageInputComponentManifest*> expected(p.input_bindings.size(), nullptr);
    for (const auto& c : stage.input_components) {
        if (c.parameter_index >= expected.size())
            return fail_integrity("compiled plane-arena input binding index is out of bounds");
        if (expected[c.parameter_index] != nullptr)
            return fail_integrity("compiled plane-arena input bindings contain duplicates");
        expected[c.parameter_index] = &c;
    }
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const auto* c = expected[k];
        const CompiledPlaneInputBindingManifest& b = p.input_bindings[k];
        // The null test comes first because the remaining comparisons dereference c; a null slot
        // is a parameter that no DAG component feeds.
        if (c == nullptr || b.parameter_index != c->parameter_index || b.kind != c->kind ||
            b.source_id != c->source_id || b.component != c->component || b.global_component != c->global_component ||
            b.real_valued != c->real_valued) {
            return fail_integrity(fmt::format("compiled plane-arena stage {} input bindings disagree with the DAG",
                                              stage.evaluator_label));
        }
    }
    return {};
}

// The components the stage writes, in output-index order, after checking the
// bindings against the DAG's output slots.
Result<std::set<std::uint64_t>> check_output_bindings(const GenericSerializedStageEvaluatorManifest& stage,
                                                      const CompiledPlaneArenaStageManifest& p, std::string_view arena,
                                                      std::uint64_t limit) {
    // output_length equals the number of bindings read (checked before).
    std::vector<std::optional<std::uint64_t>> expected(stage.output_length);
    std::set<std::uint64_t> components;
    for (const auto& slot : stage.output_slots) {
        // Both ranges are half-open and unsigned, so their order is tested before the lengths are
        // subtracted; a reversed range would otherwise wrap to a huge length. Outputs 0 to 4 with
        // components 8 to 12 are valid and map output 0 to component 8 and output 3 to component
        // 11.
        if (slot.output_start > slot.output_stop || slot.component_stop < slot.component_start ||
            slot.component_stop - slot.component_start != slot.output_stop - slot.output_start) {
            return fail_integrity("compiled plane-arena output binding range is invalid");
        }
        // Checking the stops is enough, since each start is already known not to exceed its stop.
        // This must precede the loop, which writes into expected by output index.
        if (slot.output_stop > stage.output_length || slot.component_stop > limit)
            return fail_integrity("compiled plane-arena output binding is out of bounds");
        for (std::uint64_t k = 0; k < slot.output_stop - slot.output_start; ++k) {
            auto& entry = expected[slot.output_start + k];
            // Catches both kinds of overlap: a filled entry means two slots claim one output, a
            // failed insert means two outputs write one component. If outputs 0 to 2 go to
            // components 4 to 6 and outputs 2 to 4 to components 5 to 7, the second slot fails at
            // once on component 5.
            if (entry || !components.insert(slot.component_start + k).second)
                return fail_integrity("compiled plane-arena output bindings alias");
            entry = slot.component_start + k;
        }
    }
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const CompiledPlaneOutputBindingManifest& b = p.output_bindings[k];
        // An entry still empty is an output that no slot covers; testing it first keeps the
        // dereference at the end of the condition valid.
        if (!expected[k] || b.output_index != k || b.arena != arena || b.component != *expected[k]) {
            return fail_integrity(fmt::format("compiled plane-arena stage {} output bindings disagree with the DAG",
                                              stage.evaluator_label));
        }
    }
    return components;
}

// Compares leaf k of the evaluator's layout with leaf binding k, so order matters as well as
// content. It must run after load_compiled_plane_arena has found every leaf direct-capable,
// because the payload access below assumes one of the two accepted node kinds and, for a native
// leaf, a direct application.
Status check_leaves(const GenericSerializedStageEvaluatorManifest& stage, const CompiledPlaneArenaStageManifest& p,
                    std::uint64_t v, std::uint64_t m, const std::vector<std::uint64_t>& selection) {
    const auto layout = CORVESTA_TRY(evaluator::build_evaluator_leaf_layout(stage.evaluator));
    if (layout.size() != p.leaves.size())
        return fail_integrity("compiled plane-arena leaf bindings do not cover the evaluator");
    const auto disagree = [&] {
        return fail_integrity(fmt::format(
            "compiled plane-arena stage {} leaf bindings disagree with its source payload", stage.evaluator_label));
    };
    for (std::size_t k = 0; k < layout.size(); ++k) {
        const auto& leaf = layout[k];
        const auto& bound = p.leaves[k];
        // Both leaf kinds are reduced to these common values, so that the comparisons with the
        // binding are written once for either kind.
        std::uint8_t level = 0;
        std::string_view path;
        std::string_view abi;
        std::uint64_t input_len = 0;
        std::uint64_t output_len = 0;
        if (const auto* c = std::get_if<CompiledComplex>(&leaf.node->node())) {
            CORVESTA_TRY(evaluator::validate_native_compiled_direct_application(
                *c->native_direct_application, c->function_name, c->input_len, c->output_len));
            // The native payload's level is fixed at 3 here, so the binding of a native leaf has
            // to state 3 for both of its optimization levels.
            level = 3;
            path = c->library_path;
            abi = c->native_direct_application->application_abi;
            input_len = c->input_len;
            output_len = c->output_len;
        } else {
            // direct_capable admits just two node kinds, so a leaf that is not CompiledComplex
            // must hold a TarnexApplication; std::get would throw on anything else. A new
            // direct-capable kind therefore needs its own branch here.
            const auto& t = std::get<TarnexApplication>(leaf.node->node());
            if (!t.plane_application)
                return fail_compatibility(
                    "compiled TarnEx leaf predates the standard plane application ABI; regenerate the artifact");
            CORVESTA_TRY(evaluator::validate_tarnex_plane_application_metadata(*t.plane_application, t.input_len,
                                                                               t.output_len, t.optimization_level));
            level = t.optimization_level;
            if (level > 3)
                return fail_compatibility(
                    "compiled-plane-arena-v1 supports compiled JIT optimization levels 0 through 3");
            path = t.plane_application->application_path;
            abi = t.plane_application->application_abi;
            input_len = t.input_len;
            output_len = t.output_len;
        }
        if (bound.optimization_level != level)
            return fail_integrity("compiled plane-arena leaf optimization level disagrees with its source payload");
        // The binding states two levels, and both must equal the payload's: a mismatch in the
        // first is an integrity error, in this one a compatibility error.
        if (bound.direct_codegen_optimization_level != level) {
            return fail_compatibility(
                "compiled plane-arena leaf direct code generation must match its standard P-kernel optimization level");
        }
        // Input indices are compared as a sequence, so the same indices in another order are
        // refused. Once this passes, the loop below can read the binding's indices as the
        // evaluator's own.
        if (bound.application_path != path || bound.source_application_abi != abi ||
            bound.source_application_abi != p.source_application_abi || bound.input_len != input_len ||
            bound.output_len != output_len || bound.input_indices != leaf.input_map ||
            bound.output_start != leaf.output_start || bound.output_stop != leaf.output_end) {
            return disagree();
        }
        for (std::uint64_t index : bound.input_indices) {
            if (index >= p.input_bindings.size())
                return fail_integrity("compiled leaf input index is outside its bindings");
            const auto& binding = p.input_bindings[index];
            if (binding.kind != "momentum") continue;
            const std::uint64_t g = binding.global_component;
            // Momentum components are numbered after the v value components, so a valid one lies
            // in v up to but not including v + m. Testing g < v first keeps the unsigned g - v
            // from wrapping.
            if (g < v || g - v >= m) return fail_integrity("compiled leaf momentum input is outside momentum planes");
            // Four consecutive components make one momentum slot. With v = 100, component 109 has
            // offset 9 and belongs to slot 2, so 2 must be in the selection. The binary search
            // needs ascending ids, which load_compiled_plane_arena has checked before any stage.
            if (!std::binary_search(selection.begin(), selection.end(), (g - v) / 4))
                return fail_integrity("compiled momentum-slot selection omits a leaf input");
        }
    }
    return {};
}

// Here v is the number of value components, m the number of momentum parameters and a the number
// of amplitude outputs, all taken from the plan and the same for every stage.
Status check_stage(const GenericSerializedStageEvaluatorManifest& stage, bool amplitude, std::uint64_t v,
                   std::uint64_t m, std::uint64_t a, const std::vector<std::uint64_t>& selection) {
    if (!stage.compiled_plane_arena) return fail_integrity("compiled plane-arena fused stage has no direct bindings");
    const CompiledPlaneArenaStageManifest& p = *stage.compiled_plane_arena;
    if (!supported_abi(p))
        return fail_compatibility(
            fmt::format("compiled plane-arena stage {} has an incompatible direct ABI; regenerate the artifact",
                        stage.evaluator_label));
    // These equalities let the later checks walk tables together without further bounds tests;
    // check_output_bindings, for one, sizes its table by output_length and indexes output_bindings
    // with the same k.
    if (stage.parameter_layout != "stage-local-value-momentum" || p.input_bindings.size() != stage.parameter_count ||
        p.output_bindings.size() != stage.output_length || p.leaves.empty()) {
        return fail_integrity(
            fmt::format("compiled plane-arena stage {} has incomplete direct bindings", stage.evaluator_label));
    }
    if (!fits_u32(p.input_bindings.size()) || !fits_u32(p.output_bindings.size()) || !fits_u32(v) || !fits_u32(a))
        return fail_integrity("compiled plane-arena plane or scalar address space exceeds u32");
    CORVESTA_TRY(check_input_bindings(stage, p));
    // Amplitude outputs go to an arena of their own, bounded by a; the outputs of other stages go
    // to the current arena, bounded by v.
    const std::set<std::uint64_t> written =
        CORVESTA_TRY(check_output_bindings(stage, p, amplitude ? "amplitude" : "current", amplitude ? a : v));
    // A fused stage that reads value component 12 and also writes it is refused. The amplitude
    // stage is exempt because its component numbers belong to a different arena, so amplitude 12
    // and value 12 are not the same plane.
    if (!amplitude) {
        for (const auto& b : p.input_bindings)
            if (b.kind == "value" && written.contains(b.global_component))
                return fail_integrity("compiled plane-arena fused stage aliases an input and output plane");
    }
    return check_leaves(stage, p, v, m, selection);
}

}  // namespace

Result<bool> load_compiled_plane_arena(const manifest_records::ExecutionManifest& manifest) {
    const bool declared = contains(manifest.required_runtime_capabilities, kCompiledPlaneArenaCapability);
    const auto& evaluators = manifest.compiled.stage_evaluators;
    if (!evaluators) {
        if (declared) return fail_integrity("compiled-plane-arena-v1 is declared without fused stage evaluators");
        return false;
    }
    // Holds pointers into the manifest, which must outlive this vector. The amplitude stage has to
    // stay last, since the final loop recognises it by position.
    std::vector<const GenericSerializedStageEvaluatorManifest*> stages;
    for (const auto& stage : evaluators->stages) stages.push_back(&stage);
    stages.push_back(&evaluators->amplitude_stage);
    const bool artifact_declared = contains(evaluators->required_runtime_capabilities, kCompiledPlaneArenaCapability);
    const bool direct = std::all_of(stages.begin(), stages.end(), [](const auto* s) { return all_direct(*s); });
    const auto bound = static_cast<std::size_t>(
        std::count_if(stages.begin(), stages.end(), [](const auto* s) { return s->compiled_plane_arena.has_value(); }));
    // With no declaration on either side and no bound stage, the artifact is taken as older than
    // the contract and the user is told to regenerate. Any partial evidence goes on to the next
    // test, where it counts as a contradiction: four bound stages out of five, say, is an
    // integrity error.
    if (!declared && !artifact_declared && bound == 0) {
        return fail_compatibility(
            "this compiled f64 artifact predates compiled-plane-arena-v1; regenerate it with `pyvorantel generate` using "
            "the current pyVoranTel build");
    }
    if (!(declared && artifact_declared && direct && bound == stages.size())) {
        return fail_integrity(
            "compiled-plane-arena-v1 capability, fused direct-capable leaves, and stage bindings do not form one complete "
            "execution contract");
    }
    if (!manifest.compiled.momentum_slot_ids)
        return fail_compatibility(
            "compiled execution omits generation-time momentum-slot selection; regenerate the artifact");
    const auto& plan = manifest.runtime_schema;
    const std::vector<std::uint64_t>& selection = *manifest.compiled.momentum_slot_ids;
    // Ids must be in range and strictly ascending. With six momentum slots, 0, 2, 5 passes, 0, 2,
    // 2 fails on the repeat and 0, 6 fails on the range. An empty selection passes here, but then
    // any leaf that reads a momentum is refused in check_leaves.
    for (std::size_t k = 0; k < selection.size(); ++k) {
        if (selection[k] >= plan.momentum_slots.size() || (k > 0 && selection[k - 1] >= selection[k]))
            return fail_artifact(
                fmt::format("{} contain stale, duplicate, or unordered ids", "compiled momentum-slot ids"));
    }
    const std::uint64_t v = plan.value_storage.component_count;
    const std::uint64_t m = plan.parameter_layout.momentum_parameter_count;
    const std::uint64_t a = plan.amplitude_stage.output_count;
    for (std::size_t k = 0; k < stages.size(); ++k)
        CORVESTA_TRY(check_stage(*stages[k], k + 1 == stages.size(), v, m, a, selection));
    return true;
}

}  // namespace corvesta::evaluation
