// Checks that the generic-DAG validation shares between its steps: a slot
// reference compared with the current storage it names, and the positive
// integer that a JSON value may hold (a current's `helicity_ancestry` is a
// bit set written as a number or as decimal or "0x" hexadecimal text).
#pragma once

#include <cstdint>
#include <span>

#include "core/engine/generic_plan/current_storage.hpp"
#include "core/foundations/error.hpp"
#include "core/json/value.hpp"

namespace corvesta::generic_plan {

// Artifact errors, in this order: the reference restates another current or
// an empty or ill-formed range ("generic slot reference for current {} is
// inconsistent"), names a current beyond the storage ("... points outside
// current storage") or differs from the slot it names ("... does not match
// current storage").
[[nodiscard]] Status check_slot_reference(const GenericSlotRefManifest& reference, std::uint64_t expected_current,
                                          std::span<const GenericCurrentSlotManifest> current_slots);

// True for a number above 0, and for text of decimal digits or "0x"/"0X"
// and hexadecimal digits that are not all zero; false for anything else.
[[nodiscard]] bool is_positive_json_integer(const json::Value& value) noexcept;

}  // namespace corvesta::generic_plan
