/*
 * Turns manifest parameter records into the slot map, defaults and bindings a recurrence runtime
 * needs, and evaluates the parameters derived from others. Validation folds the flat records into
 * one entry per public name, and binding the derivation kernel runs that validation first so that
 * it works on unambiguous slots. Evaluation reads its inputs from the parameter vector and writes
 * outputs into the same index space. The update callback wraps that same evaluation, so a later
 * update follows the path used for a direct call.
 */
#include "core/engine/recurrence_load/runtime_parameters.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/evaluator/loaded_evaluator.hpp"

namespace corvesta {

std::vector<RuntimeParameterRecord> clone_recurrence_runtime_parameters(
    std::span<const RecurrenceRuntimeParameter> parameters) {
    std::vector<RuntimeParameterRecord> out;
    out.reserve(parameters.size());
    // The initializer is positional, so its order has to follow the fields of
    // RuntimeParameterRecord; the literal 0 is the origin.
    for (const RecurrenceRuntimeParameter& p : parameters)
        out.push_back({p.name, p.kind, p.runtime_name, p.complex_component, 0, p.parameter_index, p.default_value});
    return out;
}

Result<RuntimeParameterMap> validate_recurrence_runtime_parameters(std::span<const RuntimeParameterRecord> records) {
    // Optionals keep a component not yet seen apart from one stored at index 0.
    struct ComplexGroup {
        std::optional<std::uint64_t> real;
        std::optional<std::uint64_t> imag;
    };
    RuntimeParameterMap map;
    std::map<std::string, ComplexGroup, std::less<>> groups;
    // Plain records enter the map at once, while components wait in their group. A record "a" at
    // index 4 and two records with runtime name "g", real at 5 and imag at 6, give a = {4, none}
    // and g = {5, 6}.
    for (const RuntimeParameterRecord& r : records) {
        if (!r.runtime_name) {
            if (!map.emplace(r.name, RuntimeParameterSlots{r.parameter_index, std::nullopt}).second)
                return fail_integrity("recurrence runtime parameter names are not unique");
            continue;
        }
        ComplexGroup& group = groups[*r.runtime_name];
        // Stays null for an unknown component name and also for a missing one, since an empty
        // optional equals neither string; both cases end in the same error.
        std::optional<std::uint64_t>* component = nullptr;
        if (r.complex_component == "real") component = &group.real;
        if (r.complex_component == "imag") component = &group.imag;
        if (component == nullptr) return fail_integrity("recurrence complex parameter lacks component metadata");
        if (component->has_value()) return fail_integrity("recurrence complex parameter repeats a component");
        *component = r.parameter_index;
    }
    // Groups are merged only after the whole list is read, because the two components may come in
    // either order. A missing imaginary part is accepted and stays empty, a missing real part is
    // not. A complex name equal to a plain one is caught by the failed emplace.
    for (const auto& [name, group] : groups) {
        if (!group.real) return fail_integrity("recurrence complex parameter lacks a real component");
        if (!map.emplace(name, RuntimeParameterSlots{*group.real, group.imag}).second)
            return fail_integrity("recurrence runtime parameter names conflict");
    }
    return map;
}

Result<PreparedParameterDefaults> check_prepared_parameter_defaults(
    std::uint32_t plan_parameter_count, std::span<const std::array<double, 2>> defaults,
    std::span<const RecurrenceParameterProjection> projection) {
    for (const auto& d : defaults)
        if (!std::isfinite(d[0]) || !std::isfinite(d[1]))
            return fail_integrity("recurrence prepared parameter defaults are not finite");
    if (defaults.size() != plan_parameter_count)
        return fail_integrity("recurrence prepared defaults do not match the direct plan");
    PreparedParameterDefaults out;
    out.defaults.assign(defaults.begin(), defaults.end());
    for (const RecurrenceParameterProjection& p : projection) {
        // A projection without a prepared parameter yields no binding and is not an error.
        if (!p.prepared_parameter_id) continue;
        // Checked before the narrowing cast, which would turn 256 into 0 and silently bind the
        // real component.
        if (p.component > 255) return fail_artifact("recurrence parameter component exceeds u8");
        out.bindings.push_back({p.runtime_slot, *p.prepared_parameter_id, static_cast<std::uint8_t>(p.component)});
    }
    return out;
}

Result<std::optional<DerivedParameterEvaluator>> bind_prepared_model_parameter_kernel(
    std::span<const kernel_pack::PreparedKernelManifest> kernels, std::span<const RuntimeParameterRecord> records,
    const evaluator::EvaluatorPayloadContext& context) {
    // The eager lane selects and loads the same kernel kind over its own
    // records; the recurrence records carry the same five fields.
    std::vector<eager_plan::GenericRuntimeModelParameterManifest> generic;
    generic.reserve(records.size());
    for (const RuntimeParameterRecord& r : records) {
        eager_plan::GenericRuntimeModelParameterManifest g;
        g.name = r.name;
        g.kind = r.kind;
        g.parameter_index = r.parameter_index;
        g.default_value = r.default_value;
        g.runtime_name = r.runtime_name;
        g.complex_component = r.complex_component;
        generic.push_back(std::move(g));
    }
    // Duplicate names or incomplete groups stop here, before a kernel is selected or loaded
    // against these slots.
    const RuntimeParameterMap slots = CORVESTA_TRY(validate_recurrence_runtime_parameters(records));
    eager_plan::EagerParameterBindings bindings;
    for (const auto& [name, s] : slots)
        bindings.emplace(name, eager_plan::EagerRuntimeParameterBinding{s.real, s.imag});
    return eager_lane::select_prepared_derivation_kernel(kernels, generic, bindings, context);
}

Status evaluate_derived_model_parameters(const std::optional<DerivedParameterEvaluator>& evaluator,
                                         std::vector<double>& values) {
    // Without an evaluator nothing is derived, so this succeeds and leaves the values alone.
    if (!evaluator) return {};
    std::vector<evaluator::Complex> inputs;
    inputs.reserve(evaluator->input_slots.size());
    // Inputs are gathered in the order of input_slots, which is the order the evaluator receives
    // them. Each slot holds one real number, so the imaginary part passed is zero.
    for (const std::uint64_t index : evaluator->input_slots) {
        if (index >= values.size())
            return fail_invalid_argument(
                fmt::format("model-parameter evaluator input index {} is out of range", index));
        inputs.emplace_back(values[index], 0.0);
    }
    std::vector<evaluator::Complex> outputs;
    CORVESTA_TRY(evaluator::evaluate_compiled_evaluator_batch(*evaluator->evaluator, 1, inputs, outputs));
    // Written into a copy: a failing binding leaves the caller's values as
    // they were instead of half derived.
    std::vector<double> scratch = values;
    for (const eager_lane::DerivedParameterOutput& o : evaluator->outputs) {
        if (o.output_index >= outputs.size())
            return fail_invalid_argument(
                fmt::format("model-parameter evaluator output {} for {} is absent", o.output_index, o.name));
        if (o.real_slot >= scratch.size())
            return fail_invalid_argument(
                fmt::format("derived model-parameter real slot {} is out of range", o.real_slot));
        // An output of 1.5 + 0.25i with real slot 3 and imaginary slot 4 stores 1.5 and 0.25
        // there; without an imaginary slot the 0.25 is dropped.
        scratch[o.real_slot] = outputs[o.output_index].real();
        if (o.imag_slot) {
            if (*o.imag_slot >= scratch.size())
                return fail_invalid_argument(
                    fmt::format("derived model-parameter imaginary slot {} is out of range", *o.imag_slot));
            scratch[*o.imag_slot] = outputs[o.output_index].imag();
        }
    }
    // The only write to the caller's vector, reached after every output has passed its range
    // checks.
    values = std::move(scratch);
    return {};
}

std::function<Status(std::vector<double>&)> derived_model_parameter_update(
    std::optional<DerivedParameterEvaluator> evaluator) {
    // Returns an empty std::function, so a caller has to test it before calling; invoking an empty
    // one throws.
    if (!evaluator) return {};
    // std::function needs a copyable target, so the evaluator is held through a shared pointer.
    // Copies of the callback share one const evaluator, which lives as long as the last of them.
    return [shared = std::make_shared<const std::optional<DerivedParameterEvaluator>>(std::move(evaluator))](
               std::vector<double>& values) { return evaluate_derived_model_parameters(*shared, values); };
}

}  // namespace corvesta
