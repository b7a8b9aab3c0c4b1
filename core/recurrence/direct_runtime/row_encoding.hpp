// The plan's row records in the byte layout the Direct-Arena kernels read:
// for callers that run plan rows outside a compiled tile program (the
// persisted helicity families).
#pragma once

#include <cstdint>
#include <vector>

#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta::recurrence::direct_runtime {

// Appends rows [start, start + count) of `role`'s table (the caller has
// checked the range against the table).
void encode_direct_plan_rows(const DirectRecurrencePlanParts& plan, DirectExecutorRole role, std::uint64_t start,
                             std::uint32_t count, std::vector<std::uint8_t>& out);

}  // namespace corvesta::recurrence::direct_runtime
