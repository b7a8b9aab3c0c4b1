// The payload inventory: every declared payload of an artifact, checked and
// keyed by its relative path.
//
// The inventory is built once per opened artifact and never changed; every
// later read of a payload goes through it (payload_files.hpp for the opening
// checks, loaded_artifact.hpp for the lookups by path).  Keys are normalized
// confined relative paths, "artifact.json" is reserved, and no two keys are
// equal after ASCII lower-casing, so an artifact means the same thing on a
// case-insensitive file system.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/artifact/records.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::artifact {

using PayloadInventory = std::shared_ptr<const PayloadMap>;

// The per-payload rules (digest form, media type, target and process
// metadata per role, which roles may be executable); run when the inventory
// is built and again before every read.
[[nodiscard]] Status check_payload_role_rules(const Payload& payload);

// Builds the inventory from the payload list in list order.
[[nodiscard]] Result<PayloadInventory> build_payload_inventory(std::span<const Payload> payloads);

// One manifest reference: the path is declared, with this role and (when
// given) the expected owning process or none.
[[nodiscard]] Status check_payload_reference(const PayloadMap& inventory, std::string_view path,
                                             PayloadRole expected_role,
                                             const std::optional<std::string>& expected_process_id);

// Security "artifact path {} is not a declared payload" unless the inventory
// holds exactly this key.
[[nodiscard]] Result<const Payload*> find_inventory_entry(const PayloadMap& inventory, std::string_view path);

// The rule for paths that evaluator manifests name relative to a payload
// root: no backslash, no leading '/', components that are plain names
// (repeated '/', a trailing '/' and interior "." are allowed).
// Security "evaluator payload path {} is not a confined relative path".
[[nodiscard]] Result<std::string> check_confined_relative_path(std::string_view text);

}  // namespace corvesta::artifact
