// The value checks of the recurrence execution manifest: what the records of
// recurrence_manifest_records.hpp must hold to be loadable, each check with
// its own message and error kind, in the order the loader runs them.  They
// open no file; the runtime container, the binding payload and the colour
// payload are checked against these records when they are opened.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"

namespace corvesta {

// ---------------------------------------------------------------------------
// Digest and identifier checks

// Artifact "{label} count exceeds the u32 identifier domain" for 2^32 or more.
[[nodiscard]] Status check_u32_identifier_count(std::string_view label, std::uint64_t count);
// 64 characters of 0-9 a-f, else Artifact "{label} SHA-256 must be 64
// lowercase hexadecimal characters".
[[nodiscard]] Result<Sha256Digest> decode_validated_sha256_hex(std::string_view text, std::string_view label);
// Artifact "{label} is empty".
[[nodiscard]] Status require_nonempty(bool nonempty, std::string_view label);
// A permutation of 0..length-1, else Integrity "{label} is not a dense
// zero-based permutation" (the length checked first).
[[nodiscard]] Status check_dense_zero_based_permutation(std::span<const std::uint32_t> values, std::string_view label);
// The digest unchanged, or Artifact "{label} digest must not be all zero".
[[nodiscard]] Result<Sha256Digest> require_nonzero_labelled_digest(const Sha256Digest& digest, std::string_view label);
// The loading side's decoder: Integrity "recurrence SHA-256 has an invalid
// encoded length" / "recurrence SHA-256 is not lowercase hexadecimal".
[[nodiscard]] Result<Sha256Digest> parse_recurrence_sha256_hex(std::string_view text);

// ---------------------------------------------------------------------------
// Capabilities, ABIs and the helicity-selector schedule identity

[[nodiscard]] Status check_recurrence_runtime_capabilities(std::span<const std::string> capabilities,
                                                           std::string_view color_accuracy, bool symmetric_group_fft,
                                                           bool has_companion, std::string_view label);
[[nodiscard]] Status check_recurrence_direct_arena_abis(std::string_view builder_input, std::string_view plan,
                                                        std::string_view runtime_layout,
                                                        std::string_view direct_template,
                                                        std::string_view direct_backend, std::string_view label);
// The SHA-256 (hex) of the compact JSON {"base_schedule_digest", "contract",
// "helicity_dispatch": {"abi", "sha256"}}.
[[nodiscard]] Result<std::string> helicity_selector_schedule_identity(std::string_view base_schedule_digest,
                                                                      std::string_view dispatch_digest);

// ---------------------------------------------------------------------------
// Nested plan summaries

[[nodiscard]] Status check_recurrence_runtime_options(std::uint32_t point_tile_size, std::uint32_t workspace_mib);

struct RecurrencePlanExpectation {
    std::string_view process_id;
    std::string_view prepared_kernel_pack_digest;
    std::string_view direct_template_catalog_digest;
    std::string_view color_accuracy;
    bool symmetric_group_fft = false;
    bool has_companion = false;
    bool helicity_selector_plan = false;
};

[[nodiscard]] Status check_recurrence_execution_kinds(const RecurrencePlanSummary& plan,
                                                      const RecurrencePlanExpectation& expected);
// `primary`: the dispatch of a primary all-flow-union plan, which no
// companion root digest binds.
[[nodiscard]] Status read_helicity_dispatch_reference(const RecurrenceHelicityDispatchReference& dispatch,
                                                      const RecurrenceProcessBinding& binding,
                                                      const RecurrenceInspectionSummary& inspection,
                                                      bool primary = false);
[[nodiscard]] Status read_helicity_selector_companion(const RecurrenceHelicitySelectorCompanionManifest& companion,
                                                      const RecurrenceExecutionManifest& primary,
                                                      bool symmetric_group_fft);
[[nodiscard]] Status read_helicity_selector_color_view(const RecurrenceHelicitySelectorColorView& view,
                                                       const RecurrenceColorContractionReference& primary_reference,
                                                       std::string_view color_accuracy,
                                                       std::uint64_t physical_sector_count);

// Records of the runtime container and the process binding.
[[nodiscard]] Status check_recurrence_runtime_container_record(const RecurrenceRuntimeContainer& container);
[[nodiscard]] Status check_recurrence_process_binding_record(const RecurrenceProcessBinding& binding,
                                                             std::string_view expected_process_id,
                                                             std::string_view expected_binding_file);
[[nodiscard]] Status check_process_remap_record(const RecurrenceProcessRemap& remap);
[[nodiscard]] Status check_sparse_bijection_record(const RecurrenceSparseBijection& bijection, std::string_view label);

// The inspection summary and its parts.
[[nodiscard]] Status check_recurrence_inspection_summary(const RecurrenceInspectionSummary& summary,
                                                         std::string_view process_id, std::string_view color_accuracy);
[[nodiscard]] Status check_relation_discovery_summary(const RecurrenceRelationDiscoverySummary& summary,
                                                      std::string_view color_accuracy, RecurrenceLcFlowLayout layout,
                                                      std::uint64_t schedule_current_count,
                                                      std::uint64_t schedule_contribution_count);
[[nodiscard]] Status check_relation_certificate_sample(const RecurrenceRelationCertificateSample& sample,
                                                       std::uint64_t schedule_current_count);

// ---------------------------------------------------------------------------
// Runtime metadata

[[nodiscard]] Status check_recurrence_runtime_metadata(const RecurrenceRuntimeMetadata& metadata,
                                                       std::span<const std::int32_t> external_pdg_order,
                                                       std::string_view color_accuracy,
                                                       const RecurrenceInspectionSummary& inspection);
// Per prepared parameter, whether a complex parameter's row (either part)
// names it. A prepared parameter that only real parameters name must have a
// zero imaginary default: a real parameter could neither report nor clear
// it. A complex one keeps its prepared imaginary part until an imaginary
// slot, if it has one, sets it. Rows past either list or naming an absent
// prepared parameter are skipped.
[[nodiscard]] std::vector<bool> prepared_parameters_named_by_complex(
    std::span<const RecurrenceRuntimeParameter> parameters, std::span<const RecurrenceParameterProjection> projection,
    std::size_t prepared_count);
[[nodiscard]] Status check_recurrence_runtime_parameters(std::span<const RecurrenceRuntimeParameter> parameters,
                                                         std::span<const std::array<double, 2>> prepared_defaults,
                                                         std::span<const RecurrenceParameterProjection> projection,
                                                         std::uint64_t plan_parameter_count);
[[nodiscard]] Status check_recurrence_normalization(const RecurrenceNormalization& normalization,
                                                    std::string_view color_accuracy);
[[nodiscard]] Status check_recurrence_source_template(const RecurrenceSourceTemplate& source, std::uint64_t position);
[[nodiscard]] Status check_recurrence_color_contraction_reference(const RecurrenceColorContractionReference& reference,
                                                                  std::string_view color_accuracy,
                                                                  const RecurrenceInspectionSummary& inspection);
[[nodiscard]] Status check_symmetric_group_fft_provenance(const RecurrenceColorContractionReference& reference,
                                                          std::uint64_t coset_count, std::uint32_t rank,
                                                          const RecurrenceColorFftProvenance& provenance);

}  // namespace corvesta
