// The stage schedule of a query family: its row groups run in list order,
// and a group may read only currents that earlier groups completed.  So
// every source group comes first at stage 0; contributions and
// finalizations follow in non-decreasing stage order, all contributions of
// a stage before its finalizations; closures come last.  Checked on every
// family built and on every family restored from a cache.
#pragma once

#include <cstdint>
#include <span>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/input/direct_executor_role.hpp"

namespace corvesta::on_the_fly {

// What the check reads of one row group.
struct QueryFamilyScheduleGroup {
    std::uint64_t row_count = 0;
    Sha256Digest source_frame_key{};
    std::uint32_t stage = 0;
    std::uint32_t executor = 0;
    std::uint16_t role = 0;  // DirectExecutorRole
};

// Integrity "on-the-fly recurrence: query-family schedule has an empty or
// duplicate row group", "... sources are not the first stage-zero groups",
// "... contribution stages are not topological", "... contribution follows
// finalization in one stage", "... finalization stages are not
// topological"; a group of a role outside the four has no place in the
// order and is refused as "... contribution stages are not topological".
[[nodiscard]] Status check_query_family_schedule(std::span<const QueryFamilyScheduleGroup> groups);

}  // namespace corvesta::on_the_fly
