/*
 * Finds, reads and checks recurrence bootstrap files, and assembles an in-memory artifact from
 * records that exist only at build time. On the reading side, discovery yields a process id, and
 * the file check turns a path into bytes after comparing what the path and the open descriptor
 * show. On the staging side, the records are checked first, then moved into a manifest, and the
 * payload inventory built from that manifest is checked before the directory is opened. The record
 * checks touch no files and return the first failure they meet, so the order of their steps
 * decides which error a caller sees.
 */
#include "core/artifact/bootstrap_staging.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/artifact/artifact_rules.hpp"
#include "core/artifact/detail/confined_open.hpp"
#include "core/artifact/detail/test_seams.hpp"
#include "core/artifact/discovery.hpp"
#include "core/artifact/payload_container.hpp"
#include "core/artifact/payload_files.hpp"
#include "core/artifact/payload_identity.hpp"
#include "core/artifact/process_selection.hpp"
#include "core/artifact/targets.hpp"
#include "core/artifact/text_forms.hpp"
#include "core/foundations/utf8.hpp"

namespace corvesta::artifact {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return text_forms::display_path(p); }
std::string system_text(int error) { return text_forms::system_error_text(error); }

// Any one of the three bits is enough for a refusal: mode 0644 passes, 0654 does not, whoever runs
// the process.
constexpr std::uint32_t kAnyExecuteBit = S_IXUSR | S_IXGRP | S_IXOTH;

// closedir also closes the descriptor that was given to fdopendir, so a descriptor owned by a
// listing must not be closed separately.
struct DirCloser {
    void operator()(DIR* d) const noexcept {
        if (d != nullptr) ::closedir(d);
    }
};

// A path below `root`, as the '/'-separated text relative to it.
std::optional<std::string> relative_below(const fs::path& path, const fs::path& root) {
    // This test must come first: the loop below advances `p` once per root component without
    // looking for the end of `path`.
    if (!is_within_by_components(path, root)) return std::nullopt;
    auto p = path.begin();
    // Root "/a/b" has the components "/", "a" and "b", so for "/a/b/processes/x" three steps leave
    // "processes/x". A trailing slash on the root adds an empty component, which is not counted.
    for (auto r = root.begin(); r != root.end(); ++r)
        if (!r->empty()) ++p;
    std::string relative;
    for (; p != path.end(); ++p) {
        if (p->empty()) continue;
        if (!relative.empty()) relative += '/';
        relative += p->native();
    }
    // A path equal to the root gives an empty string, not nullopt, so callers have to test for
    // both.
    return relative;
}

// Versions must be equal, with no range accepted: if 2 is required, both 1 and 3 are incompatible.
Status check_bootstrap_version(std::string_view name, std::uint32_t found, std::uint32_t required) {
    if (found != required)
        return fail_compatibility(
            fmt::format("recurrence bootstrap {} version {} is incompatible with {}", name, found, required));
    return {};
}

}  // namespace

// Each entry is filtered by name, then by type, then by the presence of a bootstrap file. The
// listing runs to its end even after a match, because a second match is an error; the answer
// therefore never depends on the order in which readdir delivers entries.
Result<std::optional<std::string>> discover_recurrence_processes(const ArtifactDirectory& root) {
    const fs::path process_root = root.path() / kRecurrenceProcessRoot;
    struct stat status{};
    if (::lstat(process_root.c_str(), &status) != 0) {
        // Only a missing process root counts as "no bootstrap"; any other lstat error, such as a
        // denied permission, is reported.
        if (errno == ENOENT) return std::optional<std::string>();
        return fail_artifact(
            fmt::format("could not inspect recurrence process root {}: {}", shown(process_root), system_text(errno)));
    }
    if (!S_ISDIR(status.st_mode))
        return fail_security(
            fmt::format("recurrence process root {} must be a regular non-symlink directory", shown(process_root)));
    const auto enumerate_error = [&](int error) {
        return fail_artifact(
            fmt::format("could not enumerate recurrence process root {}: {}", shown(process_root), system_text(error)));
    };
    // The entry can change after the lstat above, so the open repeats the demand: O_DIRECTORY and
    // O_NOFOLLOW make the kernel refuse anything but a real directory. Opening relative to the
    // root's descriptor avoids walking the root's own path again.
    const int fd = ::openat(root.fd(), std::string(kRecurrenceProcessRoot).c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return enumerate_error(errno);
    // On success the listing owns `fd`; on failure ownership stays here, which is why only the
    // error branch closes it.
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(fd));
    if (!listing) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return enumerate_error(error);
    }

    std::optional<std::string> candidate;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end.
        // Without this reset, the ENOENT left by a process that has no bootstrap would turn the
        // end of the listing into an error.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) return enumerate_error(errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Names that are not stable ids are skipped before anything is inspected, so unrelated
        // entries, links among them, do not fail the discovery.
        if (!is_valid_utf8(name) || !is_stable_id(name)) continue;
        const fs::path directory = process_root / name;
        struct stat entry_status{};
        if (::fstatat(::dirfd(listing.get()), name.c_str(), &entry_status, AT_SYMLINK_NOFOLLOW) != 0)
            return fail_artifact(fmt::format("could not inspect recurrence process directory {}: {}", shown(directory),
                                             system_text(errno)));
        // A link under a stable id fails the whole discovery, even if another process has a proper
        // bootstrap, while a plain file at that level is just skipped.
        if (S_ISLNK(entry_status.st_mode))
            return fail_security(
                fmt::format("recurrence process directory {} must not be a symlink", shown(directory)));
        if (!S_ISDIR(entry_status.st_mode)) continue;
        const fs::path bootstrap = directory / kBootstrapFileName;
        struct stat bootstrap_status{};
        if (::lstat(bootstrap.c_str(), &bootstrap_status) != 0) {
            if (errno == ENOENT) continue;
            return fail_artifact(
                fmt::format("could not inspect recurrence bootstrap {}: {}", shown(bootstrap), system_text(errno)));
        }
        // lstat does not follow a final link, so a link, directory or FIFO under the bootstrap's
        // name ends up here as an error and is not taken for a missing bootstrap.
        if (!S_ISREG(bootstrap_status.st_mode))
            return fail_security(
                fmt::format("recurrence bootstrap {} must be a regular non-symlink file", shown(bootstrap)));
        if (candidate) return fail_integrity("default recurrence bootstrap selection is ambiguous");
        candidate = name;
    }
    return candidate;
}

// Three status records are compared: `inspected` from the path before the open, `status` from the
// descriptor, and `again` from the path afterwards. All must show the same device and inode, and
// the bytes come from the descriptor, so a file swapped in at the path is noticed and not read in
// place of the inspected one.
Result<std::optional<std::vector<std::uint8_t>>> check_recurrence_bootstrap_file(const ArtifactDirectory& root,
                                                                                 const fs::path& bootstrap_path) {
    const std::string display = shown(bootstrap_path);
    // A C path ends at its first NUL: inspecting the shorter path would judge
    // a file the caller never named (and call a missing one absent).
    if (bootstrap_path.native().find('\0') != std::string::npos)
        return fail_security(
            fmt::format("could not resolve recurrence bootstrap {}: {}", display, text_forms::kNulInPathReason));
    // The lstat below refrains from following only the last component, so links in the directories
    // above need this separate check.
    CORVESTA_TRY(reject_artifact_path_symlinks(bootstrap_path));
    struct stat inspected{};
    if (::lstat(bootstrap_path.c_str(), &inspected) != 0) {
        // This first lstat is the one place where absence is a normal result; a file that vanishes
        // later gives an error.
        if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>();
        return fail_artifact(fmt::format("could not inspect recurrence bootstrap {}: {}", display, system_text(errno)));
    }
    if (!S_ISREG(inspected.st_mode))
        return fail_security(fmt::format("recurrence bootstrap {} must be a regular non-symlink file", display));
    // As the opened file must have this same size, the read further down can count on at least one
    // byte.
    if (inspected.st_size == 0) return fail_artifact(fmt::format("recurrence bootstrap {} is empty", display));
    if ((inspected.st_mode & kAnyExecuteBit) != 0)
        return fail_security(fmt::format("recurrence bootstrap {} must not be executable", display));

    // With a null buffer realpath returns malloc'ed memory, hence the std::free deleter. The
    // result is free of links, and comparing it with the root presupposes that `root.path()` is
    // canonical too.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(bootstrap_path.c_str(), nullptr), &std::free);
    if (!resolved)
        return fail_security(fmt::format("could not resolve recurrence bootstrap {}: {}", display, system_text(errno)));
    const std::optional<std::string> relative = relative_below(fs::path(resolved.get()), root.path());
    if (!relative || relative->empty())
        return fail_security(fmt::format("recurrence bootstrap {} escapes the artifact root", display));
    detail::run_file_open_hook(detail::FileOpenStage::Inspected, bootstrap_path);

    // The walk starts at the root's descriptor and refuses links at each component, so a directory
    // replaced by a link since the inspection is caught here and reported with its position.
    auto opened = detail::open_confined(root, *relative);
    if (!opened) {
        if (opened.error().symlink)
            return fail_security(
                fmt::format("artifact path {} contains a symlink at {}", display, shown(opened.error().at)));
        return fail_artifact(
            fmt::format("could not open recurrence bootstrap {}: {}", display, system_text(opened.error().error)));
    }
    const OwnedFd file = std::move(*opened);
    struct stat status{};
    if (::fstat(file.get(), &status) != 0)
        return fail_security(
            fmt::format("could not inspect opened recurrence bootstrap {}: {}", display, system_text(errno)));
    // Size is compared before identity, so a different file of a different size is reported as
    // changed, and only one of equal size as replaced. For example, 100 bytes inspected and 120
    // opened gives the integrity error.
    if (!S_ISREG(status.st_mode) || status.st_size != inspected.st_size)
        return fail_integrity(fmt::format("recurrence bootstrap {} changed while being opened", display));
    const auto replaced = [&] {
        return fail_security(fmt::format("recurrence bootstrap {} was replaced while being opened", display));
    };
    if (!detail::same_file(status, inspected)) return replaced();
    detail::run_file_open_hook(detail::FileOpenStage::Opened, bootstrap_path);

    // The descriptor is known to be the inspected file, but the path may have been redirected in
    // the meantime. Checking links and identity once more ties the path to the open file.
    CORVESTA_TRY(reject_artifact_path_symlinks(bootstrap_path));
    struct stat again{};
    if (::lstat(bootstrap_path.c_str(), &again) != 0)
        return fail_security(
            fmt::format("could not re-inspect recurrence bootstrap {}: {}", display, system_text(errno)));
    if (!S_ISREG(again.st_mode))
        return fail_security(fmt::format("recurrence bootstrap {} is not a regular non-symlink file", display));
    if (!detail::same_file(status, again)) return replaced();
    if (!detail::clear_nonblocking(file.get()))
        return fail_security(
            fmt::format("could not inspect opened recurrence bootstrap {}: {}", display, system_text(errno)));
    detail::run_file_open_hook(detail::FileOpenStage::BeforeRead, bootstrap_path);

    const auto size = static_cast<std::size_t>(status.st_size);
    std::vector<std::uint8_t> bytes;
    try {
        // One byte more than the size, so that a file that grew is noticed.
        bytes.resize(size + 1);
    } catch (const std::exception& e) {
        // An allocation failure becomes an ordinary error result, so a huge file does not send an
        // exception through the callers.
        return fail_artifact(fmt::format("could not allocate {} recurrence bootstrap bytes: {}", size, e.what()));
    }
    const std::int64_t got = detail::read_fully(file.get(), bytes.data(), bytes.size());
    if (got < 0)
        return fail_artifact(fmt::format("could not read recurrence bootstrap {}: {}", display, system_text(errno)));
    // With a size of 100 the buffer holds 101 bytes: a count of 101 means the file grew, 99 that
    // it shrank, and only 100 is accepted.
    if (static_cast<std::size_t>(got) != size)
        return fail_integrity(fmt::format("recurrence bootstrap {} changed while being read", display));
    bytes.resize(size);
    return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

// Compares the producer and runtime records with what this build requires. Identity and versions
// come first, so an incompatible producer is reported as such before the form of its paths and
// hashes is judged.
Status check_bootstrap_manifest(const Producer& producer, const ArtifactRuntime& runtime) {
    // The runtime's engine version must equal the producer's version, so a record that mixes two
    // releases fails even if each version would be acceptable alone.
    if (producer.distribution != kProducerDistribution || runtime.engine != kRuntimeEngine ||
        runtime.engine_version != producer.version || !check_producer_version(producer.version))
        return fail_compatibility(
            fmt::format("recurrence bootstrap producer/runtime {}/{}/{} is incompatible with Corvesta {}",
                        producer.distribution, producer.version, runtime.engine_version, kRuntimeVersion));
    const VersionSet& v = producer.versions;
    CORVESTA_TRY(check_bootstrap_version(kRequiredPythonApi.name, v.python_api, kRequiredPythonApi.value));
    CORVESTA_TRY(check_bootstrap_version(kRequiredToml.name, v.toml, kRequiredToml.value));
    CORVESTA_TRY(check_bootstrap_version(kRequiredCompiledModel.name, v.compiled_model, kRequiredCompiledModel.value));
    CORVESTA_TRY(
        check_bootstrap_version(kRequiredProcessArtifact.name, v.process_artifact, kRequiredProcessArtifact.value));
    CORVESTA_TRY(
        check_bootstrap_version(kRequiredRuntimePhysics.name, v.runtime_physics, kRequiredRuntimePhysics.value));
    CORVESTA_TRY(check_bootstrap_version(kRequiredCAbi.name, v.c_abi, kRequiredCAbi.value));
    // The revision and the build hash are optional: absence passes, but a value that is present
    // must have the canonical form.
    if (producer.git_revision && !is_lower_hex_git_revision(*producer.git_revision))
        return fail_artifact("recurrence bootstrap producer git revision is not canonical");
    if (producer.native_build_inputs_sha256)
        CORVESTA_TRY(
            check_sha256_hex(*producer.native_build_inputs_sha256, "recurrence bootstrap native build identity"));
    CORVESTA_TRY(
        check_artifact_relative_path(runtime.evaluator_manifest_path, "recurrence bootstrap evaluator manifest path"));
    if (runtime.api_bundle_path)
        CORVESTA_TRY(check_artifact_relative_path(*runtime.api_bundle_path, "recurrence bootstrap API bundle path"));
    // The checked ids are kept as a set because the last step judges the evaluator kinds by target
    // triple and capabilities together.
    const CapabilitySet capabilities = CORVESTA_TRY(check_runtime_capability_ids(
        runtime.required_runtime_capabilities, "recurrence bootstrap runtime capabilities"));
    CORVESTA_TRY(check_artifact_target(producer.target, "recurrence bootstrap producer"));
    return check_portable_evaluator_kinds(producer.target.triple, capabilities);
}

// Works on the process record alone, without the payload inventory. The id is checked first
// because the expected path and the error texts below are built from it.
Status bootstrap_process_metadata(const ArtifactProcess& process) {
    CORVESTA_TRY(check_stable_id(process.id, "recurrence bootstrap process id"));
    // Two external particles are too few; three is the smallest number accepted.
    if (process.expression.empty() || process.external_pdgs.size() < 3 ||
        !is_supported_color_accuracy(process.color_accuracy))
        return fail_artifact(fmt::format("recurrence bootstrap process {} has invalid public metadata", process.id));
    // The path is derived from the id and compared as a whole, so for id "p1" only
    // "processes/p1/physics.json" passes and a process cannot point at another one's physics file.
    const std::string expected_physics = fmt::format("processes/{}/physics.json", process.id);
    if (process.physics_path != expected_physics)
        return fail_security(
            fmt::format("recurrence bootstrap process {} physics path must be {}", process.id, expected_physics));
    CORVESTA_TRY(check_runtime_capability_ids(process.required_runtime_capabilities,
                                              "recurrence bootstrap process capabilities"));
    // The expression is parsed only for the alias checks below, which need the number of incoming
    // particles.
    if (process.aliases.empty()) return {};
    const std::optional<ParsedProcessExpression> sides = parse_process_expression(process.expression);
    if (!sides)
        return fail_artifact(fmt::format("recurrence bootstrap process expression {} is invalid", process.expression));
    const std::size_t incoming = sides->incoming.size();
    const std::size_t n = process.external_pdgs.size();
    // Holds views into the ids of `process.aliases`, which stay unchanged for the whole loop.
    std::vector<std::string_view> seen;
    for (const ProcessAlias& alias : process.aliases) {
        CORVESTA_TRY(check_stable_id(alias.id, "recurrence bootstrap alias id"));
        if (std::find(seen.begin(), seen.end(), alias.id) != seen.end() || alias.expression.empty() ||
            alias.external_pdgs.size() != n)
            return fail_artifact(fmt::format("recurrence bootstrap alias {} is invalid", alias.id));
        seen.push_back(alias.id);
        // Has to precede the loop below, which indexes the permutation up to n - 1.
        CORVESTA_TRY(check_alias_permutation(alias.external_permutation, n, alias.id));
        // Positions below `incoming` belong to the incoming side, and a permutation may reorder
        // only within a side. With incoming = 2 and n = 5, {1, 0, 4, 2, 3} passes, while {0, 2, 1,
        // 3, 4} fails at i = 1, because position 1 is incoming and 2 is not.
        for (std::size_t i = 0; i < n; ++i)
            if ((i < incoming) != (alias.external_permutation[i] < incoming))
                return fail_artifact(fmt::format("recurrence bootstrap alias {} crosses process sides", alias.id));
    }
    return {};
}

// Compares the digest the caller recorded with the one in the payload declaration; the file itself
// is not read. An undeclared path is a security error, a declared one with other properties an
// integrity error.
Status check_bootstrap_source_payload(const PayloadMap& inventory, std::string_view source_path,
                                      std::string_view source_sha256, PayloadRole expected_role,
                                      std::string_view process_id) {
    const auto found = inventory.find(source_path);
    if (found == inventory.end())
        return fail_security(fmt::format("recurrence bootstrap source {} is not a declared payload", source_path));
    const Payload& entry = found->second;
    // A payload that is bound to no process is refused, and that test must stand before the
    // dereference of `process_id`.
    if (entry.role != expected_role || entry.media_type != "application/json" || !entry.process_id ||
        *entry.process_id != process_id || entry.sha256 != source_sha256)
        return fail_integrity(
            fmt::format("recurrence bootstrap source {} disagrees with its payload declaration", source_path));
    return {};
}

// Takes its arguments by value and moves them into the manifest. Fields for which there is no
// argument get constants, so equal arguments give equal manifests.
ArtifactManifest bootstrap_artifact_defaults(std::string artifact_id, Producer producer, ArtifactRuntime runtime,
                                             ArtifactProcess process, std::vector<Payload> payloads) {
    ArtifactManifest m;
    m.schema_version = kProcessArtifactSchemaVersion;
    m.kind = ArtifactKind::Process;
    m.artifact_id = std::move(artifact_id);
    m.created_utc = "1970-01-01T00:00:00Z";
    m.producer = std::move(producer);
    m.model = ArtifactModel{"recurrence-bootstrap", ModelSourceKind::CompiledModel, std::string(64, '0'),
                            kCompiledModelSchemaVersion, std::nullopt};
    m.configuration =
        ArtifactConfiguration{kConfigurationTomlSchemaVersion, "config/requested.toml", "config/effective.toml", {}};
    // Must be copied before the next line moves `process` away.
    m.default_process_id = process.id;
    m.processes.push_back(std::move(process));
    m.runtime = std::move(runtime);
    m.payloads = std::move(payloads);
    return m;
}

// A payload without a target passes unchecked. For the others the producer's target is compared
// first, so a mismatch with the producer is reported before one with the host.
Status check_bootstrap_inventory_targets(const Producer& producer, const PayloadMap& inventory) {
    for (const auto& [path, entry] : inventory) {
        if (!entry.target) continue;
        CORVESTA_TRY(check_payload_target(producer.target, *entry.target, path));
        CORVESTA_TRY(check_artifact_target(*entry.target, fmt::format("payload {}", path)));
    }
    return {};
}

namespace {

// Links in the staging root are resolved here, not refused as they are for a bootstrap path; the
// returned path is absolute and contains none.
Result<fs::path> canonical_staging_root(const fs::path& staging_root) {
    const auto unresolved = [&](std::string_view reason) {
        return fail_artifact(
            fmt::format("could not resolve recurrence bootstrap staging root {}: {}", shown(staging_root), reason));
    };
    if (staging_root.native().find('\0') != std::string::npos) return unresolved(text_forms::kNulInPathReason);
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(staging_root.c_str(), nullptr), &std::free);
    if (!resolved) return unresolved(system_text(errno));
    return fs::path(resolved.get());
}

}  // namespace

// Nothing is returned unless every check passes. The producer, runtime and process are checked
// while they are still separate arguments, the payloads once they are in the manifest.
Result<LoadedArtifact> stage_recurrence_bootstrap_artifact(
    const fs::path& staging_root, Producer producer, ArtifactRuntime runtime, ArtifactProcess process,
    std::vector<Payload> payloads, const EvaluatorPayloadContainerExtension& evaluator_payload_container) {
    const fs::path root = CORVESTA_TRY(canonical_staging_root(staging_root));
    struct stat status{};
    // realpath also succeeds for a regular file, so the type needs its own test.
    if (::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return fail_artifact(fmt::format("recurrence bootstrap staging root {} is not a directory", shown(root)));
    CORVESTA_TRY(check_bootstrap_manifest(producer, runtime));
    CORVESTA_TRY(bootstrap_process_metadata(process));
    // From here on the arguments moved in this call must not be read; the later checks use
    // `manifest` instead.
    ArtifactManifest manifest = bootstrap_artifact_defaults(
        std::string(64, '0'), std::move(producer), std::move(runtime), std::move(process), std::move(payloads));
    PayloadInventory inventory = CORVESTA_TRY(build_payload_inventory(manifest.payloads));
    CORVESTA_TRY(check_bootstrap_inventory_targets(manifest.producer, *inventory));
    CORVESTA_TRY(check_payload_container_extension(evaluator_payload_container, *inventory));
    // Opened last, so a failed check leaves no directory open.
    std::shared_ptr<const ArtifactDirectory> directory = CORVESTA_TRY(ArtifactDirectory::open(root));
    // The manifest path is only composed from the root; no file is looked up or created there.
    return LoadedArtifact{root,
                          root / kArtifactManifestName,
                          std::move(manifest),
                          std::move(inventory),
                          std::make_shared<NativeLibraryCache>(),
                          nullptr,
                          std::move(directory)};
}

}  // namespace corvesta::artifact
