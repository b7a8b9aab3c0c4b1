// The error constructors of the on-the-fly seed codec and public selectors:
// one constructor per prefix and kind, so every message of this folder is
// built in one place.
#pragma once

#include <string_view>

#include "core/foundations/error.hpp"

namespace corvesta::on_the_fly::detail {

inline constexpr std::string_view kRecurrencePrefix = "on-the-fly recurrence: ";
inline constexpr std::string_view kSelectorPrefix = "on-the-fly selector: ";
inline constexpr std::string_view kSeedCodecPrefix = "on-the-fly process-seed codec: ";

// InvalidArgument / Integrity "on-the-fly recurrence: {text}".
[[nodiscard]] CorvestaError recurrence_argument_error(std::string_view text);
[[nodiscard]] CorvestaError recurrence_integrity_error(std::string_view text);
// InvalidArgument "on-the-fly process-seed codec: {text}".
[[nodiscard]] CorvestaError seed_codec_error(std::string_view text);
// InvalidArgument "semantic digest must not be all zero" (no prefix).
[[nodiscard]] CorvestaError zero_semantic_digest_error();
// InvalidArgument "on-the-fly recurrence: {name} exceeds u32".
[[nodiscard]] CorvestaError recurrence_u32_overflow_error(std::string_view name);

}  // namespace corvesta::on_the_fly::detail
