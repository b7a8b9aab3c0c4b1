// The records of the recurrence lane's "execution.json" (kind
// "pyvorantel-runtime-recurrence-execution"): the manifest's 23 members and
// every record nested in them, declared as member tables on the core's JSON
// engine.  Each record reads in the object form (keys in any order; unknown
// and repeated keys refused at once; the first absent required member named
// at the closing brace) and in the array form (members in declaration order;
// only defaulted members may be left off), with the engine's messages and
// " at line {} column {}" positions.
//
// The readers check shapes, JSON kinds and integer ranges only; what the
// values must be, and how they agree with each other, the outer process and
// the plan, is checked afterwards by recurrence_manifest_checks.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/artifact/execution_manifest_head.hpp"
#include "core/engine/generic_plan/particle_identity_ir.hpp"
#include "core/engine/generic_plan/source_ir.hpp"
#include "core/json/record.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/input/lc_flow_layout.hpp"

namespace corvesta {

using generic_plan::GenericMomentumTransform;
using generic_plan::GenericParticleOrientation;
using generic_plan::GenericSourceStatistics;
using generic_plan::GenericWavefunctionFamily;

// The builder input and the manifest name the layout with one enum.
using RecurrenceLcFlowLayout = recurrence::LcFlowLayout;
// The text spelling of these enumerators is not fixed here; it comes from the json_enum table
// declared near the end of the header. A new enumerator therefore needs an entry in that table as
// well. The one member of this type, in the direct arena summary, is optional, so a missing policy
// stays distinct from SelectorActiveMax, the zero value.
enum class RecurrenceCacheFootprintPolicy : std::uint8_t { SelectorActiveMax, PersistedArena };
// With a single enumerator, a present value carries no choice. What a holder can tell apart is
// present from absent, which is why the construction summary wraps it in std::optional.
enum class RecurrencePeakContributionSemantics : std::uint8_t { ResidentPendingContributions };
// Diagnostic is the zero value and also the explicit starting value of requested_mode in the
// discovery summary, so a record built in code without setting the mode says Diagnostic, not
// CertifiedReuse.
enum class RecurrenceRelationDiscoveryRequestedMode : std::uint8_t { Diagnostic, CertifiedReuse };

// "topology-replay", "all-flow-union", "contracted-color-union".
[[nodiscard]] std::string_view lc_flow_layout_name(RecurrenceLcFlowLayout layout) noexcept;

// ---------------------------------------------------------------------------
// Process binding

struct RecurrenceSparseBijection {
    std::uint32_t count = 0;
    // Each entry is a fixed pair of u32, so a JSON entry with one or three numbers has the wrong
    // shape. The order of pairs matters to equality: {1,2},{3,4} and {3,4},{1,2} compare unequal
    // even though they hold the same pairs.
    std::vector<std::array<std::uint32_t, 2>> changes;
    // The defaulted comparison goes member by member in declaration order and picks up new members
    // by itself. The other records follow the same pattern, so a nested record without a usable
    // operator== would leave its holder's comparison deleted.
    friend bool operator==(const RecurrenceSparseBijection&, const RecurrenceSparseBijection&) = default;
};

// The lists are independent vectors: the type ties neither their lengths nor their contents
// together. Code that walks two of them with one index must first know that their sizes agree,
// because an empty or shorter list is a valid value of this type.
struct RecurrenceProcessRemap {
    std::string bijection_digest;
    std::vector<std::uint32_t> source_slots;
    // Signed 32-bit entries, as in the helicity list below. The type does not limit them to a
    // sign, so a value such as 7 fits here and has to be ruled out before the entry is used as a
    // factor.
    std::vector<std::int32_t> source_momentum_signs;
    std::vector<std::int32_t> source_helicity_signs;
    std::vector<std::uint32_t> source_state_offsets;
    std::vector<std::uint32_t> source_state_indices;
    std::vector<std::uint32_t> public_flow_ids;
    std::vector<std::uint32_t> physical_sector_ids;
    // This and the next three members share one type, so swapping two of them in the member table
    // or in an initializer would still compile. Keep the order in step with the declarations,
    // since the array form is matched by position.
    RecurrenceSparseBijection state_templates;
    RecurrenceSparseBijection source_templates;
    RecurrenceSparseBijection direct_executors;
    RecurrenceSparseBijection parameter_slots;
    friend bool operator==(const RecurrenceProcessRemap&, const RecurrenceProcessRemap&) = default;
};

// Holds its remap by value, so copying a binding copies every list inside it; pass it by const
// reference where no copy is needed. The digests are plain strings, and the type sets no rule on
// their length or alphabet.
struct RecurrenceProcessBinding {
    std::string abi;
    std::string process_id;
    std::string schedule_digest;
    std::string native_schedule_semantic_digest;
    std::string process_digest;
    std::string process_semantic_digest;
    // The words are 64-bit and their number is not fixed by the type; an empty list is
    // representable. Equality includes the length, so a trailing zero word makes two otherwise
    // equal lists differ.
    std::vector<std::uint64_t> process_support_words;
    RecurrenceProcessRemap remap;
    std::string path;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    friend bool operator==(const RecurrenceProcessBinding&, const RecurrenceProcessBinding&) = default;
};

// ---------------------------------------------------------------------------
// Summaries

struct RecurrenceSummary {
    // The enum belongs to namespace recurrence and is reached here through an alias.
    // Argument-dependent lookup follows the real type, so its name table is declared in that
    // namespace and not beside the other enum tables. The same layout is also stored in the
    // inspection summary, as a separate copy.
    RecurrenceLcFlowLayout lc_flow_layout = RecurrenceLcFlowLayout::TopologyReplay;
    std::string builder_input_abi;
    std::string template_input_abi;
    std::uint64_t current_count = 0;
    std::uint64_t contribution_count = 0;
    std::uint64_t closure_term_count = 0;
    friend bool operator==(const RecurrenceSummary&, const RecurrenceSummary&) = default;
};

// Ten counters of the same type, so a swapped pair gives no compile error. In the array form they
// are told apart by position alone; inserting a counter in the middle would shift the meaning of
// those after it.
struct RecurrenceScheduleSummary {
    std::uint64_t current_count = 0;
    std::uint64_t source_row_count = 0;
    std::uint64_t contribution_count = 0;
    std::uint64_t finalization_count = 0;
    std::uint64_t amplitude_destination_count = 0;
    std::uint64_t closure_term_count = 0;
    std::uint64_t replay_target_count = 0;
    std::uint64_t retained_helicity_count = 0;
    std::uint64_t resolved_helicity_count = 0;
    std::uint64_t exact_factor_count = 0;
    friend bool operator==(const RecurrenceScheduleSummary&, const RecurrenceScheduleSummary&) = default;
};

struct RecurrenceConstructionSummary {
    std::uint64_t peak_current_count = 0;
    std::uint64_t peak_contribution_count = 0;
    // Optional so that a missing key does not turn into a claim about how the peak was counted.
    // Test it before dereferencing; a default-built record leaves it empty.
    std::optional<RecurrencePeakContributionSemantics> peak_contribution_count_semantics;
    std::uint64_t peak_dynamic_color_state_count = 0;
    std::uint64_t color_target_prune_count = 0;
    std::uint64_t candidate_parent_pair_count = 0;
    // Both ratios are stored, not computed here. With a peak of 150 against a final count of 100
    // the quotient is 1.5, yet the type would hold any other double. Equality on doubles is exact,
    // with no tolerance: 0.1 + 0.2 does not equal 0.3.
    double peak_to_final_current_ratio = 0.0;
    double peak_to_final_contribution_ratio = 0.0;
    friend bool operator==(const RecurrenceConstructionSummary&, const RecurrenceConstructionSummary&) = default;
};

// Apart from the optional policy these are plain u64 sizes and counts that start at zero, so a
// default-built record cannot be told from one that was read with zeros in those places.
struct RecurrenceDirectArenaSummary {
    std::uint64_t semantic_component_count = 0;
    std::uint64_t current_arena_components = 0;
    std::uint64_t arena_component_reuse_count = 0;
    std::uint64_t momentum_form_count = 0;
    std::uint64_t selector_domain_count = 0;
    std::optional<RecurrenceCacheFootprintPolicy> cache_footprint_policy;
    std::uint64_t row_group_count = 0;
    std::uint64_t packed_input_bytes = 0;
    std::uint64_t packed_output_bytes = 0;
    std::uint64_t scatter_bytes = 0;
    friend bool operator==(const RecurrenceDirectArenaSummary&, const RecurrenceDirectArenaSummary&) = default;
};

// These doubles take part in equality. The inspection summary, the plan and the manifest each
// include their nested record in their own comparison, so two manifests that differ just in one
// timing, say 1.25 against 1.26, compare unequal at the top. Compare narrower members when only
// the content matters.
struct RecurrenceGenerationTimings {
    double python_extraction = 0.0;
    double catalog_authentication = 0.0;
    double semantic_construction = 0.0;
    double direct_lowering = 0.0;
    double serialization = 0.0;
    double native_total = 0.0;
    friend bool operator==(const RecurrenceGenerationTimings&, const RecurrenceGenerationTimings&) = default;
};

// Two sizes live side by side in this record, size_bytes and container_size_bytes. They have the
// same type, so take care not to mix them up when filling or checking the record.
struct RecurrenceRuntimeContainerMember {
    std::string path;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::uint64_t container_size_bytes = 0;
    friend bool operator==(const RecurrenceRuntimeContainerMember&, const RecurrenceRuntimeContainerMember&) = default;
};

struct RecurrenceColorProjectionCertificate {
    std::string path;
    // A u16 holds 0 to 65535, so 65536 is out of range and cannot be stored. Zero is the value of
    // a default-built record, which lets it be told from one that carries a non-zero version.
    std::uint16_t schema_version = 0;
    std::string proof_kind;
    // Starts as false, so a certificate built in code does not count as publishable until that is
    // set on purpose.
    bool publishable = false;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    friend bool operator==(const RecurrenceColorProjectionCertificate&,
                           const RecurrenceColorProjectionCertificate&) = default;
};

// Shares its member names with the representative record below, but it is a separate type with its
// own member table. A counter added to one is not added to the other.
struct RecurrenceSelectorPersistedUnion {
    std::uint64_t current_count = 0;
    std::uint64_t semantic_component_count = 0;
    std::uint64_t source_row_count = 0;
    std::uint64_t contribution_count = 0;
    std::uint64_t finalization_count = 0;
    std::uint64_t closure_count = 0;
    std::uint64_t row_count = 0;
    friend bool operator==(const RecurrenceSelectorPersistedUnion&, const RecurrenceSelectorPersistedUnion&) = default;
};

// Has members the persisted union lacks: the sector id, the public flow count and the amplitude
// destination count. The two records therefore differ in array-form positions: current_count is
// the first member there and the third here.
struct RecurrenceSelectorRepresentative {
    std::uint64_t representative_sector_id = 0;
    std::uint64_t public_flow_count = 0;
    std::uint64_t current_count = 0;
    std::uint64_t semantic_component_count = 0;
    std::uint64_t source_row_count = 0;
    std::uint64_t contribution_count = 0;
    std::uint64_t finalization_count = 0;
    std::uint64_t closure_count = 0;
    std::uint64_t amplitude_destination_count = 0;
    std::uint64_t row_count = 0;
    friend bool operator==(const RecurrenceSelectorRepresentative&, const RecurrenceSelectorRepresentative&) = default;
};

// Pairs one union record with a list of per-sector records. The type allows an empty list and two
// entries with the same representative_sector_id, so code that indexes by that id must decide what
// a repeat means.
struct RecurrenceSelectorWorkCertificate {
    std::uint16_t schema_version = 0;
    std::string binding;
    RecurrenceSelectorPersistedUnion persisted_union;
    std::vector<RecurrenceSelectorRepresentative> representatives;
    friend bool operator==(const RecurrenceSelectorWorkCertificate&,
                           const RecurrenceSelectorWorkCertificate&) = default;
};

// The inspection summary holds this as an optional, which keeps "no certificate" apart from a
// certificate whose counts are all zero. Its resolved_helicity_count is a copy independent of
// those in the schedule summary and the dispatch reference.
struct RecurrenceStructuralZeroPhysicalSectorCertificate {
    std::string proof_kind;
    std::string semantic_digest;
    std::uint64_t sector_count = 0;
    std::uint64_t resolved_helicity_count = 0;
    std::uint64_t certified_structural_zero_sector_count = 0;
    friend bool operator==(const RecurrenceStructuralZeroPhysicalSectorCertificate&,
                           const RecurrenceStructuralZeroPhysicalSectorCertificate&) = default;
};

// ---------------------------------------------------------------------------
// Relation discovery

struct RecurrenceRelationDiscoveryScope {
    std::string execution_mode;
    std::string color_accuracy;
    std::string representation;
    // Kept as text here, whereas the summaries use the layout enum. Comparing the two means going
    // through lc_flow_layout_name, and a string that matches no enumerator can still be held.
    std::string lc_flow_layout;
    friend bool operator==(const RecurrenceRelationDiscoveryScope&, const RecurrenceRelationDiscoveryScope&) = default;
};

struct RecurrenceRelationDiscoveryProbe {
    std::string status;
    std::uint32_t precision_digits = 0;
    std::uint32_t probe_count = 0;
    std::uint32_t verification_probe_count = 0;
    std::uint32_t effective_projection_count = 0;
    // The full 64-bit range is representable. Passing the seed through a double would lose values
    // above 2^53: 9007199254740993 would come back as 9007199254740992.
    std::uint64_t seed = 0;
    bool deterministic = false;
    bool candidate_only = false;
    std::uint64_t tested_hypothesis_count = 0;
    std::uint64_t verification_rejected_count = 0;
    // The four optional digests can be missing, while rejection_decision_sha256 below is a plain
    // string. A missing digest and an empty string are different values under equality, so do not
    // collapse one into the other.
    std::optional<std::string> runtime_parameter_schema_sha256;
    std::optional<std::string> candidate_observation_batch_sha256;
    std::optional<std::string> verification_observation_batch_sha256;
    std::optional<std::string> decision_sha256;
    std::string rejection_decision_sha256;
    friend bool operator==(const RecurrenceRelationDiscoveryProbe&, const RecurrenceRelationDiscoveryProbe&) = default;
};

struct RecurrenceRelationCertificateReplay {
    std::string algorithm;
    std::string status;
    std::string certificate_set_sha256;
    friend bool operator==(const RecurrenceRelationCertificateReplay&,
                           const RecurrenceRelationCertificateReplay&) = default;
};

// Adds no members to ExactFactorDecimals; the separate type exists so that the json_record
// overload set can select a table for it by tag. It declares no operator== either, so comparing
// certificate samples relies on the comparison supplied for the base.
struct RecurrenceRelationExactFactor : ExactFactorDecimals {};

struct RecurrenceRelationCertificateSample {
    std::string algorithm;
    std::uint64_t current_id = 0;
    std::uint64_t representative_id = 0;
    RecurrenceRelationExactFactor factor_exact_rational;
    std::string current_term_vector_sha256;
    std::string representative_term_vector_sha256;
    std::string proof_sha256;
    friend bool operator==(const RecurrenceRelationCertificateSample&,
                           const RecurrenceRelationCertificateSample&) = default;
};

// With a single member, the two accepted forms are {"reason": "x"} and ["x"]. A bare string "x" is
// neither.
struct RecurrenceRelationRejectedCandidate {
    std::string reason;
    friend bool operator==(const RecurrenceRelationRejectedCandidate&,
                           const RecurrenceRelationRejectedCandidate&) = default;
};

// The total and the retained count are separate numbers: with 500 rejections and 20 retained,
// truncated is the flag that says details were left out. The type itself does not link the flag to
// the two counts.
struct RecurrenceRelationRejectedDiagnostics {
    std::uint64_t total_rejected_hypothesis_count = 0;
    std::uint64_t retained_count = 0;
    bool truncated = false;
    std::string truncation_policy;
    std::string retained_sha256;
    std::string full_census_sha256;
    std::string full_rejection_sha256;
    friend bool operator==(const RecurrenceRelationRejectedDiagnostics&,
                           const RecurrenceRelationRejectedDiagnostics&) = default;
};

// Groups the scope, the probe and the replay with the resulting counts. The counts are stored as
// given, and nothing in this type recomputes one from another, so an edit to one leaves the rest
// untouched.
struct RecurrenceRelationDiscoverySummary {
    std::uint16_t schema_version = 0;
    RecurrenceRelationDiscoveryRequestedMode requested_mode = RecurrenceRelationDiscoveryRequestedMode::Diagnostic;
    std::string state;
    RecurrenceRelationDiscoveryScope scope;
    RecurrenceRelationDiscoveryProbe probe;
    RecurrenceRelationCertificateReplay certificate_replay;
    std::uint64_t numerical_candidate_count = 0;
    std::uint64_t uncertified_candidate_count = 0;
    std::uint64_t rejected_hypothesis_count = 0;
    std::uint64_t exact_certified_relation_count = 0;
    std::uint64_t applied_relation_count = 0;
    std::uint64_t interaction_evaluation_count_before = 0;
    std::uint64_t interaction_evaluation_count_after = 0;
    // A stored number, not a difference taken here. With 100 evaluations before and 60 after the
    // difference is 40, but a record saying 50 can still be held, so agreement is a matter for the
    // later checks.
    std::uint64_t interaction_evaluation_savings = 0;
    std::uint64_t current_count_before = 0;
    std::uint64_t current_count_after = 0;
    std::uint64_t contribution_count_before = 0;
    std::uint64_t contribution_count_after = 0;
    std::uint64_t scale_copy_row_count = 0;
    std::vector<RecurrenceRelationCertificateSample> certificates;
    // Kept apart from certificates.size() because the list may be cut short:
    // certificates_truncated says so. Use this count for totals and the vector's size for loop
    // bounds.
    std::uint64_t certificate_count = 0;
    bool certificates_truncated = false;
    std::vector<RecurrenceRelationRejectedCandidate> rejected_candidates;
    std::optional<RecurrenceRelationRejectedDiagnostics> rejected_candidate_diagnostics;
    std::string follow_up_boundary;
    friend bool operator==(const RecurrenceRelationDiscoverySummary&,
                           const RecurrenceRelationDiscoverySummary&) = default;
};

// ---------------------------------------------------------------------------
// Inspection and plan summaries

struct RecurrenceInspectionSummary {
    std::string execution_mode;
    std::string recurrence_plan_abi;
    std::string runtime_layout_abi;
    std::string direct_template_abi;
    std::string process_id;
    RecurrenceLcFlowLayout lc_flow_layout = RecurrenceLcFlowLayout::TopologyReplay;
    std::uint64_t parameter_count = 0;
    std::uint64_t sector_count = 0;
    std::uint64_t prepared_kernel_count = 0;
    std::uint64_t direct_executor_count = 0;
    std::string semantic_digest;
    std::string schedule_digest;
    std::string runtime_layout_digest;
    RecurrenceScheduleSummary schedule;
    // The four optional records in this summary are independent of each other in the type.
    // Presence of one says nothing about another, so test each before use.
    std::optional<RecurrenceSelectorWorkCertificate> selector_work_certificate;
    RecurrenceConstructionSummary construction;
    RecurrenceDirectArenaSummary direct_arena;
    RecurrenceRuntimeContainerMember runtime_container_member;
    std::optional<RecurrenceColorProjectionCertificate> color_projection_certificate;
    std::optional<RecurrenceRelationDiscoverySummary> relation_discovery;
    std::optional<RecurrenceStructuralZeroPhysicalSectorCertificate> structural_zero_physical_sector_certificate;
    RecurrenceGenerationTimings generation_timings_seconds;
    friend bool operator==(const RecurrenceInspectionSummary&, const RecurrenceInspectionSummary&) = default;
};

// Describes a container with two paths: its own and that of the plan member inside it. Likewise
// size_bytes and unpacked_size_bytes are two figures, and neither bounds the other in the type.
struct RecurrenceRuntimeContainer {
    std::string kind;
    std::uint16_t schema_version = 0;
    std::string storage_abi;
    std::string path;
    std::string plan_member_path;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::uint64_t member_count = 0;
    std::uint64_t unpacked_size_bytes = 0;
    std::string index_sha256;
    friend bool operator==(const RecurrenceRuntimeContainer&, const RecurrenceRuntimeContainer&) = default;
};

// Optional in the plan summary, so a plan may come without a dispatch. When it is present, path,
// size and digest are still just claims from the manifest text; no file is opened by holding or
// reading this record.
struct RecurrenceHelicityDispatchReference {
    std::string abi;
    std::string path;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::string base_runtime_layout_digest;
    std::uint64_t resolved_helicity_count = 0;
    friend bool operator==(const RecurrenceHelicityDispatchReference&,
                           const RecurrenceHelicityDispatchReference&) = default;
};

// Used twice: as the manifest's own plan and inside the helicity selector companion. A change to
// its members alters both places in the JSON. Its nested records are held by value, which is why
// their definitions have to come before this one.
struct RecurrencePlanSummary {
    std::string kind;
    std::string builder_input_abi;
    std::string recurrence_plan_abi;
    std::string runtime_layout_abi;
    std::string direct_template_abi;
    std::string direct_backend_abi;
    std::string builder_input_sha256;
    std::string prepared_kernel_pack_digest;
    std::string direct_template_catalog_digest;
    // A list and not a set: order and repeats are kept and count in equality, so {"a","b"} and
    // {"b","a"} differ. Search it by value instead of relying on a position.
    std::vector<std::string> required_runtime_capabilities;
    RecurrenceRuntimeContainer runtime_schedule;
    std::optional<RecurrenceHelicityDispatchReference> helicity_dispatch;
    RecurrenceProcessBinding process_binding;
    RecurrenceInspectionSummary inspection_summary;
    friend bool operator==(const RecurrencePlanSummary&, const RecurrencePlanSummary&) = default;
};

struct RecurrenceHelicitySelectorColorView {
    std::string source;
    std::string view;
    friend bool operator==(const RecurrenceHelicitySelectorColorView&,
                           const RecurrenceHelicitySelectorColorView&) = default;
};

// Carries a complete plan by value. This does not recurse, because the plan holds no companion;
// adding one to the plan by value would make the types depend on each other and fail to compile.
struct RecurrenceHelicitySelectorCompanionManifest {
    // A u32 here, while the other schema versions in these records are u16, so the accepted range
    // is wider: 65536 fits in this member but not in those.
    std::uint32_t schema_version = 0;
    std::string kind;
    std::string process_digest;
    RecurrencePlanSummary plan;
    RecurrenceHelicitySelectorColorView color_contraction;
    friend bool operator==(const RecurrenceHelicitySelectorCompanionManifest&,
                           const RecurrenceHelicitySelectorCompanionManifest&) = default;
};

struct RecurrenceKernelPackReference {
    std::string manifest_path;
    std::string payload_root;
    friend bool operator==(const RecurrenceKernelPackReference&, const RecurrenceKernelPackReference&) = default;
};

// ---------------------------------------------------------------------------
// Runtime metadata

struct RecurrencePublicColorFlow {
    std::string public_id;
    std::uint32_t construction_sector_id = 0;
    std::uint32_t target_sector_id = 0;
    friend bool operator==(const RecurrencePublicColorFlow&, const RecurrencePublicColorFlow&) = default;
};

// The parameter carries its own index, so its place in the list and parameter_index are two
// separate facts. Look up by the member and not by the list position unless the two have been
// shown to match.
struct RecurrenceRuntimeParameter {
    std::string name;
    std::string kind;
    std::uint32_t parameter_index = 0;
    // The member cannot share its key's name because default is a reserved word in C++; the member
    // table has to supply the JSON spelling.
    double default_value = 0.0;  // JSON key "default"
    std::optional<std::string> runtime_name;
    std::optional<std::string> complex_component;
    friend bool operator==(const RecurrenceRuntimeParameter&, const RecurrenceRuntimeParameter&) = default;
};

struct RecurrenceParameterProjection {
    std::uint32_t runtime_slot = 0;
    std::string runtime_name;
    std::uint32_t parameter_template_id = 0;
    // Optional because 0 is an ordinary u32 value: an empty optional says there is no id, where a
    // plain 0 would look like the first one.
    std::optional<std::uint32_t> prepared_parameter_id;
    std::uint32_t component = 0;
    friend bool operator==(const RecurrenceParameterProjection&, const RecurrenceParameterProjection&) = default;
};

// The PDG labels are signed, so a particle and its antiparticle can carry opposite signs. The type
// does not derive the anti members from the others, nor does it tie self_conjugate to them; they
// can contradict each other.
struct RecurrenceGenericParticleIdentityIr {
    std::string canonical_id;
    std::string species_id;
    std::string anti_canonical_id;
    std::string display_name;
    std::string anti_display_name;
    std::int32_t pdg_label = 0;
    std::int32_t anti_pdg_label = 0;
    GenericParticleOrientation orientation = GenericParticleOrientation::Particle;
    bool self_conjugate = false;
    friend bool operator==(const RecurrenceGenericParticleIdentityIr&,
                           const RecurrenceGenericParticleIdentityIr&) = default;
};

struct RecurrenceGenericCrossingIr {
    GenericMomentumTransform momentum_transform = GenericMomentumTransform::Identity;
    std::int32_t helicity_factor = 0;
    std::int32_t chirality_factor = 0;
    std::int32_t spin_state_factor = 0;
    // The braces matter: std::array has no initializer of its own, so without them a default-built
    // crossing would hold indeterminate doubles. With them it starts as {0.0, 0.0}, which is not a
    // unit phase.
    std::array<double, 2> phase{};
    friend bool operator==(const RecurrenceGenericCrossingIr&, const RecurrenceGenericCrossingIr&) = default;
};

// One i32 (Index) or a list of i32 (Structured), told apart by shape.
struct RecurrenceSourceSpinState : std::variant<std::int32_t, std::vector<std::int32_t>> {
    using variant::variant;
    // Must be asked before either accessor below. A default-built state holds the integer 0, so
    // this returns true for it. The alternative counts in equality too: the index 3 and the
    // one-element list {3} are unequal.
    [[nodiscard]] bool is_index() const noexcept { return index() == 0; }
    // std::get throws when the variant holds the list, and since the function is noexcept that
    // exception ends the program through std::terminate. Call it only after is_index() has
    // returned true.
    [[nodiscard]] std::int32_t index_value() const noexcept { return std::get<0>(*this); }
    // Ends the program in the same way when the state holds an index. The reference points into
    // this object, so it dies with the object or when another alternative is assigned; copy the
    // vector to keep it longer.
    [[nodiscard]] const std::vector<std::int32_t>& structured() const noexcept { return std::get<1>(*this); }
};

struct RecurrenceGenericSourceStateIr {
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
    RecurrenceSourceSpinState spin_state;
    friend bool operator==(const RecurrenceGenericSourceStateIr&, const RecurrenceGenericSourceStateIr&) = default;
};

// Two enum members start at Boson and Scalar, so a default-built source looks like a valid
// description. component_dimension is stored separately from states, and the type sets no relation
// between it and the number of states.
struct RecurrenceGenericSourceIr {
    RecurrenceGenericParticleIdentityIr identity;
    GenericSourceStatistics statistics = GenericSourceStatistics::Boson;
    GenericWavefunctionFamily wavefunction_family = GenericWavefunctionFamily::Scalar;
    std::uint64_t component_dimension = 0;
    std::vector<RecurrenceGenericSourceStateIr> states;
    RecurrenceGenericCrossingIr crossing;
    std::string basis;
    // An absent name and an empty name are different values. Test the optional itself, not the
    // length of the string, to learn whether a parameter is given.
    std::optional<std::string> mass_parameter;
    std::optional<std::string> width_parameter;
    friend bool operator==(const RecurrenceGenericSourceIr&, const RecurrenceGenericSourceIr&) = default;
};

// Repeats part of what source_ir holds: helicity and chirality also appear in its states, and a
// second crossing sits inside it. Changing a template by hand means updating both copies.
struct RecurrenceSourceTemplate {
    std::uint32_t source_template_id = 0;
    std::uint32_t current_state_template_id = 0;
    std::uint64_t dimension = 0;
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
    // A plain i32, unlike the spin_state of a source state, which may be a list. Compare the two
    // only after is_index() has confirmed the single-number alternative.
    std::int32_t spin_state = 0;
    RecurrenceGenericSourceIr source_ir;
    RecurrenceGenericCrossingIr crossing;
    friend bool operator==(const RecurrenceSourceTemplate&, const RecurrenceSourceTemplate&) = default;
};

struct RecurrenceExternalLeg {
    std::uint32_t source_slot = 0;
    std::uint32_t public_label = 0;
    std::int32_t physical_pdg = 0;
    std::int32_t outgoing_pdg = 0;
    bool is_initial = false;
    friend bool operator==(const RecurrenceExternalLeg&, const RecurrenceExternalLeg&) = default;
};

// Kept in a vector and not a map, so two entries for one outgoing_pdg can exist side by side, and
// a lookup has to choose or reject.
struct RecurrenceParticleMass {
    std::int32_t outgoing_pdg = 0;
    double mass = 0.0;
    friend bool operator==(const RecurrenceParticleMass&, const RecurrenceParticleMass&) = default;
};

// The four factors start at 0.0, not at the neutral 1.0, so a record built in code and left unset
// would turn a product into zero.
struct RecurrenceNormalization {
    std::string color_accuracy;
    double color_factor = 0.0;
    double average_factor = 0.0;
    double identical_factor = 0.0;
    double global_coupling_factor = 0.0;
    // Optional so that an unknown power differs from the power 0: an empty value must not be read
    // as "no coupling".
    std::optional<std::uint64_t> qcd_coupling_power;
    std::optional<std::uint64_t> electroweak_coupling_power;
    bool couplings_in_stage_evaluators = false;
    std::string coupling_policy;
    friend bool operator==(const RecurrenceNormalization&, const RecurrenceNormalization&) = default;
};

struct RecurrenceColorFactorizationReference {
    std::string kind;
    std::uint32_t rank = 0;
    std::uint64_t coset_count = 0;
    friend bool operator==(const RecurrenceColorFactorizationReference&,
                           const RecurrenceColorFactorizationReference&) = default;
};

struct RecurrenceColorFftProvenance {
    std::string method;
    std::uint32_t degree = 0;
    std::uint64_t channel_count = 0;
    std::uint64_t covered_local_group_count = 0;
    std::uint64_t residual_group_count = 0;
    std::uint64_t residual_entry_count = 0;
    std::uint64_t raw_kernel_bytes = 0;
    std::uint64_t transformed_kernel_bytes = 0;
    std::string capability;
    friend bool operator==(const RecurrenceColorFftProvenance&, const RecurrenceColorFftProvenance&) = default;
};

// factorization and fft_provenance are optional independently, as is
// materialized_destination_count. Do not use value_or(0) on the latter where it matters whether
// the count was missing or really zero.
struct RecurrenceColorContractionReference {
    std::string abi;
    std::string path;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::string color_accuracy;
    std::string storage;
    bool includes_color_factor = false;
    std::uint64_t group_count = 0;
    std::uint64_t sector_count = 0;
    std::uint64_t active_sector_count = 0;
    std::uint64_t component_count = 0;
    std::uint64_t destination_count = 0;
    std::optional<std::uint64_t> materialized_destination_count;
    std::uint64_t entry_count = 0;
    std::uint64_t logical_entry_count = 0;
    std::string semantic_digest;
    std::optional<RecurrenceColorFactorizationReference> factorization;
    std::optional<RecurrenceColorFftProvenance> fft_provenance;
    friend bool operator==(const RecurrenceColorContractionReference&,
                           const RecurrenceColorContractionReference&) = default;
};

struct RecurrenceRuntimeMetadata {
    std::vector<RecurrencePublicColorFlow> public_color_flows;
    std::vector<RecurrenceRuntimeParameter> runtime_parameters;
    // The entries are bare pairs of doubles without an id, so position in the list is their only
    // identity. Sorting, removing or inserting an entry would shift the meaning of those after it.
    std::vector<std::array<double, 2>> prepared_parameter_defaults;
    std::vector<RecurrenceParameterProjection> parameter_projection;
    std::vector<RecurrenceSourceTemplate> source_templates;
    std::vector<RecurrenceExternalLeg> external_legs;
    std::vector<RecurrenceParticleMass> particle_masses;
    RecurrenceNormalization normalization;
    // Empty when the metadata has no contraction. The companion manifest has a member of the same
    // name but another type, a source and view pair, so the two are not interchangeable.
    std::optional<RecurrenceColorContractionReference> color_contraction;
    friend bool operator==(const RecurrenceRuntimeMetadata&, const RecurrenceRuntimeMetadata&) = default;
};

// ---------------------------------------------------------------------------
// The manifest

struct RecurrenceRuntimeOptions {
    std::uint32_t point_tile_size = 0;
    // Widen to 64 bits before turning this into bytes: 4096 MiB times 1048576 is 4294967296, one
    // more than a u32 can hold, and would wrap to 0.
    std::uint32_t workspace_mib = 0;
    friend bool operator==(const RecurrenceRuntimeOptions&, const RecurrenceRuntimeOptions&) = default;
};

// The common head is a public base, so its members are read directly on the manifest, and the
// defaulted comparison compares that base first. Nested records are stored by value, which makes
// this object own the whole tree; references into it are valid for as long as it lives and is not
// reassigned.
struct RecurrenceExecutionManifest : artifact::ExecutionManifestHead {
    // Optional here but a plain string in the process binding, so comparing the two needs a
    // presence test first.
    std::optional<std::string> process_digest;
    // This name, the four other ABI names below and the prepared pack and direct catalog digests
    // appear again in plan. The copies are read separately, so neither place updates the other.
    std::string builder_input_abi;
    std::string recurrence_plan_abi;
    std::string runtime_layout_abi;
    std::string direct_template_abi;
    std::string direct_backend_abi;
    std::string compiled_model_digest;
    std::string recurrence_template_catalog_digest;
    std::string prepared_kernel_pack_digest;
    std::string direct_template_catalog_digest;
    RecurrenceKernelPackReference kernel_pack;
    RecurrenceRuntimeOptions runtime_options;
    RecurrenceRuntimeMetadata runtime_metadata;
    std::optional<RecurrenceHelicitySelectorCompanionManifest> helicity_selector_companion;
    RecurrencePlanSummary plan;
    RecurrenceSummary recurrence_summary;
    friend bool operator==(const RecurrenceExecutionManifest&, const RecurrenceExecutionManifest&) = default;
};

// ---------------------------------------------------------------------------
// Declarations for the JSON engine

#define CORVESTA_RECURRENCE_RECORD(T) const json::Record<T>& json_record(json::Tag<T>);
// Each use expands to an overload of json_record that takes json::Tag<T>; the empty-looking
// argument just selects the table by type. The macro ends in a semicolon, so these lines have
// none. A new record needs a line here and a definition elsewhere: without the definition, code
// that uses the table fails to link. The returned reference requires the table to outlive its
// readers.
CORVESTA_RECURRENCE_RECORD(RecurrenceSparseBijection)
CORVESTA_RECURRENCE_RECORD(RecurrenceProcessRemap)
CORVESTA_RECURRENCE_RECORD(RecurrenceProcessBinding)
CORVESTA_RECURRENCE_RECORD(RecurrenceSummary)
CORVESTA_RECURRENCE_RECORD(RecurrenceScheduleSummary)
CORVESTA_RECURRENCE_RECORD(RecurrenceConstructionSummary)
CORVESTA_RECURRENCE_RECORD(RecurrenceDirectArenaSummary)
CORVESTA_RECURRENCE_RECORD(RecurrenceGenerationTimings)
CORVESTA_RECURRENCE_RECORD(RecurrenceRuntimeContainerMember)
CORVESTA_RECURRENCE_RECORD(RecurrenceColorProjectionCertificate)
CORVESTA_RECURRENCE_RECORD(RecurrenceSelectorPersistedUnion)
CORVESTA_RECURRENCE_RECORD(RecurrenceSelectorRepresentative)
CORVESTA_RECURRENCE_RECORD(RecurrenceSelectorWorkCertificate)
CORVESTA_RECURRENCE_RECORD(RecurrenceStructuralZeroPhysicalSectorCertificate)
CORVESTA_RECURRENCE_RECORD(RecurrenceRelationDiscoveryScope)
CORVESTA_RECURRENCE_RECORD(RecurrenceRelationDiscoveryProbe)
CORVESTA_RECURRENCE_RECORD(RecurrenceRelationCertificateReplay)
CORVESTA_RECURRENCE_RECORD(RecurrenceRelationExactFactor)
CORVESTA_RECURRENCE_RECORD(RecurrenceRelationCertificateSample)
CORVESTA_RECURRENCE_RECORD(RecurrenceRelationRejectedCandidate)
CORVESTA_RECURRENCE_RECORD(RecurrenceRelationRejectedDiagnostics)
CORVESTA_RECURRENCE_RECORD(RecurrenceRelationDiscoverySummary)
CORVESTA_RECURRENCE_RECORD(RecurrenceInspectionSummary)
CORVESTA_RECURRENCE_RECORD(RecurrenceRuntimeContainer)
CORVESTA_RECURRENCE_RECORD(RecurrenceHelicityDispatchReference)
CORVESTA_RECURRENCE_RECORD(RecurrencePlanSummary)
CORVESTA_RECURRENCE_RECORD(RecurrenceHelicitySelectorColorView)
CORVESTA_RECURRENCE_RECORD(RecurrenceHelicitySelectorCompanionManifest)
CORVESTA_RECURRENCE_RECORD(RecurrenceKernelPackReference)
CORVESTA_RECURRENCE_RECORD(RecurrencePublicColorFlow)
CORVESTA_RECURRENCE_RECORD(RecurrenceRuntimeParameter)
CORVESTA_RECURRENCE_RECORD(RecurrenceParameterProjection)
CORVESTA_RECURRENCE_RECORD(RecurrenceGenericParticleIdentityIr)
CORVESTA_RECURRENCE_RECORD(RecurrenceGenericCrossingIr)
CORVESTA_RECURRENCE_RECORD(RecurrenceGenericSourceStateIr)
CORVESTA_RECURRENCE_RECORD(RecurrenceGenericSourceIr)
CORVESTA_RECURRENCE_RECORD(RecurrenceSourceTemplate)
CORVESTA_RECURRENCE_RECORD(RecurrenceExternalLeg)
CORVESTA_RECURRENCE_RECORD(RecurrenceParticleMass)
CORVESTA_RECURRENCE_RECORD(RecurrenceNormalization)
CORVESTA_RECURRENCE_RECORD(RecurrenceColorFactorizationReference)
CORVESTA_RECURRENCE_RECORD(RecurrenceColorFftProvenance)
CORVESTA_RECURRENCE_RECORD(RecurrenceColorContractionReference)
CORVESTA_RECURRENCE_RECORD(RecurrenceRuntimeMetadata)
CORVESTA_RECURRENCE_RECORD(RecurrenceRuntimeOptions)
CORVESTA_RECURRENCE_RECORD(RecurrenceExecutionManifest)
#undef CORVESTA_RECURRENCE_RECORD

const json::UntaggedEnum<RecurrenceSourceSpinState>& json_untagged_enum(json::Tag<RecurrenceSourceSpinState>);
// Chosen by tag like the record tables, and declared in the namespace of the enums so that
// argument-dependent lookup finds them from inside the JSON engine.
const json::EnumNames<RecurrenceCacheFootprintPolicy>& json_enum(json::Tag<RecurrenceCacheFootprintPolicy>);
const json::EnumNames<RecurrencePeakContributionSemantics>& json_enum(json::Tag<RecurrencePeakContributionSemantics>);
const json::EnumNames<RecurrenceRelationDiscoveryRequestedMode>& json_enum(
    json::Tag<RecurrenceRelationDiscoveryRequestedMode>);

// The record readers of the whole manifest text (one value, then only
// whitespace); the error carries the engine's message and position.
[[nodiscard]] json::ReadResult<RecurrenceExecutionManifest> read_recurrence_execution_manifest_json(
    std::string_view text);

namespace recurrence {
// Declared in the enum's own namespace, where the JSON records look it up.
const json::EnumNames<LcFlowLayout>& json_enum(json::Tag<LcFlowLayout>);
}  // namespace recurrence

}  // namespace corvesta
