// What remains of numerical relation evidence once it is authenticated: the
// digests that bind it to one lowering, the probe contract, the replayed
// counters and the relations, each proved from the raw observations.  Plain
// data; nothing points into the evidence document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/relation/relation_discovery_mode.hpp"

namespace corvesta::recurrence {

inline constexpr std::string_view kNumericalCertificateAlgorithm =
    "authenticated-independent-recursive-decimal-raw-probes-v2";

// One relation accepted by both captures: current = factor x representative
// (factor 0, 1 or -1), evaluated at execution by reusing the execution
// representative.  The two observation digests name the raw observations of
// the candidate and the verification capture that the proof binds.
struct AuthenticatedNumericalRelation {
    ExactComplexRational factor;
    std::optional<std::uint32_t> representative_id;
    std::string kind;  // "zero", "equal" or "opposite"
    std::string proof_sha256;
    std::string current_term_vector_sha256;         // candidate observations
    std::string representative_term_vector_sha256;  // verification observations
    std::uint32_t current_id = 0;
    std::uint32_t execution_representative_id = 0;
    std::uint16_t component_count = 0;
};

struct NumericalRelationEvidence {
    std::string schedule_semantic_digest;
    std::string baseline_runtime_layout_digest;
    std::string source_semantics_sha256;
    std::string runtime_parameter_schema_sha256;
    std::string candidate_observation_batch_sha256;
    std::string verification_observation_batch_sha256;
    std::string decision_sha256;
    std::string rejection_decision_sha256;
    std::string certificate_algorithm;
    std::string certificate_set_sha256;
    std::vector<AuthenticatedNumericalRelation> relations;
    double relative_tolerance_binary64 = 0;
    double absolute_tolerance_binary64 = 0;
    std::uint64_t seed = 0;
    std::uint64_t numerical_candidate_count = 0;
    std::uint64_t verification_rejected_count = 0;
    std::uint64_t rejected_hypothesis_count = 0;
    std::uint64_t tested_hypothesis_count = 0;
    std::uint32_t precision_digits = 0;
    std::uint32_t probe_count = 0;
    std::uint32_t verification_probe_count = 0;
    RelationDiscoveryMode requested_mode = RelationDiscoveryMode::Diagnostic;
};

}  // namespace corvesta::recurrence
