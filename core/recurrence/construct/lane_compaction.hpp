// Lane compaction: once a lane's closures are known (after the helicity
// proofs), a contribution that no closure reaches, or whose exact factor has
// cancelled, is dead weight; removing it here keeps the resident count
// honest and proves that a lane never reaches into another lane's currents.
#pragma once

#include <cstdint>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/construct/closure_search.hpp"
#include "core/recurrence/construct/recurrence_construction.hpp"

namespace corvesta::recurrence {

// The currents a lane may use: the shared sources [0, sources) and its own
// currents [begin, end).
struct LaneRange {
    std::uint64_t sources = 0, begin = 0, end = 0;
};

// Drops from the lane's own currents every contribution that is zero or that
// no nonzero closure of `closures` reaches through nonzero contributions,
// and lowers `resident` by the number dropped. Sources and other lanes'
// currents are left as they are; no current record is removed.
[[nodiscard]] Status compact_recurrence_lane(std::vector<RecurrenceCurrent>& currents, const LaneRange& lane,
                                             const ClosureMap& closures, std::uint64_t& resident);

}  // namespace corvesta::recurrence
