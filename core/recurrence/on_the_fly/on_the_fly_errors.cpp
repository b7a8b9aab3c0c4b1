/*
 * Builds the lane's errors by joining a fixed prefix to the caller's text and passing the result
 * to the CorvestaError factory for the wanted kind. The kind is part of what callers see, so the
 * same prefix can arrive as an invalid argument or as an integrity failure.
 */
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

#include <string>

#include <fmt/format.h>

namespace corvesta::on_the_fly {

CorvestaError on_the_fly_recurrence_argument_error(std::string_view text) {
    return CorvestaError::invalid_argument(fmt::format("{}{}", kOnTheFlyRecurrencePrefix, text));
}

CorvestaError on_the_fly_recurrence_integrity_error(std::string_view text) {
    return CorvestaError::integrity(fmt::format("{}{}", kOnTheFlyRecurrencePrefix, text));
}

// Goes through the argument helper, so the prefix is added once: "row count" gives "on-the-fly
// recurrence: row count exceeds u32".
CorvestaError on_the_fly_recurrence_u32_overflow_error(std::string_view name) {
    return on_the_fly_recurrence_argument_error(fmt::format("{} exceeds u32", name));
}

// Carries its whole text here, without a prefix constant.
CorvestaError contracted_owner_ordinal_overflow_error() {
    return CorvestaError::artifact("on-the-fly contracted owner ordinal exceeds u32");
}

CorvestaError lc_color_word_allocation_error(std::string_view reason) {
    return CorvestaError::selector(
        fmt::format("{}LC color word allocation failed: {}", kOnTheFlySelectorPrefix, reason));
}

CorvestaError helicity_domain_allocation_error(std::string_view reason) {
    return CorvestaError::selector(
        fmt::format("{}helicity-domain allocation failed: {}", kOnTheFlySelectorPrefix, reason));
}

CorvestaError seed_codec_error(std::string_view text) {
    return CorvestaError::invalid_argument(fmt::format("{}{}", kSeedCodecPrefix, text));
}

CorvestaError zero_semantic_digest_error() {
    return CorvestaError::invalid_argument("semantic digest must not be all zero");
}

}  // namespace corvesta::on_the_fly
