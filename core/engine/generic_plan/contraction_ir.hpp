// How an amplitude root contracts its left and right operands into one
// complex amplitude: the projection's name, the bases of the two operands,
// one complex coefficient per component position, the relation the two
// currents' chiralities must satisfy, and the metric signature if any.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/generic_plan/record_reading.hpp"

namespace corvesta::generic_plan {

// "any": no constraint; "equal"; "opposite": the right chirality is the
// negation of the left (a right chirality of INT32_MIN, which has no
// negation in 32 bits, never satisfies it).
enum class GenericChiralityRelation : std::uint8_t { Any, Equal, Opposite };

[[nodiscard]] std::string_view json_name(GenericChiralityRelation v) noexcept;

struct GenericContractionIrManifest {
    std::string name;
    std::string left_basis;
    std::string right_basis;
    std::vector<std::array<double, 2>> coefficients;
    GenericChiralityRelation chirality_relation = GenericChiralityRelation::Any;
    std::optional<std::string> metric_signature;  // the key is required; null gives none

    [[nodiscard]] static ReadResult<GenericContractionIrManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericContractionIrManifest&, const GenericContractionIrManifest&) = default;
};

const json::EnumNames<GenericChiralityRelation>& json_enum(json::Tag<GenericChiralityRelation>);
const json::Record<GenericContractionIrManifest>& json_record(json::Tag<GenericContractionIrManifest>);

}  // namespace corvesta::generic_plan
