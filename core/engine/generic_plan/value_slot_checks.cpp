/*
 * Checks a value slot reference first against itself and the caller's expectations, then against
 * the stored slot at the position it names, and returns an artifact error at the first mismatch.
 */
#include "core/engine/generic_plan/value_slot_checks.hpp"

#include <fmt/format.h>

namespace corvesta::generic_plan {

Status check_value_slot_reference(const GenericValueSlotRefManifest& reference, std::uint64_t expected_current,
                                  std::optional<std::string_view> expected_variant,
                                  std::span<const GenericValueSlotManifest> value_slots) {
    const std::uint64_t c = expected_current;
    // The order of stop and start is tested before the subtraction because that is unsigned: 5 - 8
    // would wrap to a huge length. A range from 4 to 7 with dimension 3 passes.
    if (reference.current_id != c || reference.dimension == 0 || reference.component_stop < reference.component_start ||
        reference.component_stop - reference.component_start != reference.dimension) {
        return std::unexpected(
            CorvestaError::artifact(fmt::format("generic value slot reference for current {} is inconsistent", c)));
    }
    // Without an expected variant this test is skipped, but the variant must still equal that of
    // the stored slot below.
    if (expected_variant && reference.variant != *expected_variant) {
        return std::unexpected(CorvestaError::artifact(fmt::format(
            "generic value slot reference for current {} uses variant {}, expected {}", c, reference.variant,
            *expected_variant)));
    }
    // The id serves as an index, and indexing a span past its end is undefined, so this test must
    // precede the lookup. With empty storage every id stops here.
    if (reference.value_slot_id >= value_slots.size()) {
        return std::unexpected(CorvestaError::artifact(
            fmt::format("generic value slot reference for current {} points outside value storage", c)));
    }
    const GenericValueSlotManifest& slot = value_slots[reference.value_slot_id];
    if (slot.current_id != c || slot.variant != reference.variant || slot.component_start != reference.component_start ||
        slot.component_stop != reference.component_stop || slot.dimension != reference.dimension) {
        return std::unexpected(CorvestaError::artifact(
            fmt::format("generic value slot reference for current {} does not match value storage", c)));
    }
    return {};
}

}  // namespace corvesta::generic_plan
