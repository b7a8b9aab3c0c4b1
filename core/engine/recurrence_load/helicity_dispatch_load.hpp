// Loading the resolved-helicity dispatch a helicity-selector plan names.
//
// The plan summary points at the dispatch payload through its optional
// `helicity_dispatch` reference.  The payload must be declared in the
// inventory exactly as the reference says (an artifact-wide evaluator-state
// octet stream, not executable, the same size and SHA-256); its bytes are then
// read through the verified payload reader, decoded, checked against the plan
// and against the reference's bounded summary.
#pragma once

#include <optional>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_helicity_dispatch/helicity_dispatch.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta {

[[nodiscard]] Result<DirectHelicityDispatch> load_recurrence_helicity_dispatch(
    const artifact::LoadedArtifact& artifact, const DirectRecurrencePlan& plan,
    const std::optional<RecurrenceHelicityDispatchReference>& reference);

}  // namespace corvesta
