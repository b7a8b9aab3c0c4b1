// Publishing a direct plan as its qelbin plan container at build time.
//
// The plan is streamed in its binary form into a temporary payload file
// (1 MiB buffer, never held whole in memory), the container is written
// beside the destination, checked (the plan member is indexed with the
// streamed length) and only then moved into place without replacing
// anything: an existing destination is refused atomically, and on every
// failure the destination is left as it was and no temporary file remains.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_plan/color_projection_body.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta {

inline constexpr std::string_view kDirectPlanMemberPath = "schedule/recurrence-direct-schedule-v2.bin";
inline constexpr std::string_view kColorProjectionMemberPath = "proof/recurrence-color-projection-v1.bin";

struct PublishedMemberDigest {
    std::uint64_t size_bytes = 0;
    Sha256Digest sha256{};
};

struct PublishedDirectPlanContainer {
    std::uint64_t member_count = 0;
    std::uint64_t unpacked_size_bytes = 0;
    Sha256Digest index_sha256{};
    std::uint64_t container_size_bytes = 0;
    PublishedMemberDigest plan;
    std::optional<PublishedMemberDigest> color_projection_certificate;
    // The file the publication created (device and inode), so that a later
    // failure of the caller removes that file and never one that someone
    // else put at the path since.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

[[nodiscard]] Result<PublishedDirectPlanContainer> publish_direct_plan_container(
    const std::filesystem::path& destination, const DirectRecurrencePlan& plan,
    std::optional<std::span<const std::uint8_t>> color_projection_body);

// Removes the published container after a later failure of the caller, but
// only while the path still names the file that was written (device and
// inode compared, the link itself not followed).  True when it was removed;
// false when the path is gone or names another file, which is left alone.
[[nodiscard]] bool remove_published_direct_plan_container(const std::filesystem::path& destination,
                                                          const PublishedDirectPlanContainer& published);

// InvalidArgument "recurrence relation discovery: {text}".
[[nodiscard]] CorvestaError relation_discovery_error(std::string_view text);
[[nodiscard]] CorvestaError relation_discovery_error_from_string(std::string text);

}  // namespace corvesta
