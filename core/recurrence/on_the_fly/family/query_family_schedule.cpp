/*
 * Checks in one pass that a list of row groups is in a runnable order, stopping at the first group
 * that breaks it. A few flags and the highest stage reached so far carry what earlier groups allow
 * later ones to be.
 */
#include "core/recurrence/on_the_fly/family/query_family_schedule.hpp"

#include <set>
#include <tuple>

#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {

Status check_query_family_schedule(std::span<const QueryFamilyScheduleGroup> groups) {
    using Identity = std::tuple<Sha256Digest, std::uint32_t, std::uint16_t, std::uint32_t>;
    // The role is part of the identity, so the same frame, stage and executor may appear once as a
    // contribution and once as a finalization.
    std::set<Identity> seen;
    std::uint32_t current_stage = 0;
    bool finalization_seen = false, closure_seen = false, non_source_seen = false;
    const auto refuse = [](std::string_view text) { return fail(on_the_fly_recurrence_integrity_error(text)); };
    for (const QueryFamilyScheduleGroup& g : groups) {
        if (g.row_count == 0 || !seen.emplace(g.source_frame_key, g.stage, g.role, g.executor).second)
            return refuse("query-family schedule has an empty or duplicate row group");
        switch (static_cast<DirectExecutorRole>(g.role)) {
            case DirectExecutorRole::Source:
                if (g.stage != 0 || non_source_seen)
                    return refuse("query-family sources are not the first stage-zero groups");
                break;
            case DirectExecutorRole::Contribution:
                if (closure_seen || g.stage < current_stage)
                    return refuse("query-family contribution stages are not topological");
                // A higher stage reopens contributions. C1, F1, C2 passes, while C1, F1 and
                // another C1 is refused by the branch below.
                if (g.stage > current_stage) {
                    current_stage = g.stage;
                    finalization_seen = false;
                } else if (finalization_seen) {
                    return refuse("query-family contribution follows finalization in one stage");
                }
                non_source_seen = true;
                break;
            case DirectExecutorRole::Finalization:
                if (closure_seen || g.stage < current_stage)
                    return refuse("query-family finalization stages are not topological");
                // A finalization may open a stage by itself: F3 after stage 2 moves current_stage
                // to 3, and a later C3 is then refused.
                current_stage = g.stage;
                finalization_seen = true;
                non_source_seen = true;
                break;
            case DirectExecutorRole::Closure:
                // From here on just closures are accepted: closure_seen stops contributions and
                // finalizations, and non_source_seen stops sources.
                closure_seen = true;
                non_source_seen = true;
                break;
            default: return refuse("query-family contribution stages are not topological");
        }
    }
    return {};
}

}  // namespace corvesta::on_the_fly
