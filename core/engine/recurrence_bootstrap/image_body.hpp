// The body of a recurrence bootstrap image and every record nested in it.
//
// The artifact-side records are those of "artifact.json" and the plan and
// metadata records those of "execution.json"; the image stores them in the
// compact record encoding (record_codec.hpp), member by member in the order
// given here.  The ready records add what a runtime would otherwise derive
// from the plan and the physics at start-up: the source domains, the external
// roles, the numeric masses and the mapping of the public colour and helicity
// axes onto the plan.  Nothing here judges a value; the decoder and the
// recurrence loading do.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/artifact/records.hpp"
#include "core/engine/recurrence_bootstrap/record_codec.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/foundations/particle_orientation.hpp"

namespace corvesta::recurrence_bootstrap {

inline constexpr std::uint16_t kProcessReadyRecipeSchema = 1;

enum class ReadySourceKeyKind : std::uint8_t { Fixed = 0, Union = 1 };
enum class ReadySourceFamily : std::uint8_t { Scalar = 0, WeylFermion = 1, DiracFermion = 2, Vector = 3, Spin2 = 4 };
using ReadySourceOrientation = ParticleOrientation;

struct RecurrenceReadySourceV1 {
    ReadySourceKeyKind key_kind = ReadySourceKeyKind::Fixed;
    std::int32_t fixed_spin_state = 0;              // key Fixed
    std::array<std::uint32_t, 2> union_values{};   // key Union
    std::int32_t spin_state = 0;
    ReadySourceFamily family = ReadySourceFamily::Scalar;
    ReadySourceOrientation orientation = ReadySourceOrientation::Particle;
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
    std::optional<std::uint32_t> mass_parameter_slot;
    friend bool operator==(const RecurrenceReadySourceV1&, const RecurrenceReadySourceV1&) = default;
};

// Domains in the plan's domain order, each domain's entries by dispatch key.
using ReadySourceDomains = std::vector<std::vector<RecurrenceReadySourceV1>>;

struct RecurrenceReadyPlanV1 {
    RecurrenceRuntimeContainer runtime_schedule;
    RecurrenceProcessBinding process_binding;
    RecurrenceRuntimeContainerMember runtime_container_member;
    std::optional<RecurrenceColorProjectionCertificate> color_projection_certificate;
    std::optional<RecurrenceHelicityDispatchReference> helicity_dispatch;
    friend bool operator==(const RecurrenceReadyPlanV1&, const RecurrenceReadyPlanV1&) = default;
};

struct RecurrenceReadyCompanionV1 {
    std::string process_digest;
    RecurrenceReadyPlanV1 plan;
    ReadySourceDomains source_domains;
    std::vector<std::uint64_t> helicity_map;
    friend bool operator==(const RecurrenceReadyCompanionV1&, const RecurrenceReadyCompanionV1&) = default;
};

struct RecurrenceReadyMetadataV1 {
    std::vector<RecurrenceRuntimeParameter> runtime_parameters;
    std::vector<std::array<double, 2>> prepared_parameter_defaults;
    std::vector<RecurrenceParameterProjection> parameter_projection;
    ReadySourceDomains source_domains;
    std::vector<bool> external_is_initial;
    // (outgoing PDG code, mass value), PDG codes ascending.
    std::vector<std::pair<std::int32_t, double>> particle_mass_values;
    // (outgoing PDG code, name of the runtime parameter holding the mass).
    std::vector<std::pair<std::int32_t, std::string>> particle_masses;
    RecurrenceNormalization normalization;
    std::vector<std::uint32_t> public_color_flow_sectors;
    std::vector<std::string> public_color_flow_ids;
    std::vector<std::uint64_t> helicity_map;
    std::optional<RecurrenceColorContractionReference> color_contraction;
    friend bool operator==(const RecurrenceReadyMetadataV1&, const RecurrenceReadyMetadataV1&) = default;
};

struct RecurrenceProcessReadyRecipeV1 {
    std::uint16_t schema_version = kProcessReadyRecipeSchema;
    std::vector<std::string> required_runtime_capabilities;
    std::string process;
    std::string key;
    std::string color_accuracy;
    std::vector<std::int32_t> external_pdg_order;
    std::string compiled_model_digest;
    std::string recurrence_template_catalog_digest;
    std::string prepared_kernel_pack_digest;
    std::string direct_template_catalog_digest;
    RecurrenceKernelPackReference kernel_pack;
    RecurrenceReadyPlanV1 plan;
    RecurrenceReadyMetadataV1 metadata;
    std::optional<RecurrenceReadyCompanionV1> companion;
    friend bool operator==(const RecurrenceProcessReadyRecipeV1&, const RecurrenceProcessReadyRecipeV1&) = default;
};

// What an image holds of its artifact, the same in the stored body, in its
// prefix read alone and in the decoded image: who produced it, the runtime
// and process records, the payloads, and the two source files it was built
// from.
struct RecurrenceBootstrapArtifactMembers {
    artifact::Producer producer;
    artifact::ArtifactRuntime runtime;
    artifact::ArtifactProcess process;
    std::vector<artifact::Payload> payloads;
    artifact::EvaluatorPayloadContainerExtension evaluator_payload_container;
    std::string execution_source_path;
    std::string execution_source_sha256;
    std::string physics_source_path;
    std::string physics_source_sha256;
    friend bool operator==(const RecurrenceBootstrapArtifactMembers&,
                           const RecurrenceBootstrapArtifactMembers&) = default;
};

// Stored in the order of its field list below: the schema, the artifact
// members, the recipe, the physics section.
struct RecurrenceBootstrapImageBody : RecurrenceBootstrapArtifactMembers {
    std::uint16_t body_schema = 1;
    RecurrenceProcessReadyRecipeV1 recipe;
    std::vector<std::uint8_t> physics;  // the whole physics section, header included
    friend bool operator==(const RecurrenceBootstrapImageBody&, const RecurrenceBootstrapImageBody&) = default;
};

// ---- member orders ---------------------------------------------------------

CORVESTA_BOOTSTRAP_FIELDS(artifact::Target, Target, v(r.triple) && v(r.cpu_features))
CORVESTA_BOOTSTRAP_FIELDS(artifact::VersionSet, VersionSet,
                          v(r.python_api) && v(r.toml) && v(r.compiled_model) && v(r.process_artifact) &&
                              v(r.runtime_physics) && v(r.symbolica_serialization) && v(r.c_abi))
CORVESTA_BOOTSTRAP_FIELDS(artifact::Producer, Producer,
                          v(r.distribution) && v(r.version) && v(r.versions) && v(r.target) && v(r.git_revision) &&
                              v(r.native_build_inputs_sha256))
CORVESTA_BOOTSTRAP_FIELDS(artifact::ArtifactRuntime, ArtifactRuntime,
                          v(r.engine) && v(r.engine_version) && v(r.evaluator_manifest_path) &&
                              v(r.required_runtime_capabilities) && v(r.api_bundle_path))
CORVESTA_BOOTSTRAP_FIELDS(artifact::ProcessAlias, ProcessAlias,
                          v(r.id) && v(r.expression) && v(r.external_pdgs) && v(r.external_permutation))
CORVESTA_BOOTSTRAP_FIELDS(artifact::ArtifactProcess, ArtifactProcess,
                          v(r.id) && v(r.expression) && v(r.color_accuracy) && v(r.external_pdgs) &&
                              v(r.physics_path) && v(r.required_runtime_capabilities) && v(r.aliases))
CORVESTA_BOOTSTRAP_FIELDS(artifact::Payload, Payload,
                          v(r.path) && v.variant(r.role, "PayloadRole", artifact::kPayloadRoleCount) &&
                              v(r.media_type) && v(r.size_bytes) && v(r.sha256) && v(r.executable) && v(r.target) &&
                              v(r.process_id))
CORVESTA_BOOTSTRAP_FIELDS(artifact::EvaluatorPayloadContainerExtension, EvaluatorPayloadContainerExtension,
                          v(r.kind) && v(r.schema_version) && v(r.storage_abi) && v(r.path) && v(r.member_count) &&
                              v(r.unpacked_size_bytes) && v(r.index_sha256))

CORVESTA_BOOTSTRAP_FIELDS(RecurrenceRuntimeContainer, RecurrenceRuntimeContainer,
                          v(r.kind) && v(r.schema_version) && v(r.storage_abi) && v(r.path) && v(r.plan_member_path) &&
                              v(r.size_bytes) && v(r.sha256) && v(r.member_count) && v(r.unpacked_size_bytes) &&
                              v(r.index_sha256))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceSparseBijection, RecurrenceSparseBijection, v(r.count) && v(r.changes))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceProcessRemap, RecurrenceProcessRemap,
                          v(r.bijection_digest) && v(r.source_slots) && v(r.source_momentum_signs) &&
                              v(r.source_helicity_signs) && v(r.source_state_offsets) && v(r.source_state_indices) &&
                              v(r.public_flow_ids) && v(r.physical_sector_ids) && v(r.state_templates) &&
                              v(r.source_templates) && v(r.direct_executors) && v(r.parameter_slots))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceProcessBinding, RecurrenceProcessBinding,
                          v(r.abi) && v(r.process_id) && v(r.schedule_digest) && v(r.native_schedule_semantic_digest) &&
                              v(r.process_digest) && v(r.process_semantic_digest) && v(r.process_support_words) &&
                              v(r.remap) && v(r.path) && v(r.size_bytes) && v(r.sha256))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceRuntimeContainerMember, RecurrenceRuntimeContainerMember,
                          v(r.path) && v(r.size_bytes) && v(r.sha256) && v(r.container_size_bytes))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceColorProjectionCertificate, RecurrenceColorProjectionCertificate,
                          v(r.path) && v(r.schema_version) && v(r.proof_kind) && v(r.publishable) && v(r.size_bytes) &&
                              v(r.sha256))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceHelicityDispatchReference, RecurrenceHelicityDispatchReference,
                          v(r.abi) && v(r.path) && v(r.size_bytes) && v(r.sha256) && v(r.base_runtime_layout_digest) &&
                              v(r.resolved_helicity_count))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceKernelPackReference, RecurrenceKernelPackReference,
                          v(r.manifest_path) && v(r.payload_root))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceRuntimeParameter, RecurrenceRuntimeParameter,
                          v(r.name) && v(r.kind) && v(r.parameter_index) && v(r.default_value) && v(r.runtime_name) &&
                              v(r.complex_component))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceParameterProjection, RecurrenceParameterProjection,
                          v(r.runtime_slot) && v(r.runtime_name) && v(r.parameter_template_id) &&
                              v(r.prepared_parameter_id) && v(r.component))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceNormalization, RecurrenceNormalization,
                          v(r.color_accuracy) && v(r.color_factor) && v(r.average_factor) && v(r.identical_factor) &&
                              v(r.global_coupling_factor) && v(r.qcd_coupling_power) &&
                              v(r.electroweak_coupling_power) && v(r.couplings_in_stage_evaluators) &&
                              v(r.coupling_policy))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceColorFactorizationReference, RecurrenceColorFactorizationReference,
                          v(r.kind) && v(r.rank) && v(r.coset_count))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceColorFftProvenance, RecurrenceColorFftProvenance,
                          v(r.method) && v(r.degree) && v(r.channel_count) && v(r.covered_local_group_count) &&
                              v(r.residual_group_count) && v(r.residual_entry_count) && v(r.raw_kernel_bytes) &&
                              v(r.transformed_kernel_bytes) && v(r.capability))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceColorContractionReference, RecurrenceColorContractionReference,
                          v(r.abi) && v(r.path) && v(r.size_bytes) && v(r.sha256) && v(r.color_accuracy) &&
                              v(r.storage) && v(r.includes_color_factor) && v(r.group_count) && v(r.sector_count) &&
                              v(r.active_sector_count) && v(r.component_count) && v(r.destination_count) &&
                              v(r.materialized_destination_count) && v(r.entry_count) && v(r.logical_entry_count) &&
                              v(r.semantic_digest) && v(r.factorization) && v(r.fft_provenance))

// The dispatch key is a variant with members: its index, then either the
// fixed spin state or the two union dispatch values.
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceReadySourceV1, RecurrenceReadySourceV1,
                          v.variant(r.key_kind, "RecurrenceReadySourceKeyV1", 2) &&
                              (r.key_kind == ReadySourceKeyKind::Fixed
                                   ? v(r.fixed_spin_state)
                                   : v(r.union_values[0]) && v(r.union_values[1])) &&
                              v(r.spin_state) && v.variant(r.family, "RecurrenceReadySourceFamilyV1", 5) &&
                              v.variant(r.orientation, "RecurrenceReadySourceOrientationV1", 3) && v(r.helicity) &&
                              v(r.chirality) && v(r.mass_parameter_slot))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceReadyPlanV1, RecurrenceReadyPlanV1,
                          v(r.runtime_schedule) && v(r.process_binding) && v(r.runtime_container_member) &&
                              v(r.color_projection_certificate) && v(r.helicity_dispatch))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceReadyCompanionV1, RecurrenceReadyCompanionV1,
                          v(r.process_digest) && v(r.plan) && v(r.source_domains) && v(r.helicity_map))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceReadyMetadataV1, RecurrenceReadyMetadataV1,
                          v(r.runtime_parameters) && v(r.prepared_parameter_defaults) && v(r.parameter_projection) &&
                              v(r.source_domains) && v(r.external_is_initial) && v(r.particle_mass_values) &&
                              v(r.particle_masses) && v(r.normalization) && v(r.public_color_flow_sectors) &&
                              v(r.public_color_flow_ids) && v(r.helicity_map) && v(r.color_contraction))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceProcessReadyRecipeV1, RecurrenceProcessReadyRecipeV1,
                          v(r.schema_version) && v(r.required_runtime_capabilities) && v(r.process) && v(r.key) &&
                              v(r.color_accuracy) && v(r.external_pdg_order) && v(r.compiled_model_digest) &&
                              v(r.recurrence_template_catalog_digest) && v(r.prepared_kernel_pack_digest) &&
                              v(r.direct_template_catalog_digest) && v(r.kernel_pack) && v(r.plan) && v(r.metadata) &&
                              v(r.companion))
// The artifact members stand inline in the body, with nothing around them;
// a record that derives from them visits them through this description.
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceBootstrapArtifactMembers, RecurrenceBootstrapArtifactMembers,
                          v(r.producer) && v(r.runtime) && v(r.process) && v(r.payloads) &&
                              v(r.evaluator_payload_container) && v(r.execution_source_path) &&
                              v(r.execution_source_sha256) && v(r.physics_source_path) && v(r.physics_source_sha256))
CORVESTA_BOOTSTRAP_FIELDS(RecurrenceBootstrapImageBody, RecurrenceBootstrapImageBody,
                          v(r.body_schema) && BootstrapFields<RecurrenceBootstrapArtifactMembers>::visit(v, r) &&
                              v(r.recipe) && v(r.physics))

}  // namespace corvesta::recurrence_bootstrap
