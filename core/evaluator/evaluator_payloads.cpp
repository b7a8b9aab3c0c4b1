/*
 * Finds and reads evaluator payloads, whether they are stored in a container, declared in an
 * artifact's inventory or lie as plain files in a directory. A payload path is first made relative
 * to the artifact root, and that relative path then serves as container member name, inventory key
 * and library cache key. Resolving yields a location variant, which the describing and reading
 * functions take apart again. Native libraries follow the same path but are kept in a cache shared
 * through the context and guarded by its mutex.
 */
#include "core/evaluator/evaluator_payloads.hpp"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/artifact/payload_files.hpp"
#include "core/artifact/payload_inventory.hpp"
#include "core/foundations/whole_file.hpp"
#include "core/qelbin/qelbin_reader.hpp"

namespace corvesta::evaluator {

namespace fs = std::filesystem;

namespace {

CorvestaError not_declared(std::string_view path) {
    return CorvestaError::security(fmt::format("evaluator payload {} is not declared by the verified artifact", path));
}

}  // namespace

// Both roots are the same directory, and no container or inventory is set here. The cache must be
// created even so, because `load_native_evaluator_library` dereferences it without a null test.
EvaluatorPayloadContext evaluator_payload_context_for_directory(const fs::path& directory) {
    EvaluatorPayloadContext context;
    context.artifact_root = directory;
    context.payload_root = directory;
    context.native_library_cache = std::make_shared<artifact::NativeLibraryCache>();
    return context;
}

Result<std::string> evaluator_payload_artifact_path(const EvaluatorPayloadContext& context,
                                                    std::string_view payload_path) {
    // The caller's path is checked before it is joined, while it can still be judged apart from
    // the payload root.
    CORVESTA_TRY(artifact::check_confined_relative_path(payload_path));
    std::string joined = context.payload_root.string();
    // A slash is added only when missing: "/a/evals" and "/a/evals/" both join with "x.bin" to
    // "/a/evals/x.bin".
    if (!joined.ends_with('/')) joined += '/';
    joined += payload_path;
    return artifact::resolve_evaluator_payload_path(context.artifact_root, fs::path(joined));
}

// The order of the lookups is the precedence: the container first, then the inventory, then a
// plain file. The plain file is reached only when the context has no inventory, so an undeclared
// path is an error and does not fall back to the disk.
Result<EvaluatorPayloadLocation> resolve_evaluator_payload_location(const EvaluatorPayloadContext& context,
                                                                    std::string_view payload_path) {
    std::string relative = CORVESTA_TRY(evaluator_payload_artifact_path(context, payload_path));
    if (context.evaluator_payload_container) {
        // A failed lookup and a null entry both count as absent here, and the search goes on to
        // the inventory.
        const auto member = context.evaluator_payload_container->find_member(relative);
        if (member && *member != nullptr)
            return EvaluatorPayloadLocation{
                // The location carries the container along, so a later read takes it from the
                // location and not from the context. Moving `relative` is fine because this branch
                // returns at once.
                ContainerMemberLocation{std::move(relative), context.evaluator_payload_container}};
    }
    if (context.payloads) {
        const auto found = context.payloads->find(relative);
        if (found == context.payloads->end()) return fail(not_declared(relative));
        // Being declared is not enough: an entry with another role is refused, so a payload path
        // cannot pull in some other kind of artifact file.
        if (found->second.role != artifact::PayloadRole::EvaluatorState)
            return fail_security(fmt::format("evaluator payload {} has role {}, expected evaluator-state", relative,
                                             artifact::payload_role_message_name(found->second.role)));
        return EvaluatorPayloadLocation{DeclaredPayloadLocation{context.artifact_root, found->second}};
    }
    return EvaluatorPayloadLocation{PayloadFileLocation{context.artifact_root / relative}};
}

// Gives readable text for messages, not a path to open: a container member appears as
// "evaluators.qelbin:" followed by its member path. The final `std::get` relies on the variant
// having no further alternative, so a new location kind needs its own branch here.
std::string describe_evaluator_payload_location(const EvaluatorPayloadLocation& location) {
    if (const auto* file = std::get_if<PayloadFileLocation>(&location)) return file->path.string();
    if (const auto* declared = std::get_if<DeclaredPayloadLocation>(&location))
        return (declared->artifact_root / declared->entry.path).string();
    return "evaluators.qelbin:" + std::get<ContainerMemberLocation>(location).member_path;
}

// Returns owned bytes for each kind of location. The context should be the one that resolved the
// location, since declared payloads are read through its `directory`.
Result<std::vector<std::uint8_t>> read_evaluator_payload_bytes(const EvaluatorPayloadContext& context,
                                                               const EvaluatorPayloadLocation& location) {
    if (const auto* declared = std::get_if<DeclaredPayloadLocation>(&location)) {
        // With no directory to read through, the payload is reported as undeclared rather than
        // opened by its path.
        if (!context.directory) return fail(not_declared(declared->entry.path));
        return artifact::read_payload_file(*context.directory, declared->entry);
    }
    if (const auto* member = std::get_if<ContainerMemberLocation>(&location)) {
        const auto bytes = CORVESTA_TRY(member->container->member_payload(member->member_path));
        // Copied so that the caller's bytes do not depend on the container's lifetime.
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    const fs::path& path = std::get<PayloadFileLocation>(location).path;
    auto bytes = read_whole_file(path);
    if (!bytes)
        return fail_artifact(
            fmt::format("could not read evaluator payload {}: {}", path.string(), bytes.error().message));
    return std::move(*bytes);
}

// Reads from the container only, with no fallback to the inventory or to plain files, because the
// member kind checked below is recorded in the container's entry.
Result<std::vector<std::uint8_t>> read_typed_evaluator_payload(const EvaluatorPayloadContext& context,
                                                               std::string_view payload_path) {
    const std::string relative = CORVESTA_TRY(evaluator_payload_artifact_path(context, payload_path));
    if (!context.evaluator_payload_container)
        return fail_compatibility(
            fmt::format("typed evaluator payload {} requires evaluators.qelbin storage", relative));
    const QelbinContainer& container = *context.evaluator_payload_container;
    const QelbinMemberEntry* member = CORVESTA_TRY(container.find_member(relative));
    constexpr QelbinMemberKind expected = QelbinMemberKind::ColorContraction;
    // The kind is compared before the payload is fetched, so bytes of another kind are never
    // returned.
    if (member->member_kind != expected)
        return fail_integrity(fmt::format("evaluator payload {} has qelbin member kind {}, expected {}", relative,
                                          member->member_kind.name(), expected.name()));
    const auto bytes = CORVESTA_TRY(container.member_payload(relative));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Result<std::shared_ptr<NativeEvaluatorLibrary>> load_native_evaluator_library(const EvaluatorPayloadContext& context,
                                                                              std::string_view payload_path) {
    // The key is the resolved path and not the caller's spelling, so contexts that share a cache
    // and reach the same artifact path share one entry.
    const std::string key = CORVESTA_TRY(evaluator_payload_artifact_path(context, payload_path));
    artifact::NativeLibraryCache& cache = *context.native_library_cache;
    {
        // The lock covers only the lookup and is released before the file is read and loaded, so a
        // slow load does not hold up other callers. Two threads may therefore both load the same
        // library.
        std::lock_guard lock(cache.mutex);
        if (const auto found = cache.libraries.find(key); found != cache.libraries.end())
            return std::static_pointer_cast<NativeEvaluatorLibrary>(found->second);
    }
    const EvaluatorPayloadLocation location = CORVESTA_TRY(resolve_evaluator_payload_location(context, payload_path));
    if (const auto* member = std::get_if<ContainerMemberLocation>(&location))
        return fail_compatibility(
            fmt::format("native evaluator library {} cannot be loaded from qelbin storage", member->member_path));
    // Only bytes authenticated by the verified artifact are ever loaded: a
    // plain file of a bare directory has no declared digest to check.
    if (std::holds_alternative<PayloadFileLocation>(location)) return fail(not_declared(key));
    const std::string description = describe_evaluator_payload_location(location);
    const std::vector<std::uint8_t> bytes = CORVESTA_TRY(read_evaluator_payload_bytes(context, location));
    // The library is loaded from the bytes just read, with the description passed along as its
    // name. A failure returns before the cache is touched, so a later call tries again.
    std::shared_ptr<NativeEvaluatorLibrary> loaded = CORVESTA_TRY(load_native_library_snapshot(bytes, description));
    std::lock_guard lock(cache.mutex);
    // `emplace` does not replace an existing entry. If another thread stored the library first,
    // its instance is returned, and callers with the same key end up sharing one. The cast back
    // requires that nothing but a `NativeEvaluatorLibrary` is stored under these keys.
    const auto [entry, inserted] = cache.libraries.emplace(key, loaded);
    (void)inserted;  // a library that lost the race is released with `loaded`
    return std::static_pointer_cast<NativeEvaluatorLibrary>(entry->second);
}

}  // namespace corvesta::evaluator
