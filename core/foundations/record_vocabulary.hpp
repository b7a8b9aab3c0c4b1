// The names that the system's records carry into user-facing messages.
//
// Two families of fixed texts live here:
//
//  * the type, field and variant names that diagnostic forms print (see
//    core/foundations/diagnostics.hpp), one table per record or enumeration in
//    declaration order, so that every printer of such a record spells them the
//    same way (`write_record` checks the number of fields at compile time);
//
//  * the expected-type texts of the JSON record readers, which the readers'
//    error messages name as what they expected ("invalid type: {}, expected
//    {}", "invalid length {}, expected {}", "invalid value: {}, expected {}",
//    "unknown variant `{}`, expected {}"):
//        a record read from an object        "struct Target"
//        a record read from an array         "struct Target with 2 elements"
//                                            (its full member count)
//        a struct-like variant of a tagged   "struct variant EvaluatorManifest::Jit"
//        enumeration
//        the tagged enumeration itself       "internally tagged enum ColorComponent"
//        an untagged enumeration mismatch    "data did not match any variant of untagged enum X"
//        the key of a member                 "field identifier"
//        the tag value of an enumeration     "variant identifier"
//    The tables below list every record and variant that has a reader.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace corvesta {

// ---------------------------------------------------------------------------
// Diagnostic names

template <std::size_t N>
struct RecordFieldNames {
    std::string_view type;
    std::array<std::string_view, N> fields;
};

template <std::size_t N>
struct VariantNames {
    std::string_view type;
    std::array<std::string_view, N> variants;
};

namespace diagnostic_names {

inline constexpr RecordFieldNames<2> kCorvestaError{"CorvestaError", {"kind", "message"}};
inline constexpr VariantNames<12> kCorvestaErrorKind{
    "CorvestaErrorKind",
    {"InvalidArgument", "Artifact", "Security", "Integrity", "Compatibility", "Serialization", "Evaluation", "Selector",
     "ModelParameter", "UnsupportedPrecision", "UnsupportedRuntimeCapability", "Internal"}};

// Records of "physics.json".  Field names equal the document's keys; the
// enumerations print their variant names, not their JSON spellings.
inline constexpr RecordFieldNames<13> kProcessPhysics{
    "ProcessPhysics",
    {"schema_version", "kind", "process_id", "process", "color_accuracy", "coverage", "external_particles",
     "helicities", "color_components", "reduction", "model_parameters", "selectors", "extensions"}};
inline constexpr RecordFieldNames<7> kExternalParticle{
    "ExternalParticle", {"index", "label", "particle", "pdg", "role", "momentum_slot", "momentum_components"}};
inline constexpr VariantNames<2> kParticleRole{"ParticleRole", {"Initial", "Final"}};
inline constexpr RecordFieldNames<7> kHelicity{
    "Helicity", {"id", "index", "values", "computed", "structural_zero", "representative_id", "coefficient"}};
// Variants with one value each: LcFlow(LcColorFlow), ContractedColor(ContractedColor).
inline constexpr VariantNames<2> kColorComponent{"ColorComponent", {"LcFlow", "ContractedColor"}};
inline constexpr RecordFieldNames<6> kLcColorFlow{
    "LcColorFlow", {"id", "index", "word", "computed", "representative_id", "coefficient"}};
inline constexpr RecordFieldNames<3> kContractedColor{"ContractedColor", {"id", "index", "description"}};
inline constexpr RecordFieldNames<2> kReduction{"Reduction", {"kind", "groups"}};
inline constexpr VariantNames<2> kReductionKind{"ReductionKind", {"LcDiagonal", "ContractedColor"}};
inline constexpr RecordFieldNames<5> kReductionGroup{
    "ReductionGroup",
    {"id", "representative_helicity_id", "representative_color_id", "physical_helicity_ids", "physical_color_ids"}};
inline constexpr RecordFieldNames<5> kModelParameter{"ModelParameter",
                                                     {"name", "kind", "default_real", "default_imaginary", "mutable"}};
inline constexpr VariantNames<6> kParameterKind{"ParameterKind",
                                                {"Normalization", "Mass", "Width", "Coupling", "External", "Derived"}};
inline constexpr RecordFieldNames<4> kCoverage{"Coverage",
                                               {"helicities", "color", "color_kind", "structural_zero_helicity_count"}};
inline constexpr RecordFieldNames<3> kSelectorCapabilities{"SelectorCapabilities",
                                                           {"helicity", "color_flow", "contracted_color"}};

// The leading-colour component of the colour algebra.
inline constexpr RecordFieldNames<2> kLCColorComponent{"LCColorComponent", {"kind", "source_slots"}};

// Variants 0-3 and 6 carry one u32 index; 4 and 5 carry nothing.
inline constexpr VariantNames<7> kEagerKernelInputDescriptor{
    "EagerKernelInputDescriptor",
    {"FirstCurrentComponent", "SecondCurrentComponent", "FirstMomentumComponent", "SecondMomentumComponent",
     "CouplingReal", "CouplingImag", "ModelParameter"}};
inline constexpr RecordFieldNames<12> kEagerExecutionProfile{
    "EagerExecutionProfile",
    {"initialize", "gather", "kernel_call", "invocation_scatter", "finalization", "closure", "reduction", "copy_out",
     "total", "backend_call_count", "internal_scratch_bytes", "internal_broadcast_bytes"}};

inline constexpr VariantNames<4> kDirectExecutorRole{"DirectExecutorRole",
                                                     {"Source", "Contribution", "Finalization", "Closure"}};
// Evaluator { role, evaluator_binding_id } or IdentityFinalizer.
inline constexpr VariantNames<2> kPreparedOperationKey{"PreparedOperationKey", {"Evaluator", "IdentityFinalizer"}};
inline constexpr RecordFieldNames<2> kPreparedOperationKeyEvaluator{"Evaluator", {"role", "evaluator_binding_id"}};

inline constexpr RecordFieldNames<26> kStageConstructionDiagnostics{"StageConstructionDiagnostics",
                                                                    {"target_size",
                                                                     "candidate_parent_pair_count",
                                                                     "support_bucket_count",
                                                                     "support_bucket_probe_count",
                                                                     "support_bucket_cache_hit_count",
                                                                     "parent_pair_count",
                                                                     "transition_index_hit_count",
                                                                     "transition_candidate_count",
                                                                     "state_order_count",
                                                                     "quantum_match_count",
                                                                     "coupling_match_count",
                                                                     "structural_reject_count",
                                                                     "transition_accept_count",
                                                                     "color_shape_match_count",
                                                                     "color_result_count",
                                                                     "color_target_prune_count",
                                                                     "accepted_parent_key_clone_count",
                                                                     "current_key_lookup_count",
                                                                     "current_key_hit_count",
                                                                     "current_insert_count",
                                                                     "current_key_clone_count",
                                                                     "contribution_attempt_count",
                                                                     "contribution_insert_count",
                                                                     "contribution_merge_count",
                                                                     "support_indexing_nanoseconds",
                                                                     "candidate_processing_nanoseconds"}};

inline constexpr VariantNames<2> kThreeLineTraversalKind{"ThreeLineTraversalKind", {"Direct", "Partner"}};

}  // namespace diagnostic_names

// ---------------------------------------------------------------------------
// Expected-type texts of the JSON record readers

inline constexpr std::string_view kFieldIdentifierExpected = "field identifier";
inline constexpr std::string_view kVariantIdentifierExpected = "variant identifier";

// "struct " + record
[[nodiscard]] std::string expected_struct_text(std::string_view record);
// "struct " + record + " with " + member count + " elements"
[[nodiscard]] std::string expected_positional_struct_text(std::string_view record, std::size_t member_count);
// "struct variant " + enumeration + "::" + variant
[[nodiscard]] std::string expected_struct_variant_text(std::string_view enumeration, std::string_view variant);
// "internally tagged enum " + enumeration
[[nodiscard]] std::string expected_internally_tagged_enum_text(std::string_view enumeration);
// "data did not match any variant of untagged enum " + enumeration (a complete message)
[[nodiscard]] std::string untagged_enum_mismatch_message(std::string_view enumeration);

struct StructVariantName {
    std::string_view enumeration;
    std::string_view variant;
};

// Every record that a JSON reader of the system reads, grouped by the module that owns it.
inline constexpr std::string_view kJsonRecordNames[] = {
    // Artifact model
    "VersionSet",
    "Target",
    "Producer",
    "ArtifactModel",
    "ConfigurationAdjustment",
    "ArtifactConfiguration",
    "ProcessAlias",
    "ArtifactProcess",
    "ArtifactRuntime",
    "Payload",
    "Dependency",
    "ArtifactManifest",
    "EvaluatorPayloadContainerExtension",
    // Process physics
    "Coverage",
    "ExternalParticle",
    "Helicity",
    "LcColorFlow",
    "ContractedColor",
    "ReductionGroup",
    "Reduction",
    "ModelParameter",
    "SelectorCapabilities",
    "ProcessPhysics",
    // Runtime loading
    "ExecutionSetManifest",
    "ExecutionSetEntry",
    // Generic plan records
    "GenericPropagatorIrManifest",
    "GenericSourceFillManifest",
    "GenericColorContractionManifest",
    "GenericColorContractionEntryManifest",
    "GenericRepeatedColorContractionBlockManifest",
    "GenericRepeatedColorContractionEntryManifest",
    "GenericAmplitudeRootManifest",
    "GenericContractionIrManifest",
    "GenericValueSlotRefManifest",
    "GenericSourceStateIrManifest",
    "GenericCrossingIrManifest",
    "GenericParticleIdentityIrManifest",
    "GenericSourceIrManifest",
    "GenericSourceRecordManifest",
    "GenericMomentumSlotManifest",
    "GenericStageManifest",
    "GenericInteractionManifest",
    "GenericLoweringManifest",
    "GenericInteractionMomentumSlotsManifest",
    "GenericSlotRefManifest",
    "GenericAmplitudeStageManifest",
    "GenericColorTopologyReplayAmplitudeManifest",
    "GenericColorTopologyReplayPhysicalGroupManifest",
    "GenericColorTopologyReplayMappingManifest",
    "GenericColorTopologyReplayGroupRouteManifest",
    "ColorTopologyReplayManifest",
    "GenericStageInputComponentManifest",
    "GenericStageOutputSlotManifest",
    "GenericExternalParticleManifest",
    "GenericRuntimeModelManifest",
    "GenericRuntimeModelParameterManifest",
    "GenericRuntimeParticleManifest",
    "GenericRuntimeNormalizationManifest",
    "GenericParameterLayoutManifest",
    "GenericCurrentStorageManifest",
    "GenericCurrentSlotManifest",
    "GenericValueStorageManifest",
    "GenericValueSlotManifest",
    "LcTopologyReplayManifest",
    "LcTopologyReplayGroupManifest",
    "LcTopologyReplayProofManifest",
    "LcTopologyReplaySectorPermutationManifest",
    "LcTopologyReplayLabelPermutationManifest",
    // Compiled lane
    "ExecutionManifest",
    "CompiledColorContractionPayloadManifest",
    "ColorSelectorExecutionManifest",
    "EvaluatorSetManifestWire",
    "ExecutionSummary",
    "ExecutionMaterializationCensus",
    "ExecutionPlan",
    "ExecutionManifestHeader",
    // Evaluator manifests
    "NativeCompiledDirectTargetManifest",
    "NativeCompiledDirectApplicationManifest",
    "TarnexPlaneApplicationManifest",
    "GenericStageEvaluatorArtifactsManifest",
    "GenericSerializedStageEvaluatorManifest",
    "CompiledPlaneArenaStageManifest",
    "CompiledPlaneInputBindingManifest",
    "CompiledPlaneOutputBindingManifest",
    "CompiledPlaneLeafManifest",
    "GenericModelParameterEvaluatorManifest",
    "GenericDerivedParameterOutputManifest",
    "PreparedKernelPackManifest",
    "PreparedKernelTargetManifest",
    "PreparedKernelManifest",
    "PreparedKernelVariantManifest",
    "PreparedKernelInputManifest",
    // Eager plan loading
    "NativeReductionGroupsDescriptor",
    "EagerDirectTableManifest",
    "EagerV3ExecutionManifest",
    "EagerV3RuntimeOptions",
    "EagerV3PlanSummary",
    "EagerV3RuntimeContainer",
    "EagerV3DagSummary",
    "EagerV3MaterializationCensus",
    "EagerV3InspectionSummary",
    "EagerV3SelectorWork",
    "EagerV3KernelPackReference",
    // Eager plan decoding
    "CanonicalNormalization",
    // Recurrence manifest records
    "RecurrenceExecutionManifest",
    "RecurrenceRuntimeOptions",
    "RecurrencePlanSummary",
    "RecurrenceHelicitySelectorCompanionManifest",
    "RecurrenceHelicityDispatchReference",
    "RecurrenceHelicitySelectorColorView",
    "RecurrenceProcessBinding",
    "RecurrenceProcessRemap",
    "RecurrenceSparseBijection",
    "RecurrenceRuntimeContainer",
    "RecurrenceColorFftProvenance",
    "RecurrencePublicColorFlow",
    "RecurrenceRuntimeParameter",
    "RecurrenceParameterProjection",
    "RecurrenceSourceTemplate",
    "RecurrenceExternalLeg",
    "RecurrenceParticleMass",
    "RecurrenceNormalization",
    "RecurrenceGenericSourceStateIr",
    "RecurrenceGenericCrossingIr",
    "RecurrenceGenericParticleIdentityIr",
    "RecurrenceGenericSourceIr",
    "RecurrenceKernelPackReference",
    "RecurrenceInspectionSummary",
    "RecurrenceStructuralZeroPhysicalSectorCertificate",
    "RecurrenceScheduleSummary",
    "RecurrenceSelectorPersistedUnion",
    "RecurrenceSelectorRepresentative",
    "RecurrenceSelectorWorkCertificate",
    "RecurrenceConstructionSummary",
    "RecurrenceDirectArenaSummary",
    "RecurrenceRuntimeContainerMember",
    "RecurrenceColorProjectionCertificate",
    "RecurrenceRelationDiscoverySummary",
    "RecurrenceRelationRejectedDiagnostics",
    "RecurrenceRelationDiscoveryScope",
    "RecurrenceRelationDiscoveryProbe",
    "RecurrenceRelationCertificateReplay",
    "RecurrenceRelationCertificateSample",
    "RecurrenceRelationExactFactor",
    "RecurrenceRelationRejectedCandidate",
    "RecurrenceGenerationTimings",
    "RecurrenceSummary",
    "RecurrenceRuntimeMetadata",
    "RecurrenceColorContractionReference",
    "RecurrenceColorFactorizationReference",
    // Helicity lane
    "HelicitySelectorExecutionManifest",
    "HelicityMaterializedAmplitudeRouteManifest",
    "HelicityMaterializedSelectorScheduleManifest",
    "HelicityRecurrenceManifest",
    "HelicityRecurrenceProofCountsManifest",
    "HelicitySelectorDomainManifest",
    "HelicitySelectorSourceStateManifest",
    "HelicityCurrentReplayMemberManifest",
    "HelicityRecurrenceClassManifest",
    "HelicityRecurrenceProofManifest",
    "HelicitySourceStateMappingManifest",
    "HelicityAmplitudeReplayMemberManifest",
    "HelicityAmplitudeReplayClassManifest",
    "HelicityRecurrenceMaterializationManifest",
    "HelicityMaterializedSourceRouteManifest",
    // On-the-fly seeds and cache
    "OnTheFlyExecutionManifest",
    "OnTheFlyKernelPackReference",
    "OnTheFlyRuntimeOptions",
    "OnTheFlySelectorPolicy",
    "OnTheFlySelectorCensus",
    "OnTheFlyRuntimeContainer",
    "OnTheFlyRuntimeMetadata",
    "OnTheFlyPublicMetadataV1",
    "OnTheFlyProcessSeedStateIdentityV1",
    "OnTheFlyProcessSeedSourceIdentityV1",
    "OnTheFlyProcessSeedIdentityV1",
    "OnTheFlyProcessSeedProjectionV1",
    "SourceStateProjection",
    "ParameterProjection",
    "CouplingLimitProjection",
    "CouplingHierarchyProjection",
    "FermionPairingProjection",
    "PairingEndpointProjection",
    "PairingClassProjection",
    "NormalizationProjection",
    "SourceAnchorProjection",
    "ExactFactorProjection",
    "SourceCrossingProjection",
    // Template catalogue records
    "SemanticCatalogJson",
    "ExactFactorJson",
    "ParameterJson",
    "CurrentStateJson",
    "LCColorSourceSeedJson",
    "SourceJson",
    "QuantumFlowJson",
    "ContactOrbitCertificateJson",
    "ContactOrbitStepJson",
    "TransitionJson",
    "PropagatorJson",
    "CatalogHeaderJson",
    "ClosureJson",
    "LCColorTransitionWitnessJson",
    "ColorContractionJson",
    "SymmetryProofJson",
    "RuntimeHelicityVariantJson",
    "RuntimeHelicityContractJson",
    "EvaluatorBindingJson",
    // Direct lowering
    "RecurrenceDirectTemplateCatalogManifest",
    "RecurrenceDirectTemplateManifest",
    "RecurrenceDirectPayloadBindingManifest",
    // Recurrence bootstrap image
    "RecurrenceBootstrapBuildContextV1",
};

// Every struct-like variant of a tagged enumeration.
inline constexpr StructVariantName kJsonStructVariants[] = {
    // Generic plan records
    {"GenericFactorizedColorContractionBlockManifest", "KleinFourWalsh"},
    {"GenericFactorizedColorContractionBlockManifest", "ElementaryAbelianWalsh"},
    // Evaluator manifests
    {"EvaluatorManifest", "TarnexApplication"},
    {"EvaluatorManifest", "CompiledComplex"},
    {"EvaluatorManifest", "Chunked"},
    {"EvaluatorManifest", "Jit"},
    // Direct lowering
    {"RecurrenceDirectParameterBindingManifest", "Plane"},
    {"RecurrenceDirectParameterBindingManifest", "Scalar"},
    {"RecurrenceDirectPlaneProjectionManifest", "ParentCurrent"},
    {"RecurrenceDirectPlaneProjectionManifest", "DestinationCurrent"},
    {"RecurrenceDirectPlaneProjectionManifest", "DestinationAmplitude"},
    {"RecurrenceDirectPlaneProjectionManifest", "Momentum"},
    {"RecurrenceDirectScalarProjectionManifest", "ExactFactor"},
    {"RecurrenceDirectScalarProjectionManifest", "Literal"},
    {"RecurrenceDirectScalarProjectionManifest", "IntrinsicScale"},
    {"RecurrenceDirectScalarProjectionManifest", "Parameter"},
};

// Enumerations whose variants are chosen by a tag member.
inline constexpr std::string_view kJsonTaggedEnumNames[] = {
    "ColorComponent",
    "EvaluatorManifest",
    "GenericFactorizedColorContractionBlockManifest",
    "RecurrenceDirectParameterBindingManifest",
    "RecurrenceDirectPlaneProjectionManifest",
    "RecurrenceDirectScalarProjectionManifest",
};

// Enumerations whose variants are tried in turn without a tag.
inline constexpr std::string_view kJsonUntaggedEnumNames[] = {
    "GenericSourceSpinStateManifest",
    "RecurrenceSourceSpinState",
};

[[nodiscard]] bool is_json_record_name(std::string_view name) noexcept;

}  // namespace corvesta
