// The prepared mass slot of an on-the-fly source state, derived from the
// template catalogue and the process's parameter projection: the seed
// builder stores it, and the load derives it again to prove the stored one.
// Both read the same columns and refuse the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/seed_codec.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::on_the_fly {

// One entry of the parameter projection, as far as a mass slot needs it.
struct ParameterProjection {
    std::uint32_t parameter_template_id = 0;
    std::optional<std::uint32_t> prepared_parameter_id;
    std::uint32_t component = 0;
};

// The prepared mass slot of a state with source template `source_id` over
// current-state template `current_id`: the parameter both templates name,
// or else the catalogue parameter "particle.{label}.mass" of the current
// state's orientation (none when the catalogue has no such parameter),
// which must be a real parameter with exactly one prepared slot of its own
// and exactly one component-0 projection onto that slot.
[[nodiscard]] Result<std::optional<std::uint32_t>> derive_source_mass_slot(
    const recurrence::RecurrenceTemplateCatalog& templates, std::uint32_t source_id, std::uint32_t current_id,
    std::span<const ParameterProjection> projection);

// Every state's stored mass slot equals the one derived again; Integrity
// "on-the-fly recurrence: on-the-fly source prepared mass slot disagrees
// with the authenticated recurrence template" otherwise.
[[nodiscard]] Status check_source_mass_slots(std::span<const SourceAnchor> anchors,
                                             const recurrence::RecurrenceTemplateCatalog& templates,
                                             std::span<const ParameterProjection> projection);

}  // namespace corvesta::on_the_fly
