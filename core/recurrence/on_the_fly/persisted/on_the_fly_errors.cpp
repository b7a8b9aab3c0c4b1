/*
 * Joins the recurrence prefix to the caller's text by plain string concatenation and returns it as
 * an invalid-argument or an integrity error.
 */
#include "core/recurrence/on_the_fly/persisted/on_the_fly_errors.hpp"

#include <string>

namespace corvesta::on_the_fly {

CorvestaError on_the_fly_recurrence_argument_error(std::string_view text) {
    return CorvestaError::invalid_argument(std::string(kOnTheFlyRecurrencePrefix) + std::string(text));
}

CorvestaError on_the_fly_recurrence_integrity_error(std::string_view text) {
    return CorvestaError::integrity(std::string(kOnTheFlyRecurrencePrefix) + std::string(text));
}

}  // namespace corvesta::on_the_fly
