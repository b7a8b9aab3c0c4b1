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

CorvestaError on_the_fly_recurrence_u32_overflow_error(std::string_view name) {
    return on_the_fly_recurrence_argument_error(fmt::format("{} exceeds u32", name));
}

CorvestaError seed_codec_error(std::string_view text) {
    return CorvestaError::invalid_argument(fmt::format("{}{}", kSeedCodecPrefix, text));
}

CorvestaError zero_semantic_digest_error() {
    return CorvestaError::invalid_argument("semantic digest must not be all zero");
}

}  // namespace corvesta::on_the_fly
