/*
 * Turns an execution manifest's kernel-pack reference into an OnTheFlyKernelPack. The declared
 * pack manifest is looked up in the artifact, read, parsed and validated, and the template
 * catalogue embedded in it as text is then authenticated and converted by the second function. The
 * first failing step ends the load with its error.
 */
#include "core/engine/on_the_fly_manifest/on_the_fly_kernel_pack.hpp"

#include <fmt/format.h>

#include "core/engine/eager_v3_manifest/eager_v3_kernel_pack.hpp"
#include "core/engine/kernel_pack/kernel_pack.hpp"
#include "core/evaluator/payload_paths.hpp"
#include "core/foundations/utf8.hpp"
#include "core/json/json.hpp"
#include "core/recurrence/template_json/semantic_catalog.hpp"
#include "core/recurrence/template_json/template_conversion.hpp"

namespace corvesta::on_the_fly_manifest {
Result<OnTheFlyKernelPack> read_on_the_fly_kernel_pack(const artifact::LoadedArtifact& artifact,
                                                       const OnTheFlyExecutionManifest& manifest) {
    const std::string pack_path = CORVESTA_TRY(evaluator::check_declared_relative_path(
        manifest.kernel_pack.manifest_path, "on-the-fly prepared kernel-pack manifest path"));
    if (!is_valid_utf8(pack_path)) return fail_security("on-the-fly prepared kernel-pack path is not UTF-8");
    const artifact::Payload* entry = CORVESTA_TRY(artifact::find_declared_payload(artifact, pack_path));
    // The role is tested before the bytes are read, so a payload declared for another role does
    // not reach the parser.
    if (entry->role != artifact::PayloadRole::EvaluatorManifest)
        return fail_security("on-the-fly prepared kernel-pack manifest has the wrong payload role");
    const std::vector<std::uint8_t> bytes = CORVESTA_TRY(artifact::read_declared_payload(artifact, pack_path));
    json::ReadResult<kernel_pack::PreparedKernelPackManifest> parsed =
        kernel_pack::parse_prepared_kernel_pack(std::span<const std::uint8_t>(bytes));
    if (!parsed)
        return fail_serialization(
            fmt::format("could not parse on-the-fly prepared kernel pack: {}", parsed.error().to_string()));
    kernel_pack::PreparedKernelPackManifest pack = std::move(*parsed);
    CORVESTA_TRY(eager_v3::validate_prepared_kernel_pack(pack));
    CORVESTA_TRY(eager_v3::require_portable_tarnex_kernel_pack(pack, artifact.manifest.producer.target, "recurrence"));
    // Joining with operator/ would discard the artifact root if the right side were absolute, so
    // the payload root passes the relative-path check before the join below.
    const std::string payload_root = CORVESTA_TRY(evaluator::check_declared_relative_path(
        manifest.kernel_pack.payload_root, "on-the-fly prepared kernel payload root"));
    // The catalogue text is read from the pack here, before the return statement moves the pack
    // away; reading it after that move would see a moved-from string.
    recurrence::RecurrenceTemplateCatalog templates =
        CORVESTA_TRY(read_prepared_recurrence_template_catalog(pack.recurrence_template));
    return OnTheFlyKernelPack{std::move(pack), artifact.root / payload_root, std::move(templates)};
}

Result<recurrence::RecurrenceTemplateCatalog> read_prepared_recurrence_template_catalog(
    const std::optional<std::string>& text) {
    if (!text) return fail_compatibility("on-the-fly execution requires the prepared recurrence template catalog");
    Result<json::Value> value = json::parse_value(*text);
    if (!value)
        return fail_serialization(
            fmt::format("could not parse prepared recurrence template catalog: {}", value.error().message));
    // Authentication looks at the parsed value while it is still intact; the conversion after it
    // consumes the value by move.
    CORVESTA_TRY(recurrence::authenticate_semantic_catalog_json(*value));
    return recurrence::parse_semantic_catalog_json(std::move(*value));
}

}  // namespace corvesta::on_the_fly_manifest
