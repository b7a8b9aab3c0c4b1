/*
 * Rebuilds the exact tables of one recurrence process as a straight chain in which the first
 * failing step ends the load. The kernel pack supplies the template catalogue and the runtime
 * container supplies the plan, and the two are combined only after their catalogue digests agree.
 * Plan and catalogue are local working copies that the final build consumes, so whatever still has
 * to be read from either of them comes before it.
 */
#include "core/engine/recurrence_load/recurrence_exact_sections.hpp"

#include <utility>

#include "core/engine/recurrence_load/direct_arena_catalog.hpp"
#include "core/engine/recurrence_load/public_axes.hpp"
#include "core/engine/recurrence_load/recurrence_assembly.hpp"
#include "core/engine/recurrence_load/recurrence_container.hpp"
#include "core/engine/recurrence_load/recurrence_payloads.hpp"
#include "core/foundations/digest.hpp"

namespace corvesta {
namespace {

// The executors the catalogue's templates describe, in executor order (the
// catalogue check made the ids dense and zero-based).
std::vector<recurrence::DirectTemplateExecutor> catalog_executors(RecurrenceDirectTemplateCatalogManifest& catalog) {
    // The fields passed through std::move are taken out of the catalogue, so its templates are
    // used up by this call. Read anything else needed from them beforehand.
    std::vector<recurrence::DirectTemplateExecutor> out;
    out.reserve(catalog.templates.size());
    for (RecurrenceDirectTemplateManifest& t : catalog.templates) {
        recurrence::DirectTemplateExecutor e;
        e.role = std::move(t.role);
        e.destination_operation = std::move(t.destination_operation);
        e.parent_component_counts = std::move(t.parent_component_counts);
        e.runtime_template = std::move(t.payload_binding.runtime_template);
        e.prepared_kernel_id = t.payload_binding.prepared_kernel_id;
        e.direct_executor_id = t.direct_executor_id;
        e.destination_component_count = t.destination_component_count;
        e.momentum_operand_count = t.momentum_operand_count;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

Result<recurrence::RecurrenceExactSections> load_recurrence_exact_sections(const artifact::LoadedArtifact& artifact,
                                                                           const std::filesystem::path& process_root,
                                                                           const RecurrenceExecutionManifest& manifest,
                                                                           const physics::ProcessPhysics& physics) {
    const PreparedKernelPack pack = CORVESTA_TRY(load_recurrence_prepared_kernel_pack(
        artifact, manifest.kernel_pack.manifest_path, manifest.kernel_pack.payload_root));
    ProcessBoundRecurrenceSchedule opened = CORVESTA_TRY(open_recurrence_runtime_container(
        artifact, process_root, recurrence_container_request(manifest, manifest.plan, RecurrencePlanRole::Primary)));
    RecurrenceDirectTemplateCatalogManifest catalog = CORVESTA_TRY(load_prepared_direct_arena_template_catalog(
        pack.manifest, manifest.prepared_kernel_pack_digest, manifest.direct_template_catalog_digest));
    // The plan keeps this digest as raw bytes and the catalogue as hex text, hence the conversion
    // before comparing. The check comes before the templates become executors for this plan.
    if (catalog.catalog_digest != to_hex(opened.plan.parts().direct_template_catalog_digest))
        return fail_integrity("prepared Direct-Arena catalog digest does not match the recurrence plan");
    // This reads the plan, so it has to stay ahead of the build below, which moves the plan away.
    // The result waits in a local until there are sections to put it in.
    std::vector<std::uint32_t> flows = CORVESTA_TRY(
        bind_public_color_flows(opened.plan, manifest.runtime_metadata.public_color_flows, physics.color_components));
    recurrence::RecurrenceExactSections sections =
        recurrence::build_recurrence_exact_sections(std::move(opened.plan), manifest.key, catalog_executors(catalog));
    // The bound flows are the artifact's public ids, which the plan's own
    // targets only coincide with when the generator chose them so.
    sections.public_flow_ids = std::move(flows);
    return sections;
}

}  // namespace corvesta
