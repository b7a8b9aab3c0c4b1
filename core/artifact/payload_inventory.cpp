/*
 * Checks declared payloads and gathers them in a map keyed by path. build_payload_inventory
 * applies the role rules and then the path rules to each entry and stops at the first failure, so
 * a returned inventory holds only entries that passed. The two lookups rely on such a map and do
 * not repeat those checks. check_confined_relative_path stands apart: it judges a text by itself
 * and consults no inventory.
 */
#include "core/artifact/payload_inventory.hpp"

#include <set>

#include <fmt/format.h>

#include "core/artifact/artifact_rules.hpp"
#include "core/artifact/text_forms.hpp"

namespace corvesta::artifact {
namespace {

bool may_be_executable(PayloadRole role) noexcept {
    return role == PayloadRole::EvaluatorState || role == PayloadRole::ApiSource || role == PayloadRole::ApiBuildFile;
}

// Folds A to Z only, independent of the locale; other bytes, including those of non-ASCII letters,
// stay as they are.
std::string ascii_lowercase(std::string_view text) {
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

CorvestaError missing_target(const Payload& payload) {
    return CorvestaError::artifact(fmt::format("evaluator-state payload {} is missing required target metadata",
                                               text_forms::quoted(payload.path)));
}

}  // namespace

// Judges an entry by its own fields, without the file system or other entries, so
// read_payload_file can call it again on a single entry. The first broken rule decides the error.
Status check_payload_role_rules(const Payload& payload) {
    CORVESTA_TRY(check_sha256_hex(payload.sha256, fmt::format("payload {} sha256", payload.path)));
    if (payload.media_type.empty())
        return fail_artifact(fmt::format("payload {} has an empty media type", text_forms::quoted(payload.path)));
    // Without a process id, evaluator state still needs its target, and a structural source proof
    // is refused outright because its path is derived from that id.
    if (!payload.process_id) {
        if (payload.role == PayloadRole::EvaluatorState && !payload.target) return fail(missing_target(payload));
        if (payload.role == PayloadRole::StructuralSourceProof)
            return fail_artifact(fmt::format("structural-source-proof payload {} is missing required process id",
                                             text_forms::quoted(payload.path)));
    } else {
        const std::string& process_id = *payload.process_id;
        // The id is checked before it is used to build the expected path below.
        CORVESTA_TRY(check_stable_id(process_id, "payload process id"));
        if (payload.role == PayloadRole::StructuralSourceProof) {
            // For the process id "p1" the only accepted path is
            // "processes/p1/structural-source-proof.json".
            const std::string expected = fmt::format("processes/{}/structural-source-proof.json", process_id);
            if (payload.path != expected)
                return fail_artifact(fmt::format("structural-source-proof payload {} must use exact path {}",
                                                 text_forms::quoted(payload.path), text_forms::quoted(expected)));
            if (payload.media_type != "application/json")
                return fail_artifact(
                    fmt::format("structural-source-proof payload {} must use media type application/json",
                                text_forms::quoted(payload.path)));
            if (payload.target)
                return fail_artifact(fmt::format("structural-source-proof payload {} may not declare target metadata",
                                                 text_forms::quoted(payload.path)));
        }
        if (payload.role == PayloadRole::EvaluatorState && !payload.target) return fail(missing_target(payload));
    }
    // Works one way only: a role that may be executable need not be.
    if (payload.executable && !may_be_executable(payload.role))
        return fail_security(fmt::format("payload {} has role {}, which may not be executable",
                                         text_forms::quoted(payload.path), payload_role_message_name(payload.role)));
    return {};
}

Result<PayloadInventory> build_payload_inventory(std::span<const Payload> payloads) {
    auto inventory = std::make_shared<PayloadMap>();
    // Holds the folded spellings for the collision test, while the map keeps the declared ones.
    // "Data/a.bin" and "data/A.bin" would be one file on a file system that ignores case, so the
    // second is refused.
    std::set<std::string, std::less<>> folded_paths;
    for (const Payload& payload : payloads) {
        CORVESTA_TRY(check_payload_role_rules(payload));
        CORVESTA_TRY(check_artifact_relative_path(payload.path, "payload path"));
        if (payload.path == kArtifactManifestName)
            return fail_security(fmt::format("{} is reserved for the artifact manifest", kArtifactManifestName));
        if (!folded_paths.insert(ascii_lowercase(payload.path)).second)
            return fail_security(
                fmt::format("duplicate or case-colliding payload path {}", text_forms::quoted(payload.path)));
        // The key cannot be present yet, since an exact repeat folds to the same text and was
        // refused above.
        inventory->emplace(payload.path, payload);
    }
    return PayloadInventory(std::move(inventory));
}

// The pointer refers to the entry inside the map, so it is valid only as long as that map keeps
// the entry.
Result<const Payload*> find_inventory_entry(const PayloadMap& inventory, std::string_view path) {
    const auto found = inventory.find(path);
    if (found == inventory.end())
        return fail_security(fmt::format("artifact path {} is not a declared payload", text_forms::quoted(path)));
    return &found->second;
}

Status check_payload_reference(const PayloadMap& inventory, std::string_view path, PayloadRole expected_role,
                               const std::optional<std::string>& expected_process_id) {
    const auto found = inventory.find(path);
    if (found == inventory.end())
        return fail_security(
            fmt::format("referenced artifact path {} is not a declared payload", text_forms::quoted(path)));
    const Payload& entry = found->second;
    if (entry.role != expected_role)
        return fail_security(fmt::format("referenced payload {} has role {}, expected {}", text_forms::quoted(path),
                                         payload_role_message_name(entry.role),
                                         payload_role_message_name(expected_role)));
    // Process ids are compared only when both sides have one. An entry without an id is accepted
    // for any expected process, and a caller that passes none accepts every owner.
    if (expected_process_id && entry.process_id && *entry.process_id != *expected_process_id)
        return fail_artifact(fmt::format("payload {} belongs to process {}, expected {}", text_forms::quoted(path),
                                         text_forms::quoted(*entry.process_id),
                                         text_forms::quoted(*expected_process_id)));
    return {};
}

// Returns the text unchanged on success; doubled slashes and interior "." pieces are tolerated,
// not removed. So "a//b" and "a/./b" pass, while "./a", "a/../b" and "/a" are refused.
Result<std::string> check_confined_relative_path(std::string_view text) {
    const auto refuse = [&] {
        return fail_security(
            fmt::format("evaluator payload path {} is not a confined relative path", text_forms::quoted(text)));
    };
    // Backslashes are refused because only "/" is split on below, so "..\a" would otherwise count
    // as one plain name.
    if (text.empty() || text.front() == '/' || text.find('\\') != std::string_view::npos) return refuse();
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            // An interior "." is dropped by the component split; a leading one
            // (and any "..") is not a plain name.
            if (piece == ".." || (piece == "." && first)) return refuse();
            // Cleared once a piece has been accepted, so that a later "." is no longer treated as
            // a leading one.
            first = false;
        }
        start = end + 1;
    }
    return std::string(text);
}

}  // namespace corvesta::artifact
