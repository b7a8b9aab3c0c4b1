// The build-time bridge's JSON toolkit: typed readers of object members with
// uniform labelled messages, the canonical byte form its callers name
// "pyvorantel-canonical-json-v1" and the SHA-256 over it, and the check of a
// self-describing digest (an object's digest member holds the digest of the
// object without that member). All failures are InvalidArgument.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/json/value.hpp"
#include "core/recurrence/input/direct_executor_role.hpp"

namespace corvesta::recurrence {

[[nodiscard]] Result<const json::Value*> json_field(const json::Object& object, std::string_view key,
                                                    std::string_view label);
[[nodiscard]] Result<std::span<const json::Value>> json_array_field(const json::Object& object, std::string_view key,
                                                                    std::string_view label);
[[nodiscard]] Result<std::string_view> json_string_field(const json::Object& object, std::string_view key,
                                                         std::string_view label);
[[nodiscard]] Result<std::string_view> json_nonempty_string_field(const json::Object& object, std::string_view key,
                                                                  std::string_view label);
[[nodiscard]] Result<std::optional<std::string_view>> json_optional_nonempty_string_field(const json::Object& object,
                                                                                          std::string_view key,
                                                                                          std::string_view label);
[[nodiscard]] Result<Sha256Digest> json_digest_field(const json::Object& object, std::string_view key,
                                                     std::string_view label);
[[nodiscard]] Result<std::optional<std::uint32_t>> json_prepared_kernel_id_field(const json::Object& object,
                                                                                 std::string_view label);
// Shared by the strict readers of the bridge.  The field-set message names
// the direct-template catalogue's schema whatever record is read.
[[nodiscard]] Status check_json_object_fields(const json::Object& object, std::span<const std::string_view> required,
                                              std::span<const std::string_view> optional, std::string_view label);
[[nodiscard]] Result<std::uint32_t> json_u32_field(const json::Object& object, std::string_view name,
                                                   std::string_view label);
[[nodiscard]] Result<bool> json_bool_field(const json::Object& object, std::string_view name, std::string_view label);
[[nodiscard]] Result<const json::Object*> expect_json_object(const json::Value& value, std::string_view label);
[[nodiscard]] Result<std::uint32_t> json_u32_value(const json::Value& value, std::string_view label);
[[nodiscard]] Status expect_nonempty_json_strings(std::span<const json::Value> elements, std::string_view label);
[[nodiscard]] Status expect_json_string_constant(const json::Object& object, std::string_view key,
                                                 std::string_view expected, std::string_view label);
[[nodiscard]] Result<DirectExecutorRole> parse_direct_executor_role(std::string_view text, std::string_view label);
[[nodiscard]] Result<Sha256Digest> json_object_digest_without_field(const json::Value& value, std::string_view key,
                                                                    std::string_view label);
[[nodiscard]] Result<std::string> canonical_json_bytes(const json::Value& value, std::string_view label);
[[nodiscard]] Result<std::string> canonical_json_sha256_hex(const json::Value& value, std::string_view label);
[[nodiscard]] CorvestaError direct_template_executor_count_error();

}  // namespace corvesta::recurrence
