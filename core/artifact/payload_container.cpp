/*
 * Checks the optional manifest extension that describes a packed container of evaluator payloads,
 * and opens that container. The stored record is first compared with the supported constants and
 * the payload inventory, without touching the disk. Only then is the file opened with its declared
 * digest, and the index found inside is held against the record's counts, sizes and paths. The
 * result is a shared, read-only container, or a null pointer when the manifest has no such
 * extension.
 */
#include "core/artifact/payload_container.hpp"

#include <fmt/format.h>

#include "core/artifact/artifact_rules.hpp"
#include "core/artifact/payload_files.hpp"
#include "core/artifact/text_forms.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/digest.hpp"

namespace corvesta::artifact {
namespace {

// Whether a container of evaluator payloads may pack a member of this kind:
// evaluator state (applications, exact states, colour payloads) only. A
// native library, eager runtime records or a recurrence plan, certificate or
// seed is never one of its members.
bool packs_evaluator_member(QelbinMemberKind kind) {
    switch (kind.value()) {
        case QelbinMemberKind::TarnexApplication:
        case QelbinMemberKind::SymbolicaExactState:
        case QelbinMemberKind::ColorContraction: return true;
        case QelbinMemberKind::NativeLibrary:
        case QelbinMemberKind::EagerRuntimeMetadata:
        case QelbinMemberKind::EagerRuntimeTable:
        case QelbinMemberKind::RecurrenceDirectPlan:
        case QelbinMemberKind::RecurrenceColorProjectionCertificate:
        case QelbinMemberKind::OnTheFlyProcessSeed: return false;
    }
    // Reached by a value that matches no case above, so an unlisted kind is refused rather than
    // packed.
    return false;
}

}  // namespace

// The returned pointer refers to the entry inside `inventory`, so it must not outlive that map or
// the entry's removal from it.
Result<const Payload*> check_payload_container_extension(const EvaluatorPayloadContainerExtension& record,
                                                         const PayloadMap& inventory) {
    if (record.kind != kEvaluatorPayloadContainerKind ||
        record.schema_version != kEvaluatorPayloadContainerSchemaVersion ||
        record.storage_abi != kEvaluatorPayloadContainerStorageAbi)
        return fail_compatibility(fmt::format("unsupported evaluator payload container kind/version/ABI: {}/{}/{}",
                                              record.kind, record.schema_version, record.storage_abi));
    CORVESTA_TRY(check_artifact_relative_path(record.path, "evaluator payload container path"));
    CORVESTA_TRY(check_sha256_hex(record.index_sha256, "evaluator payload container index_sha256"));
    const auto found = inventory.find(record.path);
    if (found == inventory.end())
        return fail_security(
            fmt::format("evaluator payload container {} is not a declared payload", text_forms::quoted(record.path)));
    const Payload& entry = found->second;
    // A container that names a process is refused: it must belong to the artifact as a whole.
    if (entry.role != PayloadRole::EvaluatorState || entry.media_type != "application/octet-stream" || entry.process_id)
        return fail_artifact("evaluator payload container must be a root evaluator-state octet-stream payload");
    CORVESTA_TRY(check_sha256_hex(entry.sha256, "evaluator payload container payload SHA-256"));
    return &entry;
}

// The record checks come first because they yield the inventory entry that supplies both the file
// to open and the digest to expect.
Result<std::shared_ptr<const QelbinContainer>> EvaluatorPayloadContainerExtension::check_index(
    const ArtifactDirectory& root, const PayloadMap& inventory) const {
    const Payload* entry = CORVESTA_TRY(check_payload_container_extension(*this, inventory));
    const std::optional<Sha256Digest> expected = parse_lower_hex_sha256(entry->sha256);
    if (!expected)  // refused by the static checks already
        return fail_artifact("evaluator payload container payload SHA-256 must be 64 lowercase hexadecimal characters");

    OpenPayloadFile file = CORVESTA_TRY(open_payload_file(root, *entry));
    const std::string display = text_forms::display_path(root.path() / entry->path);
    // The open file is moved into the container, so `file` must not be used after this line.
    QelbinContainer container = CORVESTA_TRY(QelbinContainer::open_verified(std::move(file.file), display, *expected));

    if (container.format_version() != 1 || container.member_count() != member_count ||
        to_hex(container.index_sha256()) != index_sha256)
        return fail_integrity("evaluator payload container metadata disagrees with its authenticated index");

    std::uint64_t unpacked = 0;
    for (const QelbinMemberEntry& member : container.entries()) {
        // The sum is checked because wrapping could make a false total agree: the largest u64 plus
        // 2 would come out as 1 and match a declared size of 1.
        const auto next = checked_add<std::uint64_t>(unpacked, member.payload_length);
        if (!next) return fail_integrity("packed evaluator size exceeds u64");
        unpacked = *next;
    }
    if (unpacked != unpacked_size_bytes)
        return fail_integrity("evaluator payload container unpacked size disagrees with its index");

    for (const QelbinMemberEntry& member : container.entries()) {
        CORVESTA_TRY(check_artifact_relative_path(member.logical_path, "packed evaluator logical path"));
        // A member may not share its logical path with a declared payload or with the container,
        // so one path never stands for two different contents.
        if (inventory.contains(member.logical_path) || member.logical_path == path ||
            !packs_evaluator_member(member.member_kind))
            return fail_integrity(
                fmt::format("invalid packed evaluator member {}", text_forms::quoted(member.logical_path)));
    }
    // The move empties the local container, so it has to follow the last loop over its entries.
    return std::make_shared<const QelbinContainer>(std::move(container));
}

Result<std::shared_ptr<const QelbinContainer>> read_evaluator_payload_container_extension(
    const ArtifactDirectory& root, const ArtifactManifest& manifest, const PayloadMap& inventory) {
    const std::optional<EvaluatorPayloadContainerExtension> record =
        CORVESTA_TRY(read_evaluator_payload_container_record(manifest.extensions));
    // Absence is a success holding a null pointer, so callers must test the pointer as well as the
    // result; a malformed record has already failed above.
    if (!record) return std::shared_ptr<const QelbinContainer>();
    return record->check_index(root, inventory);
}

}  // namespace corvesta::artifact
