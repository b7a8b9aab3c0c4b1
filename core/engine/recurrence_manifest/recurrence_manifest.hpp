// Loading a recurrence lane's "execution.json": the text read through the
// artifact's payload inventory under a size limit, parsed into its records
// and accepted only when every check of the manifest passes.
//
//     const artifact::ArtifactProcess& process = ...;
//     RecurrenceExecutionManifest m = CORVESTA_TRY(load_recurrence_execution_manifest(artifact, process));
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/artifact/loaded_artifact.hpp"
#include "core/artifact/records.hpp"
#include "core/foundations/error.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"

namespace corvesta {

// Largest "execution.json" read: real manifests are a few hundred kilobytes;
// the limit keeps a crafted inventory entry from making the loader read and
// parse an arbitrarily large file.
inline constexpr std::uint64_t kRecurrenceExecutionManifestMaxBytes = std::uint64_t{64} << 20;

// The checks in their order: parse (Serialization "could not parse bounded
// recurrence execution manifest {label quoted}: {reader error}"), kind and
// schema, the outer process, capabilities of the manifest and of the outer
// process, ABIs, digests, kernel-pack paths, the external PDG order, runtime
// options, the nested plan, the recurrence summary's input ABIs, the runtime
// metadata (the recurrence summary's input ABIs with the recurrence input's
// own check), the companion digest and companion, binding domains and
// inspection counts.
[[nodiscard]] Result<RecurrenceExecutionManifest> parse_recurrence_execution_manifest(
    std::span<const std::uint8_t> text, std::string_view label, const artifact::ArtifactProcess& outer);

// "processes/{id}/execution.json" of the process, looked up in the payload
// inventory, refused above kRecurrenceExecutionManifestMaxBytes
// ("recurrence execution manifest {} declares {} bytes, above the {}-byte
// limit", Artifact) before anything is read, then read as declared (size and
// SHA-256) and parsed.
[[nodiscard]] Result<RecurrenceExecutionManifest> load_recurrence_execution_manifest(
    const artifact::LoadedArtifact& artifact, const artifact::ArtifactProcess& outer);

}  // namespace corvesta
