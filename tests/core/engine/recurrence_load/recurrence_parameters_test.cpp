// Derived model parameters of a recurrence runtime, evaluated by a native
// kernel compiled here from C and loaded from its bytes through the library
// snapshot: the outputs land in their slots, and a binding that cannot be
// honoured leaves every value as it was (also the ones an earlier binding
// would have written).
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/engine/recurrence_load/runtime_parameters.hpp"
#include "core/evaluator/loaded_evaluator.hpp"
#include "core/evaluator/native_library.hpp"
#include "tests/support/native_row_kernels.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta {
namespace {

namespace fs = std::filesystem;
using evaluator::Complex;

// derive: x -> (2x + i, x·x).
const std::vector<std::uint8_t>& library_bytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        const char* tmp = std::getenv("CORVESTA_TEST_TMP");
        const fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "recurrence_parameters_test";
        return test_support::compile_native_row_kernels(
            {{"derive", 0, "out[0] = 2.0 * in[0] + 1.0 * _Complex_I; out[1] = in[0] * in[0];"}}, dir, "derive.so");
    }();
    return bytes;
}

DerivedParameterEvaluator derivation(std::vector<eager_lane::DerivedParameterOutput> outputs,
                                     std::vector<std::uint64_t> inputs = {0}) {
    evaluator::CompiledComplex leaf;
    leaf.runtime_capability = "symbolica.compiled-cpp.complex-f64.v1";
    leaf.function_name = "derive";
    leaf.input_len = 1;
    leaf.output_len = 2;
    leaf.library_path = "kernels/derive.so";
    leaf.number_type = "complex";
    const evaluator::NativeLibraryLoader loader = [](std::string_view) {
        return evaluator::load_native_library_snapshot(library_bytes(), "derive.so");
    };
    auto loaded = evaluator::load_serialized_evaluator(evaluator::EvaluatorManifest(leaf), loader);
    EXPECT_TRUE(loaded) << loaded.error().message;
    return {std::move(inputs), std::move(outputs), std::make_shared<evaluator::LoadedEvaluator>(std::move(*loaded))};
}

class DerivedParameters : public ::testing::Test {
protected:
    void SetUp() override {
        if (library_bytes().empty()) GTEST_SKIP() << "no C compiler";
    }
};

TEST_F(DerivedParameters, OutputsLandInTheirSlotsAndTheLaterOfTwoWins) {
    std::vector<double> values = {1.5, 0, 0, 0};
    ASSERT_TRUE(evaluate_derived_model_parameters(derivation({{"a", 0, 1, 2}, {"b", 1, 3, std::nullopt}}), values));
    EXPECT_EQ(values, (std::vector<double>{1.5, 3.0, 1.0, 2.25}));
    values = {1.5, 0, 0, 0};
    ASSERT_TRUE(evaluate_derived_model_parameters(derivation({{"a", 0, 1, 2}, {"b", 1, 1, std::nullopt}}), values));
    EXPECT_EQ(values, (std::vector<double>{1.5, 2.25, 1.0, 0.0}));
    ASSERT_TRUE(evaluate_derived_model_parameters(std::nullopt, values));
    EXPECT_EQ(values, (std::vector<double>{1.5, 2.25, 1.0, 0.0}));
}

TEST_F(DerivedParameters, AFailedBindingChangesNoValue) {
    using Out = eager_lane::DerivedParameterOutput;
    const struct {
        const char* name;
        std::vector<Out> outputs;
        std::vector<std::uint64_t> inputs;
        const char* message;
    } table[] = {
        {"input out of range", {{"a", 0, 1, 2}}, {4}, "model-parameter evaluator input index 4 is out of range"},
        {"output absent",
         {{"a", 0, 1, 2}, {"b", 2, 3, std::nullopt}},
         {0},
         "model-parameter evaluator output 2 for b is absent"},
        {"real slot out of range",
         {{"a", 0, 1, 2}, {"b", 1, 4, std::nullopt}},
         {0},
         "derived model-parameter real slot 4 is out of range"},
        {"imaginary slot out of range",
         {{"a", 0, 1, 2}, {"b", 1, 3, 9}},
         {0},
         "derived model-parameter imaginary slot 9 is out of range"},
    };
    test_support::expect_refusals(
        table,
        [](const auto& row) {
            std::vector<double> values = {1.5, -1.0, -2.0, -3.0};
            const Status st = evaluate_derived_model_parameters(derivation(row.outputs, row.inputs), values);
            EXPECT_EQ(values, (std::vector<double>{1.5, -1.0, -2.0, -3.0}));  // a refusal writes nothing
            return st;
        },
        CorvestaErrorKind::InvalidArgument);
}

TEST_F(DerivedParameters, TheUpdateHookIsTheSameAllOrNothingEvaluation) {
    EXPECT_FALSE(derived_model_parameter_update(std::nullopt));
    const auto hook = derived_model_parameter_update(derivation({{"a", 0, 1, 2}, {"b", 1, 4, std::nullopt}}));
    ASSERT_TRUE(hook);
    std::vector<double> values = {2.0, 0.0, 0.0, 0.0};
    const Status st = hook(values);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "derived model-parameter real slot 4 is out of range");
    EXPECT_EQ(values, (std::vector<double>{2.0, 0.0, 0.0, 0.0}));
    values.push_back(0.0);
    ASSERT_TRUE(hook(values));
    EXPECT_EQ(values, (std::vector<double>{2.0, 4.0, 1.0, 0.0, 4.0}));
}

}  // namespace
}  // namespace corvesta
