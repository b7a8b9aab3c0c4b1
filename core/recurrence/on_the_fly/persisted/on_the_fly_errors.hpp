// The error texts of the on-the-fly lane's persisted helicity families: one
// prefix, two kinds.
#pragma once

#include <string_view>

#include "core/foundations/error.hpp"

namespace corvesta::on_the_fly {

inline constexpr std::string_view kOnTheFlyRecurrencePrefix = "on-the-fly recurrence: ";

// InvalidArgument "on-the-fly recurrence: {text}".
[[nodiscard]] CorvestaError on_the_fly_recurrence_argument_error(std::string_view text);
// Integrity "on-the-fly recurrence: {text}".
[[nodiscard]] CorvestaError on_the_fly_recurrence_integrity_error(std::string_view text);

}  // namespace corvesta::on_the_fly
