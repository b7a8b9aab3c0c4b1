// The helicity-selector companion of a contracted-colour recurrence process.
//
// A process whose primary plan contracts colour may carry a second,
// auxiliary plan of the same process: an all-flow-union plan with its own
// runtime container, process binding and resolved-helicity dispatch, whose
// resolved helicities cover the process's public helicity axis exactly once
// each.  The recurrence lane serves a call that selects one public helicity
// from that plan alone, one persisted family of row groups per helicity.
//
// The companion is loaded once per runtime, after the primary plan's
// container is open: its container is opened and checked like the primary
// one, it must be bound to the same process, its dispatch is loaded and
// checked against its plan, its source domains are derived, its resolved
// helicities are mapped to physics rows, and finally its executors are bound
// and the inverse public-helicity table is built.  Nothing of a failed load
// survives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/recurrence_load/executor_pool.hpp"
#include "core/engine/recurrence_load/runtime_parameters.hpp"
#include "core/engine/recurrence_load/source_domains.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"
#include "core/recurrence/direct_helicity_dispatch/helicity_dispatch.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta {

struct HelicitySelectorCompanionRuntime {
    std::shared_ptr<const PreparedExecutorPool> executor_pool;
    SourceDomainTable source_domains;
    DirectRecurrencePlan plan;
    DirectHelicityDispatch helicity_dispatch;
    // Per physics helicity row, the companion resolved helicity that maps to it.
    std::vector<std::uint32_t> inverse_public_helicities;
    // Per companion resolved helicity, its physics helicity row (what the
    // inverse was built from; a bootstrap image stores it).
    std::vector<std::uint64_t> helicity_mapping;
};

// The four identities the companion's executor pool must carry, as 64
// lowercase hexadecimal characters.
struct CompanionManifestIdentities {
    std::string_view compiled_model_digest;
    std::string_view recurrence_template_catalog_digest;
    std::string_view prepared_kernel_pack_digest;
    std::string_view direct_template_catalog_digest;
};

// Integrity "recurrence helicity-selector companion requires complete
// helicity and contracted-color coverage" / "... requires unit
// physical-helicity coefficients and zero structural-zero coefficients".
[[nodiscard]] Status check_helicity_selector_companion_physics(const physics::ProcessPhysics& physics);

// The inverse of a resolved-helicity -> physics-row mapping over
// `physics_helicities` rows; every row must be covered exactly once.
[[nodiscard]] Result<std::vector<std::uint32_t>> build_inverse_public_helicity_table(
    std::span<const std::uint64_t> mapping, std::uint64_t physics_helicities);

// Everything of `bind_persisted_helicity_selector` after the executors are
// bound into `pool`, in the same order.
[[nodiscard]] Result<HelicitySelectorCompanionRuntime> complete_persisted_helicity_selector(
    std::shared_ptr<const PreparedExecutorPool> pool, DirectRecurrencePlan plan, DirectHelicityDispatch dispatch,
    const CompanionManifestIdentities& identities, SourceDomainTable source_domains,
    std::span<const std::uint64_t> mapping, std::uint64_t physics_helicities);

// The companion's executors bound and checked, its plan an all-flow-union
// plan whose dispatch still fits it, and its mapping inverted.
[[nodiscard]] Result<HelicitySelectorCompanionRuntime> bind_persisted_helicity_selector(
    const RecurrenceProcessExecutorPack& packs, const artifact::LoadedArtifact& artifact, DirectRecurrencePlan plan,
    DirectHelicityDispatch dispatch, const CompanionManifestIdentities& identities, SourceDomainTable source_domains,
    std::span<const std::uint64_t> mapping, std::uint64_t physics_helicities);

// The artifact path: `parameters` are the primary runtime's parameter slots
// the source domains are derived with.
[[nodiscard]] Result<HelicitySelectorCompanionRuntime> load_recurrence_helicity_selector_companion(
    const artifact::LoadedArtifact& artifact, const std::filesystem::path& process_root,
    const RecurrenceExecutionManifest& manifest, const physics::ProcessPhysics& physics,
    const RuntimeParameterMap& parameters);

}  // namespace corvesta
