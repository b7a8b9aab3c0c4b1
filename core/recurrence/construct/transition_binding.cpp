/*
 * Turns the stored data of one transition binding into what a contribution needs: an exact factor,
 * an ordered parent pair and a flavour list. The functions share no state and depend only on their
 * arguments, so they can be called in any order. Malformed text or couplings come back as errors,
 * while the ordering and flavour steps cannot report one and take the binding as given.
 */
#include "core/recurrence/construct/transition_binding.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/recurrence/template/output_factor_source.hpp"

namespace corvesta::recurrence {

Result<QuantumFlowFlavourOperation> decode_quantum_flow_flavour_operation(std::string_view text) {
    if (text == "constant-result") return QuantumFlowFlavourOperation::ConstantResult;
    if (text == "append-left-result") return QuantumFlowFlavourOperation::AppendLeftResult;
    if (text == "append-right-result") return QuantumFlowFlavourOperation::AppendRightResult;
    if (text == "concat-left-right-result") return QuantumFlowFlavourOperation::ConcatLeftRightResult;
    return fail_invalid_argument(fmt::format("unsupported quantum-flow flavour operation {}", text));
}

// The witness flag is checked first, so a mismatch is refused even when the source selects no
// coupling part. The chosen part is returned as a real number: for a coupling 2 + 5i, the
// imaginary source gives 5, not 5i.
Result<ExactComplexRational> check_transition_coupling_witness(const TransitionBinding& binding,
                                                               std::string_view zero_label) {
    if (!binding.binding_matches_quantum_flow_coupling)
        return fail_invalid_argument("transition binding coupling does not match its quantum-flow coupling witness");
    const std::optional<OutputFactorSource> source = output_factor_source_from(binding.output_factor_source);
    if (!source)
        return fail_invalid_argument(fmt::format("unsupported output-factor source {}", binding.output_factor_source));
    if (*source == OutputFactorSource::None) return ExactComplexRational::one();
    const ExactRational& part =
        *source == OutputFactorSource::CouplingReal ? binding.binding_coupling.real : binding.binding_coupling.imag;
    // A zero factor would erase the contribution, so it is reported as an error and not passed on.
    if (part.numerator == 0)
        return fail_invalid_argument(fmt::format("{} selects a zero binding-coupling component", zero_label));
    ExactComplexRational out = ExactComplexRational::zero();
    out.real = part;
    return out;
}

// The canonical order is applied first, and the exchange test then sees the swapped pair. With
// parents (7, 3), order {0, 1} and an exchange factor, the result is (3, 7) with that factor;
// order {1, 0} already gives (3, 7), so the factor is one. Without an exchange factor, (7, 3)
// stays as it is.
OrderedTransitionInputs order_transition_inputs(const TransitionBinding& binding, std::uint32_t first,
                                                std::uint32_t second) {
    std::uint32_t p = first, q = second;
    if (binding.canonical_input_order[0] == 1) std::swap(p, q);
    if (binding.input_exchange_factor && q < p) return {q, p, *binding.input_exchange_factor};
    return {p, q, ExactComplexRational::one()};
}

std::vector<std::uint32_t> transition_result_flavour_flow(const TransitionBinding& binding, bool all_flow_union,
                                                          std::span<const std::uint32_t> left,
                                                          std::span<const std::uint32_t> right) {
    using Op = QuantumFlowFlavourOperation;
    const std::uint32_t f = binding.result_flavour;
    // Under this strategy the parents' lists are ignored and the result has a single entry.
    if (all_flow_union) {
        if (binding.flavour_operation == Op::ConstantResult && !binding.constant_ancestry.empty())
            return {binding.constant_ancestry.back()};
        return {f};
    }
    switch (binding.flavour_operation) {
        case Op::ConstantResult: return binding.constant_ancestry;
        case Op::AppendLeftResult:
        case Op::AppendRightResult: {
            const auto& side = binding.flavour_operation == Op::AppendLeftResult ? left : right;
            std::vector<std::uint32_t> out(side.begin(), side.end());
            // Appending skips a flavour that already ends the list: {1, 2} with result 2 stays {1,
            // 2}, with result 3 it becomes {1, 2, 3}.
            if (out.empty() || out.back() != f) out.push_back(f);
            return out;
        }
        case Op::ConcatLeftRightResult: {
            std::vector<std::uint32_t> out(left.begin(), left.end());
            out.insert(out.end(), right.begin(), right.end());
            // Here the result is added without that test, so {1} and {2} with result 2 give {1, 2,
            // 2}.
            out.push_back(f);
            return out;
        }
    }
    // The switch returns for the four enumerators; this covers a value outside them.
    return binding.constant_ancestry;
}

}  // namespace corvesta::recurrence
