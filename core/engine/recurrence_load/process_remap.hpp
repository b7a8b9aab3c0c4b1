// Turning a shared recurrence root schedule into one process's schedule: the
// remap of the process binding renames source slots (with momentum and
// helicity sign factors), each slot's source states, public colour flows,
// physical sectors and four sparse id domains (state templates, source
// templates, direct executors, parameter slots).
//
// Only topology-replay schedules are shared across processes with a
// non-identity remap, and never with reordered prepared parameters: the
// replay tables are the only ones that name slots in a way the remap can
// rewrite exactly.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta {

// Each of 0..n exactly once; the first fault in order decides:
// "process-ready recurrence {label} is not a permutation" (value >= n) or
// "... repeats an index" (Integrity).
[[nodiscard]] Status check_process_ready_permutation(std::span<const std::uint32_t> values, std::string_view label);

// The checks of a remap record made before any file is opened.
[[nodiscard]] Status validate_process_ready_bijections(const RecurrenceProcessRemap& remap);

// The image of `index` (binary search over the sorted changes).
[[nodiscard]] Result<std::uint32_t> remap_through_sparse_bijection(const RecurrenceSparseBijection& bijection,
                                                                   std::uint32_t index);

// The process's plan; `plan` must still be complete.  The identity remap
// returns it untouched.
[[nodiscard]] Result<DirectRecurrencePlan> bind_root_schedule_to_process(DirectRecurrencePlan plan,
                                                                         const RecurrenceProcessRemap& remap);

}  // namespace corvesta
