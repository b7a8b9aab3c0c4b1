// The exact schema "pyvorantel-eager-exact-schema-v1" of an eager process:
// the JSON document the generator reads back from a built artifact to learn
// how the plan lays out its parameters, currents, values and momenta, which
// external particles and model parameters it has, how every source is
// filled and which topology replays it uses. It is built from the checked
// identity of the plan (so every value in it has passed the load's checks)
// and carries the amplitude stage the exact-section loader prepares.
//
// Every object of the document keeps its members in ascending byte order of
// their names. Counts, ids and slots are unsigned integers; binary64 values
// that are not finite are written as null.
#pragma once

#include <span>
#include <string_view>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/engine/eager_plan/plan_identity.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_manifest.hpp"
#include "core/foundations/error.hpp"
#include "core/json/value.hpp"
#include "core/physics/records.hpp"

namespace corvesta::eager_plan {

inline constexpr std::string_view kEagerExactSchemaKind = "pyvorantel-eager-exact-schema-v1";

// The identity and the amplitude stage are taken over. Artifact "eager
// exact current layout overflows" / "eager exact parameter layout
// overflows" when a sum passes u64.
[[nodiscard]] Result<json::Value> build_eager_exact_schema(EagerRuntimeIdentity identity, const EagerPlanV3& plan,
                                                           json::Value amplitude_stage);

// The identity check of the plan against its manifest and the physics, then
// the schema; the first error of either is returned.
[[nodiscard]] Result<json::Value> build_checked_eager_exact_schema(
    const EagerPlanV3& plan, std::span<const eager_v3::RetainedEagerTable> retained,
    const eager_v3::EagerV3ExecutionManifest& manifest, physics::ProcessPhysics physics, json::Value amplitude_stage);

}  // namespace corvesta::eager_plan
