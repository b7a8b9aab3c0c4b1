// Finding and verifying the eager runtime container "eager-runtime.qelbin"
// of a process before any member is decoded: it must be the payload that the
// artifact manifest declares and authenticates as the process's evaluator
// state, and the file the execution manifest describes (size, whole-file and
// index digests, the fixed 45 members with their member and section kinds,
// the unpacked size).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_manifest.hpp"
#include "core/foundations/error.hpp"
#include "core/qelbin/eager_section.hpp"
#include "core/qelbin/owned_fd.hpp"
#include "core/qelbin/qelbin_format.hpp"
#include "core/qelbin/qelbin_reader.hpp"

namespace corvesta::eager_v3 {

struct EagerExpectedMember {
    std::string_view path;
    QelbinMemberKind::Value member_kind;
    EagerRuntimeSectionKind section_kind;
    std::uint32_t record_width;
};

// The 45 members in ascending byte order of their paths.
[[nodiscard]] std::span<const EagerExpectedMember> eager_expected_members() noexcept;
// The entry of a path; null when the container may not hold it.
[[nodiscard]] const EagerExpectedMember* find_eager_expected_member(std::string_view path) noexcept;

// `process_directory` is the root-prefixed directory the manifest's
// container path is resolved against.
[[nodiscard]] Result<QelbinContainer> resolve_eager_runtime_container_path(
    const artifact::LoadedArtifact& artifact, const std::filesystem::path& process_directory,
    const EagerV3ExecutionManifest& manifest);

// The open file passes to this call and is closed on every path;
// `display_path` appears in messages only.
[[nodiscard]] Result<QelbinContainer> check_eager_runtime_container(OwnedFd file, std::string_view display_path,
                                                                    const EagerV3ExecutionManifest& manifest);

// The verification of an opened container against the manifest's record
// (steps after the whole-file digest), for callers holding the container.
[[nodiscard]] Status check_eager_runtime_container_members(const QelbinContainer& container,
                                                           const EagerV3RuntimeContainer& record);

}  // namespace corvesta::eager_v3
