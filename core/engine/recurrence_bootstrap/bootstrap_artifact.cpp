/*
 * Turns an artifact path into a decoded and cross-checked bootstrap image, or into none when the
 * caller should take the other road. Control runs in one line: settle the process id, read the
 * image from that process's directory, decode it, complete its payload inventory with a record of
 * the image itself, and compare the resulting identity with the id in the artifact manifest. Only
 * after that match is a manifest synthesized and the source files, targets and container checked
 * against the inventory. The order matters, because each step consumes what the one before
 * established, and the records and bytes are moved out last.
 */
#include "core/engine/recurrence_bootstrap/bootstrap_artifact.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/artifact/artifact_rules.hpp"
#include "core/artifact/bootstrap_staging.hpp"
#include "core/artifact/discovery.hpp"
#include "core/artifact/payload_container.hpp"
#include "core/artifact/payload_files.hpp"
#include "core/artifact/payload_identity.hpp"
#include "core/artifact/text_forms.hpp"
#include "core/foundations/digest.hpp"

namespace corvesta::recurrence_bootstrap {

namespace fs = std::filesystem;
using namespace artifact;

Result<std::optional<BootstrapArtifact>> open_recurrence_bootstrap_artifact(const fs::path& path,
                                                                            const std::optional<std::string>& request) {
    // Tested before the file system is touched, since the id later becomes a directory name in the
    // image's path. A malformed request gives none, not an error.
    if (request && !is_stable_id(*request)) return std::optional<BootstrapArtifact>();
    CORVESTA_TRY(reject_artifact_path_symlinks(path));
    const ArtifactLocation location = CORVESTA_TRY(locate_artifact_manifest(path));
    // The manifest path is checked as well as the caller's path, because locating the manifest may
    // yield a different path from the one given.
    CORVESTA_TRY(reject_artifact_path_symlinks(location.manifest_path));
    std::shared_ptr<const ArtifactDirectory> directory = CORVESTA_TRY(ArtifactDirectory::open(location.root));

    std::string process_id;
    if (request) {
        process_id = *request;
    } else {
        std::optional<std::string> discovered = CORVESTA_TRY(discover_recurrence_processes(*directory));
        if (!discovered) return std::optional<BootstrapArtifact>();
        process_id = std::move(*discovered);
    }
    const std::string relative = fmt::format("{}/{}/{}", kRecurrenceProcessRoot, process_id, kBootstrapFileName);
    const fs::path bootstrap_path = location.root / relative;
    std::optional<std::vector<std::uint8_t>> image =
        CORVESTA_TRY(check_recurrence_bootstrap_file(*directory, bootstrap_path));
    if (!image) {
        // A requested process may simply have no image, so absence is an ordinary answer there.
        // Discovery has just reported the other kind of id, so a missing file means the directory
        // changed in between.
        if (request) return std::optional<BootstrapArtifact>();
        return fail_integrity(fmt::format("discovered default recurrence bootstrap {} disappeared before opening",
                                          text_forms::display_path(bootstrap_path)));
    }

    RecurrenceBootstrapArtifactRecords records = CORVESTA_TRY(decode_recurrence_bootstrap_artifact_records(*image));
    // Ties the image to the directory it was found in: an image of another process placed here
    // decodes well but stops at this comparison.
    if (records.process.id != process_id)
        return fail_integrity(
            fmt::format("recurrence bootstrap at {} belongs to process {}", relative, records.process.id));
    CORVESTA_TRY(check_bootstrap_manifest(records.producer, records.runtime));

    // The image's inventory, strictly sorted, plus the image's own record at
    // its sorted place.
    std::vector<Payload> payloads = records.payloads;
    // Strict order also rules out duplicates: paths a, a fail because a is not less than a.
    // Inventories of zero or one record pass without a comparison. The binary search below depends
    // on this order.
    for (std::size_t i = 1; i < payloads.size(); ++i)
        if (!(payloads[i - 1].path < payloads[i].path))
            return fail_integrity("recurrence bootstrap payload inventory must be strictly path-sorted");
    for (const Payload& p : payloads)
        if (p.path == relative)
            return fail_integrity(
                fmt::format("recurrence bootstrap inventory illegally contains its own record {}", relative));
    // Size and digest are computed from the bytes just read; an image could not contain a digest
    // of its own finished bytes.
    Payload own;
    own.path = relative;
    own.role = PayloadRole::EvaluatorState;
    own.media_type = "application/octet-stream";
    own.size_bytes = image->size();
    own.sha256 = sha256_hex(*image);
    own.executable = false;
    own.target = records.producer.target;
    own.process_id = process_id;
    // Finds the first path not less than the image's own, so with a and c listed, b goes in at
    // index 1. As an equal path was refused above, the inventory stays strictly sorted.
    const auto at = std::lower_bound(payloads.begin(), payloads.end(), own.path,
                                     [](const Payload& p, const std::string& key) { return p.path < key; });
    payloads.insert(at, std::move(own));

    const std::string artifact_id = CORVESTA_TRY(read_artifact_id_prefix(location.manifest_path));
    const std::string identity = CORVESTA_TRY(write_runtime_payload_identity_json(payloads));
    if (identity != artifact_id)
        return fail_integrity(
            fmt::format("recurrence bootstrap payload identity {} disagrees with artifact manifest identity {}",
                        identity, artifact_id));
    // Only the success of this call matters here; its value is dropped.
    CORVESTA_TRY(bootstrap_process_metadata(records.process));

    ArtifactManifest manifest = bootstrap_artifact_defaults(artifact_id, records.producer, records.runtime,
                                                            records.process, std::move(payloads));
    PayloadInventory inventory = CORVESTA_TRY(build_payload_inventory(manifest.payloads));
    CORVESTA_TRY(check_bootstrap_inventory_targets(manifest.producer, *inventory));
    CORVESTA_TRY(check_bootstrap_source_payload(*inventory, records.execution_source_path,
                                                records.execution_source_sha256, PayloadRole::EvaluatorManifest,
                                                process_id));
    CORVESTA_TRY(check_bootstrap_source_payload(*inventory, records.physics_source_path, records.physics_source_sha256,
                                                PayloadRole::RuntimePhysics, process_id));
    // The digest check above proves the named physics file is in the inventory; this one proves it
    // is also the file the process record points to.
    if (records.physics_source_path != records.process.physics_path)
        return fail_integrity("recurrence bootstrap physics path disagrees with the selected process");
    CORVESTA_TRY(check_payload_container_extension(records.evaluator_payload_container, *inventory));

    // The null member is the payload container, which is not opened here.
    LoadedArtifact artifact{location.root,
                            location.manifest_path,
                            std::move(manifest),
                            std::move(inventory),
                            std::make_shared<NativeLibraryCache>(),
                            nullptr,
                            std::move(directory)};
    // The records and the image are moved only now because the checks above still read them.
    return std::optional<BootstrapArtifact>(
        BootstrapArtifact{std::move(artifact), std::move(records), std::move(*image)});
}

}  // namespace corvesta::recurrence_bootstrap
