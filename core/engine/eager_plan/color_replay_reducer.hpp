// The colour topology replay reducer of an eager plan: the replay and its
// colour contraction rebuilt from the plan's retained tables, checked by
// the compiled lane's route builder against the eager coherent groups, so
// both lanes gather representative amplitudes onto physical groups through
// one set of checked routes.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/engine/eager_plan/reduction_loading.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/evaluator/amplitude/amplitude_evaluator.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::eager_plan {

struct EagerColorReplayReducer {
    std::vector<EagerCoherentGroup> coherent_groups;  // the load's groups, unchanged
    std::uint64_t amplitude_count = 0;                 // amplitude outputs per point
    // What the shared replay operations consume: the groups as the route
    // builder names them, unit per-amplitude weights, a zeroed amplitude row,
    // and the checked routes as its gather.
    amplitude::AmplitudeEvaluator evaluator;
};

// None when the plan carries no colour replay. Errors of the retained-table
// reader and of the route builder pass through; a coherent-group id beyond
// the signed 64-bit range is refused (Integrity) before it could alias another.
[[nodiscard]] Result<std::optional<EagerColorReplayReducer>> build_color_replay_reducer(
    const EagerPlanV3& plan, std::span<const eager_v3::RetainedEagerTable> tables,
    std::span<const EagerCoherentGroup> groups, std::uint32_t amplitude_count);

}  // namespace corvesta::eager_plan
