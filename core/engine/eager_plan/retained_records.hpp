// The runtime records an eager plan keeps in its retained tables: the model
// parameters (one record per parameter row, with the particle of the
// retained "pdg" column) and the full record of every source (from the
// retained "currents" columns). These read the decoder's tables and build
// with this library's row builders, so they sit above the decoder.
#pragma once

#include <span>
#include <vector>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/engine/eager_plan/parameters.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/engine/generic_plan/source_fill.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"

namespace corvesta::eager_plan {

// Integrity "retained model-parameter PDGs have the wrong row count" unless
// the "pdg" column holds one i32 per parameter row; the lookups' and the row
// builder's errors pass through.
[[nodiscard]] Result<std::vector<GenericRuntimeModelParameterManifest>> read_retained_model_parameters(
    const EagerPlanV3& plan, std::span<const eager_v3::RetainedEagerTable> retained);

// One record per source row, in row order. Integrity "retained current
// metadata has the wrong row count" unless the six "currents" columns hold
// one value per current; the per-source builder's errors pass through.
// `masses` gains what the sources' mass bindings add.
[[nodiscard]] Result<std::vector<generic_plan::GenericSourceRecordManifest>> read_retained_source_metadata(
    const EagerPlanV3& plan, std::span<const eager_v3::RetainedEagerTable> retained,
    std::span<const physics::ExternalParticle> external_particles, physics::ColorAccuracy color_accuracy,
    const EagerParameterBindings& parameter_components, std::span<const double> parameter_values,
    ParticleMassMaps& masses);

}  // namespace corvesta::eager_plan
