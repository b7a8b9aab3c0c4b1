// The prepared kernel pack of an on-the-fly artifact as the lane's load
// reads it: the declared pack manifest, checked for the host, and its
// embedded semantic template catalogue authenticated and converted into the
// validated template tables the compact seed was built against.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/kernel_pack/kernel_pack.hpp"
#include "core/engine/on_the_fly_manifest/on_the_fly_execution_manifest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::on_the_fly_manifest {

struct OnTheFlyKernelPack {
    kernel_pack::PreparedKernelPackManifest pack;
    std::filesystem::path payload_root;  // the artifact root joined with the pack's kernel directory
    recurrence::RecurrenceTemplateCatalog templates;
};

[[nodiscard]] Result<OnTheFlyKernelPack> read_on_the_fly_kernel_pack(const artifact::LoadedArtifact& artifact,
                                                                     const OnTheFlyExecutionManifest& manifest);

// The pack's embedded semantic catalogue text, parsed as one JSON value
// (only whitespace may follow it), authenticated and converted into the
// validated template tables. The pack reader hands over the member's source
// text exactly as it passed the pack's own parse, so through a pack only the
// absence and the catalogue's own refusals are met; the text's parse stands
// for callers that hold the text alone.
[[nodiscard]] Result<recurrence::RecurrenceTemplateCatalog> read_prepared_recurrence_template_catalog(
    const std::optional<std::string>& text);

}  // namespace corvesta::on_the_fly_manifest
