// Build time: the bytes of a process's "recurrence-bootstrap.bin".
//
// The generator stages the process's artifact files in a directory it
// created and hands over three documents: the build context (which names
// that directory and carries the artifact's records), the process's
// "execution.json" and its "physics.json".  Both documents must be the ones
// the staged inventory declares (path, role, size and SHA-256); the recipe
// is derived by the same recurrence assembly a runtime load runs, over the
// staged files, so an image can only describe a process that loads.  Nothing
// is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/artifact/records.hpp"
#include "core/engine/recurrence_bootstrap/image_body.hpp"
#include "core/engine/recurrence_load/recurrence_assembly.hpp"
#include "core/physics/records.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::recurrence_bootstrap {

inline constexpr std::uint16_t kBootstrapBuildContextSchema = 1;

[[nodiscard]] Result<std::vector<std::uint8_t>> build_recurrence_bootstrap_image(
    std::span<const std::uint8_t> context_json, std::span<const std::uint8_t> execution_json,
    std::span<const std::uint8_t> physics_json);

// The recipe of a process: the manifest's members as they are, and the
// tables the recurrence assembly derived (source domains, public flow
// sectors, helicity rows, and a helicity-selector companion's plan binding,
// source domains and helicity rows) with the physics' external roles and
// flow ids.
[[nodiscard]] RecurrenceProcessReadyRecipeV1 process_ready_recipe(const RecurrenceExecutionManifest& manifest,
                                                                  const physics::ProcessPhysics& physics,
                                                                  const RecurrenceLanePreparation& prepared);

// The first declaration of `path` in `payloads`, which must describe
// `source` exactly.
[[nodiscard]] Result<const artifact::Payload*> check_staged_source_declaration(
    std::span<const artifact::Payload> payloads, std::string_view path, artifact::PayloadRole role,
    std::string_view process_id, std::span<const std::uint8_t> source);

// The staging root must be a directory the caller made for this build: an
// absolute path that is already canonical (no ".", "..", repeated or trailing
// separators, no symbolic link on the way), owned by the calling user and
// writable by no one else, so that a context cannot point the build at a
// directory someone else controls.
[[nodiscard]] Status check_bootstrap_staging_root(const std::filesystem::path& root);

}  // namespace corvesta::recurrence_bootstrap
