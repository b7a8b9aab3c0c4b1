// The error texts of the on-the-fly lane: one constructor per prefix and
// kind, so every message of the lane is built in one place.
#pragma once

#include <string_view>

#include "core/foundations/error.hpp"

namespace corvesta::on_the_fly {

inline constexpr std::string_view kOnTheFlyRecurrencePrefix = "on-the-fly recurrence: ";
inline constexpr std::string_view kOnTheFlySelectorPrefix = "on-the-fly selector: ";
inline constexpr std::string_view kSeedCodecPrefix = "on-the-fly process-seed codec: ";

// InvalidArgument "on-the-fly recurrence: {text}".
[[nodiscard]] CorvestaError on_the_fly_recurrence_argument_error(std::string_view text);
// Integrity "on-the-fly recurrence: {text}".
[[nodiscard]] CorvestaError on_the_fly_recurrence_integrity_error(std::string_view text);
// InvalidArgument "on-the-fly recurrence: {name} exceeds u32".
[[nodiscard]] CorvestaError on_the_fly_recurrence_u32_overflow_error(std::string_view name);
// Artifact "on-the-fly contracted owner ordinal exceeds u32".
[[nodiscard]] CorvestaError contracted_owner_ordinal_overflow_error();
// Selector "on-the-fly selector: LC color word allocation failed: {reason}".
[[nodiscard]] CorvestaError lc_color_word_allocation_error(std::string_view reason);
// Selector "on-the-fly selector: helicity-domain allocation failed: {reason}".
[[nodiscard]] CorvestaError helicity_domain_allocation_error(std::string_view reason);
// InvalidArgument "on-the-fly process-seed codec: {text}".
[[nodiscard]] CorvestaError seed_codec_error(std::string_view text);
// InvalidArgument "semantic digest must not be all zero" (no prefix).
[[nodiscard]] CorvestaError zero_semantic_digest_error();

}  // namespace corvesta::on_the_fly
