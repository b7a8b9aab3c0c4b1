/*
 * Reads an artifact's runtime evaluator manifest, picks the lane from its kind string and returns
 * the parsed record with the directory that holds it. load_runtime_evaluator_manifest checks the
 * small header first, then either parses a direct manifest for the one outer process or passes the
 * same bytes to resolve_execution_set, which checks every entry and keeps the selected one. Both
 * roads share the parser, the match against the outer process, the exact capability comparisons
 * and the container path checks. The parsed record travels as a variant of owning pointers, so
 * manifest_kind and process_contract can be asked without knowing the lane.
 */
#include "core/engine/runtime_load/runtime_manifest.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/artifact/process_identity.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest.hpp"
#include "core/engine/vocabulary/capability_lists.hpp"
#include "core/engine/runtime_load/evaluator_paths.hpp"

namespace corvesta::runtime_load {

namespace fs = std::filesystem;
using json::defaulted;
using json::required;

// Unknown fields are allowed because this record is read from the bytes of a complete manifest, of
// which it takes two fields. A missing field is not a parse error; its default goes through the
// version and kind checks instead.
const json::Record<EvaluatorManifestHeader>& json_record(json::Tag<EvaluatorManifestHeader>) {
    using M = EvaluatorManifestHeader;
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The records below work in the same way.
    static const json::Record<M> r("EvaluatorManifestHeader",
                                   {defaulted("schema_version", &M::schema_version), defaulted("kind", &M::kind)},
                                   json::RecordOptions{.deny_unknown_fields = false});
    return r;
}

// The capability list may be absent without a parse error; the comparisons in
// resolve_execution_set then work on its default.
const json::Record<ExecutionSetEntry>& json_record(json::Tag<ExecutionSetEntry>) {
    using M = ExecutionSetEntry;
    static const json::Record<M> r(
        "ExecutionSetEntry", {required("process_id", &M::process_id), required("manifest_path", &M::manifest_path),
                              defaulted("required_runtime_capabilities", &M::required_runtime_capabilities)});
    return r;
}

const json::Record<ExecutionSetManifest>& json_record(json::Tag<ExecutionSetManifest>) {
    using M = ExecutionSetManifest;
    static const json::Record<M> r("ExecutionSetManifest",
                                   {required("schema_version", &M::schema_version), required("kind", &M::kind),
                                    defaulted("required_runtime_capabilities", &M::required_runtime_capabilities),
                                    required("processes", &M::processes)});
    return r;
}

// Compares exact strings, case included. kExecutionSetKind has no case here, so a caller that
// accepts sets must test for it before it asks this function.
std::optional<RuntimeManifestKind> direct_manifest_kind(std::string_view kind) noexcept {
    if (kind == kGenericDagExecutionKind) return RuntimeManifestKind::GenericDag;
    if (kind == kEagerExecutionKind) return RuntimeManifestKind::Eager;
    if (kind == kRecurrenceExecutionKind) return RuntimeManifestKind::Recurrence;
    if (kind == on_the_fly_manifest::kOnTheFlyExecutionKind) return RuntimeManifestKind::OnTheFly;
    return std::nullopt;
}

// The kind follows from the type of the held pointer. The dereference stands inside decltype and
// is not evaluated, so the answer is right even after the pointer has been moved out. A new
// alternative in the variant needs its own branch, as the lambda has no final return.
RuntimeManifestKind manifest_kind(const ParsedExecutionManifest& manifest) noexcept {
    return std::visit(
        [](const auto& record) -> RuntimeManifestKind {
            using T = std::remove_cvref_t<decltype(*record)>;
            if constexpr (std::is_same_v<T, RecurrenceExecutionManifest>) return RuntimeManifestKind::Recurrence;
            if constexpr (std::is_same_v<T, on_the_fly_manifest::OnTheFlyExecutionManifest>)
                return RuntimeManifestKind::OnTheFly;
            if constexpr (std::is_same_v<T, eager_v3::EagerV3ExecutionManifest>) return RuntimeManifestKind::Eager;
        },
        manifest);
}

// Gives the part that the lanes' manifests have in common. Unlike manifest_kind it does
// dereference the pointer, so the record must still be there, and the reference lasts only as long
// as that record.
const artifact::ExecutionManifestHead& process_contract(const ParsedExecutionManifest& manifest) noexcept {
    return std::visit([](const auto& record) -> const artifact::ExecutionManifestHead& { return *record; }, manifest);
}

// The lane name is picked by the numeric value of the kind, value 0 giving "compiled". The order
// of the names must follow the enumerators, and a new kind needs a name here or the index runs
// past the array.
CorvestaError lane_not_built_error(std::string_view manifest_path, RuntimeManifestKind kind) {
    static constexpr std::string_view kLanes[] = {"compiled", "eager", "recurrence", "on-the-fly"};
    return {CorvestaErrorKind::UnsupportedRuntimeCapability,
            fmt::format("evaluator manifest {} needs the {} lane, which this Corvesta build does not include",
                        manifest_path, kLanes[static_cast<std::size_t>(kind)])};
}

Result<EvaluatorManifestHeader> read_evaluator_manifest_header(std::span<const std::uint8_t> bytes) {
    return json::read_record<EvaluatorManifestHeader>(bytes);
}

// Wraps a parse failure of whatever kind as a serialization error that names the manifest path.
// Callers may rely on the schema version of a header returned from here, but its kind is still
// unchecked.
Result<EvaluatorManifestHeader> read_checked_evaluator_manifest_header(std::span<const std::uint8_t> bytes,
                                                                       std::string_view manifest_path) {
    Result<EvaluatorManifestHeader> header = read_evaluator_manifest_header(bytes);
    if (!header)
        return fail_serialization(
            fmt::format("could not parse evaluator manifest {}: {}", manifest_path, header.error().message));
    // Versions 1 and 2 get their own advice to regenerate the artifact. They must be tested before
    // the general comparison, which would otherwise catch them with the plainer message.
    if (header->schema_version == 1 || header->schema_version == 2)
        return fail_compatibility(fmt::format(
            "internal evaluator schema v{} is unsupported and unsafe to migrate; regenerate the artifact with "
            "`pyvorantel generate`",
            header->schema_version));
    if (header->schema_version != kInternalEvaluatorSchema)
        return fail_compatibility(
            fmt::format("unsupported internal evaluator schema {}; this runtime requires schema v{}",
                        header->schema_version, kInternalEvaluatorSchema));
    return header;
}

namespace {

CorvestaError unsupported_kind(std::string_view kind) {
    return CorvestaError::compatibility(fmt::format("unsupported internal evaluator manifest kind {}", kind));
}

}  // namespace

// Reads the header again even when load_runtime_evaluator_manifest has done so, because the
// entries of an execution set arrive here unchecked. The lane's parser then reads the same bytes
// in full, and the result moves to the heap so that the variant holds only a pointer.
Result<ParsedExecutionManifest> parse_internal_evaluator_manifest(std::span<const std::uint8_t> bytes,
                                                                  std::string_view manifest_path,
                                                                  const artifact::ArtifactProcess& outer) {
    const EvaluatorManifestHeader header = CORVESTA_TRY(read_checked_evaluator_manifest_header(bytes, manifest_path));
    const std::optional<RuntimeManifestKind> kind = direct_manifest_kind(header.kind);
    // An unknown kind is refused here, while a known kind without a reader leaves the switch and
    // gets the error that names its lane.
    if (!kind) return fail(unsupported_kind(header.kind));
    switch (*kind) {
        case RuntimeManifestKind::OnTheFly: {
            on_the_fly_manifest::OnTheFlyExecutionManifest m =
                CORVESTA_TRY(on_the_fly_manifest::parse_on_the_fly_execution_manifest(bytes, outer));
            return ParsedExecutionManifest(
                std::make_unique<on_the_fly_manifest::OnTheFlyExecutionManifest>(std::move(m)));
        }
        case RuntimeManifestKind::Recurrence: {
            RecurrenceExecutionManifest m =
                CORVESTA_TRY(parse_recurrence_execution_manifest(bytes, manifest_path, outer));
            return ParsedExecutionManifest(std::make_unique<RecurrenceExecutionManifest>(std::move(m)));
        }
        case RuntimeManifestKind::Eager: {
            eager_v3::EagerV3ExecutionManifest m =
                CORVESTA_TRY(eager_v3::parse_eager_v3_execution_manifest(bytes, outer));
            return ParsedExecutionManifest(std::make_unique<eager_v3::EagerV3ExecutionManifest>(std::move(m)));
        }
        // The reader of this lane comes with the lane itself.
        case RuntimeManifestKind::GenericDag: break;
    }
    return fail(lane_not_built_error(manifest_path, *kind));
}

// Compares the parsed manifest's common head with the outer process, so one check serves the lanes
// alike. It says nothing about capabilities, which the callers compare separately.
Status check_outer_process_match(const ParsedExecutionManifest& manifest, std::string_view manifest_path,
                                 const artifact::ArtifactProcess& outer) {
    if (artifact::declares_process(outer, process_contract(manifest))) return {};
    return fail_integrity(
        fmt::format("execution manifest {} does not match outer process {}", manifest_path, outer.id));
}

Status check_portable_execution_manifest(std::string_view target, const ParsedExecutionManifest& manifest) {
    // Only a compiled (generic DAG) manifest carries compiled evaluators,
    // and none can be read by this build.
    (void)target;
    (void)manifest;
    return {};
}

// Hands back a status and no paths. Recurrence has two containers to check, the runtime schedule
// and the process binding, and on-the-fly has one. A new alternative needs a branch here too.
Status resolve_execution_container_paths(const artifact::LoadedArtifact& artifact, const fs::path& directory,
                                         const ParsedExecutionManifest& manifest) {
    return std::visit(
        [&](const auto& record) -> Status {
            using T = std::remove_cvref_t<decltype(*record)>;
            if constexpr (std::is_same_v<T, RecurrenceExecutionManifest>)
                return check_recurrence_container_paths(artifact, directory, record->plan.runtime_schedule.path,
                                                        record->plan.process_binding.path, record->key);
            if constexpr (std::is_same_v<T, on_the_fly_manifest::OnTheFlyExecutionManifest>)
                return check_on_the_fly_container_path(artifact, directory, record->runtime_container.path,
                                                       record->key);
            // The eager container is found, authenticated and verified member by
            // member by the eager plan's own load.
            if constexpr (std::is_same_v<T, eager_v3::EagerV3ExecutionManifest>) return Status{};
        },
        manifest);
}

namespace {

// For a manifest at /a/b/execution.json the result is /a/b.
Result<fs::path> manifest_directory(const artifact::LoadedArtifact& artifact, std::string_view path) {
    const fs::path absolute = CORVESTA_TRY(artifact::resolve_declared_payload_path(artifact, path));
    // A bare file name has no parent, and the parent of a root path is that path itself; neither
    // gives a usable directory.
    if (!absolute.has_parent_path() || absolute.parent_path() == absolute)
        return fail_artifact("evaluator manifest has no containing directory");
    return absolute.parent_path();
}

// Returns a pointer into the manifest's own list, or null when no process has the id, so the
// manifest must outlive the result.
const artifact::ArtifactProcess* find_process(const artifact::ArtifactManifest& manifest, std::string_view id) {
    for (const artifact::ArtifactProcess& p : manifest.processes)
        if (p.id == id) return &p;
    return nullptr;
}

}  // namespace

// The selection matters only for an execution set. A direct manifest is checked against the single
// outer process, whatever was selected.
Result<RuntimeExecutionManifest> load_runtime_evaluator_manifest(const artifact::LoadedArtifact& artifact,
                                                                 const artifact::ProcessSelection& selection) {
    const artifact::ArtifactManifest& outer_manifest = artifact.manifest;
    const std::string& path = outer_manifest.runtime.evaluator_manifest_path;
    const artifact::Payload* payload = CORVESTA_TRY(artifact::find_declared_payload(artifact, path));
    // Checked before the bytes are read, so a payload declared for another purpose is not parsed
    // as a manifest.
    if (payload->role != artifact::PayloadRole::EvaluatorManifest)
        return fail_security(fmt::format("runtime evaluator path {} is not an evaluator-manifest payload", path));
    const std::vector<std::uint8_t> bytes = CORVESTA_TRY(artifact::read_declared_payload(artifact, path));
    const EvaluatorManifestHeader header = CORVESTA_TRY(read_checked_evaluator_manifest_header(bytes, path));
    // The set is tested first because direct_manifest_kind does not know it and the next line
    // would refuse it as unsupported.
    if (header.kind == kExecutionSetKind) return resolve_execution_set(artifact, path, bytes, selection.process.id);
    if (!direct_manifest_kind(header.kind)) return fail(unsupported_kind(header.kind));
    // Comes after the kind check, so an unknown kind is reported as such even in an artifact with
    // several processes. Past this point front() has exactly one process to return.
    if (outer_manifest.processes.size() != 1)
        return fail_integrity("a direct execution manifest cannot represent multiple outer processes");
    const artifact::ArtifactProcess& outer = outer_manifest.processes.front();

    ParsedExecutionManifest manifest = CORVESTA_TRY(parse_internal_evaluator_manifest(bytes, path, outer));
    CORVESTA_TRY(check_outer_process_match(manifest, path, outer));
    const artifact::ExecutionManifestHead& contract = process_contract(manifest);
    // The manifest's list is held against the runtime section here and against the process below,
    // so once both pass, the three lists agree.
    CORVESTA_TRY(check_exact_capability_set(outer_manifest.runtime.required_runtime_capabilities,
                                            contract.required_runtime_capabilities,
                                            "outer runtime and direct execution manifest"));
    CORVESTA_TRY(check_exact_capability_set(outer.required_runtime_capabilities, contract.required_runtime_capabilities,
                                            "outer process and direct execution manifest"));
    CORVESTA_TRY(check_portable_execution_manifest(outer_manifest.producer.target.triple, manifest));
    fs::path directory = CORVESTA_TRY(manifest_directory(artifact, path));
    CORVESTA_TRY(resolve_execution_container_paths(artifact, directory, manifest));
    return RuntimeExecutionManifest{std::move(manifest), std::move(directory)};
}

// Works in two passes. The first checks the list of entries as a whole: ids, paths, roles and
// capabilities. The second reads and checks each entry's manifest and keeps the selected one. A
// fault in an entry that was not selected therefore fails the load too.
Result<RuntimeExecutionManifest> resolve_execution_set(const artifact::LoadedArtifact& artifact,
                                                       std::string_view set_path, std::span<const std::uint8_t> bytes,
                                                       std::string_view selected_id) {
    // Reads the bytes anew as a full set record; the caller has looked only at their header.
    json::ReadResult<ExecutionSetManifest> read = json::read_json<ExecutionSetManifest>(bytes);
    if (!read)
        return fail_serialization(
            fmt::format("could not parse evaluator process-set manifest {}: {}", set_path, read.error().to_string()));
    const ExecutionSetManifest set = std::move(*read);
    // An empty list is refused here, so the passes below have at least one entry to work on.
    if (set.schema_version != kInternalEvaluatorSchema || set.kind != kExecutionSetKind || set.processes.empty())
        return fail_compatibility("invalid schema-v3 execution-set manifest; regenerate the artifact");

    std::set<std::string> process_ids;
    // Paths are compared in lower case, so Proc/Execution.json and proc/execution.json count as
    // one path and cannot name two entries, even where the file system would keep them apart. Only
    // ASCII letters are folded.
    std::set<std::string> lowered_paths;
    CapabilitySet union_of_entries;
    for (const ExecutionSetEntry& entry : set.processes) {
        if (!process_ids.insert(entry.process_id).second)
            return fail_integrity(
                fmt::format("execution-set manifest contains duplicate process id {}", entry.process_id));
        const std::string resolved = CORVESTA_TRY(resolve_evaluator_process_path(set_path, entry.manifest_path));
        std::string lowered = resolved;
        std::ranges::transform(lowered, lowered.begin(),
                               [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        // The lowered copy has been moved into the set by now, so the message uses the resolved
        // path, which also keeps its original case.
        if (!lowered_paths.insert(std::move(lowered)).second)
            return fail_integrity(fmt::format("execution-set manifest reuses manifest path {}", resolved));
        const artifact::Payload* payload = CORVESTA_TRY(artifact::find_declared_payload(artifact, resolved));
        if (payload->role != artifact::PayloadRole::EvaluatorManifest)
            return fail_security(
                fmt::format("internal evaluator path {} is not an evaluator-manifest payload", resolved));
        CapabilitySet entry_set;
        // Repeats have to be caught inside each entry, because the union below would hide them.
        if (!as_duplicate_free_set(entry.required_runtime_capabilities, entry_set))
            return fail_integrity(
                fmt::format("execution-set entry {} contains duplicate runtime capabilities", entry.process_id));
        // Builds the union over the entries: one that needs a and another that needs a and b give
        // a and b together.
        union_of_entries.merge(entry_set);
    }
    // The set's own list is held to that union first, and only then compared with the outer
    // runtime section.
    CORVESTA_TRY(
        check_runtime_capability_list(set.required_runtime_capabilities, union_of_entries, "execution-set manifest"));
    CORVESTA_TRY(check_exact_capability_set(artifact.manifest.runtime.required_runtime_capabilities,
                                            set.required_runtime_capabilities,
                                            "outer runtime and execution-set manifest"));
    std::set<std::string> outer_ids;
    for (const artifact::ArtifactProcess& p : artifact.manifest.processes) outer_ids.insert(p.id);
    // Set equality works both ways: a missing entry and an extra one are both refused. It is also
    // what lets the second pass dereference find_process without a null check.
    if (outer_ids != process_ids)
        return fail_integrity("execution-set process ids do not exactly match the outer schema-v3 manifest");

    std::optional<RuntimeExecutionManifest> kept;
    for (const ExecutionSetEntry& entry : set.processes) {
        const std::string resolved = CORVESTA_TRY(resolve_evaluator_process_path(set_path, entry.manifest_path));
        // Read only now, after the first pass has accepted the whole list, so a faulty list fails
        // before any entry's manifest is opened.
        const std::vector<std::uint8_t> entry_bytes = CORVESTA_TRY(artifact::read_declared_payload(artifact, resolved));
        const artifact::ArtifactProcess& outer = *find_process(artifact.manifest, entry.process_id);
        ParsedExecutionManifest manifest =
            CORVESTA_TRY(parse_internal_evaluator_manifest(entry_bytes, resolved, outer));
        CORVESTA_TRY(check_exact_capability_set(outer.required_runtime_capabilities,
                                                entry.required_runtime_capabilities,
                                                fmt::format("outer process {} and execution-set entry", outer.id)));
        CORVESTA_TRY(check_outer_process_match(manifest, resolved, outer));
        // The outer process was compared with the entry above and the entry is compared with its
        // manifest here, so the outer process and the manifest agree as well.
        CORVESTA_TRY(check_exact_capability_set(entry.required_runtime_capabilities,
                                                process_contract(manifest).required_runtime_capabilities,
                                                fmt::format("execution-set entry {}", entry.process_id)));
        CORVESTA_TRY(check_portable_execution_manifest(artifact.manifest.producer.target.triple, manifest));
        fs::path directory = CORVESTA_TRY(manifest_directory(artifact, resolved));
        CORVESTA_TRY(resolve_execution_container_paths(artifact, directory, manifest));
        // Ids are unique by now, so this assignment happens at most once. The other manifests are
        // freed at the end of their turn, which leaves only the selected one in memory.
        if (entry.process_id == selected_id) kept = RuntimeExecutionManifest{std::move(manifest), std::move(directory)};
    }
    // The selected id comes from the caller and has not been compared with the entries before, so
    // its absence shows up only here.
    if (!kept)
        return fail_integrity(fmt::format("execution set does not contain selected outer process {}", selected_id));
    return std::move(*kept);
}

}  // namespace corvesta::runtime_load
