// The prepared kernel pack of an on-the-fly artifact as the lane's load
// reads it: the declared pack manifest, checked for the host, and its
// embedded semantic template catalogue authenticated and converted into the
// validated template tables the compact seed was built against.
#pragma once

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/runtime_load/on_the_fly_manifest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::on_the_fly_lane {

[[nodiscard]] Result<recurrence::RecurrenceTemplateCatalog> read_on_the_fly_template_catalog(
    const artifact::LoadedArtifact& artifact, const runtime_load::OnTheFlyExecutionManifest& manifest);

}  // namespace corvesta::on_the_fly_lane
