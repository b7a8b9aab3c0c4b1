// Finding the fixed members of a just-written direct plan container among
// the entries that the qelbin writer returned, in the order written.
#pragma once

#include <span>
#include <string_view>

#include "core/qelbin/qelbin_format.hpp"

namespace corvesta::artifact {

inline constexpr std::string_view kDirectSchedulePath = "schedule/recurrence-direct-schedule-v2.bin";
inline constexpr std::string_view kColorProjectionPath = "proof/recurrence-color-projection-v1.bin";

// The first remaining entry whose logical path is exactly the fixed path;
// `cursor` is left on the entry after it, or at the end when none matches.
[[nodiscard]] const QelbinMemberEntry* find_direct_schedule_path(std::span<const QelbinMemberEntry>& cursor) noexcept;
[[nodiscard]] const QelbinMemberEntry* find_color_projection_path(std::span<const QelbinMemberEntry>& cursor) noexcept;

}  // namespace corvesta::artifact
