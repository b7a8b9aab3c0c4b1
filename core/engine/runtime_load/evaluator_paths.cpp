/*
 * Ties the file paths named by evaluator manifests to payloads the artifact declares, and decides
 * whether an evaluator tree is portable. The container checks share one path: strip the artifact
 * root from the directory, join the manifest's path below what remains, test the text as UTF-8,
 * look it up among the declared payloads, then compare role and, where it matters, owner. Each
 * step returns at its first failure, so a later step can rely on the earlier ones. Nothing is kept
 * between calls.
 */
#include "core/engine/runtime_load/evaluator_paths.hpp"

#include <fmt/format.h>

#include "core/artifact/payload_files.hpp"
#include "core/evaluator/payload_paths.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/utf8.hpp"

namespace corvesta::runtime_load {

namespace fs = std::filesystem;

namespace {

// Joins as text instead of with the path operator/, which would drop the base if the right side
// were absolute. An empty base adds no slash, so a file directly under the root keeps its plain
// relative name: "" and "c.bin" give "c.bin", "a/b" and "c.bin" give "a/b/c.bin".
std::string join_relative(const fs::path& base, std::string_view path) {
    std::string out = base.generic_string();
    if (!out.empty() && out.back() != '/') out += '/';
    out += path;
    return out;
}

}  // namespace

// Only the manifest's half goes through the syntactic rule, before the join, so an error concerns
// that field alone. With set path "sets/main.json" and manifest path "p/m.json" the result is
// "sets/p/m.json"; a set path without a directory leaves the manifest path unchanged.
Result<std::string> resolve_evaluator_process_path(std::string_view set_path, std::string_view manifest_path) {
    const fs::path parent = fs::path(std::string(set_path)).parent_path();
    CORVESTA_TRY(evaluator::check_declared_relative_path(manifest_path, "evaluator process path"));
    std::string joined = join_relative(parent, manifest_path);
    if (!is_valid_utf8(joined)) return fail_security("evaluator process path is not valid UTF-8");
    return joined;
}

// Walks both paths component by component, so a root "/a/b" is not taken as a prefix of "/a/bc".
// For root "/a/b/" and directory "/a/b/c/./d", the first loop moves past "/", "a" and "b", and the
// second builds "c/d".
std::optional<fs::path> relative_to_artifact_root(const fs::path& root, const fs::path& directory) {
    if (!artifact::is_within_by_components(directory, root)) return std::nullopt;
    fs::path rest;
    auto d = directory.begin();
    for (auto r = root.begin(); r != root.end() && d != directory.end(); ++r) {
        // The empty component has no partner in the directory; advancing for it would swallow the
        // first real component below the root.
        if (r->empty()) continue;  // a trailing separator of the root
        ++d;
    }
    for (; d != directory.end(); ++d)
        if (!d->empty() && *d != ".") rest /= *d;
    return rest;
}

Status check_eager_container_path(const artifact::LoadedArtifact& artifact, const fs::path& directory,
                                  std::string_view container_path) {
    const auto base = relative_to_artifact_root(artifact.root, directory);
    if (!base) return fail_security("eager plan-v3 root escapes the verified artifact");
    const std::string joined = join_relative(*base, container_path);
    // Tested after the join because the base comes from a filesystem path, whose bytes need not be
    // UTF-8.
    if (!is_valid_utf8(joined)) return fail_security("eager plan-v3 container path is not valid UTF-8");
    const artifact::Payload* payload = CORVESTA_TRY(artifact::find_declared_payload(artifact, joined));
    if (payload->role != artifact::PayloadRole::EvaluatorState)
        return fail_security("eager plan-v3 runtime container is not an evaluator-state payload");
    return {};
}

Status check_recurrence_container_paths(const artifact::LoadedArtifact& artifact, const fs::path& directory,
                                        std::string_view runtime_schedule_path, std::string_view process_binding_path,
                                        std::string_view key) {
    // The schedule is looked up by its path as given, without the directory prefix, and must have
    // no process id. The binding below is the opposite case: joined under the directory and bound
    // to one process.
    const artifact::Payload* schedule = CORVESTA_TRY(artifact::find_declared_payload(artifact, runtime_schedule_path));
    if (schedule->role != artifact::PayloadRole::EvaluatorState || schedule->process_id)
        return fail_security("recurrence root schedule is not an unbound evaluator-state payload");
    const auto base = relative_to_artifact_root(artifact.root, directory);
    if (!base) return fail_security("recurrence process root escapes the verified artifact");
    const std::string joined = join_relative(*base, process_binding_path);
    if (!is_valid_utf8(joined)) return fail_security("recurrence process-binding path is not valid UTF-8");
    const artifact::Payload* binding = CORVESTA_TRY(artifact::find_declared_payload(artifact, joined));
    // Comparing against an engaged optional means a payload with no process id fails too, not just
    // one owned by another process.
    if (binding->role != artifact::PayloadRole::EvaluatorState ||
        binding->process_id != std::optional<std::string>(key))
        return fail_security("recurrence process binding is not owned by its process");
    return {};
}

Status check_on_the_fly_container_path(const artifact::LoadedArtifact& artifact, const fs::path& directory,
                                       std::string_view container_path, std::string_view key) {
    const auto base = relative_to_artifact_root(artifact.root, directory);
    if (!base) return fail_security("on-the-fly process root escapes the verified artifact");
    const std::string joined = join_relative(*base, container_path);
    if (!is_valid_utf8(joined)) return fail_security("on-the-fly container path is not valid UTF-8");
    const artifact::Payload* payload = CORVESTA_TRY(artifact::find_declared_payload(artifact, joined));
    if (payload->role != artifact::PayloadRole::EvaluatorState ||
        payload->process_id != std::optional<std::string>(key))
        return fail_security("on-the-fly runtime container is not owned evaluator state");
    return {};
}

Status check_evaluator_state_references(const artifact::LoadedArtifact& artifact, std::string_view base,
                                        const evaluator::EvaluatorManifest& descriptor) {
    // The payload table is dereferenced here, so the artifact must already hold one; the container
    // is lent as a raw pointer and stays owned by the artifact.
    return evaluator::check_evaluator_payload_paths(*artifact.payloads, artifact.evaluator_payload_container.get(),
                                                    base, descriptor);
}

// Recurses through chunked evaluators and counts their leaves: two direct leaves plus a nested
// chunk of three give 5. The first leaf that is not portable ends the walk with its error, and a
// chunked evaluator without chunks counts 0.
Result<std::uint64_t> check_portable_compiled_evaluators(const evaluator::EvaluatorManifest& descriptor) {
    if (const auto* t = std::get_if<evaluator::TarnexApplication>(&descriptor)) {
        // A plane application carries its own optimization level, so both levels must be O1 or O2;
        // a missing one does not count against the leaf.
        const bool plane_ok =
            !t->plane_application || is_portable_optimization_level(t->plane_application->optimization_level);
        if (is_portable_optimization_level(t->optimization_level) && plane_ok) return std::uint64_t{1};
        return fail_compatibility(kPortableEvaluatorMessage);
    }
    if (const auto* c = std::get_if<evaluator::Chunked>(&descriptor)) {
        std::uint64_t n = 0;
        for (const evaluator::EvaluatorManifest& chunk : c->chunks) {
            const std::uint64_t k = CORVESTA_TRY(check_portable_compiled_evaluators(chunk));
            const auto sum = checked_add(n, k);
            if (!sum) return fail_integrity("portable evaluator leaf count overflows");
            n = *sum;
        }
        return n;
    }
    return fail_compatibility(kPortableEvaluatorMessage);
}

// Null and an empty string stay distinct: the first gives an empty optional, the second a present
// string of length zero.
Result<std::optional<std::string>> read_optional_string_field(const json::Value& value) {
    if (value.is_null()) return std::optional<std::string>();
    if (const std::string* s = value.as_string()) return std::optional<std::string>(*s);
    return fail_serialization("expected a string or null");
}

}  // namespace corvesta::runtime_load
