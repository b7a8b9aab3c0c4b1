// The resolved helicities of an all-flow-union plan: every combination of
// the external slots' runtime source choices, slot 0 the most significant
// digit, so that IDs follow the lexicographic order of the slots' source
// states.  The program only declares how many there must be.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta::recurrence {

// One runtime choice of an external source slot: the source state it
// feeds, its public helicity and the dispatch variant that fills it.
struct SourceChoice {
    std::uint32_t source_state_index = 0;
    std::int32_t public_helicity = 0;
    std::uint32_t dispatch_variant = 0;
    friend bool operator==(const SourceChoice&, const SourceChoice&) = default;
};

struct ResolvedHelicityTables {
    std::vector<corvesta::ResolvedHelicity> resolved_helicities;
    std::vector<corvesta::SourceStateAssignment> source_state_assignments;
    std::vector<corvesta::ResolvedSourceSelection> resolved_source_selections;
    std::vector<std::int32_t> public_helicities;
};

// `slots` holds one list per external slot, each sorted by source state.
// InvalidArgument, prefixed "recurrence direct lowering: ": "all-flow-union
// runtime source choices do not cover every external source",
// "resolved-helicity Cartesian product exceeds u64", "all-flow-union runtime
// source choices span {} helicities, expected {}", "resolved source-state
// capacity exceeds usize", "{} count exceeds u32".
[[nodiscard]] Result<ResolvedHelicityTables> build_resolved_helicity_product(
    std::span<const std::vector<SourceChoice>> slots, std::uint64_t declared_count);

}  // namespace corvesta::recurrence
