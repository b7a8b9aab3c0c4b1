/*
 * Parses the bytes of an execution manifest and refuses it unless its kind, process, capabilities,
 * paths, options and colour policy all agree. The parser works on one record from top to bottom:
 * the colour accuracy is narrowed to "lc", "nlc" or "full" first, and the selector-policy and
 * metadata checks then judge the rest against it. The raw metadata is read into a typed record
 * that is stored back in the manifest, so a caller gets either a fully checked manifest or the
 * first error.
 */
#include "core/engine/on_the_fly_manifest/on_the_fly_manifest.hpp"

#include <set>

#include <fmt/format.h>

#include "core/artifact/process_identity.hpp"
#include "core/engine/on_the_fly_manifest/on_the_fly_metadata.hpp"
#include "core/engine/vocabulary/capability_lists.hpp"
#include "core/evaluator/payload_paths.hpp"

namespace corvesta::on_the_fly_manifest {

using runtime_load::as_duplicate_free_set;
using runtime_load::CapabilitySet;
using runtime_load::format_capability_set;

namespace {

// Whether the runtime metadata names a symmetric-group Fourier factorization
// of its colour contraction.
bool has_symmetric_group_factorization(const json::Value& metadata) {
    // Each lookup passes null on when a member is absent or has another JSON type, so a malformed
    // chain simply answers false. This runs on the raw value, before the typed read, which is
    // where a wrong shape is reported as an error.
    const json::Object* object = metadata.as_object();
    const json::Value* contraction = object ? object->find("color_contraction") : nullptr;
    const json::Object* contraction_object = contraction ? contraction->as_object() : nullptr;
    const json::Value* factorization = contraction_object ? contraction_object->find("factorization") : nullptr;
    const json::Object* factorization_object = factorization ? factorization->as_object() : nullptr;
    const json::Value* kind = factorization_object ? factorization_object->find("kind") : nullptr;
    const std::string* text = kind ? kind->as_string() : nullptr;
    return text != nullptr && *text == kSymmetricGroupFourierFactorization;
}

}  // namespace

Status check_on_the_fly_selector_policy(const OnTheFlySelectorPolicy& policy, std::string_view color_accuracy) {
    if (policy.reference_color_word) {
        // A word such as {2, 1, 3} passes, while {1, 1} fails on the repeat and {0, 1} on the
        // zero. An empty word passes too, and labels are not compared with the external legs here.
        std::set<std::uint32_t> seen;
        for (const std::uint32_t label : *policy.reference_color_word)
            if (label == 0 || !seen.insert(label).second)
                return fail_artifact("on-the-fly reference color word must contain unique positive external labels");
    }
    if (policy.selector_census.physical_helicity_count == 0 || policy.selector_census.physical_color_flow_count == 0)
        return fail_artifact("on-the-fly selector census counts must be positive");
    // Starting from false makes every pairing not listed below a refusal: "lc" with "contracted"
    // coverage fails, as does an accuracy that is none of the three.
    bool agrees = false;
    if (color_accuracy == "lc" && policy.color_coverage == "complete") {
        agrees = policy.color_basis == "trace";
    } else if ((color_accuracy == "full" || color_accuracy == "nlc") && policy.color_coverage == "contracted") {
        // A contracted policy must count exactly one physical colour flow and must not fold trace
        // reflections.
        agrees = policy.selector_census.physical_color_flow_count == 1 && !policy.trace_reflections_folded;
    }
    if (!agrees) return fail_integrity("on-the-fly selector policy disagrees with its color accuracy");
    return {};
}

Status read_on_the_fly_runtime_container_ref(const OnTheFlyRuntimeContainer& container) {
    // The contract is compared before the paths, so a container of another schema is reported as
    // incompatible and not as a path violation.
    if (container.kind != kOnTheFlyRuntimeContainerKind ||
        container.schema_version != kOnTheFlyRuntimeContainerSchema ||
        container.storage_abi != kOnTheFlyRuntimeContainerStorageAbi)
        return fail_compatibility("unsupported on-the-fly runtime-container contract");
    if (container.path != kOnTheFlyRuntimeContainerPath || container.seed_member_path != kOnTheFlyProcessSeedMemberPath)
        return fail_security("on-the-fly runtime container or seed path is not canonical");
    CORVESTA_TRY(evaluator::check_declared_relative_path(container.path, "on-the-fly runtime container"));
    CORVESTA_TRY(evaluator::check_declared_relative_path(container.seed_member_path, "on-the-fly process seed"));
    return {};
}

Result<OnTheFlyExecutionManifest> parse_on_the_fly_execution_manifest(std::span<const std::uint8_t> bytes,
                                                                      const artifact::ArtifactProcess& outer) {
    json::ReadResult<OnTheFlyExecutionManifest> read = json::read_json<OnTheFlyExecutionManifest>(bytes);
    if (!read)
        return fail_serialization(
            fmt::format("could not parse on-the-fly execution manifest: {}", read.error().to_string()));
    OnTheFlyExecutionManifest m = std::move(*read);
    // The metadata is a record: anything else fails the read itself, before
    // any check of the manifest's content.
    if (!m.runtime_metadata.is_object())
        return fail_serialization("could not parse on-the-fly execution manifest: runtime_metadata must be an object");
    if (!m.is(3, kOnTheFlyExecutionKind))
        return fail_compatibility(fmt::format(
            "unsupported on-the-fly execution kind {} schema {}; regenerate the artifact", m.kind, m.schema_version));
    if (!artifact::declares_process(outer, m))
        return fail_integrity(fmt::format("on-the-fly execution manifest does not match outer process {}", outer.id));

    // The set the manifest must declare is derived from its own content. An "nlc" manifest whose
    // metadata names the factorization needs the base, contracted-colour and FFT capabilities;
    // without the factorization it needs just the first two.
    CapabilitySet expected{std::string(kOnTheFlyBaseCapability)};
    if (m.color_accuracy == "lc") {
        expected.emplace(kOnTheFlyLcColorCapability);
    } else if (m.color_accuracy == "nlc" || m.color_accuracy == "full") {
        expected.emplace(kOnTheFlyContractedColorCapability);
        if (has_symmetric_group_factorization(m.runtime_metadata)) expected.emplace(kSymmetricGroupFftCapability);
    } else {
        return fail_compatibility(fmt::format("unsupported on-the-fly color accuracy {}", m.color_accuracy));
    }
    CapabilitySet declared;
    // Equality is demanded both ways, so a surplus capability is refused just like a missing one.
    // The comparison runs only once the declared list has been turned into a set successfully.
    if (!as_duplicate_free_set(m.required_runtime_capabilities, declared) || declared != expected)
        return fail_integrity(
            fmt::format("on-the-fly execution must require exactly {}", format_capability_set(expected)));

    if (m.kernel_pack.manifest_path != kOnTheFlyKernelPackManifestPath ||
        m.kernel_pack.payload_root != kOnTheFlyKernelPayloadRoot)
        return fail_security("on-the-fly prepared-kernel paths are not canonical");
    if (m.runtime_options.point_tile_size == 0) return fail_artifact("on-the-fly point_tile_size must be positive");
    if (m.runtime_options.query_construction_threads == 0)
        return fail_artifact("on-the-fly query_construction_threads must be positive");
    CORVESTA_TRY(check_on_the_fly_selector_policy(m.selector_policy, m.color_accuracy));
    // The typed record is kept beside the raw JSON value it came from. The colour accuracy passed
    // here is already known to be one of the three accepted spellings.
    m.checked_metadata =
        CORVESTA_TRY(load_on_the_fly_runtime_metadata(m.runtime_metadata, m.external_pdg_order, m.color_accuracy));
    CORVESTA_TRY(read_on_the_fly_runtime_container_ref(m.runtime_container));
    return m;
}

}  // namespace corvesta::on_the_fly_manifest
