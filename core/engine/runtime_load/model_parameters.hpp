// The runtime names of a compiled plan's model parameters: a real parameter
// binds one slot of the parameter vector, a complex one (two entries that
// share a runtime name, components "real" and "imag") binds two.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>

#include "core/engine/generic_plan/plan_particles.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::runtime_load {

struct RealModelParameterSlot {
    std::uint64_t parameter_index = 0;
    friend bool operator==(const RealModelParameterSlot&, const RealModelParameterSlot&) = default;
};
struct ComplexModelParameterSlots {
    std::uint64_t real_index = 0;
    std::uint64_t imag_index = 0;
    friend bool operator==(const ComplexModelParameterSlots&, const ComplexModelParameterSlots&) = default;
};
using RuntimeModelParameterBinding = std::variant<RealModelParameterSlot, ComplexModelParameterSlots>;
using RuntimeModelParameterMap = std::map<std::string, RuntimeModelParameterBinding, std::less<>>;

// The parameters in `parameter_index` order (the caller sorts); derived
// components are skipped. Every fault is InvalidArgument.
[[nodiscard]] Result<RuntimeModelParameterMap> read_runtime_model_parameters(
    std::span<const generic_plan::GenericRuntimeModelParameterManifest> parameters);

}  // namespace corvesta::runtime_load
