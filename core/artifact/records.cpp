/*
 * Turns a payload role into its JSON text or its message name by using the enum value as a table
 * index, with an empty view for a value past the end.
 */
#include "core/artifact/records.hpp"

namespace corvesta::artifact {

namespace {
// Entries must follow the PayloadRole values. A list that is too short still compiles and leaves
// empty names at its end.
constexpr std::array<std::string_view, kPayloadRoleCount> kPayloadRoleMessageNames = {
    "ConfigurationRequested", "ConfigurationEffective",
    "CompiledModel",          "RuntimePhysics",
    "EvaluatorManifest",      "EvaluatorState",
    "ModelParameters",        "ValidationMomenta",
    "StructuralSourceProof",  "ApiSource",
    "ApiBuildFile",           "SdkMetadata",
};
}  // namespace

std::string_view payload_role_text(PayloadRole role) noexcept {
    const auto index = static_cast<std::size_t>(role);
    return index < kPayloadRoleCount ? kPayloadRoleTexts[index] : std::string_view{};
}

std::string_view payload_role_message_name(PayloadRole role) noexcept {
    const auto index = static_cast<std::size_t>(role);
    return index < kPayloadRoleCount ? kPayloadRoleMessageNames[index] : std::string_view{};
}

}  // namespace corvesta::artifact
