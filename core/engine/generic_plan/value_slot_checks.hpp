// A value slot reference compared with the value storage it names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/engine/generic_plan/value_storage.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::generic_plan {

// Artifact errors, in this order: the reference restates another current or
// an ill-formed range ("generic value slot reference for current {} is
// inconsistent"), another variant than the expected one ("... uses variant
// {}, expected {}", before the slot id is looked at), a slot beyond the
// storage ("... points outside value storage") or a slot that differs
// ("... does not match value storage").
[[nodiscard]] Status check_value_slot_reference(const GenericValueSlotRefManifest& reference,
                                                std::uint64_t expected_current,
                                                std::optional<std::string_view> expected_variant,
                                                std::span<const GenericValueSlotManifest> value_slots);

}  // namespace corvesta::generic_plan
