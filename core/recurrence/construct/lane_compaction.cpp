/*
 * Prunes one lane's contributions by a reachability walk that runs backwards from the nonzero
 * closures through nonzero contributions to their parents. Marking finishes before any removal
 * starts, so an error found during the walk leaves the currents and the resident count unchanged.
 * A second pass over the lane's own currents then empties the unreached ones and strips zero
 * factors from the rest.
 */
#include "core/recurrence/construct/lane_compaction.hpp"

#include <deque>
#include <limits>

#include "core/foundations/checked.hpp"

namespace corvesta::recurrence {

Status compact_recurrence_lane(std::vector<RecurrenceCurrent>& currents, const LaneRange& lane,
                               const ClosureMap& closures, std::uint64_t& resident) {
    if (!(lane.sources <= lane.begin && lane.begin <= lane.end && lane.end <= currents.size()))
        return fail_invalid_argument("recurrence lane contribution compaction has an invalid domain");
    // Given the range check above, an ID that passes this test is also below currents.size(), so
    // it can index live.
    const auto in_domain = [&](std::uint64_t id) { return id < lane.sources || (id >= lane.begin && id < lane.end); };
    std::vector<std::uint8_t> live(currents.size(), 0);
    std::deque<std::uint32_t> queue;
    for (const auto& [key, group] : closures) {
        if (group.sum.is_zero()) continue;
        for (std::uint32_t parent : key.parents) {
            if (!in_domain(parent))
                return fail_invalid_argument("recurrence lane closure references another construction lane");
            // Marking at the moment of queuing puts each current in the queue at most once, so
            // shared parents are expanded once and the walk ends.
            if (!live[parent]) {
                live[parent] = 1;
                queue.push_back(parent);
            }
        }
    }
    while (!queue.empty()) {
        const std::uint32_t id = queue.front();
        queue.pop_front();
        if (id >= currents.size())
            return fail_invalid_argument("recurrence lane liveness references an absent current");
        for (const auto& [key, factor] : currents[id].contributions) {
            // A cancelled factor does not keep its parents alive; they need another nonzero path.
            if (factor.is_zero()) continue;
            for (std::uint32_t parent : key.parents) {
                if (!in_domain(parent))
                    return fail_invalid_argument("recurrence lane contribution references another construction lane");
                if (parent >= currents.size())
                    return fail_invalid_argument("recurrence lane liveness references an absent current");
                if (!live[parent]) {
                    live[parent] = 1;
                    queue.push_back(parent);
                }
            }
        }
    }
    for (std::uint64_t id = lane.begin; id < lane.end; ++id) {
        if (!fits_u32(id)) return fail_invalid_argument("recurrence lane current ID exceeds u32");
        auto& contributions = currents[id].contributions;
        const std::uint64_t before = contributions.size();
        if (!live[id]) {
            contributions.clear();
        } else {
            erase_if(contributions, [](const auto& entry) { return entry.second.is_zero(); });
        }
        // An unreached current with 5 contributions gives 5 here; a live one with 2 zero factors
        // among 5 gives 2. The comparison comes before the subtraction because the unsigned count
        // would otherwise wrap.
        const std::uint64_t removed = before - contributions.size();
        if (removed > resident) return fail_invalid_argument("resident recurrence contribution count underflowed");
        resident -= removed;
    }
    return {};
}

}  // namespace corvesta::recurrence
