/*
 * Builds errors from a fixed kind and wording, adding the caller's detail, name or id in three of
 * them; each function only returns the error, so the caller must pass it on.
 */
#include "core/foundations/shared_errors.hpp"

#include <fmt/format.h>

#include "core/foundations/diagnostics.hpp"

namespace corvesta {

CorvestaError otf_cache_trailing_data_error() {
    return {CorvestaErrorKind::Serialization, "OTF cache has trailing data"};
}

CorvestaError unsupported_tarnex_application_capability_error(std::string detail) {
    std::string message = "unsupported runtime capability ";
    // Appends in place, so it has to run after the prefix is set and before the detail is added.
    append_quoted_text(message, kTarnexApplicationCapability);
    message.append(": ").append(detail);
    // A named string inside a braced return is not moved implicitly, hence the explicit move.
    return {CorvestaErrorKind::UnsupportedRuntimeCapability, std::move(message)};
}

CorvestaError noncanonical_kernel_pack_paths_error() {
    return {CorvestaErrorKind::Security, "recurrence kernel-pack paths are not canonical"};
}

CorvestaError contracted_color_selection_unavailable_error() {
    return {CorvestaErrorKind::Selector, "on-the-fly contracted color selection is unavailable"};
}

CorvestaError eager_direct_count_exceeds_u32_error(std::string_view name) {
    return CorvestaError::invalid_argument(fmt::format("eager direct {} count exceeds u32", name));
}

CorvestaError eager_direct_id_out_of_bounds_error(std::string_view name, std::uint64_t id) {
    // The id is taken as 64 bits, so one past the u32 range such as 4294967296 is printed in full,
    // not wrapped to 0.
    return CorvestaError::invalid_argument(fmt::format("eager direct {} id {} is out of bounds", name, id));
}

}  // namespace corvesta
