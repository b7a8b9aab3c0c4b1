// The publication over an explicit table of file operations, so that tests
// can make any single write, sync or rename fail.
#pragma once

#include "core/qelbin/posix_ops.hpp"
#include "core/recurrence/direct_plan/direct_plan_container.hpp"

namespace corvesta::direct_plan_detail {

[[nodiscard]] Result<PublishedDirectPlanContainer> publish_direct_plan_container(
    const qelbin_ops::PosixOps& ops, const std::filesystem::path& destination, const DirectRecurrencePlan& plan,
    std::optional<std::span<const std::uint8_t>> color_projection_body);

}  // namespace corvesta::direct_plan_detail
