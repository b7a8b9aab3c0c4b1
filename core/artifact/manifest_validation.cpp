// ArtifactManifest::validate: every rule on the values of "artifact.json"
// that needs no payload file, in a fixed order; the first failure is the one
// reported (a bad time stamp before a foreign producer, an unsorted
// capability list before any process problem).
#include <set>

#include <fmt/format.h>

#include "core/artifact/artifact_rules.hpp"
#include "core/artifact/manifest.hpp"
#include "core/artifact/targets.hpp"
#include "core/artifact/text_forms.hpp"

namespace corvesta::artifact {
namespace {

using PublicIds = std::set<std::string, std::less<>>;

// The match is exact, so a newer version is refused just as an older one is, and the failure
// counts as Compatibility rather than Artifact.
Status check_version(const RequiredVersion& required, std::uint32_t found) {
    if (found != required.value)
        return fail_compatibility(
            fmt::format("artifact {} version {} is incompatible with required version {}; regenerate the artifact",
                        required.name, found, required.value));
    return {};
}

// Relies on `validate_process` having parsed `process_sides` and matched its particle count to
// `external_pdgs`; positions below the incoming count are then the incoming particles.
// `public_ids` is shared by all processes and aliases, so an alias id must differ from every id
// registered before it.
Status validate_alias(const ArtifactProcess& process, const ParsedProcessExpression& process_sides,
                      const ProcessAlias& alias, PublicIds& public_ids) {
    CORVESTA_TRY(check_stable_id(alias.id, "process alias id"));
    // An empty expression short-circuits the test, so the id is registered only when the
    // expression has text. The insert reports false for an id that is already taken.
    if (alias.expression.empty() || !public_ids.insert(alias.id).second)
        return fail_artifact(fmt::format("duplicate or invalid process alias id {}", text_forms::quoted(alias.id)));
    const std::size_t n = process.external_pdgs.size();
    // Must pass before the loops below, which use the permutation entries as indices: they need n
    // entries, each less than n.
    CORVESTA_TRY(check_alias_permutation(alias.external_permutation, n, alias.id));
    const std::optional<ParsedProcessExpression> sides = parse_process_expression(alias.expression);
    if (!sides)
        return fail_artifact(fmt::format("alias {} expression must contain one '>' with particles on both sides",
                                         text_forms::quoted(alias.id)));
    const std::size_t incoming = process_sides.incoming.size();
    bool same_sides = sides->incoming.size() == incoming && sides->outgoing.size() == process_sides.outgoing.size();
    // Each position and its image must lie on the same side. With two incoming particles out of
    // four, {1,0,3,2} passes, while {2,1,0,3} fails at k = 0 because position 0 is incoming and 2
    // is not. Differing side sizes skip the loop altogether.
    for (std::size_t k = 0; same_sides && k < n; ++k)
        same_sides = (alias.external_permutation[k] < incoming) == (k < incoming);
    if (!same_sides)
        return fail_artifact(fmt::format("alias {} may only permute particles within the incoming and outgoing sides",
                                         text_forms::quoted(alias.id)));
    std::vector<std::int32_t> expected(n, 0);
    // Entry k of the permutation is the place in the alias that the process's particle k moves to,
    // not the place it is taken from. Codes {2,-2,23,21,22} with permutation {0,1,3,4,2} therefore
    // give {2,-2,22,23,21}; reading it the other way round would give {2,-2,21,22,23}.
    for (std::size_t k = 0; k < n; ++k) expected[alias.external_permutation[k]] = process.external_pdgs[k];
    if (alias.external_pdgs != expected)
        return fail_artifact(
            fmt::format("alias {} external_pdgs {} does not match external_permutation {}; expected {}",
                        text_forms::quoted(alias.id), text_forms::number_list(alias.external_pdgs),
                        text_forms::number_list(alias.external_permutation), text_forms::number_list(expected)));
    return {};
}

// Besides checking one process, this adds its id and alias ids to `public_ids` and its
// capabilities to the running union, both of which `validate` consults once all processes are
// done.
Status validate_process(const ArtifactProcess& process, PublicIds& public_ids, CapabilitySet& union_of_capabilities) {
    CORVESTA_TRY(check_stable_id(process.id, "process id"));
    CORVESTA_TRY(check_artifact_relative_path(process.physics_path, "runtime physics path"));
    // Parsed early but judged only after the next test, so an empty expression is reported as
    // empty and not as lacking a '>'.
    const std::optional<ParsedProcessExpression> sides = parse_process_expression(process.expression);
    if (process.expression.empty() || process.external_pdgs.size() < 3)
        return fail_artifact(
            fmt::format("process {} has an empty expression or fewer than three external particles", process.id));
    if (!sides)
        return fail_artifact(fmt::format("process {} expression must contain one '>' with particles on both sides",
                                         text_forms::quoted(process.id)));
    // Two incoming and two outgoing particles need exactly four codes. `validate_alias` depends on
    // this equality when it uses the incoming count to split the positions.
    if (sides->incoming.size() + sides->outgoing.size() != process.external_pdgs.size())
        return fail_artifact(fmt::format("process {} expression particle count does not match external_pdgs",
                                         text_forms::quoted(process.id)));
    if (!is_supported_color_accuracy(process.color_accuracy))
        return fail_artifact(fmt::format("process {} has unsupported color accuracy {}", process.id,
                                         text_forms::quoted(process.color_accuracy)));
    const CapabilitySet capabilities = CORVESTA_TRY(check_runtime_capability_ids(
        process.required_runtime_capabilities,
        fmt::format("process {}.required_runtime_capabilities", text_forms::quoted(process.id))));
    union_of_capabilities.insert(capabilities.begin(), capabilities.end());
    // The process id goes in before its aliases are looked at, so an alias that repeats its own
    // process's id is refused as a duplicate.
    if (!public_ids.insert(process.id).second)
        return fail_artifact(fmt::format("duplicate public process id {}", text_forms::quoted(process.id)));
    for (const ProcessAlias& alias : process.aliases) CORVESTA_TRY(validate_alias(process, *sides, alias, public_ids));
    return {};
}

// Uniqueness goes by name alone: the same name listed twice is refused even when the versions
// differ. Absent optional fields are skipped, but a present one must hold a well-formed value.
Status validate_dependencies(const std::vector<Dependency>& dependencies) {
    std::set<std::string, std::less<>> names;
    for (const Dependency& d : dependencies) {
        if (d.name.empty() || d.version.empty() || d.source.empty() || d.license.empty() ||
            !names.insert(d.name).second)
            return fail_artifact(fmt::format("invalid or duplicate dependency {}", text_forms::quoted(d.name)));
        if (d.content_sha256)
            CORVESTA_TRY(check_sha256_hex(*d.content_sha256, fmt::format("dependency {} content_sha256", d.name)));
        if (d.patch_sha256)
            CORVESTA_TRY(check_sha256_hex(*d.patch_sha256, fmt::format("dependency {} patch_sha256", d.name)));
        if (d.revision && d.revision->empty())
            return fail_artifact(fmt::format("dependency {} revision must be non-empty when present", d.name));
    }
    return {};
}

}  // namespace

// The steps are not freely interchangeable. Moving one changes which failure a manifest with
// several faults reports, and the checks after the process loop need the ids and capabilities
// which that loop gathers.
Status ArtifactManifest::validate() const {
    CORVESTA_TRY(check_sha256_hex(artifact_id, "artifact_id"));
    if (!is_rfc3339_date_time(created_utc))
        return fail_artifact(
            fmt::format("created_utc {} is not an RFC 3339 date-time", text_forms::quoted(created_utc)));
    CORVESTA_TRY(runtime_payload_identity_extension(extensions));
    if (producer.distribution != kProducerDistribution)
        return fail_compatibility(fmt::format("unsupported artifact producer {}; expected pyvorantel",
                                              text_forms::quoted(producer.distribution)));
    // Both versions are tested together and the message prints both, without saying which of the
    // two was refused.
    if (!check_producer_version(producer.version) || !check_producer_version(runtime.engine_version))
        return fail_compatibility(
            fmt::format("artifact producer/runtime version {}/{} is incompatible with Corvesta {}", producer.version,
                        runtime.engine_version, kRuntimeVersion));
    const VersionSet& v = producer.versions;
    CORVESTA_TRY(check_version(kRequiredPythonApi, v.python_api));
    CORVESTA_TRY(check_version(kRequiredToml, v.toml));
    CORVESTA_TRY(check_version(kRequiredCompiledModel, v.compiled_model));
    CORVESTA_TRY(check_version(kRequiredProcessArtifact, v.process_artifact));
    CORVESTA_TRY(check_version(kRequiredRuntimePhysics, v.runtime_physics));
    CORVESTA_TRY(check_version(kRequiredCAbi, v.c_abi));
    if (runtime.engine != kRuntimeEngine)
        return fail_compatibility(fmt::format("unsupported runtime engine {}", text_forms::quoted(runtime.engine)));
    // The producer target is checked first because it is the reference against which the payload
    // targets below are compared.
    CORVESTA_TRY(check_artifact_target(producer.target, "producer"));
    for (const Payload& payload : payloads) {
        // A payload without a target of its own has nothing to compare and passes.
        if (!payload.target) continue;
        CORVESTA_TRY(check_payload_target(producer.target, *payload.target, payload.path));
        CORVESTA_TRY(check_artifact_target(*payload.target, fmt::format("payload {}", payload.path)));
    }
    if (producer.git_revision && !is_lower_hex_git_revision(*producer.git_revision))
        return fail_artifact("producer.git_revision must be 40 lowercase hexadecimal characters");
    if (producer.native_build_inputs_sha256)
        CORVESTA_TRY(check_sha256_hex(*producer.native_build_inputs_sha256, "producer.native_build_inputs_sha256"));
    CORVESTA_TRY(check_sha256_hex(model.content_sha256, "model content_sha256"));
    // A missing restriction is fine, whereas one that is present but empty is refused.
    if (model.name.empty() || (model.restriction && model.restriction->empty()))
        return fail_artifact("model name and any model restriction must be non-empty");
    if (model.compiled_schema_version != kCompiledModelSchemaVersion)
        return fail_compatibility(fmt::format("compiled model schema {} is incompatible with required schema {}",
                                              model.compiled_schema_version, kCompiledModelSchemaVersion));
    if (configuration.toml_schema_version != kConfigurationTomlSchemaVersion)
        return fail_compatibility(fmt::format("configuration TOML schema {} is incompatible with required schema {}",
                                              configuration.toml_schema_version, kConfigurationTomlSchemaVersion));
    CORVESTA_TRY(check_artifact_relative_path(configuration.requested_path, "requested configuration path"));
    CORVESTA_TRY(check_artifact_relative_path(configuration.effective_path, "effective configuration path"));
    // The message identifies an adjustment by its zero-based position, so a fault in the second
    // entry is reported as adjustment 1.
    for (std::size_t i = 0; i < configuration.adjustments.size(); ++i) {
        const ConfigurationAdjustment& adjustment = configuration.adjustments[i];
        if (adjustment.path.empty() || adjustment.reason.empty())
            return fail_artifact(fmt::format("configuration adjustment {} requires non-empty path and reason", i));
    }
    CORVESTA_TRY(check_artifact_relative_path(runtime.evaluator_manifest_path, "evaluator manifest path"));
    // Kept as a set for the comparison with the union of the process declarations further down.
    const CapabilitySet runtime_capabilities = CORVESTA_TRY(
        check_runtime_capability_ids(runtime.required_runtime_capabilities, "runtime.required_runtime_capabilities"));
    if (runtime.api_bundle_path)
        CORVESTA_TRY(check_artifact_relative_path(*runtime.api_bundle_path, "API bundle path"));
    if (processes.empty()) return fail_artifact("artifact must contain at least one process");
    // Other kinds may hold one process or more. The empty list was refused just above, so this
    // message appears only when a Process artifact has two or more.
    if (kind == ArtifactKind::Process && processes.size() != 1)
        return fail_artifact("pyvorantel-process artifacts must contain exactly one process");
    // Declared outside the loop so that ids are unique across the whole artifact: an alias of the
    // first process also clashes with the id of the second.
    PublicIds public_ids;
    CapabilitySet union_of_capabilities;
    for (const ArtifactProcess& process : processes)
        CORVESTA_TRY(validate_process(process, public_ids, union_of_capabilities));
    // Equality works both ways. If one process declares a and b and another b and c, the runtime
    // list must hold a, b and c; a missing entry fails, and so does an extra one that no process
    // declares.
    if (runtime_capabilities != union_of_capabilities)
        return fail_artifact(
            "runtime.required_runtime_capabilities must equal the union of process capability declarations");
    // Passing the runtime set covers each process too, since the two were just found equal.
    CORVESTA_TRY(check_portable_evaluator_kinds(producer.target.triple, runtime_capabilities));
    // The set holds alias ids as well as process ids, so the default may name either. It is
    // complete only after the loop above.
    if (default_process_id && !public_ids.contains(*default_process_id))
        return fail_artifact(fmt::format("default process id {} does not identify a process or alias",
                                         text_forms::quoted(*default_process_id)));
    if (payloads.empty()) return fail_artifact("artifact must declare at least one payload");
    return validate_dependencies(dependencies);
}

}  // namespace corvesta::artifact
