/*
 * Both functions build a fresh member reader and apply it at once, keeping no state between calls.
 */
#include "core/engine/generic_plan/record_reading.hpp"

namespace corvesta::generic_plan {

ReadResult<std::optional<std::string>> deserialize_optional_string(json::Deserializer& d) {
    return optional_string_member()(d);
}

ReadResult<std::optional<std::string>> deserialize_optional_string_value(json::Deserializer& d) {
    return optional_string_member()(d);
}

}  // namespace corvesta::generic_plan
