/*
 * Builds the JSON text that identifies a set of payloads and hashes it.
 * runtime_payload_identity_document filters the entries by role, checks their order and appends
 * one object for each; write_runtime_payload_identity_json returns the digest of that text, not
 * the text itself. Every byte counts, so a change in key order, spacing or the final newline
 * changes every identity.
 */
#include "core/artifact/payload_identity.hpp"

#include <new>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/foundations/digest.hpp"

namespace corvesta::artifact {
namespace {

// An estimate for the reservation, not a limit: three payloads reserve 768 bytes, and longer text
// still grows the string.
constexpr std::size_t kIdentityBytesPerPayload = 256;

// Keys are written in ascending order without spaces. An absent process id or target leaves its
// key out altogether instead of writing null.
void append_payload_object(const Payload& payload, std::string& out) {
    out += "{\"executable\":";
    out += payload.executable ? "true" : "false";
    out += ",\"media_type\":";
    write_ascii_json_string(payload.media_type, out);
    out += ",\"path\":";
    write_ascii_json_string(payload.path, out);
    if (payload.process_id) {
        out += ",\"process_id\":";
        write_ascii_json_string(*payload.process_id, out);
    }
    out += ",\"role\":";
    write_ascii_json_string(payload_role_text(payload.role), out);
    out += ",\"sha256\":";
    write_ascii_json_string(payload.sha256, out);
    out += ",\"size_bytes\":";
    out += std::to_string(payload.size_bytes);
    if (payload.target) {
        out += ",\"target\":{\"cpu_features\":[";
        // Features keep their stored order, so the same set listed differently gives another
        // identity.
        for (std::size_t i = 0; i < payload.target->cpu_features.size(); ++i) {
            if (i > 0) out += ',';
            write_ascii_json_string(payload.target->cpu_features[i], out);
        }
        out += "],\"triple\":";
        write_ascii_json_string(payload.target->triple, out);
        out += '}';
    }
    out += '}';
}

}  // namespace

bool is_runtime_payload_role(PayloadRole role) noexcept {
    switch (role) {
        case PayloadRole::CompiledModel:
        case PayloadRole::RuntimePhysics:
        case PayloadRole::EvaluatorManifest:
        case PayloadRole::EvaluatorState:
        case PayloadRole::ModelParameters: return true;
        // A role not listed above stays out of the identity.
        default: return false;
    }
}

void write_ascii_json_string(std::string_view text, std::string& out) { json::write_ascii_json_string(text, out); }

Result<std::string> runtime_payload_identity_document(std::span<const Payload> payloads) {
    std::string text;
    try {
        if (!payloads.empty()) text.reserve(payloads.size() * kIdentityBytesPerPayload);
    } catch (const std::exception& e) {
        return fail_artifact(fmt::format("could not allocate recurrence artifact identity buffer: {}", e.what()));
    }
    text += "{\"kind\":";
    write_ascii_json_string(kRuntimePayloadIdentityKind, text);
    text += ",\"payloads\":[";
    const Payload* previous = nullptr;
    for (const Payload& payload : payloads) {
        // Skipped entries do not become previous, so the order check compares only neighbours that
        // are written.
        if (!is_runtime_payload_role(payload.role)) continue;
        if (previous != nullptr) {
            // Strictly ascending by bytes: a repeated path fails, and "B.json" must come before
            // "a.json".
            if (!(previous->path < payload.path))
                return fail_integrity("recurrence bootstrap payload inventory must be strictly path-sorted");
            text += ',';
        }
        append_payload_object(payload, text);
        previous = &payload;
    }
    text += "],\"schema_version\":1}\n";
    return text;
}

Result<std::string> write_runtime_payload_identity_json(std::span<const Payload> payloads) {
    const std::string text = CORVESTA_TRY(runtime_payload_identity_document(payloads));
    return sha256_hex(text);
}

}  // namespace corvesta::artifact
