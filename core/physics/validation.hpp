// Physics validation: every semantic rule of a process physics record, and
// the reading of a "physics.json" payload into a record that passed them.
//
// The checks run in a fixed order and stop at the first failure; they never
// repair what they check. Failures are Artifact errors, except an unknown
// kind or schema version, which is a Compatibility error asking for the
// artifact to be regenerated.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"

namespace corvesta::physics {

// The stable-identifier rule: 1 to 255 bytes, the first an ASCII letter or
// digit, every further byte a letter, a digit or one of + , - . : _ ~.
// Fails with "invalid {label} {quoted id}" (Artifact).
[[nodiscard]] Status check_stable_id(std::string_view id, std::string_view label);

// Reads one record from the payload bytes (only whitespace may follow it) and
// validates it. A reader failure is the Serialization error "could not parse
// runtime physics payload {quoted name}: {description at line L column C}";
// validation failures are returned unchanged. `payload_name` is the payload's
// artifact-relative path and serves only in the message.
[[nodiscard]] Result<ProcessPhysics> parse_runtime_physics(std::span<const std::uint8_t> bytes,
                                                           std::string_view payload_name);
[[nodiscard]] Result<ProcessPhysics> parse_runtime_physics(std::string_view text, std::string_view payload_name);

}  // namespace corvesta::physics
