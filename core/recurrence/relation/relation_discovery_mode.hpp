// The three relation-discovery modes of a direct lowering and their texts.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/foundations/error.hpp"

namespace corvesta::recurrence {

enum class RelationDiscoveryMode : std::uint8_t { Off = 0, Diagnostic = 1, CertifiedReuse = 2 };

// "off", "diagnostic", "certified-reuse".
[[nodiscard]] std::string_view relation_discovery_mode_name(RelationDiscoveryMode mode) noexcept;
// Byte-for-byte match; anything else is "recurrence relation discovery:
// unsupported mode {}" with the text quoted.
[[nodiscard]] Result<RelationDiscoveryMode> parse_relation_discovery_mode(std::string_view text);

}  // namespace corvesta::recurrence
