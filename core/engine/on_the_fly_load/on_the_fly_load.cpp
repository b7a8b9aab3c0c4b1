/*
 * Turns an artifact's records for one process into a bound on-the-fly lane. The load reads public
 * metadata, process seed and kernel pack in turn, binds executors, source domains, parameter
 * values and colour, and hands all of it to the final lane binding. Many stages are checked
 * against digests or counts from an earlier one, so the order of steps matters, and the first
 * failure ends the load with its error. The smaller functions derive the selection flags, compare
 * the selector census and build the direct template catalogue that the load needs.
 */
#include "core/engine/on_the_fly_load/on_the_fly_load.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/engine/on_the_fly_lane/on_the_fly_lane.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_sources.hpp"
#include "core/engine/on_the_fly_manifest/on_the_fly_kernel_pack.hpp"
#include "core/engine/recurrence_load/direct_arena_catalog.hpp"
#include "core/engine/recurrence_load/runtime_parameters.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_checks.hpp"
#include "core/foundations/dense_code.hpp"
#include "core/qelbin/qelbin_reader.hpp"
#include "core/recurrence/on_the_fly/seed_builder/source_builder.hpp"
#include "core/recurrence/on_the_fly/seed_identity.hpp"

namespace corvesta::on_the_fly_load {

using on_the_fly_lane::LaneCatalogBinding;
using on_the_fly_lane::bind_lane_catalogs_to_seed;
using on_the_fly_lane::install_symmetric_group_workspace;
using on_the_fly_lane::on_the_fly_worker_budget;
using on_the_fly_lane::selector_census_mismatch_error;

// The match is exact and case-sensitive; for any other name the census check expects one flow per
// public colour flow.
bool is_contracted_color_accuracy(std::string_view name) noexcept { return name == "full" || name == "nlc"; }

// Derives what the external permutation does to the legs. With two initial legs, a remapped {0, 1,
// 3, 2} is not the identity but is final-state only, while {1, 0, 2, 3} is neither. An empty
// permutation counts as the identity.
OnTheFlySelectionFlags on_the_fly_selection_flags(const artifact::ProcessSelection& selection,
                                                  std::span<const RecurrenceExternalLeg> external_legs) {
    const std::span<const std::uint64_t> permutation = selection.external_permutation;
    OnTheFlySelectionFlags flags;
    flags.remap = selection.alias.has_value() || selection.concrete;
    flags.identity_permutation = true;
    for (std::size_t i = 0; i < permutation.size(); ++i) flags.identity_permutation &= permutation[i] == i;
    if (flags.remap) {
        // The number of initial legs is used below as a prefix length, so the test relies on the
        // initial legs standing at the front of the permutation.
        const std::size_t initial = static_cast<std::size_t>(
            std::count_if(external_legs.begin(), external_legs.end(), [](const auto& leg) { return leg.is_initial; }));
        // Positions beyond the end of the permutation count as fixed.
        flags.final_state_only = true;
        for (std::size_t i = 0; i < std::min(initial, permutation.size()); ++i)
            flags.final_state_only &= permutation[i] == i;
    }
    return flags;
}

// Compares the manifest's recorded counts with those of the bound colour. With 6 public flows,
// "nlc" or "full" must record 1 flow and any other accuracy must record 6; the helicity count must
// agree in each case.
Status check_selector_census(const on_the_fly_manifest::OnTheFlySelectorCensus& census,
                             std::uint64_t public_helicity_count, std::uint64_t public_color_flow_count,
                             std::string_view color_accuracy) {
    const std::uint64_t expected_flows = is_contracted_color_accuracy(color_accuracy) ? 1 : public_color_flow_count;
    if (census.physical_helicity_count != public_helicity_count || census.physical_color_flow_count != expected_flows)
        return fail(selector_census_mismatch_error());
    return {};
}

}  // namespace corvesta::on_the_fly_load

namespace corvesta::on_the_fly_load {
namespace {

constexpr std::string_view kPublicMetadataMediaType = "application/json";
constexpr std::string_view kRuntimeContainerMediaType = "application/octet-stream";

// Role, media type and process key must all match, and the payload must not be executable. A
// payload that names no process is refused, not taken as shared, and the presence test has to come
// before the dereference.
bool owned_by(const artifact::Payload& payload, artifact::PayloadRole role, std::string_view media_type,
              std::string_view key) {
    return payload.role == role && payload.media_type == media_type && !payload.executable &&
           payload.process_id.has_value() && *payload.process_id == key;
}

// The seed's digests and external sources as the manifest records them.
Status check_seed_identity(const on_the_fly::CompactProcessSeed& seed,
                           const on_the_fly::OnTheFlyProcessSeedIdentityV1& recorded) {
    // The identity is computed afresh from the decoded seed and compared as one value, so a
    // difference in any part of it gives the same Integrity error.
    if (on_the_fly::OnTheFlyProcessSeedIdentityV1::from_seed(seed) != recorded)
        return fail_integrity("on-the-fly execution metadata does not identify its decoded process seed");
    return {};
}

// Finds the container the manifest names, checks its inventory entry, opens it against the
// declared digest and decodes its single member. The seed is only decoded here; the caller
// compares it with the recorded identity.
Result<on_the_fly::CompactProcessSeed> read_process_seed(const artifact::LoadedArtifact& artifact,
                                                         const on_the_fly_manifest::OnTheFlyExecutionManifest& manifest,
                                                         const std::filesystem::path& evaluator_directory) {
    const artifact::EvaluatorPayloadRoot root =
        CORVESTA_TRY(artifact::resolve_evaluator_payload_root(artifact, evaluator_directory));
    // The manifest's path is relative to the evaluator payload root; the resolved form is what the
    // inventory lookup, the open call and the display name use.
    const std::string path = CORVESTA_TRY(
        artifact::resolve_evaluator_payload_path(artifact.root, root.payload_root / manifest.runtime_container.path));
    const artifact::Payload* entry = CORVESTA_TRY(artifact::find_declared_payload(artifact, path));
    // The entry is judged before the file is opened, so a payload of another role or process is
    // refused without reading it.
    if (!owned_by(*entry, artifact::PayloadRole::EvaluatorState, kRuntimeContainerMediaType, manifest.key))
        return fail_integrity("on-the-fly runtime container has the wrong authenticated payload role");
    artifact::OpenPayloadFile file = CORVESTA_TRY(artifact::open_declared_payload(artifact, path));
    // The expected digest comes from the inventory entry, and text that does not parse as a digest
    // ends the load here.
    const Sha256Digest expected = CORVESTA_TRY(parse_recurrence_sha256_hex(entry->sha256));
    const std::string display = (artifact.root / path).string();
    // The snapshot is checked against the digest as a whole before any
    // member is read from it.
    const QelbinContainer container =
        CORVESTA_TRY(QelbinContainer::open_verified(std::move(file.file), display, expected));
    if (container.member_count() != 1)
        return fail_integrity("on-the-fly runtime container must contain exactly its compact process seed");
    // A container whose one member sits at another path fails in the
    // container's own lookup, with the reader's message, as every lane's
    // missing member does; a member found at the path must then be the seed.
    const QelbinMemberEntry* member =
        CORVESTA_TRY(container.find_member(on_the_fly_manifest::kOnTheFlyProcessSeedMemberPath));
    // The manifest's own member path must equal the fixed path used for the lookup, and the member
    // must be of the seed kind; being found at the path is not enough.
    if (member->logical_path != manifest.runtime_container.seed_member_path ||
        member->member_kind != QelbinMemberKind::OnTheFlyProcessSeed)
        return fail_integrity("on-the-fly runtime container does not contain the canonical process-seed member");
    const std::span<const std::uint8_t> payload =
        CORVESTA_TRY(container.member_payload(on_the_fly_manifest::kOnTheFlyProcessSeedMemberPath));
    // The payload is a span taken from the local container, so decoding has to finish before this
    // function returns.
    return on_the_fly::decode_on_the_fly_process_seed(payload);
}

}  // namespace

// Translates the pool's semantic bindings into template mappings and builds the catalogue from
// them. The pool is only read, so the caller can still move it into the lane afterwards.
Result<recurrence::PreparedDirectTemplateCatalog> prepared_catalog_from_direct_arena(const PreparedExecutorPool& pool) {
    std::vector<recurrence::DirectTemplateMapping> mappings;
    // One slot more than the bindings, for the identity finalizer that may follow.
    mappings.reserve(pool.semantic_bindings.size() + 1);
    for (const auto& [key, value] : pool.semantic_bindings) {
        // The binding key holds the role as a plain code; a code that is no executor role is an
        // Internal error, not a mapping to be skipped.
        const std::optional<DirectExecutorRole> role = dense_code<DirectExecutorRole::Closure>(key.first);
        if (!role) return fail_internal("prepared Direct-Arena catalog holds an unknown executor role");
        mappings.push_back(
            {recurrence::DirectTemplateMappingKey::evaluator(*role, key.second), value.second, value.first});
    }
    // The identity finalizer has no entry among the semantic bindings, so it gets a mapping of its
    // own under the identity key, and only if the pool has one.
    if (pool.identity_finalizer)
        mappings.push_back({recurrence::DirectTemplateMappingKey::identity(), *pool.identity_finalizer, {0, 1}});
    return recurrence::PreparedDirectTemplateCatalog::build(pool.catalog, mappings);
}

// The catalogue is rebuilt from the executors actually bound, and its digest must equal the one
// stored in the seed. A seed made for another set of executors stops here, before the lane is
// bound.
Result<recurrence::PreparedDirectTemplateCatalog> seed_direct_template_catalog(
    const PreparedExecutorPool& pool, const on_the_fly::CompactProcessSeed& seed) {
    recurrence::PreparedDirectTemplateCatalog direct = CORVESTA_TRY(prepared_catalog_from_direct_arena(pool));
    if (direct.catalog_digest() != seed.direct_catalog_digest)
        return fail_integrity("on-the-fly prepared Direct-Arena catalog disagrees with the compact process seed");
    return direct;
}

Result<OnTheFlyLoadedLane> load_on_the_fly_lane(const artifact::LoadedArtifact& artifact,
                                                const artifact::ProcessSelection& selection,
                                                const on_the_fly_manifest::OnTheFlyExecutionManifest& manifest,
                                                const std::filesystem::path& evaluator_directory) {
    OnTheFlyLoadedLane lane;
    // The metadata's records, checked when the manifest was parsed:
    // everything below reads them.
    lane.metadata = manifest.checked_metadata;
    // The flags need the external legs, so this has to follow the metadata copy above.
    lane.flags = on_the_fly_selection_flags(selection, lane.metadata.external_legs);

    const std::string& physics_path = selection.process.physics_path;
    const artifact::Payload* public_entry = CORVESTA_TRY(artifact::find_declared_payload(artifact, physics_path));
    // The role is checked on the inventory entry before the bytes are read and parsed.
    if (!owned_by(*public_entry, artifact::PayloadRole::RuntimePhysics, kPublicMetadataMediaType, manifest.key))
        return fail_integrity("on-the-fly compact public metadata has the wrong authenticated payload role");
    const std::vector<std::uint8_t> public_bytes =
        CORVESTA_TRY(artifact::read_declared_payload(artifact, physics_path));
    // The parser also receives the manifest's key, process, colour accuracy and external legs, so
    // the public metadata is read in the context of the execution manifest.
    lane.public_metadata = CORVESTA_TRY(on_the_fly_manifest::parse_on_the_fly_public_metadata(
        public_bytes, physics_path, selection.process,
        {manifest.key, manifest.process, manifest.color_accuracy, lane.metadata.external_legs}));

    lane.seed = CORVESTA_TRY(read_process_seed(artifact, manifest, evaluator_directory));
    // The comparison comes before the source mass slots are resolved further down, so it sees the
    // seed as it was decoded.
    CORVESTA_TRY(check_seed_identity(lane.seed, lane.metadata.process_seed_identity));

    on_the_fly_manifest::OnTheFlyKernelPack pack =
        CORVESTA_TRY(on_the_fly_manifest::read_on_the_fly_kernel_pack(artifact, manifest));
    // Only the templates are moved out; the kernel pack and its payload root are still read from
    // the same object below.
    lane.templates = std::move(pack.templates);
    // This refers into the lane's templates and is read again when the binding inputs are filled,
    // so the templates must stay in place until then.
    const recurrence::TemplateInputSummary& summary = lane.templates.summary;
    // Template catalogue, compiled model and prepared kernel pack must all be the ones the seed
    // was built from; one differing digest is enough to refuse the load.
    if (lane.seed.template_catalog_digest != summary.catalog_digest ||
        lane.seed.model_digest != summary.compiled_model_digest ||
        lane.seed.prepared_pack_digest != summary.prepared_kernel_pack_digest)
        return fail_integrity("on-the-fly process seed disagrees with the authenticated recurrence template catalog");
    // The mass slot each source state stores is derived again from the
    // authenticated catalogue and this artifact's parameter projection.
    CORVESTA_TRY(
        resolve_source_mass_parameters(lane.seed.source_anchors, lane.templates, lane.metadata.parameter_projection));

    // Kernels are read through the artifact's inventory: every payload the
    // pack names is verified against its declared digest as it is read, so
    // nothing is bound or run from a file that changed after the check.
    const artifact::EvaluatorPayloadRoot kernel_root =
        CORVESTA_TRY(artifact::resolve_evaluator_payload_root(artifact, pack.payload_root));
    // The digests expected of the pack and of the direct catalogue are taken from the seed, which
    // was compared with the pack's template summary above.
    PreparedExecutorPool pool = CORVESTA_TRY(bind_prepared_direct_arena_catalog(
        pack.pack, kernel_root, to_hex(lane.seed.prepared_pack_digest), to_hex(lane.seed.direct_catalog_digest)));
    recurrence::PreparedDirectTemplateCatalog direct = CORVESTA_TRY(seed_direct_template_catalog(pool, lane.seed));
    SourceDomainTable source_domains = CORVESTA_TRY(build_on_the_fly_source_domains(lane.seed, lane.templates));
    // The dispatch domains are prepared from the pool's roles and consume the source domains; the
    // result may be empty and is passed on as such.
    std::optional<SourceDomainTable> dispatch_domains =
        CORVESTA_TRY(prepare_source_dispatch_domains(pool.roles, std::move(source_domains)));
    // The crossed values each state stores are proved against its templates
    // as the build proved them, and its particle against its external leg: a
    // seed edited and declared again under its new identity would otherwise
    // evaluate with another phase, spin or particle.
    std::vector<std::int32_t> outgoing_pdgs;
    // The PDG codes are gathered in the order of the external legs, which is the order the source
    // state check receives.
    outgoing_pdgs.reserve(lane.metadata.external_legs.size());
    for (const RecurrenceExternalLeg& leg : lane.metadata.external_legs) outgoing_pdgs.push_back(leg.outgoing_pdg);
    CORVESTA_TRY(on_the_fly::check_seed_source_states(lane.seed.source_anchors, lane.templates, outgoing_pdgs));

    lane.execution = CORVESTA_TRY(on_the_fly_manifest::prepare_on_the_fly_execution(manifest, lane.metadata));
    // Values start as the defaults, one per runtime parameter and in the same order. The derived
    // parameters are evaluated on this list before it is moved into the binding inputs.
    std::vector<double> values;
    values.reserve(lane.execution.runtime_parameters.size());
    for (const RecurrenceRuntimeParameter& p : lane.execution.runtime_parameters) values.push_back(p.default_value);
    // The parameter list is cloned because the lane's execution record keeps its own, which is
    // still read below.
    lane.derivation = CORVESTA_TRY(bind_prepared_model_parameter_kernel(
        pack.pack.kernels, clone_recurrence_runtime_parameters(lane.execution.runtime_parameters), kernel_root));
    CORVESTA_TRY(evaluate_derived_model_parameters(lane.derivation, values));

    on_the_fly::LcSelectorDomain binding = CORVESTA_TRY(on_the_fly_manifest::bind_lc_public_color_with(
        lane.seed, on_the_fly_manifest::copy_lc_color_binding_settings(manifest.selector_policy)));
    // The census is compared with the binding as made from the seed, before the selection's
    // permutation is applied to it.
    CORVESTA_TRY(check_selector_census(manifest.selector_policy.selector_census, binding.public_helicity_count,
                                       binding.unfolded_color_count, manifest.color_accuracy));
    // The unfolded flow count of the binding serves as the structural owner count, so this must
    // also run before the binding is moved into the permutation step.
    std::optional<BoundContractedColor> contracted = CORVESTA_TRY(
        bind_contracted_color_owners(artifact, evaluator_directory,
                                     {manifest.key, manifest.color_accuracy, &lane.seed, binding.unfolded_color_count,
                                      &lane.metadata.color_contraction, manifest.runtime_options.point_tile_size}));
    // A null pointer means that the lane is not contracted; the descriptions and the workspace
    // step below test for exactly that.
    if (contracted) lane.contracted_color = std::make_unique<const BoundContractedColor>(std::move(*contracted));
    // From here on the public selectors follow the selection's external permutation; the local
    // binding is moved from and must not be read again.
    lane.lc_binding =
        CORVESTA_TRY(on_the_fly::map_artifact_alias_permutation(std::move(binding), selection.external_permutation));
    lane.construction_thread_budget = on_the_fly_worker_budget(manifest.runtime_options.query_construction_threads);

    LaneCatalogBinding binding_inputs;
    binding_inputs.catalogs = {summary.catalog_digest, summary.compiled_model_digest,
                               summary.prepared_kernel_pack_digest,
                               static_cast<std::uint32_t>(lane.execution.prepared_parameter_defaults.size())};
    binding_inputs.direct_templates = std::move(direct);
    // The seed is copied, not moved, because the loaded lane keeps its own for resolving selector
    // ids.
    binding_inputs.seed = lane.seed;
    // The pool is moved into shared, read-only ownership. It has to come after the direct
    // catalogue and the dispatch domains, which were both built from the local pool.
    binding_inputs.executors = std::make_shared<const PreparedExecutorPool>(std::move(pool));
    binding_inputs.source_dispatch_domains = std::move(dispatch_domains);
    // The requested and the effective thread count are both handed over; the effective one is the
    // budget worked out from the request.
    binding_inputs.requested_threads = manifest.runtime_options.query_construction_threads;
    binding_inputs.effective_threads = lane.construction_thread_budget;
    binding_inputs.prepared_defaults = lane.execution.prepared_parameter_defaults;
    // Each entry ties a runtime slot to one component of a prepared parameter, in the order of the
    // execution record.
    for (const on_the_fly_manifest::OnTheFlyPreparedParameterBinding& b : lane.execution.prepared_parameter_bindings)
        binding_inputs.projection.push_back({b.runtime_slot, b.prepared_parameter_id, b.component});
    binding_inputs.runtime_values = std::move(values);
    lane.lane = CORVESTA_TRY(bind_lane_catalogs_to_seed(std::move(binding_inputs)));
    // The assignment above replaces the inner lane as a whole, so the tile size and the workspace
    // can only be set after it.
    lane.lane.point_tile_size = manifest.runtime_options.point_tile_size;
    // Without contracted colour this passes null and gets no workspace back, and the install step
    // is skipped.
    std::optional<SymmetricGroupColorWorkspace> workspace =
        CORVESTA_TRY(on_the_fly_symmetric_group_workspace(lane.contracted_color.get()));
    if (workspace) CORVESTA_TRY(install_symmetric_group_workspace(lane.lane, std::move(*workspace)));
    return lane;
}

}  // namespace corvesta::on_the_fly_load
