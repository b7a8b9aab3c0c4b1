/*
 * Loads the auxiliary plan that serves single public helicities and proves that it fits its
 * process. Control runs from loader to bind to complete: the loader opens the container, loads the
 * dispatch, derives source domains and maps helicities; bind builds the executor pool; complete
 * compares identities, rechecks plan and dispatch, and inverts the mapping. Plan, dispatch and
 * domains are moved along this chain, so whatever reads them must run before the hand-over. The
 * physics check is a separate entry point that the loader does not call.
 */
#include "core/engine/recurrence_load/helicity_selector_companion.hpp"

#include <optional>
#include <utility>

#include "core/engine/recurrence_load/helicity_dispatch_load.hpp"
#include "core/engine/recurrence_load/public_axes.hpp"
#include "core/engine/recurrence_load/recurrence_assembly.hpp"
#include "core/engine/recurrence_load/recurrence_container.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/digest.hpp"

namespace corvesta {
namespace {

bool is_unit_coverage(const physics::Helicity& h) {
    // Exact comparisons: a NaN never equals, -0.0 equals 0.0.
    return h.structural_zero ? h.coefficient == 0.0 : h.coefficient == 1.0;
}

}  // namespace

// The coverage labels are tested before the rows; a structural zero must carry 0.0 and each other
// row 1.0, so 0.5 fails for both.
Status check_helicity_selector_companion_physics(const physics::ProcessPhysics& physics) {
    if (physics.coverage.helicities != "complete" || physics.coverage.color != "contracted")
        return fail_integrity(
            "recurrence helicity-selector companion requires complete helicity and contracted-color coverage");
    for (const physics::Helicity& h : physics.helicities)
        if (!is_unit_coverage(h))
            return fail_integrity(
                "recurrence helicity-selector companion requires unit physical-helicity "
                "coefficients and zero structural-zero coefficients");
    return {};
}

// Inverts by filling a table of optional slots and then demanding that none is empty. For example
// the mapping {2, 0, 1} over 3 rows sets slots 2, 0 and 1 to 0, 1 and 2, so the inverse is {1, 2,
// 0}.
Result<std::vector<std::uint32_t>> build_inverse_public_helicity_table(std::span<const std::uint64_t> mapping,
                                                                       std::uint64_t physics_helicities) {
    // `physics_helicities` counts rows the physics record already holds.
    std::vector<std::optional<std::uint32_t>> table(static_cast<std::size_t>(physics_helicities));
    for (std::size_t k = 0; k < mapping.size(); ++k) {
        const std::uint64_t r = mapping[k];
        // Must come before the table is indexed with r.
        if (r >= physics_helicities)
            return fail_integrity("persisted selector helicity maps outside the public physics axis");
        // A second resolved helicity on the same row, as in {0, 0}, would otherwise overwrite the
        // first unseen.
        if (table[r]) return fail_integrity("persisted selector helicity mapping repeats a public helicity");
        table[r] = CORVESTA_TRY(narrow_u32_or(
            k, [] { return CorvestaError::artifact("persisted selector resolved helicity exceeds u32"); }));
    }
    std::vector<std::uint32_t> inverse;
    inverse.reserve(table.size());
    for (const std::optional<std::uint32_t>& entry : table) {
        // A gap is found only after the whole mapping is placed: {0, 2} over 3 rows leaves row 1
        // empty.
        if (!entry) return fail_integrity("persisted selector does not cover the complete public helicity axis");
        inverse.push_back(*entry);
    }
    return inverse;
}

Result<HelicitySelectorCompanionRuntime> complete_persisted_helicity_selector(
    std::shared_ptr<const PreparedExecutorPool> pool, DirectRecurrencePlan plan, DirectHelicityDispatch dispatch,
    const CompanionManifestIdentities& identities, SourceDomainTable source_domains,
    std::span<const std::uint64_t> mapping, std::uint64_t physics_helicities) {
    // A caller may hand in its own pool, and the lines below dereference it.
    if (!pool) return fail_internal("persisted helicity selector has no executor pool");
    // Pointers and views borrow from the pool and the manifest strings; they are used only in the
    // loop below, before the pool is moved.
    const std::pair<const Sha256Digest*, std::string_view> identity_pairs[] = {
        {&pool->compiled_model, identities.compiled_model_digest},
        {&pool->recurrence_template_catalog, identities.recurrence_template_catalog_digest},
        {&pool->prepared_kernel_pack, identities.prepared_kernel_pack_digest},
        {&pool->catalog, identities.direct_template_catalog_digest},
    };
    for (const auto& [digest, expected] : identity_pairs)
        if (to_hex(*digest) != expected)
            return fail_integrity("complete prepared executor pool disagrees with recurrence manifest identities");
    if (plan.parts().strategy != RecurrenceStrategy::AllFlowUnion)
        return fail_integrity("persisted recurrence helicity selector is not all-flow-union");
    // The dispatch loader has run this check too; it is repeated because plan and dispatch arrive
    // here as separate arguments.
    CORVESTA_TRY(validate_helicity_dispatch_for_plan(dispatch, plan));
    // Together with the inversion below, this makes the number of resolved helicities equal to the
    // number of physics rows.
    if (mapping.size() != plan.parts().resolved_helicities.size())
        return fail_integrity("persisted selector helicity mapping does not cover its auxiliary plan");
    std::vector<std::uint32_t> inverse = CORVESTA_TRY(build_inverse_public_helicity_table(mapping, physics_helicities));
    // Reached only after all checks, so nothing is moved out on a failure path. The mapping is
    // copied because the span borrows the caller's storage.
    return HelicitySelectorCompanionRuntime{
        std::move(pool),     std::move(source_domains), std::move(plan),
        std::move(dispatch), std::move(inverse),        std::vector<std::uint64_t>(mapping.begin(), mapping.end())};
}

Result<HelicitySelectorCompanionRuntime> bind_persisted_helicity_selector(
    const RecurrenceProcessExecutorPack& packs, const artifact::LoadedArtifact& artifact, DirectRecurrencePlan plan,
    DirectHelicityDispatch dispatch, const CompanionManifestIdentities& identities, SourceDomainTable source_domains,
    std::span<const std::uint64_t> mapping, std::uint64_t physics_helicities) {
    // Binding reads the plan by reference, so it has to finish before the plan is moved on the
    // next statement.
    auto pool = std::make_shared<const PreparedExecutorPool>(
        CORVESTA_TRY(bind_process_direct_arena_packs(packs, artifact, plan)));
    return complete_persisted_helicity_selector(std::move(pool), std::move(plan), std::move(dispatch), identities,
                                                std::move(source_domains), mapping, physics_helicities);
}

Result<HelicitySelectorCompanionRuntime> load_recurrence_helicity_selector_companion(
    const artifact::LoadedArtifact& artifact, const std::filesystem::path& process_root,
    const RecurrenceExecutionManifest& manifest, const physics::ProcessPhysics& physics,
    const RuntimeParameterMap& parameters) {
    if (!manifest.helicity_selector_companion)
        return fail_integrity("recurrence companion loader was called without a companion descriptor");
    const RecurrenceHelicitySelectorCompanionManifest& companion = *manifest.helicity_selector_companion;
    ProcessBoundRecurrenceSchedule opened = CORVESTA_TRY(open_recurrence_runtime_container(
        artifact, process_root,
        recurrence_container_request(manifest, companion.plan, RecurrencePlanRole::HelicitySelectorCompanion)));
    const std::string& primary = manifest.plan.process_binding.process_digest;
    // Two digests are compared with the primary one: the descriptor's own and that of the process
    // binding inside its plan.
    if (companion.process_digest != primary || companion.plan.process_binding.process_digest != primary)
        return fail_integrity("recurrence helicity-selector companion is bound to a different primary process");
    DirectHelicityDispatch dispatch =
        CORVESTA_TRY(load_recurrence_helicity_dispatch(artifact, opened.plan, companion.plan.helicity_dispatch));
    // Source domains and mapping are both derived from `opened.plan`, so they come before the plan
    // is moved into the bind call.
    SourceDomainTable domains = CORVESTA_TRY(check_recurrence_source_ir(opened.plan, manifest, parameters));
    const std::vector<std::uint64_t> mapping = CORVESTA_TRY(map_resolved_helicities_to_physics(opened.plan, physics));
    // These are views into the manifest, which outlives the call.
    const CompanionManifestIdentities identities{
        manifest.compiled_model_digest, manifest.recurrence_template_catalog_digest,
        manifest.prepared_kernel_pack_digest, manifest.direct_template_catalog_digest};
    return bind_persisted_helicity_selector(opened.executors, artifact, std::move(opened.plan), std::move(dispatch),
                                            identities, std::move(domains), mapping, physics.helicities.size());
}

}  // namespace corvesta
