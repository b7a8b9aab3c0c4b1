// The replay of the relation search of numerical evidence.  Every current of
// the source semantics is examined in order: one zero hypothesis, and an
// equal or opposite hypothesis for every earlier current of its contract
// that the candidate index's tolerance window admits.  Each hypothesis is
// measured exactly from the raw candidate observations and, where accepted,
// from the independent verification observations; every decision is chained
// by SHA-256, and every selected relation gets a proof rebuilt from the raw
// bytes.  The evidence is believed only if its declarations equal the replay.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/json/value.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/relation/evidence_captures.hpp"
#include "core/recurrence/relation/evidence_numbers.hpp"
#include "core/recurrence/relation/evidence_source_semantics.hpp"

namespace corvesta::recurrence {

struct SelectedObservation {
    std::uint32_t current_id = 0;
    ExactBigComplex value;
};

// One contract's candidate index: one exact scalar per member (the selected
// part of the selected component), sorted for window queries.
struct CandidateIndexClass {
    std::string key;
    std::vector<std::pair<ExactBigRational, std::uint32_t>> index;  // by value, then id
    std::vector<SelectedObservation> members;                       // by current id
    bool imaginary_part = false;
};

[[nodiscard]] Result<std::vector<CandidateIndexClass>> scan_numerical_candidate_index(
    const std::map<std::string, std::vector<std::uint32_t>>& classes, const AuthenticatedObservationCapture& capture,
    EvidenceAuthenticationCensus& census);

// Earlier members (smaller ids) whose selected value lies in the window
// around the current's (around its negation for "opposite").  The relative
// tolerance is below 1: the reader refuses any other.
[[nodiscard]] Result<std::set<std::uint32_t>> screen_relation_candidates(
    const CandidateIndexClass& group, const SelectedObservation& observation, std::uint32_t current_id,
    std::string_view kind, const ExactBigRational& relative, const ExactBigRational& absolute);

[[nodiscard]] Result<const SelectedObservation*> find_selected_observation(const CandidateIndexClass& group,
                                                                           std::uint32_t current_id);

struct HypothesisResiduals {
    std::string maximum_absolute_residual;
    std::string maximum_relative_residual;
    std::string maximum_tolerance_ratio;
    ExactBigRational maximum_tolerance_ratio_value;
};

[[nodiscard]] Result<HypothesisResiduals> measure_hypothesis_residuals(std::string_view kind, std::uint32_t current_id,
                                                                       std::optional<std::uint32_t> representative,
                                                                       const AuthenticatedObservationCapture& capture,
                                                                       const ExactBigRational& relative,
                                                                       const ExactBigRational& absolute,
                                                                       EvidenceAuthenticationCensus& census);

[[nodiscard]] Result<std::string> append_decision_row(std::string_view tail, std::uint32_t current_id,
                                                      std::optional<std::uint32_t> representative,
                                                      std::string_view kind, const HypothesisResiduals& candidate,
                                                      const HypothesisResiduals* verification, bool selected,
                                                      EvidenceAuthenticationCensus& census);
[[nodiscard]] Result<std::string> append_rejection_row(std::string_view tail, std::uint32_t current_id,
                                                       std::optional<std::uint32_t> representative,
                                                       std::string_view kind, std::string_view reason,
                                                       const HypothesisResiduals& residuals,
                                                       EvidenceAuthenticationCensus& census);

struct RawRelationProof {
    json::Value certificate;
    json::Value mapping;
    ExactComplexRational factor;
    std::optional<std::uint32_t> representative_id;
    std::string relation_kind;
    std::string proof_sha256;
    std::string candidate_observations_sha256;
    std::string verification_observations_sha256;
    std::uint32_t current_id = 0;
    std::uint32_t execution_representative_id = 0;
    std::uint16_t current_dimension = 0;
};

// What the proofs carry besides the hypothesis and its captures.
struct EvidenceProbeContract {
    std::uint32_t precision_digits = 0;
    std::uint64_t seed = 0;
    std::string_view relative_tolerance_text;
    std::string_view absolute_tolerance_text;
    std::string_view schema_sha256;
    std::string_view algorithm;
};

[[nodiscard]] Result<std::string> relation_observation_sha256(const AuthenticatedObservationCapture& capture,
                                                              std::uint32_t current_id,
                                                              std::optional<std::uint32_t> representative,
                                                              std::string_view kind);

struct DecisionChainOutcome {
    std::vector<RawRelationProof> certified_relations;
    std::string decision_sha256;
    std::string rejection_decision_sha256;
    std::uint64_t numerical_candidate_count = 0;
    std::uint64_t verification_rejected_count = 0;
    std::uint64_t rejected_hypothesis_count = 0;
    std::uint64_t tested_hypothesis_count = 0;
    std::uint64_t theoretical_pair_hypothesis_count = 0;
    std::uint64_t screened_pair_hypothesis_count = 0;
    std::uint64_t zero_hypothesis_count = 0;
    std::uint64_t contract_count = 0;
    std::uint64_t exhaustive_fallback_contract_count = 0;
};

[[nodiscard]] Result<DecisionChainOutcome> check_decision_chains(
    const NumericalSourceSemantics& semantics, const AuthenticatedObservationCapture& candidate,
    const AuthenticatedObservationCapture& verification, const ExactBigRational& relative,
    const ExactBigRational& absolute, const EvidenceProbeContract& contract, EvidenceAuthenticationCensus& census);

[[nodiscard]] Status check_candidate_index_completeness(const json::Value& record, const DecisionChainOutcome& derived);
[[nodiscard]] Result<std::uint64_t> json_usize_field(const json::Object& object, std::string_view name,
                                                     std::string_view label);

}  // namespace corvesta::recurrence
