/*
 * Rebuilds model-parameter and source records from an eager plan's rows together with its retained
 * tables. Both readers check the column sizes first, then convert row by row in plan order, and
 * one failing row fails the whole read, so no partial list is returned.
 */
#include "core/engine/eager_plan/retained_records.hpp"

#include "core/engine/eager_plan/source_records.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_retained_views.hpp"

namespace corvesta::eager_plan {

Result<std::vector<GenericRuntimeModelParameterManifest>> read_retained_model_parameters(
    const EagerPlanV3& plan, std::span<const eager_v3::RetainedEagerTable> retained) {
    const auto view = CORVESTA_TRY(eager_v3::read_retained_view<eager_v3::RetainedModelParametersTable>(retained));
    const std::span<const std::int32_t> pdg = view.value;
    // Rows pair up by position alone, so the counts must be equal: 3 parameters with 2 PDGs would
    // make the loop read past the span at i = 2.
    if (pdg.size() != plan.parameters.size())
        return fail_integrity("retained model-parameter PDGs have the wrong row count");
    std::vector<GenericRuntimeModelParameterManifest> records;
    records.reserve(pdg.size());
    for (std::size_t i = 0; i < plan.parameters.size(); ++i)
        records.push_back(CORVESTA_TRY(runtime_model_parameter_from_row(plan.parameters[i], pdg[i], plan)));
    return records;
}

Result<std::vector<generic_plan::GenericSourceRecordManifest>> read_retained_source_metadata(
    const EagerPlanV3& plan, std::span<const eager_v3::RetainedEagerTable> retained,
    std::span<const physics::ExternalParticle> external_particles, physics::ColorAccuracy color_accuracy,
    const EagerParameterBindings& parameter_components, std::span<const double> parameter_values,
    ParticleMassMaps& masses) {
    const auto columns = CORVESTA_TRY(eager_v3::read_retained_view<eager_v3::RetainedCurrentsTable>(retained));
    // Columns are checked against the number of currents, not sources, before any source record is
    // built from them.
    CORVESTA_TRY(check_retained_current_columns(columns, plan.currents.size()));
    EagerSourceRecordContext context;
    // The context only borrows the caller's data through pointers and spans, which is sound
    // because it is local to this call.
    context.plan = &plan;
    context.external_particles = external_particles;
    context.color_accuracy = physics::spelling(color_accuracy);
    context.currents = columns;
    context.parameter_bindings = &parameter_components;
    context.parameter_values = parameter_values;
    // All sources share the caller's maps, so anything written there remains even if a later
    // source fails.
    context.particle_masses = &masses;
    std::vector<generic_plan::GenericSourceRecordManifest> records;
    records.reserve(plan.sources.size());
    for (std::size_t s = 0; s < plan.sources.size(); ++s)
        records.push_back(CORVESTA_TRY(build_eager_source_record(s, plan.sources[s], context)));
    return records;
}

}  // namespace corvesta::eager_plan
