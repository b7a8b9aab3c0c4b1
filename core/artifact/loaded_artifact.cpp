/*
 * Opens an artifact in one fixed sequence and then serves payload lookups from the result. Control
 * goes from the given path to the manifest text, then to a raw JSON value for early checks, then
 * to the typed manifest, and last to the inventory and optional container built from it; the first
 * failure ends the run. Reading, opening and resolving a payload afterwards all start from the
 * inventory in LoadedArtifact and reach the file through the directory object stored beside it.
 * The last function works on path text alone and turns a path below the root into the relative
 * form.
 */
#include "core/artifact/loaded_artifact.hpp"

#include <fmt/format.h>

#include "core/artifact/discovery.hpp"
#include "core/artifact/payload_container.hpp"
#include "core/artifact/payload_files.hpp"
#include "core/artifact/text_forms.hpp"
#include "core/foundations/utf8.hpp"

namespace corvesta::artifact {

namespace fs = std::filesystem;

// The configuration files and the evaluator manifest belong to the whole artifact, so they are
// checked with no process; each physics file is checked with the id of the process that names it.
Status validate_payload_references(const ArtifactManifest& manifest, const PayloadMap& inventory) {
    CORVESTA_TRY(check_payload_reference(inventory, manifest.configuration.requested_path,
                                         PayloadRole::ConfigurationRequested, std::nullopt));
    CORVESTA_TRY(check_payload_reference(inventory, manifest.configuration.effective_path,
                                         PayloadRole::ConfigurationEffective, std::nullopt));
    CORVESTA_TRY(check_payload_reference(inventory, manifest.runtime.evaluator_manifest_path,
                                         PayloadRole::EvaluatorManifest, std::nullopt));
    for (const ArtifactProcess& process : manifest.processes)
        CORVESTA_TRY(check_payload_reference(inventory, process.physics_path, PayloadRole::RuntimePhysics, process.id));
    // Here the check runs the other way, from inventory to manifest: a source proof is not named
    // by a manifest path, so its process id is the link to test. A proof without a process id is
    // passed over.
    for (const auto& [path, entry] : inventory) {
        if (entry.role != PayloadRole::StructuralSourceProof || !entry.process_id) continue;
        bool known = false;
        for (const ArtifactProcess& process : manifest.processes) known = known || process.id == *entry.process_id;
        if (!known)
            return fail_artifact(fmt::format("structural-source-proof payload {} belongs to unknown process {}",
                                             text_forms::quoted(path), text_forms::quoted(*entry.process_id)));
    }
    // The bundle path is a directory while the inventory lists files, so the test is that at least
    // one payload lies below it.
    if (manifest.runtime.api_bundle_path) {
        // Ending the prefix in exactly one slash makes "api" and "api//" both become "api/", and
        // keeps a sibling such as "api2/x" from counting as a member.
        std::string prefix = *manifest.runtime.api_bundle_path;
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        prefix += '/';
        // Keys are ordered, so the first key not below the prefix decides.
        const auto candidate = inventory.lower_bound(prefix);
        // With prefix "api/" and keys "a.json", "api/c.h" and "lib/x", the search lands on
        // "api/c.h" and passes; without that key it lands on "lib/x" and fails.
        if (candidate == inventory.end() || !candidate->first.starts_with(prefix))
            return fail_artifact(fmt::format("API bundle path {} contains no declared payload",
                                             text_forms::quoted(*manifest.runtime.api_bundle_path)));
    }
    return {};
}

namespace {

// The opening sequence up to the loaded artifact; `before_inventory` runs on
// the validated manifest before any payload is looked at.
Result<LoadedArtifact> open_artifact(const fs::path& path,
                                     const std::function<Status(const ArtifactManifest&)>& before_inventory) {
    // The path is walked as the user wrote it, before discovery makes it canonical, because a link
    // would no longer show in the canonical form. The manifest path that discovery yields gets its
    // own walk.
    CORVESTA_TRY(reject_artifact_path_symlinks(path));
    const ArtifactLocation location = CORVESTA_TRY(locate_artifact_manifest(path));
    CORVESTA_TRY(reject_artifact_path_symlinks(location.manifest_path));
    std::shared_ptr<const ArtifactDirectory> directory = CORVESTA_TRY(ArtifactDirectory::open(location.root));

    const std::string text = CORVESTA_TRY(read_artifact_manifest_file(*directory, location.manifest_path));
    json::ReadResult<json::Value> parsed = json::parse_value_detailed(text);
    if (!parsed)
        return fail_serialization(fmt::format("could not parse artifact manifest {} as JSON: {}",
                                              text_forms::display_path(location.manifest_path),
                                              parsed.error().to_string()));
    const json::Value raw = std::move(*parsed);
    // These checks need the raw document and come before the typed read, so that an old schema is
    // reported as a compatibility error and not as a list of members that do not fit.
    CORVESTA_TRY(check_manifest_schema_version(raw));
    CORVESTA_TRY(check_runtime_payload_identity(raw));
    CORVESTA_TRY(check_manifest_nullable_keys(raw));
    ArtifactManifest manifest = CORVESTA_TRY(read_artifact_manifest(text, location.manifest_path));
    CORVESTA_TRY(manifest.validate());
    // An empty function means no extra check; calling it without this test would throw
    // std::bad_function_call.
    if (before_inventory) CORVESTA_TRY(before_inventory(manifest));

    PayloadInventory inventory = CORVESTA_TRY(build_payload_inventory(manifest.payloads));
    CORVESTA_TRY(validate_payload_references(manifest, *inventory));
    std::shared_ptr<const QelbinContainer> container =
        CORVESTA_TRY(read_evaluator_payload_container_extension(*directory, manifest, *inventory));

    // The moves wait until here because the inventory, reference and container steps above still
    // read these locals.
    return LoadedArtifact{location.root,
                          location.manifest_path,
                          std::move(manifest),
                          std::move(inventory),
                          std::make_shared<NativeLibraryCache>(),
                          std::move(container),
                          std::move(directory)};
}

}  // namespace

Result<OpenedProcessArtifact> open_process_artifact(const fs::path& path, const std::optional<std::string>& request,
                                                    const ProcessCapabilityCheck& check_capabilities) {
    // The requested process must exist, and the runtime must offer what it
    // requires, before any payload is looked at.
    LoadedArtifact artifact = CORVESTA_TRY(open_artifact(path, [&](const ArtifactManifest& manifest) -> Status {
        // This selection lives only inside the callback; its use is to fail early on an unknown
        // process or a missing capability. The selection handed to the caller is made after
        // opening, from the manifest now held in the artifact.
        const ProcessSelection early = CORVESTA_TRY(manifest.select_process(request));
        if (check_capabilities) CORVESTA_TRY(check_capabilities(early.process));
        return {};
    }));
    ProcessSelection selection = CORVESTA_TRY(artifact.manifest.select_process(request));
    return OpenedProcessArtifact{std::move(artifact), std::move(selection)};
}

Result<LoadedArtifact> open_verified_artifact(const fs::path& path) { return open_artifact(path, {}); }

Result<const Payload*> find_declared_payload(const LoadedArtifact& artifact, std::string_view path) {
    return find_inventory_entry(*artifact.payloads, path);
}

Result<std::vector<std::uint8_t>> read_declared_payload(const LoadedArtifact& artifact, std::string_view path) {
    const Payload* entry = CORVESTA_TRY(find_declared_payload(artifact, path));
    return read_payload_file(*artifact.directory, *entry);
}

Result<OpenPayloadFile> open_declared_payload(const LoadedArtifact& artifact, std::string_view path) {
    const Payload* entry = CORVESTA_TRY(find_declared_payload(artifact, path));
    // The role rules need only the declared entry, so they run before the file is opened; the
    // digest is then taken from the opened file itself, so the file returned is the one that was
    // verified.
    CORVESTA_TRY(check_payload_role_rules(*entry));
    OpenPayloadFile file = CORVESTA_TRY(open_payload_file(*artifact.directory, *entry));
    CORVESTA_TRY(verify_payload_file_digest(file, *entry));
    return file;
}

Result<fs::path> resolve_declared_payload_path(const LoadedArtifact& artifact, std::string_view path) {
    OpenPayloadFile file = CORVESTA_TRY(open_declared_payload(artifact, path));
    // Only the path is returned, so the open file is given up here.
    file.file.reset();
    return artifact.root / path;
}

Result<EvaluatorPayloadRoot> resolve_evaluator_payload_root(const LoadedArtifact& artifact, const fs::path& directory) {
    if (!is_within_by_components(directory, artifact.root))
        return fail_security("evaluator payload root escapes the artifact root");
    // The shared members are handed on as pointers, so each root made from one artifact uses the
    // same library cache, and they stay alive even if the LoadedArtifact goes first.
    return EvaluatorPayloadRoot{
        artifact.root,     directory,         artifact.native_library_cache, artifact.evaluator_payload_container,
        artifact.payloads, artifact.directory};
}

namespace {

// The '/'-separated pieces of a path text as offsets, runs of separators
// counting as one.
struct Piece {
    // Half-open range: end is one past the last character of the piece.
    std::size_t start;
    std::size_t end;
};
// For "a//b/" this gives {0,1} and {3,4}. Offsets are kept, not copies, so that the caller can cut
// a span of several pieces out of the original text.
std::vector<Piece> path_pieces(std::string_view text) {
    std::vector<Piece> pieces;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == '/') ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != '/') ++i;
        // After a trailing separator start equals the text size, and without this test an empty
        // piece would be added.
        if (i > start) pieces.push_back({start, i});
    }
    return pieces;
}

}  // namespace

// Root "/data/art" and path "/data/./art//x/y/" give "x/y". A path equal to the root gives an
// empty string, which is a success and not an error.
Result<std::string> resolve_evaluator_payload_path(const fs::path& artifact_root, const fs::path& path) {
    const std::string_view root_text = artifact_root.native();
    const std::string_view text = path.native();
    const auto escapes = [] { return fail_security("evaluator payload path escapes the artifact root"); };
    // Splitting drops the leading slash, so "/a" and "a" would look alike below; the difference
    // has to be settled first.
    if (root_text.starts_with('/') != text.starts_with('/')) return escapes();
    const auto is_dot = [](std::string_view t, const Piece& p) { return t.substr(p.start, p.end - p.start) == "."; };

    // Strip the root by whole components ("." pieces carry no name).
    const std::vector<Piece> root_pieces = path_pieces(root_text);
    const std::vector<Piece> pieces = path_pieces(text);
    std::size_t next = 0;
    for (const Piece& r : root_pieces) {
        if (is_dot(root_text, r)) continue;
        while (next < pieces.size() && is_dot(text, pieces[next])) ++next;
        // Whole pieces are compared, so root "/data/art" does not match "/data/artifact/x". A path
        // that runs out of pieces before the root does is refused too.
        if (next == pieces.size() || text.substr(pieces[next].start, pieces[next].end - pieces[next].start) !=
                                         root_text.substr(r.start, r.end - r.start))
            return escapes();
        ++next;
    }
    // The rest as written, without separators and "." pieces at its ends.
    std::size_t first = next, last = pieces.size();
    while (first < last && is_dot(text, pieces[first])) ++first;
    while (last > first && is_dot(text, pieces[last - 1])) --last;
    // The span is cut from the original text, so separators between the first and last kept pieces
    // stay as written: "x//y" remains "x//y".
    const std::string_view rest = first < last
                                      ? text.substr(pieces[first].start, pieces[last - 1].end - pieces[first].start)
                                      : std::string_view{};
    if (!is_valid_utf8(rest)) return fail_security("evaluator payload path is not valid UTF-8");
    return std::string(rest);
}

}  // namespace corvesta::artifact
