// The reader of numerical relation evidence ("pyvorantel-recurrence-
// numerical-current-evidence-v3"), plain or in its compressed container.  It
// keeps the two raw observation arrays as byte ranges, requires the rest of
// the document (the metadata) to be canonical ASCII JSON, and accepts the
// document only if every digest, counter, certificate and mapping it
// declares equals what the replay derives from the raw observations.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/json/value.hpp"
#include "core/recurrence/relation/evidence_captures.hpp"
#include "core/recurrence/relation/evidence_numbers.hpp"
#include "core/recurrence/relation/evidence_source_semantics.hpp"
#include "core/recurrence/relation/numerical_evidence.hpp"
#include "core/recurrence/relation/relation_discovery.hpp"

namespace corvesta::recurrence {

struct NativeParameterDefault {
    ExactBigRational exact_default;
    std::string_view probe_policy;  // static text
};

// The runtime model parameters that evidence must have probed, derived from
// this lowering's own authenticated inputs (built by the lowering bridge).
struct NativeRuntimeParameterSchema {
    std::string schema_sha256;
    std::vector<NativeParameterDefault> parameters;
    AuthenticatedEvidenceProcess process;
    json::Value schema_json;
};

inline constexpr std::string_view kMaterialParameterPolicy = "native-template-default-perturbed-v1";
inline constexpr std::string_view kDerivedParameterPolicy = "derived-overwritten-fixed-zero-v1";

[[nodiscard]] Result<std::uint64_t> check_runtime_parameter_schema(const json::Value& evidence_schema,
                                                                   std::string_view evidence_digest,
                                                                   const NativeRuntimeParameterSchema& native);

// The parameter rows of probe contexts 0 .. count-1 of one probe contract.
[[nodiscard]] std::vector<std::vector<ExactBigRational>> derive_parameter_contexts(
    std::span<const NativeParameterDefault> defaults, std::uint64_t seed, std::string_view contract_label,
    std::uint64_t count, bool first_unperturbed);
[[nodiscard]] Status check_parameter_probe_contracts(const AuthenticatedObservationCapture& candidate,
                                                     const AuthenticatedObservationCapture& verification,
                                                     std::span<const NativeParameterDefault> defaults,
                                                     std::uint64_t seed);

struct RawObservationShape {
    std::uint64_t current_count = 0;
    std::uint64_t component_count = 0;
    std::uint64_t total_scalar_count = 0;
    std::uint64_t row_count = 0;
};
[[nodiscard]] Result<RawObservationShape> check_raw_observation_shape(std::span<const NumericalSourceCurrent> currents,
                                                                      std::uint32_t candidate_probes,
                                                                      std::uint32_t verification_probes,
                                                                      std::uint64_t parameter_slots);

[[nodiscard]] Result<NumericalRelationEvidence> parse_relation_evidence_json(
    std::span<const std::uint8_t> json, const NativeRuntimeParameterSchema& schema);
[[nodiscard]] Result<NumericalRelationEvidence> decode_compressed_relation_evidence(
    std::span<const std::uint8_t> bytes, const NativeRuntimeParameterSchema& schema);

// Binds authenticated evidence to the lowering options.
[[nodiscard]] Result<RelationDiscoveryPolicy> check_relation_evidence_options(RelationDiscoveryPolicy policy,
                                                                              NumericalRelationEvidence evidence);

}  // namespace corvesta::recurrence
