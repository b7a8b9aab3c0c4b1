// The runtime-payload identity of an artifact.
//
// Under the one identity contract this runtime supports, an artifact's
// `artifact_id` is the SHA-256 of a canonical ASCII JSON document listing the
// payloads an evaluation depends on (roles compiled-model, runtime-physics,
// evaluator-manifest, evaluator-state and model-parameters), so the id
// changes whenever one of them does.  The contract marker is the extension
// "artifact_identity"; the checks of the marker are in manifest.hpp, where
// the generic JSON value lives.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/artifact/records.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::artifact {

inline constexpr std::string_view kRuntimePayloadIdentityKind = "pyvorantel-runtime-payload-identity";
inline constexpr std::string_view kArtifactIdentityExtension = "artifact_identity";

inline constexpr std::string_view kIdentityPredatesContractMessage =
    "artifact predates the required runtime-payload identity contract; regenerate it with the current pyVoranTel";
inline constexpr std::string_view kIdentityUnsupportedContractMessage =
    "artifact uses an unsupported artifact identity contract; regenerate it with the current pyVoranTel";

// Whether a payload of this role is part of the identity.
[[nodiscard]] bool is_runtime_payload_role(PayloadRole role) noexcept;

// Appends the text as a JSON string of printable ASCII bytes only; the one
// writer of the JSON engine (json::write_ascii_json_string).
void write_ascii_json_string(std::string_view text, std::string& out);

// The identity document of the runtime payloads among `payloads` (given in
// ascending path order), and its SHA-256 in lowercase hexadecimal.
[[nodiscard]] Result<std::string> runtime_payload_identity_document(std::span<const Payload> payloads);
[[nodiscard]] Result<std::string> write_runtime_payload_identity_json(std::span<const Payload> payloads);

}  // namespace corvesta::artifact
