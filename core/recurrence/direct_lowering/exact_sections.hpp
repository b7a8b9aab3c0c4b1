// The exact sections of a direct recurrence plan: the plan's identities and
// tables (without selector words and closure proofs), exact
// factors as decimal texts, and the public flow of each replay target or
// amplitude destination.  The lowering fills it from the plan it has just
// published, with the executors of the catalogue it lowered against; a
// loaded artifact fills it from its decoded plan and the executors of its
// pack.  Either way one record, and one dictionary builder on the Python side.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_lowering/direct_template_catalog.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "core/recurrence/input/recurrence_tables.hpp"
#include "core/recurrence/relation/relation_discovery.hpp"

namespace corvesta::recurrence {

struct RecurrenceExactSections {
    std::string process_id;
    std::string strategy;
    std::string semantic_digest;
    std::string runtime_layout_digest;
    // The plan's scalars and row tables, taken from the plan itself; its
    // selector domains and words, exact factors and closure-proof tables are
    // left empty.
    DirectRecurrencePlanParts tables;
    std::vector<std::array<std::string, 4>> exact_factors;
    std::vector<std::uint32_t> public_flow_ids;
    std::vector<DirectTemplateExecutor> executors;
};

// Takes the plan's tables: a caller done with the plan moves it in.
[[nodiscard]] RecurrenceExactSections build_recurrence_exact_sections(DirectRecurrencePlan plan, std::string process_id,
                                                                      std::vector<DirectTemplateExecutor> executors);

// The stored digest when present, else the SHA-256 of the certificates.
[[nodiscard]] std::string relation_certificate_set_sha256(std::span<const RelationCertificate> certificates,
                                                          const std::optional<std::string>& stored = std::nullopt);

// Per resolved helicity its public helicity values.
[[nodiscard]] Result<std::vector<std::vector<std::int32_t>>> collect_direct_resolved_helicity_ranges(
    const DirectRecurrencePlan& plan);

}  // namespace corvesta::recurrence
