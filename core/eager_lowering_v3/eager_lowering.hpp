// Lowering a validated eager lowering input into the eager plan, and the
// selector-work census of the finished plan.
//
//     EagerPlanV3 plan = CORVESTA_TRY(lower_eager_plan_v3(std::move(tables)));
//     EagerSelectorWorkCensus census = CORVESTA_TRY(census_eager_selector_work(plan));
//
// The lowering is a pure, deterministic function of its input: every order
// it produces is total, so two lowerings of one input are identical.  It
// trusts the reader's reference checks but still looks every id up with a
// bound check; an id out of range there is a reader fault and comes back as
// an Internal error, never as an out-of-bounds access.
#pragma once

#include <cstdint>

#include "core/eager_lowering_v3/eager_lowering_input.hpp"
#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/engine/kernel_pack/eager_manifest.hpp"
#include "core/foundations/error.hpp"

namespace corvesta {

[[nodiscard]] Result<EagerPlanV3> lower_eager_plan_v3(EagerLoweringTables tables);

// How much of the plan one selection needs at most, as the execution
// manifest's selector-work record (its ABI text filled in).  The per-selector
// figures are maxima over the selectors of a kind (so each is bounded by the
// matching contracted count), not totals.
[[nodiscard]] Result<eager_manifest::EagerV3SelectorWork> census_eager_selector_work(const EagerPlanV3& plan);

}  // namespace corvesta
