/*
 * Names are resolved once and runs then work on indices alone. Selection matches the kernel's
 * input contracts and output layout against the parameter bindings, stores the resulting slots and
 * loads the evaluator last, once each name has found its place. A run reads its inputs from the
 * parameter vector and writes the results back into the same vector, so that vector must be laid
 * out as the bindings given to selection describe.
 */
#include "core/engine/derivation_kernel/eager_derivation_kernel.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/engine/kernel_pack/eager_manifest.hpp"

namespace corvesta::eager_lane {

// The scan for a second model-parameter kernel comes before the test for derived parameters, so a
// pack with two of them fails even when the records need none. A single kernel that no record
// needs is ignored and never loaded.
Result<std::optional<PreparedDerivationKernel>> select_prepared_derivation_kernel(
    std::span<const kernel_pack::PreparedKernelManifest> kernels,
    std::span<const eager_plan::GenericRuntimeModelParameterManifest> records,
    const eager_plan::EagerParameterBindings& bindings, const evaluator::EvaluatorPayloadContext& context) {
    const kernel_pack::PreparedKernelManifest* kernel = nullptr;
    for (const auto& k : kernels) {
        if (k.contract_kind != "model-parameter") continue;
        if (kernel != nullptr) return fail_integrity("prepared kernel pack contains multiple model-parameter kernels");
        kernel = &k;
    }
    // The set drops repeated names and sorts them, which gives `outputs` its ascending order. A
    // record's runtime name takes precedence over its plain name, and the result is the key for
    // both `bindings` and `positions` below.
    std::set<std::string> derived;
    for (const auto& r : records)
        if (r.kind == "derived_parameter_component") derived.insert(r.runtime_name.value_or(r.name));
    if (derived.empty()) return std::optional<PreparedDerivationKernel>();
    if (kernel == nullptr)
        return fail_integrity(
            "eager runtime schema contains derived parameters but its prepared pack has no derivation kernel");

    PreparedDerivationKernel out;
    for (const auto& input : kernel->input_contracts) {
        if (!input.model_parameter_name) return fail_integrity("prepared derivation input lacks its parameter name");
        const auto found = bindings.find(*input.model_parameter_name);
        if (found == bindings.end())
            return fail_integrity(fmt::format("prepared derivation input {} is absent from the runtime schema",
                                              *input.model_parameter_name));
        // A run passes each input with an imaginary part of 0.0, so a binding with an imaginary
        // slot would silently lose half its value.
        if (found->second.imaginary)
            return fail_compatibility(fmt::format(
                "prepared derivation input {} is complex, but runtime schema v3 derivation inputs are scalar",
                *input.model_parameter_name));
        out.input_slots.push_back(found->second.real);
    }
    std::map<std::string, std::uint64_t> positions;
    for (std::uint64_t k = 0; k < kernel->output_layout.size(); ++k) {
        eager_plan::DerivationOutput o =
            CORVESTA_TRY(eager_plan::derivation_output_parameter(kernel->output_layout[k], k));
        positions[std::move(o.parameter)] = o.position;  // a later entry of the same name wins
    }
    // Only derived names become outputs: a layout entry that names another parameter is skipped,
    // while a derived name the layout lacks is an error.
    for (const std::string& name : derived) {
        const auto binding = bindings.find(name);
        if (binding == bindings.end())
            return fail_integrity(fmt::format("derived runtime parameter {} has no logical slots", name));
        const auto position = positions.find(name);
        if (position == positions.end())
            return fail_integrity(fmt::format("prepared derivation kernel does not output runtime parameter {}", name));
        out.outputs.push_back({name, position->second, binding->second.real, binding->second.imaginary});
    }
    const evaluator::EvaluatorManifest descriptor =
        CORVESTA_TRY(eager_manifest::parse_prepared_kernel_f64_evaluator(*kernel));
    // Through the load context, as every other evaluator of the pack: a
    // native library is loaded from a snapshot of its verified bytes and a
    // JIT application is read through the inventory's digest check, so
    // nothing is built or run from a file that changed after the check.
    out.evaluator = std::make_shared<evaluator::LoadedEvaluator>(
        CORVESTA_TRY(evaluator::load_serialized_evaluator(descriptor, context)));
    return std::optional<PreparedDerivationKernel>(std::move(out));
}

Status run_prepared_derivation_kernel(PreparedDerivationKernel& kernel, std::vector<double>& values) {
    const auto outside = [&](std::uint64_t slot) { return slot >= values.size(); };
    if (std::ranges::any_of(kernel.input_slots, outside))
        return fail_integrity("prepared derivation input slot lies outside the runtime parameters");
    for (const DerivedParameterOutput& o : kernel.outputs)
        if (outside(o.real_slot) || (o.imag_slot && outside(*o.imag_slot)))
            return fail_integrity(
                fmt::format("derived runtime parameter {} lies outside the runtime parameters", o.name));
    // One batch of one point, with inputs in contract order: input slots {4, 1} give (values[4],
    // 0) and (values[1], 0).
    std::vector<evaluator::Complex> inputs;
    inputs.reserve(kernel.input_slots.size());
    for (const std::uint64_t slot : kernel.input_slots) inputs.emplace_back(values[slot], 0.0);
    std::vector<evaluator::Complex> outputs;
    CORVESTA_TRY(evaluator::evaluate_compiled_evaluator_batch(*kernel.evaluator, 1, inputs, outputs));
    // The number of outputs is known only after the evaluation. This loop stays apart from the
    // writing one, so a bad index in the last output cannot leave the earlier ones already
    // written.
    for (const DerivedParameterOutput& o : kernel.outputs)
        if (o.output_index >= outputs.size())
            return fail_integrity(
                fmt::format("prepared derivation kernel does not output runtime parameter {}", o.name));
    for (const DerivedParameterOutput& o : kernel.outputs) {
        values[o.real_slot] = outputs[o.output_index].real();
        // Without an imaginary slot the imaginary part of the result is dropped.
        if (o.imag_slot) values[*o.imag_slot] = outputs[o.output_index].imag();
    }
    return {};
}

}  // namespace corvesta::eager_lane
