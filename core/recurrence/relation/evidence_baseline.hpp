// The binding of numerical relation evidence to the baseline plan that this
// lowering itself produced (relation discovery off): the plan's runtime-layout
// digest and the digest of its numerical current source semantics, one
// canonical JSON description of every current's relation contract.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/foundations/error.hpp"
#include "core/json/value.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "core/recurrence/relation/numerical_evidence.hpp"

namespace corvesta::recurrence {

// Finalization row index -> the executor of the row group holding it.
using FinalizationExecutorMap = std::map<std::uint32_t, std::uint32_t>;

[[nodiscard]] Result<json::Value> source_semantics_current_entry(const DirectCurrent& current,
                                                                 const DirectRecurrencePlanParts& plan,
                                                                 const FinalizationExecutorMap& executors);
// The whole document (canonical JSON value) and its SHA-256 text.
[[nodiscard]] Result<json::Value> numerical_current_source_document(const DirectRecurrencePlan& baseline,
                                                                    std::string_view process_id);
[[nodiscard]] Result<std::string> numerical_current_source_json(const DirectRecurrencePlan& baseline,
                                                                std::string_view process_id);
[[nodiscard]] Status check_relation_evidence_baseline(const NumericalRelationEvidence& evidence,
                                                      const DirectRecurrencePlan& baseline,
                                                      std::string_view process_id);

}  // namespace corvesta::recurrence
