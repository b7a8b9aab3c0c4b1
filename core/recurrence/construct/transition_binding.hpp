// What turns a matched transition into a contribution: the output factor its
// binding coupling selects, the order of its two parents with the
// input-exchange factor, and the flavour ancestry of the new current.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"

namespace corvesta::recurrence {

enum class QuantumFlowFlavourOperation : std::uint8_t {
    ConstantResult = 0,
    AppendLeftResult = 1,
    AppendRightResult = 2,
    ConcatLeftRightResult = 3,
};

[[nodiscard]] Result<QuantumFlowFlavourOperation> decode_quantum_flow_flavour_operation(std::string_view text);

struct TransitionBinding {
    bool binding_matches_quantum_flow_coupling = true;
    std::uint8_t output_factor_source = 0;  // 0 one, 1 real part, 2 imaginary part of the binding coupling
    ExactComplexRational binding_coupling = ExactComplexRational::one();
    std::array<std::uint32_t, 2> canonical_input_order{0, 1};
    std::optional<ExactComplexRational> input_exchange_factor;
    QuantumFlowFlavourOperation flavour_operation = QuantumFlowFlavourOperation::ConstantResult;
    std::uint32_t result_flavour = 0;
    std::vector<std::uint32_t> constant_ancestry;  // for the constant operation
};

// The factor the binding coupling contributes, or why the binding is refused
// ("{zero_label} selects a zero binding-coupling component" for a zero part).
[[nodiscard]] Result<ExactComplexRational> check_transition_coupling_witness(
    const TransitionBinding& binding, std::string_view zero_label = "transition");

struct OrderedTransitionInputs {
    std::uint32_t first = 0, second = 0;
    ExactComplexRational exchange_factor = ExactComplexRational::one();
};

// The matched parents (first, second) in the transition's input order.
[[nodiscard]] OrderedTransitionInputs order_transition_inputs(const TransitionBinding& binding, std::uint32_t first,
                                                              std::uint32_t second);

// The new current's flavour ancestry; `all_flow_union` when both parents
// use that strategy.
[[nodiscard]] std::vector<std::uint32_t> transition_result_flavour_flow(const TransitionBinding& binding,
                                                                        bool all_flow_union,
                                                                        std::span<const std::uint32_t> left,
                                                                        std::span<const std::uint32_t> right);

}  // namespace corvesta::recurrence
