// Ready-made errors whose fixed messages are shared by several modules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/foundations/error.hpp"

namespace corvesta {

// The identifier of the Tarnex application capability, as the capability
// error names it.
inline constexpr std::string_view kTarnexApplicationCapability = "tarnex.application.complex-f64.v1";

// Serialization: "OTF cache has trailing data" (bytes follow the decoded cache body).
[[nodiscard]] CorvestaError otf_cache_trailing_data_error();

// UnsupportedRuntimeCapability: "unsupported runtime capability {}: {}" with
// the capability identifier in its quoted diagnostic form and the detail
// unchanged.
[[nodiscard]] CorvestaError unsupported_tarnex_application_capability_error(std::string detail);

// Security: "recurrence kernel-pack paths are not canonical".
[[nodiscard]] CorvestaError noncanonical_kernel_pack_paths_error();

// Selector: "on-the-fly contracted color selection is unavailable".
[[nodiscard]] CorvestaError contracted_color_selection_unavailable_error();

// InvalidArgument: "eager direct {name} count exceeds u32", a count of the
// eager direct arena or its schedule that does not fit the u32 ID domain.
[[nodiscard]] CorvestaError eager_direct_count_exceeds_u32_error(std::string_view name);

// InvalidArgument: "eager direct {name} id {id} is out of bounds".
[[nodiscard]] CorvestaError eager_direct_id_out_of_bounds_error(std::string_view name, std::uint64_t id);

}  // namespace corvesta
