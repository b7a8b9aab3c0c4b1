// The shared rules for the values of an artifact's metadata: stable
// identifiers, SHA-256 texts, confined relative paths, producer versions,
// time stamps and alias permutations, with the fixed values the runtime
// compares against.  Each rule is a pure function of its input; a failing
// rule returns its one error and repairs nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/foundations/error.hpp"

namespace corvesta::artifact {

inline constexpr std::string_view kArtifactManifestName = "artifact.json";
inline constexpr std::string_view kProducerDistribution = "pyvorantel";
inline constexpr std::string_view kRuntimeEngine = "corvesta";
inline constexpr std::string_view kRuntimeVersion = "1.0.0";
inline constexpr std::uint32_t kProcessArtifactSchemaVersion = 3;
inline constexpr std::uint32_t kCompiledModelSchemaVersion = 9;
inline constexpr std::uint32_t kConfigurationTomlSchemaVersion = 1;
inline constexpr std::size_t kStableIdMaxLength = 255;

// The version set a producer must have written against, in the order the
// validation compares it, with the names its messages use.
struct RequiredVersion {
    std::string_view name;
    std::uint32_t value;
};
inline constexpr RequiredVersion kRequiredPythonApi{"python API", 1};
inline constexpr RequiredVersion kRequiredToml{"TOML", 1};
inline constexpr RequiredVersion kRequiredCompiledModel{"compiled model", 9};
inline constexpr RequiredVersion kRequiredProcessArtifact{"process artifact", 3};
inline constexpr RequiredVersion kRequiredRuntimePhysics{"runtime physics", 1};
inline constexpr RequiredVersion kRequiredCAbi{"C ABI", 1};

// "lc", "nlc" or "full".
[[nodiscard]] bool is_supported_color_accuracy(std::string_view accuracy) noexcept;

// 1 to 255 bytes; first an ASCII letter or digit, then letters, digits or
// one of + , - . : _ ~.  Artifact "invalid {label} {value quoted}".
[[nodiscard]] bool is_stable_id(std::string_view value) noexcept;
[[nodiscard]] Status check_stable_id(std::string_view value, std::string_view label);

// Exactly 64 characters 0-9 / a-f.  Artifact "{label} must be 64 lowercase
// hexadecimal characters".
[[nodiscard]] Status check_sha256_hex(std::string_view value, std::string_view label);

// A textual, normalized, confined relative path: non-empty, no leading or
// trailing '/', no backslash, no NUL, no empty, "." or ".." segment.
// Security "{label} {path quoted} is not a normalized confined relative path".
[[nodiscard]] bool is_artifact_relative_path(std::string_view path) noexcept;
[[nodiscard]] Status check_artifact_relative_path(std::string_view path, std::string_view label);

// "-dev." becomes ".dev"; a "+candidate." suffix of 12 hex digits after a
// development version is dropped.
[[nodiscard]] std::string normalize_version(std::string_view version);
// True when `version` normalises to the runtime's own version.
[[nodiscard]] bool check_producer_version(std::string_view version);

// An RFC 3339 date-time with a calendar-checked date, optional fraction and a
// mandatory offset ("Z", "z" or +hh:mm / -hh:mm).
[[nodiscard]] bool is_rfc3339_date_time(std::string_view text) noexcept;

// The permutation has `count` entries that are exactly {0, ..., count-1}.
[[nodiscard]] Status check_alias_permutation(std::span<const std::uint64_t> permutation, std::size_t count,
                                             std::string_view alias_id);

// Exactly 40 characters 0-9 / a-f (a git revision).
[[nodiscard]] bool is_lower_hex_git_revision(std::string_view text) noexcept;

}  // namespace corvesta::artifact
