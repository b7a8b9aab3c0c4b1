/*
 * Rebuilds the colour topology replay of a plan from its retained tables. The replay records are
 * read first, the coherent groups are converted to signed ids, and the route builder checks the
 * records against those groups before the evaluator is filled. A plan without replay records
 * yields an empty optional, not an error.
 */
#include "core/engine/eager_plan/color_replay_reducer.hpp"

#include <limits>

#include "core/engine/eager_v3_manifest/eager_v3_replay.hpp"

namespace corvesta::eager_plan {

Result<std::optional<EagerColorReplayReducer>> build_color_replay_reducer(
    const EagerPlanV3& plan, std::span<const eager_v3::RetainedEagerTable> tables,
    std::span<const EagerCoherentGroup> groups, std::uint32_t amplitude_count) {
    auto records = CORVESTA_TRY(eager_v3::read_retained_color_replay_metadata(plan, tables, false));
    if (!records) return std::optional<EagerColorReplayReducer>{};
    EagerColorReplayReducer reducer;
    reducer.coherent_groups.assign(groups.begin(), groups.end());

    // The route builder names groups by signed id, as the compiled lane's records do.
    std::vector<amplitude::CoherentAmplitudeGroup> materialized;
    materialized.reserve(groups.size());
    for (const EagerCoherentGroup& g : groups) {
        // Without this test the cast below would wrap: an id of 2^63 would turn into -2^63.
        if (g.id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail_integrity("eager coherent group id exceeds the signed 64-bit range");
        amplitude::CoherentAmplitudeGroup a{
            g.amplitude_members, {}, static_cast<std::int64_t>(g.id), g.helicity_weight, g.all_sector_weight};
        for (const std::uint64_t s : g.color_sector_identity) {
            if (s > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::unexpected(
                    CorvestaError::integrity("eager coherent group colour sector exceeds the signed 64-bit range"));
            a.sectors.push_back(static_cast<std::int64_t>(s));
        }
        materialized.push_back(std::move(a));
    }
    auto routes = CORVESTA_TRY(
        amplitude::validate_color_topology_replay_amplitude_routes(records->first, records->second, materialized));
    // The replay records were found above, so missing routes are a contradiction here and not a
    // plan without replay.
    if (!routes) return fail_integrity("color topology replay reducer lost its amplitude manifest");
    reducer.amplitude_count = amplitude_count;
    amplitude::AmplitudeEvaluator& e = reducer.evaluator;
    // The converted groups are moved only now because the route builder had to read them first.
    // The weights and outputs below are all sized to the amplitude count, so they can be indexed
    // alike.
    e.amplitude_gather = std::move(*routes);
    e.coherent_groups = std::move(materialized);
    e.component_count = amplitude_count;
    e.helicity_weights.assign(amplitude_count, 1.0);
    e.all_sector_weights.assign(amplitude_count, 1.0);
    e.amplitude_outputs.assign(amplitude_count, std::complex<double>(0.0, 0.0));
    e.coherent = true;
    return std::optional<EagerColorReplayReducer>(std::move(reducer));
}

}  // namespace corvesta::eager_plan
