// The runtime model-parameter map, on records built here.
#include <gtest/gtest.h>

#include "core/engine/runtime_load/model_parameters.hpp"

namespace corvesta::runtime_load {
namespace {

// Builds parameter records and checks what read_runtime_model_parameters makes of them: the whole
// map on success, the exact kind and message on refusal. A record without a runtime name is keyed
// by its own name and holds one slot. Records that share a runtime name are joined into one
// complex entry, their component telling which half each one fills.
generic_plan::GenericRuntimeModelParameterManifest parameter(std::string name, std::string kind, std::uint64_t index,
                                                             std::optional<std::string> runtime_name = std::nullopt,
                                                             std::optional<std::string> component = std::nullopt) {
    generic_plan::GenericRuntimeModelParameterManifest p;
    p.name = std::move(name);
    p.kind = std::move(kind);
    p.parameter_index = index;
    p.runtime_name = std::move(runtime_name);
    p.complex_component = std::move(component);
    return p;
}

TEST(RuntimeModelParametersTest, RealAndComplexBindings) {
    const std::vector<generic_plan::GenericRuntimeModelParameterManifest> params = {
        parameter("MT", "particle_mass", 3), parameter("ymt_re", "coupling_component", 5, "ymt", "real"),
        parameter("ymt_im", "coupling_component", 6, "ymt", "imag"), parameter("d", "derived_parameter_component", 7),
        parameter("d", "derived_parameter_component", 8)};
    const RuntimeModelParameterMap map = read_runtime_model_parameters(params).value();
    // The halves at 5 and 6 merge under "ymt". Both "d" records are left out of the map, and their
    // repeated name is no error, unlike the repeated "a" of kind "x" below.
    EXPECT_EQ(map,
              (RuntimeModelParameterMap{{"MT", RealModelParameterSlot{3}}, {"ymt", ComplexModelParameterSlots{5, 6}}}));

    struct Case {
        std::vector<generic_plan::GenericRuntimeModelParameterManifest> params;
        std::string message;
    };
    // Component names are case-sensitive, so "Real" is refused. A lone real half is refused even
    // when an unrelated record follows it. Plain and complex entries share one set of names, so a
    // plain "y" clashes with a complete complex "y".
    const std::vector<Case> cases = {
        {{parameter("a", "x", 0), parameter("a", "x", 1)}, "duplicate runtime model parameter name a"},
        {{parameter("a", "x", 0, "y")}, "runtime model parameter y is missing component metadata"},
        {{parameter("a", "x", 0, "y", "Real")}, "runtime model parameter y has duplicate or invalid component Real"},
        {{parameter("a", "x", 0, "y", "real"), parameter("b", "x", 1, "y", "real")},
         "runtime model parameter y has duplicate or invalid component real"},
        {{parameter("a", "x", 0, "y", "real"), parameter("b", "x", 1)},
         "runtime model parameter y requires real and imaginary slots"},
        {{parameter("y", "x", 0), parameter("a", "x", 1, "y", "real"), parameter("b", "x", 2, "y", "imag")},
         "duplicate runtime model parameter name y"},
    };
    for (const Case& c : cases) {
        const auto r = read_runtime_model_parameters(c.params);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message, c.message);
    }
}

}  // namespace
}  // namespace corvesta::runtime_load
