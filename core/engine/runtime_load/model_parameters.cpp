/*
 * Turns the flat list of parameter records into a map from name to slot indices. Records without a
 * runtime name enter the result at once as real parameters, while the others are gathered by
 * runtime name until both components are known. A second pass then adds the complete pairs, and
 * the first fault ends the read with an InvalidArgument error.
 */
#include "core/engine/runtime_load/model_parameters.hpp"

#include <optional>

#include <fmt/format.h>

namespace corvesta::runtime_load {

Result<RuntimeModelParameterMap> read_runtime_model_parameters(
    std::span<const generic_plan::GenericRuntimeModelParameterManifest> parameters) {
    const auto duplicate = [](std::string_view name) {
        return fail_invalid_argument(fmt::format("duplicate runtime model parameter name {}", name));
    };
    struct Slots {
        std::optional<std::uint64_t> real;
        std::optional<std::uint64_t> imag;
    };
    RuntimeModelParameterMap result;
    std::map<std::string, Slots, std::less<>> complex;
    for (const generic_plan::GenericRuntimeModelParameterManifest& p : parameters) {
        // Skipped before any check, so these records claim no name and cannot cause an error.
        if (p.kind == "derived_parameter_component") continue;
        if (!p.runtime_name) {
            if (!result.emplace(p.name, RealModelParameterSlot{p.parameter_index}).second) return duplicate(p.name);
            continue;
        }
        const std::string& name = *p.runtime_name;
        // Creates an empty entry on first sight of the name; the second pass rejects it if either
        // half never arrives.
        Slots& slots = complex[name];
        if (!p.complex_component)
            return fail_invalid_argument(fmt::format("runtime model parameter {} is missing component metadata", name));
        std::optional<std::uint64_t>* slot = *p.complex_component == "real"   ? &slots.real
                                             : *p.complex_component == "imag" ? &slots.imag
                                                                              : nullptr;
        // The null test must come first, since an unknown component has no slot to query. A second
        // "real" for one name also stops here.
        if (slot == nullptr || slot->has_value())
            return fail_invalid_argument(fmt::format("runtime model parameter {} has duplicate or invalid component {}",
                                                     name, *p.complex_component));
        *slot = p.parameter_index;
    }
    // Runs after the whole list because the two halves may come in either order.
    for (const auto& [name, slots] : complex) {
        if (!slots.real || !slots.imag)
            return fail_invalid_argument(
                fmt::format("runtime model parameter {} requires real and imaginary slots", name));
        // Catches a complex name already taken by a real parameter.
        if (!result.emplace(name, ComplexModelParameterSlots{*slots.real, *slots.imag}).second) return duplicate(name);
    }
    return result;
}

}  // namespace corvesta::runtime_load
