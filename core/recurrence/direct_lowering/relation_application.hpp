// Relation discovery inside a lowering: the lowered contribution and
// finalization rows become relation currents, exact relations are discovered
// between them, and in "certified-reuse" mode every certified current's
// contribution rows are replaced by one scale-copy row from its
// representative.  "diagnostic" only reports what folding would save.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/direct_arena/layout.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_lowering/exact_factor_table.hpp"
#include "core/recurrence/direct_lowering/lowered_rows.hpp"
#include "core/recurrence/direct_lowering/selector_domains.hpp"
#include "core/recurrence/program/recurrence_program.hpp"
#include "core/recurrence/relation/relation_discovery.hpp"

namespace corvesta::recurrence {

struct RelationDiscoveryOutcome {
    std::string color_accuracy;
    std::string algorithm;
    CurrentRelationDiscovery discovery;
    std::string state;  // "exact-certified-applied" or "diagnostic-only"
    std::uint64_t seed = 0;
    std::uint64_t exact_certified_relation_count = 0;
    std::uint64_t applied_relation_count = 0;
    std::uint64_t current_count_before = 0;
    std::uint64_t current_count_after = 0;
    std::uint64_t contribution_count_before = 0;
    std::uint64_t contribution_count_after = 0;
    std::uint64_t interaction_evaluation_count_before = 0;
    std::uint64_t interaction_evaluation_count_after = 0;
    std::uint64_t scale_copy_row_count = 0;
    // Copies of the evidence's texts and counters; absent or 0 without it.
    std::optional<std::string> certificate_set_sha256;
    std::optional<std::string> runtime_parameter_schema_sha256;
    std::optional<std::string> candidate_observation_batch_sha256;
    std::optional<std::string> verification_observation_batch_sha256;
    std::optional<std::string> decision_sha256;
    std::uint64_t evidence_tested_hypothesis_count = 0;
    std::uint64_t evidence_verification_rejected_count = 0;
    std::uint32_t lc_flow_layout = 0;
    std::uint32_t precision_digits = 0;
    std::uint32_t probe_count = 0;
    std::uint32_t verification_probe_count = 0;
    RelationDiscoveryMode mode = RelationDiscoveryMode::Off;
};

struct RelationApplicationInputs {
    const RecurrenceProgram& program;
    const direct_arena::DirectArenaLayout& arena;
    const MomentumFormTables& momentum_forms;
    std::span<const std::uint32_t> selector_domains;  // per current
    const RelationDiscoveryPolicy& policy;
    Sha256Digest schedule_semantic_digest{};
};

// No outcome in mode "off" (nothing is read or changed).  With authenticated
// evidence in the policy its relations become the certificates (checked
// against this lowering's schedule, probe contract and current contracts);
// without, the relations are discovered exactly.  A zero relation's
// scale-copy row names the current itself as its source: the executor writes
// zeros without reading it, so no unwritten slot is ever multiplied by 0.
[[nodiscard]] Result<std::optional<RelationDiscoveryOutcome>> apply_relation_evidence(
    const RelationApplicationInputs& in, std::vector<LoweredContributionRow>& contributions,
    std::span<const LoweredFinalizationRow> finalizations, ExactFactorTable& factors);

}  // namespace corvesta::recurrence
