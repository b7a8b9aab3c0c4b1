// The full generic source record of one eager source, rebuilt from the
// plan's compact forms (a sources-table row, the source and crossing IR
// texts of the canonical IR catalogue, an exact factor and the retained
// per-current columns), with every redundant copy of a fact proven equal to
// the others and then the compiled lane's own source checks run on it, so
// that both lanes accept exactly the same sources.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/engine/eager_plan/parameters.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_retained_views.hpp"
#include "core/engine/generic_plan/source_checks.hpp"
#include "core/engine/generic_plan/source_fill.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"

namespace corvesta::eager_plan {

// The retained "currents" columns, one value per current.
using RetainedCurrentColumns = eager_v3::RetainedCurrentsTable;

// What every source of one plan shares; the cursor and the canonical maps
// advance from source to source.
struct EagerSourceRecordContext {
    const EagerPlanV3* plan = nullptr;
    std::span<const physics::ExternalParticle> external_particles;
    std::string_view color_accuracy;  // "lc", "nlc" or "full"
    RetainedCurrentColumns currents;
    const EagerParameterBindings* parameter_bindings = nullptr;
    std::span<const double> parameter_values;
    ParticleMassMaps* particle_masses = nullptr;
    std::uint64_t source_parameter_cursor = 0;
    generic_plan::GenericCanonicalSourceIrs canonical;
};

// Integrity "retained current metadata has the wrong row count" unless every
// column holds one value per current of the plan.
[[nodiscard]] Status check_retained_current_columns(const RetainedCurrentColumns& columns, std::uint64_t current_count);

// On success the cursor moves to the record's source_parameter_stop; on
// failure nothing in the context changes except canonical entries the
// compiled lane's checks already stored.
//
// The row's leg label counts legs from 0 (it equals the external particle's
// `index`); the record's `leg_label` counts them from 1, as every reader of
// a generic source record expects.
[[nodiscard]] Result<generic_plan::GenericSourceRecordManifest> build_eager_source_record(
    std::uint64_t source_id, const EagerPlanSourceRow& row, EagerSourceRecordContext& context);

}  // namespace corvesta::eager_plan
