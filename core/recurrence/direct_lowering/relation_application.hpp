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
};

// No outcome in mode "off" (nothing is read or changed).
[[nodiscard]] Result<std::optional<RelationDiscoveryOutcome>> apply_relation_evidence(
    const RelationApplicationInputs& in, std::vector<LoweredContributionRow>& contributions,
    std::span<const LoweredFinalizationRow> finalizations, ExactFactorTable& factors);

}  // namespace corvesta::recurrence
