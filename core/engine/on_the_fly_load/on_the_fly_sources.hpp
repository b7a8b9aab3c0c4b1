// The seed's source states against the authenticated template catalogue at
// load: the prepared mass slot each state stores is derived again from the
// catalogue and the artifact's parameter projection, and the states become
// the source dispatch domains the prepared source executors evaluate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/engine/recurrence_load/executor_pool.hpp"
#include "core/engine/recurrence_load/source_domains.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/seed_codec.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::on_the_fly_load {

// The prepared mass slot of a state (on_the_fly::derive_source_mass_slot)
// over the artifact's parameter projection.
[[nodiscard]] Result<std::optional<std::uint32_t>> resolve_source_mass_slot(
    const recurrence::RecurrenceTemplateCatalog& templates, std::uint32_t source_id, std::uint32_t current_id,
    std::span<const RecurrenceParameterProjection> projection);

// Every state's stored mass slot equals the one derived again
// (on_the_fly::check_source_mass_slots).
[[nodiscard]] Status resolve_source_mass_parameters(std::span<const on_the_fly::SourceAnchor> anchors,
                                                    const recurrence::RecurrenceTemplateCatalog& templates,
                                                    std::span<const RecurrenceParameterProjection> projection);

// One dispatch domain per source template of the catalogue; every seed
// state is the fixed key of its spin state in its source template's domain,
// with the semantics the seed stores.
[[nodiscard]] Result<SourceDomainTable> build_on_the_fly_source_domains(
    const on_the_fly::CompactProcessSeed& seed, const recurrence::RecurrenceTemplateCatalog& templates);

// The dispatch tables when the prepared catalogue has a source executor;
// none when it has none and no domain was given.
[[nodiscard]] Result<std::optional<SourceDomainTable>> prepare_source_dispatch_domains(
    std::span<const std::uint16_t> executor_roles, SourceDomainTable domains);

}  // namespace corvesta::on_the_fly_load
