/*
 * Builds the error values of the seed codec and recurrence code by putting a fixed prefix before
 * the caller's text, so callers pass only the specific part.
 */
#include "core/recurrence/on_the_fly/detail/errors.hpp"

#include <string>

#include <fmt/format.h>

namespace corvesta::on_the_fly::detail {

CorvestaError recurrence_argument_error(std::string_view text) {
    return CorvestaError::invalid_argument(fmt::format("{}{}", kRecurrencePrefix, text));
}

CorvestaError recurrence_integrity_error(std::string_view text) {
    return CorvestaError::integrity(fmt::format("{}{}", kRecurrencePrefix, text));
}

CorvestaError seed_codec_error(std::string_view text) {
    return CorvestaError::invalid_argument(fmt::format("{}{}", kSeedCodecPrefix, text));
}

CorvestaError zero_semantic_digest_error() {
    return CorvestaError::invalid_argument("semantic digest must not be all zero");
}

// Delegates to the argument error, which adds the prefix; `name` should therefore be the bare name
// of the quantity.
CorvestaError recurrence_u32_overflow_error(std::string_view name) {
    return recurrence_argument_error(fmt::format("{} exceeds u32", name));
}

}  // namespace corvesta::on_the_fly::detail
