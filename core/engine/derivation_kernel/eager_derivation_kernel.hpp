// The derivation kernel of an eager runtime: the prepared pack's one
// "model-parameter" kernel, bound to the runtime parameter slots it reads
// and to the derived parameters it writes, and run after every update of
// the runtime's parameter values so that no derived value goes stale.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/eager_plan/parameters.hpp"
#include "core/engine/kernel_pack/kernel_pack.hpp"
#include "core/evaluator/evaluator_payloads.hpp"
#include "core/evaluator/loaded_evaluator.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::eager_lane {

struct DerivedParameterOutput {
    std::string name;
    std::uint64_t output_index = 0;  // position in the kernel's output layout
    std::uint64_t real_slot = 0;
    std::optional<std::uint64_t> imag_slot;
};

struct PreparedDerivationKernel {
    std::vector<std::uint64_t> input_slots;       // one per input contract, in order
    std::vector<DerivedParameterOutput> outputs;  // ascending name
    std::shared_ptr<evaluator::LoadedEvaluator> evaluator;
};

// None when the records declare no derived parameter. Integrity "prepared
// kernel pack contains multiple model-parameter kernels", "eager runtime
// schema contains derived parameters but its prepared pack has no derivation
// kernel", "prepared derivation input lacks its parameter name", "prepared
// derivation input {} is absent from the runtime schema", "derived runtime
// parameter {} has no logical slots", "prepared derivation kernel does not
// output runtime parameter {}"; Compatibility "prepared derivation input {}
// is complex, but runtime schema v3 derivation inputs are scalar".
[[nodiscard]] Result<std::optional<PreparedDerivationKernel>> select_prepared_derivation_kernel(
    std::span<const kernel_pack::PreparedKernelManifest> kernels,
    std::span<const eager_plan::GenericRuntimeModelParameterManifest> records,
    const eager_plan::EagerParameterBindings& bindings, const evaluator::EvaluatorPayloadContext& context);

// Evaluates the kernel at the input slots of `values` and writes each
// output's real and imaginary parts into its slots. Every slot is checked
// against `values` first (Integrity), so a failed run changes nothing.
[[nodiscard]] Status run_prepared_derivation_kernel(PreparedDerivationKernel& kernel, std::vector<double>& values);

}  // namespace corvesta::eager_lane
