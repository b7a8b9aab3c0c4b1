// The exact tables of one recurrence process, read back from a finished
// artifact for the generator: the runtime container is opened and checked
// as a load would, the prepared pack must carry the Direct-Arena catalogue
// the plan was lowered against, and the public colour flows are bound; no
// evaluator is compiled and no runtime is built.
#pragma once

#include <filesystem>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"
#include "core/recurrence/direct_lowering/exact_sections.hpp"

namespace corvesta {

[[nodiscard]] Result<recurrence::RecurrenceExactSections> load_recurrence_exact_sections(
    const artifact::LoadedArtifact& artifact, const std::filesystem::path& process_root,
    const RecurrenceExecutionManifest& manifest, const physics::ProcessPhysics& physics);

}  // namespace corvesta
