// The binding of an eager pack's derivation kernel to the runtime parameter
// slots, in the order of its checks; every case here fails (or returns
// nothing) before an evaluator would be loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/derivation_kernel/eager_derivation_kernel.hpp"

namespace corvesta::eager_lane {
namespace {

using eager_plan::GenericRuntimeModelParameterManifest;
using kernel_pack::PreparedKernelInputManifest;
using kernel_pack::PreparedKernelManifest;

// Drives select_prepared_derivation_kernel with hand-made manifests and compares the exact error
// kind and text. record and kernel build the two sides, the runtime schema and the prepared pack.
// The test first turns each case's records into parameter bindings, which has to succeed, and only
// then passes kernels, records and bindings to the selection. A last part checks that success can
// also mean that there is no binding.
GenericRuntimeModelParameterManifest record(std::string name, std::string kind, std::uint64_t index,
                                            std::optional<std::string> runtime_name = std::nullopt,
                                            std::optional<std::string> component = std::nullopt) {
    GenericRuntimeModelParameterManifest r;
    r.name = std::move(name);
    r.kind = std::move(kind);
    r.parameter_index = index;
    r.runtime_name = std::move(runtime_name);
    r.complex_component = std::move(component);
    return r;
}

// Both arities are taken from the vectors, so a case cannot fail by accident on a count that
// disagrees with its lists.
PreparedKernelManifest kernel(std::uint32_t id, std::string kind, std::vector<std::optional<std::string>> inputs,
                              std::vector<std::string> outputs) {
    PreparedKernelManifest k;
    k.kernel_id = id;
    k.contract_kind = std::move(kind);
    // An empty optional is carried into the contract unchanged; that is how the unnamed input of a
    // later case is made.
    for (auto& name : inputs) k.input_contracts.push_back({"model-parameter", 0, "x", std::move(name), 0});
    k.input_arity = k.input_contracts.size();
    k.output_layout = std::move(outputs);
    k.output_arity = static_cast<std::uint32_t>(k.output_layout.size());
    return k;
}

// One refusal: the pack, the schema and the error they must produce. The name appears only in the
// trace of a failed expectation.
struct Case {
    const char* name;
    std::vector<PreparedKernelManifest> kernels;
    std::vector<GenericRuntimeModelParameterManifest> records;
    CorvestaErrorKind kind;
    const char* message;
};

TEST(EagerDerivationKernel, BindingRefusalsInTheirOrder) {
    const auto alpha = record("alpha", "external", 0);
    const auto aux = record("aux", "derived_parameter_component", 1);
    // Two scalar records share the runtime name z, one for each component. A kernel input named z
    // therefore resolves to a complex parameter.
    const auto z_re = record("z_re", "external", 2, "z", "real");
    const auto z_im = record("z_im", "external", 3, "z", "imag");
    // The contract kind "model-parameter" is what makes a kernel count as a derivation kernel; a
    // pack holding only a "vertex" kernel is treated as having none.
    const auto derive = [](std::vector<std::optional<std::string>> in, std::vector<std::string> out) {
        return kernel(9, "model-parameter", std::move(in), std::move(out));
    };
    // The cases pin the order of the checks as well as their texts. The first has no derived
    // record and is still refused, so kernels are counted before asking whether anything is
    // derived. In the last, the output "model-parameter:" has an empty name yet passes the layout
    // check, and the error is about the missing aux.
    const std::vector<Case> cases = {
        {"two derivation kernels, nothing derived",
         {derive({"alpha"}, {"model-parameter:aux"}), derive({}, {})},
         {alpha},
         CorvestaErrorKind::Integrity,
         "prepared kernel pack contains multiple model-parameter kernels"},
        {"derived without a kernel",
         {kernel(0, "vertex", {}, {})},
         {alpha, aux},
         CorvestaErrorKind::Integrity,
         "eager runtime schema contains derived parameters but its prepared pack has no derivation kernel"},
        {"input without a name",
         {derive({std::nullopt}, {"model-parameter:aux"})},
         {alpha, aux},
         CorvestaErrorKind::Integrity,
         "prepared derivation input lacks its parameter name"},
        {"input outside the schema",
         {derive({"beta"}, {"model-parameter:aux"})},
         {alpha, aux},
         CorvestaErrorKind::Integrity,
         "prepared derivation input beta is absent from the runtime schema"},
        {"complex input",
         {derive({"z"}, {"model-parameter:aux"})},
         {alpha, aux, z_re, z_im},
         CorvestaErrorKind::Compatibility,
         "prepared derivation input z is complex, but runtime schema v3 derivation inputs are scalar"},
        {"invalid output layout",
         {derive({"alpha"}, {"coupling:g"})},
         {alpha, aux},
         CorvestaErrorKind::Integrity,
         "prepared derivation output layout coupling:g is invalid"},
        {"derived parameter not an output",
         {derive({"alpha"}, {"model-parameter:other", "model-parameter:"})},
         {alpha, aux},
         CorvestaErrorKind::Integrity,
         "prepared derivation kernel does not output runtime parameter aux"},
    };
    const evaluator::EvaluatorPayloadContext context =
        evaluator::evaluator_payload_context_for_directory(std::filesystem::temp_directory_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bindings = eager_plan::build_eager_parameter_bindings(c.records);
        // A failure here would mean the case's records are malformed, not that the selection
        // refused them.
        ASSERT_TRUE(bindings) << bindings.error().message;
        const auto bound = select_prepared_derivation_kernel(c.kernels, c.records, *bindings, context);
        ASSERT_FALSE(bound.has_value());
        EXPECT_EQ(bound.error().kind, c.kind);
        EXPECT_EQ(bound.error().message, c.message);
    }
    // Nothing derived: no binding, whatever the pack's single derivation
    // kernel reads.
    const std::vector records{alpha};
    const auto bindings = eager_plan::build_eager_parameter_bindings(records);
    ASSERT_TRUE(bindings);
    // Neither the input nor the output of this kernel would pass the checks above, so success
    // shows that they are skipped when no record is derived.
    const std::vector kernels{derive({"nothing"}, {"oops"})};
    const auto none = select_prepared_derivation_kernel(kernels, records, *bindings, context);
    ASSERT_TRUE(none.has_value()) << none.error().message;
    // The result wraps an optional: the outer layer reports success, and the empty inner one says
    // there is nothing to bind.
    EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace corvesta::eager_lane
