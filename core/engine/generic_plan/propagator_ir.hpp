// The propagator description of a value slot: the species that propagates,
// its spin structure, mass class, gauge and Goldstone treatment, its
// numerator, denominator and parameters, and the backend, basis and kernel
// that evaluate it. The record is checked against its slot by the compiled
// lane's loader, and evaluated only by the compiled stage evaluators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/generic_plan/particle_identity_ir.hpp"
#include "core/engine/generic_plan/record_reading.hpp"

namespace corvesta::generic_plan {

enum class GenericPropagatorKind : std::uint8_t {
    Identity,
    Scalar,
    WeylFermion,
    DiracFermion,
    Vector,
    Spin2,
    Custom,
    Unsupported
};
enum class GenericPropagatorMassClass : std::uint8_t { Massless, Massive, NotApplicable };
enum class GenericPropagatorGauge : std::uint8_t { Feynman, Unitary, DeDonder, FierzPauli, ModelSupplied };
enum class GenericGoldstonePolicy : std::uint8_t { NotApplicable, Absorbed, Explicit, ModelSupplied };

// The JSON names ("weyl-fermion", "not-applicable", "de-donder" ...).
[[nodiscard]] std::string_view json_name(GenericPropagatorKind v) noexcept;
[[nodiscard]] std::string_view json_name(GenericPropagatorMassClass v) noexcept;
[[nodiscard]] std::string_view json_name(GenericPropagatorGauge v) noexcept;
[[nodiscard]] std::string_view json_name(GenericGoldstonePolicy v) noexcept;

struct GenericPropagatorIrManifest {
    GenericParticleIdentityIrManifest identity;
    std::int32_t particle_id = 0;
    std::int32_t chirality = 0;
    GenericPropagatorKind kind = GenericPropagatorKind::Identity;
    std::string backend;
    std::string basis;
    bool applies_propagator = false;
    std::string kernel;
    bool full_tensor_network_ready = false;
    GenericPropagatorMassClass mass_class = GenericPropagatorMassClass::NotApplicable;
    std::optional<GenericPropagatorGauge> gauge;
    std::optional<std::string> numerator;
    std::optional<std::string> denominator;
    std::optional<std::string> mass_parameter;
    std::optional<std::string> width_parameter;
    std::optional<std::string> custom_source;
    std::optional<std::string> auxiliary_policy;
    GenericGoldstonePolicy goldstone_policy = GenericGoldstonePolicy::NotApplicable;
    std::string description;

    [[nodiscard]] static ReadResult<GenericPropagatorIrManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericPropagatorIrManifest&, const GenericPropagatorIrManifest&) = default;
};

const json::EnumNames<GenericPropagatorKind>& json_enum(json::Tag<GenericPropagatorKind>);
const json::EnumNames<GenericPropagatorMassClass>& json_enum(json::Tag<GenericPropagatorMassClass>);
const json::EnumNames<GenericPropagatorGauge>& json_enum(json::Tag<GenericPropagatorGauge>);
const json::EnumNames<GenericGoldstonePolicy>& json_enum(json::Tag<GenericGoldstonePolicy>);
const json::Record<GenericPropagatorIrManifest>& json_record(json::Tag<GenericPropagatorIrManifest>);

}  // namespace corvesta::generic_plan
