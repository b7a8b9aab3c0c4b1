// The load of an on-the-fly process: the public metadata in place of the
// physics record, the runtime container with its single compact process
// seed, the prepared kernel pack with its template catalogues, the
// execution setup and the public selectors, each compared with the digest or
// identity another authenticated piece records, so that a load binds
// mutually consistent pieces or fails as a whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/artifact/loaded_artifact.hpp"
#include "core/artifact/process_selection.hpp"
#include "core/engine/on_the_fly_evaluation/lc_preparation.hpp"
#include "core/engine/on_the_fly_lane/on_the_fly_lane.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_contracted_color.hpp"
#include "core/engine/recurrence_load/runtime_parameters.hpp"
#include "core/engine/on_the_fly_manifest/on_the_fly_execution.hpp"
#include "core/engine/on_the_fly_manifest/on_the_fly_execution_manifest.hpp"
#include "core/engine/on_the_fly_manifest/on_the_fly_metadata.hpp"
#include "core/engine/on_the_fly_manifest/on_the_fly_public_metadata.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/engine/on_the_fly_manifest/on_the_fly_execution_manifest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/lc_ordinals.hpp"
#include "core/recurrence/on_the_fly/seed_codec.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::on_the_fly_load {

// True exactly for "full" and "nlc".
[[nodiscard]] bool is_contracted_color_accuracy(std::string_view name) noexcept;

// What the selection asks of the runtime, computed before anything is read.
struct OnTheFlySelectionFlags {
    bool remap = false;                 // an alias (or a concrete expression) was selected
    bool identity_permutation = false;  // no leg moves
    bool final_state_only = false;      // remapped, and no initial leg moves
};

[[nodiscard]] OnTheFlySelectionFlags on_the_fly_selection_flags(const artifact::ProcessSelection& selection,
                                                                std::span<const RecurrenceExternalLeg> external_legs);

// The manifest's census against the counts the bound seed gives: the public
// helicity count, and as colour-flow count 1 for contracted colour, else the
// public colour-flow count.
[[nodiscard]] Status check_selector_census(const on_the_fly_manifest::OnTheFlySelectorCensus& census,
                                           std::uint64_t public_helicity_count, std::uint64_t public_color_flow_count,
                                           std::string_view color_accuracy);

// What restoring saved caches derives from the lane alone, kept from one
// restore to the next. The seed, the templates and the selector domain are
// fixed at load, so the seed's identity check, the process preparation and
// a selection's queries come out the same every time; a cache that is then
// refused should cost only the checks of its own records. Only successes
// are kept: a step that failed runs again, and fails the same way.
struct OnTheFlyRestoreMemo {
    bool seed_identity_checked = false;
    // A process preparation made while the lane held none, kept until a
    // restore installs it into the lane.
    std::optional<on_the_fly::OnTheFlyGrammar> grammar;
    std::optional<on_the_fly::OnTheFlyResolvedCouplingPolicyV1> coupling_policy;
    // The last selection resolved: the requested axes and their queries.
    std::optional<std::vector<std::uint64_t>> selection_helicities;
    std::optional<std::vector<std::uint64_t>> selection_color_flows;
    std::optional<on_the_fly_evaluation::OnTheFlySelectionQueries> selection;
};

// What the load has authenticated and bound so far, in the order it is
// built: every piece is consistent with the others.
struct OnTheFlyLoadedLane {
    OnTheFlySelectionFlags flags;
    on_the_fly_manifest::OnTheFlyRuntimeMetadata metadata;
    on_the_fly_manifest::OnTheFlyPublicMetadataV1 public_metadata;
    on_the_fly::CompactProcessSeed seed;
    recurrence::RecurrenceTemplateCatalog templates;
    on_the_fly_manifest::OnTheFlyExecutionState execution;
    on_the_fly::LcSelectorDomain lc_binding;  // with the selection's alias permutation
    // On the heap, present exactly for contracted colour: the lane's
    // contracted context, read by the runtime's evaluation.
    std::unique_ptr<const BoundContractedColor> contracted_color;
    std::uint32_t construction_thread_budget = 0;
    on_the_fly_lane::OnTheFlyLaneState lane;  // the catalogues bound to the seed
    // The pack's derivation kernel, run again after each parameter update.
    std::optional<DerivedParameterEvaluator> derivation;
    OnTheFlyRestoreMemo restore_memo;
};

// The prepared Direct-Arena catalogue's executor map as a direct-template
// catalogue: one mapping per (role, binding) in key order, then the
// identity finalizer when the pool has one.
[[nodiscard]] Result<recurrence::PreparedDirectTemplateCatalog> prepared_catalog_from_direct_arena(
    const PreparedExecutorPool& pool);

// The pool's catalogue as above, which must carry the seed's direct-template
// catalogue digest. Binding the pool already compared the catalogue's
// declared digest with the seed's, so through a load this check guards the
// conversion rather than the artifact.
[[nodiscard]] Result<recurrence::PreparedDirectTemplateCatalog> seed_direct_template_catalog(
    const PreparedExecutorPool& pool, const on_the_fly::CompactProcessSeed& seed);

// The lane's load over an artifact whose evaluator manifest has the
// on-the-fly kind; `evaluator_directory` holds that manifest.
[[nodiscard]] Result<OnTheFlyLoadedLane> load_on_the_fly_lane(
    const artifact::LoadedArtifact& artifact, const artifact::ProcessSelection& selection,
    const on_the_fly_manifest::OnTheFlyExecutionManifest& manifest, const std::filesystem::path& evaluator_directory);

}  // namespace corvesta::on_the_fly_load
