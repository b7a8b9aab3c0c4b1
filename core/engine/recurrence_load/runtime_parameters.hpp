// The model parameters of a recurrence runtime in their three forms: the
// named runtime parameters of "execution.json" (some of them the real and
// imaginary component of one complex parameter), the prepared parameter
// defaults the plan's prepared kernels read, and the projection of runtime
// slots onto prepared parameters; and the optional evaluator that derives
// further parameters from the others.
//
// Derived values are computed into a copy of the parameter vector and the
// copy replaces the caller's only when every output was written, so neither
// a load nor a later update can leave half of the derived parameters stale.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/derivation_kernel/eager_derivation_kernel.hpp"
#include "core/engine/kernel_pack/kernel_pack.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/evaluator/evaluator_payloads.hpp"
#include "core/foundations/error.hpp"

namespace corvesta {

// origin 0: taken from the manifest.
struct RuntimeParameterRecord {
    std::string name;
    std::string kind;
    std::optional<std::string> runtime_name;
    std::optional<std::string> complex_component;
    std::uint32_t origin = 0;
    std::uint64_t parameter_index = 0;
    double default_value = 0.0;
    friend bool operator==(const RuntimeParameterRecord&, const RuntimeParameterRecord&) = default;
};

struct RuntimeParameterSlots {
    std::uint64_t real = 0;
    std::optional<std::uint64_t> imag;
    friend bool operator==(const RuntimeParameterSlots&, const RuntimeParameterSlots&) = default;
};

// Plain parameters by `name`, complex ones by `runtime_name`; byte order.
using RuntimeParameterMap = std::map<std::string, RuntimeParameterSlots, std::less<>>;

struct PreparedParameterBinding {
    std::uint64_t runtime_slot = 0;
    std::uint64_t prepared_parameter_id = 0;
    std::uint8_t component = 0;  // 0 real, 1 imaginary
    friend bool operator==(const PreparedParameterBinding&, const PreparedParameterBinding&) = default;
};

struct PreparedParameterDefaults {
    std::vector<std::array<double, 2>> defaults;
    std::vector<PreparedParameterBinding> bindings;
};

// The loaded model-parameter derivation kernel: its input slots, its output
// bindings and the evaluator (the eager lane binds the same kernel kind).
using DerivedParameterEvaluator = eager_lane::PreparedDerivationKernel;

[[nodiscard]] std::vector<RuntimeParameterRecord> clone_recurrence_runtime_parameters(
    std::span<const RecurrenceRuntimeParameter> parameters);

// Integrity: "recurrence runtime parameter names are not unique",
// "recurrence complex parameter lacks component metadata", "... repeats a
// component", "... lacks a real component", "recurrence runtime parameter
// names conflict".
[[nodiscard]] Result<RuntimeParameterMap> validate_recurrence_runtime_parameters(
    std::span<const RuntimeParameterRecord> records);

// Every default finite, one per plan parameter; one binding per projection
// that names a prepared parameter (component below 256, else Artifact).
[[nodiscard]] Result<PreparedParameterDefaults> check_prepared_parameter_defaults(
    std::uint32_t plan_parameter_count, std::span<const std::array<double, 2>> defaults,
    std::span<const RecurrenceParameterProjection> projection);

// The pack's one "model-parameter" kernel bound to the records; none when
// no record is a derived parameter component.
[[nodiscard]] Result<std::optional<DerivedParameterEvaluator>> bind_prepared_model_parameter_kernel(
    std::span<const kernel_pack::PreparedKernelManifest> kernels, std::span<const RuntimeParameterRecord> records,
    const evaluator::EvaluatorPayloadContext& context);

// Evaluates once at the input slots of `values` and writes every output
// into its slots. InvalidArgument for an input, output or slot out of
// range; on any failure `values` is unchanged.
[[nodiscard]] Status evaluate_derived_model_parameters(const std::optional<DerivedParameterEvaluator>& evaluator,
                                                       std::vector<double>& values);

// What a recurrence runtime node runs after every update of its parameter
// values (NativeRuntime::model.evaluator): the same all-or-nothing
// evaluation as at load. Empty without an evaluator.
[[nodiscard]] std::function<Status(std::vector<double>&)> derived_model_parameter_update(
    std::optional<DerivedParameterEvaluator> evaluator);

}  // namespace corvesta
