// The body of a recurrence bootstrap image and every record nested in it.
//
// The artifact-side records are those of "artifact.json" and the plan and
// metadata records those of "execution.json"; the image stores them in the
// compact record encoding (compact_record.hpp), member by member in the order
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
#include "core/foundations/compact_record.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/foundations/particle_orientation.hpp"

namespace corvesta::recurrence_bootstrap {

// Default for the recipe's own schema_version. The image body carries a separate body_schema, so
// the two numbers can change independently of each other.
inline constexpr std::uint16_t kProcessReadyRecipeSchema = 1;

// The value doubles as the variant index that ReadySourceKey visits, so the numbers are part of
// the stored form. A new kind needs a higher alternative count and a branch of its own there.
enum class ReadySourceKeyKind : std::uint8_t { Fixed = 0, Union = 1 };
// Visited as an index among 5 by the record's member list at the end, which matches the values 0
// to 4. Renumbering would give existing images another meaning, and a sixth family needs that
// count raised too.
enum class ReadySourceFamily : std::uint8_t { Scalar = 0, WeylFermion = 1, DiracFermion = 2, Vector = 3, Spin2 = 4 };
using ReadySourceOrientation = ParticleOrientation;

// One dispatchable source state: the key that selects it, followed by the properties it has once
// selected. The key is spread over key_kind, fixed_spin_state and union_values, and only the
// fields of the active kind are visited. The comparison still covers all three, so the inactive
// fields should stay at their zero defaults; otherwise a record would differ from its own decoded
// copy.
struct RecurrenceReadySourceV1 {
    ReadySourceKeyKind key_kind = ReadySourceKeyKind::Fixed;
    // Part of the key, unlike spin_state below, which is visited for both kinds. The two are
    // separate values, and nothing here requires them to be equal.
    std::int32_t fixed_spin_state = 0;              // key Fixed
    // Both values are visited in index order, so {4, 7} and {7, 4} are different keys.
    std::array<std::uint32_t, 2> union_values{};   // key Union
    std::int32_t spin_state = 0;
    ReadySourceFamily family = ReadySourceFamily::Scalar;
    // The enum is shared with other code through particle_orientation.hpp, while the member list
    // visits it as an index among 3. A change to its enumerators therefore reaches the image
    // format and that count.
    ReadySourceOrientation orientation = ReadySourceOrientation::Particle;
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
    // Empty means no slot, which differs from slot 0, so test for presence before using the
    // number.
    std::optional<std::uint32_t> mass_parameter_slot;
    friend bool operator==(const RecurrenceReadySourceV1&, const RecurrenceReadySourceV1&) = default;
};

// Domains in the plan's domain order, each domain's entries by dispatch key.
using ReadySourceDomains = std::vector<std::vector<RecurrenceReadySourceV1>>;

// Everything needed to locate one plan and bind it to a process. The recipe and its companion each
// hold one, so a change to this record alters the image in both places.
struct RecurrenceReadyPlanV1 {
    RecurrenceRuntimeContainer runtime_schedule;
    RecurrenceProcessBinding process_binding;
    RecurrenceRuntimeContainerMember runtime_container_member;
    // This and the next member may be absent independently of each other. Both keep their place in
    // the member order either way, and an empty one compares equal only to another empty one.
    std::optional<RecurrenceColorProjectionCertificate> color_projection_certificate;
    std::optional<RecurrenceHelicityDispatchReference> helicity_dispatch;
    friend bool operator==(const RecurrenceReadyPlanV1&, const RecurrenceReadyPlanV1&) = default;
};

// A second plan with what depends on its own layout. The main plan's source domains and helicity
// map stand in the metadata record, whereas the companion holds its own beside its plan; it has no
// parameters, masses or normalization of its own.
struct RecurrenceReadyCompanionV1 {
    std::string process_digest;
    RecurrenceReadyPlanV1 plan;
    // Indexed by the companion plan's domain order, so these must not be mixed with the domains in
    // the recipe's metadata.
    ReadySourceDomains source_domains;
    std::vector<std::uint64_t> helicity_map;
    friend bool operator==(const RecurrenceReadyCompanionV1&, const RecurrenceReadyCompanionV1&) = default;
};

// The main plan's start-up data. Several members are parallel to something outside this record,
// such as a plan's domains or a process's external legs, so positions carry meaning and reordering
// a vector changes the content even when its set of values is the same.
struct RecurrenceReadyMetadataV1 {
    std::vector<RecurrenceRuntimeParameter> runtime_parameters;
    // Doubles compare by value in the defaulted equality: 0.0 equals -0.0, and a NaN makes a
    // record unequal even to its own copy. The same holds for the mass values below.
    std::vector<std::array<double, 2>> prepared_parameter_defaults;
    std::vector<RecurrenceParameterProjection> parameter_projection;
    ReadySourceDomains source_domains;
    // A vector of bool packs its elements as bits and hands out proxies, so code that visits or
    // fills it cannot bind a plain bool reference to an element.
    std::vector<bool> external_is_initial;
    // (outgoing PDG code, mass value), PDG codes ascending.
    std::vector<std::pair<std::int32_t, double>> particle_mass_values;
    // (outgoing PDG code, name of the runtime parameter holding the mass).
    std::vector<std::pair<std::int32_t, std::string>> particle_masses;
    RecurrenceNormalization normalization;
    std::vector<std::uint32_t> public_color_flow_sectors;
    std::vector<std::string> public_color_flow_ids;
    std::vector<std::uint64_t> helicity_map;
    // Absent when the process has no colour contraction to refer to; the reference has its path,
    // size and digest, not the contraction's data.
    std::optional<RecurrenceColorContractionReference> color_contraction;
    friend bool operator==(const RecurrenceReadyMetadataV1&, const RecurrenceReadyMetadataV1&) = default;
};

// What the runtime needs to start a process: the identity and digests first, then the plan, the
// metadata and perhaps a companion. It is nested whole in the image body, after the artifact
// members.
struct RecurrenceProcessReadyRecipeV1 {
    // Visited first among the recipe's members. Decoding replaces the default with the stored
    // number, so the default describes only newly built recipes.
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
    // The companion type has no companion member, so a recipe describes at most two plans.
    std::optional<RecurrenceReadyCompanionV1> companion;
    friend bool operator==(const RecurrenceProcessReadyRecipeV1&, const RecurrenceProcessReadyRecipeV1&) = default;
};

// What an image holds of its artifact, the same in the stored body, in its
// prefix read alone and in the decoded image: who produced it, the runtime
// and process records, the payloads, and the two source files it was built
// from.
struct RecurrenceBootstrapArtifactMembers {
    // Its target is also copied into the record that the opening code makes for the image itself,
    // so it takes part in the inventory that is matched against the artifact id.
    artifact::Producer producer;
    artifact::ArtifactRuntime runtime;
    // Its id must equal the process directory the image lies in, and its physics_path must equal
    // physics_source_path below; the opening code refuses the image otherwise.
    artifact::ArtifactProcess process;
    // Must be strictly sorted by path and must leave out the image's own record, which the opening
    // code adds at its sorted place from the bytes it read.
    std::vector<artifact::Payload> payloads;
    artifact::EvaluatorPayloadContainerExtension evaluator_payload_container;
    // Path and digest are checked on opening against the inventory, where the file must have the
    // evaluator manifest role for this process.
    std::string execution_source_path;
    std::string execution_source_sha256;
    // Checked in the same way as the execution source, but under the runtime physics role.
    std::string physics_source_path;
    std::string physics_source_sha256;
    friend bool operator==(const RecurrenceBootstrapArtifactMembers&,
                           const RecurrenceBootstrapArtifactMembers&) = default;
};

// Stored in the order of its field list below: the schema, the artifact
// members, the recipe, the physics section.
struct RecurrenceBootstrapImageBody : RecurrenceBootstrapArtifactMembers {
    // Stored ahead of the inherited members although declared after them, since the member list
    // and not the declaration decides the order. With the schema and the artifact members at the
    // front, that prefix can be read without decoding the recipe or the physics.
    std::uint16_t body_schema = 1;
    RecurrenceProcessReadyRecipeV1 recipe;
    // Carried as plain bytes: the member list visits the vector itself and knows nothing of the
    // section's inner structure.
    std::vector<std::uint8_t> physics;  // the whole physics section, header included
    friend bool operator==(const RecurrenceBootstrapImageBody&, const RecurrenceBootstrapImageBody&) = default;
};

// The dispatch key of a ready source is a variant with members: its index,
// then either the fixed spin state or the two union dispatch values.
struct ReadySourceKey {
    // The record type is deduced, so the same code accepts a const record or one being filled. In
    // the second case the kind must be visited before it is tested, which the left-to-right order
    // of && guarantees.
    template <class V, class R>
    bool visit(V& v, R& r) const {
        // The 2 is the number of alternatives. A failed visit ends the chain, so no member is
        // visited after it. A Fixed key with spin state 1 gives index 0, then 1; a Union key {4,
        // 7} gives index 1, then 4, then 7. The last && belongs to the union branch alone, because
        // the conditional operator binds more weakly.
        return v.variant(r.key_kind, "RecurrenceReadySourceKeyV1", 2) &&
               (r.key_kind == ReadySourceKeyKind::Fixed ? v(r.fixed_spin_state)
                                                        : v(r.union_values[0]) && v(r.union_values[1]));
    }
};

}  // namespace corvesta::recurrence_bootstrap

// ---- member orders ---------------------------------------------------------

namespace corvesta {

// Each list below fixes the stored order of one record's members, whatever order the struct
// declares them in. Reordering a list changes the format, and swapping two members of the same
// type, such as a path and a digest, can still compile. A new member has to be named in its list
// to be visited. Nested records are described before those that hold them, as Target and
// VersionSet are before Producer. Enums go through EnumIndex with the number of their values,
// which must follow the enum when it grows.
CORVESTA_COMPACT_RECORD(artifact::Target, Target, &R::triple, &R::cpu_features)
CORVESTA_COMPACT_RECORD(artifact::VersionSet, VersionSet, &R::python_api, &R::toml, &R::compiled_model,
                        &R::process_artifact, &R::runtime_physics, &R::symbolica_serialization, &R::c_abi)
CORVESTA_COMPACT_RECORD(artifact::Producer, Producer, &R::distribution, &R::version, &R::versions, &R::target,
                        &R::git_revision, &R::native_build_inputs_sha256)
CORVESTA_COMPACT_RECORD(artifact::ArtifactRuntime, ArtifactRuntime, &R::engine, &R::engine_version,
                        &R::evaluator_manifest_path, &R::required_runtime_capabilities, &R::api_bundle_path)
CORVESTA_COMPACT_RECORD(artifact::ProcessAlias, ProcessAlias, &R::id, &R::expression, &R::external_pdgs,
                        &R::external_permutation)
CORVESTA_COMPACT_RECORD(artifact::ArtifactProcess, ArtifactProcess, &R::id, &R::expression, &R::color_accuracy,
                        &R::external_pdgs, &R::physics_path, &R::required_runtime_capabilities, &R::aliases)
CORVESTA_COMPACT_RECORD(artifact::Payload, Payload, &R::path,
                        EnumIndex<&R::role>{"PayloadRole", artifact::kPayloadRoleCount}, &R::media_type, &R::size_bytes,
                        &R::sha256, &R::executable, &R::target, &R::process_id)
CORVESTA_COMPACT_RECORD(artifact::EvaluatorPayloadContainerExtension, EvaluatorPayloadContainerExtension, &R::kind,
                        &R::schema_version, &R::storage_abi, &R::path, &R::member_count, &R::unpacked_size_bytes,
                        &R::index_sha256)

CORVESTA_COMPACT_RECORD(RecurrenceRuntimeContainer, RecurrenceRuntimeContainer, &R::kind, &R::schema_version,
                        &R::storage_abi, &R::path, &R::plan_member_path, &R::size_bytes, &R::sha256, &R::member_count,
                        &R::unpacked_size_bytes, &R::index_sha256)
CORVESTA_COMPACT_RECORD(RecurrenceSparseBijection, RecurrenceSparseBijection, &R::count, &R::changes)
CORVESTA_COMPACT_RECORD(RecurrenceProcessRemap, RecurrenceProcessRemap, &R::bijection_digest, &R::source_slots,
                        &R::source_momentum_signs, &R::source_helicity_signs, &R::source_state_offsets,
                        &R::source_state_indices, &R::public_flow_ids, &R::physical_sector_ids, &R::state_templates,
                        &R::source_templates, &R::direct_executors, &R::parameter_slots)
CORVESTA_COMPACT_RECORD(RecurrenceProcessBinding, RecurrenceProcessBinding, &R::abi, &R::process_id,
                        &R::schedule_digest, &R::native_schedule_semantic_digest, &R::process_digest,
                        &R::process_semantic_digest, &R::process_support_words, &R::remap, &R::path, &R::size_bytes,
                        &R::sha256)
CORVESTA_COMPACT_RECORD(RecurrenceRuntimeContainerMember, RecurrenceRuntimeContainerMember, &R::path, &R::size_bytes,
                        &R::sha256, &R::container_size_bytes)
CORVESTA_COMPACT_RECORD(RecurrenceColorProjectionCertificate, RecurrenceColorProjectionCertificate, &R::path,
                        &R::schema_version, &R::proof_kind, &R::publishable, &R::size_bytes, &R::sha256)
CORVESTA_COMPACT_RECORD(RecurrenceHelicityDispatchReference, RecurrenceHelicityDispatchReference, &R::abi, &R::path,
                        &R::size_bytes, &R::sha256, &R::base_runtime_layout_digest, &R::resolved_helicity_count)
CORVESTA_COMPACT_RECORD(RecurrenceKernelPackReference, RecurrenceKernelPackReference, &R::manifest_path,
                        &R::payload_root)
CORVESTA_COMPACT_RECORD(RecurrenceRuntimeParameter, RecurrenceRuntimeParameter, &R::name, &R::kind, &R::parameter_index,
                        &R::default_value, &R::runtime_name, &R::complex_component)
CORVESTA_COMPACT_RECORD(RecurrenceParameterProjection, RecurrenceParameterProjection, &R::runtime_slot,
                        &R::runtime_name, &R::parameter_template_id, &R::prepared_parameter_id, &R::component)
CORVESTA_COMPACT_RECORD(RecurrenceNormalization, RecurrenceNormalization, &R::color_accuracy, &R::color_factor,
                        &R::average_factor, &R::identical_factor, &R::global_coupling_factor, &R::qcd_coupling_power,
                        &R::electroweak_coupling_power, &R::couplings_in_stage_evaluators, &R::coupling_policy)
CORVESTA_COMPACT_RECORD(RecurrenceColorFactorizationReference, RecurrenceColorFactorizationReference, &R::kind,
                        &R::rank, &R::coset_count)
CORVESTA_COMPACT_RECORD(RecurrenceColorFftProvenance, RecurrenceColorFftProvenance, &R::method, &R::degree,
                        &R::channel_count, &R::covered_local_group_count, &R::residual_group_count,
                        &R::residual_entry_count, &R::raw_kernel_bytes, &R::transformed_kernel_bytes, &R::capability)
CORVESTA_COMPACT_RECORD(RecurrenceColorContractionReference, RecurrenceColorContractionReference, &R::abi, &R::path,
                        &R::size_bytes, &R::sha256, &R::color_accuracy, &R::storage, &R::includes_color_factor,
                        &R::group_count, &R::sector_count, &R::active_sector_count, &R::component_count,
                        &R::destination_count, &R::materialized_destination_count, &R::entry_count,
                        &R::logical_entry_count, &R::semantic_digest, &R::factorization, &R::fft_provenance)

CORVESTA_COMPACT_RECORD(recurrence_bootstrap::RecurrenceReadySourceV1, RecurrenceReadySourceV1,
                        recurrence_bootstrap::ReadySourceKey{}, &R::spin_state,
                        EnumIndex<&R::family>{"RecurrenceReadySourceFamilyV1", 5},
                        EnumIndex<&R::orientation>{"RecurrenceReadySourceOrientationV1", 3}, &R::helicity,
                        &R::chirality, &R::mass_parameter_slot)
CORVESTA_COMPACT_RECORD(recurrence_bootstrap::RecurrenceReadyPlanV1, RecurrenceReadyPlanV1, &R::runtime_schedule,
                        &R::process_binding, &R::runtime_container_member, &R::color_projection_certificate,
                        &R::helicity_dispatch)
CORVESTA_COMPACT_RECORD(recurrence_bootstrap::RecurrenceReadyCompanionV1, RecurrenceReadyCompanionV1,
                        &R::process_digest, &R::plan, &R::source_domains, &R::helicity_map)
CORVESTA_COMPACT_RECORD(recurrence_bootstrap::RecurrenceReadyMetadataV1, RecurrenceReadyMetadataV1,
                        &R::runtime_parameters, &R::prepared_parameter_defaults, &R::parameter_projection,
                        &R::source_domains, &R::external_is_initial, &R::particle_mass_values, &R::particle_masses,
                        &R::normalization, &R::public_color_flow_sectors, &R::public_color_flow_ids, &R::helicity_map,
                        &R::color_contraction)
CORVESTA_COMPACT_RECORD(recurrence_bootstrap::RecurrenceProcessReadyRecipeV1, RecurrenceProcessReadyRecipeV1,
                        &R::schema_version, &R::required_runtime_capabilities, &R::process, &R::key, &R::color_accuracy,
                        &R::external_pdg_order, &R::compiled_model_digest, &R::recurrence_template_catalog_digest,
                        &R::prepared_kernel_pack_digest, &R::direct_template_catalog_digest, &R::kernel_pack, &R::plan,
                        &R::metadata, &R::companion)
// The artifact members stand inline in the body, with nothing around them;
// a record that derives from them visits them through this description.
CORVESTA_COMPACT_RECORD(recurrence_bootstrap::RecurrenceBootstrapArtifactMembers, RecurrenceBootstrapArtifactMembers,
                        &R::producer, &R::runtime, &R::process, &R::payloads, &R::evaluator_payload_container,
                        &R::execution_source_path, &R::execution_source_sha256, &R::physics_source_path,
                        &R::physics_source_sha256)
CORVESTA_COMPACT_RECORD(recurrence_bootstrap::RecurrenceBootstrapImageBody, RecurrenceBootstrapImageBody,
                        &R::body_schema, FieldsOf<recurrence_bootstrap::RecurrenceBootstrapArtifactMembers>{},
                        &R::recipe, &R::physics)

}  // namespace corvesta
